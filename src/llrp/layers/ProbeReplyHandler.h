#pragma once
#include "llrp/LlrpHandler.h"

class IStatisticsReporter;
class NXSystemTimeInterface;

namespace NX::LLRP {

class ILlrpDiscoveryObserver;
class LlrpDeviceManager;

// The manager side of a probe reply (LLRP vector 2): records the target in the target table and tells
// the discovery observer. Replies to other managers on the same group are taken too (the destination CID
// and transaction number are not compared).
class ProbeReplyHandler : public LlrpHandler {
public:
    // `targets` must outlive the handler. A null time source reads NXSystemTimeInterface::current().
    explicit ProbeReplyHandler(LlrpDeviceManager& targets, const NXSystemTimeInterface* time = nullptr);

    // 1. recordDetectionReceived("LLRP") with a reporter;
    // 2. a malformed reply (see parseProbeReply) is refused with a warning, and so is one whose UID is
    //    0000:00000000 or a broadcast UID (xxxx:FFFFFFFF), which no target may have;
    // 3. a new UID gets a record; when the table's cap or the source's share refuses it, the warning
    //    "LLRP: could not add new device to manager" (event "protocol.llrp.device_found", field uid;
    //    throttled per source) ends the call;
    // 4. the record takes UID, hardware address, component type, the sender CID, the source address,
    //    the connection, the host link, lastSeen = monotonic now and state 1;
    // 5. the observer's onProbeReply; when the target was new or the observer returns true, the table's
    //    onDeviceFound.
    void handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& scheduler) override;

    void setDiscoveryObserver(ILlrpDiscoveryObserver* observer) { observer_ = observer; }
    ILlrpDiscoveryObserver* discoveryObserver() const { return observer_; }
    void setStatisticsReporter(IStatisticsReporter* reporter) { reporter_ = reporter; }
    void setTimeSource(const NXSystemTimeInterface* time) { time_ = time; }

private:
    LlrpDeviceManager& targets_;
    ILlrpDiscoveryObserver* observer_ = nullptr;
    IStatisticsReporter* reporter_ = nullptr;
    const NXSystemTimeInterface* time_;
};

}  // namespace NX::LLRP

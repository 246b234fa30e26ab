#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "llrp/LlrpHandler.h"
#include "rdm/RdmPacket.h"

class IStatisticsReporter;
class RdmControllerManager;
struct RdmResponse;

namespace NX::LLRP {

class ILlrpDiscoveryObserver;
class LlrpDeviceManager;

// RDM over LLRP on the manager side (LLRP vector 3): RDM responses from targets go to the RDM controller
// manager and then to the discovery observer; when the LLRP responder is on
// ("protocols.llrp.responder.enabled", read for every datagram), RDM requests to this component's UID
// (or to all devices) are answered as an LLRP target.
class RdmCommandHandler : public LlrpHandler {
public:
    // `targets` (for the local record) must outlive the handler; the RDM manager may be null.
    explicit RdmCommandHandler(LlrpDeviceManager& targets, RdmControllerManager* rdmManager = nullptr);

    void setRdmManager(RdmControllerManager* manager) { rdmManager_ = manager; }
    void setDiscoveryObserver(ILlrpDiscoveryObserver* observer) { observer_ = observer; }
    void setStatisticsReporter(IStatisticsReporter* reporter) { reporter_ = reporter; }

    // 1. recordUnicastReceived("LLRP", "RdmCmd") with a reporter; nothing more without an RDM manager or
    //    while it is disabled;
    // 2. the RDM message is rebuilt with its start code; a malformed PDU is refused, and so is RDM data
    //    of length 0, of 24 bytes or fewer, with a message length below 24 or beyond the data, or with a
    //    wrong checksum (warnings of event "protocol.llrp.rdm_request");
    // 3. a response goes to the RDM controller manager (transport LLRP) and, when accepted, to the
    //    observer's onRdmResponse with the store's record of its source UID and the sender CID;
    // 4. a request, with the responder on, to this component's UID or to FFFF:FFFFFFFF: a PID of
    //    LlrpCapabilities goes to the RDM responder, any other gets NACK UNKNOWN_PID; the answer is
    //    wrapped for the requester and sent to the response group, except for a request to all devices.
    void handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& scheduler) override;

private:
    LlrpDeviceManager& targets_;
    RdmControllerManager* rdmManager_;
    ILlrpDiscoveryObserver* observer_ = nullptr;
    IStatisticsReporter* reporter_ = nullptr;
    // The answer the server sends as a target; reused for every datagram.
    std::array<uint8_t, rdm::kMaxMessageSize> responseBuffer_{};
};

// RDM over LLRP on the target side of a simulated device (LLRP vector 3): answers RDM requests to the
// device's UID (or to all devices) through the device's RDM responder. Responses and malformed
// messages are ignored.
class RdmCommandResponderHandler : public LlrpHandler {
public:
    // The request (start code first, message length + 2 bytes) and the response record; true: the hook
    // settled the request itself (what it left in the record is reported and sent), false: normal
    // handling.
    using RdmPreprocessor = std::function<bool(std::span<const uint8_t> request, RdmResponse& response)>;
    // A key "llrp:<manufacturer id>:<device id>" (decimal), the finished response datagram (valid during
    // the call only: copy it to keep it) and a send function that may be kept and called later from any
    // thread. True: the hook took the datagram (sends it now or later); false: the wire is busy and the
    // response is dropped.
    using ResponseWireHandler = std::function<bool(const std::string& key, std::span<const uint8_t> datagram,
                                                   const std::function<void(std::span<const uint8_t>)>& send)>;

    // `targets` (for the local record) must outlive the handler.
    explicit RdmCommandResponderHandler(LlrpDeviceManager& targets);

    void setRdmManager(RdmControllerManager* manager) { rdmManager_ = manager; }
    RdmControllerManager* rdmManager() const { return rdmManager_; }
    void setRdmPreprocessor(RdmPreprocessor hook) { preprocessor_ = std::move(hook); }
    void setResponseWireHandler(ResponseWireHandler hook) { wireHandler_ = std::move(hook); }

    void handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& scheduler) override;

private:
    LlrpDeviceManager& targets_;
    RdmControllerManager* rdmManager_ = nullptr;
    std::array<uint8_t, rdm::kMaxMessageSize> responseBuffer_{};
    RdmPreprocessor preprocessor_;
    ResponseWireHandler wireHandler_;
};

}  // namespace NX::LLRP

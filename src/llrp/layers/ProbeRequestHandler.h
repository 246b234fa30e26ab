#pragma once
#include <cstdint>
#include <functional>

#include "llrp/LlrpHandler.h"

namespace NX::LLRP {

class LlrpDeviceManager;

// The target side of a probe request (LLRP vector 1): answers with this component's identity (the local
// record of the target table) when the request asks for it. Every LLRP target of the process uses one:
// the server when its responder is on, and every simulated device.
class ProbeRequestHandler : public LlrpHandler {
public:
    // `targets` (for its local record) must outlive the handler.
    explicit ProbeRequestHandler(LlrpDeviceManager& targets);

    // A malformed request (see parseProbeRequest) is refused with a warning. Otherwise onProbeRequest is
    // told, and the probe reply goes out at once through scheduler.sendResponse when all of these hold
    // for the local record L:
    // - lower bound <= L.uid <= upper bound;
    // - not (filter 0x0001 and L.clientConnectionActive), not (filter 0x0002 and not L.broker);
    // - L.uid is not among the known UIDs (0 to 200 of them);
    // - the request does not come from L.ipv4 (when set), and does not carry L.cid as its sender (this
    //   component's own probe, looped back).
    void handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& scheduler) override;

    // Told of every well-formed probe request (its source and transaction number), on the receive thread.
    std::function<void(const ConnectionInfo&, uint32_t)> onProbeRequest;

private:
    LlrpDeviceManager& targets_;
};

}  // namespace NX::LLRP

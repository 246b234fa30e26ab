// libFuzzer target: datagrams on UDP 5569 through both LLRP receive paths — the manager side (root-layer
// checks, dispatch, probe requests answered as a target, probe replies into the capped target table and
// the unified device model, RDM over LLRP into the RDM stack) and the target side of a simulated device —
// and the PDU readers on their own. Nothing may crash, hang, read past the datagram or send a datagram
// that is not itself well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/ILlrpScheduler.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/LlrpDispatcher.h"
#include "llrp/host/LlrpUnifiedDeviceBridge.h"
#include "llrp/layers/ProbeReplyHandler.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "llrp/layers/ProbeRequestHandler.h"
#include "llrp/layers/ProbeRequestLayer.h"
#include "llrp/layers/RdmCommandHandler.h"
#include "llrp/layers/RdmCommandLayer.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

using namespace NX::LLRP;

// Sends each datagram through a manager-side and a target-side dispatcher, each with its own
// tables, handlers and scheduler, and then to the PDU readers directly. Both sides are static, so
// what one input leaves in the tables is still there for the next. The manager side empties its
// tables once they reach kCap entries. Whatever a handler sends goes through the scheduler, which
// aborts on a bad root layer.
constexpr size_t kCap = 64;

// Every datagram a handler sends must pass the root-layer check itself.
class CheckingScheduler : public ILlrpScheduler {
public:
    void sendNow(const ConnectionInfo&, const uint8_t* data, uint16_t length) const override { check(data, length); }
    void sendRequest(const uint8_t* data, uint16_t length) const override { check(data, length); }
    void sendResponse(const uint8_t* data, uint16_t length) const override { check(data, length); }

private:
    static void check(const uint8_t* data, uint16_t length) {
        const RootLayerResult root = checkRootLayer(std::span<const uint8_t>(data, length));
        // The length the root layer expects must equal the length sent, so trailing bytes or a
        // cut-off datagram abort as well as an invalid layer.
        if (root.check != RootLayerCheck::Valid || root.expected != length) std::abort();
    }
};

// Repeats the seed in all 16 bytes, so seeds 1 and 2 give the two sides different CIDs.
AcnCid cidOf(uint8_t seed) {
    std::array<uint8_t, 16> bytes{};
    bytes.fill(seed);
    return AcnCid(bytes);
}

struct ManagerSide {
    ManagerSide() {
        std::ostringstream report;
        // This goes into the NXConfig instance, not into this object, so it also holds for the
        // target side, which is built afterwards.
        NXConfig::instance()->loadFromString(R"({"protocols":{"llrp":{"responder":{"enabled":true}}}})", "fuzz", report);
        targets.getLocalDevice().uid = RdmUid(0x7FF7, 1);
        targets.getLocalDevice().cid = cidOf(1);
        // The target table and the RDM store each have a local device of their own; both get the
        // same UID so that they stand for one device.
        store.getLocalDevice().uid = RdmUid(0x7FF7, 1);
        bridge.setUnifiedDeviceManager(&devices);
        bridge.setRdmDeviceStore(&store);
        bridge.watchTargetTable(targets);
        replies.setDiscoveryObserver(&bridge);
        commands.setDiscoveryObserver(&bridge);
    }
    void receive(std::span<const uint8_t> datagram, const ConnectionInfo& source) {
        dispatcher.handleBuffer(datagram, source, scheduler);
        // The device model and the target table are emptied together, so neither keeps entries for
        // devices the other has dropped. The RDM store is counted and emptied separately.
        if (targets.getRemoteDevices().size() >= kCap || devices.getDeviceCount() >= kCap) {
            devices.clearAllDevices();
            targets.clearAll();
        }
        if (store.getRemoteDevices().size() >= kCap) store.clearAll();
    }

    // Members are built in the order written, and later ones are given references or addresses of
    // earlier ones: clock and tables first, then handlers, then the dispatch table and dispatcher.
    // Keep that order when adding a member.
    NXManualSystemTime time{0, 1'000'000};
    UnifiedDeviceManager devices{kCap * 2};
    RdmDeviceInfoManager store{kCap * 2};
    RdmControllerManager rdm{store, time};
    LlrpDeviceManager targets{LlrpLocalDeviceInfo{}, 2000, kCap};
    LlrpUnifiedDeviceBridge bridge;
    ProbeRequestHandler requests{targets};
    ProbeReplyHandler replies{targets, &time};
    RdmCommandHandler commands{targets, &rdm};
    // The template argument must match the number of handlers listed here.
    LlrpDispatcher<3>::Table table{{{VECTOR_LLRP_PROBE_REQUEST, &requests},
                                    {VECTOR_LLRP_PROBE_REPLY, &replies},
                                    {VECTOR_LLRP_RDM_CMD, &commands}}};
    LlrpDispatcher<3> dispatcher{table};
    CheckingScheduler scheduler;
};

// A simulated device that takes probe requests and RDM commands. Its dispatch table has no entry
// for probe replies, which only the manager side handles.
struct TargetSide {
    TargetSide() {
        targets.getLocalDevice().uid = RdmUid(0x1234, 5);
        targets.getLocalDevice().cid = cidOf(2);
        store.getLocalDevice().uid = RdmUid(0x1234, 5);
        commands.setRdmManager(&rdm);
    }
    NXManualSystemTime time{0, 1'000'000};
    RdmDeviceInfoManager store{8};
    RdmControllerManager rdm{store, time};
    LlrpDeviceManager targets{LlrpLocalDeviceInfo{}, 2000, 0};
    ProbeRequestHandler requests{targets};
    RdmCommandResponderHandler commands{targets};
    LlrpDispatcher<2>::Table table{{{VECTOR_LLRP_PROBE_REQUEST, &requests}, {VECTOR_LLRP_RDM_CMD, &commands}}};
    LlrpDispatcher<2> dispatcher{table};
    CheckingScheduler scheduler;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ManagerSide manager;
    static TargetSide target;
    const std::span<const uint8_t> datagram(data, size);
    ConnectionInfo source;
    // The last octet is the size modulo 256, so inputs of different lengths can seem to come from
    // different senders: 300 bytes give 10.0.0.44.
    source.sourceIp = IPv4::fromOctets(10, 0, 0, uint8_t(size));
    manager.receive(datagram, source);
    target.dispatcher.handleBuffer(datagram, source, target.scheduler);

    // All three readers get the same layer, with no choice by vector, so each also meets PDUs
    // meant for the others.
    if (const auto layer = LlrpLayer::over(datagram)) {
        (void)parseProbeRequest(*layer);
        (void)parseProbeReply(*layer);
        RdmMessageBuffer message;
        (void)readRdmCommand(*layer, message);
    }
    return 0;
}

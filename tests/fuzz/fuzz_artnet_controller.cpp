// libFuzzer target: the controller side fed datagrams from a handful of node addresses — ArtPollReply,
// ArtTodData, ArtIpProgReply and the other opcodes the controller handles — through its receive path into
// the node registry, the TOD store and the bridge into the unified device model, with the clock moving and
// timeout passes in between. Nothing may crash, read past a datagram or leave a unified device pointing at
// a node record that is gone.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "artnet/ArtNetControllerManager.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXSocketManager.h"
#include "support/NullUdpSockets.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

struct Harness {
    Harness() {
        controller.pollHandler.controllerMonitor = &controllers;
        controller.dmxHandler.controllerMonitor = &controllers;
        controller.dmxHandler.universeMonitor = &observed;
        controller.setTickMutex(&tick);
        controller.setRdmStore(&rdm);
        controller.setUnifiedDeviceManager(&devices);
        devices.registerProtocolManager(&controller);
        controller.init();
        socket = factory.sockets.back().get();
    }

    NXManualSystemTime time{0, 1};
    korvtest::NullUdpSocketFactory<> factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    TickMutex tick;
    UnifiedDeviceManager devices{5000};
    RdmDeviceInfoManager rdm{5000};
    ArtNetDeviceInfoManager local{ArtNetDeviceInfo::makeLocal()};
    ArtNetControllerManager controller{local, time, sockets};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{}; }};
    ObservedDmxUniverseMonitor observed{&time};
    korvtest::NullUdpSocket* socket = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    static constexpr uint16_t kOpCodes[] = {artnet::OpPollReply, artnet::OpTodData,   artnet::OpTodData,
                                            artnet::OpIpProgReply, artnet::OpPoll,    artnet::OpRdm,
                                            artnet::OpDmx,        artnet::OpTodRequest, artnet::OpTodControl};
    // Each input is a series of datagrams: [control byte][length byte][body of that length]. The control
    // byte picks the opcode (low nibble), the source among eight node addresses (bits 4-6) and, with bit
    // 7, a clock step of 5 s and a tick before the datagram.
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t length = std::min<size_t>(data[at + 1] * 8u, size - at - 2);
        const uint8_t* body = data + at + 2;
        at += 2 + length;

        if (control & 0x80) {
            harness.time.advance(std::chrono::seconds(5));
            std::lock_guard guard(harness.tick);
            harness.controller.tick();
        }
        const uint16_t opCode = kOpCodes[(control & 0x0F) % std::size(kOpCodes)];
        std::vector<uint8_t> datagram = {'A', 'r', 't', '-', 'N', 'e', 't', 0, uint8_t(opCode), uint8_t(opCode >> 8)};
        datagram.insert(datagram.end(), body, body + length);
        harness.socket->deliver(datagram, IPv4::fromOctets(10, 0, 0, uint8_t(10 + ((control >> 4) & 7))));
    }

    // Every ARTNET record a unified device carries belongs to a live node record.
    std::lock_guard guard(harness.tick);
    auto& remote = harness.controller.getRemoteDeviceManager();
    std::vector<const ArtNetDeviceInfo*> attached;
    harness.devices.visitDevices([&](const UnifiedDevice& device) {
        if (const auto* info = device.getDeviceInfo(UnifiedDevice::ARTNET))
            attached.push_back(static_cast<const ArtNetDeviceInfo*>(info));
        return true;
    });
    for (const ArtNetDeviceInfo* info : attached)
        if (!remote.findKeyOfDeviceInfo(info)) __builtin_trap();
    return 0;
}

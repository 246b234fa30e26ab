// libFuzzer target: Art-Net datagrams through the dispatchers of both roles and every handler behind
// them (a node with ports, RDM responders' TOD and an Art-Net input in the universe graph; the controller
// side's TOD-data and diagnostics handlers), with the answers sent through the send queue. Nothing may
// crash, read past the datagram or hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetInput.h"
#include "artnet/ArtNetNodeManager.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/UniverseManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXSocketManager.h"
#include "net/NXUdpSocket.h"
#include "support/NullUdpSockets.h"

namespace {

class TodSink : public ArtTodController {
public:
    void receivedTodData(IPv4, NXNetworkLinkInterface*, const ArtTodDataView& packet) override {
        for (size_t i = 0; i < packet.uidCount(); ++i) total += packet.uid(i).toNumber();
    }
    uint64_t total = 0;
};

struct Harness {
    Harness() {
        ArtNetDeviceInfo& local = deviceInfo.getLocalDevice();
        local.addPort(ArtNetPort::makeOutput(0x0001), 1);
        local.addPort(ArtNetPort::makeInput(0x0102), 2);
        for (uint32_t i = 1; i <= 90; ++i) node.todGateway.addStaticDevice(1, RdmUid(0x7FF7, i));
        node.pollHandler.controllerMonitor = &controllers;
        node.dmxHandler.controllerMonitor = &controllers;
        node.dmxHandler.universeMonitor = &observed;
        node.init();
        universes.addOwner(&input);
        universes.addOwner(&input2);
    }
    ~Harness() {
        universes.removeOwner(&input);
        universes.removeOwner(&input2);
    }

    NXManualSystemTime time{0, 1};
    UniverseManager universes{time};
    ArtNetInput input{UniverseAddress::artNet(0x0001)};
    ArtNetInput input2{UniverseAddress::artNet(0x0000)};
    korvtest::NullUdpSocketFactory<> factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    ArtNetDeviceInfoManager deviceInfo;
    ArtNetNodeManager node{deviceInfo, time, sockets};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{}; }};
    ObservedDmxUniverseMonitor observed{&time};

    // The controller side's own handlers, behind a dispatcher of their own.
    TodSink tod;
    ArtTodDataHandler todData{&tod};
    ArtDiagDataHandler diagData;
    ArtRdmHandler rdm;
    std::array<ArtNetHandlerMap::Entry, 3> table{{{artnet::OpTodData, &todData},
                                                  {artnet::OpDiagData, &diagData},
                                                  {artnet::OpRdm, &rdm}}};
    ArtNetScheduler controllerQueue{time, &sockets};
    ArtNetDispatcher<3> controller{ArtNetHandlerMap(table.data(), table.size()), deviceInfo, controllerQueue};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    // The first byte picks the opcode, so every handler is reached quickly; the rest is the datagram
    // from byte 10 on.
    static constexpr uint16_t kOpCodes[] = {artnet::OpPoll,      artnet::OpPollReply,  artnet::OpDiagData,
                                            artnet::OpDmx,       artnet::OpSync,       artnet::OpAddress,
                                            artnet::OpInput,     artnet::OpTodRequest, artnet::OpTodData,
                                            artnet::OpTodControl, artnet::OpRdm,       artnet::OpIpProg,
                                            artnet::OpIpProgReply};
    std::vector<uint8_t> datagram;
    if (size > 0 && data[0] < 0xF0) {
        const uint16_t opCode = kOpCodes[data[0] % std::size(kOpCodes)];
        datagram = {'A', 'r', 't', '-', 'N', 'e', 't', 0, uint8_t(opCode), uint8_t(opCode >> 8)};
        datagram.insert(datagram.end(), data + 1, data + size);
    } else {
        datagram.assign(data, data + size);  // raw: short datagrams and unknown opcodes
    }

    ArtNetConnectionInfo info;
    info.sourceIp = IPv4::fromOctets(10, 0, 0, uint8_t(size));
    info.destinationIp = IPv4::fromOctets(10, 0, 0, 20);
    harness.node.instanceReceivedPacket(info, datagram);
    harness.controller.handleBuffer(datagram, info);

    harness.time.advance(std::chrono::milliseconds(700));
    harness.node.tick();
    harness.controllerQueue.checkAndSend();
    harness.universes.checkTimeout();
    return 0;
}

// libFuzzer target: datagrams on UDP 5568 through the whole sACN receive path (root, framing and DMP layer
// checks, dispatch, data and sync handlers, two input ports with their slots, merger and timeouts), and
// the three packet parsers on their own. Nothing may crash, hang or read past the datagram.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnPacket.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

struct Receiver {
    Receiver() {
        SacnSubscriberManager::globalSacnSubscriberManager = &subscriber;
        for (size_t i = 0; i < ports.size(); ++i) {
            ports[i].setUniverseAddress(UniverseAddress::sacn(kUniverses[i]));
            manager.addOwner(&ports[i]);
        }
        connection.sourceIp = IPv4::fromOctets(10, 0, 0, 9);
        connection.destinationIp = IPv4::fromOctets(239, 255, 0, 1);
    }

    static constexpr uint16_t kUniverses[2] = {1, 258};
    NXManualSystemTime time{0, 1'000'000'000};
    UniverseManager manager{time};
    ObservedDmxUniverseMonitor observed{&time};
    SacnSubscriberManager subscriber{nullptr, time, observed};
    std::array<SacnInputPort, 2> ports;
    ConnectionInfo connection;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Receiver receiver;
    const std::span<const uint8_t> bytes(data, size);

    if (auto framing = NX::ACN::parseFramingLayer(bytes)) {
        if (auto packet = NX::ACN::parseDataPacket(*framing)) {
            volatile size_t touched = packet->slots.size() + packet->sourceName.size() + packet->startCode;
            (void)touched;
        }
        (void)NX::ACN::parseSyncPacket(*framing);
        if (auto discovery = NX::ACN::parseDiscoveryPacket(*framing)) {
            volatile size_t touched = discovery->universes.size();
            (void)touched;
        }
    }

    receiver.subscriber.receivedPacket(receiver.connection, bytes);
    // Time moves on a little with every datagram, so sources and syncs time out now and then.
    receiver.time.advance(std::chrono::milliseconds(size % 700));
    receiver.manager.checkTimeout();
    return 0;
}

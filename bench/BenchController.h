// The controller on fake sockets shared by the controller benchmarks: the bench clock, two unchanged
// host links, the platform, and the Art-Net binding that datagrams are delivered through.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "artnet/ArtNetPackets.h"
#include "controller/NXController.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/InterfaceAwareUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "support/NullUdpSockets.h"

namespace bench {

struct BenchClock : NXSystemTimeInterface {
    BenchClock() : NXSystemTimeInterface(Unregistered{}) {}
    int64_t getCurrentTimeInMicroseconds() const override { return 1'700'000'000'000'000 + monotonic; }
    int64_t getMonotonicTimeInMicroseconds() const override { return monotonic; }
    int64_t monotonic = 1'000'000'000;
};

inline std::unique_ptr<kaldor::IHttpClient> noClient() { return nullptr; }

// Two host links, veth1 (10.0.1.1/24) and veth2 (10.0.2.1/24), unchanged from then on.
inline std::unique_ptr<NXX86NetworkLinkManager> twoHostLinks() {
    auto links = std::make_unique<NXX86NetworkLinkManager>([] {
        std::vector<NXX86NetworkLink> list;
        for (uint8_t i = 1; i <= 2; ++i) {
            NXX86NetworkLink link("veth" + std::to_string(i));
            link.setIpAddress(IPv4::fromOctets(10, 0, i, 1));
            link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
            list.push_back(link);
        }
        return list;
    });
    links->updateNetworkLinks();
    return links;
}

// A benchmark controller's platform: the bench clock, `factory`'s sockets (`socketMode` 0 interface-aware,
// 1 raw), no gateway HTTP client.
inline NXControllerPlatform benchPlatform(BenchClock& clock, UdpSocketFactory& factory, int32_t socketMode) {
    NXControllerPlatform platform;
    platform.timeInterface = &clock;
    platform.udpFactory = &factory;
    platform.socketMode = socketMode;
    platform.kaldorHttpClientFactory = &noClient;
    platform.llrpCid.bytes[0] = 1;
    return platform;
}

// The controller's Art-Net socket's first binding, or nullptr.
inline korvtest::NullUdpSocket* artNetBinding(NXController& controller) {
    auto* artNet = dynamic_cast<InterfaceAwareUdpSocket*>(controller.getSocketManager()->socketForPort(artnet::kPort));
    return artNet ? dynamic_cast<korvtest::NullUdpSocket*>(artNet->boundSockets().at(0)) : nullptr;
}

}  // namespace bench

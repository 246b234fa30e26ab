// A receive callback that takes a mutex which another thread holds while it sends on the same socket (the
// server's receive callbacks take the tick mutex; threads holding it send): no deadlock. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "demo/DemoNetworkLink.h"
#include "demo/DemoUdpSocket.h"
#include "demo/NetworkFabric.h"

using namespace demo;

namespace {

IPv4 ip(const char* text) { return *IPv4::tryParse(text); }

TEST(DemoUdpSocketThreadsTest, CallbackTakingALockWhoseHolderSendsCompletes) {
    const IPv4 mask = IPv4::fromOctets(255, 255, 255, 0);
    DemoNetworkLink serverLink("server", ip("10.42.0.1"), mask, DemoNetworkLink::macForIndex(1), 1);
    DemoNetworkLink deviceLink("device", ip("10.42.0.2"), mask, DemoNetworkLink::macForIndex(2), 2);
    NetworkFabric fabric;
    DemoUdpSocketFactory serverFactory(fabric, &serverLink, 4);
    DemoUdpSocketFactory deviceFactory(fabric, &deviceLink, 4);
    DemoUdpSocket& server = serverFactory.createSocket();
    DemoUdpSocket& device = deviceFactory.createSocket();
    server.open(6454);
    device.open(6454);

    constexpr int kDatagrams = 2000;
    std::mutex tickMutex;
    std::atomic<int> handled{0};
    std::atomic<int> echoed{0};
    server.registerCallback([&](ConnectionInfo&, std::span<const uint8_t>) {
        std::lock_guard tick(tickMutex);
        handled.fetch_add(1);
    });
    device.registerCallback([&](ConnectionInfo& info, std::span<const uint8_t> bytes) {
        device.sendPacket(info.sourceIp, info.sourcePort, bytes, nullptr);  // a callback may send on its socket
        echoed.fetch_add(1);
    });

    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 600 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished.load()) {
            std::fprintf(stderr, "deadlock: a receive callback and a sender wait for each other\n");
            std::_Exit(1);
        }
    });
    // The "tick thread": sends on the server socket while holding the mutex the callback needs.
    std::thread tick([&] {
        const std::vector<uint8_t> payload{1, 2, 3, 4};
        for (int i = 0; i < kDatagrams; ++i) {
            std::lock_guard lock(tickMutex);
            server.sendPacket(deviceLink.getIpAddress(), 6454, payload, nullptr);
        }
    });
    // The socket owners pump on their own threads; the server's callback waits for the tick mutex.
    std::thread deviceOwner([&] {
        while (echoed.load() < kDatagrams) deviceFactory.pumpAll();
    });
    while (handled.load() < kDatagrams) serverFactory.pumpAll();
    tick.join();
    deviceOwner.join();
    finished.store(true);
    watchdog.join();
    EXPECT_EQ(handled.load(), kDatagrams);
    EXPECT_EQ(echoed.load(), kDatagrams);
}

}  // namespace

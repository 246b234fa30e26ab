// Several receive threads and the tick thread on one receiver, as the controller runs them: datagrams on two
// links at once, timeouts and queued sync memberships on the tick, registry snapshots from a reader.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DmxTestSupport.h"
#include "devicemodel/TickMutex.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using namespace std::chrono_literals;

TEST(SacnConcurrency, ReceiveThreadsAndTheTickShareTheGraphSafely) {
    NXManualSystemTime time{0, 1'000'000'000};
    UniverseManager manager{time};
    ObservedDmxUniverseMonitor observed{&time};
    TickMutex tickMutex;
    dmxtest::RecordingSocket socket;
    SacnSubscriberManager subscriber{nullptr, time, observed};
    SacnSubscriberManager::globalSacnSubscriberManager = &subscriber;
    subscriber.setSocket(&socket);
    subscriber.setTickMutex(&tickMutex);
    // Held on the heap so the ports can be destroyed partway through the test, while the manager
    // and subscriber they were used with are still alive.
    auto portStore = std::make_unique<std::array<SacnInputPort, 4>>();
    auto& ports = *portStore;
    dmxtest::RecordingNode consumer;
    {
        // No other thread exists yet, but graph changes here take the same mutex as the tick
        // thread and the teardown.
        std::lock_guard lock(tickMutex);
        for (size_t i = 0; i < ports.size(); ++i) {
            ports[i].setUniverseAddress(UniverseAddress::sacn(uint16_t(i + 1)));
            manager.addOwner(&ports[i]);
            manager.addProcessingEdge(&ports[i], &consumer);
            subscriber.subscribeToUniverse(uint16_t(i + 1));
        }
    }

    constexpr int kPackets = 4000;
    std::atomic<bool> done{false};
    auto receiveThread = [&](uint8_t source, const char* address) {
        ConnectionInfo connection = dmxtest::from(address);
        for (int i = 0; i < kPackets; ++i) {
            // Universes rotate 1 to 4 while the sequence is i / 4, so each universe sees it rise
            // by one: packets 0, 4 and 8 carry 0, 1 and 2 on universe 1. It wraps to 0 at i =
            // 1024.
            const uint16_t universe = uint16_t(1 + i % 4);
            // Packets 0 to 499 carry no sync address, 500 to 999 carry 7001 or 7002, and so on in
            // turn. The last 500 carry one, so a sync universe can still be in use when the
            // threads end.
            const uint16_t syncAddress = (i / 500) % 2 ? uint16_t(7000 + source) : 0;  // sync universe comes and goes
            auto bytes = dmxtest::dataPacket(dmxtest::cid(source), universe, uint8_t(100 + source), uint8_t(i / 4),
                                             {uint8_t(i), source}, 0, syncAddress);
            subscriber.receivedPacket(connection, bytes);
            if (i % 50 == 0) {
                auto sync = NX::ACN::buildSyncPacket(dmxtest::cid(source), uint8_t(i), uint16_t(7000 + source));
                subscriber.receivedPacket(connection, sync);
            }
        }
    };
    std::thread tick([&] {
        while (!done) {
            {
                std::lock_guard lock(tickMutex);
                // Simulated time runs far ahead of real time: 100 passes cover 3 s, though each
                // sleeps only about 100 us, so sources can time out in the middle of the traffic.
                time.advance(30ms);
                subscriber.tick();
                manager.checkTimeout();
            }
            std::this_thread::sleep_for(100us);
        }
    });
    std::thread reader([&] {
        while (!done) (void)observed.snapshot(20);
    });
    std::thread first(receiveThread, uint8_t(1), "10.0.0.1");
    std::thread second(receiveThread, uint8_t(2), "10.0.1.1");
    // The receivers finish before done is set, so the tick and reader threads are not told to stop
    // while packets are still arriving. All four are joined before the unlocked reads below.
    first.join();
    second.join();
    done = true;
    tick.join();
    reader.join();

    // The total is exact because it does not depend on which source wins; the number of changes
    // does depend on timing, so it is only checked to be above zero.
    EXPECT_EQ(subscriber.statistics().dataPackets.load(), uint64_t(2 * kPackets));
    EXPECT_GT(consumer.changes, 0);
    // A wide window, since the tick thread may have moved the clock well past 20 s since a
    // universe was last seen.
    EXPECT_EQ(observed.snapshot(3600).sacn.size(), 4u);
    {
        std::lock_guard lock(tickMutex);
        // Ports leave the manager before their storage is freed, so it is not left holding
        // pointers to destroyed owners.
        for (auto& port : ports) manager.removeOwner(&port);
        portStore.reset();  // destroyed slots release their sync universes
    }
    // The releases above are queued for the tick, so this pass must run before the subscriptions
    // are checked; only universes 1 to 4 may remain.
    subscriber.tick();
    for (const auto& subscription : subscriber.subscriptions()) EXPECT_LE(subscription.universe, 4) << subscription.universe;
    // The global points at a local object, so it is cleared before that object goes out of scope.
    SacnSubscriberManager::globalSacnSubscriberManager = nullptr;
}

}  // namespace

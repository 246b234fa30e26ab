// Which received sACN datagrams wake the controller's tick thread. The tick times the universe graph out and
// carries out queued memberships; the data itself reaches the consumers on the receive thread. So only a
// datagram that brings a timeout forward or changes a membership wakes it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DmxTestSupport.h"
#include "devicemodel/TickMutex.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"

namespace {

using namespace std::chrono_literals;

// Notes whether the tick thread was woken while `work` ran on a receive thread of its own.
struct WakeProbe {
    WakeProbe() : token(ks::tickwake::install([this] { woken.store(true); })) {}
    ~WakeProbe() { ks::tickwake::uninstall(token); }
    bool wakes(const std::function<void()>& work) {
        ks::tickwake::consume();
        woken.store(false);
        std::thread(work).join();
        return woken.load() && ks::tickwake::pending();
    }
    std::atomic<bool> woken{false};
    int token;
};

TEST(SacnTickWake, OnlyDatagramsThatLeaveTheTickWorkSoonerWakeIt) {
    NXManualSystemTime time{0, 1'000'000'000};
    UniverseManager manager{time};
    ObservedDmxUniverseMonitor observed{&time};
    TickMutex tickMutex;
    dmxtest::RecordingSocket socket;
    SacnSubscriberManager subscriber{nullptr, time, observed};
    SacnSubscriberManager::globalSacnSubscriberManager = &subscriber;
    subscriber.setSocket(&socket);
    socket.takeCalls(); // the discovery universe
    subscriber.setTickMutex(&tickMutex);
    SacnInputPort port;
    dmxtest::RecordingNode consumer;  // a viewer's tap: fed on the receive thread
    {
        const std::lock_guard lock(tickMutex);
        port.setUniverseAddress(UniverseAddress::sacn(1));
        manager.addOwner(&port);
        manager.addProcessingEdge(&port, &consumer);
    }

    const AcnCid first = dmxtest::cid(1);
    const auto data = [&](uint16_t universe, uint8_t sequence, uint8_t value, uint8_t options = 0, uint16_t sync = 0) {
        return dmxtest::dataPacket(first, universe, 100, sequence, {value, 7}, options, sync);
    };
    struct Step {
        const char* name;
        std::vector<uint8_t> datagram;
        bool wakes;
        int consumerChanges;  // what the consumer has been told by then
    };
    const Step steps[] = {
        {"a universe no port takes", data(2, 1, 10), false, 0},
        {"a new source (its timeout is new to the tick)", data(1, 1, 11), true, 1},
        {"the source's next frame (its timeout moves later)", data(1, 2, 12), false, 2},
        {"a frame that takes a sync universe (a join for the tick)", data(1, 3, 13, 0, 7000), true, 3},
        {"the first sync (synchronised mode, no timeout sooner)", NX::ACN::buildSyncPacket(first, 1, 7000), false, 3},
        {"a frame held for the next sync", data(1, 4, 14, 0, 7000), false, 3},
        {"a sync that hands the held frame to the consumer", NX::ACN::buildSyncPacket(first, 2, 7000), false, 4},
        {"a sync nobody synchronises on", NX::ACN::buildSyncPacket(first, 3, 7001), false, 4},
        {"a preview frame (takes no slot)", data(1, 5, 15, NX::ACN::kOptionPreviewData, 7000), false, 4},
        {"the source ends its stream (its sync universe is left)",
         data(1, 6, 16, NX::ACN::kOptionStreamTerminated, 7000), true, 4},
    };
    WakeProbe probe;
    const ConnectionInfo connection = dmxtest::from("10.0.0.1");
    for (const Step& step : steps) {
        time.advance(25ms);
        EXPECT_EQ(probe.wakes([&] {
            ConnectionInfo info = connection;
            subscriber.receivedPacket(info, step.datagram);
        }),
                  step.wakes)
            << step.name;
        EXPECT_EQ(consumer.changes, step.consumerChanges) << step.name;
        // A woken tick's sACN phase carries out what was queued.
        subscriber.tick();
    }
    EXPECT_EQ(consumer.last, (std::vector<uint8_t>{14, 7})) << "the frame released by the sync";
    EXPECT_EQ(consumer.timeouts, 1) << "the ended stream reaches the consumer at once";
    EXPECT_EQ(socket.takeCalls(), (std::vector<std::string>{"join 239.255.27.88", "leave 239.255.27.88"}));

    {
        const std::lock_guard lock(tickMutex);
        manager.removeOwner(&port);
    }
    SacnSubscriberManager::globalSacnSubscriberManager = nullptr;
}

}  // namespace

// The live DMX viewer's intake: frames and their statistics.
#include "DmxUniverseMonitorTestSupport.h"

#include "devicemodel/TickMutex.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnPacket.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using namespace dmx_monitor_test;
using namespace std::chrono_literals;

TEST_F(MonitorTest, FirstEventBeforeDataThenFramesWithStatistics) {
    auto monitor = make(config());
    const std::string topic = "network/dmx-universe/sacn/1";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    monitor->runPass();
    auto events = eventsFor(topic);
    ASSERT_EQ(events.size(), 1u);
    json p = events[0]["payload"];
    EXPECT_EQ(events[0]["type"], "event");
    EXPECT_EQ(events[0]["id"], "");
    EXPECT_TRUE(p["stale"].get<bool>());
    EXPECT_EQ(p["length"], 0);
    EXPECT_EQ(p["slots"], json(std::vector<int>(512, 0)));
    EXPECT_TRUE(p["stats"].is_null());
    EXPECT_EQ(p["protocol"], "sacn");
    EXPECT_EQ(p["universeId"], 1);

    // Unchanged: nothing more.
    clock.advance(200ms);
    monitor->runPass();
    EXPECT_EQ(eventsFor(topic).size(), 1u);

    // One frame of 24 slots: length 24, zeros after, stats without intervals.
    std::vector<uint8_t> frame(24);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i + 1);
    controller.deliver(UniverseAddress::sacn(1), frame);
    clock.advance(100ms);
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 2u);
    p = events[1]["payload"];
    EXPECT_FALSE(p["stale"].get<bool>());
    EXPECT_EQ(p["length"], 24);
    EXPECT_EQ(p["slots"][0], 1);
    EXPECT_EQ(p["slots"][23], 24);
    EXPECT_EQ(p["slots"][24], 0);
    EXPECT_EQ(p["stats"]["packetCount"], 1);
    EXPECT_EQ(p["stats"]["receivedAtMs"], 1'700'000'000'200);
    EXPECT_TRUE(p["stats"]["minIntervalMs"].is_null());
    EXPECT_TRUE(p["stats"]["meanIntervalMs"].is_null());
    EXPECT_TRUE(p["stats"]["framerate"].is_null());

    // Frames 125 ms after the first, then every 25 ms, 600 bytes each: length 512, intervals and framerate.
    std::vector<uint8_t> big(600, 9);
    for (int n = 0; n < 4; ++n) {
        clock.advance(25ms);
        controller.deliver(UniverseAddress::sacn(1), big);
    }
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 3u) << "at most one event per pass";
    p = events[2]["payload"];
    EXPECT_EQ(p["length"], 512);
    EXPECT_EQ(p["slots"][511], 9);
    EXPECT_EQ(p["stats"]["packetCount"], 5);
    EXPECT_DOUBLE_EQ(p["stats"]["minIntervalMs"].get<double>(), 25.0);
    EXPECT_DOUBLE_EQ(p["stats"]["maxIntervalMs"].get<double>(), 125.0);
    EXPECT_DOUBLE_EQ(p["stats"]["meanIntervalMs"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(p["stats"]["framerate"].get<double>(), 20.0);

    // Sooner than 50 ms after the last event: held back to a later pass.
    clock.advance(20ms);
    controller.deliver(UniverseAddress::sacn(1), frame);
    monitor->runPass();
    EXPECT_EQ(eventsFor(topic).size(), 3u);
    clock.advance(40ms);
    monitor->runPass();
    EXPECT_EQ(eventsFor(topic).size(), 4u);

    // A source that stops: one stale event; the next frame clears it.
    EXPECT_TRUE(monitor->markUniverseStaleForSubscription(topic));
    clock.advance(100ms);
    monitor->runPass();
    clock.advance(100ms);
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(events[4]["payload"]["stale"].get<bool>());
    EXPECT_EQ(events[4]["payload"]["length"], 24) << "slots and statistics stay";
    controller.deliver(UniverseAddress::sacn(1), frame);
    clock.advance(100ms);
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_FALSE(events[5]["payload"]["stale"].get<bool>());

    // The same levels again and again (the controller hands over every received frame): nothing more.
    for (int n = 0; n < 5; ++n) {
        clock.advance(100ms);
        controller.deliver(UniverseAddress::sacn(1), frame);
        monitor->runPass();
    }
    EXPECT_EQ(eventsFor(topic).size(), 6u);

    EXPECT_FALSE(monitor->handleUniverseData(topic, nullptr));
    EXPECT_FALSE(monitor->markUniverseStaleForSubscription("network/dmx-universe/sacn/2"));
    EXPECT_FALSE(monitor->buildUniverseEnvelopeForSubscription("network/dmx-universe/sacn/2").has_value());
    EXPECT_TRUE(monitor->buildUniverseEnvelopeForSubscription(topic).has_value());
}

// The controller's side of a viewer's sACN universe 1 as it runs: the port in the universe graph, the
// viewer's tap connected to it under the tick mutex, datagrams taken in by the sACN receive path (on any
// thread: the path takes the tick mutex itself).
struct SacnUniverseRig final : IUniverseTapController {
    SacnUniverseRig() {
        subscriber.setTickMutex(&tick);
        std::lock_guard lock(tick);
        port.setUniverseAddress(UniverseAddress::sacn(1));
        manager.addOwner(&port);
    }
    bool connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) override {
        std::lock_guard lock(tick);
        UniverseOwner* owner = manager.getUniverseOwner(address);
        if (!owner) return false;
        manager.addProcessingEdge(owner, tap);
        return true;
    }
    void disconnectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) override {
        std::lock_guard lock(tick);
        if (UniverseOwner* owner = manager.getUniverseOwner(address)) manager.removeProcessingEdge(owner, tap);
    }
    // One data packet of source `seed` from `from`: slot 1 `level`, slot 2 the priority.
    void send(const char* from, int seed, uint8_t priority, uint8_t sequence, uint8_t level) {
        NX::ACN::DataPacketFields fields;
        std::array<uint8_t, 16> cid{};
        for (size_t i = 0; i < cid.size(); ++i) cid[i] = uint8_t(seed * 31 + i * 17 + 1);
        cid[0] = uint8_t(seed >> 8);
        cid[1] = uint8_t(seed);
        fields.cid = AcnCid(cid);
        fields.sourceName = "source";
        fields.priority = priority;
        fields.sequence = sequence;
        fields.universe = 1;
        fields.slots = {level, priority, 1, 2, 3, 4};
        ConnectionInfo connection;
        connection.sourceIp = *IPv4::tryParse(from);
        connection.sourcePort = 5568;
        connection.localPort = 5568;
        subscriber.receivedPacket(connection, NX::ACN::buildDataPacket(fields));
    }
    // The tick's timeout pass after `step`.
    void tickAfter(std::chrono::microseconds step) {
        time.advance(step);
        std::lock_guard lock(tick);
        manager.checkTimeout();
    }

    NXManualSystemTime time{0, 1'000'000'000};
    UniverseManager manager{time};
    ObservedDmxUniverseMonitor observed{&time};
    SacnSubscriberManager subscriber{nullptr, time, observed};
    TickMutex tick;
    SacnInputPort port;
};

// A priority-150 source and lower (priority-100) ones on universe 1, each on a receive thread of its own
// as two host links give them: whichever starts first, however many lower sources send and whether their
// levels change with every packet (the sequence number as the level) or not, once the viewer has shown the
// higher source it never shows a lower one's data again. Slot 2 tells them apart: 150 or 100.
TEST_F(MonitorTest, TheViewFollowsTheHigherPrioritySacnSource) {
    struct Case {
        bool lowerChanging;
        bool higherFirst;
        int lowerSources;
    };
    std::vector<Case> cases;
    for (const bool changing : {false, true})
        for (const bool higherFirst : {false, true})
            for (const int lower : {1, 100}) cases.push_back({changing, higherFirst, lower});
    const std::string topic = "network/dmx-universe/sacn/1";
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lowerChanging ? "changing" : "constant") + " lower levels, " +
                     (c.higherFirst ? "higher" : "lower") + " source first, " + std::to_string(c.lowerSources) +
                     " lower source(s)");
        SacnUniverseRig rig;  // its clock stands still: no source times out
        Monitor monitor(live, rig, store, broadcaster, config());
        const std::string session = "ws-" + std::to_string(++run);
        ASSERT_TRUE(subscribe(monitor, topic, session).ok);

        // Slot 2 of what the viewer shows now (0 before any data).
        const auto shown = [&] {
            const auto envelope = monitor.buildUniverseEnvelopeForSubscription(topic);
            return envelope ? json::parse(*envelope)["payload"]["slots"][1].get<int>() : -1;
        };
        // Both send until told to stop; the one started second sends 3,000 packets.
        std::atomic<bool> stop{false};
        std::atomic<int> lowerSent{0};
        std::atomic<int> higherSent{0};
        const auto lower = [&] {
            for (int round = 0; !stop; ++round)
                for (int source = 0; source < c.lowerSources && !stop; ++source) {
                    rig.send("10.0.0.1", source + 1, 100, uint8_t(round), c.lowerChanging ? uint8_t(round) : 7);
                    ++lowerSent;
                }
        };
        const auto higher = [&] {
            for (uint8_t sequence = 0; !stop; ++sequence) {
                rig.send("10.0.1.1", 9999, 150, sequence, 50);
                ++higherSent;
            }
        };
        // Once the higher source is shown, no sample may show a lower one.
        std::atomic<int> lowerAfterHigher{0};
        std::thread reader([&] {
            bool higherShown = false;
            while (!stop) {
                const int level = shown();
                higherShown = higherShown || level == 150;
                if (level == 100 && higherShown) ++lowerAfterHigher;
            }
        });
        std::thread first(c.higherFirst ? std::function<void()>(higher) : std::function<void()>(lower));
        EXPECT_TRUE(korvtest::eventually([&] { return shown() == (c.higherFirst ? 150 : 100); }, 30000ms));
        std::thread second(c.higherFirst ? std::function<void()>(lower) : std::function<void()>(higher));
        std::atomic<int>& secondSent = c.higherFirst ? lowerSent : higherSent;
        EXPECT_TRUE(korvtest::eventually([&] { return secondSent.load() >= 3000; }, 120000ms));
        stop = true;
        first.join();
        second.join();
        reader.join();
        EXPECT_EQ(shown(), 150);
        EXPECT_EQ(lowerAfterHigher.load(), 0);
        monitor.stop();
        store.unsubscribe(topic, session);
    }
}

// The source shown falls silent while a lower one sends on (refused, so far): at its time-out the universe
// still has a live source, so no event says "stale"; the lower source's next packet is shown.
TEST_F(MonitorTest, AtTheShownSacnSourcesTimeoutALiveLowerSourceLeavesTheUniverseNotStale) {
    const std::string topic = "network/dmx-universe/sacn/1";
    SacnUniverseRig rig;
    auto monitor = std::make_unique<Monitor>(live, rig, store, broadcaster, config());
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    rig.send("10.0.1.1", 2, 150, 0, 50);
    uint8_t sequence = 0;
    rig.send("10.0.0.1", 1, 100, sequence++, 10);
    clock.advance(100ms);
    monitor->runPass();
    // 3 s in steps of 100 ms: the timeout pass, the viewer's pass, then the lower source's packet.
    for (int step = 0; step < 30; ++step) {
        rig.tickAfter(100ms);
        clock.advance(100ms);
        monitor->runPass();
        rig.send("10.0.0.1", 1, 100, sequence++, 10);
    }
    clock.advance(100ms);
    monitor->runPass();
    const auto events = eventsFor(topic);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["payload"]["slots"][1], 150);
    for (const json& event : events) EXPECT_FALSE(event["payload"]["stale"].get<bool>()) << event.dump();
    EXPECT_EQ(events.back()["payload"]["slots"][1], 100);
}


// A full frame sent again unchanged makes no event; one slot that moves, wherever it sits, does.
TEST_F(MonitorTest, AHeldFullFrameIsQuietAndOneMovedSlotIsSeen) {
    auto monitor = make(config());
    const std::string topic = "network/dmx-universe/sacn/2";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    std::vector<uint8_t> frame(512);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    controller.deliver(UniverseAddress::sacn(2), frame);
    clock.advance(100ms);
    monitor->runPass();
    size_t seen = eventsFor(topic).size();
    ASSERT_GE(seen, 1u);
    for (const size_t slot : {size_t(0), size_t(7), size_t(8), size_t(255), size_t(504), size_t(511)}) {
        SCOPED_TRACE(slot);
        controller.deliver(UniverseAddress::sacn(2), frame);
        clock.advance(100ms);
        monitor->runPass();
        EXPECT_EQ(eventsFor(topic).size(), seen) << "the same frame again";
        frame[slot] = uint8_t(frame[slot] + 1);
        controller.deliver(UniverseAddress::sacn(2), frame);
        clock.advance(100ms);
        monitor->runPass();
        const auto events = eventsFor(topic);
        ASSERT_EQ(events.size(), seen + 1);
        EXPECT_EQ(events.back()["payload"]["slots"][slot], frame[slot]);
        EXPECT_EQ(events.back()["payload"]["slots"], json(std::vector<int>(frame.begin(), frame.end())));
        seen = events.size();
    }
}

} // namespace

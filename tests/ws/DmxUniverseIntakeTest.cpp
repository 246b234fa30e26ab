// The live DMX viewer's intake: frames and their statistics.
#include "DmxUniverseMonitorTestSupport.h"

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

} // namespace

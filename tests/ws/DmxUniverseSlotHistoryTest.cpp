// The live DMX viewer's slot history: held levels recorded once, the bounded queue, the writer.
#include "DmxUniverseMonitorTestSupport.h"

namespace {

using namespace dmx_monitor_test;
using namespace std::chrono_literals;

TEST_F(MonitorTest, HistoryRecordsHeldLevelsOnceFromTheMonitorThreadSide) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    auto monitor = make(c);
    const std::string topic = "network/dmx-universe/sacn/3";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);

    std::vector<uint8_t> frame(512, 0);
    frame[0] = 200;
    // Constant data for 10 s at 10 Hz, slot 1 toggling every second.
    for (int n = 0; n <= 100; ++n) {
        frame[1] = uint8_t((n / 10) % 2 ? 255 : 0);
        controller.deliver(UniverseAddress::sacn(3), frame);
        if (n < 100) clock.advance(100ms);
    }
    EXPECT_TRUE(history.calls.empty()) << "samples are written by the pass, never on the delivery thread";
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 1u);
    const auto& samples = history.calls[0].samples;
    EXPECT_EQ(samples.size(), 511u) << "all slots but the toggling one, in one call";
    EXPECT_EQ(samples[0].protocol, "sacn");
    EXPECT_EQ(samples[0].universeId, 3);
    EXPECT_EQ(samples[0].channel, 0);
    EXPECT_EQ(samples[0].value, 200);
    EXPECT_EQ(samples[0].ts, 1'700'000'010'000);
    for (const auto& s : samples) EXPECT_NE(s.channel, 1);

    // Held: nothing more; a change that settles is written once, 10 s later.
    frame[0] = 100;
    controller.deliver(UniverseAddress::sacn(3), frame);
    for (int n = 0; n < 99; ++n) {
        clock.advance(100ms);
        controller.deliver(UniverseAddress::sacn(3), frame);
    }
    monitor->runPass();
    EXPECT_EQ(history.calls.size(), 1u);
    clock.advance(200ms);
    controller.deliver(UniverseAddress::sacn(3), frame);
    monitor->stop(); // stop writes what is left
    ASSERT_EQ(history.calls.size(), 2u);
    // Slot 0 settled at 100; the toggling slot 1 has held 0 since the 10 s mark.
    ASSERT_EQ(history.calls[1].samples.size(), 2u);
    EXPECT_EQ(history.calls[1].samples[0].channel, 0);
    EXPECT_EQ(history.calls[1].samples[0].value, 100);
    EXPECT_EQ(history.calls[1].samples[1].channel, 1);
    EXPECT_EQ(history.calls[1].samples[1].value, 0);
}

// A recorded sequence of frames (levels changing in single slots, in runs and not at all, lengths that
// cut and restore the universe, gaps shorter and longer than the hold time) gives, slot by slot, each level
// once it has been held for the hold time, at the frame that shows it, in slot order within a frame.
TEST_F(MonitorTest, HistoryOfARecordedSequenceIsEachLevelOnceHeld) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    c.historyStableMs = 1000;
    auto monitor = make(c);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/5", "ws-1").ok);

    struct Level {
        int value = 0;
        int64_t since = 0;
        bool recorded = false;
        int written = -1; // the level last written; one that settles there again is not written again
    };
    std::array<Level, 512> expected{};
    std::vector<std::tuple<int, int64_t, int>> wanted; // slot, time, level
    const auto wallMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall.time_since_epoch()).count();
    };
    constexpr int kGapsMs[] = {1, 23, 23, 23, 250, 1000, 1500};
    constexpr size_t kLengths[] = {512, 512, 512, 512, 24, 600, 0};
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    std::vector<uint8_t> levels(512, 0);
    for (int n = 0; n < 3000; ++n) {
        if (n > 0) clock.advance(std::chrono::milliseconds(kGapsMs[next() % std::size(kGapsMs)]));
        switch (next() % 4) {
        case 0: levels[next() % 512] = uint8_t(next()); break;                 // one slot
        case 1: std::fill_n(levels.begin() + next() % 500, 12, uint8_t(next())); break; // a run
        default: break;                                                       // held
        }
        std::vector<uint8_t> frame = levels;
        frame.resize(n % 50 == 49 ? kLengths[next() % std::size(kLengths)] : 512, 0);
        controller.deliver(UniverseAddress::sacn(5), frame);
        for (int slot = 0; slot < 512; ++slot) {
            const int value = slot < int(frame.size()) ? frame[size_t(slot)] : 0;
            Level& level = expected[size_t(slot)];
            if (n == 0 || value != level.value) {
                level = {value, wallMs(), false, level.written};
            } else if (!level.recorded && wallMs() - level.since >= 1000) {
                if (value != level.written) wanted.emplace_back(slot, wallMs(), value);
                level.recorded = true;
                level.written = value;
            }
        }
        if (n % 10 == 0) monitor->runPass();
    }
    monitor->stop();
    std::vector<std::tuple<int, int64_t, int>> written;
    for (const auto& call : history.calls)
        for (const auto& sample : call.samples) written.emplace_back(sample.channel.value_or(-1), sample.ts, sample.value);
    ASSERT_FALSE(wanted.empty());
    EXPECT_EQ(written, wanted);
}

// A level that settles where it was last written (it came back after a flicker too short to be held) is
// not written again; a level that settles somewhere new is.
TEST_F(MonitorTest, HistoryWritesALevelThatSettlesWhereItWasOnlyOnce) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    c.historyStableMs = 1000;
    auto monitor = make(c);
    const std::string topic = "network/dmx-universe/sacn/6";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    const auto hold = [&](uint8_t level, int frames) {
        for (int n = 0; n < frames; ++n) {
            controller.deliver(UniverseAddress::sacn(6), std::vector<uint8_t>(1, level));
            clock.advance(100ms);
        }
        monitor->runPass();
    };
    // The levels written for slot 0, in order.
    const auto written = [&] {
        std::vector<int> levels;
        for (const auto& call : history.calls)
            for (const auto& sample : call.samples)
                if (sample.channel == 0) levels.push_back(sample.value);
        return levels;
    };
    hold(50, 12);
    ASSERT_EQ(written(), std::vector<int>{50});
    hold(60, 1); // a flicker, never held
    hold(50, 12);
    EXPECT_EQ(written(), std::vector<int>{50}) << "back where it was written: not written again";
    hold(70, 12);
    EXPECT_EQ(written(), (std::vector<int>{50, 70})) << "a stable change is written";
    hold(50, 12);
    EXPECT_EQ(written(), (std::vector<int>{50, 70, 50}));
}

TEST_F(MonitorTest, HistoryEntireUniverseInOneCallAfterTenSeconds) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    auto monitor = make(c);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/4", "ws-1").ok);
    controller.deliver(UniverseAddress::artNet(4), std::vector<uint8_t>(512, 0));
    clock.advance(9999ms);
    controller.deliver(UniverseAddress::artNet(4), std::vector<uint8_t>(512, 0));
    monitor->runPass();
    EXPECT_TRUE(history.calls.empty());
    clock.advance(1ms);
    controller.deliver(UniverseAddress::artNet(4), std::vector<uint8_t>(512, 0));
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 1u);
    EXPECT_EQ(history.calls[0].samples.size(), 512u);
}

TEST_F(MonitorTest, HistoryKeepsWorkingAfterWeeksOfMonitoring) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    auto monitor = make(c);
    const std::string topic = "network/dmx-universe/sacn/9";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    std::vector<uint8_t> frame(512, 0);
    controller.deliver(UniverseAddress::sacn(9), frame);
    // 60 days of a held universe (past the 32-bit millisecond range of the slot clock), then a change
    // 5 s before and after a frame: the change is recorded exactly 10 s after it was made, not earlier.
    clock.advance(std::chrono::hours(24 * 60));
    frame[7] = 42;
    controller.deliver(UniverseAddress::sacn(9), frame);
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 1u);
    EXPECT_EQ(history.calls[0].samples.size(), 511u) << "the held slots, once";
    clock.advance(5s);
    controller.deliver(UniverseAddress::sacn(9), frame);
    clock.advance(4999ms);
    controller.deliver(UniverseAddress::sacn(9), frame);
    monitor->runPass();
    EXPECT_EQ(history.calls.size(), 1u);
    clock.advance(1ms);
    controller.deliver(UniverseAddress::sacn(9), frame);
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 2u);
    ASSERT_EQ(history.calls[1].samples.size(), 1u);
    EXPECT_EQ(history.calls[1].samples[0].channel, 7);
    EXPECT_EQ(history.calls[1].samples[0].value, 42);
}

TEST_F(MonitorTest, FullHistoryQueueDropsTheOldestAndCounts) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    c.historyStableMs = 0; // every frame after the first completes the debounce of its changed slots
    c.maxUniversesPerSession = 0;
    auto monitor = make(c);
    const size_t universes = Monitor::kMaxQueuedHistorySamples / 512 + 8;
    for (size_t u = 1; u <= universes; ++u)
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u), "ws-1").ok);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    clock.advance(1ms);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    EXPECT_EQ(monitor->droppedHistorySamples(), 8u * 512u);
    monitor->runPass();
    // The pass writes the kept batches in one transaction, each universe's batch whole and in slot order.
    ASSERT_EQ(history.calls.size(), 1u) << "one write per pass";
    const auto& written = history.calls[0].samples;
    ASSERT_EQ(written.size(), Monitor::kMaxQueuedHistorySamples);
    std::set<int32_t> universesWritten;
    for (size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(written[i].universeId, written[i - i % 512].universeId) << i;
        ASSERT_EQ(written[i].channel, int32_t(i % 512)) << i;
        universesWritten.insert(written[i].universeId);
    }
    EXPECT_EQ(universesWritten.size(), Monitor::kMaxQueuedHistorySamples / 512);
}

// A pass's write that the database refuses is made again batch by batch: one bad batch costs only itself.
TEST_F(MonitorTest, RefusedHistoryWriteIsRetriedBatchByBatch) {
    RecordingHistory history;
    history.refuses = [](const RecordingHistory::Call& call) {
        return std::any_of(call.samples.begin(), call.samples.end(), [](const auto& s) { return s.universeId == 2; });
    };
    auto c = config();
    c.historySink = &history;
    c.historyStableMs = 0;
    auto monitor = make(c);
    for (int u = 1; u <= 3; ++u)
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u), "ws-1").ok);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    clock.advance(1ms);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 4u) << "the pass's write, then each batch on its own";
    EXPECT_EQ(history.calls[0].samples.size(), 3u * 512u);
    std::set<int32_t> kept;
    for (size_t i = 1; i < history.calls.size(); ++i) {
        EXPECT_EQ(history.calls[i].samples.size(), 512u);
        if (!history.refuses(history.calls[i])) kept.insert(history.calls[i].samples[0].universeId);
    }
    EXPECT_EQ(kept, (std::set<int32_t>{1, 3}));
}


// A universe in motion in one slot (a counter in slot 0) walks only the run of eight that changed each
// frame until a run is due; a level set once meanwhile in another run is still written when it has held.
TEST_F(MonitorTest, HistoryWalksOnlyTheChangedRunsUntilOneIsDue) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    auto monitor = make(c);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/5", "ws-1").ok);
    std::vector<uint8_t> frame(512, 9);
    controller.deliver(UniverseAddress::sacn(5), frame);
    clock.advance(10s);
    controller.deliver(UniverseAddress::sacn(5), frame);
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 1u);
    ASSERT_EQ(history.calls[0].samples.size(), 512u);

    const uint64_t before = monitor->historyRunsWalked();
    for (int n = 1; n <= 100; ++n) {
        frame[0] = uint8_t(n);
        if (n == 10) frame[300] = 77;
        clock.advance(23ms);
        controller.deliver(UniverseAddress::sacn(5), frame);
    }
    EXPECT_EQ(monitor->historyRunsWalked() - before, 100u + 1u) << "run 0 each frame, run 37 once";
    monitor->runPass();
    EXPECT_EQ(history.calls.size(), 1u);

    // Slot 300 was set at frame 10 and has held 10 s at frame 10 + 435 (23 ms a frame): written then.
    for (int n = 101; n <= 445; ++n) {
        frame[0] = uint8_t(n);
        clock.advance(23ms);
        controller.deliver(UniverseAddress::sacn(5), frame);
        if (n == 444) {
            monitor->runPass();
            EXPECT_EQ(history.calls.size(), 1u) << "not before it has held 10 s";
        }
    }
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 2u);
    ASSERT_EQ(history.calls[1].samples.size(), 1u);
    EXPECT_EQ(history.calls[1].samples[0].channel, 300);
    EXPECT_EQ(history.calls[1].samples[0].value, 77);
}

} // namespace

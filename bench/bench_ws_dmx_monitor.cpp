// The live DMX monitor: frame intake (with and without history), a pass over 1,024 entries with 64
// changed, an overview of 1,024 monitored universes with a 1,000-device live record, and the heap bytes
// of one monitored universe (its entry, tap, store subscription and a received frame).
#include "api/INetworkLiveProvider.h"
#include "db/UniverseHistoryRepository.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/LiveData.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/Port.h"
#include "ws/DmxUniverseMonitor.h"
#include "ws/WsSession.h"
#include "ws/WsSubscriptionStore.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include <malloc.h>

namespace {

using json = nlohmann::json;
namespace model = org::openapitools::server::model;

// Accepts each connection and does nothing, so frames reach the monitor only when a benchmark
// records them itself.
class Taps final : public IUniverseTapController {
public:
    bool connectUniverseOutput(UniverseAddress, UniverseGraphNode*) override { return true; }
    void disconnectUniverseOutput(UniverseAddress, UniverseGraphNode*) override {}
};
class Sink final : public ks::ws::IWsBroadcaster {
public:
    void publishToSessions(const std::vector<std::string>&, const std::string& text) override {
        benchmark::DoNotOptimize(text.data());
    }
};
// Reports success without storing, so the history variants measure the monitor's side and no
// database.
class NullHistory final : public IUniverseHistoryRepository {
public:
    bool insertMany(const std::string&, const std::vector<UniverseSample>&) override { return true; }
};
class Live final : public INetworkLiveProvider {
public:
    explicit Live(int devices) {
        // Default-built models supply the fields, and only some are overwritten. One port and one
        // device object are reused, as the arrays take copies.
        json data = model::LiveData();
        data["devices"] = json::array();
        data["disconnected"] = json::array();
        json port = model::Port();
        port["isOutput"] = true;
        port["protocol"] = "sACN";
        json device = model::DeviceSummary();
        device["nodeType"] = "Controller";
        for (int n = 0; n < devices; ++n) {
            device["id"] = "dev-" + std::to_string(n);
            // Universes wrap after 1,024: n = 0 gives 1, n = 1023 gives 1,024, n = 1024 gives 1
            // again. With 1,000 devices, universes 1,001 to 1,024 have none.
            port["universe"] = n % 1024 + 1;
            device["ports"] = json::array({port});
            data["devices"].push_back(device);
        }
        record = json{{"data", data}, {"status", "RUNNING"}, {"sessionId", "s"}}.get<model::LiveDataResponse>();
    }
    // Returns a copy of the whole record, so a caller's measured time includes that copy.
    model::LiveDataResponse getNetworkLiveData() override { return record; }
    model::LiveDataResponse record;
};

struct Fixture {
    explicit Fixture(int universes, bool history, int devices = 0,
                     std::function<DmxUniverseMonitor::SteadyTime()> steadyNow = {})
        : live(devices) {
        DmxUniverseMonitor::Config config;
        config.steadyNow = std::move(steadyNow);
        config.maxUniversesPerSession = 0;
        config.universeIntervalMs = 0;
        if (history) config.historySink = &sink;
        monitor = std::make_unique<DmxUniverseMonitor>(live, taps, store, broadcaster, config);
        for (int u = 1; u <= universes; ++u) {
            const std::string topic = "network/dmx-universe/sacn/" + std::to_string(u);
            // Universes 1 to 63 go to ws-0, 64 to 127 to ws-1, and 1,024 alone to ws-16: 17
            // sessions for 1,024 universes.
            store.subscribe(topic, "ws-" + std::to_string(u / 64));
            monitor->ensureMonitoringForSubscription(topic, "");
        }
    }
    Live live;
    Taps taps;
    ks::ws::WsSubscriptionStore store{ks::ws::WsSubscriptionStore::Config{256, 4096}};
    Sink broadcaster;
    NullHistory sink;
    // Declared last, so it is destroyed first, while the objects it was given still exist.
    std::unique_ptr<DmxUniverseMonitor> monitor;
};

void BM_FrameIntake(benchmark::State& state) {
    Fixture f(1, state.range(0) != 0);
    std::vector<uint8_t> frame(512);
    const std::string topic = "network/dmx-universe/sacn/1";
    uint8_t n = 0;
    for (auto _ : state) {
        // One slot differs from frame to frame; the wrap from 255 to 0 is a change as well.
        frame[0] = n++;
        benchmark::DoNotOptimize(f.monitor->recordUniverseDataForSubscription(topic, UniverseView(frame.data(), 512)));
    }
}
BENCHMARK(BM_FrameIntake)->Arg(0)->Arg(1)->ArgName("history");

// A universe in motion: every slot changes with every frame.
void BM_FrameIntakeAllSlotsChanging(benchmark::State& state) {
    Fixture f(1, state.range(0) != 0);
    std::vector<uint8_t> frame(512);
    const std::string topic = "network/dmx-universe/sacn/1";
    uint8_t n = 0;
    for (auto _ : state) {
        // The first frame is all 1, and each later one differs from its predecessor in all 512
        // slots, also when n wraps from 255 to 0.
        std::fill(frame.begin(), frame.end(), ++n);
        benchmark::DoNotOptimize(f.monitor->recordUniverseDataForSubscription(topic, UniverseView(frame.data(), 512)));
    }
}
BENCHMARK(BM_FrameIntakeAllSlotsChanging)->Arg(0)->Arg(1)->ArgName("history");

void BM_PassOver1024With64Changed(benchmark::State& state) {
    Fixture f(1024, false);
    // An untimed pass over the new entries, so that the timed passes do not include their first
    // one.
    f.monitor->runPass();
    std::vector<uint8_t> frame(512);
    uint8_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame[0] = n++;
        // u * 16 gives 16, 32 and so on to 1,024, spreading the changed universes over the whole
        // range. Recording happens with the timer paused, so only the pass is measured.
        for (int u = 1; u <= 64; ++u)
            f.monitor->recordUniverseDataForSubscription("network/dmx-universe/sacn/" + std::to_string(u * 16),
                                                         UniverseView(frame.data(), 512));
        state.ResumeTiming();
        f.monitor->runPass();
    }
}
BENCHMARK(BM_PassOver1024With64Changed)->Unit(benchmark::kMicrosecond);

// The live viewer on 16 universes in motion at 44 frames a second, on a clock of their own: each 100 ms
// pass finds four or five new frames of each, and each universe's last two seconds hold 88 intervals.
void BM_PassOver16AllChanged(benchmark::State& state) {
    // The monitor reads this variable through the lambda's reference, so it must be declared
    // before the fixture to outlive it.
    DmxUniverseMonitor::SteadyTime now{std::chrono::seconds(1000)};
    Fixture f(16, false, 0, [&now] { return now; });
    f.monitor->runPass();
    std::vector<uint8_t> frame(512, 2);
    uint8_t n = 0;
    std::vector<std::string> topics;
    for (int u = 1; u <= 16; ++u) topics.push_back("network/dmx-universe/sacn/" + std::to_string(u));
    // Kept across iterations so that the frame spacing does not restart with each pass. The first
    // pass gets the frames at 0, 22.7, 45.5, 68.2 and 90.9 ms, the second the four from 113.6 to
    // 181.8 ms.
    DmxUniverseMonitor::SteadyTime nextFrame = now;
    for (auto _ : state) {
        state.PauseTiming();
        const auto passAt = now + std::chrono::milliseconds(100);
        for (; nextFrame < passAt; nextFrame += std::chrono::microseconds(22727)) {
            // The clock is set before the frame is recorded, so the monitor's clock reads 22,727
            // µs more for each new frame.
            now = nextFrame;
            frame[0] = n++;
            for (const std::string& topic : topics)
                f.monitor->recordUniverseDataForSubscription(topic, UniverseView(frame.data(), 512));
        }
        // Left at the last frame's time, the clock would make the next passAt count from there,
        // and passes would come less than 100 ms apart.
        now = passAt;
        state.ResumeTiming();
        f.monitor->runPass();
    }
}
BENCHMARK(BM_PassOver16AllChanged)->Unit(benchmark::kMicrosecond);

// No frame is recorded and no pass is run here: the overview is built from monitored entries
// without data, plus the live record.
void BM_Overview1024Universes1000Devices(benchmark::State& state) {
    Fixture f(1024, false, 1000);
    for (auto _ : state) benchmark::DoNotOptimize(f.monitor->buildOverviewEnvelope());
}
BENCHMARK(BM_Overview1024Universes1000Devices)->Unit(benchmark::kMillisecond);

void BM_MemoryPerEntry(benchmark::State& state) {
    const int universes = 1024;
    for (auto _ : state) {
        // Starts without universes, so that the monitor, the store and the frame buffer are
        // already in the baseline and the growth comes from the entries.
        Fixture f(0, false);
        std::vector<uint8_t> frame(512, 0x7f);
        const auto before = mallinfo2().uordblks;
        for (int u = 1; u <= universes; ++u) {
            const std::string topic = "network/dmx-universe/sacn/" + std::to_string(u);
            f.store.subscribe(topic, "ws-" + std::to_string(u / 64));
            f.monitor->ensureMonitoringForSubscription(topic, "");
            // Two frames, so that the statistics hold an interval.
            f.monitor->recordUniverseDataForSubscription(topic, UniverseView(frame.data(), 512));
            f.monitor->recordUniverseDataForSubscription(topic, UniverseView(frame.data(), 512));
        }
        // Run before the second reading, so that memory the pass leaves allocated is counted too.
        f.monitor->runPass();
        const auto after = mallinfo2().uordblks;
        // The fixture is still alive at the second reading. A growth of 2,097,152 bytes would give
        // 2,048 per entry, with the cost of the 17 sessions spread over the universes.
        state.counters["bytesPerEntry"] = static_cast<double>(after - before) / universes;
    }
}
BENCHMARK(BM_MemoryPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// The coordinator's hot paths with many active commands: one reply hook (an ArtPollReply that one
// command's policy looks at and keeps waiting) and one tick pass (every policy polled, none due).
// Goals: with 100 active commands a reply hook within 5 µs and a tick within 20 µs, growing linearly.
#include <benchmark/benchmark.h>

#include "artnet/ArtNetPackets.h"
#include "commands/CommandCoordinator.h"
#include "devicemodel/TickMutex.h"

namespace {

struct KeepWaiting : CommandCompletionPolicy {
    std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers&) override {
        return CommandCheckResult{};
    }
};

struct Setup {
    int64_t wall = 1'700'000'000'000'000, steady = 1'000'000'000;
    TickMutex tickMutex;
    TickLock lock{tickMutex};
    CommandCoordinator coordinator{&tickMutex, [this] { return wall; }, [this] { return steady; }};

    explicit Setup(int64_t active) {
        for (int64_t i = 0; i < active; ++i) {
            Command c;
            c.deviceId = "device-" + std::to_string(i);
            c.dispatchKey = c.deviceId;
            c.timeout = 3'600'000;
            c.artNetTarget = IPv4{uint32_t(0x0A000000 + i)};
            c.send = [] { return std::expected<void, CommandError>(); };
            c.completion = std::make_unique<KeepWaiting>();
            (void)coordinator.submit(std::move(c));
        }
    }
};

void BM_ReplyHook(benchmark::State& state) {
    Setup setup(state.range(0));
    ArtPollReplyMembers reply;
    reply.setIpAddress(IPv4{0x0A000000 + uint32_t(state.range(0) / 2)});
    for (auto _ : state) setup.coordinator.onArtPollReply(reply);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ReplyHook)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

void BM_Tick(benchmark::State& state) {
    Setup setup(state.range(0));
    for (auto _ : state) {
        setup.steady += 1'000'000;
        setup.coordinator.tick();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Tick)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();

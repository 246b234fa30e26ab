// The coordinator's hot paths with many active commands: one reply hook (an ArtPollReply that one
// command's policy looks at and keeps waiting) and one tick pass (every policy polled, none due).
// Goals: with 100 active commands a reply hook within 5 µs and a tick within 20 µs, growing linearly.
// With many commands queued behind busy dispatch keys (100 keys): the command-id check within 100 ns and
// a submission with its end within 10 µs, neither growing with the number queued (an index, not a walk
// over the queues); a tick pass looks at one queued command per waiting key (100 here), within 5 µs.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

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

    // `active` keys, each busy with one command and with `queuedPerKey` more waiting behind it.
    explicit Setup(int64_t active, int64_t queuedPerKey = 0) {
        for (int64_t q = 0; q <= queuedPerKey; ++q) {
            for (int64_t i = 0; i < active; ++i) {
                Command c;
                c.commandId = "command-" + std::to_string(i) + "-" + std::to_string(q);
                c.deviceId = "device-" + std::to_string(i);
                c.dispatchKey = c.deviceId;
                c.timeout = 3'600'000;
                c.artNetTarget = IPv4{uint32_t(0x0A000000 + i)};
                c.send = [] { return std::expected<void, CommandError>(); };
                c.completion = std::make_unique<KeepWaiting>();
                (void)coordinator.submit(std::move(c));
            }
        }
    }
};

constexpr int64_t kQueuedKeys = 100;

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

// One command to a free key (it starts at once) and its end, with range(0) commands queued elsewhere:
// the submission checks its id against every active and queued one.
void BM_SubmitWithQueued(benchmark::State& state) {
    Setup setup(kQueuedKeys, state.range(0) / kQueuedKeys);
    int64_t n = 0;
    for (auto _ : state) {
        Command c;
        c.commandId = "probe-" + std::to_string(n++);
        c.dispatchKey = "free-key";
        c.timeout = 3'600'000;
        c.send = [] { return std::expected<void, CommandError>(); };
        c.completion = std::make_unique<KeepWaiting>();
        const std::string id = c.commandId;
        (void)setup.coordinator.submit(std::move(c));
        setup.coordinator.completeById(id, CommandCheckResult::success(nullptr, {}));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SubmitWithQueued)->Arg(1000)->Arg(10000)->Complexity();

// The id check alone, for an id that is nowhere (the whole search).
void BM_HasCommandIdWithQueued(benchmark::State& state) {
    Setup setup(kQueuedKeys, state.range(0) / kQueuedKeys);
    const std::string missing = "no-such-command";
    for (auto _ : state) benchmark::DoNotOptimize(setup.coordinator.hasCommandId(missing));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HasCommandIdWithQueued)->Arg(1000)->Arg(10000)->Complexity();

// A tick pass over the active commands with range(0) queued behind them, none due.
void BM_TickWithQueued(benchmark::State& state) {
    Setup setup(kQueuedKeys, state.range(0) / kQueuedKeys);
    for (auto _ : state) setup.coordinator.tick();
}
BENCHMARK(BM_TickWithQueued)->Arg(0)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();

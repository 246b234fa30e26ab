#pragma once
// Fakes shared by the command tests: clocks the test moves, a recording observer, a scripted policy and
// a command builder.
#include <functional>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/IDeviceActivityLogger.h"
#include "commands/Command.h"
#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/IDeviceUpdateEventPublisher.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "support/NullNetworkManagers.h"

namespace commandtest {

struct Clocks {
    int64_t wallMicros = 1'700'000'000'000'000;
    int64_t steadyNanos = 5'000'000'000;
    void advanceMs(int64_t ms) {
        wallMicros += ms * 1000;
        steadyNanos += ms * 1'000'000;
    }
};

struct RecordingObserver : ICommandObserver {
    std::vector<std::string> started;                                     // command ids
    std::vector<std::pair<std::string, CommandCheckResult>> completed;   // command id, verdict
    std::vector<RequestCompletionResult> requests;
    std::vector<int64_t> startedAt;
    std::vector<std::pair<nlohmann::json, nlohmann::json>> values;  // per started command: previous, expected
    bool throwing = false;

    void onStarted(const Command& c) override {
        started.push_back(c.commandId);
        startedAt.push_back(c.startedAt);
        values.emplace_back(nlohmann::json(c.previousValue), nlohmann::json(c.expectedValue));
        if (throwing) throw std::runtime_error("observer broke");
    }
    void onCompleted(const Command& c, const CommandCheckResult& r) override {
        completed.emplace_back(c.commandId, r);
        if (throwing) throw std::runtime_error("observer broke");
    }
    void onRequestCompleted(const RequestCompletionResult& r) override {
        requests.push_back(r);
        if (throwing) throw std::runtime_error("observer broke");
    }
};

// Every activity event logged, in order.
struct RecordingActivityLogger : IDeviceActivityLogger {
    void log(DeviceActivityEvent event) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    template <class T>
    std::vector<T> of() {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& e : events)
            if (auto* hit = std::get_if<T>(&e)) out.push_back(*hit);
        return out;
    }
    std::mutex mutex;
    std::vector<DeviceActivityEvent> events;
};

// What the tracker announces: "started:<request id>", "progress:<phase>", "completed:<result>"; the
// last completed state.
struct RecordingUpdatePublisher : IDeviceUpdateEventPublisher {
    void publishStarted(const PropertyUpdateState& s) override { seen.push_back("started:" + s.requestId); }
    void publishProgress(const PropertyUpdateState& s) override { seen.push_back("progress:" + s.phase); }
    void publishCompleted(const PropertyUpdateState& s) override {
        seen.push_back(std::string("completed:") + updateResultToString(s.result));
        last = s;
    }
    std::vector<std::string> seen;
    PropertyUpdateState last;
};

// Each hook answers what its function answers (nothing when unset).
struct ScriptedPolicy : CommandCompletionPolicy {
    using Hook = std::function<std::optional<CommandCheckResult>()>;
    Hook start, poll, ipProg, rdm;
    std::function<std::optional<CommandCheckResult>(std::chrono::microseconds)> tickHook;

    std::optional<CommandCheckResult> onStart() override { return start ? start() : std::nullopt; }
    std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers&) override {
        return poll ? poll() : std::nullopt;
    }
    std::optional<CommandCheckResult> onArtIpProgReply(const ArtIpProgReplyMembers&) override {
        return ipProg ? ipProg() : std::nullopt;
    }
    std::optional<CommandCheckResult> onRdmResponse(const RdmResponseDetails&) override {
        return rdm ? rdm() : std::nullopt;
    }
    std::optional<CommandCheckResult> onTick(std::chrono::microseconds now) override {
        return tickHook ? tickHook(now) : std::nullopt;
    }
};

inline Command makeCommand(std::string commandId, std::string requestId = {}, std::optional<std::string> key = {},
                           int64_t timeoutMs = 1000) {
    Command c;
    c.commandId = std::move(commandId);
    c.requestId = std::move(requestId);
    c.deviceId = "dev-1";
    c.operation = "api.device.identify";
    c.timeout = timeoutMs;
    c.dispatchKey = std::move(key);
    c.send = [] { return std::expected<void, CommandError>(); };
    c.completion = std::make_unique<NoopCompletion>();
    return c;
}

inline CommandCheckResult verdict(CommandCheckStatus status, std::string message = {}) {
    return CommandCheckResult{status, nullptr, nullptr, std::move(message)};
}

// A coordinator over test clocks, with the tick lock held by the test thread as every caller must.
struct CoordinatorFixture {
    Clocks clocks;
    TickMutex tickMutex;
    TickLock tickLock{tickMutex};
    CommandCoordinator coordinator{&tickMutex, [this] { return clocks.wallMicros; },
                                   [this] { return clocks.steadyNanos; }};
    RecordingObserver observer;
    CoordinatorFixture() { coordinator.addObserver(&observer); }
};

// The tick lock and the unified devices the gateway runner finds its devices in again.
struct GatewayRunnerNetwork : NullNetworkManagers {
    UnifiedDeviceManager* devices = nullptr;
    UnifiedDeviceManager* unifiedDeviceManager() override { return devices; }
};

// What the gateway runner's fixtures run it against: the unified devices, the tick lock held by the test
// thread as every caller of the runner holds it, and the coordinator over test clocks with a recording
// observer.
struct GatewayRunnerStage {
    UnifiedDeviceManager devices{16};
    GatewayRunnerNetwork network;
    TickLock held = network.lockTickExecution();
    Clocks clocks;
    CommandCoordinator coordinator{&network.mutex, [this] { return clocks.wallMicros; },
                                   [this] { return clocks.steadyNanos; }};
    RecordingObserver observer;
    GatewayRunnerStage() {
        network.devices = &devices;
        coordinator.addObserver(&observer);
    }
};

// Runner callbacks that count the resets reported for the device `deviceId`.
inline KaldorCallbacks resetCountingCallbacks(int& resets, std::string deviceId) {
    KaldorCallbacks callbacks;
    callbacks.onDeviceReset = [&resets, deviceId = std::move(deviceId)](const std::string& id) {
        ++resets;
        EXPECT_EQ(id, deviceId);
    };
    return callbacks;
}

}  // namespace commandtest

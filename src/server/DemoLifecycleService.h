#pragma once
#include "foundation/ChildProcess.h"
#include "http/DemoLifecycle.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace ks {

// Runs the demo program as a child of the production server on a client's request: starts it with a fixed
// command line, probes it over HTTP until it answers, watches it while it runs, counts hand-overs from one
// client to another, and stops it on request and at process end.
//
// Threads and locks: start() and stop() run on request workers and hold `transitionMutex_` for their whole
// length (one transition at a time; a second start fails at once, a stop waits for a start to give up).
// `stateMutex_` guards the state and is held only for short checks, never while a child is spawned, probed
// or terminated, so state() answers at once from the I/O thread. shutdown() runs on the signal relay
// thread and the main thread. Order: transitionMutex_ before stateMutex_; the watcher lets go of
// watcherMutex_ before it takes stateMutex_.
class DemoLifecycleService final : public IDemoLifecycleService {
public:
    struct Config {
        std::string binaryPath;
        std::string workingDirectory;
        std::string configPath;
        std::string writableRoot;
        std::string listenIp = "127.0.0.1";
        std::uint16_t listenPort = 3090;
        std::int64_t readinessIntervalMs = 250;
        std::int32_t readinessAttempts = 40;
        std::int64_t watchIntervalMs = 1000;
        // The console log's bound while the child runs (a second file of this size holds the older lines).
        std::uint64_t consoleLogMaxBytes = kChildLogRotateBytes;
    };
    enum class State { Stopped = 0, Starting = 1, Running = 2, Failed = 3 };

    using ChildFactory = std::function<std::unique_ptr<IChildProcess>(const ChildProcessOptions&)>;
    // An origin ("http://ip:port") → the ready child's document (a discarded value for a body that is not
    // JSON), or nothing while it does not answer 2xx.
    using ReadinessProbe = std::function<std::optional<nlohmann::json>(const std::string& origin)>;
    // True when something already accepts connections on the address and port.
    using ListenerCheck = std::function<bool(const std::string& ip, std::uint16_t port)>;

    // Empty functions take the defaults (spawnChildProcess, defaultReadinessProbe, a TCP connect).
    explicit DemoLifecycleService(Config config, ChildFactory childFactory = {}, ReadinessProbe probe = {},
                                  ListenerCheck listenerCheck = {});
    ~DemoLifecycleService() override;
    DemoLifecycleService(const DemoLifecycleService&) = delete;
    DemoLifecycleService& operator=(const DemoLifecycleService&) = delete;

    nlohmann::json state() override;
    nlohmann::json start(bool takeOver) override;
    nlohmann::json stop(const std::string& reason) override;
    // Stops the watcher and the child without recording a reason; a start in progress gives up at its next
    // check, and every later start is refused ("Demo startup was cancelled"). Safe to call repeatedly.
    void shutdown();

    bool supported() const;
    std::string origin() const;
    std::string baseUrl() const;
    static std::string stateName(State state);

    // GET "/api/server/state" on the origin with our HTTP client: 1 s without progress, 3 s in all.
    static std::optional<nlohmann::json> defaultReadinessProbe(const std::string& origin);
    // A TCP connect to the address within 1 s.
    static bool defaultListenerCheck(const std::string& ip, std::uint16_t port);

    // The console log of the child: <writableRoot>/logs/demo-server-console.log.
    std::string consoleLogPath() const;

private:
    nlohmann::json stateLocked() const;
    // Marks the start of generation `generation` failed with `text` (unless it was overtaken) and throws.
    [[noreturn]] void failStart(std::uint64_t generation, const std::string& text);
    void startWatcher();
    void stopWatcher();
    void watch();

    const Config config_;
    ChildFactory childFactory_;
    ReadinessProbe readinessProbe_;
    ListenerCheck listenerCheck_;

    // Guards the state, texts, child and instance below; held only for short checks (a child is taken out
    // under it and terminated outside it); taken after `transitionMutex_` and after the watcher lets go of
    // `watcherMutex_`. A leaf lock otherwise.
    mutable std::mutex stateMutex_;
    // Held for the whole of a start or a stop (a second start fails at once); taken before `stateMutex_`.
    std::mutex transitionMutex_;
    State state_ = State::Stopped;
    std::string error_;
    std::string reason_;
    nlohmann::json runtime_;
    std::unique_ptr<IChildProcess> child_;
    // The generation of the running demo: bumped by a start, a hand-over, and by each stop before it waits
    // for the transition mutex, so a start in progress gives up at its next check. A child taken out is terminated outside the state mutex: SIGTERM, up to 2 s, SIGKILL, up
    // to 2 s more.
    std::uint64_t instance_ = 0;
    bool closed_ = false;  // shutdown() has run: every later start is refused

    std::thread watcher_;
    std::atomic<bool> watcherRunning_{false};
    // Only the exit watcher's wait on `watcherWake_`; released before it takes `stateMutex_`.
    std::mutex watcherMutex_;
    std::condition_variable watcherWake_;
};

} // namespace ks

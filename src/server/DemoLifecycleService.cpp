/*
 * Runs a demo server as a child process: starts it, waits until it answers over HTTP, watches it
 * and terminates it. The state, the child pointer and the instance number are shared between
 * callers and the watcher thread under the state lock. A second lock is held for the whole of a
 * start or stop, so those two do not overlap. Each start remembers the instance number it set;
 * stop and shutdown raise that number, which tells a start in progress to give up. Children are
 * terminated with the state lock released, so state queries need not wait for it.
 */
#include "server/DemoLifecycleService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>

#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "foundation/ThreadSignalStack.h"
#include "kaldor/HttpExchange.h"

namespace ks {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kChildGraceMs = 2000;
constexpr const char* kUnsupported = "Demo mode is not available for this installation";
constexpr const char* kInProgress = "A demo mode transition is already in progress";
constexpr const char* kCancelled = "Demo startup was cancelled";
constexpr const char* kNotReady = "Demo server did not become ready";
constexpr const char* kExitedDuringStartup = "Demo server exited during startup";
constexpr const char* kExitedUnexpectedly = "Demo server exited unexpectedly";

// Terminates a child taken out of the service, outside the state lock (up to about 4 s).
void terminateOutsideLock(std::unique_ptr<IChildProcess> child) {
    if (child)
        child->terminate(kChildGraceMs);
}

// "http://host:port" → host and port; false for anything else.
bool splitOrigin(const std::string& origin, std::string& host, std::uint16_t& port) {
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme))
        return false;
    const std::string_view rest = std::string_view(origin).substr(scheme.size());
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    const std::string_view digits = rest.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The digits must run to the end of the text, so "8080/api" is refused; this is why the probe
    // gets the origin and not the base URL. The outputs are written only after all checks have
    // passed.
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535)
        return false;
    host = std::string(rest.substr(0, colon));
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

DemoLifecycleService::DemoLifecycleService(Config config, ChildFactory childFactory, ReadinessProbe probe,
                                           ListenerCheck listenerCheck)
    : config_(std::move(config)), childFactory_(std::move(childFactory)), readinessProbe_(std::move(probe)),
      listenerCheck_(std::move(listenerCheck)) {
    // Each callable left empty gets its real implementation here, so the rest of the class calls
    // them unchecked.
    if (!childFactory_)
        childFactory_ = [](const ChildProcessOptions& options) { return spawnChildProcess(options); };
    if (!readinessProbe_)
        readinessProbe_ = &DemoLifecycleService::defaultReadinessProbe;
    if (!listenerCheck_)
        listenerCheck_ = &DemoLifecycleService::defaultListenerCheck;
}

DemoLifecycleService::~DemoLifecycleService() {
    shutdown();
    // stopWatcher returns without joining when the running flag was already down, and destroying a
    // thread that is still joinable ends the process.
    if (watcher_.joinable())
        watcher_.join();
}

bool DemoLifecycleService::supported() const {
    if (config_.binaryPath.empty())
        return false;
    // The error_code form does not throw; a path that cannot be examined counts as unsupported.
    // The check is made on every call, so a program that appears or vanishes later is noticed.
    std::error_code ec;
    return fs::exists(config_.binaryPath, ec) && !ec;
}

std::string DemoLifecycleService::origin() const {
    return "http://" + config_.listenIp + ":" + std::to_string(config_.listenPort);
}
std::string DemoLifecycleService::baseUrl() const { return origin() + "/api"; }

std::string DemoLifecycleService::consoleLogPath() const {
    return (fs::path(config_.writableRoot) / "logs" / "demo-server-console.log").string();
}

std::string DemoLifecycleService::stateName(State state) {
    switch (state) {
    case State::Starting: return "starting";
    case State::Running: return "running";
    case State::Failed: return "failed";
    default: return "stopped";
    }
}

// The caller must hold the state lock. The address is given from Starting on, but the instance
// number only once the demo is Running.
nlohmann::json DemoLifecycleService::stateLocked() const {
    nlohmann::json document = {{"state", stateName(state_)}, {"supported", supported()}};
    if (state_ == State::Starting || state_ == State::Running)
        document["baseUrl"] = baseUrl();
    if (state_ == State::Running)
        document["instance"] = instance_;
    if (state_ == State::Stopped && !reason_.empty())
        document["reason"] = reason_;
    if (!error_.empty())
        document["error"] = error_;
    if (!runtime_.is_null())
        document["runtime"] = runtime_;
    return document;
}

nlohmann::json DemoLifecycleService::state() {
    std::lock_guard lock(stateMutex_);
    return stateLocked();
}

// Always throws. The failure is recorded only while this start is still the current one, so a stop
// that came in between keeps its own state. The inner block releases the lock before the throw.
void DemoLifecycleService::failStart(std::uint64_t generation, const std::string& text) {
    {
        std::lock_guard lock(stateMutex_);
        if (instance_ == generation) {
            state_ = State::Failed;
            error_ = text;
        }
    }
    throw DemoStartFailedError(text);
}

// Blocks its caller until the demo is ready, has failed or was cancelled. A demo already running
// is returned as it is, without a second child.
nlohmann::json DemoLifecycleService::start(bool takeOver) {
    if (!supported())
        throw DemoUnsupportedError(kUnsupported);
    // A second start, or one that meets a stop, is refused at once instead of queueing behind it.
    std::unique_lock transition(transitionMutex_, std::try_to_lock);
    if (!transition.owns_lock())
        throw DemoConflictError(kInProgress);

    std::uint64_t generation = 0;
    std::unique_ptr<IChildProcess> leftover;
    {
        std::lock_guard lock(stateMutex_);
        // After shutdown the process is ending: a late request must not leave a child behind it.
        if (closed_)
            throw DemoConflictError(kCancelled);
        // A Running state whose child has died does not count: such a call goes on and starts a
        // new child.
        if (state_ == State::Running && child_ && child_->alive()) {
            if (takeOver) {
                // Only the number changes, from 3 to 4 for example; the process keeps running, and
                // the caller gets the new number in the returned state.
                ++instance_;
                NXLOG_INFO().kv("instance", instance_).message("Demo handed to another client");
            }
            return stateLocked();
        }
        leftover = std::move(child_);
        // If this start is number 5, a stop raises the number to 6, and the comparisons below then
        // see 5 != 6 and cancel.
        generation = ++instance_;
        state_ = State::Starting;
        reason_.clear();
        error_.clear();
        runtime_ = nullptr;
    }
    terminateOutsideLock(std::move(leftover));

    // Refused before anything is spawned: the demo program would fail on either, and on a port that
    // another program holds our probe would take that program's answer for our child's.
    std::error_code ec;
    // failStart throws, so the code after each of these checks runs only when it has passed.
    if (config_.configPath.empty() || !fs::exists(config_.configPath, ec))
        failStart(generation, "Demo server configuration not found: " + config_.configPath);
    if (listenerCheck_(config_.listenIp, config_.listenPort))
        failStart(generation, "Another program already listens on " + config_.listenIp + ":" +
                                  std::to_string(config_.listenPort));

    ChildProcessOptions options;
    options.program = config_.binaryPath;
    // Each name and value is a separate argument, so paths with spaces need no quoting here. The
    // last pair hands the child this process's id.
    options.arguments = {"--listen-ip",   config_.listenIp,     "--listen-port",     std::to_string(config_.listenPort),
                         "--config",      config_.configPath,   "--writable-root",   config_.writableRoot,
                         "--parent-pid",  std::to_string(::getpid())};
    options.workingDirectory = config_.workingDirectory;
    options.logFile = consoleLogPath();
    options.logFileMaxBytes = config_.consoleLogMaxBytes;
    fs::create_directories(config_.writableRoot, ec);

    std::unique_ptr<IChildProcess> spawned;
    try {
        spawned = childFactory_(options);
    } catch (const std::exception& e) {
        // Whatever the factory reports becomes both the recorded error and the text of the
        // exception thrown to the caller.
        failStart(generation, e.what());
    }
    {
        std::unique_lock lock(stateMutex_);
        // A stop during the spawn could not see the new child, which was not yet in child_. This
        // start still owns it and must terminate it before giving up.
        if (instance_ != generation) {
            lock.unlock();
            terminateOutsideLock(std::move(spawned));
            throw DemoConflictError(kCancelled);
        }
        leftover = std::exchange(child_, std::move(spawned));
    }
    terminateOutsideLock(std::move(leftover));

    const std::string probeOrigin = origin();
    std::string failure = kNotReady;
    // Each attempt costs the probe's own time plus the interval: 20 attempts at 250 ms add 5 s of
    // sleeping to the probes. With no attempts configured, the start fails as not ready.
    for (std::int32_t attempt = 0; attempt < config_.readinessAttempts; ++attempt) {
        {
            std::lock_guard lock(stateMutex_);
            if (instance_ != generation)
                throw DemoConflictError(kCancelled);
            // An exited child ends the waiting early, with its own error text instead of the
            // general one.
            if (!child_ || !child_->alive()) {
                failure = kExitedDuringStartup;
                break;
            }
        }
        std::optional<nlohmann::json> answer;
        try {
            answer = readinessProbe_(probeOrigin);
        } catch (const std::exception& e) {
            // A probe that throws does not end the loop. Its text replaces the general one and is
            // reported if no later attempt succeeds.
            failure = e.what();
        }
        if (answer) {
            // The probe ran without the lock, so a stop may have come meanwhile; without this
            // second look, its Stopped state could be overwritten with Running.
            std::lock_guard lock(stateMutex_);
            if (instance_ != generation)
                throw DemoConflictError(kCancelled);
            state_ = State::Running;
            error_.clear();
            // A discarded value means the server answered with a body that could not be parsed. It
            // still counts as ready, and the null keeps the runtime entry out of the state.
            runtime_ = answer->is_discarded() ? nlohmann::json() : std::move(*answer);
            startWatcher();
            NXLOG_INFO().kv("baseUrl", probeOrigin).message("Demo server ready");
            return stateLocked();
        }
        if (config_.readinessIntervalMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(config_.readinessIntervalMs));
    }

    // The child is terminated before the state says Failed, as observers of the state expect.
    {
        std::unique_lock lock(stateMutex_);
        // When the number has moved on, whoever raised it takes the child, so it is left alone
        // here.
        if (instance_ == generation) {
            auto child = std::move(child_);
            lock.unlock();
            terminateOutsideLock(std::move(child));
        }
    }
    failStart(generation, failure);
}

// The number is raised before waiting for the transition lock. A start holds that lock throughout,
// and the raised number makes it give up at its next check instead of using up its attempts.
nlohmann::json DemoLifecycleService::stop(const std::string& reason) {
    {
        std::lock_guard lock(stateMutex_);
        ++instance_;
    }
    std::lock_guard transition(transitionMutex_);
    // Called without the state lock: it joins the watcher, which may itself be waiting for that
    // lock.
    stopWatcher();
    std::unique_ptr<IChildProcess> child;
    {
        std::lock_guard lock(stateMutex_);
        child = std::move(child_);
    }
    terminateOutsideLock(std::move(child));
    std::lock_guard lock(stateMutex_);
    // Set only after the child has been terminated, so Stopped is not reported while it is still
    // being ended.
    state_ = State::Stopped;
    reason_ = reason;
    error_.clear();
    runtime_ = nullptr;
    return stateLocked();
}

// Unlike stop, it does not wait for the transition lock: a start in progress finds the raised
// number and cleans up a child it has not yet handed over. closed_ is not reset here, so later
// starts are refused. A repeated call finds no child and does no harm.
void DemoLifecycleService::shutdown() {
    {
        std::lock_guard lock(stateMutex_);
        ++instance_;
        closed_ = true;
    }
    stopWatcher();
    std::unique_ptr<IChildProcess> child;
    {
        std::lock_guard lock(stateMutex_);
        child = std::move(child_);
    }
    terminateOutsideLock(std::move(child));
    std::lock_guard lock(stateMutex_);
    state_ = State::Stopped;
}

void DemoLifecycleService::startWatcher() {
    // Does nothing while a watcher is running, so one thread serves successive starts.
    if (watcherRunning_.exchange(true))
        return;
    // Assigning to a thread that is still joinable would end the process, so a finished one is
    // joined first.
    if (watcher_.joinable())
        watcher_.join();
    watcher_ = std::thread([this] { watch(); });
}

void DemoLifecycleService::stopWatcher() {
    if (!watcherRunning_.exchange(false))
        return;
    { std::lock_guard lock(watcherMutex_); }
    // The empty lock section just before this closes a gap: without it the flag could fall between
    // the watcher's test and its sleep, the wake-up would be lost, and the join would last until
    // the interval ran out.
    watcherWake_.notify_all();
    if (watcher_.joinable())
        watcher_.join();
}

void DemoLifecycleService::watch() {
    ThreadSignalStack signalStack;
    while (watcherRunning_.load()) {
        {
            // A real-time wait on purpose: the production server has no paused clock, and a child that died
            // must be noticed within a period of wall time.
            std::unique_lock lock(watcherMutex_);
            watcherWake_.wait_for(lock, std::chrono::milliseconds(config_.watchIntervalMs),
                                  [this] { return !watcherRunning_.load(); });
        }
        if (!watcherRunning_.load())
            return;
        std::lock_guard lock(stateMutex_);
        // A transition may hold the child outside the lock while it terminates it: no child, nothing to see.
        if (state_ == State::Running && child_ && !child_->alive()) {
            NXLOG_ERROR().message(kExitedUnexpectedly);
            // The loop goes on after this, with the running flag still up, so a later start finds
            // the same watcher at work.
            child_.reset();
            state_ = State::Failed;
            error_ = kExitedUnexpectedly;
            runtime_ = nullptr;
        }
    }
}

// Three outcomes: no value means not ready, a discarded value means ready with an unreadable body,
// and a document is the server's own state.
std::optional<nlohmann::json> DemoLifecycleService::defaultReadinessProbe(const std::string& origin) {
    std::string host;
    std::uint16_t port = 0;
    if (!splitOrigin(origin, host, port))
        return std::nullopt;
    const std::string head = "GET /api/server/state HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                             "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    kaldor_http::ExchangeOptions options;
    options.timeoutMs = 1000;
    // The deadline is in microseconds, so the whole exchange gets 3 s, next to the 1000 ms timeout
    // above.
    options.deadlineUs = kaldor_http::monotonicNowUs() + 3'000'000;
    const auto result = kaldor_http::performExchange(host, port, head, nullptr, options);
    if (!result.hasStatus || result.status < 200 || result.status > 299)
        return std::nullopt;
    nlohmann::json document;
    if (!json::parseBounded(result.body, document))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return document;
}

bool DemoLifecycleService::defaultListenerCheck(const std::string& ip, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Accepts dotted IPv4 only; a host name such as "localhost" is reported as having no listener.
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // A non-blocking connect usually returns before the handshake is done, and errno must be read
    // before another call can change it.
    if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // The socket also becomes writable when the connection is refused, so SO_ERROR decides. No
        // result within 1000 ms counts as no listener.
        connected = ::poll(&waiting, 1, 1000) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

} // namespace ks

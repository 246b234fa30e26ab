// The runtime factory's tick thread over the production controller (createNXController), in-process, with
// a host link manager that lists only the loopback interface: the controller's tick runs, host links are
// refreshed at most once per second, the platform hooks run in their place, RUNNING follows the running
// delay and never a stop, a stop wakes the thread out of its wait, a failing pass is logged once a minute;
// the platform-owned runtime's start-up discovery window and alert rig; the Sig-Net start-up pass
// (session advance, modes, reset) over a real credential store; and the process time source, which the
// controller reads and which outlives the rig for the sends that hold it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alerts/WebhookSend.h"

#include "controller/NXController.h"
#include "controller/TickWatchdog.h"
#include "controllers/INetworkController.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "foundation/TickWake.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "runtime/SessionTestSupport.h"
#include "server/BootstrapHooks.h"
#include "server/LoopbackRuntime.h"
#include "server/ProductionPlatformProviders.h"
#include "server/RuntimeFactory.h"
#include "signet/CredentialTestSupport.h"
#include "signet/SettingsSupport.h"
#include "signet/SignetCredentialStore.h"
#include "signet/SignetDiscoveryConfig.h"
#include "signet/SignetTestSupport.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "telemetry/TelemetryHttp.h"

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// What the tick thread did, as the platform hooks and the link manager's enumerator see it.
class TickRecorder {
public:
    static constexpr std::size_t kSequenceLimit = 400;

    // beforeTickPass. While `holdFirstPass` is set, the pass waits until the bundle is stopping.
    void pass() {
        {
            const std::lock_guard lock(mutex_);
            if (tickThread_ == std::thread::id{}) {
                tickThread_ = std::this_thread::get_id();
                tickThreadTid_ = ::gettid();
            }
            note('P');
        }
        passes.fetch_add(1);
        if (holdFirstPass.exchange(false)) {
            korvtest::waitFor(
                [this] {
                    const KorvSetRuntimeServices* services = bundle.load();
                    return services != nullptr && services->stopped.load();
                },
                30s, 2ms);
        }
    }
    // beforeControllerTick.
    void controllerHook() {
        {
            const std::lock_guard lock(mutex_);
            note('C');
        }
        controllerHooks.fetch_add(1);
        if (failControllerHook) throw std::runtime_error("pass refused by the platform");
    }
    // The link manager's enumerator; only the tick thread's enumerations are refreshes of the loop.
    void enumerated() {
        const std::lock_guard lock(mutex_);
        if (std::this_thread::get_id() != tickThread_) return;
        note('L');
        refreshes_.push_back({Clock::now(), passes.load()});
    }
    // The tick thread's copy of the beforeTickPass hook goes when the thread function returns.
    void hookReleased() {
        const std::lock_guard lock(mutex_);
        if (std::this_thread::get_id() == tickThread_ && !threadEndedAt_) threadEndedAt_ = Clock::now();
    }

    struct Refresh {
        Clock::time_point at;
        int passesBefore;
    };
    std::vector<Refresh> refreshes() const {
        const std::lock_guard lock(mutex_);
        return refreshes_;
    }
    std::string sequence() const {
        const std::lock_guard lock(mutex_);
        return sequence_;
    }
    pid_t tickThreadTid() const {
        const std::lock_guard lock(mutex_);
        return tickThreadTid_;
    }
    std::optional<Clock::time_point> threadEndedAt() const {
        const std::lock_guard lock(mutex_);
        return threadEndedAt_;
    }

    std::atomic<int> passes{0};
    std::atomic<int> controllerHooks{0};
    std::atomic<bool> failControllerHook{false};
    std::atomic<bool> holdFirstPass{false};
    std::atomic<const KorvSetRuntimeServices*> bundle{nullptr};

private:
    void note(char event) {
        if (sequence_.size() < kSequenceLimit) sequence_.push_back(event);
    }

    mutable std::mutex mutex_;
    std::thread::id tickThread_;
    pid_t tickThreadTid_ = 0;
    std::string sequence_;
    std::vector<Refresh> refreshes_;
    std::optional<Clock::time_point> threadEndedAt_;
};

// The beforeTickPass hook; its destructor tells when the tick thread let go of its copy.
struct PassHook {
    std::shared_ptr<TickRecorder> recorder;
    void operator()() const { recorder->pass(); }
    PassHook(std::shared_ptr<TickRecorder> r) : recorder(std::move(r)) {}
    PassHook(const PassHook&) = default;
    PassHook(PassHook&&) = default;
    ~PassHook() {
        if (recorder) recorder->hookReleased();
    }
};

using rttest::linesWith;

// A loopback peer that takes what a send sends and never answers: a TCP listener (an upload's server) or a
// UDP socket (a name server).
class SilentPeer {
public:
    explicit SilentPeer(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), type_(type) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (type == SOCK_STREAM && ::listen(fd_, 4) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent peer: no loopback socket");
        port_ = ntohs(address.sin_port);
    }
    ~SilentPeer() {
        if (connection_ >= 0) ::close(connection_);
        if (fd_ >= 0) ::close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // True once the first bytes of a request have arrived (polled; the connection stays open, unanswered).
    bool received() {
        char buffer[512];
        if (type_ == SOCK_DGRAM) return ::recv(fd_, buffer, sizeof buffer, 0) > 0;
        if (connection_ < 0) connection_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        return connection_ >= 0 && ::recv(connection_, buffer, sizeof buffer, 0) > 0;
    }

private:
    int fd_;
    int type_;
    int connection_ = -1;
    std::uint16_t port_ = 0;
};

class RealRuntime : public ::testing::Test {
protected:
    RealRuntime() {
        providers.createNetworkLinkManager = [recorder = recorder] {
            return servertest::makeLoopbackLinkManager([recorder] { recorder->enumerated(); });
        };
        providers.createController = &createNXController;
        providers.beforeTickPass = PassHook(recorder);
        providers.beforeControllerTick = [recorder = recorder] { recorder->controllerHook(); };
    }
    ~RealRuntime() override {
        if (host) host->stop("test");
    }

    KorvSetRuntimeHost& makeHost() {
        context = std::make_shared<ks::server::RuntimeFactoryContext>();
        context->providers = &providers;
        context->settings = &settings;
        context->options = &options;
        context->config = NXConfig::instance();
        context->installId = "in-process-install";
        host = std::make_unique<KorvSetRuntimeHost>(ks::server::makeRuntimeFactory(context));
        return *host;
    }

    // True once `condition` holds of the running bundle.
    bool waitForRuntime(const std::function<bool(KorvSetRuntimeServices&)>& condition,
                        std::chrono::milliseconds timeout = 20s) {
        return korvtest::waitFor(
            [&] {
                const RuntimeHandle handle = host->acquire();
                return handle && condition(*handle.get());
            },
            timeout, 5ms);
    }

    static ServerStatusType statusOf(KorvSetRuntimeServices& services) {
        return services.networkController->getServerStatus();
    }

    // The process time source of a test that installs one: made before and destroyed after the runtime.
    std::optional<NXManualSystemTime> manualClock;
    rttest::SessionScope session{false};  // a writable root of the test process and a fresh session
    std::shared_ptr<TickRecorder> recorder = std::make_shared<TickRecorder>();
    ServerPlatformProviders providers;
    servertest::MemorySettings settings;
    ServerBootstrapOptions options;
    std::shared_ptr<ks::server::RuntimeFactoryContext> context;
    std::unique_ptr<KorvSetRuntimeHost> host;
};

} // namespace

TEST_F(RealRuntime, TickThreadDrivesTheControllerRefreshesLinksOncePerSecondAndSetsRunning) {
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 10}, {"running_delay_ms", 400}}}});
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    KorvSetRuntimeHost& runtime = makeHost();
    const auto startedAt = Clock::now();
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    {
        const RuntimeHandle handle = runtime.acquire();
        ASSERT_TRUE(handle);
        if (Clock::now() - startedAt < 400ms) {
            EXPECT_NE(statusOf(*handle.get()), ServerStatusType::RUNNING) << "RUNNING before the running delay";
        }
        EXPECT_FALSE(handle->networkManagers->isDiscoveryWindowOpen()) << "a runtime opened on demand opens no window";
        // Only the controller's tick closes a discovery window once its time is up.
        handle->networkManagers->startDiscoveryWindow(1000ms, false);
        EXPECT_TRUE(handle->networkManagers->isDiscoveryWindowOpen());
    }

    // RUNNING comes after the delay, counted from the start.
    std::optional<Clock::duration> runningAfter;
    EXPECT_TRUE(waitForRuntime([&](KorvSetRuntimeServices& services) {
        if (statusOf(services) != ServerStatusType::RUNNING) return false;
        runningAfter = Clock::now() - startedAt;
        return true;
    }));
    ASSERT_TRUE(runningAfter);
    EXPECT_GE(*runningAfter, 400ms);

    EXPECT_TRUE(waitForRuntime([](KorvSetRuntimeServices& services) {
        return !services.networkManagers->isDiscoveryWindowOpen();
    })) << "the controller's tick never ended the window";

    // Three link refreshes of the tick loop, each at least a second after the one before, with passes between.
    EXPECT_TRUE(korvtest::waitFor([&] { return recorder->refreshes().size() >= 3; }, 30s, 20ms));
    runtime.stop("test");
    const auto refreshes = recorder->refreshes();
    ASSERT_GE(refreshes.size(), 3u);
    for (std::size_t i = 1; i < refreshes.size(); ++i) {
        SCOPED_TRACE("refresh " + std::to_string(i));
        EXPECT_GE(refreshes[i].at - refreshes[i - 1].at, 900ms);
        EXPECT_GE(refreshes[i].passesBefore - refreshes[i - 1].passesBefore, 3) << "a refresh on (almost) every pass";
    }
    EXPECT_EQ(refreshes[0].passesBefore, 1) << "the first pass refreshes the links";

    // Every pass: beforeTickPass, the link refresh when due, then beforeControllerTick.
    const std::string sequence = recorder->sequence();
    ASSERT_GE(sequence.size(), 6u);
    EXPECT_EQ(sequence.substr(0, 3), "PLC") << sequence;
    for (std::size_t i = 0; i + 1 < sequence.size(); ++i) {
        const std::string pair = sequence.substr(i, 2);
        EXPECT_TRUE(pair == "PL" || pair == "PC" || pair == "LC" || pair == "CP") << "at " << i << ": " << sequence;
    }

    const std::string text = log.finish();
    const auto started = linesWith(text, "Tick thread started");
    ASSERT_EQ(started.size(), 1u) << text.substr(0, 4000);
    EXPECT_NE(started[0].find(R"("intervalMs":"10")"), std::string::npos) << started[0];
    EXPECT_TRUE(linesWith(text, "Runtime timing config clamped").empty()) << "values in range are not clamped";
    const auto running = linesWith(text, "Server status changed to RUNNING");
    ASSERT_EQ(running.size(), 1u);
    EXPECT_NE(running[0].find("\"delayMs\":\"400\""), std::string::npos) << running[0];
    EXPECT_EQ(linesWith(text, "Tick thread stopped").size(), 1u);
    EXPECT_TRUE(linesWith(text, "Error in controller tick").empty());
}

// The running delay counts on the process time source: while it stands still (a paused venue) the
// passes go on and RUNNING waits; once it has moved by the delay, the next pass sets it.
TEST_F(RealRuntime, TheRunningDelayFollowsTheProcessTimeSource) {
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 1}, {"running_delay_ms", 50}}}});
    manualClock.emplace(0, 1'000'000);
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &*manualClock) << "another time source is registered";
    KorvSetRuntimeHost& runtime = makeHost();
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    {
        const RuntimeHandle handle = runtime.acquire();
        ASSERT_TRUE(handle);
        EXPECT_EQ(&handle->controller->time(), &*manualClock) << "the controller reads a time source of its own";
    }
    // At least 1 ms of real time per pass: well past the delay on any clock but the stopped one.
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->passes.load() >= 200; }, 30s, 1ms));
    EXPECT_TRUE(waitForRuntime([](KorvSetRuntimeServices& services) { return statusOf(services) != ServerStatusType::RUNNING; }, 0ms));
    manualClock->advance(std::chrono::milliseconds(49));
    const int passes = recorder->passes.load();
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->passes.load() >= passes + 20; }, 30s, 1ms));
    EXPECT_TRUE(waitForRuntime([](KorvSetRuntimeServices& services) { return statusOf(services) != ServerStatusType::RUNNING; }, 0ms))
        << "RUNNING before the delay was over";
    manualClock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(waitForRuntime([](KorvSetRuntimeServices& services) { return statusOf(services) == ServerStatusType::RUNNING; }));
    runtime.stop("test");
}

// Sends that took the process time source while the first rig ran (a webhook's name lookup, an upload)
// keep reading it after the rig closed: the rig's controller reads the process source and owns none.
TEST_F(RealRuntime, SendsHoldingTheTimeSourceOutliveARigClose) {
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), nullptr) << "another time source is registered";
    const NXSystemTimeInterface& processTime = NXSystemTimeInterface::current();
    SilentPeer nameServer(SOCK_DGRAM);
    SilentPeer uploadServer(SOCK_STREAM);
    ks::alerts::setWebhookResolverServersForTesting("127.0.0.1:" + std::to_string(nameServer.port()));
    struct ResolverReset {
        ~ResolverReset() { ks::alerts::setWebhookResolverServersForTesting(""); }
    } resolverReset;

    KorvSetRuntimeHost& runtime = makeHost();
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    {
        const RuntimeHandle handle = runtime.acquire();
        ASSERT_TRUE(handle);
        EXPECT_EQ(&handle->controller->time(), &processTime) << "the controller reads a time source of its own";
    }
    EXPECT_EQ(NXSystemTimeInterface::getInstance(), nullptr) << "the rig registered its own time source";
    EXPECT_EQ(&NXSystemTimeInterface::current(), &processTime);

    // Each send stops at its second stop check after the close: after the first it reads the clock once
    // more, with the rig gone.
    std::atomic<bool> closed{false};
    std::atomic<int> lookupChecks{0};
    std::atomic<int> uploadChecks{0};
    const auto stopSecondTimeAfterClose = [&closed](std::atomic<int>& checks) {
        return [&closed, &checks] { return closed.load() && checks.fetch_add(1) >= 1; };
    };
    std::vector<std::string> resolved{"not run"};
    std::thread lookup([&] {
        resolved = ks::alerts::resolveWebhookHost("hooks.korvset.test", stopSecondTimeAfterClose(lookupChecks));
    });
    telemetry::HttpRequestSpec request;
    request.method = "PUT";
    request.target = "/api/1/artifact/session/report.txt";
    request.body = "report";
    request.timeout = korvtest::kLongDeadline;
    std::expected<telemetry::HttpReply, std::string> uploaded = std::unexpected(std::string("not run"));
    std::thread upload([&] {
        uploaded = telemetry::runHttpExchange(telemetry::Endpoint{"http", "127.0.0.1", uploadServer.port()}, request,
                                              stopSecondTimeAfterClose(uploadChecks));
    });
    // Both wait for their peers, which never answer, when the rig closes.
    bool lookupAsked = false;
    bool uploadSent = false;
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            lookupAsked = lookupAsked || nameServer.received();
            uploadSent = uploadSent || uploadServer.received();
            return lookupAsked && uploadSent;
        },
        korvtest::kLongDeadline, 2ms))
        << "lookup asked: " << lookupAsked << ", upload sent: " << uploadSent;
    runtime.stop("test");
    closed = true;
    lookup.join();
    upload.join();

    EXPECT_TRUE(resolved.empty());
    EXPECT_GE(lookupChecks.load(), 2) << "the lookup ended at its own limit before the rig closed";
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(uploaded.error(), "cancelled");
    EXPECT_GE(uploadChecks.load(), 2);
}

TEST_F(RealRuntime, TimingConfigOutOfRangeIsClampedAndLogged) {
    // The tick interval is clamped to 1000 ms, the running delay to 10 s (never reached here).
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 5000}, {"running_delay_ms", 20000}}}});
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    KorvSetRuntimeHost& runtime = makeHost();
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->passes.load() >= 1; }, 20s, 1ms));
    runtime.stop("test");

    const std::string text = log.finish();
    const auto clamps = linesWith(text, "Runtime timing config clamped");
    ASSERT_EQ(clamps.size(), 2u) << text.substr(0, 4000);
    EXPECT_NE(clamps[0].find(R"("key":"server.tick_interval_ms","configuredMs":"5000","effectiveMs":"1000")"),
              std::string::npos)
        << clamps[0];
    EXPECT_NE(clamps[1].find(R"("key":"server.running_delay_ms","configuredMs":"20000","effectiveMs":"10000")"),
              std::string::npos)
        << clamps[1];
    const auto started = linesWith(text, "Tick thread started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_NE(started[0].find(R"("intervalMs":"1000")"), std::string::npos) << started[0];
    EXPECT_TRUE(linesWith(text, "Server status changed to RUNNING").empty());
}

TEST_F(RealRuntime, StopWakesTheTickThreadOutOfItsWait) {
    // A pause far longer than any bound here: a thread that is not woken ends only when it runs out.
    constexpr auto kPause = korvtest::kLongDeadline * 4;
    KorvSetRuntimeHost& runtime = makeHost();
    context->tickPause = kPause;
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    // The first pass is over and the thread waits out its pause.
    ASSERT_TRUE(korvtest::waitFor(
        [&] { return recorder->passes.load() == 1 && recorder->tickThreadTid() != 0 &&
                     korvtest::threadIsSleeping(recorder->tickThreadTid()) && recorder->sequence().size() >= 3; },
        20s, 1ms));
    korvtest::Stopwatch stopping;
    runtime.stop("test");
    EXPECT_LT(stopping.elapsed(), korvtest::kAtOnce) << "the stop waited out the pause";
    EXPECT_EQ(runtime.state(), KorvSetRuntimeHost::State::Idle);
    EXPECT_TRUE(recorder->threadEndedAt()) << "the tick thread still holds its hooks after the stop";
    EXPECT_EQ(recorder->passes.load(), 1);
}

// Hooks that report when they next have work leave the thread waiting while they have none: between two
// link refreshes (a second apart) only the passes something else asked for run. Work handed over from
// another thread (a wake) brings a pass before the next refresh.
TEST_F(RealRuntime, HooksWithNothingPlannedLetTheThreadWaitUntilWoken) {
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 10}}}});
    const auto asked = std::make_shared<std::atomic<int>>(0);
    providers.tickHooksDueUs = [asked]() -> std::optional<std::int64_t> {
        asked->fetch_add(1);
        return std::nullopt;
    };
    KorvSetRuntimeHost& runtime = makeHost();
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->refreshes().size() >= 3; }, korvtest::kLongDeadline, 5ms));
    const auto refreshes = recorder->refreshes();
    for (std::size_t i = 2; i < refreshes.size(); ++i) {
        SCOPED_TRACE("refresh " + std::to_string(i));
        // The refresh's own pass, and at most a few the controller planned; not one every interval.
        EXPECT_LE(refreshes[i].passesBefore - refreshes[i - 1].passesBefore, 3);
    }
    EXPECT_GE(asked->load(), refreshes.back().passesBefore - 1) << "the hooks were not asked after every pass";

    // Right after a refresh: the next one is a second away, a woken pass comes long before.
    const std::size_t seen = recorder->refreshes().size();
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->refreshes().size() > seen; }, korvtest::kLongDeadline, 1ms));
    const int passes = recorder->passes.load();
    const std::size_t refreshed = recorder->refreshes().size();
    ks::tickwake::request();
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->passes.load() > passes; }, korvtest::kAtOnce, 1ms));
    EXPECT_EQ(recorder->refreshes().size(), refreshed) << "the pass came with the refresh, not with the wake";
    runtime.stop("test");
}

// Work handed over while the next pass is due at the interval anyway waits for the interval's end without
// waking the thread twice: it sleeps once between the passes, as with nothing handed over.
// Counted as the thread's own sleeps (voluntary switches): anything else it waits for adds to them, so the
// fewest over several intervals is what the wait itself costs.
TEST_F(RealRuntime, AWakeWithinTheIntervalCostsTheThreadNoExtraSleep) {
    const auto sleeps = [](pid_t tid) {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
        }
        return -1L;
    };
    KorvSetRuntimeHost& runtime = makeHost();
    context->tickPause = 300ms;
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    const auto pastAPass = [&](int after) {
        return korvtest::waitFor(
            [&] { return recorder->passes.load() > after && korvtest::threadIsSleeping(recorder->tickThreadTid()); },
            korvtest::kLongDeadline, 1ms);
    };
    ASSERT_TRUE(pastAPass(1));
    const pid_t tid = recorder->tickThreadTid();
    long fewest = -1;
    for (int cycle = 0; cycle < 6; ++cycle) {
        const int passes = recorder->passes.load();
        ASSERT_TRUE(pastAPass(passes - 1));
        const long before = sleeps(tid);
        ks::tickwake::request();
        ASSERT_TRUE(pastAPass(recorder->passes.load()));
        const long slept = sleeps(tid) - before;
        if (fewest < 0 || slept < fewest) fewest = slept;
    }
    EXPECT_EQ(fewest, 1) << "the thread slept more than once between two passes";
    runtime.stop("test");
}

// The tick watchdog stops with the tick thread: what a stop does after the last pass (saving the state,
// closing the sockets) is no stalled pass, however long it takes.
TEST_F(RealRuntime, TheTeardownAfterTheLastPassIsNoStall) {
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 10}}}});
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    KorvSetRuntimeHost& runtime = makeHost();
    const std::shared_ptr<KorvSetRuntimeServices> bundle = runtime.ensureStarted();
    ASSERT_NE(bundle, nullptr) << runtime.lastErrorMessage();
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->passes.load() >= 2; }, 20s, 1ms));
    // A teardown step that lasts three of the watchdog's check periods: a window in which nothing may be
    // reported (a slow machine can only let it pass wrongly, never fail it).
    auto shutdownCommands = std::move(bundle->commandShutdown);
    bundle->commandShutdown = [shutdownCommands] {
        std::this_thread::sleep_for(3 * TickWatchdog::kCheckPeriod);
        if (shutdownCommands) shutdownCommands();
    };
    runtime.stop("test");

    const std::string text = log.finish();
    const auto tickEnd = text.find("Tick thread stopped");
    ASSERT_NE(tickEnd, std::string::npos) << text.substr(0, 4000);
    const std::string afterLastPass = text.substr(tickEnd);
    EXPECT_TRUE(linesWith(afterLastPass, "controller.watchdog.tick_delayed").empty()) << afterLastPass.substr(0, 4000);
    EXPECT_NE(text.substr(0, tickEnd).find("controller.watchdog.stopped"), std::string::npos)
        << "the watchdog outlived the tick thread";
}

TEST_F(RealRuntime, NoRunningStatusOnceTheRuntimeIsStopping) {
    // The running delay is over long before the first pass may go on: it waits until the stop has begun.
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 10}, {"running_delay_ms", 1}}}});
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    recorder->holdFirstPass = true;
    KorvSetRuntimeHost& runtime = makeHost();
    const std::shared_ptr<KorvSetRuntimeServices> bundle = runtime.ensureStarted();
    ASSERT_NE(bundle, nullptr) << runtime.lastErrorMessage();
    recorder->bundle = bundle.get();
    {
        const RuntimeHandle handle = runtime.acquire();
        ASSERT_TRUE(handle);
        EXPECT_NE(statusOf(*handle.get()), ServerStatusType::RUNNING);
    }
    // The first pass has begun and waits in its hook; the 1 ms delay is over for sure.
    ASSERT_TRUE(korvtest::waitFor([&] { return recorder->passes.load() == 1; }, 20s, 1ms));
    std::this_thread::sleep_for(5ms);
    runtime.stop("test");
    recorder->bundle = nullptr;
    EXPECT_EQ(recorder->passes.load(), 1);

    const std::string text = log.finish();
    EXPECT_TRUE(linesWith(text, "Server status changed to RUNNING").empty()) << text.substr(0, 4000);
    EXPECT_EQ(linesWith(text, "Tick thread stopped").size(), 1u);
}

TEST_F(RealRuntime, FailingPassesAreLoggedOnceAMinuteAndTheLoopGoesOn) {
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 1}, {"running_delay_ms", 20}}}});
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    recorder->failControllerHook = true;
    KorvSetRuntimeHost& runtime = makeHost();
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    EXPECT_TRUE(korvtest::waitFor([&] { return recorder->controllerHooks.load() >= 30; }, 30s, 5ms))
        << "the loop stopped after a failed pass";
    // The runtime runs, failing passes or not: RUNNING follows the delay all the same.
    EXPECT_TRUE(waitForRuntime([](KorvSetRuntimeServices& services) {
        return statusOf(services) == ServerStatusType::RUNNING;
    })) << "no RUNNING while every pass fails";
    recorder->failControllerHook = false;
    // Passes that no longer fail follow; nothing more is logged for them.
    const int before = recorder->controllerHooks.load();
    EXPECT_TRUE(korvtest::waitFor([&] { return recorder->controllerHooks.load() >= before + 5; }, 30s, 5ms));
    runtime.stop("test");

    const std::string text = log.finish();
    const auto errors = linesWith(text, "Error in controller tick");
    ASSERT_EQ(errors.size(), 1u) << text.substr(0, 4000);
    EXPECT_NE(errors[0].find("pass refused by the platform"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("\"suppressed\":\"0\""), std::string::npos) << errors[0];
}

TEST_F(RealRuntime, PlatformOwnedRuntimeOpensTheStartupWindowAndNamesTheSessionRigForAlerts) {
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 10}}}});
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    providers.runtimeMode = RuntimeMode::PlatformOwned;
    SessionContext::currentSession().setRigId("rig-7");
    KorvSetRuntimeHost& runtime = makeHost();
    const auto alertRig = ks::server::makePlatformAlertRigProvider(runtime);
    EXPECT_EQ(alertRig(), "") << "no runtime, no rig to watch";

    // Without a stored duration the window lasts a minute.
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    EXPECT_TRUE(waitForRuntime([](KorvSetRuntimeServices& services) { return services.networkManagers->isDiscoveryWindowOpen(); },
                               0ms));
    EXPECT_EQ(alertRig(), "rig-7");
    runtime.stop("test");
    EXPECT_EQ(alertRig(), "") << "a stopped runtime watches no rig";

    // With the stored duration, the window opens with the runtime and the controller's tick ends it.
    settings.stored = json{{"server", {{"discovery", {{"startupDurationSeconds", 2}}}}}};
    const auto startedAt = Clock::now();
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    EXPECT_EQ(runtime.generation(), 2u);
    EXPECT_TRUE(waitForRuntime([](KorvSetRuntimeServices& services) { return services.networkManagers->isDiscoveryWindowOpen(); },
                               0ms));
    std::optional<Clock::duration> closedAfter;
    EXPECT_TRUE(waitForRuntime([&](KorvSetRuntimeServices& services) {
        if (services.networkManagers->isDiscoveryWindowOpen()) return false;
        closedAfter = Clock::now() - startedAt;
        return true;
    }));
    ASSERT_TRUE(closedAfter);
    EXPECT_GE(*closedAfter, 1900ms);
    EXPECT_EQ(alertRig(), "rig-7");
    runtime.stop("test");

    const std::string text = log.finish();
    const auto windows = linesWith(text, "controller.discovery.all_active_start");
    ASSERT_EQ(windows.size(), 2u) << text.substr(0, 4000);
    EXPECT_NE(windows[0].find("\"durationS\":\"60\""), std::string::npos) << windows[0];
    EXPECT_NE(windows[0].find("\"promotePassive\":\"0\""), std::string::npos) << windows[0];
    EXPECT_NE(windows[1].find("\"durationS\":\"2\""), std::string::npos) << windows[1];
    EXPECT_EQ(linesWith(text, "controller.discovery.all_active_end").size(), 1u) << "only the short window ended by itself";
}

TEST_F(RealRuntime, SignetStartupPassAdvancesTheSessionAndKeepsTheStoredModeOnlyWithUsableKeys) {
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 10}}}});
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    signet::test::CredentialTempDir keys;
    ks::signet_credentials::EncryptedFileSignetCredentialStore credentials(keys.path() / "signet-credentials");
    const std::string reference = *ks::signet_credentials::generateCredentialReference();
    ASSERT_EQ(credentials.store(reference, signet::test::hex(signet::test::kVectorK0Hex)).code,
              ks::signet_credentials::CredentialStatusCode::Ok);
    settings.stored = json{{"server", {{"protocols", {{"signet",
        {{"mode", "active"}, {"managerTuidHex", "7FF7800000AB"}, {"managerSessionId", 5u},
         {"keySets", {{{"id", "main"}, {"credentialReference", reference}}}}}}}}}}};
    KorvSetRuntimeHost& runtime = makeHost();
    context->signetCredentials = &credentials;
    const auto signetMode = [&] {
        const RuntimeHandle handle = runtime.acquire();
        return handle ? handle->controller->configuredMode(UnifiedDevice::SIGNET) : ::ProtocolMode::Disabled;
    };
    const auto storedSignet = [&] { return (*settings.stored)["server"]["protocols"]["signet"]; };

    // Every start in secure mode is one session more; with its key the stored mode holds.
    for (std::uint64_t session : {6u, 7u}) {
        ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
        EXPECT_EQ(storedSignet()["managerSessionId"], session);
        EXPECT_EQ(signetMode(), ::ProtocolMode::Active);
        runtime.stop("test");
    }
    // What step 9 hands to the controller: the stored document with the keys loaded and derived.
    const auto discovery = ks::settings::extractSignetDiscoveryConfig(*settings.stored, &credentials);
    ASSERT_NE(discovery, nullptr);
    EXPECT_EQ(discovery->managerSessionId, 7u);
    EXPECT_EQ(signet::test::to_hex(discovery->managerGlobalKey.bytes()), signet::test::kVectorManagerGlobalHex);
    EXPECT_EQ(signet::test::to_hex(discovery->citizenKey.bytes()), signet::test::kVectorCitizenHex);

    // The master key gone while the envelope stays: the key set is unusable and Sig-Net runs passive.
    std::filesystem::remove(credentials.masterKeyPath());
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    EXPECT_EQ(signetMode(), ::ProtocolMode::Passive);
    EXPECT_EQ(storedSignet()["managerSessionId"], 8u);
    EXPECT_EQ(storedSignet()["mode"], "active") << "the stored mode is kept for when the key is back";
    runtime.stop("test");

    // A document that does not normalise is reset to the passive defaults; the old credential goes.
    (*settings.stored)["server"]["protocols"]["signet"]["securityMode"] = "closed";
    ASSERT_NE(runtime.ensureStarted(), nullptr) << runtime.lastErrorMessage();
    EXPECT_EQ(signetMode(), ::ProtocolMode::Passive);
    EXPECT_EQ(storedSignet()["keySets"], json::array());
    EXPECT_EQ(storedSignet()["managerSessionId"], 1u);
    EXPECT_FALSE(std::filesystem::exists(credentials.credentialPath(reference)));
    runtime.stop("test");

    const std::string text = log.finish();
    const auto unusable = linesWith(text, "Sig-Net key set unavailable");
    ASSERT_EQ(unusable.size(), 1u) << text.substr(0, 4000);
    EXPECT_NE(unusable[0].find("Sig-Net credential master key is missing while encrypted credentials exist"), std::string::npos)
        << unusable[0];
    const auto reset = linesWith(text, "Invalid persisted Sig-Net settings were reset to safe defaults");
    ASSERT_EQ(reset.size(), 1u) << text.substr(0, 4000);
    EXPECT_NE(reset[0].find("Sig-Net security mode must be secure or open"), std::string::npos) << reset[0];
    const auto modes = linesWith(text, "Protocol modes applied");
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_NE(modes[0].find("\"signet\":\"active\""), std::string::npos) << modes[0];
    EXPECT_NE(modes[2].find("\"signet\":\"passive\""), std::string::npos) << modes[2];
    EXPECT_EQ(text.find(signet::test::kVectorK0Hex), std::string::npos);
}

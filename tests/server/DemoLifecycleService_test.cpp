/*
 * Drives the demo service through start, stop, hand-over, failure and shutdown, first over
 * in-memory fakes and then over a real stub process. The fake tests set up a rig, change its
 * configuration or probe, and then call make(), whose callbacks write spawns, children and probe
 * counts back into the rig. The rig therefore has to outlive the service, and what the tests read
 * from another thread while a start or stop runs is atomic. The stub tests take just the directory
 * and configuration from the rig and choose the stub's behaviour through KORV_DEMO_STUB, which is
 * set before the start.
 */
#include "server/DemoLifecycleService.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ProgramRun.h"
#include "support/DemoStub.h"
#include "support/Eventually.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvtest::eventually;
using nlohmann::json;

namespace {

// A child that lives until the test says otherwise; terminate may be made slow.
struct DemoFakeChildState {
    std::atomic<bool> alive{true};
    // Counts the terminate calls that found the child alive, so a repeated call does not raise it.
    std::atomic<int> terminations{0};
    std::chrono::milliseconds terminateTakes{0};
};

// Shares its state with the rig, so a test can still ask how the child ended after the service has
// destroyed this object.
class DemoFakeChild final : public ks::IChildProcess {
public:
    explicit DemoFakeChild(std::shared_ptr<DemoFakeChildState> state) : state_(std::move(state)) {}
    ~DemoFakeChild() override {
        // A child dropped without a terminate call also ends up not alive, which is why tests may
        // check alive alone. The 2000 has no effect here, because terminate ignores its argument.
        if (state_->alive) terminate(2000);
    }
    bool alive() override { return state_->alive; }
    void terminate(std::int64_t) override {
        // The exchange lets one caller through; later ones return at once, without counting or
        // sleeping. Both alive and the counter change before the sleep, so another thread can see
        // that a termination has begun while it is still going on.
        if (!state_->alive.exchange(false)) return;
        ++state_->terminations;
        std::this_thread::sleep_for(state_->terminateTakes);
    }
    std::int32_t pid() const override { return 4242; }

private:
    std::shared_ptr<DemoFakeChildState> state_;
};

// A service over fakes in a private directory: the program and configuration files exist, each spawn
// records its options and hands out a new fake child.
struct DemoFakeRig {
    test::TempDir dir;
    std::vector<ks::ChildProcessOptions> spawns;
    std::vector<std::shared_ptr<DemoFakeChildState>> children;
    // An empty optional means no answer yet, a value means ready. Attempts count from 1, because
    // make() increments probes before passing it on, and the count runs on over several starts of
    // one rig.
    std::function<std::optional<json>(int attempt)> probe = [](int) { return json{{"sceneId", "venue"}}; };
    std::atomic<int> probes{0};
    std::atomic<bool> portTaken{false};
    // Copied into a child when it is spawned, so it must be set before the start it is meant for.
    std::chrono::milliseconds terminateTakes{0};
    ks::DemoLifecycleService::Config config;

    DemoFakeRig() {
        // With the fake factory this script is never run; its presence is what makes demo mode
        // supported.
        std::ofstream(dir.path() / "korvset-demo-server") << "#!/bin/sh\n";
        std::ofstream(dir.path() / "korvset.json") << "{}";
        config.binaryPath = (dir.path() / "korvset-demo-server").string();
        config.workingDirectory = dir.path().string();
        config.configPath = (dir.path() / "korvset.json").string();
        // Neither "root" nor "demo" is created here, so tests can tell from the disk whether a
        // start got as far as making them.
        config.writableRoot = (dir.path() / "root" / "demo").string();
        // 40 attempts 5 ms apart give up after about 200 ms, which keeps the failing starts short.
        config.readinessIntervalMs = 5;
        config.readinessAttempts = 40;
        config.watchIntervalMs = 50;
    }

    std::unique_ptr<ks::DemoLifecycleService> make() {
        // The callbacks capture this, so the rig must neither move nor be destroyed before the
        // service. Tests declare the rig first, and reverse destruction order does the rest.
        return std::make_unique<ks::DemoLifecycleService>(
            config,
            [this](const ks::ChildProcessOptions& options) {
                // The two vectors have no lock. A test that starts on another thread waits for an
                // atomic, or for the start to end, before it reads them.
                spawns.push_back(options);
                children.push_back(std::make_shared<DemoFakeChildState>());
                children.back()->terminateTakes = terminateTakes;
                return std::make_unique<DemoFakeChild>(children.back());
            },
            [this](const std::string&) { return probe(++probes); },
            [this](const std::string&, std::uint16_t) { return portTaken.load(); });
    }
};

// Returns the message of the expected exception type. A different type passes through and fails
// the test, or comes out of get() when this runs under std::async, so the type is checked along
// with the text.
template <typename Error>
std::string startError(ks::DemoLifecycleService& service, bool takeOver = false) {
    try {
        service.start(takeOver);
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(DemoLifecycleService, MissingProgramIsUnsupportedAndMakesNothing) {
    DemoFakeRig rig;
    rig.config.binaryPath = (rig.dir.path() / "absent").string();
    auto service = rig.make();
    EXPECT_EQ(startError<ks::DemoUnsupportedError>(*service), "Demo mode is not available for this installation");
    // An unsupported installation stays "stopped" and carries no error, unlike a start that was
    // tried and went wrong, which ends as "failed".
    EXPECT_EQ(service->state(), (json{{"state", "stopped"}, {"supported", false}}));
    EXPECT_TRUE(rig.spawns.empty());
    EXPECT_FALSE(fs::exists(rig.dir.path() / "root"));
}

TEST(DemoLifecycleService, StartRunsTheProgramWithItsCommandLineAndHandsItOver) {
    DemoFakeRig rig;
    auto service = rig.make();
    const json running = service->start(false);
    // The whole document is compared, so an additional key fails the test too. The runtime part is
    // the probe's answer, passed on as it is.
    EXPECT_EQ(running, (json{{"state", "running"},
                             {"supported", true},
                             {"baseUrl", "http://127.0.0.1:3090/api"},
                             {"instance", 1},
                             {"runtime", {{"sceneId", "venue"}}}}));
    ASSERT_EQ(rig.spawns.size(), 1u);
    const auto& options = rig.spawns.front();
    EXPECT_EQ(options.program, rig.config.binaryPath);
    // The order counts, not just the content: with the program as argv[0], the configuration path
    // is argv[6] and the parent pid argv[10], and the program tests look them up by those
    // positions.
    EXPECT_EQ(options.arguments, (std::vector<std::string>{"--listen-ip", "127.0.0.1", "--listen-port", "3090",
                                                           "--config", rig.config.configPath, "--writable-root",
                                                           rig.config.writableRoot, "--parent-pid",
                                                           std::to_string(::getpid())}));
    EXPECT_EQ(options.workingDirectory, rig.config.workingDirectory);
    EXPECT_EQ(options.logFile, (fs::path(rig.config.writableRoot) / "logs" / "demo-server-console.log").string());
    EXPECT_TRUE(fs::is_directory(rig.config.writableRoot));

    EXPECT_EQ(service->start(false), running) << "no hand-over: the same document";
    EXPECT_EQ(service->start(false), running);
    // A take-over raises the instance from 1 to 2 for the same process; the spawn count below
    // stays at 1.
    EXPECT_EQ(service->start(true)["instance"], 2);
    EXPECT_EQ(rig.spawns.size(), 1u);

    service->shutdown();
    // The second shutdown must change nothing: the child's termination count is still 1 below.
    service->shutdown();
    EXPECT_EQ(service->state()["state"], "stopped");
    EXPECT_EQ(rig.children.front()->terminations, 1);
    EXPECT_EQ(startError<ks::DemoConflictError>(*service), "Demo startup was cancelled") << "the process is ending";
    EXPECT_EQ(rig.spawns.size(), 1u);
}

TEST(DemoLifecycleService, FailedStartsKeepTheirReasonAndLeaveNoChild) {
    struct Case {
        const char* name;
        std::function<void(DemoFakeRig&)> arrange;
        std::string error;
        // Children the rig's factory had made when the start failed; 0 means the start ended
        // before the rig recorded one.
        std::size_t spawns;
    };
    const Case cases[] = {
        {"no attempts", [](DemoFakeRig& r) { r.config.readinessAttempts = 0; }, "Demo server did not become ready", 1},
        {"never answers", [](DemoFakeRig& r) { r.probe = [](int) { return std::nullopt; }; r.config.readinessAttempts = 5; },
         "Demo server did not become ready", 1},
        {"probe throws once",
         [](DemoFakeRig& r) {
             // Attempt 3 of 6 throws and the others give no answer. The exception's text must be
             // reported, not the general message about not becoming ready.
             r.config.readinessAttempts = 6;
             r.probe = [](int attempt) -> std::optional<json> {
                 if (attempt == 3) throw std::runtime_error("probe exploded");
                 return std::nullopt;
             };
         },
         "probe exploded", 1},
        {"child exits", [&](DemoFakeRig& r) { r.probe = [&r](int) { r.children.back()->alive = false; return std::nullopt; }; },
         "Demo server exited during startup", 1},
        {"factory throws", [](DemoFakeRig& r) { r.config.binaryPath = (r.dir.path() / "korvset.json").string(); }, "", 0},
        {"configuration missing", [](DemoFakeRig& r) { r.config.configPath = (r.dir.path() / "gone.json").string(); },
         "", 0},
        {"port taken", [](DemoFakeRig& r) { r.portTaken = true; }, "Another program already listens on 127.0.0.1:3090", 0},
    };
    for (const auto& c : cases) {
        // A new rig for each case, since arrange changes it and the counts must begin at zero.
        DemoFakeRig rig;
        c.arrange(rig);
        std::string expected = c.error;
        if (std::string(c.name) == "configuration missing")
            expected = "Demo server configuration not found: " + rig.config.configPath;
        std::unique_ptr<ks::DemoLifecycleService> service;
        if (std::string(c.name) == "factory throws") {
            // This factory replaces the rig's, so nothing is recorded in spawns and the expected
            // count is 0.
            service = std::make_unique<ks::DemoLifecycleService>(
                rig.config, [](const ks::ChildProcessOptions&) -> std::unique_ptr<ks::IChildProcess> {
                    throw std::runtime_error("Unable to start demo: Permission denied");
                });
            expected = "Unable to start demo: Permission denied";
        } else {
            service = rig.make();
        }
        EXPECT_EQ(startError<ks::DemoStartFailedError>(*service), expected) << c.name;
        EXPECT_EQ(service->state(), (json{{"state", "failed"}, {"supported", true}, {"error", expected}})) << c.name;
        EXPECT_EQ(rig.spawns.size(), c.spawns) << c.name;
        for (const auto& child : rig.children)
            EXPECT_FALSE(child->alive) << c.name;
    }
}

TEST(DemoLifecycleService, BodyThatIsNotJsonIsReadyWithoutRuntime) {
    DemoFakeRig rig;
    rig.probe = [](int attempt) -> std::optional<json> {
        if (attempt < 3) return std::nullopt;
        // A discarded value is what nlohmann::json gives for text it cannot parse without
        // exceptions. The optional still holds something, so the server counts as ready, but there
        // is no runtime to show.
        return json(json::value_t::discarded);
    };
    auto service = rig.make();
    const json running = service->start(false);
    EXPECT_EQ(running["state"], "running");
    EXPECT_FALSE(running.contains("runtime"));
    // Two empty answers and the third that counts; probing stops there.
    EXPECT_EQ(rig.probes, 3);
}

TEST(DemoLifecycleService, SecondStartConflictsAndAStopCancelsTheStartInProgress) {
    DemoFakeRig rig;
    rig.config.readinessIntervalMs = 20;
    // 100000 attempts 20 ms apart last over half an hour, so within the test it is the stop that
    // ends this start.
    rig.config.readinessAttempts = 100000;
    rig.probe = [](int) { return std::nullopt; };
    auto service = rig.make();
    // Cancellation and a second start both raise DemoConflictError, so the message tells them
    // apart.
    auto first = std::async(std::launch::async, [&] { return startError<ks::DemoConflictError>(*service); });
    // Once a probe has run, the child exists and the start is under way, so the calls below meet
    // it in the middle.
    ASSERT_TRUE(eventually([&] { return rig.probes > 0; }, 20s));

    EXPECT_EQ(startError<ks::DemoConflictError>(*service), "A demo mode transition is already in progress");
    const json starting = service->state();
    EXPECT_EQ(starting, (json{{"state", "starting"}, {"supported", true}, {"baseUrl", "http://127.0.0.1:3090/api"}}));

    const json stopped = service->stop("ended-elsewhere");
    EXPECT_EQ(first.get(), "Demo startup was cancelled");
    EXPECT_EQ(stopped, (json{{"state", "stopped"}, {"supported", true}, {"reason", "ended-elsewhere"}}));
    EXPECT_EQ(service->state(), stopped);
    ASSERT_EQ(rig.children.size(), 1u);
    EXPECT_FALSE(rig.children.front()->alive);
    // Indexing a non-const json with an absent key yields null, so this holds when the reason is
    // left out.
    EXPECT_EQ(service->stop("")["reason"], nullptr) << "an empty reason leaves none";
}

TEST(DemoLifecycleService, WatcherNoticesADeadChildAndTheNextStartIsFresh) {
    DemoFakeRig rig;
    auto service = rig.make();
    EXPECT_EQ(service->start(false)["instance"], 1);
    // The child dies without terminate being called, as a crashed process would.
    rig.children.front()->alive = false;
    ASSERT_TRUE(eventually([&] { return service->state()["state"] == "failed"; }, 20s));
    EXPECT_EQ(service->state(), (json{{"state", "failed"}, {"supported", true}, {"error", "Demo server exited unexpectedly"}}));
    const json again = service->start(false);
    EXPECT_EQ(again["state"], "running");
    // The test asks for a higher instance, not for exactly 2.
    EXPECT_GT(again["instance"].get<int>(), 1);
    EXPECT_FALSE(again.contains("error"));
    EXPECT_EQ(rig.spawns.size(), 2u);
}

TEST(DemoLifecycleService, StateAnswersWhileAChildIsBeingTerminated) {
    DemoFakeRig rig;
    rig.terminateTakes = 1500ms;
    auto service = rig.make();
    service->start(false);
    auto stopping = std::async(std::launch::async, [&] { return service->stop(""); });
    // The count rises before the fake sleeps, so from here the stop is inside its 1.5 s
    // termination.
    ASSERT_TRUE(eventually([&] { return rig.children.front()->terminations == 1; }, 20s));
    const auto begun = std::chrono::steady_clock::now();
    service->state();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 500ms) << "not held up by the 1.5 s termination";
    EXPECT_EQ(stopping.get()["state"], "stopped");
}

// The real launcher and HTTP probe against the stand-in program.
TEST(DemoLifecycleServiceWithStub, RunsProbesAndLosesTheStubLikeTheDemoProgram) {
    DemoFakeRig rig;
    rig.config.binaryPath = korvtest::demoStubPath();
    rig.config.listenPort = test::freeTcpPort();
    rig.config.readinessIntervalMs = 100;
    rig.config.readinessAttempts = 300;
    rig.config.watchIntervalMs = 1000;
    ::setenv("KORV_DEMO_STUB", "ready-after=300", 1);
    auto service = std::make_unique<ks::DemoLifecycleService>(rig.config);
    const json running = service->start(false);
    EXPECT_EQ(running["runtime"], (json{{"sceneId", "stub"}, {"responderCount", 2}, {"seeded", true}}));
    const auto record = korvtest::demoStubRecord(rig.config.writableRoot);
    ASSERT_TRUE(record.is_object());
    const pid_t pid = record["pid"];
    // The path is resolved first, because a process sees its working directory without symbolic
    // links.
    EXPECT_EQ(record["cwd"], fs::canonical(rig.dir.path()).string());

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return service->state()["state"] == "failed"; }, 20s));
    EXPECT_EQ(service->state()["error"], "Demo server exited unexpectedly");
    // '\0' means that no such process is left; a child not yet reaped would still show as a
    // zombie.
    EXPECT_EQ(korvtest::processState(pid), '\0') << "reaped";

    // A listener on the port before the spawn: refused, no child.
    {
        ::setenv("KORV_DEMO_STUB", "ready", 1);
        auto other = std::make_unique<ks::DemoLifecycleService>(rig.config);
        other->start(false);
        // The other service's stub holds the port now, so the failed service must refuse before it
        // spawns.
        EXPECT_EQ(startError<ks::DemoStartFailedError>(*service),
                  "Another program already listens on 127.0.0.1:" + std::to_string(rig.config.listenPort));
    }
    const std::string log = test::readText(fs::path(rig.config.writableRoot) / "logs" / "demo-server-console.log");
    EXPECT_NE(log.find("demo-stub listening"), std::string::npos) << log;
}

// A child that writes without end: its console log and the one older file stay within their bound, each
// beginning with a whole line, while the newest lines keep arriving.
TEST(DemoLifecycleServiceWithStub, ConsoleLogOfAChildThatWritesWithoutEndStaysBounded) {
    DemoFakeRig rig;
    rig.config.binaryPath = korvtest::demoStubPath();
    rig.config.listenPort = test::freeTcpPort();
    rig.config.readinessIntervalMs = 100;
    rig.config.readinessAttempts = 300;
    rig.config.consoleLogMaxBytes = 64 * 1024;
    ::setenv("KORV_DEMO_STUB", "flood", 1);
    ks::DemoLifecycleService service(rig.config);
    EXPECT_EQ(service.start(false)["state"], "running");
    const fs::path log = fs::path(rig.config.writableRoot) / "logs" / "demo-server-console.log";
    fs::path older = log;
    // Appends to the file name; the /= operator would make a path below the log instead.
    older += ".1";
    // The count in the newest whole line of the log: how much the child has written before it.
    const auto writtenSoFar = [&] {
        const std::string text = test::readText(log);
        const auto end = text.rfind('\n');
        // Looks backwards from the last newline, so a line still being written is skipped. A log
        // without a whole line counts as 0 and the wait goes on.
        const auto begin = end == std::string::npos ? std::string::npos : text.rfind("demo-stub flood ", end);
        // The prefix "demo-stub flood " is 16 characters long, and the 12 after it hold the count.
        return begin == std::string::npos ? 0ull : std::stoull(text.substr(begin + 16, 12));
    };
    // 16 times 64 KiB is 1 MiB, far more than the log and its older file may hold together, so
    // rotation must have happened repeatedly.
    const std::uint64_t past = 16 * rig.config.consoleLogMaxBytes;
    ASSERT_TRUE(eventually([&] { return writtenSoFar() >= past; }, 30s));
    EXPECT_LE(fs::file_size(log), rig.config.consoleLogMaxBytes);
    ASSERT_TRUE(fs::exists(older));
    EXPECT_LE(fs::file_size(older), rig.config.consoleLogMaxBytes);
    EXPECT_TRUE(test::readText(older).starts_with("demo-stub flood ")) << "rotated at a line's end";
    service.stop("");
    // Checked again because output may still arrive while the child is being stopped.
    EXPECT_LE(fs::file_size(log), rig.config.consoleLogMaxBytes);
    EXPECT_LE(fs::file_size(older), rig.config.consoleLogMaxBytes);
}

TEST(DemoLifecycleServiceWithStub, UnhealthyAnswersAreProbedAgainAndStopOutlastsAnIgnoredSigterm) {
    DemoFakeRig rig;
    rig.config.binaryPath = korvtest::demoStubPath();
    rig.config.listenPort = test::freeTcpPort();
    rig.config.readinessIntervalMs = 100;
    rig.config.readinessAttempts = 300;
    ::setenv("KORV_DEMO_STUB", "status-503", 1);
    ks::DemoLifecycleService unhealthy(rig.config);
    auto failing = std::async(std::launch::async, [&] { return startError<ks::DemoConflictError>(unhealthy); });
    const fs::path log = fs::path(rig.config.writableRoot) / "logs" / "demo-server-console.log";
    const auto answered503 = [&] {
        const std::string text = test::readText(log);
        std::size_t count = 0;
        // Matches the end of the quoted request followed by the status in the stub's log. Two
        // matches prove that a 503 was followed by another probe.
        for (auto at = text.find("\" 503 "); at != std::string::npos; at = text.find("\" 503 ", at + 1))
            ++count;
        return count;
    };
    ASSERT_TRUE(eventually([&] { return answered503() >= 2; }, 30s)) << test::readText(log);
    unhealthy.stop("");
    EXPECT_EQ(failing.get(), "Demo startup was cancelled");

    ::setenv("KORV_DEMO_STUB", "ignore-term", 1);
    ks::DemoLifecycleService deaf(rig.config);
    deaf.start(false);
    const pid_t pid = korvtest::demoStubRecord(rig.config.writableRoot)["pid"];
    const auto stopBegun = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { return deaf.stop(""); });
    // The braces matter: a duration without an initializer has no defined value, and max reads it.
    std::chrono::steady_clock::duration slowest{};
    // Asks for the state every 10 ms during the whole stop and keeps the slowest answer, so a
    // block at one moment of the termination shows up.
    while (stopping.wait_for(0s) != std::future_status::ready) {
        const auto begun = std::chrono::steady_clock::now();
        deaf.state();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - begun);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(stopping.get()["state"], "stopped");
    // The stub ignores SIGTERM, so the stop must wait out its 2 s grace period before the process
    // is gone.
    EXPECT_GE(std::chrono::steady_clock::now() - stopBegun, 2000ms) << "the grace period passed first";
    EXPECT_LT(slowest, 500ms);
    EXPECT_EQ(korvtest::processState(pid), '\0');
}

// Demo mode in the real production server: a copy of its program directory in which the demo program is
// the stand-in (tests/tools/demo-stub), and once the server as built with the real demo program beside it.
// The demo listens on 127.0.0.1:3090 as in production: the suite runs on a loopback of its own (another
// test run on the same host has its own port 3090), and the suites of this test program run one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/DemoLifecycleService.h"
#include "server/ProgramRun.h"
#include "support/DemoStub.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/OwnLoopback.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
using nlohmann::json;
using test::ProgramRun;
namespace fs = std::filesystem;

namespace {

struct DemoReply {
    int status = 0;
    json body;
};

// One request with curl; the status and the JSON body (discarded when not JSON).
DemoReply demoCurl(std::uint16_t port, const std::string& method, const std::string& path,
                   const std::string& extra = {}) {
    const std::string output = korvtest::shellOutput("curl -sS -m 60 -X " + method + " " + extra +
                                                     " -w '\\n%{http_code}' http://127.0.0.1:" +
                                                     std::to_string(port) + path + " 2>&1");
    DemoReply reply;
    const auto cut = output.rfind('\n');
    if (cut == std::string::npos)
        return reply;
    reply.status = std::atoi(output.c_str() + cut + 1);
    reply.body = json::parse(output.substr(0, cut), nullptr, false);
    return reply;
}

// The production server from a program directory of its own, with the stand-in beside it.
struct DemoServerRun {
    test::TempDir tmp;
    fs::path bin = tmp.path() / "bin";
    fs::path root = tmp.path() / "root";
    fs::path logFile = root / "logs" / "korvset-server-demo.log";
    std::uint16_t port = test::freeTcpPort();
    std::optional<ProgramRun> run;

    // Empty `stubMode`: the server as built, with the real demo program its target builds beside it.
    explicit DemoServerRun(const std::string& stubMode, bool withDemoProgram = true) {
        if (stubMode.empty()) {
            bin = fs::path(test::kServer).parent_path();
        } else {
            test::makeServerProgramCopy(bin);
            if (withDemoProgram)
                fs::copy_file(korvtest::demoStubPath(), bin / "korvset-demo-server");
        }
        run.emplace(std::vector<std::string>{(bin / "korvset-server").string(), "--sessionId", "demo",
                                             "--no-console-log", "--listen-port", std::to_string(port)},
                    tmp.path(),
                    std::map<std::string, std::string>{{"KORVSET_WRITABLE_ROOT", root.string()},
                                                       {"KORV_DEMO_STUB", stubMode}});
    }
    // Listening, not only serving: a request sent before the port is bound is refused.
    bool serving() { return test::waitForLogMessage(logFile, test::kServerListening, test::kServerStartTimeout); }
    DemoReply call(const std::string& method, const std::string& path, const std::string& extra = {}) {
        return demoCurl(port, method, path, extra);
    }
    pid_t stubPid() { return korvtest::demoStubRecord(root / "demo")["pid"].get<pid_t>(); }
};

bool demoPortTaken() { return ks::DemoLifecycleService::defaultListenerCheck("127.0.0.1", 3090); }

}  // namespace

class DemoProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() { loopback_ = std::make_unique<korvtest::OwnLoopback>(); }
    static void TearDownTestSuite() { loopback_.reset(); }
    void SetUp() override {
        // Without a loopback of its own the suite shares the host's port 3090; CI does not.
        if (!loopback_->reason().empty() && korvtest::peersRequired()) FAIL() << loopback_->reason();
    }
    static inline std::unique_ptr<korvtest::OwnLoopback> loopback_;
};

TEST_F(DemoProgram, StartUseStopAndShutDownWithTheDemoRunning) {
    ASSERT_FALSE(demoPortTaken()) << "something else listens on 127.0.0.1:3090";
    DemoServerRun server("ready");
    ASSERT_TRUE(server.serving()) << server.run->out() << server.run->err();

    EXPECT_EQ(server.call("GET", "/api/demo/state").body, (json{{"state", "stopped"}, {"supported", true}}));
    const auto foreign = server.call("POST", "/api/demo/start", "-H 'Origin: http://attacker.example'");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_FALSE(fs::exists(server.root / "demo" / "stub-record.json")) << "no child for a foreign page";

    auto started = server.call("POST", "/api/demo/start");
    ASSERT_EQ(started.status, 200) << started.body.dump();
    EXPECT_EQ(started.body["state"], "running");
    EXPECT_EQ(started.body["baseUrl"], "http://127.0.0.1:3090/api");
    EXPECT_EQ(started.body["runtime"]["sceneId"], "stub");
    const auto handed = server.call("POST", "/api/demo/start", "-H 'Content-Type: application/json' -d '{\"takeOver\": \"true\"}'");
    EXPECT_EQ(handed.body["instance"], started.body["instance"]) << "a text is no hand-over";
    EXPECT_EQ(demoCurl(3090, "GET", "/api/server/state").status, 200);
    const auto record = korvtest::demoStubRecord(server.root / "demo");
    EXPECT_EQ(record["cwd"], fs::canonical(server.bin).string());
    EXPECT_EQ(record["argv"][6], (server.bin / "korvset.json").string());
    const std::string console = test::readText(server.root / "demo" / "logs" / "demo-server-console.log");
    EXPECT_NE(console.find("demo-stub listening"), std::string::npos) << console;

    const auto stopped = server.call("POST", "/api/demo/stop", "-H 'Content-Type: application/json' -d '{\"reason\": \"ended-elsewhere\"}'");
    EXPECT_EQ(stopped.body, (json{{"state", "stopped"}, {"supported", true}, {"reason", "ended-elsewhere"}}));
    EXPECT_FALSE(demoPortTaken());
    EXPECT_EQ(server.call("POST", "/api/demo/stop").body, (json{{"state", "stopped"}, {"supported", true}}));

    ASSERT_EQ(server.call("POST", "/api/demo/start").status, 200);
    const pid_t child = server.stubPid();
    server.run->signal(SIGTERM);
    EXPECT_EQ(server.run->waitExit(30s), 0);
    EXPECT_TRUE(test::hasMessage(test::readJsonLines(server.logFile), "Goodbye"));
    EXPECT_TRUE(korvtest::eventually([&] { return korvtest::processState(child) == '\0'; }, 10s)) << "no zombie left";
    EXPECT_FALSE(demoPortTaken());
}

TEST_F(DemoProgram, TheBuiltServerRunsTheRealDemoProgramBesideIt) {
    ASSERT_FALSE(demoPortTaken()) << "something else listens on 127.0.0.1:3090";
    DemoServerRun server("");
    ASSERT_TRUE(server.serving()) << server.run->out() << server.run->err();
    // The demo's first start seeds its database; the server allows a start 40 readiness polls 250 ms apart,
    // which a sanitized demo on a loaded 2-core machine can pass while it seeds. It is seeded once here, as
    // the server would start it, and the start below finds the seed done.
    {
        const fs::path seedOutput = server.tmp.path() / "seed";
        fs::create_directories(seedOutput);
        ProgramRun seed({(server.bin / "korvset-demo-server").string(), "--listen-ip", "127.0.0.1", "--listen-port",
                         "3090", "--config", (server.bin / "korvset.json").string(), "--writable-root",
                         (server.root / "demo").string()},
                        seedOutput, {}, server.bin);
        ASSERT_TRUE(korvtest::eventually([&] { return demoCurl(3090, "GET", "/api/server/state").status == 200; }, 300s,
                                         250ms))
            << seed.err();
        seed.signal(SIGTERM);
        ASSERT_EQ(seed.waitExit(60s), 0) << seed.err();
    }
    const auto started = server.call("POST", "/api/demo/start");
    ASSERT_EQ(started.status, 200) << started.body.dump() << "\n"
                                   << test::readText(server.root / "demo" / "logs" / "demo-server-console.log");
    EXPECT_EQ(started.body["state"], "running");
    EXPECT_EQ(started.body["runtime"]["sceneId"], "venue") << started.body.dump();
    const auto demoState = demoCurl(3090, "GET", "/api/server/state");
    EXPECT_EQ(demoState.status, 200);
    EXPECT_EQ(demoState.body.value("sceneId", ""), "venue") << demoState.body.dump();

    EXPECT_EQ(server.call("POST", "/api/demo/stop").body, (json{{"state", "stopped"}, {"supported", true}}));
    EXPECT_FALSE(demoPortTaken());
    server.run->signal(SIGTERM);
    EXPECT_EQ(server.run->waitExit(30s), 0);
}

TEST_F(DemoProgram, ShutdownOutlastsADemoThatIgnoresSigterm) {
    ASSERT_FALSE(demoPortTaken());
    DemoServerRun server("ignore-term");
    ASSERT_TRUE(server.serving()) << server.run->out() << server.run->err();
    ASSERT_EQ(server.call("POST", "/api/demo/start").status, 200);
    const pid_t child = server.stubPid();
    server.run->signal(SIGTERM);
    EXPECT_EQ(server.run->waitExit(30s), 0) << "inside the relay's 10 s grace";
    EXPECT_TRUE(test::hasMessage(test::readJsonLines(server.logFile), "Goodbye"));
    EXPECT_TRUE(korvtest::eventually([&] { return korvtest::processState(child) == '\0'; }, 10s));
}

TEST_F(DemoProgram, MissingProgramAndAStartThatNeverAnswers) {
    {
        DemoServerRun server("ready", false);
        ASSERT_TRUE(server.serving()) << server.run->out() << server.run->err();
        const auto reply = server.call("POST", "/api/demo/start");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, (json{{"code", "demo_unsupported"}, {"message", "Demo mode is not available for this installation"}}));
        EXPECT_FALSE(fs::exists(server.root / "demo"));
    }
    ASSERT_FALSE(demoPortTaken());
    DemoServerRun server("never");
    ASSERT_TRUE(server.serving()) << server.run->out() << server.run->err();
    const auto reply = server.call("POST", "/api/demo/start");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, (json{{"code", "demo_start_failed"}, {"message", "Demo server did not become ready"}}));
    EXPECT_TRUE(test::hasMessage(test::readJsonLines(server.logFile), "Demo startup request failed"));
    EXPECT_EQ(server.call("GET", "/api/demo/state").body["state"], "failed");
}

TEST_F(DemoProgram, DemoEndsByItselfWhenTheServerIsKilled) {
    ASSERT_FALSE(demoPortTaken());
    DemoServerRun server("ready");
    ASSERT_TRUE(server.serving()) << server.run->out() << server.run->err();
    ASSERT_EQ(server.call("POST", "/api/demo/start").status, 200);
    const pid_t child = server.stubPid();
    EXPECT_EQ(korvtest::demoStubRecord(server.root / "demo")["argv"][10], std::to_string(server.run->pid()));
    server.run->signal(SIGKILL);
    ASSERT_TRUE(server.run->waitExit(30s));
    // Handed to init (or a subreaper), which may not reap it at once: ended is enough.
    EXPECT_TRUE(korvtest::eventually([&] {
        const char state = korvtest::processState(child);
        return state == '\0' || state == 'Z';
    }, 10s)) << "the demo watches its parent";
    EXPECT_TRUE(korvtest::eventually([] { return !demoPortTaken(); }, 10s));
}

namespace {

// A TCP listener on 127.0.0.1:`port` (0: any free port) of the calling thread's namespace; -1 when the
// port is taken.
int demoLoopbackListener(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t demoListenerPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

// What another test run on the same host holds on the loopback (its demo on 3090) is not seen by a suite
// on a loopback of its own, and the host's is back once the suite ends.
TEST(DemoProgramLoopback, AListenerOnTheHostIsNotSeenInside) {
    if (const std::string reason = korvtest::missingRoot("make a network namespace"); !reason.empty())
        KORV_NEEDS_PEER(reason);
    const int host = demoLoopbackListener(0);
    ASSERT_GE(host, 0);
    const std::uint16_t port = demoListenerPort(host);
    ASSERT_TRUE(ks::DemoLifecycleService::defaultListenerCheck("127.0.0.1", port));
    {
        korvtest::OwnLoopback own;
        ASSERT_TRUE(own.reason().empty()) << own.reason();
        EXPECT_FALSE(ks::DemoLifecycleService::defaultListenerCheck("127.0.0.1", port));
        const int inside = demoLoopbackListener(port);
        EXPECT_GE(inside, 0) << "the port is free on the suite's loopback";
        EXPECT_TRUE(ks::DemoLifecycleService::defaultListenerCheck("127.0.0.1", port)) << "and its loopback is up";
        if (inside >= 0) ::close(inside);
    }
    EXPECT_TRUE(ks::DemoLifecycleService::defaultListenerCheck("127.0.0.1", port));
    ::close(host);
}

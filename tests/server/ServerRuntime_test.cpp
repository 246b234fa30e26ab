// The production server as `make run` starts it, on an empty writable root, driven over its API as a new
// user would: a taken listen port ends the start; inside a test-bed namespace (never on the machine's own
// interfaces) a guest opens a saved rig in active mode, the runtime runs, and SIGINT saves the rig's state
// with reason USER and ends the process in order.
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "net/testbed/NetTestbed.h"
#include "server/ProgramRun.h"
#include "server/TestbedHttp.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using test::kServer;

namespace {

// A listening TCP socket on 127.0.0.1 (the port another server holds).
class HeldPort {
public:
    // The address stays zeroed apart from family and loopback, so sin_port is 0 and the kernel
    // picks a free port. No fixed number can then collide with something already running on the
    // machine, and getsockname reads back which port it was.
    HeldPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname takes the length as input and output: the buffer size goes in, the size
        // written comes out, so it must hold a value before the call.
        socklen_t length = sizeof(address);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        // The kernel hands the port over in network byte order; the test needs it in host order to
        // print it into the command line and the expected message.
        port_ = ntohs(address.sin_port);
    }
    // Closing frees the port, so the object has to outlive the start it is meant to block.
    ~HeldPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Threads of the process and UDP sockets it holds (as `ss -uapn` inside the namespace lists them).
int threadCount(pid_t pid) {
    // The kernel keeps one directory per thread under /proc/<pid>/task, the main thread included,
    // so a live process counts at least 1. The iterator throws if the directory cannot be opened,
    // for instance once the process is gone and reaped.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Counts by searching the text of ss, which names the owner of each socket as pid=<n>,fd=<m>. It
// runs inside the namespace because ss lists only the sockets of the network namespace it is
// started in. Output without the marker gives 0.
int udpSocketCount(const korvtest::NetNamespace& ns, pid_t pid) {
    const korvtest::CommandResult result = ns.exec({"ss", "-uapnH"});
    int count = 0;
    // The trailing comma closes the number: for process 12 the marker "pid=12," does not match a
    // socket of process 123.
    const std::string marker = "pid=" + std::to_string(pid) + ",";
    // The search resumes one character past the last hit, so several sockets of the same process
    // are counted one by one and the loop ends at npos.
    for (std::size_t at = result.output.find(marker); at != std::string::npos; at = result.output.find(marker, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

// The held socket is declared before the run and is therefore destroyed after it, which keeps the
// port taken for the whole life of the server process. The exit code, the error output and the
// session's log file are then checked for the same failure.
TEST(ServerRuntime, TakenListenPortEndsTheStartWithItsReason) {
    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    HeldPort held;
    // The session id becomes part of the log file name: "taken" gives korvset-server-taken.log,
    // read below. The writable root comes in through the environment and puts that log under the
    // temporary directory.
    test::ProgramRun run({kServer, "--sessionId", "taken", "--no-console-log", "--listen-port", std::to_string(held.port())},
                         tmp.path(), {{"KORVSET_WRITABLE_ROOT", root.string()}});
    ASSERT_EQ(run.waitExit(20s), 1) << run.err();
    const std::string err = run.err();
    // The reason has to reach the error output even though console logging is switched off, and it
    // has to name the address and the port that was held.
    EXPECT_NE(err.find("Failed to start the HTTP server: cannot listen on 127.0.0.1:" + std::to_string(held.port())),
              std::string::npos)
        << err;
    const auto lines = test::readJsonLines(root / "logs" / "korvset-server-taken.log");
    EXPECT_TRUE(test::hasMessage(lines, "The HTTP server could not start; shutting down"));
    EXPECT_FALSE(test::hasMessage(lines, "Goodbye")) << "no signal, no shutdown handler";
}

// One long scenario whose steps build on each other: guest login, open and close cycles, a saved
// rig, an active run, a write to a device, SIGINT, then a restart on the same root. ASSERT guards
// the steps that later ones depend on; EXPECT lets the run go on and report more.
TEST(ServerRuntime, GuestOpensARigAndSigintSavesItsState) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    // missing() takes the programs this test runs itself on top of the OLA peer: curl, sqlite3 and
    // ss. An empty reason means nothing is lacking.
    if (const std::string reason = korvtest::OlaPeer::missing({"curl", "sqlite3", "ss"}); !reason.empty()) {
        KORV_NEEDS_PEER(reason);
    }
    if (!fs::exists(KORV_SOURCE_DIR "/tests/web/node/node_modules/ws")) {
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");
    }

    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    const fs::path logFile = root / "logs" / "korvset-server-e2e.log";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& nodeSide = bed.addNamespace("node");
    const korvtest::VethLink veth = bed.connect(serverSide, nodeSide, 44);
    // An OLA node with dummy RDM responders behind its Art-Net input, on the other end of the link.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // The node takes the second address of the link, the end in its own namespace. Its long name
    // is also the text the live network listing is searched for further down.
    korvtest::OlaPeerOptions olaOptions;
    olaOptions.address = veth.addressB;
    olaOptions.longName = "Korv OLA node";
    olaOptions.dummy = "dummy_device_count = 2\n";
    korvtest::OlaPeer ola(nodeSide, tmp.path().string(), olaOptions);
    ASSERT_TRUE(ola.ready()) << ola.log();
    // Universe 1 is used again in rdmGet below; both calls must name the same one for the read to
    // reach the dummy responders.
    ASSERT_TRUE(ola.patchDummyBehindArtNetInput(1)) << ola.log();

    const std::uint16_t port = 3080;  // the namespace's own port space
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    const auto startedAt = std::chrono::steady_clock::now();
    korvtest::Process server =
        serverSide.spawn({kServer, "--sessionId", "e2e", "--no-console-log", "--listen-port", std::to_string(port)}, "",
                         {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    // The log line is the signal that requests may be sent. Before it appears nothing need be
    // listening on the port, so the requests below must stay after this wait.
    ASSERT_TRUE(test::waitForLogMessage(logFile, "HTTP server listening", 20s)) << test::readText(tmp.path() / "server.out");
    std::cout << "[ info ] start to listening: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt).count()
              << " ms (log polled every 20 ms)\n";

    // Nothing runs before a rig is opened; the gate answers device and network routes.
    test::HttpReply state = test::namespaceRequest(serverSide, port, "GET", "/api/rig/runtime");
    EXPECT_EQ(state.status, 403) << state.text << " (no session user yet)";

    // The guest session turns the 403 above into 200 for the same route. The 503 that follows
    // therefore comes from the idle runtime and not from a missing user.
    test::HttpReply guest = test::namespaceRequest(serverSide, port, "POST", "/api/server/session/user", R"({"guest":true})");
    ASSERT_EQ(guest.status, 200) << guest.text;
    state = test::namespaceRequest(serverSide, port, "GET", "/api/rig/runtime");
    ASSERT_EQ(state.status, 200) << state.text;
    EXPECT_EQ(state.body.value("runtimeState", ""), "idle") << state.text;
    const test::HttpReply gated = test::namespaceRequest(serverSide, port, "GET", "/api/network/live");
    EXPECT_EQ(gated.status, 503) << gated.text;
    EXPECT_EQ(gated.body.value("code", ""), "runtime_inactive") << gated.text;

    // Open and close cycles in discover mode leave no socket and no thread behind.
    const int threadsBefore = threadCount(server.pid());
    // Login and refused requests open no UDP socket. This zero is the baseline that lets the check
    // after the cycles demand zero again.
    EXPECT_EQ(udpSocketCount(serverSide, server.pid()), 0);
    // KORV_RUNTIME_CYCLES raises the count for a long run by hand (200 under ASan before a release).
    const int kCycles = std::getenv("KORV_RUNTIME_CYCLES") ? std::max(1, std::atoi(std::getenv("KORV_RUNTIME_CYCLES"))) : 20;
    std::chrono::steady_clock::duration openTime{}, closeTime{};
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const auto openStart = std::chrono::steady_clock::now();
        const test::HttpReply discover = test::namespaceRequest(serverSide, port, "POST", "/api/rig/runtime", R"({"mode":"discover"})");
        ASSERT_EQ(discover.status, 200) << discover.text;
        ASSERT_EQ(discover.body.value("runtimeState", ""), "running") << discover.text;
        if (cycle == 0) {
            // Besides testing the runtime, this shows that the ss count does find sockets of this
            // process, without which the zeros before and after would prove nothing.
            EXPECT_GT(udpSocketCount(serverSide, server.pid()), 0) << "the runtime listens while it runs";
            const test::HttpReply refused = test::namespaceRequest(serverSide, port, "POST", "/api/rigs",
                                              R"({"name":"Too early","scopeMode":"all","selectedUniverses":[]})");
            // The same kind of request succeeds with 201 after the cycles, when the runtime is
            // idle; here the running runtime alone makes it a conflict.
            EXPECT_EQ(refused.status, 409) << refused.text;
            EXPECT_NE(refused.text.find("Stop the runtime before creating a Rig"), std::string::npos) << refused.text;
        }
        // One clock reading ends the open span and starts the close span.
        const auto closeStart = std::chrono::steady_clock::now();
        openTime += closeStart - openStart;
        const test::HttpReply closed = test::namespaceRequest(serverSide, port, "DELETE", "/api/rig/runtime");
        closeTime += std::chrono::steady_clock::now() - closeStart;
        ASSERT_EQ(closed.status, 200) << closed.text;
        ASSERT_EQ(closed.body.value("runtimeState", ""), "idle") << closed.text;
    }
    // The division is on whole milliseconds and drops the fraction: 1234 ms over 20 cycles prints
    // as 61. The figures are informative only; no check depends on them.
    std::cout << "[ info ] discover-mode runtime over curl, mean of " << kCycles << ": open "
              << std::chrono::duration_cast<std::chrono::milliseconds>(openTime).count() / kCycles << " ms, close "
              << std::chrono::duration_cast<std::chrono::milliseconds>(closeTime).count() / kCycles << " ms\n";
    EXPECT_EQ(udpSocketCount(serverSide, server.pid()), 0);
    // Worker threads that served the requests may linger a moment; none may stay for good.
    int threadsAfter = threadCount(server.pid());
    // Waits up to 50 times 100 ms, about 5 seconds, and stops as soon as the count is back at the
    // starting value.
    for (int i = 0; i < 50 && threadsAfter > threadsBefore; ++i) {
        std::this_thread::sleep_for(100ms);
        threadsAfter = threadCount(server.pid());
    }
    // The loop aims for the starting count, while the check tolerates two more: with 10 threads
    // before, 12 pass and 13 fail. A leak of one thread per cycle would exceed this with the
    // default 20 cycles.
    EXPECT_LE(threadsAfter, threadsBefore + 2) << "threads before " << threadsBefore;

    // The rig can be created only now that the last cycle has left the runtime idle. Its id is
    // needed for the active open, the database query and the reopening after the restart.
    const test::HttpReply rig = test::namespaceRequest(serverSide, port, "POST", "/api/rigs",
                                  R"({"name":"Main stage","scopeMode":"all","selectedUniverses":[]})");
    ASSERT_EQ(rig.status, 201) << rig.text;
    const std::string rigId = rig.body.value("id", "");
    ASSERT_FALSE(rigId.empty()) << rig.text;

    // A client subscribed to the server status before the rig opens sees it reach RUNNING.
    const fs::path statusOut = tmp.path() / "ws-status.out";
    // Runs beside the test and writes to a file, so the output can be polled while the rig is
    // being opened.
    korvtest::Process statusWatch =
        serverSide.spawn(test::nodeScript("ws_status.js", {wsUrl, "30000", "RUNNING"}), "", {}, statusOut.string());
    // The first output proves that the client has its initial status. Opening the rig before that
    // could let the change to RUNNING pass before the client saw IDLE.
    ASSERT_TRUE(korvtest::waitFor([&] { return !test::readText(statusOut).empty(); }, 10s)) << "no status before the rig opens";
    EXPECT_EQ(test::readText(statusOut).substr(0, 5), "IDLE\n") << test::readText(statusOut);

    const test::HttpReply opened = test::namespaceRequest(serverSide, port, "POST", "/api/rig/runtime",
                                     json{{"mode", "active"}, {"rigId", rigId}}.dump());
    ASSERT_EQ(opened.status, 200) << opened.text;
    EXPECT_EQ(opened.body.value("runtimeState", ""), "running") << opened.text;
    EXPECT_EQ(opened.body.value("activeRigId", ""), rigId) << opened.text;
    EXPECT_TRUE(test::waitForLogMessage(logFile, "Server status changed to RUNNING", 5s));
    EXPECT_TRUE(test::waitForLogMessage(logFile, "Tick thread started", 5s));
    EXPECT_EQ(statusWatch.waitFor(30000), 0) << test::readText(statusOut);
    // Only the end of the text is fixed, so states reported between IDLE and RUNNING do not fail
    // the test.
    EXPECT_TRUE(test::readText(statusOut).ends_with("RUNNING\n")) << test::readText(statusOut);
    // REST leaves the live network to the WebSocket, where it lists the OLA node once discovery found it.
    const test::HttpReply restLive = test::namespaceRequest(serverSide, port, "GET", "/api/network/live");
    // The status separates the two refusals of this route: 503 while no rig is open, 426 once the
    // gate lets the request through and REST itself declines it.
    EXPECT_EQ(restLive.status, 426) << restLive.text << " (past the gate, which opens with the rig)";
    const korvtest::CommandResult live =
        serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "45000", "Korv OLA node"}));
    EXPECT_EQ(live.exitCode, 0) << live.output;

    // A dummy responder with a DMX footprint: its activity log, and a start address written over RDM that
    // OLA reads back. Every responder's id is kept for the restart.
    std::string responderId, responderUid;
    std::vector<std::string> responderIds;
    // Only the first line of the script's output is the reply; without a line break substr takes
    // the whole text. Parsing with exceptions off turns bad input into a discarded value, which is
    // not an object, so the test ends at the ASSERT below and prints the output.
    const json liveReply = json::parse(live.output.substr(0, live.output.find('\n')), nullptr, false);
    if (liveReply.is_object()) {
        for (const json& device : liveReply["payload"]["data"].value("devices", json::array())) {
            // An entry without an RDM UID cannot be addressed over RDM, so it is neither picked
            // for the write nor expected again after the restart.
            if (device.value("rdmUid", "").empty()) continue;
            responderIds.push_back(device.value("id", ""));
            // The first responder that occupies DMX slots is taken, as a start address has meaning
            // only for such a device. With footprints 0, 5 and 3 the second is written to, while
            // all three ids are kept.
            if (responderId.empty() && device.value("dmxFootprint", 0) > 0) {
                responderId = device.value("id", "");
                responderUid = device.value("rdmUid", "");
            }
        }
    }
    ASSERT_FALSE(responderId.empty()) << live.output.substr(0, 3000);
    const test::HttpReply activity = test::namespaceRequest(serverSide, port, "GET", "/api/device/" + responderId + "/activity-logs");
    EXPECT_EQ(activity.status, 200) << activity.text;
    // A client subscribed to "device/update/completed" before the write sees it complete.
    const fs::path updateOut = tmp.path() / "ws-update.out";
    korvtest::Process updateWatch = serverSide.spawn(
        test::nodeScript("ws_event.js", {wsUrl, "45000", "device/update/completed"},
                   {"deviceId=\"" + responderId + "\"", "property=\"dmxAddress\"", "completed=true"}),
        "", {}, updateOut.string());
    // The write may go out only after this line, otherwise its completion event could be sent
    // before anyone is subscribed.
    ASSERT_TRUE(korvtest::waitFor([&] { return test::readText(updateOut).starts_with("subscribed\n"); }, 10s))
        << test::readText(updateOut);
    const test::HttpReply write = test::namespaceRequest(serverSide, port, "POST", "/api/device/" + responderId + "/dmx-start-address",
                                    R"({"dmxStartAddress":42})");
    EXPECT_LT(write.status, 300) << write.text;
    std::string readBack;
    // The write is answered before its effect on the responder is certain, so the value is polled,
    // at most 50 times with 200 ms between. It is read through OLA and not from the server, which
    // proves that it reached the device side.
    for (int attempt = 0; attempt < 50 && readBack.find("DMX Address: 42") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(200ms);
        readBack = ola.rdmGet(1, responderUid, "dmx_start_address");
    }
    EXPECT_NE(readBack.find("DMX Address: 42"), std::string::npos) << readBack;
    EXPECT_EQ(updateWatch.waitFor(45000), 0) << test::readText(updateOut);
    const std::string updateText = test::readText(updateOut);
    // Skips the "subscribed" line and parses the event after it. If there is no line break, npos +
    // 1 wraps to 0 and the whole text is parsed, which then fails the object check with the text
    // shown.
    const json completed = json::parse(updateText.substr(updateText.find('\n') + 1), nullptr, false);
    ASSERT_TRUE(completed.is_object()) << updateText;
    EXPECT_EQ(completed["payload"].value("result", ""), "success") << updateText;
    // The two fallbacks differ on purpose of the comparison: "?" here and "" for the event, so an
    // id missing on both sides still counts as a mismatch.
    const std::string writeRequest = write.body.is_object() ? write.body.value("requestId", "?") : "?";
    EXPECT_EQ(completed["payload"].value("requestId", ""), writeRequest) << updateText << write.text;

    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    // The process must be gone before the log and the database are read, and before the second
    // server takes the same port.
    ASSERT_EQ(server.waitFor(15000), 0) << test::readText(tmp.path() / "server.out");
    const auto lines = test::readJsonLines(logFile);
    EXPECT_TRUE(test::hasMessage(lines, "Received signal, saving state"));
    EXPECT_TRUE(test::hasMessage(lines, "Goodbye"));
    EXPECT_TRUE(test::hasMessage(lines, "Tick thread stopped"));
    EXPECT_FALSE(test::hasMessage(lines, "Error saving state on shutdown"));
    const std::string saved =
        test::databaseQuery(root / "data" / "rideduvez.db", "SELECT count(*) FROM server_state WHERE rigId='" + rigId + "' AND reason='USER'");
    EXPECT_NE(saved, "0") << saved;
    // An error text also differs from "0" and would satisfy the check above, so it is ruled out
    // separately.
    EXPECT_FALSE(saved.starts_with("failed")) << saved;

    // Restarted on the same root and reopened while the OLA node is held (SIGSTOP): the saved responders are
    // listed disconnected under their ids; once the node answers again they are connected under the same ids.
    const fs::path secondLog = root / "logs" / "korvset-server-e2e-again.log";
    // Same root, so the second process finds the first one's database. The new session id gives it
    // a log of its own; in a shared log the wait below would match the listening line of the first
    // run.
    korvtest::Process again =
        serverSide.spawn({kServer, "--sessionId", "e2e-again", "--no-console-log", "--listen-port", std::to_string(port)},
                         "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server-again.out").string());
    ASSERT_TRUE(test::waitForLogMessage(secondLog, "HTTP server listening", 20s)) << test::readText(tmp.path() / "server-again.out");
    ASSERT_EQ(test::namespaceRequest(serverSide, port, "POST", "/api/server/session/user", R"({"guest":true})").status, 200);
    // Resumes the node on each way out, including an ASSERT that returns early. It is declared
    // after the OLA peer and so destroyed before it, which means the peer is never shut down while
    // stopped. A second SIGCONT to a running process does no harm.
    struct Held {
        pid_t pid;
        ~Held() { ::kill(pid, SIGCONT); }
    } held{ola.process().pid()};
    // Has to come before the rig is reopened, or the node could answer discovery and its
    // responders would be listed as connected at once.
    ASSERT_EQ(::kill(held.pid, SIGSTOP), 0);
    const test::HttpReply reopened = test::namespaceRequest(serverSide, port, "POST", "/api/rig/runtime",
                                       json{{"mode", "active"}, {"rigId", rigId}}.dump());
    ASSERT_EQ(reopened.status, 200) << reopened.text;
    // Both lists start with the address and the time limit, followed by one entry per responder.
    // Ids a and b give "@disconnected=a", "@disconnected=b" in the first and "@devices=a",
    // "@devices=b" in the second.
    std::vector<std::string> disconnectedNeedles{wsUrl, "20000"}, connectedNeedles{wsUrl, "30000"};
    for (const std::string& id : responderIds) {
        disconnectedNeedles.push_back("@disconnected=" + id);
        connectedNeedles.push_back("@devices=" + id);
    }
    std::cout << "[ info ] " << responderIds.size() << " responders to relist\n";
    // exec returns only when the script has ended, so the node stays stopped for the whole
    // disconnected check and is resumed right after it.
    const korvtest::CommandResult away = serverSide.exec(test::nodeScript("ws_live.js", {}, disconnectedNeedles));
    ::kill(held.pid, SIGCONT);
    EXPECT_EQ(away.exitCode, 0) << away.output.substr(0, 3000);
    // Asks for the ids saved from the first run, so responders that came back under new ids would
    // not satisfy it.
    const korvtest::CommandResult back = serverSide.exec(test::nodeScript("ws_live.js", {}, connectedNeedles));
    EXPECT_EQ(back.exitCode, 0) << back.output.substr(0, 3000);
    ASSERT_EQ(::kill(again.pid(), SIGINT), 0);
    EXPECT_EQ(again.waitFor(15000), 0) << test::readText(tmp.path() / "server-again.out");
}

// Follows the discovery route through a full round: 409 while idle, a list while discover mode
// runs, 409 again after the stop. In between it checks that discover mode does not open the device
// routes, since they depend on a rig and not merely on a running runtime.
TEST(ServerRuntime, DiscoverModeListsTheUniversesSeenAndGatesTheDevices) {
    if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (const std::string reason = korvtest::missingProgram({"curl", "node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    if (!fs::exists(KORV_SOURCE_DIR "/tests/web/node/node_modules/ws")) {
        KORV_NEEDS_PEER("the npm package ws is not installed in tests/web/node (scripts/install-deps)");
    }
    const std::string sacnSend = KORV_BINARY_DIR "/tests/tools/sacn-send";
    // The tool belongs to this project's own build, so its absence fails the test, unlike the
    // outside programs above, which are reported as a missing peer.
    ASSERT_TRUE(fs::exists(sacnSend)) << "sacn-send is not built";

    test::TempDir tmp;
    const fs::path root = tmp.path() / "root";
    korvtest::NetTestbed bed;
    korvtest::NetNamespace& serverSide = bed.addNamespace("srv");
    korvtest::NetNamespace& peerSide = bed.addNamespace("peer");
    const korvtest::VethLink veth = bed.connect(serverSide, peerSide, 45);
    const std::uint16_t port = 3080;
    const std::string wsUrl = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    const fs::path logFile = root / "logs" / "korvset-server-discover.log";
    korvtest::Process server =
        serverSide.spawn({kServer, "--sessionId", "discover", "--no-console-log", "--listen-port", std::to_string(port)},
                         "", {"KORVSET_WRITABLE_ROOT=" + root.string()}, (tmp.path() / "server.out").string());
    ASSERT_TRUE(test::waitForLogMessage(logFile, "HTTP server listening", 20s)) << test::readText(tmp.path() / "server.out");
    ASSERT_EQ(test::namespaceRequest(serverSide, port, "POST", "/api/server/session/user", R"({"guest":true})").status, 200);

    const test::HttpReply notYet = test::namespaceRequest(serverSide, port, "GET", "/api/rig/discovery/universes");
    EXPECT_EQ(notYet.status, 409) << notYet.text;
    EXPECT_EQ(notYet.body.value("code", ""), "runtime_busy") << notYet.text;

    const test::HttpReply discover = test::namespaceRequest(serverSide, port, "POST", "/api/rig/runtime", R"({"mode":"discover"})");
    ASSERT_EQ(discover.status, 200) << discover.text;
    EXPECT_EQ(discover.body.value("mode", ""), "discover") << discover.text;
    // The key must be present and null. The contains check has to come first because reading an
    // absent key of a const object with [] is not allowed.
    EXPECT_TRUE(discover.body.contains("activeRigId") && discover.body["activeRigId"].is_null()) << discover.text;

    // sACN from the peer, unicast to the server's address, on three universes.
    korvtest::Process sender = peerSide.spawn({sacnSend, "--bind", veth.addressB, "--dest", veth.addressA, "--universes",
                                               "7-9", "--frames", "400", "--interval-ms", "50"},
                                              "", {}, (tmp.path() / "send.out").string());
    // The sender's 400 frames at 50 ms last about 20 seconds, longer than the 10 second wait
    // below, so traffic is still flowing while the list is polled. The range 7-9 yields the three
    // entries here.
    const json expected = json::parse(R"([{"universeId":7,"protocols":["sacn"]},{"universeId":8,"protocols":["sacn"]},
                                          {"universeId":9,"protocols":["sacn"]}])");
    // Declared outside the lambda so that the last reply is still there for the failure message.
    test::HttpReply universes;
    EXPECT_TRUE(korvtest::waitFor(
        [&] {
            // The comparison is exact, array order included: a reply that so far lists only 7 and
            // 8 is polled again, and an extra universe or protocol would never match.
            universes = test::namespaceRequest(serverSide, port, "GET", "/api/rig/discovery/universes");
            return universes.status == 200 && universes.body == expected;
        },
        10s))
        << universes.status << " " << universes.text;

    // No rig runs: the device routes and the live network stay behind the gate, on REST and on the WebSocket.
    for (const std::string path : {"/api/network/live", "/api/device/any-device/activity-logs"}) {
        // No device of this name has been set up. Getting 503 and not a lookup error shows that
        // the gate answers before the device matters.
        const test::HttpReply gated = test::namespaceRequest(serverSide, port, "GET", path);
        EXPECT_EQ(gated.status, 503) << path << ": " << gated.text;
        EXPECT_EQ(gated.body.value("code", ""), "runtime_inactive") << path << ": " << gated.text;
    }
    // Writing is gated like reading, so discover mode cannot change a device.
    const test::HttpReply write = test::namespaceRequest(serverSide, port, "POST", "/api/device/any-device/dmx-start-address",
                                    R"({"dmxStartAddress":42})");
    EXPECT_EQ(write.status, 503) << write.text;
    const korvtest::CommandResult live = serverSide.exec(test::nodeScript("ws_live.js", {wsUrl, "10000", "\"runtime_inactive\""}));
    EXPECT_EQ(live.exitCode, 0) << live.output;
    // Over the WebSocket there is no HTTP status to look at, so the refusal is recognised by a
    // message of type error that carries the same code.
    EXPECT_NE(live.output.find("\"type\":\"error\""), std::string::npos) << live.output;

    // Stopped, discovery lists nothing any more.
    ASSERT_EQ(test::namespaceRequest(serverSide, port, "DELETE", "/api/rig/runtime").status, 200);
    // The sender may still be transmitting at this point; the refusal comes from the stopped
    // runtime and not from a lack of traffic.
    const test::HttpReply after = test::namespaceRequest(serverSide, port, "GET", "/api/rig/discovery/universes");
    EXPECT_EQ(after.status, 409) << after.text;
    ASSERT_EQ(::kill(server.pid(), SIGINT), 0);
    EXPECT_EQ(server.waitFor(15000), 0) << test::readText(tmp.path() / "server.out");
}

// sACN against real senders in a peer network namespace, watched through sacn-watch (our receive stack in
// its own process): crafted packets (priorities, timeouts, Stream_Terminated, sync, Force_Synchronization),
// olad's E1.31 plugin and the npm package `sacn`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/Peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::VethLink;

const std::string kToolDir = std::string(KORV_BINARY_DIR) + "/tests/tools";
const std::string kWatch = kToolDir + "/sacn-watch";
const std::string kSend = kToolDir + "/sacn-send";

constexpr const char* kLowCid = "6c6f7700-0000-4000-8000-000000000100";
constexpr const char* kHighCid = "68696700-0000-4000-8000-000000000150";
constexpr const char* kEndingCid = "656e6400-0000-4000-8000-000000000180";
constexpr const char* kSyncCid = "73796e00-0000-4000-8000-000000000001";
constexpr const char* kOlaCid = "4f4c4100-0000-4000-8000-000000000001";

struct Line {
    Clock::time_point at;  // when the test read it
    nlohmann::json json;
};

// The output of a running sacn-watch, read as it grows.
class Watch {
public:
    Watch(const NetNamespace& ns, const std::string& interface, const std::string& universes, int seconds,
          const std::string& dir)
        : path_(dir + "/watch.out") {
        process_ = ns.spawn({kWatch, "--interface", interface, "--universes", universes, "--seconds",
                             std::to_string(seconds), "--log", dir + "/watch.log"},
                            {}, {}, path_);
    }

    // Waits for a line of `universe` read after `since` that satisfies `predicate`.
    std::optional<Line> waitFor(int universe, const std::function<bool(const nlohmann::json&)>& predicate,
                                std::chrono::milliseconds timeout, Clock::time_point since = {}) {
        const auto deadline = Clock::now() + timeout;
        size_t index = 0;
        do {
            poll();
            for (; index < lines_.size(); ++index) {
                const Line& line = lines_[index];
                if (line.at >= since && line.json.value("universe", -1) == universe && predicate(line.json))
                    return line;
            }
            std::this_thread::sleep_for(20ms);
        } while (Clock::now() < deadline);
        return std::nullopt;
    }
    // Every line of `universe` read so far.
    std::vector<Line> lines(int universe) {
        poll();
        std::vector<Line> result;
        for (const Line& line : lines_)
            if (line.json.value("universe", -1) == universe) result.push_back(line);
        return result;
    }
    std::string text() {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void poll() {
        std::ifstream in(path_);
        in.seekg(std::streamoff(consumed_));
        std::string chunk((std::istreambuf_iterator<char>(in)), {});
        const auto now = Clock::now();
        size_t start = 0;
        for (size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
            const auto json = nlohmann::json::parse(chunk.substr(start, end - start), nullptr, false);
            if (!json.is_discarded()) lines_.push_back({now, json});
        }
        consumed_ += start;
    }

    std::string path_;
    Process process_;
    size_t consumed_ = 0;
    std::vector<Line> lines_;
};

// The first slot value of a line, -1 when it shows none.
int firstSlot(const nlohmann::json& line) {
    const auto& first = line.at("first");
    return first.empty() ? -1 : first.at(0).get<int>();
}

auto activeIs(const char* cid, int firstValue) {
    return [cid = std::string(cid), firstValue](const nlohmann::json& line) {
        return line.at("activeCid") == cid && firstSlot(line) == firstValue;
    };
}
auto firstIs(int firstValue) {
    return [firstValue](const nlohmann::json& line) { return firstSlot(line) == firstValue; };
}

// Waits for the program to end by itself; the moment it was seen gone.
Clock::time_point waitForExit(Process& process, int timeoutMs) {
    process.waitFor(timeoutMs);
    return Clock::now();
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

class SacnPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (!std::filesystem::exists(kWatch) || !std::filesystem::exists(kSend))
            FAIL() << "sacn-watch and sacn-send are not built";
        char pattern[] = "/tmp/dmx-peers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        chmod(dir.c_str(), 0777);  // olad runs as nobody
        bed = std::make_unique<NetTestbed>();
        watcher = &bed->addNamespace("w");
        senders = &bed->addNamespace("s");
        veth = bed->connect(*watcher, *senders, 1);
    }
    void TearDown() override {
        // Whatever still runs in the test's namespaces was started by the test (OLA daemons included).
        for (NetNamespace* ns : {watcher, senders}) {
            if (!ns) continue;
            std::istringstream pids(korvtest::runCommand({"ip", "netns", "pids", ns->name()}).output);
            for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
        }
        bed.reset();
        if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir);
    }

    std::unique_ptr<Watch> startWatch(const std::string& universes, int seconds) {
        auto watch = std::make_unique<Watch>(*watcher, veth.interfaceA, universes, seconds, dir);
        // Ready once it prints (its socket is open and the groups joined by then).
        EXPECT_TRUE(watch->waitFor(std::stoi(universes), [](const nlohmann::json&) { return true; }, 5s));
        return watch;
    }
    // sacn-send from the sender namespace, with the common options first.
    std::vector<std::string> send(std::vector<std::string> options) {
        std::vector<std::string> argv{kSend, "--bind", veth.addressB, "--universe", "1"};
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    std::string dir;
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* watcher = nullptr;
    NetNamespace* senders = nullptr;
    VethLink veth;
};

TEST_F(SacnPeers, CraftedSourcesPriorityTimeoutAndStreamTerminated) {
    auto watch = startWatch("1", 30);
    Process low = senders->spawn(send({"--cid", kLowCid, "--name", "low", "--priority", "100", "--values",
                                       "10,11,12,13,14,15", "--frames", "800", "--interval-ms", "25"}));
    Process high = senders->spawn(send({"--cid", kHighCid, "--name", "high", "--priority", "150", "--values",
                                        "150,151,152,153,154,155", "--frames", "100", "--interval-ms", "25"}));
    const auto highSeen = watch->waitFor(1, activeIs(kHighCid, 150), 5s);
    ASSERT_TRUE(highSeen) << watch->text();
    EXPECT_EQ(highSeen->json.at("slots"), 6);
    const auto highStopped = waitForExit(high, 10000);

    // The lower source takes over once the higher one timed out (2.5 s after its last packet).
    const auto lowSeen = watch->waitFor(1, activeIs(kLowCid, 10), 6s, highStopped);
    ASSERT_TRUE(lowSeen) << watch->text();
    const double takeover = secondsBetween(highStopped, lowSeen->at);
    EXPECT_GE(takeover, 2.3) << watch->text();
    EXPECT_LE(takeover, 4.2) << watch->text();

    // A source that ends its stream drops at once.
    Process ending = senders->spawn(send({"--cid", kEndingCid, "--name", "ending", "--priority", "180", "--values",
                                          "180,181,182,183,184,185", "--frames", "60", "--interval-ms", "25",
                                          "--terminate"}));
    ASSERT_TRUE(watch->waitFor(1, activeIs(kEndingCid, 180), 5s)) << watch->text();
    const auto ended = waitForExit(ending, 10000);
    const auto back = watch->waitFor(1, activeIs(kLowCid, 10), 3s, ended);
    ASSERT_TRUE(back) << watch->text();
    EXPECT_LE(secondsBetween(ended, back->at), 1.5) << watch->text();
}

TEST_F(SacnPeers, CraftedSyncHoldsOutputUntilTheSyncPacket) {
    auto watch = startWatch("1", 40);
    auto run = [&](std::vector<std::string> options) {
        std::vector<std::string> argv = send({"--cid", kSyncCid, "--name", "sync", "--sync-address", "7962"});
        argv.insert(argv.end(), options.begin(), options.end());
        senders->spawn(argv).waitFor(20000);
    };
    // Synchronised: every frame followed by a sync packet.
    run({"--values", "1,1,1,1,1,1", "--frames", "80", "--send-sync"});
    ASSERT_TRUE(watch->waitFor(1, [](const auto& line) { return firstIs(1)(line) && line.at("sync") == true; }, 3s))
        << watch->text();

    // New data without a sync is held ...
    run({"--sequence", "80", "--values", "2,2,2,2,2,2", "--frames", "60"});
    const auto released = Clock::now();
    for (const Line& line : watch->lines(1)) EXPECT_NE(firstSlot(line.json), 2) << line.json.dump();
    // ... until the sync packet.
    run({"--sequence", "140", "--sync-only", "--frames", "1"});
    ASSERT_TRUE(watch->waitFor(1, firstIs(2), 3s, released)) << watch->text();

    // Syncs stop for 3.5 s: the data stays held, then Force_Synchronization applies it at once.
    run({"--sequence", "141", "--values", "3,3,3,3,3,3", "--frames", "140"});
    for (const Line& line : watch->lines(1)) EXPECT_NE(firstSlot(line.json), 3) << line.json.dump();
    const auto forced = Clock::now();
    run({"--sequence", "25", "--values", "4,4,4,4,4,4", "--frames", "20", "--options", "0x20"});
    ASSERT_TRUE(watch->waitFor(1, [](const auto& line) { return firstIs(4)(line) && line.at("sync") == false; }, 3s,
                               forced))
        << watch->text();
}

TEST_F(SacnPeers, OladOutputWinsByPriorityTimesOutAndTerminatesOnUnpatch) {
    if (const std::string reason = korvtest::missingProgram({"olad", "ola_streaming_client", "setsid"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    for (const char* plugin : {"artnet", "dummy", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst", "opendmx",
                               "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi",
                               "stageprofi", "uartdmx", "usbdmx", "usbserial"})
        std::ofstream(dir + "/ola-" + plugin + ".conf") << "enabled = false\n";
    std::ofstream(dir + "/ola-e131.conf") << "enabled = true\nip = " << veth.addressB << "\ncid = " << kOlaCid
                                          << "\ninput_ports = 0\noutput_ports = 1\nprepend_hostname = false\n"
                                             "revision = 0.46\nignore_preview = true\ndscp = 0\n"
                                             "draft_discovery = false\n";
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(chown(entry.path().c_str(), 65534, 65534), 0);
    Process olad = senders->spawn({"olad", "-c", dir, "--no-http", "--no-register-with-dns-sd", "-l", "3"}, "nobody", {},
                                  dir + "/olad.log");
    auto ola = [&](std::vector<std::string> argv) {
        Process tool = senders->spawn(argv, "nobody", {}, dir + "/ola-tools.log");
        return tool.waitFor(10000).value_or(-1);
    };
    // OLA's clients start an olad of their own when none answers: ask nothing before olad listens.
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
        listening = senders->exec({"ss", "-ltn"}).output.find("127.0.0.1:9010") != std::string::npos;
        if (!listening) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listening) << "olad did not come up";
    ASSERT_EQ(ola({"ola_patch", "-d", "1", "-p", "0", "-u", "1"}), 0);
    ASSERT_EQ(ola({"ola_set_priority", "-d", "1", "-p", "0", "-o", "150"}), 0);

    auto watch = startWatch("1", 40);
    Process low = senders->spawn(send({"--cid", kLowCid, "--name", "low", "--priority", "100", "--values",
                                       "10,11,12,13,14,15", "--frames", "1400", "--interval-ms", "25"}));
    // olad does not repeat data by itself: keep feeding it, from a process group of its own.
    auto feed = [&] {
        return senders->spawn({"setsid", "sh", "-c",
                               "while :; do echo 100,101,102,103,104,105; sleep 0.04; done | "
                               "exec ola_streaming_client -u 1 --priority 150"},
                              "nobody", {}, dir + "/feeder.log");
    };
    auto stopFeed = [](Process& feeder) {
        ::kill(-feeder.pid(), SIGTERM);
        return waitForExit(feeder, 5000);
    };

    Process feeder = feed();
    ASSERT_TRUE(watch->waitFor(1, activeIs(kOlaCid, 100), 6s)) << watch->text();
    // The lower source is refused while the higher one sends.
    const auto fed = watch->lines(1).back().json;
    ASSERT_EQ(fed.at("sources").size(), 1u) << fed.dump();
    EXPECT_EQ(fed.at("sources").at(0).at("name"), "OLA Server");
    EXPECT_EQ(fed.at("sources").at(0).at("priority"), 150);

    // olad falls silent: the lower source takes over after the source timeout.
    const auto silent = stopFeed(feeder);
    const auto lowSeen = watch->waitFor(1, activeIs(kLowCid, 10), 6s, silent);
    ASSERT_TRUE(lowSeen) << watch->text();
    EXPECT_GE(secondsBetween(silent, lowSeen->at), 2.0) << watch->text();

    // Back again, then unpatched: olad ends its stream and the lower source takes over at once.
    feeder = feed();
    ASSERT_TRUE(watch->waitFor(1, activeIs(kOlaCid, 100), 6s, lowSeen->at)) << watch->text();
    const auto unpatched = Clock::now();
    ASSERT_EQ(ola({"ola_patch", "-d", "1", "-p", "0", "-u", "1", "--unpatch"}), 0);
    const auto terminated = watch->waitFor(1, activeIs(kLowCid, 10), 3s, unpatched);
    ASSERT_TRUE(terminated) << watch->text();
    EXPECT_LE(secondsBetween(unpatched, terminated->at), 1.5) << watch->text();
    stopFeed(feeder);
}

TEST_F(SacnPeers, NpmSacnHigherPriorityWinsThenTheLowerTakesOver) {
    const std::string script = std::string(KORV_SOURCE_DIR) + "/tests/dmx/node/sacn_two_sources.js";
    if (!std::filesystem::exists(std::string(KORV_SOURCE_DIR) + "/tests/dmx/node/node_modules/sacn"))
        KORV_NEEDS_PEER("npm package sacn is not installed (scripts/install-deps)");
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    auto watch = startWatch("1", 30);
    const std::string highStopMarker = dir + "/npm.out";
    Process node = senders->spawn({"node", script, veth.addressB, "1", "3", "10"}, {}, {}, highStopMarker);
    const auto high = watch->waitFor(1, activeIs("6e706d00-0000-4000-8000-000000000150", 150), 6s);
    ASSERT_TRUE(high) << watch->text();
    ASSERT_EQ(high->json.at("sources").size(), 1u) << high->json.dump();  // the lower one is refused
    EXPECT_EQ(high->json.at("sources").at(0).at("name"), "npm high");
    EXPECT_EQ(high->json.at("sources").at(0).at("priority"), 150);
    EXPECT_EQ(high->json.at("slots"), 512);

    // Wait for the high source to stop, then for the takeover after the source timeout.
    Clock::time_point stopped{};
    for (int i = 0; i < 200 && stopped == Clock::time_point{}; ++i) {
        std::ifstream in(highStopMarker);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("high stopped") != std::string::npos) stopped = Clock::now();
        else std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(stopped, Clock::time_point{});
    const auto low = watch->waitFor(1, activeIs("6e706d00-0000-4000-8000-000000000010", 10), 6s, stopped);
    ASSERT_TRUE(low) << watch->text();
    const double takeover = secondsBetween(stopped, low->at);
    EXPECT_GE(takeover, 2.2) << watch->text();
    EXPECT_LE(takeover, 4.2) << watch->text();
}

}  // namespace

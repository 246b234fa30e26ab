// sACN against real senders in a peer network namespace, watched through sacn-watch (our receive stack in
// its own process): crafted packets (priorities, timeouts, Stream_Terminated, sync, Force_Synchronization),
// olad's E1.31 plugin and the npm package `sacn`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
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

// The receiver holds a source this long after its last packet (E1.31 network data loss).
constexpr auto kSourceTimeout = 2500ms;

struct Line {
    Clock::time_point at;  // when sacn-watch made it (its own stamp on the shared monotonic clock)
    nlohmann::json json;
};

// The output of a running sacn-watch, read as it grows.
class Watch {
public:
    Watch(const NetNamespace& ns, const std::string& interface, const std::string& universes, int seconds,
          const std::string& dir)
        : path_(dir + "/watch.out") {
        process_ = ns.spawn({kWatch, "--interface", interface, "--universes", universes, "--seconds",
                             std::to_string(seconds), "--print-ms", "100", "--log", dir + "/watch.log"},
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
        size_t start = 0;
        for (size_t end; (end = chunk.find('\n', start)) != std::string::npos; start = end + 1) {
            const auto json = nlohmann::json::parse(chunk.substr(start, end - start), nullptr, false);
            if (!json.is_discarded())
                lines_.push_back({Clock::time_point(std::chrono::milliseconds(json.value("atMs", int64_t{0}))), json});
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

// The phase starts a sacn-send wrote to `output` (its own stamps).
std::vector<Clock::time_point> phaseStartsOf(const std::string& output) {
    std::vector<Clock::time_point> starts;
    std::istringstream lines(korvtest::readText(output));
    for (std::string line; std::getline(lines, line);) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.contains("startMs"))
            starts.emplace_back(std::chrono::milliseconds(json.value("startMs", int64_t{0})));
    }
    return starts;
}

// Waits for a sacn-send that writes to `output` to end; when its last packet left (its own stamp).
Clock::time_point lastSendOf(Process& sender, const std::string& output) {
    sender.waitFor(30000);
    const auto text = korvtest::readText(output);
    const auto at = text.rfind("{\"lastSendMs\":");
    const auto json = nlohmann::json::parse(at == std::string::npos ? std::string() : text.substr(at), nullptr, false);
    EXPECT_TRUE(json.is_object()) << output << ": " << text;
    return Clock::time_point(std::chrono::milliseconds(json.is_object() ? json.value("lastSendMs", int64_t{0}) : 0));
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
        EXPECT_TRUE(watch->waitFor(std::stoi(universes), [](const nlohmann::json&) { return true; }, 20s));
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
                                       "10,11,12,13,14,15", "--frames", "1200", "--interval-ms", "25"}));
    Process high = senders->spawn(send({"--cid", kHighCid, "--name", "high", "--priority", "150", "--values",
                                        "150,151,152,153,154,155", "--frames", "100", "--interval-ms", "25"}),
                                  {}, {}, dir + "/high.out");
    const auto highSeen = watch->waitFor(1, activeIs(kHighCid, 150), 10s);
    ASSERT_TRUE(highSeen) << watch->text();
    EXPECT_EQ(highSeen->json.at("slots"), 6);
    const auto highStopped = lastSendOf(high, dir + "/high.out");

    // The lower source takes over once the higher one timed out (2.5 s after its last packet).
    const auto lowSeen = watch->waitFor(1, activeIs(kLowCid, 10), korvtest::endsByDeadline(kSourceTimeout), highStopped);
    ASSERT_TRUE(lowSeen) << watch->text();
    EXPECT_GE(lowSeen->at - highStopped, kSourceTimeout - 100ms) << watch->text();

    // A source that ends its stream drops at once: before a time-out could have ended it.
    Process ending = senders->spawn(send({"--cid", kEndingCid, "--name", "ending", "--priority", "180", "--values",
                                          "180,181,182,183,184,185", "--frames", "60", "--interval-ms", "25",
                                          "--terminate"}),
                                    {}, {}, dir + "/ending.out");
    ASSERT_TRUE(watch->waitFor(1, activeIs(kEndingCid, 180), 10s)) << watch->text();
    const auto ended = lastSendOf(ending, dir + "/ending.out");
    const auto back = watch->waitFor(1, activeIs(kLowCid, 10), 10s, ended);
    ASSERT_TRUE(back) << watch->text();
    EXPECT_LT(back->at - ended, kSourceTimeout) << watch->text();
}

TEST_F(SacnPeers, CraftedSyncHoldsOutputUntilTheSyncPacket) {
    auto watch = startWatch("1", 40);
    // One sender, phase after phase without a gap (the source never times out in between); each phase's
    // start is stamped, and the watch's lines are read against those stamps.
    const std::string output = dir + "/sync.out";
    Process sender = senders->spawn(
        send({"--cid", kSyncCid, "--name", "sync", "--sync-address", "7962",
              // 0. Synchronised: every frame followed by a sync packet.
              "--values", "1,1,1,1,1,1", "--frames", "80", "--send-sync", "--next",
              // 1. New data without a sync is held ...
              "--values", "2,2,2,2,2,2", "--frames", "60", "--next",
              // 2. ... until the sync packet.
              "--sync-only", "--frames", "1", "--next",
              // 3. Syncs stop for 3.5 s: the data stays held ...
              "--values", "3,3,3,3,3,3", "--frames", "140", "--next",
              // 4. ... until Force_Synchronization applies it at once.
              "--values", "4,4,4,4,4,4", "--frames", "20", "--options", "0x20"}),
        {}, {}, output);
    lastSendOf(sender, output);
    const std::vector<Clock::time_point> phase = phaseStartsOf(output);
    ASSERT_EQ(phase.size(), 5u) << korvtest::readText(output);
    ASSERT_TRUE(watch->waitFor(1, [](const auto& line) { return firstIs(4)(line) && line.at("sync") == false; }, 10s,
                               phase[4]))
        << watch->text();

    const auto lines = watch->lines(1);
    const auto seen = [&](int value, Clock::time_point from, Clock::time_point to, auto predicate) {
        return std::any_of(lines.begin(), lines.end(), [&](const Line& line) {
            return line.at >= from && line.at < to && firstIs(value)(line.json) && predicate(line.json);
        });
    };
    const auto any = [](const nlohmann::json&) { return true; };
    EXPECT_TRUE(seen(1, phase[0], phase[1], [](const auto& line) { return line.at("sync") == true; })) << watch->text();
    EXPECT_FALSE(seen(2, phase[1], phase[2], any)) << "applied without a sync packet:\n" << watch->text();
    EXPECT_TRUE(seen(2, phase[2], phase[4], any)) << "not applied at the sync packet:\n" << watch->text();
    EXPECT_FALSE(seen(3, phase[3], phase[4], any)) << "applied once the syncs stopped:\n" << watch->text();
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
    ASSERT_TRUE(korvtest::waitFor(
        [&] { return senders->exec({"ss", "-ltn"}).output.find("127.0.0.1:9010") != std::string::npos; }, 30s))
        << "olad did not come up";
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
    // The moment before the feed stops: olad's last packet comes after it.
    auto stopFeed = [](Process& feeder) {
        const auto stopping = Clock::now();
        ::kill(-feeder.pid(), SIGTERM);
        waitForExit(feeder, 5000);
        return stopping;
    };

    Process feeder = feed();
    ASSERT_TRUE(watch->waitFor(1, activeIs(kOlaCid, 100), 10s)) << watch->text();
    // The lower source is refused while the higher one sends.
    const auto fed = watch->lines(1).back().json;
    ASSERT_EQ(fed.at("sources").size(), 1u) << fed.dump();
    EXPECT_EQ(fed.at("sources").at(0).at("name"), "OLA Server");
    EXPECT_EQ(fed.at("sources").at(0).at("priority"), 150);

    // olad falls silent: the lower source takes over after the source timeout.
    const auto silent = stopFeed(feeder);
    const auto lowSeen = watch->waitFor(1, activeIs(kLowCid, 10), korvtest::endsByDeadline(kSourceTimeout), silent);
    ASSERT_TRUE(lowSeen) << watch->text();
    EXPECT_GE(lowSeen->at - silent, kSourceTimeout - 500ms) << watch->text();

    // Back again, then unpatched: olad ends its stream and the lower source takes over at once, before a
    // time-out could have ended it.
    feeder = feed();
    ASSERT_TRUE(watch->waitFor(1, activeIs(kOlaCid, 100), 10s, lowSeen->at)) << watch->text();
    ASSERT_EQ(ola({"ola_patch", "-d", "1", "-p", "0", "-u", "1", "--unpatch"}), 0);
    const auto unpatched = Clock::now();
    const auto terminated = watch->waitFor(1, activeIs(kLowCid, 10), 10s, unpatched);
    ASSERT_TRUE(terminated) << watch->text();
    EXPECT_LT(terminated->at - unpatched, kSourceTimeout) << watch->text();
    stopFeed(feeder);
}

// The npm sources' script and its source specification "CID_HEX:NAME:PRIORITY:FIRST:START_S:STOP_S".
const std::string kNpmSources = std::string(KORV_SOURCE_DIR) + "/tests/dmx/node/sacn_sources.js";
std::string npmSource(const char* cidHex, const char* name, int priority, int first, int startS, int stopS) {
    return std::string(cidHex) + ":" + name + ":" + std::to_string(priority) + ":" + std::to_string(first) + ":" +
           std::to_string(startS) + ":" + std::to_string(stopS);
}
// The moment the script stamped after `marker` ("npm high stopped "), once it is there.
std::optional<Clock::time_point> npmStamp(const std::string& output, const std::string& marker) {
    std::optional<Clock::time_point> at;
    korvtest::waitFor(
        [&] {
            const std::string text = korvtest::readText(output);
            const auto found = text.find(marker);
            if (found == std::string::npos) return false;
            at = Clock::time_point(std::chrono::milliseconds(std::stoll(text.substr(found + marker.size()))));
            return true;
        },
        20s);
    return at;
}

TEST_F(SacnPeers, NpmSacnHigherPriorityWinsThenTheLowerTakesOver) {
    if (!std::filesystem::exists(std::string(KORV_SOURCE_DIR) + "/tests/dmx/node/node_modules/sacn"))
        KORV_NEEDS_PEER("npm package sacn is not installed (scripts/install-deps)");
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    auto watch = startWatch("1", 30);
    const std::string highStopMarker = dir + "/npm.out";
    Process node = senders->spawn({"node", kNpmSources, veth.addressB, "1", "10",
                                   npmSource("6e706d00000040008000000000000010", "npm low", 100, 10, 0, 0),
                                   npmSource("6e706d00000040008000000000000150", "npm high", 150, 150, 0, 3)},
                                  {}, {}, highStopMarker);
    const auto high = watch->waitFor(1, activeIs("6e706d00-0000-4000-8000-000000000150", 150), 10s);
    ASSERT_TRUE(high) << watch->text();
    ASSERT_EQ(high->json.at("sources").size(), 1u) << high->json.dump();  // the lower one is refused
    EXPECT_EQ(high->json.at("sources").at(0).at("name"), "npm high");
    EXPECT_EQ(high->json.at("sources").at(0).at("priority"), 150);
    EXPECT_EQ(high->json.at("slots"), 512);

    // Wait for the high source to stop (the script's stamp), then for the takeover after the source timeout.
    const auto highStopped = npmStamp(highStopMarker, "npm high stopped ");
    ASSERT_TRUE(highStopped) << korvtest::readText(highStopMarker);
    const Clock::time_point stopped = *highStopped;
    const auto low = watch->waitFor(1, activeIs("6e706d00-0000-4000-8000-000000000010", 10),
                                    korvtest::endsByDeadline(kSourceTimeout), stopped);
    ASSERT_TRUE(low) << watch->text();
    // The npm sender's last packet left up to a refresh period (40 ms, more on a busy machine) before its stamp.
    EXPECT_GE(low->at - stopped, kSourceTimeout - 500ms) << watch->text();
}

// Two priority-100 sources hold both of the receiver's slots; a priority-150 source joins while they go
// on sending: its data is the universe's at once (E1.31: the highest priority wins), and the two lower
// sources are no longer held.
TEST_F(SacnPeers, NpmSacnHigherPriorityTakesOverTwoHeldSources) {
    if (!std::filesystem::exists(std::string(KORV_SOURCE_DIR) + "/tests/dmx/node/node_modules/sacn"))
        KORV_NEEDS_PEER("npm package sacn is not installed (scripts/install-deps)");
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    auto watch = startWatch("7", 30);
    const std::string output = dir + "/npm.out";
    Process node = senders->spawn({"node", kNpmSources, veth.addressB, "7", "9",
                                   npmSource("6e706d00000040008000000000000101", "npm first", 100, 10, 0, 0),
                                   npmSource("6e706d00000040008000000000000102", "npm second", 100, 40, 0, 0),
                                   npmSource("6e706d00000040008000000000000150", "npm third", 150, 150, 3, 0)},
                                  {}, {}, output);
    const auto held = watch->waitFor(7, [](const nlohmann::json& line) { return line.at("sources").size() == 2; }, 10s);
    ASSERT_TRUE(held) << watch->text();
    EXPECT_EQ(held->json.at("activeCid"), "6e706d00-0000-4000-8000-000000000101") << held->json.dump();
    const auto joined = npmStamp(output, "npm third started ");
    ASSERT_TRUE(joined) << korvtest::readText(output);
    // The lower sources send until the end: without the takeover the third is never shown.
    const auto third = watch->waitFor(7, activeIs("6e706d00-0000-4000-8000-000000000150", 150), 5s, *joined);
    ASSERT_TRUE(third) << watch->text();
    EXPECT_EQ(third->json.at("sources").size(), 1u) << third->json.dump();
    EXPECT_EQ(third->json.at("sources").at(0).at("priority"), 150);
    node.waitFor(20000);
}

}  // namespace

// The live DMX monitor end to end: http-harness runs the production controller on a veth link with the
// monitor over it; sacn-send sends sACN from a peer namespace; a WebSocket client (npm ws) subscribes to
// the universe topics; tshark reads the same packets off the link and sqlite3 the slot history the
// monitor wrote.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/Capture.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::VethLink;

const std::string kToolDir = std::string(KORV_BINARY_DIR) + "/tests/tools";
const std::string kMonitorHarness = kToolDir + "/http-harness";
const std::string kSend = kToolDir + "/sacn-send";
const std::string kNodeDir = std::string(KORV_SOURCE_DIR) + "/tests/web/node";

class DmxMonitorPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (const std::string reason = korvtest::missingProgram({"node", "tshark", "dumpcap", "sqlite3"});
            !reason.empty())
            KORV_NEEDS_PEER(reason);
        if (!std::filesystem::exists(kNodeDir + "/node_modules/ws"))
            KORV_NEEDS_PEER("the npm ws package is missing: run scripts/install-deps");
        if (!std::filesystem::exists(kMonitorHarness) || !std::filesystem::exists(kSend))
            FAIL() << "http-harness and sacn-send are not built";
        char pattern[] = "/tmp/dmx-monitor-peers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        chmod(dir.c_str(), 0777);
        bed = std::make_unique<NetTestbed>();
        korv = &bed->addNamespace("k");
        peer = &bed->addNamespace("p");
        veth = bed->connect(*korv, *peer, 1);
    }
    void TearDown() override {
        for (NetNamespace* ns : {korv, peer}) {
            if (!ns) continue;
            std::istringstream pids(korvtest::runCommand({"ip", "netns", "pids", ns->name()}).output);
            for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
        }
        bed.reset();
        if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir);
        if (HasFailure()) std::cout << "kept: " << dir << std::endl;
    }

    // Starts the harness with the monitor on the korv side's link; its port once it serves.
    int startHarness(const std::string& scope) {
        std::ofstream(dir + "/scope") << scope;
        harness = korv->spawn({kMonitorHarness, "--port", "0", "--controller-interface", veth.interfaceA, "--history-db",
                               dir + "/history.db", "--rig-id", "rig-43", "--history-stable-ms", "1000",
                               "--scope-file", dir + "/scope", "--log-file", dir + "/harness.log"},
                              {}, {}, dir + "/harness.out");
        int port = 0;
        korvtest::waitFor(
            [&] {
                std::istringstream lines(korvtest::readText(dir + "/harness.out"));
                for (std::string line; std::getline(lines, line);)
                    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) port = std::stoi(line);
                return port != 0;
            },
            15s);
        return port;
    }
    // The WebSocket client, started now; its summary is read by `clientResult`. The steps may print marks
    // and echo messages (`clientSaw` waits for them) and wait for `release` before they go on.
    Process startClient(int port, const json& steps) {
        return korv->spawn({"node", kNodeDir + "/ws_script.js", "ws://127.0.0.1:" + std::to_string(port) + "/ws",
                            steps.dump(), "120000"},
                           {}, {}, dir + "/client.out");
    }
    // True once a line of the client's output holds every one of `needles`.
    bool clientSaw(const std::vector<std::string>& needles, int count = 1) {
        return korvtest::waitFor(
            [&] {
                std::istringstream lines(korvtest::readText(dir + "/client.out"));
                int found = 0;
                for (std::string line; std::getline(lines, line);)
                    found += std::all_of(needles.begin(), needles.end(),
                                         [&](const std::string& n) { return line.find(n) != std::string::npos; });
                return found >= count;
            },
            60s, 20ms);
    }
    // The step that waits for `release`, and the release.
    json awaitRelease() const { return json{{"waitFile", dir + "/release"}, {"ms", 120000}}; }
    void release() const { std::ofstream(dir + "/release") << "go"; }
    json clientResult(Process& client) {
        client.waitFor(130000);
        const std::string text = korvtest::readText(dir + "/client.out");
        const auto start = text.find("{\"clients\"");
        if (start == std::string::npos) return json();
        return json::parse(text.substr(start), nullptr, false);
    }
    Process send(std::vector<std::string> options) {
        std::vector<std::string> argv{kSend, "--bind", veth.addressB};
        argv.insert(argv.end(), options.begin(), options.end());
        return peer->spawn(argv, {}, {}, dir + "/send.out");
    }

    std::string dir;
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* korv = nullptr;
    NetNamespace* peer = nullptr;
    VethLink veth;
    Process harness;
};

json subscribe(int client, const std::string& topic, const std::string& id) {
    return json{{"c", client}, {"send", json{{"type", "subscribe"}, {"op", topic}, {"id", id}}.dump()}};
}

// The parsed messages of one client for one topic.
std::vector<json> messagesFor(const json& summary, int client, const std::string& op) {
    std::vector<json> out;
    for (const auto& text : summary["clients"][client]["messages"]) {
        const json message = json::parse(text.get<std::string>(), nullptr, false);
        if (message.is_object() && message.value("op", "") == op) out.push_back(message);
    }
    return out;
}

TEST_F(DmxMonitorPeers, SacnFramesStatisticsStaleHistoryScopeAndArtNetLimit) {
    const int port = startHarness("1 2 3 4 5 6 7 8 11 12 13 14");
    ASSERT_NE(port, 0) << korvtest::readText(dir + "/harness.out");
    Process capture = korvtest::startCapture(*korv, veth.interfaceA, dir + "/link.pcapng", dir + "/dumpcap.out");

    // Client 0 watches sACN 1 (fed below) and 2 (taken out of scope below); client 1 subscribes to eight
    // Art-Net universes, more than its share of the controller's seven monitor ports; client 2, from
    // another address, to four more, one more than the ports left; client 3, a second WebSocket from
    // client 1's address, to one more, and is refused for the share client 1 holds.
    json steps = json::array({json{{"c", 0}, {"open", true}}, json{{"echo", true}},
                              subscribe(0, "network/dmx-universe/sacn/1", "s1"),
                              subscribe(0, "network/dmx-universe/sacn/2", "s2"),
                              json{{"c", 0}, {"await", 4}, {"ms", 30000}}, json{{"c", 1}, {"open", true}}});
    for (int u = 1; u <= 8; ++u) steps.push_back(subscribe(1, "network/dmx-universe/artnet/" + std::to_string(u), "a" + std::to_string(u)));
    steps.push_back(json{{"c", 1}, {"await", 12}, {"ms", 30000}});
    steps.push_back(json{{"c", 2}, {"open", true}, {"from", "127.0.0.2"}});
    for (int u = 11; u <= 14; ++u) steps.push_back(subscribe(2, "network/dmx-universe/artnet/" + std::to_string(u), "b" + std::to_string(u)));
    steps.push_back(json{{"c", 2}, {"await", 7}, {"ms", 30000}});
    steps.push_back(json{{"c", 3}, {"open", true}, {"from", "127.0.0.1"}});
    steps.push_back(subscribe(3, "network/dmx-universe/artnet/5", "c5"));
    steps.push_back(json{{"c", 3}, {"await", 1}, {"ms", 30000}});
    steps.push_back(json{{"mark", "subscribed"}});
    steps.push_back(awaitRelease());
    for (int c = 0; c < 4; ++c) steps.push_back(json{{"c", c}, {"close", true}});
    Process client = startClient(port, steps);

    // Subscribed, and the first events went out before any data.
    ASSERT_TRUE(clientSaw({"mark subscribed"})) << korvtest::readText(dir + "/client.out");
    // 2 s of changing data at 40 Hz, 24 slots, slot 0 counting the frames.
    send({"--universe", "1", "--slots", "24", "--values", "0,20,30,40", "--count-first", "--frames", "80",
          "--interval-ms", "25"})
        .waitFor(30000);
    std::ofstream(dir + "/scope") << "1 3 4 5 6 7 8 11 12 13 14"; // universe 2 leaves the scope
    // The source stops: one stale event after the sACN timeout (2.5 s), the second of the topic.
    EXPECT_TRUE(clientSaw({"message 0 ", "\"op\":\"network/dmx-universe/sacn/1\"", "\"stale\":true"}, 2));
    // Held levels for 2.5 s: one frame event, then none while nothing changes. The client leaves before
    // the next stale event.
    send({"--universe", "1", "--slots", "24", "--values", "9,20,30,40", "--frames", "100", "--interval-ms", "25"})
        .waitFor(30000);
    release();
    const json summary = clientResult(client);
    korvtest::stopCapture(capture, dir + "/link.pcapng");
    ASSERT_TRUE(summary.is_object()) << korvtest::readText(dir + "/client.out");

    // --- sACN universe 1
    const auto events = messagesFor(summary, 0, "network/dmx-universe/sacn/1");
    ASSERT_GE(events.size(), 4u) << summary.dump();
    EXPECT_EQ(events[0]["payload"], json({{"ack", "subscribe"}}));
    const json& first = events[1]["payload"];
    EXPECT_EQ(events[1]["type"], "event");
    EXPECT_TRUE(first["stale"].get<bool>()) << first.dump();
    EXPECT_EQ(first["length"], 0);
    EXPECT_EQ(first["slots"], json(std::vector<int>(512, 0)));
    EXPECT_TRUE(first["stats"].is_null());

    // The changing burst: at most one event per 100 ms pass, carrying the sent values and 24 slots.
    size_t changing = 0, staleEvents = 0, held = 0;
    bool sawStale = false;
    json lastChanging;
    for (size_t i = 2; i < events.size(); ++i) {
        const json& p = events[i]["payload"];
        if (p["stale"].get<bool>()) {
            ++staleEvents;
            sawStale = true;
            continue;
        }
        if (!sawStale) {
            ++changing;
            lastChanging = p;
            EXPECT_EQ(p["length"], 24);
            EXPECT_EQ(p["slots"][1], 20);
            EXPECT_EQ(p["slots"][3], 40);
            EXPECT_EQ(p["slots"][24], 0);
        } else {
            ++held;
            EXPECT_EQ(p["slots"][0], 9) << "the next frame clears the stale mark";
        }
    }
    EXPECT_GE(changing, 10u);
    EXPECT_LE(changing, 22u) << "2 s of 40 Hz data: at most one event per pass";
    EXPECT_EQ(staleEvents, 1u);
    EXPECT_GE(held, 1u);
    EXPECT_LE(held, 2u) << "held levels: nothing after the first frame event";
    ASSERT_TRUE(lastChanging.is_object());
    const json& stats = lastChanging["stats"];
    EXPECT_GE(stats["packetCount"].get<int>(), 60) << stats.dump();
    EXPECT_NEAR(stats["framerate"].get<double>(), 40.0, 8.0) << stats.dump();
    EXPECT_NEAR(stats["meanIntervalMs"].get<double>(), 25.0, 6.0) << stats.dump();

    // tshark sees the same universe and slot count (24 slots and the start code).
    const auto tshark = korvtest::runCommand({"tshark", "-r", dir + "/link.pcapng", "--enable-heuristic", "acn", "-o",
                                              "acn.dmx_enable:TRUE", "-Y", "acn.dmx.universe == 1", "-T", "fields",
                                              "-e", "acn.dmx.count"});
    std::istringstream counts(tshark.output);
    std::set<std::string> seen;
    for (std::string line; std::getline(counts, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) seen.insert(line);
    EXPECT_EQ(seen, std::set<std::string>{"25"}) << tshark.output;

    // --- Scope: universe 2 was pushed FORBIDDEN and unsubscribed.
    const auto second = messagesFor(summary, 0, "network/dmx-universe/sacn/2");
    ASSERT_GE(second.size(), 3u) << summary.dump();
    EXPECT_EQ(second.back()["type"], "error");
    EXPECT_EQ(second.back()["payload"]["code"], "FORBIDDEN");

    // --- Art-Net: seven monitor ports, at most four to one client; each refusal says which bound it met.
    const auto firstOf = [&](int c, int u) {
        const auto messages = messagesFor(summary, c, "network/dmx-universe/artnet/" + std::to_string(u));
        return messages.empty() ? json() : messages[0];
    };
    for (const auto& [c, u] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 11}, {2, 12}, {2, 13}})
        EXPECT_EQ(firstOf(c, u)["payload"], json({{"ack", "subscribe"}})) << c << " " << u << summary.dump();
    for (int u = 5; u <= 8; ++u) {
        EXPECT_EQ(firstOf(1, u)["type"], "error") << summary.dump();
        EXPECT_EQ(firstOf(1, u)["payload"]["code"], "CAPACITY_LIMIT") << summary.dump();
        EXPECT_EQ(firstOf(1, u)["payload"]["message"], "A client may monitor at most 4 Art-Net universes at a time");
    }
    EXPECT_EQ(firstOf(2, 14)["payload"]["code"], "CAPACITY_LIMIT") << summary.dump();
    EXPECT_EQ(firstOf(2, 14)["payload"]["message"], "All 7 Art-Net monitor inputs are in use") << summary.dump();
    EXPECT_EQ(firstOf(3, 5)["payload"]["message"], "A client may monitor at most 4 Art-Net universes at a time")
        << summary.dump();

    // --- History: the held burst (2.5 s, hold time 1 s) gives one row per slot; slot 0 counted the frames
    // of the first burst, so its only row is the held 9.
    harness.terminate();
    const auto rows = korvtest::runCommand(
        {"sqlite3", dir + "/history.db",
         "SELECT rigId, channel, value, COUNT(*) FROM universe_history WHERE protocol = 'sacn' AND universeId = 1 "
         "AND channel IN (0, 1, 3, 100) GROUP BY rigId, channel, value ORDER BY channel, value"});
    EXPECT_EQ(rows.exitCode, 0) << rows.output;
    EXPECT_EQ(rows.output, "rig-43|0|9|1\nrig-43|1|20|1\nrig-43|3|40|1\nrig-43|100|0|1\n");
}

// A watched sACN universe whose source synchronises on another universe: the server's link joins that
// universe's group while the source is held (its sync packets are multicast there) and leaves it with the
// source; the universe discovery group is joined throughout.
TEST_F(DmxMonitorPeers, SacnSyncUniverseAndUniverseDiscoveryAreJoined) {
    const int port = startHarness("14 15");
    ASSERT_NE(port, 0) << korvtest::readText(dir + "/harness.out");
    const json steps = json::array({json{{"c", 0}, {"open", true}}, subscribe(0, "network/dmx-universe/sacn/14", "s"),
                                    json{{"c", 0}, {"await", 2}, {"ms", 30000}}, json{{"mark", "subscribed"}},
                                    awaitRelease(), json{{"c", 0}, {"close", true}}});
    Process client = startClient(port, steps);
    ASSERT_TRUE(clientSaw({"mark subscribed"})) << korvtest::readText(dir + "/client.out");
    const auto groups = [&] { return korv->exec({"ip", "maddr", "show", "dev", veth.interfaceA}).output; };
    const auto joined = [&](const char* group) { return groups().find(group) != std::string::npos; };
    EXPECT_TRUE(korvtest::waitFor([&] { return joined("239.255.0.14"); }, 10s)) << groups();
    EXPECT_TRUE(joined("239.255.250.214")) << groups();
    EXPECT_FALSE(joined("239.255.0.15")) << groups();

    Process sender = send({"--universe", "14", "--sync-address", "15", "--send-sync", "--values", "5,6,7", "--frames",
                           "200", "--interval-ms", "25"});
    EXPECT_TRUE(korvtest::waitFor([&] { return joined("239.255.0.15"); }, 10s)) << groups();
    sender.waitFor(30000);
    // The source times out 2.5 s after its last packet and its sync universe is left.
    EXPECT_TRUE(korvtest::waitFor([&] { return !joined("239.255.0.15"); }, 20s)) << groups();
    EXPECT_TRUE(joined("239.255.0.14")) << groups();
    release();
    clientResult(client);
}

// olad as the source: an Art-Net output port with Net 1 and Sub-Net 2 (Port-Address 0x123 = 291, above
// 255) and an E1.31 output port, fed by ola_streaming_client. The monitor's frames carry the sent levels
// and the slot count tshark reads off the link.
TEST_F(DmxMonitorPeers, OladArtNetPortAddressAbove255AndSacn) {
    if (const std::string reason = korvtest::OlaPeer::missing({"ola_streaming_client"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    const int port = startHarness("291 5");
    ASSERT_NE(port, 0) << korvtest::readText(dir + "/harness.out");
    korvtest::OlaPeerOptions options;
    options.address = veth.addressB;
    options.net = 1;
    options.subnet = 2;
    options.alwaysBroadcast = true; // olad sends only to nodes it polled, and it does not poll on its own
    options.e131 = "";
    korvtest::OlaPeer ola(*peer, dir, options);
    ASSERT_TRUE(ola.ready()) << ola.log();
    ASSERT_TRUE(ola.patch("ArtNet", 0, 3, false)) << "OLA universe 3 on the Art-Net output port";
    ASSERT_TRUE(ola.patch("E1.31", 0, 5, false)) << "OLA universe 5 on the E1.31 output port";
    Process capture = korvtest::startCapture(*korv, veth.interfaceA, dir + "/ola.pcapng", dir + "/dumpcap.out");

    const json steps = json::array({json{{"c", 0}, {"open", true}}, json{{"echo", true}},
                                    subscribe(0, "network/dmx-universe/artnet/291", "a"),
                                    subscribe(0, "network/dmx-universe/sacn/5", "s"),
                                    json{{"c", 0}, {"await", 4}, {"ms", 30000}}, json{{"mark", "subscribed"}},
                                    awaitRelease(), json{{"c", 0}, {"close", true}}});
    Process client = startClient(port, steps);
    ASSERT_TRUE(clientSaw({"mark subscribed"})) << korvtest::readText(dir + "/client.out");
    for (int n = 0; n < 5; ++n) {
        ola.exec({"ola_streaming_client", "-u", "3", "-d", "11,22,33"});
        ola.exec({"ola_streaming_client", "-u", "5", "-d", "44,55,66,77,88"});
        std::this_thread::sleep_for(200ms); // frames a pass apart
    }
    // Both universes' levels reached the client.
    EXPECT_TRUE(clientSaw({"message 0 ", "\"op\":\"network/dmx-universe/artnet/291\"", "\"slots\":[11,22,33"}));
    EXPECT_TRUE(clientSaw({"message 0 ", "\"op\":\"network/dmx-universe/sacn/5\"", "\"slots\":[44,55,66,77,88"}));
    release();
    const json summary = clientResult(client);
    korvtest::stopCapture(capture, dir + "/ola.pcapng");
    ASSERT_TRUE(summary.is_object()) << korvtest::readText(dir + "/client.out");

    const auto field = [&](const std::string& filter, const std::string& name) {
        std::set<std::string> values;
        std::istringstream lines(korvtest::runCommand({"tshark", "-r", dir + "/ola.pcapng", "--enable-heuristic", "acn",
                                                       "-o", "acn.dmx_enable:TRUE", "-Y", filter, "-T", "fields", "-e",
                                                       name})
                                     .output);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) values.insert(line);
        return values;
    };

    const auto artnet = messagesFor(summary, 0, "network/dmx-universe/artnet/291");
    ASSERT_GE(artnet.size(), 3u) << summary.dump();
    const json& a = artnet.back()["payload"];
    EXPECT_FALSE(a["stale"].get<bool>()) << a.dump();
    EXPECT_EQ(a["universeId"], 291);
    EXPECT_EQ(a["slots"][0], 11);
    EXPECT_EQ(a["slots"][2], 33);
    const auto artnetLengths = field("artnet.output.universe == 291", "artnet.output.length");
    ASSERT_EQ(artnetLengths.size(), 1u) << "olad's ArtDmx to Port-Address 291 on the link";
    EXPECT_EQ(std::to_string(a["length"].get<int>()), *artnetLengths.begin());

    const auto sacn = messagesFor(summary, 0, "network/dmx-universe/sacn/5");
    ASSERT_GE(sacn.size(), 3u) << summary.dump();
    const json& s5 = sacn.back()["payload"];
    EXPECT_EQ(s5["slots"][0], 44);
    EXPECT_EQ(s5["slots"][4], 88);
    const auto sacnCounts = field("acn.dmx.universe == 5", "acn.dmx.count");
    ASSERT_EQ(sacnCounts.size(), 1u);
    EXPECT_EQ(std::to_string(s5["length"].get<int>() + 1), *sacnCounts.begin()) << "the count holds the start code";
}

// g++ names the sanitizer with a macro, clang with a feature test.
#if defined(__SANITIZE_THREAD__)
#define KORV_CHURN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORV_CHURN_UNDER_TSAN 1
#endif
#endif
#if defined(KORV_CHURN_UNDER_TSAN)
constexpr int kChurnSeconds = 60;
#else
constexpr int kChurnSeconds = 10;
#endif

// 16 sACN universes at 44 Hz into the controller while a client subscribes to and unsubscribes from 64
// universe topics over and over (60 s in the ThreadSanitizer build): every request is answered, the
// last one at once, the controller's passes never stall and the harness ends cleanly.
TEST_F(DmxMonitorPeers, NoDeadlockUnderSubscriptionChurn) {
    std::string scope;
    for (int u = 1; u <= 32; ++u) scope += std::to_string(u) + "\n";
    const int port = startHarness(scope);
    ASSERT_NE(port, 0) << korvtest::readText(dir + "/harness.out");
    Process sender = send({"--universes", "1-16", "--count-first", "--slots", "512", "--interval-ms", "22.7",
                           "--frames", std::to_string((kChurnSeconds + 3) * 44)});
    std::vector<std::string> argv{"node", kNodeDir + "/ws_dmx_churn.js", "ws://127.0.0.1:" + std::to_string(port) + "/ws",
                                  std::to_string(kChurnSeconds)};
    // 16 fed universes plus 48 the controller has no monitor port for (Art-Net has 7, sACN 16).
    for (const char* protocol : {"sacn", "artnet", "signet"})
        for (int u = 1; u <= 16; ++u) argv.push_back("network/dmx-universe/" + std::string(protocol) + "/" + std::to_string(u));
    for (int u = 17; u <= 32; ++u) argv.push_back("network/dmx-universe/sacn/" + std::to_string(u));
    ASSERT_EQ(argv.size(), 4u + 64u);
    Process client = korv->spawn(argv, {}, {}, dir + "/churn.out");
    // Room for the last requests to time out (30 s each) and be reported.
    const auto ended = client.waitFor((kChurnSeconds + 90) * 1000);
    ASSERT_TRUE(ended.has_value()) << "the churn client did not finish";
    const json summary = json::parse(korvtest::readText(dir + "/churn.out"), nullptr, false);
    ASSERT_TRUE(summary.is_object()) << korvtest::readText(dir + "/churn.out");
    std::cout << "churn over " << kChurnSeconds << " s: " << summary.dump() << std::endl;
    EXPECT_TRUE(summary["error"].is_null()) << summary.dump();
    EXPECT_EQ(summary["timeouts"], 0) << summary.dump();
    EXPECT_GE(summary["rounds"].get<int>(), 3) << summary.dump();
    EXPECT_GT(summary["frameEvents"].get<int>(), 0) << summary.dump();
    ASSERT_TRUE(summary["lastAnswerMs"].is_number()) << summary.dump();
    EXPECT_LT(summary["lastAnswerMs"].get<int>(), korvtest::kAtOnce.count()) << summary.dump();
    // Refusals of universes past a client's share or the controller's inputs; a join of a universe whose
    // input another subscription gives back in the same moment may still fail.
    for (const auto& [code, count] : summary["errors"].items())
        EXPECT_TRUE(code == "CAPACITY_LIMIT" || code == "ATTACH_FAILED") << summary.dump();

    EXPECT_EQ(harness.terminate(), 0) << korvtest::readText(dir + "/harness.out");
    const std::string log = korvtest::readText(dir + "/harness.log");
    // The longest gap between two controller passes the watchdog reported while the churn ran (until the
    // client left; the harness's own shutdown follows). ThreadSanitizer slows every pass several times
    // over, so there a few tens of milliseconds are no stall; a lock cycle would be seconds, and its
    // requests would time out above.
    int longestDelayMs = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"WebSocket disconnected\"") != std::string::npos) break;
        if (line.find("controller.watchdog.tick_delayed") == std::string::npos) continue;
        const json record = json::parse(line, nullptr, false);
        if (record.is_object())
            longestDelayMs = std::max(longestDelayMs, std::stoi(record["metadata"].value("actualMs", "0")));
    }
    std::cout << "longest delay the tick watchdog reported: " << longestDelayMs << " ms" << std::endl;
    // A deadlock or a pass waiting on the churn stalls for seconds; a busy 2-core machine running a
    // sanitizer can delay a pass by a few hundred milliseconds.
    EXPECT_LT(longestDelayMs, 1000) << "a controller pass stalled";
    EXPECT_NE(log.find("controller.watchdog.started"), std::string::npos);
    EXPECT_EQ(korvtest::readText(dir + "/harness.out").find("ThreadSanitizer"), std::string::npos)
        << korvtest::readText(dir + "/harness.out");
}

} // namespace

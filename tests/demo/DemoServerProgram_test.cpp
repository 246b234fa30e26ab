// korvset-demo-server as a user runs it (`make run-demo`'s command line, a private root, a free port): the
// venue comes up seeded, the server finds its devices, fixtures and gateways (whose names and uploads go
// through the router), the runtime controls pause, resume and reset it, a signal ends it cleanly in any
// state, a restart keeps what the seed made, and bad command lines and foreign databases are refused.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo/DmxWaveform.h"
#include "server/ProgramRun.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path kDemoProgram = KORVSET_DEMO_SERVER_PROGRAM;
// A gateway of the committed venue, under the id the seed gave it.
constexpr const char* kFirstElectricNode = "aabb619f-958d-5dc8-97d5-48cffe746f5e";

// The last `count` lines of a program's output: where its run ended, without the whole log.
std::string lastLines(const std::string& text, std::size_t count) {
    std::size_t begin = text.size();
    for (std::size_t n = 0; n <= count && begin > 0; ++n) {
        const auto end = text.rfind('\n', begin - 1);
        begin = end == std::string::npos ? 0 : end;
    }
    return text.substr(begin);
}

// One shell word.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct DemoHttpReply {
    int status = 0;
    json body;
};

DemoHttpReply demoServerCall(std::uint16_t port, const std::string& method, const std::string& path,
                             const std::string& body = {}) {
    std::string command = "curl -sS -m 60 -X " + method + " -w '\\n%{http_code}' ";
    if (!body.empty()) command += "-H 'Content-Type: application/json' --data " + quoted(body) + " ";
    command += "http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
    const std::string output = korvtest::shellOutput(command);
    DemoHttpReply reply;
    const auto cut = output.rfind('\n');
    if (cut == std::string::npos) return reply;
    reply.status = std::atoi(output.c_str() + cut + 1);
    reply.body = json::parse(output.substr(0, cut), nullptr, false);
    return reply;
}

std::string demoDatabaseValue(const fs::path& database, const std::string& sql) {
    std::string text = korvtest::shellOutput("sqlite3 -batch -cmd '.timeout 10000' " + quoted(database.string()) + " " +
                                             quoted(sql) + " 2>&1");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The seed time the demo stored, or -1 (with the shell's answer in the test's output).
long long demoSeededAt(const fs::path& database) {
    const std::string text = demoDatabaseValue(database, "SELECT value FROM metadata WHERE key='demo_seeded_at_ms'");
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        ADD_FAILURE() << "demo_seeded_at_ms: " << text;
        return -1;
    }
    return std::stoll(text);
}

// The demo program started as `make run-demo` starts it, from its own directory's configuration.
struct DemoProgramRun {
    test::TempDir tmp;
    fs::path root = tmp.path() / "root";
    std::uint16_t port = test::freeTcpPort();
    fs::path config = kDemoProgram.parent_path() / "korvset.json";
    std::optional<test::ProgramRun> run;

    explicit DemoProgramRun(std::vector<std::string> extra = {}) { start(std::move(extra)); }
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{kDemoProgram.string(), "--config", config.string(), "--writable-root", root.string(),
                                      "--listen-port", std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        run.emplace(args, tmp.path(), std::map<std::string, std::string>{}, tmp.path());
    }
    DemoHttpReply call(const std::string& method, const std::string& path, const std::string& body = {}) {
        return demoServerCall(port, method, path, body);
    }
    json state() { return call("GET", "/api/server/state").body; }
    bool stateHolds(const std::function<bool(const json&)>& holds, std::chrono::milliseconds timeout = 120s) {
        return korvtest::eventually([&] {
            const json now = state();
            return now.is_object() && holds(now);
        }, timeout);
    }
    fs::path database() const { return root / "data" / "rideduvez.db"; }
    // network/live over the WebSocket once every needle holds (the reply), or the last reply.
    std::string liveWhen(const std::vector<std::string>& needles, int timeoutMs = 90000) {
        std::string command = "env NODE_PATH=" KORV_SOURCE_DIR "/tests/web/node/node_modules node " KORV_SOURCE_DIR
                              "/tests/server/node/ws_live.js ws://127.0.0.1:" +
                              std::to_string(port) + "/ws " + std::to_string(timeoutMs);
        for (const std::string& needle : needles) command += " " + quoted(needle);
        return korvtest::shellOutput(command + " 2>&1");
    }
    // The messages of one WebSocket exchange (each text sent in order), one JSON value a line.
    std::vector<json> exchange(const std::vector<std::string>& texts, int count, int timeoutMs = 30000) {
        std::string command = "env NODE_PATH=" KORV_SOURCE_DIR "/tests/web/node/node_modules node " KORV_SOURCE_DIR
                              "/tests/server/node/ws_exchange.js ws://127.0.0.1:" +
                              std::to_string(port) + "/ws " + std::to_string(timeoutMs) + " " + std::to_string(count);
        for (const std::string& text : texts) command += " " + quoted(text);
        std::istringstream lines(korvtest::shellOutput(command + " 2>&1"));
        std::vector<json> messages;
        for (std::string line; std::getline(lines, line);) messages.push_back(json::parse(line, nullptr, false));
        return messages;
    }
};

// Whether a network/live reply lists the device `id` in its device list `list` ("devices" or "disconnected").
bool holdsDevice(const std::string& reply, const std::string& list, const std::string& id) {
    const json parsed = json::parse(reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("payload")) return false;
    const json data = parsed["payload"].value("data", json::object());
    if (!data.is_object() || !data.contains(list) || !data[list].is_array()) return false;
    return std::any_of(data[list].begin(), data[list].end(),
                       [&](const json& device) { return device.is_object() && device.value("id", "") == id; });
}

// The venue's scene, as the program reads it from beside itself.
json demoScene() {
    return json::parse(test::readText(kDemoProgram.parent_path() / "venue.json"), nullptr, false);
}

// The stable ids ("rdm:MMMM:DDDDDDDD") of the venue's online devices and of every fixture behind their ports.
std::set<std::string> onlineVenueStableIds() {
    const json scene = demoScene();
    const std::string offline = scene.at("network").value("offlineDeviceId", "");
    std::set<std::string> uids;
    for (const json& device : scene.at("devices")) {
        if (device.value("id", "") == offline) continue;
        std::string own = device.value("rdmUid", "");
        std::transform(own.begin(), own.end(), own.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        uids.insert("rdm:" + own);
        const json artnet = device.at("responderConfig").at("device").value("artnet", json::object());
        for (const json& port : artnet.value("ports", json::array()))
            for (const json& fixture : port.value("rdm_devices", json::array())) {
                char text[32];
                std::snprintf(text, sizeof text, "rdm:%04X:%08X", fixture.at("uid").at("manufacturer").get<unsigned>(),
                              fixture.at("uid").at("device_id").get<unsigned>());
                uids.insert(text);
            }
    }
    return uids;
}

// The sensor timeline of a device's sensor 0 once it holds samples from the seed (at or before
// `seededAtMs`) and live ones (after it), asking for a fresh reading each time; the last one otherwise.
json sensorTimelineWithLiveSamples(DemoProgramRun& demo, const std::string& deviceId, long long seededAtMs) {
    json samples;
    korvtest::eventually([&] {
        const json payload = {{"deviceId", deviceId}, {"sensorId", 0}};
        for (const json& message :
             demo.exchange({json{{"id", "r1"}, {"type", "request"}, {"op", "device/sensors/refresh"}, {"payload", payload}}.dump(),
                            json{{"id", "t1"}, {"type", "request"}, {"op", "device/sensors/timeline"}, {"payload", payload}}.dump()},
                           2))
            if (message.is_object() && message.value("id", "") == "t1" && message.contains("payload"))
                samples = message["payload"].value("samples", json::array());
        const auto live = std::count_if(samples.begin(), samples.end(), [&](const json& sample) {
            return sample.value("timestampMs", 0LL) > seededAtMs;
        });
        return live > 0 && live < std::ssize(samples);
    }, 90s);
    return samples;
}

// True when `slots` is the generator's frame at some whole millisecond of its period.
bool isWaveformFrame(const json& waveform, const json& slots) {
    if (!slots.is_array() || slots.size() != 512) return false;
    const double periodMs = waveform.contains("periodMs") ? waveform.at("periodMs").get<double>()
                                                          : waveform.value("periodSeconds", 1.0) * 1000.0;
    for (std::int64_t t = 0; t < std::max<std::int64_t>(1, std::int64_t(periodMs)); ++t) {
        if (!slots[0].is_number_integer() || ks::demo::evaluateDmxWaveform(waveform, t) != slots[0].get<int>()) continue;
        const auto frame = ks::demo::evaluateDmxFrame(waveform, t);
        if (std::equal(frame.begin(), frame.end(), slots.begin(),
                       [](std::uint8_t level, const json& slot) { return slot.is_number_integer() && slot.get<int>() == level; }))
            return true;
    }
    return false;
}

// The live viewer of each generator's universe delivers moving frames, each the waveform's at a venue time:
// Art-Net 5, sACN 17 and the Sig-Net node's universe.
void expectGeneratorFrames(DemoProgramRun& demo) {
    const json scene = demoScene();
    for (const json& generator : scene.at("dmxGenerators")) {
        const std::string protocol = generator.at("protocol").get<std::string>();
        const int universe = generator.at("universe").get<int>();
        if (!((protocol == "artnet" && universe == 5) || (protocol == "sacn" && universe == 17) || protocol == "signet"))
            continue;
        const std::string topic = "network/dmx-universe/" + protocol + "/" + std::to_string(universe);
        SCOPED_TRACE(topic);
        const std::vector<json> messages =
            demo.exchange({json{{"id", "d1"}, {"type", "subscribe"}, {"op", topic}}.dump()}, 5);
        std::set<std::string> frames;
        for (const json& message : messages) {
            if (!message.is_object() || message.value("op", "") != topic || !message.contains("payload")) continue;
            const json& payload = message["payload"];
            if (payload.value("length", 0) != 512) continue;
            EXPECT_TRUE(isWaveformFrame(generator.at("waveform"), payload["slots"])) << payload["slots"].dump();
            frames.insert(payload["slots"].dump());
        }
        EXPECT_GE(frames.size(), 2u) << "the frames do not move";
    }
}

// Every Set of the recipes, and the differences each one's review shows against the venue: the fields
// that are not unchanged (path and saved value) and the count of saved devices the venue lacks.
void expectDemoSetsCompare(DemoProgramRun& demo) {
    struct Planned {
        std::string id;
        std::string name;
        std::set<std::string> fields;
        int missing;
    };
    const std::vector<Planned> planned = {
        {"demo-set-full-venue", "Full Venue", {}, 0},
        {"demo-set-pit-rehearsal", "Pit Rehearsal",
         {"rdmDeviceLabel=\"Pit Node Rehearsal\" changed", "dmxAddress=101 changed",
          "rdmDeviceLabel=\"Pit Wash 03 Solo\" changed"},
         0},
        {"demo-set-matinee", "Matinee",
         {"rdmDeviceLabel=\"1st Elec Matinee\" changed", "kaldor.settings.deviceName=\"1st Elec Matinee\" changed"}, 2},
        {"demo-set-touring-spares", "Touring Spares", {"dmxAddress=17 changed"}, 2},
    };
    const DemoHttpReply listed = demo.call("GET", "/api/sets");
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    std::map<std::string, std::string> names;
    for (const json& set : listed.body) names[set.value("id", "")] = set.value("name", "");
    for (const Planned& set : planned) {
        SCOPED_TRACE(set.id);
        EXPECT_EQ(names[set.id], set.name);
        const DemoHttpReply review = demo.call("POST", "/api/sets/" + set.id + "/compare");
        ASSERT_EQ(review.status, 200) << review.body.dump().substr(0, 2000);
        std::set<std::string> fields;
        for (const json& device : review.body.at("devices"))
            for (const json& field : device.value("fields", json::array()))
                if (field.value("status", "") != "unchanged")
                    fields.insert(field.value("path", "") + "=" + field.value("saved", json()).dump() + " " +
                                  field.value("status", ""));
        EXPECT_EQ(fields, set.fields);
        EXPECT_EQ(review.body["summary"].value("missing", -1), set.missing) << review.body["summary"].dump();
    }
    // The rehearsal's planned port order: its chain is saved in another order than the venue's.
    const json topology = demo.call("POST", "/api/sets/demo-set-pit-rehearsal/compare").body.value("topology", json());
    const json chains = topology.value("chains", json::array());
    const auto reordered = std::count_if(chains.begin(), chains.end(), [](const json& chain) {
        return chain.value("saved", json()) != chain.value("current", json());
    });
    EXPECT_GE(reordered, 1) << topology.dump().substr(0, 2000);
}

bool offlineIncidentOpen(const fs::path& database) {
    return demoDatabaseValue(database, "SELECT count(*) FROM alert_incidents WHERE rigId='demo' AND "
                                       "rule_id='demo-node-offline' AND active=1") == "1";
}

// The stable id ("rdm:MMMM:DDDDDDDD") of the scene's first device that runs a Sig-Net node, or empty.
std::string signetNodeStableId() {
    const json scene = demoScene();
    for (const json& device : scene.at("devices")) {
        const json protocols = device.at("responderConfig").value("protocols", json::object());
        if (!protocols.value("signet", json::object()).value("enabled", false)) continue;
        std::string uid = device.value("rdmUid", "");
        std::transform(uid.begin(), uid.end(), uid.begin(), [](unsigned char c) { return char(std::toupper(c)); });
        return "rdm:" + uid;
    }
    return {};
}

// The entry of a network/live device's protocols list for the protocol, or an empty object.
json protocolEntry(const json& device, const std::string& protocol) {
    if (device.is_object())
        for (const json& entry : device.value("protocols", json::array()))
            if (entry.value("protocol", "") == protocol) return entry;
    return json::object();
}

// The record of network/live's device list with the stable id, or null.
json liveDevice(DemoProgramRun& demo, const std::string& stableId) {
    const json reply = json::parse(demo.liveWhen({}), nullptr, false);
    if (reply.is_discarded()) return nullptr;
    for (const json& device : reply["payload"]["data"]["devices"])
        if (device.value("stableId", "") == stableId) return device;
    return nullptr;
}

// The line of the command log (root/logs/commands.log) of a request, or an empty object.
json commandLogEntry(const fs::path& root, const std::string& requestId) {
    std::istringstream lines(test::readText(root / "logs" / "commands.log"));
    for (std::string line; std::getline(lines, line);) {
        const json entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("request_id", "") == requestId) return entry;
    }
    return json::object();
}

bool runningVenue(const json& state) {
    return state.value("state", "") == "running" && state.value("connectedCount", -1) == 14 &&
           state.value("responderCount", -1) == 15 && state.value("seeded", false) &&
           state.value("resetAvailable", false) && state.value("sceneId", "") == "venue";
}

TEST(DemoServerProgram, ServesTheSeededVenueAndItsRuntimeControls) {
    DemoProgramRun demo;
    ASSERT_TRUE(demo.run->started());
    ASSERT_TRUE(demo.stateHolds(runningVenue)) << demo.state().dump() << "\n" << demo.run->err();

    // Discovery ends its window once the whole venue is found: every online device under its seeded id,
    // every fixture of their chains, the gateway with the pages it serves through the router.
    ASSERT_TRUE(korvtest::eventually([&] { return demo.run->out().find("[demo.discovery_complete]") != std::string::npos; },
                                     180s))
        << demo.run->out().substr(0, 4000);
    const std::string live = demo.liveWhen({std::string("@devices=") + kFirstElectricNode, "\"firmwareVersion\":\"3.2.0\""});
    const json reply = json::parse(live, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << live.substr(0, 2000);
    int online = 0;
    std::set<std::string> liveIds;
    for (const json& device : reply["payload"]["data"]["devices"]) {
        online += device.value("nodeType", "") == "Node" ? 1 : 0;
        liveIds.insert(device.value("stableId", ""));
    }
    EXPECT_EQ(online, 14);
    std::vector<std::string> unseen;
    for (const std::string& id : onlineVenueStableIds())
        if (!liveIds.contains(id)) unseen.push_back(id);
    EXPECT_TRUE(unseen.empty()) << unseen.size() << " not in network/live, the first " << unseen.front();

    // The DMX overview counts each universe's devices by kind: the fixtures of a gateway's chain, the
    // Ethernet fixtures of Art-Net 0, and the sACN universes the scene's generators feed (which the server
    // has not joined: their sources announce them).
    std::map<std::string, std::string> summaries;
    json totals;
    // The Sig-Net universe its console announces is listed with the console's levels (512 slots), which
    // nobody watches yet.
    std::string signetConsole;
    const json scene = demoScene();
    for (const json& generator : scene.at("dmxGenerators"))
        if (generator.value("protocol", "") == "signet") signetConsole = generator.value("sourceIp", "");
    ASSERT_FALSE(signetConsole.empty()) << "the venue has no Sig-Net generator";
    json signetUniverse = json::object();
    const auto signetTraffic = [&] {
        const json senders = signetUniverse.value("senders", json::array());
        return signetUniverse.value("length", 0) == 512 &&
               std::find(senders.begin(), senders.end(), json(signetConsole)) != senders.end();
    };
    ASSERT_TRUE(korvtest::eventually([&] {
        for (const json& message : demo.exchange({R"({"type":"subscribe","op":"network/dmx-overview","id":"o"})"}, 2)) {
            if (!message.is_object() || message.value("type", "") != "event") continue;
            summaries.clear();
            for (const json& u : message["payload"]["universes"]) {
                summaries[u["label"]] = u["summary"];
                if (u["label"] == "SigNet 1") signetUniverse = u;
            }
            totals = message["payload"]["totals"];
        }
        return summaries.contains("sACN 2") && summaries.contains("sACN 17") && signetTraffic();
    }, 60s)) << totals.dump() << "\n" << signetUniverse.dump();
    const std::map<std::string, std::string> expected = {
        {"Art-Net 0", "0 Gateways, 0 RDM Devices, 5 Ethernet Fixtures"},
        {"Art-Net 16", "1 Gateway, 12 RDM Devices"},
        {"Art-Net 48", "1 Gateway, 20 RDM Devices"},
        {"Art-Net 144", "1 Gateway, 20 RDM Devices"},
        {"sACN 2", "0 Gateways, 0 RDM Devices, 1 Source"},
        {"sACN 17", "0 Gateways, 0 RDM Devices, 1 Source"},
    };
    for (const auto& [label, summary] : expected) EXPECT_EQ(summaries[label], summary) << label;
    EXPECT_EQ(totals["sacn"], 2) << totals.dump();

    // A node's sensor timeline: the seeded history (one sample a quarter hour) and then the live samples.
    const long long seededAt = demoSeededAt(demo.database());
    const json timeline = sensorTimelineWithLiveSamples(demo, kFirstElectricNode, seededAt);
    ASSERT_TRUE(timeline.is_array() && !timeline.empty()) << timeline.dump();
    EXPECT_EQ(timeline.front().value("timestampMs", 0LL) % 900000, seededAt % 900000) << timeline.front().dump();
    EXPECT_TRUE(std::is_sorted(timeline.begin(), timeline.end(), [](const json& a, const json& b) {
        return a.value("timestampMs", 0LL) < b.value("timestampMs", 0LL);
    })) << timeline.dump().substr(0, 2000);
    EXPECT_EQ(demo.call("GET", "/api/server/session/user").body.value("name", ""), "Demo");
    const DemoHttpReply refused = demo.call("POST", "/api/rig/runtime", R"({"mode":"discover"})");
    EXPECT_EQ(refused.status, 409) << refused.body.dump();

    // The recipes' Sets, the generators' frames, and the alert of the gateway that never comes online
    // (unknown through the start's discovery window, then the rule's delay).
    ASSERT_TRUE(demo.stateHolds([](const json& s) { return s.value("demoSets", "") == "ready"; })) << demo.state().dump();
    expectDemoSetsCompare(demo);
    expectGeneratorFrames(demo);
    EXPECT_TRUE(korvtest::eventually([&] { return offlineIncidentOpen(demo.database()); }, 240s));
    // The start's discovery window was ended by the complete venue, not run out: the alert's discovery
    // grace lasted only as long as discovery did.
    EXPECT_NE(demo.run->out().find("discovery window interrupted"), std::string::npos);
    EXPECT_EQ(demo.run->out().find("[controller.discovery.all_active_end]"), std::string::npos);

    // A gateway name with the characters a form body gives a meaning to goes to the device and reads back
    // unchanged.
    const std::string awkwardName = "Pit & Fly + Rail";
    const DemoHttpReply renamed = demo.call("POST", std::string("/api/device/") + kFirstElectricNode + "/kaldor",
                                            json{{"settings", {{"deviceName", awkwardName}}}}.dump());
    EXPECT_EQ(renamed.status, 200) << renamed.body.dump();
    EXPECT_NE(demo.liveWhen({"\"deviceName\":\"" + awkwardName + "\""}).find(awkwardName), std::string::npos);

    // A batten of the cyclorama has several personalities: the second completes with its own footprint.
    const std::string batten = "rdm:7FF4:00060001";
    const json before = liveDevice(demo, batten);
    ASSERT_TRUE(before.is_object()) << batten << " not in network/live";
    EXPECT_EQ(before.value("dmxFootprint", 0), 16) << before.dump();
    const DemoHttpReply personality = demo.call("POST", "/api/device/" + before.value("id", "") + "/dmx-personality",
                                                R"({"dmxPersonality":2})");
    EXPECT_LT(personality.status, 300) << personality.body.dump();
    const std::string personalityRequest = personality.body.value("requestId", "");
    EXPECT_TRUE(korvtest::eventually([&] { return commandLogEntry(demo.root, personalityRequest).contains("result"); }, 60s))
        << test::readText(demo.root / "logs" / "commands.log");
    EXPECT_EQ(commandLogEntry(demo.root, personalityRequest).value("result", ""), "succeeded")
        << commandLogEntry(demo.root, personalityRequest).dump();
    json after;
    EXPECT_TRUE(korvtest::eventually([&] {
        after = liveDevice(demo, batten);
        return after.is_object() && after.value("dmxFootprint", 0) == 8;
    }, 60s)) << after.dump();
    EXPECT_EQ(after.value("dmxPersonalityIndex", 0.0), 2.0) << after.dump();

    // The venue's Sig-Net node runs in open mode, as the seeded settings do: the server lists it with
    // SIGNET, and a name set through the API goes to it over Sig-Net and reads back (the node takes it as
    // its RDM label too, which the server reads at its next poll of the label).
    const std::string signetNode = signetNodeStableId();
    ASSERT_FALSE(signetNode.empty()) << "the venue has no Sig-Net node";
    json node;
    EXPECT_TRUE(korvtest::eventually([&] {
        node = liveDevice(demo, signetNode);
        const json signet = protocolEntry(node, "SIGNET");
        return signet.value("connectionState", "") == "connected" && signet.value("signetTrustState", "") == "open";
    }, 60s)) << node.dump();
    ASSERT_TRUE(node.is_object()) << signetNode << " not in network/live";
    const std::string signetName = "Followspot over Sig-Net";
    const DemoHttpReply named = demo.call("POST", "/api/device/" + node.value("id", "") + "/device-name",
                                          json{{"deviceName", signetName}}.dump());
    EXPECT_EQ(named.status, 200) << named.body.dump();
    EXPECT_TRUE(korvtest::eventually([&] {
        node = liveDevice(demo, signetNode);
        return node.is_object() && node.value("deviceName", "") == signetName;
    }, 150s)) << node.dump();

    // Pause and resume answer with the new state at once. A pause longer than the Art-Net timeout moves
    // no frame (a viewer gets each universe's frame as it stands, once) and times out no device.
    const auto pausedAt = std::chrono::steady_clock::now();
    const DemoHttpReply paused = demo.call("POST", "/api/server/pause");
    EXPECT_EQ(paused.status, 200);
    EXPECT_EQ(paused.body.value("state", ""), "paused");
    int framesWhilePaused = 0;
    for (const json& message :
         demo.exchange({json{{"id", "p1"}, {"type", "subscribe"}, {"op", "network/dmx-universe/artnet/5"}}.dump(),
                        json{{"id", "p2"}, {"type", "subscribe"}, {"op", "network/dmx-universe/sacn/17"}}.dump()},
                       1000, 18000))
        if (message.is_object() && message.contains("payload") && message["payload"].value("length", 0) == 512)
            ++framesWhilePaused;
    EXPECT_LE(framesWhilePaused, 2);
    // The pause (longer than 5 s by now) stopped the venue's time, not the server's clock: the time it
    // answers is the true one, during the pause and after it.
    const auto serverTimeIsTrue = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
        const DemoHttpReply sampled = demo.call("GET", "/api/server/alerts/date-time");
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
        ASSERT_EQ(sampled.status, 200) << sampled.body.dump();
        const long long at = sampled.body.value("sampleAt", 0LL);
        EXPECT_GE(at, before - 1000) << sampled.body.dump();
        EXPECT_LE(at, after + 1000) << sampled.body.dump();
    };
    EXPECT_GE(std::chrono::steady_clock::now() - pausedAt, 5s);
    serverTimeIsTrue("paused");
    const DemoHttpReply resumed = demo.call("POST", "/api/server/resume");
    EXPECT_EQ(resumed.body.value("state", ""), "running");
    EXPECT_TRUE(runningVenue(demo.state())) << demo.state().dump();
    serverTimeIsTrue("resumed");

    // A reset re-seeds: a later seed time, and the venue runs again with every device back.
    const long long seededBefore = demoSeededAt(demo.database());
    const DemoHttpReply reset = demo.call("POST", "/api/server/reset");
    EXPECT_EQ(reset.status, 202) << reset.body.dump();
    EXPECT_EQ(reset.body.value("state", ""), "resetting");
    EXPECT_EQ(demo.call("POST", "/api/server/reset").status, 409);
    // A reset re-seeds, rediscovers the venue and captures its Sets again: on a loaded 2-core machine under
    // the sanitizers that is minutes, so the bound only tells a reset that never ends.
    ASSERT_TRUE(demo.stateHolds([](const json& s) { return runningVenue(s) && s.value("demoSets", "") == "ready"; },
                                360s))
        << demo.state().dump();
    EXPECT_GT(demoSeededAt(demo.database()), seededBefore);
    // The re-seed wiped the incident; the monitor, reloaded, opens it again for the gateway restored as
    // disconnected.
    EXPECT_TRUE(korvtest::eventually([&] { return offlineIncidentOpen(demo.database()); }, 240s));
    EXPECT_NE(demo.liveWhen({std::string("@devices=") + kFirstElectricNode}).find(kFirstElectricNode), std::string::npos);

    // A reset begun while paused ends paused; a signal then still ends the run cleanly.
    demo.call("POST", "/api/server/pause");
    EXPECT_EQ(demo.call("POST", "/api/server/reset").status, 202);
    ASSERT_TRUE(demo.stateHolds([](const json& s) { return s.value("state", "") == "paused"; })) << demo.state().dump();
    const long long seededLast = demoSeededAt(demo.database());
    demo.run->signal(SIGTERM);
    const auto status = demo.run->waitExit(120s);
    ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM while paused";
    EXPECT_EQ(*status, 0) << demo.run->err();
    EXPECT_NE(demo.run->out().find("Goodbye"), std::string::npos);

    // A stored epoch that is no decimal 64-bit number ends the start with the reason; the seed's own
    // value lets it start again, without a second seed.
    const std::string epoch =
        demoDatabaseValue(demo.database(), "SELECT value FROM metadata WHERE key='demo_simulation_epoch_ms'");
    for (const std::string bad : {"12x", "99999999999999999999", ""}) {
        SCOPED_TRACE(bad);
        demoDatabaseValue(demo.database(),
                          "UPDATE metadata SET value='" + bad + "' WHERE key='demo_simulation_epoch_ms'");
        demo.start();
        ASSERT_EQ(demo.run->waitExit(120s), std::optional<int>(1));
        EXPECT_NE(demo.run->err().find("Demo server failed: Invalid demo metadata demo_simulation_epoch_ms: " + bad),
                  std::string::npos)
            << demo.run->err();
    }
    demoDatabaseValue(demo.database(), "UPDATE metadata SET value='" + epoch + "' WHERE key='demo_simulation_epoch_ms'");
    demo.start();
    ASSERT_TRUE(demo.stateHolds(runningVenue)) << demo.state().dump() << "\n" << demo.run->err();
    EXPECT_EQ(demoSeededAt(demo.database()), seededLast);
    demo.run->signal(SIGTERM);
    EXPECT_EQ(demo.run->waitExit(120s), std::optional<int>(0)) << demo.run->err();
}

TEST(DemoServerProgram, RefusesBadCommandLinesWithTheirReason) {
    test::TempDir tmp;
    const std::string config = (kDemoProgram.parent_path() / "korvset.json").string();
    const std::string root = (tmp.path() / "root").string();
    std::ofstream(tmp.path() / "broken-scene.json") << "{\"version\": 2";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stdoutHas;
        std::string stderrHas;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "KorvSet demo server options", ""},
        {{"-h", "--config", config}, 0, "Exact isolated demo writable root", ""},
        {{"--writable-root", root}, 1, "", "'--config' is required"},
        {{"--config", config}, 1, "", "'--writable-root' is required"},
        {{"--config", config, "--writable-root", root, "--listen-port", "-1"}, 1, "", "listen-port"},
        {{"--config", config, "--writable-root", root, "--listen-port", "65536"}, 1, "", "listen-port"},
        {{"--config", config, "--writable-root", root, "stray"}, 1, "", "KorvSet demo server options"},
        {{"--config", config, "--writable-root", ""}, 1, "", "Demo server failed: "},
        {{"--config", (tmp.path() / "missing.json").string(), "--writable-root", root},
         1, "",
         "Demo server failed: Unable to load demo server configuration: " + (tmp.path() / "missing.json").string()},
        {{"--config", config, "--writable-root", root, "--scene", (tmp.path() / "broken-scene.json").string()},
         1, "", "Demo server failed: "},
        {{"--config", config, "--writable-root", root, "--scene", (tmp.path() / "no-scene.json").string()},
         1, "", "Demo server failed: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{kDemoProgram.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const auto& arg : args) shown += " " + arg;
        SCOPED_TRACE(shown);
        test::ProgramRun run(args, tmp.path());
        const auto status = run.waitExit(60s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, c.status) << run.err();
        EXPECT_NE(run.out().find(c.stdoutHas), std::string::npos) << run.out();
        EXPECT_NE(run.err().find(c.stderrHas), std::string::npos) << run.err();
    }
}

TEST(DemoServerProgram, ATakenPortASignalDuringAResetAGoneParentARestartAndAForeignDatabase) {
    // The port held by a first demo: the second exits 1 with the reason, no hang.
    DemoProgramRun first;
    ASSERT_TRUE(first.stateHolds(runningVenue)) << first.run->err();
    test::TempDir otherRoot;
    test::ProgramRun second({kDemoProgram.string(), "--config", (kDemoProgram.parent_path() / "korvset.json").string(),
                             "--writable-root", (otherRoot.path() / "root").string(), "--listen-port",
                             std::to_string(first.port)},
                            otherRoot.path());
    const auto taken = second.waitExit(120s);
    ASSERT_TRUE(taken.has_value()) << "the second demo did not end";
    EXPECT_EQ(*taken, 1);
    EXPECT_NE(second.err().find("Failed to start the HTTP server"), std::string::npos) << second.err();

    // A signal while a reset runs: the reset ends first, then the run, cleanly.
    EXPECT_EQ(first.call("POST", "/api/server/reset").status, 202);
    first.run->signal(SIGTERM);
    ASSERT_EQ(first.run->waitExit(120s), std::optional<int>(0))
        << first.run->err() << lastLines(first.run->out(), 30);
    EXPECT_NE(first.run->out().find("Goodbye"), std::string::npos);

    // The first one's parent: a process that ends while the demo runs. Before it ends, a firmware image
    // goes through the upload route to the gateway, which stores it and completes the update; the
    // router's spool file goes.
    test::ProgramRun parent({"/bin/sleep", "600"}, otherRoot.path());
    // From here the server counts a silent device as gone after 8 s (the gateway's pages are read every
    // 2 s to keep it seen), so a rebooting device, away a few seconds longer, is seen to leave soon.
    first.config = otherRoot.path() / "short-timeouts.json";
    std::ofstream(first.config) << json{{"protocols",
                                         {{"artnet", {{"timeout_ms", 8000}}},
                                          {"llrp", {{"timeout_ms", 8000}, {"proberequest", {{"interval_ms", 3000}}}}},
                                          {"rdm", {{"timeout_ms", 8000}}},
                                          {"kaldor", {{"timeout_ms", 8000}, {"default_refresh_interval_s", 2}}}}}}
                                           .dump();
    first.start({"--parent-pid", std::to_string(parent.pid())});
    ASSERT_TRUE(first.stateHolds([](const json& s) { return runningVenue(s) && s.value("demoSets", "") == "ready"; }))
        << first.state().dump() << "\n" << first.run->err();
    const json setsBefore = first.call("GET", "/api/sets").body;
    const fs::path image = otherRoot.path() / "fw.bin";
    std::ofstream(image, std::ios::binary) << std::string(64 * 1024, 'f');
    ASSERT_TRUE(korvtest::eventually([&] { return first.liveWhen({"\"firmwareVersion\":\"3.2.0\""}).find("3.2.0") != std::string::npos; }, 120s));
    const std::string upload = korvtest::shellOutput(
        "curl -sS -m 60 -F " + quoted("file=@" + image.string()) + " -w '\n%{http_code}' http://127.0.0.1:" +
        std::to_string(first.port) + "/api/device/" + kFirstElectricNode + "/kaldor/firmware-upload 2>&1");
    EXPECT_NE(upload.find("\n200"), std::string::npos) << upload;
    const auto storedImage = [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(first.root / "responders" / "first-electric-node", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file() && it->path().filename().string().ends_with("_fw.bin") &&
                test::readText(it->path()) == test::readText(image))
                return true;
        return false;
    };
    EXPECT_TRUE(korvtest::eventually(storedImage, 120s)) << "the gateway stored no copy of the image";
    const auto spoolFiles = [&] {
        int files = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(first.root / "uploads" / "kaldor", ec), end; !ec && it != end; it.increment(ec))
            files += it->is_regular_file() ? 1 : 0;
        return files;
    };
    EXPECT_TRUE(korvtest::eventually([&] { return spoolFiles() == 0; }, 60s)) << spoolFiles() << " spool files left";
    // The server confirms the update from the gateway's upload status pages, read through the router:
    // the command succeeds, well before the confirmation's own time limit.
    const json uploaded = json::parse(upload.substr(0, upload.rfind('\n')), nullptr, false);
    const std::string uploadRequest = uploaded.is_object() ? uploaded.value("requestId", "") : "";
    ASSERT_FALSE(uploadRequest.empty()) << upload;
    EXPECT_TRUE(korvtest::eventually([&] { return commandLogEntry(first.root, uploadRequest).contains("result"); }, 120s))
        << test::readText(first.root / "logs" / "commands.log");
    EXPECT_EQ(commandLogEntry(first.root, uploadRequest).value("result", ""), "succeeded")
        << commandLogEntry(first.root, uploadRequest).dump();
    // A reboot of the gateway completes too: the gateway leaves (the server lists it as disconnected),
    // then comes back and is listed with its pages.
    // The server holds the gateway's communication for a while after the update (409 "Device communication is
    // paused for a firmware update"); the reboot is asked again until the hold has ended.
    DemoHttpReply rebooted;
    EXPECT_TRUE(korvtest::eventually(
        [&] {
            rebooted = first.call("POST", std::string("/api/device/") + kFirstElectricNode + "/reboot");
            return rebooted.status != 409;
        },
        120s, 1000ms))
        << rebooted.body.dump();
    EXPECT_LT(rebooted.status, 300) << rebooted.body.dump();
    const std::string rebootRequest = rebooted.body.is_object() ? rebooted.body.value("requestId", "") : "";
    ASSERT_FALSE(rebootRequest.empty()) << rebooted.body.dump();
    EXPECT_TRUE(korvtest::eventually([&] { return commandLogEntry(first.root, rebootRequest).contains("result"); }, 60s))
        << test::readText(first.root / "logs" / "commands.log");
    EXPECT_EQ(commandLogEntry(first.root, rebootRequest).value("result", ""), "succeeded")
        << commandLogEntry(first.root, rebootRequest).dump();
    const std::string away = first.liveWhen({std::string("@disconnected=") + kFirstElectricNode}, 60000);
    EXPECT_TRUE(holdsDevice(away, "disconnected", kFirstElectricNode)) << away.substr(0, 2000);
    const std::string back = first.liveWhen({std::string("@devices=") + kFirstElectricNode, "\"firmwareVersion\":\"3.2.0\""}, 60000);
    EXPECT_TRUE(holdsDevice(back, "devices", kFirstElectricNode)) << back.substr(0, 2000);
    EXPECT_FALSE(holdsDevice(back, "disconnected", kFirstElectricNode)) << back.substr(0, 2000);
    parent.signal(SIGKILL);
    ASSERT_TRUE(parent.waitExit(10s).has_value());
    const auto gone = first.run->waitExit(30s);
    ASSERT_TRUE(gone.has_value()) << "the demo outlived its parent";
    EXPECT_EQ(*gone, 0);
    EXPECT_NE(first.run->err().find("Demo server parent process is gone, exiting"), std::string::npos);

    // A restart on the same root seeds nothing: the same seed time, the devices under the same ids, the
    // Sets as they were, ready at once.
    const long long seededAt = demoSeededAt(first.database());
    first.start();
    ASSERT_TRUE(first.stateHolds(runningVenue)) << first.run->err();
    EXPECT_EQ(first.state().value("demoSets", ""), "ready");
    EXPECT_EQ(demoSeededAt(first.database()), seededAt);
    EXPECT_EQ(first.call("GET", "/api/sets").body, setsBefore);
    EXPECT_NE(first.liveWhen({std::string("@devices=") + kFirstElectricNode}).find(kFirstElectricNode), std::string::npos);
    first.run->signal(SIGTERM);
    ASSERT_EQ(first.run->waitExit(120s), std::optional<int>(0))
        << first.run->err() << lastLines(first.run->out(), 30);

    // A database the demo never seeded that holds a rig of its own is somebody's installation: refused,
    // and left as it was.
    demoDatabaseValue(first.database(),
                      "DELETE FROM metadata WHERE key='demo_seed_fingerprint'; "
                      "INSERT INTO rigs(id,name) VALUES('house','House rig')");
    const std::string contents = "SELECT (SELECT group_concat(id) FROM (SELECT id FROM rigs ORDER BY id)), "
                                 "(SELECT count(*) FROM metadata), (SELECT count(*) FROM sensor_history), "
                                 "(SELECT count(*) FROM network_sets)";
    const std::string before = demoDatabaseValue(first.database(), contents);
    first.start();
    ASSERT_EQ(first.run->waitExit(120s), std::optional<int>(1)) << first.run->err();
    EXPECT_NE(first.run->err().find("Demo server failed: Demo seed refused: the database holds rigs other than the demo rig"),
              std::string::npos)
        << first.run->err();
    EXPECT_EQ(demoDatabaseValue(first.database(), contents), before);
}

}  // namespace

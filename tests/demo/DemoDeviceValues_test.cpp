// What users set on the venue's simulated devices outlives a restart of the demo runtime on the same
// writable root (RDM label and start address of a fixture, the node's names and port universe through
// ArtAddress), a reset re-seeds them, and a saved file the runtime cannot use is reported and passed over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetPackets.h"
#include "demo/DemoDeviceValues.h"
#include "demo/DemoNetworkLink.h"
#include "demo/DemoRuntime.h"
#include "demo/DemoUdpSocket.h"
#include "foundation/CapturedLog.h"
#include "net/NXX86NetworkLinkManager.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/SimulatorTestSupport.h"
#include "support/Eventually.h"

using ks::demo::DemoRuntime;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the demo runtime over a temporary directory, changes values on its simulated devices by UDP
// packet or by a post to the gateway's pages, then starts another runtime on the same directory
// and compares what its devices report. The scene builders supply the starting values, ValuesVenue
// holds one running venue, and the reader functions fetch device state through
// withResponderForHost. Packets are applied on a device thread, so the tests poll the saved file
// or the device state before moving on. A venue has to be destroyed before the next one opens the
// same root, which is why the earlier venues live in inner scopes.
constexpr uint16_t kValuesManufacturer = 0x7FF0;
const RdmUid kValuesFixture{kValuesManufacturer, 0x101};
const RdmUid kValuesController{kValuesManufacturer, 0x7F000001};

// The literals here are the seed values that the tests expect after a reset or a rejected file:
// label "Pit Wash 1", address 1, names "Pit" and "Orchestra Pit Node", universe 1. Changing one
// means changing the matching expectations.
json valuesScene() {
    json fixture = {{"uid", {{"manufacturer", kValuesManufacturer}, {"device_id", kValuesFixture.deviceId}}},
                    {"device_label", "Pit Wash 1"},
                    {"dmx_footprint", 4},
                    {"dmx_start_address", 1}};
    // The id doubles as the directory name under responders/ that keptValuesFile builds, and the
    // ip is repeated as a literal in the send and read helpers, so these must change together.
    json node = {{"id", "pit"},
                 {"ip", "10.42.0.10"},
                 {"mac", "0a:00:00:00:00:10"},
                 {"responderConfig",
                  {{"device",
                    {{"rdm", {{"uid", {{"manufacturer", kValuesManufacturer}, {"device_id", 0x100}, {"mode", "absolute"}}}}},
                     {"names", {{"short", "Pit"}, {"long", "Orchestra Pit Node"}}},
                     {"artnet", {{"ports", json::array({json{{"universe", 1}, {"direction", "output"},
                                                             {"rdm_devices", json::array({fixture})}}})}}}}}}}};
    // Latency, jitter and loss are all zero because the tests send each packet once and never
    // repeat it.
    return json{{"version", 2},
                {"id", "venue"},
                {"network",
                 {{"serverIp", "10.42.0.1"},
                  {"mask", "255.255.255.0"},
                  {"conditions", {{"latencyMs", 0}, {"jitterMs", 0}, {"lossRatio", 0}}}}},
                {"devices", json::array({node})},
                {"dmxGenerators", json::array()}};
}

// One temporary directory per test, with the responder state directory pointed inside it. The
// environment variable belongs to the whole process, so two instances must not be alive together.
// Each test declares this before its venues, so reverse destruction stops the runtime before the
// tree is deleted.
class ValuesDir {
public:
    ValuesDir() {
        // mkdtemp overwrites the six X characters in place and creates the directory, so it needs
        // the writable buffer that data() of a non-const string gives.
        std::string pattern = (fs::temp_directory_path() / "korv-values-XXXXXX").string();
        path = mkdtemp(pattern.data());
        ::setenv("KORVRESPONDER_STATE_DIR", (path / "state").c_str(), 1);
    }
    ~ValuesDir() {
        ::unsetenv("KORVRESPONDER_STATE_DIR");
        fs::remove_all(path);
    }
    fs::path path;
};

// The values as a controller would read them back: the fixture's, the node's.
struct KeptValues {
    std::string label;
    // Zero is a start address no expectation uses, so a read that broke off early shows up as a
    // mismatch.
    uint16_t address = 0;
    std::string shortName;
    std::string longName;
    uint16_t universe = 0;
};

// Copies the values out while the responder is at hand, so callers compare plain data and hold no
// reference into a device. A failed ASSERT leaves only the lambda: the function still returns,
// with the remaining fields at their defaults.
KeptValues keptValues(DemoRuntime& runtime) {
    KeptValues out;
    runtime.withResponderForHost("10.42.0.10", [&](ResponderApp* app) {
        ASSERT_NE(app, nullptr);
        // Held for the index lookup and every read below, because `fixture` is a reference into
        // the live device and not a copy.
        std::lock_guard lock(app->devicesMutex());
        const auto found = app->fixtureIndex().find(kValuesFixture);
        ASSERT_NE(found, app->fixtureIndex().end());
        const RdmDevice& fixture = found->second->deviceInfo.getLocalDevice();
        out.label = rdmLabelText(fixture.deviceLabel);
        out.address = fixture.dmxStartAddress;
        out.shortName = app->artNetInfoManager()->getLocalDevice().shortNameText();
        out.longName = app->artNetInfoManager()->getLocalDevice().longNameText();
        // at() throws when the node has no port, where operator[] would read past the end.
        out.universe = app->config().artnet.ports.at(0).universe;
    });
    return out;
}

// A file that does not exist gives an empty string instead of an error, so polling callers can
// search the text before the first save has happened.
std::string valuesText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A venue runtime on `root` with its fleet running and a server socket on the Art-Net port.
struct ValuesVenue {
    // The fleet is started before the socket opens, so a venue that has finished constructing can
    // be sent packets at once.
    explicit ValuesVenue(const fs::path& root, json scene = valuesScene()) : runtime(std::move(scene), root) {
        links = runtime.createLinkManager();
        runtime.startFleet();
        socket = &runtime.serverUdpFactory().createSocket();
        socket->open(6454);
    }
    // The shutdown runs in the destructor body, while the link manager and the runtime are both
    // still alive. After it the members go in reverse order, links before runtime.
    ~ValuesVenue() { runtime.shutdown(); }

    // The destination is fixed to the scene's single node, whichever fixture or port the packet is
    // about.
    void send(std::span<const uint8_t> packet) {
        socket->sendPacket(IPv4::fromOctets(10, 42, 0, 10), 6454, packet, runtime.serverLink());
    }
    // Wraps an RDM SET (command class 0x30) in an ArtRdm packet and sends it to the node that
    // carries the fixture. Nothing is awaited here, so the caller has to poll for the effect.
    void setOnFixture(uint8_t transaction, uint16_t pid, std::vector<uint8_t> data) {
        const auto rdm = simtest::rdmRequest(kValuesFixture, kValuesController, transaction, 0x30, pid, std::move(data));
        // ArtRdm carries the RDM message without its start code, so the first byte is dropped.
        const ArtRdmMembers packet(0, 1, std::span<const uint8_t>(rdm).subspan(1));
        send(std::span<const uint8_t>(packet.bytes.data(), packet.wireLength()));
    }

    // Declared ahead of `links` so that it outlives the link manager it created.
    DemoRuntime runtime;
    std::unique_ptr<NXX86NetworkLinkManager> links;
    // Not owned: createSocket hands out a reference, and only its address is kept.
    demo::DemoUdpSocket* socket = nullptr;
};

// Serves both scenes, because gatewayScene keeps the device id "pit".
const fs::path keptValuesFile(const fs::path& root) { return root / "responders" / "pit" / "device-values.json"; }

// The venue of one Kaldor gateway whose pages, Art-Net long name and RDM label carry one name.
json gatewayScene() {
    // Starts from the plain venue, so the id, the address, the fixture and port universe 1 carry
    // over to the gateway.
    json scene = valuesScene();
    // A reference into `scene`, as is `device` below, so the edits land in the returned document.
    json& gateway = scene["devices"][0];
    gateway["role"] = "gateway";
    json& device = gateway["responderConfig"]["device"];
    device["names"] = {{"short", "Pit Gw"}, {"long", "Orchestra Pit Gateway"}};
    device["rdm"]["device_label"] = "Orchestra Pit Gateway";
    device["kaldor"] = {{"device_name", "Orchestra Pit Gateway"}};
    // The gateway helpers need this protocol enabled: gatewayFaces asserts that the responder has
    // Kaldor pages.
    gateway["responderConfig"]["protocols"] = {{"kaldor", {{"enabled", true}}}};
    return scene;
}

// The gateway's three faces of its name, as its pages and its node show them.
struct GatewayFaces {
    std::string page;
    std::string longName;
    std::string rdmLabel;
    // Compares all three names, so a poll against an expected value ends only once every face has
    // changed.
    bool operator==(const GatewayFaces&) const = default;
};

// Lets GoogleTest print readable names on a mismatch. It has to stay in the namespace of
// GatewayFaces to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const GatewayFaces& f) {
    return out << "{page " << f.page << ", long " << f.longName << ", rdm " << f.rdmLabel << "}";
}

// Read only while nothing changes it (the device thread writes it).
uint16_t portUniverse(DemoRuntime& runtime) {
    uint16_t universe = 0;
    runtime.withResponderForHost("10.42.0.10", [&](ResponderApp* app) {
        ASSERT_NE(app, nullptr);
        // No devicesMutex is taken here, unlike in keptValues. Both callers read right after a
        // venue has started, before they post or send anything to it.
        universe = app->config().artnet.ports.at(0).universe;
    });
    return universe;
}

// The page name is read before the lock is taken and the other two under it, so one call can
// return a new page name beside older Art-Net and RDM names. Callers that expect a change
// therefore poll the whole struct.
GatewayFaces gatewayFaces(DemoRuntime& runtime) {
    GatewayFaces out;
    runtime.withResponderForHost("10.42.0.10", [&](ResponderApp* app) {
        ASSERT_NE(app, nullptr);
        ASSERT_NE(app->kaldorPages(), nullptr);
        out.page = app->kaldorPages()->deviceName();
        std::lock_guard lock(app->devicesMutex());
        out.longName = app->artNetInfoManager()->getLocalDevice().longNameText();
        // This is the label of the gateway's own root device, not that of the fixture on its port.
        out.rdmLabel = rdmLabelText(app->rootDevice().getLocalDevice().deviceLabel);
    });
    return out;
}

// Calls the page handler directly on the test's thread, with the scene's server address as
// requester. The result is the HTTP status, -1 when the handler gives no reply, or 0 when the
// responder was not found.
int postToGateway(DemoRuntime& runtime, const std::string& path, const std::string& body) {
    int status = 0;
    runtime.withResponderForHost("10.42.0.10", [&](ResponderApp* app) {
        ASSERT_NE(app, nullptr);
        const auto reply =
            app->handleKaldorRequest("POST", path, "application/x-www-form-urlencoded", body, "10.42.0.1");
        status = reply ? reply->status : -1;
    });
    return status;
}

}  // namespace

TEST(DemoDeviceValues, WhatAUserSetComesBackAfterARestartAndAResetReseedsIt) {
    ValuesDir dir;
    {
        // The scope ends with this venue's shutdown, so the next runtime starts with nothing but
        // the files on disk.
        ValuesVenue venue(dir.path);
        const std::string label = "Pit Wash 07";
        venue.setOnFixture(1, 0x0082, std::vector<uint8_t>(label.begin(), label.end()));  // DEVICE_LABEL
        // The address travels high byte first: 450 is 0x01C2, so the bytes are 1 and 194.
        venue.setOnFixture(2, 0x00F0, {450 >> 8, 450 & 0xFF});                            // DMX_START_ADDRESS
        ArtAddressMembers address;
        address.setPortName("Pit Left");
        address.setLongName("Orchestra Pit Left");
        address.setBindIndex(1);
        // The byte replaces only the low four bits of the port address. The scene's universe 1 has
        // net and sub-net 0, so 5 here makes universe 5.
        address.setSwOutByte(0, 5);
        // Without the change flag a node ignores the programmed switch value and would stay on
        // universe 1.
        address.setSwOutByteChangeRequested(0, true);
        venue.send(std::span<const uint8_t>(address.bytes.data(), address.wireLength()));
        // Written while the venue runs, not only when it stops.
        ASSERT_TRUE(korvtest::eventually(
            [&] {
                // The label, the start address and the long name arrive in three separate packets,
                // so the poll looks for a trace of each before the venue may stop.
                const std::string text = valuesText(keptValuesFile(dir.path));
                return text.find("Pit Wash 07") != std::string::npos && text.find("450") != std::string::npos &&
                       text.find("Orchestra Pit Left") != std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(10)))
            << valuesText(keptValuesFile(dir.path));
    }

    // The scene passed in still says "Pit Wash 1", address 1 and universe 1, so the values read
    // below can only come from the saved file.
    ValuesVenue restarted(dir.path);
    const KeptValues back = keptValues(restarted.runtime);
    EXPECT_EQ(back.label, "Pit Wash 07");
    EXPECT_EQ(back.address, 450);
    EXPECT_EQ(back.shortName, "Pit Left");
    EXPECT_EQ(back.longName, "Orchestra Pit Left");
    EXPECT_EQ(back.universe, 5);

    // What a Sig-Net manager left in the device's session file goes with the reset; the session id stays.
    const fs::path session = dir.path / "responders" / "pit" / "signet-session.json";
    {
        // The inner scope closes the stream, so the complete file is on disk before the reset
        // looks at it.
        std::ofstream out(session);
        out << json{{"session_id", 7}, {"change_count", 3}, {"device_label", "Managed"}, {"multicast_override", 0},
                    {"endpoint_universe", 9}, {"endpoint_label", "Managed endpoint"}}
                   .dump();
    }
    // beginReset returns before the reset is complete, hence the wait for the running state before
    // anything is read.
    ASSERT_TRUE(restarted.runtime.beginReset());
    ASSERT_TRUE(korvtest::eventually([&] { return restarted.runtime.state() == DemoRuntime::State::running; },
                                     std::chrono::seconds(20), std::chrono::milliseconds(10)));
    const KeptValues seeded = keptValues(restarted.runtime);
    EXPECT_EQ(seeded.label, "Pit Wash 1");
    EXPECT_EQ(seeded.address, 1);
    EXPECT_EQ(seeded.shortName, "Pit");
    EXPECT_EQ(seeded.longName, "Orchestra Pit Node");
    EXPECT_EQ(seeded.universe, 1);
    EXPECT_FALSE(fs::exists(keptValuesFile(dir.path))) << "the reset forgets the kept values";
    // parse throws on empty text, so this line also proves that the reset edited the session file
    // and did not delete it.
    const json kept = json::parse(valuesText(session));
    EXPECT_EQ(kept["session_id"], 7);
    EXPECT_FALSE(kept.contains("device_label")) << kept.dump();
    EXPECT_FALSE(kept.contains("endpoint_universe")) << kept.dump();
}

// A saved file the runtime cannot use is named in one line and the device starts with the scene's values.
TEST(DemoDeviceValues, AFileThatCannotBeUsedIsReportedAndPassedOver) {
    ValuesDir dir;
    const json devices = valuesScene()["devices"];
    json good;
    {
        // The store is driven directly, without a runtime, to obtain a file in exactly the format
        // it writes. Its scope ends before a venue opens the same root.
        ks::demo::DemoDeviceValueStore store(dir.path, devices);
        // Index 0 selects the scene's only device, and the hook receives that device's values as
        // JSON.
        store.hookFor(0)(json{{"fixtures", json::array({json{{"uid", {{"manufacturer", kValuesManufacturer},
                                                                      {"device_id", kValuesFixture.deviceId}}},
                                                              {"device_label", "Saved"}}})}});
        // The saved text is read on the next line, so the values handed to the hook must have
        // reached the file first.
        store.flush();
        good = json::parse(valuesText(store.fileOf(0)));
    }
    // The cases below edit this same path with operator[], which would silently create missing
    // members, so its presence is checked first.
    ASSERT_EQ(good["values"]["fixtures"][0]["device_label"], "Saved");
    {
        // The file the store wrote is read back.
        ValuesVenue venue(dir.path);
        // Shows that the unedited file is accepted, so a rejection below is due to the single
        // change its case makes.
        EXPECT_EQ(keptValues(venue.runtime).label, "Saved");
    }
    struct Case {
        const char* name;
        // Built on demand from a fresh copy of `good`, so no case sees the edits of another.
        std::function<std::string()> text;
        const char* reason;
    };
    // Each entry breaks one thing. The label has 33 characters where RDM allows 32, and universe
    // 40000 lies above 32767, the highest 15-bit Art-Net port address. The third member is the
    // text that has to appear in the log.
    const std::vector<Case> cases = {
        {"not JSON", [] { return std::string("{\"version\": 1, \"val"); }, "not a JSON object"},
        {"a JSON array", [] { return std::string("[1, 2]"); }, "not a JSON object"},
        {"another version", [&] { json d = good; d["version"] = 2; return d.dump(); }, "version 2, this server reads version 1"},
        {"another scene device", [&] { json d = good; d["scene"] = "0000000000000000"; return d.dump(); },
         "saved for another scene device"},
        {"a label too long",
         [&] { json d = good; d["values"]["fixtures"][0]["device_label"] = std::string(33, 'x'); return d.dump(); },
         "device_label"},
        {"a personality the fixture lacks",
         [&] { json d = good; d["values"]["fixtures"][0]["current_personality"] = 9; return d.dump(); },
         "current_personality"},
        {"a universe out of range",
         [&] { json d = good; d["values"]["artnet"] = {{"port_universes", {40000}}}; return d.dump(); },
         "port_universes[0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Replaces the previous case's file. The scope closes it before the venue below reads
            // it.
            std::ofstream out(keptValuesFile(dir.path), std::ios::trunc);
            out << c.text();
        }
        // Capture begins before the venue is built, because the saved file is read, and the
        // refusal logged, during its start.
        CapturedLog log(NXLogging::LogLevel::info);
        ValuesVenue venue(dir.path);
        // "Saved" is still in several of these files, so the scene's label shows that a file with
        // one bad value is dropped whole.
        EXPECT_EQ(keptValues(venue.runtime).label, "Pit Wash 1");
        const auto lines = log.lines();
        EXPECT_EQ(korvtest::linesWith(log, "The saved values of demo device pit are ignored"), 1u);
        EXPECT_TRUE(korvtest::anyLineContains(lines, c.reason));
    }
}

// A gateway renamed on its page shows the name on its Art-Net face and keeps it across a restart; its
// factory reset brings back the scene's name and port universe, and the next start keeps those.
TEST(DemoDeviceValues, AGatewayKeepsItsPageNameAndItsFactoryResetRestoresTheScene) {
    ValuesDir dir;
    const GatewayFaces scene{"Orchestra Pit Gateway", "Orchestra Pit Gateway", "Orchestra Pit Gateway"};
    const GatewayFaces renamed{"FOH Gateway", "FOH Gateway", "FOH Gateway"};
    {
        ValuesVenue venue(dir.path, gatewayScene());
        ASSERT_EQ(gatewayFaces(venue.runtime), scene);
        // In a form body a plus sign stands for a space, so the stored name is "FOH Gateway".
        ASSERT_EQ(postToGateway(venue.runtime, "/save_setting", "DeviceName=FOH+Gateway"), 200);
        // This packet sets only the port universe; the new name comes from the page alone. The
        // saved file thus has to combine changes from two different routes.
        ArtAddressMembers address;
        address.setBindIndex(1);
        address.setSwOutByte(0, 5);
        address.setSwOutByteChangeRequested(0, true);
        venue.send(std::span<const uint8_t>(address.bytes.data(), address.wireLength()));
        EXPECT_TRUE(korvtest::eventually([&] { return gatewayFaces(venue.runtime) == renamed; },
                                         std::chrono::seconds(20), std::chrono::milliseconds(10)))
            << gatewayFaces(venue.runtime);
        ASSERT_TRUE(korvtest::eventually(
            [&] {
                // With exceptions turned off, a missing or incomplete file parses to a discarded
                // value, and the poll simply tries again.
                const json kept = json::parse(valuesText(keptValuesFile(dir.path)), nullptr, false);
                // `kept` is const, and operator[] on a const object requires the key to exist, so
                // contains() has to come first. The value() calls supply defaults for sections not
                // yet saved, which then compare unequal.
                return !kept.is_discarded() && kept.contains("values") &&
                       kept["values"].value("kaldor", json::object()).value("device_name", "") == "FOH Gateway" &&
                       kept["values"].value("artnet", json::object()).value("port_universes", json::array()) ==
                           json::array({5});
            },
            std::chrono::seconds(20), std::chrono::milliseconds(10)))
            << valuesText(keptValuesFile(dir.path));
    }
    {
        ValuesVenue restarted(dir.path, gatewayScene());
        EXPECT_EQ(gatewayFaces(restarted.runtime), renamed);
        EXPECT_EQ(portUniverse(restarted.runtime), 5);
        ASSERT_EQ(postToGateway(restarted.runtime, "/Reset_Default", ""), 200);
        // At once on the pages, on the node's next pass.
        EXPECT_EQ(gatewayFaces(restarted.runtime).page, scene.page);
        EXPECT_TRUE(korvtest::eventually([&] { return gatewayFaces(restarted.runtime) == scene; },
                                         std::chrono::seconds(20), std::chrono::milliseconds(10)))
            << gatewayFaces(restarted.runtime);
        ASSERT_TRUE(korvtest::eventually(
            [&] {
                // Text without the old name is enough, so a deleted file, read as an empty string,
                // passes as well.
                return valuesText(keptValuesFile(dir.path)).find("FOH Gateway") == std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(10)))
            << valuesText(keptValuesFile(dir.path));
    }
    // A third start on the same root shows that the reset reached the disk: neither "FOH Gateway"
    // nor universe 5 may return.
    ValuesVenue again(dir.path, gatewayScene());
    EXPECT_EQ(gatewayFaces(again.runtime), scene);
    EXPECT_EQ(portUniverse(again.runtime), 1);
}

// The web UI of tests/tools/sim-device, stand-alone in a network namespace: curl inside the device's
// namespace on its loopback (where the embedded default puts the UI), artnet-scan and llrp-probe from the
// peer namespace to see what the API's changes do on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "simulator/DefaultConfigDocument.h"
#include "support/FilesAndWaits.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

namespace fs = std::filesystem;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::readText;
using nlohmann::json;

// Ends in a slash because tool names are appended to it directly.
const std::string kWebUiTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";

// Skips whatever a tool prints before its JSON: for "warn\n{...}" parsing starts at index 5.
// Without a brace, find gives npos and min turns it into the size, so substr yields an empty
// string instead of throwing. Exceptions are off in parse, so bad or empty text comes back as a
// discarded value that callers can test.
json jsonAfterBrace(const std::string& output) {
    return json::parse(output.substr(std::min(output.find('{'), output.size())), nullptr, false);
}

// Joins two network namespaces by a veth pair, with sim-device in one and the scanning tools in
// the other. SetUp builds the link but starts no device: a test calls startDevice first, with an
// edit of the configuration if it needs one, and then talks to the API through local or curl. What
// the API changed is checked from the peer side, in the files under dir, or both.
class SimDeviceWebUi : public ::testing::Test {
protected:
    // The checks come before anything is created. If a fatal assertion fails here, gtest skips the
    // test body but still runs TearDown, which can then meet a null bed and an empty dir.
    void SetUp() override {
        if (const std::string reason = korvtest::missingRoot("make network namespaces"); !reason.empty())
            KORV_NEEDS_PEER(reason);
        if (const std::string reason = korvtest::missingProgram({"curl", "ss"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        for (const char* tool : {"sim-device", "artnet-scan", "llrp-probe"})
            ASSERT_TRUE(fs::exists(kWebUiTools + tool)) << tool << " not built";
        dir = korvtest::makeSharedTempDir("sim-webui");
        ASSERT_FALSE(dir.empty());
        bed = std::make_unique<NetTestbed>();
        peer = &bed->addNamespace("uipeer");
        device = &bed->addNamespace("uidev");
        // The argument order fixes the ends: interfaceA and addressA belong to the peer,
        // interfaceB and addressB to the device.
        veth = bed->connect(*peer, *device, 47);
    }
    // The device process is let go first, while its namespace still exists, then the namespaces,
    // and last the directory that holds the device's configuration, log and state. HasFailure
    // hands the outcome of the test to the directory cleanup.
    void TearDown() override {
        deviceProcess = korvtest::Process();
        bed.reset();
        korvtest::finishTempDir(dir, HasFailure(), "sim-device web UI");
    }

    // The embedded default as shipped (web UI on, its own bind address) on the veth.
    void startDevice(const std::function<void(json&)>& edit = {}) {
        json document = json::parse(responder::defaultConfigDocument());
        document["network"]["interface"]["name"] = veth.interfaceB;
        document["integration"]["ip_request_file_path"] = dir + "/ip";
        // Runs after the fixture's own settings, so a test can override them, as the wildcard test
        // does when it empties the interface name.
        if (edit) edit(document);
        config = dir + "/device.json";
        std::ofstream(config) << document.dump(2) << "\n";
        const std::string log = dir + "/sim-device.log";
        // The state directory lies inside dir, so what one test's device stores does not reach the
        // next.
        deviceProcess = device->spawn({kWebUiTools + "sim-device", "--config", config}, "",
                                      {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, log);
        // Polls the log every 50 ms for up to 20 seconds. Until the device reports that it
        // listens, a request could fail merely for coming too early.
        ASSERT_TRUE(korvtest::waitFor(
            [&] { return readText(log).find("KorvResponder Web UI listening on http://") != std::string::npos; },
            std::chrono::seconds(20), std::chrono::milliseconds(50)))
            << readText(log);
    }

    // Returns the HTTP status and the body. The tests read status 0 as no HTTP answer at all.
    std::pair<int, std::string> curl(NetNamespace& where, const std::vector<std::string>& arguments) {
        return korvtest::curlIn(where, arguments);
    }
    // Sends to loopback inside the device's namespace, on the port the embedded default uses. The
    // JSON content type goes out only with a non-empty body, and --data-binary keeps that body
    // unchanged, newlines included.
    std::pair<int, std::string> local(const std::string& method, const std::string& path, const std::string& body = {}) {
        std::vector<std::string> arguments = {"-X", method, "http://127.0.0.1:3090" + path};
        if (!body.empty()) arguments.insert(arguments.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
        return curl(*device, arguments);
    }
    // Scans for four seconds from the peer's end of the link. Output that cannot be parsed does
    // not pass for an empty network: indexing the discarded value by "nodes" throws.
    json scanNodes() {
        return jsonAfterBrace(peer->exec({kWebUiTools + "artnet-scan", "--interface", veth.interfaceA, "--seconds", "4"})
                                  .output);
    }

    std::string dir;
    std::string config;
    // Owns both namespaces; peer and device below point into it and are valid only while it lives.
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* peer = nullptr;
    NetNamespace* device = nullptr;
    korvtest::VethLink veth;
    korvtest::Process deviceProcess;
};

TEST_F(SimDeviceWebUi, TheDefaultListensOnLoopbackAndRefusesForeignHosts) {
    startDevice();
    // The -n option keeps addresses and ports numeric, so they can be compared as text. The two
    // negative checks cover both ways a wildcard listener may be printed.
    const std::string listening = device->exec({"ss", "-ltn"}).output;
    EXPECT_NE(listening.find("127.0.0.1:3090"), std::string::npos) << listening;
    EXPECT_EQ(listening.find("0.0.0.0:3090"), std::string::npos) << listening;
    EXPECT_EQ(listening.find("*:3090"), std::string::npos) << listening;
    EXPECT_EQ(curl(*peer, {"http://" + veth.addressB + ":3090/api/runtime"}).first, 0);  // nothing listens there

    EXPECT_EQ(local("GET", "/api/runtime").first, 200);
    auto [status, body] = curl(*device, {"-H", "Host: attacker.example", "http://127.0.0.1:3090/api/devices"});
    EXPECT_EQ(status, 403);
    EXPECT_EQ(json::parse(body, nullptr, false), json({{"error", "Forbidden"}}));
    // Here the Host is right and the Origin alone is foreign, and even the index page is refused.
    EXPECT_EQ(curl(*device, {"-H", "Origin: http://attacker.example", "http://127.0.0.1:3090/"}).first, 403);
    // The index page for an application route, the script as stored (gzip) to curl --compressed, plain to
    // a curl that takes no gzip.
    std::tie(status, body) = local("GET", "/device/0000:10000001");
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("<title>KorvResponder</title>"), std::string::npos);
    // Calls curl directly because the headers matter here: -D - prints them to stdout while the
    // body is thrown away. With --compressed curl offers the encodings it can decode; the second
    // call offers none.
    const std::string headers = device->exec({"curl", "-sS", "--compressed", "-D", "-", "-o", "/dev/null",
                                              "http://127.0.0.1:3090/assets/app.js"}).output;
    EXPECT_NE(headers.find("Content-Encoding: gzip"), std::string::npos) << headers;
    const std::string plainHeaders = device->exec({"curl", "-sS", "-D", "-", "-o", "/dev/null",
                                                   "http://127.0.0.1:3090/assets/app.js"}).output;
    EXPECT_EQ(plainHeaders.find("Content-Encoding"), std::string::npos) << plainHeaders;
}

TEST_F(SimDeviceWebUi, AWildcardBindStillChecksTheHost) {
    // No interface named: the wildcard is not narrowed to the link, the UI listens on every address.
    startDevice([](json& document) {
        document["web"]["bind_address"] = "0.0.0.0";
        document["network"]["interface"]["name"] = "";
    });
    EXPECT_NE(device->exec({"ss", "-ltn"}).output.find("0.0.0.0:3090"), std::string::npos);
    const std::string base = "http://" + veth.addressB + ":3090/api/runtime";
    EXPECT_EQ(curl(*peer, {base}).first, 200);  // the address the connection arrived on
    // Same address and connection path as the accepted request above, so the header alone decides.
    // The next line adds the right port to the foreign name, which must not make it acceptable.
    EXPECT_EQ(curl(*peer, {"-H", "Host: attacker.example", base}).first, 403);
    EXPECT_EQ(curl(*peer, {"-H", "Host: attacker.example:3090", base}).first, 403);
}

TEST_F(SimDeviceWebUi, ChangesThroughTheApiShowOnTheWire) {
    startDevice();
    // The baseline: without one node here, the later counts of 0 and 1 would prove nothing.
    ASSERT_EQ(scanNodes()["nodes"].size(), 1u);

    // A 20-character short name: the node announces its first 17 at once, the file keeps all 20.
    const auto [rawStatus, raw] = local("GET", "/api/config/raw");
    ASSERT_EQ(rawStatus, 200);
    json document = json::parse(raw);
    // 19 characters; the X appended below makes 20. The name field of an Art-Net poll reply has 18
    // bytes including the terminating null, so the wire carries "WebUiShortName20c".
    const std::string shortName = "WebUiShortName20chr";
    document["device"]["names"]["short"] = shortName + "X";
    const auto saved = local("PUT", "/api/config/raw", document.dump());
    ASSERT_EQ(saved.first, 200) << saved.second;
    EXPECT_EQ(json::parse(readText(config))["device"]["names"]["short"], shortName + "X");
    // The first save is kept for the next launch; later saves leave that copy alone.
    const std::string kept = dir + "/state/korvresponder-settings.json";
    EXPECT_EQ(readText(kept), readText(config));
    // The short name stays as it was in this second save, so the long name is what tells the two
    // saves apart in the kept copy.
    document["device"]["names"]["long"] = "Changed again";
    ASSERT_EQ(local("PUT", "/api/config/raw", document.dump()).first, 200);
    EXPECT_EQ(json::parse(readText(kept))["device"]["names"]["short"], shortName + "X");
    EXPECT_NE(json::parse(readText(kept))["device"]["names"]["long"], "Changed again");
    const json nodes = scanNodes();
    ASSERT_EQ(nodes["nodes"].size(), 1u) << nodes.dump();
    EXPECT_EQ(nodes["nodes"][0]["shortName"], (shortName + "X").substr(0, 17));

    // Art-Net off: the node is gone; on again: back.
    ASSERT_EQ(local("PUT", "/api/runtime/protocols/artnet", "{\"enabled\":false}").first, 200);
    EXPECT_EQ(scanNodes()["nodes"].size(), 0u);
    // Uses the display spelling, where the request that switched it off used "artnet"; both must
    // reach the same protocol.
    ASSERT_EQ(local("PUT", "/api/runtime/protocols/Art-Net", "{\"enabled\":true}").first, 200);
    EXPECT_EQ(scanNodes()["nodes"].size(), 1u);

    // LLRP off: a probe finds nothing.
    ASSERT_EQ(local("PUT", "/api/runtime/protocols/llrp", "{\"enabled\":false}").first, 200);
    // The discarded check comes first, so that unreadable probe output is not taken for an empty
    // list of targets.
    const json targets =
        jsonAfterBrace(peer->exec({kWebUiTools + "llrp-probe", "--interface", veth.interfaceA, "--seconds", "3"}).output);
    ASSERT_FALSE(targets.is_discarded());
    EXPECT_EQ(targets["targets"].size(), 0u) << targets.dump();
}

}  // namespace

namespace {

const std::string kBrowserScript = std::string(KORV_SOURCE_DIR) + "/tests/simulator/node/webui_browser.js";

// Chromium through playwright-core, inside the device's namespace, on the embedded default's UI.
TEST_F(SimDeviceWebUi, EveryScreenRendersAndActsOnTheDevice) {
    // Checked here and not in SetUp, because the other tests need neither program.
    if (const std::string reason = korvtest::missingProgram({"node", "chromium"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    if (!fs::exists(std::string(KORV_SOURCE_DIR) + "/tests/simulator/node/node_modules/playwright-core"))
        KORV_NEEDS_PEER("playwright-core is not installed (scripts/install-deps runs npm ci in tests/simulator/node)");
    startDevice();
    // Kept after the run (the build tree's test artifacts), whatever the outcome.
    const std::string shots = std::string(KORV_BINARY_DIR) + "/test-artifacts/simulator-webui";
    // Emptied first, so the screenshot checked at the end must come from this run.
    fs::remove_all(shots);
    fs::create_directories(shots);
    const auto run = device->exec({"node", kBrowserScript, "http://127.0.0.1:3090", shots});
    std::istringstream lines(run.output);
    size_t passed = 0;
    for (std::string line; std::getline(lines, line);) {
        // The script reports one result per line, and rfind with position 0 tests for a prefix.
        // FAIL lines become separate failures, so one run shows all of them.
        if (line.rfind("ok ", 0) == 0) ++passed;
        else if (line.rfind("FAIL ", 0) == 0) ADD_FAILURE() << line;
    }
    // Catches a script that dies without printing a FAIL line. The count below catches the
    // opposite, a clean exit with nothing checked.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_GT(passed, 0u) << run.output;
    std::cerr << "web UI screenshots: " << shots << "\n";
    EXPECT_TRUE(fs::exists(shots + "/node-overview.png"));
}

}  // namespace

namespace {

// olad reads back what the API changed: a label, a personality, a disabled PID and a pinned sensor.
TEST_F(SimDeviceWebUi, OlaReadsBackWhatTheApiChanged) {
    if (const std::string reason = korvtest::OlaPeer::missing({"ola_rdm_get"}); !reason.empty())
        KORV_NEEDS_PEER(reason);
    startDevice();
    const json devices = json::parse(local("GET", "/api/devices").second)["devices"];
    // Two devices are needed because the changes conflict: the first gets DEVICE_LABEL disabled,
    // so the label to be read back goes to the second.
    ASSERT_GE(devices.size(), 2u);
    // Builds the key the API takes for a device: manufacturer 0 and device id 268435457 give
    // "0000:10000001". That is 13 characters plus the null, which fits the 16 bytes.
    auto keyOf = [](const json& device) {
        char text[16];
        std::snprintf(text, sizeof text, "%04X:%08X", unsigned(device["uid"]["manufacturer"]),
                      unsigned(device["uid"]["device_id"]));
        return std::string(text);
    };
    // OLA prints UIDs in lower case, and the search in its discovery output is case-sensitive. The
    // cast matters because tolower is undefined for negative char values.
    auto olaUidOf = [](std::string key) {
        for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
        return key;
    };
    const std::string first = keyOf(devices[0]), second = keyOf(devices[1]);
    ASSERT_EQ(local("PUT", "/api/devices/label", json({{"device_id", second}, {"device_label", "Via Web UI"}}).dump()).first,
              200);
    ASSERT_EQ(local("PUT", "/api/devices/personality", json({{"device_id", second}, {"personality", 2}}).dump()).first,
              200);
    ASSERT_EQ(local("PUT", "/api/devices/rdm-pids",
                    json({{"device_id", first}, {"disabled_pids", {"DEVICE_LABEL", "IDENTIFY_DEVICE"}}}).dump())
                  .first,
              200);
    ASSERT_EQ(local("PUT", "/api/sensors/override", json({{"device_id", first}, {"sensor", 0}, {"value", 123}}).dump())
                  .first,
              200);
    // Arrays compare in order, so the file must list the PIDs as they were sent. The path also
    // shows that the API's first device is the first one on port 0.
    EXPECT_EQ(json::parse(readText(config))["device"]["artnet"]["ports"][0]["rdm_devices"][0]["disabled_pids"],
              json({"DEVICE_LABEL", "IDENTIFY_DEVICE"}));

    korvtest::OlaPeerOptions options;
    options.name = "olad-webui";
    options.address = veth.addressA;
    // Started after the changes were made, so its readings cannot stem from an earlier state.
    korvtest::OlaPeer olad(*peer, dir, options);
    ASSERT_TRUE(olad.ready()) << olad.log();
    // RDM commands address a universe, so the port must be patched to universe 0 before discovery,
    // and discovery must find the device before the reads below.
    ASSERT_EQ(peer->exec({"ola_patch", "-d", "1", "-p", "0", "-u", "0"}).exitCode, 0);
    const auto discovery = peer->exec({"ola_rdm_discover", "-u", "0", "--full"});
    ASSERT_NE(discovery.output.find(olaUidOf(second)), std::string::npos) << discovery.output;
    EXPECT_EQ(peer->exec({"ola_rdm_get", "-u", "0", "--uid", olaUidOf(second), "device_label"}).output, "Via Web UI\n");
    const auto personality = peer->exec({"ola_rdm_get", "-u", "0", "--uid", olaUidOf(second), "dmx_personality"});
    EXPECT_NE(personality.output.find("Current Personality: 2"), std::string::npos) << personality.output;
    const auto nack = peer->exec({"ola_rdm_get", "-u", "0", "--uid", olaUidOf(first), "device_label"});
    // Lower-cased so that the check does not depend on how OLA capitalises its message. The
    // disabled PID has to be refused as unknown, not answered with an empty label.
    std::string nackText = nack.output;
    for (char& c : nackText) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(nackText.find("unknown pid"), std::string::npos) << nack.output;
    const auto sensor = peer->exec({"ola_rdm_get", "-u", "0", "--uid", olaUidOf(first), "sensor_value", "0"});
    EXPECT_NE(sensor.output.find("Present Value: 123"), std::string::npos) << sensor.output;
    olad.stop();
}

}  // namespace

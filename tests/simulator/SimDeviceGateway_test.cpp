// The stand-alone simulated device as a gateway on a network namespace's address, port 80: sim-device
// (tests/tools) answering curl from a peer namespace, and an in-process stand-alone device whose injected
// page delay holds only that request while olad's RDM over Art-Net is answered.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kaldor/KaldorJsonParser.h"
#include "net/testbed/NetTestbed.h"
#include "rdm/RdmDevice.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/KorvResponderNetwork.h"
#include "simulator/ResponderApp.h"
#include "simulator/SimulatedRdmDevice.h"
#include "support/FilesAndWaits.h"
#include "support/GatewayScripts.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

namespace fs = std::filesystem;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::readText;

const std::string kSimTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";

// Gives a test two network namespaces joined by a veth pair, one for curl and olad and one for the
// device, plus a directory that also receives the marks left by the device's scripts.
class SimDeviceGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = korvtest::OlaPeer::missing({"curl", "sha256sum"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        ASSERT_TRUE(fs::exists(kSimTools + "sim-device")) << "sim-device not built";
        dir = korvtest::makeSharedTempDir("sim-gateway");
        ASSERT_FALSE(dir.empty());
        bed = std::make_unique<NetTestbed>();
        client = &bed->addNamespace("gwcli");
        device = &bed->addNamespace("gwdev");
        // The order of the arguments matters: the client becomes side A, whose address olad uses,
        // and the device side B, whose interface name goes into its configuration.
        veth = bed->connect(*client, *device, 46);
        log = dir + "/scripts.log";
    }
    void TearDown() override {
        // The device's process handle is dropped before the namespaces it ran in, and the
        // directory is dealt with last.
        deviceProcess = korvtest::Process();
        bed.reset();
        korvtest::finishTempDir(dir, HasFailure(), "sim-device gateway");
    }

    // Starts from the default document and changes only what the gateway needs. It uses veth and
    // dir, so it works only after SetUp. Port 80 belongs to the device's own namespace and does
    // not clash with a server on the host.
    nlohmann::json document() {
        nlohmann::json d = nlohmann::json::parse(responder::defaultConfigDocument());
        d["web"]["enabled"] = false;
        d["network"]["interface"]["name"] = veth.interfaceB;
        d["protocols"]["kaldor"] = {{"enabled", true}, {"bind_address", "0.0.0.0"}, {"http_port", 80}};
        d["integration"] = korvtest::gatewayMarkerScripts(dir);
        return d;
    }

    // curl from the client namespace.
    std::pair<int, std::string> curl(const std::vector<std::string>& arguments) {
        return korvtest::curlIn(*client, arguments);
    }
    std::string url(const std::string& path) { return "http://" + veth.addressB + path; }

    std::string dir;
    std::string log;
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* client = nullptr;
    NetNamespace* device = nullptr;
    korvtest::VethLink veth;
    korvtest::Process deviceProcess;
};

TEST_F(SimDeviceGateway, SimDeviceAnswersCurlOnPort80) {
    const std::string config = dir + "/device.json";
    std::ofstream(config) << document().dump(2);
    const std::string output = dir + "/sim-device.log";
    deviceProcess = device->spawn({kSimTools + "sim-device", "--config", config}, "",
                                  {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, output);
    // This log line is the sign that the port is open; a curl sent earlier could be refused.
    ASSERT_TRUE(korvtest::waitFor([&] { return readText(output).find("listening on http://") != std::string::npos; },
                                  std::chrono::seconds(15), std::chrono::milliseconds(50)))
        << readText(output);

    auto [status, body] = curl({url("/index.json")});
    ASSERT_EQ(status, 200) << body;
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseIndex(body));
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseDmxMerge(curl({url("/DMXInputMerger.json")}).second));
    // The form pads its octets with zeros. They are read as decimal, so 077 becomes 77 and not the
    // octal 63, and 000 becomes 0. The marker file then holds address and mask on two lines.
    std::tie(status, body) = curl({"-d", "ipaddress=10.201.46.077&netmask=255.255.255.000", url("/save_info")});
    EXPECT_EQ(status, 200) << body;
    const auto ip = kaldor::KaldorJsonParser::parseIpConfig(curl({url("/IP.json")}).second);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->ipAddress, "10.201.46.77");
    EXPECT_EQ(readText(dir + "/ip"), "10.201.46.77\n255.255.255.0\n");

    // The stand-alone listener holds ordinary bodies to 1 MiB.
    const std::string big = dir + "/big.form";
    // 1,048,577 bytes is 1 MiB plus one.
    std::ofstream(big) << std::string(1'048'577, 'a');
    std::tie(status, body) = curl({"--data-binary", "@" + big, url("/save_setting")});
    EXPECT_EQ(status, 413) << body;

    const std::string firmware = dir + "/gateway-fw.bin";
    {
        std::ofstream out(firmware, std::ios::binary);
        // 4096 blocks of 1024 bytes make 4 MiB, well above the limit for ordinary bodies, so the
        // upload route must not be held to it. The inner scope closes the file before curl reads
        // it.
        for (int i = 0; i < 4096; ++i) out << std::string(1024, char('A' + i % 26));
    }
    std::tie(status, body) = curl({"-F", "webUpgradeFile=@" + firmware, "-F", "uploadfile=Start Upgrade", url("/upload.cgi")});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "Upload stored\n");
    const std::string info = curl({url("/upload_info")}).second;
    EXPECT_NE(info.find("<p>d_fwuploadflag=1</p>"), std::string::npos) << info;
    EXPECT_NE(info.find("<p>d_webuploadflag=1</p>"), std::string::npos) << info;
    std::string stored;
    for (const auto& entry : fs::directory_iterator(dir + "/update/incoming"))
        if (entry.path().extension() == ".bin") stored = entry.path().string();
    ASSERT_FALSE(stored.empty());
    // sha256sum prints a hash and a path for each file, so the words read below are hash, path,
    // hash.
    const auto sums = korvtest::runCommand({"sha256sum", firmware, stored});
    std::istringstream lines(sums.output);
    std::string first, second, ignored;
    lines >> first >> ignored >> second;
    EXPECT_EQ(first, second);
    EXPECT_NE(info.find("<p>sha256=" + first + "</p>"), std::string::npos) << info;
    // The script's mark may appear after the upload has been answered, so it is polled for. The
    // log must then show shutdown before update, with the stored path as the argument.
    ASSERT_TRUE(korvtest::waitFor([&] { return readText(log).find("update") != std::string::npos; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(20)));
    EXPECT_EQ(readText(log), "shutdown\nupdate " + stored + "\n");

    EXPECT_EQ(curl({"-X", "POST", url("/Reset_Default")}).second, "OK\n");
    ASSERT_TRUE(korvtest::waitFor([&] { return readText(log).find("reset") != std::string::npos; },
                                  std::chrono::seconds(10), std::chrono::milliseconds(20)));
    // Stopping the device must exit with 0 and leave no mark of its own: the log gains only the
    // reset line.
    EXPECT_EQ(deviceProcess.terminate(), 0);
    EXPECT_EQ(readText(log), "shutdown\nupdate " + stored + "\nreset\n");
}

TEST_F(SimDeviceGateway, InjectedPageDelayLeavesRdmAnswered) {
    std::ostringstream errors;
    auto config = ResponderConfig::loadFromJson(document(), dir + "/device.json", errors);
    ASSERT_TRUE(config) << errors.str();
    ::setenv("KORVRESPONDER_STATE_DIR", (dir + "/state").c_str(), 1);
    std::unique_ptr<ResponderApp> app;
    std::thread runner;
    {
        // A new thread inherits the network namespace of the thread that starts it, so both init
        // and the start of the runner happen while this guard holds the device's namespace.
        const auto inside = device->enter();
        app = std::make_unique<ResponderApp>(std::move(*config));
        std::ostringstream out;
        ASSERT_TRUE(app->init(out)) << out.str();
        runner = std::thread([&] { app->run(); });
    }
    ::unsetenv("KORVRESPONDER_STATE_DIR");
    // Declared after app and runner, so it is destroyed before them on every later exit, including
    // a failed ASSERT. The order inside is stop, join, destroy: a std::thread destroyed while
    // joinable ends the program, and run() must have returned before the app goes.
    struct Stop {
        std::unique_ptr<ResponderApp>& app;
        std::thread& runner;
        ~Stop() {
            if (app) app->requestStop();
            if (runner.joinable()) runner.join();
            app.reset();
        }
    } stop{app, runner};
    ASSERT_TRUE(korvtest::waitFor([&] { return app->kaldorHttpPort() == 80; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(20)));

    korvtest::OlaPeerOptions options;
    options.name = "olad-gateway";
    options.address = veth.addressA;
    korvtest::OlaPeer olad(*client, dir, options);
    ASSERT_TRUE(olad.ready()) << olad.log();
    const int universe =
        KorvResponderNetwork::portAddressOf(app->config().artnet, app->config().artnet.ports.front().universe);
    ASSERT_TRUE(olad.patch("ArtNet", 0, universe, false));
    std::string root;
    std::string label;
    {
        // The runner thread is already working with the devices, so the two values are copied out
        // under their mutex.
        std::lock_guard lock(app->devicesMutex());
        root = responder::uidKey(app->rootDevice().getLocalDevice().uid);
        label = rdmLabelText(app->rootDevice().getLocalDevice().deviceLabel);
    }
    std::string rootLower = root;
    for (char& c : rootLower) c = char(std::tolower(static_cast<unsigned char>(c)));
    const auto found = olad.discover(universe);
    ASSERT_NE(std::find(found.begin(), found.end(), rootLower), found.end());

    ResponderFailureInjector::Rule hold;
    hold.target = "kaldor:index.json";
    hold.mode = ResponderFailureInjector::Mode::http_timeout;
    hold.delay_ms = 5000;
    app->failureInjector().inject(hold);
    const auto started = std::chrono::steady_clock::now();
    auto page = std::async(std::launch::async, [&] { return curl({url("/index.json")}); });
    // An empty injector means that the page request has taken the rule. Without this wait the RDM
    // question could be answered before the page was held, and the test would prove nothing.
    ASSERT_TRUE(korvtest::waitFor([&] { return app->failureInjector().size() == 0; }, std::chrono::seconds(10),
                                  std::chrono::milliseconds(5)));
    // The held page holds neither the device's tick nor its RDM.
    EXPECT_EQ(olad.rdmGet(universe, rootLower, "device_label"), label);
    // A zero wait only asks whether the page is done; it must still be pending after the RDM
    // answer.
    EXPECT_EQ(page.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the page came back before the RDM answer; the test shows nothing";
    const auto [status, body] = page.get();
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(kaldor::KaldorJsonParser::parseIndex(body));
    // The clock started before the request, so the whole delay of 5000 ms must show; 100 ms are
    // left as slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    olad.stop();
}

}  // namespace

// The gateway device object against the emulated gateway: sim-device (tests/tools) on port 80 of a
// network namespace, driven by kaldor-client (one device operation over the production client) from a
// peer namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/testbed/NetTestbed.h"
#include "support/Capture.h"
#include "support/FilesAndWaits.h"
#include "support/GatewayScripts.h"
#include "support/Peers.h"

namespace {

namespace fs = std::filesystem;
using korvtest::readText;

// The trailing slash lets a tool's name be appended directly.
const std::string kKaldorTools = std::string(KORV_BINARY_DIR) + "/tests/tools/";

// Gives a test its own temporary directory, two namespaces joined by a veth pair and a running
// sim-device. SetUp builds them in that order, the tests act through run() and read the files the
// gateway's scripts leave in dir, and TearDown takes them apart in reverse.
class KaldorDeviceEmulatedGateway : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty())
            KORV_NEEDS_PEER(reason);
        // command -v is a shell builtin, hence sh -c; it exits non-zero when the tool is not on
        // the path.
        for (const char* tool : {"dumpcap", "tshark", "sha256sum"})
            if (korvtest::runCommand({"sh", "-c", std::string("command -v ") + tool}).exitCode != 0)
                KORV_NEEDS_PEER(std::string(tool) + " not installed");
        ASSERT_TRUE(fs::exists(kKaldorTools + "sim-device")) << "sim-device not built";
        ASSERT_TRUE(fs::exists(kKaldorTools + "kaldor-client")) << "kaldor-client not built";
        dir = korvtest::makeSharedTempDir("kaldor-device");
        ASSERT_FALSE(dir.empty());
        bed = std::make_unique<korvtest::NetTestbed>();
        client = &bed->addNamespace("kdcli");
        gateway = &bed->addNamespace("kdgw");
        // End A is the client's and end B the gateway's: captures run on interfaceA, while the
        // configuration and the URLs use end B.
        veth = bed->connect(*client, *gateway, 158);
        scriptLog = dir + "/scripts.log";

        // Port 80 is the HTTP default, which is why run() can give a URL without a port. The
        // scripts under "integration" leave their marks in dir, where the tests look for them.
        const nlohmann::json config = {
            {"web", {{"enabled", false}}},
            {"network", {{"interface", {{"name", veth.interfaceB}}}}},
            {"protocols", {{"kaldor", {{"enabled", true}, {"bind_address", "0.0.0.0"}, {"http_port", 80}}}}},
            {"integration", korvtest::gatewayMarkerScripts(dir)},
        };
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before sim-device is started on it.
        std::ofstream(dir + "/gateway.json") << config.dump(2);
        const std::string output = dir + "/sim-device.log";
        gatewayProcess = gateway->spawn({kKaldorTools + "sim-device", "--config", dir + "/gateway.json"}, "",
                                        {"KORVRESPONDER_STATE_DIR=" + dir + "/state"}, output);
        // A client started before the gateway listens would be refused, so wait up to 15 s for its
        // own announcement in the log.
        ASSERT_TRUE(korvtest::waitFor([&] { return readText(output).find("listening on http://") != std::string::npos; },
                                      std::chrono::seconds(15), std::chrono::milliseconds(50)))
            << readText(output);
    }
    void TearDown() override {
        // Assigning an empty Process lets go of the gateway before the namespaces it runs in are
        // taken down.
        gatewayProcess = korvtest::Process();
        bed.reset();
        // dir is still empty when SetUp stopped before making it.
        if (!dir.empty())
            korvtest::finishTempDir(dir, HasFailure(), "kaldor device emulated gateway");
    }

    // One operation; the printed line as JSON (null when the tool printed none).
    nlohmann::json run(std::vector<std::string> op) {
        std::vector<std::string> argv = {kKaldorTools + "kaldor-client", "--url", "http://" + veth.addressB};
        argv.insert(argv.end(), op.begin(), op.end());
        const korvtest::CommandResult result = client->exec(argv);
        // rfind takes the last result line. Adding 7 skips "RESULT " and keeps the brace: for
        // RESULT {"a":1} and a newline, start is 0, end is 14 and 14 - 0 - 7 = 7 characters are
        // parsed.
        const std::size_t start = result.output.rfind("RESULT {");
        if (start == std::string::npos) {
            // ASSERT macros need a void function, so the failure is recorded here and the null
            // returned makes succeededAliveFirst() false.
            ADD_FAILURE() << "no result line: " << result.output;
            return nullptr;
        }
        const std::size_t end = result.output.find('\n', start);
        // With exceptions off, malformed JSON gives a discarded value, which is no object and so
        // fails the caller's check too.
        return nlohmann::json::parse(result.output.substr(start + 7, end == std::string::npos ? end : end - start - 7),
                                     nullptr, false);
    }

    std::string dir;
    std::string scriptLog;
    std::unique_ptr<korvtest::NetTestbed> bed;
    // Not owned: both point at namespaces obtained from bed and are of no use once it is reset.
    korvtest::NetNamespace* client = nullptr;
    korvtest::NetNamespace* gateway = nullptr;
    korvtest::VethLink veth;
    korvtest::Process gatewayProcess;
};

// The defaults are the failing values, so a missing key counts as failure. is_object() has to come
// first because value() throws on anything but an object.
bool succeededAliveFirst(const nlohmann::json& line) {
    return line.is_object() && line.value("result", -1) == 0 && line.value("alive_first", false);
}

} // namespace

TEST_F(KaldorDeviceEmulatedGateway, WritesReadBackThroughTheDevice) {
    // Settings written then read back equal (the model's PIN fields go only to the PIN model).
    nlohmann::json settings = run({"get-settings"});
    ASSERT_TRUE(succeededAliveFirst(settings)) << settings;
    // Starting from the record just read means the fields not changed below are written back as
    // they were.
    nlohmann::json wanted = settings["record"];
    // Space, &, =, + and % all have a meaning in a urlencoded form, so the name survives only if
    // it is escaped on the way out and decoded on the way in.
    wanted["DeviceName"] = "Stage & Left=1+2%";
    wanted["DeviceID"] = 65535;
    wanted["DisplayBrightness"] = 3;
    wanted["signallossHoldtime"] = 0;
    wanted["startupCueNUM"] = 7;
    // tshark, an outside reader of the form, sees the pairs in the form's order.
    const std::string capture = dir + "/settings.pcapng";
    korvtest::Process dumpcap = korvtest::startCapture(*client, veth.interfaceA, capture, dir + "/dumpcap.log");
    const nlohmann::json written = run({"set-settings", wanted.dump()});
    EXPECT_TRUE(succeededAliveFirst(written)) << written;
    // The capture has to be finished before tshark opens the file.
    korvtest::stopCapture(dumpcap, capture);
    // tshark joins repeated fields with commas, so the output is the keys, a bar, then the decoded
    // values in the same order.
    const korvtest::CommandResult fields = korvtest::runCommand(
        {"tshark", "-r", capture, "-Y", "urlencoded-form", "-T", "fields", "-E", "separator=|", "-e",
         "urlencoded-form.key", "-e", "urlencoded-form.value"});
    ASSERT_EQ(fields.exitCode, 0) << fields.output;
    EXPECT_NE(fields.output.find("DeviceName,DeviceID,DisplayTimeout,DisplayBrightness,LEDBrightness,HomeScreenMode,"
                                 "UniverseMode,GlobalRDMmode,ArtNetSyncMaster,sACNSyncMaster,signallossmode,"
                                 "signallossHoldtime,signallossCueNUM,signallossfadetime,signallossSendValue,"
                                 "startupmode,startupCueNUM"),
              std::string::npos)
        << fields.output;
    EXPECT_NE(fields.output.find("|Stage & Left=1+2%,65535,"), std::string::npos) << fields.output;
    const nlohmann::json readBack = run({"get-settings"});
    ASSERT_TRUE(succeededAliveFirst(readBack)) << readBack;
    EXPECT_EQ(readBack["record"], wanted);

    // The IP form (zero-filled octets) is taken and the IP page shows the new address.
    const nlohmann::json ipWritten = run({"set-ip", R"({"ipaddress":"10.201.158.77","netmask":"255.255.255.0",)"
                                                     R"("gateway":"","addressmode":3})"});
    EXPECT_TRUE(succeededAliveFirst(ipWritten)) << ipWritten;
    const nlohmann::json ip = run({"get-ip"});
    ASSERT_TRUE(succeededAliveFirst(ip)) << ip;
    EXPECT_EQ(ip["record"]["ipaddress"], "10.201.158.77");
    // The script only records the address here: the run() calls that follow still reach the
    // gateway at veth.addressB.
    EXPECT_EQ(readText(dir + "/ip"), "10.201.158.77\n255.255.255.0\n");

    // Identify on reads 2.
    EXPECT_TRUE(succeededAliveFirst(run({"set-identify", "on"})));
    const nlohmann::json identify = run({"get-identify"});
    ASSERT_TRUE(succeededAliveFirst(identify)) << identify;
    EXPECT_EQ(identify["record"]["IdentifyStatus"], 2);

    // DMX ports read with their statuses; the merger form is taken.
    const nlohmann::json ports = run({"get-dmx-ports"});
    ASSERT_TRUE(succeededAliveFirst(ports)) << ports;
    EXPECT_TRUE(ports["record"].is_array());

    // Reboot and factory reset run the gateway's scripts.
    EXPECT_TRUE(succeededAliveFirst(run({"reboot"})));
    // The reply can arrive before the script has written its line, so the log is polled rather
    // than read once.
    EXPECT_TRUE(korvtest::waitFor([&] { return readText(scriptLog).find("shutdown") != std::string::npos; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(50)))
        << readText(scriptLog);
    EXPECT_TRUE(succeededAliveFirst(run({"factory-reset"})));
    EXPECT_TRUE(korvtest::waitFor([&] { return readText(scriptLog).find("reset") != std::string::npos; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(50)))
        << readText(scriptLog);
}

TEST_F(KaldorDeviceEmulatedGateway, StreamsA64MiBFirmwareFile) {
    const std::string firmware = dir + "/gateway-fw.bin";
    {
        std::ofstream out(firmware, std::ios::binary);
        std::string block(1024 * 1024, '\0');
        for (int mib = 0; mib < 64; ++mib) {
            // Byte i of block m is (31i + 7m) mod 256: block 0 starts 0, 31, 62 and block 1 starts
            // 7, 38, 69. The 64 blocks all differ, so a lost, repeated or swapped block changes
            // the digest.
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(mib) * 7) & 0xFF);
            out << block;
        }
    }
    const nlohmann::json uploaded = run({"upload-firmware-file", firmware, "gateway-fw.bin"});
    ASSERT_TRUE(succeededAliveFirst(uploaded)) << uploaded;
    const nlohmann::json info = run({"get-upload-info"});
    ASSERT_TRUE(succeededAliveFirst(info)) << info;
    const std::string page = info["record"].get<std::string>();
    EXPECT_NE(page.find("<p>d_fwuploadflag=1</p>"), std::string::npos) << page;
    const auto sum = korvtest::runCommand({"sha256sum", firmware});
    ASSERT_EQ(sum.exitCode, 0) << sum.output;
    // sha256sum prints the digest, then spaces and the path; the part before the first space is
    // the digest.
    const std::string digest = sum.output.substr(0, sum.output.find(' '));
    EXPECT_NE(page.find("<p>sha256=" + digest + "</p>"), std::string::npos) << page;
}

TEST_F(KaldorDeviceEmulatedGateway, RefusedTargetsSendNothing) {
    // The second URL names the running gateway, so a client that did send the request would leave
    // "shutdown" in the script log.
    for (const std::string& url : {std::string("http://gateway.local"), "http://" + veth.addressB + "/api?x"}) {
        const korvtest::CommandResult result =
            client->exec({kKaldorTools + "kaldor-client", "--url", url, "reboot"});
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_NE(result.output.find("\"result\":6"), std::string::npos) << result.output;
    }
    EXPECT_EQ(readText(scriptLog).find("shutdown"), std::string::npos);
}

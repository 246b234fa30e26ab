// Interoperability with OLA: olad (Art-Net plugin, output port patched to a universe) is the controller
// in one network namespace, our artnet-node tool the node in another, joined by a veth pair. OLA must
// discover every RDM responder behind the node (170 per port: two ArtTodData blocks) and read a label
// through ArtRdm. The traffic is captured and decoded by tshark's artnet dissector.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Capture.h"
#include "support/FilesAndWaits.h"
#include "net/testbed/NetTestbed.h"
#include "support/OlaPeer.h"
#include "support/Peers.h"

namespace {

using korvtest::readText;

using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;

constexpr int kResponders = 170;  // two TOD blocks per port
const std::string kNodeTool = std::string(KORV_BINARY_DIR) + "/tests/tools/artnet-node";

bool olaWaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return korvtest::waitFor(condition, timeout, std::chrono::milliseconds(50));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) result.push_back(line);
    return result;
}

std::string uidText(uint32_t deviceId) {
    char text[32];
    std::snprintf(text, sizeof(text), "7ff7:%08x", deviceId);
    return text;
}

class ArtNetOla : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (const std::string reason =
                korvtest::OlaPeer::missing({"dumpcap", "tshark"});
            !reason.empty())
            KORV_NEEDS_PEER(reason);
        if (!std::filesystem::exists(kNodeTool)) FAIL() << kNodeTool << " is not built";
        char pattern[] = "/tmp/artnet-ola-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::filesystem::permissions(dir, std::filesystem::perms::all);
    }
    void TearDown() override {
        if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir);
        if (HasFailure() && !dir.empty()) std::cerr << "artnet-ola: logs kept in " << dir << "\n";
    }

    // A fresh olad with only its Art-Net plugin, bound to the namespace's address.
    std::unique_ptr<korvtest::OlaPeer> startOlad(const NetNamespace& ns, const std::string& address,
                                                 const std::string& name) {
        korvtest::OlaPeerOptions options;
        options.name = name;
        options.address = address;
        auto ola = std::make_unique<korvtest::OlaPeer>(ns, dir, options);
        EXPECT_TRUE(ola->ready()) << ola->log();
        return ola;
    }

    std::string dir;
};

TEST_F(ArtNetOla, OlaDiscoversEveryResponderAndReadsLabels) {
    NetTestbed bed;
    auto& olaSide = bed.addNamespace("ola");
    auto& nodeSide = bed.addNamespace("node");
    const auto veth = bed.connect(olaSide, nodeSide, 42);

    // Everything on the wire, whatever the port: large datagrams may arrive as IP fragments.
    const std::string capture = dir + "/artnet.pcapng";
    Process dumpcap = korvtest::startCapture(olaSide, veth.interfaceA, capture, dir + "/dumpcap.log");

    const std::string nodeLog = dir + "/node.log";
    Process node = nodeSide.spawn({kNodeTool, "--interface", veth.interfaceB, "--universes", "1,2", "--responders",
                                   std::to_string(kResponders)},
                                  "", {}, nodeLog);
    ASSERT_TRUE(olaWaitFor([&] { return readText(nodeLog).find("artnet-node ready") != std::string::npos; },
                        std::chrono::seconds(10)))
        << readText(nodeLog);

    // OLA keeps UIDs it no longer hears for three discoveries: a fresh olad for each universe.
    for (int universe : {1, 2}) {
        SCOPED_TRACE("universe " + std::to_string(universe));
        auto olad = startOlad(olaSide, veth.addressA, "olad-u" + std::to_string(universe));
        ASSERT_TRUE(olad->patch("ArtNet", 0, universe, false));

        const auto discovery = olaSide.exec({"ola_rdm_discover", "-u", std::to_string(universe), "--full"});
        ASSERT_EQ(discovery.exitCode, 0) << discovery.output;
        const auto found = lines(discovery.output);
        const std::set<std::string> uids(found.begin(), found.end());
        std::set<std::string> expected;
        const int firstLabel = (universe - 1) * kResponders + 1;
        for (int n = firstLabel; n < firstLabel + kResponders; ++n)
            expected.insert(uidText((uint32_t(universe) << 16) | uint32_t(n)));
        EXPECT_EQ(uids, expected) << discovery.output;

        for (int n : {firstLabel, firstLabel + 100, firstLabel + kResponders - 1}) {
            const auto label = olaSide.exec({"ola_rdm_get", "-u", std::to_string(universe), "--uid",
                                             uidText((uint32_t(universe) << 16) | uint32_t(n)), "device_label"});
            EXPECT_EQ(label.exitCode, 0) << label.output;
            EXPECT_EQ(label.output, "Responder " + std::to_string(n) + "\n");
        }
        olad->stop();
    }
    node.terminate();
    korvtest::stopCapture(dumpcap, capture);

    // tshark: Art-Net traffic of both sides, nothing malformed, both TOD blocks of 85 UIDs seen.
    const auto malformed =
        runCommand({"sh", "-c", "tshark -r '" + capture + "' -Y _ws.malformed 2>/dev/null | wc -l"});
    EXPECT_EQ(malformed.output, "0\n");
    const auto tod = runCommand({"sh", "-c", "tshark -r '" + capture +
                                                 "' -Y 'artnet.tod_data.uid_count == 85' -T fields -e "
                                                 "artnet.tod_data.block_count 2>/dev/null | sort -u"});
    EXPECT_EQ(tod.output, "0\n1\n");
    const auto opCodes = runCommand({"sh", "-c", "tshark -r '" + capture +
                                                     "' -Y artnet -T fields -e artnet.header.opcode 2>/dev/null | "
                                                     "sort -u"});
    for (const char* opCode : {"0x2000", "0x2100", "0x8100", "0x8300"})
        EXPECT_NE(opCodes.output.find(opCode), std::string::npos) << opCode << " missing in\n" << opCodes.output;
}

}  // namespace

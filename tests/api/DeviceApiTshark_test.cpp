// The RDM requests the device service builds (GET STATUS_MESSAGES of the alert readings, GET
// QUEUED_MESSAGE of the file-transfer exchange), carried as ArtRdm in a pcap and decoded by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "DeviceApiTestSupport.h"
#include "foundation/SessionContext.h"
#include "net/SimplePcapWriter.h"
#include "../support/Peers.h"

using namespace api_test;

namespace {

// Returns what the command wrote to standard output. A pipe that can't be opened gives the same
// empty string as a silent command, and the exit status is dropped, so callers judge by the text
// alone.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// ArtRdm (OpCode 0x8300) around one RDM message; the start code is not carried.
std::vector<uint8_t> artRdm(const std::vector<uint8_t>& rdm) {
    // 24 header bytes, with the OpCode low byte first and the protocol version 14 high byte first.
    // A 26-byte message becomes 49 bytes, since its first byte is skipped; the message must not be
    // empty.
    std::vector<uint8_t> p = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x83, 0, 14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    p.insert(p.end(), rdm.begin() + 1, rdm.end());
    return p;
}

TEST(DeviceApiTshark, StatusAndQueuedMessageRequestsDecode) {
    if (run("command -v tshark").empty()) KORV_NEEDS_PEER("tshark is not installed");
    SessionContext::currentSession().setRigId("rig-1");
    FakeNetworkManagers network;
    FakeDeviceController controller{network};
    DeviceApiNX api{controller, nullptr, &network, nullptr};
    ResolvedDevice& device = controller.addDevice(kDeviceId, {.rdm = true, .artNetTod = true});
    api.alertReadings("rig-1", kDeviceId, {"device.warning"});
    ASSERT_TRUE(api.sendFtcQueuedMessagePoll(device, kDeviceUid));
    SessionContext::currentSession().setRigId("");
    ASSERT_EQ(network.sent.size(), 2u);

    // mkdtemp writes the final name into this array, so it has to be writable and is read only
    // after the call.
    char pattern[] = "/tmp/api-tshark-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, path = dir + "/requests.pcap";
    {
        SimplePcapWriter writer;
        ASSERT_TRUE(writer.open(path));
        // Port 6454 is Art-Net's, by which tshark picks the decoder.
        for (const auto& packet : network.sent)
            writer.writeUdpPacket(IPv4::fromOctets(10, 0, 0, 1), IPv4::fromOctets(10, 0, 0, 2), 6454, 6454, artRdm(packet),
                                  64, std::chrono::microseconds(1'000'000));
        // Closed before tshark opens the file, so that both packets are there to read.
        writer.close();
    }
    const std::string fields = " -e rdm.cc -e rdm.pid -e rdm.tn -e rdm.pd.status_messages.type"
                               " -e rdm.pd.queued_message.status -e rdm.checksum.status -e _ws.malformed";
    const auto rows = splitLines(run("tshark -r " + path + " -T fields -E separator='|'" + fields + " 2>/dev/null"));
    // The verbose decode runs only when the row count is wrong, to show why.
    ASSERT_EQ(rows.size(), 2u) << run("tshark -r " + path + " -V 2>&1");
    // The service picks the transaction numbers, so the expected ones come from byte 15 of the
    // packets sent.
    const std::string tn0 = std::to_string(network.sent[0][15]), tn1 = std::to_string(network.sent[1][15]);
    // Columns follow the order of the -e options, and an absent field stays empty: here there is
    // no queued-message status, the checksum status is 1 (good), and nothing after the last bar
    // means the packet isn't malformed.
    EXPECT_EQ(rows[0], "0x20|0x0030|" + tn0 + "|0x03||1|");
    EXPECT_EQ(rows[1], "0x20|0x0020|" + tn1 + "||0x04|1|");
    std::filesystem::remove_all(dir);
}

} // namespace

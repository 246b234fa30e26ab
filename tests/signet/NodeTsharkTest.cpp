// Every kind of packet a node sends, built by the node receiver and responder, decoded by Wireshark's
// CoAP dissector: nothing malformed, no expert info of severity error, the URI and payload as built.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "NodeReceiverFixture.h"
#include "PcapFile.h"
#include "signet/Multicast.h"
#include "support/Peers.h"

namespace signet {
namespace {

using namespace signet::test;

// Returns what the command prints to standard output; its exit status is dropped. A pipe that
// cannot be opened also gives an empty string, so a caller that hopes for no output needs another
// check that the program really ran.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    // fgets takes at most 4095 characters at a time; a longer line arrives in pieces that are
    // joined again.
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    pclose(pipe);
    return output;
}

class NodeTshark : public NodeReceiverFixture {
protected:
    void TearDown() override {
        // Runs after a failed assertion too, so the directory does not stay behind. dir is still
        // empty if the test ended before making one.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string dir;
};

TEST_F(NodeTshark, NodePacketsDecodeAsCoap) {
    // Asked before the directory is made, so nothing has to be removed if the test ends here.
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/signet-node-tshark-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;

    // Long answers to short commands: the endpoint reply is split over two datagrams.
    receiver->setRdmCommandHandler([](Bytes, std::uint16_t) { return std::optional(rdm_frame(257)); });
    // Five commands go to the endpoint in one packet below, more than the 4 places
    // standard_endpoint() has.
    receiver->endpointData.rdmFifoCapacity = receiver->endpointData.rdmFifoAvailable = 8;
    receiver->setRdmTodProvider([](std::uint16_t, bool) {
        return std::optional(std::vector<RdmUidBytes>(300, RdmUidBytes{0x7F, 0xF7, 0, 0, 0, 1}));
    });
    receiver->root.diagnosticMessage = "Fan speed low";
    std::vector<BuiltPacket> packets;
    const auto add = [&](const std::optional<BuiltPacket>& p) {
        // A failed ASSERT leaves just this lambda, and the test goes on without the packet. The
        // lambda must return void for ASSERT to compile.
        ASSERT_TRUE(p) << "packet " << packets.size();
        packets.push_back(*p);
    };
    const auto addResult = [&](const std::optional<NodeQueryHandlingResult>& r) {
        ASSERT_TRUE(r) << "result after packet " << packets.size();
        packets.push_back(r->packet);
        // The first datagram of a split answer is in packet and the rest in morePackets; both are
        // needed to cover the whole answer.
        packets.insert(packets.end(), r->morePackets.begin(), r->morePackets.end());
    };
    for (const auto& result : toPoll(manager.pollNode(0xFFFF, QueryLevel::Extended))) packets.push_back(result.packet);
    addResult(toManager(manager.query({TID_RT_DEVICE_LABEL, TID_NW_IPV4_CURRENT, TID_EP_CAPABILITY,
                                       TID_DG_LEVEL_FOLDBACK, TID_RT_SUPPORTED_TIDS},
                                      0xFFFF),
                        0xFFFF));
    addResult(toManager(manager.command({set_label("Stage right")})));
    const ManagerCommandTlv command{TID_RDM_COMMAND, rdm_frame(26)};
    addResult(toManager(manager.command({command, command, command, command, command}, 1), 1));
    addResult(toManager(manager.command({{TID_RDM_TOD_CONTROL, {0}}}, 1), 1));
    add(receiver->buildAnnouncePacket(keys.citizen, 1));
    add(receiver->buildLostPacket(keys.citizen, 2));
    add(receiver->buildDiagnosticMessagePacket("Overheat", keys.citizen, 3));
    add(receiver->buildRdmFlowControlPacket(keys.citizen, 4));
    NodeResponder::LifecycleRequest beacon;
    beacon.config = receiver->config;
    // beacon holds its own copy of the config, so the receiver keeps its mode for the replay
    // below.
    beacon.config.securityMode = SecurityMode::Offboarded;
    beacon.deviceLabel = "Needs keys";
    beacon.roleCapability = ROLE_NODE;
    add(receiver->responder.buildLifecyclePacket(beacon, keys.citizen));
    const auto replay = manager.pollNode();  // answered, then refused as a replay: a security event
    toPoll(replay);
    toPoll(replay);
    // back() on an empty vector is undefined, so the test must stop here if no event came.
    ASSERT_FALSE(events.empty());
    packets.push_back(events.back().first);
    // One poll reply, one query answer, one label answer, two datagrams of the split reply, one
    // TOD answer, five packets built directly and one security event make 12; longer answers may
    // add more.
    ASSERT_GE(packets.size(), 12u);

    const std::string path = dir + "/node.pcap";
    {
        // The inner block ends the writer's life, which closes the file and flushes it. Without it
        // tshark could read a file whose last packets are still in the buffer.
        PcapFile pcap(path);
        ASSERT_TRUE(pcap.ok());
        for (const BuiltPacket& p : packets) {
            ASSERT_LE(p.datagram.size(), MAX_DATAGRAM_SIZE);
            ASSERT_LE(p.payload.size(), MAX_APPLICATION_PAYLOAD);
            pcap.writeUdp(0x0A000002, SIGNET_UDP_PORT, multicast_ip_for_uri(p.uri)->value, SIGNET_UDP_PORT, p.datagram);
        }
    }
    // Prints one line per packet, URI and payload length with a bar between them. The -d rule
    // fixes CoAP as the decoder for the port, and messages on standard error are dropped so they
    // cannot mix with the lines.
    const std::string fields = run("tshark -r '" + path +
                                   "' -d udp.port==5683,coap -T fields -E separator='|' -e coap.opt.uri_path_recon "
                                   "-e coap.payload_length 2>/dev/null");
    std::vector<std::string> lines;
    // For "a|1", newline, "b|2", newline, start goes 0, 4, 8 and stops at the size, so the last
    // newline adds no empty line. Without a final newline, end is npos and substr takes the rest.
    for (std::size_t start = 0; start < fields.size();) {
        const std::size_t end = fields.find('\n', start);
        lines.push_back(fields.substr(start, end - start));
        start = end == std::string::npos ? fields.size() : end + 1;
    }
    // Must stop the test on a mismatch, because the loop indexes lines by packet. It also shows
    // that tshark ran and read the file, which the empty result expected below cannot show.
    ASSERT_EQ(lines.size(), packets.size()) << fields;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(lines[i], packets[i].uri + "|" + std::to_string(packets[i].payload.size())) << i;
    }
    // Lists the frame number of each packet that matches the filter, so a failure names the bad
    // packets.
    const std::string errors = run("tshark -r '" + path +
                                   "' -d udp.port==5683,coap -Y '_ws.malformed || _ws.expert.severity >= error' "
                                   "-T fields -e frame.number 2>/dev/null");
    EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace signet

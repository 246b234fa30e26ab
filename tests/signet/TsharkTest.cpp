// Frames of every message kind, decoded by Wireshark's CoAP dissector (tshark) and parsed back by ours.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "PcapFile.h"
#include "SignetTestSupport.h"
#include "signet/DeviceStateTlv.h"
#include "signet/KeyDerivation.h"
#include "signet/ManagerPackets.h"
#include "signet/Multicast.h"
#include "signet/PacketBuilder.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Tlv.h"
#include "signet/TlvValidation.h"
#include "signet/Uri.h"
#include "support/Peers.h"

namespace signet {
namespace {

const Tuid TSHARK_MANAGER = test::hex_array<6>("7ff700000001");
const Tuid TSHARK_NODE = test::hex_array<6>("7ff7a1b2c3d4");
// Root of the keys in this test. tshark_role_key derives the sender, citizen and manager keys from
// it, and the parse test verifies with the same derived keys, so its value matters only for being
// the same on both sides.
const Key32 TSHARK_K0 = test::hex_array<32>("06577c606a72282988c7919752b72a52380b57ff49118091dea5815dc148d3e3");

// One built packet with what is needed to check it. The kind labels failures, and the value
// "query" also selects a branch in the parse test.
struct TsharkFrame {
    std::string kind;
    BuiltPacket packet;
    // Empty for the open poll and the offboarded beacon. The parse test then expects an HMAC
    // length of zero instead of verifying one.
    std::optional<Key32> key;  // for Secure packets
};

// A tuid is passed only for ManagerLocal, whose key belongs to one target node. The other roles
// used here pass null and depend on the root key and the role alone.
Key32 tshark_role_key(KeyRole role, const Tuid* tuid = nullptr) {
    Key32 key{};
    derive_role_key(TSHARK_K0, role, key, tuid);
    return key;
}

// Runs the command through the shell and returns its standard output. The result is an empty
// string when the pipe cannot be opened. The exit status is dropped, so callers judge a run by the
// text it printed.
std::string tsharkRun(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    // fgets stores at most 4095 characters and a terminator per call. A longer line arrives in
    // pieces that are appended in order, so none of it is lost.
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    pclose(pipe);
    return output;
}

// Keeps empty parts, including a last one, because callers address columns by position. "a|b|"
// gives "a", "b" and "", and an empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline reports no empty part after a final separator, so it is added here. Without it a
    // tshark row whose last column is empty would come out one field short.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// Googletest builds a new fixture for each test, so each one has its own directory and a sequence
// that starts again from zero.
class SignetTshark : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/signet-tshark-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp. The directory name is still empty
        // then and there is nothing to remove.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Builds a secure reply as the node sends it, signed with the citizen key. The endpoint goes
    // into both the URI and the sender id, so the two agree.
    TsharkFrame node_frame(std::string kind, std::uint16_t endpoint, const PacketBuffer& payload) {
        const auto key = tshark_role_key(KeyRole::Citizen);
        auto built = build_packet(build_node_uri({TSHARK_NODE, endpoint}, "local"),
                                  PacketParameters{SecurityMode::Secure, make_sender_id(TSHARK_NODE, endpoint), 3, ++sequence, 9},
                                  payload.bytes(), key);
        EXPECT_TRUE(built) << kind;
        return {std::move(kind), *built, key};
    }

    // Builds the frames for both tests in a fixed order. The position matters to the tshark test,
    // which pairs frame i with output row i. A new kind can go anywhere in the list, but its TLV
    // values must pass is_valid_tlv_value and its payload must stay within
    // MAX_APPLICATION_PAYLOAD, since the parse test checks both.
    std::vector<TsharkFrame> every_kind() {
        std::vector<TsharkFrame> frames;
        const Key32 sender = tshark_role_key(KeyRole::Sender);
        // Counterpart of node_frame for stream data: it signs with the sender key, takes a
        // finished URI and appends the frame itself. Both draw from the same sequence counter.
        const auto stream = [&](std::string kind, const std::string& uri, const PacketBuffer& payload) {
            auto built = build_packet(uri, PacketParameters{SecurityMode::Secure, make_sender_id(TSHARK_NODE, 1), 3, ++sequence, 1},
                                      payload.bytes(), sender);
            EXPECT_TRUE(built) << kind;
            frames.push_back({std::move(kind), *built, sender});
        };

        PacketBuffer p;
        // 512 values fill a whole DMX universe, which makes this and the priority frame large
        // payloads.
        build_dmx_level_payload(p, std::vector<std::uint8_t>(512, 0x80));
        stream("level", build_level_uri(1, "local"), p);
        // The buffer is shared by the stream frames. Without a reset before each encode, the next
        // payload would still begin with the TLVs of the last one.
        p.reset();
        encode_tlv(p, TID_PRIORITY, std::vector<std::uint8_t>(512, 100));
        // 63999 is the top of the Sig-Net universe range, so the upper edge passes through the URI
        // builder, the dissector and the parser.
        stream("priority", build_priority_uri(63999, "local"), p);
        p.reset();
        encode_tlv(p, TID_PREVIEW, std::vector<std::uint8_t>(24, 1));
        stream("preview", build_preview_uri(2, "local"), p);
        p.reset();
        encode_tid_sync(p);
        stream("sync", build_sync_uri("local"), p);
        p.reset();
        encode_tid_timecode(p, {10, 20, 30, 12, 2});
        stream("timecode", build_timecode_uri(1, "local"), p);
        p.reset();
        // The compiler joins the two literals before they are read as hex. They hold 23 and 17
        // digits, together 40 digits or 20 bytes, so neither half can be edited as whole bytes on
        // its own.
        encode_tid_osc(p, test::hex("2f6c696768742f310000000" "02c6600003f800000"));
        stream("auxiliary", build_auxiliary_uri({TSHARK_NODE, 1}, "local"), p);

        PollRequest poll;
        poll.managerTuid = TSHARK_MANAGER;
        // The highest six-byte value, so no TUID lies above the polled range.
        poll.tuidHigh = Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        poll.queryLevel = QueryLevel::Extended;
        poll.sessionId = 1;
        poll.sequence = 1;
        const Key32 global = tshark_role_key(KeyRole::ManagerGlobal);
        frames.push_back({"poll", *build_poll_packet(poll, global), global});
        // The same request is sent again in open mode under another scope. The global key is still
        // passed to the builder, but the frame is recorded without a key because no HMAC is
        // expected in it.
        poll.securityMode = SecurityMode::Open;
        poll.scope = "venue.main";
        frames.push_back({"open poll", *build_poll_packet(poll, global), std::nullopt});

        const Key32 local = tshark_role_key(KeyRole::ManagerLocal, &TSHARK_NODE);
        ManagerQueryRequest query;
        query.managerTuid = TSHARK_MANAGER;
        query.targetTuid = TSHARK_NODE;
        // The query names TIDs without values. The parse test relies on this and expects each TLV
        // of the frame to be empty.
        query.tids = {TID_RT_DEVICE_LABEL, TID_RT_SUPPORTED_TIDS, TID_NW_IPV4_CURRENT, TID_DG_SECURITY_EVENT};
        query.sessionId = 1;
        query.sequence = 2;
        frames.push_back({"query", *build_manager_query_packet(query, local), local});

        ManagerCommandRequest command;
        command.managerTuid = TSHARK_MANAGER;
        command.targetTuid = TSHARK_NODE;
        command.targetEndpoint = 1;
        command.sessionId = 1;
        command.sequence = 3;
        PacketBuffer value;
        encode_tid_ep_label(value, "Truss 1");
        // The encoder writes a whole TLV, while a command entry takes the type and the bare value.
        // Skipping the first four bytes drops the header, which would otherwise be sent as part of
        // the label.
        command.tlvs.push_back({TID_EP_LABEL, test::to_vector(value.bytes().subspan(4))});
        // Needed before the next encode: the four bytes skipped below must be the header of the
        // universe TLV, not of the label still in the buffer.
        value.reset();
        encode_tid_ep_universe(value, 12);
        command.tlvs.push_back({TID_EP_UNIVERSE, test::to_vector(value.bytes().subspan(4))});
        frames.push_back({"set", *build_manager_command_packet(command, local), local});

        // The request is reused from here on, so each command sets what differs: the sequence, the
        // TLV list, and the endpoint when it changes. Offboard and reboot address endpoint 0, the
        // node itself, and the RDM command goes back to endpoint 1.
        command.targetEndpoint = 0;
        command.sequence = 4;
        command.tlvs = {{TID_RT_OFFBOARD, std::vector<std::uint8_t>{'W', 'I', 'P', 'E'}}};
        frames.push_back({"offboard", *build_manager_command_packet(command, local), local});
        command.sequence = 5;
        command.tlvs = {{TID_RT_REBOOT, test::hex("fe424f4f54")}};
        frames.push_back({"reboot", *build_manager_command_packet(command, local), local});
        command.targetEndpoint = 1;
        command.sequence = 6;
        command.tlvs = {{TID_RDM_COMMAND, test::rdm_frame(26)}, {TID_RDM_TOD_CONTROL, {1}}};
        frames.push_back({"rdm command", *build_manager_command_packet(command, local), local});

        // Packs the node-wide TLVs into one reply from endpoint 0, so a single frame exercises
        // many encoders and validators. Each TLV added here uses up more of the payload limit.
        PacketBuffer root;
        encode_tid_poll_reply(root, TSHARK_NODE, 0x7FF7, 1, 4);
        encode_tid_rt_endpoint_count(root, 2);
        encode_tid_rt_mult_override(root, 0);
        encode_tid_rt_device_label(root, "Stage left");
        encode_tid_rt_identify(root, 0);
        encode_tid_rt_status(root, 1);
        const std::uint16_t supported[] = {TID_POLL, TID_POLL_REPLY, TID_LEVEL, TID_RT_DEVICE_LABEL};
        encode_tid_rt_supported_tids(root, supported);
        encode_tid_rt_protocol_version(root, 1);
        encode_tid_rt_firmware_version(root, 0x00010002, "1.2");
        encode_tid_rt_role_capability(root, 0x03);
        encode_tid_rt_model_name(root, "KS-1");
        encode_tid_rt_otw_capability(root, {69, 1});
        encode_tid_nw_mac_address(root, {0x02, 0, 0, 0, 0, 1});
        encode_tid_nw_ipv4_mode(root, 1);
        encode_tid_nw_ipv4_address(root, IPv4::fromOctets(10, 0, 0, 2));
        encode_tid_nw_ipv4_netmask(root, IPv4::fromOctets(255, 255, 255, 0));
        encode_tid_nw_ipv4_gateway(root, IPv4::fromOctets(10, 0, 0, 1));
        encode_tid_nw_ipv4_current(root, IPv4::fromOctets(10, 0, 0, 2), IPv4::fromOctets(255, 255, 255, 0),
                                   IPv4::fromOctets(10, 0, 0, 1));
        const Ipv6Bytes v6 = test::hex_array<16>("fe800000000000000000000000000002");
        encode_tid_nw_ipv6_mode(root, 1);
        encode_tid_nw_ipv6_address(root, v6);
        encode_tid_nw_ipv6_prefix(root, 64);
        encode_tid_nw_ipv6_gateway(root, v6);
        encode_tid_nw_ipv6_current(root, v6, 64, v6);
        // Two events cover both address forms: one with four IPv4 bytes, one with no address at
        // all. They also put two TLVs of the same type into one payload.
        encode_tid_dg_security_event(root, {6, 2, ADDRESS_FAMILY_IPV4, {10, 0, 0, 9}, 4});
        encode_tid_dg_security_event(root, {1, 1, ADDRESS_FAMILY_NONE, {}, 0});
        encode_tid_dg_message(root, "Fan speed low");
        encode_tid_set_reply(root, 0, 4);
        frames.push_back(node_frame("root reply", 0, root));

        PacketBuffer ep;
        encode_tid_poll_reply(ep, TSHARK_NODE, 0x7FF7, 1, 4);
        encode_tid_ep_universe(ep, 12);
        encode_tid_ep_label(ep, "Truss 1");
        encode_tid_ep_capability(ep, 0x25, 4);
        encode_tid_ep_mult_override(ep, IPv4::fromOctets(239, 1, 1, 1));
        encode_tid_ep_direction(ep, 5);
        encode_tid_ep_input_priority(ep, std::vector<std::uint8_t>{100});
        encode_tid_ep_status(ep, 1);
        encode_tid_ep_failover(ep, 3, 2);
        encode_tid_ep_dmx_timing(ep, 0, 1);
        encode_tid_ep_refresh_capability(ep, 44);
        encode_tid_ep_protocol(ep, 0);
        encode_tid_ep_identify(ep, 2);
        encode_tid_rdm_ep_config(ep, 1);
        encode_tid_rdm_flow_control(ep, 8, 8);
        encode_tid_dg_level_foldback(ep, std::vector<std::uint8_t>(16, 7));
        encode_tid_universe(ep, {12, 1, IPv4{}, 1});
        frames.push_back(node_frame("endpoint reply", 1, ep));

        PacketBuffer rdm;
        encode_tlv(rdm, TID_RDM_RESPONSE, test::rdm_frame(40));
        // The same UID twenty times over, 120 bytes of UIDs. The test needs a table with several
        // entries, not distinct devices.
        const std::vector<RdmUidBytes> uids(20, test::hex_array<6>("7ff700000009"));
        encode_tid_rdm_tod_data(rdm, 1, 1, uids);
        frames.push_back(node_frame("rdm response", 1, rdm));

        PacketBuffer lost;
        build_lost_mode_payload(lost, TSHARK_NODE, 0x7FF7, 1, 1, 0x01, 2, 0, OtwCapabilityInfo{69, 1}, 4);
        const Key32 citizen = tshark_role_key(KeyRole::Citizen);
        // Built by hand because node_frame would use the endpoint URI. The lost message has a URI
        // of its own, yet it shares the citizen key and the sequence counter.
        frames.push_back({"node lost",
                          *build_packet(build_node_lost_uri(TSHARK_NODE, "local"),
                                        PacketParameters{SecurityMode::Secure, make_sender_id(TSHARK_NODE, 0), 3, ++sequence, 2},
                                        lost.bytes(), citizen),
                          citizen});

        PacketBuffer beacon;
        encode_tid_poll_reply(beacon, TSHARK_NODE, 0x7FF7, 1, 0);
        encode_tid_rt_device_label(beacon, "Needs keys");
        encode_tid_rt_role_capability(beacon, 0x01);
        encode_tid_rt_endpoint_count(beacon, 2);
        // The beacon's URI takes no scope, and its sequence is a fixed 0, so it does not advance
        // the shared counter.
        frames.push_back({"offboarded beacon",
                          *build_packet(build_node_beacon_uri(TSHARK_NODE),
                                        PacketParameters{SecurityMode::Offboarded, make_sender_id(TSHARK_NODE, 0), 0, 0, 3},
                                        beacon.bytes(), {}),
                          std::nullopt});
        return frames;
    }

    std::string dir;
    // Last number handed out to a frame sent by the node. It is raised before use, so the first
    // stream frame carries 1 and the lost message 10. Manager requests number themselves.
    std::uint32_t sequence = 0;
};

TEST_F(SignetTshark, EveryMessageKindDecodesWithoutMalformedFrames) {
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    const auto frames = every_kind();
    // every_kind pushes 18 frames: six streams, two polls, five other manager packets, three node
    // replies, the lost message and the beacon.
    ASSERT_GE(frames.size(), 18u);
    const std::string path = dir + "/signet.pcap";
    {
        // The inner block ends the life of the capture writer before tshark opens the file.
        test::PcapFile pcap(path);
        ASSERT_TRUE(pcap.ok());
        for (const TsharkFrame& f : frames) {
            const auto group = multicast_ip_for_uri(f.packet.uri);
            ASSERT_TRUE(group) << f.kind;
            // The source address is given as a number: 0x0A000002 is 10.0.0.2. The destination is
            // the multicast group that belongs to the frame's URI.
            pcap.writeUdp(0x0A000002, SIGNET_UDP_PORT, group->value, SIGNET_UDP_PORT, f.packet.datagram);
        }
    }

    const std::string output =
        tsharkRun("tshark -r '" + path +
            "' -d udp.port==5683,coap -T fields -E separator='|' -E occurrence=a -E aggregator=',' "
            "-e frame.number -e coap.code -e coap.opt.uri_path_recon -e _ws.malformed -e coap.opt.name "
            "-e coap.payload_length 2>/dev/null");
    // The order of the -e options in the command fixes the column numbers used below. The output
    // ends in a newline, so 18 rows split into 19 parts. That is why the count is a lower bound
    // and the loop runs over the frames.
    const auto lines = split(output, '\n');
    ASSERT_GE(lines.size(), frames.size()) << output;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const TsharkFrame& f = frames[i];
        SCOPED_TRACE(f.kind);
        const auto fields = split(lines[i], '|');
        ASSERT_EQ(fields.size(), 6u) << lines[i];
        EXPECT_EQ(fields[0], std::to_string(i + 1));
        EXPECT_EQ(fields[1], "2");  // POST
        EXPECT_EQ(fields[2], f.packet.uri);
        EXPECT_EQ(fields[3], "") << "malformed";
        // Six option numbers, 32 apart, that the dissector has no name for. It lists them by
        // number, and each must be present in each frame, open and offboarded ones included. They
        // are even, which in CoAP marks an option a receiver may ignore.
        for (const char* option : {"Unknown Option (2076)", "Unknown Option (2108)", "Unknown Option (2140)",
                                   "Unknown Option (2172)", "Unknown Option (2204)", "Unknown Option (2236)"}) {
            EXPECT_NE(fields[4].find(option), std::string::npos) << option << " in " << fields[4];
        }
        EXPECT_EQ(fields[5], std::to_string(f.packet.payload.size()));
    }

    // Nothing beyond the expected "unknown option" warnings.
    const std::string errors =
        tsharkRun("tshark -r '" + path + "' -d udp.port==5683,coap -Y '_ws.malformed || _ws.expert.severity >= error' "
            "-T fields -e frame.number 2>/dev/null");
    // A failure prints frame numbers, which count from 1 in the order of every_kind: 14 is the
    // root reply.
    EXPECT_EQ(errors, "");
}

// Needs no external program: each datagram goes through parse_packet and is compared with the
// values the builder kept beside it.
TEST_F(SignetTshark, EveryMessageKindParsesBackToWhatWasBuilt) {
    for (const TsharkFrame& f : every_kind()) {
        SCOPED_TRACE(f.kind);
        // Size limits come first, and as fatal checks, so an oversized frame ends the test before
        // it is parsed.
        ASSERT_LE(f.packet.datagram.size(), MAX_DATAGRAM_SIZE);
        ASSERT_LE(f.packet.payload.size(), MAX_APPLICATION_PAYLOAD);
        const auto parsed = parse_packet(f.packet.datagram);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->uri, f.packet.uri);
        EXPECT_EQ(parsed->security, f.packet.security);
        EXPECT_EQ(test::to_vector(parsed->payload), f.packet.payload);
        EXPECT_TRUE(parse_uri(parsed->uri));
        for (const ParsedTlv& tlv : parsed->tlvs) {
            // The kind is compared as text, so renaming "query" in every_kind would send its empty
            // values into the validator below. The other kinds carry real values, checked by the
            // rules of their type.
            if (f.kind == "query") {
                EXPECT_TRUE(tlv.value.empty()) << "a query holds only get requests";
            } else {
                EXPECT_TRUE(is_valid_tlv_value(tlv.type, tlv.value)) << tlv.type;
            }
        }
        if (f.key) {
            EXPECT_TRUE(verify_packet_hmac(*parsed, *f.key));
        } else {
            EXPECT_EQ(parsed->security.hmacLength, 0u);
        }
    }
}

}  // namespace
}  // namespace signet

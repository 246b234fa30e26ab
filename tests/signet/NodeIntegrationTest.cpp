// The signet-node tool in one network namespace, a manager built from this codec in another, joined by a
// veth pair. The manager polls the node with the role keys, reads and writes its label and IPv4
// configuration, runs RDM through the gateway (a plain GET, an ACK_TIMER continuation, the TOD in
// numbered blocks), sends levels from two senders, provokes security events, reboots the node, waits for
// lost mode and offboards it. The traffic is captured with dumpcap and decoded by tshark's CoAP dissector.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/Capture.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "NodeTestSupport.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/testbed/NetTestbed.h"
#include "signet/Multicast.h"
#include "signet/PacketBuilder.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Uri.h"
#include "support/Peers.h"

namespace signet {
namespace {

using korvtest::readText;

using namespace signet::test;
using namespace std::chrono_literals;
using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::Process;
using korvtest::runCommand;

// The test fails, rather than being skipped, when this binary is absent; SetUp checks for it.
const std::string kNodeTool = std::string(KORV_BINARY_DIR) + "/tests/tools/signet-node";
// At 199 UIDs a block, 250 responders give blocks of 199 and 51. The TOD step waits for block 2 of
// 2, so the count must stay between 200 and 398. The same number selects the responder that
// answers with ACK_TIMER and ends its label.
constexpr int kResponders = 250;  // two TOD blocks

// An event the test waits for: far beyond its time on a busy machine.
constexpr auto kEventWait = 10s;

// For conditions that notify nobody, such as a line in the node's log or a stored file, checked
// about every 20 ms. Packets are awaited with ManagerPeer::waitFor instead.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kEventWait) {
    return korvtest::waitFor(condition, timeout, 20ms);
}

// The first TLV of the type wins. The value is a view into the datagram the packet was parsed
// over, so it must not outlive its Received. A missing TLV gives nullopt, which differs from one
// that is present with an empty value.
std::optional<Bytes> tlv(const ParsedPacket& packet, std::uint16_t type) {
    for (const ParsedTlv& t : packet.tlvs) {
        if (t.type == type) return t.value;
    }
    return std::nullopt;
}

// What the manager received: the datagram (owned) and, parsed over it, the packet.
struct Received {
    // Compared in the address steps to see which of its addresses the node answered from.
    IPv4 source;
    // The TLV values in `packet` point into this vector, so it is filled before parsing and not
    // changed afterwards. A copied Received would still point into the original's bytes, which is
    // why these are handed around by shared_ptr.
    std::vector<std::uint8_t> datagram;
    ParsedPacket packet;
};

// The manager's socket in its namespace, joined to the groups nodes send to.
class ManagerPeer {
public:
    // Namespace entry covers both the interface lookup and the opening of the socket. On Linux a
    // socket stays in the network namespace it was created in, so later sends need not enter it
    // again.
    ManagerPeer(const NetNamespace& ns, const std::string& interfaceName) {
        auto inside = ns.enter();
        for (auto& candidate : NXX86NetworkLinkManager::enumerateInterfacesPlatformPosix()) {
            if (candidate.interfaceName() == interfaceName) link_ = candidate;
        }
        if (!link_) throw std::runtime_error("no link " + interfaceName);
        // Registered before the socket opens, so the first datagram already finds its handler.
        socket_.registerCallback([this](ConnectionInfo& info, std::span<const std::uint8_t> datagram) {
            auto received = std::make_shared<Received>();
            received->source = info.sourceIp;
            received->datagram.assign(datagram.begin(), datagram.end());
            // Parsed from the owned copy, not from the `datagram` argument, since the packet keeps
            // views into what it was parsed from. A datagram that does not parse is dropped here
            // and is seen by no wait.
            const auto parsed = parse_packet(received->datagram);
            if (!parsed) return;
            received->packet = *parsed;
            // Taken only after parsing, so the lock covers just the list that the test thread
            // reads.
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(received));
            changed_.notify_all();
        });
        socket_.open(SIGNET_UDP_PORT, &*link_);
        // Replies, lost announcements and beacons go to different groups; without one of these
        // memberships the matching wait in the test would run into its timeout.
        for (IPv4 group : {NODE_SEND_MULTICAST_IP, NODE_LOST_MULTICAST_IP, NODE_BEACON_MULTICAST_IP}) {
            socket_.subscribeMulticast(group, &*link_);
        }
    }
    // Closed explicitly because the callback uses `received_`, `changed_` and `mutex_`. Members
    // are destroyed in reverse order of declaration, so those three would be gone before
    // `socket_`.
    ~ManagerPeer() { socket_.close(); }

    // The group follows from the packet's own URI, so polls, queries, commands and levels all go
    // through here. Returns false when the URI has no group or the send fails.
    bool multicast(const BuiltPacket& packet) {
        const auto group = multicast_ip_for_uri(packet.uri);
        return group && socket_.sendPacketWithMulticastTtl(*group, SIGNET_UDP_PORT, packet.datagram, 4, &*link_);
    }
    // Sends to one address whatever the packet's URI says. The test uses it to prove that the node
    // can be reached at a new address.
    bool unicast(const BuiltPacket& packet, IPv4 address) {
        return socket_.sendPacket(address, SIGNET_UDP_PORT, packet.datagram, &*link_);
    }

    // The index the next packet will get. Take it before sending: a reply that arrives before the
    // wait begins still counts, and older packets do not. With 12 packets received it returns 12,
    // and a search from there starts at the thirteenth. The list only grows, so a mark stays
    // valid.
    std::size_t mark() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    // The first packet at or after `from` that matches; nothing after the timeout.
    std::shared_ptr<Received> waitFor(const std::function<bool(const ParsedPacket&)>& match, std::size_t from,
                                      std::chrono::milliseconds timeout = kEventWait) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so a packet already received returns at once.
        // `match` runs with the mutex held and must not call mark, waitFor or all on this object,
        // which would lock it again.
        changed_.wait_for(lock, timeout, [&] { return find(match, from) != nullptr; });
        return find(match, from);
    }
    // Does not wait. To count packets or show that none came, first wait for a related packet or
    // sleep for a while.
    std::vector<std::shared_ptr<Received>> all(const std::function<bool(const ParsedPacket&)>& match, std::size_t from) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Received>> out;
        for (std::size_t i = from; i < received_.size(); ++i) {
            if (match(received_[i]->packet)) out.push_back(received_[i]);
        }
        return out;
    }

private:
    // Called with the mutex held.
    std::shared_ptr<Received> find(const std::function<bool(const ParsedPacket&)>& match, std::size_t from) const {
        for (std::size_t i = from; i < received_.size(); ++i) {
            if (match(received_[i]->packet)) return received_[i];
        }
        return nullptr;
    }

    // Empty until the constructor finds the interface by name; past the constructor it is set, and
    // both send methods dereference it without a check.
    std::optional<NXX86NetworkLink> link_;
    BoostUdpSocket socket_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Received>> received_;
};

// Matches on message id and URI together, because the root (endpoint 0) and the other endpoints
// answer one poll with the same id. The arguments are captured by value, so the matcher can be
// kept after the call.
std::function<bool(const ParsedPacket&)> reply_to(std::uint16_t messageId, std::uint16_t endpoint) {
    const std::string uri = build_node_uri({NODE_TUID, endpoint}, "local");
    return [=](const ParsedPacket& p) { return p.messageId == messageId && p.uri == uri; };
}

// Read back from the built datagram, so it is the id that really goes on the wire and that the
// node's replies repeat.
std::uint16_t message_id(const BuiltPacket& packet) { return parse_packet(packet.datagram)->messageId; }

// Goes by the URI class alone and so accepts a beacon from any node; the contents are checked
// separately where that matters.
bool is_beacon(const ParsedPacket& p) {
    const auto uri = parse_uri(p.uri);
    return uri && uri->uri_class == UriClass::NodeBeacon;
}

// The event must be the packet's only TLV, so one bundled with other data does not match. The test
// expects code 7 for a replay, 1 for a signature that does not verify and 6 for an old session.
bool has_security_event(const ParsedPacket& p, std::uint16_t code) {
    const auto value = tlv(p, TID_DG_SECURITY_EVENT);
    if (!value || p.tlvs.size() != 1) return false;
    const auto info = parse_tid_dg_security_event(*value);
    return info && info->event == code;
}

// Session is fixed at 1 and the sender endpoint at 1, so callers must raise `sequence` themselves
// from packet to packet. With empty `priorities` the priority TLV is left out altogether;
// otherwise it precedes the levels.
BuiltPacket level_packet(const Tuid& sender, std::uint32_t sequence, std::uint16_t universe,
                         const std::vector<std::uint8_t>& levels, const std::vector<std::uint8_t>& priorities) {
    PacketBuffer payload;
    if (!priorities.empty()) encode_tlv(payload, TID_PRIORITY, priorities);
    encode_tid_level(payload, levels);
    return *build_packet(build_level_uri(universe, "local"),
                         PacketParameters{SecurityMode::Secure, make_sender_id(sender, 1), 1, sequence, 1},
                         payload.bytes(), role_key(KeyRole::Sender));
}

// GET of one RDM parameter from a responder, as a rdm_command value.
std::vector<std::uint8_t> rdm_get(std::uint32_t deviceId, std::uint16_t pid, std::uint8_t transaction) {
    // 24 bytes of header and a two-byte checksum. Fields not set below stay zero, including the
    // data length at byte 23, as a GET of these parameters carries no data.
    std::vector<std::uint8_t> frame(26, 0);
    frame[0] = 0xCC;
    frame[1] = 0x01;
    // The message length counts the bytes before the checksum, hence 24 and not 26.
    frame[2] = 24;
    // Manufacturer 7FF7, then the device id with its high byte first: 0x53000001 becomes 53 00 00
    // 01.
    const std::uint8_t destination[] = {0x7F, 0xF7, std::uint8_t(deviceId >> 24), std::uint8_t(deviceId >> 16),
                                        std::uint8_t(deviceId >> 8), std::uint8_t(deviceId)};
    std::copy(std::begin(destination), std::end(destination), frame.begin() + 3);
    const std::uint8_t source[] = {0x7F, 0xF7, 0, 0, 0, 1};
    std::copy(std::begin(source), std::end(source), frame.begin() + 9);
    frame[15] = transaction;
    frame[16] = 1;
    frame[20] = 0x20;
    frame[21] = static_cast<std::uint8_t>(pid >> 8);
    frame[22] = static_cast<std::uint8_t>(pid);
    std::uint16_t sum = 0;
    // Must come after the other fields are set, since bytes 0 to 23 all enter the 16-bit sum. For
    // device 0x53000001, PID 0x0060 and transaction 1 the sum is 1192, or 0x04A8, sent as 04 A8.
    for (std::size_t i = 0; i < 24; ++i) sum = static_cast<std::uint16_t>(sum + frame[i]);
    frame[24] = static_cast<std::uint8_t>(sum >> 8);
    frame[25] = static_cast<std::uint8_t>(sum);
    return frame;
}

// Gives the test a temporary directory for the key file, the node's state, its logs and the
// capture, so a run starts without a stored session or configuration.
class SignetNodeIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the directory is made, so a machine that cannot run the testbed leaves
        // nothing behind.
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        if (!std::filesystem::exists(kNodeTool)) FAIL() << "signet-node is not built";
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/signet-node-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // `dir` is still empty when SetUp ended early; there is nothing to remove then.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    std::string dir;
};

// One long test whose steps build on each other: the change count, the node's address, its session
// number and the stored state carry over from step to step, so steps cannot be reordered freely.
// Most steps take a mark, send, then wait for a packet at or after that mark. `from`, `poll` and
// `get` are reused along the way.
TEST_F(SignetNodeIntegration, ManagerTalksToANodeOverTheNetwork) {
    // Declared first and therefore destroyed last, after the processes and the manager that live
    // in its namespaces.
    NetTestbed bed;
    auto& managerSide = bed.addNamespace("sgm");
    auto& nodeSide = bed.addNamespace("sgn");
    const auto veth = bed.connect(managerSide, nodeSide, 63);
    const IPv4 nodeAddress = *IPv4::tryParse(veth.addressB);
    // Only the last octet changes, so the manager can still reach the node directly after the
    // move.
    const IPv4 newAddress = IPv4::fromOctets(nodeAddress.octet(0), nodeAddress.octet(1), nodeAddress.octet(2), 50);

    const std::string capture = dir + "/signet.pcapng";
    // Started before the manager and the node, so the capture can include the node's first
    // packets.
    Process dumpcap = korvtest::startCapture(managerSide, veth.interfaceA, capture, dir + "/dumpcap.log");

    {
        std::ofstream key(dir + "/k0");
        key << to_hex(ROOT_KEY) << "\n";
    }
    const std::string stateDir = dir + "/state";
    const std::string nodeLog = dir + "/node.log";
    const std::vector<std::string> nodeCommand = {kNodeTool,       "--interface",     veth.interfaceB, "--tuid",
                                                  "7FF7A1B2C3D4", "--universes",     "7,8",           "--k0-file",
                                                  dir + "/k0",    "--state-dir",     stateDir,        "--rdm-responders",
                                                  std::to_string(kResponders)};
    // Joined to its groups before the node is spawned; otherwise the announce could go out with
    // nobody listening.
    ManagerPeer manager(managerSide, veth.interfaceA);
    std::size_t from = manager.mark();
    Process node = nodeSide.spawn(nodeCommand, "", {}, nodeLog);
    ASSERT_TRUE(waitUntil([&] { return readText(nodeLog).find("signet-node ready") != std::string::npos; }))
        << readText(nodeLog);
    // Taken once the node reports ready, so the node has been up for at least the time measured
    // from here.
    const auto started = std::chrono::steady_clock::now();
    const NodeKeys keys;
    TestManager m;

    // The announce, signed with the citizen key, in the first session of this state directory.
    const auto announce = manager.waitFor(
        [](const ParsedPacket& p) { return p.uri == build_node_uri({NODE_TUID, 0}, "local") && tlv(p, TID_RT_PROTOCOL_VERSION); },
        from);
    ASSERT_TRUE(announce) << readText(nodeLog);
    EXPECT_TRUE(verify_packet_hmac(announce->packet, keys.citizen));
    // A fresh state directory starts at session 1. The reboot and the second run below expect 2
    // and 3.
    EXPECT_EQ(announce->packet.security.sessionId, 1u);

    // A poll for exactly this node: root and endpoint replies.
    from = manager.mark();
    auto poll = m.pollNode(0xFFFF, QueryLevel::Full);
    ASSERT_TRUE(manager.multicast(poll));
    const auto root = manager.waitFor(reply_to(message_id(poll), 0), from);
    const auto endpoint = manager.waitFor(reply_to(message_id(poll), 1), from);
    ASSERT_TRUE(root && endpoint) << readText(nodeLog);
    EXPECT_TRUE(verify_packet_hmac(root->packet, keys.citizen));
    EXPECT_EQ(parse_tid_text(*tlv(root->packet, TID_RT_DEVICE_LABEL)), "signet-node");
    EXPECT_EQ(parse_tid_ep_universe(*tlv(endpoint->packet, TID_EP_UNIVERSE)), 7);
    // Baseline for the address steps, which expect this source to change.
    EXPECT_EQ(root->source, nodeAddress);

    // SETs wait until the node has been up for two seconds.
    std::this_thread::sleep_until(started + 2200ms);

    // Label: SET, then GET.
    from = manager.mark();
    auto set = *m.command({set_label("Stage left")});
    ASSERT_TRUE(manager.multicast(set));
    const auto setReply = manager.waitFor(reply_to(message_id(set), 0), from);
    ASSERT_TRUE(setReply);
    // The first change to a fresh node. The confirmed address change raises the count to 2, and
    // the rollback must leave it there.
    EXPECT_EQ(parse_tid_set_reply(*tlv(setReply->packet, TID_SET_REPLY))->change_count, 1);
    auto get = m.query({TID_RT_DEVICE_LABEL});
    ASSERT_TRUE(manager.multicast(get));
    const auto getReply = manager.waitFor(reply_to(message_id(get), 0), from);
    ASSERT_TRUE(getReply);
    EXPECT_EQ(parse_tid_text(*tlv(getReply->packet, TID_RT_DEVICE_LABEL)), "Stage left");

    // IPv4: a static change in the same /24, applied after the reply and confirmed by a unicast poll.
    from = manager.mark();
    auto ipSet = *m.command({{TID_NW_IPV4_MODE, {0}},
                             set_ipv4(TID_NW_IPV4_ADDRESS, newAddress),
                             set_ipv4(TID_NW_IPV4_NETMASK, IPv4::fromOctets(255, 255, 255, 0)),
                             set_ipv4(TID_NW_IPV4_GATEWAY, IPv4{})});
    ASSERT_TRUE(manager.multicast(ipSet));
    ASSERT_TRUE(manager.waitFor(reply_to(message_id(ipSet), 0), from));
    // The unicast poll has to wait for this line: before it the node may not yet own the new
    // address.
    ASSERT_TRUE(waitUntil([&] { return readText(nodeLog).find("ipv4 " + newAddress.toString()) != std::string::npos; }))
        << readText(nodeLog);
    // Asks the kernel, so the check does not rest on the node's own log.
    const auto addresses = nodeSide.ip({"-4", "addr", "show", "dev", veth.interfaceB}).output;
    EXPECT_NE(addresses.find(newAddress.toString()), std::string::npos) << addresses << readText(nodeLog);
    from = manager.mark();
    poll = m.pollNode(0, QueryLevel::Full);
    ASSERT_TRUE(manager.unicast(poll, newAddress));
    const auto confirmed = manager.waitFor(reply_to(message_id(poll), 0), from);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->source, newAddress);
    EXPECT_EQ(parse_tid_nw_ipv4_address(*tlv(confirmed->packet, TID_NW_IPV4_ADDRESS)), newAddress);
    // Polled because the file may be written after the reply has arrived.
    ASSERT_TRUE(waitUntil([&] { return readText(stateDir + "/config.json").find("\"changeCount\": 2") != std::string::npos; }))
        << "the confirmed change is stored: " << readText(stateDir + "/config.json");

    // A second change whose confirmation cannot be stored (the configuration file is blocked by a
    // directory) is rolled back: the node returns to the confirmed address.
    const IPv4 otherAddress = IPv4::fromOctets(newAddress.octet(0), newAddress.octet(1), newAddress.octet(2), 60);
    // The file has to go before a directory can take its name. The entry inside keeps that
    // directory from being empty, so a rename cannot replace it with a new file.
    std::filesystem::remove(stateDir + "/config.json");
    std::filesystem::create_directories(stateDir + "/config.json/blocked");
    from = manager.mark();
    ipSet = *m.command({{TID_NW_IPV4_MODE, {0}},
                        set_ipv4(TID_NW_IPV4_ADDRESS, otherAddress),
                        set_ipv4(TID_NW_IPV4_NETMASK, IPv4::fromOctets(255, 255, 255, 0)),
                        set_ipv4(TID_NW_IPV4_GATEWAY, IPv4{})});
    ASSERT_TRUE(manager.multicast(ipSet));
    ASSERT_TRUE(manager.waitFor(reply_to(message_id(ipSet), 0), from));
    ASSERT_TRUE(waitUntil([&] { return readText(nodeLog).find("ipv4 " + otherAddress.toString()) != std::string::npos; }))
        << readText(nodeLog);
    // Sent to the second address while the node still holds it. This poll would confirm the
    // change, but storing it fails, so the reply is expected from the earlier address.
    poll = m.pollNode(0, QueryLevel::Full);
    ASSERT_TRUE(manager.unicast(poll, otherAddress));
    const auto rolledBack = manager.waitFor(reply_to(message_id(poll), 0), from);
    ASSERT_TRUE(rolledBack);
    EXPECT_EQ(rolledBack->source, newAddress);
    EXPECT_EQ(parse_tid_nw_ipv4_address(*tlv(rolledBack->packet, TID_NW_IPV4_ADDRESS)), newAddress);
    EXPECT_EQ(parse_tid_poll_reply(*tlv(rolledBack->packet, TID_POLL_REPLY))->change_count, 2);
    const auto restored = nodeSide.ip({"-4", "addr", "show", "dev", veth.interfaceB}).output;
    EXPECT_NE(restored.find(newAddress.toString()), std::string::npos) << restored;
    EXPECT_EQ(restored.find(otherAddress.toString()), std::string::npos) << restored;
    // Removes the obstacle so that later writes of the configuration can succeed.
    std::filesystem::remove_all(stateDir + "/config.json");

    // RDM: GET DEVICE_INFO through the gateway.
    from = manager.mark();
    auto rdm = *m.command({{TID_RDM_COMMAND, rdm_get(0x53000001, 0x0060, 1)}}, 1);
    ASSERT_TRUE(manager.multicast(rdm));
    const auto rdmReply = manager.waitFor(reply_to(message_id(rdm), 1), from);
    ASSERT_TRUE(rdmReply);
    const auto info = tlv(rdmReply->packet, TID_RDM_RESPONSE);
    ASSERT_TRUE(info);
    // Byte 16, the port id in a request, is the response type in a reply. Byte 20 is the command
    // class, 0x21 answering 0x20; byte 23 is the data length, and the data starts at byte 24.
    EXPECT_EQ((*info)[16], 0) << "ACK";
    EXPECT_EQ((*info)[20], 0x21);
    EXPECT_EQ(read_u16(info->data() + 21), 0x0060);
    EXPECT_EQ((*info)[23], 19) << "DEVICE_INFO carries 19 bytes";

    // An ACK_TIMER continuation: the answer follows as a proactive RDM response.
    from = manager.mark();
    // Addresses the last responder: 0x53000000 | 250 is 0x530000FA.
    auto slow = *m.command({{TID_RDM_COMMAND, rdm_get(0x53000000 | kResponders, 0x0082, 2)}}, 1);
    ASSERT_TRUE(manager.multicast(slow));
    const auto timerReply = manager.waitFor(reply_to(message_id(slow), 1), from);
    ASSERT_TRUE(timerReply);
    EXPECT_EQ((*tlv(timerReply->packet, TID_RDM_RESPONSE))[16], 1) << "ACK_TIMER";
    // No room is reported while the answer is pending; the late response below reports 4 again.
    EXPECT_EQ(parse_tid_rdm_flow_control(*tlv(timerReply->packet, TID_RDM_FLOW_CONTROL))->fifo_available, 0);
    const auto late = manager.waitFor(
        [&](const ParsedPacket& p) {
            // A different message id tells the proactive response from the direct reply. The size
            // check must precede the reads at bytes 16 and 21, and it also demands at least one
            // byte beyond the header.
            const auto response = tlv(p, TID_RDM_RESPONSE);
            return p.uri == build_node_uri({NODE_TUID, 1}, "local") && p.messageId != message_id(slow) && response &&
                   response->size() > 24 && (*response)[16] == 0 && read_u16(response->data() + 21) == 0x0082;
        },
        from);
    ASSERT_TRUE(late) << readText(nodeLog);
    // The length at byte 23 cuts off the checksum. The view remains valid because `late` holds the
    // datagram.
    const auto label = tlv(late->packet, TID_RDM_RESPONSE)->subspan(24, (*tlv(late->packet, TID_RDM_RESPONSE))[23]);
    EXPECT_EQ(std::string(label.begin(), label.end()), "Sig-Net responder " + std::to_string(kResponders));
    EXPECT_EQ(parse_tid_rdm_flow_control(*tlv(late->packet, TID_RDM_FLOW_CONTROL))->fifo_available, 4);

    // The TOD, asked with TOD_CONTROL 0: blocks of at most 199 UIDs, numbered 1..2 of 2.
    from = manager.mark();
    auto tod = *m.command({{TID_RDM_TOD_CONTROL, {0}}}, 1);
    ASSERT_TRUE(manager.multicast(tod));
    ASSERT_TRUE(manager.waitFor(
        [&](const ParsedPacket& p) {
            // Byte 0 of the value is the block number. Once block 2 is here, the loop below
            // expects block 1 to have arrived as well, so it relies on the blocks coming in order.
            const auto block = tlv(p, TID_RDM_TOD_DATA);
            return p.messageId == message_id(tod) && block && (*block)[0] == 2;
        },
        from));
    // A set drops repeats, so the final count of 250 is one of distinct UIDs: a UID sent in place
    // of another would lower it.
    std::set<std::vector<std::uint8_t>> uids;
    std::set<int> blocks;
    for (const auto& r : manager.all([&](const ParsedPacket& p) { return p.messageId == message_id(tod); }, from)) {
        const auto block = parse_tid_rdm_tod_data(*tlv(r->packet, TID_RDM_TOD_DATA));
        ASSERT_TRUE(block);
        EXPECT_EQ(block->block_count, 2);
        blocks.insert(block->block_index);
        for (const auto& uid : block->uids) uids.insert({uid.begin(), uid.end()});
        EXPECT_LE(r->packet.payload.size(), MAX_APPLICATION_PAYLOAD);
    }
    EXPECT_EQ(blocks, (std::set<int>{1, 2}));
    EXPECT_EQ(uids.size(), static_cast<std::size_t>(kResponders));

    // Levels from two senders: per slot the higher priority, then the higher level.
    const Tuid senderA{0x7F, 0xF7, 0, 0, 0, 0xA1}, senderB{0x7F, 0xF7, 0, 0, 0, 0xA2};
    // Both senders repeat the same levels with rising sequence numbers, so a lost round does not
    // change the result. Sender A uses 1 to 5 for universe 7 and 101 to 105 for universe 8, so it
    // repeats no number.
    for (std::uint32_t sequence = 1; sequence <= 5; ++sequence) {
        manager.multicast(level_packet(senderA, sequence, 7, {10, 200, 30}, {}));
        manager.multicast(level_packet(senderB, sequence, 7, {20, 100}, {100, 50}));
        manager.multicast(level_packet(senderA, 100 + sequence, 8, {1, 2}, {}));
        std::this_thread::sleep_for(30ms);
    }
    // Slot 1 is B's 20 at priority 100 over A's 10, slot 2 is A's 200 over B's 100 at priority 50,
    // and slot 3 is A's 30, as B sends only two slots. In hex: 14 c8 1e.
    ASSERT_TRUE(waitUntil([&] { return readText(nodeLog).find("levels 7 14c81e") != std::string::npos; }))
        << readText(nodeLog);
    // Universe 8's packet follows universe 7's merged levels on the wire and in the log.
    EXPECT_TRUE(waitUntil([&] { return readText(nodeLog).find("levels 8 0102") != std::string::npos; })) << readText(nodeLog);
    from = manager.mark();
    // Keep this packet unchanged: the replay step below sends the same bytes again.
    get = m.query({TID_DG_LEVEL_FOLDBACK, TID_EP_STATUS}, 1);
    ASSERT_TRUE(manager.multicast(get));
    const auto foldback = manager.waitFor(reply_to(message_id(get), 1), from);
    ASSERT_TRUE(foldback);
    EXPECT_EQ(to_vector(*tlv(foldback->packet, TID_DG_LEVEL_FOLDBACK)), (std::vector<std::uint8_t>{20, 200, 30}));

    // Replayed, forged and stale packets: refused, with one security event per kind and second.
    from = manager.mark();
    ASSERT_TRUE(manager.multicast(get));  // replayed
    ASSERT_TRUE(manager.multicast(get));
    const auto replayed = manager.waitFor([](const ParsedPacket& p) { return has_security_event(p, 7); }, from);
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(verify_packet_hmac(replayed->packet, keys.citizen));
    // Names TUID 2 as its sender but signs with the local key derived for MANAGER_TUID, so the
    // signature does not fit the sender.
    TestManager forger;
    forger.tuid = Tuid{0x7F, 0xF7, 0, 0, 0, 2};
    forger.local = role_key(KeyRole::ManagerLocal, &MANAGER_TUID);
    ASSERT_TRUE(manager.multicast(forger.query({TID_RT_DEVICE_LABEL})));
    ASSERT_TRUE(manager.waitFor([](const ParsedPacket& p) { return has_security_event(p, 1); }, from));
    TestManager stale;
    stale.session = 0;
    ASSERT_TRUE(manager.multicast(stale.query({TID_RT_DEVICE_LABEL})));
    ASSERT_TRUE(manager.waitFor([](const ParsedPacket& p) { return has_security_event(p, 6); }, from));
    // Time for a second event or a late answer to show up; without it the two checks below could
    // pass too early.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(manager.all([](const ParsedPacket& p) { return has_security_event(p, 7); }, from).size(), 1u);
    EXPECT_TRUE(manager.all(reply_to(message_id(get), 1), from).empty()) << "no answer to a replay";

    // Reboot (warm): acknowledged, then the node comes up again in the next session.
    from = manager.mark();
    auto reboot = *m.command({{TID_RT_REBOOT, {0xFE, 'B', 'O', 'O', 'T'}}});
    ASSERT_TRUE(manager.multicast(reboot));
    const auto rebootReply = manager.waitFor(reply_to(message_id(reboot), 0), from);
    ASSERT_TRUE(rebootReply);
    const auto rebooted = std::chrono::steady_clock::now();  // the node comes up again right after the reply
    EXPECT_TRUE(tlv(rebootReply->packet, TID_SET_REPLY));
    // The session number tells this announce from the one at first start.
    const auto second = manager.waitFor(
        [](const ParsedPacket& p) { return tlv(p, TID_RT_PROTOCOL_VERSION) && p.security.sessionId == 2; }, from);
    ASSERT_TRUE(second) << readText(nodeLog);
    EXPECT_TRUE(waitUntil([&] { return readText(nodeLog).find("reboot warm") != std::string::npos; })) << readText(nodeLog);

    // Lost mode: no poll for 9 s.
    from = manager.mark();
    // Nothing may be sent to the node between the reboot and this wait: a poll would put off lost
    // mode.
    const auto lost = manager.waitFor(
        [](const ParsedPacket& p) { return p.uri == build_node_lost_uri(NODE_TUID, "local"); }, from,
        korvtest::endsByDeadline(9s));
    ASSERT_TRUE(lost);
    EXPECT_TRUE(is_valid_node_lost_packet(lost->packet));
    EXPECT_TRUE(verify_packet_hmac(lost->packet, keys.citizen));
    // The clock started at the reboot reply, and the bound leaves half a second of tolerance below
    // the nine seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - rebooted, 8500ms);

    // Offboard with WIPE: no answer, beacons from then on, polls ignored.
    from = manager.mark();
    auto offboard = *m.command({{TID_RT_OFFBOARD, {'W', 'I', 'P', 'E'}}});
    ASSERT_TRUE(manager.multicast(offboard));
    const auto beacon = manager.waitFor(
        is_beacon, from);
    ASSERT_TRUE(beacon) << readText(nodeLog);
    EXPECT_TRUE(is_valid_offboarded_beacon_packet(beacon->packet));
    poll = m.pollNode();
    ASSERT_TRUE(manager.multicast(poll));
    // Absence can only be shown after waiting; both checks below look at what has arrived by then.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(manager.all(reply_to(message_id(poll), 0), from).empty());
    EXPECT_TRUE(manager.all(reply_to(message_id(offboard), 0), from).empty());

    node.terminate();
    // A second run continues the stored session and stays offboarded.
    EXPECT_EQ(readText(stateDir + "/session"), "2\n");
    from = manager.mark();
    // Same arguments and state directory as the first run, but a log of its own, so both logs can
    // be examined below.
    Process again = nodeSide.spawn(nodeCommand, "", {}, dir + "/node2.log");
    EXPECT_TRUE(manager.waitFor(is_beacon, from));
    // Read after the beacon, when the node is expected to have stored its new session number.
    EXPECT_EQ(readText(stateDir + "/session"), "3\n");
    again.terminate();
    for (const std::string& log : {nodeLog, dir + "/node2.log"}) {
        EXPECT_EQ(readText(log).find("Sanitizer"), std::string::npos) << "the node ran clean under a sanitizer build:\n"
                                                                      << readText(log);
    }

    // The capture has to be finished before tshark reads the file.
    korvtest::stopCapture(dumpcap, capture);
    // Reached only after the checks on the node itself, so a missing tshark affects just the
    // decoding.
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    // Prints one frame number per bad frame, so empty output means none. A failing tshark would
    // print nothing too, as its errors are discarded; the count below catches that case.
    const auto errors = runCommand({"sh", "-c", "tshark -r '" + capture +
                                                    "' -d udp.port==5683,coap -Y '_ws.malformed || "
                                                    "_ws.expert.severity >= error' -T fields -e frame.number "
                                                    "2>/dev/null"});
    EXPECT_EQ(errors.output, "") << "malformed or erroneous frames";
    // Code 2 is a CoAP POST; wc counts one line per matching frame.
    const auto coap = runCommand({"sh", "-c", "tshark -r '" + capture +
                                                  "' -d udp.port==5683,coap -Y 'coap.code == 2' 2>/dev/null | wc -l"});
    EXPECT_GT(std::stoi(coap.output), 50) << "the exchange was captured and decoded as CoAP";
}

}  // namespace
}  // namespace signet

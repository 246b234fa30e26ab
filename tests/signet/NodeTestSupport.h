/*
 * Lets tests drive a node in one process, without a network. TestManager builds signed packets
 * from keys derived from ROOT_KEY, and NodeKeys derives the matching keys for the node's side, so
 * both ends agree as long as the root and NODE_TUID are shared. FakeSocket stands in for the real
 * socket: deliver() pushes a datagram into the callback, and what the node answers lands in sent.
 * The standard_ functions give a consistent starting node that a test can alter field by field.
 */
#pragma once
// Helpers of the node-side tests: a socket that records what is sent, the role keys of one root key, a
// manager that builds signed polls, queries and commands, and a standard node.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SignetTestSupport.h"
#include "foundation/ConnectionInfo.h"
#include "net/NXUdpSocket.h"
#include "signet/DeviceStateTlv.h"
#include "signet/KeyDerivation.h"
#include "signet/ManagerPackets.h"
#include "signet/NodeData.h"
#include "signet/Tlv.h"

namespace signet::test {

inline const Tuid MANAGER_TUID = hex_array<6>("7ff700000001");
inline const Tuid NODE_TUID = hex_array<6>("7ff7a1b2c3d4");
inline const Key32 ROOT_KEY = hex_array<32>("06577c606a72282988c7919752b72a52380b57ff49118091dea5815dc148d3e3");

// Pass tuid for a key bound to one device, as ManagerLocal is here; the other roles are derived
// without one. A different k0 gives keys of a foreign root.
inline Key32 role_key(KeyRole role, const Tuid* tuid = nullptr, const Key32& k0 = ROOT_KEY) {
    Key32 key{};
    derive_role_key(k0, role, key, tuid);
    return key;
}

// poll and manager come from the same root, role and TUID as global and local in TestManager, so a
// change to one side must be made to the other too.
struct NodeKeys {
    Key32 poll = role_key(KeyRole::ManagerGlobal);
    Key32 manager = role_key(KeyRole::ManagerLocal, &NODE_TUID);
    Key32 citizen = role_key(KeyRole::Citizen);
    Key32 sender = role_key(KeyRole::Sender);
};

// Records sends and group memberships; delivers datagrams to the registered callback.
class FakeSocket : public NXUdpSocket {
public:
    struct Sent {
        IPv4 ip;
        std::uint16_t port = 0;
        std::vector<std::uint8_t> data;
        // Empty after sendPacket and set after sendPacketWithMulticastTtl, so a test can tell
        // which of the two was called.
        std::optional<std::uint8_t> ttl;
        NXNetworkLinkInterface* link = nullptr;
    };

    void open(std::uint16_t) override {}
    void close() override {}
    bool sendPacket(IPv4 ip, std::uint16_t port, std::span<const std::uint8_t> data,
                    NXNetworkLinkInterface* link) override {
        // The bytes are copied because the span may end with the call. The send is recorded even
        // when accept is false, so a test of a failing send can still see the attempt.
        sent.push_back({ip, port, {data.begin(), data.end()}, std::nullopt, link});
        return accept;
    }
    bool sendPacketWithMulticastTtl(IPv4 ip, std::uint16_t port, std::span<const std::uint8_t> data, std::uint8_t ttl,
                                    NXNetworkLinkInterface* link) override {
        sent.push_back({ip, port, {data.begin(), data.end()}, ttl, link});
        return accept;
    }
    // The link is ignored and the groups form a set: joining one group on two links leaves one
    // entry, and a single leave removes it.
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface*) override { groups.insert(group); }
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface*) override { groups.erase(group); }

    bool hasCallback() const { return static_cast<bool>(callback_); }
    // Calls the callback directly, so its effects are there when this returns. With no callback
    // registered the datagram is dropped. destinationKnown clears just the flag; the address is
    // still filled in.
    void deliver(std::span<const std::uint8_t> datagram, IPv4 source = IPv4::fromOctets(10, 0, 0, 9),
                 IPv4 destination = IPv4::fromOctets(239, 254, 255, 252), bool destinationKnown = true) {
        ConnectionInfo info;
        info.sourceIp = source;
        info.sourcePort = 5683;
        info.destinationIp = destination;
        info.hasDestinationIp = destinationKnown;
        info.localPort = 5683;
        if (callback_) callback_(info, datagram);
    }
    // Sent datagrams whose destination is `group`.
    std::vector<Sent> sentTo(IPv4 group) const {
        // Returns copies in the order they were sent, so later sends do not change the result.
        std::vector<Sent> out;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(out), [&](const Sent& s) { return s.ip == group; });
        return out;
    }

    std::vector<Sent> sent;
    std::set<IPv4> groups;
    // What both send methods return; set it to false to play a socket that refuses.
    bool accept = true;
};

// A manager that signs what it sends with the keys of ROOT_KEY and counts its own sequence.
struct TestManager {
    Tuid tuid = MANAGER_TUID;
    std::uint32_t session = 1;
    // Polls, queries and commands share this counter and raise it before use, so the first packet
    // carries sequence 1 and message id 101. To replay, deliver the same built packet again rather
    // than building a new one.
    std::uint32_t sequence = 0;
    std::uint16_t messageId = 100;
    SecurityMode mode = SecurityMode::Secure;
    std::string scope = "local";
    Key32 global = role_key(KeyRole::ManagerGlobal);
    Key32 local = role_key(KeyRole::ManagerLocal, &NODE_TUID);

    BuiltPacket poll(const Tuid& low, const Tuid& high, std::uint16_t endpoint = 0xFFFF,
                     QueryLevel level = QueryLevel::Full) {
        PollRequest r;
        r.managerTuid = tuid;
        r.tuidLow = low;
        r.tuidHigh = high;
        r.targetEndpoint = endpoint;
        r.queryLevel = level;
        r.sessionId = session;
        r.sequence = ++sequence;
        r.messageId = ++messageId;
        r.scope = scope;
        r.securityMode = mode;
        // The result is dereferenced at once, so the request must be one that can be built.
        // command() hands back the optional instead, for tests that expect a refusal.
        return *build_poll_packet(r, global);
    }
    BuiltPacket pollNode(std::uint16_t endpoint = 0xFFFF, QueryLevel level = QueryLevel::Full) {
        // Low and high are the same TUID, which narrows the range to the one node.
        return poll(NODE_TUID, NODE_TUID, endpoint, level);
    }
    BuiltPacket query(std::vector<std::uint16_t> tids, std::uint16_t endpoint = 0) {
        ManagerQueryRequest r;
        r.managerTuid = tuid;
        r.targetTuid = NODE_TUID;
        r.targetEndpoint = endpoint;
        r.tids = std::move(tids);
        r.sessionId = session;
        r.sequence = ++sequence;
        r.messageId = ++messageId;
        r.scope = scope;
        r.securityMode = mode;
        return *build_manager_query_packet(r, local);
    }
    std::optional<BuiltPacket> command(std::vector<ManagerCommandTlv> tlvs, std::uint16_t endpoint = 0) {
        ManagerCommandRequest r;
        r.managerTuid = tuid;
        r.targetTuid = NODE_TUID;
        r.targetEndpoint = endpoint;
        r.tlvs = std::move(tlvs);
        r.sessionId = session;
        // The number is used up even if the build below fails, so the next packet skips it.
        r.sequence = ++sequence;
        r.messageId = ++messageId;
        r.scope = scope;
        r.securityMode = mode;
        return build_manager_command_packet(r, local);
    }
};

// The value part of one encoded TLV.
template <typename Encode>
std::vector<std::uint8_t> tlv_value(Encode encode) {
    PacketBuffer b;
    encode(b);
    // Drops the TLV header, two bytes of type and two of length: an encoded 01 01 00 02 ff 00
    // gives ff 00. encode must write exactly one TLV, since a second would stay in the value with
    // its header.
    return to_vector(b.bytes().subspan(4));
}

inline ManagerCommandTlv set_label(std::string_view label) {
    return {TID_RT_DEVICE_LABEL, tlv_value([&](PacketBuffer& b) { encode_tid_rt_device_label(b, label); })};
}
inline ManagerCommandTlv set_ipv4(std::uint16_t tid, IPv4 value) {
    return {tid, {value.octet(0), value.octet(1), value.octet(2), value.octet(3)}};
}

inline NodeNetworkData standard_network() {
    NodeNetworkData n;
    n.macAddress = {0x02, 0, 0, 0, 0, 1};
    n.ipv4Mode = 0;
    // Configured and current values start equal, so a difference seen later comes from the test or
    // the node.
    n.ipv4Address = n.ipv4CurrentAddress = IPv4::fromOctets(10, 0, 0, 2);
    n.ipv4Netmask = n.ipv4CurrentNetmask = IPv4::fromOctets(255, 255, 255, 0);
    n.ipv4Gateway = n.ipv4CurrentGateway = IPv4::fromOctets(10, 0, 0, 1);
    n.ipv6Mode = 1;
    return n;
}

inline NodeConfig standard_config() {
    NodeConfig c;
    c.tuid = NODE_TUID;
    c.manufacturerCode = 0x7FF7;
    c.productVariantId = 1;
    // Session and sequence differ from the manager's starting 1 and 0, which keeps the two sets of
    // counters apart in a failed check.
    c.sessionId = 5;
    c.sequenceNumber = 10;
    return c;
}

inline NodeRootData standard_root() {
    NodeRootData r;
    r.firmwareVersionId = 0x00010002;
    r.firmwareVersion = "1.2";
    r.deviceLabel = "Stage left";
    r.modelName = "KS-1";
    r.roleCapability = ROLE_NODE;
    // Matches the single endpoint, number 1, of standard_endpoint().
    r.endpointCount = 1;
    r.network = standard_network();
    return r;
}

inline NodeEndpointData standard_endpoint() {
    NodeEndpointData e;
    e.endpoint = 1;
    e.universe = 7;
    e.label = "Truss 1";
    e.capability = EP_CAPABILITY_CONSUMES_LEVEL | EP_CAPABILITY_CONSUMES_RDM;
    e.direction = 0x01 | 0x04;
    e.failoverMode = 0;
    e.rdmFifoCapacity = 4;
    // Equal to the capacity, so the queue starts empty.
    e.rdmFifoAvailable = 4;
    return e;
}

}  // namespace signet::test

/*
 * Checks the packets a Manager builds and the state it changes while building them, with no real
 * network. A test creates a Manager through the fixture, calls a build method and either expects
 * an empty optional or parses the datagram back and compares its fields. The manager's session and
 * sequence counters are the shared state: the order of build calls within a test decides which
 * numbers a packet carries. Several tests read config().sequence before and after a call to see
 * whether it used up a number. The tables of cases put accepted and refused inputs side by side,
 * so a rule and its limit can be read together.
 */
#include <gtest/gtest.h>

#include <deque>

#include "ManagerTestSupport.h"
#include "signet/Multicast.h"
#include "signet/PacketSecurity.h"
#include "signet/SignetDiscoveryConfig.h"

namespace signet::test {
namespace {

// Managers made here are given the fixture's clock and socket, so those two members must outlive
// them. The tests hold each manager in a local variable, which is destroyed before the fixture.
class ManagerBuildersTest : public ::testing::Test {
protected:
    // Session and sequence can be set directly, so a test can start next to the 32-bit limit
    // instead of building billions of packets to get there.
    std::unique_ptr<Manager> make(SecurityMode mode = SecurityMode::Secure, std::uint32_t session = 1,
                                  std::uint32_t sequence = 1) {
        ManagerConfig c = manager_config(mode);
        c.sessionId = session;
        c.sequence = sequence;
        return std::make_unique<Manager>(c, time, &socket);
    }
    // The parsed view points into the datagram, which the fixture keeps.
    ParsedPacket parsed(const std::optional<BuiltPacket>& built) {
        // The packet is copied into kept before parsing. Parsing the argument itself would leave
        // the view pointing into a temporary, since callers pass the build result straight in.
        EXPECT_TRUE(built.has_value());
        kept.push_back(*built);
        auto p = parse_packet(kept.back().datagram);
        EXPECT_TRUE(p.has_value());
        return *p;
    }

    NXManualSystemTime time{0, 1'000'000};
    // A deque leaves its existing elements in place on push_back, so views of earlier packets stay
    // valid while a test compares several of them.
    std::deque<BuiltPacket> kept;
    FakeSocket socket;
    Key32 key = role_key(KeyRole::ManagerGlobal);
};

TEST(ManagerConfigTest, DefaultsAndKeyPresence) {
    const ManagerConfig c;
    EXPECT_EQ(c.scope, "local");
    EXPECT_EQ(c.sessionId, 1u);
    EXPECT_EQ(c.sequence, 1u);
    EXPECT_EQ(c.securityMode, SecurityMode::Secure);
    EXPECT_EQ(c.roleCapability, 0u);
    EXPECT_TRUE(c.firmwareVersionText.empty() && c.deviceLabel.empty() && c.modelName.empty());

    DiscoveryKeySet set = key_set("a", "A");
    EXPECT_TRUE(set.usable());
    // Wiping a single key is enough: the set stops being usable although its other keys are still
    // there.
    set.citizenKey.wipe();
    EXPECT_FALSE(DiscoveryKeySet::present(set.citizenKey));
    EXPECT_FALSE(set.usable());
    // The settings record is the same type: the controller copies the list unchanged.
    static_assert(std::is_same_v<NXSignetDiscoveryKeySet, DiscoveryKeySet>);
}

TEST_F(ManagerBuildersTest, SequenceAdvancesAndRollsTheSessionOnce) {
    // Starts two numbers before the end of the range: the packets carry 7/0xFFFFFFFE, 7/0xFFFFFFFF
    // and then 8/1. The new session begins at 1, not 0, because 0 is the sequence that Open mode
    // packets carry.
    auto m = make(SecurityMode::Secure, 7, 0xFFFFFFFEu);
    const auto a = parsed(m->buildBroadcastPollPacket(key, QueryLevel::Heartbeat, 0xFFFF, 1));
    const auto b = parsed(m->buildBroadcastPollPacket(key, QueryLevel::Heartbeat, 0xFFFF, 2));
    const auto c = parsed(m->buildBroadcastPollPacket(key, QueryLevel::Heartbeat, 0xFFFF, 3));
    EXPECT_EQ(a.security.sessionId, 7u);
    EXPECT_EQ(a.security.sequence, 0xFFFFFFFEu);
    EXPECT_EQ(b.security.sessionId, 7u);
    EXPECT_EQ(b.security.sequence, 0xFFFFFFFFu);
    EXPECT_EQ(c.security.sessionId, 8u);
    EXPECT_EQ(c.security.sequence, 1u);
}

TEST_F(ManagerBuildersTest, LastSessionExhaustedRefusesInsteadOfWrapping) {
    // Both counters are at their maximum, so exactly one more packet can be built. After it there
    // is no higher session to roll to, and wrapping to an earlier pair would reuse numbers already
    // sent.
    auto m = make(SecurityMode::Secure, 0xFFFFFFFFu, 0xFFFFFFFFu);
    const auto last = parsed(m->buildBroadcastPollPacket(key, QueryLevel::Heartbeat, 0xFFFF, 1));
    EXPECT_EQ(last.security.sessionId, 0xFFFFFFFFu);
    EXPECT_EQ(last.security.sequence, 0xFFFFFFFFu);
    EXPECT_FALSE(m->buildBroadcastPollPacket(key, QueryLevel::Heartbeat, 0xFFFF, 2));
    // The refusal is lasting and comes from the counter itself, not from the poll builder; the
    // session must still read as its maximum afterwards.
    EXPECT_FALSE(m->nextSequence());
    EXPECT_EQ(m->config().sessionId, 0xFFFFFFFFu);
}

TEST_F(ManagerBuildersTest, OpenModeCarriesSequenceZeroAndNeverMovesTheCounters) {
    // Session 3 and sequence 9 are chosen to differ from 0, so a packet that leaked the configured
    // counters would show up.
    auto m = make(SecurityMode::Open, 3, 9);
    for (int i = 0; i < 3; ++i) {
        const auto p = parsed(m->buildBroadcastPollPacket(key, QueryLevel::Full, 0xFFFF, 1));
        EXPECT_EQ(p.security.mode, SecurityMode::Open);
        EXPECT_EQ(p.security.sequence, 0u);
        EXPECT_EQ(p.security.sessionId, 0u);
    }
    // In Open mode this is a present value of 0, unlike the empty optional an exhausted Secure
    // manager returns. Callers must tell the two apart by presence, not by the number.
    EXPECT_EQ(m->nextSequence(), 0u);
    EXPECT_EQ(m->config().sequence, 9u);
}

TEST_F(ManagerBuildersTest, BroadcastPollCoversEveryTuidWithTheManagerIdentity) {
    auto m = make();
    const auto p = parsed(m->buildBroadcastPollPacket(key, QueryLevel::Config, 0xFFFF, 42));
    EXPECT_EQ(p.uri, "/sig-net/v1/local/poll");
    EXPECT_EQ(p.messageId, 42);
    EXPECT_EQ(p.security.senderId, make_sender_id(MANAGER_TUID, 0));
    const auto poll = parse_tid_poll(*first_tlv(p, TID_POLL));
    ASSERT_TRUE(poll);
    // The bounds are the lowest and highest six-byte values, so no TUID falls outside the polled
    // range.
    EXPECT_EQ(poll->tuid_low, (Tuid{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(poll->tuid_high, (Tuid{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(poll->soem, 0x7FF70001u);
    EXPECT_EQ(poll->query_level, QueryLevel::Config);
    EXPECT_TRUE(verify_packet_hmac(p, key));
}

TEST_F(ManagerBuildersTest, ScopeNormalisation) {
    auto m = make();
    const std::vector<std::string> scopes{"b", "a", "b", "has space"};
    m->setConfiguredScopes(scopes);
    // The first occurrence decides the position: the second b is dropped, the name with a space is
    // refused, and the order is not sorted. The first survivor, b, also becomes the current scope
    // and so part of the poll URI.
    EXPECT_EQ(m->configuredScopes(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(m->config().scope, "b");
    EXPECT_EQ(m->pollUri(), "/sig-net/v1/b/poll");
    EXPECT_TRUE(m->isConfiguredScope("a"));
    EXPECT_FALSE(m->isConfiguredScope("A"));

    // With no configured scopes the fallback name is used if it is valid, and local if it is not,
    // so the result has an entry in both cases.
    EXPECT_EQ(Manager::normaliseScopes({}, "bad scope"), (std::vector<std::string>{"local"}));
    EXPECT_EQ(Manager::normaliseScopes({}, "venue"), (std::vector<std::string>{"venue"}));
    // A refused name leaves the current scope alone, while an accepted one replaces the whole
    // list: after stage, b and a are both gone.
    EXPECT_FALSE(m->setScope("no good"));
    EXPECT_EQ(m->config().scope, "b");
    EXPECT_TRUE(m->setScope("stage"));
    EXPECT_EQ(m->configuredScopes(), (std::vector<std::string>{"stage"}));
}

TEST_F(ManagerBuildersTest, QueryCheck) {
    struct Case {
        std::uint16_t endpoint;
        std::vector<std::uint16_t> tids;
        bool accepted;
    };
    // A TID must fit the kind of endpoint it is sent to: root TIDs go to 0, endpoint TIDs to
    // numbered endpoints or to 0xFFFF. A TID missing from the table cannot be checked this way and
    // passes. An empty list is refused.
    const std::vector<Case> cases = {
        {0, {TID_EP_LABEL}, false},                // endpoint TID at the root
        {0xFFFF, {TID_EP_LABEL}, true},            // every endpoint
        {1, {TID_EP_LABEL}, true},
        {1, {TID_RT_DEVICE_LABEL}, false},         // root TID at an endpoint
        {0, {TID_RT_DEVICE_LABEL, TID_RT_MODEL_NAME}, true},
        {0, {0x8123}, true},                       // unknown to the table: any endpoint
        {0xFF10, {0x8123}, true},
        {0xFF10, {TID_RT_DEVICE_LABEL}, false},    // no known TID fits 0xFF01..0xFFFE
        {1, {TID_RDM_TOD_DATA}, false},            // not queryable: TODs come by rdm_tod_control
        {0, {}, false},
    };
    auto m = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "endpoint " << c.endpoint);
        // A refused query must not use up a sequence number, so the expected step is 1 for an
        // accepted row and 0 for a refused one.
        const auto before = m->config().sequence;
        const auto built = m->buildManagerQueryPacket(key, NODE_TUID, c.endpoint, c.tids, 5);
        EXPECT_EQ(built.has_value(), c.accepted);
        EXPECT_EQ(m->config().sequence, before + (c.accepted ? 1 : 0));
    }
    const auto p = parsed(m->buildManagerQueryPacket(key, NODE_TUID, 1, std::vector<std::uint16_t>{TID_EP_LABEL}, 5));
    EXPECT_EQ(p.uri, "/sig-net/v1/local/manager/7FF7A1B2C3D4/1");
    EXPECT_EQ(p.security.manufacturerCode, 0);
}

// Wraps the bytes as given, with no check of length or range, so the table can hold values that
// are malformed or not allowed.
ManagerCommandTlv raw(std::uint16_t type, std::vector<std::uint8_t> value) { return {type, std::move(value)}; }

TEST_F(ManagerBuildersTest, SetCheck) {
    const auto ip = [](std::uint16_t tid) { return set_ipv4(tid, IPv4::fromOctets(10, 0, 0, 5)); };
    const auto label = set_label("Desk");
    // Sixteen bytes is the full length of an IPv6 address, so this row does not fail for being too
    // short.
    const std::vector<std::uint8_t> v6(16, 0);
    struct Case {
        const char* name;
        std::uint16_t endpoint;
        std::vector<ManagerCommandTlv> tlvs;
        SecurityMode mode;
        UnauthenticatedLevelProtocolConfirmation confirmation;
        bool accepted;
    };
    using C = UnauthenticatedLevelProtocolConfirmation;
    const SecurityMode S = SecurityMode::Secure, O = SecurityMode::Open;
    // Rows are best read against their neighbours. Static addressing passes only with mode,
    // address, netmask and gateway together, while DHCP mode stands alone. Protocol 1 needs
    // confirmation in Secure mode but not in Open mode, and going back to 0 needs none. A universe
    // takes two bytes, so {0, 7} passes and {7} does not.
    const std::vector<Case> cases = {
        {"label", 0, {label}, S, C::NotConfirmed, true},
        {"empty list", 0, {}, S, C::NotConfirmed, false},
        {"address alone", 0, {ip(TID_NW_IPV4_ADDRESS)}, S, C::NotConfirmed, false},
        {"static without gateway", 0,
         {raw(TID_NW_IPV4_MODE, {0}), ip(TID_NW_IPV4_ADDRESS), ip(TID_NW_IPV4_NETMASK)}, S, C::NotConfirmed, false},
        {"static complete", 0,
         {raw(TID_NW_IPV4_MODE, {0}), ip(TID_NW_IPV4_ADDRESS), ip(TID_NW_IPV4_NETMASK), ip(TID_NW_IPV4_GATEWAY)}, S,
         C::NotConfirmed, true},
        {"dhcp alone", 0, {raw(TID_NW_IPV4_MODE, {1})}, S, C::NotConfirmed, true},
        {"ipv6 address alone", 0, {raw(TID_NW_IPV6_ADDRESS, v6)}, S, C::NotConfirmed, false},
        {"same TID twice", 0, {label, label}, S, C::NotConfirmed, false},
        {"mult override 1", 0, {raw(TID_RT_MULT_OVERRIDE, {1})}, S, C::NotConfirmed, false},
        {"mult override 0", 0, {raw(TID_RT_MULT_OVERRIDE, {0})}, S, C::NotConfirmed, true},
        {"ep_status read-only", 1, {raw(TID_EP_STATUS, {0, 0, 0, 0})}, S, C::NotConfirmed, false},
        {"ep_capability read-only", 1, {raw(TID_EP_CAPABILITY, {0, 0, 0, 1, 0, 32})}, S, C::NotConfirmed, false},
        {"protocol unconfirmed", 1, {raw(TID_EP_PROTOCOL, {1})}, S, C::NotConfirmed, false},
        {"protocol confirmed", 1, {raw(TID_EP_PROTOCOL, {1})}, S, C::Confirmed, true},
        {"protocol open mode", 1, {raw(TID_EP_PROTOCOL, {1})}, O, C::NotConfirmed, true},
        {"protocol back to signet", 1, {raw(TID_EP_PROTOCOL, {0})}, S, C::NotConfirmed, true},
        {"root TID at endpoint 3", 3, {label}, S, C::NotConfirmed, false},
        {"root TID at every endpoint", 0xFFFF, {label}, S, C::NotConfirmed, true},
        {"endpoint TID at the root", 0, {raw(TID_EP_UNIVERSE, {0, 7})}, S, C::NotConfirmed, false},
        {"universe", 1, {raw(TID_EP_UNIVERSE, {0, 7})}, S, C::NotConfirmed, true},
        {"bad value", 1, {raw(TID_EP_UNIVERSE, {7})}, S, C::NotConfirmed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode is fixed when the manager is constructed, so a row gets its own manager.
        auto m = make(c.mode);
        const auto built = m->buildManagerSetPacket(key, "local", NODE_TUID, c.endpoint, c.tlvs, c.confirmation, 9);
        EXPECT_EQ(built.has_value(), c.accepted);
        if (built) {
            const auto p = parsed(built);
            ASSERT_EQ(p.tlvs.size(), c.tlvs.size());
            // The TLVs must arrive in the order they were given, with nothing added or left out.
            for (std::size_t i = 0; i < c.tlvs.size(); ++i) EXPECT_EQ(p.tlvs[i].type, c.tlvs[i].type);
        }
    }
}

TEST_F(ManagerBuildersTest, TodControlRdmCommandAndOffboard) {
    auto m = make();
    struct Case {
        const char* name;
        std::function<std::optional<BuiltPacket>(Manager&)> build;
        bool accepted;
    };
    const auto frame = rdm_frame(26);
    auto badChecksum = frame;
    // Flipping one bit of the last byte keeps the length right, so only the checksum can be what
    // is refused.
    badChecksum.back() ^= 1;
    const std::vector<Case> cases = {
        {"tod 0", [&](Manager& x) { return x.buildRdmTodControlPacket(key, "local", NODE_TUID, 1, 0, 1); }, true},
        {"tod 1", [&](Manager& x) { return x.buildRdmTodControlPacket(key, "local", NODE_TUID, 1, 1, 1); }, true},
        {"tod 2", [&](Manager& x) { return x.buildRdmTodControlPacket(key, "local", NODE_TUID, 1, 2, 1); }, false},
        {"tod root", [&](Manager& x) { return x.buildRdmTodControlPacket(key, "local", NODE_TUID, 0, 0, 1); }, false},
        {"rdm", [&](Manager& x) { return x.buildRdmCommandPacket(key, "local", NODE_TUID, 1, frame, 1); }, true},
        {"rdm 25 bytes",
         [&](Manager& x) { return x.buildRdmCommandPacket(key, "local", NODE_TUID, 1, Bytes(frame).first(25), 1); },
         false},
        {"rdm checksum", [&](Manager& x) { return x.buildRdmCommandPacket(key, "local", NODE_TUID, 1, badChecksum, 1); },
         false},
        {"rdm root", [&](Manager& x) { return x.buildRdmCommandPacket(key, "local", NODE_TUID, 0, frame, 1); }, false},
        {"offboard", [&](Manager& x) { return x.buildOffboardPacket(key, "local", NODE_TUID, 1); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = m->config().sequence;
        const auto built = c.build(*m);
        EXPECT_EQ(built.has_value(), c.accepted);
        // These refusals are decided before a number is taken, so the counter stands still for
        // them.
        EXPECT_EQ(m->config().sequence, before + (c.accepted ? 1 : 0));
    }
    const auto tod = parsed(m->buildRdmTodControlPacket(key, "local", NODE_TUID, 1, 0, 1));
    EXPECT_EQ(parse_tid_rdm_tod_control(*first_tlv(tod, TID_RDM_TOD_CONTROL)), 0);
    const auto off = parsed(m->buildOffboardPacket(key, "local", NODE_TUID, 1));
    EXPECT_EQ(off.uri, "/sig-net/v1/local/manager/7FF7A1B2C3D4/0");
    EXPECT_TRUE(is_offboard_command(*first_tlv(off, TID_RT_OFFBOARD)));
    // The codec refuses an invalid scope after the number was taken.
    const auto before = m->config().sequence;
    EXPECT_FALSE(m->buildOffboardPacket(key, "bad scope", NODE_TUID, 1));
    // Here the counter does move although no packet comes out. A gap in the sent sequence is
    // therefore possible, and code must not read it as a lost packet.
    EXPECT_EQ(m->config().sequence, before + 1);
}

TEST_F(ManagerBuildersTest, DefaultGroupsAndUniverseGroups) {
    auto m = make();
    m->subscribeDefaultGroups(nullptr);
    EXPECT_EQ(socket.groups, (std::set<IPv4>{NODE_SEND_MULTICAST_IP, NODE_LOST_MULTICAST_IP, NODE_BEACON_MULTICAST_IP,
                                             POLL_MULTICAST_IP}));
    m->unsubscribeDefaultGroups(nullptr);
    EXPECT_TRUE(socket.groups.empty());
    EXPECT_EQ(Manager::universeMulticast(1), IPv4::fromOctets(239, 254, 0, 1));
    // Universe 0 and universe 64000 have no group, and the result is then empty rather than some
    // default address.
    EXPECT_FALSE(Manager::universeMulticast(0));
    EXPECT_FALSE(Manager::universeMulticast(64000));
}

}  // namespace
}  // namespace signet::test

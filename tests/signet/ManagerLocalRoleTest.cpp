// The manager's local role on a manual clock over a recording socket: identities, announces, poll
// replies and security events.
#include <gtest/gtest.h>

#include "ManagerTestSupport.h"
#include "signet/PacketSecurity.h"
#include "signet/manager/ManagerService.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;

const IPv4 NODE_GROUP = IPv4::fromOctets(239, 254, 255, 253);
const Tuid LOCAL_ROLE_PEER_TUID = hex_array<6>("7ff700000002");
const IPv4 LOCAL_ROLE_PEER_IP = IPv4::fromOctets(10, 0, 0, 9);

ManagerConfig local_role_config(SecurityMode mode = SecurityMode::Secure, std::uint32_t role = 12) {
    ManagerConfig c = manager_config(mode);
    c.roleCapability = role;
    c.deviceLabel = "KorvSet";
    c.modelName = "KorvSet";
    c.firmwareVersion = 7;
    c.firmwareVersionText = "0.1";
    c.sessionId = 3;
    c.sequence = 50;
    return c;
}

class ManagerLocalRoleTest : public ::testing::Test {
protected:
    std::unique_ptr<ManagerService> makeService(std::vector<DiscoveryKeySet> sets, ManagerConfig config = local_role_config(),
                                                std::vector<std::string> scopes = {"local"}) {
        auto service = std::make_unique<ManagerService>(config, time, dispatcher, std::move(sets), inbox);
        service->setConfiguredScopes(scopes);
        service->seedJitter(11);
        return service;
    }
    static std::vector<DiscoveryKeySet> oneSet() {
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        return sets;
    }
    // Ticks of 10 ms for `duration`, draining and running the scheduler as the owner does.
    void run(ManagerService& service, std::chrono::milliseconds duration) {
        const std::int64_t end = time.getMonotonicTimeInMicroseconds() + duration.count() * 1000;
        while (time.getMonotonicTimeInMicroseconds() < end) {
            time.advance(10ms);
            service.drain();
            service.scheduler().checkAndRun();
        }
    }
    // The node-group packets sent since `from`, parsed.
    std::vector<ParsedPacket> nodePackets(std::size_t from = 0) {
        kept.clear();
        std::vector<ParsedPacket> out;
        for (std::size_t i = from; i < socket.sent.size(); ++i) {
            if (socket.sent[i].ip != NODE_GROUP) continue;
            kept.push_back(socket.sent[i].data);
        }
        for (const auto& bytes : kept) {
            auto parsed = parse_packet(bytes);
            EXPECT_TRUE(parsed);
            if (parsed) out.push_back(*parsed);
        }
        return out;
    }
    static std::optional<SecurityEventInfo> securityEventOf(const ParsedPacket& packet) {
        const auto value = first_tlv(packet, TID_DG_SECURITY_EVENT);
        return value ? parse_tid_dg_security_event(*value) : std::nullopt;
    }
    void deliverPoll(const BuiltPacket& poll) { socket.deliver(poll.datagram, LOCAL_ROLE_PEER_IP); }

    NXManualSystemTime time{0, 1'000'000};
    FakeSocket socket;
    Dispatcher dispatcher{&socket};
    std::shared_ptr<ManagerInbox> inbox = std::make_shared<ManagerInbox>(time);
    TestManager peer = [] {
        TestManager m;
        m.tuid = LOCAL_ROLE_PEER_TUID;
        return m;
    }();
    std::vector<std::vector<std::uint8_t>> kept;
};

TEST_F(ManagerLocalRoleTest, IdentitiesPerKeySetAndScopeAnnounceOnce) {
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("a", "A"));
    sets.push_back(key_set("b", "B", OTHER_ROOT_KEY));
    auto service = makeService(std::move(sets), local_role_config(), {"local", "stage"});
    const std::int64_t start = time.getMonotonicTimeInMicroseconds();
    service->bindLocalRoleDiscovery();
    service->bindLocalRoleDiscovery();  // a second bind changes nothing
    ASSERT_EQ(service->localRoles().size(), 4u);
    EXPECT_EQ(dispatcher.listenerCount(), 1u);

    // Each identity announces once, within a second, signed with its own set's citizen key.
    std::vector<std::int64_t> sentAt;
    for (int i = 0; i < 300; ++i) {
        const std::size_t before = socket.sent.size();
        run(*service, 10ms);
        for (std::size_t k = before; k < socket.sent.size(); ++k) sentAt.push_back(time.getMonotonicTimeInMicroseconds());
    }
    const auto announces = nodePackets();
    ASSERT_EQ(announces.size(), 4u);
    for (const std::int64_t t : sentAt) EXPECT_LE(t - start, 1'010'000);
    const Key32 citizens[] = {role_key(KeyRole::Citizen), role_key(KeyRole::Citizen, nullptr, OTHER_ROOT_KEY)};
    std::multiset<std::pair<std::string, int>> seen;
    std::uint32_t lastSequence = 50 - 1;
    for (const ParsedPacket& packet : announces) {
        const auto uri = parse_uri(packet.uri);
        ASSERT_TRUE(uri && uri->uri_class == UriClass::Node);
        EXPECT_EQ(uri->endpoint_address->tuid, MANAGER_TUID);
        const int set = verify_packet_hmac(packet, citizens[0]) ? 0 : verify_packet_hmac(packet, citizens[1]) ? 1 : -1;
        seen.insert({uri->scope, set});
        // The manager's session and one sequence space with its own packets.
        EXPECT_EQ(packet.security.sessionId, 3u);
        EXPECT_GT(packet.security.sequence, lastSequence);
        lastSequence = packet.security.sequence;
    }
    EXPECT_EQ(seen, (std::multiset<std::pair<std::string, int>>{{"local", 0}, {"local", 1}, {"stage", 0}, {"stage", 1}}));
    // What another manager learns of it: the role and the label.
    ManagerConfig otherConfig = manager_config();
    otherConfig.managerTuid = LOCAL_ROLE_PEER_TUID;
    Manager other(otherConfig, time);
    std::vector<DiscoveryKeySet> both{key_set("a", "A"), key_set("b", "B", OTHER_ROOT_KEY)};
    std::optional<DiscoveryUpdate> learned;
    for (const auto& bytes : kept) {
        if (auto u = other.handleIncomingPacket(connection_from(IPv4::fromOctets(10, 0, 0, 1)), bytes, both)) learned = u;
    }
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->node.tuid, MANAGER_TUID);
    EXPECT_EQ(learned->node.roleCapability, 12u);

    run(*service, 10s);
    EXPECT_EQ(nodePackets().size(), 4u);  // no periodic re-announce
}

TEST_F(ManagerLocalRoleTest, PollRepliesByRange) {
    struct Case {
        const char* name;
        Tuid low, high;
        bool answered;
        std::int64_t maxDelayUs;
    };
    const Case cases[] = {
        {"this manager alone: at once", MANAGER_TUID, MANAGER_TUID, true, 0},
        {"every TUID: after the back-off", Tuid{}, hex_array<6>("ffffffffffff"), true, 1'000'000},
        {"a range that leaves it out", NODE_TUID, NODE_TUID, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket.sent.clear();
        auto service = makeService(oneSet());
        service->bindLocalRoleDiscovery();
        run(*service, 1100ms);  // the announce
        const std::size_t from = socket.sent.size();
        const std::int64_t polledAt = time.getMonotonicTimeInMicroseconds();
        deliverPoll(peer.poll(c.low, c.high));
        service->drain();
        std::optional<std::int64_t> answeredAt;
        if (socket.sent.size() > from) answeredAt = time.getMonotonicTimeInMicroseconds();
        for (int i = 0; i < 120 && !answeredAt; ++i) {
            run(*service, 10ms);
            // The same poll again while the reply waits is not answered twice.
            if (i == 5) deliverPoll(peer.poll(c.low, c.high));
            if (socket.sent.size() > from) answeredAt = time.getMonotonicTimeInMicroseconds();
        }
        run(*service, 1100ms);
        const auto replies = nodePackets(from);
        ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
        if (!c.answered) continue;
        EXPECT_LE(*answeredAt - polledAt, c.maxDelayUs);
        Manager other(manager_config(), time);
        const auto node = other.parsePollReplyPacket(kept[0], role_key(KeyRole::Citizen), LOCAL_ROLE_PEER_IP, SIGNET_UDP_PORT);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->tuid, MANAGER_TUID);
        EXPECT_EQ(node->deviceLabel, "KorvSet");
        EXPECT_EQ(node->roleCapability, 12u);
        EXPECT_EQ(service->securityEventCount(SECURITY_EVENT_REPLAYED_SEQUENCE), 0u);
    }
}

TEST_F(ManagerLocalRoleTest, RepliesKeepTheOrderOfTheirPolls) {
    // A range poll waits for its back-off; the same manager's poll of this TUID alone comes next. Both are
    // answered, in that order, and neither counts as a replay.
    auto service = makeService(oneSet());
    service->seedJitter(3);
    service->bindLocalRoleDiscovery();
    run(*service, 1100ms);
    const std::size_t from = socket.sent.size();
    deliverPoll(peer.poll(Tuid{}, hex_array<6>("ffffffffffff"), 0xFFFF, QueryLevel::Heartbeat));
    service->drain();
    deliverPoll(peer.poll(MANAGER_TUID, MANAGER_TUID, 0xFFFF, QueryLevel::Config));
    run(*service, 1100ms);
    const auto replies = nodePackets(from);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_LT(replies[0].security.sequence, replies[1].security.sequence);
    for (std::uint16_t type = 1; type <= 8; ++type) EXPECT_EQ(service->securityEventCount(type), 0u) << type;
}

// Unsigned open-mode polls of ever new ranges: the waiting replies of an identity stay under the cap,
// the polls beyond it are counted, and once the replies went out a poll is answered again.
TEST_F(ManagerLocalRoleTest, WaitingRangesOfAnIdentityHaveACap) {
    std::vector<DiscoveryKeySet> open(1);
    open[0].id = "open";
    auto service = makeService(std::move(open), local_role_config(SecurityMode::Open));
    service->bindLocalRoleDiscovery();
    run(*service, 1100ms);
    TestManager openPeer = peer;
    openPeer.mode = SecurityMode::Open;
    const std::size_t cap = ManagerService::MAX_LOCAL_ROLE_PENDING_RANGES;
    const std::size_t polls = cap + 100;
    for (std::size_t i = 0; i < polls; ++i) {
        Tuid high{0xFF, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        deliverPoll(openPeer.poll(Tuid{}, high));
    }
    service->drain();
    EXPECT_EQ(service->localRoles()[0].pendingRanges.size(), cap);
    EXPECT_LE(service->scheduler().pendingCount(), cap);
    EXPECT_EQ(service->localRolePollsRefused(), polls - cap);

    const std::size_t from = socket.sent.size();
    run(*service, 2100ms);
    EXPECT_EQ(nodePackets(from).size(), cap);
    EXPECT_TRUE(service->localRoles()[0].pendingRanges.empty());
    const std::size_t again = socket.sent.size();
    deliverPoll(openPeer.poll(MANAGER_TUID, MANAGER_TUID));
    service->drain();
    EXPECT_EQ(nodePackets(again).size(), 1u);
}

TEST_F(ManagerLocalRoleTest, PollsNoKeyAuthenticatesRaiseOneEventPerSecond) {
    auto service = makeService(oneSet());
    service->bindLocalRoleDiscovery();
    run(*service, 1100ms);
    TestManager stranger = peer;
    stranger.global = role_key(KeyRole::ManagerGlobal, nullptr, OTHER_ROOT_KEY);
    const std::size_t from = socket.sent.size();
    deliverPoll(stranger.poll(MANAGER_TUID, MANAGER_TUID));
    service->drain();
    auto events = nodePackets(from);
    ASSERT_EQ(events.size(), 1u);  // the event, and no reply
    EXPECT_TRUE(verify_packet_hmac(events[0], role_key(KeyRole::Citizen)));
    auto event = securityEventOf(events[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, SECURITY_EVENT_HMAC_FAILURE);
    EXPECT_EQ(event->count, 1u);
    EXPECT_EQ(event->address_family, ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(event->address_length, 4);
    EXPECT_EQ((std::array<std::uint8_t, 4>{event->address[0], event->address[1], event->address[2], event->address[3]}),
              (std::array<std::uint8_t, 4>{10, 0, 0, 9}));

    // Within the second only the count rises; after it the next packet carries the count.
    time.advance(500ms);
    deliverPoll(stranger.poll(MANAGER_TUID, MANAGER_TUID));
    service->drain();
    EXPECT_EQ(nodePackets(from).size(), 1u);
    EXPECT_EQ(service->securityEventCount(SECURITY_EVENT_HMAC_FAILURE), 2u);
    time.advance(600ms);
    deliverPoll(stranger.poll(MANAGER_TUID, MANAGER_TUID));
    service->drain();
    events = nodePackets(from);
    ASSERT_EQ(events.size(), 2u);
    event = securityEventOf(events[1]);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->count, 3u);

    // A poll of a scope the manager does not serve is none of its business.
    stranger.scope = "other";
    time.advance(2s);
    deliverPoll(stranger.poll(MANAGER_TUID, MANAGER_TUID));
    service->drain();
    EXPECT_EQ(nodePackets(from).size(), 2u);
}

TEST_F(ManagerLocalRoleTest, TheIntakesEventsAreReportedToo) {
    // A node reply signed with a key of no set: the intake's event 1 leaves as a packet.
    auto service = makeService(oneSet());
    service->receiver().bind();
    NodePacketMaker node;
    node.key = role_key(KeyRole::Citizen, nullptr, OTHER_ROOT_KEY);
    const BuiltPacket reply = node.make([&](PacketBuffer& b) { node.pollReply(b); });
    socket.deliver(reply.datagram, IPv4::fromOctets(10, 0, 0, 44), NODE_GROUP);
    service->drain();
    const auto events = nodePackets();
    ASSERT_EQ(events.size(), 1u);
    const auto event = securityEventOf(events[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, SECURITY_EVENT_HMAC_FAILURE);
    EXPECT_EQ(event->address[3], 44);
}

TEST_F(ManagerLocalRoleTest, EventsThatAreNotPublished) {
    struct Case {
        const char* name;
        SecurityMode mode;
        bool keySet;
        std::uint16_t type;
    };
    const Case cases[] = {
        {"type 0", SecurityMode::Secure, true, 0},
        {"type 9", SecurityMode::Secure, true, 9},
        {"open mode", SecurityMode::Open, true, 1},
        {"no key set", SecurityMode::Secure, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket.sent.clear();
        auto service = makeService(c.keySet ? oneSet() : std::vector<DiscoveryKeySet>{}, local_role_config(c.mode));
        service->publishSecurityEvent(c.type, LOCAL_ROLE_PEER_IP, "local", nullptr);
        EXPECT_TRUE(socket.sent.empty());
        EXPECT_EQ(service->securityEventCount(c.type), 0u);
    }
    // A failed send is not marked: the next event of the type tries again at once.
    auto service = makeService(oneSet());
    socket.accept = false;
    service->publishSecurityEvent(5, LOCAL_ROLE_PEER_IP, "local", nullptr);
    socket.accept = true;
    service->publishSecurityEvent(5, LOCAL_ROLE_PEER_IP, "no scope!", nullptr);
    ASSERT_EQ(socket.sent.size(), 2u);
    const auto parsed = parse_packet(socket.sent[1].data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parse_uri(parsed->uri)->scope, "local");  // an invalid scope gives way to the primary one
    EXPECT_EQ(securityEventOf(*parsed)->count, 2u);
}

TEST_F(ManagerLocalRoleTest, AnEventIsRetainedByTheOtherIdentitiesOfItsScope) {
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("a", "A"));
    sets.push_back(key_set("b", "B", OTHER_ROOT_KEY));
    auto service = makeService(std::move(sets), local_role_config(), {"local", "stage"});
    service->bindLocalRoleDiscovery();
    const auto& roles = service->localRoles();  // a/local, a/stage, b/local, b/stage
    ASSERT_EQ(roles.size(), 4u);
    service->publishSecurityEvent(SECURITY_EVENT_REPLAYED_SEQUENCE, LOCAL_ROLE_PEER_IP, "local", roles[0].receiver.get());
    const std::uint32_t expected[] = {0, 0, 1, 0};
    for (std::size_t i = 0; i < roles.size(); ++i)
        EXPECT_EQ(roles[i].receiver->securityEventCount(SECURITY_EVENT_REPLAYED_SEQUENCE), expected[i]) << i;
}

TEST_F(ManagerLocalRoleTest, OpenModeAnswersWithoutKeysAndRoleZeroHasNoLocalRole) {
    std::vector<DiscoveryKeySet> open(1);
    open[0].id = "open";
    auto service = makeService(std::move(open), local_role_config(SecurityMode::Open));
    service->bindLocalRoleDiscovery();
    run(*service, 1100ms);
    TestManager openPeer = peer;
    openPeer.mode = SecurityMode::Open;
    const std::size_t from = socket.sent.size();
    deliverPoll(openPeer.poll(MANAGER_TUID, MANAGER_TUID));
    service->drain();
    const auto replies = nodePackets(from);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].security.mode, SecurityMode::Open);

    service.reset();
    socket.sent.clear();
    auto silent = makeService(oneSet(), local_role_config(SecurityMode::Secure, 0));
    silent->bindLocalRoleDiscovery();
    EXPECT_FALSE(silent->localRoleBound());
    EXPECT_TRUE(silent->localRoles().empty());
    deliverPoll(peer.poll(MANAGER_TUID, MANAGER_TUID));
    run(*silent, 2s);
    EXPECT_TRUE(socket.sent.empty());
}

}  // namespace
}  // namespace signet::test

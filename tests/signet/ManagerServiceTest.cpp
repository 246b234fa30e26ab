#include "signet/manager/ManagerService.h"

#include <gtest/gtest.h>

#include "ManagerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "signet/PacketSecurity.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;
using PollState = ManagerService::PollState;

const IPv4 POLL_GROUP = IPv4::fromOctets(239, 254, 255, 252);
const Tuid PEER_MANAGER_TUID = hex_array<6>("7ff700000002");

// A service on a manual clock over a recording socket, ticked every 10 ms as the owner would.
class ManagerServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<ManagerService> makeService(SecurityMode mode = SecurityMode::Secure,
                                                std::shared_ptr<ManagerInbox> box = nullptr) {
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        return std::make_unique<ManagerService>(manager_config(mode), time, dispatcher, std::move(sets),
                                                box ? box : inbox);
    }
    // Advances in 10 ms ticks for `duration`; `peerEvery` > 0 makes the peer poll at that period.
    void run(ManagerService& service, std::chrono::milliseconds duration, std::chrono::milliseconds peerEvery = 0ms) {
        const auto end = time.getMonotonicTimeInMicroseconds() + duration.count() * 1000;
        while (time.getMonotonicTimeInMicroseconds() < end) {
            time.advance(10ms);
            const std::int64_t t = time.getMonotonicTimeInMicroseconds();
            if (peerEvery.count() > 0 && t - lastPeerPoll >= peerEvery.count() * 1000) {
                socket.deliver(peer.poll(Tuid{}, hex_array<6>("ffffffffffff")).datagram);
                lastPeerPoll = t;
            }
            service.drain();
            const std::size_t before = socket.sentTo(POLL_GROUP).size();
            if (service.checkPollSchedule()) {
                EXPECT_GT(socket.sentTo(POLL_GROUP).size(), before);
                pollTimes.push_back(t);
            }
        }
    }
    std::int64_t nowUs() const { return time.getMonotonicTimeInMicroseconds(); }

    NXManualSystemTime time{0, 1'000'000};
    FakeSocket socket;
    Dispatcher dispatcher{&socket};
    std::shared_ptr<ManagerInbox> inbox = std::make_shared<ManagerInbox>(time);
    TestManager peer = [] {
        TestManager m;
        m.tuid = PEER_MANAGER_TUID;
        return m;
    }();
    std::int64_t lastPeerPoll = 0;
    std::vector<std::int64_t> pollTimes;
};

TEST_F(ManagerServiceTest, AloneItPollsAfterListeningThenEveryPeriod) {
    for (const std::uint32_t seed : {1u, 2u, 3u, 99u}) {
        SCOPED_TRACE(seed);
        pollTimes.clear();
        auto service = makeService();
        service->seedJitter(seed);
        const std::int64_t start = nowUs();
        service->bindPollSnooping();
        ASSERT_EQ(service->pollState(), PollState::Listening);
        run(*service, 20s);
        ASSERT_GE(pollTimes.size(), 3u);
        EXPECT_GE(pollTimes[0] - start, 10'500'000);
        EXPECT_LE(pollTimes[0] - start, 11'010'000);  // the jitter, and one tick late at most
        for (std::size_t i = 1; i < pollTimes.size(); ++i) EXPECT_EQ(pollTimes[i] - pollTimes[i - 1], 3'000'000);
        EXPECT_EQ(service->pollState(), PollState::Polling);
    }
}

TEST_F(ManagerServiceTest, YieldsWhileAnotherManagerPollsAndTakesOverAfterIt) {
    auto service = makeService();
    service->bindPollSnooping();
    run(*service, 40s, 3000ms);
    EXPECT_TRUE(pollTimes.empty());
    EXPECT_EQ(service->pollState(), PollState::Yielding);
    const std::int64_t peerLast = lastPeerPoll;
    run(*service, 15s);
    ASSERT_FALSE(pollTimes.empty());
    EXPECT_GE(pollTimes[0] - peerLast, 9'000'000);
    EXPECT_LE(pollTimes[0] - peerLast, 9'520'000);
}

TEST_F(ManagerServiceTest, PeerPollsByStateAndKind) {
    // What a peer's poll does to each state of the schedule, and which polls count at all.
    struct Case {
        const char* name;
        SecurityMode serviceMode;
        std::function<BuiltPacket(TestManager&)> poll;
        bool counts;
    };
    const auto broadcast = [](TestManager& m) { return m.poll(Tuid{}, hex_array<6>("ffffffffffff")); };
    const Case cases[] = {
        {"secure, verified", SecurityMode::Secure, broadcast, true},
        {"our own poll echoed back", SecurityMode::Secure,
         [&](TestManager& m) {
             m.tuid = MANAGER_TUID;
             return broadcast(m);
         },
         false},
        {"another key", SecurityMode::Secure,
         [&](TestManager& m) {
             m.global = role_key(KeyRole::ManagerGlobal, nullptr, OTHER_ROOT_KEY);
             return broadcast(m);
         },
         false},
        {"another scope", SecurityMode::Secure,
         [&](TestManager& m) {
             m.scope = "other";
             return broadcast(m);
         },
         false},
        {"open poll to a secure service", SecurityMode::Secure,
         [&](TestManager& m) {
             m.mode = SecurityMode::Open;
             return broadcast(m);
         },
         false},
        {"open poll to an open service, no HMAC", SecurityMode::Open,
         [&](TestManager& m) {
             m.mode = SecurityMode::Open;
             m.global = Key32{};
             return broadcast(m);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = std::make_shared<ManagerInbox>(time);
        auto service = makeService(c.serviceMode, box);
        service->bindPollSnooping();
        TestManager m = peer;
        const BuiltPacket packet = c.poll(m);
        socket.deliver(packet.datagram);
        service->drain();
        EXPECT_EQ(service->lastPeerPollAt().has_value(), c.counts);
        if (c.counts && c.serviceMode == SecurityMode::Secure) {
            // The same poll again is a replay: it does not count.
            time.advance(1s);
            socket.deliver(packet.datagram);
            service->drain();
            EXPECT_EQ(service->lastPeerPollAt(), nowUs() - 1'000'000);
        }
        time.advance(1s);
    }
}

TEST_F(ManagerServiceTest, APollWhileJitteringYieldsWhilePollingChangesNothing) {
    auto service = makeService();
    service->bindPollSnooping();
    // Find a seed whose first jitter is not zero, then stop just after the listen window.
    service->seedJitter(7);
    time.advance(10'500ms);
    EXPECT_FALSE(service->checkPollSchedule());
    ASSERT_EQ(service->pollState(), PollState::Jittering);
    EXPECT_GT(service->nextPollAt(), nowUs());
    socket.deliver(peer.poll(Tuid{}, hex_array<6>("ffffffffffff")).datagram);
    service->drain();
    EXPECT_EQ(service->pollState(), PollState::Yielding);
    EXPECT_EQ(service->nextPollAt(), 0);

    run(*service, 12s);
    ASSERT_EQ(service->pollState(), PollState::Polling);
    const std::size_t polls = pollTimes.size();
    run(*service, 9s, 3000ms);
    EXPECT_EQ(service->pollState(), PollState::Polling);
    EXPECT_EQ(pollTimes.size(), polls + 3);
}

TEST_F(ManagerServiceTest, WithoutSnoopingOrPeriod) {
    // No inbox: no listener, so the service polls at once and then on the period.
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("default", "Default"));
    ManagerService service(manager_config(), time, dispatcher, std::move(sets), nullptr);
    service.bindPollSnooping();
    EXPECT_EQ(service.pollState(), PollState::Unsnooped);
    const std::int64_t start = nowUs();
    run(service, 7s);
    ASSERT_EQ(pollTimes.size(), 3u);
    EXPECT_EQ(pollTimes[0] - start, 10'000);
    EXPECT_EQ(pollTimes[1] - pollTimes[0], 3'000'000);

    for (const std::int64_t period : {0LL, -1LL}) {
        pollTimes.clear();
        service.pollPeriod = period;
        run(service, 7s);
        EXPECT_TRUE(pollTimes.empty());
    }
}

TEST_F(ManagerServiceTest, BroadcastPollsPerKeySetAndScope) {
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("a", "A"));
    sets.push_back(key_set("b", "B", OTHER_ROOT_KEY));
    ManagerService service(manager_config(), time, dispatcher, std::move(sets), inbox);
    const std::vector<std::string> scopes{"local", "stage", "bad scope!", "stage", "house"};
    service.setConfiguredScopes(scopes);
    EXPECT_EQ(service.configuredScopes(), (std::vector<std::string>{"local", "stage", "house"}));
    const auto packets = service.buildBroadcastPollPackets(QueryLevel::Heartbeat, 0xFFFF, 1);
    ASSERT_EQ(packets.size(), 6u);
    const Key32 keys[] = {role_key(KeyRole::ManagerGlobal), role_key(KeyRole::ManagerGlobal, nullptr, OTHER_ROOT_KEY)};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto parsed = parse_packet(packets[i].datagram);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(verify_packet_hmac(*parsed, keys[i / 3])) << i;
        EXPECT_EQ(parse_uri(parsed->uri)->scope, service.configuredScopes()[i % 3]) << i;
    }
    EXPECT_TRUE(service.sendBroadcastPoll(QueryLevel::Heartbeat, 0xFFFF, 1));
    EXPECT_EQ(socket.sentTo(POLL_GROUP).size(), 6u);
    for (const auto& sent : socket.sent) EXPECT_EQ(sent.ttl, std::optional<std::uint8_t>(32));

    const std::vector<std::string> invalid{"bad scope!", ""};
    service.setConfiguredScopes(invalid);
    EXPECT_EQ(service.configuredScopes(), (std::vector<std::string>{"local"}));

    // Each send path takes only its own URI class.
    socket.sent.clear();
    EXPECT_FALSE(service.sendManagerPacket(packets[0]));
    EXPECT_FALSE(service.sendLocalRolePacket(packets[0]));
    EXPECT_TRUE(socket.sent.empty());
    socket.accept = false;
    EXPECT_FALSE(service.sendPacket(packets[0]));
}

TEST_F(ManagerServiceTest, NodeAddressedSendsAndTheirKeys) {
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("a", "A", OTHER_ROOT_KEY));
    sets.push_back(key_set("b", "B"));
    ManagerService service(manager_config(), time, dispatcher, std::move(sets), inbox);
    DiscoveredNode node;
    node.tuid = NODE_TUID;
    node.sourceIp = IPv4::fromOctets(10, 0, 0, 2);
    node.scope = "local";
    node.keySetId = "b";
    const Key32 nodeKey = role_key(KeyRole::ManagerLocal, &NODE_TUID);  // set b's root key
    const IPv4 managerGroup = IPv4::fromOctets(239, 254, 255, 251);
    const std::vector<ManagerCommandTlv> label{{TID_RT_DEVICE_LABEL, {TEXT_ENCODING_UTF8_ASCII, 'A', 'B'}}};
    const std::uint16_t labelTid = TID_RT_DEVICE_LABEL;
    const std::uint8_t rdmGet[] = {0xCC, 0x01, 0x18, 0x7F, 0xF7, 0, 0, 0, 1, 0x7F, 0xF7, 0, 0, 0, 2, 0,
                                   0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x82, 0x00, 0x04, 0x77};

    struct Case {
        const char* name;
        std::function<bool()> send;
        bool sent;
        IPv4 destination;
        std::optional<Key32> verifiesWith;
    };
    DiscoveredNode unknownSet = node;
    unknownSet.keySetId = "c";
    DiscoveredNode noAddress = node;
    noAddress.sourceIp = IPv4{};
    const Case cases[] = {
        {"targeted poll, to the node with set b's global key", [&] { return service.sendTargetedConfigPoll(node, 102); },
         true, node.sourceIp, role_key(KeyRole::ManagerGlobal)},
        {"targeted poll, no address", [&] { return service.sendTargetedConfigPoll(noAddress, 102); }, false, {}, {}},
        {"targeted poll, unknown key set", [&] { return service.sendTargetedConfigPoll(unknownSet, 102); }, false, {},
         {}},
        {"SET with the node's local key",
         [&] {
             return service.sendManagerSet(node, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed, 7);
         },
         true, managerGroup, nodeKey},
        {"SET, unknown key set",
         [&] {
             return service.sendManagerSet(unknownSet, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                           7);
         },
         false, {}, {}},
        {"query of set b, invalid scope replaced",
         [&] { return service.sendManagerQuery(NODE_TUID, 0, std::span(&labelTid, 1), "bad scope!", "b", 100); }, true,
         managerGroup, nodeKey},
        {"RDM command", [&] { return service.sendRdmCommand(NODE_TUID, 1, rdmGet, "local", "b", 9); }, true,
         managerGroup, nodeKey},
        {"TOD query", [&] { return service.sendTodQuery(NODE_TUID, 1, "local", "", 103); }, true, managerGroup,
         role_key(KeyRole::ManagerLocal, &NODE_TUID, OTHER_ROOT_KEY)},  // the first set yields a key
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket.sent.clear();
        EXPECT_EQ(c.send(), c.sent);
        ASSERT_EQ(socket.sent.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        EXPECT_EQ(socket.sent[0].ip, c.destination);
        const auto parsed = parse_packet(socket.sent[0].data);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parse_uri(parsed->uri)->scope, "local");
        EXPECT_TRUE(verify_packet_hmac(*parsed, *c.verifiesWith));
    }
    // One query per key set and scope.
    socket.sent.clear();
    EXPECT_TRUE(service.sendManagerQuery(NODE_TUID, 0, std::span(&labelTid, 1), 100));
    EXPECT_EQ(socket.sentTo(managerGroup).size(), 2u);
}

// One host's flood of Sig-Net datagrams, drained on the owner's thread as the tick does: each kind, a
// thousand times from one source, writes a few lines at the shipped level, not one a datagram.
TEST_F(ManagerServiceTest, AFloodFromOneSourceWritesAFewLinesOfEachKind) {
    const auto service = makeService(SecurityMode::Open);
    const IPv4 flooder = IPv4::fromOctets(10, 0, 0, 66);
    const struct {
        const char* kind;
        std::function<std::vector<std::uint8_t>(int)> datagram;
    } cases[] = {
        {"garbled CoAP", [](int i) { return std::vector<std::uint8_t>(20 + i % 40, std::uint8_t(0x50 + i % 7)); }},
        {"truncated CoAP header", [](int) { return std::vector<std::uint8_t>{0x50, 0x02}; }},
        {"poll replies of made-up nodes",
         [](int i) {
             NodePacketMaker m;
             m.mode = SecurityMode::Open;
             m.tuid = {0x7F, 0xF7, 0x66, 0, std::uint8_t(i >> 8), std::uint8_t(i)};
             return m.make([&](PacketBuffer& b) { m.pollReply(b); }).datagram;
         }},
        {"signed with a key nobody holds",
         [](int i) {
             NodePacketMaker m;
             m.key = role_key(KeyRole::Citizen, nullptr, OTHER_ROOT_KEY);
             m.tuid = {0x7F, 0xF7, 0x67, 0, std::uint8_t(i >> 8), std::uint8_t(i)};
             return m.make([&](PacketBuffer& b) { m.pollReply(b); }).datagram;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        CapturedLog log(NXLogging::LogLevel::debug);
        for (int i = 0; i < 1000; ++i) {
            const std::vector<std::uint8_t> bytes = c.datagram(i);
            socket.deliver(bytes, flooder);
            if (i % 100 == 99) service->drain();
        }
        service->drain();
        EXPECT_LE(log.lines().size(), 24u) << (log.lines().empty() ? std::string() : log.lines().back());
    }
}

TEST_F(ManagerServiceTest, OpenModeSetsUseTheZeroKey) {
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("default", "Default"));
    ManagerService service(manager_config(SecurityMode::Open), time, dispatcher, std::move(sets), inbox);
    DiscoveredNode node;
    node.tuid = NODE_TUID;
    const std::vector<ManagerCommandTlv> label{{TID_RT_DEVICE_LABEL, {TEXT_ENCODING_UTF8_ASCII, 'A'}}};
    EXPECT_TRUE(service.sendManagerSet(node, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed, 7));
    ASSERT_EQ(socket.sent.size(), 1u);
    const auto parsed = parse_packet(socket.sent[0].data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->security.mode, SecurityMode::Open);
}

// The "Open" set of open mode has a zero K0: every node-addressed message still leaves (unsigned).
TEST_F(ManagerServiceTest, TheOpenSetSendsEveryNodeAddressedMessage) {
    std::vector<DiscoveryKeySet> sets(1);
    sets[0].id = "open";
    sets[0].name = "Open";
    ManagerService service(manager_config(SecurityMode::Open), time, dispatcher, std::move(sets), inbox);
    service.setConfiguredScopes(std::vector<std::string>{"local"});
    const std::uint16_t labelTid = TID_RT_DEVICE_LABEL;
    const std::uint8_t rdmGet[] = {0xCC, 0x01, 0x18, 0x7F, 0xF7, 0, 0, 0, 1, 0x7F, 0xF7, 0, 0, 0, 2, 0,
                                   0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x82, 0x00, 0x04, 0x77};
    struct Case {
        const char* name;
        std::function<bool()> send;
    };
    const Case cases[] = {
        {"root query of the set", [&] { return service.sendManagerQuery(NODE_TUID, 0, std::span(&labelTid, 1), 100); }},
        {"query", [&] { return service.sendManagerQuery(NODE_TUID, 0, std::span(&labelTid, 1), "local", "open", 101); }},
        {"RDM command", [&] { return service.sendRdmCommand(NODE_TUID, 1, rdmGet, "local", "open", 9); }},
        {"TOD query", [&] { return service.sendTodQuery(NODE_TUID, 1, "local", "", 103); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket.sent.clear();
        EXPECT_TRUE(c.send());
        ASSERT_EQ(socket.sent.size(), 1u);
        const auto parsed = parse_packet(socket.sent[0].data);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->security.mode, SecurityMode::Open);
    }
}

}  // namespace
}  // namespace signet::test

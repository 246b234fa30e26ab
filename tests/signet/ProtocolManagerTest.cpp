#include "signet/manager/ProtocolManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ManagerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "support/Eventually.h"
#include "net/NXSocketManager.h"
#include "signet/Dispatcher.h"
#include "signet/Payloads.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Uri.h"

namespace signet::test {
namespace {

using namespace std::chrono_literals;

const IPv4 PM_NODE_ADDRESS = IPv4::fromOctets(10, 0, 0, 2);
const IPv4 PM_POLL_GROUP = IPv4::fromOctets(239, 254, 255, 252);
const IPv4 PM_MANAGER_GROUP = IPv4::fromOctets(239, 254, 255, 251);

// A protocol manager over the server's dispatcher on a recording socket, on a manual clock.
class ProtocolManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pm.setManagerConfig(manager_config());
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        pm.setKeySets(std::move(sets));
    }
    void tickFor(std::chrono::milliseconds duration) {
        const auto end = time.getMonotonicTimeInMicroseconds() + duration.count() * 1000;
        while (time.getMonotonicTimeInMicroseconds() < end) {
            time.advance(10ms);
            pm.tick();
        }
    }
    // Sent datagrams to `group` with this CoAP message id.
    std::vector<ParsedPacket> sentWithId(IPv4 group, std::uint16_t messageId) {
        std::vector<ParsedPacket> out;
        for (const auto& s : socket.sentTo(group)) {
            const auto parsed = parse_packet(s.data);
            if (parsed && parsed->messageId == messageId) out.push_back(*parsed);
        }
        return out;
    }

    NXManualSystemTime time{0, 1'000'000};
    FakeSocket socket;
    std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>(&socket);
    ProtocolManager pm{time, nullptr, dispatcher};
    NodePacketMaker node;
};

TEST_F(ProtocolManagerTest, IdentityAndFirstPolls) {
    EXPECT_EQ(pm.protocolId(), ProtocolManagerId::SigNet);
    EXPECT_EQ(static_cast<int>(pm.protocolId()), 6);
    EXPECT_EQ(pm.getProtocolName(), "SigNet");
    const std::int64_t start = time.getMonotonicTimeInMicroseconds();
    tickFor(15s);
    ASSERT_EQ(pm.serviceStarts(), 1u);
    const auto polls = socket.sentTo(PM_POLL_GROUP);
    ASSERT_EQ(polls.size(), 2u);  // ~10.5-11 s and 3 s later
    // The first poll asks for everything, the next ones are heartbeats.
    const auto first = parse_packet(polls[0].data);
    ASSERT_TRUE(first);
    const auto info = parse_poll_request_packet(*first);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->query_level, QueryLevel::Full);
    const auto second = parse_poll_request_packet(*parse_packet(polls[1].data));
    EXPECT_EQ(second->query_level, QueryLevel::Heartbeat);
    (void)start;
}

TEST_F(ProtocolManagerTest, MissingCredentialsAreLoggedOnce) {
    ProtocolManager bare(time, nullptr, dispatcher);
    CapturedLog log(NXLogging::LogLevel::debug);
    for (int i = 0; i < 5; ++i) bare.tick();
    EXPECT_EQ(korvtest::linesWith(log, "SigNet: discovery is not running because manager TUID, manager global key, or citizen "
                             "key is missing"),
              1u);
    EXPECT_EQ(bare.service(), nullptr);
    bare.setManagerConfig(manager_config());
    bare.tick();
    EXPECT_EQ(bare.service(), nullptr) << "secure mode without key sets";
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("default", "Default"));
    bare.setKeySets(std::move(sets));
    bare.tick();
    EXPECT_NE(bare.service(), nullptr);
    EXPECT_EQ(korvtest::linesWith(log, "SigNet: discovery service started for 1 scope(s)"), 1u);

    // Open mode without key sets runs with one key set "Open".
    ProtocolManager open(time, nullptr, dispatcher);
    open.setManagerConfig(manager_config(SecurityMode::Open));
    open.tick();
    ASSERT_NE(open.service(), nullptr);
    ASSERT_EQ(open.service()->keySets().size(), 1u);
    EXPECT_EQ(open.service()->keySets()[0].name, "Open");
}

TEST_F(ProtocolManagerTest, OnlyARealChangeResetsTheService) {
    struct Case {
        const char* name;
        std::function<void(ProtocolManager&)> apply;
        bool resets;
    };
    const auto sameSets = [] {
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        return sets;
    };
    const std::vector<std::string> local{"local"};
    const std::vector<std::string> stage{"stage", "stage", "bad scope!"};
    const Case cases[] = {
        {"same configuration", [](ProtocolManager& p) { p.setManagerConfig(manager_config()); }, false},
        {"same key sets", [&](ProtocolManager& p) { p.setKeySets(sameSets()); }, false},
        {"same scopes", [&](ProtocolManager& p) { p.setConfiguredScopes(local); }, false},
        {"same dispatcher", [&](ProtocolManager& p) { p.setDispatcher(dispatcher); }, false},
        {"another label",
         [](ProtocolManager& p) {
             auto c = manager_config();
             c.deviceLabel = "Other";
             p.setManagerConfig(c);
         },
         true},
        {"another key set",
         [](ProtocolManager& p) {
             std::vector<DiscoveryKeySet> sets;
             sets.push_back(key_set("other", "Other", OTHER_ROOT_KEY));
             p.setKeySets(std::move(sets));
         },
         true},
        {"other scopes", [&](ProtocolManager& p) { p.setConfiguredScopes(stage); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pm.tick();
        ManagerService* before = pm.service();
        ASSERT_NE(before, nullptr);
        const std::uint64_t starts = pm.serviceStarts();
        c.apply(pm);
        EXPECT_EQ(pm.service() == nullptr, c.resets);
        pm.tick();
        EXPECT_EQ(pm.serviceStarts(), starts + (c.resets ? 1 : 0));
    }
    EXPECT_EQ(pm.configuredScopes(), (std::vector<std::string>{"stage"}));
    EXPECT_EQ(pm.config().scope, "stage");
}

TEST_F(ProtocolManagerTest, KeySetsWithoutACitizenKeyStopDiscovery) {
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("default", "Default"));
    sets[0].citizenKey = SecretKey32{};
    pm.setKeySets(std::move(sets));
    EXPECT_TRUE(pm.keySets().empty());
    pm.tick();
    EXPECT_EQ(pm.service(), nullptr);
}

TEST_F(ProtocolManagerTest, SessionSurvivesAResetWithTheSameTuid) {
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pm.service()->manager().nextSequence());
    const ManagerConfig running = pm.service()->manager().config();
    auto lower = manager_config();
    lower.deviceLabel = "changed";
    pm.setManagerConfig(lower);
    EXPECT_EQ(pm.config().sessionId, running.sessionId);
    EXPECT_EQ(pm.config().sequence, running.sequence);
    pm.tick();
    auto other = manager_config();
    other.managerTuid = hex_array<6>("7ff700000099");
    pm.setManagerConfig(other);
    EXPECT_EQ(pm.config().sequence, other.sequence);
}

TEST_F(ProtocolManagerTest, NodeRepliesFollowUpQueriesAndTimeOut) {
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    // A reply with neither label nor the values the device controller needs: the full root query.
    socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
    pm.tick();
    const auto node0 = pm.service()->manager().findDiscoveredNode(node.tuid);
    ASSERT_TRUE(node0);
    auto rootQueries = sentWithId(PM_MANAGER_GROUP, ProtocolManager::ROOT_QUERY_MESSAGE_ID);
    ASSERT_EQ(rootQueries.size(), 1u);
    for (const std::uint16_t tid : {TID_RT_DEVICE_LABEL, TID_RT_SUPPORTED_TIDS, TID_NW_IPV4_MODE, TID_NW_IPV4_CURRENT})
        EXPECT_TRUE(first_tlv(rootQueries[0], tid)) << tid;
    // An endpoint without universe or label: the endpoint query.
    socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }, 1).datagram, PM_NODE_ADDRESS);
    pm.tick();
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, ProtocolManager::ENDPOINT_QUERY_MESSAGE_ID).size(), 1u);

    // No reply for more than 5 s: timed out by the tick's own time-out pass.
    time.advance(5s);
    pm.tick();
    EXPECT_EQ(pm.service()->manager().findDiscoveredNode(node.tuid)->state, NODE_STATE_ONLINE);
    time.advance(20ms);
    pm.tick();
    EXPECT_EQ(pm.service()->manager().findDiscoveredNode(node.tuid)->state, NODE_STATE_LOST);
}

// A root report that names the node's endpoints (as its start-up announce does) asks each endpoint not
// known yet for its universe and label at once, so its port is listed with the node.
TEST_F(ProtocolManagerTest, RootReportAsksEveryUnknownEndpointAtOnce) {
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    const auto endpointsAsked = [&] {
        std::vector<std::uint16_t> endpoints;
        for (const ParsedPacket& sent : sentWithId(PM_MANAGER_GROUP, ProtocolManager::ENDPOINT_QUERY_MESSAGE_ID)) {
            const auto uri = parse_uri(sent.uri);
            endpoints.push_back(uri && uri->endpoint_address ? uri->endpoint_address->endpoint : 0xFFFF);
        }
        return endpoints;
    };
    const auto root = [&](const char* label) {
        socket.deliver(node.make([&](PacketBuffer& b) {
                               node.pollReply(b);
                               encode_tid_rt_device_label(b, label);
                               encode_tid_rt_endpoint_count(b, 2);
                           }).datagram,
                       PM_NODE_ADDRESS);
        pm.tick();
    };
    root("Two Port");
    EXPECT_EQ(endpointsAsked(), (std::vector<std::uint16_t>{1, 2}));
}

TEST_F(ProtocolManagerTest, RootQueryAsksForWhatTheNodeLacks) {
    // What a discovery update carries decides the root query: none, the basic one, or the basic one with
    // the TIDs and current IPv4 the device controller needs.
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    DiscoveredNode complete;
    complete.tuid = node.tuid;
    complete.deviceLabel = "Node";
    complete.modelName = "Model";
    complete.protocolVersion = 1;
    complete.roleCapability = 1;
    complete.supportedTids = {TID_RT_DEVICE_LABEL};
    complete.hasNetwork = true;
    complete.network.ipv4CurrentAddress = PM_NODE_ADDRESS;
    struct Case {
        const char* name;
        std::function<void(DiscoveredNode&)> change;
        std::size_t queriedTids;  // 0: no query
    };
    const Case cases[] = {
        {"complete", [](DiscoveredNode&) {}, 0},
        {"no label", [](DiscoveredNode& n) { n.deviceLabel.clear(); }, 5},
        {"no protocol version", [](DiscoveredNode& n) { n.protocolVersion = 0; }, 5},
        {"no supported TIDs", [](DiscoveredNode& n) { n.supportedTids.clear(); }, 8},
        {"no current IPv4", [](DiscoveredNode& n) { n.network.ipv4CurrentAddress = IPv4{}; }, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket.sent.clear();
        DiscoveryUpdate u;
        u.kind = DiscoveryUpdateKind::Changed;
        u.node = complete;
        c.change(u.node);
        pm.handleDiscoveryUpdate(u);
        const auto queries = sentWithId(PM_MANAGER_GROUP, ProtocolManager::ROOT_QUERY_MESSAGE_ID);
        ASSERT_EQ(queries.size(), c.queriedTids ? 1u : 0u);
        if (c.queriedTids) { EXPECT_EQ(queries[0].tlvs.size(), c.queriedTids + 1) << "poll_reply first"; }
    }
}

TEST_F(ProtocolManagerTest, PassiveListensAndSendsNothingDisabledDropsAll) {
    pm.setMode(ProtocolMode::Active);
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    pm.setMode(ProtocolMode::Passive);
    tickFor(15s);
    EXPECT_TRUE(socket.sentTo(PM_POLL_GROUP).empty());
    EXPECT_NE(pm.service(), nullptr);
    socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
    pm.tick();
    EXPECT_TRUE(pm.service()->manager().findDiscoveredNode(node.tuid)) << "the inbox is drained while passive";

    socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
    ASSERT_EQ(pm.inbox()->size(), 1u);
    pm.setMode(ProtocolMode::Disabled);
    EXPECT_EQ(pm.service(), nullptr);
    EXPECT_EQ(pm.inbox()->size(), 0u);
    tickFor(1s);
    EXPECT_EQ(pm.service(), nullptr);
    pm.setMode(ProtocolMode::Active);
    pm.tick();
    EXPECT_NE(pm.service(), nullptr);
}

// A discovered node and what became of the SETs sent to it.
// A static IPv4 SET to 10.0.0.<host>/24, gateway 10.0.0.1.
std::vector<ManagerCommandTlv> staticReaddress(std::uint8_t host) {
    return {{TID_NW_IPV4_MODE, {0}},
            {TID_NW_IPV4_ADDRESS, {10, 0, 0, host}},
            {TID_NW_IPV4_NETMASK, {255, 255, 255, 0}},
            {TID_NW_IPV4_GATEWAY, {10, 0, 0, 1}}};
}

class ProtocolManagerSetTest : public ProtocolManagerTest {
protected:
    void SetUp() override {
        ProtocolManagerTest::SetUp();
        pm.tick();
        discover();
    }
    void discover(IPv4 from = PM_NODE_ADDRESS) {
        socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, from);
        pm.tick();
        ASSERT_TRUE(pm.service()->manager().findDiscoveredNode(node.tuid));
    }
    ProtocolManager::SetCompletion record() {
        return [this](bool ok, const std::string& text, std::span<const ManagerCommandTlv> reported) {
            outcomes.push_back({ok, text, nowUs(), {reported.begin(), reported.end()}});
        };
    }
    void reply(std::uint16_t messageId, std::uint16_t endpoint = 0, IPv4 from = PM_NODE_ADDRESS) {
        socket.deliver(node.make([](PacketBuffer& b) { encode_tid_set_reply(b, 0, 3); }, endpoint, {}, messageId).datagram,
                       from);
        pm.tick();
    }
    // Message ids of the SETs sent so far (manager packets above the follow-up range).
    std::vector<std::uint16_t> setSends() {
        std::vector<std::uint16_t> ids;
        for (const auto& sent : socket.sentTo(PM_MANAGER_GROUP)) {
            const auto parsed = parse_packet(sent.data);
            if (parsed && parsed->messageId > 0x4000) ids.push_back(parsed->messageId);
        }
        return ids;
    }
    std::int64_t nowUs() const { return time.getMonotonicTimeInMicroseconds(); }

    struct Outcome {
        bool ok;
        std::string text;
        std::int64_t at;
        std::vector<ManagerCommandTlv> reported;
    };
    std::vector<Outcome> outcomes;
    const std::vector<ManagerCommandTlv> label{{TID_RT_DEVICE_LABEL, {TEXT_ENCODING_UTF8_ASCII, 'N', 'e', 'w'}}};
};

TEST_F(ProtocolManagerSetTest, UnansweredSetIsSentSixTimesAndFailsAt54s) {
    const std::int64_t start = nowUs();
    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed, record()));
    std::vector<std::int64_t> sendTimes{0};
    std::size_t seen = setSends().size();
    while (outcomes.empty() && nowUs() - start < 70'000'000) {
        time.advance(10ms);
        // Keep the node online; only SETs matter here.
        if ((nowUs() - start) % 2'000'000 == 0) socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
        pm.tick();
        if (setSends().size() > seen) {
            seen = setSends().size();
            sendTimes.push_back((nowUs() - start) / 1000);
        }
    }
    EXPECT_EQ(sendTimes, (std::vector<std::int64_t>{0, 9000, 18000, 27000, 36000, 45000}));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].text, "Sig-Net SET was not confirmed after five retransmissions");
    EXPECT_EQ((outcomes[0].at - start) / 1000, 54000);
    const auto ids = setSends();
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
    EXPECT_EQ(pm.pendingSetCount(), 0u);
}

TEST_F(ProtocolManagerSetTest, RefusalsAndOnlyTheLatestMessageIdConfirms) {
    const auto notConfirmed = UnauthenticatedLevelProtocolConfirmation::NotConfirmed;
    const std::vector<ManagerCommandTlv> addressWithoutMode{{TID_NW_IPV4_ADDRESS, {10, 0, 0, 50}}};
    // Refused: nothing sent, nothing pending, no completion.
    EXPECT_FALSE(pm.sendManagerSet(node.tuid, 0, {}, notConfirmed, record()));
    EXPECT_FALSE(pm.sendManagerSet(node.tuid, 0, addressWithoutMode, notConfirmed, record()));
    EXPECT_FALSE(pm.sendManagerSet(hex_array<6>("7ff7000000aa"), 0, label, notConfirmed, record()));
    EXPECT_TRUE(setSends().empty());
    EXPECT_EQ(pm.pendingSetCount(), 0u);

    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, label, notConfirmed, record()));
    EXPECT_FALSE(pm.sendManagerSet(node.tuid, 0, label, notConfirmed, record())) << "one per TUID and endpoint";
    EXPECT_FALSE(pm.sendManagerSet(node.tuid, 0, addressWithoutMode, notConfirmed, record()));
    EXPECT_EQ(pm.pendingSetCount(), 1u);
    const std::uint16_t first = setSends().back();
    time.advance(9s);
    discover();  // keeps it online; the pass resends
    ASSERT_EQ(setSends().size(), 2u);
    const std::uint16_t latest = setSends().back();
    reply(first);
    EXPECT_TRUE(outcomes.empty()) << "an earlier send's id";
    reply(latest);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].text, "Sig-Net SET confirmed");
}

TEST_F(ProtocolManagerSetTest, ConfirmationCarriesWhatTheReplyHoldsForTheWrittenTids) {
    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed, record()));
    const std::vector<std::uint8_t> held{TEXT_ENCODING_UTF8_ASCII, 'N', 'e'};
    const std::vector<std::uint8_t> model{TEXT_ENCODING_UTF8_ASCII, 'M'};
    socket.deliver(node.make(
                           [&](PacketBuffer& b) {
                               encode_tlv(b, TID_RT_DEVICE_LABEL, held);
                               encode_tlv(b, TID_RT_MODEL_NAME, model);
                               encode_tid_set_reply(b, 0, 3);
                           },
                           0, {}, setSends().back())
                       .datagram,
                   PM_NODE_ADDRESS);
    pm.tick();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].ok);
    // Only the written TID, with the value the node holds.
    ASSERT_EQ(outcomes[0].reported.size(), 1u);
    EXPECT_EQ(outcomes[0].reported[0].type, TID_RT_DEVICE_LABEL);
    EXPECT_EQ(outcomes[0].reported[0].value, held);
}

TEST_F(ProtocolManagerSetTest, SetMessageIdsWrapPastZero) {
    struct Step {
        std::uint16_t current, next;
    };
    for (const Step& s : {Step{0x4000, 0x4001}, Step{0xFFFE, 0xFFFF}, Step{0xFFFF, 1}, Step{0, 1}})
        EXPECT_EQ(ProtocolManager::nextMessageId(s.current), s.next) << s.current;

    // A SET sent with the last id before the wrap is resent with 1, and the reply to 1 confirms it.
    pm.setLastSetMessageId(0xFFFE);
    const auto setIds = [&] {
        std::vector<std::uint16_t> ids;
        for (const auto& sent : socket.sentTo(PM_MANAGER_GROUP)) {
            const auto parsed = parse_packet(sent.data);
            const auto value = parsed ? first_tlv(*parsed, TID_RT_DEVICE_LABEL) : std::nullopt;
            if (value && !value->empty()) ids.push_back(parsed->messageId);  // a query asks with no value
        }
        return ids;
    };
    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed, record()));
    time.advance(9s);
    discover();
    EXPECT_EQ(setIds(), (std::vector<std::uint16_t>{0xFFFF, 1}));
    reply(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].ok);
}

TEST_F(ProtocolManagerSetTest, StaticAddressIsVerifiedByRepeatedPolls) {
    const IPv4 newAddress = IPv4::fromOctets(10, 0, 0, 50);
    const std::vector<ManagerCommandTlv> readdress = staticReaddress(50);
    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, readdress, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                  record()));
    reply(setSends().back());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].text, "Sig-Net SET confirmed and IPv4 verification started");
    // Verification polls carry SET message ids (a change-count poll to the node carries its own).
    const auto pollsToNewAddress = [&] {
        const auto sent = socket.sentTo(newAddress);
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const FakeSocket::Sent& x) {
            const auto parsed = parse_packet(x.data);
            return parsed && parsed->messageId > 0x4000;
        }));
    };
    EXPECT_EQ(pollsToNewAddress(), 1u);
    // Not answered from there yet: polled again every 3 s, five polls at most.
    for (int i = 0; i < 300; ++i) {
        time.advance(100ms);
        if (i % 20 == 0) socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
        pm.tick();
    }
    EXPECT_EQ(pollsToNewAddress(), ProtocolManager::MAX_IPV4_VERIFICATION_POLLS);
    EXPECT_EQ(pm.ipv4VerificationCount(), 0u);

    // Answered from the new address (a broadcast poll's reply perhaps, while the first verification poll
    // still waits for the address to resolve): one last poll an interval later, and no more.
    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, readdress, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                  record()));
    reply(setSends().back());
    const std::size_t before = pollsToNewAddress();
    time.advance(1s);
    discover(newAddress);
    EXPECT_EQ(pm.ipv4VerificationCount(), 1u);
    EXPECT_EQ(pollsToNewAddress(), before);
    time.advance(2900ms);
    pm.tick();
    EXPECT_EQ(pollsToNewAddress(), before) << "not yet an interval after the answer";
    time.advance(100ms);
    pm.tick();
    EXPECT_EQ(pollsToNewAddress(), before + 1);
    EXPECT_EQ(pm.ipv4VerificationCount(), 0u);
    time.advance(10s);
    pm.tick();
    EXPECT_EQ(pollsToNewAddress(), before + 1);
}

TEST_F(ProtocolManagerSetTest, ANodeMovingToAStaticAddressIsNotTimedOutWhileItIsVerified) {
    // The node goes silent once it confirmed the move, until its host has applied the address.
    const std::vector<ManagerCommandTlv> readdress = staticReaddress(51);
    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, readdress, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                  record()));
    reply(setSends().back());
    ASSERT_EQ(pm.ipv4VerificationCount(), 1u);
    const auto state = [&] { return pm.service()->manager().findDiscoveredNode(node.tuid)->state; };
    // Well past the time-out, while verification polls still go out: online.
    for (int i = 0; i < 120 && pm.ipv4VerificationCount() > 0; ++i) {
        time.advance(100ms);
        pm.tick();
        ASSERT_EQ(state(), NODE_STATE_ONLINE) << "after " << (i + 1) * 100 << " ms";
    }
    // It never answered there: once the verification gave up, the time-out applies again.
    for (int i = 0; i < 100 && pm.ipv4VerificationCount() > 0; ++i) {
        time.advance(100ms);
        pm.tick();
    }
    ASSERT_EQ(pm.ipv4VerificationCount(), 0u);
    time.advance(20ms);
    pm.tick();
    EXPECT_EQ(state(), NODE_STATE_LOST);
}

TEST_F(ProtocolManagerSetTest, UntrustedNodesOnlyInOpenMode) {
    for (const SecurityMode mode : {SecurityMode::Secure, SecurityMode::Open}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ProtocolManager other(time, nullptr, dispatcher);
        other.setManagerConfig(manager_config(mode));
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        other.setKeySets(std::move(sets));
        other.tick();
        ASSERT_NE(other.service(), nullptr);
        DiscoveredNode untrusted;
        untrusted.tuid = hex_array<6>("7ff7000000c3");
        untrusted.sourceIp = PM_NODE_ADDRESS;
        untrusted.scope = "local";
        untrusted.authenticated = false;
        untrusted.unauthenticated = true;
        other.service()->manager().nodeTable().ingestNode(untrusted);
        EXPECT_EQ(other.sendManagerSet(untrusted.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                       record()),
                  mode == SecurityMode::Open);
        DiscoveredNode offboarded = untrusted;
        offboarded.tuid = hex_array<6>("7ff7000000c4");
        offboarded.offboarded = true;
        other.service()->manager().nodeTable().ingestNode(offboarded);
        EXPECT_FALSE(other.sendManagerSet(offboarded.tuid, 0, label,
                                          UnauthenticatedLevelProtocolConfirmation::NotConfirmed, record()));
    }
}

TEST_F(ProtocolManagerSetTest, CancellationTexts) {
    struct Case {
        std::function<void(ProtocolManager&)> cause;
        const char* text;
    };
    const std::vector<std::string> stage{"stage"};
    const Case cases[] = {
        {[](ProtocolManager& p) { p.clearRemoteDevices(); }, "Sig-Net devices were cleared before the SET was confirmed"},
        {[&](ProtocolManager& p) { p.setConfiguredScopes(stage); }, "Sig-Net scopes changed before the SET was confirmed"},
        {[](ProtocolManager& p) {
             std::vector<DiscoveryKeySet> sets;
             sets.push_back(key_set("x", "X"));
             p.setKeySets(std::move(sets));
         },
         "Sig-Net credentials changed before the SET was confirmed"},
        {[](ProtocolManager& p) {
             auto c = manager_config();
             c.deviceLabel = "again";
             p.setManagerConfig(c);
         },
         "Sig-Net configuration changed before the SET was confirmed"},
        {[](ProtocolManager& p) { p.setMode(ProtocolMode::Passive); },
         "Sig-Net stopped being active before the SET was confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        outcomes.clear();
        pm.setMode(ProtocolMode::Active);
        pm.tick();
        node.scope = pm.configuredScopes().front();
        discover();
        ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                      record()));
        c.cause(pm);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].ok);
        EXPECT_EQ(outcomes[0].text, c.text);
        EXPECT_EQ(pm.pendingSetCount(), 0u);
    }
}

// A well-formed RDM GET of DEVICE_LABEL to `uid`.
std::vector<std::uint8_t> rdm_get_label(const RdmUidBytes& uid) {
    std::vector<std::uint8_t> f{0xCC, 0x01, 24};
    f.insert(f.end(), uid.begin(), uid.end());
    f.insert(f.end(), {0x7F, 0xF7, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0x20, 0x00, 0x82, 0});
    std::uint16_t sum = 0;
    for (std::uint8_t b : f) sum = static_cast<std::uint16_t>(sum + b);
    f.push_back(std::uint8_t(sum >> 8));
    f.push_back(std::uint8_t(sum));
    return f;
}

// Endpoint states fed as discovery updates, TODs and responses, as the intake would hand them over.
class ProtocolManagerRdmTest : public ProtocolManagerTest {
protected:
    void SetUp() override {
        ProtocolManagerTest::SetUp();
        pm.tick();
        ASSERT_NE(pm.service(), nullptr);
    }
    static RdmUidBytes uid(std::uint8_t n) { return {0x12, 0x34, 0, 0, 0, n}; }
    void endpoint(const Tuid& tuid, std::uint16_t ep, std::uint8_t direction, std::optional<std::pair<int, int>> fifo,
                  DiscoveryUpdateKind kind = DiscoveryUpdateKind::Changed, bool fresh = true) {
        DiscoveryUpdate u;
        u.kind = kind;
        u.node.tuid = tuid;
        u.node.endpoint = ep;
        u.node.replyScope = "local";
        u.node.scope = "local";
        u.node.keySetId = "default";
        u.node.hasDirection = true;
        u.node.direction = direction;
        u.node.endpointCapability = 4;
        if (fifo) {
            u.rdmFlowControlReported = fresh;
            u.node.hasRdmFlowControl = true;
            u.node.rdmFifoCapacity = std::uint8_t(fifo->first);
            u.node.rdmFifoAvailable = std::uint8_t(fifo->second);
        }
        pm.handleDiscoveryUpdate(u);
    }
    void tod(const Tuid& tuid, std::uint16_t ep, std::vector<RdmUidBytes> uids) {
        pm.handleRdmTodUpdate(RdmTodUpdate{tuid, ep, std::move(uids), PM_NODE_ADDRESS});
    }
    void lose(const Tuid& tuid) {
        DiscoveryUpdate u;
        u.kind = DiscoveryUpdateKind::Lost;
        u.node.tuid = tuid;
        pm.handleDiscoveryUpdate(u);
    }
    const Tuid a = hex_array<6>("7ff7000000a1");
    const Tuid b = hex_array<6>("7ff7000000b2");
};

// A node of two endpoints heard through the intake: endpoint 1 patched to universe 1, labelled
// "Stage L" and carrying RDM; endpoint 2 unpatched, without a label or RDM.
class ProtocolManagerTwoEndpointTest : public ProtocolManagerTest {
protected:
    void SetUp() override {
        ProtocolManagerTest::SetUp();
        pm.setUnifiedDeviceManager(&unified);
        pm.setDiscoveryObserver([this](const DiscoveryUpdate& u) {
            if (u.kind != DiscoveryUpdateKind::Unchanged) updates.push_back(u);
        });
        pm.tick();
        ASSERT_NE(pm.service(), nullptr);
    }
    void deliver(const std::function<void(PacketBuffer&)>& tlvs, std::uint16_t endpoint) {
        socket.deliver(node.make(
                                [&](PacketBuffer& b) {
                                    node.pollReply(b);
                                    tlvs(b);
                                },
                                endpoint)
                           .datagram,
                       PM_NODE_ADDRESS);
        pm.tick();
    }
    void root() {
        deliver([](PacketBuffer& b) { encode_tid_rt_device_label(b, "Two Port"); }, 0);
    }
    void endpoint1() {
        deliver(
            [](PacketBuffer& b) {
                encode_tid_ep_universe(b, 1);
                encode_tid_ep_label(b, "Stage L");
                encode_tid_ep_capability(b, 0x05, 4);
                encode_tid_ep_direction(b, 0x05);
            },
            1);
    }
    void endpoint2() {
        // Its reply names neither a direction nor a capability.
        deliver([](PacketBuffer& b) { encode_tid_ep_universe(b, 2); }, 2);
    }
    // The endpoints the TOD queries sent so far went to.
    std::vector<std::uint16_t> todQueryEndpoints() {
        std::vector<std::uint16_t> endpoints;
        for (const ParsedPacket& sent : sentWithId(PM_MANAGER_GROUP, ProtocolManager::TOD_QUERY_MESSAGE_ID)) {
            const auto uri = parse_uri(sent.uri);
            endpoints.push_back(uri && uri->endpoint_address ? uri->endpoint_address->endpoint : 0xFFFF);
        }
        return endpoints;
    }

    UnifiedDeviceManager unified{100};
    std::vector<DiscoveryUpdate> updates;
};

TEST_F(ProtocolManagerTwoEndpointTest, EachEndpointKeepsItsOwnValues) {
    root();
    endpoint1();
    endpoint2();
    UnifiedDevice* device = unified.findDeviceByIp(PM_NODE_ADDRESS);
    ASSERT_NE(device, nullptr);
    const UnifiedDevice::PortInformation* port1 = device->getPortInformation(1);
    const UnifiedDevice::PortInformation* port2 = device->getPortInformation(2);
    ASSERT_NE(port1, nullptr);
    ASSERT_NE(port2, nullptr);
    EXPECT_EQ(port1->getName(), "Stage L");
    EXPECT_EQ(port1->getUniverse(), 1);
    EXPECT_EQ(port2->getName(), "Endpoint 2");
    EXPECT_EQ(port2->getUniverse(), 2);
    const auto stage = pm.service()->manager().findDiscoveredNode(node.tuid);
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->deviceLabel, "Two Port") << "root values stay the node's";

    // Only the endpoint that carries RDM is asked for its TOD, also after its next cycle.
    endpoint1();
    endpoint2();
    EXPECT_EQ(todQueryEndpoints(), std::vector<std::uint16_t>{1});

    // Replies that repeat what each endpoint reported are no change.
    updates.clear();
    for (int cycle = 0; cycle < 3; ++cycle) {
        root();
        endpoint1();
        endpoint2();
    }
    EXPECT_TRUE(updates.empty()) << updates.size() << " updates, the first of endpoint " << updates.front().node.endpoint;
    EXPECT_EQ(todQueryEndpoints(), std::vector<std::uint16_t>{1});
}

TEST_F(ProtocolManagerTwoEndpointTest, AConfirmedSetIsInTheRecordsBeforeItsCompletion) {
    const std::vector<std::uint8_t> renamed{TEXT_ENCODING_UTF8_ASCII, 'F', 'S', ' ', 'L', 'e', 'f', 't'};
    for (const bool replyCarriesTheLabel : {true, false}) {
        SCOPED_TRACE(replyCarriesTheLabel ? "the reply carries the label" : "the reply leaves it out");
        root();  // "Two Port"
        UnifiedDevice* device = unified.findDeviceByIp(PM_NODE_ADDRESS);
        ASSERT_NE(device, nullptr);
        const auto* record = dynamic_cast<const signet::DeviceInfo*>(device->getDeviceInfo(UnifiedDevice::SIGNET));
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->deviceLabel, "Two Port");
        std::optional<std::string> atCompletion, inTable;
        ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, {{TID_RT_DEVICE_LABEL, renamed}},
                                      UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                      [&](bool ok, const std::string&, std::span<const ManagerCommandTlv>) {
                                          EXPECT_TRUE(ok);
                                          atCompletion = record->deviceLabel;
                                          inTable = pm.service()->manager().findDiscoveredNode(node.tuid)->deviceLabel;
                                      }));
        std::uint16_t setId = 0;
        for (const auto& sent : socket.sentTo(PM_MANAGER_GROUP))
            if (const auto parsed = parse_packet(sent.data); parsed && parsed->messageId > 0x4000) setId = parsed->messageId;
        ASSERT_NE(setId, 0);
        socket.deliver(node.make(
                               [&](PacketBuffer& b) {
                                   if (replyCarriesTheLabel) encode_tlv(b, TID_RT_DEVICE_LABEL, renamed);
                                   encode_tid_set_reply(b, 0, 3);
                               },
                               0, {}, setId)
                           .datagram,
                       PM_NODE_ADDRESS);
        pm.tick();
        EXPECT_EQ(atCompletion, "FS Left");
        EXPECT_EQ(inTable, "FS Left");
    }
}

TEST_F(ProtocolManagerTwoEndpointTest, EveryReplyAdvancesTheLastSeenOfTheDeviceTheViewsRead) {
    root();
    endpoint1();
    UnifiedDevice* device = unified.findDeviceByIp(PM_NODE_ADDRESS);
    ASSERT_NE(device, nullptr);
    const util::DeviceInfoBase* info = device->getDeviceInfo(UnifiedDevice::SIGNET);
    ASSERT_NE(info, nullptr);
    // Replies that change nothing, from the root and from an endpoint, each a few seconds apart.
    for (const bool fromRoot : {true, false}) {
        SCOPED_TRACE(fromRoot ? "root" : "endpoint");
        time.advance(3s);
        const std::int64_t before = time.getMonotonicTimeInMicroseconds();
        updates.clear();
        fromRoot ? root() : endpoint1();
        EXPECT_TRUE(updates.empty());
        EXPECT_GE(info->lastSeen, before);
        EXPECT_EQ(info->state, NODE_STATE_ONLINE);
    }
}

TEST_F(ProtocolManagerRdmTest, RoutesFollowTheLatestTodAndDieWithTheNode) {
    endpoint(a, 1, 4, std::pair{4, 4});
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, ProtocolManager::TOD_QUERY_MESSAGE_ID).size(), 1u) << "the TOD query";
    endpoint(b, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1), uid(2)});
    tod(b, 1, {uid(2)});
    EXPECT_EQ(pm.routeOf(uid(1)), (ProtocolManager::EndpointKey{a, 1}));
    EXPECT_EQ(pm.routeOf(uid(2)), (ProtocolManager::EndpointKey{b, 1})) << "the last to report it";
    // A lost node takes every UID of its TODs with it, also one routed elsewhere.
    tod(a, 1, {uid(1), uid(2)});
    lose(b);
    EXPECT_FALSE(pm.routeOf(uid(2)));
    EXPECT_TRUE(pm.routeOf(uid(1)));
    // Losing the RDM bit: the state stays, its routes go, commands fail.
    endpoint(a, 1, 0, std::nullopt);
    EXPECT_FALSE(pm.routeOf(uid(1)));
    const auto get = rdm_get_label(uid(1));
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 1));
    EXPECT_FALSE(pm.queueRdmCommand(uid(1), get, 1, 1000));
    // TOD refresh every 15 s while the endpoint carries RDM.
    endpoint(a, 1, 4, std::pair{4, 4});
    const std::size_t before = sentWithId(PM_MANAGER_GROUP, ProtocolManager::TOD_QUERY_MESSAGE_ID).size();
    time.advance(15s);
    pm.tick();
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, ProtocolManager::TOD_QUERY_MESSAGE_ID).size(), before + 1);
}

TEST_F(ProtocolManagerRdmTest, BudgetAndFlowControlRefresh) {
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    const auto get = rdm_get_label(uid(1));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, std::uint16_t(10 + i))) << i;
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 14));
    // Another reply of the endpoint that reports no queue (its merged record still holds the old report)
    // leaves the budget spent.
    endpoint(a, 1, 4, std::pair{4, 4}, DiscoveryUpdateKind::Changed, false);
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 14));
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(0));
    time.advance(400ms);
    pm.tick();
    EXPECT_TRUE(sentWithId(PM_MANAGER_GROUP, 0x5001).empty());
    time.advance(200ms);
    pm.tick();
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, 0x5001).size(), 1u) << "the flow-control query";

    // Queued while the budget is 0; sent once a response reports budget again, in order; one past its
    // deadline is dropped without notice.
    EXPECT_TRUE(pm.queueRdmCommand(uid(1), get, 20, 100));
    EXPECT_TRUE(pm.queueRdmCommand(uid(1), get, 21, 5000));
    EXPECT_TRUE(pm.queueRdmCommand(uid(1), get, 22, 5000));
    time.advance(200ms);
    pm.tick();
    EXPECT_EQ(pm.queuedRdmCommandCount(), 2u);
    // The answer to command 10: one place left.
    pm.handleRdmResponseUpdate(RdmResponseUpdate{a, 1, 10, {}, std::uint8_t{4}, std::uint8_t{1}, PM_NODE_ADDRESS});
    pm.tick();
    EXPECT_EQ(pm.queuedRdmCommandCount(), 1u);
    EXPECT_EQ(sentWithId(PM_MANAGER_GROUP, 21).size(), 1u);
    EXPECT_TRUE(sentWithId(PM_MANAGER_GROUP, 22).empty());
}

// A report written before the node read the commands on their way says the queue is emptier than it is:
// the budget never exceeds the places the unanswered commands leave, until they are answered or given up.
TEST_F(ProtocolManagerRdmTest, AReportThatCrossesCommandsOnTheirWayOverfillsNoQueue) {
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    const auto get = rdm_get_label(uid(1));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 10));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 11));
    endpoint(a, 1, 4, std::pair{4, 4});  // a poll reply the node wrote before 10 and 11 reached it
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(2));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 12));
    EXPECT_TRUE(pm.sendRdmCommand(uid(1), get, 13));
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), get, 14)) << "four on their way or queued";
    // The answer to 10, written before 11-13 were read: one place.
    pm.handleRdmResponseUpdate(RdmResponseUpdate{a, 1, 10, {}, std::uint8_t{4}, std::uint8_t{4}, PM_NODE_ADDRESS});
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(1));
    // A report of less than that is taken as it is.
    pm.handleRdmResponseUpdate(RdmResponseUpdate{a, 1, 11, {}, std::uint8_t{4}, std::uint8_t{0}, PM_NODE_ADDRESS});
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(0));
    // Commands never answered stop counting after the limit: the next report gives the whole queue.
    time.advance(std::chrono::microseconds(ProtocolManager::RDM_UNANSWERED_LIMIT_US));
    endpoint(a, 1, 4, std::pair{4, 4});
    EXPECT_EQ(pm.rdmFifoAvailable(uid(1)), std::optional<std::uint8_t>(4));
}

TEST_F(ProtocolManagerRdmTest, QueueRefusalsAndCap) {
    endpoint(a, 1, 4, std::pair{4, 0});
    tod(a, 1, {uid(1)});
    const auto good = rdm_get_label(uid(1));
    auto badStart = good;
    badStart[0] = 0xCD;
    auto badSum = good;
    badSum.back() ^= 1;
    std::vector<std::uint8_t> tooLong(258, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::uint32_t timeoutMs;
    };
    const Case refused[] = {
        {"25 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 25), 1000},
        {"258 bytes", tooLong, 1000},
        {"start code", badStart, 1000},
        {"checksum", badSum, 1000},
        {"zero timeout", good, 0},
    };
    for (const Case& c : refused) EXPECT_FALSE(pm.queueRdmCommand(uid(1), c.bytes, 1, c.timeoutMs)) << c.name;
    EXPECT_FALSE(pm.queueRdmCommand(uid(9), good, 1, 1000)) << "no route";
    EXPECT_EQ(pm.queuedRdmCommandCount(), 0u);
    for (std::size_t i = 0; i < ProtocolManager::MAX_QUEUED_RDM_COMMANDS; ++i)
        ASSERT_TRUE(pm.queueRdmCommand(uid(1), good, 1, 60000)) << i;
    EXPECT_FALSE(pm.queueRdmCommand(uid(1), good, 1, 60000));
    pm.setMode(ProtocolMode::Passive);
    pm.clearRemoteDevices();
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    EXPECT_FALSE(pm.sendRdmCommand(uid(1), good, 1));
}

TEST_F(ProtocolManagerRdmTest, RouteCapWarnsOncePerMinute) {
    CapturedLog log(NXLogging::LogLevel::warning);
    std::vector<RdmUidBytes> uids;
    for (std::uint32_t n = 0; n < ProtocolManager::MAX_UID_ROUTES; ++n)
        uids.push_back({0x12, 0x34, 0, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    for (std::uint16_t ep = 1; ep <= 3; ++ep) endpoint(a, ep, 4, std::pair{4, 4});
    tod(a, 1, uids);
    EXPECT_EQ(pm.uidRouteCount(), ProtocolManager::MAX_UID_ROUTES);
    tod(a, 2, {uid(200) /* already routed: re-routed */, {0x99, 0, 0, 0, 0, 1}});
    tod(a, 3, {{0x99, 0, 0, 0, 0, 2}});
    EXPECT_EQ(pm.uidRouteCount(), ProtocolManager::MAX_UID_ROUTES);
    EXPECT_EQ(pm.routeOf(RdmUidBytes{0x12, 0x34, 0, 0, 0, 200}), (ProtocolManager::EndpointKey{a, 2}));
    EXPECT_EQ(korvtest::linesWith(log, "SigNet: RDM route table full"), 1u);
    time.advance(61s);
    tod(a, 3, {{0x99, 0, 0, 0, 0, 2}});
    EXPECT_EQ(korvtest::linesWith(log, "SigNet: RDM route table full"), 2u);
}

// Makes recording sockets for the socket manager (raw mode: the manager owns nothing it did not make).
class PmSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<FakeSocket>());
        return *sockets.back();
    }
    std::vector<std::unique_ptr<FakeSocket>> sockets;
};

TEST(SignetProtocolManagerSocket, OpensPort5683ItselfAndClosesItWhenDisabled) {
    NXManualSystemTime time{0, 1'000'000};
    PmSocketFactory factory;
    // Raw socket mode: the socket manager frees the socket it closes.
    NXSocketManager sockets(factory, NXSocketManager::kRawSocketMode);
    struct Case {
        const char* name;
        bool heldBefore;  // the port was already open: used, never closed here
    };
    for (const Case c : {Case{"opened here", false}, Case{"already held", true}}) {
        SCOPED_TRACE(c.name);
        if (c.heldBefore) { ASSERT_TRUE(sockets.openUdpSocket(SIGNET_UDP_PORT)); }
        ProtocolManager pm(time, &sockets);
        pm.setManagerConfig(manager_config());
        std::vector<DiscoveryKeySet> sets;
        sets.push_back(key_set("default", "Default"));
        pm.setKeySets(std::move(sets));
        pm.tick();
        ASSERT_NE(pm.service(), nullptr);
        EXPECT_EQ(pm.ownsSocket(), !c.heldBefore);
        EXPECT_EQ(pm.socket(), sockets.socketForPort(SIGNET_UDP_PORT));
        pm.setMode(ProtocolMode::Disabled);
        EXPECT_EQ(pm.service(), nullptr);
        EXPECT_EQ(sockets.socketForPort(SIGNET_UDP_PORT) != nullptr, c.heldBefore);
        pm.setMode(ProtocolMode::Active);
        pm.tick();
        EXPECT_NE(pm.service(), nullptr) << "opens it again";
        pm.setMode(ProtocolMode::Disabled);
        sockets.closeUdpSocket(SIGNET_UDP_PORT);
    }
}

TEST_F(ProtocolManagerRdmTest, CommandThreadsQueueWhileTheTickDrainsAndResets) {
    // Two command threads queue and read budgets while this (tick) thread drains node replies, routes
    // and resets the configuration; clean under ThreadSanitizer, nothing lost but by its deadline.
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    const auto get = rdm_get_label(uid(1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                if (pm.queueRdmCommand(uid(1), get, 1, 50)) queued.fetch_add(1);
                (void)pm.rdmFifoAvailable(uid(1));
                std::this_thread::yield();
            }
        });
    }
    const std::vector<std::string> scopes[] = {{"local"}, {"stage"}};
    for (int i = 0; i < 200; ++i) {
        endpoint(a, 1, 4, std::pair{4, 4});
        tod(a, 1, {uid(1)});
        socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
        time.advance(20ms);
        pm.tick();
        if (i % 50 == 49) {
            pm.setConfiguredScopes(scopes[(i / 50) % 2]);
            pm.tick();
        }
    }
    // The threads queue once a route stands again.
    endpoint(a, 1, 4, std::pair{4, 4});
    tod(a, 1, {uid(1)});
    EXPECT_TRUE(korvtest::eventually([&] { return queued.load() > 0; }));
    stop = true;
    for (auto& thread : threads) thread.join();
    time.advance(1s);
    pm.tick();
    EXPECT_EQ(pm.queuedRdmCommandCount(), 0u) << "every command sent or past its deadline";
}

// A socket whose sends wait while they are held.
class HoldingSocket : public FakeSocket {
public:
    bool sendPacket(IPv4 ip, std::uint16_t port, std::span<const std::uint8_t> data,
                    NXNetworkLinkInterface* link) override {
        wait();
        return FakeSocket::sendPacket(ip, port, data, link);
    }
    bool sendPacketWithMulticastTtl(IPv4 ip, std::uint16_t port, std::span<const std::uint8_t> data, std::uint8_t ttl,
                                    NXNetworkLinkInterface* link) override {
        wait();
        return FakeSocket::sendPacketWithMulticastTtl(ip, port, data, ttl, link);
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }
    bool someoneWaits() {
        const std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }

private:
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        released_.wait(lock, [this] { return !held_; });
        --waiting_;
    }
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    int waiting_ = 0;
};

// A send that blocks (a full socket buffer) holds no lock that a command thread needs.
TEST(SignetProtocolManagerSend, ABlockedSendKeepsBudgetsReadable) {
    NXManualSystemTime time{0, 1'000'000};
    HoldingSocket socket;
    auto dispatcher = std::make_shared<Dispatcher>(&socket);
    ProtocolManager pm{time, nullptr, dispatcher};
    pm.setManagerConfig(manager_config());
    std::vector<DiscoveryKeySet> sets;
    sets.push_back(key_set("default", "Default"));
    pm.setKeySets(std::move(sets));
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    const Tuid tuid = hex_array<6>("7ff7000000a1");
    DiscoveryUpdate u;
    u.kind = DiscoveryUpdateKind::Changed;
    u.node.tuid = tuid;
    u.node.endpoint = 1;
    u.node.replyScope = u.node.scope = "local";
    u.node.keySetId = "default";
    u.node.hasDirection = true;
    u.node.direction = 4;
    u.node.endpointCapability = 4;
    u.rdmFlowControlReported = u.node.hasRdmFlowControl = true;
    u.node.rdmFifoCapacity = u.node.rdmFifoAvailable = 4;
    pm.handleDiscoveryUpdate(u);
    const RdmUidBytes uid{0x12, 0x34, 0, 0, 0, 1};
    pm.handleRdmTodUpdate(RdmTodUpdate{tuid, 1, {uid}, PM_NODE_ADDRESS});
    ASSERT_EQ(pm.rdmFifoAvailable(uid), std::optional<std::uint8_t>(4));

    socket.hold();
    const auto get = rdm_get_label(uid);
    std::thread tick([&] { EXPECT_TRUE(pm.sendRdmCommand(uid, get, 1)); });
    ASSERT_TRUE(korvtest::eventually([&] { return socket.someoneWaits(); }));
    auto budget = std::async(std::launch::async, [&] { return pm.rdmFifoAvailable(uid); });
    // Only tells an answer from a hang: the answer needs no time at all.
    const bool answered = budget.wait_for(60s) == std::future_status::ready;
    socket.release();
    tick.join();
    EXPECT_TRUE(answered) << "a command thread waited behind the blocked send";
    EXPECT_EQ(budget.get(), std::optional<std::uint8_t>(3));
}

}  // namespace
}  // namespace signet::test

/*
 * Drives a protocol manager with ticks on a manually advanced clock and a recording socket, and
 * checks when its discovery service starts, resets and stops and which packets it sends. Node
 * packets enter through socket.deliver and take effect at the next tick; one test skips that path
 * and hands discovery updates straight to the manager. A setter that really changes the
 * configuration drops the service at once, and the following tick builds it again, so the tests
 * tick before they use service(). The last test swaps the fixture's dispatcher for a socket
 * manager, to check which side closes the port.
 */
#include "ProtocolManagerTestSupport.h"

namespace signet::test {
namespace {

TEST_F(ProtocolManagerTest, IdentityAndFirstPolls) {
    EXPECT_EQ(pm.protocolId(), ProtocolManagerId::SigNet);
    // Pins the numeric value as well as the name, so inserting an enumerator before this one fails
    // here.
    EXPECT_EQ(static_cast<int>(pm.protocolId()), 6);
    EXPECT_EQ(pm.getProtocolName(), "SigNet");
    const std::int64_t start = time.getMonotonicTimeInMicroseconds();
    tickFor(15s);
    // Fifteen seconds of ticks with an unchanged configuration must leave the first service
    // running; a restart would also begin the poll schedule again and spoil the count below.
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

// Adds one missing piece at a time to a manager that starts with nothing: first the configuration,
// then the key sets. The service may appear only once both are there.
TEST_F(ProtocolManagerTest, MissingCredentialsAreLoggedOnce) {
    ProtocolManager bare(time, nullptr, dispatcher);
    CapturedLog log(NXLogging::LogLevel::debug);
    // Several ticks with the same lack must give one log line, not one per tick.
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

// The cases share one manager and run in order, each on the state the last one left. The four that
// change nothing therefore come first, while the fixture's configuration still stands: after
// "another label", passing manager_config() again would itself be a change.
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
    // A duplicate and an invalid name on purpose: of these three entries only one "stage" may
    // remain, as the checks after the loop show.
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
        // The setter itself drops the service, before any tick, so nothing can go on running with
        // the old configuration. An unchanged value must leave it in place.
        EXPECT_EQ(pm.service() == nullptr, c.resets);
        pm.tick();
        // The start counter tells a service that was kept from one that was rebuilt: it rises by
        // one after a reset and stays equal otherwise.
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
    // The set is not stored at all, rather than stored without its key, so the next tick has no
    // key set to start with.
    EXPECT_TRUE(pm.keySets().empty());
    pm.tick();
    EXPECT_EQ(pm.service(), nullptr);
}

TEST_F(ProtocolManagerTest, SessionSurvivesAResetWithTheSameTuid) {
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    // Moves the running sequence past the value in manager_config(). Without this, a reset that
    // fell back to the configured sequence would look the same as one that kept the running value.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pm.service()->manager().nextSequence());
    // A copy, because setManagerConfig below drops the service that holds the original.
    const ManagerConfig running = pm.service()->manager().config();
    auto lower = manager_config();
    lower.deviceLabel = "changed";
    pm.setManagerConfig(lower);
    // The configuration passed in carries the starting session and sequence, yet the running ones
    // win, since the TUID is the same. Going back would reuse sequence numbers already spent under
    // that TUID.
    EXPECT_EQ(pm.config().sessionId, running.sessionId);
    EXPECT_EQ(pm.config().sequence, running.sequence);
    pm.tick();
    auto other = manager_config();
    other.managerTuid = hex_array<6>("7ff700000099");
    pm.setManagerConfig(other);
    // Another TUID is another sender, so nothing is carried over and the sequence passed in is
    // taken as it is.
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
    // The clock stood still since the last reply, so its age is exactly 5 s here, which still
    // counts as online. The next 20 ms make it 5.02 s, and the node is lost.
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
            // A query whose URI does not parse or names no endpoint is listed as 0xFFFF instead of
            // being skipped, so it makes the comparison below fail.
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
    // An endpoint count of 2 gives one query each for endpoints 1 and 2, in that order and within
    // the single tick that read the report.
    EXPECT_EQ(endpointsAsked(), (std::vector<std::uint16_t>{1, 2}));
}

TEST_F(ProtocolManagerTest, RootQueryAsksForWhatTheNodeLacks) {
    // What a discovery update carries decides the root query: none, the basic one, or the basic one with
    // the TIDs and current IPv4 the device controller needs.
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    // Holds everything the manager looks for, so that each case below takes away one value and any
    // query can only come from that gap.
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
    // The basic query asks for 5 TIDs; a lack of supported TIDs or of the current IPv4 address
    // adds 3 more, which makes 8.
    const Case cases[] = {
        {"complete", [](DiscoveredNode&) {}, 0},
        {"no label", [](DiscoveredNode& n) { n.deviceLabel.clear(); }, 5},
        {"no protocol version", [](DiscoveredNode& n) { n.protocolVersion = 0; }, 5},
        {"no supported TIDs", [](DiscoveredNode& n) { n.supportedTids.clear(); }, 8},
        {"no current IPv4", [](DiscoveredNode& n) { n.network.ipv4CurrentAddress = IPv4{}; }, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The socket records across cases, so queries of an earlier case would otherwise be
        // counted again.
        socket.sent.clear();
        DiscoveryUpdate u;
        u.kind = DiscoveryUpdateKind::Changed;
        u.node = complete;
        c.change(u.node);
        pm.handleDiscoveryUpdate(u);
        const auto queries = sentWithId(PM_MANAGER_GROUP, ProtocolManager::ROOT_QUERY_MESSAGE_ID);
        ASSERT_EQ(queries.size(), c.queriedTids ? 1u : 0u);
        // The extra TLV is the poll reply in front: 5 queried TIDs make 6 TLVs, and 8 make 9.
        if (c.queriedTids) { EXPECT_EQ(queries[0].tlvs.size(), c.queriedTids + 1) << "poll_reply first"; }
    }
}

TEST_F(ProtocolManagerTest, PassiveListensAndSendsNothingDisabledDropsAll) {
    pm.setMode(ProtocolMode::Active);
    pm.tick();
    ASSERT_NE(pm.service(), nullptr);
    pm.setMode(ProtocolMode::Passive);
    tickFor(15s);
    // An active manager sends two polls in the same 15 s, as the first test shows, and the single
    // tick before the switch is too early for the first of them.
    EXPECT_TRUE(socket.sentTo(PM_POLL_GROUP).empty());
    EXPECT_NE(pm.service(), nullptr);
    socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
    pm.tick();
    EXPECT_TRUE(pm.service()->manager().findDiscoveredNode(node.tuid)) << "the inbox is drained while passive";

    socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, PM_NODE_ADDRESS);
    // No tick follows the delivery, so the packet is still waiting when the mode changes.
    // Disabling has to empty the inbox too, or a later service would read packets from before the
    // pause.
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

// Makes recording sockets for the socket manager (raw mode: the manager owns nothing it did not make).
class PmSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<FakeSocket>());
        // Each socket is its own heap object, so references handed out earlier stay valid when the
        // vector grows.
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
        // Opened before the protocol manager exists, so that its first tick finds the port in use
        // and borrows the socket.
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
        // After disabling, the port is closed if the manager opened it and still open if it was
        // held before. Closing a borrowed port would cut off its other users.
        EXPECT_EQ(sockets.socketForPort(SIGNET_UDP_PORT) != nullptr, c.heldBefore);
        pm.setMode(ProtocolMode::Active);
        pm.tick();
        EXPECT_NE(pm.service(), nullptr) << "opens it again";
        pm.setMode(ProtocolMode::Disabled);
        // Needed for the held case, where the protocol manager leaves the port open; in the other
        // case disabling has already closed it.
        sockets.closeUdpSocket(SIGNET_UDP_PORT);
    }
}

}  // namespace
}  // namespace signet::test

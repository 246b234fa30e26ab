/*
 * Feeds datagrams to a Manager and checks what it accepts, what it refuses and what it reports
 * through its callbacks. Packets come either from a real NodeReceiver answering the manager's own
 * requests or from a NodePacketMaker, which can also produce packets that break a rule. They pass
 * through handleIncomingPacket, which returns an update for an accepted discovery change and
 * otherwise may report an observation or a security event. One manual clock drives the fixture's
 * manager and node, so ageing and timeouts happen only when a test advances it. The last test puts
 * a dispatcher, an inbox and a receiver in front of the manager, where nothing is processed until
 * drain is called.
 */
#include <gtest/gtest.h>

#include "ManagerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "signet/Dispatcher.h"
#include "signet/Multicast.h"
#include "signet/NodeReceiver.h"
#include "signet/manager/ManagerReceiver.h"

namespace signet::test {
namespace {

// The source address that feed uses unless a test names another; the refusal tests compare it with
// the address reported in observations and events.
const IPv4 NODE_ADDRESS = IPv4::fromOctets(10, 0, 0, 2);

// A manager on a manual clock, a node receiver of the same root key, and everything the manager reports.
class ManagerIntakeTest : public ::testing::Test {
protected:
    // Callbacks are installed before any packet is fed, so the recording vectors see everything
    // from the first datagram on.
    void SetUp() override {
        keySets.push_back(key_set("default", "Default"));
        manager.setObservationCallback([this](const ObservedDevice& o) { observed.push_back(o); });
        manager.setObservationEvictedCallback([this](const ObservedDevice& o) { evicted.push_back(o); });
        manager.setRdmTodCallback([this](const RdmTodUpdate& u) { tods.push_back(u); });
        manager.setRdmResponseCallback([this](const RdmResponseUpdate& u) { responses.push_back(u); });
        manager.setSetReplyCallback([this](const DiscoveredNode& n, std::uint16_t id, std::span<const ParsedTlv>) {
            setReplies.push_back({n, id});
            // The lookup has to happen inside the callback. Asked after feed returns, the table
            // would hold the node whichever of the two came first.
            setReplySawTable = manager.findDiscoveredNode(n.tuid).has_value();
        });
        manager.setSecurityEventCallback(
            [this](std::uint16_t e, IPv4 source, const std::string& scope) { events.push_back({e, source, scope}); });
        node = std::make_unique<NodeReceiver>(standard_config(), standard_root(), standard_endpoint(), &time);
        // Stands in for storage and reports success, so a set request that changes the node's
        // configuration can complete.
        node->persistConfiguration = [](const NodeConfig&, const NodeRootData&, const NodeEndpointData&) { return true; };
        time.advance(std::chrono::seconds(3));  // past the node's start-up guard
    }

    // The key sets are passed with each packet and not stored in the manager, so a test can change
    // keySets between two calls and the next packet is checked against the new list.
    std::optional<DiscoveryUpdate> feed(const BuiltPacket& packet, IPv4 source = NODE_ADDRESS) {
        return manager.handleIncomingPacket(connection_from(source), packet.datagram, keySets);
    }
    // Feeds the first packet and then the others in the order the node produced them, which a
    // table of several blocks depends on. Only the update of the last datagram is returned;
    // earlier ones are visible through the table and callbacks.
    std::optional<DiscoveryUpdate> feedAll(const NodeQueryHandlingResult& result) {
        std::optional<DiscoveryUpdate> last = feed(result.packet);
        for (const BuiltPacket& p : result.morePackets) last = feed(p);
        return last;
    }
    // The node answers a broadcast poll signed with the manager-global key.
    void discover() {
        const auto poll = manager.buildBroadcastPollPacket(keySets[0].managerGlobalKey.array(), QueryLevel::Full,
                                                           0xFFFF, 1);
        ASSERT_TRUE(poll);
        const auto replies = node->handlePollPackets(poll->datagram, nodeKeys.poll, nodeKeys.citizen,
                                                     IPv4::fromOctets(10, 0, 0, 9), POLL_MULTICAST_IP, true);
        ASSERT_FALSE(replies.empty());
        // One poll can bring several replies, and all of them are fed, because the node's record
        // is put together from their combined contents.
        for (const auto& r : replies) feed(r.packet);
    }
    // Hands a manager packet to the node as if it had arrived at the given endpoint. The caller
    // must pass the same endpoint the packet was built for. A packet the manager refused to build
    // is a test failure and yields nothing.
    std::optional<NodeQueryHandlingResult> toNode(const std::optional<BuiltPacket>& packet, std::uint16_t endpoint) {
        EXPECT_TRUE(packet);
        if (!packet) return std::nullopt;
        return node->handleManagerPacket(packet->datagram, nodeKeys.manager, nodeKeys.citizen, endpoint,
                                         IPv4::fromOctets(10, 0, 0, 9));
    }
    // The manager-local role key is derived for one TUID, so this key fits requests to NODE_TUID
    // and no other node. Broadcast polls use the manager-global key instead.
    Key32 localKey() const { return role_key(KeyRole::ManagerLocal, &NODE_TUID); }

    struct Event {
        std::uint16_t code;
        IPv4 source;
        std::string scope;
    };

    NXManualSystemTime time{0, 10'000'000};
    // Declared after time because members are initialised in declaration order and the manager is
    // constructed with the clock.
    Manager manager{manager_config(), time};
    std::vector<DiscoveryKeySet> keySets;
    NodeKeys nodeKeys;
    std::unique_ptr<NodeReceiver> node;
    // Used for several packets within a test, where a new maker would start again from its initial
    // state.
    NodePacketMaker maker;
    std::vector<ObservedDevice> observed, evicted;
    std::vector<RdmTodUpdate> tods;
    std::vector<RdmResponseUpdate> responses;
    std::vector<std::pair<DiscoveredNode, std::uint16_t>> setReplies;
    bool setReplySawTable = false;
    std::vector<Event> events;
};

TEST_F(ManagerIntakeTest, PollRepliesOfARealNodeMergeIntoOneNode) {
    node->setRdmCommandHandler([](Bytes, std::uint16_t) { return std::optional(rdm_frame(26)); });
    discover();
    // The replies describe the root and endpoint 1 separately, yet the table must end up with one
    // entry, since both carry the same TUID.
    ASSERT_EQ(manager.nodeTable().nodes().size(), 1u);
    const DiscoveredNode n = *manager.findDiscoveredNode(NODE_TUID);
    EXPECT_EQ(n.state, NODE_STATE_ONLINE);
    EXPECT_EQ(n.deviceLabel, "Stage left");
    EXPECT_EQ(n.modelName, "KS-1");
    EXPECT_EQ(n.firmwareVersion, 0x00010002u);
    EXPECT_EQ(n.firmwareVersionText, "1.2");
    EXPECT_EQ(n.protocolVersion, 1);
    EXPECT_EQ(n.roleCapability & ROLE_NODE, ROLE_NODE);
    EXPECT_FALSE(n.supportedTids.empty());
    EXPECT_EQ(n.endpoint, 1);
    EXPECT_EQ(n.universe, 7);
    EXPECT_EQ(n.endpointLabel, "Truss 1");
    // Only the low five bits are compared, so other capability bits may be set without failing the
    // test.
    EXPECT_EQ(n.endpointCapability & 0x1F, EP_CAPABILITY_CONSUMES_LEVEL | EP_CAPABILITY_CONSUMES_RDM);
    EXPECT_EQ(n.endpointMaxMergeSources, NODE_MAX_MERGE_SOURCES);
    EXPECT_TRUE(n.hasDirection);
    EXPECT_EQ(n.direction & 0x07, 0x05);
    EXPECT_TRUE(n.hasRdmFlowControl);
    EXPECT_EQ(n.rdmFifoCapacity, 4);
    EXPECT_EQ(n.rdmFifoAvailable, 4);
    EXPECT_TRUE(n.hasNetwork);
    EXPECT_EQ(n.network.macAddress, standard_network().macAddress);
    EXPECT_TRUE(n.authenticated);
    EXPECT_FALSE(n.unauthenticated);
    EXPECT_EQ(n.keySetId, "default");
    EXPECT_EQ(n.keySetName, "Default");
    // No reply of the real node may be refused on the way, even when the merged record looks
    // complete.
    EXPECT_TRUE(observed.empty());
}

TEST_F(ManagerIntakeTest, QueryAndSetWithTheManagerLocalKey) {
    discover();
    const std::vector<std::uint16_t> tids{TID_RT_DEVICE_LABEL};
    // The query goes to endpoint 0 because the device label is a root TID; the builder would
    // refuse it for endpoint 1.
    const auto answer = toNode(manager.buildManagerQueryPacket(localKey(), NODE_TUID, 0, tids, 20), 0);
    ASSERT_TRUE(answer);
    feedAll(*answer);
    EXPECT_EQ(manager.findDiscoveredNode(NODE_TUID)->deviceLabel, "Stage left");

    const std::vector<ManagerCommandTlv> set{set_label("Desk")};
    const auto reply = toNode(manager.buildManagerSetPacket(localKey(), "local", NODE_TUID, 0, set,
                                                            UnauthenticatedLevelProtocolConfirmation::NotConfirmed, 21),
                              0);
    ASSERT_TRUE(reply);
    const auto update = feedAll(*reply);
    ASSERT_EQ(setReplies.size(), 1u);
    EXPECT_EQ(setReplies[0].second, 21);
    // The node has already applied the set and raised its change count. The record handed to the
    // callback must show that new count, not the one from discovery.
    EXPECT_EQ(setReplies[0].first.changeCount, node->config.changeCount);
    ASSERT_TRUE(update);
    // The reply carries both a new label and a new change count, so the known node is reported as
    // Changed rather than Discovered.
    EXPECT_EQ(update->kind, DiscoveryUpdateKind::Changed);
    EXPECT_TRUE(update->changeCountChanged);
    EXPECT_EQ(update->node.deviceLabel, "Desk");
}

TEST_F(ManagerIntakeTest, TodOfTwoBlocksAndAnRdmResponse) {
    std::vector<RdmUidBytes> uids;
    // 250 UIDs are more than the 199 a node puts into one block, so the answer needs two
    // datagrams. The index is written into the last bytes, which makes each UID distinct and lets
    // the comparison catch a lost or swapped entry.
    for (std::uint16_t i = 0; i < 250; ++i) uids.push_back({0x7F, 0xF7, 0, 0, std::uint8_t(i >> 8), std::uint8_t(i)});
    node->setRdmTodProvider([&](std::uint16_t, bool) { return std::optional(uids); });
    const auto response = rdm_frame(30);
    node->setRdmCommandHandler([&](Bytes, std::uint16_t) { return std::optional(response); });
    discover();

    const auto tod = toNode(manager.buildRdmTodControlPacket(localKey(), "local", NODE_TUID, 1, 0, 30), 1);
    ASSERT_TRUE(tod);
    EXPECT_EQ(tod->datagramCount(), 2u);
    feedAll(*tod);
    // Two datagrams give one callback: the first block is held back and the list is reported only
    // when the second completes it.
    ASSERT_EQ(tods.size(), 1u);
    EXPECT_EQ(tods[0].uids, uids);
    EXPECT_EQ(tods[0].endpoint, 1);
    EXPECT_EQ(tods[0].sourceIp, NODE_ADDRESS);

    const auto rdm = toNode(manager.buildRdmCommandPacket(localKey(), "local", NODE_TUID, 1, rdm_frame(26), 31), 1);
    ASSERT_TRUE(rdm);
    feedAll(*rdm);
    ASSERT_EQ(responses.size(), 1u);
    ASSERT_EQ(responses[0].responses.size(), 1u);
    EXPECT_EQ(responses[0].responses[0], response);
    // The reply to a command also reports the node's RDM queue, so a sender learns the available
    // space together with the response.
    EXPECT_TRUE(responses[0].rdmFifoCapacity.has_value());
    EXPECT_TRUE(observed.empty());
}

TEST_F(ManagerIntakeTest, RefusalsAreObservedWithTheirReason) {
    struct Case {
        const char* name;
        std::function<BuiltPacket(NodePacketMaker&)> make;
        std::optional<ObservationReason> reason = {};  // nothing: dropped unobserved
        std::string label = {};
        std::uint8_t version = 0;
        // Only the HMAC row expects a security event. The other refusals are observations without
        // an event, and the loop checks that too.
        std::optional<std::uint16_t> event = {};
    };
    // The payload claims a label so the table can show when the claim is kept. It appears in the
    // observation for a non-canonical TUID or a mode mismatch, but stays empty after an HMAC
    // failure or for a foreign scope.
    const auto labelled = [](PacketBuffer& b) {
        encode_tid_rt_device_label(b, "Claimed");
        encode_tid_rt_model_name(b, "M");
    };
    // A row starts from an ordinary packet and changes one thing: the key, the mode, the scope,
    // the URI, the sender or the contents. The reason reported can then be traced to that change.
    const std::vector<Case> cases = {
        {"HMAC failure",
         [&](NodePacketMaker& m) {
             m.key = role_key(KeyRole::Citizen, nullptr, OTHER_ROOT_KEY);
             return m.make(labelled);
         },
         ObservationReason::AuthenticationFailed, "", 0, SECURITY_EVENT_HMAC_FAILURE},
        {"lower-case TUID",
         [&](NodePacketMaker& m) { return m.make(labelled, 0, "/sig-net/v1/local/node/7ff7a1b2c3d4/0"); },
         ObservationReason::NonCanonicalTuid, "Claimed"},
        {"open packet to a secure manager",
         [&](NodePacketMaker& m) {
             m.mode = SecurityMode::Open;
             return m.make(labelled);
         },
         ObservationReason::SecurityModeMismatch, "Claimed"},
        {"foreign scope",
         [&](NodePacketMaker& m) {
             m.scope = "other";
             return m.make(labelled);
         },
         ObservationReason::ScopeNotConfigured},
        {"protocol version 2",
         [&](NodePacketMaker& m) {
             return m.make([](PacketBuffer& b) {
                 encode_tid_rt_protocol_version(b, 2);
                 encode_tid_rt_device_label(b, "V2");
             });
         },
         ObservationReason::UnsupportedProtocolVersion, "V2", 2},
        {"poll reply and set reply",
         [&](NodePacketMaker& m) {
             return m.make([&](PacketBuffer& b) {
                 m.pollReply(b);
                 encode_tid_set_reply(b, 0, 2);
             });
         },
         ObservationReason::InvalidPacket},
        {"set reply not last",
         [&](NodePacketMaker& m) {
             // A set reply must be the last TLV of its kind of packet; here an identify TLV
             // follows it, which makes the packet invalid although both TLVs can be encoded.
             return m.make([&](PacketBuffer& b) {
                 encode_tid_set_reply(b, 0, 2);
                 encode_tid_rt_identify(b, 0);
             });
         },
         ObservationReason::InvalidPacket},
        {"own traffic",
         [&](NodePacketMaker& m) {
             // The manager's own TUID marks traffic it sent itself, which multicast can bring
             // back. It is dropped silently, or the manager would list itself as a foreign device.
             m.tuid = MANAGER_TUID;
             return m.make(labelled);
         },
         std::nullopt},
        {"universe announcement",
         [&](NodePacketMaker& m) {
             return m.make([](PacketBuffer& b) {
                 encode_tid_universe(b, UniverseAnnouncementInfo{7, UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1});
             });
         },
         std::nullopt},
        {"nothing processable", [&](NodePacketMaker& m) { return m.make([](PacketBuffer& b) { encode_tlv(b, 0x8123, std::vector<std::uint8_t>{1}); }); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observed.clear();
        events.clear();
        // The manager keeps its own list besides the vectors of the fixture. Both are emptied so
        // that no case meets an observation left by the one before.
        manager.clearObservedDevices();
        // A new maker for each case undoes the key, mode, scope or TUID that the previous row
        // changed.
        NodePacketMaker m;
        const auto update = feed(c.make(m));
        EXPECT_FALSE(update);
        if (!c.reason) {
            EXPECT_TRUE(observed.empty());
            // For silently dropped packets there is no observation to inspect, so the checks below
            // are skipped.
            continue;
        }
        ASSERT_EQ(observed.size(), 1u);
        EXPECT_EQ(observed[0].reason, *c.reason);
        EXPECT_EQ(observed[0].claimedLabel, c.label);
        EXPECT_EQ(observed[0].protocolVersion, c.version);
        EXPECT_EQ(observed[0].sourceIp, NODE_ADDRESS);
        ASSERT_EQ(events.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(events[0].code, *c.event);
            EXPECT_EQ(events[0].source, NODE_ADDRESS);
            EXPECT_EQ(events[0].scope, "local");
        }
    }
    // Checked once after the loop: not one of the refused packets may have left an entry in the
    // node table.
    EXPECT_TRUE(manager.nodeTable().nodes().empty());
}

TEST_F(ManagerIntakeTest, DiscardLinesAtDebugOrWarning) {
    NodePacketMaker forged;
    forged.key = role_key(KeyRole::Citizen, nullptr, OTHER_ROOT_KEY);
    // The line names the source with its port, the URI and the reason, so a discarded packet can
    // be traced from the log alone.
    const std::string expected =
        "SigNet: discarded packet from 10.0.0.2:5683 uri=/sig-net/v1/local/node/7FF7A1B2C3D4/0 because HMAC "
        "verification failed";
    {
        // Captures from warning level up, so a line written at debug level does not show. The
        // block ends this capture before the second one starts.
        CapturedLog log(NXLogging::LogLevel::warning);
        feed(forged.make([](PacketBuffer& b) { encode_tid_rt_identify(b, 0); }));
        EXPECT_TRUE(log.lines().empty()) << "debug by default";
    }
    manager.setSignedDebugWarningsEnabled(true);
    CapturedLog log(NXLogging::LogLevel::warning);
    feed(forged.make([](PacketBuffer& b) { encode_tid_rt_identify(b, 0); }));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searches within the line, so a prefix added by the logger does not matter; the captured line
    // is printed if the text is missing.
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

TEST_F(ManagerIntakeTest, ReplayedPacketRaisesItsEvent) {
    const BuiltPacket packet = maker.make([&](PacketBuffer& b) { maker.pollReply(b); });
    // The first delivery has to be accepted, otherwise the second refusal would not prove that the
    // repeated sequence was the cause.
    ASSERT_TRUE(feed(packet));
    EXPECT_FALSE(feed(packet));
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].reason, ObservationReason::ReplayRejected);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, SECURITY_EVENT_REPLAYED_SEQUENCE);
}

TEST_F(ManagerIntakeTest, SecondKeySetVerifies) {
    // Inserting at the front leaves the matching default set last of the three. A manager that
    // looked only at the first set would refuse the reply.
    keySets.insert(keySets.begin(), key_set("other", "Other", OTHER_ROOT_KEY));
    DiscoveryKeySet zero;  // a set without keys verifies nothing, not even an all-zero signature
    zero.id = "zero";
    keySets.insert(keySets.begin(), zero);
    const auto update = feed(maker.make([&](PacketBuffer& b) { maker.pollReply(b); }));
    ASSERT_TRUE(update);
    // The node must be recorded under the set that verified its packet, not under the first one in
    // the list.
    EXPECT_EQ(update->node.keySetId, "default");
    NodePacketMaker zeroSigned;
    zeroSigned.tuid = hex_array<6>("7ff7000000aa");
    zeroSigned.key = Key32{};
    EXPECT_FALSE(feed(zeroSigned.make([&](PacketBuffer& b) { zeroSigned.pollReply(b); })));
    EXPECT_EQ(observed.back().reason, ObservationReason::AuthenticationFailed);
}

TEST_F(ManagerIntakeTest, SetReplyCallbackComesOnceTheNodeTableHoldsTheReply) {
    // The node is unknown until now, so this reply alone has to create its record. The message id
    // 55 lets the caller match the reply to the request it answers.
    feed(maker.make([](PacketBuffer& b) { encode_tid_set_reply(b, 0, 3); }, 0, {}, 55));
    ASSERT_EQ(setReplies.size(), 1u);
    EXPECT_EQ(setReplies[0].second, 55);
    EXPECT_TRUE(setReplySawTable) << "a completion must find what the reply carried in the records";
    EXPECT_TRUE(manager.findDiscoveredNode(NODE_TUID));
}

// Goes through the node's own lifecycle builder and leaves lost unset, which gives a beacon; the
// node-lost test sets the flag on the same request type.
BuiltPacket beacon(const Tuid& tuid, std::string label) {
    NodeResponder::LifecycleRequest r;
    r.config.tuid = tuid;
    r.config.manufacturerCode = 0x7FF7;
    r.deviceLabel = std::move(label);
    return *NodeResponder{}.buildLifecyclePacket(r, Key32{});
}

TEST_F(ManagerIntakeTest, BeaconsConflictsAndExpiry) {
    const Tuid stray = hex_array<6>("7ff7000000bb");
    const IPv4 a = IPv4::fromOctets(10, 0, 0, 20), b = IPv4::fromOctets(10, 0, 0, 21);
    feed(beacon(stray, "Spare"), a);
    ASSERT_EQ(manager.observations().size(), 1u);
    EXPECT_EQ(manager.observations()[0].reason, ObservationReason::OffboardedBeacon);
    EXPECT_EQ(manager.observations()[0].claimedLabel, "Spare");
    time.advance(std::chrono::seconds(10));
    feed(beacon(stray, "Spare"), b);
    ASSERT_EQ(manager.observations().size(), 2u);
    // The second address turns both records into conflicts, including the earlier one that had
    // been stored as a plain beacon. One record per address is kept, so both claimants stay
    // visible.
    EXPECT_EQ(manager.observations()[0].reason, ObservationReason::BeaconConflict);
    EXPECT_EQ(manager.observations()[1].reason, ObservationReason::BeaconConflict);

    time.advance(std::chrono::seconds(21));  // a: 31 s old, b: 21 s old
    // The limit is in microseconds: 30 seconds lies between the two ages, so a is removed and b
    // stays.
    const auto removed = manager.expireBeaconObservations(manager.now(), 30'000'000);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].sourceIp, a);
    ASSERT_EQ(manager.observations().size(), 1u);
    // With a gone only one address claims the TUID, so the remaining record goes back from
    // conflict to an ordinary beacon.
    EXPECT_EQ(manager.observations()[0].reason, ObservationReason::OffboardedBeacon);

    // A beacon of a node the table knows records nothing; an accepted reply removes beacon observations.
    discover();
    // The beacons fed earlier were reported through the callback too; without clearing, the check
    // below would count them.
    observed.clear();
    feed(beacon(NODE_TUID, "x"), a);
    EXPECT_TRUE(observed.empty());
    feed(beacon(stray, "Spare"), b);
    NodePacketMaker strayNode;
    strayNode.tuid = stray;
    // Once the stray node answers with a verified reply it belongs in the node table, and its
    // beacon record must go.
    ASSERT_TRUE(feed(strayNode.make([&](PacketBuffer& p) { strayNode.pollReply(p); }), b));
    EXPECT_TRUE(manager.observations().empty());
}

// One TOD block of `uids` UIDs (entries numbered from `first`) about endpoint 1.
BuiltPacket tod_block(NodePacketMaker& m, std::uint8_t index, std::uint8_t count, std::size_t uids,
                      std::size_t first = 0) {
    // Calls itself with the largest count the encoder accepts and then lengthens the result. The
    // patch would break a signature, so the caller must have put the maker into Open mode.
    if (uids > RDM_TOD_DATA_MAX_ENCODED_UIDS) {
        // More than our builders write (but what a datagram can carry): patch an unsigned packet.
        BuiltPacket p = tod_block(m, index, count, RDM_TOD_DATA_MAX_ENCODED_UIDS, first);
        const std::size_t extra = 6 * (uids - RDM_TOD_DATA_MAX_ENCODED_UIDS);
        // Two bytes for index and count plus six per UID: 200 UIDs give 1202, which is written
        // into the length field as 0x04 and 0xB2.
        const std::size_t length = 2 + 6 * uids;
        // Finds the length field by counting back from the end: the old value is length - extra
        // bytes long and the field is the two bytes in front of it. This holds only while the TLV
        // is the last one in the datagram.
        const std::size_t at = p.datagram.size() - (length - extra) - 2;
        p.datagram[at] = std::uint8_t(length >> 8);
        p.datagram[at + 1] = std::uint8_t(length);
        // The added entries are filler bytes rather than numbered UIDs; only their count matters
        // to the callers.
        p.datagram.resize(p.datagram.size() + extra, 0x11);
        return p;
    }
    return m.make(
        [&](PacketBuffer& b) {
            std::vector<std::uint8_t> value{index, count};
            for (std::size_t i = 0; i < uids; ++i) {
                const std::size_t n = first + i;
                // The number is spread over the last three bytes, highest first, so lists stay
                // free of duplicates beyond 256 entries: 300 becomes 0, 1, 44.
                value.insert(value.end(), {0x7F, 0xF7, 0, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
            }
            encode_tlv(b, TID_RDM_TOD_DATA, value);
        },
        1);
}

TEST_F(ManagerIntakeTest, TodAssemblySequences) {
    struct Case {
        const char* name;
        std::vector<std::array<std::uint8_t, 2>> blocks;  // index, count
        std::size_t updates;
        std::size_t invalid;
        std::size_t uids;
    };
    // Blocks must come as 1, 2, 3 with an unchanged count. A step outside that order is refused as
    // invalid, while a new block 1 throws away what was collected: after 1/3 and 2/3, the pair 1/2
    // and 2/2 completes with 20 UIDs, not 40.
    const std::vector<Case> cases = {
        {"in order", {{1, 3}, {2, 3}, {3, 3}}, 1, 0, 30},
        {"gap", {{1, 3}, {3, 3}}, 0, 1, 0},
        {"restart in the middle", {{1, 3}, {2, 3}, {1, 2}, {2, 2}}, 1, 0, 20},
        {"changed count", {{1, 3}, {2, 4}}, 0, 1, 0},
        {"no block 1", {{2, 2}}, 0, 1, 0},
        {"single block", {{1, 1}}, 1, 0, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tods.clear();
        observed.clear();
        // The index sets the first UID number, so blocks do not overlap: block 1 holds 10 to 19
        // and block 2 holds 20 to 29.
        for (const auto& [index, count] : c.blocks) feed(tod_block(maker, index, count, 10, index * 10));
        ASSERT_EQ(tods.size(), c.updates);
        if (c.updates) { EXPECT_EQ(tods[0].uids.size(), c.uids); }
        EXPECT_EQ(observed.size(), c.invalid);
        for (const auto& o : observed) EXPECT_EQ(o.reason, ObservationReason::InvalidPacket);
    }
}

TEST_F(ManagerIntakeTest, TodAssemblyCapsAndIdleDrop) {
    // Unsigned packets are needed for the oversized blocks at the end of this test.
    maker.mode = SecurityMode::Open;
    Manager open(manager_config(SecurityMode::Open), time);
    std::size_t invalid = 0;
    // The comparison counts as 0 or 1, so only observations with the reason InvalidPacket are
    // added up.
    open.setObservationCallback([&](const ObservedDevice& o) { invalid += o.reason == ObservationReason::InvalidPacket; });
    // Sends block 1 of 2 from a different TUID each time and never the second block, so the
    // assemblies stay open and fill all the slots.
    for (std::size_t i = 0; i < MAX_TOD_ASSEMBLIES; ++i) {
        NodePacketMaker m = maker;
        m.tuid = {0x7F, 0xF7, 0, 1, std::uint8_t(i >> 8), std::uint8_t(i)};
        open.handleIncomingPacket(connection_from(NODE_ADDRESS), tod_block(m, 1, 2, 1).datagram, keySets);
    }
    EXPECT_EQ(open.todAssemblyCount(), MAX_TOD_ASSEMBLIES);
    open.handleIncomingPacket(connection_from(NODE_ADDRESS), tod_block(maker, 1, 2, 1).datagram, keySets);
    // The sender beyond the cap is refused and the assemblies already under way are kept; a
    // newcomer cannot push out a list that is half collected.
    EXPECT_EQ(invalid, 1u);
    EXPECT_EQ(open.todAssemblyCount(), MAX_TOD_ASSEMBLIES);
    // Not advanced for 5 s: every slot is free again.
    time.advance(std::chrono::microseconds(TOD_ASSEMBLY_IDLE_US));
    open.checkForTimeouts(5'000'000);
    // The clock has moved by exactly the idle limit, so an assembly is dropped as soon as the
    // limit is reached, not first after it.
    EXPECT_EQ(open.todAssemblyCount(), 0u);

    // 255 blocks of 200 UIDs would exceed the most a node sends (255 x 199).
    std::vector<RdmTodUpdate> done;
    open.setRdmTodCallback([&](const RdmTodUpdate& u) { done.push_back(u); });
    invalid = 0;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end. The blocks add up to 51,000 UIDs against a limit of 50,745.
    for (int i = 1; i <= 255; ++i)
        open.handleIncomingPacket(connection_from(NODE_ADDRESS), tod_block(maker, std::uint8_t(i), 255, 200).datagram,
                                  keySets);
    EXPECT_TRUE(done.empty());
    EXPECT_GE(invalid, 1u);
}

TEST_F(ManagerIntakeTest, FlowControlOnlyReply) {
    feed(maker.make([](PacketBuffer& b) { encode_tid_rdm_flow_control(b, 4, 2); }, 1, {}, 60));
    ASSERT_EQ(responses.size(), 1u);
    // A reply without an RDM frame is still reported, with an empty list and the queue figures, so
    // the callback must not assume that a first response exists.
    EXPECT_TRUE(responses[0].responses.empty());
    EXPECT_EQ(responses[0].rdmFifoCapacity, 4);
    EXPECT_EQ(responses[0].rdmFifoAvailable, 2);
    EXPECT_EQ(responses[0].messageId, 60);
}

TEST_F(ManagerIntakeTest, DatagramSizeLimit) {
    Manager open(manager_config(SecurityMode::Open), time);
    maker.mode = SecurityMode::Open;
    // 1400 bytes is the largest datagram accepted and 1401 the smallest refused.
    for (const std::size_t size : {std::size_t{1400}, std::size_t{1401}}) {
        SCOPED_TRACE(size);
        // Forgets the node accepted in the previous round, so both sizes are tried against an
        // empty table.
        open.clearDiscoveredNodes();
        BuiltPacket p = maker.make([&](PacketBuffer& b) { maker.pollReply(b); });
        // Pad with one vendor TLV (unsigned in Open mode) to the exact size.
        const std::size_t padding = size - p.datagram.size() - 4;
        // A TLV header takes four bytes, two for the type and two for the length, which is why 4
        // was subtracted. A 300-byte reply, for example, gets a padding value of 1096 bytes: 300 +
        // 4 + 1096 = 1400.
        p.datagram.insert(p.datagram.end(), {0x81, 0x23, std::uint8_t(padding >> 8), std::uint8_t(padding)});
        p.datagram.resize(size, 0);
        const auto update = open.handleIncomingPacket(connection_from(NODE_ADDRESS), p.datagram, keySets);
        EXPECT_EQ(update.has_value(), size == 1400);
        // An oversized datagram is dropped without an observation, so the return value is the only
        // sign of it here.
        EXPECT_TRUE(open.observations().empty());
    }
}

TEST_F(ManagerIntakeTest, TablesAtTheirCaps) {
    // Open mode: no replay table stands in front of the node table.
    Manager open(manager_config(SecurityMode::Open), time);
    // The bound is inclusive, so one node more than the table holds is sent. The last one must be
    // refused without an observation, and no existing node gives way to it.
    for (std::size_t i = 0; i <= RemoteDeviceManager::MAX_NODES; ++i) {
        NodePacketMaker m;
        m.mode = SecurityMode::Open;
        m.tuid = {0x7F, 0xF7, 0, 2, std::uint8_t(i >> 8), std::uint8_t(i)};
        // Each from its own address: one address holds only its share of the table.
        const IPv4 address = IPv4::fromOctets(10, 9, std::uint8_t(i >> 8), std::uint8_t(i));
        const auto update =
            open.handleIncomingPacket(connection_from(address), m.make([&](PacketBuffer& b) { m.pollReply(b); }).datagram, keySets);
        EXPECT_EQ(update.has_value(), i < RemoteDeviceManager::MAX_NODES) << i;
    }
    EXPECT_TRUE(open.observations().empty());
    // The 257th observation: the least recently seen one gives way and is reported.
    NodePacketMaker bad;
    bad.key = role_key(KeyRole::Citizen, nullptr, OTHER_ROOT_KEY);
    for (std::size_t i = 0; i <= MAX_OBSERVATIONS; ++i) {
        bad.tuid = {0x7F, 0xF7, 0, 3, std::uint8_t(i >> 8), std::uint8_t(i)};
        feed(bad.make([](PacketBuffer& b) { encode_tid_rt_identify(b, 0); }));
        // One microsecond between packets gives each observation its own time, so the least
        // recently seen one is clearly the first, numbered 0. With equal times the evicted entry
        // would be open to chance.
        time.advance(std::chrono::microseconds(1));
    }
    EXPECT_EQ(manager.observations().size(), MAX_OBSERVATIONS);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].tuid, (Tuid{0x7F, 0xF7, 0, 3, 0, 0}));
    // The newest entry must be present: at the cap the old record goes, not the one that has just
    // arrived.
    EXPECT_EQ(manager.observations().back().tuid, bad.tuid);
}

TEST_F(ManagerIntakeTest, SecureNodeTableAtItsCapWithEndpoints) {
    // Every node the table holds, each answering from its root and several endpoints: the replay state,
    // checked first, finds room for all of them, and still refuses a replay.
    std::optional<BuiltPacket> firstEndpointReply;
    for (std::size_t i = 0; i < RemoteDeviceManager::MAX_NODES; ++i) {
        NodePacketMaker m;
        m.tuid = {0x7F, 0xF7, 0, 4, std::uint8_t(i >> 8), std::uint8_t(i)};
        // Starts at endpoint 0, the root, and uses as many endpoints as the replay state allows
        // for one node, so both tables are filled to their planned size.
        for (std::uint16_t endpoint = 0; endpoint < REPLAY_ENDPOINTS_PER_NODE; ++endpoint) {
            const BuiltPacket p = m.make([&](PacketBuffer& b) { m.pollReply(b); }, endpoint);
            // Keeps a copy from the very first node, whose replay state is the oldest by the time
            // the table is full and would be the first to suffer if room had been made by
            // forgetting.
            if (i == 0 && endpoint == 1) firstEndpointReply = p;
            feed(p, IPv4::fromOctets(10, 9, std::uint8_t(i >> 8), std::uint8_t(i)));  // one address holds only its share
        }
        time.advance(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(manager.nodeTable().nodes().size(), RemoteDeviceManager::MAX_NODES);
    EXPECT_TRUE(observed.empty());
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(firstEndpointReply);
    // Comes from the address the first node used, so the sequence number is the only thing that
    // can be wrong with it.
    EXPECT_FALSE(feed(*firstEndpointReply, IPv4::fromOctets(10, 9, 0, 0)));
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].reason, ObservationReason::ReplayRejected);
}

TEST_F(ManagerIntakeTest, NodeLostAndTimeouts) {
    discover();
    NodeResponder::LifecycleRequest lost;
    // Copies the running node's configuration so the message carries its identity; the sequence is
    // set by hand because this packet is not built by the node receiver.
    lost.config = node->config;
    lost.config.sequenceNumber = 500;
    lost.lost = true;
    const auto packet = NodeResponder{}.buildLifecyclePacket(lost, nodeKeys.citizen);
    ASSERT_TRUE(packet);
    const auto update = feed(*packet);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->kind, DiscoveryUpdateKind::Lost);
    discover();
    // Lost is not final: the entry stays in the table, and the node's next poll replies bring it
    // back online.
    EXPECT_EQ(manager.findDiscoveredNode(NODE_TUID)->state, NODE_STATE_ONLINE);
    time.advance(std::chrono::microseconds(5'000'000));
    // A node silent for exactly the limit is still in time; one microsecond later it is reported,
    // so the comparison is strictly greater than.
    EXPECT_TRUE(manager.checkForTimeouts(5'000'000).empty());
    time.advance(std::chrono::microseconds(1));
    const auto timedOut = manager.checkForTimeouts(5'000'000);
    ASSERT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(timedOut[0].kind, DiscoveryUpdateKind::TimedOut);
}

TEST_F(ManagerIntakeTest, ReceiverCopiesIntoTheInboxAndDrainsOnTheOwnersThread) {
    Dispatcher dispatcher(nullptr, Dispatcher::Feed::ByOwner);
    // Shared ownership lets the inbox outlive the receiver, which the end of this test relies on.
    auto inbox = std::make_shared<ManagerInbox>(time);
    auto receiver = std::make_unique<ManagerReceiver>(manager, keySets, &dispatcher, inbox);
    std::vector<DiscoveryUpdate> updates;
    receiver->setDiscoveryCallback([&](const DiscoveryUpdate& u) { updates.push_back(u); });
    receiver->bind();
    ASSERT_TRUE(receiver->isBound());
    const BuiltPacket reply = maker.make([&](PacketBuffer& b) { maker.pollReply(b); });
    dispatcher.handlePacket(connection_from(NODE_ADDRESS), reply.datagram);
    dispatcher.handlePacket(connection_from(NODE_ADDRESS), reply.datagram);  // seen again: Unchanged
    // Handling a packet in the dispatcher only queues a copy. The node table stays untouched until
    // drain runs, so the manager is used by the draining thread alone.
    EXPECT_TRUE(manager.nodeTable().nodes().empty());
    EXPECT_EQ(inbox->size(), 2u);
    EXPECT_EQ(receiver->drain(), 2u);
    // Both packets were taken from the inbox, but only the first brought news, so the callback ran
    // once.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].kind, DiscoveryUpdateKind::Discovered);

    // Bounded: 4,096 wait, the rest are counted; a pass takes 512.
    for (std::size_t i = 0; i < ManagerInbox::CAPACITY + 3; ++i) inbox->push(connection_from(NODE_ADDRESS), reply.datagram);
    EXPECT_EQ(inbox->size(), ManagerInbox::CAPACITY);
    // When the inbox is full, new packets are dropped and counted, and the waiting ones keep their
    // places.
    EXPECT_EQ(inbox->droppedCount(), 3u);
    EXPECT_EQ(receiver->drain(), ManagerInbox::DRAIN_BATCH);
    // A listener that outlives its receiver touches only the inbox.
    receiver.reset();
    EXPECT_EQ(dispatcher.listenerCount(), 0u);
    // Destroying the receiver unbinds its listener but does not empty the inbox: 4,096 less the
    // 512 drained leaves 3,584 packets.
    EXPECT_EQ(inbox->size(), ManagerInbox::CAPACITY - ManagerInbox::DRAIN_BATCH);
}

}  // namespace
}  // namespace signet::test

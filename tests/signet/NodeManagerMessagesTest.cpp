// Node receiver: GET, SET, RDM, TOD, offboard and reboot from a manager; network change and rollback.
#include <gtest/gtest.h>

#include "NodeReceiverFixture.h"
#include "signet/PacketSecurity.h"

namespace signet {
namespace {

using namespace signet::test;

using NodeManagerMessages = NodeReceiverFixture;

// Keeps packet order and duplicates, so comparing the result with a list checks where each TLV
// stands as well as that it is there.
std::vector<std::uint16_t> types(const ParsedPacket& packet) {
    std::vector<std::uint16_t> out;
    for (const ParsedTlv& t : packet.tlvs) out.push_back(t.type);
    return out;
}

// The tests vary just the last octet: last = 50 gives 10.0.0.50.
ManagerCommandTlv ipv4_tlv(std::uint16_t tid, std::uint8_t last) { return set_ipv4(tid, IPv4::fromOctets(10, 0, 0, last)); }

std::vector<ManagerCommandTlv> static_ipv4(std::uint8_t last) {
    return {{TID_NW_IPV4_MODE, {0}},
            ipv4_tlv(TID_NW_IPV4_ADDRESS, last),
            set_ipv4(TID_NW_IPV4_NETMASK, IPv4::fromOctets(255, 255, 255, 0)),
            ipv4_tlv(TID_NW_IPV4_GATEWAY, 1)};
}

TEST_F(NodeManagerMessages, GetsAreAnsweredInTheirScope) {
    // The endpoint is given twice, once to the manager that builds the packet and once to the
    // receiver as the endpoint it arrived for. The two have to agree for the scope checks below to
    // mean anything.
    auto result = toManager(manager.query({TID_RT_DEVICE_LABEL}, 0), 0);
    ASSERT_TRUE(result);
    auto packets = parsed(*result);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].uri, build_node_uri({NODE_TUID, 0}, "local"));
    // The poll reply comes first and the requested TIDs follow it.
    EXPECT_EQ(types(packets[0]), (std::vector<std::uint16_t>{TID_POLL_REPLY, TID_RT_DEVICE_LABEL}));
    EXPECT_TRUE(verify_packet_hmac(packets[0], keys.citizen));

    // The root-scope TID to the endpoint lists nothing; poll_reply alone is still answered.
    result = toManager(manager.query({TID_RT_DEVICE_LABEL}, 1), 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(types(parsed(*result)[0]), std::vector<std::uint16_t>{TID_POLL_REPLY});
    ManagerCommandTlv get{TID_RT_DEVICE_LABEL, {}};
    // An empty value makes this TLV a GET. Unlike query(), command() asks for no poll reply, so a
    // GET whose TID is out of scope leaves nothing to send and the result stays empty.
    EXPECT_FALSE(toManager(manager.command({get}, 1), 1)) << "nothing listed, nothing answered";

    // 0xFFFF addresses the root and the endpoint together. The request names the endpoint TID
    // first, yet the root packet is first in the result, and each packet lists just the TIDs of
    // its own scope.
    result = toManager(manager.query({TID_EP_UNIVERSE, TID_RT_DEVICE_LABEL}, 0xFFFF), 0xFFFF);
    ASSERT_TRUE(result);
    packets = parsed(*result);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].uri, build_node_uri({NODE_TUID, 0}, "local"));
    EXPECT_EQ(types(packets[0]), (std::vector<std::uint16_t>{TID_POLL_REPLY, TID_RT_DEVICE_LABEL}));
    EXPECT_EQ(packets[1].uri, build_node_uri({NODE_TUID, 1}, "local"));
    EXPECT_EQ(types(packets[1]), (std::vector<std::uint16_t>{TID_POLL_REPLY, TID_EP_UNIVERSE}));
    // Each packet of one result takes its own sequence number, in the order in which the packets
    // are sent.
    EXPECT_GT(packets[1].security.sequence, packets[0].security.sequence);

    EXPECT_FALSE(toManager(manager.query({TID_EP_UNIVERSE}, 2), 2)) << "another endpoint";
}

TEST_F(NodeManagerMessages, LabelSetRaisesChangeCountOnce) {
    auto result = toManager(manager.command({set_label("Stage right")}));
    ASSERT_TRUE(result);
    EXPECT_EQ(receiver->config.changeCount, 1);
    EXPECT_EQ(receiver->root.deviceLabel, "Stage right");
    EXPECT_EQ(persisted, 1);
    const auto reply = parsed(*result)[0];
    EXPECT_EQ(parse_tid_text(*tlv(reply, TID_RT_DEVICE_LABEL)), "Stage right");
    EXPECT_EQ(parse_tid_set_reply(*tlv(reply, TID_SET_REPLY))->change_count, 1);

    // The same label again is acknowledged, but as nothing changes the count stays at 1 and
    // nothing is stored a second time.
    result = toManager(manager.command({set_label("Stage right")}));
    ASSERT_TRUE(result);
    EXPECT_EQ(receiver->config.changeCount, 1);
    EXPECT_EQ(persisted, 1);

    // When the store refuses, the SET gets no reply and the old label stays, so a manager is never
    // told of a value that would be lost at the next start.
    persistAccepts = false;
    EXPECT_FALSE(toManager(manager.command({set_label("Refused")})));
    EXPECT_EQ(receiver->root.deviceLabel, "Stage right");
}

// Identify is a passing state, not configuration: the SET is answered and takes effect, while the
// change count and the store stay untouched.
TEST_F(NodeManagerMessages, IdentifyChangesWithoutPersisting) {
    const auto result = toManager(manager.command({{TID_RT_IDENTIFY, {1}}}));
    ASSERT_TRUE(result);
    EXPECT_EQ(receiver->root.identify, 1);
    EXPECT_EQ(receiver->config.changeCount, 0);
    EXPECT_EQ(persisted, 0);
}

TEST_F(NodeManagerMessages, SetsAreRefusedWhileTheNodeComesUp) {
    // Replaces the receiver that SetUp() had already aged by three seconds. The clock is not moved
    // afterwards, so this one is at age zero and refuses SETs, while the GET below is answered.
    makeReceiver();  // just started
    EXPECT_FALSE(toManager(manager.command({set_label("Too early")})));
    EXPECT_TRUE(toManager(manager.query({TID_RT_DEVICE_LABEL})));
    // At an age of 2000 ms the guard has ended.
    time.advance(std::chrono::milliseconds(2000));
    EXPECT_TRUE(toManager(manager.command({set_label("Now")})));
}

TEST_F(NodeManagerMessages, Ipv4ChangeNeedsAllStaticValuesAndWaitsForTheReply) {
    // An address without mode, netmask and gateway is refused as a whole; no part of it is kept
    // for a later packet.
    EXPECT_FALSE(toManager(manager.command({ipv4_tlv(TID_NW_IPV4_ADDRESS, 50)})));
    // The current values report what is in use and cannot be written by a SET.
    EXPECT_FALSE(toManager(manager.command({{TID_NW_IPV4_CURRENT, std::vector<std::uint8_t>(12, 0)}})));

    const auto result = toManager(manager.command(static_ipv4(50)));
    ASSERT_TRUE(result);
    // The new state travels in the result instead of going into the receiver. The reply can then
    // leave while the old address is still in force, and completeManagerReply() makes the switch.
    EXPECT_TRUE(result->config && result->root && result->endpointData);
    EXPECT_EQ(receiver->root.network->ipv4Address, IPv4::fromOctets(10, 0, 0, 2)) << "not before the reply went out";
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(persisted, 0);

    // The same result is completed twice. The call with false changes no state and does not use
    // the result up, so the call with true can still apply it.
    EXPECT_FALSE(receiver->completeManagerReply(*result, false)) << "a reply not sent applies nothing";
    EXPECT_TRUE(applied.empty());
    EXPECT_TRUE(receiver->completeManagerReply(*result, true));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(receiver->root.network->ipv4Address, IPv4::fromOctets(10, 0, 0, 50));
    // The static address becomes the current one in the same step, without waiting for a poll.
    EXPECT_EQ(receiver->root.network->ipv4CurrentAddress, IPv4::fromOctets(10, 0, 0, 50));
    // The change is counted when it is applied, not when the SET is accepted. It stays pending
    // after that, until a poll confirms it, which is why the next network SET is refused.
    EXPECT_EQ(receiver->config.changeCount, 1);

    // One change at a time; other SETs still work.
    EXPECT_FALSE(toManager(manager.command(static_ipv4(60))));
    EXPECT_TRUE(toManager(manager.command({set_label("Meanwhile")})));
}

// SETs that the node acknowledges while a network change's reply still waits (behind earlier poll
// replies) stay in its state and in what it stores; a second network change is refused meanwhile.
TEST_F(NodeManagerMessages, SetsAcknowledgedWhileANetworkReplyWaitsStand) {
    std::vector<NodeRootData> stored;
    // Replaces the fixture's hook, so persisted does not move in this test. Each stored root is
    // copied, which lets the checks below tell what was written from what the receiver holds now.
    receiver->persistConfiguration = [&](const NodeConfig&, const NodeRootData& root, const NodeEndpointData&) {
        stored.push_back(root);
        return true;
    };
    const IPv4 oldAddress = IPv4::fromOctets(10, 0, 0, 2);
    // This result is held back, as if its reply were still queued, and completed after the label
    // SET has been handled.
    const auto network = toManager(manager.command(static_ipv4(50)));
    ASSERT_TRUE(network && network->config);

    const auto label = toManager(manager.command({set_label("Renamed")}));
    ASSERT_TRUE(label);
    // The waiting network change has not been counted yet, so the label is change 1.
    EXPECT_EQ(parse_tid_set_reply(*tlv(parsed(*label)[0], TID_SET_REPLY))->change_count, 1);
    EXPECT_FALSE(toManager(manager.command(static_ipv4(60)))) << "the first change's reply is still on its way";

    ASSERT_TRUE(receiver->completeManagerReply(*network, true));
    // The result was made before the label changed. Completion must therefore bring just the
    // network values into the current state; putting back the whole root from the result would
    // undo "Renamed".
    EXPECT_EQ(receiver->root.deviceLabel, "Renamed");
    EXPECT_EQ(receiver->root.network->ipv4Address, IPv4::fromOctets(10, 0, 0, 50));
    // One for the label and one for the network change.
    EXPECT_EQ(receiver->config.changeCount, 2);
    ASSERT_EQ(applied.size(), 1u);

    // Stored meanwhile: the label, with the network values no poll has confirmed yet left out.
    EXPECT_TRUE(toManager(manager.command({set_label("Again")})));
    // The two label SETs made these two entries. Completing the network reply stored nothing,
    // because an address that may turn out to be unreachable must not survive a restart.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].deviceLabel, "Again");
    EXPECT_EQ(stored[1].network->ipv4Address, oldAddress);

    // The verifying poll stores both.
    toPoll(manager.pollNode(), IPv4::fromOctets(10, 0, 0, 50));
    EXPECT_FALSE(receiver->pendingNetworkConfiguration);
    // The confirmation is the third write, and the first one to hold the new address.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2].deviceLabel, "Again");
    EXPECT_EQ(stored[2].network->ipv4Address, IPv4::fromOctets(10, 0, 0, 50));

    // A rollback takes back the network values only.
    const auto other = toManager(manager.command(static_ipv4(70)));
    ASSERT_TRUE(other && receiver->completeManagerReply(*other, true));
    EXPECT_TRUE(toManager(manager.command({set_label("Kept")})));
    receiver->rollbackNetworkConfiguration(keys.citizen, 0);
    EXPECT_EQ(receiver->root.network->ipv4Address, IPv4::fromOctets(10, 0, 0, 50));
    EXPECT_EQ(receiver->root.deviceLabel, "Kept");

    // A reply that never left frees the way for the next network change.
    const auto unsent = toManager(manager.command(static_ipv4(80)));
    ASSERT_TRUE(unsent);
    // With false the waiting change is dropped. Were it left waiting, every later network SET
    // would be refused.
    EXPECT_FALSE(receiver->completeManagerReply(*unsent, false));
    EXPECT_TRUE(toManager(manager.command(static_ipv4(81))));
}

TEST_F(NodeManagerMessages, WritableMaskAndApplyHookGateNetworkSets) {
    auto root = standard_root();
    // No network value is writable. The SET is still acknowledged, but the result carries no new
    // configuration, so there is nothing for completeManagerReply() to apply.
    root.network->writableMask = 0;
    makeReceiver(standard_config(), root);
    // makeReceiver() does not move the clock, so each new receiver has to be taken past its
    // start-up guard, or the SET would be refused for that reason instead.
    time.advance(std::chrono::seconds(3));
    const auto result = toManager(manager.command(static_ipv4(50)));
    ASSERT_TRUE(result) << "accepted and listed";
    EXPECT_FALSE(result->config) << "but nothing written";

    makeReceiver();
    time.advance(std::chrono::seconds(3));
    // Without a hook the node has no means to carry out the change, so it refuses the SET instead
    // of acknowledging it.
    receiver->applyNetworkConfiguration = nullptr;
    EXPECT_FALSE(toManager(manager.command(static_ipv4(50))));
}

TEST_F(NodeManagerMessages, RollbackRestoresTheStateAndKeepsSequencesGrowing) {
    const auto result = toManager(manager.command(static_ipv4(50)));
    ASSERT_TRUE(result && receiver->completeManagerReply(*result, true));
    // Taken after the reply was built, so it is the last number the manager may have seen.
    const std::uint32_t lastSequence = receiver->config.sequenceNumber;
    // Message id 0 means there is no request to answer: the state is restored and no notice is
    // returned.
    EXPECT_FALSE(receiver->rollbackNetworkConfiguration(keys.citizen, 0));
    EXPECT_FALSE(receiver->pendingNetworkConfiguration);
    EXPECT_EQ(receiver->root.network->ipv4Address, IPv4::fromOctets(10, 0, 0, 2));
    // The count returns from 1 to 0, since the configuration is again the one that had count 0.
    EXPECT_EQ(receiver->config.changeCount, 0);
    // The rollback calls the apply hook a second time, now with the old values, so the interface
    // follows the state.
    EXPECT_EQ(applied.back().ipv4Address, IPv4::fromOctets(10, 0, 0, 2));
    // Sequence numbers are left out of the rollback. Numbers used twice in one session would look
    // like replays to whoever tracks them.
    EXPECT_GT(*receiver->nextSequenceNumber(), lastSequence);

    // With a message id the notice answers the TIDs of the change again, with the restored count.
    const auto again = toManager(manager.command(static_ipv4(51)));
    ASSERT_TRUE(again && receiver->completeManagerReply(*again, true));
    // The message id passed in, 42, comes back in the notice, which lets the manager match it to
    // its SET.
    const auto notice = receiver->rollbackNetworkConfiguration(keys.citizen, 42);
    ASSERT_TRUE(notice);
    const auto parsedNotice = parse_packet(notice->datagram);
    EXPECT_EQ(parsedNotice->messageId, 42);
    EXPECT_EQ(parse_tid_nw_ipv4_address(*tlv(*parsedNotice, TID_NW_IPV4_ADDRESS)), IPv4::fromOctets(10, 0, 0, 2));
    EXPECT_EQ(parse_tid_set_reply(*tlv(*parsedNotice, TID_SET_REPLY))->change_count, 0);
}

TEST_F(NodeManagerMessages, MultOverrideAndDirection) {
    auto ep = standard_endpoint();
    // The endpoint's own address and the flag in the root belong together, so the test sets both
    // before it clears them.
    ep.multOverride = IPv4::fromOctets(239, 1, 1, 1);
    auto root = standard_root();
    root.multOverride = 1;
    makeReceiver(standard_config(), root, ep);
    time.advance(std::chrono::seconds(3));
    // The override cannot be switched on through the root; writing 0 is accepted.
    EXPECT_FALSE(toManager(manager.command({{TID_RT_MULT_OVERRIDE, {1}}})));
    ASSERT_TRUE(toManager(manager.command({{TID_RT_MULT_OVERRIDE, {0}}})));
    EXPECT_EQ(receiver->root.multOverride, 0);
    // Clearing the flag in the root also resets the address held by the endpoint.
    EXPECT_EQ(receiver->endpointData.multOverride, IPv4{});

    // Supplying level is not in the capability: acknowledged, not applied.
    const auto result = toManager(manager.command({{TID_EP_DIRECTION, {0x02}}}, 1), 1);
    ASSERT_TRUE(result);
    // The old direction stays although the reply carries a set reply: an acknowledgement alone
    // does not prove that the value was taken.
    EXPECT_EQ(receiver->endpointData.direction, 0x05);
    EXPECT_TRUE(tlv(parsed(*result)[0], TID_SET_REPLY));
    // A SET of an endpoint value to the root is refused.
    EXPECT_FALSE(toManager(manager.command({{TID_EP_UNIVERSE, {0, 9}}}, 0)));
}

// The level foldback is diagnostic: a direction SET that only empties it changes no configuration.
TEST_F(NodeManagerMessages, EmptyingTheFoldbackIsNoConfigurationChange) {
    auto ep = standard_endpoint();
    ep.direction = 0x04;  // RDM only; the foldback still holds its default byte
    makeReceiver(standard_config(), standard_root(), ep);
    time.advance(std::chrono::seconds(3));
    // Makes sure there is something to empty; otherwise the test would pass without reaching the
    // case.
    ASSERT_EQ(receiver->endpointData.levelFoldback, std::vector<std::uint8_t>{0});
    // The direction is already 0x04, so the emptied foldback is the one difference this SET makes.
    const auto result = toManager(manager.command({{TID_EP_DIRECTION, {0x04}}}, 1), 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(parse_tid_set_reply(*tlv(parsed(*result)[0], TID_SET_REPLY))->change_count, 0);
    EXPECT_EQ(receiver->config.changeCount, 0);
    EXPECT_EQ(persisted, 0);
    EXPECT_TRUE(receiver->endpointData.levelFoldback.empty());

    // A real direction change still counts.
    ASSERT_TRUE(toManager(manager.command({{TID_EP_DIRECTION, {0x05}}}, 1), 1));
    // 0x04 to 0x05 alters the direction itself, so it is counted and stored.
    EXPECT_EQ(receiver->config.changeCount, 1);
    EXPECT_EQ(persisted, 1);
}

// Adds an RDM responder and a device list to the receiver. Both handlers sit on the receiver that
// SetUp() made, so a test that calls makeReceiver() again would have to set them anew.
class RdmFixture : public NodeManagerMessages {
protected:
    void SetUp() override {
        // Must come first: it creates the receiver that the handlers are set on.
        NodeManagerMessages::SetUp();
        receiver->setRdmCommandHandler([this](Bytes command, std::uint16_t endpoint) {
            commands.push_back(to_vector(command));
            EXPECT_EQ(endpoint, 1);
            auto response = rdm_frame(30);
            // Changing the command class makes the frame's checksum wrong, so it is worked out
            // again below.
            response[20] = 0x21;  // GET_COMMAND_RESPONSE
            std::uint16_t sum = 0;
            // An RDM checksum is the 16-bit sum of all bytes before it. In this 30-byte frame that
            // is bytes 0 to 27, and the sum goes into bytes 28 and 29, high byte first.
            for (std::size_t i = 0; i < 28; ++i) sum = static_cast<std::uint16_t>(sum + response[i]);
            response[28] = static_cast<std::uint8_t>(sum >> 8);
            response[29] = static_cast<std::uint8_t>(sum);
            return std::optional<std::vector<std::uint8_t>>(response);
        });
        receiver->setRdmTodProvider([this](std::uint16_t, bool full) -> std::optional<std::vector<RdmUidBytes>> {
            lastFull = full;
            std::vector<RdmUidBytes> uids(todSize);
            for (std::size_t i = 0; i < uids.size(); ++i) {
                // The index fills the last two bytes, which keeps the UIDs distinct beyond 256
                // entries: index 300 ends in 1, 44.
                uids[i] = {0x7F, 0xF7, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
            }
            return uids;
        });
    }
    std::vector<std::vector<std::uint8_t>> commands;
    // Read each time the provider is called, so a test can change the list size between requests.
    std::size_t todSize = 3;
    bool lastFull = false;
};

TEST_F(RdmFixture, RdmCommandsAreAnsweredWithinTheFifo) {
    const auto result = toManager(manager.command({{TID_RDM_COMMAND, rdm_frame(26)}}, 1), 1);
    ASSERT_TRUE(result);
    const auto reply = parsed(*result)[0];
    EXPECT_EQ(reply.uri, build_node_uri({NODE_TUID, 1}, "local"));
    ASSERT_TRUE(tlv(reply, TID_RDM_RESPONSE));
    // The handler's 30-byte frame comes back at its full length.
    EXPECT_EQ(tlv(reply, TID_RDM_RESPONSE)->size(), 30u);
    EXPECT_EQ(parse_tid_rdm_flow_control(*tlv(reply, TID_RDM_FLOW_CONTROL))->fifo_capacity, 4);

    // There is room for one command and the packet brings two. It is refused as a whole before the
    // first one runs, so commands still holds just the one from above.
    receiver->endpointData.rdmFifoAvailable = 1;
    EXPECT_FALSE(toManager(manager.command({{TID_RDM_COMMAND, rdm_frame(26)}, {TID_RDM_COMMAND, rdm_frame(26)}}, 1), 1));
    EXPECT_EQ(commands.size(), 1u);
    EXPECT_FALSE(toManager(manager.command({{TID_RDM_COMMAND, rdm_frame(26)}}, 0), 0)) << "RDM goes to the endpoint";
}

TEST_F(RdmFixture, TodIsSentInNumberedBlocksOf199) {
    // 450 UIDs at 199 to a block make 199 + 199 + 52, three packets.
    todSize = 450;
    const auto result = toManager(manager.command({{TID_RDM_TOD_CONTROL, {0}}}, 1), 1);
    ASSERT_TRUE(result);
    // Control value 0 asks for the list as known and 1, further down, for a full discovery; the
    // provider sees the difference in its second argument.
    EXPECT_FALSE(lastFull);
    const auto packets = parsed(*result);
    ASSERT_EQ(packets.size(), 3u);
    const std::size_t expected[] = {199, 199, 52};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto block = parse_tid_rdm_tod_data(*tlv(packets[i], TID_RDM_TOD_DATA));
        ASSERT_TRUE(block);
        // Block numbers start at 1, while i starts at 0.
        EXPECT_EQ(block->block_index, i + 1);
        EXPECT_EQ(block->block_count, 3);
        EXPECT_EQ(block->uids.size(), expected[i]);
        EXPECT_LE(packets[i].payload.size(), MAX_APPLICATION_PAYLOAD);
    }

    toManager(manager.command({{TID_RDM_TOD_CONTROL, {1}}}, 1), 1);
    EXPECT_TRUE(lastFull);
    todSize = 0;
    // An empty list is still sent, as one block without UIDs, so the manager can tell "no devices"
    // from "no answer".
    const auto empty = toManager(manager.query({TID_RDM_TOD_DATA}, 1), 1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(parse_tid_rdm_tod_data(*tlv(parsed(*empty).back(), TID_RDM_TOD_DATA))->block_count, 1);

    // One UID above the limit: the request is refused and the list is not cut short.
    todSize = NODE_TOD_MAX_UIDS + 1;
    EXPECT_FALSE(toManager(manager.command({{TID_RDM_TOD_CONTROL, {0}}}, 1), 1));
    EXPECT_FALSE(toManager(manager.command({{TID_RDM_TOD_CONTROL, {0}}, set_label("x")}, 0xFFFF), 0xFFFF))
        << "a TOD request does not go with a SET";
}

TEST_F(NodeManagerMessages, OffboardWindowAndModes) {
    receiver->setOffboardHandler([] { return true; });
    const ManagerCommandTlv wipe{TID_RT_OFFBOARD, {'W', 'I', 'P', 'E'}};
    // A value other than the expected word is refused even inside the time window.
    EXPECT_FALSE(toManager(manager.command({{TID_RT_OFFBOARD, {'Y', 'R', 'R', 'Y'}}})));
    EXPECT_FALSE(toManager(manager.command({wipe}, 1), 1)) << "root only";
    EXPECT_FALSE(receiver->offboardRequested);

    // Past the window (measured from the node's start, not from host boot): event 8.
    time.advance(std::chrono::seconds(300));
    EXPECT_FALSE(toManager(manager.command({wipe})));
    EXPECT_FALSE(receiver->offboardRequested);
    // The receiver is 303 seconds old here, 3 from SetUp() and 300 from this test. The late
    // command is counted and nothing is wiped.
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_LATE_OFFBOARD), 1u);

    // The clock keeps its value, but the window is counted from the new receiver's start and so
    // opens again.
    makeReceiver();
    receiver->setOffboardHandler([] { return true; });
    time.advance(std::chrono::seconds(3));
    // A count other than 0, so that the reset by the offboard can be seen.
    receiver->config.changeCount = 4;
    const std::uint32_t session = receiver->config.sessionId;
    const std::uint32_t sequence = receiver->config.sequenceNumber;
    // A successful offboard sends no reply either, so the result looks like a refusal. The flag
    // and the mode below tell the two apart.
    EXPECT_FALSE(toManager(manager.command({wipe})));
    EXPECT_TRUE(receiver->offboardRequested);
    EXPECT_EQ(receiver->config.securityMode, SecurityMode::Offboarded);
    EXPECT_EQ(receiver->config.changeCount, 0);
    EXPECT_EQ(receiver->config.sessionId, session) << "session and sequence survive an offboard";
    EXPECT_EQ(receiver->config.sequenceNumber, sequence);
    // Once offboarded, the node no longer answers polls from its former manager.
    EXPECT_TRUE(toPoll(manager.pollNode()).empty());

    auto open = standard_config();
    open.securityMode = SecurityMode::Open;
    makeReceiver(open);
    receiver->setOffboardHandler([] { return true; });
    time.advance(std::chrono::seconds(3));
    // The manager has to use the receiver's mode, or the packet would be dropped for the mismatch
    // and the test would not reach the offboard rule.
    manager.mode = SecurityMode::Open;
    EXPECT_FALSE(toManager(manager.command({wipe})));
    EXPECT_FALSE(receiver->offboardRequested);
}

TEST_F(NodeManagerMessages, RebootIsAcknowledgedThenHandedToTheOwner) {
    // The first byte selects the kind of reboot and the letters after it must match. 0xFE is a
    // warm reboot; 0xFD, tried below, is refused.
    const ManagerCommandTlv warm{TID_RT_REBOOT, {0xFE, 'B', 'O', 'O', 'T'}};
    EXPECT_FALSE(toManager(manager.command({warm}))) << "no hook, no acknowledgement";

    std::vector<RebootKind> reboots;
    receiver->setRebootHandler([&](RebootKind kind) {
        reboots.push_back(kind);
        return true;
    });
    EXPECT_FALSE(toManager(manager.command({{TID_RT_REBOOT, {0xFD, 'B', 'O', 'O', 'T'}}})));
    const auto result = toManager(manager.command({warm}));
    ASSERT_TRUE(result);
    // The receiver just notes the kind in the result. Its owner sends the reply first and then
    // calls performReboot(), which runs the handler; the other way round the manager would get no
    // acknowledgement.
    EXPECT_EQ(result->reboot, RebootKind::WarmReboot);
    EXPECT_TRUE(reboots.empty()) << "only after the reply went out";
    EXPECT_TRUE(tlv(parsed(*result)[0], TID_SET_REPLY));
    EXPECT_TRUE(receiver->performReboot(*result->reboot));
    EXPECT_EQ(reboots, std::vector<RebootKind>{RebootKind::WarmReboot});

    // With a handler set, the reboot TID is also listed among the supported ones.
    const auto supported = toManager(manager.query({TID_RT_SUPPORTED_TIDS}));
    const auto tids = parse_tid_rt_supported_tids(*tlv(parsed(*supported)[0], TID_RT_SUPPORTED_TIDS));
    EXPECT_NE(std::find(tids->begin(), tids->end(), TID_RT_REBOOT), tids->end());
}

TEST_F(NodeManagerMessages, RefusedPacketsRaiseEventsAtMostOncePerSecond) {
    // One packet, sent again and again: the first time it is accepted, after that its sequence
    // number is a replay.
    const auto query = manager.query({TID_RT_DEVICE_LABEL});
    ASSERT_TRUE(toManager(query));
    EXPECT_FALSE(toManager(query));
    EXPECT_FALSE(toManager(query));
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_REPLAYED_SEQUENCE), 2u);
    EXPECT_EQ(events.size(), 1u) << "one packet per code and second";
    // The packet carries the count at the moment it was sent. The second replay came later and is
    // counted without a packet of its own.
    EXPECT_EQ(events[0].second.count, 1u);
    time.advance(std::chrono::seconds(1));
    EXPECT_FALSE(toManager(query));
    ASSERT_EQ(events.size(), 2u);
    // The next report covers the suppressed one too: three replays counted, two packets sent.
    EXPECT_EQ(events[1].second.count, 3u);

    TestManager forger;
    forger.local = role_key(KeyRole::ManagerLocal, &MANAGER_TUID);  // a key derived for another node
    EXPECT_FALSE(toManager(forger.query({TID_RT_DEVICE_LABEL})));
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_HMAC_FAILURE), 1u);

    // A malformed packet never enters the replay tracker.
    auto bad = manager.command({{TID_RT_IDENTIFY, {9}}});
    EXPECT_FALSE(toManager(bad));
    // This works because the refused packet left its number unused; had it been recorded, the
    // valid command would count as a replay.
    --manager.sequence;  // the same sequence number again, now valid
    ASSERT_TRUE(toManager(manager.command({{TID_RT_IDENTIFY, {1}}})));

    const std::uint32_t counted = receiver->securityEventCount(SECURITY_EVENT_REPLAYED_SEQUENCE);
    receiver->securityEventObserver = [&](std::uint16_t, IPv4) {};
    EXPECT_FALSE(toManager(query));
    EXPECT_EQ(receiver->securityEventCount(SECURITY_EVENT_REPLAYED_SEQUENCE), counted + 1);
    // Two replay reports and one HMAC failure. The HMAC report went out in the same second as the
    // second replay report because the limit is kept for each code.
    EXPECT_EQ(events.size(), 3u) << "an observer takes the event instead of a packet";
}

}  // namespace
}  // namespace signet

/*
 * Tests how a ProtocolManager sends SETs to a discovered node and how the node's replies reach the
 * records. The fixtures drive the manager through a fake socket and a manual clock: a packet is
 * delivered, a tick processes it, and the tests read the sent datagrams, the recorded completions
 * or the device records. One group follows a SET through refusal, resends, confirmation, address
 * verification and cancellation. The other feeds replies of a node with two endpoints and checks
 * that their values stay apart, that repeats are not announced as changes, and that a confirmed
 * value is stored before its completion runs.
 */
#include "ProtocolManagerTestSupport.h"

namespace signet::test {
namespace {

// A discovered node and what became of the SETs sent to it.
// A static IPv4 SET to 10.0.0.<host>/24, gateway 10.0.0.1.
std::vector<ManagerCommandTlv> staticReaddress(std::uint8_t host) {
    // The mode goes along with the address because an address without a mode is refused.
    // Confirming this SET makes the manager poll the new address; host 50 gives 10.0.0.50.
    return {{TID_NW_IPV4_MODE, {0}},
            {TID_NW_IPV4_ADDRESS, {10, 0, 0, host}},
            {TID_NW_IPV4_NETMASK, {255, 255, 255, 0}},
            {TID_NW_IPV4_GATEWAY, {10, 0, 0, 1}}};
}

// Holds one discovered node and the completions of the SETs sent to it. Its discover() and reply()
// end in a tick, so their effect is there when they return.
class ProtocolManagerSetTest : public ProtocolManagerTest {
protected:
    void SetUp() override {
        ProtocolManagerTest::SetUp();
        pm.tick();
        discover();
    }
    // Besides finding the node, this counts as a sign of life and runs a pass, so tests also call
    // it to keep the node online and to let a due resend go out. The address argument lets the
    // node appear elsewhere.
    void discover(IPv4 from = PM_NODE_ADDRESS) {
        socket.deliver(node.make([&](PacketBuffer& b) { node.pollReply(b); }).datagram, from);
        pm.tick();
        ASSERT_TRUE(pm.service()->manager().findDiscoveredNode(node.tuid));
    }
    // The reported values arrive as a view, so they are copied into the outcome for checks made
    // after the completion has returned.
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
        // The list covers the whole history, so callers take its last entry or compare its size.
        // It looks at the manager group alone, which leaves out the verification polls to a node's
        // new address although they carry SET ids. An id that has wrapped to 1 is below the limit
        // and would be missed.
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
    // sendManagerSet sends the first copy at once, so time 0 is entered by hand and the loop
    // records only the resends.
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
    // One send and five resends 9 s apart, the last at 5 * 9 = 45 s. That one also gets its full 9
    // s, hence the failure at 54 s.
    EXPECT_EQ(sendTimes, (std::vector<std::int64_t>{0, 9000, 18000, 27000, 36000, 45000}));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].text, "Sig-Net SET was not confirmed after five retransmissions");
    EXPECT_EQ((outcomes[0].at - start) / 1000, 54000);
    const auto ids = setSends();
    // Each resend takes the next id instead of repeating the old one, so a reply tells which copy
    // it answers.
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
    // Exactly one resend interval, so the pass inside discover() sends the second copy under a new
    // id.
    time.advance(9s);
    discover();  // keeps it online; the pass resends
    ASSERT_EQ(setSends().size(), 2u);
    const std::uint16_t latest = setSends().back();
    // The resend has replaced the id of the first copy, so this reply is ignored and the SET stays
    // open for the next one.
    reply(first);
    EXPECT_TRUE(outcomes.empty()) << "an earlier send's id";
    reply(latest);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].text, "Sig-Net SET confirmed");
}

TEST_F(ProtocolManagerSetTest, ConfirmationCarriesWhatTheReplyHoldsForTheWrittenTids) {
    ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed, record()));
    // Shorter than the "New" that was written, so the test can tell the node's value from the
    // requested one. The model name below was not part of the SET and must be left out of the
    // report.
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
    // 0 is skipped: after 0xFFFF comes 1, and 0 itself also leads to 1. Ids after the wrap start
    // low, not at 0x4001 again.
    for (const Step& s : {Step{0x4000, 0x4001}, Step{0xFFFE, 0xFFFF}, Step{0xFFFF, 1}, Step{0, 1}})
        EXPECT_EQ(ProtocolManager::nextMessageId(s.current), s.next) << s.current;

    // A SET sent with the last id before the wrap is resent with 1, and the reply to 1 confirms it.
    pm.setLastSetMessageId(0xFFFE);
    // setSends() keeps only ids above 0x4000 and would lose the resend with id 1, so here the SETs
    // are picked by the TID they carry.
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
    // The confirmation starts the verification, and the first poll to the new address leaves in
    // the same pass.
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
        // The loop covers 30 s. Five polls 3 s apart take 12 s, so the rest shows that no sixth
        // follows.
        time.advance(100ms);
        // Every 2 s the node answers from its old address, which keeps it online but does not
        // count as an answer to the verification.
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
    // The answer moves the next poll. Counted from the first poll it would be due at 3 s; with the
    // answer heard at 1 s, it is due at 1 + 3 = 4 s. At 3.9 s there is still none, at 4.0 s it
    // goes out and ends the verification.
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

// Unlike in the tests that keep the node alive with replies, nothing is delivered after the
// confirmation, so only the running verification can hold the state at online.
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
        // Up to 10 s more, without looking at the state, until the verification ends. The limit
        // keeps one that never ends from hanging the test.
        time.advance(100ms);
        pm.tick();
    }
    ASSERT_EQ(pm.ipv4VerificationCount(), 0u);
    // One more pass, a little later, lets the time-out be applied now that no verification holds
    // it back.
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
        // Put straight into the table instead of through the intake, so that the flags are exactly
        // those set here.
        other.service()->manager().nodeTable().ingestNode(untrusted);
        EXPECT_EQ(other.sendManagerSet(untrusted.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                       record()),
                  mode == SecurityMode::Open);
        DiscoveredNode offboarded = untrusted;
        // The copy needs its own TUID. In open mode the first node now has a SET pending, and a
        // second one to it would be refused for that reason and not for the offboarding.
        offboarded.tuid = hex_array<6>("7ff7000000c4");
        offboarded.offboarded = true;
        other.service()->manager().nodeTable().ingestNode(offboarded);
        EXPECT_FALSE(other.sendManagerSet(offboarded.tuid, 0, label,
                                          UnauthenticatedLevelProtocolConfirmation::NotConfirmed, record()));
    }
}

// A pending SET that is given up must not vanish silently: its completion runs with a failure
// whose text names the cause.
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
        // The causes pile up on the same manager, so each round first puts it back to work: active
        // again, a tick to have a service, the node moved to the scope now configured (the second
        // cause changes it to "stage"), and the node discovered anew.
        pm.setMode(ProtocolMode::Active);
        pm.tick();
        node.scope = pm.configuredScopes().front();
        discover();
        ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, label, UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                      record()));
        // No tick follows: the completion must have run by the time the call returns.
        c.cause(pm);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].ok);
        EXPECT_EQ(outcomes[0].text, c.text);
        EXPECT_EQ(pm.pendingSetCount(), 0u);
    }
}

// A node of two endpoints heard through the intake: endpoint 1 patched to universe 1, labelled
// "Stage L" and carrying RDM; endpoint 2 unpatched, without a label or RDM.
class ProtocolManagerTwoEndpointTest : public ProtocolManagerTest {
protected:
    void SetUp() override {
        ProtocolManagerTest::SetUp();
        pm.setUnifiedDeviceManager(&unified);
        // Unchanged updates are dropped, so an empty list means that no reply reported a change.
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
            // 0xFFFF marks a query whose URI names no endpoint, so that it shows up in the
            // comparison instead of being skipped.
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
    // Endpoint 2 sent no label: the name is made from its number and not taken from endpoint 1 or
    // the node.
    EXPECT_EQ(port2->getName(), "Endpoint 2");
    EXPECT_EQ(port2->getUniverse(), 2);
    // Both endpoint replies came after the root's and must not have overwritten its label.
    const auto stage = pm.service()->manager().findDiscoveredNode(node.tuid);
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->deviceLabel, "Two Port") << "root values stay the node's";

    // Only the endpoint that carries RDM is asked for its TOD, also after its next cycle.
    endpoint1();
    endpoint2();
    // Still one query in total: the second reply of endpoint 1 does not cause another, and
    // endpoint 2 is not asked.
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
        // Sets the label back for the second round, in which it would otherwise already be the new
        // one.
        root();  // "Two Port"
        UnifiedDevice* device = unified.findDeviceByIp(PM_NODE_ADDRESS);
        ASSERT_NE(device, nullptr);
        const auto* record = dynamic_cast<const signet::DeviceInfo*>(device->getDeviceInfo(UnifiedDevice::SIGNET));
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->deviceLabel, "Two Port");
        // Still empty if the completion never ran, so the comparisons at the end fail in that case
        // too.
        std::optional<std::string> atCompletion, inTable;
        ASSERT_TRUE(pm.sendManagerSet(node.tuid, 0, {{TID_RT_DEVICE_LABEL, renamed}},
                                      UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                      [&](bool ok, const std::string&, std::span<const ManagerCommandTlv>) {
                                          EXPECT_TRUE(ok);
                                          // The values are taken inside the completion and not
                                          // after the tick; otherwise a record updated later in
                                          // the same pass would go unnoticed.
                                          atCompletion = record->deviceLabel;
                                          inTable = pm.service()->manager().findDiscoveredNode(node.tuid)->deviceLabel;
                                      }));
        // The loop keeps the last match, as the second round finds the SET of the first one in the
        // history too.
        std::uint16_t setId = 0;
        for (const auto& sent : socket.sentTo(PM_MANAGER_GROUP))
            if (const auto parsed = parse_packet(sent.data); parsed && parsed->messageId > 0x4000) setId = parsed->messageId;
        ASSERT_NE(setId, 0);
        socket.deliver(node.make(
                               [&](PacketBuffer& b) {
                                   // Without the label in the reply, the records must take the
                                   // value that was written, since the node confirmed it.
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
        // Taken after the clock moved, so only a last-seen time set by the reply below can reach
        // it; the earlier replies are at least 3 s older.
        const std::int64_t before = time.getMonotonicTimeInMicroseconds();
        updates.clear();
        fromRoot ? root() : endpoint1();
        EXPECT_TRUE(updates.empty());
        EXPECT_GE(info->lastSeen, before);
        EXPECT_EQ(info->state, NODE_STATE_ONLINE);
    }
}

}  // namespace
}  // namespace signet::test

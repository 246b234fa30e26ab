// The LLRP responder of a simulated device over recording sockets: start-up paths, groups, links, modes.
#include <gtest/gtest.h>

#include "LlrpTestSupport.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/LlrpResponderManager.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "llrp/layers/ProbeRequestLayer.h"
#include "net/NXSocketManager.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

struct Responder {
    Responder(UdpSocketFactory& factory, const RdmUid& uid, uint8_t seed) : sockets(factory, 0), responder(sockets) {
        LlrpLocalDeviceInfo& local = responder.getLocalDevice();
        local.uid = uid;
        local.cid = cid(seed);
        local.componentType = kComponentTypeNonRdmnet;
        responder.setResponderEnabled(true);
    }
    // Bindings a refresh dropped are closed on a closer thread: wait for it before looking at sockets.
    void settle() {
        for (InterfaceAwareUdpSocket* socket : sockets.interfaceAwareSockets()) socket->waitForDroppedBindings();
    }
    NXSocketManager sockets;
    LlrpResponderManager responder;
};

Bytes probe(uint32_t transaction = 1) {
    return toBytes(buildProbeRequest(cid(200), transaction, {}, RdmUid(0xFFFF, 0xFFFFFFFF), 0).span());
}

std::vector<IPv4> groupsOn(const FakeSocketFactory& factory, NXNetworkLinkInterface* link) {
    std::vector<IPv4> groups;
    for (FakeUdpSocket* socket : factory.sockets())
        if (socket->isOpen())
            for (const auto& membership : socket->memberships())
                if (membership.link == link) groups.push_back(membership.group);
    return groups;
}

// Probe replies sent, with the link they left on.
std::vector<std::pair<RdmUid, NXNetworkLinkInterface*>> replies(const FakeSocketFactory& factory) {
    std::vector<std::pair<RdmUid, NXNetworkLinkInterface*>> result;
    for (const auto& sent : factory.allSent()) {
        if (sent.to != kResponseGroup) continue;
        const auto reply = parseProbeReply(*LlrpLayer::over(sent.bytes));
        if (reply) result.emplace_back(reply->uid, sent.link);
    }
    return result;
}

TEST(LlrpResponderStart, EachSwitchThatIsOffKeepsThePortClosed) {
    FakeLinkManager links;
    links.addLink("10.0.1.10");
    FakeSocketFactory factory;
    CapturedLog log(NXLogging::LogLevel::info);

    Responder off(factory, RdmUid(0x1234, 1), 1);
    off.responder.setEnabled(false);
    off.responder.init();
    EXPECT_TRUE(log.contains("LLRP is disabled"));

    Responder silent(factory, RdmUid(0x1234, 2), 2);
    silent.responder.setResponderEnabled(false);
    silent.responder.init();
    EXPECT_TRUE(log.contains("LLRP responder is disabled"));

    Responder disabled(factory, RdmUid(0x1234, 3), 3);
    disabled.responder.setMode(ProtocolMode::Disabled);
    disabled.responder.init();

    EXPECT_FALSE(off.responder.hasSocket());
    EXPECT_FALSE(silent.responder.hasSocket());
    EXPECT_FALSE(disabled.responder.hasSocket());
    EXPECT_TRUE(factory.sockets().empty());
}

TEST(LlrpResponderStart, WithoutALinkManagerThePortIsClosedAgain) {
    FakeSocketFactory factory;
    CapturedLog log;
    Responder r(factory, RdmUid(0x1234, 1), 1);
    r.responder.init();
    EXPECT_FALSE(r.responder.hasSocket());
    EXPECT_EQ(r.sockets.socketForPort(kLlrpPort), nullptr);
    EXPECT_TRUE(log.contains("LLRP responder could not start because no network link manager is available"));
}

TEST(LlrpResponderStart, APortThatCannotBeOpenedIsReported) {
    FakeLinkManager links;
    links.addLink("10.0.1.10");
    FakeSocketFactory factory;
    CapturedLog log;
    Responder r(factory, RdmUid(0x1234, 1), 1);
    ASSERT_NE(r.sockets.openUdpSocket(kLlrpPort), nullptr);  // someone else in this socket manager has it
    r.responder.init();
    EXPECT_FALSE(r.responder.hasSocket());
    const std::string line = log.find("LLRP responder could not open its network port");
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find("\"port\":\"5569\""), std::string::npos) << line;
}

TEST(LlrpResponder, OnItsFixedLinkItJoinsTheRequestGroupAndAnswersThere) {
    FakeLinkManager links;
    NXNetworkLinkInterface* own = links.addLink("10.0.1.10");
    NXNetworkLinkInterface* other = links.addLink("10.0.2.10");
    FakeSocketFactory factory;
    CapturedLog log(NXLogging::LogLevel::info);
    Responder r(factory, RdmUid(0x1234, 1), 1);
    r.responder.setFixedLink(own);
    r.responder.init();
    EXPECT_TRUE(log.contains("LLRP is enabled (responder)"));
    EXPECT_EQ(groupsOn(factory, own), (std::vector<IPv4>{kRequestGroup}));
    EXPECT_TRUE(groupsOn(factory, other).empty());

    factory.deliver(from("10.0.1.1", own), probe());
    EXPECT_EQ(replies(factory), (std::vector<std::pair<RdmUid, NXNetworkLinkInterface*>>{{RdmUid(0x1234, 1), own}}));
}

TEST(LlrpResponder, WithoutAFixedLinkItJoinsAndAnswersOnEveryUsableLink) {
    FakeLinkManager links;
    NXNetworkLinkInterface* a = links.addLink("10.0.1.10");
    NXNetworkLinkInterface* b = links.addLink("10.0.2.10");
    links.addLink("255.255.255.255");
    FakeSocketFactory factory;
    Responder r(factory, RdmUid(0x1234, 1), 1);
    r.responder.init();
    EXPECT_EQ(groupsOn(factory, a), (std::vector<IPv4>{kRequestGroup}));
    EXPECT_EQ(groupsOn(factory, b), (std::vector<IPv4>{kRequestGroup}));
    EXPECT_EQ(r.responder.joinedLinkAddresses(), (std::vector<IPv4>{ip("10.0.1.10"), ip("10.0.2.10")}));

    factory.deliver(from("10.0.1.1", a), probe());
    const auto sent = replies(factory);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, a);
    EXPECT_EQ(sent[1].second, b);

    // A probe reply reaching the device is not for it.
    factory.clearSent();
    factory.deliver(from("10.0.1.1", a), toBytes(buildProbeReply(cid(9), cid(1), 0, ProbeReply{RdmUid(1, 1), {}, 0}).span()));
    EXPECT_TRUE(factory.allSent().empty());
}

TEST(LlrpResponder, ManyRespondersShareThePortAndAnswerOnlyForThemselves) {
    FakeLinkManager links;
    NXNetworkLinkInterface* link = links.addLink("10.0.1.10");
    FakeSocketFactory factory;
    std::vector<std::unique_ptr<Responder>> responders;
    for (uint32_t i = 1; i <= 3; ++i) {
        responders.push_back(std::make_unique<Responder>(factory, RdmUid(0x1234, i), uint8_t(i)));
        responders.back()->responder.setFixedLink(link);
        responders.back()->responder.init();
        ASSERT_TRUE(responders.back()->responder.hasSocket()) << i;
    }
    const RdmUid only(0x1234, 2);
    const Bytes narrow = toBytes(buildProbeRequest(cid(200), 1, only, only, 0).span());
    factory.deliver(from("10.0.1.1", link), narrow);
    EXPECT_EQ(replies(factory), (std::vector<std::pair<RdmUid, NXNetworkLinkInterface*>>{{only, link}}));
}

TEST(LlrpResponder, DisabledClosesThePortAndActiveOpensItAgain) {
    FakeLinkManager links;
    NXNetworkLinkInterface* link = links.addLink("10.0.1.10");
    FakeSocketFactory factory;
    Responder r(factory, RdmUid(0x1234, 1), 1);
    r.responder.init();
    r.responder.setMode(ProtocolMode::Disabled);
    EXPECT_FALSE(r.responder.hasSocket());
    EXPECT_EQ(r.sockets.socketForPort(kLlrpPort), nullptr);
    r.responder.receivedPacket(from("10.0.1.1", link), probe());
    EXPECT_TRUE(factory.allSent().empty());

    r.responder.setMode(ProtocolMode::Passive);
    EXPECT_TRUE(r.responder.hasSocket());
    factory.deliver(from("10.0.1.1", link), probe());
    EXPECT_EQ(replies(factory).size(), 1u);
}

TEST(LlrpResponder, ALinkThatChangesItsAddressIsJoinedAgainOnTheNextTick) {
    FakeLinkManager links;
    NXNetworkLinkInterface* link = links.addLink("10.0.1.10");
    FakeSocketFactory factory;
    Responder r(factory, RdmUid(0x1234, 1), 1);
    r.responder.setFixedLink(link);
    r.responder.init();
    link->setIpAddress(ip("10.0.1.11"));
    r.responder.tick();
    r.settle();
    EXPECT_EQ(r.responder.joinedLinkAddresses(), (std::vector<IPv4>{ip("10.0.1.11")}));
    EXPECT_EQ(groupsOn(factory, link).size(), 2u);
    r.responder.tick();
    EXPECT_EQ(groupsOn(factory, link).size(), 2u);
}

}  // namespace

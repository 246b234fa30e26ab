// Where the scheduler sends: the bound link, every usable link, or once unbound when there is none.
#include <gtest/gtest.h>

#include "LlrpTestSupport.h"
#include "llrp/LlrpScheduler.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

const Bytes kDatagram(83, 0x42);

struct Sockets {
    Sockets() { socket.open(kLlrpPort); }
    FakeUdpSocket socket;
    LlrpScheduler scheduler;
};

TEST(LlrpScheduler, WithoutASocketNothingIsSent) {
    LlrpScheduler scheduler;
    scheduler.sendResponse(kDatagram.data(), uint16_t(kDatagram.size()));
    scheduler.sendNow(from("10.0.0.1"), kDatagram.data(), uint16_t(kDatagram.size()));
    EXPECT_FALSE(scheduler.hasSocket());
}

TEST(LlrpScheduler, ABoundLinkIsTheOnlyLinkUsed) {
    FakeLinkManager links;
    NXNetworkLinkInterface* own = links.addLink("10.0.1.10");
    links.addLink("10.0.2.10");
    Sockets s;
    s.scheduler.setSocket(&s.socket, own);
    s.scheduler.sendResponse(kDatagram.data(), uint16_t(kDatagram.size()));
    const auto sent = s.socket.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kResponseGroup);
    EXPECT_EQ(sent[0].port, kLlrpPort);
    EXPECT_EQ(sent[0].link, own);
    EXPECT_EQ(sent[0].bytes, kDatagram);
}

TEST(LlrpScheduler, UnboundItSendsOnEveryUsableLinkOrOnceWithoutALink) {
    Sockets s;
    s.scheduler.setSocket(&s.socket, nullptr);
    s.scheduler.sendRequest(kDatagram.data(), uint16_t(kDatagram.size()));  // no link manager at all
    ASSERT_EQ(s.socket.sent().size(), 1u);
    EXPECT_EQ(s.socket.sent()[0].link, nullptr);
    EXPECT_EQ(s.socket.sent()[0].to, kRequestGroup);

    FakeLinkManager links;
    links.addLink("0.0.0.0");
    s.socket.clearSent();
    s.scheduler.sendRequest(kDatagram.data(), uint16_t(kDatagram.size()));  // no usable link
    ASSERT_EQ(s.socket.sent().size(), 1u);
    EXPECT_EQ(s.socket.sent()[0].link, nullptr);

    NXNetworkLinkInterface* a = links.addLink("10.0.1.10");
    NXNetworkLinkInterface* b = links.addLink("10.0.2.10");
    s.socket.clearSent();
    s.scheduler.sendRequest(kDatagram.data(), uint16_t(kDatagram.size()));
    const auto sent = s.socket.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].link, a);
    EXPECT_EQ(sent[1].link, b);
}

TEST(LlrpScheduler, SendNowAnswersTheSourceAddress) {
    Sockets s;
    s.scheduler.setSocket(&s.socket, nullptr);
    s.scheduler.sendNow(from("10.0.0.77"), kDatagram.data(), uint16_t(kDatagram.size()));
    ASSERT_EQ(s.socket.sent().size(), 1u);
    EXPECT_EQ(s.socket.sent()[0].to, ip("10.0.0.77"));
    EXPECT_EQ(s.socket.sent()[0].port, kLlrpPort);
}

TEST(LlrpScheduler, AKeptSenderSendsNothingOnceTheSocketIsGone) {
    Sockets s;
    s.scheduler.setSocket(&s.socket, nullptr);
    const auto send = s.scheduler.responseSender();
    send(kDatagram);
    EXPECT_EQ(s.socket.sent().size(), 1u);
    s.scheduler.setSocket(nullptr, nullptr);
    send(kDatagram);
    EXPECT_EQ(s.socket.sent().size(), 1u);
}

}  // namespace

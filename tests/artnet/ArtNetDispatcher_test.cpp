// Dispatch by opcode: the length rules, the padding of short polls and replies, the link filter, and
// every opcode truncated at every length.
#include <gtest/gtest.h>

#include <random>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetDispatcher.h"
#include "artnet/ArtNetHandler.h"

using namespace artnettest;

namespace {

class RecordingHandler : public ArtNetHandler {
public:
    using ArtNetHandler::ArtNetHandler;
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&, const ArtNetConnectionInfo&,
                ArtNetScheduler&) override {
        packets.emplace_back(packet.begin(), packet.end());
    }
    std::vector<std::vector<uint8_t>> packets;
};

class DispatcherTest : public ::testing::Test {
protected:
    void dispatch(const std::vector<uint8_t>& bytes) {
        ArtNetConnectionInfo info;
        info.sourceIp = ip("10.0.0.5");
        info.destinationIp = ip("10.0.0.20");
        dispatcher.handleBuffer(bytes, info);
    }

    NXManualSystemTime time{0, 1};
    ArtNetDeviceInfoManager deviceInfo;
    ArtNetScheduler scheduler{time, nullptr};
    RecordingHandler pollReply{artnet::OpPollReply};
    RecordingHandler rdm{artnet::OpRdm};
    RecordingHandler poll{artnet::OpPoll};
    RecordingHandler address{artnet::OpAddress, 107, 200};
    std::array<ArtNetHandlerMap::Entry, 5> table{{{artnet::OpAddress, &address},
                                                  {artnet::OpPollReply, &pollReply},
                                                  {artnet::OpRdm, &rdm},
                                                  {artnet::OpPoll, &poll},
                                                  {artnet::OpDmx, nullptr}}};
    ArtNetDispatcher<5> dispatcher{ArtNetHandlerMap(table.data(), table.size()), deviceInfo, scheduler};
};

TEST_F(DispatcherTest, ShortDatagramsAndUnknownOpcodes) {
    CapturedLog log;
    dispatch(datagram(0x9700, 9));
    EXPECT_TRUE(log.lines().empty());
    dispatch(datagram(0x9700, 10));
    EXPECT_EQ(countContaining(log.lines(),
                              "ArtNetDispatcher::handle: OpCode not found for src=10.0.0.5 dst=10.0.0.20 opCode=38656 "
                              "(0x00 97)"),
              1u);
    dispatch(datagram(artnet::OpDmx, 30));  // listed without handler
    EXPECT_EQ(countContaining(log.lines(), "opCode=20480 (0x00 50)"), 1u);
    dispatch(datagram(artnet::OpDiagData, 40));  // other nodes' diagnostics: silent
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(DispatcherTest, HandlerLengthLimitsAndCounters) {
    dispatch(datagram(artnet::OpAddress, 106));
    dispatch(datagram(artnet::OpAddress, 107));
    dispatch(datagram(artnet::OpAddress, 201));
    ASSERT_EQ(address.packets.size(), 1u);
    EXPECT_EQ(address.packetCount.load(), 3u);
    EXPECT_EQ(address.packetCountSinceReset.load(), 3u);
    EXPECT_EQ(address.name(), "6000");
}

TEST_F(DispatcherTest, ArtRdmNeedsItsWholeMessage) {
    CapturedLog log;
    dispatch(datagram(artnet::OpRdm, 25));
    EXPECT_EQ(countContaining(log.lines(), "Truncated ArtRdm from src=10.0.0.5 len=25 expected>=26"), 1u);
    auto short60 = datagram(artnet::OpRdm, 60);
    short60[25] = 40;
    dispatch(short60);
    EXPECT_EQ(countContaining(log.lines(), "Truncated ArtRdm from src=10.0.0.5 len=60 expected>=65"), 1u);
    EXPECT_TRUE(rdm.packets.empty());

    auto whole = datagram(artnet::OpRdm, 65);
    whole[25] = 40;
    dispatch(whole);
    ASSERT_EQ(rdm.packets.size(), 1u);
    EXPECT_EQ(rdm.packets[0].size(), 65u);
}

TEST_F(DispatcherTest, ShortPollReplyIsHandledZeroPadded) {
    CapturedLog log;
    dispatch(datagram(artnet::OpPollReply, 200, 0xAB));
    EXPECT_EQ(countContaining(log.lines(), "Truncated ArtPollReply from src=10.0.0.5 len=200 expected>=239"), 1u);
    ASSERT_EQ(pollReply.packets.size(), 1u);
    const auto& packet = pollReply.packets[0];
    ASSERT_EQ(packet.size(), 239u);
    EXPECT_EQ(packet[199], 0xAB);
    for (size_t i = 200; i < 239; ++i) EXPECT_EQ(packet[i], 0) << i;
}

TEST_F(DispatcherTest, ShortPollIsHandledZeroPadded) {
    CapturedLog log;
    auto ola = datagram(artnet::OpPoll, 14);  // Art-Net 3: ID, OpCode, ProtVer, TalkToMe, Priority
    ola[12] = 0x02;
    dispatch(ola);
    ASSERT_EQ(poll.packets.size(), 1u);
    EXPECT_EQ(poll.packets[0].size(), 22u);
    EXPECT_EQ(poll.packets[0][12], 0x02);
    EXPECT_EQ(poll.packets[0][21], 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DispatcherTest, RegisteredInstanceIsClearedWithItsDispatcher) {
    {
        ArtNetDispatcher<5> other{ArtNetHandlerMap(table.data(), table.size()), deviceInfo, scheduler};
        other.registerInstance();
        dispatcher.unregisterInstance();  // not the registered one: no effect
        EXPECT_EQ(ArtNetDispatcher<5>::instance(), &other);
    }
    EXPECT_EQ(ArtNetDispatcher<5>::instance(), nullptr);
}

class LinkFilterTest : public NodeFixture {};

TEST_F(LinkFilterTest, DatagramsFromOutsideTheEnabledLinksAreDropped) {
    FakeLinkManager links;
    auto* enabled = links.addLink("10.0.0.20", "255.255.255.0");
    auto* disabled = links.addLink("10.7.0.20", "255.255.255.0", false);
    const auto poll = wire(ArtPollMembers());

    socket->deliver(poll, ip("10.0.0.5"), ip("10.0.0.255"));  // no link recorded, source in an enabled subnet
    socket->deliver(poll, ip("10.9.0.5"), ip("10.0.0.255"));  // no link recorded, source elsewhere
    socket->deliver(poll, ip("10.7.0.5"), ip("10.7.0.255"), disabled);
    socket->deliver(poll, ip("10.9.0.6"), ip("10.0.0.255"), enabled);
    EXPECT_EQ(node.pollHandler.packetCount.load(), 2u);
}

TEST_F(LinkFilterTest, EveryOpcodeTruncatedAtEveryLengthIsHandledSafely) {
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeInput(0x0002), 2);
    node.todGateway.addStaticDevice(1, RdmUid(0x7FF7, 1));
    const uint16_t opCodes[] = {artnet::OpPoll,       artnet::OpPollReply,   artnet::OpDiagData, artnet::OpDmx,
                                artnet::OpSync,       artnet::OpAddress,     artnet::OpInput,    artnet::OpTodRequest,
                                artnet::OpTodData,    artnet::OpTodControl,  artnet::OpRdm,      artnet::OpIpProg,
                                artnet::OpIpProgReply};
    std::mt19937 random(8);
    for (uint16_t opCode : opCodes) {
        for (size_t length = 0; length <= 600; ++length) {
            for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x5A)}) {
                auto bytes = datagram(opCode, length, fill);
                if (fill == 0x5A)
                    for (size_t i = 10; i < length; ++i) bytes[i] = uint8_t(random());
                socket->deliver(bytes, ip("10.0.0.5"));
            }
        }
        // Keep the send queue from filling up so that the answer paths run too.
        advanceAndTick(std::chrono::seconds(1));
    }
    SUCCEED();
}

}  // namespace

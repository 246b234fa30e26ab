// The node side: its TOD in ArtTodData blocks, the protocol mode, and RDM responders behind its ports.
#include <gtest/gtest.h>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetNodeRdmResponders.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"

using namespace artnettest;
using namespace std::chrono_literals;

namespace {

// One sent ArtTodData datagram in decoded form, with the address it went to, so that tests compare
// plain values and not byte offsets.
struct TodPacket {
    uint8_t bindIndex, net, address, blockCount, uidCount;
    uint16_t uidTotal;
    std::vector<RdmUid> uids;
    IPv4 destination;
};

// Adds the TOD traffic to the node fixture: a request comes in through the fake socket, and the
// answers are read back from what that socket has sent.
class NodeTest : public NodeFixture {
protected:
    // Decodes the ArtTodData packets sent so far, in sending order. Nothing is cleared, so a
    // second call returns the earlier packets too.
    std::vector<TodPacket> sentTod() {
        std::vector<TodPacket> packets;
        for (const auto& sent : socket->sentWithOpCode(artnet::OpTodData)) {
            EXPECT_TRUE(ArtTodDataView::isValid(sent.data));
            const ArtTodDataView view(sent.data);
            // A header of 28 bytes and six bytes for each UID, two for the manufacturer and four
            // for the device. A full block of 85 is therefore 28 + 510 = 538 bytes.
            EXPECT_EQ(sent.data.size(), 28u + 6u * view.uidCount());
            TodPacket packet{view.bindIndex(), view.net(), view.address(), view.blockCount(), view.uidCount(),
                             view.uidTotal(), {}, sent.ip};
            for (size_t i = 0; i < view.uidCount(); ++i) packet.uids.push_back(view.uid(i));
            packets.push_back(packet);
        }
        return packets;
    }
    void requestTod(const char* source = "10.0.0.5") {
        receiveRecord(ArtTodRequestMembers(0, std::vector<uint8_t>{0x01}), source);
        // The answer is queued in the scheduler; without the tick nothing would reach the socket.
        node.tick();
    }
};

TEST_F(NodeTest, AnswersATodRequestWithOnePacketPerPage) {
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0002), 2);
    node.todGateway.addStaticDevice(1, RdmUid(0x7FF7, 1));
    node.todGateway.addStaticDevice(2, RdmUid(0x7FF7, 2));
    // The request names address 0x01 only, yet page 2 at address 0x02 answers as well: the TOD
    // goes out for each page that has a port.
    requestTod();
    const auto packets = sentTod();
    ASSERT_EQ(packets.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Bind index, address and the device part of the UID were chosen equal, so a single loop
        // index shows that a page reports its own device and not its neighbour's.
        EXPECT_EQ(packets[i].bindIndex, i + 1);
        EXPECT_EQ(packets[i].address, i + 1);
        EXPECT_EQ(packets[i].uidTotal, 1);
        EXPECT_EQ(packets[i].blockCount, 0);
        EXPECT_EQ(packets[i].uidCount, 1);
        EXPECT_EQ(packets[i].uids, std::vector<RdmUid>{RdmUid(0x7FF7, uint32_t(i + 1))});
        EXPECT_EQ(packets[i].destination, ip("10.0.0.5"));
    }
}

TEST_F(NodeTest, TodGoesOutInBlocksOf85) {
    struct Case {
        size_t uids;
        std::vector<uint8_t> counts;
    };
    // An empty TOD still takes one packet with no UIDs. 85 and 170 fill their blocks exactly and
    // must not be followed by an empty one; 171 needs a third block for the last UID.
    for (const Case& c : {Case{0, {0}}, Case{85, {85}}, Case{170, {85, 85}}, Case{171, {85, 85, 1}}}) {
        // Each case gets a node of its own, so neither devices nor sent packets carry over from
        // the case before. What the node refers to is declared ahead of it and outlives it.
        NXManualSystemTime clock{0, 1};
        FakeSocketFactory sockFactory;
        NXSocketManager socketManager{sockFactory, NXSocketManager::kRawSocketMode};
        ArtNetDeviceInfoManager info{nodeInfo()};
        ArtNetNodeManager fresh{info, clock, socketManager};
        fresh.init();
        info.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0123), 1);
        for (size_t i = 0; i < c.uids; ++i) fresh.todGateway.addStaticDevice(1, RdmUid(0x7FF7, uint32_t(i + 1)));
        fresh.todGateway.sendTodData(ip("10.0.0.5"));
        fresh.tick();
        const auto sent = sockFactory.last()->sentWithOpCode(artnet::OpTodData);
        ASSERT_EQ(sent.size(), c.counts.size()) << c.uids;
        // Runs on across the blocks, so a UID lost, repeated or reordered at a block boundary is
        // noticed. With 171 UIDs, block 2 has to begin with number 171.
        uint32_t next = 1;
        for (size_t block = 0; block < sent.size(); ++block) {
            const ArtTodDataView view(sent[block].data);
            EXPECT_EQ(view.blockCount(), block);
            EXPECT_EQ(view.uidCount(), c.counts[block]);
            // Each block repeats the size of the whole TOD; uidCount covers just the block itself.
            EXPECT_EQ(view.uidTotal(), c.uids);
            EXPECT_EQ(view.net(), 1);
            EXPECT_EQ(view.address(), 0x23);
            for (size_t i = 0; i < view.uidCount(); ++i) EXPECT_EQ(view.uid(i), RdmUid(0x7FF7, next++));
        }
    }
}

TEST_F(NodeTest, PagesWithoutPortsGetNoTod) {
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    // Inserted straight into the page map under bind index 3, which gives a page without a port.
    deviceInfo.getLocalDevice().pollReplies.insert(3, ArtPollReplyMembers());
    requestTod();
    const auto packets = sentTod();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].bindIndex, 1);
    // No device was added behind page 1, but a page with a port answers all the same, with an
    // empty TOD.
    EXPECT_EQ(packets[0].uidTotal, 0);
}

TEST_F(NodeTest, TodControlOfAnyKindIsAnsweredWithTheTod) {
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    node.todGateway.addStaticDevice(1, RdmUid(0x7FF7, 9));
    // Flush and incremental discovery have no separate effect here: either command is answered by
    // sending the TOD, hence two packets.
    receiveRecord(ArtTodControlMembers(0, ArtTodControlCommand::AtcFlush, 0x01));
    receiveRecord(ArtTodControlMembers(0, ArtTodControlCommand::AtcIncOn, 0x01));
    node.tick();
    EXPECT_EQ(sentTod().size(), 2u);
    EXPECT_EQ(node.todGateway.requesters().size(), 1u);  // the same controller twice
}

TEST_F(NodeTest, RequestersAreCapped) {
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    for (int i = 0; i < 30; ++i) {
        const std::string source = "10.0.1." + std::to_string(i + 1);
        receiveRecord(ArtTodRequestMembers(0, std::vector<uint8_t>{0x01}), source.c_str());
        node.tick();
    }
    EXPECT_EQ(node.todGateway.requesters().size(), ArtTodOutputGatewayBase::kMaxRequesters);
    // Each of the 30 sources is new, and the oldest are dropped first: with .11 at the front, .1
    // to .10 are gone and 20 remain.
    EXPECT_EQ(node.todGateway.requesters().front(), ip("10.0.1.11"));
}

TEST_F(NodeTest, QueueFullDropsTodWithAWarning) {
    CapturedLog log;
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    const auto blocker = wire(ArtSyncMembers());
    // The send time lies so far ahead that these packets stay in the queue. Once all hundred are
    // accepted there is no room left, and the TOD packet that follows is refused.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(node.getScheduler().addPacketAt(uint64_t(1) << 40, blocker, ip("10.0.0.5"), nullptr, false));
    node.todGateway.sendTodData(ip("10.0.0.5"));
    EXPECT_EQ(countContaining(log.lines(), "ArtTodController: Scheduler queue full, dropping TOD response to 10.0.0.5"), 1u);
}

TEST_F(NodeTest, AnswersAnArtNet3PollAfterTheSpreadDelay) {
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    auto poll = datagram(artnet::OpPoll, 14);
    // Bytes 10 and 11 hold the protocol version, high byte first, and byte 12 the TalkToMe flags.
    poll[11] = 14;
    poll[12] = 0x02;
    receive(poll, "10.0.0.9");
    // At 99 ms no reply may be out yet; after 99 + 501 = 600 ms it must be. The delay is spread
    // within that window, so an exact time is not tested.
    advanceAndTick(99ms);
    EXPECT_TRUE(socket->sentWithOpCode(artnet::OpPollReply).empty());
    advanceAndTick(501ms);
    const auto replies = socket->sentWithOpCode(artnet::OpPollReply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].ip, ip("10.0.0.9"));
    EXPECT_EQ(replies[0].data.size(), 239u);
    ArtPollReplyMembers reply;
    // The packet type stores its wire bytes directly, so the copied datagram can be read through
    // its accessors.
    std::copy(replies[0].data.begin(), replies[0].data.end(), reply.bytes.begin());
    EXPECT_EQ(reply.bindIndex(), 1);
    EXPECT_EQ(reply.ipAddress(), ip("10.0.0.20"));
    EXPECT_EQ(reply.shortName(), "Test node");
    // Other nodes' replies are ignored without a word.
    CapturedLog log;
    // The node's own reply is played back as if another node had sent it, so its content is well
    // formed.
    receive(replies[0].data, "10.0.0.30");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(NodeTest, DisabledModeClosesThePortAndDropsDatagrams) {
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    // The template argument is part of the type, so it has to equal the number of the node's
    // handlers for instance() to refer to the same dispatcher.
    EXPECT_EQ(ArtNetDispatcher<9>::instance(), &node.getDispatcher());
    FakeUdpSocket* first = socket;
    node.setMode(ProtocolMode::Disabled);
    EXPECT_FALSE(first->isOpen());
    EXPECT_EQ(sockets.socketForPort(artnet::kPort), nullptr);
    EXPECT_EQ(node.socket(), nullptr);
    const uint32_t polls = node.pollHandler.packetCount.load();
    ArtNetConnectionInfo info;
    info.sourceIp = ip("10.0.0.5");
    const auto poll = wire(ArtPollMembers());
    // Goes round the closed socket, as a datagram already on its way would: the node itself has to
    // refuse it, uncounted, while it is disabled.
    node.instanceReceivedPacket(info, poll);
    EXPECT_EQ(node.pollHandler.packetCount.load(), polls);

    node.setMode(ProtocolMode::Active);
    // Enabling the node again opens a new socket and does not reopen the closed one, so the
    // pointer has to be fetched from the factory again.
    FakeUdpSocket* second = factory.last();
    ASSERT_NE(second, first);
    EXPECT_TRUE(second->isOpen());
    second->deliver(poll, ip("10.0.0.5"));
    EXPECT_EQ(node.pollHandler.packetCount.load(), polls + 1);
    node.setMode(ProtocolMode::Passive);  // still open
    EXPECT_EQ(sockets.socketForPort(artnet::kPort), second);
}

// A node whose description hands ArtRdm to responders, as a simulated device wires it.
class ResponderNodeManager : public ArtNetDeviceInfoManager {
public:
    using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;
    // Called for a received ArtRdm with the RDM message it carried. The responders queue their
    // answers in the scheduler, so without one the command is dropped.
    void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress universe,
                            NXNetworkLinkInterface* link) override {
        if (getScheduler()) responders.handleRdmCommand(rdm, source, universe, link, getLocalDevice(), *getScheduler());
    }
    ArtNetNodeRdmResponders responders;
};

// A node with two RDM responders, one behind each page. Each has its own store and controller
// stack, with UID 0x7FF7:1 on Port-Address 0x0123 and 0x7FF7:2 on 0x0124. Requests come in through
// the fake socket and pass the whole path to the responder and back.
class RdmNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint32_t n = 1; n <= 2; ++n) {
            auto store = std::make_unique<RdmDeviceInfoManager>();
            store->getLocalDevice().uid = RdmUid(0x7FF7, n);
            store->getLocalDevice().deviceLabel = makeRdmLabel("Responder " + std::to_string(n));
            // The stack is built on the store object itself. Moving the unique_ptr into the vector
            // afterwards does not move that object, so the reference stays valid, also when the
            // vector grows.
            stacks.push_back(std::make_unique<RdmControllerManager>(*store, time));
            stores.push_back(std::move(store));
        }
        info.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0123), 1);
        info.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0124), 2);
        // The first argument is the bind index of the port the responder sits behind. Handing over
        // the TOD controller also enters its UID in the node's TOD.
        info.responders.addResponder(1, *stacks[0], &node.getTodController());
        info.responders.addResponder(2, *stacks[1], &node.getTodController());
        node.pollHandler.controllerMonitor = &controllers;
        node.init();
        socket = factory.last();
    }
    // Sends a GET request from controller 0x4F4C:1 with transaction number 7 and ticks once, so
    // that an answer is on the socket when this returns.
    void request(RdmUid destination, ArtNetUniverseAddress universe, rdm::RDMParameterID pid = rdm::RDMParameterID::DEVICE_LABEL) {
        std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
        const auto message = rdm::writeRequest(buffer, {destination, RdmUid(0x4F4C, 1), 7, 0,
                                                        rdm::RDMCommandClass::GET_COMMAND, pid, {}});
        ASSERT_FALSE(message.empty());
        // ArtRdm carries the message without its start code, so the first byte is left out.
        const ArtRdmMembers packet(universe, std::span<const uint8_t>(message).subspan(1));
        ASSERT_TRUE(packet.isValid());
        socket->deliver(wire(packet), ip("10.0.0.5"));
        node.tick();
    }

    NXManualSystemTime time{0, 1};
    FakeSocketFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    // Stores, stacks, the description with its responders and the node are destroyed in reverse
    // order, so nothing outlives the object it refers to.
    std::vector<std::unique_ptr<RdmDeviceInfoManager>> stores;
    std::vector<std::unique_ptr<RdmControllerManager>> stacks;
    ResponderNodeManager info{ArtNetDeviceInfo::makeLocal()};
    ArtNetNodeManager node{info, time, sockets};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{}; }};
    FakeUdpSocket* socket = nullptr;
};

TEST_F(RdmNodeTest, ResponderBehindThePortAnswersInArtRdm) {
    // Both UIDs are in the TOD without any discovery having been requested.
    EXPECT_EQ(node.todGateway.tod().size(), 2u);
    request(RdmUid(0x7FF7, 2), artnet::universeAddressOfPort(0x0124));
    const auto replies = socket->sentWithOpCode(artnet::OpRdm);
    ASSERT_EQ(replies.size(), 1u);
    const auto& reply = replies[0];
    EXPECT_EQ(reply.ip, ip("10.0.0.5"));
    ASSERT_GE(reply.data.size(), 26u);
    EXPECT_EQ(reply.data[21], 1);     // Net
    EXPECT_EQ(reply.data[23], 0x24);  // Address
    // The same rule as for received ArtRdm: 25 plus the RDM length, which counts the start code
    // that is not sent.
    EXPECT_EQ(reply.data.size(), 25u + reply.data[25]);
    // The RDM reply with its start code put back: a valid GET_COMMAND_RESPONSE carrying the label.
    std::vector<uint8_t> message{rdm::kStartCode};
    message.insert(message.end(), reply.data.begin() + 24, reply.data.end());
    ASSERT_EQ(rdm::checkMessage(message), rdm::kValid);
    const auto* members = RdmPacketMembers::over(message.data());
    // The answer swaps the two UIDs of the request and repeats its transaction number, which lets
    // the controller match them.
    EXPECT_EQ(members->getSource(), RdmUid(0x7FF7, 2));
    EXPECT_EQ(members->getDestination(), RdmUid(0x4F4C, 1));
    EXPECT_EQ(members->transactionNumber, 7);
    // The stores differ in their labels, so this shows that the stack behind the second page
    // answered.
    EXPECT_EQ(std::string(members->data().begin(), members->data().end()), "Responder 2");
}

TEST_F(RdmNodeTest, OtherUniversesUidsAndBroadcastsAreNotAnswered) {
    request(RdmUid(0x7FF7, 2), artnet::universeAddressOfPort(0x0123));  // responder 2 is behind 0x0124
    // This UID is behind none of the ports.
    request(RdmUid(0x7FF7, 3), artnet::universeAddressOfPort(0x0123));
    // RDM allows no answer to a GET sent to a broadcast UID, neither to all devices nor, as in the
    // next request, to all of one manufacturer.
    request(RdmUid(0xFFFF, 0xFFFFFFFF), artnet::universeAddressOfPort(0x0123));
    request(RdmUid(0x7FF7, 0xFFFFFFFF), artnet::universeAddressOfPort(0x0124));
    EXPECT_TRUE(socket->sentWithOpCode(artnet::OpRdm).empty());
    // A request that does reach its responder is answered even though the parameter is unknown. It
    // also shows that the silence before came from the addressing and not from a broken path.
    request(RdmUid(0x7FF7, 1), artnet::universeAddressOfPort(0x0123), rdm::RDMParameterID(0x7FEE));
    EXPECT_EQ(socket->sentWithOpCode(artnet::OpRdm).size(), 1u);  // NACK UNKNOWN_PID
}

}  // namespace

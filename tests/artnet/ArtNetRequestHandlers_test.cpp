// The request handlers: ArtPoll, ArtAddress, ArtIpProg, ArtRdm, the TOD handlers.
#include <gtest/gtest.h>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/IStatisticsReporter.h"

using namespace artnettest;
using namespace std::chrono_literals;

namespace {

// Records the hooks it is asked; accepts everything, applies port addresses, keeps DHCP on when told.
class RecordingManager : public ArtNetDeviceInfoManager {
public:
    using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;

    bool dhcpChangeRequest(bool on) override {
        calls.push_back(on ? "dhcp on" : "dhcp off");
        if (!keepDhcp) getLocalDevice().dhcpEnabled = on;
        return true;
    }
    bool networkIpChangeRequest(IPv4 address) override {
        calls.push_back("ip " + address.toString());
        return true;
    }
    bool networkMaskChangeRequest(IPv4 mask) override {
        calls.push_back("mask " + mask.toString());
        return true;
    }
    bool gatewayIpAddressChangeRequest(IPv4 gateway) override {
        calls.push_back("gateway " + gateway.toString());
        return true;
    }
    bool networkAddressResetToDefaultRequest() override {
        calls.push_back("reset");
        return true;
    }
    void networkProgrammingRequestFinished() override { calls.push_back("finished"); }
    bool portAddressChangeRequest(uint8_t bindIndex, uint8_t port, bool output, ArtNetPortAddress address) override {
        calls.push_back("port " + std::to_string(bindIndex) + "/" + std::to_string(port) + (output ? " out " : " in ") +
                        std::to_string(address));
        return true;
    }
    void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress universe,
                            NXNetworkLinkInterface*) override {
        rdmCalls.push_back({std::vector<uint8_t>(rdm.begin(), rdm.end()), source, universe});
    }

    struct RdmCall {
        std::vector<uint8_t> rdm;
        IPv4 source;
        ArtNetUniverseAddress universe;
    };
    std::vector<std::string> calls;
    std::vector<RdmCall> rdmCalls;
    bool keepDhcp = false;
};

class RecordingTodController : public ArtTodController {
public:
    void receivedTodRequest(IPv4 source, uint8_t net, std::span<const uint8_t> addresses) override {
        requests.push_back({source, net, std::vector<uint8_t>(addresses.begin(), addresses.end())});
    }
    void receivedTodControl(IPv4 source, ArtTodControlCommand command, uint8_t net, uint8_t address) override {
        controls.push_back({source, uint8_t(command), net, address});
    }
    void receivedTodData(IPv4 source, NXNetworkLinkInterface*, const ArtTodDataView& packet) override {
        std::vector<RdmUid> uids;
        for (size_t i = 0; i < packet.uidCount(); ++i) uids.push_back(packet.uid(i));
        data.push_back({source, uids});
    }
    struct Request {
        IPv4 source;
        uint8_t net;
        std::vector<uint8_t> addresses;
    };
    struct Control {
        IPv4 source;
        uint8_t command, net, address;
    };
    struct Data {
        IPv4 source;
        std::vector<RdmUid> uids;
    };
    std::vector<Request> requests;
    std::vector<Control> controls;
    std::vector<Data> data;
};

class HandlerTest : public ::testing::Test {
protected:
    static ArtNetDeviceInfo info() {
        ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
        info.networkIp = ip("10.0.0.20");
        info.networkBroadcastIp = ip("10.0.0.255");
        info.networkMask = ip("255.255.255.0");
        info.macAddress = MacAddress(0x02, 0, 0, 0, 0, 0x20);
        return info;
    }
    ArtNetConnectionInfo from(const char* source) {
        ArtNetConnectionInfo connection;
        connection.sourceIp = ip(source);
        connection.destinationIp = ip("10.0.0.20");
        return connection;
    }
    template <class Handler, class T>
    void send(Handler& handler, const T& record, const char* source = "10.0.0.5") {
        const auto bytes = wire(record);
        handler.handle(bytes, manager, from(source), scheduler);
    }
    std::vector<ArtNetScheduler::QueuedPacket> queued(uint16_t opCode) {
        std::vector<ArtNetScheduler::QueuedPacket> result;
        for (const auto& packet : scheduler.snapshotQueue())
            if (packet.opCode == opCode) result.push_back(packet);
        return result;
    }

    NXManualSystemTime time{0, 5'000'000};
    RecordingManager manager{info()};
    ArtNetScheduler scheduler{time, nullptr};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{ip("10.0.0.20")}; }};
};

TEST_F(HandlerTest, PollIsAnsweredWithOneReplyPerPageWithinTheSpreadWindow) {
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(1), 1);
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(2), 2);
    ArtPollHandler handler(true);
    handler.controllerMonitor = &controllers;
    send(handler, ArtPollMembers());
    const auto replies = queued(artnet::OpPollReply);
    ASSERT_EQ(replies.size(), 2u);
    for (const auto& reply : replies) {
        EXPECT_GE(reply.due, 5'000'000u + 100'000u);
        EXPECT_LE(reply.due, 5'000'000u + 599'000u);
        EXPECT_EQ(reply.destination, ip("10.0.0.5"));
        EXPECT_EQ(reply.length, 239);
    }
    EXPECT_TRUE(controllers.isKnownArtNetController(ip("10.0.0.5"), 20s));
}

TEST_F(HandlerTest, ControllerRoleDoesNotAnswerItsOwnPolls) {
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(1), 1);
    ArtPollHandler handler(false);
    handler.controllerMonitor = &controllers;
    send(handler, ArtPollMembers(), "10.0.0.20");
    send(handler, ArtPollMembers(), "127.0.0.1");
    EXPECT_TRUE(queued(artnet::OpPollReply).empty());
    send(handler, ArtPollMembers(), "10.0.0.5");
    EXPECT_EQ(queued(artnet::OpPollReply).size(), 1u);
}

TEST_F(HandlerTest, TargetedPollIsAnsweredOnlyByNodesInRange) {
    ArtPollMembers poll(artnet::kPollFlagTargeted, 0, 0);
    poll.setTargetRange(0x0010, 0x0011);
    // An output-only port at 0x0012 has SwIn 0, i.e. an unused input "at" 0x0010: it must not count.
    for (const auto& [address, answered] : {std::pair{0x0011, true}, std::pair{0x0012, false}}) {
        RecordingManager node(info());
        node.getLocalDevice().addPort(ArtNetPort::makeOutput(ArtNetPortAddress(address)), 1);
        ArtNetScheduler queue(time, nullptr);
        ArtPollHandler handler(true);
        handler.controllerMonitor = &controllers;
        const auto bytes = wire(poll);
        handler.handle(bytes, node, from("10.0.0.5"), queue);
        EXPECT_EQ(queue.queuedCount(), answered ? 1u : 0u) << address;
    }
}

TEST_F(HandlerTest, DiagnosticsGoToBroadcastOrToThePoller) {
    ArtPollHandler handler(true);
    handler.controllerMonitor = &controllers;
    send(handler, ArtPollMembers(artnet::kPollFlagDiagnostics, 0x40, 0));  // node without pages
    send(handler, ArtPollMembers(artnet::kPollFlagDiagnostics | artnet::kPollFlagDiagnosticsUnicast, 0x40, 0));
    const auto diag = queued(artnet::OpDiagData);
    ASSERT_EQ(diag.size(), 2u);
    std::set<uint32_t> destinations{diag[0].destination.value, diag[1].destination.value};
    EXPECT_EQ(destinations, (std::set<uint32_t>{ip("10.0.0.255").value, ip("10.0.0.5").value}));
    EXPECT_EQ(diag[0].length, 530);
    EXPECT_TRUE(queued(artnet::OpPollReply).empty());
}

TEST_F(HandlerTest, AddressForAMissingPageIsIgnoredAndBindIndexZeroIsTheNodesOwn) {
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(1), 1);
    ArtAddressHandler handler;
    ArtAddressMembers address;
    address.setBindIndex(5);
    address.setLongName("Renamed");
    send(handler, address);
    EXPECT_EQ(scheduler.queuedCount(), 0u);
    EXPECT_EQ(manager.getLocalDevice().longNameText(), "");

    address.setBindIndex(0);
    address.setSwOutByteChangeRequested(0, true);
    address.setSwOutByte(0, 7);
    send(handler, address);
    EXPECT_EQ(manager.getLocalDevice().longNameText(), "Renamed");
    EXPECT_EQ(manager.calls, std::vector<std::string>{"port 1/0 out 7"});
    const auto replies = queued(artnet::OpPollReply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].due, 5'000'010u);
}

// The switch bytes of ArtAddress: bit 7 programs the field, 0x00 resets it to the physical switch (0 on
// these nodes), 0x7F or any other value without bit 7 leaves it. Page 1: Net 3, Sub 5, outputs 852-855.
TEST_F(HandlerTest, AddressSwitchBytesProgramResetOrKeep) {
    ArtPollReplyMembers page;
    page.setBindIndex(1);
    page.setNumPorts(4);
    page.setNetSwitch(3);
    page.setSubSwitch(5);
    for (int i = 0; i < 4; ++i) page.setPortType(i, 0x80), page.setSwOut(i, uint8_t(4 + i));
    struct Case {
        const char* name;
        std::vector<std::pair<size_t, uint8_t>> bytes;  // offset, value over the no-change packet
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"nothing programmed, a long name", {{32, 'X'}}, {}},
        {"SwOut[1] programmed", {{101, 0x8C}}, {"port 1/1 out 860"}},
        {"every SwOut reset", {{100, 0}, {101, 0}, {102, 0}, {103, 0}},
         {"port 1/0 out 848", "port 1/1 out 848", "port 1/2 out 848", "port 1/3 out 848"}},
        {"NetSwitch reset", {{12, 0}}, {"port 1/0 out 84", "port 1/1 out 85", "port 1/2 out 86", "port 1/3 out 87"}},
        {"SubSwitch programmed to its value", {{104, 0x85}}, {}},
        {"a value without bit 7 is no change", {{102, 0x12}, {12, 0x05}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager.getLocalDevice().processPollReply(page);
        manager.calls.clear();
        ArtAddressHandler handler;
        ArtAddressMembers address;
        address.setBindIndex(1);
        for (const auto& [offset, value] : c.bytes) address.bytes[offset] = value;
        send(handler, address);
        EXPECT_EQ(manager.calls, c.calls);
    }
}

TEST_F(HandlerTest, AddressNamesReplaceUnprintableCharacters) {
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(1), 1);
    ArtAddressHandler handler;
    ArtAddressMembers address;
    address.setBindIndex(1);
    address.setLongName("Stage\tleft\x01");
    address.setPortName("SL\xC3\xA9");
    send(handler, address);
    EXPECT_EQ(manager.getLocalDevice().longNameText(), "Stage left ");
    EXPECT_EQ(manager.getLocalDevice().shortNameText(), "SL  ");
}

// Each bind index has its own ShortName: a PortName lands on the page its BindIndex names (0 is the
// node's own page) and no other page's name changes.
TEST_F(HandlerTest, PortNameLandsOnThePageItsBindIndexNames) {
    struct Case {
        uint8_t bindIndex;
        const char* page1;
        const char* page2;
    };
    for (const Case& c : {Case{0, "New", "Old2"}, Case{1, "New", "Old2"}, Case{2, "Old1", "New"}}) {
        SCOPED_TRACE("bind index " + std::to_string(c.bindIndex));
        RecordingManager node{info()};
        node.getLocalDevice().setShortNameText("Old1");
        node.getLocalDevice().addPort(ArtNetPort::makeOutput(1), 1);
        node.getLocalDevice().addPort(ArtNetPort::makeOutput(2), 2);
        const char old2[18] = "Old2";
        node.getLocalDevice().findPage(2)->setShortName(old2);
        ArtAddressHandler handler;
        ArtAddressMembers address;
        address.setBindIndex(c.bindIndex);
        address.setPortName("New");
        const auto bytes = wire(address);
        handler.handle(bytes, node, from("10.0.0.5"), scheduler);
        std::vector<ArtPollReplyMembers> replies(2);
        ASSERT_EQ(node.createPollReplies(replies), 2u);
        EXPECT_EQ(replies[0].bindIndex(), 1);
        EXPECT_EQ(replies[0].shortName(), c.page1);
        EXPECT_EQ(replies[1].bindIndex(), 2);
        EXPECT_EQ(replies[1].shortName(), c.page2);
    }
}

TEST_F(HandlerTest, NetSwitchChangeReaddressesEveryPortWhoseAddressChanges) {
    ArtNetPort both = ArtNetPort::makeOutput(0x0013);
    both.setCanInput(true);
    both.addressIn = 4;
    manager.getLocalDevice().addPort(both, 1);
    ArtAddressMembers address;
    address.setNetSwitchChangeRequested(true);
    address.setNetSwitchValue(2);
    const ArtPollReplyMembers page = *manager.getLocalDevice().findPage(1);  // the handler works on a copy
    ArtAddressHandler::applyPortAddresses(address, page, 1, manager);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"port 1/0 in 532", "port 1/0 out 531"}));
}

TEST_F(HandlerTest, AddressCommands) {
    CapturedLog log;
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(1), 1);
    ArtAddressHandler::handleCommand(0x04, manager);
    EXPECT_EQ(manager.getLocalDevice().status1 >> 6, uint8_t(IndicatorState::Locate));
    ArtAddressHandler::handleCommand(0x06, manager);
    EXPECT_TRUE(manager.getLocalDevice().debugging);
    ArtAddressHandler::handleCommand(0x0B, manager);
    EXPECT_EQ(manager.getLocalDevice().status3 >> 6, uint8_t(FailsafeState::Scene));

    const auto before = *manager.getLocalDevice().findPage(1);
    ArtAddressHandler::handleCommand(0x12, manager);  // port 2 does not exist
    EXPECT_TRUE(log.lines().empty());
    ArtAddressHandler::handleCommand(0x10, manager);  // refused by the port record: nothing stored
    EXPECT_EQ(*manager.getLocalDevice().findPage(1), before);

    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(2), 2);
    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(3), 3);
    ArtAddressHandler::handleCommand(0x22, manager);
    EXPECT_EQ(countContaining(log.lines(), "ArtAddress Port Command not handled: 34"), 1u);
    ArtAddressHandler::handleCommand(0x0E, manager);
    EXPECT_EQ(countContaining(log.lines(), "ArtAddress Command not handled: 14"), 1u);
}

TEST_F(HandlerTest, IpProgQueryAnswersWithTheCurrentSettings) {
    ArtIpProgHandler handler;
    send(handler, ArtIpProgMembers());
    EXPECT_TRUE(manager.calls.empty());
    const auto replies = queued(artnet::OpIpProgReply);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].destination, ip("10.0.0.5"));
    EXPECT_EQ(replies[0].length, 34);
}

TEST_F(HandlerTest, IpProgProgramsThroughTheHooksInOrder) {
    ArtIpProgHandler handler;
    ArtIpProgMembers program;
    program.setCommand(0x80 | 0x10 | 0x08 | 0x04 | 0x02);
    program.setProgIp(ip("10.0.0.99"));
    program.setProgSm(ip("255.255.0.0"));
    program.setProgDg(ip("10.0.0.1"));
    send(handler, program);
    EXPECT_EQ(manager.calls,
              (std::vector<std::string>{"reset", "gateway 10.0.0.1", "ip 10.0.0.99", "mask 255.255.0.0", "finished"}));

    manager.calls.clear();
    manager.getLocalDevice().dhcpEnabled = true;
    manager.keepDhcp = true;
    program.setCommand(0x86);
    send(handler, program);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"dhcp off", "finished"}));

    manager.calls.clear();
    program.setCommand(0xC6);  // DHCP on: the other bits are ignored
    send(handler, program);
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"dhcp on", "finished"}));
    EXPECT_EQ(queued(artnet::OpIpProgReply).size(), 3u);

    const auto shortPacket = datagram(artnet::OpIpProg, 29);
    manager.calls.clear();
    handler.handle(shortPacket, manager, from("10.0.0.5"), scheduler);
    EXPECT_TRUE(manager.calls.empty());
}

TEST_F(HandlerTest, RdmRequestReachesTheDeviceInformation) {
    class Counter : public IStatisticsReporter {
    public:
        void recordDetectionSent(std::string_view) override {}
        void recordDetectionReceived(std::string_view) override {}
        void recordUnicastSent(std::string_view, std::string_view) override {}
        void recordUnicastReceived(std::string_view protocol, std::string_view kind) override {
            received.push_back(std::string(protocol) + ":" + std::string(kind));
        }
        std::vector<std::string> received;
    } counter;
    ArtRdmHandler handler;
    handler.statisticsReporter = &counter;
    auto packet = datagram(artnet::OpRdm, 25 + 22);
    packet[21] = 1;
    packet[23] = 0x23;
    packet[25] = 22;  // too short for an RDM message
    handler.handle(packet, manager, from("10.0.0.5"), scheduler);
    EXPECT_TRUE(manager.rdmCalls.empty());

    packet = datagram(artnet::OpRdm, 25 + 24);
    packet[21] = 1;
    packet[23] = 0x23;
    packet[24] = 0x01;
    packet[25] = 24;
    handler.handle(packet, manager, from("10.0.0.5"), scheduler);
    ASSERT_EQ(manager.rdmCalls.size(), 1u);
    EXPECT_EQ(manager.rdmCalls[0].rdm.size(), 25u);
    EXPECT_EQ(manager.rdmCalls[0].universe, (1u << 24) | (0x23u << 16) | 10u);
    EXPECT_EQ(counter.received, (std::vector<std::string>{"ArtNet:Rdm", "ArtNet:Rdm"}));

    EXPECT_FALSE(ArtRdmHandler::scheduleArtRdm(scheduler, ip("10.0.0.5"), manager.rdmCalls[0].universe, {}));
    ASSERT_TRUE(ArtRdmHandler::scheduleArtRdm(scheduler, ip("10.0.0.5"), manager.rdmCalls[0].universe,
                                              manager.rdmCalls[0].rdm));
    const auto queuedRdm = queued(artnet::OpRdm);
    ASSERT_EQ(queuedRdm.size(), 1u);
    EXPECT_EQ(queuedRdm[0].length, 49);
}

TEST_F(HandlerTest, TodRequestAsksOnceForAnOutputOfTheNode) {
    RecordingTodController tod;
    ArtTodRequestHandler handler(&tod);
    send(handler, ArtTodRequestMembers(0, std::vector<uint8_t>{0x01}));  // node without pages
    EXPECT_TRUE(tod.requests.empty());

    manager.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0123), 1);
    manager.getLocalDevice().addPort(ArtNetPort::makeInput(0x0124), 2);
    send(handler, ArtTodRequestMembers(1, std::vector<uint8_t>{0x24}));  // an input only
    send(handler, ArtTodRequestMembers(0, std::vector<uint8_t>{0x23}));  // another net
    EXPECT_TRUE(tod.requests.empty());
    send(handler, ArtTodRequestMembers(1, std::vector<uint8_t>{0x05, 0x23, 0x23}));
    ASSERT_EQ(tod.requests.size(), 1u);
    EXPECT_EQ(tod.requests[0].addresses, (std::vector<uint8_t>{0x05, 0x23, 0x23}));

    // AdCount beyond the addresses the datagram carries is cut to what arrived.
    auto truncated = datagram(artnet::OpTodRequest, 25);
    truncated[21] = 1;
    truncated[23] = 32;
    truncated[24] = 0x23;
    handler.handle(truncated, manager, from("10.0.0.5"), scheduler);
    ASSERT_EQ(tod.requests.size(), 2u);
    EXPECT_EQ(tod.requests[1].addresses.size(), 1u);
}

TEST_F(HandlerTest, TodControlIsPassedOn) {
    RecordingTodController tod;
    ArtTodControlHandler handler(&tod);
    send(handler, ArtTodControlMembers(3, ArtTodControlCommand::AtcFlush, 0x45));
    ASSERT_EQ(tod.controls.size(), 1u);
    EXPECT_EQ(tod.controls[0].command, 1);
    EXPECT_EQ(tod.controls[0].net, 3);
    EXPECT_EQ(tod.controls[0].address, 0x45);
}

TEST_F(HandlerTest, TodDataAcceptsUpTo200UidsAndIgnoresTrailingBytes) {
    CapturedLog log;
    RecordingTodController tod;
    ArtTodDataHandler handler(&tod);
    const auto info = from("10.0.0.7");
    struct Case {
        size_t length;
        uint8_t uidCount;
        bool accepted;
        const char* warning;
    };
    const Case cases[] = {
        {27, 0, false, "Invalid ArtTodData length from src=10.0.0.7 len=27"},
        {28 + 6 * 86, 86, true, nullptr},
        {1534, 51, true, nullptr},
        {28 + 6 * 200, 200, true, nullptr},
        {28 + 6 * 201, 201, false, "Oversized ArtTodData from src=10.0.0.7 expected=1234 max=1228"},
        {60, 10, false, "Truncated ArtTodData from src=10.0.0.7 len=60 expected>=88"},
    };
    for (const Case& c : cases) {
        auto bytes = datagram(artnet::OpTodData, c.length);
        if (c.length > 27) bytes[27] = c.uidCount;
        EXPECT_EQ(handler.acceptsPacketLength(bytes, info), c.accepted) << c.length;
        if (c.warning) {
            EXPECT_EQ(countContaining(log.lines(), c.warning), 1u) << c.warning;
        }
        if (c.accepted) handler.handle(bytes, manager, info, scheduler);
    }
    ASSERT_EQ(tod.data.size(), 3u);
    EXPECT_EQ(tod.data[1].uids.size(), 51u);
    EXPECT_EQ(tod.data[2].uids.size(), 200u);
}

}  // namespace

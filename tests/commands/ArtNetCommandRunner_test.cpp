// The Art-Net command runner over a real coordinator: refusals before anything is sent, what each
// command sends and reads back, identify mirroring, the IP-change callback.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "CommandTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "catalogue/UIDeviceRegistry.h"
#include "commands/ArtNetCommandRunner.h"
#include "commands/RdmSender.h"
#include "commands/TransportFallbackChain.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "support/NullNetworkManagers.h"
#include "llrp/ResolvedDevice.h"
#include "rest/UIDevice.h"

namespace {

using nlohmann::json;

struct RecordingSender : IArtNetSender {
    std::vector<ArtNetIdentifyParams> identifies;
    std::vector<ArtNetLongNameParams> names;
    std::vector<ArtNetPortUpdateParams> ports;
    std::vector<ArtNetIpAndSubnetParams> ips;
    int dhcp = 0;
    SendResult sendIdentify(const ArtNetIdentifyParams& p) override { identifies.push_back(p); return {}; }
    SendResult sendSetLongName(const ArtNetLongNameParams& p) override { names.push_back(p); return {}; }
    SendResult sendSetShortName(const ArtNetShortNameParams&) override { return {}; }
    SendResult sendSetDmxUniverse(const ArtNetDmxUniverseParams&) override { return {}; }
    SendResult sendSetPortProtocol(const ArtNetPortProtocolParams&) override { return {}; }
    SendResult sendSetPort(const ArtNetPortUpdateParams& p) override { ports.push_back(p); return {}; }
    SendResult sendSetIpAndSubnet(const ArtNetIpAndSubnetParams& p) override { ips.push_back(p); return {}; }
    SendResult sendEnableDhcp(const ArtNetEnableDhcpParams&) override { ++dhcp; return {}; }
};

const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 7);

// Network managers that hand out one remote device manager (the node records).
struct RecordsManagers : NullNetworkManagers {
    ArtNetRemoteDeviceManager* remote = nullptr;
    ArtNetRemoteDeviceManager* artNetRemoteDeviceManager() override { return remote; }
};

class ArtNetRunnerTest : public ::testing::Test, protected commandtest::CoordinatorFixture {
protected:
    ArtNetRunnerTest() {
        node.info.networkIp = kNode;
        node.info.networkMask = IPv4::fromOctets(255, 0, 0, 0);
        node.info.bindIndex = 1;
        node.info.status1 = 0xC0;
        // Two pages of four output ports.
        for (uint8_t page = 1; page <= 2; ++page) {
            ArtPollReplyMembers pageReply = reply(page);
            pageReply.setNumPorts(4);
            for (int i = 0; i < 4; ++i) pageReply.setPortType(i, 0x80);
            node.info.processPollReply(pageReply);
            node.notePortPlaces(pageReply);
        }
        node.info.status1 = 0xC0;
        device.deviceId = "0f8e5a9c-1111-4222-8333-944455556666";
        device.artNetDevice = &node;
    }
    ArtPollReplyMembers reply(uint8_t bindIndex = 1) {
        ArtPollReplyMembers r;
        r.setBindIndex(bindIndex);
        r.setIpAddress(kNode);
        return r;
    }

    ArtNetRemoteDeviceInfo node;
    ResolvedDevice device;
    RecordingSender sender;
    UIDeviceRegistry registry;
    ArtNetCommandRunner runner{sender, coordinator, registry};
};

TEST_F(ArtNetRunnerTest, RefusalsSendNothing) {
    ResolvedDevice noNode;
    noNode.deviceId = device.deviceId;
    const auto code = [](const CommandResult& r) { return std::get<DeviceError>(r.error()).kind; };
    EXPECT_EQ(code(runner.identify(noNode, 1, std::nullopt, {})), DeviceError::Unsupported);
    EXPECT_EQ(code(runner.setLongName(noNode, "x", std::nullopt)), DeviceError::Unsupported);
    EXPECT_EQ(code(runner.setPort(device, 0, std::nullopt, std::nullopt, std::nullopt)), DeviceError::InvalidParameter);
    EXPECT_EQ(code(runner.setPortName(device, 8, "x")), DeviceError::InvalidPort);
    EXPECT_EQ(code(runner.setDmxUniverse(device, 1, 3)), DeviceError::DeviceNotFound);  // registry does not know it
    EXPECT_EQ(code(runner.setDmxUniverse(device, 1, 0x8000)), DeviceError::InvalidParameter);
    // Unusable IP settings.
    EXPECT_EQ(code(runner.setIpAndSubnet(device, IPv4::fromOctets(10, 0, 0, 9), IPv4{}, std::nullopt, std::nullopt, {})),
              DeviceError::InvalidParameter);
    EXPECT_EQ(code(runner.setIpAndSubnet(device, IPv4::fromOctets(10, 255, 255, 255), IPv4::fromOctets(255, 0, 0, 0),
                                         std::nullopt, std::nullopt, {})),
              DeviceError::InvalidParameter);
    EXPECT_TRUE(observer.started.empty());
    EXPECT_TRUE(sender.ips.empty());
}

TEST_F(ArtNetRunnerTest, IdentifyOnReadsStatus1BackAndCallsBackOnce) {
    std::vector<CommandCheckResult> results;
    ASSERT_TRUE(runner.identify(device, 1, "req-1", [&](const CommandCheckResult& r) { results.push_back(r); }));
    ASSERT_EQ(sender.identifies.size(), 1u);
    EXPECT_EQ(sender.identifies[0].identify, 1);
    EXPECT_EQ(sender.identifies[0].currentIndicatorState, 3);
    auto still = reply();
    still.setStatus1(0xC0);
    coordinator.onArtPollReply(still);
    EXPECT_TRUE(results.empty());
    auto locate = reply();
    locate.setStatus1(0x40);
    coordinator.onArtPollReply(locate);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, CommandCheckStatus::Success);
    // No network managers: the device cannot be found again and mirroring is skipped without harm.
}

TEST_F(ArtNetRunnerTest, LongNameCutByTheNodeEndsPartial) {
    const std::string name(70, 'n');
    ASSERT_TRUE(runner.setLongName(device, name, std::nullopt));
    ASSERT_EQ(sender.names.size(), 1u);
    EXPECT_EQ(sender.names[0].longName, name);  // the sender cuts it to the field
    auto r = reply();
    r.setLongName(std::string(63, 'n').c_str());
    coordinator.onArtPollReply(r);
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(observer.completed[0].second.message, "Value was truncated by device");
}

TEST_F(ArtNetRunnerTest, PortOnTheSecondPageGoesToItsBindIndexAndSlot) {
    auto client = std::make_shared<UIDevice>(device.deviceId);
    UIDevice::Port port;
    port.setIndex(5);
    port.setUniverse(1);
    client->setPorts({port});
    registry.addDevice(client);
    ASSERT_TRUE(runner.setDmxUniverse(device, 5, 0x123));
    ASSERT_EQ(sender.ports.size(), 1u);
    EXPECT_EQ(sender.ports[0].bindIndex, 2);
    EXPECT_EQ(sender.ports[0].portIndex, 1);
    auto firstPage = reply(1);
    firstPage.setNetSwitch(0x01);
    firstPage.setSubSwitch(0x02);
    firstPage.setSwOut(1, 0x03);
    for (int i = 0; i < 5; ++i) coordinator.onArtPollReply(firstPage);  // other page: not counted
    EXPECT_TRUE(observer.completed.empty());
    auto secondPage = firstPage;
    secondPage.setBindIndex(2);
    coordinator.onArtPollReply(secondPage);
    ASSERT_EQ(observer.completed.size(), 1u);
    // 0x123 is outside page 2's Net and Sub-Net (0): its other ports went along, and the end says so.
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(observer.completed[0].second.message,
              "The page's ports share one Net and Sub-Net, so its other ports moved too: port 4 (output) from 0 to "
              "288, port 6 (output) from 0 to 288, port 7 (output) from 0 to 288");
}

// A port or long-name write whose verdict is in, whatever it is, has the device's other face read again
// and completes once that read is done, or at the refresh's limit; identify reads nothing.
TEST_F(ArtNetRunnerTest, PortAndNameWritesCompleteAfterTheOtherFaceWasRead) {
    std::vector<std::string> refreshed;
    std::vector<std::function<void()>> done;
    runner.setOtherFaceRefresh([&](const std::string& id, std::function<void()> finished) {
        refreshed.push_back(id);
        done.push_back(std::move(finished));
    });
    ASSERT_TRUE(runner.setPortName(device, 1, "Stage"));
    EXPECT_TRUE(refreshed.empty());
    auto named = reply(1);
    named.setShortName("Stage");
    coordinator.onArtPollReply(named);
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_TRUE(observer.completed.empty()) << "completed before the other face was read";
    coordinator.tick();
    EXPECT_TRUE(observer.completed.empty());
    done[0]();
    coordinator.tick();
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::Success);

    // A refresh that never ends holds the verdict for its limit only.
    ASSERT_TRUE(runner.setPortName(device, 1, "Stage"));
    coordinator.onArtPollReply(named);
    coordinator.tick();
    clocks.advanceMs(ArtNetCommandRunner::kOtherFaceRefreshLimitMs - 1);
    coordinator.tick();
    EXPECT_EQ(observer.completed.size(), 1u);
    clocks.advanceMs(2);
    coordinator.tick();
    ASSERT_EQ(observer.completed.size(), 2u);
    EXPECT_EQ(observer.completed[1].second.status, CommandCheckStatus::Success);

    // A name write that times out still has the other face read (the node may have taken it).
    ASSERT_TRUE(runner.setLongName(device, "Rig", std::nullopt));
    clocks.advanceMs(ArtNetCommandRunner::kTimeoutMs + 1);
    coordinator.tick();
    ASSERT_TRUE(runner.identify(device, 1, std::nullopt, {}));
    clocks.advanceMs(ArtNetCommandRunner::kTimeoutMs + 1);
    coordinator.tick();
    EXPECT_EQ(refreshed, (std::vector<std::string>{device.deviceId, device.deviceId, device.deviceId}));
}

// A write to one port of a page sends "no change" for the rest; the read-back of the whole page decides:
// a port the write did not program that moved (a node that reset it) fails the command. Page 1: Net 3,
// Sub 5, outputs 852-855; page 2 is not judged.
TEST_F(ArtNetRunnerTest, AnotherPortOfThePageThatMovedIsAFailure) {
    ArtPollReplyMembers page = reply(1);
    page.setNumPorts(4);
    page.setNetSwitch(3);
    page.setSubSwitch(5);
    for (int i = 0; i < 4; ++i) page.setPortType(i, 0x80), page.setSwOut(i, uint8_t(4 + i));
    node.info.processPollReply(page);
    auto client = std::make_shared<UIDevice>(device.deviceId);
    UIDevice::Port port;
    port.setIndex(0);
    port.setUniverse(852);
    client->setPorts({port});
    registry.addDevice(client);

    auto readBack = [&](uint8_t net, uint8_t sub, std::array<uint8_t, 4> nibbles, const char* name = "") {
        ArtPollReplyMembers r = page;
        r.setNetSwitch(net);
        r.setSubSwitch(sub);
        for (int i = 0; i < 4; ++i) r.setSwOut(i, nibbles[size_t(i)]);
        // setShortName reads a whole field: the name padded to its size.
        std::array<char, 18> field{};
        std::strncpy(field.data(), name, field.size() - 1);
        r.setShortName(field.data());
        return r;
    };
    struct Case {
        const char* name;
        std::function<bool()> write;
        ArtPollReplyMembers reply;
        CommandCheckStatus status;
        std::string message;
    };
    const Case cases[] = {
        {"universe, the rest kept", [&] { return bool(runner.setDmxUniverse(device, 0, 860)); },
         readBack(3, 5, {12, 5, 6, 7}), CommandCheckStatus::Success, "Update successful"},
        {"universe, the rest reset", [&] { return bool(runner.setDmxUniverse(device, 0, 860)); },
         readBack(3, 5, {12, 0, 0, 0}), CommandCheckStatus::Failure, "Port 1 (output) moved from 853 to 848"},
        {"universe in another net: the rest follow the page's net and sub-net, each named",
         [&] { return bool(runner.setDmxUniverse(device, 0, 0x412)); }, readBack(4, 1, {2, 5, 6, 7}),
         CommandCheckStatus::PartialSuccess,
         "The page's ports share one Net and Sub-Net, so its other ports moved too: port 1 (output) from 853 to "
         "1045, port 2 (output) from 854 to 1046, port 3 (output) from 855 to 1047"},
        {"name, the page reset to universe 0", [&] { return bool(runner.setPortName(device, 2, "Stage Left")); },
         readBack(0, 0, {0, 0, 0, 0}, "Stage Left"), CommandCheckStatus::Failure,
         "Port 0 (output) moved from 852 to 0"},
        {"long name, the node's ports reset", [&] { return bool(runner.setLongName(device, "Rig", std::nullopt)); },
         [&] {
             ArtPollReplyMembers r = readBack(3, 5, {0, 5, 6, 7});
             r.setLongName("Rig");
             return r;
         }(),
         CommandCheckStatus::Failure, "Port 0 (output) moved from 852 to 848"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observer.completed.clear();
        ASSERT_TRUE(c.write());
        coordinator.onArtPollReply(c.reply);
        ASSERT_EQ(observer.completed.size(), 1u);
        EXPECT_EQ(observer.completed[0].second.status, c.status);
        EXPECT_EQ(observer.completed[0].second.message, c.message);
    }
}

// A node of five pages of four ports, page 5 four inputs (PortTypes 0x40) at 864-867 (Net 3, Sub-Net 6):
// a universe written to an input goes to its slot's SwIn and is read back as the input's address; one
// outside the page's Net and Sub-Net moves the page's other inputs too, and the completion names each.
// A page gone silent keeps its ports' places: index 12 is page 4's first port still, and a write to the
// gone page's ports is refused.
TEST_F(ArtNetRunnerTest, InputsOfTheFifthPageAreWrittenThroughSwIn) {
    for (uint8_t bind = 3; bind <= 5; ++bind) {
        ArtPollReplyMembers page = reply(bind);
        page.setNumPorts(4);
        if (bind == 5) page.setNetSwitch(3), page.setSubSwitch(6);
        for (int i = 0; i < 4; ++i) page.setPortType(i, bind == 5 ? 0x40 : 0x80), page.setSwIn(i, uint8_t(i));
        node.info.processPollReply(page);
        node.notePortPlaces(page);
    }
    auto client = std::make_shared<UIDevice>(device.deviceId);
    std::vector<UIDevice::Port> ports;
    for (int i = 0; i < 20; ++i) {
        UIDevice::Port port;
        port.setIndex(i);
        port.setUniverse(i < 16 ? 0 : 864 + (i - 16));
        ports.push_back(port);
    }
    client->setPorts(ports);
    registry.addDevice(client);
    ArtPollReplyMembers inputs = *node.info.findPage(5);
    auto readBack = [&](uint8_t sub, std::array<uint8_t, 4> nibbles) {
        ArtPollReplyMembers r = inputs;
        r.setSubSwitch(sub);
        for (int i = 0; i < 4; ++i) r.setSwIn(i, nibbles[size_t(i)]);
        return r;
    };
    struct Case {
        const char* name;
        uint16_t index;
        uint16_t universe;
        uint8_t slot;
        ArtPollReplyMembers reply;
        CommandCheckStatus status;
        std::string message;
    };
    const Case cases[] = {
        {"inside the page's Net and Sub-Net", 18, 870, 2, readBack(6, {0, 1, 6, 3}), CommandCheckStatus::Success,
         "Update successful"},
        {"outside: the other inputs follow", 16, 900, 0, readBack(8, {4, 1, 2, 3}), CommandCheckStatus::PartialSuccess,
         "The page's ports share one Net and Sub-Net, so its other ports moved too: port 17 (input) from 865 to 897, "
         "port 18 (input) from 866 to 898, port 19 (input) from 867 to 899"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sender.ports.clear();
        observer.completed.clear();
        ASSERT_TRUE(runner.setDmxUniverse(device, c.index, c.universe));
        ASSERT_EQ(sender.ports.size(), 1u);
        EXPECT_EQ(sender.ports[0].bindIndex, 5);
        EXPECT_EQ(sender.ports[0].portIndex, c.slot);
        EXPECT_TRUE(sender.ports[0].input);
        coordinator.onArtPollReply(c.reply);
        ASSERT_EQ(observer.completed.size(), 1u);
        EXPECT_EQ(observer.completed[0].second.status, c.status);
        EXPECT_EQ(observer.completed[0].second.message, c.message);
    }
    const json& moved = observer.completed[0].second.actual.get();
    ASSERT_TRUE(moved.contains("movedPorts"));
    EXPECT_EQ(moved["movedPorts"].size(), 3u);
    EXPECT_EQ(moved["movedPorts"][0], (json{{"index", 17}, {"kind", "input"}, {"previous", 865}, {"universe", 897}}));
    EXPECT_EQ(std::get<DeviceError>(runner.setPort(device, 16, std::nullopt, std::nullopt, true).error()).kind,
              DeviceError::InvalidParameter);  // an input has no output protocol

    // Page 3 goes silent: its places stay.
    node.info.pollReplies.erase(3);
    sender.ports.clear();
    const CommandResult gone = runner.setDmxUniverse(device, 8, 5);
    ASSERT_FALSE(gone);
    EXPECT_EQ(std::get<DeviceError>(gone.error()).kind, DeviceError::PortNotFound);
    ASSERT_TRUE(runner.setDmxUniverse(device, 12, 5));
    ASSERT_EQ(sender.ports.size(), 1u);
    EXPECT_EQ(sender.ports[0].bindIndex, 4);
    EXPECT_EQ(sender.ports[0].portIndex, 0);
    EXPECT_FALSE(sender.ports[0].input);
}

// A node on two live addresses shows the ports of its second address after its own (8 here): a write to
// one of those goes to the second address, to its page and slot, and is read back from there.
TEST_F(ArtNetRunnerTest, PortOfTheSecondAddressGoesToThatAddress) {
    const IPv4 second = IPv4::fromOctets(10, 0, 0, 8);
    RecordsManagers network;
    ArtNetRemoteDeviceManager remote;
    network.remote = &remote;
    auto other = std::make_unique<ArtNetRemoteDeviceInfo>();
    other->info.networkIp = second;
    ArtPollReplyMembers page = reply(3);
    page.setIpAddress(second);
    page.setNumPorts(4);
    for (int i = 0; i < 4; ++i) page.setPortType(i, 0x80), page.setSwOut(i, uint8_t(i));
    other->info.processPollReply(page);
    other->notePortPlaces(page);
    other->info.state = 1;
    node.info.state = 1;
    node.secondAddresses = {second};
    remote.getRemoteDevices().emplace(ArtNetDeviceIdentifier(second), std::move(other));
    device.networkManagers = &network;

    auto client = std::make_shared<UIDevice>(device.deviceId);
    UIDevice::Port port;
    port.setIndex(10);
    port.setUniverse(2);
    client->setPorts({port});
    registry.addDevice(client);
    ASSERT_TRUE(runner.setDmxUniverse(device, 10, 7));
    ASSERT_EQ(sender.ports.size(), 1u);
    EXPECT_EQ(sender.ports[0].targetIp, second);
    EXPECT_EQ(sender.ports[0].bindIndex, 3);
    EXPECT_EQ(sender.ports[0].portIndex, 2);
    coordinator.onArtPollReply(reply(3));  // the first address's: not the answer
    EXPECT_TRUE(observer.completed.empty());
    ArtPollReplyMembers readBack = page;
    readBack.setSwOut(2, 7);
    coordinator.onArtPollReply(readBack);
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::Success);
    const CommandResult past = runner.setPortName(device, 12, "x");  // 8 + 4 ports
    ASSERT_FALSE(past);
    EXPECT_EQ(std::get<DeviceError>(past.error()).kind, DeviceError::InvalidPort);
}

TEST_F(ArtNetRunnerTest, DhcpSuccessCallsTheIpChangeCallbackThenOnComplete) {
    std::vector<std::string> order;
    runner.setOnIpChangeCallback([&](const std::string& id) { order.push_back("ip-change " + id); });
    ASSERT_TRUE(runner.enableDhcp(device, std::nullopt, [&](const CommandCheckResult&) { order.push_back("done"); }));
    EXPECT_EQ(sender.dhcp, 1);
    ArtIpProgReplyMembers r;
    r.bytes[26] = ArtIpProgReplyMembers::kStatusDhcp;
    coordinator.onArtIpProgReply(r, kNode);
    EXPECT_EQ(order, (std::vector<std::string>{"ip-change " + device.deviceId, "done"}));
}

// A node that moves before it answers sends its ArtIpProgReply from the new address: that is the answer.
// A reply from a third address is nobody's.
TEST_F(ArtNetRunnerTest, IpChangeAnsweredFromTheNewAddressSucceeds) {
    const IPv4 moved = IPv4::fromOctets(10, 0, 0, 20);
    ASSERT_TRUE(runner.setIpAndSubnet(device, moved, IPv4::fromOctets(255, 0, 0, 0), std::nullopt, std::nullopt, {}));
    ArtIpProgReplyMembers r;
    const uint8_t values[] = {10, 0, 0, 20, 255, 0, 0, 0};
    std::copy(std::begin(values), std::end(values), r.bytes.begin() + 16);
    coordinator.onArtIpProgReply(r, IPv4::fromOctets(10, 0, 0, 21));
    EXPECT_TRUE(observer.completed.empty());
    coordinator.onArtIpProgReply(r, moved);
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::Success);
}

// A node programmed to a new address that answers from there: the answer moves its record to the new
// address, so its device does not show the old address's ports beside the new one's.
TEST_F(ArtNetRunnerTest, IpChangeAnsweredFromTheNewAddressMovesTheNodesRecord) {
    const IPv4 moved = IPv4::fromOctets(10, 0, 0, 20);
    RecordsManagers network;
    NXManualSystemTime time{0, 1'000'000};
    ArtNetRemoteDeviceManager remote;
    remote.setTimeInterface(&time);
    network.remote = &remote;
    remote.getRemoteDevices().emplace(ArtNetDeviceIdentifier(kNode), std::make_unique<ArtNetRemoteDeviceInfo>());
    device.networkManagers = &network;
    ASSERT_TRUE(runner.setIpAndSubnet(device, moved, IPv4::fromOctets(255, 0, 0, 0), std::nullopt, std::nullopt, {}));
    ASSERT_EQ(sender.ips.size(), 1u);

    ArtIpProgReplyMembers r;
    const uint8_t values[] = {10, 0, 0, 20, 255, 0, 0, 0};
    std::copy(std::begin(values), std::end(values), r.bytes.begin() + 16);
    ArtNetConnectionInfo connection;
    connection.sourceIp = moved;
    remote.handleArtIpProgReply(&r, connection);
    EXPECT_FALSE(remote.remoteDeviceExists(kNode));
    ASSERT_TRUE(remote.remoteDeviceExists(moved));
    EXPECT_EQ(remote.getRemoteDevice(ArtNetDeviceIdentifier(moved))->info.networkMask, IPv4::fromOctets(255, 0, 0, 0));
}

// The IP change in a fall-back chain with a second transport behind it: a node that answered ArtIpProg,
// even with other settings (here another gateway), got the write, so the change ends with what it
// reported and no second transport's write is sent; a node that never answered is tried over the next.
TEST_F(ArtNetRunnerTest, IpChangeAnsweredWithOtherSettingsSendsNoSecondTransportsWrite) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answered with another gateway" : "never answered");
        observer.completed.clear();
        int secondWrites = 0;
        std::vector<TransportAttempt> attempts;
        attempts.push_back({"ARTNET_IPPROG", [&](const RequestId& id, auto completion) {
                                return runner.setIpAndSubnet(device, IPv4::fromOctets(10, 0, 0, 20),
                                                             IPv4::fromOctets(255, 0, 0, 0), IPv4::fromOctets(10, 0, 0, 1),
                                                             id, std::move(completion));
                            }});
        attempts.push_back({"RDM_LLRP", [&](const RequestId&, auto) -> CommandResult {
                                ++secondWrites;
                                return std::unexpected(CommandError(DeviceError{DeviceError::Unsupported}));
                            }});
        ASSERT_TRUE(runTransportFallbackChain(coordinator, device.deviceId, "", std::move(attempts), {}));
        if (answers) {
            ArtIpProgReplyMembers r;
            const uint8_t values[] = {10, 0, 0, 20, 255, 0, 0, 0};
            std::copy(std::begin(values), std::end(values), r.bytes.begin() + 16);
            r.bytes[28] = 10;
            r.bytes[31] = 254;
            coordinator.onArtIpProgReply(r, kNode);
            EXPECT_TRUE(observer.completed.empty());
        }
        clocks.advanceMs(ArtNetCommandRunner::kIpTimeoutMs + 1);
        coordinator.tick();
        ASSERT_EQ(observer.completed.size(), 1u);
        const CommandCheckResult& result = observer.completed[0].second;
        EXPECT_EQ(secondWrites, answers ? 0 : 1);
        if (answers) {
            EXPECT_EQ(result.status, CommandCheckStatus::Failure);
            EXPECT_EQ(result.message, "Device answered ArtIpProg with other settings");
            EXPECT_EQ(result.actual->value("gateway", ""), "10.0.0.254");
        } else {
            EXPECT_EQ(result.status, CommandCheckStatus::Timeout);
            EXPECT_EQ(result.message, "Device did not answer ArtIpProg");
        }
    }
}

// The RDM side of a fall-back: every builder answers nothing (the attempt sends a ready packet), the
// packet sender takes everything over LLRP.
struct NoBuilder : IRdmPacketBuilder {
    Packet buildSetIdentifyRequest(const RdmUid&, bool) override { return {}; }
    Packet buildSetDeviceLabelRequest(const RdmUid&, const std::array<char, 32>&) override { return {}; }
    Packet buildSetDmxStartAddressRequest(const RdmUid&, uint16_t) override { return {}; }
    Packet buildSetDmxPersonalityRequest(const RdmUid&, uint8_t) override { return {}; }
    Packet buildGetIdentifyRequest(const RdmUid&) override { return {}; }
    Packet buildGetDeviceLabelRequest(const RdmUid&) override { return {}; }
    Packet buildGetDmxStartAddressRequest(const RdmUid&) override { return {}; }
    Packet buildGetDmxPersonalityRequest(const RdmUid&) override { return {}; }
    Packet buildGetQueuedMessageRequest(const RdmUid&, rdm::StatusType) override { return {}; }
    Packet buildGetIpv4CurrentAddressRequest(const RdmUid&, uint32_t) override { return {}; }
    Packet buildGetIpv4DhcpModeRequest(const RdmUid&, uint32_t) override { return {}; }
    Packet buildResetDeviceRequest(const RdmUid&, uint8_t) override { return {}; }
    Packet buildSetIpv4StaticAddressRequest(const RdmUid&, uint32_t, uint8_t, uint32_t) override { return {}; }
    Packet buildSetIpv4DhcpModeRequest(const RdmUid&, uint8_t, uint32_t) override { return {}; }
    Packet buildSetInterfaceApplyConfigurationRequest(const RdmUid&, uint32_t) override { return {}; }
    Packet buildSetIpv4DefaultRouteRequest(const RdmUid&, uint32_t, uint32_t) override { return {}; }
    Packet buildGetIpv4DefaultRouteRequest(const RdmUid&) override { return {}; }
};
struct LlrpPackets : IRdmPacketSender {
    int sends = 0;
    SendResult sendArtRdmCommand(const SendRdmCommandParams&) override { return std::unexpected(CommandError(DeviceError{})); }
    SendResult sendLlrpRdmCommand(const SendRdmCommandParams&) override { ++sends; return std::nullopt; }
    SendResult sendSignetRdmCommand(const SendRdmCommandParams&) override { return std::unexpected(CommandError(DeviceError{})); }
};
struct NullRdmGateway : IRdmGateway {
    RdmDevice* getRemoteDevice(const RdmUid&) override { return nullptr; }
    std::optional<ArtNetTodEntry> findTodEntry(const RdmUid&) override { return std::nullopt; }
    NXNetworkLinkInterface* findFirstBindIndexLink(const IPv4&) override { return nullptr; }
    SendResult scheduleArtRdm(const IPv4&, NXNetworkLinkInterface*, uint8_t, uint8_t, std::span<const uint8_t>, const std::string&) override {
        return std::nullopt;
    }
    SendResult sendLlrpRdmByUid(const RdmUid&, uint32_t, std::span<char>, const std::string&) override { return std::nullopt; }
    SendResult sendSignetRdmByUid(const RdmUid&, std::span<char>, std::chrono::milliseconds, const std::string&) override {
        return std::nullopt;
    }
};

// The Art-Net identify fails inside the ArtPollReply hook (tick lock and coordinator lock held); the
// chain's RDM attempt is built there, reading the device's RDM record through the owner-aware lock, and
// sent at once. A deadlock would hang the test.
TEST_F(ArtNetRunnerTest, IdentifyFallingBackToRdmInsideAReplyHookCompletes) {
    struct SharedNetwork : NullNetworkManagers {
        TickMutex* shared = nullptr;
        TickMutex& tickMutex() override { return *shared; }
    } network;
    network.shared = &tickMutex;
    RdmDeviceInfoManager store{4};
    const RdmUid uid(0x4D41, 3);
    store.getOrCreateRemoteDevice(uid, false);
    device.networkManagers = &network;
    device.rdmStore = &store;
    device.transports = {RdmTransport::Llrp};
    device.setRdmHandle(store, uid);
    NoBuilder builder;
    LlrpPackets packets;
    NullRdmGateway gateway;
    RdmSender rdm(builder, gateway, packets, coordinator);

    std::vector<TransportAttempt> attempts;
    attempts.push_back({"ARTNET", [&](const RequestId& id, ArtNetCommandRunner::Completion done) {
                            return runner.identify(device, 1, id, std::move(done));
                        }});
    attempts.push_back({"RDM", [&](const RequestId& id, ArtNetCommandRunner::Completion done) {
                            std::vector<char> set(26, 0);
                            set[0] = char(0xCC);
                            return rdm.submitCommand(device, DevicePropertyType::Identify, set, 1000, 0, 1, false, {},
                                                     std::move(done), nullptr, std::nullopt, id, "");
                        }});
    ASSERT_TRUE(runTransportFallbackChain(coordinator, device.deviceId, "req-chain", std::move(attempts), {}));
    auto normal = reply();
    normal.setStatus1(0xC0);
    for (int i = 0; i < 10; ++i) coordinator.onArtPollReply(normal);
    EXPECT_EQ(packets.sends, 1);  // the RDM attempt went out from inside the hook
    ASSERT_EQ(observer.started.size(), 2u);
}

}  // namespace

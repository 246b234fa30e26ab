#include "controller/NXController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "ControllerFakes.h"
#include "ControllerTestSupport.h"
#include "artnet/ArtNetControllerTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "artnet/ArtNetTestSupport.h"
#include "controller/NxGateways.h"
#include "controller/TickPacing.h"
#include "devicemodel/NameTables.h"
#include "dmx/SacnPacket.h"
#include "llrp/LlrpDeviceInfo.h"
#include "llrp/ResolvedDevice.h"
#include "foundation/CapturedLog.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "net/SimplePcapWriter.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

using namespace controllertest;
using namespace std::chrono_literals;

namespace {

using korvtest::shellOutput;

const RdmUid kTarget(0x4C41, 0x00000020);
const IPv4 kNode = IPv4::fromOctets(10, 0, 0, 9);

// A GET DEVICE_INFO to kTarget, start code first.
std::vector<char> getDeviceInfo(NXController& controller) {
    std::array<char, 257> buffer{};
    const auto built = controller.buildRdmGetRequest(kTarget, buffer, rdm::RDMParameterID::DEVICE_INFO);
    return std::vector<char>(built.begin(), built.end());
}

std::span<const uint8_t> withoutStartCode(const std::vector<char>& packet) {
    return {reinterpret_cast<const uint8_t*>(packet.data()) + 1, packet.size() - 1};
}

bool isSent(ControllerClock::time_point time) { return time.time_since_epoch().count() != 0; }

TEST(NXControllerPlatform, NullProvidersAreRefusedWithTheirNames) {
    NXControllerPlatform platform;
    try {
        NXController controller(platform);
        FAIL() << "constructed without a time source";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "NXCommonDevice timeInterface must not be null");
    }
    TestClock clock;
    platform.timeInterface = &clock;
    EXPECT_THROW(
        try { NXController controller(platform); } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "NXCommonDevice udpFactory must not be null");
            throw;
        },
        std::invalid_argument);
    FakeUdpFactory factory;
    platform.udpFactory = &factory;
    platform.socketMode = 1;
    EXPECT_THROW(
        try { NXController controller(platform); } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "NXControllerPlatform.kaldorHttpClientFactory must not be null");
            throw;
        },
        std::invalid_argument);
}

TEST(NXControllerSend, PollsLeaveTwentyPlacesOfTheQueueToCommands) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    NxRdmGateway gateway(controller);
    ArtNetScheduler& scheduler = controller.getArtNetControllerManager()->getScheduler();
    const std::vector<char> packet = getDeviceInfo(controller);
    ASSERT_EQ(packet.size(), 26u);
    const size_t before = scheduler.queuedCountFor(kNode);
    for (size_t i = before; i < 79; ++i)
        ASSERT_TRUE(isSent(controller.scheduleArtRdm(kNode, nullptr, 0, 1, withoutStartCode(packet), "fill")));
    ASSERT_EQ(scheduler.queuedCountFor(kNode), 79u);
    EXPECT_TRUE(isSent(controller.sendArtRdm(0, kNode, 0, 1, packet))) << "79 queued: a poll still goes";
    EXPECT_FALSE(isSent(controller.sendArtRdm(0, kNode, 0, 1, packet))) << "80 queued: polls wait";
    for (size_t i = 80; i < 100; ++i)
        ASSERT_TRUE(gateway.scheduleArtRdm(kNode, nullptr, 0, 1, withoutStartCode(packet), "command").has_value()) << i;
    ASSERT_EQ(scheduler.queuedCountFor(kNode), 100u);
    // Another node's polls are not held back by this node's full queue.
    EXPECT_TRUE(isSent(controller.sendArtRdm(0, IPv4(0x0A000163), 0, 1, packet))) << "another node";
    CapturedLog log;
    const auto refused = gateway.scheduleArtRdm(kNode, nullptr, 0, 1, withoutStartCode(packet), "req-101");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CommandError(DeviceError{DeviceError::ScheduleFailed}));
    EXPECT_EQ(countEvent(log.lines(), "protocol.rdm.send_art_rdm_command"), 1u) << "a refusal is logged, never 'sent'";
}

TEST(NXControllerSend, OnePassesPollsOfOneNodeLeave250msApart) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    const std::vector<char> packet = getDeviceInfo(controller);
    const auto now = ControllerClock::now(rig.clock);
    for (int index = 0; index < 3; ++index) {
        const auto due = controller.sendArtRdm(index, kNode, 0, 1, packet);
        EXPECT_EQ(due - now, index * 250ms) << index;
    }
}

TEST(NXControllerSend, DisabledProtocolsRefuse) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    NxRdmGateway gateway(controller);
    const std::vector<char> packet = getDeviceInfo(controller);
    const uint8_t before = controller.getRdmManager()->currentTransactionNumber();
    ASSERT_TRUE(gateway.buildResetDeviceRequest(kTarget, 1).has_value());
    EXPECT_EQ(uint8_t(controller.getRdmManager()->currentTransactionNumber() - before), 1) << "each build takes one number";

    CapturedLog log;
    controller.setProtocolMode(UnifiedDevice::LLRP, ProtocolMode::Disabled);
    EXPECT_FALSE(isSent(controller.sendLlrpRdm(kNode, testCid(), 1, packet, "llrp-off")));
    EXPECT_EQ(countEvent(log.lines(), "protocol.llrp.send_rdm_command"), 1u);
    controller.setProtocolMode(UnifiedDevice::ARTNET, ProtocolMode::Disabled);
    EXPECT_FALSE(isSent(controller.sendArtRdm(0, kNode, 0, 1, packet)));
    EXPECT_FALSE(isSent(controller.scheduleArtRdm(kNode, nullptr, 0, 1, withoutStartCode(packet), "artnet-off")));
    controller.setProtocolMode(UnifiedDevice::ARTNET, ProtocolMode::Active);
    controller.setProtocolMode(UnifiedDevice::RDM, ProtocolMode::Disabled);
    std::array<char, 257> buffer{};
    EXPECT_TRUE(controller.buildRdmGetRequest(kTarget, buffer, rdm::RDMParameterID::SENSOR_VALUE).empty());
    EXPECT_FALSE(gateway.buildResetDeviceRequest(kTarget, 1).has_value());
    EXPECT_FALSE(gateway.buildGetDeviceLabelRequest(kTarget).has_value());
    EXPECT_FALSE(isSent(controller.sendArtRdm(0, kNode, 0, 1, packet)));
    controller.tick();  // a pass with RDM disabled runs and sends no poll
}

TEST(NXControllerSend, GetRequestsWithAndWithoutIndex) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    std::array<char, 257> buffer{};
    auto built = controller.buildRdmGetRequest(kTarget, buffer, rdm::RDMParameterID::SENSOR_VALUE);
    ASSERT_EQ(built.size(), 27u);
    EXPECT_EQ(uint8_t(built[24]), 0) << "sensor 0 without an index";
    built = controller.buildRdmGetRequest(kTarget, buffer, rdm::RDMParameterID::IPV4_CURRENT_ADDRESS);
    ASSERT_EQ(built.size(), 30u);
    EXPECT_EQ(uint8_t(built[27]), 1) << "interface 1 without an index";
    EXPECT_TRUE(controller.buildRdmGetRequest(kTarget, buffer, rdm::RDMParameterID::SUPPORTED_PARAMETERS).empty());
}

TEST(NxRdmGatewayTest, UnknownLlrpTargetAndMissingSignet) {
    ControllerRig rig;
    NxRdmGateway gateway(*rig.controller);
    std::vector<char> packet = getDeviceInfo(*rig.controller);
    const auto llrp = gateway.sendLlrpRdmByUid(kTarget, 7, packet, "r1");
    ASSERT_FALSE(llrp.has_value());
    EXPECT_EQ(llrp.error(), CommandError(LlrpError{LlrpError::DeviceNotFound}));
    CapturedLog log;
    const auto signet = gateway.sendSignetRdmByUid(kTarget, packet, 1000ms, "r2");
    ASSERT_FALSE(signet.has_value());
    EXPECT_EQ(signet.error(), CommandError(DeviceError{DeviceError::ScheduleFailed}));
    EXPECT_EQ(rig.controller->takeSignetMessageId(), 2) << "the failed command used id 1";
    EXPECT_FALSE(gateway.findTodEntry(kTarget).has_value());
}

TEST(NxNetworkManagersTest, SendRdmPacketWithoutAUsableTransport) {
    ControllerRig rig;
    NxNetworkManagers network(*rig.controller);
    ResolvedDevice device;
    device.networkManagers = &network;
    device.transports = {RdmTransport::SigNet};
    EXPECT_FALSE(network.sendRdmPacket(device, {}));
    EXPECT_FALSE(network.sendRdmPacket(device, getDeviceInfo(*rig.controller)));
    device.transports = {RdmTransport::Llrp, RdmTransport::ArtNet};
    EXPECT_FALSE(network.sendRdmPacket(device, getDeviceInfo(*rig.controller))) << "no LLRP record, no TOD entry";
    // The tick lock of the adapter is the controller's; a holder gets an empty lock.
    TickLock lock = network.lockTickExecution();
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_FALSE(network.lockTickExecution().owns_lock());
}

TEST(NXControllerTick, PassesWithItsOwnGatewayManagerAndWithoutSignet) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    EXPECT_TRUE(controller.isKaldorEnabled());
    EXPECT_NE(dynamic_cast<kaldor::KaldorManager*>(controller.getKaldorManager()), nullptr);
    controller.refreshKaldorDevices("ctx");
    CapturedLog log;
    for (int i = 0; i < 3; ++i) {
        rig.clock.advance(1s);
        controller.tick();
    }
    for (const std::string& line : withEvent(log.lines(), "controller.watchdog.tick_exceeded")) {
        EXPECT_NE(field(line, "protocol"), "kaldor");
        EXPECT_NE(field(line, "protocol"), "signet");
    }
}

// A phase that runs over the per-protocol budget is named in its warning.
TEST(NXControllerTick, APhaseOverItsBudgetIsLoggedWithItsProtocol) {
    FakeKaldorManager kaldor;
    ControllerRig rig(&kaldor);
    NXController& controller = *rig.controller;
    kaldor.onTick = [&] { rig.clock.advance(controller.maxProtocolTickDuration() + 1ms); };
    CapturedLog log;
    controller.tick();
    const auto lines = withEvent(log.lines(), "controller.watchdog.tick_exceeded");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "protocol"), "kaldor");
}

// Every gateway endpoint but identify takes the refresh interval of its own configuration key.
TEST(NXControllerTick, EachGatewayEndpointTakesItsOwnRefreshInterval) {
    using E = kaldor::KaldorEndpoint;
    const std::pair<E, const char*> keys[] = {
        {E::index, "index"},
        {E::ipConfig, "ipConfig"},
        {E::settings, "settings"},
        {E::dmxPorts, "dmxPorts"},
        {E::dmxInputs, "dmxInputs"},
        {E::dmxMerge, "dmxMerge"},
        {E::networkPorts, "networkPorts"},
        {E::networkPortStatus, "networkPortStatus"},
        {E::networkQoS, "networkQoS"},
        {E::networkVlans, "networkVlans"},
        {E::networkIgmp, "networkIgmp"},
        {E::networkIgmpGroups, "networkIgmpGroups"},
        {E::networkDefaultIgmp, "networkDefaultIgmp"},
        {E::cues, "cues"},
        {E::cueSettings, "cueSettings"},
        {E::cueStatus, "cueStatus"},
        {E::presets, "presets"},
        {E::userPresets, "userPresets"},
        {E::remoteInputs, "remoteInputs"},
        {E::remoteInputSettings, "remoteInputSettings"},
        {E::emergencyCue, "emergencyCue"},
        {E::outputPorts, "outputPorts"},
    };
    std::string json = R"({"protocols":{"kaldor":{"refresh_interval_s":{)";
    for (size_t i = 0; i < std::size(keys); ++i)
        json += (i ? "," : "") + std::string("\"") + keys[i].second + "\":" + std::to_string(100 + i);
    json += "}}}}";
    ConfigGuard config(json);
    FakeKaldorManager kaldor;
    ControllerRig rig(&kaldor);
    EXPECT_EQ(kaldor.intervals.size(), std::size(keys));
    for (size_t i = 0; i < std::size(keys); ++i) {
        SCOPED_TRACE(keys[i].second);
        ASSERT_TRUE(kaldor.intervals.contains(keys[i].first));
        EXPECT_EQ(kaldor.intervals.at(keys[i].first), std::chrono::seconds(100 + i));
    }
}

// What the Art-Net phase sends: an ArtRdm queued for now leaves on the next pass.
bool sentArtRdm(FakeUdpFactory& factory) {
    for (const SentDatagram& d : factory.sent())
        if (d.localPort == 6454 && d.bytes.size() >= 10 && d.bytes[8] == 0x00 && d.bytes[9] == 0x83) return true;
    return false;
}

TEST(NXControllerTick, AThrowingPhaseLeavesTheTickUnlocked) {
    FakeKaldorManager kaldor;
    ControllerRig rig(&kaldor);
    kaldor.throwOnTick = true;
    int finished = 0;
    rig.controller->setDiscoveryWindowFinishedCallback([&] { ++finished; });
    rig.controller->startDiscoveryWindow(1s, false);
    rig.clock.advance(2s);
    EXPECT_THROW(rig.controller->tick(), std::runtime_error);
    EXPECT_EQ(finished, 1) << "the window that ended in the failed pass is still reported";
    bool locked = false;
    std::thread other([&] { locked = rig.controller->lockTickExecution().owns_lock(); });
    other.join();
    EXPECT_TRUE(locked);
    kaldor.throwOnTick = false;
    rig.controller->tick();
    EXPECT_EQ(kaldor.ticks, 2);
}

// A window stopped by a caller that holds the tick mutex is reported once, after the mutex is released.
TEST(NXControllerTick, AWindowStoppedUnderTheTickMutexIsReportedOnceItIsReleased) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    int finished = 0;
    controller.setDiscoveryWindowFinishedCallback([&] {
        ++finished;
        EXPECT_FALSE(controller.tickMutex().isHeldByCurrentThread());
    });
    controller.startDiscoveryWindow(10s, false);
    {
        const TickLock lock = controller.lockTickExecution();
        controller.stopDiscoveryWindow();
        EXPECT_EQ(finished, 0) << "not under the lock";
        EXPECT_FALSE(controller.isDiscoveryWindowOpen());
    }
    EXPECT_EQ(finished, 1);
    controller.stopDiscoveryWindow();  // nothing open any more
    rig.clock.advance(20s);
    controller.tick();
    EXPECT_EQ(finished, 1);
}

TEST(NXControllerTick, PauseRunsOnlyTheCoordinatorAndGatewayCallbacks) {
    FakeKaldorManager kaldor;
    ControllerRig rig(&kaldor);
    NXController& controller = *rig.controller;
    EXPECT_TRUE(controller.isKaldorEnabled());
    EXPECT_EQ(kaldor.devices, controller.getUnifiedDeviceManager());
    EXPECT_EQ(kaldor.intervals.size(), 22u) << "every section but identify";
    EXPECT_FALSE(kaldor.intervals.contains(kaldor::KaldorEndpoint::identify));
    EXPECT_EQ(kaldor.requestTimeout, 32000ms);
    EXPECT_TRUE(kaldor.useIntervals);

    int finished = 0;
    controller.setDiscoveryWindowFinishedCallback([&] {
        ++finished;
        EXPECT_FALSE(controller.tickMutex().isHeldByCurrentThread());
    });
    controller.startDiscoveryWindow(1s, true);
    const std::vector<char> packet = getDeviceInfo(controller);
    ASSERT_TRUE(isSent(controller.scheduleArtRdm(kNode, nullptr, 0, 1, withoutStartCode(packet), "queued")));
    controller.pauseForReset();
    rig.clock.advance(5s);  // past the window's deadline and the ArtPoll interval
    rig.factory.clearSent();
    controller.tick();
    EXPECT_EQ(finished, 1) << "the window closed on time during the pause";
    EXPECT_FALSE(controller.isDiscoveryWindowOpen());
    EXPECT_TRUE(rig.factory.sent().empty()) << "no ArtPoll, ArtRdm, ArtTodRequest or LLRP probe while paused";
    EXPECT_EQ(kaldor.callbackDeliveries, 1);
    EXPECT_EQ(kaldor.ticks, 0);

    controller.resumeAfterReset();
    controller.tick();
    EXPECT_EQ(kaldor.ticks, 1);
    EXPECT_TRUE(sentArtRdm(rig.factory)) << "the queue is worked through again after the pause";

    controller.setKaldorEnabled(false);
    EXPECT_EQ(kaldor.clears, 1);
    EXPECT_FALSE(controller.isKaldorEnabled());
    controller.tick();
    EXPECT_EQ(kaldor.ticks, 1) << "no gateway phase while disabled";
}

TEST(NXControllerResponses, SensorPrefixes) {
    EXPECT_DOUBLE_EQ(NXController::sensorPrefixScale(0x13), 1000.0);
    EXPECT_DOUBLE_EQ(NXController::sensorPrefixScale(0x01), 0.1);
    EXPECT_DOUBLE_EQ(NXController::sensorPrefixScale(0x0A), 1e-24);
    EXPECT_DOUBLE_EQ(NXController::sensorPrefixScale(0x1A), 1e24);
    EXPECT_DOUBLE_EQ(NXController::sensorPrefixScale(0x00), 1.0);
    EXPECT_DOUBLE_EQ(NXController::sensorPrefixScale(0x0B), 1.0);
}

// --- universe monitor slots

struct Tap : UniverseGraphNode {};

TEST(NXControllerMonitor, SevenArtNetUniversesAndTheirPages) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    Tap taps[8];
    for (uint16_t i = 0; i < 7; ++i)
        ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::artNet(uint16_t(0x0100 + i)), &taps[i])) << i;
    EXPECT_FALSE(controller.connectUniverseOutput(UniverseAddress::artNet(0x0200), &taps[7])) << "an eighth universe";
    const ArtNetDeviceInfo& node = controller.getDeviceInfoManager()->getLocalDevice();
    for (uint8_t bind = 2; bind <= 8; ++bind) {
        const ArtPollReplyMembers* page = node.findPage(bind);
        ASSERT_NE(page, nullptr) << int(bind);
        EXPECT_EQ(page->shortName(), "Art-Net " + std::to_string(0x0100 + bind - 2));
    }
    for (uint16_t i = 0; i < 7; ++i) controller.disconnectUniverseOutput(UniverseAddress::artNet(uint16_t(0x0100 + i)), &taps[i]);
    EXPECT_EQ(node.findPage(2), nullptr);
    for (const auto& slot : controller.artNetMonitorSlots()) EXPECT_TRUE(slot.isFree());
}

TEST(NXControllerMonitor, PagesArePackedFromBindIndexTwo) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    Tap a, b;
    ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::artNet(0x0123), &a));
    ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::artNet(0x0200), &b));
    const ArtNetDeviceInfo& node = controller.getDeviceInfoManager()->getLocalDevice();
    EXPECT_EQ(node.findPage(2)->shortName(), "Art-Net 291");
    EXPECT_EQ(node.findPage(3)->shortName(), "Art-Net 512");
    controller.disconnectUniverseOutput(UniverseAddress::artNet(0x0123), &a);
    ASSERT_NE(node.findPage(2), nullptr);
    EXPECT_EQ(node.findPage(2)->shortName(), "Art-Net 512");
    EXPECT_EQ(node.findPage(3), nullptr);
}

TEST(NXControllerMonitor, TwoTapsOnOneSacnUniverseShareOneJoin) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    FakeUdpSocket* sacn = rig.factory.socketFor(5568);
    ASSERT_NE(sacn, nullptr);
    Tap a, b;
    const UniverseAddress universe = UniverseAddress::sacn(7);
    ASSERT_TRUE(controller.connectUniverseOutput(universe, &a));
    ASSERT_TRUE(controller.connectUniverseOutput(universe, &b));
    EXPECT_EQ(std::count(sacn->joined.begin(), sacn->joined.end(), *IPv4::tryParse("239.255.0.7")), 1);
    EXPECT_EQ(controller.sacnMonitorSlots()[0].outputCount, 2u);
    EXPECT_TRUE(controller.sacnMonitorSlots()[1].isFree());
    controller.disconnectUniverseOutput(universe, &a);
    EXPECT_TRUE(sacn->left.empty());
    controller.disconnectUniverseOutput(universe, &b);
    EXPECT_EQ(sacn->left.size(), 1u);
    EXPECT_TRUE(controller.sacnMonitorSlots()[0].isFree());
}

// A source on a monitored universe that synchronises on another universe: the controller joins that
// universe's group (its sync packets come there), and leaves it with the source's slot.
TEST(NXControllerMonitor, ASourcesSyncUniverseIsJoined) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    FakeUdpSocket* sacn = rig.factory.socketFor(5568);
    ASSERT_NE(sacn, nullptr);
    Tap tap;
    ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::sacn(14), &tap));
    NX::ACN::DataPacketFields fields;
    fields.cid = testCid();
    fields.sourceName = "console";
    fields.priority = 100;
    fields.syncAddress = 15;
    fields.universe = 14;
    fields.slots = {1, 2, 3};
    sacn->deliver(*IPv4::tryParse("10.0.0.5"), NX::ACN::buildDataPacket(fields));
    controller.tick();
    const auto joined = [&](const char* group) {
        return std::count(sacn->joined.begin(), sacn->joined.end(), *IPv4::tryParse(group)) -
               std::count(sacn->left.begin(), sacn->left.end(), *IPv4::tryParse(group));
    };
    EXPECT_EQ(joined("239.255.0.14"), 1);
    EXPECT_EQ(joined("239.255.0.15"), 1);
    controller.disconnectUniverseOutput(UniverseAddress::sacn(14), &tap);
    controller.tick();
    EXPECT_EQ(joined("239.255.0.14"), 0);
    EXPECT_EQ(joined("239.255.0.15"), 0);
}

TEST(NXControllerMonitor, RefusalsLeaveEverySlotFree) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    Tap tap;
    EXPECT_FALSE(controller.connectUniverseOutput(UniverseAddress::sacn(64000), &tap)) << "a refused sACN join";
    EXPECT_FALSE(controller.connectUniverseOutput(UniverseAddress::make(UniverseAddress::kKindSignet, 2, 1), &tap));
    EXPECT_FALSE(controller.connectUniverseOutput(UniverseAddress::make(UniverseAddress::kKindSignet, 0, 64000), &tap))
        << "the Sig-Net monitor refuses a universe without a group";
    EXPECT_FALSE(controller.connectUniverseOutput(UniverseAddress::make(UniverseAddress::kKindSignet, 1, 64000), &tap));
    EXPECT_FALSE(controller.connectUniverseOutput(UniverseAddress(), &tap));
    EXPECT_FALSE(controller.connectUniverseOutput(UniverseAddress::sacn(1), nullptr));
    controller.disconnectUniverseOutput(UniverseAddress(), &tap);  // ignored
    for (const auto& slot : controller.sacnMonitorSlots()) EXPECT_TRUE(slot.isFree());

    // An owner that is not a monitor slot: the edge only.
    ArtNetInput foreign(UniverseAddress::artNet(0x0042));
    {
        const TickLock lock = controller.lockTickExecution();
        ASSERT_TRUE(controller.getUniverseManager()->addOwner(&foreign));
    }
    EXPECT_TRUE(controller.connectUniverseOutput(UniverseAddress::artNet(0x0042), &tap));
    for (const auto& slot : controller.artNetMonitorSlots()) EXPECT_TRUE(slot.isFree());
    controller.disconnectUniverseOutput(UniverseAddress::artNet(0x0042), &tap);
    const TickLock lock = controller.lockTickExecution();
    EXPECT_EQ(controller.getUniverseManager()->getUniverseOwner(UniverseAddress::artNet(0x0042)), &foreign);
    controller.getUniverseManager()->removeOwner(&foreign);
}

// The pages the server announces decode in tshark as ArtPollReply with the monitored Port-Addresses.
TEST(NXControllerMonitor, AnnouncedPagesDecodeInTshark) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    Tap a, b;
    ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::artNet(0x0123), &a));
    ASSERT_TRUE(controller.connectUniverseOutput(UniverseAddress::artNet(0x0200), &b));
    FakeUdpSocket* artnet = rig.factory.socketFor(6454);
    ASSERT_NE(artnet, nullptr);
    const ArtPollMembers poll;
    artnet->deliver(IPv4::fromOctets(10, 0, 0, 77), std::span<const uint8_t>(poll.bytes.data(), poll.wireLength()));
    rig.factory.clearSent();
    rig.clock.advance(1s);  // past every reply's delay
    controller.tick();
    std::vector<SentDatagram> replies;
    for (const SentDatagram& d : rig.factory.sent())
        if (d.bytes.size() > 10 && d.bytes[8] == 0x00 && d.bytes[9] == 0x21) replies.push_back(d);
    ASSERT_EQ(replies.size(), 3u) << "bind index 1 and the two monitor pages";

    if (shellOutput("command -v tshark").empty()) KORV_NEEDS_PEER("tshark is not installed: the monitor pages cannot be checked");
    char pattern[] = "/tmp/controller-pages-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/pages.pcap";
    {
        SimplePcapWriter writer;
        ASSERT_TRUE(writer.open(path));
        int64_t t = 1'000'000;
        for (const SentDatagram& d : replies)
            writer.writeUdpPacket(IPv4::fromOctets(10, 0, 0, 1), d.destination, 6454, d.port, d.bytes, 64,
                                  std::chrono::microseconds(t += 1000));
    }
    const std::string fields = shellOutput("tshark -r " + path +
                                   " -T fields -E separator='|' -e artnet.poll_reply.bind_index"
                                   " -e artnet.poll_reply.short_name"
                                   " -e _ws.malformed 2>/dev/null | sort");
    std::filesystem::remove_all(pattern);
    EXPECT_EQ(fields, "0x01|KorvSet Controlle|\n0x02|Art-Net 291|\n0x03|Art-Net 512|\n") << fields;
}

}  // namespace

namespace {

// A response from kTarget to the server: `type` is the response type byte.
std::vector<uint8_t> response(rdm::RDMParameterID pid, uint8_t type, std::vector<uint8_t> data) {
    return controllertest::rdmGetResponse(RdmUid(0x7FF7, 1), kTarget, pid, type, std::move(data));
}

void receive(NXController& controller, const std::vector<uint8_t>& message) {
    const TickLock lock = controller.lockTickExecution();
    std::array<uint8_t, 257> reply{};
    RdmResponse outcome;
    outcome.buffer = reply.data();
    outcome.bufferSize = reply.size();
    controller.getRdmManager()->receivedMessage(message, outcome, RdmTransport::ArtNet);
}

// A responder whose node vanished long enough for its polls to back off is polled again as soon as a node
// lists it in a table of devices again: the controller hears of it as found and its poller stops waiting.
TEST(NXControllerPolling, AResponderListedAgainIsPolledAtOnce) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    ArtNetRemoteDeviceManager& remote = controller.getArtNetControllerManager()->getRemoteDeviceManager();
    NXPollManager& polls = *controller.getPollManager();
    const auto tod = artnetctl::todData({.uidTotal = 1, .uids = {kTarget}});
    artnetctl::answerPoll(remote, kNode);
    remote.receivedTodData(kNode, nullptr, ArtTodDataView(tod));
    ASSERT_TRUE(polls.hasPoller(kTarget));

    // Its label poll fails three times (the node is gone) and backs off.
    auto now = rig.clock.now();
    for (int attempt = 0; attempt < 3; ++attempt) {
        polls.onRequestSent(kTarget, RdmTransport::ArtNet, rdm::RDMParameterID::DEVICE_LABEL, now);
        polls.onTimeout(kTarget, RdmTransport::ArtNet, rdm::RDMParameterID::DEVICE_LABEL, now);
    }
    auto labelDueAt = [&] {
        ControllerClock::time_point due{};
        polls.withPoller(kTarget, [&](const NXRdmFieldPoller& poller) {
            due = poller.fieldState(rdm::RDMParameterID::DEVICE_LABEL)->nextPollAt;
        });
        return due;
    };
    ASSERT_GT(labelDueAt(), now + 60s);
    // The node falls silent past its time-out: the route expires.
    rig.clock.advance(17s);
    remote.checkDevicesForTimeouts(std::chrono::microseconds(rig.clock.monotonic));
    ArtNetTodEntry entry;
    ASSERT_TRUE(remote.findTodEntry(kTarget, entry));
    ASSERT_EQ(entry.state, 2);

    rig.clock.advance(1s);
    artnetctl::answerPoll(remote, kNode);
    remote.receivedTodData(kNode, nullptr, ArtTodDataView(tod));
    EXPECT_LE(labelDueAt(), rig.clock.now()) << "the label is asked in the next pass";
}

// The GETs a poll pass asks leave in that pass when they are due at once: not a pass (a tick interval, a
// wake of the tick thread) later. A second GET for the same node keeps its spacing: it leaves in the first
// pass at or after its due time, never sooner.
TEST(NXControllerPolling, APassSendsTheGetsItAsksThatAreDue) {
    // Without the per-node pacing, which would move the first GET behind what the pass sent the node.
    ConfigGuard config(R"({"protocols": {"artnet": {"min_packet_delay_per_ip_ms": 0}}})");
    ControllerRig rig;
    NXController& controller = *rig.controller;
    ArtNetRemoteDeviceManager& remote = controller.getArtNetControllerManager()->getRemoteDeviceManager();
    const RdmUid second(0x4C41, 0x00000021);
    const auto tod = artnetctl::todData({.uidTotal = 2, .uids = {kTarget, second}});
    artnetctl::answerPoll(remote, kNode);
    remote.receivedTodData(kNode, nullptr, ArtTodDataView(tod));
    const auto artRdmSent = [&] {
        const std::vector<SentDatagram> sent = rig.factory.sent();
        return std::count_if(sent.begin(), sent.end(), [](const SentDatagram& d) {
            return d.localPort == 6454 && d.bytes.size() >= 10 && d.bytes[8] == 0x00 && d.bytes[9] == 0x83;
        });
    };
    // The polls of both are due, and so are the GETs the next pass asks (the second one spacing later).
    rig.clock.advance(1s);
    NXPollManager& polls = *controller.getPollManager();
    ASSERT_TRUE(polls.nextDueTime() && *polls.nextDueTime() <= rig.clock.now());
    ArtNetScheduler& scheduler = controller.getArtNetControllerManager()->getScheduler();
    rig.factory.clearSent();
    controller.tick();
    EXPECT_EQ(artRdmSent(), 1) << "the first GET leaves in the pass that asked it";
    ASSERT_TRUE(scheduler.nextDue());
    EXPECT_EQ(*scheduler.nextDue(), scheduler.now() + NXController::kArtRdmSpacingUs) << "the second keeps its spacing";
    rig.clock.advance(std::chrono::microseconds(NXController::kArtRdmSpacingUs - 1));
    controller.tick();
    EXPECT_EQ(artRdmSent(), 1) << "not before its time";
    rig.clock.advance(1us);
    controller.tick();
    EXPECT_EQ(artRdmSent(), 2);
}

// A node that lists many responders at once has all of them named before the rest of any is read: each
// responder's first DEVICE_INFO and DEVICE_LABEL leave before any other GET to the node (a responder
// answered early does not read its whole table ahead of the others' names), and no pass books the
// node's line further ahead than a request's time-out, so the names leave at the node's pacing.
TEST(NXControllerPolling, ANodesRespondersAreAllNamedBeforeTheRestOfAnyIsRead) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    FakeUdpSocket* socket = rig.factory.socketFor(6454);
    ASSERT_NE(socket, nullptr);
    constexpr size_t kResponders = 40;
    const std::vector<RdmUid> uids = artnetctl::uidRange(0x4C41, 0x100, kResponders);
    const auto nodeReply = artnetctl::bytesOf(artnetctl::pollReply({.ip = "10.0.0.9", .rdm = true}));
    const auto tod = artnetctl::todData({.uidTotal = uint16_t(kResponders), .uids = uids});
    const auto start = rig.clock.now();
    auto aliveAt = start;
    socket->deliver(kNode, nodeReply);
    socket->deliver(kNode, tod);
    struct OnWire {
        SentGet get;
        std::chrono::milliseconds at;
    };
    std::vector<OnWire> wire;
    passUntil(rig.clock, controller, start + 10s, [&] {
        for (const SentGet& get : sentGets(rig.factory)) {
            wire.push_back({get, std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.now() - start)});
            socket->deliver(kNode, artRdm(dimmerAnswer(get)));
        }
        rig.factory.clearSent();
        if (rig.clock.now() - aliveAt >= 2s) {
            aliveAt = rig.clock.now();
            socket->deliver(kNode, nodeReply);
            socket->deliver(kNode, tod);
        }
    });
    const auto naming = [](rdm::RDMParameterID pid) {
        return pid == rdm::RDMParameterID::DEVICE_INFO || pid == rdm::RDMParameterID::DEVICE_LABEL;
    };
    const auto firstOther = std::find_if(wire.begin(), wire.end(), [&](const OnWire& w) { return !naming(w.get.pid); });
    ASSERT_NE(firstOther, wire.end()) << "the rest is read in the end";
    const std::vector<OnWire> before(wire.begin(), firstOther);
    for (const RdmUid& uid : uids) {
        for (const auto pid : {rdm::RDMParameterID::DEVICE_INFO, rdm::RDMParameterID::DEVICE_LABEL}) {
            EXPECT_TRUE(std::any_of(before.begin(), before.end(),
                                    [&](const OnWire& w) { return w.get.uid == uid && w.get.pid == pid; }))
                << uid.toString() << " " << rdm::getRdmParameterIdName(pid) << " before the first "
                << rdm::getRdmParameterIdName(firstOther->get.pid) << " (to " << firstOther->get.uid.toString() << ")";
        }
    }
    // 80 names at 15 ms, the first pass's eight GETs at most 1.75 s ahead.
    EXPECT_LE(firstOther->at, 2500ms) << "the last name left " << (firstOther - 1)->at.count() << " ms in";
}

// Transport support follows reachability: Art-RDM is withdrawn when the UID's last route expires and
// LLRP when its target times out (nothing is asked over a route that has gone); each is given back when
// the UID is found there again.
TEST(NXControllerPolling, TransportSupportFollowsReachability) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    ArtNetRemoteDeviceManager& remote = controller.getArtNetControllerManager()->getRemoteDeviceManager();
    NX::LLRP::LlrpDeviceManager& targets = controller.getLlrpManager()->deviceManager();
    NXPollManager& polls = *controller.getPollManager();
    auto supported = [&](RdmTransport transport) {
        bool result = false;
        polls.withPoller(kTarget, [&](const NXRdmFieldPoller& poller) { result = poller.supportsTransport(transport); });
        return result;
    };
    const auto tod = artnetctl::todData({.uidTotal = 1, .uids = {kTarget}});
    artnetctl::answerPoll(remote, kNode);
    remote.receivedTodData(kNode, nullptr, ArtTodDataView(tod));
    ASSERT_TRUE(polls.hasPoller(kTarget));
    EXPECT_TRUE(supported(RdmTransport::ArtNet));

    rig.clock.advance(17s);  // the node falls silent past its time-out
    remote.checkDevicesForTimeouts(std::chrono::microseconds(rig.clock.monotonic));
    ArtNetTodEntry entry;
    ASSERT_TRUE(remote.findTodEntry(kTarget, entry));
    ASSERT_EQ(entry.state, 2);
    EXPECT_FALSE(supported(RdmTransport::ArtNet));
    artnetctl::answerPoll(remote, kNode);
    remote.receivedTodData(kNode, nullptr, ArtTodDataView(tod));
    EXPECT_TRUE(supported(RdmTransport::ArtNet));

    {
        const TickLock lock = controller.lockTickExecution();
        NX::LLRP::LlrpTargetRecord& target = targets.getRemoteDevices()[kTarget];
        target.info.uid = kTarget;
        target.info.ipv4 = kNode;
        target.info.cid = testCid();
        target.info.lastSeen = rig.clock.monotonic;
        target.info.state = 1;
    }
    polls.updateCapabilities(kTarget, true, true, std::nullopt, rig.clock.now());
    EXPECT_TRUE(supported(RdmTransport::Llrp));
    rig.clock.advance(std::chrono::milliseconds(targets.timeoutMs() + 1000));
    {
        const TickLock lock = controller.lockTickExecution();
        targets.checkDevicesForTimeouts(std::chrono::microseconds(rig.clock.monotonic));
    }
    EXPECT_FALSE(supported(RdmTransport::Llrp));
}

// A Sig-Net request refused because no node routes the UID withdraws Sig-Net support (a node listing the
// UID gives it back): a static field whose turn came to Sig-Net holds the responder's other fields back no
// longer; they go on over LLRP.
TEST(NXControllerPolling, ASignetRequestWithoutARouteHoldsNothingBack) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    NXPollManager& polls = *controller.getPollManager();
    NX::LLRP::LlrpDeviceManager& targets = controller.getLlrpManager()->deviceManager();
    auto keepTargetAlive = [&] {
        const TickLock lock = controller.lockTickExecution();
        NX::LLRP::LlrpTargetRecord& target = targets.getRemoteDevices()[kTarget];
        target.info.uid = kTarget;
        target.info.ipv4 = kNode;
        target.info.cid = testCid();
        target.info.lastSeen = rig.clock.monotonic;
        target.info.state = 1;
    };
    keepTargetAlive();
    polls.updateCapabilities(kTarget, false, true, true, rig.clock.now());
    // The first row of the table timed out over LLRP: its next try is over Sig-Net, where no node routes
    // the UID.
    polls.onRequestSent(kTarget, RdmTransport::Llrp, rdm::RDMParameterID::MANUFACTURER_LABEL, rig.clock.now());
    polls.onTimeout(kTarget, RdmTransport::Llrp, rdm::RDMParameterID::MANUFACTURER_LABEL, rig.clock.now());

    // Five seconds of passes; every request that went out (over LLRP) is answered at once.
    std::map<std::pair<rdm::RDMParameterID, std::optional<uint32_t>>, ControllerClock::time_point> lastAsked;
    bool signetSupported = true;
    auto newlySent = [&] {
        std::optional<IndexedPidKey> sent;
        polls.withPoller(kTarget, [&](const NXRdmFieldPoller& poller) {
            signetSupported = poller.supportsTransport(RdmTransport::SigNet);
            for (const IndexedPidKey& key : poller.getRegisteredFields()) {
                const auto at = poller.fieldState(key.pid, key.index)->lastRequestAt;
                auto& last = lastAsked[{key.pid, key.index}];
                if (at != last) sent = key, last = at;
            }
        });
        return sent;
    };
    newlySent();
    std::set<rdm::RDMParameterID> asked;
    for (int pass = 0; pass < 500; ++pass) {
        keepTargetAlive();
        controller.tick();
        if (const std::optional<IndexedPidKey> sent = newlySent()) {
            asked.insert(sent->pid);
            polls.onResponseReceived(kTarget, RdmTransport::Llrp, sent->pid, ResponseType::Ack, rig.clock.now(),
                                     std::nullopt, sent->index);
        }
        rig.clock.advance(10ms);
    }
    EXPECT_FALSE(signetSupported);
    for (auto pid : {rdm::RDMParameterID::DEVICE_MODEL_DESCRIPTION, rdm::RDMParameterID::DEVICE_LABEL,
                     rdm::RDMParameterID::IDENTIFY_DEVICE})
        EXPECT_TRUE(asked.contains(pid)) << rdm::getRdmParameterIdName(pid);
    EXPECT_FALSE(asked.contains(rdm::RDMParameterID::MANUFACTURER_LABEL)) << "tried over every transport: backed off";
}

// An ACK_TIMER's data counts tenths of a second: the poller is told n × 100 ms plus 200 ms of margin.
TEST(NXControllerResponses, AckTimerDelaysReachThePoller) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    NXPollManager& polls = *controller.getPollManager();
    polls.updateCapabilities(kTarget, true, false, std::nullopt, rig.clock.now());
    const std::pair<uint16_t, std::chrono::milliseconds> cases[] = {
        {0, 200ms}, {1, 300ms}, {25, 2700ms}, {0xFFFF, 6553700ms}};
    for (const auto& [tenths, expected] : cases) {
        SCOPED_TRACE(tenths);
        rig.clock.advance(1s);
        receive(controller, response(rdm::RDMParameterID::DEVICE_LABEL, 1, {uint8_t(tenths >> 8), uint8_t(tenths)}));
        polls.withPoller(kTarget, [&](const NXRdmFieldPoller& poller) {
            EXPECT_EQ(poller.fieldState(rdm::RDMParameterID::DEVICE_LABEL)->nextPollAt - rig.clock.now(), expected);
            EXPECT_TRUE(poller.hasQueuedFollowUp());
        });
    }
}

// Sensor readings may use a passive transport only when the owner allows it and RDM is not disabled:
// each transport follows its own mode.
TEST(NXControllerPolling, PassiveTransportSensorRule) {
    using M = ProtocolMode;
    struct Case {
        bool allowed;
        M rdm, artNet, llrp;
        bool artNetSensors, llrpSensors;
    };
    const Case cases[] = {
        {true, M::Active, M::Passive, M::Active, true, false},
        {true, M::Active, M::Active, M::Passive, false, true},
        {true, M::Passive, M::Passive, M::Passive, true, true},
        {true, M::Disabled, M::Passive, M::Passive, false, false},
        {false, M::Active, M::Passive, M::Passive, false, false},
        {true, M::Active, M::Disabled, M::Disabled, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.allowed << " " << int(c.rdm) << " " << int(c.artNet) << " " << int(c.llrp));
        ControllerRig rig;
        NXController& controller = *rig.controller;
        controller.getPollManager()->updateCapabilities(kTarget, true, true, std::nullopt, rig.clock.now());
        controller.setSensorPollingAllowedInPassiveTransport(c.allowed);
        controller.setProtocolMode(UnifiedDevice::RDM, c.rdm);
        controller.setProtocolMode(UnifiedDevice::ARTNET, c.artNet);
        controller.setProtocolMode(UnifiedDevice::LLRP, c.llrp);
        controller.tick();
        controller.getPollManager()->withPoller(kTarget, [&](const NXRdmFieldPoller& poller) {
            EXPECT_EQ(poller.isSensorPassiveTransportPollingEnabled(RdmTransport::ArtNet), c.artNetSensors);
            EXPECT_EQ(poller.isSensorPassiveTransportPollingEnabled(RdmTransport::Llrp), c.llrpSensors);
        });
    }
}

// ArtTodData fills the tables (Art-RDM entries, RDM records, unified devices, pollers) only for nodes
// that answer ArtPoll, and one node at most its share of them (a quarter, and once they are full the
// table divided among the nodes that hold entries): a node that lists its UID while others flood is
// listed at once. Once no node lists a UID, its record, device and poller make
// room for the UIDs a node lists.
// A controller and the tables a flood of listed UIDs fills (the configuration installed first).
struct FloodTables {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    ArtNetRemoteDeviceManager& remote = controller.getArtNetControllerManager()->getRemoteDeviceManager();
    NXPollManager& polls = *controller.getPollManager();
    const RdmDeviceInfoManager& store = *controller.getRdmDeviceInfoManager();
    UnifiedDeviceManager& devices = *controller.getUnifiedDeviceManager();

    static IPv4 node(uint8_t n) { return IPv4::fromOctets(10, 0, 0, uint8_t(60 + n)); }
    // One complete ArtTodData from `source`.
    void list(IPv4 source, std::vector<RdmUid> uids) {
        const auto tod = artnetctl::todData({.uidTotal = uint16_t(uids.size()), .uids = std::move(uids)});
        remote.receivedTodData(source, nullptr, ArtTodDataView(tod));
    }
};

TEST(NXControllerPolling, FloodsOfUidsLeaveRoomForTheUidsANodeLists) {
    ConfigGuard config(R"({"protocols":{"max_unified_devices":16,"rdm":{"max_devices":8},"artnet":{"max_tod_entries":30}}})");
    FloodTables tables;
    auto& [rig, controller, remote, polls, store, devices] = tables;
    const size_t cap = store.maxRemoteDevices();
    ASSERT_EQ(cap, 8u);
    const size_t share = cap / NXController::kNodeShareDivisor;
    const auto node = &FloodTables::node;
    const IPv4 stranger = node(6), flooder = node(7);
    auto list = [&](IPv4 source, std::vector<RdmUid> uids) { tables.list(source, std::move(uids)); };
    auto entries = [&] { return remote.getTodManager().getTodEntries().size(); };
    auto held = [&](uint32_t first, size_t count) {  // records and devices of a range of 0x7A70 UIDs
        size_t records = 0, models = 0;
        for (const RdmUid& uid : artnetctl::uidRange(0x7A70, first, count)) {
            records += store.getRemoteDevice(uid) != nullptr;
            models += devices.findDeviceByRdmUid(uid) != nullptr;
        }
        return std::pair(records, models);
    };

    CapturedLog log;
    list(stranger, artnetctl::uidRange(0x7A70, 1000, 40));
    EXPECT_EQ(entries(), 0u) << "a host that never answered ArtPoll";
    EXPECT_EQ(polls.getPollerCount(), 0u);
    EXPECT_EQ(artnetctl::countLines(log.lines(), "Ignoring ArtTodData from 10.0.0.66: not a node that answers ArtPoll"), 1u);

    artnetctl::answerPoll(remote, flooder);
    for (int repeat = 0; repeat < 3; ++repeat) list(flooder, artnetctl::uidRange(0x7A70, 2000, 40));
    EXPECT_EQ(entries(), share);
    EXPECT_EQ(polls.getPollerCount(), share);
    EXPECT_EQ(held(2000, 40), std::pair(share, share));
    EXPECT_EQ(artnetctl::countLines(log.lines(), "Art-RDM node share reached"), 1u) << "once a minute per source";

    // A real node, the flood still held.
    artnetctl::answerPoll(remote, kNode);
    list(kNode, {kTarget});
    ArtNetTodEntry entry;
    ASSERT_TRUE(remote.findTodEntry(kTarget, entry));
    EXPECT_EQ(entry.state, 1);
    EXPECT_TRUE(polls.hasPoller(kTarget));
    const auto requests = polls.getPendingRequests(rig.clock.now());
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) { return r.uid == kTarget; }));
    ASSERT_NE(store.getRemoteDevice(kTarget), nullptr);
    ASSERT_NE(devices.findDeviceByRdmUid(kTarget), nullptr);

    // Three more floods fill the RDM store.
    for (uint8_t n = 1; n <= 3; ++n) {
        artnetctl::answerPoll(remote, node(n));
        list(node(n), artnetctl::uidRange(0x7A70, 3000 + 100 * n, 40));
    }
    EXPECT_EQ(store.getRemoteDevices().size(), cap);
    EXPECT_LE(polls.getPollerCount(), cap);

    // A fifth node, the four floods still held: it takes its place from the node holding the most.
    const IPv4 fifth = node(5);
    const RdmUid fifthUid(0x4C41, 0x200);
    artnetctl::answerPoll(remote, fifth);
    list(fifth, {fifthUid});
    ASSERT_TRUE(remote.findTodEntry(fifthUid, entry));
    EXPECT_EQ(entry.state, 1);
    EXPECT_TRUE(polls.hasPoller(fifthUid));
    EXPECT_NE(store.getRemoteDevice(fifthUid), nullptr);
    EXPECT_NE(devices.findDeviceByRdmUid(fifthUid), nullptr);
    for (IPv4 flood : {flooder, node(1), node(2), node(3)})
        EXPECT_GE(remote.getTodManager().advertisementsOfNode(flood), 1u) << flood.toString();
    EXPECT_NE(store.getRemoteDevice(kTarget), nullptr);
    EXPECT_EQ(store.getRemoteDevices().size(), cap);
    EXPECT_LE(polls.getPollerCount(), cap);

    // The first flooder lists none of its UIDs any more: a new node's UIDs take their places.
    rig.clock.advance(1s);
    list(flooder, {});
    EXPECT_EQ(polls.getPollerCount(), cap - share) << "its UIDs are reachable on no transport";
    artnetctl::answerPoll(remote, node(4));
    list(node(4), artnetctl::uidRange(0x7A70, 4000, share));
    EXPECT_EQ(held(4000, share), std::pair(share, share));
    EXPECT_EQ(held(2000, 40), std::pair(size_t(0), size_t(0))) << "records and devices of the UIDs no node lists";
    for (const RdmUid& uid : artnetctl::uidRange(0x7A70, 4000, share)) EXPECT_TRUE(polls.hasPoller(uid)) << uid;
    EXPECT_NE(store.getRemoteDevice(kTarget), nullptr);
    EXPECT_EQ(store.getRemoteDevices().size(), cap);
}

// Six nodes each list far more UIDs than the tables hold, then a real node with one responder arrives:
// each node's own device takes a place among the unified devices as its UIDs do, so the flooders stay
// at their shares and the real node is listed, its device and its responder's record, device and
// poller with it. Small tables, so that every bound is reached.
TEST(NXControllerPolling, SixFloodingNodesLeaveAPlaceForTheDeviceOfANodeThatArrivesLater) {
    ConfigGuard config(
        R"({"protocols":{"max_unified_devices":28,"rdm":{"max_devices":40},"artnet":{"max_tod_entries":100}}})");
    FloodTables tables;
    auto& [rig, controller, remote, polls, store, devices] = tables;
    ASSERT_EQ(devices.maxDevices(), 28u);
    EXPECT_EQ(store.maxRemoteDevices(), 21u) << "a quarter of the unified devices kept for the nodes' own";
    const size_t share = remote.getTodManager().maxUidsPerNode();
    EXPECT_EQ(share, 5u);
    const auto node = &FloodTables::node;
    auto list = [&](IPv4 source, std::vector<RdmUid> uids) { tables.list(source, std::move(uids)); };
    CapturedLog log;
    for (uint8_t n = 1; n <= 6; ++n) {
        artnetctl::answerPoll(remote, node(n));
        list(node(n), artnetctl::uidRange(0x7A70, 1000 * n, 40));
    }
    for (uint8_t n = 1; n <= 6; ++n) {
        EXPECT_LE(remote.getTodManager().advertisementsOfNode(node(n)), share) << node(n).toString();
        EXPECT_NE(devices.findDeviceByIp(node(n)), nullptr) << node(n).toString();
    }
    EXPECT_LE(devices.getDeviceCount(), devices.maxDevices());

    rig.clock.advance(45s);
    for (uint8_t n = 1; n <= 6; ++n) artnetctl::answerPoll(remote, node(n));
    artnetctl::answerPoll(remote, kNode);
    ASSERT_NE(devices.findDeviceByIp(kNode), nullptr) << "the real node's own device";
    list(kNode, {kTarget});
    ArtNetTodEntry entry;
    ASSERT_TRUE(remote.findTodEntry(kTarget, entry));
    EXPECT_EQ(entry.state, 1);
    EXPECT_NE(store.getRemoteDevice(kTarget), nullptr);
    EXPECT_NE(devices.findDeviceByRdmUid(kTarget), nullptr);
    EXPECT_TRUE(polls.hasPoller(kTarget));
    EXPECT_LE(devices.getDeviceCount(), devices.maxDevices());
    EXPECT_EQ(artnetctl::countLines(log.lines(), "Failed to add UnifiedDevice to manager"), 0u);
    EXPECT_EQ(korvtest::linesWith(log, "RDM device not added to the unified device model"), 0u);
}

// A node that lists 40 UIDs of which none ever answers is asked less as a whole, not UID by UID: after
// a run of unanswered requests, one request per growing interval for the node, while a node whose
// responder answers keeps its pace. Two minutes of passes on the manual clock.
TEST(NXControllerPolling, ANodeWhoseUidsAnswerNothingIsAskedLessAsAWhole) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    FakeUdpSocket* socket = rig.factory.socketFor(6454);
    ASSERT_NE(socket, nullptr);
    const IPv4 flooder = IPv4::fromOctets(10, 0, 0, 67);
    const auto floodReply = artnetctl::bytesOf(artnetctl::pollReply({.ip = "10.0.0.67", .rdm = true}));
    const auto floodTod = artnetctl::todData({.uidTotal = 40, .uids = artnetctl::uidRange(0x7A70, 2000, 40)});
    const auto nodeReply = artnetctl::bytesOf(artnetctl::pollReply({.ip = "10.0.0.9", .rdm = true}));
    const auto nodeTod = artnetctl::todData({.uidTotal = 1, .uids = {kTarget}});
    const auto start = rig.clock.now();
    auto aliveAt = start - 10s;
    size_t toFlooder = 0, toFlooderSecondMinute = 0, toTarget = 0;
    passUntil(rig.clock, controller, start + 120s, [&] {
        for (const SentGet& get : sentGets(rig.factory)) {
            if (get.uid == kTarget) {
                ++toTarget;
                socket->deliver(kNode, artRdm(dimmerAnswer(get)));
            } else if (get.uid.manufacturerId == 0x7A70) {
                ++toFlooder;
                toFlooderSecondMinute += rig.clock.now() - start >= 60s;
            }
        }
        rig.factory.clearSent();
        if (rig.clock.now() - aliveAt >= 3s) {
            aliveAt = rig.clock.now();
            socket->deliver(flooder, floodReply);
            socket->deliver(flooder, floodTod);
            socket->deliver(kNode, nodeReply);
            socket->deliver(kNode, nodeTod);
        }
    });
    EXPECT_GT(controller.getNodePollBackoff().intervalOf(flooder.value), 0ms);
    EXPECT_EQ(controller.getNodePollBackoff().intervalOf(kNode.value), 0ms);
    // The run before the back-off, then one request per interval (2 s doubling to 60 s).
    EXPECT_LE(toFlooder, NodePollBackoff::kUnansweredBeforeBackoff + 10) << "per UID, 40 × 4 in the first minute";
    EXPECT_LE(toFlooderSecondMinute, 3u);
    EXPECT_GE(toTarget, 10u) << "the answering node's responder is read";
}

// A responder no node lists (one reached over LLRP or Sig-Net) is kept alive by its answers to the
// background polls alone, which come 60 s apart: longer than the configured RDM device time-out (32 s),
// which the controller raises to cover them. Once the answers stop, it times out once. Ten minutes of
// controller passes on the manual clock.
TEST(NXControllerTimeouts, AnswersToThePollsKeepAResponderAlive) {
    ConfigGuard config("{}");
    ControllerRig rig;
    NXController& controller = *rig.controller;
    const RdmDeviceInfoManager& store = *controller.getRdmDeviceInfoManager();
    EXPECT_EQ(store.timeoutMs, 122000);
    std::vector<uint8_t> states;
    CapturedLog log;
    for (int second = 0; second < 600 + 150; ++second) {
        if (second < 600 && second % 60 == 0)
            receive(controller, response(rdm::RDMParameterID::DEVICE_LABEL, 0, {'S', 'p', 'o', 't'}));
        controller.tick();
        if (const RdmDevice* record = store.getRemoteDevice(kTarget))
            if (states.empty() || states.back() != record->state) states.push_back(record->state);
        rig.clock.advance(1s);
    }
    EXPECT_EQ(states, (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(korvtest::linesWith(log, "RDM device 4c41:20 timed out"), 1u);
}

// One scripted show day on the manual clock, ticked by a loop that runs every pass at the 10 ms interval,
// by one that waits, after each pass, until the controller's next due time (nextTickPassAt), waking only
// for what another thread hands over, and by one that makes a pass every 10 ms for work of its own (the
// demo venue's generator) and gives the controller only those in which something of it is due
// (tickIfDue). What goes on the wire, when nodes and responders time out and when the discovery window
// ends must be the same in all three.
struct PacedRun {
    std::vector<std::string> trace;
    std::chrono::nanoseconds longestWait{};
    int passes = 0, controllerPasses = 0;
};

enum class Loop { EveryInterval, AtDueTimes, OwnPassesEveryInterval };

PacedRun runScriptedSequence(Loop loop) {
    const bool everyInterval = loop != Loop::AtDueTimes;
    ConfigGuard config("{}");
    ControllerRig rig;
    NXController& controller = *rig.controller;
    ArtNetRemoteDeviceManager& remote = controller.getArtNetControllerManager()->getRemoteDeviceManager();
    const RdmDeviceInfoManager& store = *controller.getRdmDeviceInfoManager();
    PacedRun run;
    const auto start = rig.clock.now();
    const auto stamp = [&] {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.now() - start).count()) + " ms ";
    };
    controller.setDiscoveryWindowFinishedCallback([&] { run.trace.push_back(stamp() + "window ended"); });
    const auto tod = artnetctl::todData({.uidTotal = 1, .uids = {kTarget}});
    const std::vector<char> command = getDeviceInfo(controller);
    // What other threads hand over (a receive thread, an API call), at times on the 10 ms grid.
    const std::pair<std::chrono::milliseconds, std::function<void()>> script[] = {
        {1000ms, [&] {
             const TickLock lock = controller.lockTickExecution();
             artnetctl::answerPoll(remote, kNode);
             remote.receivedTodData(kNode, nullptr, ArtTodDataView(tod));
         }},
        {4000ms, [&] { controller.scheduleArtRdm(kNode, nullptr, 0, 1, withoutStartCode(command), "command"); }},
        {6000ms, [&] { receive(controller, response(rdm::RDMParameterID::DEVICE_LABEL, 0, {'S', 'p', 'o', 't'})); }},
        {8000ms, [&] { controller.startDiscoveryWindow(2s, true); }},
    };
    size_t sent = 0, next = 0;
    std::optional<uint8_t> nodeState, responderState;
    auto planned = start;
    const auto end = start + 150s;
    while (true) {
        auto passAt = planned;
        if (next < std::size(script)) passAt = std::min(passAt, start + script[next].first);
        if (passAt > end) break;
        run.longestWait = std::max(run.longestWait, passAt - rig.clock.now());
        rig.clock.advance(std::chrono::duration_cast<std::chrono::microseconds>(passAt - rig.clock.now()));
        bool handedOver = false;
        for (; next < std::size(script) && start + script[next].first <= rig.clock.now(); ++next) {
            script[next].second();
            handedOver = true;
        }
        ++run.passes;
        if (loop != Loop::OwnPassesEveryInterval) {
            controller.tick();
            ++run.controllerPasses;
        } else if (controller.tickIfDue(handedOver)) {
            ++run.controllerPasses;
        }
        const std::vector<SentDatagram> datagrams = rig.factory.sent();
        for (; sent < datagrams.size(); ++sent) {
            const SentDatagram& d = datagrams[sent];
            std::string hex;
            for (uint8_t byte : d.bytes) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
            run.trace.push_back(stamp() + std::to_string(d.localPort) + " > " + d.destination.toString() + ":" +
                                std::to_string(d.port) + " " + hex);
        }
        const auto note = [&](std::optional<uint8_t>& last, std::optional<uint8_t> now, const char* what) {
            if (now == last) return;
            last = now;
            run.trace.push_back(stamp() + what + " state " + (now ? std::to_string(*now) : "none"));
        };
        ArtNetRemoteDeviceInfo* node = remote.getRemoteDeviceData(kNode, 0);
        note(nodeState, node ? std::optional<uint8_t>(node->info.state) : std::nullopt, "node");
        const RdmDevice* responder = store.getRemoteDevice(kTarget);
        note(responderState, responder ? std::optional<uint8_t>(responder->state) : std::nullopt, "responder");
        const auto now = rig.clock.now();
        planned = everyInterval ? now + 10ms : nextTickPassAt(now, 10ms, controller.nextDueTime(), 1s);
    }
    return run;
}

TEST(NXControllerPacing, PassesAtTheDueTimesKeepEverySendAndTimeOut) {
    const PacedRun everyInterval = runScriptedSequence(Loop::EveryInterval);
    const PacedRun paced = runScriptedSequence(Loop::AtDueTimes);
    const PacedRun ownPasses = runScriptedSequence(Loop::OwnPassesEveryInterval);
    const auto has = [&](const std::string& text) {
        return std::any_of(everyInterval.trace.begin(), everyInterval.trace.end(),
                           [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    ASSERT_TRUE(has("node state 2") && has("responder state 2") && has("window ended") && has(" > 10.0.0.9:6454 "))
        << "the script covers a node and a responder timing out, the window and unicast sends";
    EXPECT_EQ(paced.trace, everyInterval.trace);
    EXPECT_GT(paced.longestWait, 500ms) << "with nothing due the loop waits";
    EXPECT_EQ(ownPasses.trace, everyInterval.trace);
    EXPECT_EQ(ownPasses.passes, everyInterval.passes);
    EXPECT_LE(ownPasses.controllerPasses, paced.passes)
        << "the passes with nothing of the controller due leave it alone: it gets no more passes than the "
           "loop that waits for its due times makes";
}

TEST(NXControllerResponses, SensorValuesBecomeTimelineSamples) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    controller.getPollManager()->updateCapabilities(kTarget, true, false, std::nullopt, ControllerClock::now(rig.clock));
    // Sensor 0: temperature, kilo prefix, then a present value of 12.
    // The first valid message creates the device's record.
    receive(controller, response(rdm::RDMParameterID::DEVICE_LABEL, 0, {'L'}));
    receive(controller, response(rdm::RDMParameterID::SENSOR_DEFINITION, 0,
                                 {0, 0x00, 0x01, 0x13, 0, 0, 0, 100, 0, 0, 0, 100, 3, 'T'}));
    receive(controller, response(rdm::RDMParameterID::SENSOR_VALUE, 0, {0, 0, 12, 0, 1, 0, 20, 0, 9}));
    auto timeline = controller.getSensorTimeline(kTarget, 0);
    ASSERT_EQ(timeline.size(), 1u);
    EXPECT_DOUBLE_EQ(timeline[0].value, 12000.0);
    EXPECT_EQ(timeline[0].rawValue, 12);
    EXPECT_EQ(timeline[0].highestDetectedValue, 20);
    // A SENSOR_VALUE without data records nothing; an ACK_TIMER records nothing either.
    receive(controller, response(rdm::RDMParameterID::SENSOR_VALUE, 0, {}));
    receive(controller, response(rdm::RDMParameterID::SENSOR_VALUE, 1, {0, 5}));
    EXPECT_EQ(controller.getSensorTimeline(kTarget, 0).size(), 1u);
}

}  // namespace

namespace {

// A device reached over LLRP first and Art-Net RDM second: with LLRP refused the packet goes in ArtRdm;
// with Art-Net RDM disabled as well nothing goes.
TEST(NxNetworkManagersTest, SendRdmPacketFallsBackFromLlrpToArtNetRdm) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    NxNetworkManagers network(controller);
    const auto tod = artnetctl::todData({.uidTotal = 1, .uids = {kTarget}});
    {
        const TickLock lock = controller.lockTickExecution();
        artnetctl::answerPoll(controller.getArtNetControllerManager()->getRemoteDeviceManager(), kNode);
        controller.getArtNetControllerManager()->getRemoteDeviceManager().receivedTodData(kNode, nullptr,
                                                                                           ArtTodDataView(tod));
        NX::LLRP::LlrpTargetRecord target;
        target.info.uid = kTarget;
        target.info.ipv4 = kNode;
        target.info.cid = testCid();
        controller.getLlrpManager()->deviceManager().getRemoteDevices()[kTarget] = target;
    }
    ResolvedDevice device;
    device.networkManagers = &network;
    device.transports = {RdmTransport::Llrp, RdmTransport::ArtNet};
    device.artNetTodReachable = true;
    {
        const TickLock lock = network.lockTickExecution();
        device.setLlrpHandle(controller.getLlrpManager()->deviceManager(), kTarget);
    }
    ArtNetScheduler& scheduler = controller.getArtNetControllerManager()->getScheduler();
    const size_t queued = scheduler.queuedCount();
    controller.setProtocolMode(UnifiedDevice::LLRP, ProtocolMode::Disabled);
    EXPECT_TRUE(network.sendRdmPacket(device, getDeviceInfo(controller)));
    EXPECT_EQ(scheduler.queuedCount(), queued + 1) << "the packet went in ArtRdm";
    controller.setProtocolMode(UnifiedDevice::ARTNET, ProtocolMode::Disabled);
    EXPECT_FALSE(network.sendRdmPacket(device, getDeviceInfo(controller)));
    EXPECT_EQ(scheduler.queuedCount(), queued + 1);
}

}  // namespace

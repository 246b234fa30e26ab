// The controller's Sig-Net support: the one dispatcher of 5683 shared by the protocol manager and the
// DMX monitor, the discovery configuration, the TOD hook, and the Sig-Net universe slots of a controller.
#include "controller/SignetEnabledControllerSupport.h"

#include <gtest/gtest.h>

#include "ControllerFakes.h"
#include "controller/NXDiscoveryCoordinator.h"
#include "devicemodel/SignetSetRequest.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "net/NXSocketManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmUnifiedDeviceBridge.h"
#include "signet/ManagerTestSupport.h"
#include "signet/manager/DmxMonitorService.h"
#include "signet/manager/ProtocolManager.h"

using namespace controllertest;
using namespace std::chrono_literals;
using nxcontroller::signet_support::EnabledControllerSupport;
using signet::test::LevelSender;
using signet::test::NodePacketMaker;
using signet::test::key_set;
using signet::test::role_key;

namespace {

// Drives the controller's Sig-Net support over fake UDP sockets, so a test can inject signed
// packets and read what comes out without a network. Most fixture tests follow one path:
// initialize() binds the port and wires the services, configureDiscovery() hands over the keys, a
// packet is delivered to the fake socket, and a tick passes the result on. Results are read from
// recorded frames, the protocol manager, the device tree or the RDM store. Time moves only through
// the test clock. The last tests leave the fixture to control teardown order or to run a whole
// controller.
const IPv4 kSignetNodeAddress = IPv4::fromOctets(10, 0, 0, 60);

using SignetFrameInput = signet::test::FrameRecordingInput;

// Builds a configuration whose top-level keys repeat those of the first key set. Each call builds
// a new object, so two calls give equal but separate configurations. With an empty list the
// top-level keys keep their initial values and the caller fills them in.
NXSignetDiscoveryConfig discoveryConfig(std::vector<signet::DiscoveryKeySet> sets = {key_set("main", "Main")}) {
    NXSignetDiscoveryConfig config;
    config.managerTuid = signet::test::MANAGER_TUID;
    config.manufacturerCode = 0x7FF7;
    config.scope = "local";
    config.scopes = {"local"};
    // `sets` is moved from here, so the code below must read the keys through config.keySets.
    config.keySets = std::move(sets);
    if (!config.keySets.empty()) {
        config.k0 = config.keySets[0].k0;
        config.managerGlobalKey = config.keySets[0].managerGlobalKey;
        config.citizenKey = config.keySets[0].citizenKey;
    }
    return config;
}

// A support over a socket manager of fake sockets, with the services it is wired to.
class SignetSupportTest : public ::testing::Test {
protected:
    // Called by each test rather than by a SetUp, so that a test can look at the support before
    // initialization or make the port busy first.
    void initialize() {
        support.initialize(
            clock, sockets, devices, coordinator, rdmStore, [this](const RdmUid& uid) { found.push_back(uid); },
            [this](std::span<const uint8_t> bytes, IPv4) { responses.emplace_back(bytes.begin(), bytes.end()); }, localUid);
    }
    // Null until a socket for the port has been opened. deliver() doesn't check for that, so it
    // needs an initialize() that got the port.
    FakeUdpSocket* signetSocket() { return factory.socketFor(signet::SIGNET_UDP_PORT); }
    void deliver(const signet::BuiltPacket& packet, IPv4 source = kSignetNodeAddress) {
        signetSocket()->deliver(source, packet.datagram);
    }
    // The clock moves before the support runs, so each pass sees a time 10 ms later than the one
    // before.
    void tick() {
        clock.advance(10ms);
        support.tick();
    }

    TestClock clock;
    FakeUdpFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    UnifiedDeviceManager devices;
    NXDiscoveryCoordinator coordinator;
    RdmDeviceInfoManager rdmStore{16};
    RdmUid localUid{0x7FF7, 0x00000001};
    std::vector<RdmUid> found;
    std::vector<std::vector<uint8_t>> responses;
    // Declared last and so destroyed first: the clock, sockets, stores and callback targets handed
    // over in initialize() must still exist while the support is torn down.
    EnabledControllerSupport support;
};

// The support can be called before it is wired to anything. Calls that return a result refuse,
// while configureDiscovery() and tick() must simply return without opening a socket.
TEST_F(SignetSupportTest, BeforeInitializeEveryOperationAnswersFalse) {
    bool completed = false;
    NXSignetSetRequest request;
    request.tlvs.push_back({signet::TID_RT_DEVICE_LABEL, {'x'}});
    // A refused SET reports through the return value alone. The completion must not run as well,
    // or a caller would handle the same failure twice; `completed` is checked at the end, after
    // the tick.
    EXPECT_FALSE(support.sendSet(request, [&](bool, std::string_view, std::span<const NXSignetSetTlv>) { completed = true; }));
    support.configureDiscovery(discoveryConfig());
    support.tick();
    SignetFrameInput input;
    EXPECT_FALSE(support.subscribeToUniverse(1, input));
    EXPECT_FALSE(support.subscribeToPreviewUniverse(1, input));
    EXPECT_FALSE(support.allowsBackgroundRdm());
    EXPECT_FALSE(support.sendRdmCommand(RdmUid(1, 2), {}, 1));
    EXPECT_FALSE(support.queueRdmCommand(RdmUid(1, 2), {}, 1, 1000ms));
    EXPECT_EQ(support.protocolManager(), nullptr);
    EXPECT_EQ(signetSocket(), nullptr);
    EXPECT_FALSE(completed);
}

TEST_F(SignetSupportTest, InitializeSharesOneDispatcherAndRegistersTheManager) {
    initialize();
    ASSERT_TRUE(support.hasSocket());
    ASSERT_NE(signetSocket(), nullptr);
    ASSERT_NE(support.monitor(), nullptr);
    // Both workers must hold the very same socket object, since the port is bound once. Comparing
    // pointers shows this, where comparing port numbers would not.
    EXPECT_EQ(support.protocolManager()->socket(), signetSocket());
    EXPECT_EQ(support.monitor()->socket(), signetSocket());
    EXPECT_EQ(coordinator.protocolManager(UnifiedDevice::SIGNET), support.protocolManager());
    // No discovery configuration has been given yet, so the manager's TUID comes from the local
    // UID passed to initialize().
    EXPECT_EQ(support.protocolManager()->config().managerTuid, localUid.toWire());
    EXPECT_TRUE(support.allowsBackgroundRdm());
    // Background RDM depends on the mode as well as on the socket: the port is still bound here,
    // yet passive mode alone turns the answer to false.
    support.protocolManager()->setMode(ProtocolMode::Passive);
    EXPECT_FALSE(support.allowsBackgroundRdm());
}

TEST_F(SignetSupportTest, WithoutKeySetsTheTopLevelKeysMakeTheDefaultSet) {
    initialize();
    NXSignetDiscoveryConfig config = discoveryConfig({});
    // The id and name "x" are never copied into the configuration. Only the three keys are, so the
    // "default" and "Default" expected below must come from the support itself.
    const auto main = key_set("x", "x");
    config.k0 = main.k0;
    config.managerGlobalKey = main.managerGlobalKey;
    config.citizenKey = main.citizenKey;
    support.configureDiscovery(config);
    const auto& sets = support.protocolManager()->keySets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].id, "default");
    EXPECT_EQ(sets[0].name, "Default");
    EXPECT_TRUE(sets[0].citizenKey == main.citizenKey);
    // discoveryConfig() sets neither the role capability nor the device label, so these two checks
    // pin the values used when the caller leaves them alone.
    EXPECT_EQ(support.protocolManager()->config().roleCapability, 12u);
    EXPECT_EQ(support.protocolManager()->config().deviceLabel, "KorvSet");
}

TEST_F(SignetSupportTest, AKeySetWithoutK0VerifiesNoLevelsButItsNodes) {
    initialize();
    // The first set has no K0 (only derived keys, as an imported credential might); the second has one.
    auto noRoot = key_set("a", "A", signet::test::OTHER_ROOT_KEY);
    // Only K0 is replaced. The keys already derived from the other root stay in the set, which is
    // what lets its citizen key work further down.
    noRoot.k0 = signet::SecretKey32{};
    support.configureDiscovery(discoveryConfig({noRoot, key_set("b", "B")}));
    SignetFrameInput input;
    ASSERT_TRUE(support.subscribeToUniverse(1, input));
    auto other = LevelSender::numbered(1);
    // This sender signs with a key derived from the first set's root. The second set can't verify
    // it, and the first has no K0 to derive the sender key from, so no frame may come out.
    other.key = role_key(signet::KeyRole::Sender, nullptr, signet::test::OTHER_ROOT_KEY);
    deliver(other.levels(1, {11}));
    tick();
    EXPECT_TRUE(input.frames.empty());
    // Signed under the default test root, which is the second set's. Its frame shows that a set
    // without K0 is passed over and does not end the search through the sets.
    auto main = LevelSender::numbered(2);
    deliver(main.levels(1, {22}));
    tick();
    ASSERT_EQ(input.frames.size(), 1u);
    EXPECT_EQ(input.frames.back(), (std::vector<uint8_t>{22}));
    // The citizen key of the set without K0 still verifies announcements.
    auto node = LevelSender::numbered(3);
    node.citizen = role_key(signet::KeyRole::Citizen, nullptr, signet::test::OTHER_ROOT_KEY);
    // The announcement is counted as soon as it is delivered, with no tick in between.
    deliver(node.announce({{40, signet::UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1}}));
    EXPECT_EQ(support.monitor()->announcedUniverseCount(), 1u);
}

TEST_F(SignetSupportTest, AnUnchangedConfigurationChangesNothing) {
    initialize();
    support.configureDiscovery(discoveryConfig());
    SignetFrameInput input;
    ASSERT_TRUE(support.subscribeToUniverse(1, input));
    // Several ticks are run so that the count of one below shows that the service starts once, not
    // once per tick.
    for (int i = 0; i < 5; ++i) tick();
    const uint64_t starts = support.protocolManager()->serviceStarts();
    ASSERT_EQ(starts, 1u);
    auto sender = LevelSender::numbered(1);
    deliver(sender.levels(1, {5}));
    ASSERT_EQ(support.monitor()->sourceCount(1), 1u);
    // A newly built configuration with the same contents: it must be recognized as unchanged by
    // value. Treating it as new would drop the live source and restart the service.
    support.configureDiscovery(discoveryConfig());
    tick();
    EXPECT_EQ(support.protocolManager()->serviceStarts(), starts);
    EXPECT_EQ(support.monitor()->sourceCount(1), 1u);
    // A real change resets both.
    NXSignetDiscoveryConfig changed = discoveryConfig();
    // One more scope is enough to count as a change. The monitor forgets its sources inside
    // configureDiscovery(), so that is checked before the tick; the service restart is checked
    // only after the next one.
    changed.scopes = {"local", "stage"};
    support.configureDiscovery(changed);
    EXPECT_EQ(support.monitor()->sourceCount(1), 0u);
    tick();
    EXPECT_EQ(support.protocolManager()->serviceStarts(), starts + 1);
}

TEST_F(SignetSupportTest, TodHookCreatesRecordsAndReportsEachUidInOrder) {
    // The store's bridge makes a unified device for each new UID, as in the controller.
    RdmUnifiedDeviceBridge rdmBridge(rdmStore);
    // The bridge has to be connected before the TOD arrives, because it is what turns a new RDM
    // record into a unified device.
    rdmBridge.setUnifiedDeviceManager(&devices);
    initialize();
    support.configureDiscovery(discoveryConfig());
    // An endpoint that carries RDM, as discovery reports it.
    signet::DiscoveryUpdate endpoint;
    endpoint.kind = signet::DiscoveryUpdateKind::Discovered;
    endpoint.node.tuid = signet::test::NODE_TUID;
    endpoint.node.endpoint = 1;
    endpoint.node.hasDirection = true;
    endpoint.node.direction = 4;
    endpoint.node.sourceIp = kSignetNodeAddress;
    // The node's endpoint is reported first so that the node device exists when the TOD comes in;
    // the responders are to be placed under it.
    support.protocolManager()->handleDiscoveryUpdate(endpoint);
    UnifiedDevice* nodeDevice = devices.findDeviceByIp(kSignetNodeAddress);
    ASSERT_NE(nodeDevice, nullptr);
    signet::RdmTodUpdate tod;
    tod.tuid = signet::test::NODE_TUID;
    tod.endpoint = 1;
    // Deliberately unsorted: device 3 comes before device 1, and the lower manufacturer ID is
    // last. An implementation that sorted the UIDs or walked an ordered map would fail the order
    // check below.
    const std::vector<RdmUid> uids = {RdmUid(0x4C41, 3), RdmUid(0x4C41, 1), RdmUid(0x1234, 2)};
    for (const RdmUid& uid : uids) tod.uids.push_back(uid.toWire());
    // Moves time on after the endpoint was discovered, so lastSeen matches only if it is taken
    // when the TOD is handled.
    clock.advance(5s);
    support.protocolManager()->handleRdmTodUpdate(tod);
    EXPECT_EQ(found, uids);
    for (const RdmUid& uid : uids) {
        const RdmDevice* device = rdmStore.getRemoteDevice(uid);
        ASSERT_NE(device, nullptr) << uid.toString();
        EXPECT_EQ(device->state, 1);
        EXPECT_EQ(device->lastSeen, clock.getMonotonicTimeInMicroseconds());
        // Listed under the node, at the endpoint's port.
        const UnifiedDevice* unified = devices.findDeviceByRdmUid(uid);
        ASSERT_NE(unified, nullptr) << uid.toString();
        EXPECT_EQ(unified->getParent(), nodeDevice) << uid.toString();
    }
    // Port 1 is the TOD's endpoint number. Exactly three children means that no UID was lost,
    // listed twice or put on another port.
    const auto [first, last] = nodeDevice->getChildren(1);
    EXPECT_EQ(std::distance(first, last), 3);
}

// A node whose root is also an RDM device (the same UID): a confirmed Sig-Net rename is in the RDM record,
// which the device list shows first, when the completion runs, whether the reply carries the label or not.
TEST_F(SignetSupportTest, AConfirmedRootLabelIsTheRdmLabelOfTheSameUidAtTheCompletion) {
    initialize();
    support.configureDiscovery(discoveryConfig());
    tick();  // the manager's service starts
    NodePacketMaker node;
    // The UID is derived from the node's TUID, so the RDM record made next and the Sig-Net root
    // stand for the same device.
    const RdmUid uid = signet::tuidToRdmUid(node.tuid);
    RdmDevice* record = rdmStore.getOrCreateRemoteDevice(uid, false);
    ASSERT_NE(record, nullptr);
    // The value starts with a text encoding byte, followed by the characters. Only the text, "FS
    // Left SN", may end up in the RDM label.
    const std::vector<uint8_t> renamed = {signet::TEXT_ENCODING_UTF8_ASCII, 'F', 'S', ' ', 'L', 'e', 'f', 't', ' ', 'S', 'N'};
    for (const bool replyCarriesTheLabel : {true, false}) {
        SCOPED_TRACE(replyCarriesTheLabel ? "the reply carries the label" : "the reply leaves it out");
        // Puts the old label back for each round; otherwise the second round would pass on what
        // the first one wrote.
        record->deviceLabel = makeRdmLabel("Followspot Left");
        // The node must be known to the manager before the SET is sent, and the check after the
        // tick confirms that it is.
        deliver(node.make([&](signet::PacketBuffer& b) { node.pollReply(b); }));
        tick();
        ASSERT_TRUE(support.protocolManager()->service()->manager().findDiscoveredNode(node.tuid));
        // Drops the datagrams sent so far, so that the search for the SET's message ID below sees
        // only what followed this point.
        factory.clearSent();
        NXSignetSetRequest request;
        request.tuid = node.tuid;
        request.tlvs.push_back({signet::TID_RT_DEVICE_LABEL, renamed});
        // Stays empty if the completion never runs, so the comparison at the end of the round also
        // catches a missing callback.
        std::optional<std::string> atCompletion;
        ASSERT_TRUE(support.sendSet(request, [&](bool ok, std::string_view, std::span<const NXSignetSetTlv>) {
            EXPECT_TRUE(ok);
            // The label is read inside the callback, not after it. This pins the order: the RDM
            // record is updated first and the completion runs second, so a caller that refreshes
            // its list there sees the new name.
            atCompletion = rdmLabelText(record->deviceLabel);
        }));
        // Zero means that no matching packet was found. The loop keeps the last sent packet whose
        // message ID is above 0x4000.
        std::uint16_t setId = 0;
        for (const SentDatagram& sent : factory.sent())
            if (const auto parsed = signet::parse_packet(sent.bytes); parsed && parsed->messageId > 0x4000) setId = parsed->messageId;
        ASSERT_NE(setId, 0);
        // The reply carries the SET's own message ID, which ties it to the pending request.
        deliver(node.make(
            [&](signet::PacketBuffer& b) {
                // In the second round the reply only confirms the SET, so the new label has to be
                // taken from the request that was sent.
                if (replyCarriesTheLabel) signet::encode_tlv(b, signet::TID_RT_DEVICE_LABEL, renamed);
                signet::encode_tid_set_reply(b, 0, 3);
            },
            0, {}, setId));
        tick();
        EXPECT_EQ(atCompletion, "FS Left SN");
    }
}

// With room for two records and three UIDs in the TOD, 1 and 2 are stored and 3 is left out. A
// full store must neither stop the call with an error nor push out an earlier record.
TEST(SignetTodUpdate, UidsBeyondTheStoreCapAreSkipped) {
    TestClock clock;
    RdmDeviceInfoManager store(2);
    signet::RdmTodUpdate tod;
    for (uint32_t n = 1; n <= 3; ++n) tod.uids.push_back(RdmUid(0x4C41, n).toWire());
    nxcontroller::signet_support::applyRdmTodUpdate(tod, clock, store);
    EXPECT_NE(store.getRemoteDevice(RdmUid(0x4C41, 1)), nullptr);
    EXPECT_NE(store.getRemoteDevice(RdmUid(0x4C41, 2)), nullptr);
    EXPECT_EQ(store.getRemoteDevice(RdmUid(0x4C41, 3)), nullptr);
}

TEST_F(SignetSupportTest, APortBusyAtInitializeIsTakenLaterForBothWorkers) {
    // Has to come before initialize(), which tries to take the port at once.
    factory.setPortBusy(signet::SIGNET_UDP_PORT, true);
    initialize();
    EXPECT_FALSE(support.hasSocket());
    EXPECT_EQ(support.monitor(), nullptr);
    // There is no monitor yet to receive this configuration. The support has to keep it, because
    // the test never passes it again and the packets below are verified with its keys.
    support.configureDiscovery(discoveryConfig());
    SignetFrameInput input;
    EXPECT_FALSE(support.subscribeToUniverse(1, input));
    EXPECT_FALSE(support.queueRdmCommand(RdmUid(1, 2), std::vector<uint8_t>(24, 0), 1, 1000ms));
    EXPECT_FALSE(support.allowsBackgroundRdm());
    tick();
    EXPECT_FALSE(support.hasSocket());

    factory.setPortBusy(signet::SIGNET_UDP_PORT, false);
    // Freeing the port is not noticed by itself; a later tick takes it. After one more second a
    // single tick is enough.
    clock.advance(1s);
    support.tick();
    ASSERT_TRUE(support.hasSocket());
    ASSERT_NE(signetSocket(), nullptr);
    // The monitor was made with the last configuration, and the protocol manager runs over the same
    // dispatcher: a level packet reaches the one, a node's poll reply the other.
    ASSERT_TRUE(support.subscribeToUniverse(1, input));
    auto sender = LevelSender::numbered(1);
    deliver(sender.levels(1, {33}));
    NodePacketMaker node;
    node.key = role_key(signet::KeyRole::Citizen);
    deliver(node.make([&](signet::PacketBuffer& b) { node.pollReply(b); }));
    // One tick follows both packets, so the level frame and the discovered node come from the same
    // pass over the shared socket.
    tick();
    ASSERT_EQ(input.frames.size(), 1u);
    EXPECT_EQ(input.frames.back(), (std::vector<uint8_t>{33}));
    ASSERT_NE(support.protocolManager()->service(), nullptr);
    EXPECT_TRUE(support.protocolManager()->service()->manager().findDiscoveredNode(signet::test::NODE_TUID).has_value());
}

TEST_F(SignetSupportTest, ACommandTimeoutOutsideTheRecordIsRefused) {
    initialize();
    EXPECT_FALSE(support.queueRdmCommand(RdmUid(1, 2), std::vector<uint8_t>(24, 0), 1, -1ms));
    // 1LL << 33 is 8,589,934,592 ms, more than 32 bits can hold. Cut to 32 bits it would become 0,
    // so the range must be checked before any narrowing.
    EXPECT_FALSE(support.queueRdmCommand(RdmUid(1, 2), std::vector<uint8_t>(24, 0), 1, std::chrono::milliseconds(1LL << 33)));
}

TEST(SignetSupportTeardown, DestroyedAfterTheSocketManagerFreedThePort) {
    TestClock clock;
    FakeUdpFactory factory;
    // Makes closing the port really free the fake socket, so that a later access through a stale
    // pointer is a use after free that ASan can report.
    factory.handOverOwnership = true;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    UnifiedDeviceManager devices;
    NXDiscoveryCoordinator coordinator;
    RdmDeviceInfoManager rdmStore{16};
    const RdmUid localUid{0x7FF7, 0x00000001};
    // Held by pointer so that the test chooses when the support is destroyed; as a plain local it
    // would go only at the end of the scope.
    auto owned = std::make_unique<EnabledControllerSupport>();
    owned->initialize(clock, sockets, devices, coordinator, rdmStore, {}, {}, localUid);
    ASSERT_TRUE(owned->hasSocket());
    owned->configureDiscovery(discoveryConfig());
    SignetFrameInput input;
    ASSERT_TRUE(owned->subscribeToUniverse(1, input));
    // Lets the workers run over the socket first, so that the teardown meets services in use and
    // not just constructed ones.
    for (int i = 0; i < 3; ++i) {
        clock.advance(10ms);
        owned->tick();
    }
    // The controller's teardown: the port goes first, then the support (ASan checks that nothing reaches
    // the freed socket).
    sockets.closeUdpSocket(signet::SIGNET_UDP_PORT);
    owned.reset();
}

TEST(SignetControllerSlots, SignetUniversesAreMonitoredThroughTheSupport) {
    ControllerRig rig;
    NXController& controller = *rig.controller;
    struct CountingTap : UniverseGraphNode {
        void handleChangedData(const DataChangeInfo*) override { ++changes; }
        int changes = 0;
    } tap;
    const UniverseAddress universe = UniverseAddress::make(UniverseAddress::kKindSignet, 0, 1);
    ASSERT_TRUE(controller.connectUniverseOutput(universe, &tap));
    FakeUdpSocket* socket = rig.factory.socketFor(signet::SIGNET_UDP_PORT);
    ASSERT_NE(socket, nullptr);
    EXPECT_NE(std::find(socket->joined.begin(), socket->joined.end(), IPv4::fromOctets(239, 254, 0, 1)),
              socket->joined.end());
    controller.configureSignetDiscovery(discoveryConfig());
    auto sender = LevelSender::numbered(1);
    socket->deliver(kSignetNodeAddress, sender.levels(1, {1, 2, 3}).datagram);
    rig.clock.advance(10ms);
    controller.tick();
    // At least one change is required, not exactly one, so the test doesn't depend on how many
    // notifications a frame causes.
    EXPECT_GE(tap.changes, 1);
    // `tap` is declared after the rig and so is destroyed before it. It must be disconnected here,
    // or the controller would be left with a pointer to a dead node.
    controller.disconnectUniverseOutput(universe, &tap);
    EXPECT_NE(std::find(socket->left.begin(), socket->left.end(), IPv4::fromOctets(239, 254, 0, 1)), socket->left.end());
    // Torn down with the dispatcher bound (ASan checks the teardown).
}

}  // namespace

/*
 * Checks how UnifiedDeviceHelper turns Sig-Net discovery updates and observations into devices of
 * a UnifiedDeviceManager, and how it takes them out again. The fixture's helpers make the input,
 * the tests pass it to the bridge, and the results are read back from the manager or from the
 * Sig-Net record attached to a device. The bridge owns those records and devices only point to
 * them, so the bridge has to be destroyed before its manager. One test puts a RemoteDeviceManager
 * in front and lets its callbacks drive the bridge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "ManagerTestSupport.h"
#include "devicemodel/StableDeviceId.h"
#include "foundation/CapturedLog.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "signet/manager/RemoteDeviceManager.h"
#include "signet/manager/UnifiedDeviceHelper.h"

namespace signet::test {
namespace {

const IPv4 NODE_IP = IPv4::fromOctets(10, 0, 0, 2);

// A record of another protocol, attached by pointer like every bridge's.
struct OtherProtocolRecord : util::DeviceInfoBase {};

class UnifiedDeviceHelperTest : public ::testing::Test {
protected:
    // Describes one online node in a configured scope. Universe 7 is valid, so by default the node
    // gets a port. Calls that leave out the TUID all mean the same node, which is what lets a
    // second update change the first device.
    static DiscoveryUpdate update(std::uint16_t endpoint = 1, std::string label = "Truss 1", IPv4 ip = NODE_IP,
                                  const Tuid& tuid = NODE_TUID) {
        DiscoveryUpdate u;
        u.kind = DiscoveryUpdateKind::Discovered;
        u.node.tuid = tuid;
        u.node.endpoint = endpoint;
        u.node.endpointLabel = std::move(label);
        u.node.universe = 7;
        u.node.sourceIp = ip;
        u.node.keySetName = "Default";
        u.node.deviceLabel = "Stage left";
        u.node.state = NODE_STATE_ONLINE;
        u.node.scopeConfigured = true;
        return u;
    }
    // Uses the TUID of the node but by default another address, 10.0.0.30. A test can thus tell
    // whether an observation was kept apart from the real node. The label is only claimed by the
    // sender.
    static ObservedDevice observation(ObservationReason reason, IPv4 ip = IPv4::fromOctets(10, 0, 0, 30)) {
        ObservedDevice o;
        o.tuid = NODE_TUID;
        o.reason = reason;
        o.sourceIp = ip;
        o.claimedLabel = "Claimed";
        o.scope = "local";
        return o;
    }
    // Gives null for a null device, for a device without a Sig-Net record and for a record of
    // another type, so one check on the result covers all three.
    static const DeviceInfo* signet(const UnifiedDevice* device) {
        return device ? dynamic_cast<const DeviceInfo*>(device->getDeviceInfo(UnifiedDevice::SIGNET)) : nullptr;
    }

    // Declared before the bridge so that it is built first and destroyed last. The bridge detaches
    // its records from these devices when it goes, which needs the manager to be alive.
    UnifiedDeviceManager devices{1000};
    UnifiedDeviceHelper bridge{&devices};
};

TEST_F(UnifiedDeviceHelperTest, NodeBecomesADeviceWithItsEndpointPort) {
    UnifiedDevice* device = bridge.applyDiscoveryUpdate(update());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getId().getIp(), NODE_IP);
    EXPECT_EQ(devices.findDeviceByIp(NODE_IP), device);
    EXPECT_EQ(device->getParent(), &devices.getRootDevice());
    ASSERT_TRUE(device->getPortInformation(1));
    EXPECT_EQ(device->getPortInformation(1)->getName(), "Truss 1");
    EXPECT_EQ(device->getPortInformation(1)->getProtocol(), UnifiedDevice::SIGNET);
    EXPECT_EQ(device->getPortInformation(1)->getUniverse(), 7);
    const DeviceInfo* info = signet(device);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->authenticationVerified);
    EXPECT_TRUE(info->scopeAccepted);
    EXPECT_FALSE(info->observedOnly);
    EXPECT_EQ(info->keySetName, "Default");
    EXPECT_EQ(info->ipAddress, NODE_IP);
    // The stable id is already there after a discovery update alone. It is the TUID written as an
    // RDM UID: two bytes of manufacturer, then four bytes of device.
    EXPECT_EQ(StableDeviceId::compute(*device), "rdm:7FF7:A1B2C3D4");

    // Unchanged updates are not applied; a later one keeps the same device.
    DiscoveryUpdate same = update();
    // The return value tells the kinds apart: null for an update that was not applied, the device
    // for one that was.
    same.kind = DiscoveryUpdateKind::Unchanged;
    EXPECT_FALSE(bridge.applyDiscoveryUpdate(same));
    same.kind = DiscoveryUpdateKind::Changed;
    EXPECT_EQ(bridge.applyDiscoveryUpdate(same), device);
    EXPECT_EQ(devices.getDeviceCount(), 1u);
}

// A port takes its name from the endpoint label, or from the endpoint number if the label is
// empty. Endpoint 0 is the node itself and gets no port, whatever its label.
TEST_F(UnifiedDeviceHelperTest, PortNames) {
    struct Case {
        std::uint16_t endpoint;
        std::string label;
        std::optional<std::string> port;
    };
    const std::vector<Case> cases = {{3, "", "Endpoint 3"}, {3, "Front", "Front"}, {0, "x", std::nullopt}};
    for (const Case& c : cases) {
        // A new manager and bridge for each case. The first two cases share node and endpoint, so
        // in a common store the second would rename the first one's port instead of creating its
        // own.
        UnifiedDeviceManager store(100);
        UnifiedDeviceHelper b(&store);
        UnifiedDevice* device = b.applyDiscoveryUpdate(update(c.endpoint, c.label));
        ASSERT_TRUE(device);
        const auto* port = device->getPortInformation(c.endpoint);
        if (!c.port) {
            EXPECT_EQ(device->getPortCount(), 0u);
            continue;
        }
        ASSERT_TRUE(port);
        EXPECT_EQ(port->getName(), *c.port);
    }
}

// A port carries a universe levels can be watched on (1..63999): a node reporting another gets no port
// until it reports a valid one, and a port it had goes when it reports an invalid one.
TEST_F(UnifiedDeviceHelperTest, PortsCarryOnlySignetUniverses) {
    struct Step {
        std::uint16_t universe;
        std::optional<std::uint16_t> port;  // the universe listed, none: no port
    };
    // Walks over both edges of the range: 0 is just below it, 1 is the lowest valid universe,
    // 64000 is just above it and 63999 is the highest. Invalid steps after valid ones show that an
    // existing port is removed, not merely left unchanged.
    const std::vector<Step> steps = {{0, std::nullopt}, {1, 1}, {64000, std::nullopt}, {63999, 63999}, {0, std::nullopt}};
    DiscoveryUpdate u = update();
    UnifiedDevice* device = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.universe);
        u.node.universe = step.universe;
        // Only the first step announces the node. The later ones are changes to a device that must
        // stay listed even while it has no port.
        u.kind = device ? DiscoveryUpdateKind::Changed : DiscoveryUpdateKind::Discovered;
        device = bridge.applyDiscoveryUpdate(u);
        ASSERT_TRUE(device);
        const auto* port = device->getPortInformation(1);
        if (!step.port) {
            EXPECT_FALSE(port);
            continue;
        }
        ASSERT_TRUE(port);
        EXPECT_EQ(port->getUniverse(), *step.port);
    }
}

// On a node that is also an Art-Net node, endpoint 1 is listed beside the Art-Net ports of the same
// numbers: updates rewrite, and an invalid universe removes, only the Sig-Net entry.
TEST_F(UnifiedDeviceHelperTest, EndpointPortIsListedBesideTheArtNetPortsOfItsNumber) {
    using Entry = std::tuple<PortNumber, UnifiedDevice::Protocol, std::uint16_t>;
    OtherProtocolRecord artnet;
    // The address is the only thing this device shares with the node. Its RDM UID is left at the
    // default and its CID is invalid, so the bridge can join the two by IP alone, which the UUID
    // check below confirms.
    UnifiedDevice node(UnifiedDeviceId(randomUuid(), NODE_IP, RdmUid{}, AcnCid::invalid()));
    ASSERT_TRUE(node.addDevice(UnifiedDevice::ARTNET, &artnet));
    for (PortNumber n = 0; n < 4; ++n) {
        UnifiedDevice::PortInformation port;
        port.name = "Followspot";
        // Port 2 belongs to sACN, so the list the bridge must leave alone mixes two protocols.
        port.protocol = n == 2 ? UnifiedDevice::SACN : UnifiedDevice::ARTNET;
        port.universe = 0x10 + n;
        ASSERT_TRUE(node.addPort(n, port));
    }
    ASSERT_TRUE(devices.addDevice(node));
    const std::vector<Entry> artnetPorts = {{0, UnifiedDevice::ARTNET, 0x10}, {1, UnifiedDevice::ARTNET, 0x11},
                                            {2, UnifiedDevice::SACN, 0x12}, {3, UnifiedDevice::ARTNET, 0x13}};
    // Flattens the ports in the manager's own order. The comparison below therefore checks the
    // position of the Sig-Net entry as well as its content.
    auto listed = [](const UnifiedDevice& device) {
        std::vector<Entry> entries;
        for (const auto& [number, info] : device.getPorts())
            entries.emplace_back(number, info.getProtocol(), info.getUniverse());
        return entries;
    };
    DiscoveryUpdate u = update();
    // The steps are: add the entry, repeat it without a duplicate, rewrite it to 9, remove it with
    // the invalid 0, and add it again.
    for (const std::uint16_t universe : {7, 7, 9, 0, 9}) {
        SCOPED_TRACE(universe);
        u.node.universe = universe;
        UnifiedDevice* device = bridge.applyDiscoveryUpdate(u);
        // Set after the first call, so that the first pass announces the node and the others
        // change it.
        u.kind = DiscoveryUpdateKind::Changed;
        ASSERT_TRUE(device);
        EXPECT_EQ(device->getId().getUuid(), node.getId().getUuid());
        std::vector<Entry> expected = artnetPorts;
        // Index 2 is the place behind port 0 and the Art-Net port 1 and before port 2, so the
        // Sig-Net entry comes second among the ports numbered 1.
        if (universe != 0) expected.insert(expected.begin() + 2, Entry{1, UnifiedDevice::SIGNET, universe});
        EXPECT_EQ(listed(*device), expected);
        EXPECT_EQ(device->findPort(1, UnifiedDevice::ARTNET)->getName(), "Followspot");
    }
}

// The second update carries the same TUID from a new address. The device must be found by its node
// record and keep its identity, and the manager's address lookup must follow, with the old address
// no longer leading anywhere.
TEST_F(UnifiedDeviceHelperTest, NodeMovesItsAddress) {
    UnifiedDevice* device = bridge.applyDiscoveryUpdate(update());
    const IPv4 moved = IPv4::fromOctets(10, 0, 0, 77);
    EXPECT_EQ(bridge.applyDiscoveryUpdate(update(1, "Truss 1", moved)), device);
    EXPECT_EQ(device->getId().getIp(), moved);
    EXPECT_EQ(devices.findDeviceByIp(moved), device);
    EXPECT_FALSE(devices.findDeviceByIp(NODE_IP));
}

// The node first gets a device of its own. Then a device appears whose RDM UID equals the node's
// TUID, and the next update moves the node's record over to it. The device left behind is deleted
// unless another protocol still has a record on it.
TEST_F(UnifiedDeviceHelperTest, NodeJoinsTheDeviceKnownFromRdm) {
    struct Case {
        const char* name;
        bool otherProtocolOnEarlier;
    };
    for (const Case c : {Case{"earlier device deleted", false}, Case{"art-net device keeps its record", true}}) {
        SCOPED_TRACE(c.name);
        UnifiedDeviceManager store(100);
        OtherProtocolRecord artnet;
        {
            // Lives in an inner block so that its destructor has run before the store is inspected
            // at the end.
            UnifiedDeviceHelper b(&store);
            UnifiedDevice* earlier = b.applyDiscoveryUpdate(update());
            ASSERT_TRUE(earlier);
            // Copied now because the second update may delete this device. After that it may be
            // looked up by UUID only, and the old pointer must not be used.
            const UUIDv4 earlierUuid = earlier->getId().getUuid();
            if (c.otherProtocolOnEarlier) { ASSERT_TRUE(earlier->addDevice(UnifiedDevice::ARTNET, &artnet)); }
            // Has no address, so the RDM UID is all the bridge can match it by.
            UnifiedDevice rdm(UnifiedDeviceId(randomUuid(), {}, tuidToRdmUid(NODE_TUID), AcnCid::invalid()));
            ASSERT_TRUE(store.addDevice(rdm));
            UnifiedDevice* joined = b.applyDiscoveryUpdate(update());
            ASSERT_TRUE(joined);
            EXPECT_EQ(joined, store.findDeviceByRdmUid(tuidToRdmUid(NODE_TUID)));
            // The bridge's record has to name the new device, or later updates would go to the one
            // left behind.
            EXPECT_EQ(b.nodeRecords()[0].uuid, joined->getId().getUuid());
            ASSERT_TRUE(signet(joined));
            UnifiedDevice* left = store.findDeviceByUuid(earlierUuid);
            EXPECT_EQ(left != nullptr, c.otherProtocolOnEarlier);
            if (left) {
                EXPECT_FALSE(left->supportsProtocol(UnifiedDevice::SIGNET));
                EXPECT_TRUE(left->supportsProtocol(UnifiedDevice::ARTNET));
            }
        }
        // The bridge went: no device keeps a pointer to its records.
        store.visitDevices([](const UnifiedDevice& d) {
            EXPECT_FALSE(d.supportsProtocol(UnifiedDevice::SIGNET));
            return true;
        });
    }
}

// A UID reported over RDM may differ from the one that follows from the TUID, and the device then
// becomes findable by it. Repeating the same UID succeeds. An unknown TUID, an empty UID and a UID
// held by another device are refused.
TEST_F(UnifiedDeviceHelperTest, RdmIdentityFromASingleDeviceTod) {
    UnifiedDevice* device = bridge.applyDiscoveryUpdate(update());
    const RdmUid uid(0x7FF7, 0x42);
    EXPECT_TRUE(bridge.applyRdmIdentity(NODE_TUID, uid));
    EXPECT_EQ(devices.findDeviceByRdmUid(uid), device);
    EXPECT_TRUE(bridge.applyRdmIdentity(NODE_TUID, uid));
    EXPECT_FALSE(bridge.applyRdmIdentity(MANAGER_TUID, uid));
    EXPECT_FALSE(bridge.applyRdmIdentity(NODE_TUID, RdmUid{}));
    const RdmUid taken(0x7FF7, 0x43);
    ASSERT_TRUE(devices.addDevice(UnifiedDevice(UnifiedDeviceId(randomUuid(), {}, taken, AcnCid::invalid()))));
    EXPECT_FALSE(bridge.applyRdmIdentity(NODE_TUID, taken));
    // The refused calls must leave the identity from the first one in place.
    EXPECT_EQ(device->getId().getRdmUid(), uid);
}

// Observations get devices of their own, separate from the node with the same TUID, so unverified
// packets cannot change the verified device.
TEST_F(UnifiedDeviceHelperTest, ObservationsAndTheNodesOwnDevice) {
    UnifiedDevice* observedDevice = bridge.applyObservation(observation(ObservationReason::AuthenticationFailed));
    ASSERT_TRUE(observedDevice);
    const DeviceInfo* info = signet(observedDevice);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->observedOnly);
    EXPECT_FALSE(info->authenticationVerified);
    EXPECT_EQ(info->lastRejectReason, RejectReason::InvalidHmac);
    EXPECT_EQ(info->deviceLabel, "Claimed");
    EXPECT_FALSE(observedDevice->getId().hasValidIp());  // observed devices are never matched by address
    // No TUID identity: the key is the device's own UUID and does not collide with the node's.
    EXPECT_EQ(StableDeviceId::compute(*observedDevice), observedDevice->getIdAsString());

    // Same TUID but another reason, so it is kept as a second observation. It even comes from the
    // node's address, and the later update still has to yield a device other than the observed
    // one.
    UnifiedDevice* beaconDevice = bridge.applyObservation(observation(ObservationReason::OffboardedBeacon, NODE_IP));
    ASSERT_TRUE(beaconDevice);
    EXPECT_TRUE(signet(beaconDevice)->offboarded);

    // The node's accepted reply: its own device; beacon observations of the TUID go, others stay.
    EXPECT_EQ(bridge.removeBeaconObservations(NODE_TUID), 1u);
    UnifiedDevice* nodeDevice = bridge.applyDiscoveryUpdate(update());
    ASSERT_TRUE(nodeDevice);
    EXPECT_NE(nodeDevice, observedDevice);
    // Two observed devices, less the removed beacon, plus the node's own device make two.
    EXPECT_EQ(devices.getDeviceCount(), 2u);
    EXPECT_EQ(bridge.observedRecords().size(), 1u);

    // The observation is built anew for the call: it is matched by its content, not by object. The
    // second call finds nothing, and the device has gone with the record.
    EXPECT_TRUE(bridge.removeObservation(observation(ObservationReason::AuthenticationFailed)));
    EXPECT_FALSE(bridge.removeObservation(observation(ObservationReason::AuthenticationFailed)));
    EXPECT_EQ(devices.getDeviceCount(), 1u);
    // An unknown scope is a different case from a failed HMAC: the packet counts as authenticated,
    // but its scope is not accepted.
    const DeviceInfo* foreign = signet(bridge.applyObservation(observation(ObservationReason::ScopeNotConfigured)));
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->scopeAccepted);
    EXPECT_TRUE(foreign->authenticationVerified);
    // Clears the one observation left. The node's device is not an observation and stays.
    EXPECT_EQ(bridge.clearObservations(), 1u);
    EXPECT_EQ(devices.getDeviceCount(), 1u);
}

TEST_F(UnifiedDeviceHelperTest, NodeRecordsAreBounded) {
    // Runs one step past the limit, so the last update is the one that must be refused.
    for (std::size_t i = 0; i <= UnifiedDeviceHelper::MAX_NODE_RECORDS; ++i) {
        // The index is spread over the last two bytes of the TUID and of the address; 256, for
        // example, gives 1 and 0. With both distinct, no two nodes can end up on the same device
        // or record.
        const Tuid tuid{0x7F, 0xF7, 0, 5, std::uint8_t(i >> 8), std::uint8_t(i)};
        const IPv4 ip = IPv4::fromOctets(10, 1, std::uint8_t(i >> 8), std::uint8_t(i));
        EXPECT_EQ(bridge.applyDiscoveryUpdate(update(1, "", ip, tuid)) != nullptr,
                  i < UnifiedDeviceHelper::MAX_NODE_RECORDS);
    }
    EXPECT_EQ(bridge.nodeRecords().size(), UnifiedDeviceHelper::MAX_NODE_RECORDS);
}

// Made-up open-mode replies fill the node table and the bridge; once they have fallen silent, a new node
// takes the place of the one lost longest, whose record and device go with it. A table full of nodes that
// are online drops the newcomer and says so at most once a minute.
TEST_F(UnifiedDeviceHelperTest, ANodeLostLongestGivesWayToANewOne) {
    NXManualSystemTime time{0, 1'000'000};
    RemoteDeviceManager table{time};
    table.setUpdateCallback([&](const DiscoveryUpdate& u) { (void)bridge.applyDiscoveryUpdate(u); });
    // Passes evictions on to the bridge. Without it the bridge would keep the record and device of
    // a node the table has dropped, and the two would drift apart.
    table.setEvictedCallback([&](const DiscoveredNode& n) { (void)bridge.removeNode(n.tuid); });
    const auto madeUp = [](std::size_t i) { return Tuid{0x7F, 0xF7, 0, 9, std::uint8_t(i >> 8), std::uint8_t(i)}; };
    for (std::size_t i = 0; i < RemoteDeviceManager::MAX_NODES; ++i) {
        DiscoveredNode forged = update(1, "", IPv4::fromOctets(10, 2, std::uint8_t(i >> 8), std::uint8_t(i)), madeUp(i)).node;
        ASSERT_TRUE(table.ingestNode(forged));
        // One millisecond between nodes gives each its own last-seen time, so madeUp(0) is clearly
        // the oldest when one has to give way.
        time.advance(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(bridge.nodeRecords().size(), RemoteDeviceManager::MAX_NODES);
    const UUIDv4 firstDevice = bridge.nodeRecords().front().uuid;
    ASSERT_NE(devices.findDeviceByUuid(firstDevice), nullptr);
    // Ten seconds exceed the timeout of 5,000,000 microseconds even for the node seen last, so the
    // check reports the whole table as lost.
    time.advance(std::chrono::seconds(10));
    EXPECT_EQ(table.checkForTimeouts(time.getMonotonicTimeInMicroseconds(), 5'000'000).size(), RemoteDeviceManager::MAX_NODES);

    // Arrives at a full table of lost nodes. It is listed at once, the size stays the same, and
    // madeUp(0) goes, while madeUp(1), lost a millisecond later, stays.
    const auto listed = table.ingestNode(update().node);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->kind, DiscoveryUpdateKind::Discovered);
    EXPECT_EQ(table.nodes().size(), RemoteDeviceManager::MAX_NODES);
    EXPECT_FALSE(table.findDevice(madeUp(0))) << "the one lost longest gave way";
    EXPECT_TRUE(table.findDevice(madeUp(1)));
    EXPECT_EQ(bridge.nodeRecords().size(), RemoteDeviceManager::MAX_NODES);
    EXPECT_EQ(devices.findDeviceByUuid(firstDevice), nullptr);
    EXPECT_TRUE(std::any_of(bridge.nodeRecords().begin(), bridge.nodeRecords().end(),
                            [](const auto& r) { return r.tuid == NODE_TUID; }));

    // Starts at 1 because the new node already holds one place. Each of these takes over from a
    // lost node, and afterwards the table holds online nodes only.
    for (std::size_t i = 1; i < RemoteDeviceManager::MAX_NODES; ++i) {
        ASSERT_TRUE(table.ingestNode(update(1, "", IPv4::fromOctets(10, 3, std::uint8_t(i >> 8), std::uint8_t(i)), madeUp(1000 + i)).node)) << i;
    }
    EXPECT_EQ(table.stats().online, RemoteDeviceManager::MAX_NODES);
    // Starts capturing just before the refusals, so the counts below cover these messages alone.
    CapturedLog log;
    EXPECT_FALSE(table.ingestNode(update(1, "", NODE_IP, madeUp(5000)).node)) << "nobody lost: nobody gives way";
    EXPECT_FALSE(table.ingestNode(update(1, "", NODE_IP, madeUp(5001)).node));
    EXPECT_EQ(korvtest::linesWith(log, "Sig-Net node table is full"), 1u);
    // Moves the clock past the one-minute limit on the message. The timeout check is not run
    // again, so the silent nodes still count as online and the next newcomer is refused too, this
    // time with a second log line.
    time.advance(std::chrono::seconds(60));
    EXPECT_FALSE(table.ingestNode(update(1, "", NODE_IP, madeUp(5002)).node));
    EXPECT_EQ(korvtest::linesWith(log, "Sig-Net node table is full"), 2u);
}

// With no manager the bridge accepts the calls but creates and stores nothing. Callers get null,
// false or zero and need no check of their own.
TEST(UnifiedDeviceHelperWithoutManagerTest, DoesNothing) {
    UnifiedDeviceHelper bridge(nullptr);
    DiscoveryUpdate u;
    u.kind = DiscoveryUpdateKind::Discovered;
    EXPECT_FALSE(bridge.applyDiscoveryUpdate(u));
    EXPECT_FALSE(bridge.applyObservation(ObservedDevice{}));
    EXPECT_FALSE(bridge.applyRdmIdentity(NODE_TUID, RdmUid(1, 2)));
    EXPECT_EQ(bridge.clearObservations(), 0u);
    EXPECT_TRUE(bridge.nodeRecords().empty());
}

}  // namespace
}  // namespace signet::test

/*
 * Checks the device manager as the owner of the devices, of the indexes by UUID, IP, RDM UID and
 * CID, and of the links between devices. Most tests store devices by value, look up the stored
 * object and link it through port entries, then change or remove something and check that indexes,
 * parents, ports and children caches agree. Changing a key takes two steps, first the device's own
 * id and then the index, except for the UUID, which the manager moves in one call. The last part
 * compares the status report with its exact text.
 */
#include "devicemodel/UnifiedDeviceManager.h"

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FakeRecords.h"
#include "foundation/CapturedLog.h"

namespace {

using korvtest::anyLineContains;
using korvtest::linesWith;
using namespace devicemodel_test;

// Builds a device without any protocol record; keys that are left out stay empty. Tests also use
// it just to get an id that is not stored.
UnifiedDevice device(uint8_t first, IPv4 ip = {}, RdmUid uid = {}, AcnCid cid = {}) {
    return UnifiedDevice(UnifiedDeviceId(testUuid(first), ip, uid, cid));
}

class ManagerTest : public ::testing::Test {
protected:
    // Declared before the manager, so the capture is already running when the manager is built and
    // ends only after it is gone.
    CapturedLog log;
    UnifiedDeviceManager manager{1000};
    FakeArtNetRecord artnet;

    // Stores the device and returns the manager's own object, the one that links and index updates
    // must use; the argument is moved away. The UUID is copied first because the lookup needs it
    // after the move.
    UnifiedDevice* add(UnifiedDevice d) {
        const UUIDv4 uuid = d.getId().getUuid();
        EXPECT_TRUE(manager.addDevice(std::move(d)));
        return manager.findDeviceByUuid(uuid);
    }
};

TEST_F(ManagerTest, AddRefusesDuplicateKeys) {
    const IPv4 ip = IPv4::fromOctets(10, 0, 0, 1);
    UnifiedDevice* first = add(device(1, ip, RdmUid(1, 1), testCid(1)));
    ASSERT_NE(first, nullptr);

    // Each attempt repeats exactly one key of the first device, so each refusal has a single
    // cause.
    EXPECT_FALSE(manager.addDevice(device(1)));                            // same UUID
    EXPECT_FALSE(manager.addDevice(device(2, ip)));                        // same IP, no CID
    EXPECT_FALSE(manager.addDevice(device(3, {}, RdmUid(1, 1))));          // same RDM UID
    EXPECT_FALSE(manager.addDevice(device(4, {}, {}, testCid(1))));        // same CID
    EXPECT_EQ(manager.getDeviceCount(), 1u);
    EXPECT_TRUE(anyLineContains(log.lines(), "Trying to add device with existing UUID 01111111-1111-1111-1111-111111111111"));
    EXPECT_TRUE(anyLineContains(log.lines(), "Trying to add device with existing IP 10.0.0.1"));
    EXPECT_TRUE(anyLineContains(log.lines(), "Trying to add device with existing RDM UID 1:1"));
    EXPECT_TRUE(anyLineContains(log.lines(), "Trying to add device with existing CID CID{"));

    // A device with a CID may share the IP; the first one added is still found by it.
    EXPECT_TRUE(manager.addDevice(device(5, ip, {}, testCid(5))));
    // The IP index holds both devices under one key, and a lookup answers with the entry that was
    // inserted first.
    EXPECT_EQ(manager.findDeviceByIp(ip), first);
    EXPECT_EQ(manager.getIpDevices().size(), 2u);
}

TEST_F(ManagerTest, DeviceWithoutUuidIsIndexedUnderTheEmptyUuid) {
    CapturedLog quiet;
    UnifiedDevice bare(UnifiedDeviceId(UUIDv4{}, IPv4::fromOctets(10, 0, 0, 9), {}, {}));
    ASSERT_TRUE(manager.addDevice(bare));
    // The empty UUID works as an ordinary key here, so a device without a UUID can still be found
    // and counted.
    UnifiedDevice* stored = manager.findDeviceByUuid(UUIDv4{});
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(manager.findDeviceByIp(IPv4::fromOctets(10, 0, 0, 9)), stored);
    EXPECT_EQ(manager.findDeviceByRdmUid(RdmUid(9, 9)), nullptr);
    EXPECT_EQ(manager.findDeviceByCid(testCid(9)), nullptr);
}

TEST_F(ManagerTest, IndexUpdates) {
    UnifiedDevice* rdmOnly = add(device(1, {}, RdmUid(1, 1)));
    const IPv4 a = IPv4::fromOctets(10, 0, 0, 1), b = IPv4::fromOctets(10, 0, 0, 2);

    // Without a record of an IP protocol the device is not indexed by IP.
    EXPECT_FALSE(manager.updateDeviceIpIndex(rdmOnly, IPv4(), a));
    EXPECT_EQ(manager.findDeviceByIp(a), nullptr);

    // The Art-Net record is what allows this device into the IP index when its address changes.
    UnifiedDevice withArtNet = device(2, a);
    withArtNet.addDevice(UnifiedDevice::ARTNET, &artnet);
    UnifiedDevice* node = add(withArtNet);
    // The device's id and the index are separate: the setter changes the first, and the update
    // below moves the entry from the old key to the new one.
    node->setIpId(b);
    EXPECT_TRUE(manager.updateDeviceIpIndex(node, a, b));
    EXPECT_EQ(manager.findDeviceByIp(a), nullptr);
    EXPECT_EQ(manager.findDeviceByIp(b), node);
    EXPECT_TRUE(manager.updateDeviceIpIndex(node, b, b));  // never listed twice
    EXPECT_EQ(manager.getIpDevices().count(b), 1u);
    EXPECT_TRUE(manager.updateDeviceIpIndex(node, b, IPv4()));  // removed, and true
    EXPECT_EQ(manager.findDeviceByIp(b), nullptr);
    EXPECT_FALSE(manager.updateDeviceIpIndex(nullptr, a, b));

    // The id of rdmOnly is not touched here: this update goes by the keys it is given, so the
    // caller has to pass the old key correctly.
    EXPECT_TRUE(manager.updateDeviceRdmIndex(rdmOnly, RdmUid(1, 1), RdmUid(1, 2)));
    EXPECT_EQ(manager.findDeviceByRdmUid(RdmUid(1, 2)), rdmOnly);
    // Clearing a UID or a CID removes the entry but returns false, whereas clearing an IP returned
    // true. False therefore does not mean that nothing was changed.
    EXPECT_FALSE(manager.updateDeviceRdmIndex(rdmOnly, RdmUid(1, 2), RdmUid()));
    EXPECT_EQ(manager.findDeviceByRdmUid(RdmUid(1, 2)), nullptr);

    // With an empty old CID there is no entry to remove, so the call only inserts.
    EXPECT_TRUE(manager.updateDeviceCidIndex(node, AcnCid(), testCid(7)));
    EXPECT_EQ(manager.findDeviceByCid(testCid(7)), node);
    EXPECT_FALSE(manager.updateDeviceCidIndex(node, testCid(7), AcnCid()));
    EXPECT_TRUE(manager.getCidDevices().empty());
}

TEST_F(ManagerTest, ReassignUuidMovesTheIndexAndPortTargets) {
    UnifiedDevice* node = add(device(1));
    UnifiedDevice* child = add(device(2, {}, RdmUid(3, 3)));
    ASSERT_TRUE(node->addChild(1, child));
    UnifiedDevice::PortInformation alsoThere;  // a second port target of the same device, by UUID
    alsoThere.setTarget(child->getId());
    // The root's entry names the child by UUID without being its parent. With the node's port 1
    // that makes the two rewritten targets that the log line reports.
    manager.getRootDevice().addPort(0, alsoThere);

    EXPECT_TRUE(manager.reassignUuid(testUuid(9), testUuid(9)));  // equal: true, even when unknown
    EXPECT_FALSE(manager.reassignUuid(testUuid(8), testUuid(7)));
    EXPECT_TRUE(anyLineContains(log.lines(), "reassignUuid: no device with UUID 08111111"));
    // All refusals leave the store as it was: the device still has UUID 2 when the valid change
    // follows below.
    EXPECT_FALSE(manager.reassignUuid(testUuid(2), testUuid(1)));
    EXPECT_TRUE(anyLineContains(log.lines(), "reassignUuid: UUID 01111111-1111-1111-1111-111111111111 is already taken"));
    // The empty UUID is refused as the new key as well as the old one, although a device may be
    // stored under it.
    EXPECT_FALSE(manager.reassignUuid(testUuid(2), UUIDv4{}));
    EXPECT_FALSE(manager.reassignUuid(UUIDv4{}, testUuid(6)));

    ASSERT_TRUE(manager.reassignUuid(testUuid(2), testUuid(5)));
    EXPECT_EQ(manager.findDeviceByUuid(testUuid(2)), nullptr);
    EXPECT_EQ(manager.findDeviceByUuid(testUuid(5)), child);
    // The device keeps its address, so the other indexes and the pointers held by the test stay
    // valid.
    EXPECT_EQ(manager.findDeviceByRdmUid(RdmUid(3, 3)), child);
    EXPECT_EQ(child->getId().getUuid(), testUuid(5));
    EXPECT_EQ(node->getPortInformation(1)->getTarget().getUuid(), testUuid(5));
    EXPECT_EQ(manager.getRootDevice().getPortInformation(0)->getTarget().getUuid(), testUuid(5));
    EXPECT_TRUE(anyLineContains(log.lines(), "reassignUuid: 02111111-1111-1111-1111-111111111111 -> "
                                             "05111111-1111-1111-1111-111111111111 (2 port targets rewritten)"));
}

// The protocol managers hear of a re-keyed device once, after the change; of a refused one never.
TEST_F(ManagerTest, ReassignUuidTellsTheProtocolsOfEachChange) {
    struct RecordingManager : IProtocolManager {
        UnifiedDeviceManager* model = nullptr;
        std::vector<std::pair<UUIDv4, UUIDv4>> heard;
        // Set inside the callback: true only if the new UUID already finds a device and the old
        // one no longer does, which shows that listeners are told after the index has changed.
        bool keyedAlready = false;
        ProtocolManagerId protocolId() const override { return ProtocolManagerId::ArtNet; }
        std::string getProtocolName() const override { return "Art-Net"; }
        void removeTimeoutedDevices(std::chrono::microseconds) override {}
        void setMode(ProtocolMode) override {}
        ProtocolMode mode() const override { return ProtocolMode::Active; }
        void clearRemoteDevices() override {}
        void onDeviceUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid) override {
            heard.emplace_back(oldUuid, newUuid);
            keyedAlready = model->findDeviceByUuid(newUuid) && !model->findDeviceByUuid(oldUuid);
        }
    } protocol;
    protocol.model = &manager;
    manager.registerProtocolManager(&protocol);
    add(device(1));
    add(device(2));

    // Reassigning a UUID to itself succeeds but is no change, so nobody is told.
    EXPECT_TRUE(manager.reassignUuid(testUuid(1), testUuid(1)));
    EXPECT_FALSE(manager.reassignUuid(testUuid(1), testUuid(2)));
    EXPECT_FALSE(manager.reassignUuid(testUuid(8), testUuid(7)));
    EXPECT_TRUE(protocol.heard.empty());
    ASSERT_TRUE(manager.reassignUuid(testUuid(2), testUuid(5)));
    // Three calls came before this one, and only the one that moved a device was heard.
    ASSERT_EQ(protocol.heard.size(), 1u);
    EXPECT_EQ(protocol.heard[0], std::make_pair(testUuid(2), testUuid(5)));
    EXPECT_TRUE(protocol.keyedAlready);
}

TEST_F(ManagerTest, DeleteUnlinksEverything) {
    UnifiedDevice& root = manager.getRootDevice();
    UnifiedDevice* node = add(device(1));
    UnifiedDevice* fixture = add(device(2, {}, RdmUid(2, 2), testCid(2)));
    // Builds root, node, fixture as a chain, so the deleted node has a parent above it and a child
    // below it.
    ASSERT_TRUE(root.addChild(0, node));
    ASSERT_TRUE(node->addChild(3, fixture));
    // A port entry that finds the node only through the manager, by UUID.
    UnifiedDevice::PortInformation byUuid;
    byUuid.setTarget(node->getId());
    // An entry that holds only a UUID needs the manager to resolve it to a device.
    byUuid.setDeviceManager(&manager);
    fixture->addPort(9, byUuid);
    ASSERT_EQ(root.getChildren().size(), 1u);

    // Passing null for the parent is allowed; the manager finds the links to the device itself.
    EXPECT_TRUE(manager.deleteDevice(nullptr, node));
    EXPECT_EQ(manager.findDeviceByUuid(testUuid(1)), nullptr);
    EXPECT_EQ(root.getChildCount(), 0u);
    EXPECT_EQ(root.getPortCount(), 1u);  // the entry stays, emptied
    // A child of a deleted device is not deleted with it: it stays stored and loses its parent.
    EXPECT_EQ(fixture->getParent(), nullptr);
    EXPECT_FALSE(fixture->getPortInformation(9)->getTarget().hasValidUuid());
    EXPECT_EQ(manager.getDeviceCount(), 1u);

    EXPECT_FALSE(manager.deleteDevice(nullptr, nullptr));
    // A device on the stack that was never added; nothing stored may be removed on its account.
    UnifiedDevice stranger = device(7);
    EXPECT_FALSE(manager.deleteDevice(nullptr, &stranger));  // not ours

    EXPECT_TRUE(manager.deleteDevice(nullptr, fixture));
    EXPECT_TRUE(manager.getUuidDevices().empty());
    EXPECT_TRUE(manager.getRdmDevices().empty());
    EXPECT_TRUE(manager.getCidDevices().empty());
}

// The children cache is kept while nothing changes (its entries stay where they were) and follows
// every change of what the entries resolve to: entries added, emptied or retargeted, targets that
// appear in or leave the manager.
TEST_F(ManagerTest, ChildrenCacheStaysUntilTheChildrenChange) {
    UnifiedDevice& root = manager.getRootDevice();
    UnifiedDevice* node = add(device(1));
    UnifiedDevice* a = add(device(2));
    UnifiedDevice* b = add(device(3));
    UnifiedDevice* c = add(device(4));
    ASSERT_TRUE(root.addChild(0, node));
    ASSERT_TRUE(node->addChild(1, a));
    ASSERT_TRUE(node->addChild(2, b));
    ASSERT_TRUE(node->addChild(3, c));
    // Copies the list, because the cache it is read from may be rebuilt by the next step.
    const auto children = [&](const UnifiedDevice& parent) {
        std::vector<std::pair<PortNumber, UnifiedDevice*>> out;
        for (const auto& [port, child] : parent.getChildren()) out.emplace_back(port, child);
        return out;
    };
    // Takes the addresses of the cache entries, not their content. A rebuilt cache could have
    // equal content, and might even reuse the same memory, so the build counter is compared as
    // well.
    const auto entries = [&](const UnifiedDevice& parent) {
        std::vector<const void*> out;
        for (const auto& entry : parent.getChildren()) out.push_back(&entry);
        return out;
    };
    using List = std::vector<std::pair<PortNumber, UnifiedDevice*>>;
    ASSERT_EQ(children(*node), (List{{1, a}, {2, b}, {3, c}}));
    const std::vector<const void*> kept = entries(*node);
    const size_t builds = node->childrenCacheBuilds();
    EXPECT_EQ(entries(*node), kept) << "an unchanged device keeps its cache";
    EXPECT_EQ(entries(*node), kept);
    EXPECT_EQ(node->childrenCacheBuilds(), builds) << "an unchanged device does not build its cache again";

    // A target that only the manager knows of, by UUID: listed once it is stored, dropped when it goes.
    UnifiedDevice::PortInformation byUuid;
    byUuid.setTarget(UnifiedDeviceId(testUuid(5), {}, {}, {}));
    byUuid.setDeviceManager(&manager);
    // Device 5 is not stored yet, so the entry resolves to nothing and the list stays at three
    // children.
    ASSERT_TRUE(node->addPort(4, byUuid));
    EXPECT_EQ(children(*node), (List{{1, a}, {2, b}, {3, c}}));
    // Storing the device changes what port 4 resolves to without touching the node, and the node's
    // cache must still notice.
    UnifiedDevice* late = add(device(5));
    EXPECT_EQ(children(*node), (List{{1, a}, {2, b}, {3, c}, {4, late}}));

    UnifiedDevice* d = add(device(6));
    struct Step {
        const char* change;
        std::function<void()> apply;
        List expected;
    };
    // Each step starts from the result of the one before: b leaves port 2 and returns at port 7,
    // port 1 changes from a to d, then c and late disappear from the manager.
    const Step steps[] = {
        {"child removed", [&] { node->removeChild(b); }, {{1, a}, {3, c}, {4, late}}},
        {"child added", [&] { node->addChild(7, b); }, {{1, a}, {3, c}, {4, late}, {7, b}}},
        {"entry retargeted", [&] { node->getPortInformation(1)->setTargetDevice(d); }, {{1, d}, {3, c}, {4, late}, {7, b}}},
        {"target deleted", [&] { manager.deleteDevice(nullptr, c); }, {{1, d}, {4, late}, {7, b}}},
        {"target by UUID deleted", [&] { manager.deleteDevice(nullptr, late); }, {{1, d}, {7, b}}},
        {"ports cleared", [&] { node->clearAllPorts(); }, {}},
    };
    for (const Step& step : steps) {
        step.apply();
        EXPECT_EQ(children(*node), step.expected) << step.change;
        // The read above may have rebuilt the cache, so the count is taken after it; the second
        // read must not build again.
        const size_t built = node->childrenCacheBuilds();
        EXPECT_EQ(children(*node), step.expected) << step.change;
        EXPECT_EQ(node->childrenCacheBuilds(), built) << step.change << ": kept once it follows the change";
        EXPECT_EQ(node->getChildCount(), step.expected.size()) << step.change;
    }
    // The node's own children came and went, but its place under the root did not change.
    EXPECT_EQ(children(root), (List{{0, node}}));
}

// A node that lists many devices at one port: re-listing a child leaves its entry as it is, a child that
// is deleted leaves its entry empty for the next one (the port does not grow), and children move, leave
// and come back across ports that are removed and added again.
TEST_F(ManagerTest, ManyChildrenAtOnePortReuseTheirEntriesAcrossRemovals) {
    UnifiedDevice* node = add(device(1));
    // A named port entry without a target; the first child fills it instead of adding a second
    // entry.
    UnifiedDevice::PortInformation universe;
    universe.name = "Universe 1";
    universe.setDeviceManager(&manager);
    ASSERT_TRUE(node->addPort(1, universe));
    std::vector<UnifiedDevice*> children;
    // The first UUID argument is a byte and repeats after 256 devices, so the second one counts
    // the overflow: numbers 44 and 300 both give 0x2c first, but 0x20 and 0x21 second.
    for (uint16_t i = 0; i < 300; ++i) {
        UnifiedDevice d(UnifiedDeviceId(testUuid(uint8_t(i + 1), uint8_t(0x20 + ((i + 1) >> 8))), {}, RdmUid(0x7A70, i + 1), {}));
        children.push_back(add(std::move(d)));
        ASSERT_TRUE(node->addChild(1, children.back()));
    }
    EXPECT_EQ(node->getPortCount(), 300u) << "the first child takes the port's empty entry";
    // Taking over the empty entry keeps its name.
    EXPECT_EQ(node->getPorts().begin()->second.getName(), "Universe 1");

    for (UnifiedDevice* child : children) EXPECT_TRUE(node->addChild(1, child));
    EXPECT_EQ(node->getPortCount(), 300u) << "re-listed children keep their entries";
    EXPECT_EQ(node->getChildCount(), 300u);

    for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(manager.deleteDevice(nullptr, children[i]));
    // The 100 entries of the deleted children are still there, only empty: 300 entries, 200
    // children.
    EXPECT_EQ(node->getChildCount(), 200u);
    for (uint16_t i = 0; i < 100; ++i) {
        // Different second UUID byte and different UID prefix, so these devices are new ones and
        // not the deleted ones under their old keys.
        UnifiedDevice d(UnifiedDeviceId(testUuid(uint8_t(i + 1), 0x80), {}, RdmUid(0x7A71, i + 1), {}));
        children[i] = add(std::move(d));
        ASSERT_TRUE(node->addChild(1, children[i]));
    }
    EXPECT_EQ(node->getPortCount(), 300u) << "new children take the entries the deleted ones left";
    EXPECT_EQ(node->getChildCount(), 300u);

    // Moved to port 2, re-listed there, removed, and back after port 2 went.
    UnifiedDevice* moved = children[150];
    // Moving the child empties its entry at port 1 and adds one at port 2, so one parent still
    // lists it only once.
    ASSERT_TRUE(node->addChild(2, moved));
    ASSERT_TRUE(node->addChild(2, moved));
    EXPECT_EQ(std::distance(node->getChildren(2).first, node->getChildren(2).second), 1);
    EXPECT_EQ(node->getChildCount(), 300u);
    ASSERT_TRUE(node->removeChild(moved));
    EXPECT_EQ(moved->getParent(), nullptr);
    // The child has already left, so the second removal has nothing to do and says so.
    EXPECT_FALSE(node->removeChild(moved));
    // The removed child left an empty entry at port 2; with the port gone only the 300 entries of
    // port 1 remain, one of them free for the child's return.
    EXPECT_TRUE(node->removePort(2));
    ASSERT_TRUE(node->addChild(1, moved));
    EXPECT_EQ(node->getPortCount(), 300u);
    EXPECT_EQ(node->getChildCount(), 300u);
    EXPECT_EQ(moved->getParent(), node);

    // A child that another node takes leaves an empty entry behind it.
    UnifiedDevice* other = add(device(0xF0));
    // A child has one parent at a time: adding it here takes it from the first node without a call
    // to removeChild().
    ASSERT_TRUE(other->addChild(5, moved));
    EXPECT_EQ(node->getChildCount(), 299u);
    EXPECT_EQ(other->getChildCount(), 1u);
    ASSERT_TRUE(node->addChild(1, moved));
    EXPECT_EQ(node->getPortCount(), 300u);
    EXPECT_EQ(other->getChildCount(), 0u);
}

TEST_F(ManagerTest, RemoveByIpUnlinksLikeDelete) {
    UnifiedDevice& root = manager.getRootDevice();
    UnifiedDevice withArtNet = device(1, IPv4::fromOctets(10, 0, 0, 1));
    withArtNet.addDevice(UnifiedDevice::ARTNET, &artnet);
    UnifiedDevice* node = add(withArtNet);
    UnifiedDevice* fixture = add(device(2, {}, RdmUid(2, 2)));
    ASSERT_TRUE(root.addChild(0, node));
    ASSERT_TRUE(node->addChild(1, fixture));
    // A filled cache makes the removal deal with a list that already holds the node's pointer.
    root.getChildren();  // fill the cache

    EXPECT_FALSE(manager.removeDeviceByIp(IPv4::fromOctets(10, 0, 0, 2)));
    EXPECT_TRUE(manager.removeDeviceByIp(IPv4::fromOctets(10, 0, 0, 1)));
    EXPECT_EQ(manager.findDeviceByUuid(testUuid(1)), nullptr);
    EXPECT_EQ(fixture->getParent(), nullptr);
    // The entry itself survives, but both the UUID and the kept pointer in it must be cleared.
    EXPECT_FALSE(root.getPortInformation(0)->getTarget().hasValidUuid());
    EXPECT_EQ(root.getPortInformation(0)->targetDevice, nullptr);
    EXPECT_TRUE(manager.getIpDevices().empty());
}

// Removal finds every link through the devices' reverse links, whichever way the link was made: by
// addChild, setParent, an entry retargeted through getPortInformation, an entry naming a UUID before its
// device was stored, an entry rewritten by reassignUuid, a stored copy's entries, and children caches
// filled before the removal. Afterwards nothing in the store or the root points at the removed device.
TEST_F(ManagerTest, RemovalLeavesNoDanglingLink) {
    UnifiedDevice& root = manager.getRootDevice();
    UnifiedDevice::PortInformation byUuid;
    byUuid.setTarget(device(1).getId());  // names the node before it is stored
    byUuid.setDeviceManager(&manager);
    root.addPort(7, byUuid);

    UnifiedDevice* node = add(device(1));
    UnifiedDevice* a = add(device(2));
    UnifiedDevice* b = add(device(3));
    ASSERT_TRUE(root.addChild(0, node));
    ASSERT_TRUE(node->addChild(1, a));
    ASSERT_TRUE(node->addChild(2, b));
    // addChild() has already set this parent; setting it again must not leave a second link behind
    // that the removal would miss.
    b->setParent(node);
    UnifiedDevice* moved = add(device(6));  // the node's UUID changes after the links were made
    // The node goes from the root to another parent and back, so its former parent has an emptied
    // entry at port 4 when the removal comes.
    ASSERT_TRUE(moved->addChild(4, node));
    ASSERT_TRUE(root.addChild(0, node));
    ASSERT_TRUE(manager.reassignUuid(testUuid(1), testUuid(9)));

    a->addPort(5, UnifiedDevice::PortInformation());
    a->getPortInformation(5)->setTargetDevice(node);  // retargeted behind the device's back

    UnifiedDevice copy = device(4);  // a copy whose entry targets the node is stored
    UnifiedDevice::PortInformation toNode;
    toNode.setTargetDevice(node);
    copy.addPort(3, toNode);
    // The manager stores a copy of the copy, and the links must be registered for the stored
    // object, not for the local one.
    UnifiedDevice* stored = add(copy);
    stored->setParent(node);

    // These are references into the devices' caches. Reading through them later does not call
    // getChildren(), so it shows what the removal itself did to the cache.
    const auto& rootCache = root.getChildren();  // filled now, read after the removal without a rebuild
    const auto& movedCache = moved->getChildren();
    ASSERT_EQ(rootCache.count(0), 1u);
    ASSERT_EQ(root.getChildCount(), 2u);  // port 0 by pointer, port 7 by UUID
    root.removePort(7);  // the entry goes, the cache keeps the node until the next rebuild
    ASSERT_EQ(rootCache.size(), 2u);

    // Copied now, because the node may not be read after the deletion; from then on its pointer
    // serves only for comparison.
    const UUIDv4 nodeUuid = node->getId().getUuid();
    ASSERT_TRUE(manager.deleteDevice(nullptr, node));

    // Checks the pointer and the UUID of each entry, since either one alone could lead back to the
    // removed device.
    auto expectNoLink = [&](const UnifiedDevice& holder, const char* name) {
        EXPECT_NE(holder.getParent(), node) << name;
        for (const auto& [port, info] : holder.getPorts()) {
            EXPECT_NE(info.targetDevice, node) << name << " port " << port;
            EXPECT_NE(info.getTarget().getUuid(), nodeUuid) << name << " port " << port;
        }
    };
    expectNoLink(root, "root");
    manager.visitDevices([&](const UnifiedDevice& holder) {
        expectNoLink(holder, holder.getIdAsString().c_str());
        return true;
    });
    for (const auto& [port, child] : rootCache)
        EXPECT_NE(child, node) << "root cache port " << port;
    for (const auto& [port, child] : movedCache)
        EXPECT_NE(child, node) << "cache port " << port;
    EXPECT_EQ(a->getParent(), nullptr);
    EXPECT_EQ(b->getParent(), nullptr);
    EXPECT_EQ(stored->getParent(), nullptr);
    // Port 0 was emptied by the deletion and port 7 had been removed before it.
    EXPECT_EQ(root.getChildCount(), 0u);
    EXPECT_EQ(root.getPortCount(), 1u);  // the entry stays, emptied

    // An entry that names a UUID before its device is stored links to that device once it is.
    UnifiedDevice::PortInformation early;
    early.setTarget(device(7).getId());
    early.setDeviceManager(&manager);
    b->addPort(6, early);
    UnifiedDevice* late = add(device(7));
    const UnifiedDevice& bView = *b;  // const reads leave b's links as they are
    EXPECT_EQ(bView.getPortInformation(6)->getTargetDevice(), late);
    ASSERT_TRUE(manager.deleteDevice(nullptr, late));
    // The entry was written before its target was stored, yet the deletion still finds and empties
    // it.
    EXPECT_FALSE(bView.getPortInformation(6)->getTarget().hasValidUuid());

    // The rest leaves as cleanly (under ASan: no link book entry is used after its device has gone).
    for (UnifiedDevice* rest : {a, b, stored, moved})
        EXPECT_TRUE(manager.deleteDevice(nullptr, rest));
    EXPECT_EQ(manager.getDeviceCount(), 0u);
    UnifiedDevice* again = add(device(1));  // the old UUID, stored anew: nothing links to it
    EXPECT_EQ(again->getParent(), nullptr);
    EXPECT_EQ(root.getChildCount(), 0u);
    EXPECT_TRUE(manager.deleteDevice(nullptr, again));
}

TEST_F(ManagerTest, QueriesAndVisitor) {
    UnifiedDevice* node = add(device(1));
    UnifiedDevice* a = add(device(2));
    UnifiedDevice* b = add(device(3));
    // Port 2 is added before port 1, so the check on the first child below shows that the list is
    // ordered by port and not by time.
    ASSERT_TRUE(node->addChild(2, b));
    ASSERT_TRUE(node->addChild(1, a));
    EXPECT_EQ(manager.getParentForDevice(a->getId()), node);
    // Null has two meanings here: the device is stored but has no parent, or the id is not known
    // at all, as in the next line.
    EXPECT_EQ(manager.getParentForDevice(node->getId()), nullptr);
    EXPECT_EQ(manager.getParentForDevice(device(9).getId()), nullptr);
    const auto children = manager.getChildrenForDevice(node->getId());
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children.begin()->second, a);
    EXPECT_TRUE(manager.getChildrenForDevice(device(9).getId()).empty());

    // The result holds copies in the order in which the devices were added; changing them does not
    // change the store.
    const auto copies = manager.getAllDevices();
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].getId(), node->getId());
    EXPECT_EQ(copies[2].getId(), b->getId());

    int visited = 0;
    // The visitor stops the walk by returning false: it returns true for the first of three
    // devices and false for the second.
    manager.visitDevices([&](const UnifiedDevice&) { return ++visited < 2; });
    EXPECT_EQ(visited, 2);
    // An empty callback is not skipped: calling the empty std::function throws.
    EXPECT_THROW(manager.visitDevices({}), std::bad_function_call);
}

TEST_F(ManagerTest, ClearAllKeepsRootRecordsAndTellsTheProtocols) {
    struct CountingManager : IProtocolManager {
        int cleared = 0;
        ProtocolManagerId protocolId() const override { return ProtocolManagerId::Rdm; }
        std::string getProtocolName() const override { return "RDM"; }
        void removeTimeoutedDevices(std::chrono::microseconds) override {}
        void setMode(ProtocolMode) override {}
        ProtocolMode mode() const override { return ProtocolMode::Active; }
        void clearRemoteDevices() override { ++cleared; }
    } protocol;
    manager.registerProtocolManager(&protocol);
    // Registering null must do no harm when the list of protocols is walked below.
    manager.registerProtocolManager(nullptr);

    UnifiedDevice& root = manager.getRootDevice();
    root.addDevice(UnifiedDevice::ARTNET, &artnet);
    UnifiedDevice* node = add(device(1, IPv4::fromOctets(10, 0, 0, 1)));
    ASSERT_TRUE(root.addChild(0, node));

    // Devices, indexes and the root's ports go, while the root's own protocol records stay, and
    // each registered protocol is told to drop its remote devices.
    manager.clearAllDevices();
    EXPECT_EQ(manager.getDeviceCount(), 0u);
    EXPECT_TRUE(manager.getIpDevices().empty());
    EXPECT_EQ(root.getPortCount(), 0u);
    EXPECT_TRUE(root.supportsProtocol(UnifiedDevice::ARTNET));
    EXPECT_EQ(protocol.cleared, 1);
}

TEST(ManagerCap, RefusesBeyondTheCapWithOneWarning) {
    CapturedLog log;
    // The constructor argument is the largest number of devices that may be stored at once.
    UnifiedDeviceManager manager(2);
    EXPECT_TRUE(manager.addDevice(device(1)));
    EXPECT_TRUE(manager.addDevice(device(2)));
    // Two refusals in a row, but only one warning: the limit is not logged again for each device
    // that does not fit.
    EXPECT_FALSE(manager.addDevice(device(3)));
    EXPECT_FALSE(manager.addDevice(device(4)));
    size_t warnings = 0;
    for (const auto& line : log.lines())
        warnings += line.find("devicemodel.device_limit_reached") != std::string::npos;
    EXPECT_EQ(warnings, 1u);
    // A deletion frees a place at once; the device refused before is now accepted.
    ASSERT_TRUE(manager.deleteDevice(nullptr, manager.findDeviceByUuid(testUuid(1))));
    EXPECT_TRUE(manager.addDevice(device(3)));
    // The configured limit is a static value of its own and does not follow the cap of 2 given to
    // this manager.
    EXPECT_EQ(UnifiedDeviceManager::configuredMaxDevices(), 5600u);
}

// --- Status report

struct ReportLines {
    std::string event;
    std::string inventory;
    std::string topology;
};

// Prints the status into its own capture and sorts the lines by kind. A manager writes its tables
// only when they changed, so a second call on an unchanged manager returns empty table strings;
// each test therefore calls it once.
ReportLines printStatusLines(const UnifiedDeviceManager& manager) {
    CapturedLog log;
    manager.printStatus();
    ReportLines out;
    for (const auto& line : log.lines()) {
        if (line.find("UnifiedDeviceManager status") != std::string::npos)
            out.event = line;
        else if (line.rfind("Device inventory:", 0) == 0)
            out.inventory = line;
        else if (line.rfind("Port topology:", 0) == 0)
            out.topology = line;
    }
    return out;
}

TEST(StatusReport, EmptyManager) {
    UnifiedDeviceManager manager(100);
    const ReportLines lines = printStatusLines(manager);
    EXPECT_NE(lines.event.find(R"("total":"0")"), std::string::npos) << lines.event;
    EXPECT_NE(lines.event.find(R"("reachableByChildren":"0")"), std::string::npos);
    EXPECT_NE(lines.event.find(R"("reachableByPorts":"0")"), std::string::npos);
    // With no rows the columns are as wide as their headings, and the rules below have the same
    // width.
    EXPECT_EQ(lines.inventory,
              "Device inventory:\n  Name    IP    UUID    RDM UID    Protocols\n  ----    --    ----    -------    ---------");
    // The root has no record to take a name from and neither address nor UUID, hence "Unknown"
    // with empty brackets.
    EXPECT_EQ(lines.topology, "Port topology:\nUnknown []");
}

TEST(StatusReport, EmptyPortsMissingTargetsAndCycles) {
    CapturedLog log;
    UnifiedDeviceManager manager(100);
    UnifiedDevice& root = manager.getRootDevice();
    ASSERT_TRUE(manager.addDevice(device(1, IPv4::fromOctets(10, 0, 0, 1))));
    ASSERT_TRUE(manager.addDevice(device(2)));
    UnifiedDevice* a = manager.findDeviceByUuid(testUuid(1));
    UnifiedDevice* b = manager.findDeviceByUuid(testUuid(2));
    ASSERT_TRUE(root.addChild(0, a));
    root.addPort(1, UnifiedDevice::PortInformation());
    // A target that is no longer stored: an error line in the walk, nothing in the tree.
    UnifiedDevice::PortInformation gone;
    gone.setTarget(device(9).getId());
    // This entry has no manager and its target is not stored, so it is missing from the tree
    // expected below: the node's first line there is port 5.
    a->addPort(4, gone);
    // a -> b -> a: the tree is cut where it would repeat a device.
    ASSERT_TRUE(a->addChild(5, b));
    UnifiedDevice::PortInformation back;
    back.setTarget(a->getId());
    // With the manager set, the entry resolves back to the first device and closes the loop.
    back.setDeviceManager(&manager);
    b->addPort(6, back);

    const auto report = manager.buildStatusReport();
    // The walk goes from the root to a, to b at port 5 and to a again at port 6. There it prints
    // the device once more with the cycle mark and does not go deeper. Without that stop the tree
    // would never end.
    EXPECT_EQ(report.topology,
              "\nUnknown []"
              "\n|-- Port 0  Unknown [IP: 10.0.0.1 | UUID: 01111111]"
              "\n|   `-- Port 5  Unknown [UUID: 02111111]"
              "\n|       `-- Port 6  Unknown [IP: 10.0.0.1 | UUID: 01111111] (cycle)"
              "\n`-- Port 1 [Empty]");
    EXPECT_TRUE(anyLineContains(log.lines(), "Could not find device for target UnifiedDeviceId{uuid=09111111}"));
}

// The tables are verbose-level lines: at the default (debug) level each period writes its counts line only.
TEST(StatusReport, TheTablesStayOutOfTheDefaultLog) {
    UnifiedDeviceManager manager(100);
    ASSERT_TRUE(manager.addDevice(device(1, IPv4::fromOctets(10, 0, 0, 1))));
    // The manager is filled before the capture starts, so the counts below concern the status
    // lines alone.
    CapturedLog log(NXLogging::LogLevel::debug);
    manager.printStatus();
    EXPECT_EQ(linesWith(log, "UnifiedDeviceManager status"), 1u);
    EXPECT_EQ(linesWith(log, "Device inventory:"), 0u);
    EXPECT_EQ(linesWith(log, "Port topology:"), 0u);
}

// A rig that does not change is written once: every period keeps its counts line, the tables come again
// only when they differ from the last ones written.
TEST(StatusReport, UnchangedTablesAreWrittenOnce) {
    UnifiedDeviceManager manager(100);
    ASSERT_TRUE(manager.addDevice(device(1, IPv4::fromOctets(10, 0, 0, 1))));
    CapturedLog log(NXLogging::LogLevel::verbose);
    for (int period = 0; period < 5; ++period) manager.printStatus();
    EXPECT_EQ(linesWith(log, "UnifiedDeviceManager status"), 5u);
    EXPECT_EQ(linesWith(log, "Device inventory:"), 1u);
    EXPECT_EQ(linesWith(log, "Port topology:"), 1u);

    // A new device changes the inventory; the root's tree has no port for it, so the topology stays.
    ASSERT_TRUE(manager.addDevice(device(2, IPv4::fromOctets(10, 0, 0, 2))));
    // The first print writes the changed inventory, the second finds it equal to the last one
    // written and leaves it out.
    manager.printStatus();
    manager.printStatus();
    EXPECT_EQ(linesWith(log, "Device inventory:"), 2u);
    EXPECT_EQ(linesWith(log, "Port topology:"), 1u);
    // Linking changes only the tree. The inventory lists stored devices whether linked or not, so
    // its count stays at 2.
    EXPECT_TRUE(manager.getRootDevice().addChild(0, manager.findDeviceByUuid(testUuid(2))));
    manager.printStatus();
    EXPECT_EQ(linesWith(log, "Device inventory:"), 2u);
    EXPECT_EQ(linesWith(log, "Port topology:"), 2u);
}

// The golden picture: the server, one Art-Net node with 8 ports and 20 RDM devices behind seven of them;
// then one fixture gets a new UUID, the node a new IP and one fixture is deleted.
TEST(StatusReport, GoldenNodeWithTwentyFixtures) {
    CapturedLog quiet(NXLogging::LogLevel::warning);
    UnifiedDeviceManager manager(100);
    FakeArtNetRecord serverRecord;
    serverRecord.longName = "KorvSet";
    UnifiedDevice& root = manager.getRootDevice();
    root.addDevice(UnifiedDevice::ARTNET, &serverRecord);

    FakeArtNetRecord nodeRecord;
    // Fills the name up to 64 characters with zero bytes, as a fixed-size text field would be. The
    // report must stop at the first zero, or the name column would be wider than the 15 characters
    // expected below.
    nodeRecord.longName = std::string("Stage Left Node") + std::string(49, '\0');
    UnifiedDevice node(UnifiedDeviceId(testUuid(0xa0, 0x01), IPv4::fromOctets(10, 0, 0, 10), {}, {}));
    node.addDevice(UnifiedDevice::ARTNET, &nodeRecord);
    for (PortNumber port = 1; port <= 8; ++port) {
        UnifiedDevice::PortInformation info;
        info.name = "DMX " + std::to_string(port);
        info.protocol = UnifiedDevice::ARTNET;
        // Ports count from 1 and universes from 0.
        info.universe = port - 1;
        info.deviceManager = &manager;
        node.addPort(port, info);
    }
    ASSERT_TRUE(manager.addDevice(node));
    // The manager stored a copy, so the links must be made on the stored node and not on the local
    // one.
    UnifiedDevice* storedNode = manager.findDeviceByIp(IPv4::fromOctets(10, 0, 0, 10));
    ASSERT_NE(storedNode, nullptr);
    ASSERT_TRUE(root.addChild(1, storedNode));

    // Sized in advance, because the devices are given the addresses of these records and a growing
    // vector would move them.
    std::vector<FakeRdmRecord> fixtures(20);
    for (int i = 0; i < 20; ++i) {
        fixtures[i].label = "Fixture " + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
        // The first UUID byte runs from b0 to c3 and the UID from 100 to 113 in hex.
        UnifiedDevice fixture(UnifiedDeviceId(testUuid(uint8_t(0xb0 + i), 0x02), {}, RdmUid(0x7ff7, 0x100 + i), {}));
        fixture.addDevice(UnifiedDevice::RDM, &fixtures[i]);
        ASSERT_TRUE(manager.addDevice(fixture));
        UnifiedDevice* stored = manager.findDeviceByRdmUid(RdmUid(0x7ff7, 0x100 + i));
        // Spreads 20 fixtures over ports 1 to 7: Fixture 01, 08 and 15 share port 1, and port 7
        // gets only two, Fixture 07 and 14.
        ASSERT_TRUE(storedNode->addChild(PortNumber(1 + i % 7), stored));  // port 8 stays empty
    }

    // This is Fixture 03. Its new UUID shares the first byte c2 with Fixture 19 and differs from
    // the second byte on, so both must show up separately: c2030303 and c2020202.
    ASSERT_TRUE(manager.reassignUuid(testUuid(0xb2, 0x02), testUuid(0xc2, 0x03)));
    storedNode->setIpId(IPv4::fromOctets(10, 0, 0, 20));
    ASSERT_TRUE(manager.updateDeviceIpIndex(storedNode, IPv4::fromOctets(10, 0, 0, 10), IPv4::fromOctets(10, 0, 0, 20)));
    // Deletes Fixture 20, the third one at port 6, which leaves Fixture 06 and 13 there.
    ASSERT_TRUE(manager.deleteDevice(nullptr, manager.findDeviceByRdmUid(RdmUid(0x7ff7, 0x100 + 19))));

    const ReportLines lines = printStatusLines(manager);
    // The node and the 19 remaining fixtures make 20; the root is not counted. All of them are
    // linked, so both ways of walking must reach the same number.
    EXPECT_NE(lines.event.find(R"("total":"20","reachableByChildren":"20","reachableByPorts":"20")"),
              std::string::npos)
        << lines.event;
    // Rows come in the order of storing, and the new UUID does not move Fixture 03. Each column is
    // as wide as its longest value, and a missing value is shown as a dash.
    EXPECT_EQ(lines.inventory, R"(Device inventory:
  Name               IP           UUID        RDM UID     Protocols
  ---------------    ---------    --------    --------    ---------
  Stage Left Node    10.0.0.20    a0010101    -           ARTNET
  Fixture 01         -            b0020202    7ff7:100    RDM
  Fixture 02         -            b1020202    7ff7:101    RDM
  Fixture 03         -            c2030303    7ff7:102    RDM
  Fixture 04         -            b3020202    7ff7:103    RDM
  Fixture 05         -            b4020202    7ff7:104    RDM
  Fixture 06         -            b5020202    7ff7:105    RDM
  Fixture 07         -            b6020202    7ff7:106    RDM
  Fixture 08         -            b7020202    7ff7:107    RDM
  Fixture 09         -            b8020202    7ff7:108    RDM
  Fixture 10         -            b9020202    7ff7:109    RDM
  Fixture 11         -            ba020202    7ff7:10a    RDM
  Fixture 12         -            bb020202    7ff7:10b    RDM
  Fixture 13         -            bc020202    7ff7:10c    RDM
  Fixture 14         -            bd020202    7ff7:10d    RDM
  Fixture 15         -            be020202    7ff7:10e    RDM
  Fixture 16         -            bf020202    7ff7:10f    RDM
  Fixture 17         -            c0020202    7ff7:110    RDM
  Fixture 18         -            c1020202    7ff7:111    RDM
  Fixture 19         -            c2020202    7ff7:112    RDM)");
    // A port with a single device shows it on its own line, as port 1 of the root does, while a
    // port with several lists them one level deeper. The new IP and UUID must appear here as well
    // as in the inventory.
    EXPECT_EQ(lines.topology, R"(Port topology:
KorvSet []
`-- Port 1  Stage Left Node [IP: 10.0.0.20 | UUID: a0010101]
    |-- Port 1
    |   |-- Fixture 01 [UUID: b0020202]
    |   |-- Fixture 08 [UUID: b7020202]
    |   `-- Fixture 15 [UUID: be020202]
    |-- Port 2
    |   |-- Fixture 02 [UUID: b1020202]
    |   |-- Fixture 09 [UUID: b8020202]
    |   `-- Fixture 16 [UUID: bf020202]
    |-- Port 3
    |   |-- Fixture 03 [UUID: c2030303]
    |   |-- Fixture 10 [UUID: b9020202]
    |   `-- Fixture 17 [UUID: c0020202]
    |-- Port 4
    |   |-- Fixture 04 [UUID: b3020202]
    |   |-- Fixture 11 [UUID: ba020202]
    |   `-- Fixture 18 [UUID: c1020202]
    |-- Port 5
    |   |-- Fixture 05 [UUID: b4020202]
    |   |-- Fixture 12 [UUID: bb020202]
    |   `-- Fixture 19 [UUID: c2020202]
    |-- Port 6
    |   |-- Fixture 06 [UUID: b5020202]
    |   `-- Fixture 13 [UUID: bc020202]
    |-- Port 7
    |   |-- Fixture 07 [UUID: b6020202]
    |   `-- Fixture 14 [UUID: bd020202]
    `-- Port 8 [Empty])");
}

}  // namespace

/*
 * Checks how devices link to each other through numbered port entries, and how a device reports
 * its records, names and protocols. A port number may hold several entries, and an entry carries a
 * target both as an id and as a device pointer, so the link tests look at the parent's entries,
 * the child's parent pointer and the counts together. The tests on the fixture start from three
 * unlinked devices and a log capture. The remaining tests build their own objects and cover change
 * logging, record lookup, protocol names, child order and resolving a target through a manager.
 */
#include "devicemodel/UnifiedDevice.h"

#include <sstream>

#include <gtest/gtest.h>

#include "FakeRecords.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/CapturedLog.h"

namespace {

using korvtest::anyLineContains;
using namespace devicemodel_test;

// The byte alone decides the identity: two calls with the same value give separate objects with
// equal UUIDs, which the self-reference test depends on.
UnifiedDevice makeDevice(uint8_t first) { return UnifiedDevice(UnifiedDeviceId(testUuid(first), {}, {}, {})); }

// Writes the fields directly instead of calling the setters, which log each change. Protocol and
// target keep their defaults, so the entry counts as empty and a child can take it.
UnifiedDevice::PortInformation namedPort(const std::string& name, uint16_t universe) {
    UnifiedDevice::PortInformation info;
    info.name = name;
    info.universe = universe;
    return info;
}

// Members are built in declaration order, so the capture is in place before the devices exist and
// goes away after them. GoogleTest creates a new fixture for each test, so links made in one never
// reach the next.
class UnifiedDeviceLinks : public ::testing::Test {
protected:
    CapturedLog log;
    UnifiedDevice parent = makeDevice(0x01);
    UnifiedDevice other = makeDevice(0x02);
    UnifiedDevice child = makeDevice(0x03);
};

TEST_F(UnifiedDeviceLinks, AddChildTwiceAtOnePortKeepsOneEntry) {
    EXPECT_TRUE(parent.addChild(1, &child));
    // Repeating an existing link counts as success, so the result alone does not tell whether an
    // entry was added; the counts below do.
    EXPECT_TRUE(parent.addChild(1, &child));
    EXPECT_EQ(parent.getPortCount(), 1u);
    EXPECT_EQ(parent.getChildCount(), 1u);
    EXPECT_EQ(child.getParent(), &parent);
}

TEST_F(UnifiedDeviceLinks, MovingAChildLeavesAReusableEmptyEntry) {
    ASSERT_TRUE(parent.addPort(1, namedPort("DMX A", 7)));
    ASSERT_TRUE(parent.addChild(1, &child));
    EXPECT_EQ(parent.getPortInformation(1)->getName(), "DMX A");  // the empty entry was reused

    // The child moves within the same parent. Its old entry at port 1 is emptied but not erased,
    // which gives two entries and one child.
    ASSERT_TRUE(parent.addChild(2, &child));
    EXPECT_EQ(parent.getPortCount(), 2u);
    EXPECT_EQ(parent.getChildCount(), 1u);
    auto [first, last] = parent.getChildren(2);
    // Stops the test here if the range is empty, because the next line dereferences its first
    // iterator.
    ASSERT_NE(first, last);
    EXPECT_EQ(first->second, &child);
    EXPECT_FALSE(parent.getPortInformation(1)->hasValidTarget());

    // The next child at port 1 takes the emptied entry with its name and universe.
    ASSERT_TRUE(parent.addChild(1, &other));
    EXPECT_EQ(parent.getPortCount(), 2u);
    EXPECT_EQ(parent.getPortInformation(1)->getName(), "DMX A");
    EXPECT_EQ(parent.getPortInformation(1)->getUniverse(), 7);
    EXPECT_EQ(parent.getPortInformation(1)->getTargetDevice(), &other);
}

TEST_F(UnifiedDeviceLinks, AddChildTakesTheChildFromItsPreviousParent) {
    ASSERT_TRUE(other.addChild(4, &child));
    ASSERT_TRUE(parent.addChild(1, &child));
    EXPECT_EQ(child.getParent(), &parent);
    EXPECT_EQ(other.getChildCount(), 0u);
    EXPECT_EQ(other.getPortCount(), 1u);  // the entry stays, emptied
    EXPECT_FALSE(other.getPortInformation(4)->getTarget().hasValidUuid());
}

TEST_F(UnifiedDeviceLinks, SelfReferencesAreRefused) {
    // A different object at a different address, so comparing pointers alone would let it through;
    // the UUIDs have to be compared.
    UnifiedDevice twin = makeDevice(0x01);  // same UUID as parent
    EXPECT_FALSE(parent.addChild(1, &twin));
    EXPECT_FALSE(parent.addChild(1, &parent));
    EXPECT_FALSE(parent.addChild(1, nullptr));
    // The check comes before any change: a refused child leaves no empty entry behind.
    EXPECT_EQ(parent.getPortCount(), 0u);
    EXPECT_TRUE(anyLineContains(log.lines(), "Prevented self-reference: device UnifiedDeviceId{uuid=01111111} "
                                             "cannot be its own child at port 1"));

    UnifiedDevice::PortInformation info;
    // The owner has to be known before the target is set, since it is what the target is compared
    // with.
    info.setOwnerDevice(&parent);
    info.setTargetDevice(&child);
    EXPECT_EQ(info.getTargetDevice(), &child);
    // A refused target does not leave the earlier one in place: pointer and id are both cleared,
    // so the link to the child is gone as well.
    info.setTargetDevice(&parent);
    EXPECT_EQ(info.getTargetDevice(), nullptr);
    EXPECT_FALSE(info.getTarget().hasValidUuid());
    EXPECT_TRUE(anyLineContains(log.lines(), "Prevented self-reference: port on device"));
}

TEST_F(UnifiedDeviceLinks, SecondEntryForAFullPortAndRemovalKeepsTheEntry) {
    ASSERT_TRUE(parent.addChild(1, &child));
    UnifiedDevice::PortInformation info;
    info.setTargetDevice(&other);
    // The entry at port 1 already has a target, so this one is added beside it instead of being
    // merged.
    ASSERT_TRUE(parent.addPort(1, info));
    EXPECT_EQ(parent.getPortCount(), 2u);
    PortNumber numbers[4];
    size_t count = 0;
    // Numbers are reported per entry, not per distinct port, so port 1 appears twice.
    parent.getAllPortNumbers(numbers, 4, count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(numbers[0], 1);
    EXPECT_EQ(numbers[1], 1);
    // With room for one number, the count gives what was written, not the two entries that exist.
    parent.getAllPortNumbers(numbers, 1, count);
    EXPECT_EQ(count, 1u);
    // A null buffer resets the count to 0, even though it held 1 from the call before.
    parent.getAllPortNumbers(nullptr, 4, count);
    EXPECT_EQ(count, 0u);

    // Removing a child empties its entry and clears its parent pointer. The second entry still
    // holds the other device, hence two ports and one child.
    EXPECT_TRUE(parent.removeChild(1, &child));
    EXPECT_EQ(parent.getPortCount(), 2u);
    EXPECT_EQ(parent.getChildCount(), 1u);
    EXPECT_EQ(child.getParent(), nullptr);
    EXPECT_FALSE(parent.removeChild(1, &child));
    EXPECT_FALSE(parent.removeChild(nullptr));
}

// A node's Art-Net port 1 and its Sig-Net endpoint 1 share the number: each bridge adds, finds, prunes
// and hangs children at its own entry of it.
TEST_F(UnifiedDeviceLinks, EachBridgeOwnsItsEntriesOfOnePortNumber) {
    auto port = [](UnifiedDevice::Protocol protocol, uint16_t universe) {
        UnifiedDevice::PortInformation info = namedPort("P", universe);
        info.protocol = protocol;
        return info;
    };
    ASSERT_TRUE(parent.addPort(1, port(UnifiedDevice::SIGNET, 7)));
    ASSERT_TRUE(parent.addPort(0, port(UnifiedDevice::ARTNET, 0)));
    ASSERT_TRUE(parent.addPort(1, port(UnifiedDevice::SACN, 1)));  // not onto the empty Sig-Net entry
    ASSERT_EQ(parent.getPortCount(), 3u);
    EXPECT_EQ(parent.findPort(1, UnifiedDevice::SIGNET)->getUniverse(), 7);
    // The lookup goes by owning bridge, not by the exact protocol: asking for Art-Net finds the
    // sACN entry with universe 1.
    EXPECT_EQ(parent.findPort(1, UnifiedDevice::ARTNET)->getUniverse(), 1);  // sACN output of the Art-Net bridge
    EXPECT_EQ(UnifiedDevice::portOwner(UnifiedDevice::SACN), UnifiedDevice::ARTNET);

    // A child of the Sig-Net endpoint takes its empty entry; a second one gets an entry like it.
    UnifiedDevice second = makeDevice(0x04);
    ASSERT_TRUE(parent.addChild(1, &child, UnifiedDevice::SIGNET));
    ASSERT_TRUE(parent.addChild(1, &second, UnifiedDevice::SIGNET));
    std::vector<std::pair<UnifiedDevice::Protocol, uint16_t>> atOne;
    for (auto [it, last] = parent.getPorts().equal_range(1); it != last; ++it)
        atOne.emplace_back(it->second.getProtocol(), it->second.hasValidTarget() ? 1 : 0);
    // Entries of one number come in the order they were added: the Sig-Net entry now filled by the
    // first child, the untouched sACN one, then the entry made for the second child.
    EXPECT_EQ(atOne, (std::vector<std::pair<UnifiedDevice::Protocol, uint16_t>>{
                         {UnifiedDevice::SIGNET, 1}, {UnifiedDevice::SACN, 0}, {UnifiedDevice::SIGNET, 1}}));
    // The entry made for the second child copied universe 7 from its sibling.
    for (const auto& [number, info] : parent.getPorts()) {
        if (info.getProtocol() == UnifiedDevice::SIGNET) {
            EXPECT_EQ(info.getUniverse(), 7);
        }
    }

    // The Art-Net bridge prunes from port 1 on: the Sig-Net entries stay, and the other way round.
    EXPECT_EQ(parent.removePortsFrom(UnifiedDevice::ARTNET, 1), 1u);
    EXPECT_EQ(parent.getPortCount(), 3u);
    EXPECT_EQ(parent.getChildCount(), 2u);
    EXPECT_FALSE(parent.findPort(1, UnifiedDevice::ARTNET));
    // One call removes both Sig-Net entries at port 1, children included, taking the count from 3
    // to 1.
    EXPECT_TRUE(parent.removePort(1, UnifiedDevice::SIGNET));
    ASSERT_EQ(parent.getPortCount(), 1u);
    EXPECT_EQ(parent.getPortInformation(0)->getProtocol(), UnifiedDevice::ARTNET);
    EXPECT_FALSE(parent.removePort(1, UnifiedDevice::SIGNET));
}

TEST_F(UnifiedDeviceLinks, ClearChildrenDropsPortsButNotParents) {
    ASSERT_TRUE(parent.addChild(1, &child));
    ASSERT_TRUE(parent.addChild(2, &other));
    EXPECT_EQ(parent.getChildren().size(), 2u);
    parent.clearChildren();
    EXPECT_EQ(parent.getPortCount(), 0u);
    EXPECT_EQ(parent.getChildCount(), 0u);
    // Clearing works on the parent's side only, so a parent pointer by itself does not prove that
    // the parent still lists the child.
    EXPECT_EQ(child.getParent(), &parent);
    EXPECT_TRUE(parent.getChildren().empty());
}

TEST_F(UnifiedDeviceLinks, RetargetRewritesOnlyMatchingTargets) {
    ASSERT_TRUE(parent.addChild(1, &child));
    ASSERT_TRUE(parent.addChild(2, &other));
    // The result counts rewritten entries: port 1 targets 0x03 and matches, port 2 targets 0x02
    // and does not.
    EXPECT_EQ(parent.retargetPorts(testUuid(0x03), testUuid(0x09)), 1u);
    EXPECT_EQ(parent.getPortInformation(1)->getTarget().getUuid(), testUuid(0x09));
    EXPECT_EQ(parent.getPortInformation(1)->getTargetDevice(), &child);  // cache untouched
    EXPECT_EQ(parent.getPortInformation(2)->getTarget().getUuid(), testUuid(0x02));
}

TEST(UnifiedDevicePortInformation, SettersLogOnlyChanges) {
    CapturedLog log;
    UnifiedDevice::PortInformation info;
    // These four values are the defaults of a new entry, so each call changes nothing.
    info.setName("");
    info.setIsOutput(true);
    info.setProtocol(UnifiedDevice::UNKNOWN);
    info.setUniverse(0);
    EXPECT_TRUE(log.lines().empty());

    // The name is set first, so its own message shows the old empty name and the later ones show
    // 'Out 1'.
    info.setName("Out 1");
    info.setIsOutput(false);
    info.setProtocol(UnifiedDevice::ARTNET);
    info.setUniverse(12);
    info.setTarget(UnifiedDeviceId());  // same target: still logged
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Port '' name changed to 'Out 1'");
    EXPECT_EQ(lines[1], "Port 'Out 1' direction changed from output to input");
    EXPECT_EQ(lines[2], "Port 'Out 1' protocol changed from 0 to 2");
    EXPECT_EQ(lines[3], "Port 'Out 1' universe changed from 0 to 12");
    EXPECT_EQ(lines[4], "Port 'Out 1' target changed from UnifiedDeviceId{} to UnifiedDeviceId{}");
}

TEST(UnifiedDeviceRecords, NamesAndProtocols) {
    FakeArtNetRecord artnet;
    FakeRdmRecord rdm;
    UnifiedDevice device = makeDevice(0x05);
    EXPECT_EQ(device.getDeviceName(), "Unknown");
    EXPECT_EQ(device.getSupportedProtocolsString(), "None");
    EXPECT_FALSE(device.supportsIpIndexing());

    // A protocol attached with a null record still counts as supported and is included in the
    // device count.
    device.addDevice(UnifiedDevice::LLRP, nullptr);
    device.addDevice(UnifiedDevice::ARTNET, &artnet);
    device.addDevice(UnifiedDevice::RDM, &rdm);
    // The list follows the enum values (RDM 1, ARTNET 2, LLRP 4), not the order of the calls
    // above.
    EXPECT_EQ(device.getSupportedProtocolsString(), "RDM, ARTNET, LLRP");
    EXPECT_TRUE(device.supportsIpIndexing());
    EXPECT_EQ(device.getDeviceCount(), 3u);

    // An empty (NUL-padded) long name falls through to the RDM label.
    artnet.longName = std::string(64, '\0');
    // The explicit length keeps the three trailing NULs, which the constructor would otherwise cut
    // off.
    rdm.label = std::string("Spot 3\0\0\0", 9);
    EXPECT_EQ(device.getDeviceName(), "Spot 3");
    // The record is changed after it was attached and the device shows the new name, so it reads
    // through the pointer and the record must outlive such calls.
    artnet.longName = "Node A";
    EXPECT_EQ(device.getDeviceName(), "Node A");

    FakeRdmRecord other;
    device.updateDeviceInfo(UnifiedDevice::RDM, &other);
    EXPECT_EQ(device.getDeviceInfo(UnifiedDevice::RDM), &other);
    device.updateDeviceInfo(UnifiedDevice::SIGNET, &other);  // none attached: nothing happens
    EXPECT_FALSE(device.supportsProtocol(UnifiedDevice::SIGNET));

    UnifiedDevice rdmOnly = makeDevice(0x06);
    rdmOnly.addDevice(UnifiedDevice::RDM, &rdm);
    rdmOnly.addDevice(UnifiedDevice::DMX, nullptr);
    EXPECT_FALSE(rdmOnly.supportsIpIndexing());

    device.setProblematic("no reply");
    EXPECT_TRUE(device.isProblematic());
    EXPECT_EQ(device.getProblemReason(), "no reply");
    device.clearProblematic();
    EXPECT_FALSE(device.isProblematic());
    EXPECT_EQ(device.getProblemReason(), "");
}

TEST(UnifiedDeviceProtocol, StreamAndDisplayNames) {
    // The value is a plain int so that the table can also hold 200, which names no enumerator.
    struct Case {
        int value;
        const char* stream;
        const char* display;
    };
    // The two texts differ on purpose: DMX, KALDOR and COUNT have a stream name but display as
    // "Unknown".
    const Case cases[] = {
        {0, "UNKNOWN", "Unknown"}, {1, "RDM", "RDM"},       {2, "ARTNET", "ArtNet"},
        {3, "SACN", "sACN"},       {4, "LLRP", "LLRP"},     {5, "RDMNET", "RDMNet"},
        {6, "DMX", "Unknown"},     {7, "KALDOR", "Unknown"}, {8, "SIGNET", "SigNet"},
        {9, "COUNT", "Unknown"},   {200, "INVALID_PROTOCOL", "Unknown"},
    };
    for (const Case& c : cases) {
        const auto protocol = static_cast<UnifiedDevice::Protocol>(c.value);
        std::ostringstream out;
        out << protocol;
        EXPECT_EQ(out.str(), c.stream) << c.value;
        EXPECT_EQ(UnifiedDeviceUtils::protocolToString(protocol), c.display) << c.value;
    }
}

TEST(UnifiedDeviceUtils, ChildrenVectorsFollowPortOrder) {
    UnifiedDevice parent = makeDevice(0x01);
    UnifiedDevice a = makeDevice(0x0a);
    UnifiedDevice b = makeDevice(0x0b);
    // Added at port 5 before port 2, so the expected order b, a can only come from the port
    // numbers.
    ASSERT_TRUE(parent.addChild(5, &a));
    ASSERT_TRUE(parent.addChild(2, &b));
    // A port without a target must not put a null pointer or an empty id into the vectors.
    parent.addPort(3, UnifiedDevice::PortInformation());
    EXPECT_EQ(UnifiedDeviceUtils::getChildrenVec(parent), (std::vector<UnifiedDevice*>{&b, &a}));
    EXPECT_EQ(UnifiedDeviceUtils::getChildrenIdStringVec(parent),
              (std::vector<std::string>{b.getIdAsString(), a.getIdAsString()}));
    EXPECT_EQ(a.getIdAsString(), "0a111111-1111-1111-1111-111111111111");
}

TEST(UnifiedDevicePortInformation, ResolvesThroughTheManager) {
    UnifiedDeviceManager manager(100);
    ASSERT_TRUE(manager.addDevice(makeDevice(0x0c)));
    // The manager was given a temporary, so the stored device has to be looked up to get its
    // address.
    UnifiedDevice* stored = manager.findDeviceByUuid(testUuid(0x0c));
    ASSERT_NE(stored, nullptr);

    UnifiedDevice::PortInformation info;
    // Sets only the id; the pointer stays null until a manager can look the UUID up.
    info.setTarget(stored->getId());
    EXPECT_FALSE(info.hasValidTarget());  // no manager, no cache
    info.setDeviceManager(&manager);
    EXPECT_TRUE(info.hasValidTarget());
    EXPECT_EQ(info.getTargetDevice(), stored);
}

}  // namespace

// The device registry: membership, discovery pass, invalidation and publication of new versions.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/UIDeviceRegistry.h"
#include "rest/model/ProtocolStatus.h"

using org::openapitools::server::model::ProtocolStatus;

namespace {

std::shared_ptr<UIDevice> device(const std::string& id, const std::string& rdmUid = {}) {
    auto d = std::make_shared<UIDevice>(id);
    d->setRdmUid(rdmUid);
    return d;
}

// A device with every piece of live state an invalidation clears.
std::shared_ptr<UIDevice> liveDevice(const std::string& id) {
    auto d = device(id, "1:2");
    d->setDeviceName("Wash");
    d->setConnectionStatus("connected");
    d->setIdentifying(true);
    d->setLastSeen("2026-12-17T10:00:00Z");
    d->setLastPolled("2026-12-17T10:00:00Z");
    ProtocolStatus artnet;
    artnet.setProtocol("ARTNET");
    artnet.setConnectionState("connected");
    artnet.setLastSeenTimestamp("2026-12-17T11:00:00.000");
    d->setProtocols({artnet});
    d->setKaldorInfo({});
    d->kaldorSummary = UIDevice::KaldorSummary{};
    d->setIpConfig("static");
    d->setIpAddress("10.0.0.7");
    d->setSubnetMask("255.0.0.0");
    d->setDefaultGateway("10.0.0.1");
    UIDevice::Port port;
    port.setIndex(0);
    d->setPorts({port});
    d->extractedPorts = {port};
    return d;
}

void expectDisconnectedPresentation(const UIDevice& d) {
    EXPECT_EQ(d.getConnectionStatus(), "disconnected");
    EXPECT_FALSE(d.isIdentifying());
    EXPECT_EQ(d.getLastSeen(), "");
    EXPECT_EQ(d.getLastPolled(), "");
    ASSERT_EQ(d.getProtocols().size(), 1u);
    EXPECT_EQ(d.getProtocols()[0].getConnectionState(), "disconnected");
    EXPECT_FALSE(d.getProtocols()[0].lastSeenTimestampIsSet());
    EXPECT_FALSE(d.kaldorInfoIsSet());
    EXPECT_FALSE(d.kaldorSummary);
    EXPECT_EQ(d.getIpConfig(), "");
    EXPECT_EQ(d.getIpAddress(), "");
    EXPECT_EQ(d.getSubnetMask(), "");
    EXPECT_FALSE(d.defaultGatewayIsSet());
    EXPECT_EQ(d.getDeviceName(), "Wash");  // what was last known stays
}

}  // namespace

TEST(UIDeviceRegistry, AddNewRepeatedAndRediscoveredDevices) {
    UIDeviceRegistry r;
    auto a = device("a");
    r.addDevice(a);
    r.addDevice(device("b"));
    EXPECT_EQ(r.getNewlyDiscoveredIds(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.deviceCount(), 2u);

    // Already connected: nothing changes.
    r.addDevice(device("a"));
    EXPECT_EQ(r.getDevice("a"), a);
    EXPECT_EQ(r.getNewlyDiscoveredIds().size(), 2u);

    // A discovery pass empties the list and nothing else.
    r.startDiscovery();
    EXPECT_TRUE(r.getNewlyDiscoveredIds().empty());
    EXPECT_EQ(r.deviceCount(), 2u);

    // Removed, then found again: a rediscovery, and the new object is stored in both maps.
    r.removeDevice("a");
    auto again = device("a");
    r.addDevice(again);
    EXPECT_TRUE(r.getNewlyDiscoveredIds().empty());
    EXPECT_EQ(r.getDevice("a"), again);
    r.removeDevice("a");
    ASSERT_EQ(r.getDisconnectedDevices().size(), 1u);
    r.addDevice(nullptr);  // ignored
    EXPECT_EQ(r.deviceCount(), 1u);
}

TEST(UIDeviceRegistry, RemoveDisconnectsButKeepsTheDeviceKnown) {
    UIDeviceRegistry r;
    r.addDevice(device("a"));
    r.addDevice(device("b"));
    r.removeDevice("a");
    r.removeDevice("nobody");
    EXPECT_FALSE(r.containsDevice("a"));
    EXPECT_EQ(r.getDevice("a"), nullptr);
    EXPECT_EQ(r.deviceCount(), 1u);
    EXPECT_FALSE(r.isFirstDiscovery("a"));
    EXPECT_TRUE(r.isFirstDiscovery("c"));
    const auto disconnected = r.getDisconnectedDevices();
    ASSERT_EQ(disconnected.size(), 1u);
    EXPECT_EQ(disconnected[0].getId(), "a");
    EXPECT_EQ(r.getAllDevices().size(), 1u);
}

TEST(UIDeviceRegistry, DisconnectedListNeverHoldsAConnectedId) {
    UIDeviceRegistry r;
    r.addDevice(device("a"));
    r.restoreDisconnectedDevice(device("a"));  // the known entry now differs from the connected one
    EXPECT_TRUE(r.getDisconnectedDevices().empty());
    EXPECT_TRUE(r.containsDevice("a"));
}

TEST(UIDeviceRegistry, InvalidationPublishesClearedCopies) {
    struct Case {
        DeviceCacheInvalidation mode;
        size_t ports;
    };
    for (const Case& c : {Case{DeviceCacheInvalidation::LiveStateOnly, 1}, Case{DeviceCacheInvalidation::IncludePorts, 0}}) {
        UIDeviceRegistry r;
        const auto before = liveDevice("a");
        r.addDevice(before);
        r.invalidateCachedDeviceData("a", c.mode);
        r.invalidateCachedDeviceData("nobody", c.mode);
        const auto after = r.getDevice("a");
        ASSERT_NE(after, nullptr);
        expectDisconnectedPresentation(*after);
        EXPECT_EQ(after->getPorts().size(), c.ports);
        EXPECT_EQ(after->extractedPorts.size(), c.ports);
        // The published version a reader may still hold is untouched.
        EXPECT_EQ(before->getConnectionStatus(), "connected");
        EXPECT_EQ(before->getPorts().size(), 1u);
        // Still connected, and the known entry is the same new object.
        EXPECT_TRUE(r.containsDevice("a"));
        r.removeDevice("a");
        ASSERT_EQ(r.getDisconnectedDevices().size(), 1u);
        EXPECT_EQ(r.getDisconnectedDevices()[0], *after);
    }
}

TEST(UIDeviceRegistry, RestoreShowsAPersistedDeviceDisconnected) {
    UIDeviceRegistry r;
    r.restoreDisconnectedDevice(nullptr);
    r.restoreDisconnectedDevice(device(""));
    EXPECT_TRUE(r.getDisconnectedDevices().empty());

    r.restoreDisconnectedDevice(liveDevice("a"));
    EXPECT_FALSE(r.containsDevice("a"));
    EXPECT_FALSE(r.isFirstDiscovery("a"));
    const auto disconnected = r.getDisconnectedDevices();
    ASSERT_EQ(disconnected.size(), 1u);
    expectDisconnectedPresentation(disconnected[0]);
    EXPECT_EQ(disconnected[0].getPorts().size(), 1u);

    r.addDevice(device("a"));  // found again: not a first discovery
    EXPECT_TRUE(r.getNewlyDiscoveredIds().empty());
}

TEST(UIDeviceRegistry, FindByRdmUid) {
    UIDeviceRegistry r;
    r.addDevice(device("a", "1:2"));
    r.addDevice(device("b", "1:3"));
    r.addDevice(device("c", "1:3"));
    EXPECT_EQ(r.findDeviceByRdmUid("1:2"), "a");
    const auto shared = r.findDeviceByRdmUid("1:3");
    ASSERT_TRUE(shared);
    EXPECT_TRUE(*shared == "b" || *shared == "c");
    EXPECT_FALSE(r.findDeviceByRdmUid("1:4"));

    // Disconnected devices do not count; the comparison is exact text.
    r.removeDevice("a");
    EXPECT_FALSE(r.findDeviceByRdmUid("1:2"));
    r.addDevice(device("d", "a:b"));
    EXPECT_FALSE(r.findDeviceByRdmUid("A:B"));
    EXPECT_EQ(r.findDeviceByRdmUid("a:b"), "d");

    // A new version with another UID moves the index entry.
    r.replaceDevice(device("d", "a:c"));
    EXPECT_FALSE(r.findDeviceByRdmUid("a:b"));
    EXPECT_EQ(r.findDeviceByRdmUid("a:c"), "d");
    r.updateDevice("d", [](UIDevice& d) { d.setRdmUid("a:e"); });
    EXPECT_EQ(r.findDeviceByRdmUid("a:e"), "d");
    EXPECT_FALSE(r.findDeviceByRdmUid("a:c"));
    // The refresh pass's republication: a version marked as differing in its times only keeps its
    // entry; an unmarked one with another UID moves it, as any new version does.
    for (const bool timesOnly : {true, false}) {
        const std::shared_ptr<const UIDevice> current = r.getDevice("d");
        auto next = std::make_shared<UIDevice>(*current);
        next->setLastSeen(timesOnly ? "2026-12-17T10:00:01Z" : "2026-12-17T10:00:02Z");
        if (timesOnly) next->markTimesOnlySince(*current);
        else next->setRdmUid("a:f");
        ASSERT_TRUE(r.replaceDeviceIfCurrent(current, next)) << timesOnly;
        EXPECT_EQ(r.findDeviceByRdmUid(timesOnly ? "a:e" : "a:f"), "d") << timesOnly;
        if (!timesOnly) {
            EXPECT_FALSE(r.findDeviceByRdmUid("a:e"));
        }
    }

    // Devices without a UID are not indexed: an empty text finds none, whether they come, change UID
    // or go.
    r.addDevice(device("plain-1"));
    r.addDevice(device("plain-2"));
    EXPECT_FALSE(r.findDeviceByRdmUid(""));
    r.replaceDevice(device("plain-1", "b:1"));
    r.replaceDevice(device("d", ""));
    EXPECT_EQ(r.findDeviceByRdmUid("b:1"), "plain-1");
    EXPECT_FALSE(r.findDeviceByRdmUid("a:e"));
    EXPECT_FALSE(r.findDeviceByRdmUid(""));
    r.updateDevice("plain-1", [](UIDevice& d) { d.setRdmUid(""); });
    EXPECT_FALSE(r.findDeviceByRdmUid("b:1"));
    EXPECT_FALSE(r.findDeviceByRdmUid(""));
}

// A device that leaves the connected ones (timed out, stale, orphaned) is listed with the disconnected
// ones by its last known record saying so: "disconnected" overall and per protocol, not identifying;
// the rest of what was last known stays.
TEST(UIDeviceRegistry, ARemovedDeviceIsListedAsDisconnected) {
    UIDeviceRegistry r;
    const auto live = liveDevice("a");
    r.addDevice(live);
    r.removeDevice("a");
    const auto disconnected = r.getDisconnectedDevicePtrs();
    ASSERT_EQ(disconnected.size(), 1u);
    const UIDevice& d = *disconnected[0];
    EXPECT_EQ(d.getConnectionStatus(), "disconnected");
    EXPECT_FALSE(d.isIdentifying());
    ASSERT_EQ(d.getProtocols().size(), 1u);
    EXPECT_EQ(d.getProtocols()[0].getConnectionState(), "disconnected");
    EXPECT_EQ(d.getIpAddress(), "10.0.0.7");
    EXPECT_EQ(d.getLastSeen(), "2026-12-17T10:00:00Z");
    EXPECT_EQ(d.getPorts().size(), 1u);
    EXPECT_EQ(live->getConnectionStatus(), "connected");  // the published version never changes
    // Found again: the new record is listed as it comes.
    r.addDevice(liveDevice("a"));
    EXPECT_EQ(r.getDevice("a")->getConnectionStatus(), "connected");
    EXPECT_TRUE(r.getDisconnectedDevicePtrs().empty());
}

TEST(UIDeviceRegistry, ReplaceAndUpdatePublishNewVersions) {
    UIDeviceRegistry r;
    EXPECT_FALSE(r.replaceDevice(device("x")));
    EXPECT_FALSE(r.updateDevice("x", [](UIDevice&) {}));

    const auto first = device("a");
    r.addDevice(first);
    const auto second = device("a");
    second->setDeviceName("second");
    EXPECT_TRUE(r.replaceDevice(second));
    EXPECT_EQ(r.getDevice("a"), second);
    EXPECT_TRUE(r.getNewlyDiscoveredIds().size() == 1u);

    EXPECT_TRUE(r.updateDevice("a", [](UIDevice& d) { d.setDeviceName("third"); d.setId("other"); }));
    EXPECT_EQ(r.getDevice("a")->getDeviceName(), "third");
    EXPECT_EQ(r.getDevice("a")->getId(), "a");  // the key stays the id
    EXPECT_EQ(second->getDeviceName(), "second");

    // A disconnected device gets its new version in the known entry only.
    r.removeDevice("a");
    EXPECT_TRUE(r.updateDevice("a", [](UIDevice& d) { d.setDeviceName("fourth"); }));
    EXPECT_FALSE(r.containsDevice("a"));
    EXPECT_EQ(r.getDisconnectedDevices().at(0).getDeviceName(), "fourth");
}

TEST(UIDeviceRegistry, APassPublishesOnlyOverTheVersionItCopied) {
    struct Case {
        const char* between;  // what another writer did between the pass's read and its publish
        std::function<void(UIDeviceRegistry&)> change;
        bool published;
        std::string nameAfter;  // of the connected device, empty when none is connected
        std::string disconnectedName;
    } cases[] = {
        {"nothing", [](UIDeviceRegistry&) {}, true, "refreshed", ""},
        {"invalidated", [](UIDeviceRegistry& r) { r.invalidateCachedDeviceData("a", DeviceCacheInvalidation::IncludePorts); },
         false, "Wash", ""},
        {"updated", [](UIDeviceRegistry& r) { r.updateDevice("a", [](UIDevice& d) { d.setDeviceName("renamed"); }); },
         false, "renamed", ""},
        {"removed", [](UIDeviceRegistry& r) { r.removeDevice("a"); }, false, "", "Wash"},
    };
    for (const Case& c : cases) {
        UIDeviceRegistry r;
        r.addDevice(liveDevice("a"));
        const auto read = r.getDevice("a");
        auto refreshed = std::make_shared<UIDevice>(*read);
        refreshed->setDeviceName("refreshed");
        c.change(r);
        EXPECT_EQ(r.replaceDeviceIfCurrent(read, refreshed), c.published) << c.between;
        const auto now = r.getDevice("a");
        EXPECT_EQ(now ? now->getDeviceName() : std::string(), c.nameAfter) << c.between;
        const auto disconnected = r.getDisconnectedDevices();
        EXPECT_EQ(disconnected.empty() ? std::string() : disconnected.at(0).getDeviceName(), c.disconnectedName)
            << c.between;
    }
}

TEST(UIDeviceRegistry, ClearAllForgetsEverything) {
    UIDeviceRegistry r;
    r.addDevice(device("a", "1:2"));
    r.addDevice(device("b"));
    r.removeDevice("b");
    r.clearAll();
    EXPECT_EQ(r.deviceCount(), 0u);
    EXPECT_TRUE(r.getDisconnectedDevices().empty());
    EXPECT_TRUE(r.getNewlyDiscoveredIds().empty());
    EXPECT_TRUE(r.isFirstDiscovery("a"));
    EXPECT_TRUE(r.isFirstDiscovery("b"));
    EXPECT_FALSE(r.findDeviceByRdmUid("1:2"));
}

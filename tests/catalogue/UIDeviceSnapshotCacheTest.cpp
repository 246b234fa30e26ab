#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "RefreshFakes.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "catalogue/UIDeviceFactory.h"
#include "catalogue/UIDeviceRegistry.h"
#include "catalogue/UINetworkUpdater.h"
#include "foundation/DeviceMacAddress.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"

namespace {

using namespace refreshtest;

// 2026-12-17T12:20:00.000500Z: last-seen times away from a millisecond edge (those are never kept).
constexpr int64_t kCacheWall = 1797510000000500;
constexpr int64_t kCacheMono = 5000000000;

UUIDv4 cacheUuid(uint8_t n) { return testUuid(0x44, n); }

// One updater with its own registry, activity record and stable-id index.
struct Side {
    explicit Side(FakeManagers& managers, bool keeping) {
        registry.addDevice(std::make_shared<UIDevice>("controller"));
        updater = std::make_unique<UINetworkUpdater>(managers, registry, activity, "controller", index,
                                                     UINetworkUpdater::DeviceIdResolver{});
        updater->snapshotCache().setKeeping(keeping);
        // A difference must show in the registry, not be mended by the comparison.
        updater->snapshotCache().setChecking(false);
    }
    UIDeviceRegistry registry;
    RecordingActivityLogger activity;
    UINetworkUpdater::StableIdIndex index;
    std::unique_ptr<UINetworkUpdater> updater;
};

class SnapshotCacheTest : public ::testing::Test {
protected:
    NXManualSystemTime clock{kCacheWall, kCacheMono};
    FakeManagers managers;
    std::deque<ArtNetRemoteDeviceInfo> nodes;
    std::deque<RdmDevice> responders;
    std::deque<kaldor::KaldorDeviceInfo> gateways;

    UnifiedDevice* device(uint8_t n) { return managers.devices.findDeviceByUuid(cacheUuid(n)); }
    int64_t now() const { return clock.getMonotonicTimeInMicroseconds(); }

    UnifiedDevice* addNode(uint8_t n, IPv4 ip, const std::string& name) {
        auto& record = nodes.emplace_back();
        record.info.networkIp = ip;
        record.info.networkMask = IPv4::fromOctets(255, 0, 0, 0);
        record.info.macAddress = MacAddress(0x02, 0, 0, 0, 0, n);
        record.info.setLongNameText(name);
        record.state = 1;
        record.lastSeen = now();
        UnifiedDevice unified(UnifiedDeviceId(cacheUuid(n), ip, {}, {}));
        unified.addDevice(UnifiedDevice::ARTNET, &record);
        EXPECT_TRUE(managers.devices.addDevice(std::move(unified)));
        EXPECT_TRUE(managers.devices.getRootDevice().addChild(n, device(n)));
        return device(n);
    }
    RdmDevice& addResponder(uint8_t n, UnifiedDevice* parent, PortNumber port) {
        auto& record = responders.emplace_back(RdmUid(0x7a70, n));
        record.deviceLabel = makeRdmLabel("Spot " + std::to_string(n));
        record.dmxStartAddress = uint16_t(1 + 16 * n);
        record.personalityCount = 1;
        record.currentPersonality = 1;
        record.personalities.getOrInsert(0) = PersonalityDetails{makeRdmLabel("16 channel"), 16};
        SensorDefinition lamp;
        lamp.type = 0;  // temperature
        lamp.unit = 1;  // Celsius
        lamp.normalMax = 90;
        lamp.presentValue = 40;
        lamp.definitionValid = lamp.valueValid = true;
        record.sensors.insert(0, lamp);
        record.state = 1;
        record.lastSeen = now();
        UnifiedDevice unified(UnifiedDeviceId(cacheUuid(n), {}, RdmUid(0x7a70, n), {}));
        unified.addDevice(UnifiedDevice::RDM, &record);
        EXPECT_TRUE(managers.devices.addDevice(std::move(unified)));
        EXPECT_TRUE(parent->addChild(port, device(n)));
        return record;
    }
    void addGateway(uint8_t n, IPv4 ip) {
        auto& record = gateways.emplace_back();
        record.ip = ip;
        record.state = 1;
        record.lastSeen = now();
        UnifiedDevice unified(UnifiedDeviceId(cacheUuid(n), ip, {}, {}));
        unified.addDevice(UnifiedDevice::KALDOR, &record);
        EXPECT_TRUE(managers.devices.addDevice(std::move(unified)));
        EXPECT_TRUE(managers.devices.getRootDevice().addChild(n, device(n)));
    }
};

std::map<std::string, std::shared_ptr<const UIDevice>> byId(const std::vector<IDeviceRegistry::DevicePtr>& devices) {
    std::map<std::string, std::shared_ptr<const UIDevice>> out;
    for (const auto& d : devices) out.emplace(d->getId(), d);
    return out;
}

void expectSameDevices(const std::vector<IDeviceRegistry::DevicePtr>& kept,
                       const std::vector<IDeviceRegistry::DevicePtr>& full, const std::string& step) {
    const auto a = byId(kept);
    const auto b = byId(full);
    ASSERT_EQ(a.size(), b.size()) << step;
    for (const auto& [id, device] : b) {
        ASSERT_TRUE(a.contains(id)) << step << ": " << id;
        const UIDevice& mine = *a.at(id);
        EXPECT_EQ(nlohmann::json(mine).dump(), nlohmann::json(*device).dump()) << step << ": " << id;
        EXPECT_TRUE(mine == *device) << step << ": " << id;
    }
}

// A recorded run of model changes, each followed by one pass of an updater that keeps snapshots and one of
// an updater that extracts every device: both registries (connected and disconnected devices) and both
// activity records stay the same after every step.
TEST_F(SnapshotCacheTest, KeptSnapshotsGiveWhatAFullExtractionGivesAfterEveryChange) {
    UnifiedDevice* rackA = addNode(1, IPv4::fromOctets(10, 0, 0, 5), "Rack A");
    UnifiedDevice* rackB = addNode(2, IPv4::fromOctets(10, 0, 0, 6), "Rack B");
    RdmDevice& spot3 = addResponder(3, rackA, 1);
    RdmDevice& spot4 = addResponder(4, rackA, 1);
    RdmDevice& spot5 = addResponder(5, rackB, 1);
    addGateway(9, IPv4::fromOctets(10, 0, 0, 9));
    // A port that names a device the model does not hold yet.
    UnifiedDevice::PortInformation ahead;
    ahead.setDeviceManager(&managers.devices);
    ahead.setTarget(UnifiedDeviceId(cacheUuid(7), {}, {}, {}));
    ASSERT_TRUE(rackA->addPort(7, ahead));
    Side kept(managers, true);
    Side full(managers, false);

    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"first discovery", [] {}},
        {"nothing changes", [] {}},
        {"time passes, nobody answers", [&] { clock.advance(std::chrono::seconds(10)); }},
        {"a responder answers", [&] { spot3.markAnswering(now()); }},
        {"a responder's label changes",
         [&] {
             spot3.deviceLabel = makeRdmLabel("Wash 3");
             spot3.noteChanged();
         }},
        {"a responder moves address",
         [&] {
             spot4.dmxStartAddress = 101;
             spot4.noteChanged();
         }},
        {"a responder changes personality",
         [&] {
             spot4.personalities.getOrInsert(1) = PersonalityDetails{makeRdmLabel("8 channel"), 8};
             spot4.personalityCount = 2;
             spot4.currentPersonality = 2;
             spot4.noteChanged();
         }},
        {"a sensor reads a new value",
         [&] {
             spot4.sensors.begin()->second.presentValue = 95;
             spot4.noteChanged();
         }},
        {"a responder identifies",
         [&] {
             spot5.identify = 1;
             spot5.noteChanged();
         }},
        {"a node's port changes universe and name",
         [&] {
             UnifiedDevice::PortInformation* port = rackA->getPortInformation(1);
             port->setUniverse(3);
             port->setName("Out 1");
         }},
        {"a node's long name changes",
         [&] {
             nodes[0].info.setLongNameText("Rack A, stage left");
             nodes[0].info.noteChanged();
         }},
        {"a node moves address",
         [&] {
             const IPv4 old = rackB->getId().getIp();
             const IPv4 moved = IPv4::fromOctets(10, 0, 0, 16);
             nodes[1].info.networkIp = moved;
             nodes[1].info.noteChanged();
             rackB->setIpId(moved);
             managers.devices.updateDeviceIpIndex(rackB, old, moved);
         }},
        {"a responder moves to another node's chain", [&] { rackB->addChild(1, device(4)); }},
        {"a node is marked problematic", [&] { rackB->setProblematic("Duplicate address"); }},
        {"a node gains a gateway record",
         [&] {
             auto& record = gateways.emplace_back();
             record.ip = rackA->getId().getIp();
             record.state = 1;
             record.lastSeen = now();
             ASSERT_TRUE(rackA->addDevice(UnifiedDevice::KALDOR, &record));
         }},
        {"the node's gateway record goes", [&] { ASSERT_TRUE(rackA->removeDeviceInfo(UnifiedDevice::KALDOR)); }},
        {"a responder times out", [&] { spot3.setState(2); }},
        {"the timed-out responder stays away", [&] { clock.advance(std::chrono::seconds(1)); }},
        {"it answers again", [&] { spot3.markAnswering(now()); }},
        {"the wall clock is set an hour ahead", [&] { clock.setCurrentTimeInMicroseconds(kCacheWall + 3'600'000'000); }},
        {"the wall clock is set back a little", [&] { clock.setCurrentTimeInMicroseconds(kCacheWall + 3'599'998'000); }},
        {"a new responder appears", [&] { addResponder(6, rackA, 2); }},
        {"the device a port names appears", [&] { addNode(7, IPv4::fromOctets(10, 0, 0, 7), "Rack C"); }},
        {"a chained responder goes", [&] { managers.devices.deleteDevice(nullptr, device(3)); }},
        {"a node goes", [&] { managers.devices.deleteDevice(nullptr, rackB); }},
        {"the gateway answers", [&] { gateways[0].lastSeen = now(); }},
        {"a node without a MAC address appears",
         [&] {
             addNode(8, IPv4::fromOctets(10, 0, 0, 8), "Rack D");
             nodes.back().info.macAddress = MacAddress();
         }},
        {"nothing changes again", [] {}},
        {"the MAC address cache learns the node's address",
         [&] {
             DeviceMacAddress::setResolverOverride([](const std::string& ip) -> std::optional<std::string> {
                 if (ip == "10.0.0.8") return "02:00:00:00:00:08";
                 return std::nullopt;
             });
             ASSERT_TRUE(DeviceMacAddress::resolveForIp("10.0.0.8"));
         }},
        {"another writer publishes a version of a node between passes",
         [&] {
             for (Side* side : {&kept, &full}) {
                 const auto old = side->registry.getDevice(device(1)->getIdAsString());
                 ASSERT_TRUE(old);
                 auto edited = std::make_shared<UIDevice>(*old);
                 edited->setDeviceName("Renamed elsewhere");
                 edited->setDmxAddress(77);
                 ASSERT_TRUE(side->registry.replaceDeviceIfCurrent(old, edited));
             }
         }},
        {"nothing changes at last", [] {}},
    };
    size_t retimed = 0;
    for (const auto& [step, change] : steps) {
        change();
        clock.advance(std::chrono::milliseconds(250));
        kept.updater->processUnifiedDevices();
        full.updater->processUnifiedDevices();
        retimed += kept.updater->lastPassApplied().retimed;
        expectSameDevices(kept.registry.getAllDevices(), full.registry.getAllDevices(), step);
        expectSameDevices(kept.registry.getDisconnectedDevicePtrs(), full.registry.getDisconnectedDevicePtrs(), step);
        std::vector<size_t> keptEvents, fullEvents;
        for (const auto& event : kept.activity.events) keptEvents.push_back(event.index());
        for (const auto& event : full.activity.events) fullEvents.push_back(event.index());
        EXPECT_EQ(keptEvents, fullEvents) << step;
    }
    EXPECT_GT(kept.updater->snapshotCache().lastPass().kept, 0u);
    EXPECT_GT(kept.updater->lastPassApplied().reused, 0u);
    // The answering devices took the retimed path.
    EXPECT_GT(retimed, 0u);
    DeviceMacAddress::setResolverOverride({});
}

// A device is extracted in the pass that first sees it and again only when one of its inputs changed; a
// device that answered again (its last-seen time moved, nothing else) keeps its snapshot with the protocol
// times read afresh; a device with a gateway record is extracted in every pass.
TEST_F(SnapshotCacheTest, UnchangedDeviceIsNotExtractedAgain) {
    UnifiedDevice* rack = addNode(1, IPv4::fromOctets(10, 0, 0, 5), "Rack A");
    RdmDevice& spot = addResponder(3, rack, 1);
    addResponder(4, rack, 1);
    addGateway(9, IPv4::fromOctets(10, 0, 0, 9));
    Side side(managers, true);
    UIDeviceSnapshotCache& cache = side.updater->snapshotCache();
    using Counts = std::tuple<size_t, size_t, size_t>;  // extracted, kept, retimed
    auto pass = [&] {
        clock.advance(std::chrono::seconds(1));
        side.updater->processUnifiedDevices();
        return Counts{cache.lastPass().extracted, cache.lastPass().kept, cache.lastPass().retimed};
    };
    EXPECT_EQ(pass(), Counts(4, 0, 0));
    EXPECT_EQ(pass(), Counts(1, 3, 0));
    spot.markAnswering(now());
    EXPECT_EQ(pass(), Counts(1, 2, 1));
    const std::string spotId = device(3)->getIdAsString();
    const auto answered = side.registry.getDevice(spotId);
    ASSERT_TRUE(answered);
    ASSERT_EQ(answered->protocolsView().size(), 1u);
    EXPECT_EQ(answered->protocolsView()[0].getLastSeenTimestamp(),
              UIDeviceFactory::extractProtocolStatuses(*device(3))[0].getLastSeenTimestamp());
    spot.markAnswering(now());
    spot.deviceLabel = makeRdmLabel("Wash 3");
    spot.noteChanged();
    EXPECT_EQ(pass(), Counts(2, 2, 0));
    nodes[0].info.setLongNameText("Rack B");
    nodes[0].info.noteChanged();
    EXPECT_EQ(pass(), Counts(2, 2, 0));
    EXPECT_EQ(pass(), Counts(1, 3, 0));
    managers.devices.deleteDevice(nullptr, device(4));
    // The node's port entry of the responder no longer resolves.
    EXPECT_EQ(pass(), Counts(2, 1, 0));
    EXPECT_EQ(cache.size(), 2u);
}

// A device whose snapshot is the kept one and whose published version is the updater's own of the last
// pass is not written again (left as published, or published again with new times only when its version
// follows no pass time); any other is written from its snapshot.
TEST_F(SnapshotCacheTest, UnchangedDeviceIsNotWrittenAgain) {
    UnifiedDevice* rack = addNode(1, IPv4::fromOctets(10, 0, 0, 5), "Rack A");
    RdmDevice& spot = addResponder(3, rack, 1);
    addResponder(4, rack, 1);
    addGateway(9, IPv4::fromOctets(10, 0, 0, 9));
    Side side(managers, true);
    using Counts = std::tuple<size_t, size_t, size_t>;  // applied, reused, retimed
    auto pass = [&] {
        clock.advance(std::chrono::seconds(1));
        side.updater->processUnifiedDevices();
        const UINetworkUpdater::ApplyCounts counts = side.updater->lastPassApplied();
        return Counts{counts.applied, counts.reused, counts.retimed};
    };
    EXPECT_EQ(pass(), Counts(4, 0, 0));
    // The gateway's snapshot is never kept.
    EXPECT_EQ(pass(), Counts(1, 3, 0));
    // A responder that answered again takes its protocol's new last-seen time, and is marked so.
    const std::string spotId = device(3)->getIdAsString();
    const auto unanswered = side.registry.getDevice(spotId);
    spot.markAnswering(now());
    EXPECT_EQ(pass(), Counts(1, 2, 1));
    const auto answered = side.registry.getDevice(spotId);
    EXPECT_TRUE(answered->differsOnlyInTimesOrProtocolTimesFrom(unanswered.get()));
    EXPECT_NE(answered->protocolsView()[0].getLastSeenTimestamp(), unanswered->protocolsView()[0].getLastSeenTimestamp());
    // Another writer's version between passes is written from the snapshot, retimed or not.
    spot.markAnswering(now());
    ASSERT_TRUE(side.registry.replaceDeviceIfCurrent(answered, std::make_shared<UIDevice>(*answered)));
    EXPECT_EQ(pass(), Counts(2, 2, 0));
    const std::string rackId = rack->getIdAsString();
    const auto published = side.registry.getDevice(rackId);
    ASSERT_TRUE(side.registry.replaceDeviceIfCurrent(published, std::make_shared<UIDevice>(*published)));
    EXPECT_EQ(pass(), Counts(2, 2, 0));
    EXPECT_EQ(pass(), Counts(1, 3, 0));
    // Left as published, neither copied nor published again: the version shows the pass's new time.
    const auto before = side.registry.getDevice(rackId);
    const std::string seenBefore = before->getLastSeen();
    pass();
    const auto after = side.registry.getDevice(rackId);
    EXPECT_EQ(before, after);
    // All four: the gateway too, written from a new snapshot and found unchanged.
    EXPECT_EQ(side.updater->lastPassApplied().kept, 4u);
    EXPECT_NE(after->getLastSeen(), seenBefore);
}

// A device published again with new times only is still looked at for the gateway probe, with the
// labels of its new version once they change.
TEST_F(SnapshotCacheTest, RepublishedDeviceIsProbedOnceItsLabelsNameAGateway) {
    managers.kaldorEnabled = true;
    addNode(1, IPv4::fromOctets(10, 0, 0, 5), "Rack A");
    Side side(managers, true);
    auto pass = [&] {
        clock.advance(std::chrono::seconds(1));
        side.updater->processUnifiedDevices();
        return side.updater->lastPassApplied().reused;
    };
    pass();
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(pass(), 1u);
    EXPECT_TRUE(managers.gateways.added.empty());
    nodes[0].info.setLongNameText("KALDOR TK8");
    nodes[0].info.noteChanged();
    EXPECT_EQ(pass(), 0u);
    EXPECT_EQ(managers.gateways.added, (std::vector<std::string>{"10.0.0.5"}));
    managers.gateways.tracked.clear();  // the manager let the address go: the next pass asks again
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(managers.gateways.added, (std::vector<std::string>{"10.0.0.5", "10.0.0.5"}));
}

// Between full passes a device whose stamps stand still is answered from the cache without a reading
// of its inputs; a write that nobody stamped shows at the next full pass, and at once when checking.
TEST_F(SnapshotCacheTest, StillDevicesAreNotReadAndAFullPassFindsAnUnstampedWrite) {
    UnifiedDevice* rack = addNode(1, IPv4::fromOctets(10, 0, 0, 5), "Rack A");
    RdmDevice& spot = addResponder(3, rack, 1);
    addResponder(4, rack, 1);
    Side side(managers, true);
    UIDeviceSnapshotCache& cache = side.updater->snapshotCache();
    cache.setFullPassInterval(std::chrono::seconds(5));
    const std::string spotId = device(3)->getIdAsString();
    auto label = [&] { return side.registry.getDevice(spotId)->getRdmDeviceLabel(); };
    auto pass = [&] {
        clock.advance(std::chrono::seconds(1));
        side.updater->processUnifiedDevices();
        return cache.lastPass();
    };
    EXPECT_TRUE(pass().full);
    UIDeviceSnapshotCache::PassCounts counts = pass();
    EXPECT_FALSE(counts.full);
    EXPECT_EQ(counts.unread, 3u);
    EXPECT_EQ(counts.kept, 3u);

    // Answered again: retimed without a comparison.
    spot.markAnswering(now());
    counts = pass();
    EXPECT_EQ(counts.retimed, 1u);
    EXPECT_EQ(counts.unread, 3u);

    // A writer that failed to stamp: the device keeps its old text until the full pass.
    spot.deviceLabel = makeRdmLabel("Wash 3");
    EXPECT_EQ(label(), "Spot 3");
    for (UIDeviceSnapshotCache::PassCounts next = pass(); !next.full; next = pass()) EXPECT_EQ(label(), "Spot 3");
    EXPECT_EQ(label(), "Wash 3");

    // Checking finds it at the very next pass.
    cache.setChecking(true);
    spot.deviceLabel = makeRdmLabel("Wash 4");
    counts = pass();
    EXPECT_FALSE(counts.full);
    EXPECT_EQ(cache.mismatches(), 1u);
    EXPECT_EQ(label(), "Wash 4");
}

}  // namespace

#include <algorithm>

#include <gtest/gtest.h>

#include "controllers/NetworkControllerTestSupport.h"
#include "db/DeviceRepository.h"
#include "db/ServerStateRepository.h"
#include "foundation/CapturedLog.h"
#include "db/StoreTestSupport.h"

using namespace nctest;

namespace {

std::vector<std::string> sortedIds(const std::vector<UIDevice>& devices) {
    std::vector<std::string> ids;
    for (const UIDevice& device : devices)
        ids.push_back(device.getId());
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// The rig's rows restored through the real device repository: "controller" is never restored, the first
// of two devices with one stable id keeps the key, a deleted device never displaces a live one, and a
// deleted device's id is remembered for when it comes back.
TEST(NetworkControllerStore, RestoresPersistedDevicesAndStableIds) {
    dbtest::StoreRoot root;
    auto store = root.open();
    DeviceRepository repository(*store);

    std::vector<UIDevice> gone = {*makeDevice("dead", "", "Live-X"), *makeDevice("gone", "", "Gone-1")};
    gone[0].setLastSeen("2026-01-01T00:00:00Z");
    ASSERT_TRUE(repository.upsertDevices("rig-1", gone));
    ASSERT_TRUE(repository.markDevicesDeleted("rig-1"));
    ASSERT_TRUE(repository.upsertDevices("rig-1", {*makeDevice("controller", "", "", NodeType::eNodeType::CONTROLLER),
                                                   *makeDevice("first", "", "Dup-1"), *makeDevice("second", "", "dup-1"),
                                                   *makeDevice("plain", "1a2b:1"), *makeDevice("live", "", "live-x")}));
    ASSERT_TRUE(repository.upsertDevices("rig-2", {*makeDevice("other", "", "Other")}));

    UIDeviceRegistry registry;
    StableIdIndex index;
    NetworkController::restorePersistedDevices(repository, "rig-1", registry, index);

    EXPECT_EQ(sortedIds(registry.getDisconnectedDevices()),
              (std::vector<std::string>{"first", "live", "plain", "second"}));
    EXPECT_EQ(registry.deviceCount(), 0u);
    for (const UIDevice& device : registry.getDisconnectedDevices())
        EXPECT_EQ(device.getConnectionStatus(), "disconnected") << device.getId();
    const StableIdIndex expected = {
        {"dup-1", "first"}, {"rdm:1a2b:1", "plain"}, {"live-x", "live"}, {"gone-1", "gone"}};
    EXPECT_EQ(index, expected);

    // An empty rig id restores nothing.
    UIDeviceRegistry empty;
    StableIdIndex emptyIndex;
    NetworkController::restorePersistedDevices(repository, "", empty, emptyIndex);
    EXPECT_TRUE(empty.getDisconnectedDevices().empty());
    EXPECT_TRUE(emptyIndex.empty());
}

TEST(NetworkControllerStore, ExactlyOneControllerAfterRestoringAPersistedController) {
    dbtest::StoreRoot root;
    auto store = root.open();
    DeviceRepository repository(*store);
    ASSERT_TRUE(repository.upsertDevices("rig-1", {*makeDevice("controller", "", "ctl", NodeType::eNodeType::CONTROLLER),
                                                   *makeDevice("a", "", "spot-a")}));

    FakeManagers managers;
    Parts parts;
    NetworkControllerDependencies deps = makeDependencies(managers, parts);
    NetworkController::restorePersistedDevices(repository, "rig-1", *parts.registry, *parts.index);
    EXPECT_FALSE(parts.index->contains("ctl"));
    NetworkController controller(managers, std::nullopt, std::move(deps));

    const auto snapshot = controller.getDeviceListSnapshot();
    ASSERT_EQ(snapshot->connected.size(), 1u);
    EXPECT_EQ(snapshot->connected[0]->getId(), "controller");
    ASSERT_EQ(snapshot->disconnected.size(), 1u);
    EXPECT_EQ(snapshot->disconnected[0]->getId(), "a");
    EXPECT_EQ(controller.getConnectedDevices().size(), 1u);
    EXPECT_EQ(controller.getDisconnectedDevices().size(), 1u);
}

// The server's own device belongs to no rig: the rig's saved states and its record saver store no row
// for it, so switching from one rig to another and back moves no row and reports no clash.
TEST(NetworkControllerStore, RigSwitchesMoveNoRowForTheServersOwnDevice) {
    dbtest::StoreRoot root;
    auto store = root.open();
    CapturedLog log;
    for (const std::string rig : {"rig-1", "rig-2", "rig-1"}) {
        SCOPED_TRACE(rig);
        RigScope scope(rig);
        FakeManagers managers;
        Parts parts;
        NetworkControllerDependencies deps = makeDependencies(managers, parts);
        deps.serverStateRepository = std::make_unique<ServerStateRepository>(*store);
        auto controller = std::make_shared<NetworkController>(managers, std::nullopt, std::move(deps));
        controller->startSavingDeviceChanges(std::make_unique<DeviceRepository>(*store), rig);
        parts.updater->queue([rig](IDeviceRegistry& registry) { registry.addDevice(makeDevice("fixture-" + rig)); });
        controller->refreshNetwork();  // a NEW_DEVICES save
        controller->saveServerState(SaveReason::USER);
        controller.reset();  // the record saver writes what is due
    }
    EXPECT_EQ(korvtest::linesWith(log, "moved devices stored under another Rig"), 0u);
    DeviceRepository repository(*store);
    for (const std::string rig : {"rig-1", "rig-2"}) {
        std::vector<UIDevice> stored;
        ASSERT_TRUE(repository.loadDevices(rig, stored));
        EXPECT_EQ(sortedIds(stored), std::vector<std::string>{"fixture-" + rig}) << rig;
    }
}

// A reset (or "clear devices") that comes between a server-state save's build and its write: the save's
// state still holds the devices the reset removed, and writing it would store them again (a save sets a
// row's deleted flag back to 0). It is dropped, also when the rediscovery after the store change fails
// (the chain map throws once the registry is emptied); a save built after the reset is written as usual.
TEST(NetworkControllerStore, AResetBetweenASavesBuildAndItsWriteIsNotUndone) {
    for (const bool rediscoveryFails : {false, true}) {
        SCOPED_TRACE(rediscoveryFails ? "the rediscovery fails" : "the rediscovery succeeds");
        dbtest::StoreRoot root;
        auto store = root.open();
        const std::string rig = "rig-1";
        RigScope scope(rig);
        DeviceRepository repository(*store);
        FakeManagers managers;
        Parts parts;
        NetworkControllerDependencies deps = makeDependencies(managers, parts);
        deps.serverStateRepository = std::make_unique<ServerStateRepository>(*store);
        auto controller = std::make_shared<NetworkController>(managers, std::nullopt, std::move(deps));
        parts.updater->queue([](IDeviceRegistry& registry) { registry.addDevice(makeDevice("found-before")); });
        controller->refreshNetwork();
        controller->saveServerState(SaveReason::USER);
        std::vector<UIDevice> stored;
        ASSERT_TRUE(repository.loadDevices(rig, stored));
        ASSERT_EQ(sortedIds(stored), std::vector<std::string>{"found-before"});

        bool changed = false;
        std::string failure;
        parts.chains->throwOnClear = rediscoveryFails;
        controller->setBeforeServerStateWriteForTest([&] {
            try {
                controller->rediscoverNetworkAfter([&] { return changed = repository.markDevicesDeleted(rig); });
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        controller->saveServerState(SaveReason::USER);
        parts.chains->throwOnClear = false;
        ASSERT_TRUE(changed);
        EXPECT_EQ(failure, rediscoveryFails ? "chain map broke" : "");
        stored.clear();
        ASSERT_TRUE(repository.loadDevices(rig, stored));
        EXPECT_TRUE(stored.empty()) << sortedIds(stored).front();

        parts.updater->queue([](IDeviceRegistry& registry) { registry.addDevice(makeDevice("found-after")); });
        controller->refreshNetwork();
        controller->saveServerState(SaveReason::USER);
        stored.clear();
        ASSERT_TRUE(repository.loadDevices(rig, stored));
        EXPECT_EQ(sortedIds(stored), std::vector<std::string>{"found-after"});
    }
}

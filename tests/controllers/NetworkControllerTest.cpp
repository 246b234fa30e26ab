/*
 * Drives NetworkController through fakes and checks what its callers can observe: device lists,
 * stable id lookup, saved state, log lines and discovery progress. A typical test builds a
 * controller with the fixture's make(), queues registry changes with connectNext() and runs
 * refreshNetwork() to apply them. It then compares the published snapshot with what the fakes in
 * parts and managers recorded. Time comes from a manual clock, so limits are tested to the
 * microsecond. Two tests use real threads to show that reads do not wait for a save or a refresh
 * pass. The remaining tests cover ConfirmedChangePublisher and the conversion of network links to
 * the API model.
 */
#include "controllers/NetworkController.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "catalogue/PortConflictRegistry.h"
#include "controllers/ConfirmedChangePublisher.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "rest/model/RdmDeviceChain.h"
#include "controllers/NetworkControllerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "foundation/MacAddress.h"
#include "net/NXX86NetworkLink.h"

using namespace nctest;
using namespace std::chrono_literals;
using Id = rdm::RDMParameterID;

namespace {

// Shared setup for the controller tests. The controllers are locals of the test bodies, so they
// are destroyed before the clock, managers, parts and rig declared here.
class NetworkControllerTest : public ::testing::Test {
protected:
    // Builds a controller on the fixture's fakes. Calling it again refills parts, so a pointer
    // taken from parts earlier belongs to the previous controller.
    std::shared_ptr<NetworkController> make(const std::optional<ServerState>& saved = std::nullopt,
                                            const std::function<void(UIDeviceRegistry&)>& seed = {}) {
        NetworkControllerDependencies deps = makeDependencies(managers, parts);
        // The seed runs once the registry exists but before the controller is constructed. The
        // constructor therefore finds these devices already there, as it needs to when it fills
        // the stable id index.
        if (seed)
            seed(*parts.registry);
        return std::make_shared<NetworkController>(managers, saved, std::move(deps));
    }

    // Adds the devices as connected in the next pass.
    void connectNext(std::vector<std::shared_ptr<const UIDevice>> devices) {
        // The device list is captured by value because the queued function runs later, inside
        // refreshNetwork(), when the caller's argument is gone.
        parts.updater->queue([devices](IDeviceRegistry& registry) {
            for (const auto& device : devices)
                registry.addDevice(device);
        });
    }

    // Counts matching lines, not matches: a line that contains the text twice adds one.
    static std::size_t countLines(const CapturedLog& log, const std::string& text) {
        std::size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find(text) != std::string::npos;
        return n;
    }

    // The only way the tests move the manual clock; real sleeping does not bring a save or a
    // settled state closer.
    void advance(std::chrono::microseconds by) { clock.advance(by); }

    NXManualSystemTime clock{1'760'000'000'000'000, 5'000'000'000};
    FakeManagers managers;
    // Keeps the test's own handles to the fakes that were passed to the controller, so a test can
    // steer them and read what they recorded after the dependencies were moved away.
    Parts parts;
    // The rig open during each test; its name comes back as the rigId of a save. A test that needs
    // another one declares a further RigScope in its body.
    RigScope rig{"rig-1"};
};

// Returns the ids sorted, so that comparisons do not depend on the order in which the registry
// lists its devices. Expected lists must therefore be written in sorted order too.
std::vector<std::string> ids(const std::vector<std::shared_ptr<const UIDevice>>& devices) {
    std::vector<std::string> out;
    for (const auto& device : devices)
        out.push_back(device->getId());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(NetworkControllerTest, MissingDependenciesAreRefused) {
    using Deps = NetworkControllerDependencies;
    // One entry per required dependency. A dependency added to the constructor's check needs its
    // own entry here, or its absence goes untested.
    const std::vector<std::function<void(Deps&)>> removals = {
        [](Deps& d) { d.registry.reset(); },           [](Deps& d) { d.activityLogRepository.reset(); },
        [](Deps& d) { d.activityLogger.reset(); },     [](Deps& d) { d.uiUpdater.reset(); },
        [](Deps& d) { d.portResolver.reset(); },       [](Deps& d) { d.chainResolver.reset(); },
        [](Deps& d) { d.serverStateRepository.reset(); }, [](Deps& d) { d.stableIdIndex.reset(); },
    };
    for (std::size_t i = 0; i < removals.size(); ++i) {
        // Fresh parts for each round, so exactly one dependency is missing each time and the
        // earlier removals have no effect.
        Parts local;
        Deps deps = makeDependencies(managers, local);
        removals[i](deps);
        try {
            NetworkController controller(managers, std::nullopt, std::move(deps));
            // Reached only when the constructor did not throw. The index identifies the entry in
            // removals, counted from 0.
            ADD_FAILURE() << "dependency " << i << " missing, yet constructed";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "NetworkController requires fully injected dependencies");
        }
    }
}

TEST_F(NetworkControllerTest, ConstructionPublishesTheControllerAndRestoresTheChainOrder) {
    ServerState saved;
    // Two UIDs are saved but only the first belongs to a seeded device. The whole map must still
    // come back, so restoring the order does not drop members that are unknown at startup.
    saved.universeMap["10.0.0.5:1"] = {"1a2b:00000001", "1a2b:00000002"};
    auto controller = make(saved, [](UIDeviceRegistry& registry) {
        registry.restoreDisconnectedDevice(makeDevice("d1", "1a2b:00000001"));
    });
    EXPECT_EQ(controller->getServerStatus(), ServerStatusType::STARTING);
    EXPECT_EQ(serverStatusToString(controller->getServerStatus()), std::string("STARTING"));
    EXPECT_EQ(parts.chains->getUniverseMap(), saved.universeMap);

    const auto snapshot = controller->getDeviceListSnapshot();
    // The server registers itself as a connected device during construction, before any refresh
    // pass. This is why later tests count one device more than they connect.
    EXPECT_EQ(ids(snapshot->connected), std::vector<std::string>{"controller"});
    EXPECT_EQ(ids(snapshot->disconnected), std::vector<std::string>{"d1"});
    EXPECT_EQ(snapshot->connected[0]->getNodeType().getValue(), NodeType::eNodeType::CONTROLLER);
    // The snapshot holds the registry's own devices, not copies.
    EXPECT_EQ(snapshot->connected[0], parts.registry->getDevice("controller"));
    // Seeded from the disconnected device ("rdm:" + UID, lower-cased).
    EXPECT_EQ(parts.index->at("rdm:1a2b:00000001"), "d1");
}

TEST_F(NetworkControllerTest, StableIdLookupIgnoresCaseAndFindsOnlyConnectedDevices) {
    auto controller = make(std::nullopt, [](UIDeviceRegistry& registry) {
        registry.restoreDisconnectedDevice(makeDevice("d1", "", "Venue-Spot-A"));
        registry.restoreDisconnectedDevice(makeDevice("d2", "", "venue-spot-b"));
    });
    // Index keys are lower-cased, whatever case the device reports.
    EXPECT_EQ(parts.index->at("venue-spot-a"), "d1");
    EXPECT_EQ(controller->getDeviceByStableId("VENUE-SPOT-A"), nullptr);  // known, but disconnected

    // The same id as the seeded record: the pass moves d1 from the disconnected to the connected
    // devices, while d2 stays away.
    connectNext({makeDevice("d1", "", "Venue-Spot-A")});
    controller->refreshNetwork();
    const auto found = controller->getDeviceByStableId("vEnUe-SpOt-a");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getId(), "d1");
    EXPECT_EQ(controller->getDeviceByStableId("unknown"), nullptr);
    // Both lookups must return the same object, not two equal records.
    EXPECT_EQ(controller->getDevicePtr("d1"), found);
    // A listed disconnected device is found with its last known record.
    ASSERT_NE(controller->getDevicePtr("d2"), nullptr);
    EXPECT_EQ(controller->getDevicePtr("d2")->getId(), "d2");
    EXPECT_EQ(controller->getDevicePtr("unknown"), nullptr);
}

TEST_F(NetworkControllerTest, RefreshSummaryOnlyWhenSomethingIsNewOrTheListsChange) {
    auto controller = make();
    {
        CapturedLog log;
        controller->refreshNetwork();
        EXPECT_EQ(countLines(log, "Refresh complete"), 0u);
    }
    {
        CapturedLog log;
        connectNext({makeDevice("d1"), makeDevice("d2")});
        controller->refreshNetwork();
        // The total of 3 is d1, d2 and the server's own device; only the first two count as new.
        EXPECT_EQ(countLines(log, "Refresh complete: 3 devices (2 new), 0 disconnected"), 1u);
    }
    {
        CapturedLog log;
        controller->refreshNetwork();
        EXPECT_EQ(countLines(log, "Refresh complete"), 0u);
        parts.updater->queue([](IDeviceRegistry& registry) { registry.removeDevice("d2"); });
        controller->refreshNetwork();
        // Removing d2 leaves d1 and the server's own device. Nothing is new here, so the changed
        // lists alone are enough to cause the line.
        EXPECT_EQ(countLines(log, "Refresh complete: 2 devices (0 new), 1 disconnected"), 1u);
    }
    {
        // A device that stays away is told once, not on every pass.
        CapturedLog log;
        controller->refreshNetwork();
        controller->refreshNetwork();
        EXPECT_EQ(countLines(log, "Refresh complete"), 0u);
    }
    // Six passes ran above: one, one, two and two in the four blocks. The port resolver is updated
    // on each of them, also on those that log nothing.
    EXPECT_EQ(parts.ports->controllerUpdates.load(), 6);
    EXPECT_EQ(parts.ports->deviceUpdates.load(), 6);
}

TEST_F(NetworkControllerTest, NewDeviceSavesAreThrottledToOnePerFiveSeconds) {
    auto controller = make();
    // Reads the count anew at each call, since the store keeps growing during the test.
    auto saves = [&] { return parts.states->saves().size(); };

    connectNext({makeDevice("a")});
    controller->refreshNetwork();
    ASSERT_EQ(saves(), 1u);
    EXPECT_EQ(parts.states->saves()[0].reason, "NEW_DEVICES");
    EXPECT_EQ(parts.states->saves()[0].rigId, "rig-1");
    EXPECT_EQ(parts.states->saves()[0].devices, 1u);  // "a": the server's own device is never stored

    // The passes run at 0 s, 4 s, 4.999 s and 5 s, each with one new device. Only the first and
    // the last save, so the limit is inclusive: exactly five seconds is enough.
    advance(4s);
    connectNext({makeDevice("b")});
    controller->refreshNetwork();
    EXPECT_EQ(saves(), 1u);
    advance(999ms);
    connectNext({makeDevice("c")});
    controller->refreshNetwork();
    EXPECT_EQ(saves(), 1u);
    advance(1ms);  // 5 s after the first save
    connectNext({makeDevice("d")});
    controller->refreshNetwork();
    EXPECT_EQ(saves(), 2u);
    // A pass without new devices never saves.
    advance(10s);
    // The throttle has long expired here, so the missing save is due to there being no new device.
    controller->refreshNetwork();
    EXPECT_EQ(saves(), 2u);
}

TEST_F(NetworkControllerTest, WithoutAnOpenRigNewDevicesAreNotSavedAndNothingIsLogged) {
    // Replaces the fixture's rig for the length of this test.
    RigScope noRig("");
    auto controller = make();
    CapturedLog log;
    for (int i = 0; i < 3; ++i) {
        connectNext({makeDevice("n" + std::to_string(i))});
        controller->refreshNetwork();
        // Six seconds is more than the five second throttle, so each pass would be due for a save
        // if a rig were open.
        advance(6s);
    }
    EXPECT_TRUE(parts.states->saves().empty());
    EXPECT_EQ(countLines(log, "Failed to save server state"), 0u);

    // An explicit save without a rig is refused and logged.
    controller->saveServerState(SaveReason::USER);
    EXPECT_TRUE(parts.states->saves().empty());
    EXPECT_EQ(countLines(log, "Failed to save server state"), 1u);
}

TEST_F(NetworkControllerTest, SaveHoldsActiveDevicesChainOrderAndReason) {
    auto controller = make(std::nullopt, [](UIDeviceRegistry& registry) {
        registry.restoreDisconnectedDevice(makeDevice("gone"));
    });
    connectNext({makeDevice("a")});
    controller->refreshNetwork();
    // Set after the pass, so the first save cannot contain this order and the explicit one must
    // read it at the time of the call.
    parts.chains->restoreFromState({{"k", {"1a2b:00000001"}}});
    controller->saveServerState(SaveReason::USER);
    const auto saves = parts.states->saves();
    ASSERT_EQ(saves.size(), 2u);  // NEW_DEVICES, then USER
    EXPECT_EQ(saves[1].reason, "USER");
    EXPECT_EQ(saves[1].devices, 1u);  // "a": neither disconnected devices nor the server's own are part of it
    EXPECT_EQ(saves[1].universeMap.at("k"), std::vector<std::string>{"1a2b:00000001"});

    // The texts are stored with each save, so renaming one changes the saved data. The cast value
    // has no enumerator and must give the fallback text.
    for (const auto& [reason, text] : std::vector<std::pair<SaveReason, std::string>>{
             {SaveReason::AUTO_SAVE, "AUTO_SAVE"}, {SaveReason::CRASH, "CRASH"},
             {SaveReason::NEW_DEVICES, "NEW_DEVICES"}, {SaveReason::UPDATED_RDM_CHAIN, "UPDATED_RDM_CHAIN"},
             {SaveReason::USER, "USER"}, {SaveReason::ACTIVITY_LOG_ADDED, "ACTIVITY_LOG_ADDED"},
             {SaveReason::NONE, "NONE"}, {static_cast<SaveReason>(7), "UNKNOWN"}})
        EXPECT_EQ(saveReasonToString(reason), text);
    EXPECT_STREQ(serverStatusToString(static_cast<ServerStatusType>(9)), "UNKNOWN");
}

TEST_F(NetworkControllerTest, ReorderSavesOnlyWhenTheOrderChanged) {
    auto controller = make();
    // The fake resolver reports no change by default. The request still reaches it, but nothing is
    // saved.
    controller->reorderDevices({}, "req-1");
    EXPECT_EQ(parts.chains->lastRequestId, "req-1");
    EXPECT_TRUE(parts.states->saves().empty());

    parts.chains->reorderChanges = true;
    controller->reorderDevices({}, "req-2");
    const auto saves = parts.states->saves();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0].reason, "USER");
    // The fake puts the request id into the chain order. Finding req-2 in the save shows that the
    // map was read after the reorder was applied.
    EXPECT_EQ(saves[0].universeMap.at("10.0.0.1:0"), std::vector<std::string>{"req-2"});
}

// A save is built under the network mutex and written after it: while the store takes the row, the
// device lists can be read (a pass or a reorder that waits for the store holds nobody up).
TEST_F(NetworkControllerTest, SavesAreWrittenAfterTheNetworkMutexIsReleased) {
    // Pairs an operation that saves with the reason its save must carry.
    struct Case {
        const char* reason;
        std::function<void(NetworkController&)> save;
    };
    const Case cases[] = {
        {"NEW_DEVICES", [this](NetworkController& controller) {
             connectNext({makeDevice("a")});
             controller.refreshNetwork();
         }},
        {"USER", [this](NetworkController& controller) {
             parts.chains->reorderChanges = true;
             controller.reorderDevices({}, "req-1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // A new controller with new parts per case, which is why each round expects exactly one
        // save.
        auto controller = make();
        std::thread reader;
        std::atomic<bool> readDuringSave{false};
        // Runs while the store takes the row. It starts a second thread that needs the network
        // mutex and waits for it, which can only succeed when the saving thread no longer holds
        // that mutex.
        parts.states->onSave = [&] {
            std::promise<void> read;
            std::future<void> done = read.get_future();
            // The promise is moved into the thread because the hook may return on a timeout, and
            // its locals are then gone while the reader still has to set the value. The lambda is
            // mutable since set_value() changes the captured promise.
            reader = std::thread([&, read = std::move(read)]() mutable {
                (void)controller->getConnectedDevices();  // takes the network mutex
                read.set_value();
            });
            // The time limit turns a deadlock into a failed expectation: the hook returns, the
            // save ends, the mutex is released and the reader can finish.
            readDuringSave = done.wait_for(30s) == std::future_status::ready;
        };
        c.save(*controller);
        // Joined before the ASSERT below, which may leave the test: destroying a joinable thread
        // ends the process. If no save took place the thread was never started, and joining it
        // would throw.
        if (reader.joinable())
            reader.join();
        ASSERT_EQ(parts.states->saves().size(), 1u);
        EXPECT_EQ(parts.states->saves()[0].reason, c.reason);
        EXPECT_TRUE(readDuringSave) << "the save was written with the network mutex held";
        // The hook refers to locals of this round, so it is cleared before they go out of scope.
        parts.states->onSave = nullptr;
    }
}

TEST_F(NetworkControllerTest, DiscoveryProgress) {
    auto controller = make();
    // Right after construction: unsettled for 10 s although nothing is identifying.
    EXPECT_FALSE(controller->getDiscoveryProgress().settled);
    // One microsecond short of 10 s; the next step reaches the limit exactly, and that already
    // counts as settled.
    advance(9'999'999us);
    EXPECT_FALSE(controller->getDiscoveryProgress().settled);
    advance(1us);
    EXPECT_TRUE(controller->getDiscoveryProgress().settled);

    // Has a valid UID and an unsettled DEVICE_INFO below, so only its node type can keep it out of
    // the identifying devices.
    auto external = makeDevice("ext", "0001:00000001", "", NodeType::eNodeType::EXTERNAL_CONTROLLER);
    connectNext({makeDevice("info", "1a2b:00000001"), makeDevice("label", "1a2b:00000002"),
                 makeDevice("done", "1a2b:00000003"), makeDevice("untracked", "1a2b:00000004"),
                 makeDevice("nouid"), makeDevice("baduid", "not-a-uid"), external});
    // Both DEVICE_INFO and DEVICE_LABEL must be settled before a device counts as identified:
    // "info" lacks the first, "label" only the second, "done" has both. "untracked" gets no entry,
    // and "nouid" and "baduid" have no usable UID, so none of these three may hold up the
    // progress.
    managers.setSettled("1a2b:00000001", Id::DEVICE_INFO, false);
    managers.setSettled("1a2b:00000002", Id::DEVICE_INFO, true);
    managers.setSettled("1a2b:00000002", Id::DEVICE_LABEL, false);
    managers.setSettled("1a2b:00000003", Id::DEVICE_INFO, true);
    managers.setSettled("1a2b:00000003", Id::DEVICE_LABEL, true);
    managers.setSettled("0001:00000001", Id::DEVICE_INFO, false);  // a controller: ignored
    controller->refreshNetwork();

    DiscoveryProgress progress = controller->getDiscoveryProgress();
    std::sort(progress.identifyingDeviceIds.begin(), progress.identifyingDeviceIds.end());
    EXPECT_EQ(progress.identifyingDeviceIds, (std::vector<std::string>{"info", "label"}));
    EXPECT_FALSE(progress.settled);

    managers.setSettled("1a2b:00000001", Id::DEVICE_INFO, true);
    managers.setSettled("1a2b:00000002", Id::DEVICE_LABEL, true);
    EXPECT_TRUE(controller->getDiscoveryProgress().identifyingDeviceIds.empty());
    EXPECT_FALSE(controller->getDiscoveryProgress().settled);  // the count changed 0 s ago
    advance(10s);
    EXPECT_TRUE(controller->getDiscoveryProgress().settled);

    // A pass with the same count keeps it settled; a device leaving unsettles it again.
    controller->refreshNetwork();
    EXPECT_TRUE(controller->getDiscoveryProgress().settled);
    // "nouid" was never identifying, so it is the changed device count alone that restarts the ten
    // seconds.
    parts.updater->queue([](IDeviceRegistry& registry) { registry.removeDevice("nouid"); });
    controller->refreshNetwork();
    EXPECT_FALSE(controller->getDiscoveryProgress().settled);
}

TEST_F(NetworkControllerTest, RemoveAndInvalidate) {
    auto controller = make();
    connectNext({makeDevice("a"), makeDevice("b")});
    controller->refreshNetwork();

    controller->removeDevice("a");
    // The removed device stays reachable by id, as the very object in the disconnected list.
    EXPECT_EQ(controller->getDevicePtr("a"), controller->getDeviceListSnapshot()->disconnected.at(0));
    auto snapshot = controller->getDeviceListSnapshot();
    EXPECT_EQ(ids(snapshot->connected), (std::vector<std::string>{"b", "controller"}));
    EXPECT_EQ(ids(snapshot->disconnected), std::vector<std::string>{"a"});
    ASSERT_EQ(controller->getDisconnectedDevices().size(), 1u);

    controller->removeDevice("nope");
    // Compares the snapshot pointers: an unknown id must leave the published object in place, not
    // replace it with an equal one.
    EXPECT_EQ(controller->getDeviceListSnapshot(), snapshot);  // nothing changed, nothing republished

    // Only the record of "b" changes its status. The device is not moved between the lists, so two
    // connected devices remain below: "b" and the server's own.
    controller->invalidateCachedDeviceData("b", DeviceCacheInvalidation::LiveStateOnly);
    EXPECT_EQ(controller->getDevicePtr("b")->getConnectionStatus(), "disconnected");
    controller->invalidateCachedDeviceData("nope", DeviceCacheInvalidation::LiveStateOnly);
    EXPECT_EQ(controller->getConnectedDevices().size(), 2u);
}

TEST_F(NetworkControllerTest, BindingErrorsAndPortConflictsReachTheRegistriesUntilDestroyed) {
    auto controller = make();
    NetworkController::connectManagerCallbacks(controller, managers);
    managers.bindingFailure(6454, "Address already in use");
    managers.bindingFailure(5568, "Address already in use");
    auto errors = controller->protocolErrors().snapshotErrors();
    ASSERT_EQ(errors.size(), 2u);
    // Searched by id, because the order of the errors is not part of what is promised. Each port
    // has its own entry, so restoring 6454 below leaves 5568 alone.
    const auto artnet = std::find_if(errors.begin(), errors.end(), [](auto& e) { return e.id == "bind:6454"; });
    ASSERT_NE(artnet, errors.end());
    EXPECT_EQ(artnet->protocol, "system");
    EXPECT_EQ(artnet->message, "Address already in use");
    // The format gives 4 digits for the year, 2 each for the other five fields, 5 separators and
    // the final Z: 4 + 10 + 5 + 1 = 20.
    EXPECT_EQ(artnet->timestamp.size(), 20u);  // "%Y-%m-%dT%H:%M:%SZ"

    managers.bindingRestored(6454);
    errors = controller->protocolErrors().snapshotErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].id, "bind:5568");

    managers.portConflict(6454, true);
    ASSERT_EQ(controller->portConflicts().snapshotConflicts().size(), 1u);
    managers.portConflict(6454, false);
    EXPECT_TRUE(controller->portConflicts().snapshotConflicts().empty());

    // Drops the test's reference while the managers still have the callbacks. The late calls below
    // have no expectations of their own; they only have to return without touching the controller.
    controller.reset();
    managers.bindingFailure(6454, "late");  // after destruction: nothing happens
    managers.bindingRestored(6454);
    managers.portConflict(5569, true);
}

TEST_F(NetworkControllerTest, RediscoveryClearsEverythingButKeepsStableIds) {
    auto controller = make(std::nullopt, [](UIDeviceRegistry& registry) {
        registry.restoreDisconnectedDevice(makeDevice("old"));
        registry.restoreDisconnectedDevice(makeDevice("a", "", "Spot-A"));
    });
    connectNext({makeDevice("a", "", "Spot-A")});
    controller->refreshNetwork();
    parts.chains->restoreFromState({{"k", {"x"}}});
    // Compared relative to this count, because the pass above may already have saved.
    const std::size_t savesBefore = parts.states->saves().size();

    CapturedLog log;
    controller->rediscoverNetwork();
    EXPECT_EQ(controller->getServerStatus(), ServerStatusType::RUNNING);
    EXPECT_EQ(managers.pauses.load(), 1);
    EXPECT_EQ(managers.resumes.load(), 1);
    EXPECT_EQ(managers.pollerClears.load(), 1);
    // The registry itself and the published snapshot are checked separately: both must be cleared,
    // and the server's own device must be present in both afterwards.
    EXPECT_EQ(ids(parts.registry->getAllDevices()), std::vector<std::string>{"controller"});
    EXPECT_TRUE(parts.registry->getDisconnectedDevices().empty());
    const auto snapshot = controller->getDeviceListSnapshot();
    EXPECT_EQ(ids(snapshot->connected), std::vector<std::string>{"controller"});
    EXPECT_TRUE(snapshot->disconnected.empty());
    EXPECT_TRUE(parts.chains->getUniverseMap().empty());
    EXPECT_EQ(parts.states->saves().size(), savesBefore);  // no save
    EXPECT_EQ(countLines(log, "Starting network rediscovery - clearing all device containers"), 1u);
    EXPECT_EQ(countLines(log, "Network rediscovery complete"), 1u);

    // The device comes back and is found under its stable id again.
    EXPECT_EQ(parts.index->at("spot-a"), "a");
    // Reported in another case than at first, and looked up in a third one; all three map to the
    // same lower-cased key.
    connectNext({makeDevice("a", "", "spot-a")});
    controller->refreshNetwork();
    ASSERT_NE(controller->getDeviceByStableId("SPOT-A"), nullptr);
}

TEST_F(NetworkControllerTest, AFailingRediscoveryStillResumesAndRuns) {
    auto controller = make();
    connectNext({makeDevice("a")});
    controller->refreshNetwork();
    parts.chains->throwOnClear = true;

    CapturedLog log;
    // The error from the chain resolver reaches the caller, yet the pollers must be resumed and
    // the status set back to RUNNING on the way out.
    EXPECT_THROW(controller->rediscoverNetwork(), std::runtime_error);
    EXPECT_EQ(managers.resumes.load(), managers.pauses.load());
    EXPECT_FALSE(managers.paused.load());
    EXPECT_EQ(controller->getServerStatus(), ServerStatusType::RUNNING);
    EXPECT_EQ(countLines(log, "\"failed\""), 1u);
    // The server's own device must be in the registry even when the rediscovery stops halfway.
    EXPECT_NE(parts.registry->getDevice("controller"), nullptr);
    // The controller keeps working.
    parts.chains->throwOnClear = false;
    connectNext({makeDevice("b")});
    controller->refreshNetwork();
    EXPECT_NE(controller->getDevicePtr("b"), nullptr);
    controller->rediscoverNetwork();
    EXPECT_EQ(controller->getServerStatus(), ServerStatusType::RUNNING);
}

TEST_F(NetworkControllerTest, DiscoveryWindowBurstsPollersAndAsksGateways) {
    auto controller = make();
    controller->startDiscoveryWindow(40s);
    ASSERT_TRUE(managers.window);
    // The window's length reaches the managers unchanged, only converted to nanoseconds.
    EXPECT_EQ(managers.window->first, std::chrono::nanoseconds(40s));
    EXPECT_FALSE(managers.window->second);
    EXPECT_EQ(managers.pollerBursts.load(), 1);
    EXPECT_EQ(managers.kaldorRefreshes.load(), 0);
    managers.kaldorEnabled = true;
    controller->startDiscoveryWindow(1s);
    // Still 1 after two windows: the first one opened while this was disabled and asked nobody.
    EXPECT_EQ(managers.kaldorRefreshes.load(), 1);
}

// The operations the device controller calls inside the controller tick (tick lock held) complete while
// a refresh pass holds the operation lock and waits for that tick lock.
TEST_F(NetworkControllerTest, AConfirmedDeviceIsRefreshedAndTheListsRepublished) {
    auto controller = make();
    connectNext({makeDevice("a")});
    controller->refreshNetwork();
    // Holding the old snapshot also keeps its address in use, so a republished one is sure to
    // compare as different.
    const auto before = controller->getDeviceListSnapshot();
    parts.updater->refreshAnswer = false;
    controller->refreshConfirmedDevice("a");
    EXPECT_EQ(controller->getDeviceListSnapshot(), before) << "nothing refreshed, nothing republished";
    parts.updater->refreshAnswer = true;
    controller->refreshConfirmedDevice("a");
    EXPECT_NE(controller->getDeviceListSnapshot(), before);
    // The updater is asked both times; only its answer decides whether the lists are published
    // again.
    EXPECT_EQ(parts.updater->refreshed, (std::vector<std::string>{"a", "a"}));
}

// The completion of a write is announced after the device was refreshed, when the write was confirmed.
TEST(ConfirmedChangePublisher, RefreshesBeforeAnnouncingConfirmedUpdatesOnly) {
    // Writes into the same list as the refresh callback, so the order of the two becomes visible.
    // It holds only a reference: the list must outlive the publisher.
    struct Recorder final : IDeviceUpdateEventPublisher {
        std::vector<std::string>& order;
        explicit Recorder(std::vector<std::string>& o) : order(o) {}
        void publishStarted(const PropertyUpdateState& s) override { order.push_back("started " + s.deviceId); }
        void publishProgress(const PropertyUpdateState& s) override { order.push_back("progress " + s.deviceId); }
        void publishCompleted(const PropertyUpdateState& s) override { order.push_back("completed " + s.deviceId); }
    };
    struct Case {
        UpdateResult result;
        std::string deviceId;
        std::vector<std::string> expected;
    };
    // Success and partial success count as confirmed and refresh first; failure and timeout only
    // announce. Without a device id there is nothing to refresh, but the completion is still
    // announced.
    const std::vector<Case> cases = {
        {UpdateResult::Success, "d1", {"refresh d1", "completed d1"}},
        {UpdateResult::PartialSuccess, "d1", {"refresh d1", "completed d1"}},
        {UpdateResult::Failure, "d1", {"completed d1"}},
        {UpdateResult::Timeout, "d1", {"completed d1"}},
        {UpdateResult::Success, "", {"completed "}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> order;
        ConfirmedChangePublisher publisher(std::make_shared<Recorder>(order),
                                           [&](const std::string& id) { order.push_back("refresh " + id); });
        PropertyUpdateState state;
        state.deviceId = c.deviceId;
        state.result = c.result;
        publisher.publishCompleted(state);
        EXPECT_EQ(order, c.expected) << updateResultToString(c.result) << " " << c.deviceId;
    }
    // Start and progress pass straight on; a failing refresh still lets the completion through.
    std::vector<std::string> order;
    // The exception has to be caught inside publishCompleted(); if it escaped, the last entry
    // would be missing and the test would fail.
    ConfirmedChangePublisher publisher(std::make_shared<Recorder>(order),
                                       [](const std::string&) { throw std::runtime_error("model gone"); });
    PropertyUpdateState state;
    state.deviceId = "d2";
    state.result = UpdateResult::Success;
    publisher.publishStarted(state);
    publisher.publishProgress(state);
    publisher.publishCompleted(state);
    EXPECT_EQ(order, (std::vector<std::string>{"started d2", "progress d2", "completed d2"}));
}

TEST_F(NetworkControllerTest, TickThreadCallsDoNotWaitForARefreshPass) {
    auto controller = make();
    connectNext({makeDevice("a", "", "spot-a")});
    controller->refreshNetwork();

    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // Read before the refresh thread starts, so the loop below notices the new pass and not the
    // one that already ran.
    const int entered = parts.updater->entered.load();
    std::thread tick([&] {
        // This thread plays the controller tick and holds its lock during all the calls below.
        TickLock lock = managers.lockTickExecution();
        std::thread refresh([&] { controller->refreshNetwork(); });
        // Let the refresh take the operation lock and block on the tick lock.
        while (parts.updater->entered.load() == entered)
            std::this_thread::sleep_for(1ms);
        // Gives the refresh time to get from entering the updater to waiting for the tick lock.
        std::this_thread::sleep_for(20ms);
        (void)controller->getDevicePtr("a");
        (void)controller->getDeviceByStableId("spot-a");
        controller->invalidateCachedDeviceData("a", DeviceCacheInvalidation::LiveStateOnly);
        controller->removeDevice("a");
        controller->printStatus();
        (void)controller->getDeviceListSnapshot();
        (void)controller->getDiscoveryProgress();
        // Signalled while the tick lock is still held, which proves that none of the calls needed
        // the refresh to move on.
        done.set_value();
        // Assigning an empty lock releases the held one. It must come before the join, as the
        // refresh cannot end until it gets the tick lock.
        lock = TickLock();
        refresh.join();
    });
    // After a deadlock the threads can be neither joined nor destroyed: a join would hang and the
    // destructor would terminate. The process therefore ends at once, without running destructors;
    // stderr is unbuffered, so the message still appears.
    if (finished.wait_for(10s) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: a tick-thread call waited for the refresh pass\n");
        ::_exit(1);
    }
    tick.join();
    // The refresh finished after the removal and must not have brought "a" back.
    EXPECT_EQ(ids(controller->getDeviceListSnapshot()->disconnected), std::vector<std::string>{"a"});
}

TEST(NetworkInterfaces, WithoutALinkManagerTheListIsEmpty) {
    CapturedLog log;
    // A missing link manager gives an empty list and one logged error, not an exception.
    EXPECT_TRUE(discoverNetworkInterfaces().empty());
    std::size_t errors = 0;
    for (const auto& line : log.lines())
        errors += line.find("NXNetworkLinkManagerInterface not initialized") != std::string::npos;
    EXPECT_EQ(errors, 1u);
}

TEST(NetworkInterfaces, HostLinkAsApiModel) {
    NXX86NetworkLink link("eth1");
    link.setInterfaceIndex(7);
    // The leading 0x00 shows that each byte is written with two lower-case digits, giving
    // "00:1a:..." below.
    link.setMacAddress(MacAddress(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0xef));
    link.setIpAddress(*IPv4::tryParse("10.0.0.5"));
    link.setSubnetMask(*IPv4::tryParse("255.0.0.0"));
    link.setIpv4Gateway(*IPv4::tryParse("10.0.0.1"));
    link.setIpv6Address("fe80::1");
    link.setIpv6SubnetMask("ffff:ffff:ffff:ffff::");
    link.setIpv6Gateway("");
    const auto model = convertToApiModel(link, true);
    EXPECT_EQ(model.getIndex(), 7);
    EXPECT_EQ(model.getName(), "eth1");
    EXPECT_EQ(model.getMacAddress(), "00:1a:2b:3c:4d:ef");
    EXPECT_EQ(model.getIpv4Address(), "10.0.0.5");
    EXPECT_EQ(model.getIpv4NetMask(), "255.0.0.0");
    EXPECT_EQ(model.getIpv4Gateway(), "10.0.0.1");
    EXPECT_EQ(model.getIpv6Address(), "fe80::1");
    EXPECT_EQ(model.getIpv6NetMask(), "ffff:ffff:ffff:ffff::");
    EXPECT_EQ(model.getIpv6Gateway(), "");
    EXPECT_TRUE(model.isIsEnabled());
    // The enabled flag comes from the second argument alone; the link is the same in both calls.
    EXPECT_FALSE(convertToApiModel(link, false).isIsEnabled());
}

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "SessionTestSupport.h"
#include "foundation/RdmUid.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmResponse.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkController.h"
#include "runtime/LazyNetworkLinkManager.h"
#include "runtime/LazyNetworkManagers.h"
#include "runtime/LazyPortConflictRegistry.h"
#include "runtime/LazyProtocolErrorRegistry.h"

using namespace std::chrono_literals;

namespace {

// The Sig-Net request records are incomplete types in this build; the facade only passes the reference on.
alignas(std::max_align_t) const unsigned char kOpaque[64] = {};
const NXSignetDiscoveryConfig& signetConfig() { return reinterpret_cast<const NXSignetDiscoveryConfig&>(kOpaque); }
const NXSignetSetRequest& signetRequest() { return reinterpret_cast<const NXSignetSetRequest&>(kOpaque); }

class FacadeTest : public ::testing::Test {
protected:
    rttest::SessionScope session;
    rttest::FakeFactory factory;
    KorvSetRuntimeHost host{factory.factory()};
    LazyNetworkManagers managers{host};
    LazyDeviceController device{host};
    LazyNetworkController network{host};
    LazyNetworkLinkManager links{host};
    LazyPortConflictRegistry conflicts{host};
    LazyProtocolErrorRegistry errors{host};

    void TearDown() override { host.stop("test"); }

    // Starts a runtime the way the rig runtime service does.
    std::shared_ptr<rttest::RuntimeRecord> start() {
        host.ensureStarted();
        managers.applyCallbacksIfReady();
        device.applyCallbackIfReady();
        return factory.last();
    }
};

// One operation of a facade: its name (as the fake records it), the call, and whether it throws without
// a runtime (else it answers a default and never throws).
template <typename Facade>
struct Row {
    const char* name;
    std::function<void(Facade&)> call;
    bool throwsWithoutRuntime;
};

}  // namespace

TEST_F(FacadeTest, NetworkManagersWithoutAndWithARuntime) {
    const RdmUid uid{};
    const ResolvedDevice resolved{};
    const std::vector<Row<LazyNetworkManagers>> rows = {
        {"refreshKaldorDevices", [](auto& f) { f.refreshKaldorDevices(""); }, true},
        {"protocolMode", [](auto& f) { EXPECT_EQ(f.protocolMode(UnifiedDevice::Protocol{}), ProtocolMode::Passive); }, true},
        {"setProtocolMode", [](auto& f) { f.setProtocolMode(UnifiedDevice::Protocol{}, ProtocolMode::Active); }, true},
        {"configureSignetDiscovery", [](auto& f) { f.configureSignetDiscovery(signetConfig()); }, true},
        {"startDiscoveryWindow", [](auto& f) { f.startDiscoveryWindow(1s, false); }, true},
        {"stopDiscoveryWindow", [](auto& f) { f.stopDiscoveryWindow(); }, true},
        {"isDiscoveryWindowOpen", [](auto& f) { (void)f.isDiscoveryWindowOpen(); }, false},
        {"isKaldorEnabled", [](auto& f) { (void)f.isKaldorEnabled(); }, false},
        {"isPausedForReset", [](auto& f) { (void)f.isPausedForReset(); }, false},
        {"setKaldorEnabled", [](auto& f) { f.setKaldorEnabled(true); }, true},
        {"clearPollers", [](auto& f) { f.clearPollers(); }, true},
        {"pauseForReset", [](auto& f) { f.pauseForReset(); }, true},
        {"resumeAfterReset", [](auto& f) { f.resumeAfterReset(); }, true},
        {"resumePollersAfterReset", [](auto& f) { f.resumePollersAfterReset(); }, true},
        {"setSensorValuePollingInterval", [](auto& f) { f.setSensorValuePollingInterval(60s); }, true},
        {"setSensorPollingAllowedInPassiveTransport", [](auto& f) { f.setSensorPollingAllowedInPassiveTransport(true); }, true},
        {"requestSensorValueRefresh", [&](auto& f) { f.requestSensorValueRefresh(uid, false); }, true},
        {"sendRdmPacket", [&](auto& f) { EXPECT_TRUE(f.sendRdmPacket(resolved, std::vector<char>{char(0xCC)})); }, true},
        {"sendArtPoll", [](auto& f) { EXPECT_TRUE(f.sendArtPoll(IPv4::fromOctets(10, 0, 0, 9), "req")); }, true},
        {"getSensorTimeline", [&](auto& f) { (void)f.getSensorTimeline(uid, 1); }, true},
        {"hasRdmFieldSettled", [&](auto& f) { (void)f.hasRdmFieldSettled(uid, rdm::RDMParameterID{}, std::nullopt); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.throwsWithoutRuntime) {
            EXPECT_THROW(row.call(managers), KorvSetRuntimeUnavailableError);
        } else {
            EXPECT_NO_THROW(row.call(managers));
        }
    }
    EXPECT_FALSE(managers.isDiscoveryWindowOpen());
    EXPECT_FALSE(managers.isKaldorEnabled());
    EXPECT_FALSE(managers.isPausedForReset());
    EXPECT_THROW(managers.unifiedDeviceManager(), KorvSetRuntimeUnavailableError);
    EXPECT_THROW(managers.llrpBridge(), KorvSetRuntimeUnavailableError);
    EXPECT_THROW(managers.target(), KorvSetRuntimeUnavailableError);
    EXPECT_THROW(managers.lockTickExecution(), KorvSetRuntimeUnavailableError);

    auto record = start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NO_THROW(row.call(managers));
        EXPECT_EQ(record->managers->count(row.name), 1);
    }
    EXPECT_TRUE(managers.isDiscoveryWindowOpen());
    EXPECT_EQ(&managers.target(), record->managers.get());
    EXPECT_NO_THROW(managers.unifiedDeviceManager());
}

TEST_F(FacadeTest, SendSignetSetIsNeverForwarded) {
    bool called = false;
    auto completion = [&](bool, std::string_view, std::span<const NXSignetSetTlv>) { called = true; };
    EXPECT_FALSE(managers.sendSignetSet(signetRequest(), completion));
    auto record = start();
    EXPECT_FALSE(managers.sendSignetSet(signetRequest(), completion));
    EXPECT_FALSE(called);
    EXPECT_EQ(record->managers->count("sendSignetSet"), 0);
}

TEST_F(FacadeTest, TheFacadeTickLockHoldsTheRuntimeUntilItIsReleased) {
    auto record = start();
    TickLock lock = managers.lockTickExecution();
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(RuntimeHandle::currentThreadHoldsRuntime());
    // A thread that holds the tick mutex gets an empty lock.
    TickLock nested = managers.lockTickExecution();
    EXPECT_FALSE(nested.owns_lock());
    nested = TickLock();
    lock = TickLock();
    EXPECT_FALSE(RuntimeHandle::currentThreadHoldsRuntime());
    EXPECT_TRUE(record->managers->mutex.try_lock());
    record->managers->mutex.unlock();
}

TEST_F(FacadeTest, RdmCallbacksReachEachRuntimeOnceInOrder) {
    std::vector<int> seen;
    managers.addRdmResponseCallback([&](const RdmResponseDetails&) { seen.push_back(1); });
    managers.addRdmResponseCallback([&](const RdmResponseDetails&) { seen.push_back(2); });
    host.ensureStarted();
    auto record = factory.last();
    EXPECT_EQ(record->managers->rdmCallbackCount(), 0u);  // not before applyCallbacksIfReady
    managers.applyCallbacksIfReady();
    managers.applyCallbacksIfReady();
    ASSERT_EQ(record->managers->rdmCallbackCount(), 2u);
    const RdmResponseDetails details{};
    for (auto& callback : record->managers->rdmCallbacksCopy()) callback(details);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));

    // Added while applied: reaches the running runtime at once and is kept for the next one.
    managers.addRdmResponseCallback([](const RdmResponseDetails&) {});
    EXPECT_EQ(record->managers->rdmCallbackCount(), 3u);

    host.stop("test");
    auto next = start();
    EXPECT_NE(next, record);
    EXPECT_EQ(next->managers->rdmCallbackCount(), 3u);
}

TEST_F(FacadeTest, DiscoveryCallbacksRunServicesFirstThenRuntime) {
    std::vector<std::string> order;
    managers.setDiscoveryWindowFinishedCallback([&] { order.push_back("services"); });
    managers.setRuntimeDiscoveryWindowFinishedCallback([&] { order.push_back("runtime"); });
    auto record = start();
    record->managers->finishWindow();
    EXPECT_EQ(order, (std::vector<std::string>{"services", "runtime"}));

    // Replaced while running: installed at once.
    managers.setRuntimeDiscoveryWindowFinishedCallback([&] { order.push_back("runtime2"); });
    order.clear();
    record->managers->finishWindow();
    EXPECT_EQ(order, (std::vector<std::string>{"services", "runtime2"}));
}

TEST_F(FacadeTest, BindingCallbacksAreStoredAndApplied) {
    managers.setBindingFailureCallback([](uint16_t, const std::string&) {});
    managers.setPortConflictCallback([](uint16_t, bool) {});
    auto record = start();
    EXPECT_EQ(record->managers->count("setBindingFailureCallback"), 1);
    EXPECT_EQ(record->managers->count("setPortConflictCallback"), 1);
    EXPECT_EQ(record->managers->count("setBindingRestoredCallback"), 0);
    managers.setBindingRestoredCallback([](uint16_t) {});
    EXPECT_EQ(record->managers->count("setBindingRestoredCallback"), 1);
}

TEST_F(FacadeTest, FirmwareSessionCallbackOncePerGenerationAndAfterAClear) {
    std::vector<std::string> seen;
    device.setFirmwareUpdateSessionChangedCallback([&](const std::string& id) { seen.push_back("first:" + id); });
    auto record = start();
    EXPECT_EQ(record->device->count("setFirmwareUpdateSessionChangedCallback"), 1);
    device.setFirmwareUpdateSessionChangedCallback([&](const std::string& id) { seen.push_back("second:" + id); });
    EXPECT_EQ(record->device->count("setFirmwareUpdateSessionChangedCallback"), 1);
    record->device->fireSessionChanged("d");
    EXPECT_EQ(seen, (std::vector<std::string>{"first:d"}));

    device.clearFirmwareUpdateSessionChangedCallback();
    EXPECT_EQ(record->device->count("clearFirmwareUpdateSessionChangedCallback"), 1);
    device.setFirmwareUpdateSessionChangedCallback([&](const std::string& id) { seen.push_back("third:" + id); });
    record->device->fireSessionChanged("d");
    EXPECT_EQ(seen.back(), "third:d");

    host.stop("test");
    auto next = start();
    next->device->fireSessionChanged("e");
    EXPECT_EQ(seen.back(), "third:e");
}

TEST_F(FacadeTest, DeviceControllerWithoutAndWithARuntime) {
    const ResolvedDevice resolved{};
    const std::vector<Row<LazyDeviceController>> rows = {
        {"tick", [](auto& f) { f.tick(); }, false},
        {"resolveDevice", [](auto& f) { EXPECT_EQ(f.resolveDevice("x").deviceId, "resolveDevice"); }, true},
        {"ensureKaldorTransport", [](auto& f) { (void)f.ensureKaldorTransport("x"); }, true},
        {"getFirmwareUpdateSessionSnapshot", [](auto& f) { (void)f.getFirmwareUpdateSessionSnapshot("x"); }, true},
        {"getQuietFirmwareUpdateSessionSnapshot", [](auto& f) { (void)f.getQuietFirmwareUpdateSessionSnapshot(); }, false},
        {"getCompletedPropertyUpdates", [](auto& f) { (void)f.getCompletedPropertyUpdates(); }, false},
        {"getDevicesBeingWritten", [](auto& f) { (void)f.getDevicesBeingWritten(); }, false},
        {"abortQuietFirmwareUpdateSession", [](auto& f) { (void)f.abortQuietFirmwareUpdateSession("s"); }, true},
        {"isKaldorEnabled", [](auto& f) { (void)f.isKaldorEnabled(); }, false},
        {"isUpdateQuietModeActive", [](auto& f) { (void)f.isUpdateQuietModeActive(); }, false},
        {"setArtNetLongName", [&](auto& f) { EXPECT_TRUE(f.setArtNetLongName(resolved, "n", std::nullopt)); }, true},
        {"setDmxUniverse", [&](auto& f) { (void)f.setDmxUniverse(resolved, 0, PortOwner::ArtNet, 1); }, true},
        {"identify", [&](auto& f) { (void)f.identify(resolved, 1, std::nullopt); }, true},
        {"setDmxStartAddress", [&](auto& f) { (void)f.setDmxStartAddress(resolved, 1); }, true},
        {"testKaldorEmergencyCue", [&](auto& f) { (void)f.testKaldorEmergencyCue(resolved); }, true},
        {"kaldorUploadFirmware", [&](auto& f) { (void)f.kaldorUploadFirmware(resolved, {}, "fw.bin"); }, true},
        {"kaldorUploadFirmwareQuiet", [&](auto& f) { (void)f.kaldorUploadFirmwareQuiet(resolved, IDeviceController::UploadFile{}); }, true},
        {"requestKaldorEndpoints", [](auto& f) { (void)f.requestKaldorEndpoints("x", {}, kaldor::EndpointDemandPriority{}); }, true},
        {"releaseKaldorEndpoints", [](auto& f) { f.releaseKaldorEndpoints("x", {}, kaldor::EndpointDemandPriority{}); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.throwsWithoutRuntime) {
            EXPECT_THROW(row.call(device), KorvSetRuntimeUnavailableError);
        } else {
            EXPECT_NO_THROW(row.call(device));
        }
    }
    EXPECT_FALSE(device.getQuietFirmwareUpdateSessionSnapshot().active);
    EXPECT_EQ(device.getActivityLogger(), nullptr);

    auto record = start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NO_THROW(row.call(device));
        EXPECT_EQ(record->device->count(row.name), 1);
    }
    EXPECT_TRUE(device.getQuietFirmwareUpdateSessionSnapshot().active);
    EXPECT_EQ(device.getActivityLogger(), nullptr);
}

TEST_F(FacadeTest, NetworkControllerWithoutAndWithARuntime) {
    const std::vector<Row<LazyNetworkController>> rows = {
        {"getConnectedDevices", [](auto& f) { (void)f.getConnectedDevices(); }, true},
        {"getDisconnectedDevices", [](auto& f) { (void)f.getDisconnectedDevices(); }, true},
        {"getDevicePtr", [](auto& f) { (void)f.getDevicePtr("x"); }, true},
        {"getDeviceByStableId", [](auto& f) { (void)f.getDeviceByStableId("x"); }, true},
        {"removeDevice", [](auto& f) { f.removeDevice("x"); }, true},
        {"invalidateCachedDeviceData", [](auto& f) { f.invalidateCachedDeviceData("x", DeviceCacheInvalidation{}); }, true},
        {"getNetworkInterfaces", [](auto& f) { (void)f.getNetworkInterfaces(); }, true},
        {"refreshNetwork", [](auto& f) { f.refreshNetwork(); }, false},
        {"reorderDevices", [](auto& f) { f.reorderDevices({}, "r"); }, true},
        {"rediscoverNetwork", [](auto& f) { f.rediscoverNetwork(); }, true},
        {"getDiscoveryProgress", [](auto& f) { (void)f.getDiscoveryProgress(); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.throwsWithoutRuntime) {
            EXPECT_THROW(row.call(network), KorvSetRuntimeUnavailableError);
        } else {
            EXPECT_NO_THROW(row.call(network));
        }
    }
    EXPECT_EQ(network.getServerStatus(), ServerStatusType::IDLE);
    const DiscoveryProgress none = network.getDiscoveryProgress();
    EXPECT_FALSE(none.settled);
    EXPECT_TRUE(none.identifyingDeviceIds.empty());
    EXPECT_EQ(network.getActivityLogger(), nullptr);

    auto record = start();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NO_THROW(row.call(network));
        EXPECT_EQ(record->network->count(row.name), 1);
    }
    EXPECT_EQ(network.getServerStatus(), ServerStatusType::RUNNING);
    EXPECT_EQ(network.getConnectedDevices().size(), 2u);
}

TEST_F(FacadeTest, ServerStatusIsStartingWhileTheHostStarts) {
    factory.hold = true;
    std::thread starter([&] { host.ensureStarted(); });
    EXPECT_TRUE(korvtest::eventually([&] { return network.getServerStatus() == ServerStatusType::STARTING; }));
    factory.hold = false;
    starter.join();
    EXPECT_EQ(network.getServerStatus(), ServerStatusType::RUNNING);
}

TEST_F(FacadeTest, LinkManagerAndRegistriesWithoutARuntime) {
    const auto& first = links.getNetworkLinks();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(&first, &links.getNetworkLinks());
    EXPECT_TRUE(links.snapshotNetworkLinks().empty());
    EXPECT_TRUE(links.snapshotEnabledNetworkLinks().empty());
    EXPECT_FALSE(links.isNetworkLinkEnabled(nullptr));
    EXPECT_THROW(links.setNetworkLinkEnabled(nullptr, true), KorvSetRuntimeUnavailableError);
    EXPECT_NO_THROW(links.updateNetworkLinks());
    links.loadDisabledInterfaceNames({"eth9"});
    EXPECT_TRUE(links.getDisabledInterfaceNames().empty());

    // A conflict reported while no runtime runs is dropped.
    conflicts.setConflict(6454, true);
    errors.raiseError(ProtocolErrorEntry{"bind:6454", "artnet", "m", "t"});
    EXPECT_TRUE(conflicts.snapshotConflicts().empty());
    start();
    EXPECT_TRUE(conflicts.snapshotConflicts().empty());
    EXPECT_TRUE(errors.snapshotErrors().empty());
    conflicts.setConflict(5568, true);
    errors.raiseError(ProtocolErrorEntry{"bind:5568", "sacn", "m", "t"});
    ASSERT_EQ(conflicts.snapshotConflicts().size(), 1u);
    EXPECT_EQ(conflicts.snapshotConflicts()[0].port, 5568);
    EXPECT_EQ(errors.snapshotErrors().size(), 1u);
    errors.clearError("bind:5568");
    EXPECT_TRUE(errors.snapshotErrors().empty());
}

TEST_F(FacadeTest, ACallWhileTheRuntimeStopsBehavesAsWithoutOne) {
    auto bundle = host.ensureStarted();
    bundle->stopped = true;  // what teardown step 0 does first
    EXPECT_FALSE(managers.isKaldorEnabled());
    EXPECT_THROW(managers.stopDiscoveryWindow(), KorvSetRuntimeUnavailableError);
    EXPECT_EQ(network.getServerStatus(), ServerStatusType::IDLE);
    bundle->stopped = false;
}

// Faster discovery, clearing devices, the rig reset, the device order, the enums and the universe scope.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "ApiTestSupport.h"
#include "NetworkApiNXTestSupport.h"
#include "api/NetworkApiNX.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "foundation/CapturedLog.h"
#include "db/DatabaseResetRepository.h"
#include "db/DeviceRepository.h"
#include "db/GroupRepository.h"
#include "catalogue/UIDeviceFactory.h"
#include "db/SettingsRepository.h"
#include "db/StoreTestSupport.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "foundation/SessionContext.h"
#include "runtime/RigUniverseScope.h"
#include "rest/model/CreateDeviceGroup.h"
#include "rest/model/DeviceGroup.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/LiveData.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/UpdateDeviceGroup.h"
#include "signet/CredentialTestSupport.h"
#include "support/Eventually.h"

using json = nlohmann::json;
using namespace apitest;
using org::openapitools::server::model::EditDeviceOrder;
using org::openapitools::server::model::FasterDiscoveryRequest;

// Two endings of a discovery window are compared. A window that expires publishes one "finished"
// event, while one stopped by request publishes nothing, because the stop reply already tells the
// caller.
TEST_F(NetworkApiTest, FasterDiscoveryNotifiesOnceWhenItsWindowRunsOutAndNeverWhenStopped) {
    FasterDiscoveryRequest request;
    request.setIncludePassiveProtocols(true);
    EXPECT_EQ(api->networkRediscoverPost(request).getMessage(), "Faster discovery started");
    // The managers double records the windows it is asked to open, so no real 40 seconds pass. The
    // size is asserted, not just expected, because windows[0] is read straight after. The
    // request's includePassiveProtocols has to arrive there as promotePassive.
    ASSERT_EQ(managers.windows.size(), 1u);
    EXPECT_EQ(managers.windows[0].length, std::chrono::seconds(40));
    EXPECT_TRUE(managers.windows[0].promotePassive);
    // The expiry runs on a thread of its own, away from the one that made the request. Joining it
    // first puts the two expiries in a fixed order: the first publishes, and the second finds the
    // window already ended and must add nothing.
    std::thread tick([this] { managers.expireWindow(); });
    tick.join();
    managers.expireWindow();
    EXPECT_EQ(publisher.copy(), std::vector<std::string>{"Faster discovery finished"});

    // A second window is opened and then stopped by hand. The publisher still holds one entry, the
    // one from the first window's expiry, so neither the start nor the stop published.
    api->networkRediscoverPost(FasterDiscoveryRequest());
    EXPECT_EQ(api->networkStopDiscoveryPost().getMessage(), "Faster discovery interrupted");
    EXPECT_EQ(publisher.copy().size(), 1u);
    // Nothing open: the same reply.
    const auto reply = api->networkStopDiscoveryPost();
    EXPECT_EQ(reply.getStatus(), "ok");
    EXPECT_EQ(reply.getMessage(), "Faster discovery interrupted");
}

TEST_F(NetworkApiTest, ClearingDevicesNeedsAnOpenRig) {
    // An empty rig id is how the session says that no rig is open.
    SessionContext::currentSession().setRigId("");
    FasterDiscoveryRequest request;
    request.setClearDevices(true);
    try {
        api->networkRediscoverPost(request);
        FAIL();
    } catch (const ks::core::NetworkNotFoundError& error) {
        EXPECT_STREQ(error.what(), "No active Rig to clear devices for");
    }
    // The refusal has to come before the window is opened, otherwise a failed request would leave
    // discovery running. The same request without the clear flag needs no rig and opens its
    // window.
    EXPECT_TRUE(managers.windows.empty());
    api->networkRediscoverPost(FasterDiscoveryRequest());
    EXPECT_EQ(managers.windows.size(), 1u);

    // The clear is called directly here, without a repository and still without a rig id. It has
    // to throw, so that a clear which could not be done is not reported as done.
    api->deviceRepository = nullptr;
    EXPECT_THROW(api->clearDetectedDevices(), std::runtime_error);
}

TEST_F(NetworkApiTest, ClearingDevicesMarksThemDeletedAndRediscovers) {
    // The stored row is what gives the empty list below its meaning; without it the test would
    // pass even if nothing were cleared.
    ASSERT_TRUE(devices.upsertDevices("rig-1", {device("dev-1")}));
    FasterDiscoveryRequest request;
    request.setClearDevices(true);
    // With Kaldor enabled the clear has two followers: one rediscovery by the controller and one
    // Kaldor refresh.
    managers.kaldorEnabled = true;
    api->networkRediscoverPost(request);
    std::vector<UIDevice> left;
    // The load's own result is asserted apart from the list, so a failed read cannot pass for an
    // empty rig.
    ASSERT_TRUE(devices.loadDevices("rig-1", left));
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(controller.rediscoveries, 1);
    EXPECT_EQ(managers.kaldorRefreshes.size(), 1u);
}

TEST_F(NetworkApiTest, RigResetRefusalsAndSuccessOnARealDatabase) {
    SessionContext::currentSession().setRigId("");
    // The inner catch checks the message and rethrows, since EXPECT_THROW must still see the
    // exception to check its type.
    EXPECT_THROW(
        {
            try {
                api->networkResetPost();
            } catch (const ks::core::NetworkNotFoundError& error) {
                EXPECT_STREQ(error.what(), "No active Rig to reset");
                throw;
            }
        },
        ks::core::NetworkNotFoundError);
    SessionContext::currentSession().setRigId("rig-1");

    ASSERT_TRUE(devices.upsertDevices("rig-1", {device("dev-1")}));
    groups.createGroup("rig-1", "Stage", std::nullopt);
    // This read fills the cache. connectedReads counts snapshot builds, so with builds at 1 the
    // reset must bring it to 2, and the read after the reset must leave it at 2.
    api->getNetworkLiveData();
    const int builds = controller.connectedReads;
    EXPECT_EQ(api->networkResetPost().getMessage(), "Database reset");
    EXPECT_EQ(controller.rediscoveries, 1);
    EXPECT_EQ(controller.connectedReads, builds + 1);
    api->getNetworkLiveData(); // the snapshot built at the end of the reset
    EXPECT_EQ(controller.connectedReads, builds + 1);
    EXPECT_EQ(publisher.copy(), std::vector<std::string>{"Rig reset"});
    // The store is let go before the file is queried from outside. The query adds two row counts,
    // which cannot be negative, so "0" means that both the devices and the groups of the rig are
    // gone; the one device and one group stored above would give "2".
    store.reset();
    EXPECT_EQ(dbtest::sqliteCli(root.databaseFile(), "SELECT (SELECT COUNT(*) FROM devices WHERE rigId='rig-1') + "
                                                     "(SELECT COUNT(*) FROM groups WHERE rigId='rig-1')"),
              "0");
}

TEST_F(NetworkApiTest, RigResetWhoseRefreshFailsStillSucceeds) {
    // The build of the new snapshot throws, but by then the rig's rows have been reset. The reply
    // therefore stays "ok": the refresh is a follow-up and does not decide the outcome.
    controller.duringBuild = [] { throw std::runtime_error("controller gone"); };
    EXPECT_EQ(api->networkResetPost().getStatus(), "ok");
}

// A repository whose resets report failure through their return value, which the service has to
// turn into an exception.
class FailingReset : public IDatabaseResetRepository {
public:
    bool resetAll() override { return false; }
    bool resetRig(const std::string&) override { return false; }
};

TEST_F(NetworkApiTest, FailedRigResetKeepsTheCache) {
    FailingReset failing;
    api->databaseResetRepository = &failing;
    api->getNetworkLiveData();
    EXPECT_THROW(api->networkResetPost(), std::runtime_error);
    api->getNetworkLiveData();
    // One build serves both reads, so the failed reset neither dropped the cached snapshot nor
    // built a new one.
    EXPECT_EQ(controller.connectedReads, 1);
}

TEST_F(NetworkApiTest, ReorderUsesTheGivenRequestIdAndPublishes) {
    // The first call brings its own request id, which must reach the controller unchanged; the
    // second brings none, and a non-empty one has to be made for it.
    api->networkReorderDevices(EditDeviceOrder(), "ws-42");
    api->networkReorderDevices(EditDeviceOrder());
    ASSERT_EQ(controller.reorderRequestIds.size(), 2u);
    EXPECT_EQ(controller.reorderRequestIds[0], "ws-42");
    EXPECT_FALSE(controller.reorderRequestIds[1].empty());
    EXPECT_EQ(publisher.copy(), (std::vector<std::string>{"Device order applied", "Device order applied"}));

    // The event is published only after the controller has taken the order. A rejection passes
    // through to the caller and the count stays at 2.
    controller.onReorder = [] { throw std::runtime_error("rejected"); };
    EXPECT_THROW(api->networkReorderDevices(EditDeviceOrder(), "x"), std::runtime_error);
    EXPECT_EQ(publisher.copy().size(), 2u);
}

TEST_F(NetworkApiTest, KaldorEnumsAreTheDictionaries) {
    const auto enums = api->networkKaldorEnumsGet();
    EXPECT_FALSE(enums.empty());
}

TEST_F(NetworkApiTest, UniverseScopeFollowsTheOpenRig) {
    // Without a scope attached no write is allowed, so universe 1 is refused here although the
    // scope below admits it.
    EXPECT_FALSE(api->isUniverseWritable(1));
    RigUniverseScope scope;
    api->universeScope = &scope;
    // With false the list decides: 2 is in {1, 2} and 3 is not. With true the list is not
    // consulted, so 3 is writable even though the list is empty.
    scope.assign(false, {1, 2});
    // The authorizer keeps the scope as it stands now, while isUniverseWritable reads the current
    // one at each call. After the second assign the two therefore disagree about universe 3.
    const auto authorizer = api->buildUniverseAuthorizer();
    EXPECT_TRUE(api->isUniverseWritable(2));
    EXPECT_FALSE(api->isUniverseWritable(3));
    scope.assign(true, {});
    EXPECT_TRUE(api->isUniverseWritable(3));
    EXPECT_FALSE(authorizer(3)); // taken when it was built
}

/*
 * Assembles a network controller over a store and loads a rig's persisted devices into its
 * registry and stable-id index. Construction runs in a fixed order: restore first, then build the
 * helpers around the filled registry and index, then hand ownership to the controller, and only
 * then attach callbacks and the device saver. The restore logic is shared with a member overload
 * that refills a running controller under its network mutex and republishes what readers see.
 */
#include "controllers/NetworkController.h"

#include <utility>

#include "catalogue/DevicePortResolver.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/PortConflictRegistry.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceRegistry.h"
#include "catalogue/UINetworkUpdater.h"
#include "commands/DeviceActivityLogger.h"
#include "controllers/StableIdText.h"
#include "db/ActivityLogRepository.h"
#include "db/DeviceRepository.h"
#include "db/Rideduvez.h"
#include "db/ServerState.h"
#include "db/ServerStateRepository.h"
#include "db/TimeUtils.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/SessionContext.h"
#include "rest/UIDevice.h"

// The production wiring over the process store, apart from the controller itself so that programs and
// tests that build a controller from their own parts do not link the store's repositories.

std::shared_ptr<NetworkController> NetworkController::createProduction(INetworkManagers& managers,
                                                                       const std::optional<ServerState>& savedState,
                                                                       DeviceIdResolver resolveDeviceId)
{
    return createProduction(Rideduvez::instance(), managers, savedState, std::move(resolveDeviceId));
}

std::shared_ptr<NetworkController> NetworkController::createProduction(Rideduvez& store, INetworkManagers& managers,
                                                                       const std::optional<ServerState>& savedState,
                                                                       DeviceIdResolver resolveDeviceId)
{
    auto stableIdIndex = std::make_shared<StableIdIndex>();
    auto registry = std::make_unique<UIDeviceRegistry>();
    {
        DeviceRepository devices(store);
        restorePersistedDevices(devices, SessionContext::currentSession().rigId(), *registry, *stableIdIndex);
    }

    // The helpers below are built from references to the registry, logger, chain resolver and
    // index. Moving the smart pointers into `deps` afterwards transfers ownership without moving
    // the objects, so those references stay valid. Dereferencing one of these locals after its
    // move would be a null dereference.
    NetworkControllerDependencies deps;
    auto activityLogRepository = std::make_unique<ActivityLogRepository>(store);
    auto activityLogger = std::make_unique<DeviceActivityLogger>(*activityLogRepository, &store);
    auto chainResolver = std::make_unique<RdmChainResolver>(*registry, *activityLogger);
    auto portResolver = std::make_unique<DevicePortResolver>(managers, *registry, *chainResolver);
    auto uiUpdater = std::make_unique<UINetworkUpdater>(managers, *registry, *activityLogger, kControllerId,
                                                        *stableIdIndex, std::move(resolveDeviceId));
    deps.serverStateRepository = std::make_unique<ServerStateRepository>(store);
    deps.registry = std::move(registry);
    deps.activityLogRepository = std::move(activityLogRepository);
    deps.activityLogger = std::move(activityLogger);
    deps.chainResolver = std::move(chainResolver);
    deps.portResolver = std::move(portResolver);
    deps.uiUpdater = std::move(uiUpdater);
    deps.stableIdIndex = std::move(stableIdIndex);

    auto controller = std::make_shared<NetworkController>(managers, savedState, std::move(deps));
    // Needs the finished shared_ptr, because the callbacks hold a weak reference to it.
    connectManagerCallbacks(controller, managers);
    // Runs after the restore, so the devices just loaded count as already written and are not
    // saved straight back.
    controller->startSavingDeviceChanges(std::make_unique<DeviceRepository>(store),
                                         SessionContext::currentSession().rigId());
    return controller;
}

// Takes the non-recursive networkMutex_ itself, so a caller must not hold it. With a registry of
// another type it returns without restoring or publishing.
void NetworkController::restorePersistedDevices(Rideduvez& store, const std::string& rigId)
{
    std::lock_guard lock(networkMutex_);
    auto* registry = dynamic_cast<UIDeviceRegistry*>(deps_.registry.get());
    if (!registry)
        return;
    {
        DeviceRepository devices(store);
        restorePersistedDevices(devices, rigId, *registry, *deps_.stableIdIndex);
    }
    // Both publications stay inside the lock, since copying the index requires networkMutex_.
    publishDeviceListSnapshot();
    publishStableIdIndex();
}

// Takes no lock itself; the caller must keep the registry and index from concurrent use.
void NetworkController::restorePersistedDevices(DeviceRepository& repository, const std::string& rigId,
                                                UIDeviceRegistry& registry, StableIdIndex& stableIdIndex)
{
    std::vector<UIDevice> devices;
    if (repository.loadDevices(rigId, devices)) {
        for (UIDevice& device : devices) {
            if (device.getId() == kControllerId)
                continue;
            // Must come before the next line, which moves the device's contents away.
            ks::network::indexStableId(stableIdIndex, device);
            registry.restoreDisconnectedDevice(std::make_shared<const UIDevice>(std::move(device)));
        }
    }
    std::vector<std::pair<std::string, std::string>> deleted;
    if (repository.loadDeletedDeviceIdentities(rigId, deleted)) {
        for (const auto& [stableId, deviceId] : deleted) {
            // Deleted devices enter only the index, not the registry. With a live "ab:01" already
            // mapped to "d1", a deleted "AB:01" of "d2" lower-cases to the same key and
            // try_emplace leaves "d1" in place.
            if (deviceId != kControllerId)
                stableIdIndex.try_emplace(ks::network::lowerAscii(stableId), deviceId);
        }
    }
}


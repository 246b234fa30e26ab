#pragma once
// The network controller's refresh for controller-run, until the real one takes over: opens a store,
// restores the rig's devices and chain order, seeds the stable-id index, and runs the refresh pass
// (registry discovery pass, network updater, controller device stamp, port and chain resolvers) with the
// activity logger writing into the store. Saves the server state when devices are first seen and at the
// end.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

class INetworkManagers;
class Rideduvez;
class ActivityLogRepository;
class DeviceActivityLogger;
class DeviceRepository;
class ServerStateRepository;
class UIDeviceRegistry;
class RdmChainResolver;
class DevicePortResolver;
class UINetworkUpdater;
class PropertyUpdateTracker;

namespace tool {

class CatalogueRefresh {
public:
    // Opens (creating and migrating when needed) the store at `databaseFile` with the scripts under
    // `scriptsDirectory` (init.sql, migrations/), and makes `rigId` the session's open rig. Throws when
    // the store cannot be opened.
    CatalogueRefresh(INetworkManagers& managers, const std::string& databaseFile, const std::string& scriptsDirectory,
                     const std::string& rigId);
    ~CatalogueRefresh();

    // One refresh pass.
    void refresh();
    // {"connected": [...], "disconnected": [...]}: id, stable id, name, address, RDM UID, universe,
    // connection status, ports. "connected" are the devices in the unified model now (whatever their
    // status), "disconnected" the known devices that are not.
    nlohmann::json devicesJson() const;
    // Saves the server state of the rig (connected devices, chain order, last update); false when refused.
    bool saveServerState(const std::string& reason);
    // Drains the activity logger (bounded wait) and saves the state: call once before exit.
    void finish();

    // The update tracker over the same registry and activity logger (for device writes).
    PropertyUpdateTracker& tracker();

private:
    std::unique_ptr<Rideduvez> store_;
    std::unique_ptr<ActivityLogRepository> activityRepository_;
    std::unique_ptr<DeviceRepository> deviceRepository_;
    std::unique_ptr<ServerStateRepository> stateRepository_;
    std::unique_ptr<UIDeviceRegistry> registry_;
    std::unique_ptr<DeviceActivityLogger> activity_;
    std::unordered_map<std::string, std::string> stableIdIndex_;
    std::unique_ptr<RdmChainResolver> chains_;
    std::unique_ptr<DevicePortResolver> ports_;
    std::unique_ptr<UINetworkUpdater> updater_;
    std::unique_ptr<PropertyUpdateTracker> tracker_;
    std::chrono::steady_clock::time_point lastNewDevicesSave_{};
    bool savedNewDevices_ = false;
    bool finished_ = false;
};

}  // namespace tool

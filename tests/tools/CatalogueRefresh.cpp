#include "CatalogueRefresh.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "catalogue/DevicePortResolver.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceFactory.h"
#include "catalogue/UIDeviceRegistry.h"
#include "catalogue/UINetworkUpdater.h"
#include "commands/DeviceActivityLogger.h"
#include "commands/PropertyUpdateTracker.h"
#include "db/ActivityLogRepository.h"
#include "db/DeviceRepository.h"
#include "db/Rideduvez.h"
#include "db/ServerState.h"
#include "db/ServerStateRepository.h"
#include "foundation/SessionContext.h"
#include "rest/UIDevice.h"

namespace tool {

namespace {

constexpr const char* kControllerId = "controller";

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

nlohmann::json deviceJson(const UIDevice& device) {
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& port : device.getPorts()) {
        ports.push_back({{"index", port.getIndex()}, {"target", port.getTarget()}, {"universe", port.getUniverse()},
                         {"protocol", port.getProtocol()}});
    }
    return {{"id", device.getId()},           {"stableId", device.stableId},
            {"name", device.getDeviceName()}, {"ipAddress", device.getIpAddress()},
            {"rdmUid", device.getRdmUid()},   {"dmxUniverse", device.getDmxUniverse()},
            {"connectionStatus", device.getConnectionStatus()}, {"ports", ports}};
}

}  // namespace

CatalogueRefresh::CatalogueRefresh(INetworkManagers& managers, const std::string& databaseFile,
                                   const std::string& scriptsDirectory, const std::string& rigId) {
    store_ = std::make_unique<Rideduvez>(databaseFile, scriptsDirectory + "/init.sql", scriptsDirectory + "/migrations");
    SessionContext::currentSession().setRigId(rigId);
    activityRepository_ = std::make_unique<ActivityLogRepository>(*store_);
    deviceRepository_ = std::make_unique<DeviceRepository>(*store_);
    stateRepository_ = std::make_unique<ServerStateRepository>(*store_);
    registry_ = std::make_unique<UIDeviceRegistry>();

    // The rig's stored devices come back disconnected and keep their ids; deleted ones keep theirs too.
    std::vector<UIDevice> stored;
    if (deviceRepository_->loadDevices(rigId, stored)) {
        for (UIDevice& device : stored) {
            if (device.getId() == kControllerId) continue;
            if (auto key = ks::network::canonicalStableId(device)) stableIdIndex_.try_emplace(asciiLower(*key), device.getId());
            registry_->restoreDisconnectedDevice(std::make_shared<UIDevice>(std::move(device)));
        }
    }
    std::vector<std::pair<std::string, std::string>> deleted;
    if (deviceRepository_->loadDeletedDeviceIdentities(rigId, deleted)) {
        for (const auto& [stableId, deviceId] : deleted) {
            if (deviceId != kControllerId) stableIdIndex_.try_emplace(asciiLower(stableId), deviceId);
        }
    }
    registry_->addDevice(UIDeviceFactory::createController(kControllerId));

    activity_ = std::make_unique<DeviceActivityLogger>(*activityRepository_, store_.get());
    chains_ = std::make_unique<RdmChainResolver>(*registry_, *activity_);
    ports_ = std::make_unique<DevicePortResolver>(managers, *registry_, *chains_);
    updater_ = std::make_unique<UINetworkUpdater>(managers, *registry_, *activity_, kControllerId, stableIdIndex_,
                                                  UINetworkUpdater::DeviceIdResolver{});
    tracker_ = std::make_unique<PropertyUpdateTracker>(*registry_, *activity_);

    std::optional<ServerState> saved;
    if (stateRepository_->loadServerState(rigId, saved) && saved) chains_->restoreFromState(saved->universeMap);
}

CatalogueRefresh::~CatalogueRefresh() { finish(); }

void CatalogueRefresh::refresh() {
    registry_->startDiscovery();
    updater_->processUnifiedDevices();
    if (auto controller = registry_->getDevice(kControllerId)) {
        auto stamped = std::make_shared<UIDevice>(*controller);
        UIDeviceFactory::updateDiscoveryDetails(*stamped, updater_->getLastRefreshStartTime());
        registry_->replaceDevice(stamped);
    }
    ports_->updateControllerPorts(registry_->getDevice(kControllerId));
    ports_->updateDevicesPorts();
    if (!registry_->getNewlyDiscoveredIds().empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (!savedNewDevices_ || now - lastNewDevicesSave_ >= std::chrono::seconds(5)) {
            savedNewDevices_ = true;
            lastNewDevicesSave_ = now;
            saveServerState("NEW_DEVICES");
        }
    }
}

nlohmann::json CatalogueRefresh::devicesJson() const {
    nlohmann::json connected = nlohmann::json::array();
    for (const auto& device : registry_->getAllDevices()) {
        if (device) connected.push_back(deviceJson(*device));
    }
    nlohmann::json disconnected = nlohmann::json::array();
    for (const auto& device : registry_->getDisconnectedDevices()) disconnected.push_back(deviceJson(device));
    return {{"connected", connected}, {"disconnected", disconnected}};
}

bool CatalogueRefresh::saveServerState(const std::string& reason) {
    ServerState state;
    for (const auto& device : registry_->getAllDevices()) {
        if (device) state.devices.push_back(*device);
    }
    state.universeMap = chains_->getUniverseMap();
    state.lastUpdateTimestamp = updater_->getLastUpdateTimestamp();
    const bool saved = stateRepository_->saveServerState(SessionContext::currentSession().rigId(), state, reason);
    if (!saved) std::cerr << "controller-run: Failed to save server state\n";
    return saved;
}

void CatalogueRefresh::finish() {
    if (finished_) return;
    finished_ = true;
    activity_->stop();
    saveServerState("SHUTDOWN");
}

PropertyUpdateTracker& CatalogueRefresh::tracker() { return *tracker_; }

}  // namespace tool

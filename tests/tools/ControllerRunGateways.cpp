#include "ControllerRunGateways.h"

#include <nlohmann/json.hpp>

#include "controller/NXController.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"

namespace controllerrun {

std::optional<GatewayDemand> parseGatewayDemand(const std::string& text, std::string& error) {
    GatewayDemand demand;
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        error = "--kaldor-demand wants IP=SECTION,...[:active]: " + text;
        return std::nullopt;
    }
    demand.ip = text.substr(0, equals);
    std::string list = text.substr(equals + 1);
    if (const auto colon = list.rfind(':'); colon != std::string::npos) {
        if (list.substr(colon + 1) != "active") {
            error = "--kaldor-demand: unknown priority in " + text;
            return std::nullopt;
        }
        demand.priority = kaldor::EndpointDemandPriority::active;
        list.resize(colon);
    }
    std::size_t from = 0;
    while (from <= list.size()) {
        const auto comma = list.find(',', from);
        const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const auto section = kaldor::endpointFromName(name);
        if (!section) {
            error = "--kaldor-demand: unknown section '" + name + "'";
            return std::nullopt;
        }
        demand.sections.push_back(*section);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return demand;
}

void applyGatewayDemands(NXController& controller, const std::vector<GatewayDemand>& demands) {
    kaldor::IKaldorManager* manager = controller.getKaldorManager();
    if (!manager) return;
    for (const GatewayDemand& demand : demands) manager->requestEndpoints(demand.ip, demand.sections, demand.priority);
}

namespace {

std::vector<std::string> sectionsPresent(const kaldor::KaldorDeviceInfo& info) {
    using E = kaldor::KaldorEndpoint;
    const std::pair<bool, E> present[] = {
        {bool(info.ipConfig), E::ipConfig},           {bool(info.settings), E::settings},
        {bool(info.dmxPorts), E::dmxPorts},           {bool(info.dmxInputs), E::dmxInputs},
        {bool(info.dmxMerge), E::dmxMerge},           {bool(info.networkPorts), E::networkPorts},
        {bool(info.networkPortStatus), E::networkPortStatus}, {bool(info.qosConfig), E::networkQoS},
        {bool(info.vlanConfigs), E::networkVlans},    {bool(info.igmpConfig), E::networkIgmp},
        {bool(info.igmpGroups), E::networkIgmpGroups}, {bool(info.igmpDefaultConfig), E::networkDefaultIgmp},
        {bool(info.cues), E::cues},                   {bool(info.cueSettings), E::cueSettings},
        {bool(info.cueStatus), E::cueStatus},         {bool(info.identifyState), E::identify},
        {bool(info.presets), E::presets},             {bool(info.userPresets), E::userPresets},
        {bool(info.remoteInputs), E::remoteInputs},   {bool(info.remoteInputSettings), E::remoteInputSettings},
        {bool(info.emergencyCue), E::emergencyCue},   {bool(info.outputPorts), E::outputPorts},
    };
    std::vector<std::string> names;
    for (const auto& [has, endpoint] : present)
        if (has) names.emplace_back(kaldor::endpointName(endpoint));
    return names;
}

}  // namespace

nlohmann::json gatewaysJson(NXController& controller) {
    nlohmann::json gateways = nlohmann::json::object();
    auto* manager = dynamic_cast<kaldor::KaldorManager*>(controller.getKaldorManager());
    if (!manager) return gateways;
    const TickLock tick = controller.lockTickExecution();
    auto state = manager->acquireStateLock();
    UnifiedDeviceManager& devices = *controller.getUnifiedDeviceManager();
    for (const std::string& ip : manager->trackedIps()) {
        const kaldor::KaldorDeviceInfo* info = manager->findMutableDeviceInfo(ip);
        const std::shared_ptr<kaldor::KaldorDevice> device = manager->getDeviceShared(ip);
        if (!info || !device) continue;
        nlohmann::json entry = {{"state", info->state},
                                {"basePath", device->basePath()},
                                {"basePathSettled", device->basePathSettled()},
                                {"inFlight", manager->isRequestInFlight(ip)},
                                {"mac", info->macAddress},
                                {"firmwareVersion", info->firmwareVersion},
                                {"webVersion", info->webVersion},
                                {"sections", sectionsPresent(*info)},
                                {"deviceName", info->settings ? nlohmann::json(info->settings->deviceName) : nlohmann::json()},
                                {"dmxPortCount", info->dmxPorts ? nlohmann::json(info->dmxPorts->size()) : nlohmann::json()},
                                {"unifiedDevice", nullptr}};
        devices.visitDevices([&](const UnifiedDevice& unified) {
            if (unified.getDeviceInfo(UnifiedDevice::KALDOR) != info) return true;
            nlohmann::json protocols = nlohmann::json::array();
            for (const int protocol : {UnifiedDevice::RDM, UnifiedDevice::ARTNET, UnifiedDevice::LLRP, UnifiedDevice::KALDOR})
                if (unified.supportsProtocol(UnifiedDevice::Protocol(protocol))) protocols.push_back(protocol);
            entry["unifiedDevice"] = {{"id", unified.getIdAsString()}, {"protocols", protocols}};
            return false;
        });
        gateways[ip] = std::move(entry);
    }
    return gateways;
}

}  // namespace controllerrun

#pragma once
// controller-run's view of the gateway manager: --kaldor-demand and the "gateways" part of its output.
//
//   --kaldor-demand IP=SECTION[,SECTION...][:active]   (section names as the manager's: settings,
//                                                       dmxPorts, ...; normal priority unless ":active")
//
// gatewaysJson: per tracked gateway (by IP text) its "state" (0 unknown, 1 connected, 2 disconnected),
// "basePath", "basePathSettled", "inFlight", "mac", "firmwareVersion", "webVersion", "sections" (the
// names of the data sections present in its record), "deviceName" (of its settings, null until read),
// "dmxPortCount" (null until read) and "unifiedDevice" (null, or {"id", "protocols"}:
// the unified device that carries the record as its KALDOR record, with its protocol numbers).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kaldor/KaldorEndpoint.h"

class NXController;

namespace controllerrun {

struct GatewayDemand {
    std::string ip;
    std::vector<kaldor::KaldorEndpoint> sections;
    kaldor::EndpointDemandPriority priority = kaldor::EndpointDemandPriority::normal;
};

// The demand of one --kaldor-demand text, or none with `error` set.
std::optional<GatewayDemand> parseGatewayDemand(const std::string& text, std::string& error);
// Registers every demand with the controller's gateway manager (none: nothing).
void applyGatewayDemands(NXController& controller, const std::vector<GatewayDemand>& demands);
// Takes the tick lock and the manager's state lock.
nlohmann::json gatewaysJson(NXController& controller);

}  // namespace controllerrun

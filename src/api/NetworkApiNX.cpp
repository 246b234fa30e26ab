// The network service's construction and the monitors it reads; the operations are defined over
// NetworkApiNXSnapshot.cpp, NetworkApiNXCache.cpp, NetworkApiNXMonitoring.cpp, NetworkApiNXDiscovery.cpp
// and NetworkApiNXGroups.cpp.
#include "api/NetworkApiNXInternal.h"

#include "devicemodel/ExternalControllerMonitor.h"
#include "devicemodel/INetworkManagers.h"
#include "foundation/NXConfig.h"
#include "rest/model/ProtocolColor.h"

using org::openapitools::server::model::ProtocolColor;

NetworkApiNX::NetworkApiNX(INetworkController& controller, INetworkManagers& managers, ISettingsRepository& settings,
                           IGroupRepository& groups)
    : controller_(controller),
      managers_(managers),
      settingsRepository_(settings),
      groupRepository_(groups),
      summaryPool_(std::make_shared<SummaryPool>()) {
    managers_.setDiscoveryWindowFinishedCallback([this] { onDiscoveryWindowFinished(); });

    static constexpr std::pair<const char*, int> kDefaults[] = {
        {"artnet", 50}, {"rdm", 100}, {"llrp", 60}, {"kaldor", 10}, {"signet", 40}};
    NXConfig* config = NXConfig::instance();
    for (const auto& [name, order] : kDefaults) {
        ProtocolColor color;
        color.setName(name);
        color.setColor(config != nullptr ? config->protocolPresentationColor(name) : std::string("#008800"));
        color.setOrder(config != nullptr ? config->protocolPresentationOrder(name, order) : order);
        protocols_.push_back(std::move(color));
    }
}

NetworkApiNX::~NetworkApiNX() {
    // The managers outlive the service; a window that ends later must not call into a dead object.
    try {
        managers_.setDiscoveryWindowFinishedCallback([] {});
    } catch (...) {
    }
}

ObservedDmxUniverseMonitor& NetworkApiNX::observedMonitor() const {
    return observedDmxMonitor != nullptr ? *observedDmxMonitor : ObservedDmxUniverseMonitor::instance();
}

ExternalControllerMonitor& NetworkApiNX::controllerMonitor() const {
    return externalControllerMonitor != nullptr ? *externalControllerMonitor : ExternalControllerMonitor::instance();
}

#include "server/ProductionPlatformProviders.h"

#include <stdexcept>

ServerPlatformProviders makeProductionPlatformProviders() {
    ServerPlatformProviders providers;
    providers.createNetworkLinkManager = []() -> std::shared_ptr<NXX86NetworkLinkManager> {
        throw std::runtime_error("The network link manager is not available in this build");
    };
    providers.createController = [](const ServerBootstrapOptions&, NXConfig&) -> std::shared_ptr<NXController> {
        throw std::runtime_error("The controller is not available in this build");
    };
    providers.demoLifecycleEnabled = true;
    providers.runtimeMode = RuntimeMode::OnDemand;
    providers.alertsRequireSessionUser = true;
    return providers;
}

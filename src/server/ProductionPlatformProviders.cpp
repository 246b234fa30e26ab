/*
 * Supplies what the runtime factory needs to build a production runtime: a link manager, a
 * controller and the mode switches. The provider set is only filled in here; the factory calls it
 * later, making the link manager first and the controller after the settings are loaded. The
 * controller leaves here with its tick budget already set, while its UID, protocol modes and
 * discovery setup are applied by the factory afterwards.
 */
#include "server/ProductionPlatformProviders.h"

#include <fstream>
#include <stdexcept>

#include "controller/NXController.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "net/NXX86NetworkLinkManager.h"

int effectiveProtocolTickBudgetMs(int configuredMs) {
    // For example, 0 gives 4, 1 stays 1 and 1500 gives 1000.
    if (configuredMs < 1) return 4;
    if (configuredMs >= 1000) return 1000;
    return configuredMs;
}

std::shared_ptr<NXController> createNXController(const ServerBootstrapOptions& options, NXConfig& config,
                                                 const AcnCid& llrpCid) {
    NXLOG_INFO().message("Initializing NXController");
    std::shared_ptr<NXController> controller;
    if (!options.pcapReplayFile.empty()) {
        NXLOG_INFO()
            .kv("file", options.pcapReplayFile)
            .kv("speed", options.replaySpeed)
            .message("Starting in PCAP replay mode");
        // Checked at start-up too, but the file may have gone since: a runtime that would replay nothing
        // fails its start instead.
        if (!std::ifstream(options.pcapReplayFile, std::ios::binary).good()) {
            throw std::runtime_error("PCAP replay file not found or not readable: " + options.pcapReplayFile);
        }
        controller = std::make_shared<NXController>(llrpCid, options.pcapReplayFile, options.replaySpeed);
    } else {
        controller = std::make_shared<NXController>(llrpCid);
    }
    const int configured = config.serverProtocolTickMaxDurationMs();
    const int effective = effectiveProtocolTickBudgetMs(configured);
    if (effective != configured) {
        NXLOG_WARNING()
            .kv("key", "server.protocol_tick_max_duration_ms")
            .kv("configuredMs", configured)
            .kv("effectiveMs", effective)
            .message("Runtime timing config clamped");
    }
    // Widened to 64 bits before the conversion to microseconds: 4 ms becomes 4000.
    controller->setMaxProtocolTickDuration(std::chrono::microseconds(std::int64_t(effective) * 1000));
    return controller;
}

ServerPlatformProviders makeProductionPlatformProviders() {
    ServerPlatformProviders providers;
    providers.createNetworkLinkManager = [] { return std::make_shared<NXX86NetworkLinkManager>(); };
    providers.createController = &createNXController;
    providers.demoLifecycleEnabled = true;
    // With this mode buildRuntime opens no discovery window at the start; it does so only for
    // PlatformOwned.
    providers.runtimeMode = RuntimeMode::OnDemand;
    providers.alertsRequireSessionUser = true;
    return providers;
}

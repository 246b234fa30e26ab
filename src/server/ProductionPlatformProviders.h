#pragma once
#include <chrono>
#include <memory>

#include "server/ServerPlatformProviders.h"

// The providers of the production server: both factories set, the demo lifecycle service on, runtime
// mode OnDemand, alerts need a signed-in session user, every other hook and runtime control empty.
//
// createNetworkLinkManager builds a host link manager over the host's own interfaces; createController is
// createNXController. Both run only when a rig's runtime is opened through the API (OnDemand).
ServerPlatformProviders makeProductionPlatformProviders();

// The production controller: logs "Initializing NXController"; in replay mode (a replay file in the
// options) logs "Starting in PCAP replay mode" and replays that file at the replay speed, else uses live
// UDP sockets recorded by the capture factory; sets the per-phase tick budget of
// server.protocol_tick_max_duration_ms (clamped to 1..1000 ms, a clamp logged "Runtime timing config
// clamped"). Throws std::runtime_error when the controller cannot be built (a replay file that cannot be
// read any more).
std::shared_ptr<NXController> createNXController(const ServerBootstrapOptions& options, NXConfig& config,
                                                 const AcnCid& llrpCid);

// The per-phase tick budget for a configured value in ms: 4 below 1, 1000 from 1000 on, else the value.
int effectiveProtocolTickBudgetMs(int configuredMs);

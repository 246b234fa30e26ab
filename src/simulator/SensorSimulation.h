#pragma once
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simulator/ResponderConfig.h"

class RdmDeviceInfoManager;

// The sensors of a simulated RDM device: their description from the configuration and the waveform
// their present value follows.
//
// Threads: the parsers and evaluateSensorSimulationValue touch only their arguments (any thread; the
// waveform keeps no state, so one sensor and one time always give one value).
// updateRdmSensorSimulationValues writes the local device's sensor table in place: the caller holds the
// lock that guards that device's RDM data (the simulated device's fixture mutex).

// Reads a `sensors` array (at most 32 entries). On failure exactly one line, ending in a line feed, goes
// to `err` and the result is empty.
std::optional<std::vector<ResponderConfig::RdmDeviceConfig::SensorConfig>> parseSensorConfigs(
    const nlohmann::json& sensors, std::ostream& err);

// Reads a `simulation` object into a copy of `sensor` (whose present_value supplies the defaults).
std::optional<ResponderConfig::RdmDeviceConfig::SensorConfig> parseSensorSimulation(
    const nlohmann::json& simulation, const ResponderConfig::RdmDeviceConfig::SensorConfig& sensor, std::ostream& err);

// The sensor's value `elapsedMs` milliseconds after the simulation start (a negative time counts as 0).
int16_t evaluateSensorSimulationValue(const ResponderConfig::RdmDeviceConfig::SensorConfig& sensor, int64_t elapsedMs);

// For every sensor of `rdmConfig` whose number has an entry in the local device's sensor table: the
// present value becomes the waveform's value, the lowest and highest detected values widen to it. The
// recorded value is left alone; sensors without a table entry are skipped.
void updateRdmSensorSimulationValues(RdmDeviceInfoManager& deviceInfo, const ResponderConfig::RdmDeviceConfig& rdmConfig,
                                     int64_t elapsedMs);

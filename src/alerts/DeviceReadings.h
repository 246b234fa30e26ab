#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "alerts/MonitoringFrame.h"

// The readings the rules need from the devices themselves (status messages, sensors, recent configuration
// changes): which device to ask for what, a bounded round-robin of asks per pass with a cache of the
// answers, and the answers turned into samples of the monitoring frame.
//
// Times: observation time (ms of the alert service's monotonic clock) for samples; wall time (UTC ms) for
// the readings' own times ("sampledAt", configuration changes).
namespace ks::alerts {

class AlertRepository;

// Target id → the reading names to ask it for (byte order).
using ReadingsPlan = std::map<std::string, std::set<std::string>>;

// The plan of the enabled rules among `rules` (rows as AlertRepository::rules gives them). Sets the frame's
// signalTargets of every device reading to the devices that can deliver it. A stored rule the parser
// refuses raises its error.
ReadingsPlan requestedReadings(const nlohmann::json& rules, MonitoringFrame& frame);

// One device's reading entries (an array, an object's values, or null for none) as samples of `frame`.
// An entry lacking its required members raises the JSON library's error; DeviceReadings caches only
// entries that pass `usableReadingEntry`, so its passes never do.
void addDeviceReadings(MonitoringFrame& frame, const std::string& target, const nlohmann::json& entries,
                       std::int64_t observationMs, std::int64_t wallMs);
bool usableReadingEntry(const nlohmann::json& entry);

// The readings state of the alert service: the rig the cache belongs to, the device asked last and the
// last answer of every planned device.
//
// Threads: not synchronised; the alert service's monitor thread owns it. The readings function is called
// on that thread with no lock of this class held.
class DeviceReadings {
public:
    using RigProvider = std::function<std::string()>;
    // (rig id, device id, reading names) → reading entries (JSON array).
    using ReadingsFunction =
        std::function<nlohmann::json(const std::string&, const std::string&, const std::set<std::string>&)>;

    // Devices asked per pass: each device of a large rig is asked about every ceil(devices / 32) s.
    static constexpr std::size_t kDevicesPerPass = 32;

    // `readings` may be empty (only configuration changes are read).
    DeviceReadings(AlertRepository& repository, RigProvider rigProvider, ReadingsFunction readings);

    // Asks up to kDevicesPerPass planned devices and adds the cached readings of every planned device to
    // `frame`. False, with the frame untouched by readings, when the rig provider stopped naming `rigId`
    // during the pass (the monitor pass is then skipped). A failing device only loses its cache entry.
    bool collect(const std::string& rigId, MonitoringFrame& frame, std::int64_t observationMs, std::int64_t wallMs);
    // No rig open: the cache is emptied.
    void clear();

private:
    AlertRepository& repository_;
    RigProvider rigProvider_;
    ReadingsFunction readings_;
    std::string readingsRigId_;
    std::string readingsCursor_;
    std::map<std::string, nlohmann::json> readingsCache_;
};

} // namespace ks::alerts

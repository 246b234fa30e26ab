#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/AlertRule.h"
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
// `shortestMaxAgeMs` (may be null) receives the smallest "maxAgeMs" of the enabled rules' device readings
// (INT64_MAX when none).
ReadingsPlan requestedReadings(const nlohmann::json& rules, MonitoringFrame& frame,
                               std::int64_t* shortestMaxAgeMs = nullptr);

// An enabled rule as the plan needs it: its scope, the device readings it tests (in the order of
// requiredSignals) and their smallest "maxAgeMs" (INT64_MAX when none).
struct PlannedRule {
    TargetScope scope;
    std::vector<std::string> deviceSignals;
    std::int64_t shortestMaxAgeMs = 0;
};
// The enabled rules among `rules` as above, parsed once; a stored rule the parser refuses raises its error.
std::vector<PlannedRule> plannedRules(const nlohmann::json& rules);
// The plan of rules already parsed.
ReadingsPlan requestedReadings(const std::vector<PlannedRule>& rules, MonitoringFrame& frame,
                               std::int64_t* shortestMaxAgeMs = nullptr);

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

    // Devices asked per pass at least; a large rig's pass asks more, so that every planned device is asked
    // again within a quarter of the shortest "maxAgeMs" of the rules' device readings (at most all of them
    // each pass, at least once a pass interval).
    static constexpr std::size_t kDevicesPerPass = 32;
    static constexpr std::int64_t kNominalPassMs = 1000;  // the monitor's pass interval

    // `readings` may be empty (only configuration changes are read).
    DeviceReadings(AlertRepository& repository, RigProvider rigProvider, ReadingsFunction readings);

    // Asks its share of the planned devices (round robin) and adds the cached readings of every planned device to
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
    // The rule rows the plan was last parsed from (the store's kept rows) and their parsed form.
    std::shared_ptr<const nlohmann::json> plannedRows_;
    std::vector<PlannedRule> plannedRules_;
    std::optional<std::int64_t> lastCollectMs_;  // observation time of the previous pass
    double visitCredit_ = 0;                     // visits owed below one whole

    std::size_t visitsThisPass(std::size_t planned, std::int64_t shortestMaxAgeMs, std::int64_t observationMs);
};

} // namespace ks::alerts

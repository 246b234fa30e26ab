#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "alerts/AlertRule.h"

// One sample of the monitored network of the open rig: its targets and groups, the latest value of every
// alert signal per target, and the server-wide signals (target "server"). The network half is built from
// the live network document here; the device readings are added to a copy before each evaluation.
//
// Times: `Sample::at` is on the monitor's observation clock (ms since the alert service started);
// `configurationChangedAt` is wall time (UTC ms). All maps and sets are ordered byte-wise by key.
namespace ks::alerts {

inline constexpr const char* kServerTarget = "server";

struct Sample {
    std::optional<AlertValue> value;  // empty: not usable (the signal evaluates Unknown)
    std::int64_t at = 0;              // ms, observation clock

    bool operator==(const Sample&) const = default;
};

using SignalSamples = std::map<std::string, Sample>;        // signal id -> latest sample
using TargetSamples = std::map<std::string, SignalSamples>; // target id -> its samples
using TargetSet = std::set<std::string>;

// The bookkeeping of a working frame: the network frame it was last refilled from and what the readings and
// the monitor wrote into it since, so that the next refill from that same frame brings back only that. The
// writers of a working frame mark what they write here. It is no part of what the frame says: frames compare
// equal whatever it holds.
struct FrameWrites {
    std::uint64_t source = 0;     // the network frame's build (its own `writes.source`); 0: none
    std::int64_t stampedAt = 0;   // the time of that frame's samples (all of them have the same)
    TargetSet samples;            // targets whose samples were written
    bool signalTargets = false;
    bool readings = false;        // unsupportedSignals, configurationChangedAt, configurationSequence

    bool operator==(const FrameWrites&) const { return true; }
};

struct MonitoringFrame {
    TargetSamples samples;
    TargetSet targets;                            // every device that can be a rule target
    std::map<std::string, TargetSet> groups;      // may name ids that are not targets
    std::map<std::string, TargetSet> signalTargets;  // which targets can deliver a signal at all
    bool available = true;                        // false: the live document carried no usable data
    std::map<std::string, std::string> deviceIds; // target id -> the live record's "id"
    TargetSet rdmTargets;
    std::map<std::string, std::int64_t> configurationChangedAt;  // UTC ms
    std::map<std::string, std::int64_t> configurationSequence;
    std::map<std::string, int> sensorCounts;
    std::map<std::string, TargetSet> unsupportedSignals;
    std::optional<bool> discovering;
    TargetSet disconnectedTargets;
    std::map<std::string, std::string> targetNames;
    // A member added here is also refilled by refillFrame, and marked in `writes` by what writes it between
    // refills.
    FrameWrites writes;

    bool operator==(const MonitoringFrame&) const = default;
};

// The network half of a frame from the live network document ({"data": …}) observed at `observedAt`.
// No usable "data" gives a frame with `available` false. A malformed record or group raises the JSON
// library's error and no frame. Texts taken from devices come out as valid UTF-8 (U+FFFD for each bad
// sequence), so the incident documents built from them always serialise.
MonitoringFrame networkMonitoringFrame(const nlohmann::json& liveDocument, std::int64_t observedAt);

// Whether two live network documents give the same network half of a frame, observed at the same time:
// their records, groups and the metadata members the frame reads are equal. What else the documents hold
// (times of sightings, settings) may differ.
bool sameNetworkFrameInputs(const nlohmann::json& first, const nlohmann::json& second);

// Makes `frame` equal to `source` while keeping what it already holds: an entry of a map or set whose key
// both have stays where it is and only takes the source's value, the other entries are erased or copied.
// A frame refilled every pass from one that barely changes allocates only for what changed. A frame last
// refilled from the same build of `source` (`writes.source`, not 0) gets back only what its `writes` marks
// and the time of the source's samples; false then (true: a whole refill). Either way `frame.writes` then
// names `source` and marks nothing.
bool refillFrame(MonitoringFrame& frame, const MonitoringFrame& source);

// Moves every sample of a network half of a frame to `observedAt`: the frame built from an unchanged
// document at that time (`writes.stampedAt` too).
void restampNetworkFrame(MonitoringFrame& frame, std::int64_t observedAt);

// The age of a wall-clock time (UTC ms) at `toWallMs`, `wallAgeMs` being their plain difference, counted as
// monotonic time: a span in which the process time source stood still (the demo's pause) ages nothing.
std::int64_t runningAgeMs(std::int64_t fromWallMs, std::int64_t toWallMs, std::int64_t wallAgeMs);

} // namespace ks::alerts

/*
 * Turns the alert rules into a plan of which device to ask for which reading, asks a share of
 * those devices on each pass and writes the cached answers into the monitoring frame as samples. A
 * pass enters through collect, which parses changed rule rows, has requestedReadings build the
 * plan, takes the number of visits from visitsThisPass and filters each answer before caching it.
 * The plan must come before addDeviceReadings, since planning replaces a signal's target set and
 * the answers then adjust it.
 */
#include "alerts/DeviceReadings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/AlertRepository.h"
#include "alerts/AlertRule.h"
#include "alerts/RuleEvaluator.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"

namespace ks::alerts {
namespace {

using nlohmann::json;

constexpr std::string_view kConfigurationPrefix = "configuration.changed:";
constexpr std::string_view kSensorPrefix = "sensor.";
constexpr std::int64_t kConfigurationLookbackMs = 86400000;  // changes of the last day

constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// The sensor id after the first ":" of a "sensor." name.
std::int64_t sensorNumber(const std::string& signal) {
    // A name without a colon gives an empty range and is refused like "sensor.value:".
    // "sensor.value:3" gives 3, while "sensor.value:3x" is refused because parsing stops before
    // the end.
    const auto colon = signal.find(':');
    std::int64_t number = 0;
    const char* first = colon == std::string::npos ? signal.data() + signal.size() : signal.data() + colon + 1;
    const char* last = signal.data() + signal.size();
    const auto [end, error] = std::from_chars(first, last, number);
    if (first == last || error != std::errc() || end != last)
        throw std::invalid_argument("Alert sensor reading has no sensor number");
    return number;
}

// The integer member `key` of `object`, raising the library's error when it is missing or not a number
// and refusing an integer outside 64 bits rather than wrapping it.
std::int64_t integerMember(const json& object, const char* key) {
    const json& value = object.at(key);
    if (!value.is_number_integer())
        throw json::type_error::create(302, std::string("type must be an integer for ") + key, &value);
    const auto whole = ks::json::wholeNumberIn(value, kMinInt, kMaxInt);
    if (!whole)
        throw std::out_of_range(std::string("Alert reading integer out of range: ") + key);
    return *whole;
}

// Iterating a JSON object gives its values, so both shapes are visited alike and keys are ignored.
// A single scalar has to be refused, because the library would iterate it as one entry.
void eachEntry(const json& entries, const std::function<void(const json&)>& visit) {
    if (entries.is_null())
        return;
    if (!entries.is_array() && !entries.is_object())
        throw json::type_error::create(302, "reading entries must be an array or an object", &entries);
    for (const json& entry : entries)
        visit(entry);
}

} // namespace

// Tests without throwing what addDeviceReadings later reads with at() and integerMember, so one
// bad entry can be dropped while the device's others are kept. A member that addDeviceReadings
// starts to require must be tested here as well.
bool usableReadingEntry(const json& entry) {
    if (!entry.is_object())
        return false;
    const auto signal = entry.find("signal");
    if (signal == entry.end() || !signal->is_string())
        return false;
    // Another JSON type is refused because entry.value("unsupported", false) would raise on it.
    // When the flag is true nothing more is needed: addDeviceReadings returns before it reads the
    // time or the value.
    if (const auto unsupported = entry.find("unsupported"); unsupported != entry.end()) {
        if (!unsupported->is_boolean())
            return false;
        if (unsupported->get<bool>())
            return true;
    }
    const auto integer = [&](const json& object, const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_number_integer() && ks::json::wholeNumberIn(*found, kMinInt, kMaxInt);
    };
    if (!integer(entry, "sampledAt") || !entry.contains("value"))
        return false;
    if (signal->get_ref<const std::string&>().starts_with(kConfigurationPrefix)) {
        const auto changed = entry.find("changedAt");
        if (changed == entry.end() || !changed->is_object() || !integer(*changed, "at") || !integer(*changed, "sequence"))
            return false;
    }
    return true;
}

namespace {

// Tells the signals planned here from the rest: "sensor.value:3" and "device.error" are asked for,
// "device.offline" is not.
bool deviceReading(const std::string& signal) {
    return signal.starts_with(kSensorPrefix) || signal.starts_with(kConfigurationPrefix) ||
           signal == "device.warning" || signal == "device.error";
}

void shortestDeviceReadingAge(const Expression& expression, std::int64_t& shortest) {
    if (expression.op == ExpressionOp::Compare && deviceReading(expression.predicate.signal))
        shortest = std::min(shortest, expression.predicate.maxAge);
    for (const Expression& child : expression.children)
        shortestDeviceReadingAge(child, shortest);
}

} // namespace

// The enabled rules among the rows, parsed, each with the device readings it needs (in order).
std::vector<PlannedRule> plannedRules(const json& rules) {
    std::vector<PlannedRule> planned;
    for (const json& row : rules) {
        // Parsing comes before the enabled test, so a refused row raises even if its rule is
        // disabled, and no part of the list is returned.
        RuleDefinition rule = parseRule(row.at("rule"));
        if (!rule.enabled)
            continue;
        std::vector<std::string> signals;
        for (const std::string& signal : requiredSignals(rule.expression))
            if (deviceReading(signal))
                signals.push_back(signal);
        std::int64_t shortest = kMaxInt;
        shortestDeviceReadingAge(rule.expression, shortest);
        planned.push_back(PlannedRule{std::move(rule.scope), std::move(signals), shortest});
    }
    return planned;
}

ReadingsPlan requestedReadings(const json& rules, MonitoringFrame& frame, std::int64_t* shortestMaxAgeMs) {
    return requestedReadings(plannedRules(rules), frame, shortestMaxAgeMs);
}

// First finds the devices able to deliver a signal, whatever the scope, then lets each rule's
// scope pick its targets from them. A malformed sensor name raises from sensorNumber and ends the
// whole plan.
ReadingsPlan requestedReadings(const std::vector<PlannedRule>& rules, MonitoringFrame& frame,
                               std::int64_t* shortestMaxAgeMs) {
    ReadingsPlan plan;
    if (shortestMaxAgeMs)
        *shortestMaxAgeMs = kMaxInt;
    // Many rules ask for the same reading: its candidates are worked out once per pass, and a rule whose
    // reading and scope an earlier rule already planned adds nothing.
    std::set<std::string> prepared;
    std::vector<std::pair<std::string, TargetScope>> planned;
    for (const PlannedRule& rule : rules) {
        if (shortestMaxAgeMs)
            *shortestMaxAgeMs = std::min(*shortestMaxAgeMs, rule.shortestMaxAgeMs);
        for (const std::string& signal : rule.deviceSignals) {
            const bool sensor = signal.starts_with(kSensorPrefix);
            const bool configuration = signal.starts_with(kConfigurationPrefix);
            if (!prepared.contains(signal)) {
                TargetSet candidates = configuration ? frame.targets : frame.rdmTargets;
                if (sensor) {
                    const std::int64_t number = sensorNumber(signal);
                    // A device with 3 sensors has numbers 0 to 2, so "sensor.value:3" drops it (3
                    // <= 3) and "sensor.value:2" keeps it. A device whose count is not in the
                    // frame stays a candidate.
                    std::erase_if(candidates, [&](const std::string& target) {
                        const auto count = frame.sensorCounts.find(target);
                        return count != frame.sensorCounts.end() && count->second <= number;
                    });
                }
                if (const auto unsupported = frame.unsupportedSignals.find(signal);
                    unsupported != frame.unsupportedSignals.end())
                    for (const std::string& target : unsupported->second)
                        candidates.erase(target);
                frame.signalTargets[signal] = std::move(candidates);
                frame.writes.signalTargets = true;
                prepared.insert(signal);
            }
            const bool repeated = std::any_of(planned.begin(), planned.end(), [&](const auto& entry) {
                return entry.first == signal && entry.second == rule.scope;
            });
            if (repeated)
                continue;
            planned.emplace_back(signal, rule.scope);
            // Targets come ascending, as the plan is ordered: both are walked side by side.
            auto position = plan.begin();
            for (const std::string* target :
                 resolveTargetRefs(rule.scope, frame.signalTargets.at(signal), frame.groups, frame.targets)) {
                // With A and C planned and B as target, the walk stops at C and inserts B in front
                // of it; emplace_hint returns the new entry, so the next target goes on from
                // there.
                while (position != plan.end() && position->first < *target)
                    ++position;
                if (position == plan.end() || position->first != *target)
                    position = plan.emplace_hint(position, *target, std::set<std::string>());
                position->second.insert(signal);
            }
        }
    }
    return plan;
}

void addDeviceReadings(MonitoringFrame& frame, const std::string& target, const json& entries,
                       std::int64_t observationMs, std::int64_t wallMs) {
    eachEntry(entries, [&](const json& entry) {
        const std::string& signal = entry.at("signal").get_ref<const std::string&>();
        frame.writes.signalTargets = true;
        if (entry.value("unsupported", false)) {
            frame.writes.readings = true;
            frame.unsupportedSignals[signal].insert(target);
            frame.signalTargets[signal].erase(target);
            return;
        }
        // This precedes the time checks, so the device counts as a target of the signal even when
        // its reading is too old to give a sample.
        frame.signalTargets[signal].insert(target);
        const std::int64_t sampledAt = integerMember(entry, "sampledAt");
        std::int64_t age = 0;
        // A reading from the future, or older than the service itself, gives no sample.
        if (__builtin_sub_overflow(wallMs, sampledAt, &age) || age < 0)
            return;
        age = runningAgeMs(sampledAt, wallMs, age);
        if (age > observationMs)
            return;
        const json& value = entry.at("value");
        if (signal.starts_with(kConfigurationPrefix)) {
            const json& changed = entry.at("changedAt");
            frame.writes.readings = true;
            frame.configurationChangedAt[target] = integerMember(changed, "at");
            frame.configurationSequence[target] = integerMember(changed, "sequence");
        }
        // Moves the reading from wall time to observation time: with observationMs 60000 and an
        // age of 5000 the sample is dated 55000. The check above keeps this from going below 0.
        Sample sample{std::nullopt, observationMs - age};
        if (value.is_boolean())
            sample.value = value.get<bool>();
        else if (value.is_number() && std::isfinite(value.get<double>()))
            sample.value = value.get<double>();
        else
            return;
        frame.writes.samples.insert(target);
        frame.samples[target][signal] = std::move(sample);
    });
}

DeviceReadings::DeviceReadings(AlertRepository& repository, RigProvider rigProvider, ReadingsFunction readings)
    : repository_(repository), rigProvider_(std::move(rigProvider)), readings_(std::move(readings)) {}

void DeviceReadings::clear() {
    plannedRows_.reset();
    plannedRules_.clear();
    readingsRigId_.clear();
    readingsCursor_.clear();
    readingsCache_.clear();
    lastCollectMs_.reset();
    visitCredit_ = 0;
}

// With 400 devices and a shortest age of 30000 the cycle is 7500 ms; a pass 1000 ms after the last
// owes 53.33 visits, makes 53 and carries 0.33. With 100 devices it owes 13.33, yet 32 are asked
// because of the lower bound.
std::size_t DeviceReadings::visitsThisPass(std::size_t planned, std::int64_t shortestMaxAgeMs, std::int64_t observationMs) {
    // A cached answer is replaced by the one to the next visit, and a device polls at its own pace between
    // them: every planned device is asked again within a quarter of the shortest age a rule accepts, so no
    // reading a rule uses gets stale. The elapsed time, not a pass count, sets the share of this pass.
    const std::int64_t elapsedMs =
        lastCollectMs_ && observationMs > *lastCollectMs_ ? observationMs - *lastCollectMs_ : kNominalPassMs;
    // Stored before the early return, so passes with nothing planned do not add up to a long gap
    // later.
    lastCollectMs_ = observationMs;
    if (planned == 0)
        return 0;
    // The cycle is never shorter than a nominal pass: an age of 2000 would give 500 and is raised
    // to 1000. Elapsed time is capped at one cycle, so a long pause owes at most one full round.
    const std::int64_t cycleMs = std::max<std::int64_t>(kNominalPassMs, shortestMaxAgeMs / 4);
    // Whole visits owed over the cycle; the fraction is carried so that a small rig still gets its share.
    visitCredit_ += static_cast<double>(planned) * static_cast<double>(std::min(elapsedMs, cycleMs)) /
                    static_cast<double>(cycleMs);
    const double owed = std::floor(visitCredit_);
    visitCredit_ -= owed;
    const std::size_t visits = std::max(kDevicesPerPass, static_cast<std::size_t>(owed));
    return std::min(planned, visits);
}

bool DeviceReadings::collect(const std::string& rigId, MonitoringFrame& frame, std::int64_t observationMs,
                             std::int64_t wallMs) {
    if (readingsRigId_ != rigId) {
        clear();
        readingsRigId_ = rigId;
    }
    // The rules are parsed again only when the store gave other rows.
    const std::shared_ptr<const json> rows = repository_.ruleRows(rigId);
    // Comparing pointers is enough because plannedRows_ keeps the old rows alive, so their address
    // cannot be reused. It is assigned last: if parsing throws, the next pass parses again.
    if (rows != plannedRows_) {
        plannedRules_ = plannedRules(*rows);
        plannedRows_ = rows;
    }
    std::int64_t shortestMaxAgeMs = kMaxInt;
    const ReadingsPlan plan = requestedReadings(plannedRules_, frame, &shortestMaxAgeMs);
    // Resumes after the device asked last, even if that one has left the plan, and wraps at the
    // end. With an empty plan `current` is end(), and zero visits keep it from being dereferenced.
    auto current = plan.upper_bound(readingsCursor_);
    if (current == plan.end())
        current = plan.begin();
    const std::int64_t cutoff = wallMs > kConfigurationLookbackMs ? wallMs - kConfigurationLookbackMs : 0;
    const std::size_t visits = visitsThisPass(plan.size(), shortestMaxAgeMs, observationMs);
    for (std::size_t visited = 0; visited < visits; ++visited) {
        // Tested before each device because the rig may change between asks. Returning here skips
        // the sample step at the end; an empty provider ends the pass at the first planned device.
        if (!rigProvider_ || rigProvider_() != rigId)
            return false;
        const auto& [target, names] = *current;
        try {
            json answer = json::array();
            const auto device = frame.deviceIds.find(target);
            const std::string& deviceId = device == frame.deviceIds.end() ? target : device->second;
            // Only a device that already has samples in the frame and is not known to be offline
            // is asked. For the others the answer stays empty and replaces the cached one, so old
            // device readings do not linger.
            if (const auto samples = frame.samples.find(target); samples != frame.samples.end()) {
                const auto& offline = samples->second.at("device.offline").value;
                const bool isOffline = offline && std::holds_alternative<bool>(*offline) && std::get<bool>(*offline);
                if (!isOffline && readings_)
                    answer = readings_(rigId, deviceId, names);
            }
            json entries = json::array();
            std::size_t dropped = 0;
            eachEntry(answer, [&](const json& entry) {
                if (usableReadingEntry(entry))
                    entries.push_back(entry);
                else
                    ++dropped;
            });
            // Configuration readings come from the repository, also for an offline device. Added
            // after the device's own entries, they win over one of the same name; they do not pass
            // through usableReadingEntry.
            for (const std::string& name : names)
                if (name.starts_with(kConfigurationPrefix))
                    entries.push_back({{"signal", name},
                                       {"value", false},
                                       {"sampledAt", wallMs},
                                       {"changedAt", repository_.latestConfigurationChange(rigId, deviceId, cutoff)}});
            if (dropped > 0) {
                // Cached as they are, they would end every later pass.
                NXLOG_WARNING()
                    .kv("function", "collectReadings")
                    .kv("target", target)
                    .kv("count", dropped)
                    .kv("error", "reading entries without their required members")
                    .message("Alert source could not be sampled");
            }
            readingsCache_[target] = std::move(entries);
        } catch (const std::exception& error) {
            NXLOG_WARNING()
                .kv("function", "collectReadings")
                .kv("target", target)
                .kv("error", error.what())
                .message("Alert source could not be sampled");
            readingsCache_.erase(target);
        }
        // Moved on after a failure too, so that one failing device cannot hold up the round.
        readingsCursor_ = target;
        if (++current == plan.end())
            current = plan.begin();
    }
    std::erase_if(readingsCache_, [&](const auto& entry) { return !plan.contains(entry.first); });
    // Each entry keeps its own sampledAt, so a cached reading ages from pass to pass and is not
    // renewed by being added again.
    for (const auto& [target, entries] : readingsCache_)
        addDeviceReadings(frame, target, entries, observationMs, wallMs);
    return true;
}

} // namespace ks::alerts

/*
 * Keeps a progress record for each device-write request, keyed by request id, and turns command
 * verdicts into activity entries, log lines, audit lines and published events. onQueued and
 * onStarted feed in commands, onCompleted adds the fields of one finished command, and
 * onRequestCompleted ends the record; timeoutPendingUpdates ends overdue records itself, and
 * cleanupExpired later drops ended ones. updates_ holds the records and timings_ their
 * steady-clock times under the same key, both guarded by mutex_ together with publisher_. Methods
 * change a record under the lock, copy it, and report the copy after unlocking, since publisher()
 * takes mutex_ itself. Wall times give the start, end and duration shown to readers, while steady
 * times decide timeouts and cleanup, so a clock adjustment cannot expire a request.
 */
#include "commands/PropertyUpdateTracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "catalogue/IDeviceActivityLogger.h"
#include "commands/CommandAuditLog.h"
#include "commands/IDeviceUpdateEventPublisher.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rest/UIDevice.h"

using nlohmann::json;
using ks::logging::Status;

namespace {

// Open updates are never timed out before their commands' own deadline plus this margin.
constexpr std::chrono::seconds kDeadlineMargin{5};

// Microseconds since the Unix epoch, the zero point of sys_time.
PropertyUpdateTracker::WallTime wallFromMicros(int64_t micros) {
    return PropertyUpdateTracker::WallTime(std::chrono::microseconds(micros));
}

// The tick length of steady_clock depends on the platform, hence the cast from nanoseconds. The
// result is only comparable with times counted from the same zero, so a command's steady start and
// deadline must come from the same source as steadyClock_.
PropertyUpdateTracker::SteadyTime steadyFromNanos(int64_t nanos) {
    return PropertyUpdateTracker::SteadyTime(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanos)));
}

PropertyUpdateTracker::WallTime timeSourceWall() {
    return wallFromMicros(NXSystemTimeInterface::current().getCurrentTimeInMicroseconds());
}

PropertyUpdateTracker::SteadyTime timeSourceSteady() {
    // Microseconds become the nanoseconds steadyFromNanos expects: 2,500,000 us turns into
    // 2,500,000,000 ns, which is 2.5 s.
    return steadyFromNanos(NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds() * 1000);
}

// The value a completed command reports: what the device showed, else what the check expected, else what
// the command asked for.
const json& reportedValue(const Command& command, const CommandCheckResult& result) {
    // The result is a reference into the arguments, so it must not be kept longer than the command
    // and the check result.
    if (!result.actual->is_null()) return result.actual;
    if (!result.expected->is_null()) return result.expected;
    return command.expectedValue;
}

// Counts null, {} and [] as "nothing given". Scalars such as 0, false or an empty string are real
// values and do not count, so a check that expects false is still compared.
bool isNullOrEmpty(const json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// Whether an identify value means "on".
bool identifyOn(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_unsigned()) return value.get<uint64_t>() != 0;
    if (value.is_number_integer()) return value.get<int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    // The match is exact and case-sensitive: "true" is on, while "TRUE" or "on" falls under off.
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return text == "1" || text == "2" || text == "true";
    }
    return false;
}

// Reads a numeric member as int32 without ever failing: a missing key, a value of another type or
// a non-object gives 0, and a number out of range is held at the nearest int32 limit.
int32_t numberMember(const json& value, const char* key) {
    if (!value.is_object()) return 0;
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return 0;
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // NaN passes through std::clamp unchanged, and casting it to an integer is undefined, so
        // it has to be caught first. Infinities become 0 here too, while a finite 3e10 is clamped
        // to 2147483647 and 2.9 is cut to 2.
        if (!std::isfinite(d)) return 0;
        return static_cast<int32_t>(std::clamp(d, double(std::numeric_limits<int32_t>::min()),
                                               double(std::numeric_limits<int32_t>::max())));
    }
    // Must come before the signed read: is_number_integer is also true for unsigned values, and
    // one above the int64 range would turn negative there. 18446744073709551615 gives 2147483647
    // here instead of -1.
    if (it->is_number_unsigned()) {
        return static_cast<int32_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int32_t>::max()));
    }
    return static_cast<int32_t>(std::clamp<int64_t>(it->get<int64_t>(), std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Gives an empty string when the value is no object or has no text under "filename", so the upload
// entries can be logged without a name.
std::string filenameMember(const json& value) {
    if (value.is_object()) {
        auto it = value.find("filename");
        if (it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// The audit log has its own words, which differ from those of updateResultToString: "succeeded"
// rather than "success", "partial" rather than "partial_success".
const char* auditResult(UpdateResult result) {
    switch (result) {
    case UpdateResult::Success: return "succeeded";
    case UpdateResult::PartialSuccess: return "partial";
    case UpdateResult::Timeout: return "timeout";
    default: return "failed";
    }
}

}  // namespace

const char* updateResultToString(UpdateResult result) noexcept {
    switch (result) {
    case UpdateResult::Success: return "success";
    case UpdateResult::PartialSuccess: return "partial_success";
    case UpdateResult::Timeout: return "timeout";
    default: return "failure";
    }
}

// Runs on the application's time source. The other constructor takes both clocks from its caller,
// who must keep the steady one on the same time line as the steady times stored in commands.
PropertyUpdateTracker::PropertyUpdateTracker(IDeviceRegistry& deviceRegistry, IDeviceActivityLogger& activityLogger)
    : PropertyUpdateTracker(deviceRegistry, activityLogger, timeSourceWall, timeSourceSteady) {}

PropertyUpdateTracker::PropertyUpdateTracker(IDeviceRegistry& /*deviceRegistry*/, IDeviceActivityLogger& activityLogger,
                                             WallClock wallClock, SteadyClock steadyClock)
    : activityLogger_(activityLogger),
      wallClock_(std::move(wallClock)),
      steadyClock_(std::move(steadyClock)) {}

PropertyUpdateTracker::~PropertyUpdateTracker() = default;

// Both preset loads share one code, and a property without a case, RdmResetDevice among them, gets
// the general property_change code. The results are string literals, so the pointer stays valid.
const char* PropertyUpdateTracker::activityCodeForProperty(DevicePropertyType property) noexcept {
    switch (property) {
    case DevicePropertyType::Identify: return "api.device.identify";
    case DevicePropertyType::KaldorReboot: return "api.device.reboot";
    case DevicePropertyType::KaldorFactoryReset: return "api.device.factory_reset";
    case DevicePropertyType::KaldorRunCue: return "api.device.cue_run";
    case DevicePropertyType::KaldorLoadUserPreset:
    case DevicePropertyType::KaldorLoadFactoryPreset: return "api.device.preset_load";
    case DevicePropertyType::KaldorFirmwareUpdate: return "api.device.firmware_update";
    case DevicePropertyType::KaldorWebInterfaceUpdate: return "api.device.kaldor_web_upload";
    default: return "api.device.property_change";
    }
}

// The opening words of a failure title: logFailedAction and timeoutPendingUpdates append " failed"
// or " timed out", giving "Reboot timed out". A new label must read well in front of both.
const char* PropertyUpdateTracker::actionLabelForProperty(DevicePropertyType property) noexcept {
    switch (property) {
    case DevicePropertyType::Identify: return "Identify";
    case DevicePropertyType::RdmResetDevice: return "RDM reset";
    case DevicePropertyType::KaldorReboot: return "Reboot";
    case DevicePropertyType::KaldorFactoryReset: return "Factory reset";
    case DevicePropertyType::KaldorRunCue: return "Cue";
    case DevicePropertyType::KaldorLoadUserPreset: return "User preset";
    case DevicePropertyType::KaldorLoadFactoryPreset: return "Factory preset";
    case DevicePropertyType::KaldorFirmwareUpdate: return "Firmware update";
    case DevicePropertyType::KaldorWebInterfaceUpdate: return "Web interface update";
    default: return "Property update";
    }
}

// A property listed here ignores the default in both directions: with a default of 30 s, Identify
// still ends after 15 s and a firmware upload may run for 420 s. timeoutPendingUpdates can extend
// the limit by the command's own deadline.
std::chrono::seconds PropertyUpdateTracker::timeLimitForProperty(DevicePropertyType property,
                                                                 std::chrono::seconds defaultLimit) {
    switch (property) {
    case DevicePropertyType::IpConfig:
    case DevicePropertyType::IpMode: return std::chrono::seconds(20);
    case DevicePropertyType::Identify: return std::chrono::seconds(15);
    case DevicePropertyType::KaldorFirmwareUpdate:
    case DevicePropertyType::KaldorWebInterfaceUpdate: return std::chrono::seconds(420);
    default: return defaultLimit;
    }
}

// Walks the expected value and appends one verdict per leaf, named by its path. Expected
// {"a":{"b":[1,2]}} against actual {"a":{"b":[1,3]}} gives "a.b[0]" Success and "a.b[1]" Failure.
// Members found only in the actual value are ignored, because the walk follows the expected keys.
void PropertyUpdateTracker::collectFields(const json& expected, const json& actual, const std::string& path,
                                          std::vector<FieldUpdate>& fields) {
    // A null in the expected value asks for nothing, so it yields no verdict.
    if (expected.is_null()) return;
    if (expected.is_array()) {
        // Elements are compared by position, which needs equal lengths. Otherwise the whole array
        // becomes a single Failure under its own path: expected [1,2] against [1] at "ports" gives
        // just "ports".
        if (actual.is_array() && actual.size() == expected.size()) {
            for (size_t i = 0; i < expected.size(); ++i) {
                collectFields(expected[i], actual[i], path + "[" + std::to_string(i) + "]", fields);
            }
        } else if (!path.empty()) {
            fields.push_back({path, UpdateResult::Failure, {}});
        }
        return;
    }
    if (expected.is_object()) {
        if (actual.is_object()) {
            for (auto it = expected.begin(); it != expected.end(); ++it) {
                const std::string child = path.empty() ? it.key() : path + "." + it.key();
                auto found = actual.find(it.key());
                if (found != actual.end()) {
                    collectFields(it.value(), *found, child, fields);
                } else {
                    // A member the device did not report counts as not applied.
                    fields.push_back({child, UpdateResult::Failure, {}});
                }
            }
        } else if (!path.empty()) {
            // At the root the path is empty and there is no name to report under, so a mismatch of
            // kind there adds no field. A failed command whose actual value is null therefore
            // brings no fields when an object was expected.
            fields.push_back({path, UpdateResult::Failure, {}});
        }
        return;
    }
    // A scalar at the root has no path either; onCompleted handles that case itself and names the
    // field after the property. The comparison is the JSON library's, in which 1 equals 1.0.
    if (!path.empty()) {
        fields.push_back({path, expected == actual ? UpdateResult::Success : UpdateResult::Failure, {}});
    }
}

// A steady start of 0 means the command carries none, and the current time is taken instead.
PropertyUpdateTracker::SteadyTime PropertyUpdateTracker::commandSteadyStart(const Command& command) const {
    return command.startedAtSteady != 0 ? steadyFromNanos(command.startedAtSteady) : steadyClock_();
}

// Hands out a shared_ptr copy, so the publisher stays alive through a call even if
// setEventPublisher replaces it meanwhile. It locks mutex_, so callers must have released the lock
// before.
std::shared_ptr<IDeviceUpdateEventPublisher> PropertyUpdateTracker::publisher() const {
    std::lock_guard lock(mutex_);
    return publisher_;
}

void PropertyUpdateTracker::setEventPublisher(std::shared_ptr<IDeviceUpdateEventPublisher> publisher) {
    std::lock_guard lock(mutex_);
    publisher_ = std::move(publisher);
}

bool PropertyUpdateTracker::hasUpdates() const {
    std::lock_guard lock(mutex_);
    return !updates_.empty();
}

// Called for each command of a request. The first one creates the record and supplies its command
// id, device and property; later ones can move the start earlier or the deadline later, and
// publish nothing.
void PropertyUpdateTracker::onStarted(const Command& command) {
    PropertyUpdateState copy;
    bool fresh = false;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = updates_.try_emplace(command.requestId);
        PropertyUpdateState& state = it->second;
        // onQueued may have made this entry already, with a deadline but no start, so the start is
        // set below and the deadline is kept.
        UpdateTiming& timing = timings_[command.requestId];
        const WallTime wallStart = wallFromMicros(command.startedAt);
        if (inserted) {
            fresh = true;
            state.requestId = command.requestId;
            state.commandId = command.commandId;
            state.deviceId = command.deviceId;
            state.property = command.propertyType;
            state.event = activityCodeForProperty(command.propertyType);
            state.phase = "started";
            state.startedAt = wallStart;
            timing.startedAt = commandSteadyStart(command);
        } else if (wallStart < state.startedAt) {
            // Commands may be reported out of order, and the record keeps the earliest start. Wall
            // and steady start move together so that the shown start and the timeout refer to the
            // same command.
            state.startedAt = wallStart;
            timing.startedAt = commandSteadyStart(command);
        }
        if (command.deadlineSteady != 0) {
            const SteadyTime deadline = steadyFromNanos(command.deadlineSteady);
            // The latest deadline of the request's commands wins: with deadlines at 10 s and 60 s,
            // the request is held open for the one at 60 s.
            if (!timing.latestDeadline || *timing.latestDeadline < deadline) timing.latestDeadline = deadline;
        }
        if (fresh) copy = state;
    }
    // The copy was taken under the lock, so the event shows the record as it was created, whatever
    // other threads do to it since.
    if (fresh) {
        if (auto target = publisher()) target->publishStarted(copy);
    }
}

// Notes the deadline of a command that has not started yet, so that a request whose first command
// is already running is not timed out while another waits. No record is made here; a deadline of 0
// means there is none.
void PropertyUpdateTracker::onQueued(const Command& command) {
    if (command.deadlineSteady == 0) return;
    std::lock_guard lock(mutex_);
    UpdateTiming& timing = timings_[command.requestId];
    const SteadyTime deadline = steadyFromNanos(command.deadlineSteady);
    if (!timing.latestDeadline || *timing.latestDeadline < deadline) timing.latestDeadline = deadline;
}

// Adds one command's field verdicts to the open record and logs the command. The request stays
// open, since another of its commands may still be running; onRequestCompleted ends it.
void PropertyUpdateTracker::onCompleted(const Command& command, const CommandCheckResult& result) {
    if (result.status == CommandCheckStatus::KeepWaiting) return;
    // A check that names no expectation of its own is measured against what the command asked for.
    const json& expected = isNullOrEmpty(result.expected) ? command.expectedValue : result.expected;
    std::vector<FieldUpdate> newFields;
    if (expected.is_object() || expected.is_array()) {
        collectFields(expected, result.actual, {}, newFields);
    } else if (!expected.is_null()) {
        std::string name = devicePropertyTypeToString(command.propertyType);
        if (name.empty()) name = "value";
        // A single value has no member path, so it is reported under the property's text name.
        newFields.push_back({std::move(name), expected == result.actual ? UpdateResult::Success : UpdateResult::Failure, {}});
    }
    // A partial success says why the rest was not applied: the fields that were not carry that reason.
    if (result.status == CommandCheckStatus::PartialSuccess && !result.message.empty())
        for (FieldUpdate& field : newFields)
            if (field.result == UpdateResult::Failure && field.message.empty()) field.message = result.message;
    {
        std::lock_guard lock(mutex_);
        auto it = updates_.find(command.requestId);
        // Without a record nothing is logged either: a command must have passed through onStarted
        // first.
        if (it == updates_.end()) return;
        PropertyUpdateState& state = it->second;
        // A record that has already ended, for instance by timeoutPendingUpdates, keeps its
        // verdict and fields unchanged. The late command is still logged below.
        if (!state.isCompleted()) {
            state.fields.insert(state.fields.end(), std::make_move_iterator(newFields.begin()),
                                std::make_move_iterator(newFields.end()));
            const bool failed =
                result.status == CommandCheckStatus::Failure || result.status == CommandCheckStatus::Timeout;
            // Fills an empty message only, so a later failure does not replace the reason given by
            // an earlier one.
            if (state.message.empty() && failed && !result.message.empty()) state.message = result.message;
        }
    }
    // Runs after the lock is released, so the activity logger is not called while mutex_ is held.
    logActivity(command, result);
}

// Ends the record with the verdict of the whole request, then writes the audit line and publishes
// the event. The isCompleted test under the lock makes this happen once: a repeated call, or one
// after a timeout, leaves a warning and nothing else.
void PropertyUpdateTracker::onRequestCompleted(const RequestCompletionResult& result) {
    PropertyUpdateState copy;
    {
        std::lock_guard lock(mutex_);
        auto it = updates_.find(result.requestId);
        if (it == updates_.end() || it->second.isCompleted()) {
            const bool found = it != updates_.end();
            NXLOG_WARNING()
                .event("api.device.property_change")
                .requestId(result.requestId)
                .kv("found", found)
                .message("onRequestCompleted: requestId not found or already completed");
            return;
        }
        PropertyUpdateState& state = it->second;
        switch (result.status) {
        case RequestCompletionResult::Succeeded: state.result = UpdateResult::Success; break;
        case RequestCompletionResult::PartiallySucceeded: state.result = UpdateResult::PartialSuccess; break;
        case RequestCompletionResult::Failed: state.result = UpdateResult::Failure; break;
        case RequestCompletionResult::TimedOut: state.result = UpdateResult::Timeout; break;
        // Any other status leaves the result at Failure, the value a record starts with.
        default: break;
        }
        // The request's own message comes first, then the one already in the record, such as a
        // command's failure reason, and the stock text last.
        if (!result.message.empty()) {
            state.message = result.message;
        } else if (state.message.empty()) {
            state.message = "Request completed";
        }
        state.phase = "completed";
        state.completedAt = wallClock_();
        // The steady twin of completedAt. cleanupExpired measures age from it and skips a record
        // without it, so both must be set together.
        timings_[result.requestId].completedAt = steadyClock_();
        copy = state;
    }
    writeAuditLine(copy);
    if (auto target = publisher()) target->publishCompleted(copy);
}

void PropertyUpdateTracker::writeAuditLine(const PropertyUpdateState& state) {
    // The audit log is optional, and only an ended record can give a line, because the time stamp
    // and the duration need completedAt.
    if (auditLog == nullptr || !state.completedAt) return;
    CommandAuditLog::Entry entry;
    entry.ts = formatUtcSeconds(*state.completedAt);
    entry.event = state.event.empty() ? std::string("api.device.") + devicePropertyTypeToString(state.property)
                                      : state.event;
    entry.result = auditResult(state.result);
    entry.requestId = state.requestId;
    entry.commandId = state.commandId;
    entry.deviceId = state.deviceId;
    entry.property = devicePropertyTypeToString(state.property);
    entry.errorMessage = state.message;
    // Wall time from the earliest command start to the end, cut to whole milliseconds: 1,234,900
    // us is written as 1234.
    entry.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(*state.completedAt - state.startedAt).count();
    auditLog->write(entry);
}

// Replaces phase and message of an open record and publishes it. Unknown and ended requests are
// ignored, so a late report cannot overwrite the "completed" phase.
void PropertyUpdateTracker::publishProgress(const std::string& requestId, const std::string& phase,
                                            const std::string& message) {
    PropertyUpdateState copy;
    {
        std::lock_guard lock(mutex_);
        auto it = updates_.find(requestId);
        if (it == updates_.end() || it->second.isCompleted()) return;
        it->second.phase = phase;
        it->second.message = message;
        copy = it->second;
    }
    if (auto target = publisher()) target->publishProgress(copy);
}

// The caller must hold mutex_, since nothing is locked here. Message and fields are replaced, not
// added to: the empty list from timeoutPendingUpdates drops what earlier commands had collected.
// An ended record is left alone.
void PropertyUpdateTracker::completeUpdate(const std::string& requestId, UpdateResult result,
                                           const std::string& message, std::vector<FieldUpdate> fields) {
    auto it = updates_.find(requestId);
    if (it == updates_.end() || it->second.isCompleted()) return;
    PropertyUpdateState& state = it->second;
    state.phase = "completed";
    state.result = result;
    state.message = message;
    state.fields = std::move(fields);
    state.completedAt = wallClock_();
    timings_[requestId].completedAt = steadyClock_();
}

// Ends open records that have outlived both their property's limit and their commands' latest
// deadline. Records are changed in one locked section and reported from copies afterwards.
void PropertyUpdateTracker::timeoutPendingUpdates(int defaultTimeoutSeconds) {
    std::vector<PropertyUpdateState> timedOut;
    {
        std::lock_guard lock(mutex_);
        const SteadyTime now = steadyClock_();
        std::vector<std::string> expired;
        for (const auto& [requestId, state] : updates_) {
            if (state.isCompleted()) continue;
            const auto limit = timeLimitForProperty(state.property, std::chrono::seconds(defaultTimeoutSeconds));
            auto timing = timings_.find(requestId);
            const SteadyTime start = timing != timings_.end() ? timing->second.startedAt : now;
            // Passing the limit is necessary but not sufficient. With a limit of 30 s and a
            // command deadline 60 s after the start, the record is overdue at 30 s but is held
            // open until 65 s, the deadline plus the margin.
            if (now - start < limit) continue;
            // A command with a longer timeout of its own (a 60 s Sig-Net SET) decides first.
            if (timing != timings_.end() && timing->second.latestDeadline &&
                now < *timing->second.latestDeadline + kDeadlineMargin) {
                continue;
            }
            expired.push_back(requestId);
        }
        for (const auto& requestId : expired) {
            completeUpdate(requestId, UpdateResult::Timeout, "Update timed out", {});
            // Copied while the lock is still held, as cleanupExpired on another thread could erase
            // the record once it is released.
            timedOut.push_back(updates_.at(requestId));
        }
    }
    if (timedOut.empty()) return;
    for (const PropertyUpdateState& state : timedOut) {
        activityLogger_.log(UserActionFailedEvent{state.deviceId, state.property,
                                                  std::string(actionLabelForProperty(state.property)) + " timed out",
                                                  state.message, state.requestId, "timeout"});
        // Its only line: the request's later verdict finds it completed.
        writeAuditLine(state);
        if (auto target = publisher()) target->publishCompleted(state);
    }
}

// Forgets ended records that have been kept for ageSeconds or longer; open ones stay however old
// they are. An age of 0 drops every ended record that has a steady end time.
void PropertyUpdateTracker::cleanupExpired(int ageSeconds) {
    std::lock_guard lock(mutex_);
    const SteadyTime now = steadyClock_();
    std::vector<std::string> expired;
    for (const auto& [requestId, state] : updates_) {
        if (!state.isCompleted()) continue;
        auto timing = timings_.find(requestId);
        if (timing == timings_.end() || !timing->second.completedAt) continue;
        if (now - *timing->second.completedAt >= std::chrono::seconds(ageSeconds)) expired.push_back(requestId);
    }
    // Erased in a second pass, because erasing the current element inside the loop above would
    // invalidate its iterator. Both maps lose the key together.
    for (const auto& requestId : expired) {
        updates_.erase(requestId);
        timings_.erase(requestId);
    }
}

// Returns copies, open and ended alike, which stay valid after a cleanup. The device is that of
// the request's first command, so a request is found under that device alone.
std::vector<PropertyUpdateState> PropertyUpdateTracker::getUpdatesForDevice(const std::string& deviceId) const {
    std::lock_guard lock(mutex_);
    std::vector<PropertyUpdateState> out;
    for (const auto& [requestId, state] : updates_) {
        if (state.deviceId == deviceId) out.push_back(state);
    }
    return out;
}

std::vector<std::string> PropertyUpdateTracker::getDevicesWithOpenUpdates() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [requestId, state] : updates_) {
        // A device with several open requests is listed once; the search over the result so far
        // removes the duplicates.
        if (!state.isCompleted() && std::find(out.begin(), out.end(), state.deviceId) == out.end())
            out.push_back(state.deviceId);
    }
    return out;
}

std::vector<PropertyUpdateState> PropertyUpdateTracker::getCompletedUpdates() const {
    std::lock_guard lock(mutex_);
    std::vector<PropertyUpdateState> out;
    for (const auto& [requestId, state] : updates_) {
        if (state.isCompleted()) out.push_back(state);
    }
    return out;
}

// Writes the activity entry for a command that did not succeed. The title comes from the
// property's label, and a check without a message gets a stock text, so the entry is not left
// without a reason.
void PropertyUpdateTracker::logFailedAction(const Command& command, const CommandCheckResult& result) {
    const bool timeout = result.status == CommandCheckStatus::Timeout;
    std::string message = result.message;
    if (message.empty()) message = timeout ? "Update timed out" : "Update failed";
    activityLogger_.log(UserActionFailedEvent{
        command.deviceId, command.propertyType,
        std::string(actionLabelForProperty(command.propertyType)) + (timeout ? " timed out" : " failed"),
        std::move(message), command.requestId, timeout ? "timeout" : "failure"});
}

// Writes one finished command to the activity log and the application log. Properties with a case
// of their own in the first switch log a specific event and return; the rest go on to the second
// switch and its general property entry. onCompleted calls it without mutex_ held.
void PropertyUpdateTracker::logActivity(const Command& command, const CommandCheckResult& result) {
    const char* code = activityCodeForProperty(command.propertyType);
    NXLogging::LogContext context;
    context.requestId = command.requestId;
    context.deviceId = command.deviceId;
    context.event = code;
    NXLogging::ScopedContext scope(context);

    // A partial success counts as success here, so it leaves no failed-action entry.
    const bool success =
        result.status == CommandCheckStatus::Success || result.status == CommandCheckStatus::PartialSuccess;
    if (!success) logFailedAction(command, result);
    const std::string& deviceId = command.deviceId;
    const std::string& requestId = command.requestId;

    switch (command.propertyType) {
    case DevicePropertyType::Identify: {
        if (success) {
            const bool on = identifyOn(reportedValue(command, result));
            activityLogger_.log(IdentificationChangedEvent{deviceId, on, requestId});
            NXLOG_INFO().event(code).status(Status::succeeded).kv("target", on ? "on" : "off").message("Identify updated");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).errorMessage(result.message).message("Identify update failed");
        }
        return;
    }
    case DevicePropertyType::RdmResetDevice:
        if (success) {
            activityLogger_.log(DeviceRdmResetEvent{deviceId, requestId});
            NXLOG_INFO().event(code).status(Status::succeeded).message("RDM device reset");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).errorMessage(result.message).message("RDM reset failed");
        }
        return;
    case DevicePropertyType::KaldorReboot:
        if (success) {
            activityLogger_.log(DeviceRebootedEvent{deviceId, requestId});
            NXLOG_INFO().event(code).status(Status::succeeded).message("Device rebooted");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).errorMessage(result.message).message("Reboot failed");
        }
        return;
    case DevicePropertyType::KaldorFactoryReset:
        if (success) {
            activityLogger_.log(DeviceFactoryResetEvent{deviceId, requestId});
            NXLOG_INFO().event(code).status(Status::succeeded).message("Device factory reset");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).errorMessage(result.message).message("Factory reset failed");
        }
        return;
    case DevicePropertyType::KaldorRunCue: {
        // Taken from what the command asked for, not from the check result, so the number is known
        // for a failed run too. It is 0 when the command names no cue.
        const int32_t cue = numberMember(command.expectedValue, "cueNumber");
        if (success) {
            activityLogger_.log(CueRunEvent{deviceId, cue, requestId});
            NXLOG_INFO().event(code).status(Status::succeeded).kv("cueNumber", cue).message("Cue run succeeded");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).kv("cueNumber", cue).errorMessage(result.message).message("Cue run failed");
        }
        return;
    }
    case DevicePropertyType::KaldorLoadUserPreset: {
        const int32_t preset = numberMember(command.expectedValue, "presetNumber");
        if (success) {
            activityLogger_.log(UserPresetLoadedEvent{deviceId, preset, requestId});
            NXLOG_INFO().event(code).status(Status::succeeded).kv("presetNumber", preset).message("User preset loaded");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).kv("presetNumber", preset).errorMessage(result.message).message("User preset load failed");
        }
        return;
    }
    case DevicePropertyType::KaldorLoadFactoryPreset: {
        const int32_t preset = numberMember(command.expectedValue, "presetIndex");
        if (success) {
            activityLogger_.log(FactoryPresetLoadedEvent{deviceId, preset, requestId});
            NXLOG_INFO().event(code).status(Status::succeeded).kv("presetIndex", preset).message("Factory preset loaded");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).kv("presetIndex", preset).errorMessage(result.message).message("Factory preset load failed");
        }
        return;
    }
    case DevicePropertyType::KaldorFirmwareUpdate:
    case DevicePropertyType::KaldorWebInterfaceUpdate: {
        const bool firmware = command.propertyType == DevicePropertyType::KaldorFirmwareUpdate;
        const std::string filename = filenameMember(command.expectedValue);
        if (success) {
            if (firmware) {
                activityLogger_.log(FirmwareUpdatedEvent{deviceId, filename, requestId});
            } else {
                activityLogger_.log(WebInterfaceUpdatedEvent{deviceId, filename, requestId});
            }
            NXLOG_INFO().event(code).status(Status::succeeded).kv("filename", filename).message(
                firmware ? "Firmware updated" : "Web interface updated");
        } else {
            NXLOG_ERROR().event(code).status(Status::failed).kv("filename", filename).errorMessage(result.message).message(
                firmware ? "Firmware update failed" : "Web interface update failed");
        }
        return;
    }
    // Only properties without a case above get past this switch.
    default:
        break;
    }

    switch (result.status) {
    case CommandCheckStatus::Success:
    case CommandCheckStatus::PartialSuccess: {
        // The previous value found by the check is preferred over the one recorded when the
        // command was made. The new value is what the device showed, if it showed anything.
        activityLogger_.log(PropertyChangedEvent{deviceId, command.propertyType,
                                                 result.previous ? *result.previous : command.previousValue,
                                                 reportedValue(command, result), requestId});
        if (result.status == CommandCheckStatus::Success) {
            NXLOG_INFO().event(code).status(Status::succeeded).message("Property updated");
        } else {
            NXLOG_WARNING().event(code).status(Status::fallback).errorMessage(result.message).message("Property partially updated");
        }
        return;
    }
    // From here on only the log line is written, as logFailedAction has already made the activity
    // entry.
    case CommandCheckStatus::Failure:
        NXLOG_ERROR().event(code).status(Status::failed).errorMessage(result.message).message("Property update failed");
        return;
    // Stands for a timeout: onCompleted returns early on KeepWaiting, so that status does not
    // arrive here.
    default:
        NXLOG_WARNING().event(code).status(Status::timeout).message("Property update timed out");
        return;
    }
}

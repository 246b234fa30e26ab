#include "db/SensorHistorySampler.h"

#include "db/SensorHistoryRepository.h"
#include "foundation/NXLogging.h"
#include "foundation/SessionContext.h"

namespace {

bool sameValue(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a || *a == *b; // NaN equals nothing
}

} // namespace

std::size_t SensorHistorySampler::KeyHash::operator()(KeyView key) const noexcept {
    const auto sensor = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.sensorId));
    return std::hash<std::string_view>{}(key.deviceId) ^ static_cast<std::size_t>(sensor * 2);
}

SensorHistorySampler::SensorHistorySampler(ISensorHistoryRepository& repository, std::chrono::milliseconds interval,
                                           std::function<std::string()> activeRigId)
    : repository_(repository), interval_(interval), activeRigId_(std::move(activeRigId)) {
    if (!activeRigId_) {
        activeRigId_ = [] {
            SessionContext* session = SessionContext::instanceIfCreated();
            return session != nullptr ? session->rigId() : std::string();
        };
    }
    states_.max_load_factor(1.0F);
}

SensorHistorySampler::~SensorHistorySampler() = default;

std::size_t SensorHistorySampler::trackedSensors() const {
    std::lock_guard lock(mutex_);
    return states_.size();
}

void SensorHistorySampler::observe(std::string_view deviceId, std::int32_t sensorId, std::optional<double> value,
                                   std::optional<std::int32_t> rawValue, WallTime when) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(KeyView{deviceId, sensorId});
    if (it == states_.end()) {
        if (states_.size() >= kMaxTrackedSensors) {
            if (!fullWarned_) {
                fullWarned_ = true;
                NXLOG_WARNING()
                    .kv("limit", kMaxTrackedSensors)
                    .deviceId(std::string(deviceId))
                    .message("SensorHistorySampler tracks no more sensors; readings of further sensors are dropped");
            }
            return;
        }
        // The first reading starts both the debounce and the wait for the first row.
        PendingState fresh{value, rawValue, when, false, when};
        states_.emplace(Key{std::string(deviceId), sensorId}, fresh);
        return;
    }
    PendingState& state = it->second;
    // A wall clock set back must not hold the sensor's rows back until it catches up again.
    if (when < state.startedAt) {
        state.startedAt = when;
    }
    if (when < state.lastRowAt) {
        state.lastRowAt = when;
    }

    if (!sameValue(value, state.lastValue) || rawValue != state.lastRawValue) {
        state.lastValue = value;
        state.lastRawValue = rawValue;
        state.startedAt = when;
        state.written = false;
        if (when - state.lastRowAt >= interval_) {
            write(deviceId, sensorId, state, when);
        }
        return;
    }
    if (!state.written && when - state.startedAt >= interval_) {
        write(deviceId, sensorId, state, when);
    }
}

void SensorHistorySampler::write(std::string_view deviceId, std::int32_t sensorId, PendingState& state,
                                 WallTime when) {
    SensorSample sample;
    sample.deviceId = std::string(deviceId);
    sample.sensorId = sensorId;
    sample.ts = when.time_since_epoch().count() / 1000;
    sample.value = state.lastValue;
    sample.rawValue = state.lastRawValue;
    repository_.insert(activeRigId_(), sample);
    // Written whatever insert answered: a failed write or one without an open rig is not retried.
    state.written = true;
    state.lastRowAt = when;
}

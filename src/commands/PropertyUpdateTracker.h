#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/Command.h"
#include "commands/IPropertyUpdateTracker.h"

class IDeviceRegistry;
class IDeviceActivityLogger;
class IDeviceUpdateEventPublisher;
class CommandAuditLog;

// Follows every device-write request from its first started command to its end: one progress record
// per request id, field results merged from each finished command, activity entries and log events per
// finished command, one audit line per finished request, and "started" / progress / "completed"
// snapshots to the event publisher. The command coordinator's first observer.
//
// Threads: observer calls come from the tick thread and the HTTP/WebSocket threads (with the tick lock
// and the coordinator's lock held); the device controller times out and cleans up on its tick; services
// read. One mutex guards the maps and the publisher pointer; the publisher, the activity logger and the
// audit log are called outside it, with copies.
class PropertyUpdateTracker final : public IPropertyUpdateTracker, public ICommandObserver {
public:
    using WallTime = std::chrono::sys_time<std::chrono::microseconds>;
    using SteadyTime = std::chrono::steady_clock::time_point;
    using WallClock = std::function<WallTime()>;
    using SteadyClock = std::function<SteadyTime()>;

    // The steady-clock times of one request (same key as the record).
    struct UpdateTiming {
        SteadyTime startedAt{};
        std::optional<SteadyTime> completedAt;
        // The latest deadline of the request's commands; the update is never timed out before it + 5 s.
        std::optional<SteadyTime> latestDeadline;
    };

    // Clocks from the process time source (NXSystemTimeInterface::current(): wall clock, monotonic).
    PropertyUpdateTracker(IDeviceRegistry& deviceRegistry, IDeviceActivityLogger& activityLogger);
    PropertyUpdateTracker(IDeviceRegistry& deviceRegistry, IDeviceActivityLogger& activityLogger, WallClock wallClock,
                          SteadyClock steadyClock);
    ~PropertyUpdateTracker() override;

    // IPropertyUpdateTracker
    std::vector<PropertyUpdateState> getUpdatesForDevice(const std::string& deviceId) const override;
    std::vector<PropertyUpdateState> getCompletedUpdates() const override;
    std::vector<std::string> getDevicesWithOpenUpdates() const override;
    void publishProgress(const std::string& requestId, const std::string& phase, const std::string& message) override;
    void timeoutPendingUpdates(int defaultTimeoutSeconds) override;
    bool hasUpdates() const override;
    void cleanupExpired(int ageSeconds) override;

    // ICommandObserver
    void onStarted(const Command& command) override;
    // A queued command's wait deadline holds its update's timeout back, as a started one's deadline does.
    void onQueued(const Command& command) override;
    void onCompleted(const Command& command, const CommandCheckResult& result) override;
    void onRequestCompleted(const RequestCompletionResult& result) override;

    void setEventPublisher(std::shared_ptr<IDeviceUpdateEventPublisher> publisher);

    // Not owned; null: no audit lines. Set before the first command runs.
    CommandAuditLog* auditLog = nullptr;

    // The activity code of a property ("api.device.identify", ..., "api.device.property_change").
    static const char* activityCodeForProperty(DevicePropertyType property) noexcept;
    // "Identify", "RDM reset", ..., "Property update".
    static const char* actionLabelForProperty(DevicePropertyType property) noexcept;
    // The limit of an open update of that property, given the caller's default: 15 s identify, 20 s IP,
    // 420 s gateway uploads, else the caller's; an update never ends before its commands' own deadline + 5 s.
    static std::chrono::seconds timeLimitForProperty(DevicePropertyType property, std::chrono::seconds defaultLimit);
    // The field results of an expected value against the actual one (paths "a.b", "a[0]").
    static void collectFields(const nlohmann::json& expected, const nlohmann::json& actual, const std::string& path,
                              std::vector<FieldUpdate>& fields);

private:
    // Ends one record; the caller holds mutex_.
    void completeUpdate(const std::string& requestId, UpdateResult result, const std::string& message,
                        std::vector<FieldUpdate> fields);
    SteadyTime commandSteadyStart(const Command& command) const;
    void logActivity(const Command& command, const CommandCheckResult& result);
    void logFailedAction(const Command& command, const CommandCheckResult& result);
    // The request's one line in the audit log.
    void writeAuditLine(const PropertyUpdateState& state);
    std::shared_ptr<IDeviceUpdateEventPublisher> publisher() const;

    IDeviceActivityLogger& activityLogger_;
    WallClock wallClock_;
    SteadyClock steadyClock_;
    // Guards the two maps and the publisher pointer; taken under the tick lock and the coordinator's mutex
    // (the observer calls), so it never blocks and never calls out while held: the publisher, the
    // activity logger and the audit log get copies once it is released.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, PropertyUpdateState> updates_;
    std::unordered_map<std::string, UpdateTiming> timings_;
    std::shared_ptr<IDeviceUpdateEventPublisher> publisher_;
};

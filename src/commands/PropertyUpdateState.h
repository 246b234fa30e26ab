#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devicemodel/DevicePropertyType.h"

// The verdict of a device-write request or of one of its fields ("success", "partial_success",
// "failure", "timeout" on the wire).
enum class UpdateResult : uint32_t {
    Success = 0,
    PartialSuccess = 1,
    Failure = 2,  // also the value of an update that has not ended yet
    Timeout = 3,
};

// "success", "partial_success", "failure", "timeout"; "failure" for any other value.
const char* updateResultToString(UpdateResult result) noexcept;

// One field of a request with its own verdict.
struct FieldUpdate {
    std::string name;  // the property's text name, or the field's path in the expected value ("a.b[2]")
    UpdateResult result = UpdateResult::Failure;
    std::string message;

    bool operator==(const FieldUpdate&) const = default;
};

// The progress record of one device-write request, handed out by value.
struct PropertyUpdateState {
    using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

    std::string requestId;
    std::string commandId;  // of the first command seen
    std::string deviceId;   // of the first command
    DevicePropertyType property = DevicePropertyType::Identify;
    std::string event;      // activity code ("api.device.identify", "api.device.property_change", ...)
    std::string phase;      // "started", then anything publishProgress sets ("accepted"), "completed"
    UpdateResult result = UpdateResult::Failure;
    std::vector<FieldUpdate> fields;
    std::string message;
    WallTime startedAt{};
    std::optional<WallTime> completedAt;  // set exactly when the update has ended

    bool isCompleted() const { return completedAt.has_value(); }
};

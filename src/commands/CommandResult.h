#pragma once
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "devicemodel/DeviceErrors.h"

// The result of a device operation without the rest of the command model (no JSON), for headers that
// only pass results on: the device controller's interface, the services.

// The text form of a unified device id, and a request id.
using UuidStr = std::string;
using RequestId = std::string;
using OptionalRequestId = std::optional<RequestId>;

// The result of every submission and runner operation: the request id (or a partial success carrying
// it), or why it was refused.
using CommandSuccess = std::variant<RequestId, PartialSuccess>;
using CommandResult = std::expected<CommandSuccess, CommandError>;

// The request id of a successful result.
const RequestId& commandResultRequestId(const CommandSuccess& success);

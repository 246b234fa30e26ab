#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

// A refusal of the rig service: a machine-readable code ("invalid_rig", "invalid_universe",
// "runtime_busy", "rig_not_found", "rig_name_conflict", "rig_request_failed"), the message (what()) and
// the HTTP status the rig routes answer with.
class RigApiError : public std::runtime_error {
public:
    RigApiError(std::string code, const std::string& message, std::int32_t status)
        : std::runtime_error(message), code(std::move(code)), status(status) {}

    std::string code;
    std::int32_t status;
};

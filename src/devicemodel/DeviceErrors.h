#pragma once
#include <cstdint>
#include <string>
#include <variant>

// The error records every transport and device operation returns (as the error side of
// std::expected): one 32-bit kind each, with a fixed message per kind. A kind outside its table is kept
// as it is and has the record's "Unknown … error" message.

struct DeviceError {
    enum Kind : uint32_t {
        Unsupported = 0,
        DeviceNotFound = 1,
        InvalidPort = 2,
        PortNotFound = 3,
        InvalidParameter = 4,
        RequestPending = 5,
        ScheduleFailed = 6,
        UpdateInProgress = 7,
    };
    Kind kind = Unsupported;

    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

struct ArtNetError {
    enum Kind : uint32_t {
        SendFailed = 0,
        Timeout = 1,
        StateUnchanged = 2,
    };
    Kind kind = SendFailed;

    friend bool operator==(const ArtNetError&, const ArtNetError&) = default;
};

struct RdmError {
    enum Kind : uint32_t {
        BuildFailed = 0,
        SendFailed = 1,
        CommandFailed = 2,
        Rejected = 3,
        Timeout = 4,
    };
    Kind kind = BuildFailed;

    friend bool operator==(const RdmError&, const RdmError&) = default;
};

struct LlrpError {
    enum Kind : uint32_t {
        DeviceNotFound = 0,
        SendFailed = 1,
        Timeout = 2,
    };
    Kind kind = DeviceNotFound;

    friend bool operator==(const LlrpError&, const LlrpError&) = default;
};

// Any of the four, in this order.
using CommandError = std::variant<DeviceError, ArtNetError, RdmError, LlrpError>;

// A success that applied only part of a change: the request id (the only field anyone reads) and one
// further value that nothing writes or reads yet.
struct PartialSuccess {
    std::string requestId;
    uint32_t detail = 0;

    friend bool operator==(const PartialSuccess&, const PartialSuccess&) = default;
};

// The fixed message of each kind ("Device not found", "RDM request timed out", …).
std::string getErrorMessage(const DeviceError& error);
std::string getErrorMessage(const ArtNetError& error);
std::string getErrorMessage(const RdmError& error);
std::string getErrorMessage(const LlrpError& error);
std::string getErrorMessage(const CommandError& error);

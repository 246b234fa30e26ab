/*
 * Turns an error record into its fixed message: one switch per record type, and an overload for
 * the variant that passes the held record to the matching one.
 */
#include "devicemodel/DeviceErrors.h"

std::string getErrorMessage(const DeviceError& error) {
    // Without a default label, compilers can warn when a new kind has no case. A value outside the
    // table, such as 8, leaves the switch and gets the message below it.
    switch (error.kind) {
    case DeviceError::Unsupported: return "Device does not support this operation";
    case DeviceError::DeviceNotFound: return "Device not found";
    case DeviceError::InvalidPort: return "Invalid port number";
    case DeviceError::PortNotFound: return "No port found at specified index";
    case DeviceError::InvalidParameter: return "Invalid parameter";
    case DeviceError::RequestPending: return "Request already pending";
    case DeviceError::ScheduleFailed: return "Failed to schedule command";
    case DeviceError::UpdateInProgress: return "Device communication is paused for a firmware update";
    }
    return "Unknown device error";
}

std::string getErrorMessage(const ArtNetError& error) {
    switch (error.kind) {
    case ArtNetError::SendFailed: return "Failed to send Art-Net command";
    case ArtNetError::Timeout: return "Art-Net request timed out";
    case ArtNetError::StateUnchanged: return "State did not change after multiple polls";
    }
    return "Unknown Art-Net error";
}

// Kind numbers mean something only within their record: Timeout is 4 here, 1 in ArtNetError and 2
// in LlrpError.
std::string getErrorMessage(const RdmError& error) {
    switch (error.kind) {
    case RdmError::BuildFailed: return "Failed to build RDM request";
    case RdmError::SendFailed: return "Failed to send RDM command";
    case RdmError::CommandFailed: return "RDM command failed";
    case RdmError::Rejected: return "Device rejected command";
    case RdmError::Timeout: return "RDM request timed out";
    }
    return "Unknown RDM error";
}

std::string getErrorMessage(const LlrpError& error) {
    switch (error.kind) {
    case LlrpError::DeviceNotFound: return "LLRP device not found";
    case LlrpError::SendFailed: return "Failed to send LLRP command";
    case LlrpError::Timeout: return "LLRP request timed out";
    }
    return "Unknown LLRP error";
}

std::string getErrorMessage(const CommandError& error) {
    // Overload resolution picks the function for the held type. A new alternative needs its own
    // overload: without one the call still compiles, converts the record back to CommandError and
    // recurses without end.
    return std::visit([](const auto& record) { return getErrorMessage(record); }, error);
}

#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace ks::core {

// A device id that resolves to no device ("Device not found: <id>" or "Device not found"). Adapters
// answer 404 with the text.
class DeviceNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A device that exists but may not be acted on this way ("Device is in read-only mode", "Device
// communication is paused for a firmware update"). Adapters answer 403 with the text.
class DeviceForbiddenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A device operation that the running rig's close ended (a file transfer stopped between two exchanges
// or within a wait's slice). Adapters answer 409 with the text.
class RigClosedError : public std::runtime_error {
public:
    RigClosedError() : std::runtime_error("The Rig was closed; the file transfer stopped") {}
};

// The HTTP status for an exception thrown by a device-service operation (the device reads, RDM file
// transfer): DeviceForbiddenError 403, DeviceNotFoundError 404, E137_4::TransferCancelled and RigClosedError 409,
// E137_4::DeviceReportedError and E137_4::DeviceRefusedRequest (a NACK, such as a device without file
// transfer answering "Unknown PID") 422 with the device's reason, std::invalid_argument 400 when
// `invalidArgumentIsBadRequest` (the download route), any other exception 500. The RDM upload route passes
// false: its invalid arguments ("Device does not expose an RDM UID") are server-side 500s.
int deviceExceptionHttpStatus(const std::exception& error, bool invalidArgumentIsBadRequest = true);

} // namespace ks::core

#pragma once
#include <string>

namespace kaldor {

// Outcome of one exchange with a gateway. The numbers are part of the interface: callers store and
// compare them.
enum class HttpResult : int {
    Success = 0,                // a status the transport counts as success; the body is delivered
    Unreachable = 1,            // no usable HTTP reply: connect/send/receive failed, timed out or was aborted
    Timeout = 2,                // a device response time-out; the transport reports it only for a request not
                                // sent because its command's deadline had passed (kaldor/ExchangeDeadline.h)
    InvalidResponse = 3,        // a reply that did not yield the expected record (reported by the device)
    NotFound = 4,               // the gateway answered 404
    AuthenticationRequired = 5, // the gateway answered 401 or 403
    GatewayError = 6,           // any other status, an upload that cannot be prepared, a refused request
    InternalError = GatewayError, // the gateway device's name for the same code
};

// "Success", "Unreachable", "Timeout", "InvalidResponse", "NotFound", "AuthenticationRequired",
// "GatewayError"; "Unknown" for any other value.
const char* toString(HttpResult result) noexcept;
std::string toLogString(HttpResult result);

} // namespace kaldor

#pragma once
#include <optional>
#include <string>

#include "foundation/NXLogging.h"

namespace ks::logging {

// The log context of one API operation, installed as the calling thread's context for the guard's
// lifetime: event and origin are the operation ("api.device.read"), plus the request id, device id and
// session id. Nested scopes keep the outer request id when they are given none. Must be destroyed on the
// thread that made it.
class RequestScope {
public:
    // An empty or missing request id reuses the one in force on this thread, else a fresh random id (from a
    // generator of the thread's own: no system random bytes per scope).
    RequestScope(const char* operation, std::optional<std::string> requestId, std::string deviceId,
                 std::string sessionId);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

    const std::string& requestId() const { return requestId_; }

    // The context the constructor installs; deviceId and sessionId only when not empty.
    static NXLogging::LogContext buildContext(const char* operation, const std::string& requestId,
                                              std::string deviceId, std::string sessionId);

private:
    std::string requestId_;
    std::optional<NXLogging::LogContext> previous_;
};

} // namespace ks::logging

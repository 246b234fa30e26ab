#include "foundation/RequestScope.h"

#include "foundation/StringFunctions.h"

namespace ks::logging {

namespace {

std::string resolveRequestId(std::optional<std::string> requestId) {
    if (requestId && !requestId->empty())
        return std::move(*requestId);
    NXLogging::LogContext inForce = NXLogging::detail::mergeContexts(NXLogging::LogContext{});
    if (inForce.requestId)
        return std::move(*inForce.requestId);
    return StringFunctions::generateRandomId();
}

} // namespace

NXLogging::LogContext RequestScope::buildContext(const char* operation, const std::string& requestId,
                                                 std::string deviceId, std::string sessionId) {
    NXLogging::LogContext context;
    const std::string name = operation ? operation : "";
    context.event = name;
    context.origin = name;
    context.requestId = requestId;
    if (!deviceId.empty())
        context.deviceId = std::move(deviceId);
    if (!sessionId.empty())
        context.sessionId = std::move(sessionId);
    return context;
}

RequestScope::RequestScope(const char* operation, std::optional<std::string> requestId, std::string deviceId,
                           std::string sessionId)
    : requestId_(resolveRequestId(std::move(requestId))) {
    NXLogging::LogContext context = buildContext(operation, requestId_, std::move(deviceId), std::move(sessionId));
    previous_ = std::move(NXLogging::detail::threadContext);
    NXLogging::detail::threadContext = std::move(context);
}

RequestScope::~RequestScope() { NXLogging::detail::threadContext = std::move(previous_); }

} // namespace ks::logging

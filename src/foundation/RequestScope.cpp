#include "foundation/RequestScope.h"

#include <array>
#include <cstdint>
#include <random>
#include <span>

#include "foundation/StringFunctions.h"

namespace ks::logging {

namespace {

// A request id only tells the log lines of one operation from those of others, so it is drawn from a
// generator of the thread's own, seeded once from the system's random bytes, instead of those bytes on
// every scope (the live snapshot build makes one every second). Same text as a random id.
std::string freshRequestId() {
    thread_local std::mt19937_64 generator = [] {
        std::array<std::uint32_t, 8> seed{};
        StringFunctions::fillRandomBytes(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(seed.data()), sizeof(seed)));
        std::seed_seq sequence(seed.begin(), seed.end());
        return std::mt19937_64(sequence);
    }();
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t value = generator();
        for (std::size_t i = 0; i < 8; ++i, value >>= 8)
            bytes[half * 8 + i] = static_cast<std::uint8_t>(value);
    }
    return StringFunctions::uuidToString(bytes);
}

std::string resolveRequestId(std::optional<std::string> requestId) {
    if (requestId && !requestId->empty())
        return std::move(*requestId);
    NXLogging::LogContext inForce = NXLogging::detail::mergeContexts(NXLogging::LogContext{});
    if (inForce.requestId)
        return std::move(*inForce.requestId);
    return freshRequestId();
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

#include "kaldor/HttpResult.h"

namespace kaldor {

const char* toString(HttpResult result) noexcept {
    switch (result) {
    case HttpResult::Success: return "Success";
    case HttpResult::Unreachable: return "Unreachable";
    case HttpResult::Timeout: return "Timeout";
    case HttpResult::InvalidResponse: return "InvalidResponse";
    case HttpResult::NotFound: return "NotFound";
    case HttpResult::AuthenticationRequired: return "AuthenticationRequired";
    case HttpResult::GatewayError: return "GatewayError";
    }
    return "Unknown";
}

std::string toLogString(HttpResult result) { return toString(result); }

} // namespace kaldor

#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The request and reply records of a simulated device's HTTP handlers (gateway pages, upload, web UI
// API). A handler that does not take a request returns an empty optional of AuthResponse.
namespace ks::webui {

struct AuthRequest {
    std::string method;         // canonical upper-case name; "<unknown>" for a method the parser cannot name
    std::string target;         // as received, query included
    std::string contentType;    // empty when absent
    std::string body;           // bytes unchanged
    std::string remoteAddress;  // peer address text; "unknown" when the socket cannot tell
};

struct AuthResponse {
    uint16_t status = 200;
    std::string body;
    std::string contentType;
    // Set on the reply in order after the standard headers; a name replaces every header of that name.
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace ks::webui

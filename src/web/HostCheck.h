#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Host and Origin rule of every HTTP listener of the system (the HTTP API and a simulated device's
// web UI): a request must name this machine by a loopback name, an address it listens on or the
// address the connection arrived on (any port). A page served from another name (DNS rebinding, a
// foreign site) is refused before any handler sees it.
namespace web {

bool isLoopbackHost(std::string_view host);
// Host part of a Host header value ("[::1]:80" -> "::1"), lower-cased, without a trailing dot; nullopt
// when malformed.
std::optional<std::string> hostOfHostHeader(std::string_view value);
// Host part of an Origin ("http://localhost:5173" -> "localhost"); nullopt when malformed.
std::optional<std::string> hostOfOrigin(std::string_view origin);

struct HostRule {
    std::string localAddress;                // the address the connection arrived on
    std::vector<std::string> listenAddresses;  // specific (non-wildcard) addresses listened on
    std::vector<std::string> allowedHosts;     // configured extra names
    std::vector<std::string> allowedOrigins;   // configured extra origins, compared whole
    bool checkHost = true;
    bool checkOrigin = true;
};

struct HostRefusal {
    int status = 0;  // 0: allowed; 400 missing or repeated Host; 403 Host or Origin not allowed
    const char* cause = "";
};

// `hosts` holds the value of every Host field of the request (none, one or more); `origin` the Origin
// value when the request has one. No Origin passes; "null" does not.
HostRefusal checkHostAndOrigin(const HostRule& rule, const std::vector<std::string_view>& hosts,
                               std::optional<std::string_view> origin, int httpVersion);

}  // namespace web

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
// The origin of a Referer ("http://localhost:5173/page?x" -> "http://localhost:5173"); nullopt when it
// is no absolute URL.
std::optional<std::string> originOfReferer(std::string_view referer);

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

// What else a request tells of the page that sent it, for a request without Origin: browsers leave
// Origin off some requests (older ones, some form posts) but still send the Fetch metadata and, unless
// told not to, the Referer.
struct RequestSource {
    std::optional<std::string_view> secFetchSite; // the Sec-Fetch-Site value, when sent
    std::optional<std::string_view> referer;      // the Referer value, when sent
    bool changesState = false;                    // a method other than GET, HEAD, OPTIONS or TRACE
};

// Whether `method` (as sent, any case) may change state: anything but GET, HEAD, OPTIONS and TRACE.
bool methodChangesState(std::string_view method);

// `hosts` holds the value of every Host field of the request (none, one or more); `origin` the Origin
// value when the request has one. No Origin passes; "null" does not. A state-changing request without
// Origin is refused as a foreign Origin is (403 "Origin not allowed") when its Sec-Fetch-Site is
// "cross-site", or when its Referer names a host that an Origin could not name (or cannot be read).
HostRefusal checkHostAndOrigin(const HostRule& rule, const std::vector<std::string_view>& hosts,
                               std::optional<std::string_view> origin, int httpVersion,
                               const RequestSource& source = {});

}  // namespace web

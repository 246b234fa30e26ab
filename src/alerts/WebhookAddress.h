#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Webhook addresses as users type them, and the policy on the IP addresses a send may reach: loopback,
// unspecified, link-local, shared, benchmarking, tunnel, multicast and reserved space and the cloud
// metadata endpoints are refused; private LAN ranges are allowed.
//
// Threads: pure functions, any thread.
namespace ks::alerts {

struct WebhookUrl {
    std::string origin;  // scheme "://" host as written (IPv6 in brackets) [":" port as written]
    std::string host;    // name or IP address, without IPv6 brackets
    std::string path;    // path and query as written; "/" when none; "/?query" for a bare query
    std::int32_t port = 0;  // 1..65535; 443 (https) or 80 (http) when none is written
    bool https = false;
};

inline constexpr std::size_t kMaxWebhookUrlBytes = 4096;

// std::invalid_argument "Invalid webhook address" (longer than 4096 bytes, a byte outside 33..126, "\" or
// "#", or not of the form ^(https?)://(\[[0-9a-fA-F:]+\]|[a-zA-Z0-9.-]+)(:([0-9]{1,5}))?([/?].*)?$), or
// "Invalid webhook port" (0 or above 65535). Matched by hand, in one pass without recursion.
WebhookUrl parseWebhookUrl(std::string_view address);

// Whether a send may connect to this IPv4 (dotted decimal) or IPv6 address text, judged on its bytes
// (an IPv4-mapped IPv6 address as its IPv4 address). Anything that is not an IP address: false.
bool webhookAddressAllowed(std::string_view address);

} // namespace ks::alerts

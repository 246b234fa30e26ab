#pragma once
#include <cstdint>
#include <string>

namespace ks::alerts {

// One configured webhook destination as the destination store returns it.
struct WebhookDestination {
    std::string id;             // 1 to 100 of A-Z, a-z, 0-9, "_", "-"
    std::string name;           // display name, 1 to 200 bytes
    std::string url;            // "http" or "https" address
    std::string auth;           // "none", "bearer" or "hmac"
    std::string secret;         // bearer token, signing secret or service token; empty when none. Never logged.
    std::int64_t revision = 0;
    bool enabled = false;
    bool allowInsecure = false; // the user consented to plain "http"
    std::string format;         // one of the nine receiver formats
    std::string topic;          // "ntfy" only
    std::string recipient;      // "pushover" only
    std::string zabbixItemId;   // "zabbix" only, decimal digits
};

} // namespace ks::alerts

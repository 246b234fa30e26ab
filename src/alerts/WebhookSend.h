#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/WebhookDestination.h"

// Sending one notification to one webhook destination: consent to plain HTTP, name resolution, the
// address policy on every resolved address, the receiver's body, delivery headers and signature, and one
// POST through telemetry::runHttpExchange pinned to a judged address (no second lookup, so no rebinding
// window): the first one, or the next when a connect fails, in answer order. Nothing is retried, stored or logged here; the secret leaves only in its header, its
// signature or (the push service's token) in the body.
//
// Threads: any thread, sends run in parallel. Shared state: the resolver library's one-time
// initialisation and the test seam below.
namespace ks::alerts {

struct WebhookResult {
    std::int32_t status = 0;  // HTTP status; 422 for an unconfirmed "zabbix" value; 0 without a reply
    bool blocked = false;     // nothing sent: plain HTTP without consent, or a refused address
};

// Limits of one send.
inline constexpr int kWebhookResolveMs = 3000;
inline constexpr int kWebhookConnectMs = 3000;
inline constexpr int kWebhookIoMs = 5000;
inline constexpr int kWebhookRequestMs = 10000;
inline constexpr std::size_t kWebhookReplyBodyLimit = 65536;
inline constexpr std::size_t kWebhookReplyHeadLimit = 16 * 1024;

// Asked about every 100 ms while a send runs; true abandons it (a result without a reply). Null: never.
using WebhookStopCheck = std::function<bool()>;

// "sha256=" + 64 lower-case hex digits of HMAC-SHA-256(secret, timestamp "." body). std::runtime_error
// "Webhook signing failed" when the MAC cannot be computed.
std::string webhookSignature(const std::string& secret, const std::string& timestamp, const std::string& body);

// The request target a "discord" receiver gets: every "wait" parameter set to true, or "wait=true" added.
std::string discordTarget(const std::string& target);

// The addresses a send may judge for `host`: an IP literal (also the numeric forms a system resolver
// accepts, "127.1", "2130706433", "0177.0.0.1") as its one canonical text without any query; otherwise
// the IPv4 and IPv6 answers of one c-ares lookup (3000 ms, one try, address-config), in answer order.
// Empty when the lookup fails, times out or is stopped.
std::vector<std::string> resolveWebhookHost(const std::string& host, const WebhookStopCheck& shouldStop = {});

// Sends `payload` (needs a text "deliveryId") as `destination.format` describes at `nowMs` (UTC ms; the
// timestamp header carries whole seconds). Raises the address parser's std::invalid_argument, "Invalid
// webhook format", the JSON library's errors for a payload or a "zabbix" reply of the wrong shape, and
// "Webhook signing failed"; every transport failure is a result with status 0.
WebhookResult sendWebhook(const WebhookDestination& destination, const nlohmann::json& payload, std::int64_t nowMs,
                          const WebhookStopCheck& shouldStop = {});

// Test seam, off by default: the DNS servers ("ip:port,…" as c-ares reads them) every later lookup asks
// instead of the system's; empty restores the system's.
void setWebhookResolverServersForTesting(const std::string& servers);

} // namespace ks::alerts

#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "alerts/WebhookDestination.h"

// What a webhook receiver shows and receives for one notification payload ({"event", "rig", "dateTime",
// "occurredAt", "incident", "summary", "monitoring", "deliveryId", …}). Pure functions: they send and
// store nothing.
namespace ks::alerts {

inline constexpr std::size_t kWebhookTextLimit = 1800;          // bytes of UTF-8
inline constexpr std::size_t kPushoverWebhookTextLimit = 1024;  // the push service's message cap

// The plain-text message: title, "Rig: " line, "Time: " line (when the payload has both "dateTime" and
// "occurredAt"), then the event's lines. Control bytes other than line feed are dropped, every "@" is
// followed by U+200B (no mentions), and a text above `limit` bytes is cut at a character boundary to at
// most limit - 3 bytes plus "...". A member of the wrong type raises the JSON library's type_error; a time
// that cannot be formatted raises the date formatting error.
std::string webhookMessageText(const nlohmann::json& payload, std::size_t limit);

// One of the nine receiver formats (exact case).
bool isWebhookFormat(const std::string& format);

// The request body a receiver of `destination.format` expects. Chat formats get the text escaped as their
// markup requires, so that any text (a device label "<!channel>", a markdown link) arrives literally:
// "slack" &amp; &lt; &gt;; "mattermost", "discord" and "teams" a backslash before \ ` * _ ~ | [ ] < > #;
// "google-chat" a zero-width space after < * _ ~ `. "generic" and "zabbix" carry the payload unchanged. std::invalid_argument "Invalid webhook
// format" for any other format (exact case); "zabbix" needs the payload's "deliveryId" (out_of_range).
nlohmann::json formatWebhookPayload(const WebhookDestination& destination, const nlohmann::json& payload);

// {"text", "severity", "rigName", "event"}: what a receiver of `format` would show for a sample incident
// of `rule` (the rule document being edited); the sample affects three devices, or fewer when the rule's
// scope lists fewer devices and no group. A per-device incident names its device: the first device the
// scope lists (not excluded) by its name from `deviceName` (device id → name; empty: not known, then the id
// itself), or "Example fixture" when the scope lists none. std::invalid_argument "Invalid preview event",
// "Notification text is too long", "Invalid preview rule" or "Invalid webhook format".
using DeviceNameLookup = std::function<std::string(const std::string&)>;
nlohmann::json previewWebhookMessage(const std::string& format, const std::string& event, const std::string& rigName,
                                     const nlohmann::json& rule, const nlohmann::json& dateTimeSettings,
                                     std::int64_t nowMs, const DeviceNameLookup& deviceName = {});

} // namespace ks::alerts

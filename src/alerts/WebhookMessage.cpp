/*
 * Builds the text of an alert notification and wraps it in the JSON body that the destination's
 * receiver format expects. messageText takes the event's lines from eventBody, inserts the rig and
 * time lines, then cleans, escapes and shortens the result. formatWebhookPayload picks the
 * escaping and limit for the format and adds the receiver's own fields, while "generic" and
 * "zabbix" carry the payload itself. previewWebhookMessage makes up a payload for a rule, runs it
 * through the same formatting to raise the same errors, and returns the unescaped text.
 */
#include "alerts/WebhookMessage.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/DeliveryIntent.h"
#include "db/RigDateTime.h"

namespace ks::alerts {
namespace {

using nlohmann::json;

constexpr std::string_view kTextPrefix = "KorvSet: ";
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";  // U+200B after every "@": no mentions
constexpr std::string_view kCutMark = "...";
constexpr const char* kReceiverTitle = "KorvSet alerts";
constexpr const char* kAdaptiveCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";
constexpr std::size_t kMaxPreviewNameBytes = 200;
constexpr std::size_t kMaxPreviewNotificationBytes = 2000;

// The default for json::value() where a section is absent, so that reading its fields yields their
// defaults in turn. A section present with a non-object value still makes those reads throw.
const json& emptyObject() {
    static const json kEmpty = json::object();
    return kEmpty;
}

// An unrecognised severity reads as "Information" rather than raising an error.
const char* severityLabel(const std::string& severity) {
    if (severity == "critical")
        return "Critical";
    if (severity == "warning")
        return "Warning";
    return "Information";
}

// The first line must be a headline of its own, because messageText inserts the rig and time lines
// right after it. An event name not handled here, "opened" included, is worded as "Alert opened".
std::string eventBody(const json& payload, const std::string& event) {
    if (event == "test")
        return "Test notification\nYour webhook destination is connected.";
    if (event == "heartbeat") {
        const json monitoring = payload.value("monitoring", emptyObject());
        const std::string status = monitoring.value("status", std::string("unavailable"));
        std::string body = status == "active"     ? "Monitoring active"
                           : status == "inactive" ? "Rig inactive"
                                                  : "Monitoring unavailable";
        if (monitoring.value("notificationsMuted", false))
            body += "\nNotifications are muted.";
        return body;
    }
    if (event == "summary") {
        const json summary = payload.value("summary", emptyObject());
        return "Recovered alerts\n" +
               summary.value("message", std::string("Alerts recovered while the receiver was unavailable."));
    }
    const json incident = payload.value("incident", emptyObject());
    std::string body = event == "resolved" ? "Alert resolved" : event == "updated" ? "Alert updated" : "Alert opened";
    body += '\n';
    body += severityLabel(incident.value("severity", std::string("info")));
    body += ": " + incident.value("ruleName", std::string("Alert"));
    const std::string targetName = incident.value("targetName", std::string());
    // A single named target takes precedence over the count. With neither a name nor
    // "affectedTargets" the line is left out.
    if (!targetName.empty()) {
        body += "\nAffected: " + targetName;
    } else if (const auto affected = incident.find("affectedTargets"); affected != incident.end()) {
        // json::size(): members of an object, elements of an array, 0 for null, 1 for anything else.
        const std::size_t count = affected->size();
        body += "\nAffected: " + std::to_string(count) + (count == 1 ? " device" : " devices");
    }
    // closingReasonText may give null, in which case no reason line is added.
    if (event == "resolved")
        if (const char* closed = closingReasonText(incident.value("resolutionReason", std::string())))
            body += std::string("\n") + closed;
    const std::string notificationText = incident.value("notificationText", std::string());
    if (!notificationText.empty())
        body += "\n\n" + notificationText;
    return body;
}

// "occurredAt" as whole milliseconds: a fraction is truncated, a number beyond 64 bits refused (never
// wrapped or undefined).
std::int64_t occurredAtMs(const json& value) {
    // The JSON library keeps unsigned and signed integers apart. An unsigned value above the int64
    // maximum would turn negative in the cast, so it is refused first.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw std::invalid_argument("Invalid notification time");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_float()) {
        const double ms = value.get<double>();
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // 9.2e18 lies just below 2^63, about 9.223e18, so the cast stays in range; 1500.9 becomes
        // 1500.
        if (!(ms >= -9.2e18 && ms <= 9.2e18))
            throw std::invalid_argument("Invalid notification time");
        return static_cast<std::int64_t>(ms);
    }
    return value.get<std::int64_t>();  // a non-number raises the JSON library's type_error
}

// Drops control bytes below 0x20 except the line break, so tabs and carriage returns vanish.
// "@here" becomes "@", the zero-width space and "here", which is 3 bytes longer; that is why
// bounded has to run afterwards.
std::string sanitized(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && c != '\n')
            continue;
        out += c;
        if (c == '@')
            out += kZeroWidthSpace;
    }
    return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx. bounded uses this to keep the bytes of one
// character together.
bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// How a chat receiver must be handed text so that device labels and rule texts arrive as typed: "<!channel>"
// or "[link](…)" must never become a mention or a link.
enum class ChatMarkup {
    None,      // plain text receivers and the stored text
    Entities,  // "slack": its control sequences are "<…>", escaped as &amp; &lt; &gt;
    Markdown,  // "mattermost", "discord", "teams": backslash before every markup character
    Breaks,    // "google-chat": no escape exists; a zero-width space after "<" and the markup characters
};

ChatMarkup markupOf(const std::string& format) {
    if (format == "slack")
        return ChatMarkup::Entities;
    if (format == "mattermost" || format == "discord" || format == "teams")
        return ChatMarkup::Markdown;
    if (format == "google-chat")
        return ChatMarkup::Breaks;
    return ChatMarkup::None;
}

// Works byte by byte, which is sound for UTF-8 because the characters it looks for are ASCII and
// do not occur inside a multi-byte character.
void appendEscaped(std::string& out, char c, ChatMarkup markup) {
    switch (markup) {
    case ChatMarkup::None:
        break;
    case ChatMarkup::Entities:
        if (c == '&')
            return void(out += "&amp;");
        if (c == '<')
            return void(out += "&lt;");
        if (c == '>')
            return void(out += "&gt;");
        break;
    case ChatMarkup::Markdown:
        // "[a](b)" becomes "\[a\](b)": with its brackets escaped, it no longer reads as a link.
        // The backslash is in the list itself, so a typed one stays visible instead of escaping
        // what follows.
        if (std::string_view("\\`*_~|[]<>#").find(c) != std::string_view::npos)
            out += '\\';
        break;
    case ChatMarkup::Breaks:
        // The character is kept and followed by the zero-width space, so "<users/all>" no longer
        // starts with an intact "<users".
        if (std::string_view("<*_~`").find(c) != std::string_view::npos) {
            out += c;
            out += kZeroWidthSpace;
            return;
        }
        break;
    }
    out += c;
}

// `text` escaped for `markup`, at most `limit` bytes: a longer one keeps the whole characters (and whole
// escapes) that fit in limit - 3 bytes, then "...".
std::string bounded(const std::string& text, std::size_t limit, ChatMarkup markup) {
    // The whole text is escaped first, because the limit applies to the escaped bytes and a text
    // that fits needs no cut.
    std::string whole;
    whole.reserve(text.size() + 16);
    for (const char c : text)
        appendEscaped(whole, c, markup);
    if (whole.size() <= limit)
        return whole;
    const std::size_t budget = limit >= kCutMark.size() ? limit - kCutMark.size() : 0;
    std::string out;
    std::string unit;
    // Adds one character with its escapes at a time, or stops. With limit 10 the budget is 7: in
    // "abcd<efgh" for Slack, "abcd" takes 4 bytes and "&lt;" would make 8, so the result is
    // "abcd..." and no half escape is sent.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        while (i + length < text.size() && continuationByte(text[i + length]))
            ++length;
        unit.clear();
        for (std::size_t k = 0; k < length; ++k)
            appendEscaped(unit, text[i + k], markup);
        if (out.size() + unit.size() > budget)
            break;
        out += unit;
        i += length;
    }
    out += kCutMark;
    return out;
}

// Declared ahead because webhookMessageText calls it before its definition.
std::string messageText(const json& payload, std::size_t limit, ChatMarkup markup);

// The example's affected devices: three, or fewer when the rule's scope names fewer devices and no group.
// The texts of a list of the rule's scope (non-texts skipped).
std::vector<std::string> scopeList(const json& rule, const char* key) {
    // Keeps the order and the repeats of the list, since firstListedDevice depends on which device
    // comes first. A missing scope or a list of another type gives an empty result.
    std::vector<std::string> out;
    const auto scope = rule.find("scope");
    if (scope == rule.end() || !scope->is_object())
        return out;
    const auto found = scope->find(key);
    if (found != scope->end() && found->is_array())
        for (const json& item : *found)
            if (item.is_string())
                out.push_back(item.get<std::string>());
    return out;
}

// The first device the scope lists and does not exclude, when the scope is not "all".
std::optional<std::string> firstListedDevice(const json& rule) {
    // A scope of "all" names no device in particular, so the caller keeps its example name.
    const auto scope = rule.find("scope");
    if (scope == rule.end() || !scope->is_object() || scope->value("all", false))
        return std::nullopt;
    const std::vector<std::string> excluded = scopeList(rule, "excluded");
    for (const std::string& device : scopeList(rule, "devices"))
        if (std::find(excluded.begin(), excluded.end(), device) == excluded.end())
            return device;
    return std::nullopt;
}

json exampleTargets(const json& rule) {
    json examples = json::array({"example-one", "example-two", "example-three"});
    const auto scope = rule.find("scope");
    if (scope == rule.end() || !scope->is_object() || scope->value("all", false))
        return examples;
    // Collects into a set, unlike scopeList, so that a device listed twice counts once.
    const auto listed = [&](const char* key) {
        const auto found = scope->find(key);
        std::set<std::string> out;
        if (found != scope->end() && found->is_array())
            for (const json& item : *found)
                if (item.is_string())
                    out.insert(item.get<std::string>());
        return out;
    };
    // A group's members are not known here, so the count cannot be narrowed and the three examples
    // stay.
    if (!listed("groups").empty())
        return examples;
    // Devices a, b, a with b excluded leave one reachable device, so the examples shrink to
    // "example-one". Three or more leave the list as it is, none empties it.
    std::size_t reachable = 0;
    const std::set<std::string> excluded = listed("excluded");
    for (const std::string& device : listed("devices"))
        reachable += excluded.contains(device) ? 0 : 1;
    while (examples.size() > reachable)
        examples.erase(examples.size() - 1);
    return examples;
}

} // namespace

// The match is exact, including case. formatWebhookPayload sends a name accepted here but without
// a branch of its own as a "teams" card, so a new format must be added in both places.
bool isWebhookFormat(const std::string& format) {
    for (const char* known : {"generic", "slack", "mattermost", "discord", "ntfy", "pushover", "zabbix",
                              "google-chat", "teams"})
        if (format == known)
            return true;
    return false;
}

std::string webhookMessageText(const json& payload, std::size_t limit) {
    return messageText(payload, limit, ChatMarkup::None);
}

namespace {

// For an opened alert the lines become "KorvSet: Alert opened", "Rig: ...", "Time: ...", then the
// severity and rule name.
std::string messageText(const json& payload, std::size_t limit, ChatMarkup markup) {
    const std::string event = payload.value("event", std::string());
    std::string text(kTextPrefix);
    text += eventBody(payload, event);

    const json rig = payload.value("rig", emptyObject());
    // A one-line text such as a plain heartbeat has no break; the rig line is then appended at the
    // end.
    const std::size_t firstBreak = std::min(text.find('\n'), text.size());
    text.insert(firstBreak, "\nRig: " + rig.value("name", std::string("Unnamed Rig")));

    // The time line needs both the moment and the settings to show it with; if one is absent it is
    // left out.
    const auto dateTime = payload.find("dateTime");
    const auto occurredAt = payload.find("occurredAt");
    if (dateTime != payload.end() && occurredAt != payload.end()) {
        // Searching from firstBreak + 1 steps over the break that now starts the rig line and
        // finds the one that ends it.
        const std::size_t secondBreak = std::min(text.find('\n', firstBreak + 1), text.size());
        text.insert(secondBreak, "\nTime: " + ks::formatRigTime(occurredAtMs(*occurredAt), *dateTime));
    }

    // Cleaning comes before escaping and cutting, so the bytes it adds count towards the limit.
    // Its zero-width spaces pass through the escapes unchanged.
    return bounded(sanitized(text), limit, markup);
}

} // namespace

// Throws before building anything if the format is unknown. Formats that show text share one
// message; what differs is its escaping, its limit and the fields around it.
json formatWebhookPayload(const WebhookDestination& destination, const json& payload) {
    const std::string& format = destination.format;
    if (!isWebhookFormat(format))
        throw std::invalid_argument("Invalid webhook format");
    if (format == "generic")
        return payload;
    // dump() makes the payload a string inside "value", not a nested object. at() throws if the
    // payload has no "deliveryId", which serves as the request id.
    if (format == "zabbix") {
        // The item id stays text; the payload travels whole as compact JSON (keys in ascending order).
        return json{{"jsonrpc", "2.0"},
                    {"method", "history.push"},
                    {"id", payload.at("deliveryId")},
                    {"params", json::array({json{{"itemid", destination.zabbixItemId}, {"value", payload.dump()}}})}};
    }

    const std::string text =
        messageText(payload, format == "pushover" ? kPushoverWebhookTextLimit : kWebhookTextLimit, markupOf(format));
    const std::string event = payload.value("event", std::string());
    const json incident = payload.value("incident", emptyObject());
    const std::string severity = incident.value("severity", std::string("info"));
    // Raised priority is for opened and updated incidents. A resolved critical alert, a test or a
    // heartbeat keeps the normal one.
    const bool incidentEvent = event == "opened" || event == "updated";
    const bool urgent = incidentEvent && severity == "critical";

    if (format == "slack")
        return json{{"text", text}, {"mrkdwn", false}, {"unfurl_links", false}, {"unfurl_media", false}};
    if (format == "mattermost" || format == "google-chat")
        return json{{"text", text}};
    // An empty "parse" list tells Discord to resolve no mentions in the content, in addition to
    // the zero-width space after "@".
    if (format == "discord")
        return json{{"content", text}, {"allowed_mentions", json{{"parse", json::array()}}}};
    if (format == "ntfy") {
        // An opened critical alert gets 5, an opened warning 4, and an opened information alert or
        // a resolved critical one 3.
        const int priority = urgent ? 5 : (incidentEvent && severity == "warning") ? 4 : 3;
        return json{{"topic", destination.topic}, {"title", kReceiverTitle}, {"message", text}, {"priority", priority}};
    }
    // The destination's secret becomes the "token" field here, so the returned JSON must be kept
    // out of logs just like the secret.
    if (format == "pushover") {
        return json{{"token", destination.secret}, {"user", destination.recipient}, {"title", kReceiverTitle},
                    {"message", text}, {"priority", urgent ? 1 : 0}};
    }
    // "teams": one Adaptive Card with one text block.
    const json card{{"$schema", kAdaptiveCardSchema},
                    {"type", "AdaptiveCard"},
                    {"version", "1.2"},
                    {"body", json::array({json{{"type", "TextBlock"}, {"text", text}, {"wrap", true}}})}};
    // Reached by "teams" alone, as the format check and the branches above have dealt with the
    // other names.
    return json{{"type", "message"},
                {"attachments", json::array({json{{"contentType", "application/vnd.microsoft.card.adaptive"},
                                                  {"contentUrl", nullptr},
                                                  {"content", card}}})}};
}

// Sends nothing. The rule may still be incomplete in an editor's hands: absent fields take
// defaults, while unknown events, unknown severities and texts that are too long throw
// std::invalid_argument.
json previewWebhookMessage(const std::string& format, const std::string& event, const std::string& rigName,
                           const json& rule, const json& dateTimeSettings, std::int64_t nowMs,
                           const DeviceNameLookup& deviceName) {
    bool knownEvent = false;
    for (const char* known : {"opened", "resolved", "updated", "test", "summary", "heartbeat"})
        knownEvent = knownEvent || event == known;
    if (!knownEvent)
        throw std::invalid_argument("Invalid preview event");
    std::string name = rule.value("name", std::string("Device offline"));
    // An absent name has become "Device offline" by now; one that is present but empty reads
    // "Untitled rule".
    if (name.empty())
        name = "Untitled rule";
    const std::string severity = rule.value("severity", std::string("warning"));
    const std::string notificationText = rule.value("notificationText", std::string());
    // Both length limits count bytes, not characters, so text outside ASCII reaches them sooner.
    if (notificationText.size() > kMaxPreviewNotificationBytes)
        throw std::invalid_argument("Notification text is too long");
    if (name.size() > kMaxPreviewNameBytes || (severity != "info" && severity != "warning" && severity != "critical"))
        throw std::invalid_argument("Invalid preview rule");

    WebhookDestination destination;
    destination.format = format;
    destination.zabbixItemId = "12345";
    destination.enabled = true;

    // Holds the sections for every event at once; eventBody reads the one that belongs to `event`,
    // so the others do not show.
    json payload{
        {"deliveryId", "preview"},
        {"event", event},
        {"rig", json{{"name", rigName}}},
        {"incident", json{{"ruleName", name},
                          {"notificationText", notificationText},
                          {"severity", severity},
                          {"affectedTargets", exampleTargets(rule)}}},
        {"monitoring", json{{"status", "active"}}},
        {"summary", json{{"message", "3 alerts recovered while notifications were delayed. Open the Alert Center "
                                     "for the complete history."}}},
    };
    // A rule grouped per device reports one target, so the preview names one instead of counting.
    // The name is looked up for the first listed device; without a lookup, or when it gives an
    // empty name, the device id is shown.
    if (rule.value("grouping", std::string("combined")) == "perDevice") {
        std::string target = "example-one";
        std::string targetName = "Example fixture";
        if (const std::optional<std::string> listed = firstListedDevice(rule)) {
            target = *listed;
            targetName = deviceName ? deviceName(*listed) : std::string();
            if (targetName.empty())
                targetName = *listed;
        }
        payload["incident"]["targetName"] = targetName;
        payload["incident"]["affectedTargets"] = json::array({target});
    }
    // Both fields are set together because messageText writes the time line only when it finds
    // both.
    if (!dateTimeSettings.empty()) {  // neither null, nor an empty object or array
        payload["dateTime"] = dateTimeSettings;
        payload["occurredAt"] = nowMs;
    }

    // The result is dropped; the call is made for its exceptions, and an unknown format is refused
    // here.
    formatWebhookPayload(destination, payload);  // refuses what a send would refuse
    // What the receiver shows: the text before its format's escapes.
    const std::string text =
        webhookMessageText(payload, format == "pushover" ? kPushoverWebhookTextLimit : kWebhookTextLimit);
    // `text` carries no chat escapes, so it can be shorter than what is sent and may be cut at a
    // later point than the escaped message.
    return json{{"text", text}, {"severity", severity}, {"rigName", rigName}, {"event", event}};
}

} // namespace ks::alerts

/*
 * Turns an alert transition into at most one e-mail intent and checks a reported account identity.
 * The intent's document carries the rule's owner, which the delivery worker later compares with
 * the authorized account, and the finished notification it sends. Names pass through label and
 * times through timestamp, so neither can break the notification's form.
 */
#include "alerts/EmailIntents.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace ks::alerts {

namespace email {

namespace {
constexpr std::size_t kMaxLabelBytes = 200;
}

std::string label(const std::string& text) {
    // Keeps one byte beyond the limit, so the cut below can see whether it would split a
    // character.
    std::string out = text.substr(0, text.size() > kMaxLabelBytes ? kMaxLabelBytes + 1 : text.size());
    for (char& c : out) {
        // The unsigned value matters: where char is signed, the bytes of a multi-byte UTF-8
        // character would be negative and count as control bytes.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127)
            c = ' ';
    }
    if (text.size() > kMaxLabelBytes) {
        // The byte at the cut is the first one dropped; while it continues a character, drop that too.
        std::size_t cut = kMaxLabelBytes;
        // Example: 199 ASCII bytes, then C3 A9. Byte 200 is the continuation A9, so the cut moves
        // to 199, where C3 starts the character, and 199 bytes remain.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    if (out.find_first_not_of(' ') == std::string::npos)
        return "Unnamed";
    return out;
}

std::string timestamp(std::int64_t ms) {
    // Division truncates towards zero: 1999 ms gives second 1, and -500 ms gives second 0.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    char text[64];
    // A time whose year does not fit the calendar functions has no text form: the epoch stands in.
    if (gmtime_r(&seconds, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        return "1970-01-01T00:00:00Z";
    return text;
}

} // namespace email

std::vector<DeliveryIntent> emailIntents(const RuleDefinition& rule, const std::string& rigName,
                                         const std::string& eventId, const std::string& eventName,
                                         const nlohmann::json& incidentDocument, std::int64_t occurredAtMs,
                                         const nlohmann::json& rigDateTime) {
    const EmailSettings& settings = rule.email;
    const bool selected = (eventName == "opened" && settings.opened) || (eventName == "resolved" && settings.resolved) ||
                          (eventName == "updated" && settings.updated);
    // All three event flags are ignored while e-mail is disabled, and an event name other than the
    // three selects nothing.
    if (!settings.enabled || !selected)
        return {};
    std::string summary;
    if (eventName == "resolved") {
        const char* closed = closingReasonText(incidentDocument.value("resolutionReason", std::string()));
        summary = closed != nullptr ? closed : "The alert condition has cleared.";
    } else {
        // json::size(): elements of an array, 0 for null, 1 for a single value.
        const auto affected = incidentDocument.find("affectedTargets");
        const std::size_t count = affected == incidentDocument.end() ? 0 : affected->size();
        summary = "The alert condition matches " + std::to_string(count) +
                  " selected target(s). Open the Alert Center to inspect the affected targets.";
    }
    // A missing name adds no line, but a present value that is not text raises the JSON library's
    // type_error.
    const std::string targetName = incidentDocument.value("targetName", std::string());
    if (!targetName.empty())
        summary += "\nAffected: " + email::label(targetName);
    // Added as written, without label, so its line breaks and full length are kept.
    if (!rule.notificationText.empty())
        summary += "\n\n" + rule.notificationText;
    // The event id serves as the delivery id, which the service must repeat in its answer for the
    // worker to accept it.
    nlohmann::json notification{
        {"version", 1},
        {"deliveryId", eventId},
        {"rigName", email::label(rigName)},
        {"ruleName", email::label(rule.name)},
        {"dateTime", rigDateTime},
        {"severity", rule.severity},
        {"event", eventName},
        {"occurredAt", email::timestamp(occurredAtMs)},
        {"summary", summary},
    };
    DeliveryIntent intent;
    intent.destinationId = "email:" + settings.owner;
    intent.document = nlohmann::json{{"owner", settings.owner}, {"notification", std::move(notification)}};
    return {std::move(intent)};
}

bool acceptsEmailIdentity(const nlohmann::json& identity, const std::string& installId,
                          const std::string& expectedSubject, bool demo) {
    if (identity.at("installId") != installId)
        return false;
    // A "demo" value that is not a boolean raises a type_error instead of counting as false.
    if (identity.value("demo", false) != demo)
        return false;
    // A subject that is not text raises the JSON library's type_error, like a missing one.
    const std::string subject = identity.at("subject").get<std::string>();
    if (subject.empty())
        return false;
    // In demo mode any non-empty subject will do; expectedSubject is not looked at.
    return demo || (!expectedSubject.empty() && expectedSubject == subject);
}

} // namespace ks::alerts

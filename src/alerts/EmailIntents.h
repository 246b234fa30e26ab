#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/AlertRule.h"
#include "alerts/DeliveryIntent.h"

// The e-mail side of a transition, and the check of the identity the e-mail web service reports when an
// authorization is verified. Pure functions: no store, no clock, no lock.
namespace ks::alerts {

// Zero or one intent: "email:" + the rule's e-mail owner with {"owner", "notification"}, when the rule's
// e-mail delivery is enabled and selects `eventName` ("opened", "resolved" or "updated").
std::vector<DeliveryIntent> emailIntents(const RuleDefinition& rule, const std::string& rigName,
                                         const std::string& eventId, const std::string& eventName,
                                         const nlohmann::json& incidentDocument, std::int64_t occurredAtMs,
                                         const nlohmann::json& rigDateTime);

// True only when "installId" equals `installId`, "demo" (false when absent) equals `demo`, "subject" is a
// non-empty text and, outside demo mode, `expectedSubject` is non-empty and equal to it. A missing
// "installId", or a missing or non-text "subject" once the first two hold, raises the JSON library's error.
bool acceptsEmailIdentity(const nlohmann::json& identity, const std::string& installId,
                          const std::string& expectedSubject, bool demo);

namespace email {

// A name for e-mail text: control bytes and DEL become spaces, at most 200 bytes cut at a character
// boundary; "Unnamed" for an empty or all-space result.
std::string label(const std::string& text);
// UTC "%Y-%m-%dT%H:%M:%SZ" of whole seconds (ms / 1000, truncated).
std::string timestamp(std::int64_t ms);

} // namespace email
} // namespace ks::alerts

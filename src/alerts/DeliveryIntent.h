#pragma once
#include <string>
#include <string_view>

#include "foundation/JsonValue.h"

namespace ks::alerts {

// One notification to queue with an incident transition, stored as one pending outbox row.
struct DeliveryIntent {
    std::string destinationId;  // "webhook:" or "email:" followed by the destination, 1 to 128 bytes
    JsonValue document;         // the delivery document of the row
};

// Why an incident ended without recovering, as its "resolved" notification says it; null for a recovery
// (or a reason this version does not know).
inline const char* closingReasonText(std::string_view resolutionReason) {
    if (resolutionReason == "ruleDeleted")
        return "Closed because its rule was deleted.";
    if (resolutionReason == "ruleChanged")
        return "Closed because its rule was changed.";
    if (resolutionReason == "disabled")
        return "Closed because its rule was disabled.";
    if (resolutionReason == "targetRemoved")
        return "Closed because its target is no longer monitored.";
    return nullptr;
}

} // namespace ks::alerts

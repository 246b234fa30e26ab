#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/DeliveryIntent.h"

namespace ks::alerts {

// The webhook notifications a transition owes. The alert monitor asks through this interface, so that it
// builds and is tested without a webhook worker; the worker implements it.
//
// Threads: called on the monitor's thread under the monitor's mutex; an implementation takes only its
// own store's locks (never the monitor's).
class IWebhookIntents {
public:
    virtual ~IWebhookIntents() = default;

    // One intent per selection of `webhookSelections` (the rule document's "webhooks" array; null or empty:
    // none) that asks for `notificationKind` and whose destination exists and is enabled.
    virtual std::vector<DeliveryIntent> intents(const std::string& rigId, const nlohmann::json& webhookSelections,
                                                const std::string& ruleId, const std::string& incidentId,
                                                const std::string& transitionId, const std::string& notificationKind,
                                                const nlohmann::json& incidentDocument, std::int64_t wallTimeMs) = 0;
};

} // namespace ks::alerts

#pragma once
#include <string>

#include "foundation/JsonValue.h"

namespace ks::alerts {

// One notification to queue with an incident transition, stored as one pending outbox row.
struct DeliveryIntent {
    std::string destinationId;  // "webhook:" or "email:" followed by the destination, 1 to 128 bytes
    JsonValue document;         // the delivery document of the row
};

} // namespace ks::alerts

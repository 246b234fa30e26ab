/*
 * Turns a fixed table of signal descriptions into a JSON array, once, and returns a copy of it on
 * each call.
 */
#include "alerts/SignalCatalogue.h"

#include <nlohmann/json.hpp>

namespace ks::alerts {

nlohmann::json signalCatalogue() {
    struct Signal {
        const char* id;
        const char* label;
        const char* type;
        const char* scope;
    };
    // The row order here is the order of the array clients receive. The four fields of a row
    // become the keys of one JSON object.
    static constexpr Signal kSignals[] = {
        {"device.offline", "Device is offline", "boolean", "device"},
        {"device.warning", "Device reports a warning", "boolean", "device"},
        {"device.error", "Device reports an error", "boolean", "device"},
        {"device.wrongSubnet", "Device subnet does not match the network", "boolean", "device"},
        {"sensor.value", "Sensor value", "number", "device"},
        {"sensor.outOfRange", "Sensor outside device normal range", "boolean", "device"},
        {"configuration.changed", "Configuration changed recently", "boolean", "device"},
        {"controller.present", "External controller detected", "boolean", "server"},
        {"network.error", "Network monitoring problem", "boolean", "server"},
    };
    // Built once (thread-safe initialisation); every caller gets its own copy.
    static const nlohmann::json kCatalogue = [] {
        // Starts as an array, so push_back appends the braced list as one element. That element
        // becomes an object because each of its parts is a pair beginning with a string.
        nlohmann::json catalogue = nlohmann::json::array();
        for (const Signal& signal : kSignals)
            catalogue.push_back({{"id", signal.id}, {"label", signal.label}, {"type", signal.type}, {"scope", signal.scope}});
        return catalogue;
    }();
    return kCatalogue;
}

} // namespace ks::alerts

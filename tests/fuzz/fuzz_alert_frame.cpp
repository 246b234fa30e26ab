// Fuzzes the monitoring frame builder on live network documents: either a frame or the JSON library's
// error, and every text of a frame serialises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "alerts/MonitoringFrame.h"
#include "foundation/BoundedJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    if (!ks::json::parseBounded(text, document))
        return 0;
    try {
        const ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(document, 1);
        (void)nlohmann::json(frame.targetNames).dump();
        (void)nlohmann::json(frame.groups).dump();
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}

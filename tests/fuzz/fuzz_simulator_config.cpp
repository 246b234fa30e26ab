// Fuzzes the simulated device's configuration loader: the bytes are parsed as JSON (without exceptions)
// and every accepted document is loaded. A load either succeeds silently or fails with exactly one line.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include <nlohmann/json.hpp>

#include "simulator/ResponderConfig.h"
#include "simulator/SensorSimulation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded())
        return 0;
    std::ostringstream errors;
    const auto config = ResponderConfig::loadFromJson(document, "fuzz.json", errors);
    const std::string text = errors.str();
    if (config) {
        if (!text.empty())
            __builtin_trap();
        // Every waveform of the loaded sensors evaluates at a few times without trouble.
        for (const auto& port : config->artnet.ports)
            for (const auto& fixture : port.rdm_devices)
                for (const auto& sensor : fixture.sensors)
                    for (int64_t t : {int64_t(-1), int64_t(0), int64_t(12345), int64_t(1) << 40})
                        (void)evaluateSensorSimulationValue(sensor, t);
        for (const auto& sensor : config->rdm.sensors)
            (void)evaluateSensorSimulationValue(sensor, 777);
    } else if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
        __builtin_trap();  // exactly one line per failure
    }
    return 0;
}

// Fuzzes the GDTF reader: a definition record or a refusal, and a record that is read back always has
// footprints within one DMX universe.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mvr/Definition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const nlohmann::json record =
            ks::mvr::readDefinition(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& mode : record.at("modes"))
            for (const auto& [key, value] : mode.at("footprints").items())
                if (value.get<int>() < 1 || value.get<int>() > 512) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

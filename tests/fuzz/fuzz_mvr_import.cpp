// Fuzzes the MVR import end to end: archive, scene, GDTF definitions, plans and warnings. Refusals are
// std::invalid_argument; anything else escaping is a fault.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "mvr/Import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const ks::mvr::Imported imported =
            ks::mvr::importArchive(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!imported.warnings.is_array() || !imported.snapshot.at("members").is_object()) __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

// Fuzzes the archive reader in both name modes and the XML reader over every entry it returns, with a
// small expansion budget so that each run stays quick.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "mvr/Archive.h"
#include "mvr/Xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const bool folders : {false, true}) {
        try {
            const ks::mvr::ArchiveEntries entries = ks::mvr::readArchiveWithin(bytes, folders, 16u << 20);
            for (const auto& [name, content] : entries) {
                if (!ks::mvr::safeEntryName(name, folders)) __builtin_trap();  // never returns an unsafe name
                pugi::xml_document document;
                try {
                    ks::mvr::parse(document, content);
                    (void)ks::mvr::serialize(document);
                } catch (const std::invalid_argument&) {
                }
            }
        } catch (const std::invalid_argument&) {
        }
    }
    // The text itself as XML as well.
    pugi::xml_document document;
    try {
        ks::mvr::parse(document, bytes);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}

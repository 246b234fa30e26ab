#pragma once
#include <cstddef>
#include <cstdint>

// The rows of the compiled-in name tables: sorted ascending by id, ids unique. The ESTA and Art-Net OEM
// tables are generated at build time from data/names/*.csv (tools/names/embed_name_tables.py).
namespace devicemodel::names {

struct NameEntry {
    uint16_t id;
    const char* name;  // UTF-8, static storage
};

extern const NameEntry kEstaManufacturers[];
extern const size_t kEstaManufacturersCount;
extern const NameEntry kArtNetOemProducts[];
extern const size_t kArtNetOemProductsCount;

}  // namespace devicemodel::names

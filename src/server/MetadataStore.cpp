/*
 * Backs the key/value metadata with the database or with a map in memory, and adds a read that
 * turns failure into an exception. Both stores merge into the caller's map, overwriting equal keys
 * and keeping the others. Identity code uses the throwing read, so it reaches its own write only
 * after a successful one.
 */
#include "server/MetadataStore.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "foundation/NXLogging.h"

bool DatabaseMetadataStore::getAllMetadata(Values& out) {
    try {
        // Reading into a local map first keeps `out` untouched if the repository throws.
        IMetadataRepository::Values stored;
        repository_.getAllMetadata(stored);
        for (auto& [key, value] : stored) {
            out[key] = std::move(value);
        }
        return true;
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("MetadataRepository::getAllMetadata failed");
        return false;
    }
}

bool DatabaseMetadataStore::storeMetadata(const Values& values) {
    return repository_.storeMetadata(values);
}

IMetadataStore::Values readMetadataForIdentity(IMetadataStore& metadata, const char* key) {
    IMetadataStore::Values values;
    if (metadata.getAllMetadata(values)) return values;
    NXLOG_ERROR()
        .event("server.metadata.unreadable")
        .kv("key", key)
        .message("The installation metadata could not be read; the stored identity is left as it is");
    throw std::runtime_error(std::string("The installation metadata could not be read (") + key +
                             " is left as stored); see the log");
}

bool InMemoryMetadataStore::getAllMetadata(Values& out) {
    // Held across the whole copy, so a concurrent store is seen entirely or not at all.
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : values_) {
        out[key] = value;
    }
    return true;
}

bool InMemoryMetadataStore::storeMetadata(const Values& values) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : values) {
        values_[key] = value;
    }
    return true;
}

#include "server/MetadataStore.h"

bool InMemoryMetadataStore::getAllMetadata(Values& out) {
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

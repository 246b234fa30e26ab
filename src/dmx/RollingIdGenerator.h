#pragma once
#include <cstddef>
#include <cstdint>

#include "devicemodel/StaticContainers.h"

// Hands small ids (lowest 1 … highest Count) to keys, reusing the ids of released keys. A key keeps its id
// until it is released; when every id is in use, a new key gets the invalid id and nothing is stored.
// Ids are tried upwards from the one after the last given, wrapping from the highest to the lowest.
//
// Threads: none of its own; its owner serialises it.
template <class Id, class Key, size_t Count>
class RollingIdGenerator {
public:
    static constexpr Id kLowestId = 1;
    static constexpr Id kHighestId = Id(Count);
    static constexpr Id kInvalidId = Id(0xFF);

    // The key's id, given a new one when it has none; kInvalidId when every id is in use.
    Id get(const Key& key) {
        if (const auto* entry = ids_.findEntry(key)) return entry->second;
        if (ids_.size() >= Count) return kInvalidId;
        Id candidate = next_;
        for (size_t tried = 0; tried < Count; ++tried) {
            if (!inUse(candidate)) {
                next_ = candidate;
                ids_.insert(key, candidate);
                return candidate;
            }
            candidate = candidate >= kHighestId ? kLowestId : Id(candidate + 1);
        }
        return kInvalidId;
    }
    // The key's id without giving one; kInvalidId when it has none.
    Id find(const Key& key) const {
        const auto* entry = ids_.findEntry(key);
        return entry ? entry->second : kInvalidId;
    }
    // Frees the key's id; false when it had none.
    bool release(const Key& key) { return ids_.erase(key) > 0; }
    void clear() { ids_.clear(); }
    size_t size() const { return ids_.size(); }
    Id nextId() const { return next_; }

private:
    bool inUse(Id id) const {
        for (const auto& entry : ids_)
            if (entry.second == id) return true;
        return false;
    }

    Id next_ = kLowestId;
    StaticMultimap<Key, Id, Count> ids_;
};

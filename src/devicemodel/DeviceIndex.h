#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <unordered_map>
#include <vector>

#include "devicemodel/StaticContainers.h"

class UnifiedDevice;

// One index of the unified device manager: the ordered multimap from key to device (equal keys in
// insertion order), which is what callers copy and iterate, plus a hash table of the first device of
// each key, which is what lookups read. With thousands of devices a walk down the tree costs a cache
// miss per level; the hash table answers in about one. Both always agree: every change goes through
// this class. A third table lists the keys of each device, so that a device leaves the index in
// O(its keys) instead of a walk of every entry. No lock of its own (the manager's mutex guards it).
template <class K, class Hash = std::hash<K>>
class DeviceIndex {
public:
    using Map = StaticMultimap<K, UnifiedDevice*, 200>;

    const Map& entries() const { return entries_; }

    // The device of the earliest-inserted entry with this key, or null.
    UnifiedDevice* first(const K& key) const {
        auto it = firsts_.find(key);
        return it == firsts_.end() ? nullptr : it->second;
    }

    void insert(const K& key, UnifiedDevice* device) {
        entries_.insert(key, device);
        firsts_.try_emplace(key, device);  // an existing key keeps its first device
        keysOf_[device].push_back(key);
    }

    // Removes the first entry (key, device); true when there was one.
    bool eraseEntry(const K& key, const UnifiedDevice* device) {
        auto [begin, end] = entries_.equal_range(key);
        for (auto it = begin; it != end; ++it) {
            if (it->second == device) {
                entries_.erase(it);
                refresh(key);
                forgetKey(device, key);
                return true;
            }
        }
        return false;
    }

    // Removes every entry with this key.
    void eraseKey(const K& key) {
        auto [begin, end] = entries_.equal_range(key);
        for (auto it = begin; it != end; ++it)
            forgetKey(it->second, key);
        entries_.erase(key);
        firsts_.erase(key);
    }

    // Removes every entry whose value is `device`, whatever its key: O(its keys).
    void eraseDevice(const UnifiedDevice* device) {
        auto keys = keysOf_.find(device);
        if (keys == keysOf_.end())
            return;
        const std::vector<K> held = std::move(keys->second);
        keysOf_.erase(keys);
        for (const K& key : held) {
            auto [begin, end] = entries_.equal_range(key);
            for (auto it = begin; it != end; ++it) {
                if (it->second == device) {
                    entries_.erase(it);
                    break;
                }
            }
            refresh(key);
        }
    }

    void clear() {
        entries_.clear();
        firsts_.clear();
        keysOf_.clear();
    }

private:
    void refresh(const K& key) {
        if (const auto* entry = entries_.findEntry(key))
            firsts_[key] = entry->second;
        else
            firsts_.erase(key);
    }

    // Drops one occurrence of `key` from the device's key list.
    void forgetKey(const UnifiedDevice* device, const K& key) {
        auto keys = keysOf_.find(device);
        if (keys == keysOf_.end())
            return;
        auto& list = keys->second;
        if (auto it = std::find(list.begin(), list.end(), key); it != list.end())
            list.erase(it);
        if (list.empty())
            keysOf_.erase(keys);
    }

    Map entries_;
    std::unordered_map<K, UnifiedDevice*, Hash> firsts_;
    std::unordered_map<const UnifiedDevice*, std::vector<K>> keysOf_;
};

// Hash of a 16-byte identifier (UUID, CID): both halves mixed, so ids that differ in any byte spread.
struct SixteenByteHash {
    template <class Bytes>
    size_t operator()(const Bytes& bytes) const noexcept {
        static_assert(sizeof(bytes) == 16);
        uint64_t low = 0, high = 0;
        std::memcpy(&low, &bytes, 8);
        std::memcpy(&high, reinterpret_cast<const unsigned char*>(&bytes) + 8, 8);
        uint64_t mixed = low * 0x9E3779B97F4A7C15ull ^ (high + 0x632BE59BD9B4E019ull + (low << 6) + (low >> 2));
        mixed ^= mixed >> 31;
        mixed *= 0xBF58476D1CE4E5B9ull;
        return static_cast<size_t>(mixed ^ (mixed >> 29));
    }
};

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
// this class. A third table lists where each device's entries sit, so that a device leaves the
// index in O(its entries), without a walk of the entries or a search of the tree. No lock of its own (the manager's mutex guards it).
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
        auto it = entries_.emplace_hint(entries_.upper_bound(key), key, device);
        firsts_.try_emplace(key, device);  // an existing key keeps its first device
        entriesOf_[device].push_back(it);
    }

    // Removes the first entry (key, device); true when there was one.
    bool eraseEntry(const K& key, const UnifiedDevice* device) {
        auto entries = entriesOf_.find(device);
        if (entries == entriesOf_.end())
            return false;
        auto& list = entries->second;
        // The device's entries under one key keep their insertion order in its list.
        for (auto at = list.begin(); at != list.end(); ++at) {
            if (!sameKey((*at)->first, key))
                continue;
            const auto it = *at;
            list.erase(at);
            if (list.empty())
                entriesOf_.erase(entries);
            eraseAt(it);
            return true;
        }
        return false;
    }

    // Removes every entry with this key.
    void eraseKey(const K& key) {
        auto [begin, end] = entries_.equal_range(key);
        for (auto it = begin; it != end; ++it)
            forgetEntry(it);
        entries_.erase(key);
        firsts_.erase(key);
    }

    // Removes every entry whose value is `device`, whatever its key: O(its entries), no search.
    void eraseDevice(const UnifiedDevice* device) {
        auto entries = entriesOf_.find(device);
        if (entries == entriesOf_.end())
            return;
        const std::vector<Iterator> held = std::move(entries->second);
        entriesOf_.erase(entries);
        for (auto it : held)
            eraseAt(it);
    }

    void clear() {
        entries_.clear();
        firsts_.clear();
        entriesOf_.clear();
    }

private:
    using Iterator = typename Map::iterator;

    static bool sameKey(const K& a, const K& b) { return !(a < b) && !(b < a); }

    // Erases one entry (no longer listed for its device) and keeps the first-device table right: equal
    // keys sit together in insertion order, so the entry was the key's first when its predecessor has
    // another key, and then the key's next entry (if any) becomes the first.
    void eraseAt(Iterator it) {
        const K key = it->first;
        const bool wasFirst = it == entries_.begin() || !sameKey(std::prev(it)->first, key);
        const auto next = entries_.erase(it);
        if (!wasFirst)
            return;
        if (next != entries_.end() && sameKey(next->first, key))
            firsts_[key] = next->second;
        else
            firsts_.erase(key);
    }

    // Drops one entry from its device's list.
    void forgetEntry(Iterator it) {
        auto entries = entriesOf_.find(it->second);
        if (entries == entriesOf_.end())
            return;
        auto& list = entries->second;
        if (auto at = std::find(list.begin(), list.end(), it); at != list.end())
            list.erase(at);
        if (list.empty())
            entriesOf_.erase(entries);
    }

    Map entries_;
    std::unordered_map<K, UnifiedDevice*, Hash> firsts_;
    // Where each device's entries sit (multimap positions stay valid until their entry is erased).
    std::unordered_map<const UnifiedDevice*, std::vector<Iterator>> entriesOf_;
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

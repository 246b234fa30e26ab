#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ks {

static_assert(sizeof(std::size_t) == 8, "PassSet indexes its table with the top bits of a 64-bit hash");

// The keys one pass has seen, kept with its room from pass to pass: clear() empties the set without
// freeing it, and an insert allocates only when the set grows past any pass before. Open addressing with
// linear probing over a power-of-two table at most half full; each slot keeps its key's hash, so that a
// probe reads what a key refers to (the text of a view) only when the hashes are equal. Keys are small
// values (pointers, views): the set copies them and never owns what they refer to.
template <class Key, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class PassSet {
public:
    // True when the key was not in the set.
    bool insert(const Key& key) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        const std::size_t hash = hashOf(key);
        Slot& slot = slots_[find(key, hash)];
        if (slot.hash != 0) return false;
        slot = {hash, key};
        ++size_;
        return true;
    }

    bool contains(const Key& key) const {
        if (size_ == 0) return false;
        return slots_[find(key, hashOf(key))].hash != 0;
    }

    // Empties the set; its room stays.
    void clear() {
        if (size_ == 0) return;
        for (Slot& slot : slots_) slot.hash = 0;
        size_ = 0;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The table's slots (exposed for tests).
    std::size_t capacity() const { return slots_.size(); }

private:
    struct Slot {
        std::size_t hash = 0;  // 0: free
        Key key{};
    };

    static std::size_t hashOf(const Key& key) {
        // Spread the bits (a pointer's hash is its address, whose low bits are alike) and keep 0 for free.
        const std::size_t hash = static_cast<std::size_t>(Hash{}(key)) * std::size_t{0x9E3779B97F4A7C15ull};
        return hash == 0 ? 1 : hash;
    }

    // The key's slot, or the free slot where it would go.
    std::size_t find(const Key& key, std::size_t hash) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = (hash >> shift_) & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.hash == 0 || (slot.hash == hash && Equal{}(slot.key, key))) return i;
        }
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const std::size_t capacity = old.empty() ? 16 : old.size() * 2;
        slots_.assign(capacity, Slot{});
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        for (const Slot& slot : old) {
            if (slot.hash == 0) continue;
            const std::size_t mask = capacity - 1;
            std::size_t i = (slot.hash >> shift_) & mask;
            while (slots_[i].hash != 0) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    unsigned shift_ = 64;  // the table's index is the top bits of the hash
};

}  // namespace ks

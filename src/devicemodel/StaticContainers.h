#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <utility>

// The small container family of the protocol libraries and the device model. Each type names a design
// capacity N, but no container refuses an entry for lack of room: every one grows with its content.
// Limits that are really enforced (send queue, subscriptions, device cap) are checked by their owners.
//
// None of these containers has a lock; their owners say which lock guards them.

// An ordered multimap (it is a std::multimap, publicly): ascending by key, equal keys in insertion
// order. Adds an overridable full() test, an insert that honours it, and a first-entry lookup.
template <class K, class V>
class StaticMultimapInterface : public std::multimap<K, V> {
public:
    using Base = std::multimap<K, V>;
    using Base::Base;
    using Base::insert;

    StaticMultimapInterface() = default;
    StaticMultimapInterface(const StaticMultimapInterface&) = default;
    StaticMultimapInterface(StaticMultimapInterface&&) = default;
    StaticMultimapInterface& operator=(const StaticMultimapInterface&) = default;
    StaticMultimapInterface& operator=(StaticMultimapInterface&&) = default;
    virtual ~StaticMultimapInterface() = default;

    // Whether the container refuses new entries.
    virtual bool full() const { return false; }

    // Places (key, value) after every entry with an equal key; false (nothing inserted) when full().
    bool insert(const K& key, const V& value) {
        if (full())
            return false;
        Base::emplace_hint(Base::upper_bound(key), key, value);
        return true;
    }

    // The first entry (in order) whose key equals `key`, or null. Among equal keys that is the
    // earliest inserted one.
    const std::pair<const K, V>* findEntry(const K& key) const {
        auto it = Base::lower_bound(key);
        if (it == Base::end() || key < it->first)
            return nullptr;
        return &*it;
    }
    std::pair<const K, V>* findEntry(const K& key) {
        auto it = Base::lower_bound(key);
        if (it == Base::end() || key < it->first)
            return nullptr;
        return &*it;
    }

    // Removes the first entry with this key whose value equals `value`; true when one was removed.
    bool eraseEntry(const K& key, const V& value) {
        auto [first, last] = Base::equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (it->second == value) {
                Base::erase(it);
                return true;
            }
        }
        return false;
    }
};

// N is the design capacity only: full() stays false, so the 201st entry of a StaticMultimap<K, V, 200>
// goes in like the first.
template <class K, class V, std::size_t N>
class StaticMultimap : public StaticMultimapInterface<K, V> {
public:
    using StaticMultimapInterface<K, V>::StaticMultimapInterface;
    static constexpr std::size_t designCapacity = N;

    bool full() const override { return false; }
};

// A doubly linked list with a design capacity N; appending never fails.
template <class T, std::size_t N>
class StaticList : public std::list<T> {
public:
    using std::list<T>::list;
    static constexpr std::size_t designCapacity = N;

    void append(const T& value) { this->push_back(value); }
    std::size_t count() const { return this->size(); }
};

// A read-only view of a table of (32-bit key, T) pairs in static storage, sorted once when the view is
// built (during static initialisation) and searched by binary search afterwards without a lock. T is a
// handler pointer; a found pair whose handler is null is the dispatcher's business.
template <class T>
class StaticMap {
public:
    using Entry = std::pair<uint32_t, T>;

    static bool compareEntries(const Entry& a, const Entry& b) { return a.first < b.first; }

    StaticMap(Entry* table, std::size_t count) : table_(table), count_(count) {
        std::sort(table_, table_ + count_, compareEntries);
    }

    // The pair with exactly this key, or null.
    const Entry* find(uint32_t key) const {
        const Entry* begin = table_;
        const Entry* end = table_ + count_;
        const Entry* it = std::lower_bound(begin, end, key,
                                           [](const Entry& entry, uint32_t k) { return entry.first < k; });
        if (it == end || it->first != key)
            return nullptr;
        return it;
    }

    std::size_t size() const { return count_; }
    const Entry* begin() const { return table_; }
    const Entry* end() const { return table_ + count_; }

private:
    Entry* table_;
    std::size_t count_;
};

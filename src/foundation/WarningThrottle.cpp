#include "foundation/WarningThrottle.h"

#include <algorithm>

#include "foundation/NXSystemTimeInterface.h"

bool WarningThrottle::allow(uint64_t key, int64_t now, uint64_t* suppressed) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) dropAgedKeys(now);
        if (entries_.size() >= maxKeys_) key = kOverflowKey;
        it = entries_.find(key);
    }
    if (it == entries_.end()) it = entries_.try_emplace(key, Entry{now, 0}).first;  // a new key is let through at once
    Entry& entry = it->second;
    if (now < entry.nextAllowed && now >= entry.nextAllowed - interval_) {
        ++entry.suppressed;
        return false;
    }
    if (suppressed) *suppressed = entry.suppressed;
    entry.suppressed = 0;
    entry.nextAllowed = now + interval_;
    return true;
}

void WarningThrottle::dropAgedKeys(int64_t now) {
    if (now < nextSweep_ && now >= nextSweep_ - interval_) return;
    int64_t earliest = now + interval_;
    std::erase_if(entries_, [&](const auto& item) {
        const int64_t next = item.second.nextAllowed;
        // A time before the line's (another clock) ages the key as well.
        if (now >= next || now < next - interval_) return true;
        earliest = std::min(earliest, next);
        return false;
    });
    nextSweep_ = earliest;
}

void WarningThrottle::forgetAll() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    nextSweep_ = 0;
}

size_t WarningThrottle::keyCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

namespace TrafficLog {

namespace {

WarningThrottle& throttle() {
    static WarningThrottle shared(kIntervalMicroseconds, kMaxKeys);
    return shared;
}

uint64_t keyOf(std::string_view kind, uint64_t source) {
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a of the kind, then the source mixed in
    for (const char c : kind) hash = (hash ^ uint8_t(c)) * 0x100000001b3ull;
    return hash ^ (source * 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2));
}

}  // namespace

bool allow(std::string_view kind, uint64_t source, uint64_t* suppressed) {
    return throttle().allow(keyOf(kind, source), NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(),
                            suppressed);
}

std::string withSuppressed(std::string_view text, uint64_t suppressed) {
    std::string line(text);
    if (suppressed != 0) line += " (" + std::to_string(suppressed) + " similar warnings suppressed)";
    return line;
}

void forgetAll() { throttle().forgetAll(); }

}  // namespace TrafficLog

#include "foundation/WarningThrottle.h"

#include "foundation/NXSystemTimeInterface.h"

bool WarningThrottle::allow(uint64_t key, int64_t now, uint64_t* suppressed) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) key = kOverflowKey;
        it = entries_.try_emplace(key, Entry{now, 0}).first;  // a new key is let through at once
    }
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

void WarningThrottle::forgetAll() {
    std::lock_guard lock(mutex_);
    entries_.clear();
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

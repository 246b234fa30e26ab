#include "dmx/WarningThrottle.h"

bool WarningThrottle::allow(uint64_t key, int64_t now, uint64_t* suppressed) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) key = kOverflowKey;
        it = entries_.try_emplace(key, Entry{now, 0}).first;  // a new key is let through at once
    }
    Entry& entry = it->second;
    if (now < entry.nextAllowed) {
        ++entry.suppressed;
        return false;
    }
    if (suppressed) *suppressed = entry.suppressed;
    entry.suppressed = 0;
    entry.nextAllowed = now + interval_;
    return true;
}

#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>

// Keeps warnings caused by wire traffic to one line per key and interval (a source sending a START code
// we do not apply, a sender of vectors we do not handle), so a sender at data rate cannot flood the log.
// At most maxKeys keys are remembered; beyond them every further key shares one entry. Times are
// monotonic microseconds given by the caller.
//
// Threads: any; one private mutex, held only inside allow().
class WarningThrottle {
public:
    WarningThrottle(int64_t intervalMicroseconds, size_t maxKeys) : interval_(intervalMicroseconds), maxKeys_(maxKeys) {}

    // True when a warning for `key` may be written at `now`; `suppressed` (optional) receives how many were
    // held back for that key since the last one written.
    bool allow(uint64_t key, int64_t now, uint64_t* suppressed = nullptr);

private:
    struct Entry {
        int64_t nextAllowed = 0;
        uint64_t suppressed = 0;
    };
    static constexpr uint64_t kOverflowKey = ~uint64_t(0);

    std::mutex mutex_;
    int64_t interval_;
    size_t maxKeys_;
    std::unordered_map<uint64_t, Entry> entries_;
};

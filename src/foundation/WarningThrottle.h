#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/NXLogging.h"

// Keeps warnings caused by wire traffic to one line per key and interval (a source sending a START code
// we do not apply, a sender of vectors we do not handle), so a sender at data rate cannot flood the log.
// At most maxKeys keys are remembered. A key ages out once its interval has run out (its next line
// would be written at once anyway): when a new key finds the table full, the aged keys make room, and
// an aged key that still holds back a count hands it to the expiry callback first (with the label and
// level given when the key was made), so the count is said before the key goes. Only while every
// remembered key is inside its interval does a further key share one entry with the others beyond the
// bound. Times are monotonic microseconds given by the caller; a time before a key's last line (another
// clock was installed) lets the next line through.
//
// Threads: any; one private mutex, held only inside allow() and forgetAll(). The expiry callback runs
// in allow() after the mutex is released, on the calling thread.
class WarningThrottle {
public:
    // (label, level, count held back) of a key that leaves with a count.
    using ExpiryCallback = std::function<void(const std::string&, int, uint64_t)>;
    // A label is kept to this many bytes.
    static constexpr size_t kMaxLabelBytes = 96;

    WarningThrottle(int64_t intervalMicroseconds, size_t maxKeys, ExpiryCallback expired = {})
        : interval_(intervalMicroseconds), maxKeys_(maxKeys), expired_(std::move(expired)) {}

    // True when a warning for `key` may be written at `now`; `suppressed` (optional) receives how many were
    // held back for that key since the last one written. `label` (called only for a new key) and `level`
    // name the key's lines to the expiry callback.
    bool allow(uint64_t key, int64_t now, uint64_t* suppressed = nullptr,
               const std::function<std::string()>& label = {}, int level = 0);
    // Drops every key: the next line of each is written at once.
    void forgetAll();
    // Keys remembered now (the shared overflow entry included).
    size_t keyCount() const;

private:
    struct Entry {
        int64_t nextAllowed = 0;
        uint64_t suppressed = 0;
        std::string label;
        int level = 0;
    };
    struct Expired {
        std::string label;
        int level = 0;
        uint64_t suppressed = 0;
    };
    static constexpr uint64_t kOverflowKey = ~uint64_t(0);

    // Drops the keys whose interval ran out by `now` (mutex_ held), their held-back counts into
    // `expired`; a sweep that frees nothing is not repeated before the earliest remaining key's interval
    // ends, so a full table of live keys costs one walk per interval, not one per line.
    void dropAgedKeys(int64_t now, std::vector<Expired>& expired);

    // Guards `entries_` and `nextSweep_`; a leaf lock: nothing is logged or called while it is held.
    mutable std::mutex mutex_;
    int64_t nextSweep_ = 0;
    int64_t interval_;
    size_t maxKeys_;
    ExpiryCallback expired_;
    std::unordered_map<uint64_t, Entry> entries_;
};

// The one throttle every line caused by received traffic passes (Art-Net, RDM, LLRP, sACN, Sig-Net):
// keyed by where the traffic came from and the kind of line, the first line of a key is written at once
// with its text, later ones at most once a minute, each carrying how many were held back since the last;
// a key that leaves the full table with a count held back writes that count in a line of its own.
// Times come from the process time source. Installing a logger starts it over, so a new set of sinks
// hears the first line of every key.
//
// Two ways in: code that knows a line is caused by traffic asks allow() with a kind of its own; and every
// line written on a thread while a SourceScope is open (a receive path handling one datagram) passes the
// throttle keyed by its call site and the scope's source, whatever its level, so a line the handler's
// author did not think of cannot flood the log either. A line that passed allow() (or any WarningThrottle
// its writer asked first) is not held back a second time by its scope.
namespace TrafficLog {

constexpr int64_t kIntervalMicroseconds = 60'000'000;
// Each key costs about 200 bytes with its label: under 1 MiB at the bound.
constexpr size_t kMaxKeys = 4096;

// True when a line of `kind` about `source` (an address, a UID, or either with a detail folded in) may
// be written now; `suppressed` receives how many of that key were held back since the last one written.
bool allow(std::string_view kind, uint64_t source, uint64_t* suppressed);

// While it lives, the lines written on this thread are caused by a datagram from `source` (its IPv4
// address as a number). Scopes nest; the innermost names the source. Must end on the thread that made it.
class SourceScope {
public:
    explicit SourceScope(uint64_t source) noexcept;
    ~SourceScope();
    SourceScope(const SourceScope&) = delete;
    SourceScope& operator=(const SourceScope&) = delete;

private:
    bool hadSource_;
    uint64_t previous_;
};

// For the logging core: whether a line written now from `file`:`line` at `level` may go out. True at
// once outside a SourceScope; inside one, the throttle of (call site, source) decides, and `suppressed`
// receives its held-back count.
bool allowLine(const char* file, int line, int level, uint64_t* suppressed);
// `text`, followed by " (N similar warnings suppressed)" when N is not zero.
std::string withSuppressed(std::string_view text, uint64_t suppressed);
// A structured line's form of the count: the pair "suppressedRepeats" when N is not zero.
inline NXLogging::LogBuilder& addSuppressed(NXLogging::LogBuilder& line, uint64_t suppressed) {
    if (suppressed != 0) line.kv("suppressedRepeats", suppressed);
    return line;
}
// Forgets every key (done by NXLogging::detail::installLogger).
void forgetAll();

}  // namespace TrafficLog

// Writes plain `text` at `level` through the traffic throttle; the text is built only for a line written.
#define TRAFFIC_LOG(lvl, kind, source, text)                                                             \
    do {                                                                                                 \
        uint64_t trafficLogSuppressed_ = 0;                                                              \
        if (::NXLogging::isEnabled(lvl) && ::TrafficLog::allow((kind), (source), &trafficLogSuppressed_)) \
            ::NXLogging::logPlain(lvl, ::TrafficLog::withSuppressed((text), trafficLogSuppressed_));     \
    } while (0)

#define TRAFFIC_LOG_WARNING(kind, source, text) TRAFFIC_LOG(::NXLogging::LogLevel::warning, kind, source, text)

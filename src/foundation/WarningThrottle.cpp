#include "foundation/WarningThrottle.h"

#include <algorithm>
#include <cstdio>

#include "foundation/NXSystemTimeInterface.h"

namespace {

// Set by a throttle that let a line through, taken by that line: a line its writer throttled itself
// (with any WarningThrottle) is not held back a second time by its SourceScope.
thread_local bool admittedByCaller = false;

}  // namespace

bool WarningThrottle::allow(uint64_t key, int64_t now, uint64_t* suppressed,
                            const std::function<std::string()>& label, int level) {
    std::vector<Expired> expired;
    bool allowed = false;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            if (entries_.size() >= maxKeys_) dropAgedKeys(now, expired);
            if (entries_.size() >= maxKeys_) key = kOverflowKey;
            it = entries_.find(key);
        }
        if (it == entries_.end()) {  // a new key is let through at once
            Entry fresh{now, 0, {}, level};
            if (key != kOverflowKey && label) {
                fresh.label = label();
                if (fresh.label.size() > kMaxLabelBytes) fresh.label.resize(kMaxLabelBytes);
            }
            it = entries_.try_emplace(key, std::move(fresh)).first;
        }
        Entry& entry = it->second;
        if (now < entry.nextAllowed && now >= entry.nextAllowed - interval_) {
            ++entry.suppressed;
        } else {
            if (suppressed) *suppressed = entry.suppressed;
            entry.suppressed = 0;
            entry.nextAllowed = now + interval_;
            allowed = true;
        }
    }
    if (expired_)
        for (const Expired& gone : expired) expired_(gone.label, gone.level, gone.suppressed);
    admittedByCaller = allowed;
    return allowed;
}

void WarningThrottle::dropAgedKeys(int64_t now, std::vector<Expired>& expired) {
    if (now < nextSweep_ && now >= nextSweep_ - interval_) return;
    int64_t earliest = now + interval_;
    std::erase_if(entries_, [&](auto& item) {
        const int64_t next = item.second.nextAllowed;
        // A time before the line's (another clock) ages the key as well.
        if (now >= next || now < next - interval_) {
            if (item.second.suppressed != 0)
                expired.push_back({std::move(item.second.label), item.second.level, item.second.suppressed});
            return true;
        }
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

// The source of the datagram this thread handles, while a SourceScope is open.
thread_local bool scopeOpen = false;
thread_local uint64_t scopeSource = 0;
// Set while an expired key's count is written: that line passes.
thread_local bool writingExpiry = false;

std::string sourceText(uint64_t source) {
    char text[24];
    if (source <= 0xFFFFFFFFu)
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(source >> 24) & 0xFF, unsigned(source >> 16) & 0xFF,
                      unsigned(source >> 8) & 0xFF, unsigned(source) & 0xFF);
    else
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(source));
    return text;
}

void writeExpired(const std::string& label, int level, uint64_t suppressed) {
    const auto lineLevel = static_cast<NXLogging::LogLevel>(level);
    if (!NXLogging::isEnabled(lineLevel)) return;
    writingExpiry = true;
    NXLogging::logPlain(lineLevel, label + ": " + std::to_string(suppressed) +
                                       " similar warnings suppressed since the last line (throttle key expired)");
    writingExpiry = false;
}

WarningThrottle& throttle() {
    static WarningThrottle shared(kIntervalMicroseconds, kMaxKeys, &writeExpired);
    return shared;
}

uint64_t fnv(std::string_view text, uint64_t hash = 0xcbf29ce484222325ull) {
    for (const char c : text) hash = (hash ^ uint8_t(c)) * 0x100000001b3ull;
    return hash;
}

uint64_t mixSource(uint64_t hash, uint64_t source) {
    return hash ^ (source * 0x9E3779B97F4A7C15ull + (hash << 6) + (hash >> 2));
}

uint64_t keyOf(std::string_view kind, uint64_t source) { return mixSource(fnv(kind), source); }

int64_t now() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

std::string_view baseName(std::string_view file) {
    const size_t slash = file.find_last_of('/');
    return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

bool allow(std::string_view kind, uint64_t source, uint64_t* suppressed) {
    return throttle().allow(
        keyOf(kind, source), now(), suppressed, [&] { return std::string(kind) + " from " + sourceText(source); },
        static_cast<int>(NXLogging::LogLevel::warning));
}

SourceScope::SourceScope(uint64_t source) noexcept : hadSource_(scopeOpen), previous_(scopeSource) {
    scopeOpen = true;
    scopeSource = source;
    admittedByCaller = false;
}

SourceScope::~SourceScope() {
    scopeOpen = hadSource_;
    scopeSource = previous_;
    admittedByCaller = false;
}

bool allowLine(const char* file, int line, int level, uint64_t* suppressed) {
    if (!scopeOpen || writingExpiry) return true;
    if (admittedByCaller) {
        admittedByCaller = false;
        return true;
    }
    const std::string_view name = baseName(file ? std::string_view(file) : std::string_view());
    const uint64_t site = fnv(name, uint64_t(line) * 0x100000001b3ull ^ 0xcbf29ce484222325ull);
    const uint64_t source = scopeSource;
    const bool allowed = throttle().allow(
        mixSource(site, source), now(), suppressed,
        [&] { return std::string(name) + ':' + std::to_string(line) + " from " + sourceText(source); }, level);
    admittedByCaller = false;  // this line's own pass, not one a later line may take
    return allowed;
}

std::string withSuppressed(std::string_view text, uint64_t suppressed) {
    std::string line(text);
    if (suppressed != 0) line += " (" + std::to_string(suppressed) + " similar warnings suppressed)";
    return line;
}

void forgetAll() { throttle().forgetAll(); }

}  // namespace TrafficLog

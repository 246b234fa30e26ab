#include <algorithm>
#include "foundation/DeviceMacAddress.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/StringFunctions.h"
#include "foundation/ThreadSignalStack.h"

namespace {

using Micros = std::int64_t;

struct CachedMac {
    std::optional<std::string> mac;
    Micros expiresAt = std::numeric_limits<Micros>::min(); // a new entry is always stale
    bool queued = false;
};

Micros toMicros(std::chrono::seconds lifetime) {
    return std::chrono::duration_cast<std::chrono::microseconds>(lifetime).count();
}

struct ResolverState {
    // Guards every member below; `wake` waits on it. The worker lets it go while a resolver runs.
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<std::string, CachedMac> cache;
    std::unordered_set<std::string> pending;
    DeviceMacAddress::Resolver resolver;
    std::uint64_t generation = 0;
    bool stopping = false;
    std::thread worker;

    ~ResolverState() { stopWorker(); }

    // Monotonic time of the process time source, so that a paused venue clock also pauses the lifetimes.
    static Micros now() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

    void stopWorker() {
        std::thread toJoin;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            pending.clear();
            toJoin = std::move(worker);
        }
        wake.notify_all();
        if (toJoin.joinable()) {
            toJoin.join();
        }
    }
};

ResolverState& state() {
    static ResolverState instance;
    return instance;
}

std::optional<std::array<std::uint8_t, 6>> parseMacAddress(std::string_view text) {
    // Exactly "XX:XX:XX:XX:XX:XX".
    if (text.size() != 17) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 6> bytes{};
    for (std::size_t group = 0; group < 6; ++group) {
        const std::size_t at = group * 3;
        const int high = hexDigitValue(text[at]);
        const int low = hexDigitValue(text[at + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        if (group < 5 && text[at + 2] != ':') {
            return std::nullopt;
        }
        bytes[group] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (bytes == std::array<std::uint8_t, 6>{}) {
        return std::nullopt;
    }
    return bytes;
}

bool isValidIp(const std::string& ip) { return StringFunctions::isValidIpString(ip); }

void invalidateLocked(ResolverState& s) {
    s.cache.clear();
    s.pending.clear();
    ++s.generation;
}

// The entry for `ip`, created when missing; null when the cache is full of entries being resolved.
// The caller holds the mutex.
CachedMac* entryForLocked(ResolverState& s, const std::string& ip) {
    if (auto it = s.cache.find(ip); it != s.cache.end()) {
        return &it->second;
    }
    if (s.cache.size() >= DeviceMacAddress::kMaxCacheEntries) {
        auto victim = s.cache.end();
        for (auto it = s.cache.begin(); it != s.cache.end(); ++it) {
            if (!it->second.queued && (victim == s.cache.end() || it->second.expiresAt < victim->second.expiresAt)) {
                victim = it;
            }
        }
        if (victim == s.cache.end()) {
            return nullptr;
        }
        s.cache.erase(victim);
    }
    return &s.cache[ip];
}

void storeResultLocked(ResolverState& s, const std::string& ip, const std::optional<std::string>& answer) {
    CachedMac* entry = entryForLocked(s, ip);
    if (entry == nullptr) {
        return;
    }
    entry->mac = answer;
    entry->expiresAt =
        s.now() + toMicros(answer ? DeviceMacAddress::kFoundLifetime : DeviceMacAddress::kMissLifetime);
    entry->queued = false;
}

// Runs the resolver without any lock; a throwing resolver is logged and counts as a miss.
std::optional<std::string> callResolver(const DeviceMacAddress::Resolver& resolver, const std::string& ip) {
    if (!resolver) {
        return std::nullopt;
    }
    try {
        return resolver(ip);
    } catch (const std::exception& e) {
        NXLOG_WARNING()
            .event("foundation.mac_resolver.failed")
            .deviceIp(ip)
            .errorMessage(e.what())
            .message("MAC address resolver failed");
    } catch (...) {
        NXLOG_WARNING()
            .event("foundation.mac_resolver.failed")
            .deviceIp(ip)
            .errorMessage("unknown exception")
            .message("MAC address resolver failed");
    }
    return std::nullopt;
}

void resolverWorker() {
    ThreadSignalStack signalStack;
    ResolverState& s = state();
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
        if (s.pending.empty()) {
            s.wake.wait(lock);
            continue;
        }
        const std::string ip = *s.pending.begin();
        s.pending.erase(s.pending.begin());
        DeviceMacAddress::Resolver resolver = s.resolver;
        const std::uint64_t generation = s.generation;
        lock.unlock();
        const std::optional<std::string> answer = callResolver(resolver, ip);
        lock.lock();
        if (s.generation == generation) {
            storeResultLocked(s, ip, answer);
        }
    }
}

} // namespace

bool DeviceMacAddress::isValid(std::string_view text) { return parseMacAddress(text).has_value(); }

std::optional<std::string> DeviceMacAddress::normalize(std::string_view text) {
    const auto bytes = parseMacAddress(text);
    if (!bytes) {
        return std::nullopt;
    }
    return StringFunctions::macToStr(*bytes);
}

std::optional<std::string> DeviceMacAddress::lookupCached(const std::string& ip) {
    if (!isValidIp(ip)) {
        return std::nullopt;
    }
    ResolverState& s = state();
    bool wakeWorker = false;
    std::optional<std::string> answer;
    {
        std::lock_guard lock(s.mutex);
        CachedMac* entry = entryForLocked(s, ip);
        if (entry == nullptr) {
            return std::nullopt;
        }
        if (s.now() >= entry->expiresAt && !entry->queued && !s.stopping) {
            entry->queued = true;
            s.pending.insert(ip);
            if (!s.worker.joinable()) {
                s.worker = std::thread(resolverWorker);
            }
            wakeWorker = true;
        }
        answer = entry->mac;
    }
    if (wakeWorker) {
        s.wake.notify_one();
    }
    return answer;
}

std::optional<std::string> DeviceMacAddress::resolveForIp(const std::string& ip) {
    if (!isValidIp(ip)) {
        return std::nullopt;
    }
    ResolverState& s = state();
    Resolver resolver;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.mutex);
        if (auto it = s.cache.find(ip); it != s.cache.end() && s.now() < it->second.expiresAt) {
            return it->second.mac;
        }
        resolver = s.resolver;
        generation = s.generation;
    }
    std::optional<std::string> answer = callResolver(resolver, ip);
    {
        std::lock_guard lock(s.mutex);
        if (s.generation == generation) {
            storeResultLocked(s, ip, answer);
        }
    }
    return answer;
}

void DeviceMacAddress::setResolverOverride(Resolver resolver) {
    ResolverState& s = state();
    std::lock_guard lock(s.mutex);
    s.resolver = std::move(resolver);
    invalidateLocked(s);
}

void DeviceMacAddress::clearResolveCache() {
    ResolverState& s = state();
    std::lock_guard lock(s.mutex);
    invalidateLocked(s);
}

void DeviceMacAddress::shutdown() { state().stopWorker(); }

std::size_t DeviceMacAddress::cacheSizeForTesting() {
    ResolverState& s = state();
    std::lock_guard lock(s.mutex);
    return s.cache.size();
}

std::size_t DeviceMacAddress::queuedForTesting() {
    ResolverState& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<std::size_t>(
        std::count_if(s.cache.begin(), s.cache.end(), [](const auto& entry) { return entry.second.queued; }));
}

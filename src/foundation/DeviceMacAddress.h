#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The process-wide place where a device's MAC address is looked up by its IPv4 address, for devices that
// report none over their protocol. The lookup itself is a replaceable resolver (IPv4 text -> MAC text or
// nothing); none is installed by default, so every lookup is a miss. Answers are cached per address,
// 300 s for a found address and 30 s for a miss; lookupCached never waits: it queues stale addresses for
// one background worker thread. Lifetimes run on the monotonic time of the process time source
// (NXSystemTimeInterface).
//
// All members are static and may be called from any thread. One mutex guards the state; the resolver is
// always called without it, on a copy. A resolver that throws is logged and counts as a miss. The cache
// holds at most kMaxCacheEntries addresses: a new address beyond that evicts the entry closest to expiry
// that is not being resolved (or is not cached at all when every entry is being resolved).
class DeviceMacAddress {
public:
    using Resolver = std::function<std::optional<std::string>(const std::string& ip)>;

    static constexpr std::chrono::seconds kFoundLifetime{300};
    static constexpr std::chrono::seconds kMissLifetime{30};
    static constexpr std::size_t kMaxCacheEntries = 4096; // well above any lighting network's device count

    // Six groups of exactly two hexadecimal digits joined by ':', not all zero.
    static bool isValid(std::string_view text);
    // The accepted text in upper case (00:1A:2B:3C:4D:5E); nothing for any other text.
    static std::optional<std::string> normalize(std::string_view text);

    // The cached answer for a dotted IPv4 text (also a stale one), without waiting; queues a background
    // resolution when the answer is missing or stale. Nothing for an invalid address (nothing queued).
    static std::optional<std::string> lookupCached(const std::string& ip);
    // The fresh cached answer, else the resolver's answer computed on the calling thread (then cached).
    static std::optional<std::string> resolveForIp(const std::string& ip);

    // Installs the resolver (an empty one removes it) and invalidates the cache.
    static void setResolverOverride(Resolver resolver);
    static void clearResolveCache();
    // Stops the worker for good; lookupCached never queues again, resolveForIp still works.
    static void shutdown();

    // Tests only: the number of cached addresses, and of those waiting for the worker's answer.
    static std::size_t cacheSizeForTesting();
    static std::size_t queuedForTesting();
};

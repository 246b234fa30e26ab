#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "foundation/IPv4.h"

// Why a send was refused, as far as the network-access notices care. A socket bound to its device never
// sees the two unreachable kinds (the kernel treats a destination without a route as on-link when the
// output device is fixed): they come from sockets without a device binding.
enum class SendFailureKind : uint8_t {
    HostUnreachable = 0,     // EHOSTUNREACH
    NetworkUnreachable = 1,  // ENETUNREACH
    // EPERM: a local firewall (netfilter) dropped or rejected the datagram before it left this host.
    FirewallRefused = 2,
};

// The network-access state condensed from refused sends.
struct SendFailureSnapshot {
    // Sends of some link to hosts on its own subnet fail with host unreachable, or a local firewall
    // refuses our sends.
    bool localNetworkBlocked = false;
    // Some destination network fails and has not been reached through any link recently.
    bool networkUnreachable = false;
};

// Failure streaks per (sending link, destination network), fed by every host UDP socket and read every
// few seconds by the network-access probe. Times are monotonic microseconds (the process time source).
//
// Threads: any thread. Everything is under one mutex except the fast path of recordSuccess, which reads
// an atomic count of streaks: while nothing fails, a successful send costs one atomic read.
class SendFailureMonitor {
public:
    using TimePoint = std::chrono::microseconds;  // monotonic

    static constexpr uint32_t kMinFailures = 3;                           // failures a streak needs to count
    static constexpr TimePoint kMinDuration = std::chrono::seconds(5);    // first to latest failure
    static constexpr TimePoint kStaleAfter = std::chrono::seconds(90);    // a streak or success is forgotten
    // Streaks, and networks reached, kept at most. When the streaks are full, a failure that would start
    // another is not counted until snapshot() has dropped stale ones; a network reached when they are full
    // pushes out the one reached longest ago.
    static constexpr size_t kMaxTracked = 4096;

    // The process-wide monitor (created on first use, lives until exit).
    static SendFailureMonitor& instance();

    SendFailureMonitor() = default;
    SendFailureMonitor(const SendFailureMonitor&) = delete;
    SendFailureMonitor& operator=(const SendFailureMonitor&) = delete;

    void recordSuccess(IPv4 destination, IPv4 linkAddress, TimePoint now);
    // `onLinkSubnet`: the destination lies on the sending link's own subnet (or is multicast).
    void recordFailure(IPv4 destination, IPv4 linkAddress, bool onLinkSubnet, SendFailureKind kind, TimePoint now);
    // Condenses the streaks; drops stale ones.
    SendFailureSnapshot snapshot(TimePoint now);

    // How many streaks and reached networks are kept (tests).
    struct TableSizes {
        size_t streaks = 0;
        size_t reachedNetworks = 0;
    };
    TableSizes tableSizes();

    // 224.0.0.0 for every multicast destination, else the destination with its last octet 0.
    static IPv4 destinationNetwork(IPv4 destination);
    static bool isMulticast(IPv4 address) { return (address.value >> 28) == 0xE; }

private:
    struct Streak {
        SendFailureKind kind = SendFailureKind::HostUnreachable;
        bool onLinkSubnet = false;
        uint32_t count = 0;
        TimePoint firstFailure{};
        TimePoint lastFailure{};
    };

    struct Reached {
        uint32_t network = 0;
        TimePoint at{};
    };

    static uint64_t key(IPv4 destination, IPv4 linkAddress);
    bool reachedThroughAnotherLink(uint64_t key, TimePoint now);
    void noteReached(uint32_t network, TimePoint now);
    void dropStaleReached(TimePoint now);

    // Guards the streaks and the reached networks below; a leaf lock.
    std::mutex mutex_;
    std::unordered_map<uint64_t, Streak> streaks_;
    // The networks reached while some streak lasted, the least recently reached first, and where each is.
    std::list<Reached> reached_;
    std::unordered_map<uint32_t, std::list<Reached>::iterator> lastSuccess_;
    std::atomic<size_t> streakCount_{0};
};

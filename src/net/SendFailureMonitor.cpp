#include "net/SendFailureMonitor.h"

SendFailureMonitor& SendFailureMonitor::instance() {
    static SendFailureMonitor monitor;
    return monitor;
}

IPv4 SendFailureMonitor::destinationNetwork(IPv4 destination) {
    if (isMulticast(destination)) return IPv4::fromOctets(224, 0, 0, 0);
    return IPv4{destination.value & 0xFFFFFF00u};
}

uint64_t SendFailureMonitor::key(IPv4 destination, IPv4 linkAddress) {
    return (uint64_t(linkAddress.value) << 32) | destinationNetwork(destination).value;
}

void SendFailureMonitor::recordSuccess(IPv4 destination, IPv4 linkAddress, TimePoint now) {
    // With no streak anywhere, successes are not recorded.
    if (streakCount_.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(mutex_);
    streaks_.erase(key(destination, linkAddress));
    if (!isMulticast(destination)) noteReached(destinationNetwork(destination).value, now);
    streakCount_.store(streaks_.size(), std::memory_order_relaxed);
}

void SendFailureMonitor::recordFailure(IPv4 destination, IPv4 linkAddress, bool onLinkSubnet, SendFailureKind kind,
                                       TimePoint now) {
    std::lock_guard lock(mutex_);
    const uint64_t streakKey = key(destination, linkAddress);
    auto found = streaks_.find(streakKey);
    if (found == streaks_.end()) {
        // Full: the streaks kept go on; snapshot() makes room as they go stale.
        if (streaks_.size() >= kMaxTracked) return;
        found = streaks_.emplace(streakKey, Streak{}).first;
    }
    Streak& streak = found->second;
    if (streak.count == 0 || streak.kind != kind || streak.onLinkSubnet != onLinkSubnet) {
        streak.kind = kind;
        streak.onLinkSubnet = onLinkSubnet;
        streak.count = 0;
        streak.firstFailure = now;
        streak.lastFailure = now;
    }
    ++streak.count;
    streak.lastFailure = now;
    streakCount_.store(streaks_.size(), std::memory_order_relaxed);
}

SendFailureSnapshot SendFailureMonitor::snapshot(TimePoint now) {
    std::lock_guard lock(mutex_);
    dropStaleReached(now);
    SendFailureSnapshot result;
    for (auto it = streaks_.begin(); it != streaks_.end();) {
        const Streak& streak = it->second;
        if (now - streak.lastFailure > kStaleAfter) {
            it = streaks_.erase(it);
            continue;
        }
        if (streak.count >= kMinFailures && streak.lastFailure - streak.firstFailure >= kMinDuration) {
            if (streak.kind == SendFailureKind::FirewallRefused) {
                // Refused on this host, whatever the destination: another link cannot help.
                result.localNetworkBlocked = true;
            } else if (streak.kind == SendFailureKind::HostUnreachable && streak.onLinkSubnet) {
                result.localNetworkBlocked = true;
            } else if (!reachedThroughAnotherLink(it->first, now)) {
                result.networkUnreachable = true;
            }
        }
        ++it;
    }
    streakCount_.store(streaks_.size(), std::memory_order_relaxed);
    return result;
}

bool SendFailureMonitor::reachedThroughAnotherLink(uint64_t streakKey, TimePoint now) {
    auto success = lastSuccess_.find(uint32_t(streakKey & 0xFFFFFFFFu));
    if (success == lastSuccess_.end()) return false;
    if (now - success->second->at <= kStaleAfter) return true;
    reached_.erase(success->second);
    lastSuccess_.erase(success);
    return false;
}

void SendFailureMonitor::noteReached(uint32_t network, TimePoint now) {
    if (auto known = lastSuccess_.find(network); known != lastSuccess_.end()) {
        known->second->at = now;
        reached_.splice(reached_.end(), reached_, known->second);
        return;
    }
    dropStaleReached(now);
    if (lastSuccess_.size() >= kMaxTracked) {
        lastSuccess_.erase(reached_.front().network);
        reached_.pop_front();
    }
    reached_.push_back(Reached{network, now});
    lastSuccess_.emplace(network, std::prev(reached_.end()));
}

// The list runs in the order the networks were reached: the stale ones are at its front.
void SendFailureMonitor::dropStaleReached(TimePoint now) {
    while (!reached_.empty() && now - reached_.front().at > kStaleAfter) {
        lastSuccess_.erase(reached_.front().network);
        reached_.pop_front();
    }
}

SendFailureMonitor::TableSizes SendFailureMonitor::tableSizes() {
    std::lock_guard lock(mutex_);
    return TableSizes{streaks_.size(), lastSuccess_.size()};
}

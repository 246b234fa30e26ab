// A monitored universe's intake: frames and time-outs from the taps (the controller's delivery thread,
// under the tick lock, then the entries mutex), the packet statistics, and the entry's state as an event.
#include "ws/DmxUniverseMonitorInternal.h"

#include "dmx/UniverseOwner.h"

#include <algorithm>
#include <cstring>

using dmx_monitor::kRecentWindow;
using dmx_monitor::kSlots;

void DmxUniverseMonitor::UniverseTap::handleChangedData(const DataChangeInfo* info) {
    if (!info) return;
    std::lock_guard lock(monitor_.entriesMutex_);
    monitor_.ingestLocked(entry_, info->view.data, info->view.data ? info->view.length : 0);
}

void DmxUniverseMonitor::UniverseTap::handleTimeout(const UniverseOwner* /*owner*/) {
    std::lock_guard lock(monitor_.entriesMutex_);
    monitor_.markStaleLocked(entry_);
}

bool DmxUniverseMonitor::handleUniverseData(const std::string& topic, const DataChangeInfo* info) {
    if (!info) return false;
    return ingest(keyOf(topic), info->view.data, info->view.data ? info->view.length : 0);
}

bool DmxUniverseMonitor::recordUniverseDataForSubscription(const std::string& topic, UniverseView view) {
    return ingest(keyOf(topic), view.data, view.data ? view.length : 0);
}

bool DmxUniverseMonitor::ingest(const std::string& topic, const uint8_t* data, size_t count) {
    std::lock_guard lock(entriesMutex_);
    const auto found = entries_.find(topic);
    return found != entries_.end() && ingestLocked(*found->second, data, count);
}

bool DmxUniverseMonitor::ingestLocked(Entry& entry, const uint8_t* data, size_t count) {
    if (!entry.listed) return false;
    const SteadyTime now = steadyNow();
    const WallTime wall = wallNow();

    if (entry.hasFrame && now - entry.lastFrameAt >= std::chrono::microseconds(1)) {
        const int64_t interval =
            std::chrono::duration_cast<std::chrono::microseconds>(now - entry.lastFrameAt).count();
        entry.intervalSumUs += interval;
        if (entry.intervalCount == 0) {
            entry.minIntervalUs = entry.maxIntervalUs = interval;
        } else {
            entry.minIntervalUs = std::min(entry.minIntervalUs, interval);
            entry.maxIntervalUs = std::max(entry.maxIntervalUs, interval);
        }
        entry.recentIntervals.emplace_back(now, interval);
        entry.recentSumUs += interval;
        ++entry.intervalCount;
    }
    const bool firstFrame = !entry.hasFrame;
    entry.hasFrame = true;
    entry.lastFrameAt = now;
    const int64_t wallUs = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    entry.lastFrameWallUs = wallUs;
    ++entry.packetCount;

    const size_t length = std::min(count, kSlots);
    // The controller hands over every received frame, changed or not: only a change (first frame, new
    // levels or length, the end of a stale spell) makes the entry due, so a held universe stays quiet.
    bool changed = firstFrame || entry.stale || entry.length != length;
    if (config_.historySink) {
        changed = takeLevelsWithHistoryLocked(entry, data, length, now, wallUs, firstFrame) || changed;
    } else if (length != kSlots || std::memcmp(data, entry.slots.data(), kSlots) != 0) {
        // A held universe sends the same full frame again and again: one comparison tells, and only a
        // frame that changed is walked. A run of eight slots that differs is written into the entry at
        // once: no copy of the whole frame.
        for (size_t first = 0; first < kSlots; first += 8) {
            const uint64_t levels = dmx_monitor::levelsAt(data, length, first);
            uint64_t held = 0;
            std::memcpy(&held, &entry.slots[first], 8);
            if (levels == held) continue;
            changed = true;
            std::memcpy(&entry.slots[first], &levels, 8);
        }
    }

    // The entry's slots hold the frame now; a changed one is due.
    if (changed) entry.dirty = true;
    entry.length = uint16_t(length);
    entry.stale = false;
    return true;
}

bool DmxUniverseMonitor::markStale(const std::string& topic) {
    std::lock_guard lock(entriesMutex_);
    const auto found = entries_.find(topic);
    return found != entries_.end() && markStaleLocked(*found->second);
}

bool DmxUniverseMonitor::markStaleLocked(Entry& entry) {
    if (!entry.listed) return false;
    entry.stale = true;
    entry.dirty = true;
    return true;
}

bool DmxUniverseMonitor::handleUniverseTimeout(const std::string& topic) { return markStale(keyOf(topic)); }

bool DmxUniverseMonitor::markUniverseStaleForSubscription(const std::string& topic) {
    return markStale(keyOf(topic));
}

DmxUniverseMonitor::EntrySnapshot DmxUniverseMonitor::snapshotOf(const Entry& entry, const std::string& topic,
                                                                 SteadyTime now, bool prune) {
    EntrySnapshot s;
    s.topic = topic;
    s.protocol = entry.protocol;
    s.universeId = entry.address.universe();
    s.length = entry.length;
    s.stale = entry.stale;
    s.slots = entry.slots;
    s.packetCount = entry.packetCount;
    s.intervalCount = entry.intervalCount;
    if (entry.packetCount > 0) s.receivedAtMs = uint64_t(entry.lastFrameWallUs / 1000);
    if (entry.intervalCount > 0) {
        s.minIntervalMs = double(entry.minIntervalUs) / 1000.0;
        s.maxIntervalMs = double(entry.maxIntervalUs) / 1000.0;
        s.meanIntervalMs = double(entry.intervalSumUs) / 1000.0 / double(entry.intervalCount);
    }
    // Pruned, the whole queue is the window and its sum is kept; otherwise the intervals that fell out of
    // the window (the oldest, at its front) are taken off the kept sum.
    int64_t sum = entry.recentSumUs;
    uint64_t count = entry.recentIntervals.size();
    if (!prune) {
        for (const auto& [at, interval] : entry.recentIntervals) {
            if (now - at <= kRecentWindow) break;
            sum -= interval;
            --count;
        }
    }
    s.recentIntervalCount = count;
    if (count) {
        const double mean = double(sum) / 1000.0 / double(count);
        if (mean > 0) s.framerate = 1000.0 / mean;
    }
    return s;
}

std::optional<std::string> DmxUniverseMonitor::buildUniverseEnvelopeForSubscription(const std::string& topic) const {
    const std::string key = keyOf(topic);
    EntrySnapshot snapshot;
    {
        std::lock_guard lock(entriesMutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        snapshot = snapshotOf(*found->second, topic, steadyNow(), false);
    }
    return buildEnvelope(snapshot);
}

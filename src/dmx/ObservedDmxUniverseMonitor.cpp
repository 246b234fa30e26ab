/*
 * Records sightings of DMX universes in one table per protocol and copies them out on request. The
 * observe calls differ only in the table they pick and in how they treat a slot count of 0; one
 * shared routine filters the source, stamps the time and updates the entry under the mutex.
 * Snapshots apply the age limit while copying, so stale entries stay stored until a forget or
 * clear call removes them.
 */
#include "dmx/ObservedDmxUniverseMonitor.h"

#include <algorithm>

#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

ObservedDmxUniverseMonitor& ObservedDmxUniverseMonitor::instance() {
    static ObservedDmxUniverseMonitor monitor;
    return monitor;
}

int64_t ObservedDmxUniverseMonitor::now() const {
    return (time_ ? *time_ : NXSystemTimeInterface::current()).getMonotonicTimeInMicroseconds();
}

void ObservedDmxUniverseMonitor::observe(Table& table, uint16_t universe, uint16_t slotCount, IPv4 source,
                                         IPv4 local, bool keepCountOnZero) {
    if (source.value == 0 || source.octet(0) == 127 || source == local) return;
    if (NXNetworkLinkManagerInterface::isHostLinkAddress(source)) return;
    const int64_t seenAt = now();
    std::lock_guard lock(mutex_);
    // Creates the entry on first sight with a count of 0, which is what an announced universe
    // shows until a data packet arrives.
    SeenUniverseState& state = table[universe];
    state.lastSeen = seenAt;
    // With 512 stored, a count of 0 leaves 512 when keepCountOnZero is set and overwrites it with
    // 0 otherwise.
    if (!(keepCountOnZero && slotCount == 0)) state.slotCount = slotCount;
    if (std::find(state.sources.begin(), state.sources.end(), source) == state.sources.end()) {
        state.sources.push_back(source);
        // A ninth source pushes out the first. Repeat packets do not move a source back, so one
        // still sending can be dropped; its next packet adds it again at the end.
        if (state.sources.size() > kMaxSources) state.sources.erase(state.sources.begin());
    }
}

void ObservedDmxUniverseMonitor::observeArtNetUniverse(uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local) {
    observe(artNet_, universe, slotCount, source, local, false);
}
void ObservedDmxUniverseMonitor::observeSacnUniverse(uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local) {
    observe(sacn_, universe, slotCount, source, local, false);
}
void ObservedDmxUniverseMonitor::observeAnnouncedSacnUniverse(uint16_t universe, IPv4 source, IPv4 local) {
    observe(sacn_, universe, 0, source, local, true);
}
void ObservedDmxUniverseMonitor::observeSignetUniverse(uint16_t universe, uint16_t slotCount, IPv4 source, IPv4 local) {
    observe(signet_, universe, slotCount, source, local, true);
}
void ObservedDmxUniverseMonitor::observeSignetPreviewUniverse(uint16_t universe, uint16_t slotCount, IPv4 source,
                                                              IPv4 local) {
    observe(signetPreview_, universe, slotCount, source, local, false);
}

void ObservedDmxUniverseMonitor::forgetSignetUniverse(uint16_t universe, IPv4 source) {
    std::lock_guard lock(mutex_);
    auto it = signet_.find(universe);
    if (it == signet_.end()) return;
    // The time and slot count stay as they were, even if the removed source set them.
    std::erase(it->second.sources, source);
    if (it->second.sources.empty()) signet_.erase(it);
}

void ObservedDmxUniverseMonitor::forgetSignetPreviewUniverse(uint16_t universe) {
    std::lock_guard lock(mutex_);
    signetPreview_.erase(universe);
}

ObservedDmxUniverseMonitor::Snapshot ObservedDmxUniverseMonitor::snapshot(int64_t maxAgeSeconds) const {
    const int64_t at = now();
    const int64_t maxAgeUs = maxAgeSeconds * 1'000'000;
    Snapshot result;
    std::lock_guard lock(mutex_);
    auto fill = [&](const Table& table, std::vector<UniverseState>& out) {
        out.reserve(table.size());
        for (const auto& [universe, state] : table) {
            const int64_t age = std::max<int64_t>(0, at - state.lastSeen);  // a packet recorded after `at` was read
            // Compared in microseconds, before rounding: with a limit of 2 s, an age of 2,000,000
            // is kept and 2,000,001 is skipped, though both equal 2000 ms.
            if (age > maxAgeUs) continue;
            out.push_back(UniverseState{universe, state.slotCount, age / 1000, state.sources});
        }
        std::sort(out.begin(), out.end(), [](const UniverseState& a, const UniverseState& b) { return a.universe < b.universe; });
    };
    // All four tables are copied under one lock, so the lists show the same moment.
    fill(artNet_, result.artNet);
    fill(sacn_, result.sacn);
    fill(signet_, result.signet);
    fill(signetPreview_, result.signetPreview);
    return result;
}

void ObservedDmxUniverseMonitor::clearObservations() {
    std::lock_guard lock(mutex_);
    artNet_.clear();
    sacn_.clear();
    signet_.clear();
    signetPreview_.clear();
}

/*
 * Keeps small tables of the addresses that sent ArtPoll or LLRP probe requests, and answers from
 * them who was heard within a given window. The observe calls first drop traffic from this host,
 * then store the source with the current time; the queries compare those times with their own
 * reading of the clock. LLRP has a second filter: transactions marked as local are matched against
 * incoming probes, so a probe must be marked before it can be heard coming back. Source entries do
 * not expire on their own; they stay until a newer source displaces them, and the window hides the
 * old ones.
 */
#include "devicemodel/ExternalControllerMonitor.h"

#include <algorithm>

#include "devicemodel/OwnArtNetIdentity.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

ExternalControllerMonitor& ExternalControllerMonitor::instance() {
    static ExternalControllerMonitor monitor;
    return monitor;
}

ExternalControllerMonitor::ExternalControllerMonitor(const NXSystemTimeInterface* clock,
                                                     HostAddressProvider hostAddresses)
    : clock_(clock), hostAddresses_(std::move(hostAddresses)) {}

ExternalControllerMonitor::Clock ExternalControllerMonitor::now() const {
    const NXSystemTimeInterface& source = clock_ ? *clock_ : NXSystemTimeInterface::current();
    return source.getMonotonicTime();
}

bool ExternalControllerMonitor::isThisHost(IPv4 source, IPv4 receiver) const {
    // These tests need no address list, so they settle the common cases before the host's links
    // are read.
    if (source.value == 0 || source.octet(0) == 127 || source == receiver)
        return true;
    if (!hostAddresses_)
        return NXNetworkLinkManagerInterface::isHostLinkAddress(source);
    const std::vector<IPv4> own = hostAddresses_();
    return std::find(own.begin(), own.end(), source) != own.end();
}

bool ExternalControllerMonitor::observeArtPoll(IPv4 source, IPv4 receiver, uint16_t estaMan, uint16_t oem) {
    if (isThisHost(source, receiver))
        return false;
    const bool ownIdentity = estaMan == OwnIdentity::kEstaManufacturerId && oem == OwnIdentity::kArtNetOemCode;
    const Clock time = now();
    // The host check and the clock reading come before the lock, so another thread may store a
    // slightly later time first.
    std::lock_guard guard(mutex_);
    rememberPerSourceState(artNetSources_, source, time, ownIdentity);
    return true;
}

void ExternalControllerMonitor::observeLlrpProbeRequest(IPv4 source, uint32_t transaction, IPv4 receiver) {
    if (isThisHost(source, receiver))
        return;
    const Clock time = now();
    std::lock_guard guard(mutex_);
    // Pruning first means that a transaction number older than the retention no longer hides a
    // foreign probe that happens to reuse it.
    pruneLocalProbes(time);
    if (localProbeTransactions_.contains(transaction))
        return;  // our own probe, come back
    rememberPerSourceState(llrpSources_, source, time, false);
}

void ExternalControllerMonitor::markLocalLlrpProbeRequest(uint32_t transaction) {
    const Clock time = now();
    std::lock_guard guard(mutex_);
    pruneLocalProbes(time);
    // Marking a number again renews its time instead of adding an entry.
    localProbeTransactions_[transaction] = time;
    // One call adds at most one entry, so erasing a single oldest one restores the limit: 257
    // becomes 256.
    if (localProbeTransactions_.size() > kMaxLocalProbeTransactions) {
        auto oldest = std::min_element(localProbeTransactions_.begin(), localProbeTransactions_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        localProbeTransactions_.erase(oldest);
    }
}

void ExternalControllerMonitor::pruneLocalProbes(Clock time) {
    // Strictly greater: an entry exactly 120 s old is kept.
    std::erase_if(localProbeTransactions_,
                  [time](const auto& entry) { return time - entry.second > kLocalProbeRetention; });
}

bool ExternalControllerMonitor::isKnownArtNetController(IPv4 ip, std::chrono::seconds window) const {
    if (ip.value == 0)
        return false;
    const Clock time = now();
    std::lock_guard guard(mutex_);
    auto it = artNetSources_.find(ip);
    return it != artNetSources_.end() && time - it->second.lastSeen <= window;
}

ExternalControllerMonitor::Snapshot ExternalControllerMonitor::snapshot(std::chrono::seconds window) const {
    const Clock time = now();
    std::lock_guard guard(mutex_);
    Snapshot result;
    result.artNet = buildProtocolState(artNetSources_, time, window);
    result.llrp = buildProtocolState(llrpSources_, time, window);
    result.hasAny = result.artNet.active || result.llrp.active;
    return result;
}

void ExternalControllerMonitor::rememberPerSourceState(SourceMap& map, IPv4 address, Clock time,
                                                       bool ownIdentity) {
    if (address.value == 0)
        return;
    if (auto it = map.find(address); it != map.end()) {
        // A known source is refreshed without evicting another, and its identity flag follows the
        // latest poll.
        it->second = PerSourceState{time, ownIdentity};
        return;
    }
    if (map.size() >= kMaxSourcesPerProtocol) {
        auto oldest = map.begin();
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->second.lastSeen < oldest->second.lastSeen)
                oldest = it;
        }
        // The map is full here and therefore not empty, so `oldest` is a valid iterator.
        map.erase(oldest);
    }
    map.emplace(address, PerSourceState{time, ownIdentity});
}

ExternalControllerMonitor::ProtocolState ExternalControllerMonitor::buildProtocolState(const SourceMap& map,
                                                                                       Clock now,
                                                                                       std::chrono::seconds window) {
    ProtocolState state;
    for (const auto& [address, source] : map) {
        // A source stored after `now` was read would have a negative age; it counts as heard just
        // now.
        const Clock age = std::max(Clock(0), now - source.lastSeen);
        if (age > window)
            continue;
        const int64_t msAgo = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
        // The first source in the window sets the value, since the initial 0 would win every
        // minimum: ages 900 and then 300 ms give 300.
        state.lastSeenMsAgo = state.active ? std::min(state.lastSeenMsAgo, msAgo) : msAgo;
        state.active = true;
        state.sourceIps.push_back(address);
        state.anyOwnIdentity = state.anyOwnIdentity || source.ownIdentity;
        state.observations.push_back(ControllerObservation{address, msAgo, source.ownIdentity});
    }
    return state;
}

// The network service's snapshot cache: the current snapshot while its status and observed-DMX key hold,
// its text and push texts written once, and the inputs that invalidate it (notices, the HTTP port conflict).
#include "api/NetworkApiNXInternal.h"

#include <algorithm>
#include <mutex>

#include "rest/RecordJson.h"

using network_api_detail::toServerStatus;

namespace {

void appendEntries(std::string& key, const char* tag, const std::vector<ObservedDmxUniverseMonitor::UniverseState>& list,
                   bool skipArtNetBroadcast) {
    for (const auto& entry : list) {
        if (skipArtNetBroadcast && entry.universe == 0x7FFF) continue;
        key += tag;
        key += std::to_string(entry.universe);
        key += ':';
        key += std::to_string(entry.slotCount);
    }
}

} // namespace

std::string observedDmxSignature(const ObservedDmxUniverseMonitor::Snapshot& snapshot) {
    std::string key = "dmx";
    key.reserve(3 + 12 * (snapshot.artNet.size() + snapshot.sacn.size() + snapshot.signet.size()));
    appendEntries(key, "|a:", snapshot.artNet, true);
    appendEntries(key, "|s:", snapshot.sacn, false);
    appendEntries(key, "|g:", snapshot.signet, false);
    return key;
}

// ----------------------------------------------------------------------------------------------------
// Cache

LiveDataResponse NetworkApiNX::networkLiveGet() { return getNetworkLiveData(); }

LiveDataResponse NetworkApiNX::getNetworkLiveData() { return *currentLiveData(); }

std::shared_ptr<const LiveDataResponse> NetworkApiNX::getNetworkLiveRecord() { return currentLiveData(); }

std::shared_ptr<const LiveDataResponse> NetworkApiNX::cachedLiveRecord() {
    const std::string signature = observedDmxSignature(observedMonitor().snapshot(kObservationMaxAgeSeconds));
    // Read before the cache mutex: no call out under it.
    const ServerStatus::eServerStatus status = toServerStatus(controller_.getServerStatus());
    std::lock_guard lock(cacheMutex_);
    if (cachedResponse_ && cachedResponse_->getStatus().getValue() == status && cacheKey_ == signature)
        return cachedResponse_;
    return nullptr;
}

std::optional<LiveDataResponse> NetworkApiNX::cachedNetworkLiveData() {
    if (const std::shared_ptr<const LiveDataResponse> cached = cachedLiveRecord()) return *cached;
    return std::nullopt;
}

std::shared_ptr<const LiveDataResponse> NetworkApiNX::currentLiveData() {
    if (std::shared_ptr<const LiveDataResponse> cached = cachedLiveRecord()) return cached;
    return refreshLiveData(observedMonitor().snapshot(kObservationMaxAgeSeconds));
}

std::shared_ptr<const std::string> NetworkApiNX::textOf(const std::shared_ptr<const LiveDataResponse>& record) {
    {
        std::lock_guard lock(cacheMutex_);
        if (cachedResponse_ == record && cachedText_) return cachedText_;
    }
    // Written outside the lock; two first readers may both write it, the first one stored is kept.
    auto text = std::make_shared<std::string>();
    writeJsonText(*text, *record);
    std::lock_guard lock(cacheMutex_);
    if (cachedResponse_ != record) return text;
    if (!cachedText_) cachedText_ = std::move(text);
    return cachedText_;
}

std::shared_ptr<const std::string> NetworkApiNX::getNetworkLiveText() { return textOf(currentLiveData()); }

LivePushTexts NetworkApiNX::getNetworkLivePushTexts() {
    const std::shared_ptr<const LiveDataResponse> record = currentLiveData();
    {
        std::lock_guard lock(cacheMutex_);
        if (cachedResponse_ == record && cachedPush_.record) return cachedPush_;
    }
    // Split outside the lock, as the text is written; the first one stored is kept.
    LivePushTexts texts = splitLiveGroups(*record, textOf(record));
    std::lock_guard lock(cacheMutex_);
    if (cachedResponse_ != record) return texts;
    if (!cachedPush_.record) cachedPush_ = std::move(texts);
    return cachedPush_;
}

std::shared_ptr<const std::string> NetworkApiNX::cachedNetworkLiveText() {
    const std::shared_ptr<const LiveDataResponse> cached = cachedLiveRecord();
    return cached ? textOf(cached) : nullptr;
}

LiveDataResponse NetworkApiNX::refreshNetworkLiveData() {
    return *refreshLiveData(observedMonitor().snapshot(kObservationMaxAgeSeconds));
}

std::shared_ptr<const LiveDataResponse> NetworkApiNX::refreshNetworkLiveRecord() {
    return refreshLiveData(observedMonitor().snapshot(kObservationMaxAgeSeconds));
}

LiveDataResponse NetworkApiNX::refreshNetworkLiveData(const ObservedDmxUniverseMonitor::Snapshot& observed) {
    return *refreshLiveData(observed);
}

void NetworkApiNX::invalidateLiveDataCache() {
    std::lock_guard lock(cacheMutex_);
    cachedResponse_.reset();
    cachedText_.reset();
    cachedPush_ = LivePushTexts();
    cacheKey_.clear();
    ++cacheGeneration_;
}

void NetworkApiNX::setNetworkAccessNotices(std::vector<ProtocolErrorEntry> notices) {
    {
        std::lock_guard lock(noticesMutex_);
        const bool same = notices.size() == networkAccessNotices_.size() &&
                          std::equal(notices.begin(), notices.end(), networkAccessNotices_.begin(),
                                     [](const ProtocolErrorEntry& a, const ProtocolErrorEntry& b) { return a.id == b.id; });
        // Same notices with new texts: kept for the next build, the cached snapshot stays.
        networkAccessNotices_ = std::move(notices);
        if (same) return;
    }
    invalidateLiveDataCache();
}

void NetworkApiNX::setHttpPortConflict(std::optional<PortConflictEntry> conflict) {
    {
        std::lock_guard lock(portConflictMutex_);
        const bool same = (!conflict && !httpPortConflict_) ||
                          (conflict && httpPortConflict_ && conflict->id == httpPortConflict_->id &&
                           conflict->port == httpPortConflict_->port && conflict->protocol == httpPortConflict_->protocol);
        if (same) return;
        httpPortConflict_ = std::move(conflict);
    }
    invalidateLiveDataCache();
}

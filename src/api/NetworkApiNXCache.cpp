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

std::shared_ptr<const LiveDataResponse> NetworkApiNX::currentLiveData() {
    if (std::shared_ptr<const LiveDataResponse> cached = cachedLiveRecord()) return cached;
    return refreshLiveData(observedMonitor().snapshot(kObservationMaxAgeSeconds));
}

// The text of one cached snapshot, written by the first reader that needs it; the others wait for it.
struct NetworkApiNX::LiveTextSlot {
    // Held while the text is written, never by the I/O thread (it only peeks at cachedText_); taken
    // before the cache mutex, never under it.
    std::mutex writing;
    std::shared_ptr<const std::string> text;  // guarded by writing
};

std::shared_ptr<const std::string> NetworkApiNX::textOf(const std::shared_ptr<const LiveDataResponse>& record) {
    std::shared_ptr<LiveTextSlot> slot;
    {
        std::lock_guard lock(cacheMutex_);
        if (cachedResponse_ == record) {
            if (cachedText_) return cachedText_;
            if (!cachedSlot_) cachedSlot_ = std::make_shared<LiveTextSlot>();
            slot = cachedSlot_;
        }
    }
    if (!slot) {
        // A snapshot replaced meanwhile: a text of its own for this reader.
        auto text = std::make_shared<std::string>();
        writeJsonText(*text, *record);
        return text;
    }
    // Written outside the cache mutex, once: a reader that comes while it is written waits for that text.
    std::unique_lock writing(slot->writing, std::try_to_lock);
    if (!writing.owns_lock()) {
        if (onLiveTextWait) onLiveTextWait();
        writing.lock();
    }
    if (slot->text) return slot->text;
    if (onLiveTextWrite) onLiveTextWrite();
    auto text = std::make_shared<std::string>();
    writeJsonText(*text, *record);
    slot->text = text;
    std::lock_guard lock(cacheMutex_);
    if (cachedSlot_ == slot) cachedText_ = text;
    return text;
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
    if (!cached) return nullptr;
    std::lock_guard lock(cacheMutex_);
    return cachedResponse_ == cached ? cachedText_ : nullptr;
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
    cachedSlot_.reset();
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

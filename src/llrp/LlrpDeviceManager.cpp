#include "llrp/LlrpDeviceManager.h"

#include <algorithm>
#include <vector>

#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"

namespace NX::LLRP {

size_t LlrpDeviceManager::configuredMaxTargets() {
    const int value = NXConfig::instance()->ivalue("protocols.llrp.max_targets", kDefaultMaxTargets);
    return size_t(value < 1 ? kDefaultMaxTargets : value);
}

LlrpDeviceManager::LlrpDeviceManager(const LlrpLocalDeviceInfo& local, int64_t timeoutMs, size_t maxTargets)
    : local_(local), timeoutMs_(timeoutMs), maxTargets_(maxTargets), shares_(SourceShareLimits::forTable(maxTargets)) {}

void LlrpDeviceManager::setSourceShare(SourceShareLimits limits) {
    limits.table = limits.table == 0 ? maxTargets_ : std::min(limits.table, maxTargets_);
    shares_.setLimits(limits);
}

void LlrpDeviceManager::indexLocked(const RdmUid& uid, const LlrpTargetRecord& record) const {
    if (record.info.state == 2) {
        unindexLocked(uid);
        return;
    }
    const int64_t key = record.info.lastSeen;
    const auto [it, created] = seenKey_.try_emplace(uid, key);
    if (!created) {
        if (it->second == key) return;
        seenOrder_.erase({it->second, uid});
        it->second = key;
    }
    seenOrder_.emplace(key, uid);
}

void LlrpDeviceManager::unindexLocked(const RdmUid& uid) const {
    const auto it = seenKey_.find(uid);
    if (it == seenKey_.end()) return;
    seenOrder_.erase({it->second, uid});
    seenKey_.erase(it);
}

void LlrpDeviceManager::settleIndex() const {
    if (remote_.size() != indexedTableSize_) {
        seenOrder_.clear();
        seenKey_.clear();
        for (const auto& [uid, record] : remote_) indexLocked(uid, record);
        indexedTableSize_ = remote_.size();
    }
    while (!seenOrder_.empty()) {
        const auto [key, uid] = *seenOrder_.begin();
        const LlrpTargetRecord* record = getRemoteDevice(uid);
        if (record && record->info.state != 2 && record->info.lastSeen == key) return;
        if (record)
            indexLocked(uid, *record);  // seen since (or marked): re-keyed, or off the index
        else
            unindexLocked(uid);
    }
}

void LlrpDeviceManager::checkDevicesForTimeouts(std::chrono::microseconds now) {
    const int64_t timeoutUs = timeoutMs_.load() * 1000;
    // Taken off the index first, then marked in UID order, as a walk of the table marks them.
    std::vector<RdmUid> due;
    for (settleIndex(); !seenOrder_.empty() && now.count() - seenOrder_.begin()->first > timeoutUs; settleIndex()) {
        due.push_back(seenOrder_.begin()->second);
        unindexLocked(due.back());
    }
    std::sort(due.begin(), due.end());
    for (const RdmUid& uid : due) {
        LlrpTargetRecord* record = getRemoteDevice(uid);
        if (!record || record->info.state == 2) continue;  // removed or marked by an earlier callback
        if (now.count() - record->info.lastSeen <= timeoutUs) {
            indexLocked(uid, *record);  // seen again by an earlier callback
            continue;
        }
        NXLOG_WARNING().event("protocol.llrp.device_found").kv("uid", uid).message("LLRP device timed out");
        record->info.state = 2;
        record->state = 2;
        record->noteChanged();
        if (onDeviceTimedOut) onDeviceTimedOut(uid, *record);
    }
}

std::optional<int64_t> LlrpDeviceManager::nextTimeoutDue(int64_t timeoutMs) const {
    settleIndex();
    if (seenOrder_.empty()) return std::nullopt;
    return seenOrder_.begin()->first + timeoutMs * 1000 + 1;
}

void LlrpDeviceManager::markSeen(const RdmUid& uid, int64_t now) {
    LlrpTargetRecord* record = getRemoteDevice(uid);
    if (!record) return;
    record->info.lastSeen = now;
    record->info.state = 1;
    record->lastSeen = now;
    record->state = 1;
    indexLocked(uid, *record);
}

LlrpTargetRecord* LlrpDeviceManager::getRemoteDevice(const RdmUid& uid) {
    auto it = remote_.find(uid);
    if (it == remote_.end()) return nullptr;
    // Handed out to be written: stamped as changed (a unified device carries the record itself).
    it->second.noteChanged();
    return &it->second;
}

const LlrpTargetRecord* LlrpDeviceManager::getRemoteDevice(const RdmUid& uid) const {
    auto it = remote_.find(uid);
    return it == remote_.end() ? nullptr : &it->second;
}

LlrpTargetRecord* LlrpDeviceManager::addRemoteDevice(const RdmUid& uid, IPv4 source) {
    if (LlrpTargetRecord* existing = getRemoteDevice(uid)) {
        if (existing->info.ipv4 != source) {
            shares_.remove(existing->info.ipv4);
            shares_.add(source);
            existing->info.ipv4 = source;
        }
        return existing;
    }
    const auto reportCap = [&] {
        if (capReported_) return;
        capReported_ = true;
        NXLOG_WARNING()
            .event("protocol.llrp.target_limit_reached")
            .kv("limit", maxTargets_)
            .kv("uid", uid)
            .message("LLRP target limit reached; further targets are not recorded");
    };
    const auto decision = shares_.decide(source);
    using Kind = SourceShares<IPv4>::Decision::Kind;
    if (decision.kind == Kind::Refuse) {
        if (remote_.size() >= maxTargets_) reportCap();
        return nullptr;
    }
    if (decision.kind == Kind::TakeFromDonor) {
        // The donor's target seen least recently makes room.
        const RdmUid* oldest = nullptr;
        int64_t oldestSeen = 0;
        for (const auto& [targetUid, record] : remote_) {
            if (record.info.ipv4 != *decision.donor) continue;
            if (!oldest || record.info.lastSeen < oldestSeen) {
                oldest = &targetUid;
                oldestSeen = record.info.lastSeen;
            }
        }
        if (!oldest || !removeRemoteDevice(RdmUid(*oldest))) return nullptr;
        ++droppedTargets_;
    }
    if (remote_.size() >= maxTargets_) {
        reportCap();
        return nullptr;
    }
    LlrpTargetRecord& added = remote_.try_emplace(uid).first->second;
    if (remote_.size() < maxTargets_) capReported_ = false;  // a table with room again warns at its next cap
    added.info.ipv4 = source;
    shares_.add(source);
    indexLocked(uid, added);
    ++indexedTableSize_;
    return &added;
}

bool LlrpDeviceManager::removeRemoteDevice(const RdmUid& uid) {
    auto it = remote_.find(uid);
    if (it == remote_.end()) return false;
    if (remoteDeviceRemovingCallback) remoteDeviceRemovingCallback(uid, it->second);
    shares_.remove(it->second.info.ipv4);
    unindexLocked(uid);
    remote_.erase(it);
    --indexedTableSize_;
    changeCounter.fetch_add(1);
    if (remoteDeviceRemovedCallback) remoteDeviceRemovedCallback(uid);
    return true;
}

void LlrpDeviceManager::clearAll() {
    if (remoteDevicesClearingCallback) remoteDevicesClearingCallback();
    remote_.clear();
    seenOrder_.clear();
    seenKey_.clear();
    indexedTableSize_ = 0;
    shares_.clear();
    capReported_ = false;
    changeCounter.fetch_add(1);
}

}  // namespace NX::LLRP

#include "llrp/LlrpDeviceManager.h"

#include <algorithm>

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

void LlrpDeviceManager::checkDevicesForTimeouts(std::chrono::microseconds now) {
    const int64_t timeoutUs = timeoutMs_.load() * 1000;
    for (auto& [uid, record] : remote_) {
        if (record.info.state == 2 || now.count() - record.info.lastSeen <= timeoutUs) continue;
        NXLOG_WARNING().event("protocol.llrp.device_found").kv("uid", uid).message("LLRP device timed out");
        record.info.state = 2;
        record.state = 2;
        record.noteChanged();
        if (onDeviceTimedOut) onDeviceTimedOut(uid, record);
    }
}

std::optional<int64_t> LlrpDeviceManager::nextTimeoutDue(int64_t timeoutMs) const {
    std::optional<int64_t> due;
    for (const auto& [uid, record] : remote_) {
        if (record.info.state == 2) continue;
        const int64_t at = record.info.lastSeen + timeoutMs * 1000 + 1;
        due = due ? std::min(*due, at) : at;
    }
    return due;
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
    return &added;
}

bool LlrpDeviceManager::removeRemoteDevice(const RdmUid& uid) {
    auto it = remote_.find(uid);
    if (it == remote_.end()) return false;
    if (remoteDeviceRemovingCallback) remoteDeviceRemovingCallback(uid, it->second);
    shares_.remove(it->second.info.ipv4);
    remote_.erase(it);
    changeCounter.fetch_add(1);
    if (remoteDeviceRemovedCallback) remoteDeviceRemovedCallback(uid);
    return true;
}

void LlrpDeviceManager::clearAll() {
    if (remoteDevicesClearingCallback) remoteDevicesClearingCallback();
    remote_.clear();
    shares_.clear();
    capReported_ = false;
    changeCounter.fetch_add(1);
}

}  // namespace NX::LLRP

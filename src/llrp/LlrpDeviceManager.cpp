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
    : local_(local), timeoutMs_(timeoutMs), maxTargets_(maxTargets) {}

void LlrpDeviceManager::checkDevicesForTimeouts(std::chrono::microseconds now) {
    const int64_t timeoutUs = timeoutMs_.load() * 1000;
    for (auto& [uid, record] : remote_) {
        if (record.info.state == 2 || now.count() - record.info.lastSeen <= timeoutUs) continue;
        NXLOG_WARNING().event("protocol.llrp.device_found").kv("uid", uid).message("LLRP device timed out");
        record.info.state = 2;
        record.state = 2;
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
    return it == remote_.end() ? nullptr : &it->second;
}

const LlrpTargetRecord* LlrpDeviceManager::getRemoteDevice(const RdmUid& uid) const {
    auto it = remote_.find(uid);
    return it == remote_.end() ? nullptr : &it->second;
}

LlrpTargetRecord* LlrpDeviceManager::addRemoteDevice(const RdmUid& uid) {
    if (LlrpTargetRecord* existing = getRemoteDevice(uid)) return existing;
    if (remote_.size() >= maxTargets_) {
        if (!capReported_) {
            capReported_ = true;
            NXLOG_WARNING()
                .event("protocol.llrp.target_limit_reached")
                .kv("limit", maxTargets_)
                .kv("uid", uid)
                .message("LLRP target limit reached; further targets are not recorded");
        }
        return nullptr;
    }
    capReported_ = false;
    return &remote_.try_emplace(uid).first->second;
}

void LlrpDeviceManager::clearAll() {
    if (remoteDevicesClearingCallback) remoteDevicesClearingCallback();
    remote_.clear();
    capReported_ = false;
    changeCounter.fetch_add(1);
}

}  // namespace NX::LLRP

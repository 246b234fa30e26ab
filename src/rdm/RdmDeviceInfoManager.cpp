#include "rdm/RdmDeviceInfoManager.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "foundation/NXConfig.h"
#include "foundation/OwnIdentity.h"
#include "rdm/RdmLog.h"

size_t RdmDeviceInfoManager::configuredMaxRemoteDevices() {
    const int value = NXConfig::instance()->ivalue("protocols.rdm.max_devices", kDefaultMaxRemoteDevices);
    return value < 1 ? size_t(kDefaultMaxRemoteDevices) : size_t(value);
}

RdmDeviceInfoManager::RdmDeviceInfoManager(size_t maxRemoteDevices)
    : localDevice_(RdmUid(OwnIdentity::kEstaManufacturerId, 1)), maxRemoteDevices_(maxRemoteDevices) {}

RdmDeviceInfoManager::~RdmDeviceInfoManager() = default;

RdmDevice* RdmDeviceInfoManager::getOrCreateRemoteDevice(const RdmUid& uid, bool notify) {
    if (RdmDevice* existing = getRemoteDevice(uid))
        return existing;
    if (remoteDevices_.size() >= maxRemoteDevices_) {
        if (!capReported_) {
            capReported_ = true;
            NXLOG_WARNING()
                .event("protocol.rdm.device_cap_reached")
                .kv("uid", uid)
                .kv("maxDevices", maxRemoteDevices_)
                .message("RDM device table is full; messages from new UIDs get no record");
        }
        return nullptr;
    }
    RDM_LOG_INFO("New RDM UID " + uid.toString());
    auto it = remoteDevices_.emplace_hint(remoteDevices_.upper_bound(uid), std::piecewise_construct,
                                          std::forward_as_tuple(uid), std::forward_as_tuple(uid));
    RdmDevice& record = it->second;
    if (fieldResponseCallback)
        record.fieldResponseCallback = fieldResponseCallback;
    if (notify && newDeviceCallback)
        newDeviceCallback(uid);
    // The callback may have cleared the table; look the record up again rather than trust `record`.
    return getRemoteDevice(uid);
}

RdmDevice* RdmDeviceInfoManager::getRemoteDevice(const RdmUid& uid) {
    auto* entry = remoteDevices_.findEntry(uid);
    return entry ? &entry->second : nullptr;
}

const RdmDevice* RdmDeviceInfoManager::getRemoteDevice(const RdmUid& uid) const {
    const auto* entry = remoteDevices_.findEntry(uid);
    return entry ? &entry->second : nullptr;
}

void RdmDeviceInfoManager::clearAll() {
    if (remoteDevicesClearingCallback)
        remoteDevicesClearingCallback();
    remoteDevices_.clear();
    capReported_ = false;
    changeCounter.fetch_add(1);
}

void RdmDeviceInfoManager::checkDevicesForTimeouts(std::chrono::microseconds now) {
    const int64_t limit = timeoutMs * 1000;
    for (auto& [uid, record] : remoteDevices_) {
        if (record.listedByNode) continue;
        if (now.count() - record.lastSeen > limit && record.state != 2) {
            RDM_LOG_INFO("RDM device " + uid.toString() + " timed out");
            record.state = 2;
        }
    }
}

std::optional<int64_t> RdmDeviceInfoManager::nextTimeoutDue() const {
    const int64_t limit = timeoutMs * 1000;
    std::optional<int64_t> due;
    for (const auto& [uid, record] : remoteDevices_) {
        if (record.listedByNode || record.state == 2) continue;
        const int64_t at = record.lastSeen + limit + 1;
        due = due ? std::min(*due, at) : at;
    }
    return due;
}

void RdmDeviceInfoManager::setDisabledPids(std::vector<rdm::RDMParameterID> pids) {
    std::lock_guard lock(mutex);
    disabledPids_ = std::move(pids);
    rebuildLocalSupportedParameters();
}

bool RdmDeviceInfoManager::isPidDisabled(rdm::RDMParameterID pid) const {
    std::lock_guard lock(mutex);
    return std::find(disabledPids_.begin(), disabledPids_.end(), pid) != disabledPids_.end();
}

std::vector<rdm::RDMParameterID> RdmDeviceInfoManager::copyDisabledPids() const {
    std::lock_guard lock(mutex);
    return disabledPids_;
}

void RdmDeviceInfoManager::setAllSupportedPids(std::vector<rdm::RDMParameterID> pids) {
    std::lock_guard lock(mutex);
    allSupportedPids_ = std::move(pids);
    rebuildLocalSupportedParameters();
}

std::vector<rdm::RDMParameterID> RdmDeviceInfoManager::getAllSupportedPids() const {
    std::lock_guard lock(mutex);
    return allSupportedPids_;
}

std::vector<rdm::RDMParameterID> RdmDeviceInfoManager::copyLocalSupportedParameters() const {
    std::lock_guard lock(mutex);
    return localDevice_.supportedParameters;
}

void RdmDeviceInfoManager::rebuildLocalSupportedParameters() {
    auto& list = localDevice_.supportedParameters;
    list.clear();
    for (rdm::RDMParameterID pid : allSupportedPids_)
        if (std::find(disabledPids_.begin(), disabledPids_.end(), pid) == disabledPids_.end())
            list.push_back(pid);
}

void RdmDeviceInfoManager::setRdmFieldResponseCallback(FieldResponseCallback callback) {
    fieldResponseCallback = std::move(callback);
    for (auto& [uid, record] : remoteDevices_)
        record.fieldResponseCallback = fieldResponseCallback;
}

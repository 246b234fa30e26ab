/*
 * Creates, finds, times out and drops the records of remote RDM devices, and derives the local
 * responder's parameter list. Time-outs run through timeoutQueue_, ordered by due time, while
 * queuedDue_ holds the one valid key of each UID; entries may go stale and are corrected when they
 * reach the front. A record that times out gets state 2 and a place in lostOrder_, from which
 * getOrCreateRemoteDevice frees a slot once the table is full. Code that moves a time-out forward
 * without markSeen or refreshTimeout leaves the queue with a key that is too late, or with none.
 */
#include "rdm/RdmDeviceInfoManager.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "foundation/NXConfig.h"
#include "foundation/OwnIdentity.h"
#include "rdm/RdmLog.h"

size_t RdmDeviceInfoManager::configuredMaxRemoteDevices() {
    const int value = NXConfig::instance()->ivalue("protocols.rdm.max_devices", kDefaultMaxRemoteDevices);
    // Compared while still signed: a negative value cast to size_t would become a huge cap.
    return value < 1 ? size_t(kDefaultMaxRemoteDevices) : size_t(value);
}

RdmDeviceInfoManager::RdmDeviceInfoManager(size_t maxRemoteDevices)
    : localDevice_(RdmUid(OwnIdentity::kEstaManufacturerId, 1)), maxRemoteDevices_(maxRemoteDevices) {}

RdmDeviceInfoManager::~RdmDeviceInfoManager() = default;

RdmDevice* RdmDeviceInfoManager::getOrCreateRemoteDevice(const RdmUid& uid, bool notify) {
    if (RdmDevice* existing = findRemoteDevice(uid))
        return existing;
    if (remoteDevices_.size() >= maxRemoteDevices_ && !dropOneLostRecord()) {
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
    // One line per responder heard: verbose, so a venue coming up keeps the default log small.
    RDM_LOG_VERBOSE("New RDM UID " + uid.toString());
    // The container is a multimap and would accept a second entry for the same UID; the lookup at
    // the top of the method is what keeps one record per UID.
    auto it = remoteDevices_.emplace_hint(remoteDevices_.upper_bound(uid), std::piecewise_construct,
                                          std::forward_as_tuple(uid), std::forward_as_tuple(uid));
    RdmDevice& record = it->second;
    enqueue(uid, record);
    if (fieldResponseCallback)
        record.fieldResponseCallback = fieldResponseCallback;
    if (notify && newDeviceCallback)
        newDeviceCallback(uid);
    // The callback may have cleared the table; look the record up again rather than trust `record`.
    return findRemoteDevice(uid);
}

RdmDevice* RdmDeviceInfoManager::findRemoteDevice(const RdmUid& uid) {
    auto* entry = remoteDevices_.findEntry(uid);
    return entry ? &entry->second : nullptr;
}

RdmDevice* RdmDeviceInfoManager::getRemoteDevice(const RdmUid& uid) {
    RdmDevice* record = findRemoteDevice(uid);
    // Handed out to be written (every response handler takes its record here): stamped as changed.
    if (record != nullptr) record->noteChanged();
    return record;
}

const RdmDevice* RdmDeviceInfoManager::getRemoteDevice(const RdmUid& uid) const {
    const auto* entry = remoteDevices_.findEntry(uid);
    return entry ? &entry->second : nullptr;
}

void RdmDeviceInfoManager::clearAll() {
    // Runs while the records still exist, so that holders of pointers can let go of them first.
    if (remoteDevicesClearingCallback)
        remoteDevicesClearingCallback();
    remoteDevices_.clear();
    timeoutQueue_.clear();
    queuedDue_.clear();
    lostOrder_.clear();
    lostQueued_.clear();
    capReported_ = false;
    changeCounter.fetch_add(1);
}

namespace {

// Not the opposite of isLost: a record listed by a node satisfies neither, so it does not time out
// and is not dropped for room.
bool canTimeOut(const RdmDevice& record) { return !record.listedByNode && record.state != 2; }
bool isLost(const RdmDevice& record) { return !record.listedByNode && record.state == 2; }

}  // namespace

void RdmDeviceInfoManager::noteLost(const RdmUid& uid) {
    // A UID already waiting keeps its earlier place, even if it was heard and lost again in
    // between.
    if (lostQueued_.insert(uid).second) lostOrder_.push_back(uid);
}

bool RdmDeviceInfoManager::dropOneLostRecord() {
    while (!lostOrder_.empty()) {
        // Copied, because pop_front destroys the element and the UID is needed until the last
        // callback.
        const RdmUid uid = lostOrder_.front();
        lostOrder_.pop_front();
        lostQueued_.erase(uid);
        const RdmDevice* record = getRemoteDevice(uid);
        // The entry may be out of date: the record can have been heard again, listed by a node or
        // removed since it was queued.
        if (!record || !isLost(*record)) continue;
        RDM_LOG_DEBUG("Dropping RDM record " + uid.toString() + " (timed out, listed by no node) to make room");
        if (remoteDeviceRemovingCallback) remoteDeviceRemovingCallback(uid, *record);
        remoteDevices_.erase(uid);
        queuedDue_.erase(uid);  // its time-out entry, if any, is dropped once it comes first
        ++droppedRecords_;
        changeCounter.fetch_add(1);
        if (remoteDeviceRemovedCallback) remoteDeviceRemovedCallback(uid);
        return true;
    }
    return false;
}

void RdmDeviceInfoManager::enqueue(const RdmUid& uid, const RdmDevice& record) const {
    if (!canTimeOut(record)) return;  // an entry left behind is dropped once it comes first
    // The extra 1 makes the limit itself still in time. With lastSeen 1,000,000 and 32,000 ms the
    // key is 33,000,001, so a check at 33,000,000 does not mark the record.
    const int64_t due = record.lastSeen + timeoutLimitUs() + 1;
    const auto [it, created] = queuedDue_.try_emplace(uid, due);
    if (!created) {
        // A later due time leaves the early key in place, so a message from a known device
        // normally costs one map lookup and no change to the set.
        if (it->second <= due) return;  // re-keyed when it comes first
        timeoutQueue_.erase({it->second, uid});
        it->second = due;
    }
    timeoutQueue_.emplace(due, uid);
}

void RdmDeviceInfoManager::settleTimeoutQueue() const {
    // Keys were computed with the old limit; after a lowered limit they would be too late, and the
    // front of the queue could no longer be relied on.
    if (timeoutLimitUs() != queuedLimitUs_) {
        queuedLimitUs_ = timeoutLimitUs();
        timeoutQueue_.clear();
        queuedDue_.clear();
        for (const auto& [uid, record] : remoteDevices_) enqueue(uid, record);
    }
    while (!timeoutQueue_.empty()) {
        // Copied out of the set, since the entry is erased below while uid is still in use.
        const auto [key, uid] = *timeoutQueue_.begin();
        const auto queued = queuedDue_.find(uid);
        // A dropped record leaves its set entry behind, and the UID may since have been created
        // again with another key. Only the entry matching queuedDue_ counts; a stale one must not
        // erase the newer key.
        const bool current = queued != queuedDue_.end() && queued->second == key;
        const RdmDevice* record = getRemoteDevice(uid);
        if (current && record && canTimeOut(*record) && record->lastSeen + queuedLimitUs_ + 1 == key) return;
        timeoutQueue_.erase(timeoutQueue_.begin());
        if (!current) continue;  // left by a record that went
        queuedDue_.erase(queued);
        // Queues the record again under its present due time. A key of 33,000,001 whose record was
        // heard at 5,000,000 becomes 37,000,001; a listed or marked record gets no entry.
        if (record) enqueue(uid, *record);
    }
}

void RdmDeviceInfoManager::checkDevicesForTimeouts(std::chrono::microseconds now) {
    settleTimeoutQueue();
    std::vector<RdmUid> timedOut;
    while (!timeoutQueue_.empty() && timeoutQueue_.begin()->first <= now.count()) {
        const RdmUid uid = timeoutQueue_.begin()->second;
        timeoutQueue_.erase(timeoutQueue_.begin());
        queuedDue_.erase(uid);
        timedOut.push_back(uid);
        // Makes the next front entry exact before the loop compares it with now; otherwise a
        // device heard recently could be marked on its old key.
        settleTimeoutQueue();
    }
    // Entries were taken in order of due time; sorting gives the marks and log lines in UID order.
    std::sort(timedOut.begin(), timedOut.end());
    for (const RdmUid& uid : timedOut) {
        RDM_LOG_INFO("RDM device " + uid.toString() + " timed out");
        // The record is certain to exist: settling leaves an entry at the front only if its record
        // was found, and nothing is removed in between.
        getRemoteDevice(uid)->state = 2;
        noteLost(uid);
    }
}

std::optional<int64_t> RdmDeviceInfoManager::nextTimeoutDue() const {
    settleTimeoutQueue();
    if (timeoutQueue_.empty()) return std::nullopt;
    return timeoutQueue_.begin()->first;
}

void RdmDeviceInfoManager::markSeen(RdmDevice& record, int64_t at) {
    // Must come before enqueue, which reads lastSeen and state. A record marked as timed out has
    // lost its entry and gets a new one here.
    record.markAnswering(at);
    enqueue(record.uid, record);
}

void RdmDeviceInfoManager::refreshTimeout(const RdmUid& uid) {
    const RdmDevice* record = getRemoteDevice(uid);
    if (!record) return;
    enqueue(uid, *record);
    if (isLost(*record)) noteLost(uid);  // marked by its owner (no node lists it, nothing else reaches it)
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

// Takes no lock itself, because std::mutex is not recursive and the callers already hold it. With
// supported PIDs 0x0050, 0x0060, 0x0090 and 0x0090 disabled, the list becomes 0x0050, 0x0060;
// disabling a PID that is not supported changes nothing.
void RdmDeviceInfoManager::rebuildLocalSupportedParameters() {
    auto& list = localDevice_.supportedParameters;
    list.clear();
    for (rdm::RDMParameterID pid : allSupportedPids_)
        if (std::find(disabledPids_.begin(), disabledPids_.end(), pid) == disabledPids_.end())
            list.push_back(pid);
}

void RdmDeviceInfoManager::setRdmFieldResponseCallback(FieldResponseCallback callback) {
    fieldResponseCallback = std::move(callback);
    // An empty callback is copied too, which clears the one the existing records had.
    for (auto& [uid, record] : remoteDevices_)
        record.fieldResponseCallback = fieldResponseCallback;
}

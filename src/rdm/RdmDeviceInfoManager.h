#pragma once
#include <optional>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "devicemodel/DeviceManager.h"
#include "devicemodel/StaticContainers.h"
#include "rdm/RdmDevice.h"

// The RDM device table of one RDM stack: the local record (the device this stack answers for as a
// responder, whose UID is the source of the requests it sends) and one record per remote UID, filled by
// the parameter handlers from the responses they receive. The controller core owns one for the server;
// in the demo server every simulated RDM device owns one more.
//
// Threads and locks: the table and the records carry no lock. In the server they are touched only under
// the controller's tick mutex (receive callbacks take it before dispatching, the tick runs the timeout
// pass under it); a simulated device's store is driven by that device's own thread. `mutex` guards only
// the two PID lists and the local record's supportedParameters, which the simulator's web interface
// changes from its own thread.
//
// Capacity: the number of remote records is capped ("protocols.rdm.max_devices", default 20000), because
// every new source UID of a valid message creates one. At the cap a record that no node lists and that
// timed out makes room (the one that timed out first; remoteDeviceRemovingCallback hears of it before
// it goes, remoteDeviceRemovedCallback after), as the Art-RDM table drops entries without a route; only
// when there is none does getOrCreateRemoteDevice return null (one warning each time the cap is
// reached), and every caller does without a record. A pointer to a record stays valid until clearAll
// or until a later getOrCreateRemoteDevice of another UID at the cap (only timed-out records go).
class RdmDeviceInfoManager : public util::DeviceManager,
                             public util::ILocalDeviceManager<RdmDevice>,
                             public util::IRemoteDeviceManager<RdmUid, RdmDevice, StaticMultimap<RdmUid, RdmDevice, 300>> {
public:
    using RemoteDevices = StaticMultimap<RdmUid, RdmDevice, 300>;
    using FieldResponseCallback = RdmDevice::FieldResponseCallback;

    static constexpr int kDefaultMaxRemoteDevices = 20000;
    static constexpr int64_t kDefaultTimeoutMs = 32000;

    // The cap from the configuration ("protocols.rdm.max_devices"; below 1 gives the default).
    static size_t configuredMaxRemoteDevices();

    RdmDeviceInfoManager() : RdmDeviceInfoManager(configuredMaxRemoteDevices()) {}
    explicit RdmDeviceInfoManager(size_t maxRemoteDevices);
    ~RdmDeviceInfoManager() override;
    RdmDeviceInfoManager(const RdmDeviceInfoManager&) = delete;
    RdmDeviceInfoManager& operator=(const RdmDeviceInfoManager&) = delete;

    // The remote record of `uid`, created when there is none (log "New RDM UID <uid>"; the new record
    // gets a copy of the field-response callback). `notify` only decides whether newDeviceCallback is
    // told of a record created by this call (after it was inserted). Null when the UID is new and the
    // table is at its cap. Not stamped (util::DeviceInfoBase): a new record carries a fresh change
    // stamp, and whoever writes an existing one stamps what changed (RdmDevice::setField, markSeen,
    // noteListedByNode), so an answer that repeats the record's values costs the refresh nothing.
    RdmDevice* getOrCreateRemoteDevice(const RdmUid& uid, bool notify);
    // The same, named for a caller that writes only that the device answers.
    RdmDevice* getOrCreateAnsweringDevice(const RdmUid& uid, bool notify) { return getOrCreateRemoteDevice(uid, notify); }
    // The record of `uid` or null; not stamped, as getOrCreateRemoteDevice.
    RdmDevice* findRemoteDevice(const RdmUid& uid);
    // Stamped as changed: handed out to a writer that does not stamp what it writes.
    RdmDevice* getRemoteDevice(const RdmUid& uid) override;
    const RdmDevice* getRemoteDevice(const RdmUid& uid) const;
    RdmDevice& getLocalDevice() override { return localDevice_; }
    const RdmDevice& getLocalDevice() const { return localDevice_; }
    RemoteDevices& getRemoteDevices() override { return remoteDevices_; }
    const RemoteDevices& getRemoteDevices() const { return remoteDevices_; }
    size_t maxRemoteDevices() const { return maxRemoteDevices_; }

    // Calls remoteDevicesClearingCallback, drops every remote record and increments changeCounter; the
    // local record stays.
    void clearAll() override;

    // Marks (status 2, one info line each, in UID order) every remote record whose lastSeen is more than
    // timeoutMs before `now` (monotonic microseconds) and not already marked, unless a node lists it
    // (listedByNode). Records are never removed here; marked ones are the first to make room at the cap. Looks only at the records whose time has come.
    void checkDevicesForTimeouts(std::chrono::microseconds now) override;
    // The first time (monotonic µs) at which checkDevicesForTimeouts marks a record; empty when none can.
    // O(log n) apart from records whose lastSeen moved on since they were last looked at.
    std::optional<int64_t> nextTimeoutDue() const;

    // A valid message from the device of `record` (a remote record of this store) at `at` (monotonic µs):
    // sets lastSeen and state 1 and keeps the record's time-out in the queue.
    void markSeen(RdmDevice& record, int64_t at);
    // To be called after a change to the remote record of `uid` that can bring its time-out forward
    // (listedByNode cleared, state set back from 2, lastSeen moved back). Changes that only put the
    // time-out off (a later lastSeen, a listing, state 2) need no call. Nothing when there is no record.
    void refreshTimeout(const RdmUid& uid);

    // Replaces the disabled PIDs and rebuilds the local supportedParameters as allSupportedPids less
    // the disabled ones, in order.
    void setDisabledPids(std::vector<rdm::RDMParameterID> pids);
    bool isPidDisabled(rdm::RDMParameterID pid) const;
    // A copy of the disabled PIDs in the order given to setDisabledPids, taken under `mutex`.
    std::vector<rdm::RDMParameterID> copyDisabledPids() const;
    // Sets the list of every PID the local responder would report (the RDM manager does this once) and
    // rebuilds the local supportedParameters from it.
    void setAllSupportedPids(std::vector<rdm::RDMParameterID> pids);
    std::vector<rdm::RDMParameterID> getAllSupportedPids() const;
    // A copy of the local supportedParameters, taken under `mutex`.
    std::vector<rdm::RDMParameterID> copyLocalSupportedParameters() const;

    // Stores the callback and gives every existing remote record its own copy; records created later
    // get one when created. The local record never gets it.
    void setRdmFieldResponseCallback(FieldResponseCallback callback);

    // Set directly by their owners.
    FieldResponseCallback fieldResponseCallback;
    // Told of a remote record created with notification; set by the unified-device bridge.
    std::function<void(const RdmUid&)> newDeviceCallback;
    // Told of a remote record about to be dropped to make room (the record is still stored) and of the
    // UID once it went; set by the unified-device bridge and by the owner (the poll manager's poller).
    std::function<void(const RdmUid&, const RdmDevice&)> remoteDeviceRemovingCallback;
    std::function<void(const RdmUid&)> remoteDeviceRemovedCallback;
    // How many records were dropped to make room.
    size_t droppedRecordCount() const { return droppedRecords_; }
    // Called by clearAll before the remote records go, so that whoever points at them can let go
    // (the unified-device bridge detaches them from the unified devices).
    std::function<void()> remoteDevicesClearingCallback;
    // Set from protocols.rdm.timeout_ms by the controller manager; the controller core raises it to
    // outlast the interval of its background polls.
    int64_t timeoutMs = kDefaultTimeoutMs;
    std::atomic<uint32_t> changeCounter{0};

    // Responder hooks of a simulated device (empty in the server).
    std::function<bool(uint32_t, const E137_2::Interface&)> interfaceApplyCallback;
    std::function<void(uint32_t, const E137_2::Interface&)> interfaceChangedCallback;
    std::function<bool()> factoryDefaultsCallback;
    std::function<bool(uint8_t)> resetDeviceCallback;

    // Guards the PID lists and the local record's supportedParameters.
    mutable std::mutex mutex;

private:
    void rebuildLocalSupportedParameters();  // `mutex` held

    // The time-out queue: every remote record that can time out (not listed by a node, not marked) has
    // one entry, keyed no later than its time-out (lastSeen + limit + 1); a later lastSeen, a listing or
    // a mark leaves the entry behind, and it is re-keyed or dropped once it comes first. Kept under the
    // same lock as the records; nextTimeoutDue settles it too, hence mutable.
    void enqueue(const RdmUid& uid, const RdmDevice& record) const;
    // Re-keys or drops entries at the front until the first one is exact (or the queue is empty), and
    // rebuilds the queue from the records when timeoutMs has changed.
    void settleTimeoutQueue() const;
    int64_t timeoutLimitUs() const { return timeoutMs * 1000; }

    mutable std::set<std::pair<int64_t, RdmUid>> timeoutQueue_;  // (due, uid)
    mutable std::map<RdmUid, int64_t> queuedDue_;                // the key of each uid's entry
    mutable int64_t queuedLimitUs_ = kDefaultTimeoutMs * 1000;

    // Records that timed out while no node listed them, oldest first, each UID once; an entry whose
    // record was listed or heard again since is skipped when it comes first.
    void noteLost(const RdmUid& uid);
    bool dropOneLostRecord();
    std::deque<RdmUid> lostOrder_;
    std::set<RdmUid> lostQueued_;
    size_t droppedRecords_ = 0;

    std::vector<rdm::RDMParameterID> disabledPids_;
    std::vector<rdm::RDMParameterID> allSupportedPids_;
    RdmDevice localDevice_;
    RemoteDevices remoteDevices_;
    size_t maxRemoteDevices_;
    bool capReported_ = false;
};

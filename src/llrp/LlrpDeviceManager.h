#pragma once
#include <optional>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "devicemodel/DeviceManager.h"
#include "foundation/SourceShare.h"
#include "llrp/LlrpDeviceInfo.h"

namespace NX::LLRP {

// The LLRP target table: this component's own record and one record per target UID that answered a
// probe.
//
// Threads: no lock of its own. The manager and the responder serialise every access (the controller's
// tick mutex in the server, see LlrpManager); records handed out stay valid until clearAll.
//
// Capacity: the number of targets is capped ("protocols.llrp.max_targets", default 20000), because every
// probe reply with a new UID would add one, and each source address holds a share of the table
// (SourceShares: a quarter of it unless the owner sets the share of the tables the targets feed). A
// source at its share gets no further target; with the table full, a source under its fair share takes
// the place of the target seen least recently of the source holding the most (removing callbacks below).
// A refused reply is dropped (one warning each time the cap is reached; the handler warns per source).
//
// Time-outs: the targets that can time out (state not 2) wait on an index by when they were last seen, so
// the next time-out and the time-out pass cost what is due, not the table. A record's lastSeen moved later
// by a direct write is put right when its entry comes first; a target that comes back after its time-out
// (state 2 to 1) is told through markSeen. Records put into or taken out of getRemoteDevices() directly
// change the table's size behind the index, which is then built again from the table.
class LlrpDeviceManager : public util::DeviceManager,
                          public util::ILocalDeviceManager<LlrpLocalDeviceInfo>,
                          public util::IRemoteDeviceManager<RdmUid, LlrpTargetRecord, std::map<RdmUid, LlrpTargetRecord>> {
public:
    using RemoteDevices = std::map<RdmUid, LlrpTargetRecord>;

    static constexpr int kDefaultMaxTargets = 20000;
    static constexpr int64_t kDefaultTimeoutMs = 2000;

    // The cap from the configuration ("protocols.llrp.max_targets"; below 1 gives the default).
    static size_t configuredMaxTargets();

    explicit LlrpDeviceManager(const LlrpLocalDeviceInfo& local = {}, int64_t timeoutMs = kDefaultTimeoutMs)
        : LlrpDeviceManager(local, timeoutMs, configuredMaxTargets()) {}
    LlrpDeviceManager(const LlrpLocalDeviceInfo& local, int64_t timeoutMs, size_t maxTargets);
    LlrpDeviceManager(const LlrpDeviceManager&) = delete;
    LlrpDeviceManager& operator=(const LlrpDeviceManager&) = delete;

    // Every target whose state is not 2 and whose lastSeen lies more than the timeout before `now`
    // (monotonic microseconds): warning "LLRP device timed out" (event "protocol.llrp.device_found", field
    // uid) and state 2, then onDeviceTimedOut. Targets stay in the table; the next probe reply makes
    // them active again.
    void checkDevicesForTimeouts(std::chrono::microseconds now) override;
    // The first time (monotonic µs) at which checkDevicesForTimeouts with `timeoutMs` marks a target;
    // empty when none can.
    std::optional<int64_t> nextTimeoutDue(int64_t timeoutMs) const;
    // A reply from the target at `now` (monotonic µs): lastSeen and state 1 on the record and its info, and
    // the target back on the time-out index. Nothing for an unknown UID.
    void markSeen(const RdmUid& uid, int64_t now);

    LlrpLocalDeviceInfo& getLocalDevice() override { return local_; }
    const LlrpLocalDeviceInfo& getLocalDevice() const { return local_; }
    LlrpTargetRecord* getRemoteDevice(const RdmUid& uid) override;
    const LlrpTargetRecord* getRemoteDevice(const RdmUid& uid) const;
    RemoteDevices& getRemoteDevices() override { return remote_; }
    const RemoteDevices& getRemoteDevices() const { return remote_; }
    // Adds a zeroed record for a new UID from `source` (its info.ipv4 is set to it); null when the source's
    // share or the table's cap refuses it. An existing record is returned, counted from now on for
    // `source` when its address moved.
    LlrpTargetRecord* addRemoteDevice(const RdmUid& uid, IPv4 source = {});
    // Drops one target (the removing callback first); false for an unknown UID.
    bool removeRemoteDevice(const RdmUid& uid);

    // Calls remoteDevicesClearingCallback, drops every target and increments the clear generation.
    void clearAll() override;
    // Incremented by every clearAll: a handle to a record taken under another generation is stale.
    uint32_t clearGeneration() const { return changeCounter.load(); }

    size_t maxTargets() const { return maxTargets_; }
    // Each source's share (the table bound at most maxTargets); applies to the next new target.
    void setSourceShare(SourceShareLimits limits);
    const SourceShareLimits& sourceShare() const { return shares_.limits(); }
    // Targets counted for `source` (the address of their last probe reply).
    size_t targetsOf(IPv4 source) const { return shares_.held(source); }
    // Targets dropped to make room for another source's.
    size_t droppedTargetCount() const { return droppedTargets_; }
    int64_t timeoutMs() const { return timeoutMs_.load(); }
    void setTimeoutMs(int64_t value) { timeoutMs_.store(value); }

    // Told the UID of a target that is new or whose unified device was created or repaired.
    std::function<void(const RdmUid&)> onDeviceFound;
    // Told each target the timeout pass marks, after it is marked.
    std::function<void(const RdmUid&, const LlrpTargetRecord&)> onDeviceTimedOut;
    // Called by clearAll before the records go, so whoever points at them lets go.
    std::function<void()> remoteDevicesClearingCallback;
    // Told of one target before it leaves the table to make room (its record still in place), and of its
    // UID after it went.
    std::function<void(const RdmUid&, const LlrpTargetRecord&)> remoteDeviceRemovingCallback;
    std::function<void(const RdmUid&)> remoteDeviceRemovedCallback;
    std::atomic<uint32_t> changeCounter{0};

private:
    // Puts the target on the time-out index at its record's lastSeen (off it in state 2).
    void indexLocked(const RdmUid& uid, const LlrpTargetRecord& record) const;
    void unindexLocked(const RdmUid& uid) const;
    // Until the first entry of the index is a target that can time out, keyed at its lastSeen.
    void settleIndex() const;

    LlrpLocalDeviceInfo local_;
    RemoteDevices remote_;
    // (lastSeen, UID) of every target that can time out, and each indexed target's key; kept under the
    // owner's serialisation like the table (mutable: the const due-time query settles the index).
    mutable std::set<std::pair<int64_t, RdmUid>> seenOrder_;
    mutable std::map<RdmUid, int64_t> seenKey_;
    mutable size_t indexedTableSize_ = 0;  // remote_.size() as the index knows it
    std::atomic<int64_t> timeoutMs_;
    size_t maxTargets_;
    SourceShares<IPv4> shares_;
    size_t droppedTargets_ = 0;
    bool capReported_ = false;
};

}  // namespace NX::LLRP

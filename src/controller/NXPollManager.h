#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "controller/ControllerClock.h"
#include "controller/NXRdmFieldPoller.h"
#include "controller/RdmPollTypes.h"
#include "foundation/RdmUid.h"

class NXConfig;

// The background polling of RDM parameters for every RDM device the controller knows: one
// NXRdmFieldPoller per UID, created and configured from the polling table (built-in rows, overridden per
// parameter under protocols.rdm.polling.pids.<NAME>.enabled/.type/.interval_s) when the UID is first
// reported, fed with protocol events, and asked once per controller tick for the requests now due.
// A pass costs what is due, not what exists: every poller sits on a queue at the time its next tick may
// act (NXRdmFieldPoller::nextTickAt, taken again after every call that reaches the poller), and a
// pass ticks only the pollers whose time has come; burst modes wait on a queue of their start times.
// Each request says whether its poller is still in its first round (naming the responder), and the
// pollers still in it are listed for the poll pass, which lets them go first on a node's line.
// It also keeps a short timeline (720 samples) of sensor readings per UID and sensor, in memory only.
//
// Threads: the tick thread (poll pass, RDM response handling) and service threads (sensor refresh and
// timeline, settle state, settings, clear, burst after a reset). One mutex guards everything and is
// held for each whole operation, also while pollers run; it is a leaf with respect to the rest of the
// controller (nothing is called out under it except the pollers and logging). Requests are returned
// as copies and sent after it is released.
class NXPollManager {
public:
    using TimePoint = ControllerClock::time_point;

    static constexpr size_t kMaxSensorSamples = 720;
    static constexpr std::chrono::seconds kBurstModeLimit{10};
    static constexpr std::chrono::seconds kDefaultInterval{60};

    struct DevicePollRequest {
        RdmUid uid;
        PollRequest request;
        bool firstRound = false;  // its poller is in its first round (NXRdmFieldPoller::inFirstRound)

        friend bool operator==(const DevicePollRequest&, const DevicePollRequest&) = default;
    };

    // One row of the polling table.
    struct PidConfig {
        rdm::RDMParameterID pid{};
        bool enabled = true;
        FieldType type = FieldType::Static;
        std::chrono::seconds interval = kDefaultInterval;
    };

    struct SensorTimelineSample {
        int64_t timestamp = 0;  // wall-clock time of the reading, microseconds since the epoch
        double value = 0;       // present value scaled by the sensor's unit prefix
        int16_t rawValue = 0;
        int16_t lowestDetectedValue = 0;
        int16_t highestDetectedValue = 0;
        int16_t recordedValue = 0;
    };

    // `config`: where the polling table is read when a poller is created; null reads NXConfig::instance().
    explicit NXPollManager(const NXConfig* config = nullptr);
    NXPollManager(const NXPollManager&) = delete;
    NXPollManager& operator=(const NXPollManager&) = delete;

    // --- poller lifetime

    // Creates the poller when missing (else makes its timed-out fields due at once: the UID was found
    // again), sets Art-Net and LLRP support (and Sig-Net when `signet` holds a value), then (re)enters
    // burst mode at `now`. At the poller cap no poller is created (false, one warning while at the cap).
    bool updateCapabilities(const RdmUid& uid, bool artNetRdm, bool llrp, std::optional<bool> signet, TimePoint now);
    // The UID is no longer reachable over `transport` (its routes expired, its target timed out):
    // nothing is asked over it until updateCapabilities finds it there again. No poller is created; a
    // poller left with no transport goes, with its sensor timeline.
    void withdrawTransport(const RdmUid& uid, RdmTransport transport);
    // At most `count` pollers (the RDM store's cap); 0: no cap. Pollers already there stay.
    void setMaxPollers(size_t count);
    bool hasPoller(const RdmUid& uid) const;
    size_t getPollerCount() const;
    void removePoller(const RdmUid& uid);
    void clear();

    // --- settings for every poller (also kept for pollers created later)

    void setTransportPollingEnabled(RdmTransport transport, bool enabled);
    void setSensorPassiveTransportPollingEnabled(RdmTransport transport, bool enabled);
    void setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval);
    void enterBurstModeForAll(TimePoint now);
    void requestSensorValueRefresh(const RdmUid& uid, bool overridePassive, TimePoint now);

    // --- protocol events (ignored for an unknown UID)

    void onRequestSent(const RdmUid& uid, RdmTransport transport, rdm::RDMParameterID pid, TimePoint sentAt,
                       std::optional<uint32_t> index = std::nullopt);
    void onResponseReceived(const RdmUid& uid, RdmTransport transport, rdm::RDMParameterID pid, ResponseType type,
                            TimePoint now, std::optional<std::chrono::milliseconds> ackTimerDelay = std::nullopt,
                            std::optional<uint32_t> index = std::nullopt, uint8_t messageCount = 0);
    void onTimeout(const RdmUid& uid, RdmTransport transport, rdm::RDMParameterID pid, TimePoint now,
                   std::optional<uint32_t> index = std::nullopt);
    void onDeviceInfoReceived(const RdmUid& uid, uint8_t personalityCount, uint8_t sensorCount,
                              uint16_t subDeviceCount);
    void onListInterfacesReceived(const RdmUid& uid, const std::vector<uint32_t>& interfaceIds);
    void onSlotInfoReceived(const RdmUid& uid, const std::vector<uint16_t>& slots);

    // --- queries

    FieldStatus getFieldStatus(const RdmUid& uid, rdm::RDMParameterID pid,
                               std::optional<uint32_t> index = std::nullopt) const;
    std::optional<bool> hasFieldSettled(const RdmUid& uid, rdm::RDMParameterID pid,
                                        std::optional<uint32_t> index = std::nullopt) const;
    // The tick of every poller that is due at `now`, in UID order; at most one request per poller, in
    // UID order. The same requests as ticking every poller: one that is not due would return nothing.
    std::vector<DevicePollRequest> getPendingRequests(TimePoint now);
    // The same into `requests` (cleared first), whose storage the caller keeps from pass to pass.
    void getPendingRequests(TimePoint now, std::vector<DevicePollRequest>& requests);
    // The UIDs whose pollers are in their first round at `now`, in UID order. Pollers whose first round
    // is over leave the list's table here for good (it holds each poller at most once, from its creation).
    std::vector<RdmUid> uidsInFirstRound(TimePoint now);
    // Holds the UID's poller back until `until`: its due requests come from the first pass at or after it
    // (an event that reaches the poller queues it again at once). Nothing for an unknown UID or a poller
    // due later anyway.
    void postpone(const RdmUid& uid, TimePoint until);
    // Ends burst modes that have lasted more than 10 s.
    void checkPollingMode(TimePoint now);
    // The earliest time at which checkPollingMode or getPendingRequests may have work (a poller due, a
    // burst mode to end); TimePoint::min() when at once, absent when nothing is due until an event or
    // a setting changes a poller. Passes before it find nothing to do.
    std::optional<TimePoint> nextDueTime() const;
    // Tests: getPendingRequests ticks every poller and checkPollingMode checks every one, as a
    // reference for the queues (nextDueTime is then not kept).
    void setScanEveryPoller(bool scan);
    // Runs `visitor` on the UID's poller under the mutex; false for an unknown UID. For diagnostics and
    // tests; the visitor must not call back into the manager.
    template <class Visitor>
    bool withPoller(const RdmUid& uid, Visitor&& visitor) const {
        std::lock_guard lock(mutex_);
        auto it = pollers_.find(uid);
        if (it == pollers_.end()) return false;
        visitor(it->second.poller);
        return true;
    }
    template <class Visitor>
    bool withPoller(const RdmUid& uid, Visitor&& visitor) {
        std::lock_guard lock(mutex_);
        auto it = pollers_.find(uid);
        if (it == pollers_.end()) return false;
        visitor(it->second.poller);
        rescheduleLocked(it->first, it->second);
        return true;
    }

    // --- sensor timeline

    void recordSensorSample(const RdmUid& uid, uint8_t sensor, const SensorTimelineSample& sample);
    std::vector<SensorTimelineSample> getSensorTimeline(const RdmUid& uid, uint8_t sensor) const;

    // --- the polling table

    // The 22 built-in rows, in polling-table order.
    static const std::vector<PidConfig>& builtInPidTable();
    // The row with the configuration's enabled flag (default true), type ("static" exactly → static,
    // any other string → dynamic) and interval_s, each falling back to `defaults` when absent or of the
    // wrong type.
    static PidConfig loadPidConfig(const NXConfig& config, const PidConfig& defaults);
    // The PID of a polling-table name; an unknown name logs "controller.poll.unknown_pid" and gives
    // DEVICE_INFO.
    static rdm::RDMParameterID stringToPid(const std::string& name);
    static std::chrono::seconds getIntervalForType(FieldType type);
    // The shortest RDM device time-out that a device answering its background polls never runs into:
    // every dynamic field it answers is asked again within the longest interval of the enabled dynamic
    // rows, so two such intervals (one lost answer) plus the request time-out. Zero when no dynamic row
    // is enabled (nothing is asked again after discovery).
    static std::chrono::milliseconds deviceTimeoutCoveringPolls(const NXConfig& config);
    // DEVICE_INFO, LIST_INTERFACES and SLOT_INFO are Discovery; every other PID Normal.
    static FieldPriority priorityOf(rdm::RDMParameterID pid);

private:
    struct Entry {
        NXRdmFieldPoller poller;
        TimePoint dueAt = TimePoint::max();   // its key in dueQueue_; max: not queued
        std::optional<TimePoint> burstSince;  // its key in burstQueue_
    };
    // (time, UID) → the poller's entry (map nodes stay put). A poller that moves in a queue takes its node
    // along (extracted and inserted again under its new key): a re-queue allocates nothing.
    using Queue = std::map<std::pair<TimePoint, RdmUid>, Entry*>;

    void initializePoller(NXRdmFieldPoller& poller) const;
    // Runs `change` on the UID's poller and queues it again; nothing for an unknown UID.
    template <class Change>
    void updateLocked(const RdmUid& uid, Change&& change) {
        auto it = pollers_.find(uid);
        if (it == pollers_.end()) return;
        change(it->second.poller);
        rescheduleLocked(it->first, it->second);
    }
    // Queues the poller at its nextTickAt (or at `due`, which must not be later) and its burst mode.
    void rescheduleLocked(const RdmUid& uid, Entry& entry);
    void queueLocked(const RdmUid& uid, Entry& entry, TimePoint due);
    // Moves the entry of `uid` in `queue` from `from` to `to` (either empty: not queued there).
    static void moveInQueue(Queue& queue, const RdmUid& uid, Entry& entry, std::optional<TimePoint> from,
                            std::optional<TimePoint> to);
    void rescheduleAllLocked();
    void eraseLocked(std::map<RdmUid, Entry>::iterator it);
    void tickLocked(const RdmUid& uid, Entry& entry, TimePoint now, std::vector<DevicePollRequest>& requests);
    void endBurstLocked(const RdmUid& uid, Entry& entry, TimePoint now);
    const NXConfig& config() const;

    const NXConfig* config_;
    // Guards everything below, held for each whole operation and while the pollers run. Taken under the
    // tick mutex or alone (service threads), a leaf of the controller: nothing but the pollers and logging
    // is called under it, and no GET is sent while it is held (requests leave as copies).
    mutable std::mutex mutex_;
    std::map<RdmUid, Entry> pollers_;
    Queue dueQueue_;    // (nextTickAt, UID) of every poller with something due some time
    Queue burstQueue_;  // (burst start, UID) of every poller in burst mode
    std::vector<std::pair<RdmUid, Entry*>> dueScratch_;
    // Pollers whose first round may not be over: one entry per poller (so at most the poller cap), put
    // in when it is created; it leaves when uidsInFirstRound finds the round over, or with its poller.
    std::set<RdmUid> firstRound_;
    bool scanEveryPoller_ = false;
    std::map<RdmUid, std::map<uint8_t, std::deque<SensorTimelineSample>>> sensorTimelines_;
    std::array<bool, 3> transportPollingEnabled_{true, true, true};
    std::array<bool, 3> sensorPassiveTransportPollingEnabled_{false, false, false};
    std::optional<std::chrono::seconds> sensorValuePollingInterval_;
    size_t maxPollers_ = 0;
    bool capReported_ = false;
};

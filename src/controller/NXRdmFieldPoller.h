#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "controller/ControllerClock.h"
#include "controller/RdmPollTypes.h"
#include "foundation/RdmUid.h"

// The background reading of one RDM responder's parameters ("fields"): which fields are read, their
// rules and outcomes, what is known of the transports that reach the responder, and the scheduler that
// picks the next GET.
//
// Registry: static fields are read until one answer arrives (DEVICE_INFO, which carries the current
// personality, is read again at its interval); dynamic fields at their interval. The
// owner registers the base set; the poller adds indexed fields itself as DEVICE_INFO (personalities,
// sensors), LIST_INTERFACES and SLOT_INFO reveal them, each set once. Fields are never removed; a
// repeated registration changes the configuration and keeps the state.
//
// Scheduling (tick): at most one request in flight per responder, at least minimumInterval (50 ms)
// between requests; the first round asks DEVICE_INFO, then DEVICE_LABEL, once each before anything else
// (a responder is listed with its name before the rest of it is read); after that Discovery fields
// before Normal ones, registration order among equals. ACK_TIMER on
// Art-Net RDM or LLRP queues a GET QUEUED_MESSAGE follow-up; ACK_OVERFLOW asks the same GET again at once
// for the next part (the final ACK is the answer); unanswered dynamic fields are retried
// twice quickly then backed off three intervals; unanswered static fields move on to the next usable
// transport, then back off 15 s (critical fields early on) or 300 s; indexed static fields give up on
// their third attempt. The Art-Net path's health falls back to LLRP after two Art-Net timeouts of
// dynamic fields (when LLRP reaches the device), degrades after three LLRP timeouts, and is probed again
// over Art-Net 300 s after the last Art-Net failure. Burst mode re-reads the critical fields every 3 s
// after a capability change until they are complete, the third ACK_TIMER, or the owner's 10 s limit.
//
// Time: every operation takes `now` from its caller (the monotonic time of the process time source);
// the poller never reads a clock.
//
// Threads: none of its own and no lock. Every call comes through NXPollManager, which holds its mutex
// for the length of the call. Movable, not copyable.
class NXRdmFieldPoller {
public:
    using TimePoint = ControllerClock::time_point;
    using Seconds = std::chrono::seconds;
    using Milliseconds = std::chrono::milliseconds;

    static constexpr Milliseconds kDefaultMinimumInterval{50};
    static constexpr Milliseconds kDefaultRequestTimeout{2000};
    static constexpr Seconds kDerivedStaticInterval{15};        // personality, sensor, interface, slot texts
    static constexpr Seconds kInterfaceDynamicInterval{60};     // IPV4_CURRENT_ADDRESS, IPV4_DHCP_MODE
    static constexpr Seconds kSensorValueOnRequestInterval{86400};  // no sensor value interval configured
    static constexpr Seconds kUnconfiguredInterval{30};
    static constexpr Seconds kBurstCriticalInterval{3};
    static constexpr Seconds kStaticBackoff{300};
    static constexpr Seconds kCriticalStaticBackoff{15};      // while attempts ≤ kCriticalAttemptLimit
    static constexpr uint16_t kCriticalAttemptLimit = 11;
    static constexpr uint16_t kIndexedGiveUpAttempts = 3;
    static constexpr uint16_t kInterfaceFallbackAttempts = 3;
    static constexpr uint8_t kDynamicQuickRetries = 3;        // the third timeout backs off
    static constexpr uint8_t kArtNetTimeoutsForFallback = 2;
    static constexpr uint8_t kLlrpTimeoutsForDegraded = 3;
    static constexpr std::chrono::nanoseconds kArtNetRecoveryWait{300'000'000'000};
    static constexpr uint8_t kBurstAckTimerLimit = 3;
    // Parts of one answer in ACK_OVERFLOW parts before the reading counts as a timeout (what the RDM
    // dispatcher gathers of one list, 4096 bytes, in parts of 231).
    static constexpr uint8_t kMaxOverflowParts = 18;
    static constexpr uint32_t kFallbackInterfaceId = 1;
    // A responder that has never answered: after this many unanswered requests in a row it is asked
    // nothing for kSilentBackoffFirst, then twice as long after each further unanswered request, up to
    // kSilentBackoffLongest, so that UIDs listed by a node but never there cost a few requests in ten
    // minutes instead of the full rate. Any answer (or the UID found again) ends it.
    static constexpr uint16_t kSilentRequestsBeforeBackoff = 4;
    static constexpr Seconds kSilentBackoffFirst{60};
    static constexpr Seconds kSilentBackoffLongest{600};

    // The parameters whose reading decides whether a device is identified.
    static bool isCriticalField(rdm::RDMParameterID pid);
    // The parameters of the first round, in the order they are asked: what lists a device by its name.
    static constexpr rdm::RDMParameterID kNamingFields[] = {rdm::RDMParameterID::DEVICE_INFO,
                                                          rdm::RDMParameterID::DEVICE_LABEL};

    // Reads protocols.rdm.polling.request_timeout_ms once (below 1 → 1).
    explicit NXRdmFieldPoller(const RdmUid& uid);
    NXRdmFieldPoller(NXRdmFieldPoller&&) noexcept = default;
    NXRdmFieldPoller& operator=(NXRdmFieldPoller&&) noexcept = default;
    NXRdmFieldPoller(const NXRdmFieldPoller&) = delete;
    NXRdmFieldPoller& operator=(const NXRdmFieldPoller&) = delete;

    const RdmUid& uid() const { return uid_; }

    // --- registry

    void registerStaticField(rdm::RDMParameterID pid, Seconds interval, FieldPriority priority);
    void registerDynamicField(rdm::RDMParameterID pid, Seconds interval, FieldPriority priority);
    void registerField(rdm::RDMParameterID pid, const RdmFieldConfig& config);
    void registerFields(const std::vector<rdm::RDMParameterID>& pids, const RdmFieldConfig& config);
    void registerStaticFields(const std::vector<rdm::RDMParameterID>& pids);  // 10 s, Normal
    void registerDynamicFields(const std::vector<rdm::RDMParameterID>& pids, Seconds interval);
    void registerIndexedStaticField(rdm::RDMParameterID pid, uint32_t index, Seconds interval);
    void registerIndexedDynamicField(rdm::RDMParameterID pid, uint32_t index, Seconds interval);

    // --- device facts (from every DEVICE_INFO, LIST_INTERFACES and SLOT_INFO ACK)

    void onDeviceInfoReceived(uint8_t personalityCount, uint8_t sensorCount, uint16_t subDeviceCount);
    void registerSensorFields();
    void onListInterfacesReceived(const std::vector<uint32_t>& interfaceIds);
    void onSlotInfoReceived(const std::vector<uint16_t>& slots);

    // --- transports (values above 2 read as unsupported and are ignored by the setters)

    // Art-Net becoming supported resets the DEVICE_INFO field so it is read again at once.
    void setTransportSupport(RdmTransport transport, bool supported);
    bool supportsTransport(RdmTransport transport) const;
    void setTransportPollingEnabled(RdmTransport transport, bool enabled);
    bool isTransportPollingEnabled(RdmTransport transport) const;
    void setSensorPassiveTransportPollingEnabled(RdmTransport transport, bool enabled);
    bool isSensorPassiveTransportPollingEnabled(RdmTransport transport) const;
    void setMinimumInterval(Milliseconds interval) { minimumInterval_ = interval; }
    // Absent: SENSOR_VALUE only on request. Applies to every registered SENSOR_VALUE field.
    void setSensorValuePollingInterval(std::optional<Seconds> interval);
    bool canUseTransportForPid(RdmTransport transport, rdm::RDMParameterID pid) const;

    // --- queries

    bool isFieldRegistered(rdm::RDMParameterID pid, std::optional<uint32_t> index = std::nullopt) const;
    std::vector<IndexedPidKey> getRegisteredFields() const;
    FieldStatus getFieldStatus(rdm::RDMParameterID pid, std::optional<uint32_t> index = std::nullopt) const;
    // Whether the field's reading is over for now; absent for an unregistered key.
    std::optional<bool> hasFieldSettled(rdm::RDMParameterID pid, std::optional<uint32_t> index = std::nullopt) const;
    const RdmFieldConfig* fieldConfig(rdm::RDMParameterID pid, std::optional<uint32_t> index = std::nullopt) const;
    const RdmFieldPollState* fieldState(rdm::RDMParameterID pid, std::optional<uint32_t> index = std::nullopt) const;

    // --- scheduling

    // The next request to send now, if any. Runs the timeout of an expired in-flight request first.
    std::optional<PollRequest> tick(TimePoint now);
    // The earliest time at which tick may return a request or change the poller, as long as nothing
    // else is called on it first: a tick before it returns nothing and changes nothing, so the owner
    // may skip it. TimePoint::min() when at once; TimePoint::max() when nothing is due until a call
    // (an answer, a capability, a setting) changes the poller. Walks the fields once.
    TimePoint nextTickAt() const;
    void onRequestSent(RdmTransport transport, rdm::RDMParameterID pid, TimePoint now,
                       std::optional<uint32_t> index = std::nullopt);
    void onResponseReceived(RdmTransport transport, rdm::RDMParameterID pid, ResponseType type, TimePoint now,
                            std::optional<Milliseconds> ackTimerDelay = std::nullopt,
                            std::optional<uint32_t> index = std::nullopt, uint8_t messageCount = 0);
    void onTimeout(RdmTransport transport, rdm::RDMParameterID pid, TimePoint now,
                   std::optional<uint32_t> index = std::nullopt);
    // The responder was found again on a transport: every field whose last request timed out (and that
    // is not given up) is due at once, with its timeout counts and tried transports cleared, so the
    // first poll after a node's return reaches the device instead of waiting out the back-off earned
    // while it was away. Answered and refused fields keep their schedule.
    void retryTimedOutFields(TimePoint now);
    // Reads every sensor value once; `overridePassive` lets it use transports whose polling is off.
    void requestSensorValueRefresh(TimePoint now, bool overridePassive);
    // The first round is on while a naming field that can be asked has not had its first GET leave
    // (never asked, or asked at a send time still to come). The owner lets requests of responders past
    // it wait behind the ones still in it on a line they share.
    bool inFirstRound(TimePoint now) const;
    // No naming field will ever be in a first round again: each is unregistered, given up, or its first
    // GET has left by `now`.
    bool firstRoundOver(TimePoint now) const;

    void enterBurstMode(TimePoint now);
    void exitBurstMode();
    void checkBurstModeCompletion();
    bool isInBurstMode() const { return burstMode_; }
    TimePoint burstStartedAt() const { return burstStartedAt_; }
    uint8_t ackTimerCount() const { return ackTimerCount_; }

    RdmTransport chooseTransport(const IndexedPidKey& key, TimePoint now) const;
    RdmTransport chooseTransportForStaticField(const IndexedPidKey& key) const;
    bool shouldPollField(RdmTransport transport, const IndexedPidKey& key, TimePoint now) const;
    Seconds getPollInterval(const IndexedPidKey& key) const;
    bool shouldAttemptArtNetRecovery(TimePoint now) const;

    TransportHealth transportHealth() const { return transportHealth_; }
    bool hasRequestInFlight() const { return inFlight_.has_value(); }
    bool hasQueuedFollowUp() const { return queuedFollowUp_.has_value(); }
    bool awaitsNextPart() const { return nextPart_.has_value(); }
    Milliseconds requestTimeout() const { return requestTimeout_; }
    Milliseconds minimumInterval() const { return minimumInterval_; }
    uint8_t personalityCount() const { return personalityCount_; }
    uint8_t sensorCount() const { return sensorCount_; }
    uint16_t subDeviceCount() const { return subDeviceCount_; }
    // Until when a responder that never answered is left alone (TimePoint{} when it is not).
    TimePoint silentUntil() const { return silentUntil_; }

private:
    struct Field {
        IndexedPidKey key;
        RdmFieldConfig config;
        RdmFieldPollState state;
        bool llrpGet = false;  // the LLRP capability table allows GET of the parameter
        TimePoint firstRequestAt{};  // the send time of its first GET; epoch: never asked
    };
    struct InFlight {
        RdmTransport transport;
        rdm::RDMParameterID pid;
        std::optional<uint32_t> index;
        TimePoint deadline;
    };
    struct FollowUp {
        RdmTransport transport;
        rdm::RDMParameterID pid;
        std::optional<uint32_t> index;
        TimePoint notBefore;
    };
    struct Usable {
        bool artNet = false;
        bool llrp = false;
        bool signet = false;
    };

    Field* find(const IndexedPidKey& key);
    const Field* find(const IndexedPidKey& key) const;
    Usable usableTransports(const Field& field) const;
    RdmTransport chooseTransport(const Field& field, TimePoint now) const;
    RdmTransport chooseTransportForStaticField(const Field* field, const IndexedPidKey& key) const;
    bool shouldPollField(RdmTransport transport, const Field& field, TimePoint now) const;
    bool mayBecomeDue(const Field& field) const;
    Seconds getPollInterval(const Field* field) const;
    bool sensorOverride(RdmTransport transport) const;
    bool transportSupportedAndEnabled(RdmTransport transport) const;
    void clearInFlightIfMatches(RdmTransport transport, rdm::RDMParameterID pid, std::optional<uint32_t> index);
    void updateTransportStateOnAck(RdmTransport transport);
    void updateTransportStateOnTimeout(RdmTransport transport, TimePoint now);
    void finishSensorRefresh(const Field& field);
    void registerInterfaceFields(uint32_t interfaceId);

    RdmUid uid_;
    std::vector<Field> fields_;  // registration order
    std::unordered_map<IndexedPidKey, uint32_t, IndexedPidKeyHash> index_;  // key → position in fields_

    uint8_t personalityCount_ = 0;
    uint8_t sensorCount_ = 0;
    uint16_t subDeviceCount_ = 0;
    bool deviceInfoReceived_ = false;
    bool listInterfacesReceived_ = false;
    bool personalityFieldsRegistered_ = false;
    bool interfaceFieldsRegistered_ = false;
    bool slotFieldsRegistered_ = false;
    bool sensorFieldsRegistered_ = false;
    std::optional<Seconds> sensorValuePollingInterval_;
    std::vector<uint32_t> pendingSensorRefresh_;  // sensor numbers, each at most once
    bool sensorRefreshOverridesPassive_ = false;
    std::array<bool, 3> transportSupported_{false, false, false};
    std::array<bool, 3> transportPollingEnabled_{true, true, true};
    std::array<bool, 3> sensorPassivePollingEnabled_{false, false, false};
    Milliseconds minimumInterval_ = kDefaultMinimumInterval;
    Milliseconds requestTimeout_ = kDefaultRequestTimeout;

    TimePoint lastRequestSentAt_{};
    // The silent back-off: requests unanswered in a row while the responder never answered.
    void noteUnanswered(TimePoint now);
    TimePoint nextTickAtIgnoringSilence() const;
    bool everAnswered_ = false;
    uint16_t unansweredInRow_ = 0;
    TimePoint silentUntil_{};
    std::optional<InFlight> inFlight_;
    std::optional<FollowUp> queuedFollowUp_;
    std::optional<FollowUp> nextPart_;  // after an ACK_OVERFLOW: the same GET for the next part
    uint8_t overflowParts_ = 0;
    bool burstMode_ = false;
    uint8_t ackTimerCount_ = 0;
    TimePoint burstStartedAt_{};
    TransportHealth transportHealth_ = TransportHealth::Normal;
    uint8_t artNetTimeouts_ = 0;
    TimePoint artNetFailedAt_{};
    uint8_t llrpTimeouts_ = 0;
};

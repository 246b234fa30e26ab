#include "controller/NXRdmFieldPoller.h"

#include <algorithm>
#include <string>

#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "llrp/LlrpCapabilities.h"

using rdm::RDMParameterID;

namespace {

// DEVICE_INFO carries the current personality, footprint and start address, which change at the
// device: read like a static field (Art-Net first, each transport in turn) but again at its interval.
bool refreshesWhileStatic(const IndexedPidKey& key) {
    return key.pid == RDMParameterID::DEVICE_INFO && !key.index;
}

constexpr size_t kArtNet = 0;
constexpr size_t kLlrp = 1;
constexpr size_t kSignet = 2;

// Transport values above 2 have no flags of their own: they read as unsupported and not enabled.
constexpr bool isKnownTransport(RdmTransport transport) { return uint8_t(transport) <= 2; }

bool isSensorParameter(RDMParameterID pid) {
    return pid == RDMParameterID::SENSOR_DEFINITION || pid == RDMParameterID::SENSOR_VALUE;
}

bool llrpAllowsGet(RDMParameterID pid) {
    for (const auto& entry : LlrpCapabilities::supportedPids)
        if (entry.pid == uint16_t(pid))
            return entry.get;
    return false;
}

// The part of shouldPollField that does not depend on the transport.
bool isDueState(const RdmFieldPollState& state, ControllerClock::time_point now) {
    return !state.stopped && now >= state.nextPollAt;
}

std::string indexText(const std::optional<uint32_t>& index) { return index ? std::to_string(*index) : "-"; }

}  // namespace

bool NXRdmFieldPoller::isCriticalField(RDMParameterID pid) {
    return pid == RDMParameterID::DEVICE_INFO || pid == RDMParameterID::DEVICE_MODEL_DESCRIPTION ||
           pid == RDMParameterID::MANUFACTURER_LABEL || pid == RDMParameterID::DEVICE_LABEL;
}

NXRdmFieldPoller::NXRdmFieldPoller(const RdmUid& uid) : uid_(uid) {
    const int timeoutMs = NXConfig::instance()->protocolRdmPollingRequestTimeoutMs();
    requestTimeout_ = Milliseconds(std::max(timeoutMs, 1));
}

// --- registry

NXRdmFieldPoller::Field* NXRdmFieldPoller::find(const IndexedPidKey& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &fields_[it->second];
}

const NXRdmFieldPoller::Field* NXRdmFieldPoller::find(const IndexedPidKey& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &fields_[it->second];
}

void NXRdmFieldPoller::registerField(RDMParameterID pid, const RdmFieldConfig& config) {
    const IndexedPidKey key{pid, config.index};
    if (Field* field = find(key)) {
        field->config = config;  // the state, counters and schedule stay
        return;
    }
    index_.emplace(key, uint32_t(fields_.size()));
    fields_.push_back(Field{key, config, RdmFieldPollState{}, llrpAllowsGet(pid)});
}

void NXRdmFieldPoller::registerStaticField(RDMParameterID pid, Seconds interval, FieldPriority priority) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Static, priority, std::nullopt});
}

void NXRdmFieldPoller::registerDynamicField(RDMParameterID pid, Seconds interval, FieldPriority priority) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Dynamic, priority, std::nullopt});
}

void NXRdmFieldPoller::registerFields(const std::vector<RDMParameterID>& pids, const RdmFieldConfig& config) {
    for (RDMParameterID pid : pids)
        registerField(pid, config);
}

void NXRdmFieldPoller::registerStaticFields(const std::vector<RDMParameterID>& pids) {
    for (RDMParameterID pid : pids)
        registerStaticField(pid, Seconds(10), FieldPriority::Normal);
}

void NXRdmFieldPoller::registerDynamicFields(const std::vector<RDMParameterID>& pids, Seconds interval) {
    for (RDMParameterID pid : pids)
        registerDynamicField(pid, interval, FieldPriority::Normal);
}

void NXRdmFieldPoller::registerIndexedStaticField(RDMParameterID pid, uint32_t index, Seconds interval) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Static, FieldPriority::Normal, index});
}

void NXRdmFieldPoller::registerIndexedDynamicField(RDMParameterID pid, uint32_t index, Seconds interval) {
    registerField(pid, RdmFieldConfig{interval, FieldType::Dynamic, FieldPriority::Normal, index});
}

// --- device facts

void NXRdmFieldPoller::onDeviceInfoReceived(uint8_t personalityCount, uint8_t sensorCount, uint16_t subDeviceCount) {
    // The device info is read again every poll cycle: only the first answer and a change are logged.
    const bool changed = !deviceInfoReceived_ || personalityCount_ != personalityCount ||
                         sensorCount_ != sensorCount || subDeviceCount_ != subDeviceCount;
    personalityCount_ = personalityCount;
    sensorCount_ = sensorCount;
    subDeviceCount_ = subDeviceCount;
    deviceInfoReceived_ = true;
    if (changed) {
        NXLOG_DEBUG()
            .event("protocol.rdm.device_info")
            .kv("uid", uid_)
            .kv("personalities", int(personalityCount))
            .kv("sensors", int(sensorCount))
            .kv("subdevices", subDeviceCount)
            .message("");
    }
    if (!personalityFieldsRegistered_) {
        for (uint32_t n = 1; n <= personalityCount; ++n)
            registerIndexedStaticField(RDMParameterID::DMX_PERSONALITY_DESCRIPTION, n, kDerivedStaticInterval);
        personalityFieldsRegistered_ = true;
    }
    registerSensorFields();
}

void NXRdmFieldPoller::registerSensorFields() {
    if (!deviceInfoReceived_ || sensorCount_ == 0 || sensorFieldsRegistered_)
        return;
    const Seconds valueInterval = sensorValuePollingInterval_.value_or(kSensorValueOnRequestInterval);
    for (uint32_t s = 0; s < sensorCount_; ++s) {
        registerIndexedStaticField(RDMParameterID::SENSOR_DEFINITION, s, kDerivedStaticInterval);
        registerIndexedDynamicField(RDMParameterID::SENSOR_VALUE, s, valueInterval);
    }
    sensorFieldsRegistered_ = true;
}

void NXRdmFieldPoller::registerInterfaceFields(uint32_t interfaceId) {
    registerIndexedStaticField(RDMParameterID::INTERFACE_LABEL, interfaceId, kDerivedStaticInterval);
    registerIndexedStaticField(RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1, interfaceId, kDerivedStaticInterval);
    registerIndexedDynamicField(RDMParameterID::IPV4_CURRENT_ADDRESS, interfaceId, kInterfaceDynamicInterval);
    registerIndexedDynamicField(RDMParameterID::IPV4_DHCP_MODE, interfaceId, kInterfaceDynamicInterval);
}

void NXRdmFieldPoller::onListInterfacesReceived(const std::vector<uint32_t>& interfaceIds) {
    listInterfacesReceived_ = true;
    NXLOG_DEBUG().event("protocol.rdm.list_interfaces").kv("uid", uid_).kv("count", interfaceIds.size()).message("");
    if (interfaceFieldsRegistered_)
        return;
    for (uint32_t id : interfaceIds)
        registerInterfaceFields(id);
    interfaceFieldsRegistered_ = true;
}

void NXRdmFieldPoller::onSlotInfoReceived(const std::vector<uint16_t>& slots) {
    NXLOG_DEBUG().event("protocol.rdm.slot_info").kv("uid", uid_).kv("slots", slots.size()).message("");
    if (slotFieldsRegistered_)
        return;
    for (uint16_t slot : slots)
        registerIndexedStaticField(RDMParameterID::SLOT_DESCRIPTION, slot, kDerivedStaticInterval);
    slotFieldsRegistered_ = true;
}

// --- transports

void NXRdmFieldPoller::setTransportSupport(RdmTransport transport, bool supported) {
    if (!isKnownTransport(transport))
        return;
    const size_t t = size_t(transport);
    if (t == kArtNet && supported && !transportSupported_[kArtNet]) {
        // Art-Net now reaches the device: read its DEVICE_INFO again at once.
        if (Field* field = find({RDMParameterID::DEVICE_INFO, std::nullopt}))
            field->state = RdmFieldPollState{};
    }
    transportSupported_[t] = supported;
}

bool NXRdmFieldPoller::supportsTransport(RdmTransport transport) const {
    return isKnownTransport(transport) && transportSupported_[size_t(transport)];
}

void NXRdmFieldPoller::setTransportPollingEnabled(RdmTransport transport, bool enabled) {
    if (isKnownTransport(transport))
        transportPollingEnabled_[size_t(transport)] = enabled;
}

bool NXRdmFieldPoller::isTransportPollingEnabled(RdmTransport transport) const {
    return isKnownTransport(transport) && transportPollingEnabled_[size_t(transport)];
}

void NXRdmFieldPoller::setSensorPassiveTransportPollingEnabled(RdmTransport transport, bool enabled) {
    if (isKnownTransport(transport))
        sensorPassivePollingEnabled_[size_t(transport)] = enabled;
}

void NXRdmFieldPoller::setSensorValuePollingInterval(std::optional<Seconds> interval) {
    sensorValuePollingInterval_ = interval;
    registerSensorFields();
    const Seconds value = interval.value_or(kSensorValueOnRequestInterval);
    for (Field& field : fields_)
        if (field.key.pid == RDMParameterID::SENSOR_VALUE)
            field.config.interval = value;
}

bool NXRdmFieldPoller::isSensorPassiveTransportPollingEnabled(RdmTransport transport) const {
    return isKnownTransport(transport) && sensorPassivePollingEnabled_[size_t(transport)];
}

bool NXRdmFieldPoller::sensorOverride(RdmTransport transport) const {
    const size_t t = isKnownTransport(transport) ? size_t(transport) : kSignet;
    return sensorPassivePollingEnabled_[t] || sensorRefreshOverridesPassive_;
}

bool NXRdmFieldPoller::transportSupportedAndEnabled(RdmTransport transport) const {
    return isKnownTransport(transport) && transportSupported_[size_t(transport)] &&
           transportPollingEnabled_[size_t(transport)];
}

bool NXRdmFieldPoller::canUseTransportForPid(RdmTransport transport, RDMParameterID pid) const {
    const bool sensor = isSensorParameter(pid);
    if (transport == RdmTransport::Llrp) {
        if (!transportSupported_[kLlrp])
            return false;
        if (transportPollingEnabled_[kLlrp] || (sensor && sensorOverride(RdmTransport::Llrp)))
            return llrpAllowsGet(pid);
        return false;
    }
    // Art-Net RDM, and Sig-Net for every other value.
    const size_t t = transport == RdmTransport::ArtNet ? kArtNet : kSignet;
    const RdmTransport flags = t == kArtNet ? RdmTransport::ArtNet : RdmTransport::SigNet;
    if (!transportSupported_[t])
        return false;
    if (transportPollingEnabled_[t])
        return true;
    return sensor && sensorOverride(flags);
}

NXRdmFieldPoller::Usable NXRdmFieldPoller::usableTransports(const Field& field) const {
    const RDMParameterID pid = field.key.pid;
    const bool sensor = isSensorParameter(pid);
    Usable usable;
    usable.artNet = transportSupported_[kArtNet] &&
                    (transportPollingEnabled_[kArtNet] || (sensor && sensorOverride(RdmTransport::ArtNet)));
    usable.llrp = transportSupported_[kLlrp] && field.llrpGet &&
                  (transportPollingEnabled_[kLlrp] || (sensor && sensorOverride(RdmTransport::Llrp)));
    usable.signet = transportSupported_[kSignet] &&
                    (transportPollingEnabled_[kSignet] || (sensor && sensorOverride(RdmTransport::SigNet)));
    return usable;
}

// --- queries

bool NXRdmFieldPoller::isFieldRegistered(RDMParameterID pid, std::optional<uint32_t> index) const {
    return find({pid, index}) != nullptr;
}

std::vector<IndexedPidKey> NXRdmFieldPoller::getRegisteredFields() const {
    std::vector<IndexedPidKey> keys;
    keys.reserve(fields_.size());
    for (const Field& field : fields_)
        keys.push_back(field.key);
    return keys;
}

FieldStatus NXRdmFieldPoller::getFieldStatus(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    return field ? field->state.status : FieldStatus::Idle;
}

std::optional<bool> NXRdmFieldPoller::hasFieldSettled(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    if (!field)
        return std::nullopt;
    const RdmFieldPollState& state = field->state;
    const bool everAnswered = state.lastResponseAt != TimePoint{};
    switch (state.status) {
    case FieldStatus::Received:
    case FieldStatus::Final:
        return true;
    case FieldStatus::TimedOut:
        if (isCriticalField(pid) && state.attempts <= kCriticalAttemptLimit)
            return everAnswered;
        return true;
    default:
        return everAnswered;
    }
}

const RdmFieldConfig* NXRdmFieldPoller::fieldConfig(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    return field ? &field->config : nullptr;
}

const RdmFieldPollState* NXRdmFieldPoller::fieldState(RDMParameterID pid, std::optional<uint32_t> index) const {
    const Field* field = find({pid, index});
    return field ? &field->state : nullptr;
}

// --- scheduling

NXRdmFieldPoller::Seconds NXRdmFieldPoller::getPollInterval(const Field* field) const {
    if (!field)
        return kUnconfiguredInterval;
    if (burstMode_ && isCriticalField(field->key.pid))
        return kBurstCriticalInterval;
    return transportHealth_ == TransportHealth::Degraded ? field->config.interval * 3 : field->config.interval;
}

NXRdmFieldPoller::Seconds NXRdmFieldPoller::getPollInterval(const IndexedPidKey& key) const {
    return getPollInterval(find(key));
}

bool NXRdmFieldPoller::shouldPollField(RdmTransport transport, const Field& field, TimePoint now) const {
    if (!canUseTransportForPid(transport, field.key.pid))
        return false;
    if (field.key.pid == RDMParameterID::SENSOR_VALUE && !sensorValuePollingInterval_) {
        // Without an interval, sensor values are read only when a refresh asked for them.
        if (!field.key.index || std::find(pendingSensorRefresh_.begin(), pendingSensorRefresh_.end(),
                                          *field.key.index) == pendingSensorRefresh_.end())
            return false;
    }
    return !field.state.stopped && now >= field.state.nextPollAt;
}

bool NXRdmFieldPoller::shouldPollField(RdmTransport transport, const IndexedPidKey& key, TimePoint now) const {
    const Field* field = find(key);
    return field && shouldPollField(transport, *field, now);
}

RdmTransport NXRdmFieldPoller::chooseTransportForStaticField(const Field* field, const IndexedPidKey& key) const {
    if (!field) {
        if (canUseTransportForPid(RdmTransport::ArtNet, key.pid))
            return RdmTransport::ArtNet;
        if (canUseTransportForPid(RdmTransport::Llrp, key.pid))
            return RdmTransport::Llrp;
        return RdmTransport::SigNet;
    }
    const Usable usable = usableTransports(*field);
    const RdmFieldPollState& state = field->state;
    if (key.pid == RDMParameterID::DEVICE_INFO && usable.artNet)
        return RdmTransport::ArtNet;
    if (usable.artNet && !state.timedOutOnArtNet)
        return RdmTransport::ArtNet;
    if (usable.llrp && !state.timedOutOnLlrp)
        return RdmTransport::Llrp;
    if (usable.signet && !state.timedOutOnSignet)
        return RdmTransport::SigNet;
    return RdmTransport::ArtNet;
}

RdmTransport NXRdmFieldPoller::chooseTransportForStaticField(const IndexedPidKey& key) const {
    return chooseTransportForStaticField(find(key), key);
}

RdmTransport NXRdmFieldPoller::chooseTransport(const Field& field, TimePoint now) const {
    if (field.config.type == FieldType::Static)
        return chooseTransportForStaticField(&field, field.key);
    const Usable usable = usableTransports(field);
    const RdmTransport fallback =
        usable.llrp ? RdmTransport::Llrp : (usable.signet ? RdmTransport::SigNet : RdmTransport::ArtNet);
    switch (transportHealth_) {
    case TransportHealth::Normal:
        return usable.artNet ? RdmTransport::ArtNet : fallback;
    case TransportHealth::LlrpFallback:
    case TransportHealth::Degraded:
        if (usable.artNet && artNetFailedAt_ != TimePoint{} && now - artNetFailedAt_ >= kArtNetRecoveryWait)
            return RdmTransport::ArtNet;  // the recovery probe
        return fallback;
    }
    return RdmTransport::ArtNet;
}

RdmTransport NXRdmFieldPoller::chooseTransport(const IndexedPidKey& key, TimePoint now) const {
    const Field* field = find(key);
    return field ? chooseTransport(*field, now) : RdmTransport::ArtNet;
}

bool NXRdmFieldPoller::shouldAttemptArtNetRecovery(TimePoint now) const {
    return transportHealth_ != TransportHealth::Normal && artNetFailedAt_ != TimePoint{} &&
           now - artNetFailedAt_ >= kArtNetRecoveryWait;
}

std::optional<PollRequest> NXRdmFieldPoller::tick(TimePoint now) {
    const auto isDue = [](const Field& field, TimePoint at) { return isDueState(field.state, at); };
    // 1. The in-flight request ran out of time.
    if (inFlight_ && now >= inFlight_->deadline) {
        const InFlight expired = *inFlight_;
        if (expired.pid == RDMParameterID::QUEUED_MESSAGE && queuedFollowUp_) {
            const FollowUp followUp = *queuedFollowUp_;
            inFlight_.reset();
            queuedFollowUp_.reset();
            onTimeout(expired.transport, followUp.pid, now, followUp.index);  // the promised answer never came
        } else {
            onTimeout(expired.transport, expired.pid, now, expired.index);
        }
    }
    if (inFlight_)
        return std::nullopt;
    if (now < silentUntil_)
        return std::nullopt;

    const bool paced = lastRequestSentAt_ != TimePoint{} && now - lastRequestSentAt_ < minimumInterval_;

    // 2. A promised answer is owed: only GET QUEUED_MESSAGE for this responder until it ends.
    //    A follow-up its transport can no longer carry would hold every other field back: it ends as a
    //    timeout of its field instead.
    if (queuedFollowUp_ && !transportSupportedAndEnabled(queuedFollowUp_->transport)) {
        const FollowUp followUp = *queuedFollowUp_;
        queuedFollowUp_.reset();
        onTimeout(followUp.transport, followUp.pid, now, followUp.index);
    }
    if (queuedFollowUp_) {
        if (now < queuedFollowUp_->notBefore || paced)
            return std::nullopt;
        return PollRequest{queuedFollowUp_->transport, RDMParameterID::QUEUED_MESSAGE, std::nullopt};
    }

    // 3. An answer in parts: its next part before anything else of this responder, over the transport
    //    that carried the first; a transport that can no longer carry it ends it as a timeout.
    if (nextPart_ && !transportSupportedAndEnabled(nextPart_->transport)) {
        const FollowUp part = *nextPart_;
        nextPart_.reset();
        overflowParts_ = 0;
        onTimeout(part.transport, part.pid, now, part.index);
    }
    if (nextPart_) {
        if (paced)
            return std::nullopt;
        return PollRequest{nextPart_->transport, nextPart_->pid, nextPart_->index};
    }

    // Pacing.
    if (paced)
        return std::nullopt;

    // The first round: each naming field once, in its order, before any other field.
    for (RDMParameterID pid : kNamingFields) {
        const Field* field = find({pid, std::nullopt});
        if (!field || field->firstRequestAt != TimePoint{} || !isDue(*field, now))
            continue;
        const RdmTransport transport = chooseTransport(*field, now);
        if (field->config.type == FieldType::Dynamic && !isTransportPollingEnabled(transport))
            continue;
        if (shouldPollField(transport, *field, now))
            return PollRequest{transport, pid, std::nullopt};
    }

    // 4. Recovery probe of the Art-Net path.
    if (shouldAttemptArtNetRecovery(now)) {
        for (FieldPriority priority : {FieldPriority::Discovery, FieldPriority::Normal}) {
            for (const Field& field : fields_) {
                if (field.config.priority != priority || field.config.type != FieldType::Dynamic || !isDue(field, now))
                    continue;
                if (field.key.pid != RDMParameterID::SENSOR_VALUE && !transportPollingEnabled_[kArtNet])
                    continue;
                if (chooseTransport(field, now) == RdmTransport::ArtNet && shouldPollField(RdmTransport::ArtNet, field, now))
                    return PollRequest{RdmTransport::ArtNet, field.key.pid, field.key.index};
            }
        }
    }

    // 5. Selection: Discovery fields first, then Normal ones, in registration order.
    for (FieldPriority priority : {FieldPriority::Discovery, FieldPriority::Normal}) {
        for (const Field& field : fields_) {
            if (field.config.priority != priority || !isDue(field, now))
                continue;  // not due on any transport: skip the transport choice
            const RdmTransport transport = chooseTransport(field, now);
            // SENSOR_VALUE may use a transport whose polling is off when its sensor override allows it
            // (shouldPollField checks that); other dynamic fields only enabled transports.
            if (field.config.type == FieldType::Dynamic && field.key.pid != RDMParameterID::SENSOR_VALUE &&
                !isTransportPollingEnabled(transport))
                continue;
            if (shouldPollField(transport, field, now))
                return PollRequest{transport, field.key.pid, field.key.index};
        }
    }
    return std::nullopt;
}

bool NXRdmFieldPoller::mayBecomeDue(const Field& field) const {
    if (field.state.stopped)
        return false;
    // Every transport a request could be sent over is one shouldPollField accepts.
    const Usable usable = usableTransports(field);
    if (!usable.artNet && !usable.llrp && !usable.signet)
        return false;
    if (field.key.pid == RDMParameterID::SENSOR_VALUE && !sensorValuePollingInterval_)
        return field.key.index && std::find(pendingSensorRefresh_.begin(), pendingSensorRefresh_.end(),
                                            *field.key.index) != pendingSensorRefresh_.end();
    return true;
}

NXRdmFieldPoller::TimePoint NXRdmFieldPoller::nextTickAt() const {
    const TimePoint at = nextTickAtIgnoringSilence();
    if (inFlight_ || at == TimePoint::max()) return at;
    return std::max(at, silentUntil_);
}

bool NXRdmFieldPoller::inFirstRound(TimePoint now) const {
    for (RDMParameterID pid : kNamingFields) {
        const Field* field = find({pid, std::nullopt});
        if (field && mayBecomeDue(*field) && (field->firstRequestAt == TimePoint{} || field->firstRequestAt > now))
            return true;
    }
    return false;
}

bool NXRdmFieldPoller::firstRoundOver(TimePoint now) const {
    for (RDMParameterID pid : kNamingFields) {
        const Field* field = find({pid, std::nullopt});
        if (field && !field->state.stopped && (field->firstRequestAt == TimePoint{} || field->firstRequestAt > now))
            return false;
    }
    return true;
}

void NXRdmFieldPoller::noteUnanswered(TimePoint now) {
    if (everAnswered_) return;
    if (unansweredInRow_ < UINT16_MAX) ++unansweredInRow_;
    if (unansweredInRow_ < kSilentRequestsBeforeBackoff) return;
    const unsigned doublings = std::min<unsigned>(unansweredInRow_ - kSilentRequestsBeforeBackoff, 5);
    const Seconds wait = std::min<Seconds>(kSilentBackoffFirst * (1u << doublings), kSilentBackoffLongest);
    silentUntil_ = now + wait;
}

NXRdmFieldPoller::TimePoint NXRdmFieldPoller::nextTickAtIgnoringSilence() const {
    // Follows tick step by step: each step that can act names the time from which it may act.
    if (inFlight_)
        return inFlight_->deadline;
    const TimePoint paceEnd =
        lastRequestSentAt_ != TimePoint{} ? lastRequestSentAt_ + minimumInterval_ : TimePoint::min();
    if (queuedFollowUp_) {
        if (!transportSupportedAndEnabled(queuedFollowUp_->transport))
            return TimePoint::min();  // ends as a timeout at the next tick
        return std::max(queuedFollowUp_->notBefore, paceEnd);
    }
    if (nextPart_)
        return transportSupportedAndEnabled(nextPart_->transport) ? paceEnd : TimePoint::min();
    TimePoint earliest = TimePoint::max();
    for (const Field& field : fields_)
        if (field.state.nextPollAt < earliest && mayBecomeDue(field))
            earliest = field.state.nextPollAt;
    return earliest == TimePoint::max() ? earliest : std::max(earliest, paceEnd);
}

void NXRdmFieldPoller::onRequestSent(RdmTransport transport, RDMParameterID pid, TimePoint now,
                                     std::optional<uint32_t> index) {
    if (inFlight_) {
        NXLOG_WARNING()
            .event("protocol.rdm.request_replaced")
            .kv("uid", uid_)
            .kv("oldPid", inFlight_->pid)
            .kv("oldTransport", transportName(inFlight_->transport))
            .kv("newPid", pid)
            .kv("newTransport", transportName(transport))
            .message("");
    }
    inFlight_ = InFlight{transport, pid, index, now + requestTimeout_};
    if (pid == RDMParameterID::QUEUED_MESSAGE) {
        lastRequestSentAt_ = now;
        return;
    }
    // The request for the next part of an answer in parts is no new attempt.
    const bool part = nextPart_ && nextPart_->transport == transport && nextPart_->pid == pid && nextPart_->index == index;
    if (part)
        nextPart_.reset();
    if (Field* field = find({pid, index})) {
        if (field->firstRequestAt == TimePoint{})
            field->firstRequestAt = now;
        RdmFieldPollState& state = field->state;
        state.status = FieldStatus::Pending;
        state.lastRequestAt = now;
        if (state.attempts < UINT16_MAX && !part)
            ++state.attempts;
        lastRequestSentAt_ = now;
        state.nextPollAt = now + getPollInterval(field);
    }
}

void NXRdmFieldPoller::clearInFlightIfMatches(RdmTransport transport, RDMParameterID pid,
                                              std::optional<uint32_t> index) {
    if (inFlight_ && inFlight_->transport == transport && inFlight_->pid == pid && inFlight_->index == index)
        inFlight_.reset();
}

void NXRdmFieldPoller::finishSensorRefresh(const Field& field) {
    if (field.key.pid != RDMParameterID::SENSOR_VALUE || !field.key.index)
        return;
    std::erase(pendingSensorRefresh_, *field.key.index);
    if (pendingSensorRefresh_.empty())
        sensorRefreshOverridesPassive_ = false;
}

void NXRdmFieldPoller::onResponseReceived(RdmTransport transport, RDMParameterID pid, ResponseType type, TimePoint now,
                                          std::optional<Milliseconds> wait, std::optional<uint32_t> index,
                                          uint8_t messageCount) {
    everAnswered_ = true;
    unansweredInRow_ = 0;
    silentUntil_ = TimePoint{};
    // 1. An answer without index belongs to the in-flight request of the same parameter.
    if (!index && inFlight_ && inFlight_->transport == transport && inFlight_->pid == pid)
        index = inFlight_->index;
    const bool matchesInFlight =
        inFlight_ && inFlight_->transport == transport && inFlight_->pid == pid && inFlight_->index == index;
    Field* field = find({pid, index});

    // 2, 3. Sig-Net waits inside the exchange: move the deadline, queue nothing.
    if (transport == RdmTransport::SigNet && type == ResponseType::AckTimer) {
        const Milliseconds extra = wait.value_or(requestTimeout_);
        if (matchesInFlight) {
            inFlight_->deadline = now + requestTimeout_ + extra;
            if (field) {
                field->state.status = FieldStatus::Pending;
                field->state.nextPollAt = inFlight_->deadline;
            }
        }
        NXLOG_DEBUG()
            .event("protocol.rdm.ack_timer")
            .kv("uid", uid_)
            .kv("pid", pid)
            .kv("transport", transportName(transport))
            .kv("delayMs", int64_t(extra.count()))
            .message("");
        return;
    }
    if (transport == RdmTransport::SigNet && type == ResponseType::AckOverflow) {
        if (matchesInFlight) {
            inFlight_->deadline = now + requestTimeout_;
            if (field)
                field->state.status = FieldStatus::Pending;
        }
        return;
    }

    // 4. Any answer on the transport ends an in-flight QUEUED_MESSAGE.
    if (inFlight_ && inFlight_->transport == transport &&
        (inFlight_->pid == RDMParameterID::QUEUED_MESSAGE || matchesInFlight))
        inFlight_.reset();

    // An answer in parts: the reading of the field asked goes on with the next part (a part of an answer
    // to someone else's request is theirs to follow, and no answer); anything else for the field ends
    // the parts.
    if (field && type == ResponseType::AckOverflow) {
        const bool queued = queuedFollowUp_ && queuedFollowUp_->pid == pid && queuedFollowUp_->index == index;
        if (!matchesInFlight && !queued)
            return;
        if (++overflowParts_ > kMaxOverflowParts) {
            nextPart_.reset();
            overflowParts_ = 0;
            onTimeout(transport, pid, now, index);
            return;
        }
        field->state.status = FieldStatus::Pending;
        if (queued)
            queuedFollowUp_->notBefore = now;  // the rest comes with the next GET QUEUED_MESSAGE
        else
            nextPart_ = FollowUp{transport, pid, index, now};
        return;
    }
    if (field && nextPart_ && nextPart_->pid == pid && nextPart_->index == index)
        nextPart_.reset();
    if (field && !nextPart_)
        overflowParts_ = 0;

    // 5. The answer to QUEUED_MESSAGE itself.
    if (pid == RDMParameterID::QUEUED_MESSAGE && queuedFollowUp_) {
        if (type == ResponseType::Nack) {
            const FollowUp followUp = *queuedFollowUp_;
            queuedFollowUp_.reset();
            onTimeout(transport, followUp.pid, now, followUp.index);
            return;
        }
        if (type == ResponseType::AckTimer && wait) {
            queuedFollowUp_->notBefore = now + *wait;
            return;
        }
    }

    // 6. Not one of our fields: only the follow-up moves.
    if (!field) {
        if (queuedFollowUp_) {
            if (messageCount == 0)
                queuedFollowUp_.reset();
            else
                queuedFollowUp_->notBefore = now;  // more is queued: ask again at once
        }
        return;
    }
    RdmFieldPollState& state = field->state;

    // 7. Refused: the field is not read again.
    if (type == ResponseType::Nack) {
        state.stopped = true;
        state.status = FieldStatus::Final;
        // The queued answer was this refusal: nothing more is owed for the field.
        if (queuedFollowUp_ && queuedFollowUp_->pid == pid && queuedFollowUp_->index == index)
            queuedFollowUp_.reset();
        finishSensorRefresh(*field);
        return;
    }

    // 8. ACK_TIMER with a wait: the answer is queued in the device; ask for it later.
    if (type == ResponseType::AckTimer && wait) {
        ++ackTimerCount_;
        if (burstMode_ && ackTimerCount_ >= kBurstAckTimerLimit) {
            NXLOG_DEBUG().event("protocol.rdm.ack_timer").kv("uid", uid_).kv("count", int(ackTimerCount_)).message("");
            exitBurstMode();
        }
        state.nextPollAt = now + *wait;
        state.status = FieldStatus::Pending;
        state.attempts = 0;
        queuedFollowUp_ = FollowUp{transport, pid, index, now + *wait};
        NXLOG_DEBUG()
            .event("protocol.rdm.ack_timer")
            .kv("uid", uid_)
            .kv("pid", pid)
            .kv("transport", transportName(transport))
            .kv("delayMs", int64_t(wait->count()))
            .message("");
        return;
    }

    // 9. An answer.
    if (queuedFollowUp_) {
        if ((queuedFollowUp_->pid == pid && queuedFollowUp_->index == index) || messageCount == 0)
            queuedFollowUp_.reset();
        else
            queuedFollowUp_->notBefore = now;
    }
    updateTransportStateOnAck(transport);
    state.status = FieldStatus::Received;
    state.attempts = 0;
    state.consecutiveTimeouts = 0;
    state.lastResponseAt = now;
    state.nextPollAt = now + getPollInterval(field);
    finishSensorRefresh(*field);
    if (burstMode_)
        checkBurstModeCompletion();
    if (field->config.type == FieldType::Static) {
        if (refreshesWhileStatic(field->key)) {
            // Read again at its own interval (a burst does not hurry it), starting over with the
            // preferred transport.
            state.nextPollAt = now + field->config.interval;
            state.timedOutOnArtNet = state.timedOutOnLlrp = state.timedOutOnSignet = false;
            return;
        }
        state.stopped = true;
        state.status = FieldStatus::Final;
    }
}

void NXRdmFieldPoller::onTimeout(RdmTransport transport, RDMParameterID pid, TimePoint now,
                                 std::optional<uint32_t> index) {
    clearInFlightIfMatches(transport, pid, index);
    if (nextPart_ && nextPart_->pid == pid && nextPart_->index == index)
        nextPart_.reset();
    overflowParts_ = 0;
    noteUnanswered(now);
    Field* field = find({pid, index});
    if (!field)
        return;
    RdmFieldPollState& state = field->state;
    const RdmFieldConfig& config = field->config;
    state.status = FieldStatus::TimedOut;

    if (config.type == FieldType::Dynamic) {
        updateTransportStateOnTimeout(transport, now);
        finishSensorRefresh(*field);
        if (state.consecutiveTimeouts < UINT8_MAX)
            ++state.consecutiveTimeouts;  // saturates: every further timeout backs off again
        if (state.consecutiveTimeouts < kDynamicQuickRetries) {
            // Spread the quick retries of many devices over the timeout period.
            const uint32_t sum = uint32_t(pid) + uid_.deviceId + uint32_t(uid_.manufacturerId);
            const auto jitter = Milliseconds(sum % uint32_t(requestTimeout_.count()));
            state.nextPollAt = now + minimumInterval_ + jitter;
            return;
        }
        const Seconds backoff = config.interval * 3;
        NXLOG_DEBUG()
            .event("protocol.rdm.pid_failed")
            .kv("uid", uid_)
            .kv("pid", pid)
            .kv("index", indexText(index))
            .kv("transport", transportName(transport))
            .kv("backoffS", int64_t(backoff.count()))
            .message("");
        state.nextPollAt = now + backoff;
        return;
    }

    // Static field: move on to the next usable transport, or back off once all were tried.
    if (transport == RdmTransport::Llrp)
        state.timedOutOnLlrp = true;
    else if (transport == RdmTransport::SigNet)
        state.timedOutOnSignet = true;
    else
        state.timedOutOnArtNet = true;

    // A transport that cannot carry the field now counts as tried: the transport choice skips it too.
    const Usable usable = usableTransports(*field);
    const bool llrpTried = !usable.llrp || state.timedOutOnLlrp;
    const bool signetTried = !usable.signet || state.timedOutOnSignet;
    bool allTried = llrpTried && signetTried;
    if (pid == RDMParameterID::DEVICE_INFO && transportSupported_[kArtNet])
        allTried = true;

    if (!allTried) {
        state.nextPollAt = now + minimumInterval_;
    } else {
        Seconds backoff = kStaticBackoff;
        if (!config.index && isCriticalField(pid) && state.attempts <= kCriticalAttemptLimit)
            backoff = kCriticalStaticBackoff;
        NXLOG_DEBUG()
            .event("protocol.rdm.pid_failed")
            .kv("uid", uid_)
            .kv("pid", pid)
            .kv("index", indexText(index))
            .kv("backoffS", int64_t(backoff.count()))
            .message("");
        state.nextPollAt = now + backoff;
        state.timedOutOnArtNet = state.timedOutOnLlrp = state.timedOutOnSignet = false;
    }

    if (config.index && state.attempts >= kIndexedGiveUpAttempts) {
        NXLOG_DEBUG().event("protocol.rdm.pid_failed").kv("uid", uid_).kv("pid", pid).kv("index", *config.index).message("");
        state.stopped = true;
        state.status = FieldStatus::Final;
        return;
    }

    if (pid == RDMParameterID::LIST_INTERFACES && !listInterfacesReceived_ &&
        state.attempts >= kInterfaceFallbackAttempts) {
        NXLOG_WARNING()
            .event("protocol.rdm.list_interfaces")
            .status(ks::logging::Status::fallback)
            .kv("uid", uid_)
            .message("");
        registerInterfaceFields(kFallbackInterfaceId);
        listInterfacesReceived_ = true;
        interfaceFieldsRegistered_ = true;
    }
}

void NXRdmFieldPoller::updateTransportStateOnTimeout(RdmTransport transport, TimePoint now) {
    if (transport == RdmTransport::ArtNet) {
        if (artNetTimeouts_ < UINT8_MAX)
            ++artNetTimeouts_;
        if (transportHealth_ == TransportHealth::Normal && artNetTimeouts_ >= kArtNetTimeoutsForFallback &&
            transportSupported_[kLlrp]) {
            transportHealth_ = TransportHealth::LlrpFallback;
            artNetFailedAt_ = now;
            NXLOG_INFO()
                .event("protocol.rdm.llrp_fallback")
                .kv("uid", uid_)
                .kv("artNetTimeouts", int(artNetTimeouts_))
                .message("");
        }
        if (transportHealth_ != TransportHealth::Normal)
            artNetFailedAt_ = now;  // a failed recovery probe restarts the wait
    } else if (transport == RdmTransport::Llrp) {
        if (transportHealth_ != TransportHealth::LlrpFallback)
            return;
        if (llrpTimeouts_ < UINT8_MAX)
            ++llrpTimeouts_;
        if (llrpTimeouts_ >= kLlrpTimeoutsForDegraded) {
            transportHealth_ = TransportHealth::Degraded;
            NXLOG_INFO().event("protocol.rdm.device_degraded").kv("uid", uid_).kv("llrpFailures", int(llrpTimeouts_)).message("");
        }
    }
}

void NXRdmFieldPoller::updateTransportStateOnAck(RdmTransport transport) {
    if (transport == RdmTransport::ArtNet) {
        if (transportHealth_ != TransportHealth::Normal) {
            NXLOG_INFO().event("protocol.rdm.device_recovered").kv("uid", uid_).message("");
            transportHealth_ = TransportHealth::Normal;
        }
        artNetTimeouts_ = 0;
    } else if (transport == RdmTransport::Llrp && transportHealth_ == TransportHealth::Degraded) {
        transportHealth_ = TransportHealth::LlrpFallback;
    }
    llrpTimeouts_ = 0;
}

void NXRdmFieldPoller::retryTimedOutFields(TimePoint now) {
    unansweredInRow_ = 0;
    silentUntil_ = TimePoint{};
    for (Field& field : fields_) {
        RdmFieldPollState& state = field.state;
        if (state.stopped || state.status != FieldStatus::TimedOut)
            continue;
        state.attempts = 0;
        state.consecutiveTimeouts = 0;
        state.timedOutOnArtNet = state.timedOutOnLlrp = state.timedOutOnSignet = false;
        state.nextPollAt = std::min(state.nextPollAt, now);
    }
}

void NXRdmFieldPoller::requestSensorValueRefresh(TimePoint now, bool overridePassive) {
    if (!deviceInfoReceived_ || sensorCount_ == 0)
        return;
    registerSensorFields();
    sensorRefreshOverridesPassive_ = overridePassive;
    for (uint32_t s = 0; s < sensorCount_; ++s) {
        if (std::find(pendingSensorRefresh_.begin(), pendingSensorRefresh_.end(), s) == pendingSensorRefresh_.end())
            pendingSensorRefresh_.push_back(s);
        if (Field* field = find({RDMParameterID::SENSOR_VALUE, s})) {
            field->state.nextPollAt = now;
            field->state.stopped = false;
        }
    }
}

void NXRdmFieldPoller::enterBurstMode(TimePoint now) {
    burstMode_ = true;
    ackTimerCount_ = 0;
    burstStartedAt_ = now;
    NXLOG_DEBUG().event("protocol.rdm.burst_mode_start").kv("uid", uid_).message("");
}

void NXRdmFieldPoller::exitBurstMode() {
    burstMode_ = false;
    NXLOG_DEBUG().event("protocol.rdm.burst_mode_end").kv("uid", uid_).kv("ackTimers", int(ackTimerCount_)).message("");
}

void NXRdmFieldPoller::checkBurstModeCompletion() {
    if (!burstMode_)
        return;
    for (RDMParameterID pid : {RDMParameterID::DEVICE_INFO, RDMParameterID::DEVICE_MODEL_DESCRIPTION,
                               RDMParameterID::MANUFACTURER_LABEL, RDMParameterID::DEVICE_LABEL}) {
        const Field* field = find({pid, std::nullopt});
        if (field && field->state.status != FieldStatus::Received && field->state.status != FieldStatus::Final)
            return;
    }
    NXLOG_DEBUG().event("protocol.rdm.burst_mode_end").kv("uid", uid_).kv("reason", "critical_complete").message("");
    exitBurstMode();
}

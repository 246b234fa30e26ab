#include "controller/NXRdmFieldPoller.h"

#include <algorithm>

#include "controller/NXRdmFieldPollerDetail.h"
#include "foundation/NXLogging.h"

// The round order: which field is asked next and over which transport (the first round, the Art-Net
// recovery probe, Discovery before Normal fields), when the next tick may act, the sensor refresh and
// burst mode.

using rdm::RDMParameterID;
using namespace rdmpoller;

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
    NXLOG_VERBOSE().event("protocol.rdm.burst_mode_start").kv("uid", uid_).message("");
}

void NXRdmFieldPoller::exitBurstMode() {
    burstMode_ = false;
    NXLOG_VERBOSE().event("protocol.rdm.burst_mode_end").kv("uid", uid_).kv("ackTimers", int(ackTimerCount_)).message("");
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
    NXLOG_VERBOSE().event("protocol.rdm.burst_mode_end").kv("uid", uid_).kv("reason", "critical_complete").message("");
    exitBurstMode();
}

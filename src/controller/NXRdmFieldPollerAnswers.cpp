/*
 * Moves one responder's reading forward as requests leave, answers arrive and time runs out.
 * onRequestSent fills the single in-flight slot and onResponseReceived or onTimeout empties it, so
 * a request must be reported as sent before its outcome is, because outcomes are matched against
 * that slot. The result is left in the field's state as a status and a next poll time. Two more
 * slots, queuedFollowUp_ and nextPart_, hold a request still owed for an answer that was postponed
 * or came in parts. Some answers end in onTimeout too: too many parts, or a refused GET
 * QUEUED_MESSAGE. Refusals and dynamic timeouts also settle a pending sensor refresh.
 */
#include "controller/NXRdmFieldPoller.h"

#include <algorithm>

#include "controller/NXRdmFieldPollerDetail.h"
#include "foundation/NXLogging.h"

// What requests, answers and time-outs do to the fields: the in-flight request, ACK_TIMER follow-ups,
// answers in parts (ACK_OVERFLOW), refusals, quick retries and back-offs, the silent back-off of a
// responder that never answered, and the health of the Art-Net path.

using rdm::RDMParameterID;
using namespace rdmpoller;

// Starts the timeout and counts the attempt. The attempt count decides later when an indexed field
// gives up, when a critical field loses its short back-off and when the interface fallback starts.
void NXRdmFieldPoller::onRequestSent(RdmTransport transport, RDMParameterID pid, TimePoint now,
                                     std::optional<uint32_t> index) {
    // There is one slot, so a request still open is overwritten. It is only logged: no timeout is
    // counted for its field, and a later timeout report for it no longer matches the slot.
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
    // A GET QUEUED_MESSAGE is sent on behalf of the field in queuedFollowUp_, so it adds no
    // attempt to a field and leaves the poll times alone. It still counts for the spacing between
    // requests.
    if (pid == RDMParameterID::QUEUED_MESSAGE) {
        lastRequestSentAt_ = now;
        return;
    }
    // The request for the next part of an answer in parts is no new attempt.
    const bool part = nextPart_ && nextPart_->transport == transport && nextPart_->pid == pid && nextPart_->index == index;
    // Used up by this one request; the next GET of the same field is a new attempt again unless
    // another part is announced.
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
        // Provisional: an answer, an ACK_TIMER or a timeout replaces this time.
        state.nextPollAt = now + getPollInterval(field);
    }
}

// Transport, parameter and index must all agree, so that a late report about an earlier request
// cannot free the slot of the request that took its place.
void NXRdmFieldPoller::clearInFlightIfMatches(RdmTransport transport, RDMParameterID pid,
                                              std::optional<uint32_t> index) {
    if (inFlight_ && inFlight_->transport == transport && inFlight_->pid == pid && inFlight_->index == index)
        inFlight_.reset();
}

// Takes the sensor off the refresh list whether it answered, refused or timed out as a dynamic
// field, so a refresh is not held up by a silent sensor. The permission to use passive transports
// ends with the last sensor on the list.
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
    // Any kind of answer counts here, even a refusal or an ACK_TIMER: it proves the responder
    // exists. Nothing here sets the flag back, so from now on noteUnanswered does nothing.
    everAnswered_ = true;
    unansweredInRow_ = 0;
    silentUntil_ = TimePoint{};
    // 1. An answer without index belongs to the in-flight request of the same parameter.
    if (!index && inFlight_ && inFlight_->transport == transport && inFlight_->pid == pid)
        index = inFlight_->index;
    // Worked out before the slot is emptied below, because the handling of parts still needs to
    // know whether this answer was the one asked for.
    const bool matchesInFlight =
        inFlight_ && inFlight_->transport == transport && inFlight_->pid == pid && inFlight_->index == index;
    Field* field = find({pid, index});

    // 2, 3. Sig-Net waits inside the exchange: move the deadline, queue nothing.
    if (transport == RdmTransport::SigNet && type == ResponseType::AckTimer) {
        // With the default timeout of 2000 ms and a wait of 500 ms the new deadline is 2500 ms
        // from now; without a wait it is 4000 ms. The slot stays occupied, so no other request may
        // start meanwhile.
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
            // The remaining parts arrive within the same exchange, so each part only grants a
            // fresh timeout; no nextPart_ is set and the parts are not counted.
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
        // A part may also arrive as the reply to GET QUEUED_MESSAGE. The slot then held
        // QUEUED_MESSAGE rather than this parameter, so the follow-up is what ties the part to the
        // field.
        const bool queued = queuedFollowUp_ && queuedFollowUp_->pid == pid && queuedFollowUp_->index == index;
        if (!matchesInFlight && !queued)
            return;
        // Eighteen parts are accepted and the nineteenth ends the reading as a timeout, so a
        // responder that never sends its final ACK cannot hold the poller on one field for ever.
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
    // The count belongs to one run of parts, so it starts again at zero once no further part is
    // awaited.
    if (field && !nextPart_)
        overflowParts_ = 0;

    // 5. The answer to QUEUED_MESSAGE itself.
    if (pid == RDMParameterID::QUEUED_MESSAGE && queuedFollowUp_) {
        if (type == ResponseType::Nack) {
            // Copied because the reset destroys the original, while its parameter and index are
            // still needed to charge the timeout to the field that was waiting.
            const FollowUp followUp = *queuedFollowUp_;
            queuedFollowUp_.reset();
            onTimeout(transport, followUp.pid, now, followUp.index);
            return;
        }
        // The device needs longer to prepare the queued answer: the follow-up stays for the same
        // field and is only put off.
        if (type == ResponseType::AckTimer && wait) {
            queuedFollowUp_->notBefore = now + *wait;
            return;
        }
    }

    // 6. Not one of our fields: only the follow-up moves.
    if (!field) {
        // messageCount is the number of messages the device still holds. At zero the awaited
        // answer cannot come any more and the follow-up is dropped.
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
        // Applies to dynamic fields as well. A stopped field is also passed over by
        // retryTimedOutFields, so finding the responder again does not revive it.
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
        // Counted outside a burst too, but the limit acts only during one: the third ACK_TIMER
        // ends it.
        ++ackTimerCount_;
        if (burstMode_ && ackTimerCount_ >= kBurstAckTimerLimit) {
            NXLOG_DEBUG().event("protocol.rdm.ack_timer").kv("uid", uid_).kv("count", int(ackTimerCount_)).message("");
            exitBurstMode();
        }
        state.nextPollAt = now + *wait;
        state.status = FieldStatus::Pending;
        // The device did react, so earlier unanswered attempts no longer count towards the give-up
        // limits.
        state.attempts = 0;
        // There is room for one follow-up, so a newer ACK_TIMER takes the place of an older one.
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
        // The follow-up ends when its own answer has come or the queue is empty. If another
        // field's answer arrives with messageCount 2, it stays and is due at once, to fetch the
        // rest.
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
        // A static field needs one answer only; stopping it here overrides the poll time set
        // above.
        state.stopped = true;
        state.status = FieldStatus::Final;
    }
}

// Also called from onResponseReceived, when the slot is already empty. For an unregistered
// parameter such as QUEUED_MESSAGE only the slot, the part count and the silence count change.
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
        // The first two timeouts in a row retry quickly and the third backs off; an answer resets
        // the count.
        if (state.consecutiveTimeouts < kDynamicQuickRetries) {
            // Spread the quick retries of many devices over the timeout period.
            const uint32_t sum = uint32_t(pid) + uid_.deviceId + uint32_t(uid_.manufacturerId);
            // Fixed for each parameter and device, not random. A sum of 3613 with a timeout of
            // 2000 ms gives 1613, so the retry comes after 50 + 1613 = 1663 ms. The timeout must
            // be at least 1 ms, or this divides by zero.
            const auto jitter = Milliseconds(sum % uint32_t(requestTimeout_.count()));
            state.nextPollAt = now + minimumInterval_ + jitter;
            return;
        }
        // A field read every 10 s rests for 30 s, and does so again after each further timeout
        // until it answers.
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
    // Art-Net takes no part in this test: where it is the only usable transport, its first timeout
    // already leads to the back-off.
    bool allTried = llrpTried && signetTried;
    // With Art-Net supported, DEVICE_INFO backs off after a single timeout instead of moving on to
    // another transport.
    if (pid == RDMParameterID::DEVICE_INFO && transportSupported_[kArtNet])
        allTried = true;

    if (!allTried) {
        state.nextPollAt = now + minimumInterval_;
    } else {
        Seconds backoff = kStaticBackoff;
        // Attempts were counted at sending, so the 11th unanswered one still waits 15 s and the
        // 12th waits 300 s.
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
        // Forgets the tried transports so that the round after the back-off may use all of them
        // again.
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
        // Registering can grow fields_ and move its elements, so field, state and config must not
        // be used after this call. The flag set next keeps the fallback from running twice;
        // LIST_INTERFACES itself stays scheduled.
        registerInterfaceFields(kFallbackInterfaceId);
        listInterfacesReceived_ = true;
        interfaceFieldsRegistered_ = true;
    }
}

// Called for dynamic fields only. The counts are shared by the whole responder, so timeouts of two
// different fields are enough to leave Art-Net.
void NXRdmFieldPoller::updateTransportStateOnTimeout(RdmTransport transport, TimePoint now) {
    if (transport == RdmTransport::ArtNet) {
        if (artNetTimeouts_ < UINT8_MAX)
            ++artNetTimeouts_;
        // Without LLRP support the health stays Normal while the count goes on, so once LLRP is
        // supported the next Art-Net timeout can switch at once.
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
        // LLRP timeouts matter only while LLRP stands in for Art-Net.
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

// An Art-Net answer restores Normal from either worse state, while an LLRP answer lifts Degraded
// only back to LlrpFallback. An answer on any transport clears the LLRP count.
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
        // The minimum only ever brings a poll forward; a field already overdue keeps its earlier
        // time.
        state.nextPollAt = std::min(state.nextPollAt, now);
    }
}

void NXRdmFieldPoller::noteUnanswered(TimePoint now) {
    if (everAnswered_) return;
    if (unansweredInRow_ < UINT16_MAX) ++unansweredInRow_;
    if (unansweredInRow_ < kSilentRequestsBeforeBackoff) return;
    // The fourth unanswered request gives 60 s, then 120, 240 and 480 s; the eighth would give 960
    // s and is held at 600 s. Limiting the doublings to 5 keeps the shift small without changing
    // the result, since 60 × 32 is far above the limit.
    const unsigned doublings = std::min<unsigned>(unansweredInRow_ - kSilentRequestsBeforeBackoff, 5);
    const Seconds wait = std::min<Seconds>(kSilentBackoffFirst * (1u << doublings), kSilentBackoffLongest);
    silentUntil_ = now + wait;
}

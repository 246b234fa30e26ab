/*
 * Drives one field poller through time-outs, deferred answers, partial answers and long silence,
 * and checks how its state reacts. Time is passed in with each call as an offset from
 * kPollerStart, so deadlines can be checked to the millisecond without waiting. tick both expires
 * a request whose deadline has passed and returns the next one due; onRequestSent then starts that
 * request's deadline, and onResponseReceived or onTimeout reports how it ended. Several tests
 * report answers or time-outs with no request sent first, to reach a state directly.
 */
#include "controller/NXRdmFieldPoller.h"

#include <gtest/gtest.h>

#include <string>

#include "NXRdmFieldPollerTestSupport.h"
#include "foundation/CapturedLog.h"

using namespace pollertest;

namespace {

// Health steps down on consecutive failures per transport: the second Art-Net time-out moves to
// LlrpFallback, and three LLRP time-outs after that move to Degraded. Recovery climbs the same
// ladder, so an LLRP answer only leads back to LlrpFallback and it takes an Art-Net answer to
// reach Normal.
TEST_F(PollerTest, FallbackDegradesAndRecoversStepByStep) {
    artNetAndLlrp(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    CapturedLog log;
    poller.onTimeout(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    EXPECT_EQ(poller.transportHealth(), TransportHealth::Normal);
    poller.onTimeout(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart + 1s);
    EXPECT_EQ(poller.transportHealth(), TransportHealth::LlrpFallback);
    for (int i = 0; i < 3; ++i) poller.onTimeout(T::Llrp, Pid::DEVICE_LABEL, kPollerStart + 2s);
    EXPECT_EQ(poller.transportHealth(), TransportHealth::Degraded);
    poller.onResponseReceived(T::Llrp, Pid::DEVICE_LABEL, ResponseType::Ack, kPollerStart + 3s);
    EXPECT_EQ(poller.transportHealth(), TransportHealth::LlrpFallback);
    // The 300 s wait runs from the last Art-Net time-out, at 1 s, and not from the LLRP events
    // after it. The probe is therefore allowed from 301 s inclusive and still refused one
    // nanosecond earlier.
    EXPECT_FALSE(poller.shouldAttemptArtNetRecovery(kPollerStart + 1s + 300s - 1ns));
    EXPECT_TRUE(poller.shouldAttemptArtNetRecovery(kPollerStart + 1s + 300s));
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::Ack, kPollerStart + 301s);
    EXPECT_EQ(poller.transportHealth(), TransportHealth::Normal);
    const auto lines = log.lines();
    // Each event is logged once for the whole round trip: climbing from Degraded to LlrpFallback
    // adds no second llrp_fallback line, and the two upward steps together give a single
    // device_recovered.
    EXPECT_EQ(countEvent(lines, "protocol.rdm.llrp_fallback"), 1u);
    EXPECT_EQ(countEvent(lines, "protocol.rdm.device_degraded"), 1u);
    EXPECT_EQ(countEvent(lines, "protocol.rdm.device_recovered"), 1u);

    // Without LLRP the same timeouts change nothing.
    NXRdmFieldPoller alone(kDevice);
    artNetOnly(alone);
    alone.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    // Five time-outs are well past the two that caused the switch above, so only the absent LLRP
    // support can explain the unchanged health.
    for (int i = 0; i < 5; ++i) alone.onTimeout(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    EXPECT_EQ(alone.transportHealth(), TransportHealth::Normal);
}

TEST_F(PollerTest, TheThirdAckTimerEndsBurstMode) {
    artNetOnly(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
    poller.enterBurstMode(kPollerStart);
    for (int i = 0; i < 2; ++i)
        poller.onResponseReceived(T::ArtNet, Pid::DMX_START_ADDRESS, ResponseType::AckTimer, kPollerStart, 100ms);
    EXPECT_TRUE(poller.isInBurstMode());
    poller.onResponseReceived(T::ArtNet, Pid::DMX_START_ADDRESS, ResponseType::AckTimer, kPollerStart, 100ms);
    EXPECT_FALSE(poller.isInBurstMode());
    // Leaving burst mode keeps the count at 3; it is the next enterBurstMode that clears it.
    EXPECT_EQ(poller.ackTimerCount(), 3);
    poller.enterBurstMode(kPollerStart + 1s);  // entering again restarts the count
    EXPECT_EQ(poller.ackTimerCount(), 0);
    EXPECT_EQ(poller.burstStartedAt(), kPollerStart + 1s);
}

TEST_F(PollerTest, SignetAckTimerMovesTheDeadlineInsteadOfQueueing) {
    poller.setTransportSupport(T::SigNet, true);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    ASSERT_EQ(poller.tick(kPollerStart), (PollRequest{T::SigNet, Pid::DEVICE_LABEL, {}}));
    poller.onRequestSent(T::SigNet, Pid::DEVICE_LABEL, kPollerStart);
    // Over Sig-Net the request stays in flight after an ACK_TIMER, and the announced wait is added
    // to its time-out. No QUEUED_MESSAGE is needed because the answer is expected on the same
    // request.
    poller.onResponseReceived(T::SigNet, Pid::DEVICE_LABEL, ResponseType::AckTimer, kPollerStart, 1200ms);
    EXPECT_FALSE(poller.hasQueuedFollowUp());
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Pending);
    // One millisecond before the moved deadline tick must neither expire the request nor offer
    // another, although the plain 2000 ms time-out has long passed.
    EXPECT_FALSE(poller.tick(kPollerStart + 3199ms));
    EXPECT_TRUE(poller.hasRequestInFlight());
    (void)poller.tick(kPollerStart + 3200ms);  // 2000 + 1200 ms: the request times out
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::TimedOut);
}

TEST_F(PollerTest, FollowUpEndsWithItsQueuedMessage) {
    artNetOnly(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    // A QUEUED_MESSAGE that times out makes the promised field time out.
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::AckTimer, kPollerStart, 500ms);
    // The follow-up falls due when the announced 500 ms have passed. Sent at that moment, it has
    // its own 2000 ms time-out, which is why the tick at 2500 ms ends it.
    ASSERT_EQ(poller.tick(kPollerStart + 500ms), (PollRequest{T::ArtNet, Pid::QUEUED_MESSAGE, {}}));
    poller.onRequestSent(T::ArtNet, Pid::QUEUED_MESSAGE, kPollerStart + 500ms);
    (void)poller.tick(kPollerStart + 2500ms);
    EXPECT_FALSE(poller.hasQueuedFollowUp());
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::TimedOut);

    // A NACK of QUEUED_MESSAGE does the same.
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::AckTimer, kPollerStart + 3s, 500ms);
    poller.onResponseReceived(T::ArtNet, Pid::QUEUED_MESSAGE, ResponseType::Nack, kPollerStart + 4s);
    EXPECT_FALSE(poller.hasQueuedFollowUp());
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::TimedOut);

    // An answer for an unregistered parameter: more messages → ask again, none left → done.
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::AckTimer, kPollerStart + 5s, 500ms);
    // The last argument is the number of messages still queued at the responder. With 2 left the
    // follow-up survives, and the next tick asks for QUEUED_MESSAGE again; the 0 below ends it,
    // even though DEVICE_LABEL itself was never answered.
    poller.onResponseReceived(T::ArtNet, Pid::STATUS_MESSAGES, ResponseType::Ack, kPollerStart + 6s, {}, {}, 2);
    EXPECT_TRUE(poller.hasQueuedFollowUp());
    EXPECT_EQ(poller.tick(kPollerStart + 6s), (PollRequest{T::ArtNet, Pid::QUEUED_MESSAGE, {}}));
    poller.onResponseReceived(T::ArtNet, Pid::STATUS_MESSAGES, ResponseType::Ack, kPollerStart + 7s, {}, {}, 0);
    EXPECT_FALSE(poller.hasQueuedFollowUp());
}

TEST_F(PollerTest, ARequestSentWhileAnotherIsOutReplacesIt) {
    artNetOnly(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
    CapturedLog log;
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    poller.onRequestSent(T::ArtNet, Pid::DMX_START_ADDRESS, kPollerStart + 1s);
    // The replacement is logged, and the first request loses its deadline without being counted as
    // timed out. The second was sent at 1 s, so it expires at 3 s.
    EXPECT_EQ(countEvent(log.lines(), "protocol.rdm.request_replaced"), 1u);
    (void)poller.tick(kPollerStart + 2500ms);  // the first one's deadline: only the new one can time out
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Pending);
    (void)poller.tick(kPollerStart + 3s);
    EXPECT_EQ(poller.getFieldStatus(Pid::DMX_START_ADDRESS), FieldStatus::TimedOut);
}

// A part of an answer to a request the poller did not send (a user's command) is not the poller's to
// follow: it asks nothing for it and keeps the field's schedule.
TEST_F(PollerTest, APartOfAnotherRequestsAnswerIsLeftAlone) {
    artNetOnly(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::Ack, kPollerStart);
    // The poller's own request was already answered, so nothing is in flight when this part
    // arrives. Following it would make the tick at 2 s ask for the label again, long before its 60
    // s interval is over.
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::AckOverflow, kPollerStart + 1s);
    EXPECT_FALSE(poller.awaitsNextPart());
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Received);
    EXPECT_EQ(poller.tick(kPollerStart + 2s), std::nullopt);
}

// A responder that never answers (a UID a node lists that is not there): after four unanswered
// requests it is left alone for a minute, then twice as long after each further one, so ten minutes
// cost it eight requests at most; its first answer ends the back-off.
TEST_F(PollerTest, AResponderThatNeverAnswersIsAskedLessAndLess) {
    artNetAndLlrp(poller);
    poller.registerStaticFields({Pid::DEVICE_INFO, Pid::DEVICE_MODEL_DESCRIPTION, Pid::MANUFACTURER_LABEL,
                                 Pid::SOFTWARE_VERSION_LABEL, Pid::SUPPORTED_PARAMETERS});
    poller.registerDynamicFields({Pid::DEVICE_LABEL, Pid::DMX_START_ADDRESS, Pid::IDENTIFY_DEVICE}, 60s);
    const auto trace = run(poller, [](auto&, int) { return timeout(); }, 600s);
    ASSERT_GE(trace.size(), size_t(NXRdmFieldPoller::kSilentRequestsBeforeBackoff));
    // Waits of 60, 120 and 240 s after the fourth request add up to 420 s, and the following 480 s
    // would end beyond the 600 s run.
    EXPECT_LE(trace.size(), 8u);
    auto at = [&](size_t i) { return std::stoll(trace[i]); };
    const auto firstWaitMs = std::chrono::milliseconds(NXRdmFieldPoller::kSilentBackoffFirst).count();
    // The loop starts at the first request that had to wait, comparing it with the last one before
    // the back-off. It checks only the minimum wait for each gap, not the doubling.
    for (size_t i = NXRdmFieldPoller::kSilentRequestsBeforeBackoff; i < trace.size(); ++i)
        EXPECT_GE(at(i) - at(i - 1), firstWaitMs) << trace[i];
    const auto now = kPollerStart + 600s;
    const auto silentUntil = poller.silentUntil();
    EXPECT_GT(silentUntil, now);
    // The back-off overrides the due times of the individual fields: nothing is scheduled before
    // it ends.
    EXPECT_EQ(poller.nextTickAt(), silentUntil);

    // Even a refusal proves that the responder is there, so a NACK clears the back-off. A
    // default-constructed time point means that none is running, and the other fields can be due
    // again earlier.
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::Nack, now);
    EXPECT_EQ(poller.silentUntil(), ControllerClock::time_point{});
    EXPECT_LT(poller.nextTickAt(), silentUntil);
}

}  // namespace

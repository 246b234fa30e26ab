#include "controller/NXRdmFieldPoller.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "ControllerTestSupport.h"
#include "foundation/CapturedLog.h"

using namespace controllertest;
using rdm::RDMParameterID;
using Pid = RDMParameterID;
using T = RdmTransport;

namespace {

constexpr auto kPollerStart = ControllerClock::at(1000s);

// What the scripted responder does with one request.
struct Outcome {
    enum Kind { Timeout, Ack, AckTimer, AckOverflow, Nack } kind = Ack;
    std::chrono::milliseconds wait{0};          // AckTimer
    std::optional<RDMParameterID> answerPid{};  // the parameter the answer carries (QUEUED_MESSAGE answers)
    uint8_t messageCount = 0;
};

// (request, how many times this transport, parameter and index were asked so far, 1-based) → outcome.
using Script = std::function<Outcome(const PollRequest&, int)>;

std::string describe(int64_t ms, const PollRequest& request) {
    std::string text = std::to_string(ms) + " " + transportName(request.transport) + " " +
                       rdm::getRdmParameterIdName(request.pid);
    if (request.index) text += "#" + std::to_string(*request.index);
    return text;
}

// Ticks the poller every millisecond for `duration`, sends what it asks for, lets the script answer at
// once (or never), and returns the trace of requests: "<ms since start> <transport> <PID>[#index]".
std::vector<std::string> run(NXRdmFieldPoller& poller, const Script& script, std::chrono::milliseconds duration,
                             std::chrono::milliseconds from = 0ms) {
    std::vector<std::string> trace;
    std::map<std::string, int> asked;
    for (auto t = from; t <= duration; t += 1ms) {
        const auto now = kPollerStart + t;
        const auto request = poller.tick(now);
        if (!request) continue;
        trace.push_back(describe(t.count(), *request));
        poller.onRequestSent(request->transport, request->pid, now, request->index);
        const std::string key = describe(0, *request);
        const Outcome outcome = script(*request, ++asked[key]);
        if (outcome.kind == Outcome::Timeout) continue;
        const ResponseType type = outcome.kind == Outcome::AckTimer      ? ResponseType::AckTimer
                                  : outcome.kind == Outcome::AckOverflow ? ResponseType::AckOverflow
                                  : outcome.kind == Outcome::Nack        ? ResponseType::Nack
                                                                         : ResponseType::Ack;
        const auto wait = outcome.kind == Outcome::AckTimer ? std::optional(outcome.wait) : std::nullopt;
        const RDMParameterID pid = outcome.answerPid.value_or(request->pid);
        poller.onResponseReceived(request->transport, pid, type, now, wait,
                                  outcome.answerPid ? std::nullopt : request->index, outcome.messageCount);
    }
    return trace;
}

Outcome ack() { return {}; }
Outcome timeout() { return {Outcome::Timeout}; }

struct TraceCase {
    const char* name;
    std::function<void(NXRdmFieldPoller&)> setup;
    Script script;
    std::chrono::milliseconds duration;
    std::vector<std::string> expected;
};

// The device of the quick-retry arithmetic: 50 + ((pid + 16 + 0x1234) mod 2000) ms after a timeout.
const RdmUid kDevice{0x1234, 16};

void artNetOnly(NXRdmFieldPoller& poller) { poller.setTransportSupport(T::ArtNet, true); }
void artNetAndLlrp(NXRdmFieldPoller& poller) {
    poller.setTransportSupport(T::ArtNet, true);
    poller.setTransportSupport(T::Llrp, true);
}

const TraceCase kTraceCases[] = {
    {"AckReadsADynamicFieldAtItsInterval",
     [](auto& p) { artNetOnly(p), p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal); },
     [](auto&, int) { return ack(); }, 121s,
     {"0 Art-RDM DEVICE_LABEL", "60000 Art-RDM DEVICE_LABEL", "120000 Art-RDM DEVICE_LABEL"}},
    // An answer in parts: the same GET goes again for the next part before anything else; the final ACK
    // is the answer (a static field answered so is not read again).
    {"AckOverflowAsksForTheNextPartFirst",
     [](auto& p) {
         artNetOnly(p);
         p.registerStaticField(Pid::SUPPORTED_PARAMETERS, 60s, FieldPriority::Normal);
         p.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
     },
     [](const PollRequest& r, int n) {
         return r.pid == Pid::SUPPORTED_PARAMETERS && n == 1 ? Outcome{Outcome::AckOverflow} : ack();
     },
     61s, {"0 Art-RDM SUPPORTED_PARAMETERS", "50 Art-RDM SUPPORTED_PARAMETERS", "100 Art-RDM DMX_START_ADDRESS",
           "60100 Art-RDM DMX_START_ADDRESS"}},
    // A responder whose parts never end: the reading counts as a timeout after the last part allowed.
    {"AnAnswerInPartsThatNeverEndsTimesOut",
     [](auto& p) { artNetOnly(p), p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal); },
     [](auto&, int) { return Outcome{Outcome::AckOverflow}; }, 950ms,
     {"0 Art-RDM DEVICE_LABEL", "50 Art-RDM DEVICE_LABEL", "100 Art-RDM DEVICE_LABEL", "150 Art-RDM DEVICE_LABEL",
      "200 Art-RDM DEVICE_LABEL", "250 Art-RDM DEVICE_LABEL", "300 Art-RDM DEVICE_LABEL", "350 Art-RDM DEVICE_LABEL",
      "400 Art-RDM DEVICE_LABEL", "450 Art-RDM DEVICE_LABEL", "500 Art-RDM DEVICE_LABEL", "550 Art-RDM DEVICE_LABEL",
      "600 Art-RDM DEVICE_LABEL", "650 Art-RDM DEVICE_LABEL", "700 Art-RDM DEVICE_LABEL", "750 Art-RDM DEVICE_LABEL",
      "800 Art-RDM DEVICE_LABEL", "850 Art-RDM DEVICE_LABEL", "900 Art-RDM DEVICE_LABEL"}},
    {"AckTimerQueuesAFollowUpAndNothingElse",
     [](auto& p) {
         artNetOnly(p);
         p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
         p.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
     },
     [](const PollRequest& r, int n) {
         if (r.pid == Pid::DEVICE_LABEL && n == 1) return Outcome{Outcome::AckTimer, 1200ms};
         if (r.pid == Pid::QUEUED_MESSAGE) return Outcome{Outcome::Ack, 0ms, Pid::DEVICE_LABEL, 0};
         return ack();
     },
     61300ms,
     {"0 Art-RDM DEVICE_LABEL", "1200 Art-RDM QUEUED_MESSAGE", "1250 Art-RDM DMX_START_ADDRESS",
      "61200 Art-RDM DEVICE_LABEL", "61250 Art-RDM DMX_START_ADDRESS"}},
    {"NackEndsTheField",
     [](auto& p) { artNetOnly(p), p.registerDynamicField(Pid::LAMP_HOURS, 60s, FieldPriority::Normal); },
     [](auto&, int) { return Outcome{Outcome::Nack}; }, 200s, {"0 Art-RDM LAMP_HOURS"}},
    {"DynamicTimeoutsRetryQuicklyTwiceThenBackOffThreeIntervals",
     [](auto& p) { artNetOnly(p), p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal); },
     [](auto&, int) { return timeout(); }, 190s,
     {"0 Art-RDM DEVICE_LABEL", "2856 Art-RDM DEVICE_LABEL", "5712 Art-RDM DEVICE_LABEL",
      "187712 Art-RDM DEVICE_LABEL"}},
    {"ArtNetFallsBackToLlrpAndIsProbedAgainAfter300s",
     [](auto& p) {
         artNetAndLlrp(p);
         p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
         p.registerDynamicField(Pid::DNS_HOSTNAME, 60s, FieldPriority::Normal);
     },
     [](const PollRequest& r, int n) { return r.transport == T::ArtNet && n <= 1 ? timeout() : ack(); }, 305s,
     {"0 Art-RDM DEVICE_LABEL", "2000 Art-RDM DNS_HOSTNAME", "4000 LLRP DEVICE_LABEL", "4530 LLRP DNS_HOSTNAME",
      "64000 LLRP DEVICE_LABEL", "64530 LLRP DNS_HOSTNAME", "124000 LLRP DEVICE_LABEL", "124530 LLRP DNS_HOSTNAME",
      "184000 LLRP DEVICE_LABEL", "184530 LLRP DNS_HOSTNAME", "244000 LLRP DEVICE_LABEL", "244530 LLRP DNS_HOSTNAME",
      "304000 Art-RDM DEVICE_LABEL", "304530 Art-RDM DNS_HOSTNAME"}},
    {"StaticFieldTriesTheNextTransportThenBacksOff",
     [](auto& p) { artNetAndLlrp(p), p.registerStaticField(Pid::LIST_INTERFACES, 60s, FieldPriority::Discovery); },
     [](const PollRequest& r, int) { return r.pid == Pid::LIST_INTERFACES ? timeout() : ack(); }, 305s,
     {"0 Art-RDM LIST_INTERFACES", "2050 LLRP LIST_INTERFACES", "304050 Art-RDM LIST_INTERFACES"}},
    // LLRP reaches the device and could carry the parameter, but LLRP polling is off: it counts as tried.
    {"StaticFieldWithLlrpNotPollableBacksOff",
     [](auto& p) {
         artNetAndLlrp(p);
         p.setTransportPollingEnabled(T::Llrp, false);
         p.registerStaticField(Pid::LIST_INTERFACES, 60s, FieldPriority::Discovery);
     },
     [](auto&, int) { return timeout(); }, 303s, {"0 Art-RDM LIST_INTERFACES", "302000 Art-RDM LIST_INTERFACES"}},
    {"DeviceInfoBacksOffAtOnceOnArtNet",
     [](auto& p) { artNetAndLlrp(p), p.registerStaticField(Pid::DEVICE_INFO, 60s, FieldPriority::Discovery); },
     [](auto&, int) { return timeout(); }, 40s,
     {"0 Art-RDM DEVICE_INFO", "17000 Art-RDM DEVICE_INFO", "34000 Art-RDM DEVICE_INFO"}},
    // The current personality, footprint and start address change at the device: DEVICE_INFO is read
    // again at its interval, while a static field answered once is not.
    {"DeviceInfoIsReadAgainAtItsInterval",
     [](auto& p) {
         artNetAndLlrp(p);
         p.registerStaticField(Pid::DEVICE_INFO, 60s, FieldPriority::Discovery);
         p.registerStaticField(Pid::MANUFACTURER_LABEL, 60s, FieldPriority::Normal);
     },
     [](auto&, int) { return ack(); }, 121s,
     {"0 Art-RDM DEVICE_INFO", "50 Art-RDM MANUFACTURER_LABEL", "60000 Art-RDM DEVICE_INFO",
      "120000 Art-RDM DEVICE_INFO"}},
    {"IndexedStaticFieldGivesUpOnItsThirdAttempt",
     [](auto& p) { artNetOnly(p), p.registerIndexedStaticField(Pid::SLOT_DESCRIPTION, 3, 15s); },
     [](auto&, int) { return timeout(); }, 1000s,
     {"0 Art-RDM SLOT_DESCRIPTION#3", "302000 Art-RDM SLOT_DESCRIPTION#3", "604000 Art-RDM SLOT_DESCRIPTION#3"}},
    {"ListInterfacesFallsBackToInterfaceOne",
     [](auto& p) { artNetOnly(p), p.registerStaticField(Pid::LIST_INTERFACES, 60s, FieldPriority::Discovery); },
     [](const PollRequest& r, int) { return r.pid == Pid::LIST_INTERFACES ? timeout() : ack(); }, 607s,
     {"0 Art-RDM LIST_INTERFACES", "302000 Art-RDM LIST_INTERFACES", "604000 Art-RDM LIST_INTERFACES",
      "606000 Art-RDM INTERFACE_LABEL#1", "606050 Art-RDM INTERFACE_HARDWARE_ADDRESS_TYPE1#1",
      "606100 Art-RDM IPV4_CURRENT_ADDRESS#1", "606150 Art-RDM IPV4_DHCP_MODE#1"}},
    {"BurstModeReadsCriticalFieldsUntilComplete",
     [](auto& p) {
         artNetOnly(p);
         p.registerStaticField(Pid::MANUFACTURER_LABEL, 60s, FieldPriority::Normal);
         p.registerStaticField(Pid::DEVICE_MODEL_DESCRIPTION, 60s, FieldPriority::Normal);
         p.registerStaticField(Pid::DEVICE_INFO, 60s, FieldPriority::Discovery);
         p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
         p.enterBurstMode(kPollerStart);
     },
     [](auto&, int) { return ack(); }, 64s,
     {"0 Art-RDM DEVICE_INFO", "50 Art-RDM DEVICE_LABEL", "100 Art-RDM MANUFACTURER_LABEL",
      "150 Art-RDM DEVICE_MODEL_DESCRIPTION", "3050 Art-RDM DEVICE_LABEL", "60000 Art-RDM DEVICE_INFO",
      "63050 Art-RDM DEVICE_LABEL"}},
    // The first round names the responder: DEVICE_INFO, then DEVICE_LABEL, each once ahead of the
    // Discovery and Normal fields registered before them; after it the usual order, and a naming field
    // that timed out waits its turn like any other.
    {"TheFirstRoundAsksDeviceInfoThenTheLabel",
     [](auto& p) {
         artNetOnly(p);
         p.registerStaticField(Pid::MANUFACTURER_LABEL, 60s, FieldPriority::Normal);
         p.registerStaticField(Pid::LIST_INTERFACES, 60s, FieldPriority::Discovery);
         p.registerStaticField(Pid::DEVICE_INFO, 60s, FieldPriority::Discovery);
         p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
         p.registerStaticField(Pid::SLOT_INFO, 60s, FieldPriority::Discovery);
     },
     [](const PollRequest& r, int n) { return r.pid == Pid::DEVICE_LABEL && n == 1 ? timeout() : ack(); }, 3s,
     {"0 Art-RDM DEVICE_INFO", "50 Art-RDM DEVICE_LABEL", "2050 Art-RDM LIST_INTERFACES",
      "2100 Art-RDM SLOT_INFO", "2150 Art-RDM MANUFACTURER_LABEL", "2906 Art-RDM DEVICE_LABEL"}},
};

void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

class PollerTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(PollerTrace, ReproducesTheRequestTrace) {
    NXRdmFieldPoller poller(kDevice);
    GetParam().setup(poller);
    EXPECT_EQ(run(poller, GetParam().script, GetParam().duration), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Traces, PollerTrace, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

class PollerTest : public ::testing::Test {
protected:
    NXRdmFieldPoller poller{kDevice};
};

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
    EXPECT_FALSE(poller.shouldAttemptArtNetRecovery(kPollerStart + 1s + 300s - 1ns));
    EXPECT_TRUE(poller.shouldAttemptArtNetRecovery(kPollerStart + 1s + 300s));
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::Ack, kPollerStart + 301s);
    EXPECT_EQ(poller.transportHealth(), TransportHealth::Normal);
    const auto lines = log.lines();
    EXPECT_EQ(countEvent(lines, "protocol.rdm.llrp_fallback"), 1u);
    EXPECT_EQ(countEvent(lines, "protocol.rdm.device_degraded"), 1u);
    EXPECT_EQ(countEvent(lines, "protocol.rdm.device_recovered"), 1u);

    // Without LLRP the same timeouts change nothing.
    NXRdmFieldPoller alone(kDevice);
    artNetOnly(alone);
    alone.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    for (int i = 0; i < 5; ++i) alone.onTimeout(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    EXPECT_EQ(alone.transportHealth(), TransportHealth::Normal);
}

TEST_F(PollerTest, DegradedTriplesIntervalsAndBurstShortensCriticalOnes) {
    artNetAndLlrp(poller);
    poller.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    EXPECT_EQ(poller.getPollInterval({Pid::DMX_START_ADDRESS, {}}), 60s);
    EXPECT_EQ(poller.getPollInterval({Pid::LAMP_HOURS, {}}), 30s);  // unconfigured
    poller.enterBurstMode(kPollerStart);
    EXPECT_EQ(poller.getPollInterval({Pid::DEVICE_LABEL, {}}), 3s);
    EXPECT_EQ(poller.getPollInterval({Pid::DMX_START_ADDRESS, {}}), 60s);
    poller.exitBurstMode();
    for (int i = 0; i < 2; ++i) poller.onTimeout(T::ArtNet, Pid::DMX_START_ADDRESS, kPollerStart);
    for (int i = 0; i < 3; ++i) poller.onTimeout(T::Llrp, Pid::DMX_START_ADDRESS, kPollerStart);
    ASSERT_EQ(poller.transportHealth(), TransportHealth::Degraded);
    EXPECT_EQ(poller.getPollInterval({Pid::DMX_START_ADDRESS, {}}), 180s);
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
    poller.onResponseReceived(T::SigNet, Pid::DEVICE_LABEL, ResponseType::AckTimer, kPollerStart, 1200ms);
    EXPECT_FALSE(poller.hasQueuedFollowUp());
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Pending);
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
    EXPECT_EQ(countEvent(log.lines(), "protocol.rdm.request_replaced"), 1u);
    (void)poller.tick(kPollerStart + 2500ms);  // the first one's deadline: only the new one can time out
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Pending);
    (void)poller.tick(kPollerStart + 3s);
    EXPECT_EQ(poller.getFieldStatus(Pid::DMX_START_ADDRESS), FieldStatus::TimedOut);
}

TEST_F(PollerTest, SensorRefreshReadsEachSensorOnceWithOrWithoutTheOverride) {
    artNetOnly(poller);
    poller.setTransportPollingEnabled(T::ArtNet, false);  // Art-Net passive
    poller.onDeviceInfoReceived(0, 2, 0);
    const auto answerAll = [](auto&, int) { return ack(); };
    // Static sensor definitions are not read while Art-Net polling is off; sensor values not at all.
    EXPECT_TRUE(run(poller, answerAll, 100ms).empty());
    poller.requestSensorValueRefresh(kPollerStart + 200ms, false);
    EXPECT_TRUE(run(poller, answerAll, 400ms, 200ms).empty());  // no override: the passive transport is closed
    poller.requestSensorValueRefresh(kPollerStart + 500ms, true);
    EXPECT_EQ(run(poller, answerAll, 2000ms, 500ms),
              (std::vector<std::string>{"500 Art-RDM SENSOR_DEFINITION#0", "550 Art-RDM SENSOR_VALUE#0",
                                        "600 Art-RDM SENSOR_DEFINITION#1", "650 Art-RDM SENSOR_VALUE#1"}));
    EXPECT_TRUE(run(poller, answerAll, 100000ms, 2000ms).empty());  // override over, values read once

    // Polling on: a refresh without override reads the values once more.
    poller.setTransportPollingEnabled(T::ArtNet, true);
    poller.requestSensorValueRefresh(kPollerStart + 200s, false);
    EXPECT_EQ(run(poller, answerAll, 300s, 200s),
              (std::vector<std::string>{"200000 Art-RDM SENSOR_VALUE#0", "200050 Art-RDM SENSOR_VALUE#1"}));
}

TEST_F(PollerTest, RegistryGrowsFromDeviceFactsOnce) {
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 30s, FieldPriority::Normal);  // config changes, state stays
    EXPECT_EQ(poller.fieldConfig(Pid::DEVICE_LABEL)->interval, 30s);
    EXPECT_EQ(poller.fieldState(Pid::DEVICE_LABEL)->attempts, 1);
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Pending);

    poller.setSensorValuePollingInterval(30s);  // before DEVICE_INFO: no sensor fields
    EXPECT_FALSE(poller.isFieldRegistered(Pid::SENSOR_VALUE, 0));
    poller.setSensorValuePollingInterval(std::nullopt);
    {
        // Each cycle reads the device info again: the first answer and each change are logged, a repeat is not.
        CapturedLog log(NXLogging::LogLevel::debug);
        poller.onDeviceInfoReceived(3, 0, 0);
        poller.onDeviceInfoReceived(3, 0, 0);
        poller.onDeviceInfoReceived(5, 2, 1);  // personalities from the first answer only; sensors now
        poller.onDeviceInfoReceived(5, 2, 1);
        EXPECT_EQ(korvtest::linesWith(log, "protocol.rdm.device_info"), 2u);
    }
    EXPECT_EQ(poller.personalityCount(), 5);
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(poller.isFieldRegistered(Pid::DMX_PERSONALITY_DESCRIPTION, n));
    EXPECT_FALSE(poller.isFieldRegistered(Pid::DMX_PERSONALITY_DESCRIPTION, 4));
    EXPECT_FALSE(poller.isFieldRegistered(Pid::DMX_PERSONALITY_DESCRIPTION, 0));
    EXPECT_EQ(poller.fieldConfig(Pid::SENSOR_VALUE, 1)->interval, 86400s);
    poller.setSensorValuePollingInterval(30s);
    EXPECT_EQ(poller.fieldConfig(Pid::SENSOR_VALUE, 0)->interval, 30s);
    EXPECT_EQ(poller.fieldConfig(Pid::SENSOR_DEFINITION, 1)->type, FieldType::Static);
    EXPECT_FALSE(poller.isFieldRegistered(Pid::SENSOR_VALUE, 2));

    poller.onListInterfacesReceived({1, 2});
    poller.onListInterfacesReceived({7});
    poller.onSlotInfoReceived({0, 3});
    poller.onSlotInfoReceived({9});
    EXPECT_EQ(poller.getRegisteredFields().size(), 1u + 3 + 4 + 8 + 2);
    EXPECT_EQ(poller.fieldConfig(Pid::IPV4_DHCP_MODE, 2)->type, FieldType::Dynamic);
    EXPECT_FALSE(poller.isFieldRegistered(Pid::INTERFACE_LABEL, 7));
    EXPECT_TRUE(poller.isFieldRegistered(Pid::SLOT_DESCRIPTION, 3));
    EXPECT_FALSE(poller.isFieldRegistered(Pid::SLOT_DESCRIPTION, 9));
    EXPECT_EQ(poller.getFieldStatus(Pid::LAMP_HOURS), FieldStatus::Idle);
    EXPECT_FALSE(poller.hasFieldSettled(Pid::LAMP_HOURS).has_value());
}

TEST_F(PollerTest, ArtNetBecomingSupportedReadsDeviceInfoAgain) {
    poller.registerStaticField(Pid::DEVICE_INFO, 60s, FieldPriority::Discovery);
    poller.setTransportSupport(T::Llrp, true);
    poller.onRequestSent(T::Llrp, Pid::DEVICE_INFO, kPollerStart);
    poller.onResponseReceived(T::Llrp, Pid::DEVICE_INFO, ResponseType::Ack, kPollerStart);
    ASSERT_EQ(poller.getFieldStatus(Pid::DEVICE_INFO), FieldStatus::Received);
    poller.setTransportSupport(T::ArtNet, true);
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_INFO), FieldStatus::Idle);
    EXPECT_EQ(poller.tick(kPollerStart + 1s), (PollRequest{T::ArtNet, Pid::DEVICE_INFO, {}}));
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_INFO, kPollerStart + 1s);
    poller.setTransportSupport(T::ArtNet, true);  // already supported: nothing
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_INFO), FieldStatus::Pending);
    poller.setTransportSupport(RdmTransport(7), true);
    EXPECT_FALSE(poller.supportsTransport(RdmTransport(7)));
}

// An ACK_TIMER over LLRP, then LLRP no longer reaches the device: the follow-up ends as a timeout of its
// field and the responder's fields go on over the transport that reaches it now.
TEST_F(PollerTest, AFollowUpThatCannotGoOutHoldsNothingBack) {
    poller.setTransportSupport(T::Llrp, true);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
    ASSERT_EQ(poller.tick(kPollerStart), (PollRequest{T::Llrp, Pid::DEVICE_LABEL, {}}));
    poller.onRequestSent(T::Llrp, Pid::DEVICE_LABEL, kPollerStart);
    poller.onResponseReceived(T::Llrp, Pid::DEVICE_LABEL, ResponseType::AckTimer, kPollerStart, 1200ms);
    poller.setTransportSupport(T::Llrp, false);
    poller.setTransportSupport(T::ArtNet, true);

    const auto trace = run(poller, [](auto&, int) { return ack(); }, 10s, 1ms);
    std::set<std::string> asked;
    for (const std::string& line : trace) asked.insert(line.substr(line.find(' ') + 1));
    EXPECT_EQ(asked, (std::set<std::string>{"Art-RDM DEVICE_LABEL", "Art-RDM DMX_START_ADDRESS"}));
}

// A part of an answer to a request the poller did not send (a user's command) is not the poller's to
// follow: it asks nothing for it and keeps the field's schedule.
TEST_F(PollerTest, APartOfAnotherRequestsAnswerIsLeftAlone) {
    artNetOnly(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::Ack, kPollerStart);
    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::AckOverflow, kPollerStart + 1s);
    EXPECT_FALSE(poller.awaitsNextPart());
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Received);
    EXPECT_EQ(poller.tick(kPollerStart + 2s), std::nullopt);
}

TEST_F(PollerTest, TransportUseForParameters) {
    struct Case {
        T transport;
        Pid pid;
        bool supported, polling, sensorPassive, refreshOverride;
        bool expected;
    };
    const Case cases[] = {
        {T::ArtNet, Pid::DEVICE_LABEL, true, true, false, false, true},
        {T::ArtNet, Pid::DEVICE_LABEL, false, true, false, false, false},
        {T::ArtNet, Pid::DEVICE_LABEL, true, false, true, false, false},
        {T::ArtNet, Pid::SENSOR_VALUE, true, false, false, false, false},
        {T::ArtNet, Pid::SENSOR_VALUE, true, false, true, false, true},
        {T::ArtNet, Pid::SENSOR_VALUE, true, false, false, true, true},
        {T::ArtNet, Pid::SENSOR_VALUE, false, false, true, true, false},
        {T::Llrp, Pid::DEVICE_LABEL, true, true, false, false, true},
        {T::Llrp, Pid::SOFTWARE_VERSION_LABEL, true, true, false, false, false},
        {T::Llrp, Pid::SENSOR_VALUE, true, true, true, true, false},
        {T::Llrp, Pid::DEVICE_LABEL, true, false, false, false, false},
        {T::SigNet, Pid::SENSOR_DEFINITION, true, false, true, false, true},
        {T::SigNet, Pid::DEVICE_HOURS, true, true, false, false, true},
    };
    for (const Case& c : cases) {
        NXRdmFieldPoller p(kDevice);
        p.setTransportSupport(c.transport, c.supported);
        p.setTransportPollingEnabled(c.transport, c.polling);
        p.setSensorPassiveTransportPollingEnabled(c.transport, c.sensorPassive);
        if (c.refreshOverride) {
            p.onDeviceInfoReceived(0, 1, 0);
            p.requestSensorValueRefresh(kPollerStart, true);
        }
        EXPECT_EQ(p.canUseTransportForPid(c.transport, c.pid), c.expected)
            << transportName(c.transport) << " " << rdm::getRdmParameterIdName(c.pid);
    }
}

TEST(PollTypes, WireResponseTypesAndTransportNames) {
    EXPECT_EQ(responseTypeFromWire(0x00), ResponseType::Ack);
    EXPECT_EQ(responseTypeFromWire(0x01), ResponseType::AckTimer);
    EXPECT_EQ(responseTypeFromWire(0x02), ResponseType::Nack);
    EXPECT_EQ(responseTypeFromWire(0x03), ResponseType::AckOverflow);
    EXPECT_EQ(responseTypeFromWire(0x7F), ResponseType::Ack);
    EXPECT_STREQ(transportName(RdmTransport(3)), "Unknown");
}

TEST_F(PollerTest, CriticalFieldsSettleOnlyAfterAnAnswerOrTwelveAttempts) {
    artNetOnly(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
    poller.onRequestSent(T::ArtNet, Pid::DMX_START_ADDRESS, kPollerStart);
    poller.onTimeout(T::ArtNet, Pid::DMX_START_ADDRESS, kPollerStart);
    EXPECT_EQ(poller.hasFieldSettled(Pid::DMX_START_ADDRESS), true);
    for (int attempt = 1; attempt <= 12; ++attempt) {
        poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
        poller.onTimeout(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
        EXPECT_EQ(poller.hasFieldSettled(Pid::DEVICE_LABEL), attempt >= 12) << attempt;
    }
    EXPECT_EQ(poller.hasFieldSettled(Pid::LAMP_HOURS), std::nullopt);
}

}  // namespace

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
    EXPECT_LE(trace.size(), 8u);
    auto at = [&](size_t i) { return std::stoll(trace[i]); };
    const auto firstWaitMs = std::chrono::milliseconds(NXRdmFieldPoller::kSilentBackoffFirst).count();
    for (size_t i = NXRdmFieldPoller::kSilentRequestsBeforeBackoff; i < trace.size(); ++i)
        EXPECT_GE(at(i) - at(i - 1), firstWaitMs) << trace[i];
    const auto now = kPollerStart + 600s;
    const auto silentUntil = poller.silentUntil();
    EXPECT_GT(silentUntil, now);
    EXPECT_EQ(poller.nextTickAt(), silentUntil);

    poller.onResponseReceived(T::ArtNet, Pid::DEVICE_LABEL, ResponseType::Nack, now);
    EXPECT_EQ(poller.silentUntil(), ControllerClock::time_point{});
    EXPECT_LT(poller.nextTickAt(), silentUntil);
}

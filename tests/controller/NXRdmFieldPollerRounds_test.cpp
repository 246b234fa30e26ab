/*
 * Drives the poller through simulated minutes against a scripted responder and compares the
 * requests it asks for, each with its millisecond, to an expected trace. One parameterized test
 * feeds each table row to run(), which ticks once per millisecond and reports sends and answers
 * back to the poller. A timeout is not reported there: the poller notices it from the time passed
 * to tick(). The tests after the table mix such runs with direct calls, for steps a script cannot
 * express, such as a transport lost between two requests.
 */
#include "controller/NXRdmFieldPoller.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "NXRdmFieldPollerTestSupport.h"
#include "foundation/CapturedLog.h"

using namespace pollertest;

namespace {

// The whole trace is compared, so a row also proves what is not asked: the duration has to reach
// past the moment at which an unwanted request would come. The last tick falls on the duration
// itself. The count given to the script runs per transport, parameter and index, so n == 1 means
// the first request of that kind, not the first of the trace.
struct TraceCase {
    const char* name;
    std::function<void(NXRdmFieldPoller&)> setup;
    Script script;
    std::chrono::milliseconds duration;
    std::vector<std::string> expected;
};

// The times can be worked out. An answered Art-RDM request lets the next one go 50 ms later; an
// unanswered one times out after 2000 ms. DEVICE_LABEL (130) then retries after 50 + (130 + 16 +
// 4660) mod 2000 = 856 ms, hence 2856 and 5712; the third timeout, at 7712, waits three intervals
// of 60 s, hence 187712. A static field with no transport left to try waits 300 s from its
// timeout, 2000 + 300000 = 302000, and DEVICE_INFO 15 s, 2000 + 15000 = 17000.
const TraceCase kTraceCases[] = {
    {"AckReadsADynamicFieldAtItsInterval",
     [](auto& p) { artNetOnly(p), p.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal); },
     [](auto&, int) { return ack(); }, 121s,
     {"0 Art-RDM DEVICE_LABEL", "60000 Art-RDM DEVICE_LABEL", "120000 Art-RDM DEVICE_LABEL"}},
    // An answer in parts: the same GET goes again for the next part before anything else; the final ACK
    // is the answer (a static field answered so is not read again).
    {"AckOverflowAsksForTheNextPartFirst",
     [](auto& p) {
         // The static field has an interval of 60 s too, yet it is missing around 60050, because
         // the ACK at 50 finished it. The dynamic one shows the contrast: read at 100 and again at
         // 60100.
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
         // The wait holds back the whole responder: DMX_START_ADDRESS has been due since the start
         // but goes out only at 1250, after the follow-up at 1200.
         if (r.pid == Pid::DEVICE_LABEL && n == 1) return Outcome{Outcome::AckTimer, 1200ms};
         // The answer carries DEVICE_LABEL, so it completes that field, and the interval counts
         // from here: 1200 + 60000 = 61200, not 60000.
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
         // Each field times out once on Art-Net, at 2000 and at 4000, and only then does polling
         // move to LLRP. 300 s after that move, at 304000, Art-Net gets the request again, and the
         // script answers it because n is 2 by now. The 530 ms between the first two LLRP requests
         // returns in each later round, since each field keeps its own interval of 60 s.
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
         // In the row before, the second request goes to LLRP at 2050 and the wait starts at its
         // timeout, 4050 + 300000 = 304050. Here the wait starts at the first timeout, which gives
         // 302000.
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
         // Both fields are registered as static with the same interval, so the repeated reading
         // comes from the parameter and not from the registration.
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
         // DEVICE_LABEL is read again 3 s after its first reading, 50 + 3000 = 3050, but the third
         // reading waits the full interval until 63050: burst mode has ended by then without a
         // call to exitBurstMode(). DEVICE_INFO keeps its 60 s throughout.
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
         // After the label times out at 2050 the Discovery fields go before the Normal one, and
         // the label returns after its 856 ms, at 2906. The ACK for LIST_INTERFACES adds no
         // interface fields, because run() reports only that an answer came, not what it
         // contained.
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

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TraceCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

class PollerTrace : public ::testing::TestWithParam<TraceCase> {};

TEST_P(PollerTrace, ReproducesTheRequestTrace) {
    // The UID matters: the quick-retry times in the table are computed from kDevice.
    NXRdmFieldPoller poller(kDevice);
    GetParam().setup(poller);
    EXPECT_EQ(run(poller, GetParam().script, GetParam().duration), GetParam().expected);
}

// The row names become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Traces, PollerTrace, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollerTest, DegradedTriplesIntervalsAndBurstShortensCriticalOnes) {
    artNetAndLlrp(poller);
    poller.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    EXPECT_EQ(poller.getPollInterval({Pid::DMX_START_ADDRESS, {}}), 60s);
    EXPECT_EQ(poller.getPollInterval({Pid::LAMP_HOURS, {}}), 30s);  // unconfigured
    poller.enterBurstMode(kPollerStart);
    // Burst mode shortens DEVICE_LABEL from 60 s to 3 s and leaves DMX_START_ADDRESS alone, so it
    // acts on chosen parameters only.
    EXPECT_EQ(poller.getPollInterval({Pid::DEVICE_LABEL, {}}), 3s);
    EXPECT_EQ(poller.getPollInterval({Pid::DMX_START_ADDRESS, {}}), 60s);
    poller.exitBurstMode();
    // Timeouts are reported directly, with no request sent before. Two on Art-Net and three on
    // LLRP bring the health to Degraded, which is asserted first because the 180 s below (3 x 60
    // s) depend on it.
    for (int i = 0; i < 2; ++i) poller.onTimeout(T::ArtNet, Pid::DMX_START_ADDRESS, kPollerStart);
    for (int i = 0; i < 3; ++i) poller.onTimeout(T::Llrp, Pid::DMX_START_ADDRESS, kPollerStart);
    ASSERT_EQ(poller.transportHealth(), TransportHealth::Degraded);
    EXPECT_EQ(poller.getPollInterval({Pid::DMX_START_ADDRESS, {}}), 180s);
}

TEST_F(PollerTest, SensorRefreshReadsEachSensorOnceWithOrWithoutTheOverride) {
    artNetOnly(poller);
    poller.setTransportPollingEnabled(T::ArtNet, false);  // Art-Net passive
    poller.onDeviceInfoReceived(0, 2, 0);
    const auto answerAll = [](auto&, int) { return ack(); };
    // Static sensor definitions are not read while Art-Net polling is off; sensor values not at all.
    EXPECT_TRUE(run(poller, answerAll, 100ms).empty());
    // The later runs start where time has moved on to, through the last argument of run(), so the
    // poller does not see time go backwards.
    poller.requestSensorValueRefresh(kPollerStart + 200ms, false);
    EXPECT_TRUE(run(poller, answerAll, 400ms, 200ms).empty());  // no override: the passive transport is closed
    poller.requestSensorValueRefresh(kPollerStart + 500ms, true);
    // The override opens the passive transport for definitions as well as values, and each
    // sensor's definition is asked before its value.
    EXPECT_EQ(run(poller, answerAll, 2000ms, 500ms),
              (std::vector<std::string>{"500 Art-RDM SENSOR_DEFINITION#0", "550 Art-RDM SENSOR_VALUE#0",
                                        "600 Art-RDM SENSOR_DEFINITION#1", "650 Art-RDM SENSOR_VALUE#1"}));
    EXPECT_TRUE(run(poller, answerAll, 100000ms, 2000ms).empty());  // override over, values read once

    // Polling on: a refresh without override reads the values once more.
    poller.setTransportPollingEnabled(T::ArtNet, true);
    // Only the values come back: the definitions are static and were answered at 500 and 600.
    poller.requestSensorValueRefresh(kPollerStart + 200s, false);
    EXPECT_EQ(run(poller, answerAll, 300s, 200s),
              (std::vector<std::string>{"200000 Art-RDM SENSOR_VALUE#0", "200050 Art-RDM SENSOR_VALUE#1"}));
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
    // The switch falls between the ACK_TIMER and the end of its wait at 1200 ms, so the follow-up
    // is still pending when its transport goes away.
    poller.setTransportSupport(T::Llrp, false);
    poller.setTransportSupport(T::ArtNet, true);

    const auto trace = run(poller, [](auto&, int) { return ack(); }, 10s, 1ms);
    std::set<std::string> asked;
    // Cuts off the milliseconds, so the check is on what was asked and over which transport, not
    // when. A QUEUED_MESSAGE on either transport would add an entry and fail it.
    for (const std::string& line : trace) asked.insert(line.substr(line.find(' ') + 1));
    EXPECT_EQ(asked, (std::set<std::string>{"Art-RDM DEVICE_LABEL", "Art-RDM DMX_START_ADDRESS"}));
}

}  // namespace

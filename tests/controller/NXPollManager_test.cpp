#include "controller/NXPollManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "llrp/LlrpCapabilities.h"

using namespace controllertest;
using Pid = rdm::RDMParameterID;
using T = RdmTransport;

namespace {

constexpr auto kStart = ControllerClock::at(1000s);
const RdmUid kA{0x7A70, 2};
const RdmUid kB{0x7A70, 1};
const RdmUid kC{0x0001, 9};

class PollManagerTest : public ::testing::Test {
protected:
    NXPollManager manager;
};

// Two of the longest interval of the enabled dynamic rows plus the request time-out: a device answering
// any dynamic field is asked again within that interval.
TEST(NXPollManagerDeviceTimeout, CoversTwoOfTheLongestDynamicInterval) {
    std::string allDynamicOff;
    for (const NXPollManager::PidConfig& row : NXPollManager::builtInPidTable())
        if (row.type == FieldType::Dynamic)
            allDynamicOff += std::string(allDynamicOff.empty() ? "" : ",") + "\"" +
                             rdm::getRdmParameterIdName(row.pid) + "\":{\"enabled\":false}";
    struct Case {
        std::string json;
        std::chrono::milliseconds expected;
    };
    const Case cases[] = {
        {"{}", 122000ms},
        {R"({"protocols":{"rdm":{"polling":{"request_timeout_ms":5000}}}})", 125000ms},
        {R"({"protocols":{"rdm":{"polling":{"pids":{"LAMP_HOURS":{"interval_s":300}}}}}})", 602000ms},
        {R"({"protocols":{"rdm":{"polling":{"pids":{"LAMP_HOURS":{"interval_s":300,"enabled":false}}}}}})", 122000ms},
        // Static rows are read until they settle, then never again: they keep nothing alive.
        {R"({"protocols":{"rdm":{"polling":{"pids":{"DEVICE_INFO":{"interval_s":900}}}}}})", 122000ms},
        {R"({"protocols":{"rdm":{"polling":{"pids":{)" + allDynamicOff + "}}}}}", 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ConfigGuard config(c.json);
        EXPECT_EQ(NXPollManager::deviceTimeoutCoveringPolls(*NXConfig::instance()), c.expected);
    }
}

TEST_F(PollManagerTest, ThePidTableComesFromConfiguration) {
    ConfigGuard config(R"({"protocols":{"rdm":{"polling":{"pids":{
        "DEVICE_HOURS":{"enabled":false},
        "DEVICE_INFO":{"type":"Static"},
        "DEVICE_LABEL":{"type":"static","interval_s":15},
        "LAMP_HOURS":{"enabled":"no","interval_s":"5"}}}}}})");
    manager.updateCapabilities(kA, true, false, std::nullopt, kStart);
    manager.withPoller(kA, [](const NXRdmFieldPoller& poller) {
        EXPECT_FALSE(poller.isFieldRegistered(Pid::DEVICE_HOURS));
        const RdmFieldConfig* deviceInfo = poller.fieldConfig(Pid::DEVICE_INFO);
        ASSERT_NE(deviceInfo, nullptr);
        EXPECT_EQ(deviceInfo->type, FieldType::Dynamic);  // only "static" exactly is static
        EXPECT_EQ(deviceInfo->priority, FieldPriority::Discovery);
        EXPECT_EQ(poller.fieldConfig(Pid::DEVICE_LABEL)->type, FieldType::Static);
        EXPECT_EQ(poller.fieldConfig(Pid::DEVICE_LABEL)->interval, 15s);
        // Values of the wrong type give the defaults.
        EXPECT_TRUE(poller.isFieldRegistered(Pid::LAMP_HOURS));
        EXPECT_EQ(poller.fieldConfig(Pid::LAMP_HOURS)->interval, 60s);
        EXPECT_EQ(poller.fieldConfig(Pid::SLOT_INFO)->priority, FieldPriority::Discovery);
        EXPECT_EQ(poller.fieldConfig(Pid::DMX_START_ADDRESS)->priority, FieldPriority::Normal);
        EXPECT_EQ(poller.getRegisteredFields().size(), 21u);
        EXPECT_TRUE(poller.isInBurstMode());
        EXPECT_TRUE(poller.supportsTransport(T::ArtNet));
    });
}

TEST_F(PollManagerTest, BuiltInTableAndNames) {
    const auto& table = NXPollManager::builtInPidTable();
    ASSERT_EQ(table.size(), 22u);
    EXPECT_EQ(table.front().pid, Pid::MANUFACTURER_LABEL);
    EXPECT_EQ(table.back().pid, Pid::DEVICE_POWER_CYCLES);
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& row) { return row.type == FieldType::Dynamic; }), 10);
    EXPECT_EQ(NXPollManager::stringToPid("IPV4_DHCP_MODE"), Pid::IPV4_DHCP_MODE);
    CapturedLog log;
    EXPECT_EQ(NXPollManager::stringToPid("SENSOR_VALUE"), Pid::DEVICE_INFO);
    EXPECT_EQ(NXPollManager::stringToPid("device_label"), Pid::DEVICE_INFO);
    EXPECT_EQ(countEvent(log.lines(), "controller.poll.unknown_pid"), 2u);
    EXPECT_EQ(NXPollManager::getIntervalForType(FieldType::Static), 60s);
}

TEST_F(PollManagerTest, DueRequestsOnePerPollerInUidOrder) {
    manager.updateCapabilities(kA, true, false, std::nullopt, kStart);
    manager.updateCapabilities(kB, true, false, std::nullopt, kStart);
    manager.updateCapabilities(kC, false, false, std::nullopt, kStart);  // no transport yet
    auto requests = manager.getPendingRequests(kStart);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].uid, kB);
    EXPECT_EQ(requests[1].uid, kA);
    for (const auto& request : requests) EXPECT_EQ(request.request, (PollRequest{T::ArtNet, Pid::DEVICE_INFO, {}}));
    for (const auto& request : requests) EXPECT_TRUE(request.firstRound);
    for (const auto& request : requests)
        manager.onRequestSent(request.uid, request.request.transport, request.request.pid, kStart, request.request.index);
    EXPECT_TRUE(manager.getPendingRequests(kStart + 10ms).empty());  // in flight
    manager.onResponseReceived(kB, T::ArtNet, Pid::DEVICE_INFO, ResponseType::Ack, kStart + 20ms);
    requests = manager.getPendingRequests(kStart + 60ms);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uid, kB);
    EXPECT_EQ(requests[0].request.pid, Pid::DEVICE_LABEL) << "the first round names the responder";
    EXPECT_EQ(manager.getFieldStatus(kB, Pid::DEVICE_INFO), FieldStatus::Received);
    EXPECT_EQ(manager.getFieldStatus(kC, Pid::DEVICE_INFO), FieldStatus::Idle);
    EXPECT_EQ(manager.hasFieldSettled(kB, Pid::DEVICE_INFO), true);
    EXPECT_EQ(manager.hasFieldSettled(RdmUid(1, 1), Pid::DEVICE_INFO), std::nullopt);

    // Events for unknown UIDs are ignored; removal and clearing forget pollers and timelines.
    manager.onTimeout(RdmUid(1, 1), T::ArtNet, Pid::DEVICE_INFO, kStart);
    manager.onDeviceInfoReceived(RdmUid(1, 1), 1, 1, 0);
    manager.requestSensorValueRefresh(RdmUid(1, 1), true, kStart);
    EXPECT_EQ(manager.getPollerCount(), 3u);
    manager.recordSensorSample(kA, 0, {});
    manager.removePoller(kA);
    EXPECT_FALSE(manager.hasPoller(kA));
    EXPECT_TRUE(manager.getSensorTimeline(kA, 0).empty());
    manager.clear();
    EXPECT_EQ(manager.getPollerCount(), 0u);
}

TEST_F(PollManagerTest, CapabilityUpdatesAndSettingsReachEveryPoller) {
    manager.setTransportPollingEnabled(T::Llrp, false);
    manager.setSensorPassiveTransportPollingEnabled(T::ArtNet, true);
    manager.setSensorValuePollingInterval(45s);
    manager.updateCapabilities(kA, true, true, true, kStart);
    manager.updateCapabilities(kA, false, true, std::nullopt, kStart + 4s);  // Sig-Net untouched
    manager.onDeviceInfoReceived(kA, 0, 1, 0);
    manager.withPoller(kA, [](const NXRdmFieldPoller& poller) {
        EXPECT_FALSE(poller.supportsTransport(T::ArtNet));
        EXPECT_TRUE(poller.supportsTransport(T::SigNet));
        EXPECT_FALSE(poller.isTransportPollingEnabled(T::Llrp));
        EXPECT_EQ(poller.fieldConfig(Pid::SENSOR_VALUE, 0)->interval, 45s);
        EXPECT_EQ(poller.burstStartedAt(), kStart + 4s);  // every update restarts burst mode
    });
    manager.setTransportPollingEnabled(T::Llrp, true);
    manager.setTransportPollingEnabled(RdmTransport(9), false);  // ignored
    manager.withPoller(kA, [](const NXRdmFieldPoller& poller) { EXPECT_TRUE(poller.isTransportPollingEnabled(T::Llrp)); });
}

TEST_F(PollManagerTest, BurstModeEndsAfterMoreThanTenSeconds) {
    manager.updateCapabilities(kA, true, false, std::nullopt, kStart);
    CapturedLog log;
    manager.checkPollingMode(kStart + 10s);
    manager.withPoller(kA, [](const NXRdmFieldPoller& poller) { EXPECT_TRUE(poller.isInBurstMode()); });
    manager.checkPollingMode(kStart + 10s + 1ns);
    manager.withPoller(kA, [](const NXRdmFieldPoller& poller) { EXPECT_FALSE(poller.isInBurstMode()); });
    const auto ends = withEvent(log.lines(), "controller.poll.burst_mode_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(field(ends[0], "elapsedS"), "10");
    manager.enterBurstModeForAll(kStart + 20s);
    manager.withPoller(kA, [](const NXRdmFieldPoller& poller) { EXPECT_TRUE(poller.isInBurstMode()); });
}

// One line per responder: verbose, so the default (debug) log of a large rig being named gets none.
TEST_F(PollManagerTest, BurstModeEndIsNotInTheDefaultLog) {
    manager.updateCapabilities(kA, true, false, std::nullopt, kStart);
    CapturedLog log(NXLogging::LogLevel::debug);
    manager.checkPollingMode(kStart + 10s + 1ns);
    manager.withPoller(kA, [](const NXRdmFieldPoller& poller) { EXPECT_FALSE(poller.isInBurstMode()); });
    EXPECT_TRUE(withEvent(log.lines(), "controller.poll.burst_mode_end").empty());
}

// A responder that answers only DEVICE_LABEL (everything else refused) goes away long enough for its
// label poll to back off, and returns: the UID found again is polled at once, not after the back-off.
TEST_F(PollManagerTest, AUidFoundAgainIsPolledAtOnceNotAfterItsBackOff) {
    auto now = kStart;
    bool online = true;
    std::vector<Pid> sent;
    // Runs the pass every 100 ms for `span`, answering (when online) like the responder.
    auto run = [&](std::chrono::milliseconds span) {
        for (const auto end = now + span; now < end; now += 100ms) {
            for (const auto& request : manager.getPendingRequests(now)) {
                manager.onRequestSent(request.uid, request.request.transport, request.request.pid, now,
                                      request.request.index);
                sent.push_back(request.request.pid);
                if (!online) continue;
                const bool label = request.request.pid == Pid::DEVICE_LABEL;
                manager.onResponseReceived(request.uid, request.request.transport, request.request.pid,
                                           label ? ResponseType::Ack : ResponseType::Nack, now + 20ms);
            }
        }
    };
    manager.updateCapabilities(kA, true, false, std::nullopt, now);
    run(30s);
    ASSERT_EQ(manager.getFieldStatus(kA, Pid::DEVICE_LABEL), FieldStatus::Received);

    // Away for two minutes: the label poll (every 60 s) times out three times and backs off 180 s.
    online = false;
    run(120s);
    manager.withPoller(kA, [&](const NXRdmFieldPoller& poller) {
        const RdmFieldPollState* label = poller.fieldState(Pid::DEVICE_LABEL);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->status, FieldStatus::TimedOut);
        EXPECT_GT(label->nextPollAt, now + 60s) << "backed off";
    });

    // Back, but not yet found again: nothing is asked (this is the wait the found-again call ends).
    online = true;
    sent.clear();
    run(5s);
    EXPECT_TRUE(sent.empty());

    // Found again: the label is asked within one pass and its answer ends the back-off.
    manager.updateCapabilities(kA, true, false, std::nullopt, now);
    run(200ms);
    EXPECT_EQ(sent, std::vector<Pid>{Pid::DEVICE_LABEL});
    EXPECT_EQ(manager.getFieldStatus(kA, Pid::DEVICE_LABEL), FieldStatus::Received);
    manager.withPoller(kA, [&](const NXRdmFieldPoller& poller) {
        EXPECT_EQ(poller.fieldState(Pid::DEVICE_LABEL)->consecutiveTimeouts, 0);
        EXPECT_TRUE(poller.fieldState(Pid::DMX_START_ADDRESS)->stopped) << "a refused field stays refused";
        EXPECT_EQ(poller.fieldState(Pid::DEVICE_INFO)->status, FieldStatus::Final) << "an answered one stays read";
    });
}

TEST_F(PollManagerTest, SensorTimelineKeepsTheLatest720Samples) {
    for (int i = 0; i < 721; ++i)
        manager.recordSensorSample(kA, 3, {.timestamp = int64_t(i), .value = i * 0.5, .rawValue = int16_t(i)});
    manager.recordSensorSample(kA, 4, {.timestamp = 9});
    const auto timeline = manager.getSensorTimeline(kA, 3);
    ASSERT_EQ(timeline.size(), 720u);
    EXPECT_EQ(timeline.front().timestamp, 1);
    EXPECT_EQ(timeline.back().rawValue, 720);
    EXPECT_EQ(manager.getSensorTimeline(kA, 4).size(), 1u);
    EXPECT_TRUE(manager.getSensorTimeline(kA, 5).empty());
    EXPECT_TRUE(manager.getSensorTimeline(kB, 3).empty());
}


// A scripted run of six responders on the manual clock, driven through two managers alike: one that
// ticks only the pollers its due-time queue names, and one that ticks every poller at every pass. The
// responders answer, refuse, stay silent (time-outs, back-offs, the LLRP fallback and the Art-Net
// probe), answer later (ACK_TIMER, queued messages, Sig-Net waits) and in parts, and gain and lose
// transports while settings change. Both managers must ask the same UIDs for the same parameters over
// the same transports at the same passes; no pass before the queue's nextDueTime may find work.
bool llrpGets(Pid pid) {
    return std::any_of(LlrpCapabilities::supportedPids.begin(), LlrpCapabilities::supportedPids.end(),
                       [&](const auto& entry) { return entry.pid == uint16_t(pid) && entry.get; });
}

class PollQueueRun {
public:
    using TimePoint = ControllerClock::time_point;
    enum class Reply { Ack, Nack, AckTimer, Overflow, Silent };

    PollQueueRun() { scan.setScanEveryPoller(true); }

    // Applies `event` to both managers at `at` (before that pass).
    void at(TimePoint when, std::function<void(NXPollManager&)> event) { events_.emplace(when, std::move(event)); }

    // Runs the 10 ms passes up to `end`; `reply` says how a responder answers a request.
    void run(TimePoint end, const std::function<Reply(const RdmUid&, const PollRequest&, TimePoint)>& reply) {
        for (; now < end; now += 10ms) {
            while (!events_.empty() && events_.begin()->first <= now) {
                const auto event = events_.extract(events_.begin());
                event.mapped()(queue);
                event.mapped()(scan);
            }
            const std::optional<TimePoint> due = queue.nextDueTime();
            queue.checkPollingMode(now);
            scan.checkPollingMode(now);
            const auto requests = queue.getPendingRequests(now);
            const auto reference = scan.getPendingRequests(now);
            if (requests != reference) {
                ASSERT_EQ(describe(requests), describe(reference)) << "at " << (now - kStart).count() << " ns";
            }
            if (!due || *due > now) {
                ASSERT_TRUE(requests.empty()) << "work before the due time at " << (now - kStart).count() << " ns";
            }
            for (const auto& request : requests) {
                sent.emplace_back(now, describe({request}));
                const RdmUid uid = request.uid;
                const PollRequest asked = request.request;
                const TimePoint sentAt = now;
                at(sentAt, [=](NXPollManager& m) {
                    m.onRequestSent(uid, asked.transport, asked.pid, sentAt, asked.index);
                });
                answer(uid, asked, reply(uid, asked, now));
            }
            // The sends of this pass, before the next one.
            while (!events_.empty() && events_.begin()->first <= now) {
                const auto event = events_.extract(events_.begin());
                event.mapped()(queue);
                event.mapped()(scan);
            }
        }
    }

    static std::string describe(const std::vector<NXPollManager::DevicePollRequest>& requests) {
        std::ostringstream text;
        for (const auto& request : requests)
            text << request.uid << ' ' << transportName(request.request.transport) << ' '
                 << rdm::getRdmParameterIdName(request.request.pid) << ' '
                 << (request.request.index ? std::to_string(*request.request.index) : "-") << ';';
        return text.str();
    }

    NXPollManager queue;
    NXPollManager scan;
    TimePoint now = kStart;
    std::vector<std::pair<TimePoint, std::string>> sent;

private:
    void answer(const RdmUid& uid, const PollRequest& asked, Reply reply) {
        const TimePoint at20 = now + 20ms;
        const RdmTransport transport = asked.transport;
        const std::optional<uint32_t> index = asked.index;
        if (reply == Reply::Silent)
            return;
        if (asked.pid == Pid::QUEUED_MESSAGE) {
            // The queued answer: the parameter that was put off.
            const Pid queued = queuedPid_[uid];
            at(at20, [=](NXPollManager& m) { m.onResponseReceived(uid, transport, queued, ResponseType::Ack, at20); });
            return;
        }
        if (reply == Reply::AckTimer) {
            if (transport == RdmTransport::SigNet) {
                // Waits inside the exchange: the answer follows on the same request.
                at(at20, [=](NXPollManager& m) {
                    m.onResponseReceived(uid, transport, asked.pid, ResponseType::AckTimer, at20, 800ms, index);
                });
                const TimePoint later = now + 700ms;
                at(later, [=](NXPollManager& m) {
                    m.onResponseReceived(uid, transport, asked.pid, ResponseType::Ack, later, std::nullopt, index);
                });
                return;
            }
            queuedPid_[uid] = asked.pid;
            at(at20, [=](NXPollManager& m) {
                m.onResponseReceived(uid, transport, asked.pid, ResponseType::AckTimer, at20, 500ms, index, 1);
            });
            return;
        }
        const ResponseType type = reply == Reply::Nack       ? ResponseType::Nack
                                  : reply == Reply::Overflow ? ResponseType::AckOverflow
                                                             : ResponseType::Ack;
        at(at20, [=](NXPollManager& m) {
            m.onResponseReceived(uid, transport, asked.pid, type, at20, std::nullopt, index);
            if (type != ResponseType::Ack)
                return;
            if (asked.pid == Pid::DEVICE_INFO) m.onDeviceInfoReceived(uid, 2, 2, 0);
            if (asked.pid == Pid::LIST_INTERFACES) m.onListInterfacesReceived(uid, {1});
            if (asked.pid == Pid::SLOT_INFO) m.onSlotInfoReceived(uid, {0, 1, 2});
        });
    }

    std::multimap<TimePoint, std::function<void(NXPollManager&)>> events_;
    std::map<RdmUid, Pid> queuedPid_;
};

TEST(PollQueueTest, TheDueQueueAsksWhatAScanOfEveryPollerAsksAtTheSameTimes) {
    PollQueueRun run;
    using M = NXPollManager&;
    const RdmUid plain{0x7A70, 10};     // Art-Net; refuses the lamp fields
    const RdmUid twoPaths{0x7A70, 11};  // Art-Net and LLRP; Art-Net silent from 20 s to 400 s
    const RdmUid deferred{0x7A70, 12};  // ACK_TIMER for its label, its product details in parts
    const RdmUid signet{0x7A70, 13};    // Sig-Net only, waits inside the exchange for its address
    const RdmUid silent{0x7A70, 14};    // never answers
    const RdmUid late{0x7A70, 15};      // LLRP only, found after 90 s
    const auto t = [](std::chrono::seconds offset) { return kStart + offset; };

    run.at(t(0s), [&](M m) {
        m.updateCapabilities(plain, true, false, std::nullopt, t(0s));
        m.updateCapabilities(twoPaths, true, true, std::nullopt, t(0s));
        m.updateCapabilities(deferred, true, false, std::nullopt, t(0s));
        m.updateCapabilities(signet, false, false, true, t(0s));
        m.updateCapabilities(silent, true, false, std::nullopt, t(0s));
    });
    run.at(t(90s), [&](M m) { m.updateCapabilities(late, false, true, std::nullopt, t(90s)); });
    run.at(t(120s), [&](M m) { m.updateCapabilities(plain, true, true, std::nullopt, t(120s)); });
    run.at(t(150s), [&](M m) {
        m.requestSensorValueRefresh(plain, false, t(150s));
        m.requestSensorValueRefresh(late, true, t(150s));
    });
    run.at(t(200s), [&](M m) { m.withdrawTransport(signet, T::SigNet); });
    run.at(t(230s), [&](M m) { m.updateCapabilities(signet, false, false, true, t(230s)); });
    run.at(t(300s), [&](M m) { m.setSensorValuePollingInterval(30s); });
    run.at(t(330s), [&](M m) { m.enterBurstModeForAll(t(330s)); });
    run.at(t(360s), [&](M m) { m.setTransportPollingEnabled(T::Llrp, false); });
    run.at(t(370s), [&](M m) { m.setSensorPassiveTransportPollingEnabled(T::Llrp, true); });
    run.at(t(400s), [&](M m) { m.setTransportPollingEnabled(T::Llrp, true); });
    run.at(t(420s), [&](M m) { m.setSensorValuePollingInterval(std::nullopt); });
    run.at(t(440s), [&](M m) { m.updateCapabilities(silent, true, false, std::nullopt, t(440s)); });

    int parts = 0;
    int labels = 0;
    run.run(t(480s), [&](const RdmUid& uid, const PollRequest& request, ControllerClock::time_point now) {
        using R = PollQueueRun::Reply;
        if (uid == silent) return R::Silent;
        if (uid == plain && (request.pid == Pid::LAMP_HOURS || request.pid == Pid::LAMP_STATE)) return R::Nack;
        if (uid == twoPaths && request.transport == T::ArtNet && now >= t(20s) && now < t(400s)) return R::Silent;
        // What LLRP cannot read is refused: while Art-Net is silent only the probe asks over it.
        if (uid == twoPaths && !llrpGets(request.pid)) return R::Nack;
        if (uid == deferred && request.pid == Pid::DEVICE_LABEL) return labels++ % 2 == 0 ? R::AckTimer : R::Ack;
        if (uid == deferred && request.pid == Pid::PRODUCT_DETAIL_ID_LIST) return ++parts % 3 != 0 ? R::Overflow : R::Ack;
        if (uid == signet && request.pid == Pid::DMX_START_ADDRESS) return R::AckTimer;
        return R::Ack;
    });
    if (HasFatalFailure()) return;

    // The run went through what it is meant to compare.
    const auto asked = [&](const std::string& part) {
        return std::count_if(run.sent.begin(), run.sent.end(),
                             [&](const auto& line) { return line.second.find(part) != std::string::npos; });
    };
    const std::string expectations[] = {
        "QUEUED_MESSAGE", "LLRP", "Sig-Net", "SENSOR_VALUE", "PRODUCT_DETAIL_ID_LIST", "DMX_PERSONALITY_DESCRIPTION",
        "IPV4_CURRENT_ADDRESS", "SLOT_DESCRIPTION",
    };
    for (const std::string& part : expectations) EXPECT_GT(asked(part), 0) << part;
    // DEVICE_INFO is read again at its interval; the silent responder is asked again after its back-off
    // (the silent back-off spaces its requests out, and finding it again at 440 s ends that).
    std::ostringstream plainInfo, silentInfo;
    plainInfo << plain << " Art-RDM DEVICE_INFO";
    silentInfo << silent << " Art-RDM DEVICE_INFO";
    EXPECT_GT(asked(plainInfo.str()), 5);
    EXPECT_GT(asked(silentInfo.str()), 2);
    // The two-path responder falls back to LLRP while Art-Net is silent, and Art-Net is probed 300 s
    // after its last failure.
    std::ostringstream twoPathsLlrp, twoPathsArtNet;
    twoPathsLlrp << twoPaths << " LLRP DEVICE_LABEL";
    twoPathsArtNet << twoPaths << " Art-RDM DEVICE_LABEL";
    EXPECT_GT(asked(twoPathsLlrp.str()), 0);
    EXPECT_TRUE(std::any_of(run.sent.begin(), run.sent.end(), [&](const auto& line) {
        return line.first >= t(360s) && line.first < t(400s) && line.second.find(twoPathsArtNet.str()) == 0;
    }));
}

// With nothing due the pass touches no poller; the next due time is the earliest field or burst end.
TEST_F(PollManagerTest, NextDueTimeNamesTheEarliestPollerOrBurstEnd) {
    EXPECT_EQ(manager.nextDueTime(), std::nullopt);
    manager.updateCapabilities(kA, true, false, std::nullopt, kStart);
    EXPECT_EQ(manager.nextDueTime(), ControllerClock::time_point{}) << "every field due at once";
    const auto request = manager.getPendingRequests(kStart);
    ASSERT_EQ(request.size(), 1u);
    manager.onRequestSent(kA, T::ArtNet, request[0].request.pid, kStart);
    EXPECT_EQ(manager.nextDueTime(), kStart + 2000ms) << "the in-flight request's time-out";
    manager.onResponseReceived(kA, T::ArtNet, request[0].request.pid, ResponseType::Ack, kStart + 20ms);
    EXPECT_EQ(manager.nextDueTime(), kStart + 50ms) << "paced";
    manager.clear();
    // A responder on no usable transport is asked nothing until it gains one: only its burst ends.
    manager.updateCapabilities(kB, false, false, std::nullopt, kStart);
    EXPECT_EQ(manager.nextDueTime(), kStart + 10s + 1ns);
    manager.checkPollingMode(kStart + 10s + 1ns);
    EXPECT_EQ(manager.nextDueTime(), std::nullopt);
    EXPECT_TRUE(manager.getPendingRequests(kStart + 11s).empty());
}

}  // namespace

#include "controller/NXPollManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "foundation/CapturedLog.h"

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
    for (const auto& request : requests) EXPECT_EQ(request.request, (PollRequest{T::ArtNet, Pid::LIST_INTERFACES, {}}));
    for (const auto& request : requests)
        manager.onRequestSent(request.uid, request.request.transport, request.request.pid, kStart, request.request.index);
    EXPECT_TRUE(manager.getPendingRequests(kStart + 10ms).empty());  // in flight
    manager.onResponseReceived(kB, T::ArtNet, Pid::LIST_INTERFACES, ResponseType::Ack, kStart + 20ms);
    requests = manager.getPendingRequests(kStart + 60ms);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uid, kB);
    EXPECT_EQ(manager.getFieldStatus(kB, Pid::LIST_INTERFACES), FieldStatus::Final);
    EXPECT_EQ(manager.getFieldStatus(kC, Pid::LIST_INTERFACES), FieldStatus::Idle);
    EXPECT_EQ(manager.hasFieldSettled(kB, Pid::LIST_INTERFACES), true);
    EXPECT_EQ(manager.hasFieldSettled(RdmUid(1, 1), Pid::LIST_INTERFACES), std::nullopt);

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

}  // namespace

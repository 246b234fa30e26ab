#include "controller/NXPollManager.h"

#include <gtest/gtest.h>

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

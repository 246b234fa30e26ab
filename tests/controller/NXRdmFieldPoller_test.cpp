/*
 * Checks the poller's bookkeeping with direct calls instead of simulated minutes. The tests play
 * the sender's part themselves, reporting requests, answers, timeouts and device facts, and then
 * read the effect through the status, configuration and transport queries. Order matters in them,
 * because each call builds on the state the earlier ones left in the same poller; the fixture
 * supplies a new one per test.
 */
#include "controller/NXRdmFieldPoller.h"

#include <gtest/gtest.h>

#include <set>

#include "NXRdmFieldPollerTestSupport.h"
#include "foundation/CapturedLog.h"

using namespace pollertest;

namespace {

// The registry, the device facts, the transport flags and the queries.

TEST_F(PollerTest, RegistryGrowsFromDeviceFactsOnce) {
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 30s, FieldPriority::Normal);  // config changes, state stays
    EXPECT_EQ(poller.fieldConfig(Pid::DEVICE_LABEL)->interval, 30s);
    // The attempt and the Pending status survive the second registration, so changing an interval
    // does not make the poller forget a request that is under way.
    EXPECT_EQ(poller.fieldState(Pid::DEVICE_LABEL)->attempts, 1);
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_LABEL), FieldStatus::Pending);

    poller.setSensorValuePollingInterval(30s);  // before DEVICE_INFO: no sensor fields
    EXPECT_FALSE(poller.isFieldRegistered(Pid::SENSOR_VALUE, 0));
    // Takes the 30 s back, so that the sensor fields created below start with the default of 86400
    // s.
    poller.setSensorValuePollingInterval(std::nullopt);
    {
        // Each cycle reads the device info again: the first answer and each change are logged, a repeat is
        // not. One line per responder is verbose: the default (debug) log of a large rig gets none.
        CapturedLog log(NXLogging::LogLevel::verbose);
        poller.onDeviceInfoReceived(3, 0, 0);
        poller.onDeviceInfoReceived(3, 0, 0);
        poller.onDeviceInfoReceived(5, 2, 1);  // personalities from the first answer only; sensors now
        poller.onDeviceInfoReceived(5, 2, 1);
        // Of the four calls the first and the third bring something new, hence two lines.
        EXPECT_EQ(korvtest::linesWith(log, "protocol.rdm.device_info"), 2u);
    }
    {
        // The same answers and a burst of a second responder, at the default level.
        NXRdmFieldPoller other{kDevice};
        CapturedLog log(NXLogging::LogLevel::debug);
        other.onDeviceInfoReceived(3, 0, 0);
        other.enterBurstMode(kPollerStart);
        other.exitBurstMode();
        EXPECT_EQ(korvtest::linesWith(log, "protocol.rdm."), 0u);
    }
    // The count follows the latest answer, 5, while the description fields stay at the 3 of the
    // first answer. Personalities are numbered from 1, so index 0 has no field.
    EXPECT_EQ(poller.personalityCount(), 5);
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(poller.isFieldRegistered(Pid::DMX_PERSONALITY_DESCRIPTION, n));
    EXPECT_FALSE(poller.isFieldRegistered(Pid::DMX_PERSONALITY_DESCRIPTION, 4));
    EXPECT_FALSE(poller.isFieldRegistered(Pid::DMX_PERSONALITY_DESCRIPTION, 0));
    EXPECT_EQ(poller.fieldConfig(Pid::SENSOR_VALUE, 1)->interval, 86400s);
    // Now that the sensor fields exist, the new interval reaches them at once. Sensors are
    // numbered from 0, so two of them mean indexes 0 and 1, and 2 is absent.
    poller.setSensorValuePollingInterval(30s);
    EXPECT_EQ(poller.fieldConfig(Pid::SENSOR_VALUE, 0)->interval, 30s);
    EXPECT_EQ(poller.fieldConfig(Pid::SENSOR_DEFINITION, 1)->type, FieldType::Static);
    EXPECT_FALSE(poller.isFieldRegistered(Pid::SENSOR_VALUE, 2));

    poller.onListInterfacesReceived({1, 2});
    // The first list wins: interface 7, like slot 9 below, gets no fields.
    poller.onListInterfacesReceived({7});
    poller.onSlotInfoReceived({0, 3});
    poller.onSlotInfoReceived({9});
    // One DEVICE_LABEL, 3 personality descriptions, a definition and a value for each of 2
    // sensors, 4 fields for each of 2 interfaces and 2 slot descriptions: 18 fields.
    EXPECT_EQ(poller.getRegisteredFields().size(), 1u + 3 + 4 + 8 + 2);
    EXPECT_EQ(poller.fieldConfig(Pid::IPV4_DHCP_MODE, 2)->type, FieldType::Dynamic);
    EXPECT_FALSE(poller.isFieldRegistered(Pid::INTERFACE_LABEL, 7));
    EXPECT_TRUE(poller.isFieldRegistered(Pid::SLOT_DESCRIPTION, 3));
    EXPECT_FALSE(poller.isFieldRegistered(Pid::SLOT_DESCRIPTION, 9));
    // An unregistered field reads as Idle, just like one not asked yet. Only the empty result of
    // hasFieldSettled() tells the two apart.
    EXPECT_EQ(poller.getFieldStatus(Pid::LAMP_HOURS), FieldStatus::Idle);
    EXPECT_FALSE(poller.hasFieldSettled(Pid::LAMP_HOURS).has_value());
}

TEST_F(PollerTest, ArtNetBecomingSupportedReadsDeviceInfoAgain) {
    poller.registerStaticField(Pid::DEVICE_INFO, 60s, FieldPriority::Discovery);
    poller.setTransportSupport(T::Llrp, true);
    poller.onRequestSent(T::Llrp, Pid::DEVICE_INFO, kPollerStart);
    poller.onResponseReceived(T::Llrp, Pid::DEVICE_INFO, ResponseType::Ack, kPollerStart);
    ASSERT_EQ(poller.getFieldStatus(Pid::DEVICE_INFO), FieldStatus::Received);
    // The answer received over LLRP is dropped, so the static field becomes due again and the next
    // tick asks it over Art-Net.
    poller.setTransportSupport(T::ArtNet, true);
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_INFO), FieldStatus::Idle);
    EXPECT_EQ(poller.tick(kPollerStart + 1s), (PollRequest{T::ArtNet, Pid::DEVICE_INFO, {}}));
    poller.onRequestSent(T::ArtNet, Pid::DEVICE_INFO, kPollerStart + 1s);
    poller.setTransportSupport(T::ArtNet, true);  // already supported: nothing
    // The request sent over Art-Net is still open. Had the repeated call reset the field, the
    // status would be Idle again.
    EXPECT_EQ(poller.getFieldStatus(Pid::DEVICE_INFO), FieldStatus::Pending);
    poller.setTransportSupport(RdmTransport(7), true);
    EXPECT_FALSE(poller.supportsTransport(RdmTransport(7)));
}

TEST_F(PollerTest, TransportUseForParameters) {
    struct Case {
        T transport;
        Pid pid;
        // Support is needed in every case. Polling opens a transport for ordinary parameters; with
        // polling off, the passive flag or the refresh override still opens it for sensor
        // parameters. LLRP refuses SENSOR_VALUE and SOFTWARE_VERSION_LABEL whatever the flags say.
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
        // A new poller per case keeps the flags of one row from leaking into the next.
        NXRdmFieldPoller p(kDevice);
        p.setTransportSupport(c.transport, c.supported);
        p.setTransportPollingEnabled(c.transport, c.polling);
        p.setSensorPassiveTransportPollingEnabled(c.transport, c.sensorPassive);
        if (c.refreshOverride) {
            // Gives the poller one sensor, so that the refresh has a value to read.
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
    // A value outside the four known types is taken as an ACK.
    EXPECT_EQ(responseTypeFromWire(0x7F), ResponseType::Ack);
    EXPECT_STREQ(transportName(RdmTransport(3)), "Unknown");
}

TEST_F(PollerTest, CriticalFieldsSettleOnlyAfterAnAnswerOrTwelveAttempts) {
    artNetOnly(poller);
    poller.registerDynamicField(Pid::DEVICE_LABEL, 60s, FieldPriority::Normal);
    poller.registerDynamicField(Pid::DMX_START_ADDRESS, 60s, FieldPriority::Normal);
    poller.onRequestSent(T::ArtNet, Pid::DMX_START_ADDRESS, kPollerStart);
    // One timed-out attempt settles this field, unlike DEVICE_LABEL below.
    poller.onTimeout(T::ArtNet, Pid::DMX_START_ADDRESS, kPollerStart);
    EXPECT_EQ(poller.hasFieldSettled(Pid::DMX_START_ADDRESS), true);
    // All attempts carry the same time, so the number of attempts decides here, not the time
    // passed.
    for (int attempt = 1; attempt <= 12; ++attempt) {
        poller.onRequestSent(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
        poller.onTimeout(T::ArtNet, Pid::DEVICE_LABEL, kPollerStart);
        // The result is optional, and an empty one equals neither true nor false. Attempts 1 to 11
        // therefore also prove that the field is known and answers false.
        EXPECT_EQ(poller.hasFieldSettled(Pid::DEVICE_LABEL), attempt >= 12) << attempt;
    }
    EXPECT_EQ(poller.hasFieldSettled(Pid::LAMP_HOURS), std::nullopt);
}

}  // namespace

// Details, sensor timeline and the alert readings with their STATUS_MESSAGES polling, on a manual clock.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "DeviceApiTestSupport.h"
#include "foundation/SessionContext.h"
#include "db/SensorHistoryRepository.h"
#include "rest/model/CommandResponse.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/Sensor.h"

using namespace api_test;
using namespace org::openapitools::server::model;
using json = nlohmann::json;

namespace {

// RDM response types. A plain ACK ends an answer, while ACK_OVERFLOW says that more data waits for
// another GET.
constexpr uint8_t kAck = 0, kNack = 2, kAckOverflow = 3;
constexpr uint8_t kGetResponse = 0x21;
constexpr uint16_t kStatusMessages = 0x0030;

// One 9-byte STATUS_MESSAGES entry.
std::vector<uint8_t> statusEntry(uint8_t type, uint16_t id, uint16_t subDevice = 0, uint16_t value1 = 0) {
    // Multi-byte fields go high byte first, and the second value is always zero. statusEntry(0x03,
    // 7) gives 00 00 03 00 07 00 00 00 00: root device, warning, message id 7, no values.
    return {uint8_t(subDevice >> 8), uint8_t(subDevice), type, uint8_t(id >> 8), uint8_t(id), uint8_t(value1 >> 8),
            uint8_t(value1), 0, 0};
}

// Runs the readings against a fake network. A test calls read(), which may put a poll into
// network.sent; lastPoll() takes the transaction number from it, and answer() delivers a reply
// that has to carry that number. Time moves only through advance(). The member order matters:
// controller is built on network, and api on both.
class ReadingsTest : public ::testing::Test {
protected:
    ReadingsTest() {
        SessionContext::currentSession().setRigId("rig-1");
        api.setTimeSource(&network.time);
        ResolvedDevice& device = controller.addDevice(kDeviceId, {.rdm = true, .artNetTod = true});
        // The UIDevice is copied, changed and swapped in as a whole, so an object that others may
        // already share is not altered.
        auto ui = std::make_shared<UIDevice>(*device.uiDevice);
        Sensor sensor;
        sensor.setId(0);
        sensor.setNormalMin(10);
        sensor.setNormalMax(20);
        ui->setSensors({sensor});
        device.uiDevice = ui;
        controller.devices[kDeviceId] = device;
        controller.addDevice(kOtherId, {.rdm = true, .artNetTod = true});
    }
    // The session outlives the fixture, so the rig id is cleared to keep it from reaching the next
    // test.
    ~ReadingsTest() override { SessionContext::currentSession().setRigId(""); }

    // The signals form a set, so they are passed on in sorted text order whatever order a test
    // writes them in. Asking for one of the two device signals can return both, warning first.
    json read(const std::set<std::string>& signals, const std::string& id = kDeviceId) {
        return api.alertReadings("rig-1", id, signals);
    }
    // The last STATUS_MESSAGES request sent: (transaction number, status type).
    std::pair<uint8_t, uint8_t> lastPoll() {
        // Needs at least one sent packet. Offsets count from the RDM start code: 15 is the
        // transaction number, 20 the command class (0x20 is GET), 21-22 the parameter id, 23 the
        // data length and 24 the first data byte.
        const auto& p = network.sent.back();
        EXPECT_EQ(p[20], 0x20);
        EXPECT_EQ((p[21] << 8) | p[22], kStatusMessages);
        EXPECT_EQ(p[23], 1);
        return {p[15], p[24]};
    }
    void answer(uint8_t transaction, uint8_t type, const std::vector<uint8_t>& data, const RdmUid& uid = kDeviceUid) {
        network.deliver(makeResponse(uid, transaction, type, kGetResponse, kStatusMessages, data));
    }
    void advance(int64_t seconds) { network.time.advance(std::chrono::seconds(seconds)); }

    FakeNetworkManagers network;
    FakeDeviceController controller{network};
    DeviceApiNX api{controller, nullptr, &network, nullptr};
};

TEST_F(ReadingsTest, StatusMessagesArePolledAndRead) {
    // The first read sends the poll but does not wait for it. An empty array means nothing is
    // known yet, which differs from a value of false.
    EXPECT_EQ(read({"device.warning"}), json::array());
    ASSERT_EQ(network.sent.size(), 1u);
    const auto [transaction, statusType] = lastPoll();
    EXPECT_EQ(statusType, 3);  // STATUS_WARNING: warnings and errors

    // An answer for another transaction number is not ours.
    answer(uint8_t(transaction + 1), kAck, statusEntry(0x03, 7));
    EXPECT_EQ(read({"device.warning"}), json::array());

    // The right number still works here, so the mismatched answer did not use up the pending poll.
    answer(transaction, kAck, statusEntry(0x03, 7));
    // The clock counts microseconds, sampledAt milliseconds.
    const int64_t now = network.time.getCurrentTimeInMicroseconds() / 1000;
    EXPECT_EQ(read({"device.warning"}), json::parse(R"([{"signal":"device.warning","sampledAt":)" + std::to_string(now) +
                                                    R"(,"value":true},{"signal":"device.error","sampledAt":)" +
                                                    std::to_string(now) + R"(,"value":false}])"));

    // Polls 5 s apart send one request, 10 s apart two.
    EXPECT_EQ(network.sent.size(), 1u);
    advance(5);
    read({"device.error"});
    EXPECT_EQ(network.sent.size(), 1u);
    // This makes exactly 10 s since the first poll, and that is already enough for the next one.
    advance(5);
    read({"device.error"});
    EXPECT_EQ(network.sent.size(), 2u);
    // A cleared warning goes away.
    answer(lastPoll().first, kAck, statusEntry(0x13, 7));
    EXPECT_EQ(read({"device.warning"})[0]["value"], false);
}

// An overflowed answer comes in parts. What each part brings must be held until a plain ACK ends
// the sequence, however long that takes.
TEST_F(ReadingsTest, OverflowPollsAgainAndKeepsWhatWasGathered) {
    read({"device.warning"});
    answer(lastPoll().first, kAckOverflow, statusEntry(0x04, 1));
    json r = read({"device.warning"});  // the overflow asked for an immediate poll
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0]["value"].is_null());  // no warning yet, more queued
    EXPECT_EQ(r[1]["value"], true);
    // The clock has not moved, so the second request comes from the overflow and not from the 10 s
    // interval.
    EXPECT_EQ(network.sent.size(), 2u);
    answer(lastPoll().first, kAckOverflow, {});

    // 300 s of other devices' readings do not drop the entry gathered so far.
    for (int i = 0; i < 30; ++i) {
        advance(10);
        read({"device.warning"}, kOtherId);
    }
    // Counted after the loop, so that requests caused by the other device's readings stay out of
    // the comparison.
    const size_t before = network.sent.size();
    read({"device.warning"});
    ASSERT_EQ(network.sent.size(), before + 1);  // polled at once
    // Ends the sequence without adding an entry, so the error read next can only come from the
    // first part.
    answer(lastPoll().first, kAck, {});
    r = read({"device.warning"});
    EXPECT_EQ(r[1]["value"], true);  // the error of the first part is still held
}

TEST_F(ReadingsTest, NackOnlyClearsThePendingNumberAndBadRepliesChangeNothing) {
    read({"device.warning"});
    const uint8_t transaction = lastPoll().first;
    // NR_PROXY_BUFFER_FULL: a passing refusal.
    network.deliver(makeResponse(kDeviceUid, transaction, kNack, kGetResponse, kStatusMessages, std::vector<uint8_t>{0, 3}));
    answer(transaction, kAck, statusEntry(0x03, 7));  // no longer pending
    EXPECT_EQ(read({"device.warning"}), json::array());

    // The NACK does not bring the next poll forward, so the interval has to pass first.
    advance(10);
    read({"device.warning"});
    const uint8_t next = lastPoll().first;
    // Claims 9 data bytes but holds 4: ignored, the poll stays pending.
    std::vector<uint8_t> shortPacket = makeResponse(kDeviceUid, next, kAck, kGetResponse, kStatusMessages, statusEntry(0x03, 7));
    // Byte 2 is the message length. It now says 28 (24 header bytes and 4 of data) while the data
    // length byte still says 9; the span adds 2 checksum bytes, 30 in all.
    shortPacket[2] = 24 + 4;
    network.deliver(std::span<const uint8_t>(shortPacket.data(), 24 + 4 + 2));
    answer(next, kAck, std::vector<uint8_t>(8, 0));  // not a multiple of 9: refused, no readings
    // Still empty, not two false values: neither reply counts as a status reading.
    EXPECT_EQ(read({"device.warning"}), json::array());
}

TEST_F(ReadingsTest, ReadingsADeviceCannotDeliverAreUnsupported) {
    const json unsupportedStatus = json::parse(
        R"([{"signal":"device.warning","unsupported":true},{"signal":"device.error","unsupported":true}])");
    // NR_UNKNOWN_PID and NR_UNSUPPORTED_COMMAND_CLASS: the device has no status messages until it ACKs one.
    for (const uint8_t reason : {uint8_t{0x00}, uint8_t{0x05}}) {
        SCOPED_TRACE(int(reason));
        advance(10);
        read({"device.warning"});
        network.deliver(makeResponse(kDeviceUid, lastPoll().first, kNack, kGetResponse, kStatusMessages,
                                     std::vector<uint8_t>{0, reason}));
        EXPECT_EQ(read({"device.warning"}), unsupportedStatus);
        // Unsupported is not final. Polling goes on at the usual interval, and the empty ACK that
        // follows turns both signals into plain false.
        advance(10);
        read({"device.error"});
        answer(lastPoll().first, kAck, {});
        EXPECT_EQ(read({"device.warning"})[0]["value"], false);
    }

    // Sensors without samples: a device that tells its sensor count, none included, lacks the ids beyond it.
    const struct {
        const char* label;
        std::optional<int32_t> count;
        bool listed;  // sensor 0 in its list
        // A sensor left out of the expected array is one nothing can be said about yet. With a
        // count of 1, sensor 0 exists but has no sample and is omitted, while sensor 1 lies beyond
        // the count and is unsupported.
        json expected;
    } cases[] = {
        {"no sensors, no list", 0, false,
         json::parse(R"([{"signal":"sensor.value:0","unsupported":true},{"signal":"sensor.value:1","unsupported":true}])")},
        {"one sensor, not yet read", 1, false, json::parse(R"([{"signal":"sensor.value:1","unsupported":true}])")},
        {"count unknown, no list", std::nullopt, false, json::array()},
        {"count unknown, listed", std::nullopt, true, json::parse(R"([{"signal":"sensor.value:1","unsupported":true}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ResolvedDevice device = controller.devices[kOtherId];
        auto ui = std::make_shared<UIDevice>(*device.uiDevice);
        // Each case sets or unsets both the count and the list, because the device keeps what the
        // case before it stored.
        if (c.count)
            ui->setSensorCount(*c.count);
        else
            ui->unsetSensorCount();
        if (c.listed) {
            Sensor sensor;
            sensor.setId(0);
            ui->setSensors({sensor});
        } else {
            ui->unsetSensors();
        }
        device.uiDevice = ui;
        controller.devices[kOtherId] = device;
        EXPECT_EQ(read({"sensor.value:0", "sensor.value:1"}, kOtherId), c.expected);
    }
}

TEST_F(ReadingsTest, GatesAndRigChange) {
    // The session still has rig-1 open, so a request for rig-2 returns before anything is sent.
    EXPECT_EQ(api.alertReadings("rig-2", kDeviceId, {"device.warning"}), json::array());  // not the open rig
    EXPECT_TRUE(network.sent.empty());
    network.modes[UnifiedDevice::ARTNET] = ProtocolMode::Passive;
    read({"device.warning"});
    EXPECT_TRUE(network.sent.empty());  // ArtRdm not active: no poll
    network.modes.clear();
    network.pausedForReset = true;
    read({"device.warning"});
    network.pausedForReset = false;
    EXPECT_TRUE(network.sent.empty());

    api.setRuntimeScope([] { return std::shared_ptr<void>(); });
    EXPECT_EQ(read({"device.warning", "sensor.value:0"}), json::array());  // no runtime: nothing at all
    // A sensor.value read can ask for a refresh, so this shows that the missing runtime stops the
    // network side too.
    EXPECT_TRUE(network.refreshes.empty());
    // A non-null pointer is enough to stand for a live runtime.
    api.setRuntimeScope([] { return std::make_shared<int>(1); });

    advance(10);
    read({"device.warning"});
    answer(lastPoll().first, kAck, statusEntry(0x03, 7));
    // Shows that the table holds readings before the rig changes; without this the empty result
    // below would prove nothing.
    EXPECT_EQ(read({"device.warning"}).size(), 2u);
    SessionContext::currentSession().setRigId("rig-2");
    // The requested rig now matches the open one, so the empty array comes from the dropped
    // readings and not from the rig check.
    EXPECT_EQ(api.alertReadings("rig-2", kDeviceId, {"device.warning"}), json::array());  // table emptied
}

TEST_F(ReadingsTest, SensorSignals) {
    // 1,700,000,000,123,456 microseconds become 1,700,000,000,123 ms in the reading. The value 25
    // lies above the normal maximum of 20, so the sensor is out of range.
    network.timelines[0] = {SensorTimelineSample{1'700'000'000'123'456, 25.0, 25, 0, 0, 0}};
    const json r = read({"sensor.outOfRange:0", "sensor.value:0", "sensor.value:256", "sensor.value:5"});
    EXPECT_EQ(r, json::parse(R"([
        {"signal":"sensor.outOfRange:0","sampledAt":1700000000123,"value":true},
        {"signal":"sensor.value:0","sampledAt":1700000000123,"value":25.0},
        {"signal":"sensor.value:256","unsupported":true},
        {"signal":"sensor.value:5","unsupported":true}])"));
    // 256 is not asked for as sensor 0.
    for (uint8_t asked : network.timelineAsks) EXPECT_TRUE(asked == 0 || asked == 5);
    // Four signals in one read share a single refresh.
    ASSERT_EQ(network.refreshes.size(), 1u);  // due: one sensor refresh
    EXPECT_THROW(read({"sensor.value:x"}), std::invalid_argument);

    // Only the value changes, to 15 and so within 10-20. The raw value stays 25, which shows that
    // the flag follows the value.
    network.timelines[0][0].value = 15;
    EXPECT_EQ(read({"sensor.outOfRange:0"})[0]["value"], false);
}

TEST_F(ReadingsTest, DetailsAndTimeline) {
    const DeviceDetails details = api.deviceDeviceIdDetailsGet(kDeviceId);
    EXPECT_EQ(details.getId(), kDeviceId);
    ASSERT_EQ(details.getSensors().size(), 1u);
    EXPECT_EQ(details.getSensors()[0].getNormalMax(), 20);
    // Asking for the details also requests a sensor refresh for the device.
    ASSERT_EQ(network.refreshes.size(), 1u);
    EXPECT_EQ(network.refreshes[0].first, kDeviceUid);
    EXPECT_THROW(api.deviceDeviceIdDetailsGet("00000000-0000-0000-0000-0000000000aa"), ks::core::DeviceNotFoundError);

    // Sensor ids are one byte, 0 to 255; both neighbours of that range are refused.
    EXPECT_THROW(api.deviceDeviceIdSensorsSensorIdTimelineGet(kDeviceId, 256), std::invalid_argument);
    EXPECT_THROW(api.deviceDeviceIdSensorsSensorIdTimelineGet(kDeviceId, -1), std::invalid_argument);
    int64_t bound = 0;
    // Stands in for the recorded history and keeps the upper time bound it is asked for. Of its
    // two samples, the one without a value is dropped, and the one without a raw value reports 0.
    api.setRecordedSensorHistory([&](const std::string& id, int sensor, int64_t b) {
        EXPECT_EQ(id, kDeviceId);
        EXPECT_EQ(sensor, 0);
        bound = b;
        return std::vector<SensorSample>{{id, 0, 1000, 12.5, std::nullopt}, {id, 0, 2000, std::nullopt, 3}};
    });
    EXPECT_EQ(api.deviceDeviceIdSensorsSensorIdTimelineGet(kDeviceId, 0),
              json::parse(R"({"samples":[{"timestampMs":1000,"value":12.5,"rawValue":0}]})"));
    // With no live sample the recorded history is asked for without an upper limit.
    EXPECT_EQ(bound, std::numeric_limits<int64_t>::max());
    // 5,000,999 microseconds are cut to 5000 ms. That time becomes the bound for the recorded
    // history, so recorded samples come first and the live one lands at index 1.
    network.timelines[0] = {SensorTimelineSample{5'000'999, 1.5, 2, 3, 4, 5}};
    EXPECT_EQ(api.deviceDeviceIdSensorsSensorIdTimelineGet(kDeviceId, 0)["samples"][1],
              json::parse(R"({"timestampMs":5000,"value":1.5,"rawValue":2,"lowestDetectedValue":3,
                              "highestDetectedValue":4,"recordedValue":5})"));
    EXPECT_EQ(bound, 5000);

    // A device without an RDM UID.
    controller.addDevice(kOtherId, {.artNet = true});
    EXPECT_EQ(api.deviceDeviceIdSensorsRefreshPost(kOtherId, false).getMessage(), "Device does not expose an RDM UID");
    // The history callback is still set and would fail the test on this id, so it is not asked for
    // a device without a UID.
    EXPECT_EQ(api.deviceDeviceIdSensorsSensorIdTimelineGet(kOtherId, 0), json::parse(R"({"samples":[]})"));
    EXPECT_EQ(api.alertReadings("rig-1", kOtherId, {"device.warning"}), json::array());
    EXPECT_EQ(api.deviceDeviceIdSensorsRefreshPost(kDeviceId, true).getStatus(), "200");
    // The flag passed to the refresh call reaches the network unchanged.
    EXPECT_TRUE(network.refreshes.back().second);

    // Without network managers.
    DeviceApiNX bare{controller, nullptr, nullptr, nullptr};
    // Sensor 999 does not throw here: without a network manager the call returns before the id
    // range is checked.
    EXPECT_EQ(bare.deviceDeviceIdSensorsSensorIdTimelineGet(kDeviceId, 999), json::parse(R"({"samples":[]})"));
    EXPECT_EQ(bare.deviceDeviceIdSensorsRefreshPost(kDeviceId, false).getStatus(), "500");
}

} // namespace

// The live DMX viewer's frame event text.
#include "DmxUniverseMonitorTestSupport.h"

namespace {

using namespace dmx_monitor_test;
using namespace std::chrono_literals;

// A frame's text is the compact dump of its JSON value (members in name order): the same bytes for the
// same snapshot, whatever builds them. The reference builds the value member by member.
std::string referenceFrame(const Monitor::EntrySnapshot& s) {
    // Stays null until a packet has been counted, so the case before any data ends up with
    // "stats":null instead of an object of nulls.
    json stats = nullptr;
    if (s.packetCount > 0) {
        // One packet gives no interval, so the three interval members become null. The framerate
        // is decided separately: it needs a recent interval and a value above zero.
        const bool intervals = s.intervalCount > 0;
        stats = {{"packetCount", s.packetCount},
                 {"receivedAtMs", s.receivedAtMs},
                 {"minIntervalMs", intervals ? json(s.minIntervalMs) : json()},
                 {"maxIntervalMs", intervals ? json(s.maxIntervalMs) : json()},
                 {"meanIntervalMs", intervals ? json(s.meanIntervalMs) : json()},
                 {"framerate", s.recentIntervalCount > 0 && s.framerate > 0 ? json(s.framerate) : json()}};
    }
    // Every slot is written, not only the first `length` ones: the 24-slot case still lists the
    // slots after the 24th.
    json slots = json::array();
    for (uint8_t value : s.slots) slots.push_back(unsigned(value));
    const json payload = {{"protocol", s.protocol}, {"universeId", unsigned(s.universeId)},
                          {"length", unsigned(s.length)}, {"stale", s.stale},
                          {"slots", std::move(slots)}, {"stats", std::move(stats)}};
    return json{{"id", ""}, {"op", s.topic}, {"payload", payload}, {"type", "event"}}.dump();
}

TEST_F(MonitorTest, FrameTextIsTheCompactJsonOfTheSnapshot) {
    // Sets only the address fields. Whatever a case doesn't assign keeps the snapshot's default,
    // so changing a default changes what the cases cover.
    const auto snapshot = [](std::string topic, std::string protocol, uint16_t universe) {
        Monitor::EntrySnapshot s;
        s.topic = std::move(topic);
        s.protocol = std::move(protocol);
        s.universeId = universe;
        return s;
    };
    std::vector<Monitor::EntrySnapshot> cases;
    cases.push_back(snapshot("network/dmx-universe/sacn/1", "sacn", 1)); // before any data
    {
        auto s = snapshot("network/dmx-universe/artnet/007", "artnet", 7); // one frame, no interval yet
        s.stale = false;
        s.length = 24;
        // The last value is 23 * 11 = 253, so nothing wraps.
        for (size_t i = 0; i < 24; ++i) s.slots[i] = uint8_t(i * 11);
        s.packetCount = 1;
        s.receivedAtMs = 1'700'000'000'123;
        cases.push_back(s);
    }
    {
        auto s = snapshot("network/dmx-universe/signet-preview/63999", "signet-preview", 63999); // every level
        s.stale = false;
        s.length = 512;
        // Wraps modulo 256. As 7 is odd, 256 consecutive slots take each level once, so 512 slots
        // hold each level twice.
        for (size_t i = 0; i < 512; ++i) s.slots[i] = uint8_t(i * 7 + 3);
        // The smallest and largest levels of one, two and three digits, at the front where the
        // head check below reads them. The six levels overwritten here still occur once, 256 slots
        // further on.
        s.slots[0] = 0, s.slots[1] = 9, s.slots[2] = 10, s.slots[3] = 99, s.slots[4] = 100, s.slots[5] = 255;
        // The largest 64-bit unsigned value: passing it through a signed integer or a double would
        // change the digits.
        s.packetCount = 18'446'744'073'709'551'615ull;
        s.intervalCount = 5;
        s.receivedAtMs = 4'102'444'800'000;
        s.minIntervalMs = 22.001;
        s.maxIntervalMs = 125.0;
        s.meanIntervalMs = 1000.0 / 44.0;
        s.recentIntervalCount = 88;
        // Needs all 16 digits; rounded to fewer, it would read 44.0.
        s.framerate = 44.00000000000001;
        cases.push_back(s);
    }
    {
        auto s = snapshot("network/dmx-universe/sacn/2", "sacn", 2); // stale, intervals without a recent one
        s.length = 3;
        s.slots = {{1, 2, 3}};
        s.packetCount = 2;
        s.intervalCount = 1;
        s.receivedAtMs = 5;
        s.minIntervalMs = s.maxIntervalMs = s.meanIntervalMs = 0.001;
        // Positive, yet the text must say null, because no recent interval is set.
        s.framerate = 1e-7;
        cases.push_back(s);
    }
    {
        auto s = snapshot("network/dmx-universe/sacn/3", "sacn", 3); // numbers no JSON can hold
        s.stale = false;
        s.packetCount = 3;
        s.intervalCount = 2;
        // The JSON library dumps infinity and NaN as null, while the finite extremes below must
        // appear as numbers.
        s.minIntervalMs = std::numeric_limits<double>::infinity();
        s.maxIntervalMs = std::numeric_limits<double>::quiet_NaN();
        s.meanIntervalMs = 1e300;
        s.recentIntervalCount = 1;
        s.framerate = 1.5e-300;
        cases.push_back(s);
    }
    for (const auto& s : cases) {
        SCOPED_TRACE(s.topic);
        EXPECT_EQ(Monitor::buildEnvelope(s), referenceFrame(s));
    }
    // The head and tail of the third case as a client receives them.
    const std::string text = Monitor::buildEnvelope(cases[2]);
    // Literal text catches an error that the builder and the reference share. The 45 is the first
    // computed slot: 6 * 7 + 3.
    EXPECT_TRUE(text.starts_with("{\"id\":\"\",\"op\":\"network/dmx-universe/signet-preview/63999\",\"payload\":"
                                 "{\"length\":512,\"protocol\":\"signet-preview\",\"slots\":[0,9,10,99,100,255,45,"))
        << text.substr(0, 160);
    EXPECT_TRUE(text.ends_with(",\"stale\":false,\"stats\":{\"framerate\":44.00000000000001,\"maxIntervalMs\":125.0,"
                               "\"meanIntervalMs\":22.727272727272727,\"minIntervalMs\":22.001,"
                               "\"packetCount\":18446744073709551615,\"receivedAtMs\":4102444800000},"
                               "\"universeId\":63999},\"type\":\"event\"}"))
        << text.substr(text.size() - 260);
}

} // namespace

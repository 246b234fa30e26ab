// The live DMX viewer: topics, limits, frames and statistics, history, scope, overview, and the lock rule
// between connecting a tap and delivery into it.
#include "WsTestSupport.h"

#include "db/UniverseHistoryRepository.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "ws/DmxUniverseMonitor.h"
#include "ws/WsSubscriptionStore.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using wstest::json;
using Monitor = DmxUniverseMonitor;

// Stands in for the controller: connect and disconnect take a "tick lock" under which the delivery thread
// of a test feeds the taps, as the real controller does.
class FakeTapController final : public IUniverseTapController {
public:
    bool connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) override {
        ++inside;
        struct Leave {
            std::atomic<int>& inside;
            ~Leave() { --inside; }
        } leave{inside};
        if (beforeConnect) beforeConnect();
        std::lock_guard lock(tick);
        ++connects;
        if (refuse) return false;
        taps.emplace(tap, address);
        return true;
    }
    void disconnectUniverseOutput(UniverseAddress, UniverseGraphNode* tap) override {
        std::lock_guard lock(tick);
        ++disconnects;
        taps.erase(tap);
    }
    // Delivers one frame into every tap of the address, under the tick lock.
    void deliver(UniverseAddress address, const std::vector<uint8_t>& data) {
        std::lock_guard lock(tick);
        DataChangeInfo info;
        info.view = UniverseView(data.data(), uint16_t(data.size()));
        for (auto& [tap, at] : taps)
            if (at == address) tap->handleChangedData(&info);
    }
    void deliverAll(const std::vector<uint8_t>& data) {
        std::lock_guard lock(tick);
        DataChangeInfo info;
        info.view = UniverseView(data.data(), uint16_t(data.size()));
        for (auto& [tap, at] : taps) tap->handleChangedData(&info);
    }
    size_t tapCount() {
        std::lock_guard lock(tick);
        return taps.size();
    }
    size_t monitorCapacity(uint8_t kind) const override {
        const auto found = capacity.find(kind);
        return found == capacity.end() ? 0 : found->second;
    }
    std::map<uint8_t, size_t> capacity; // none: no bound of the controller's own

    std::recursive_mutex tick;
    std::function<void()> beforeConnect;  // runs on the subscriber's thread, before the tick lock
    std::map<UniverseGraphNode*, UniverseAddress> taps;
    bool refuse = false;
    std::atomic<int> inside{0}; // connects not yet returned
    int connects = 0;
    int disconnects = 0;
};

class RecordingHistory final : public IUniverseHistoryRepository {
public:
    struct Call {
        std::string rigId;
        std::vector<UniverseSample> samples;
    };
    bool insertMany(const std::string& rigId, const std::vector<UniverseSample>& samples) override {
        std::lock_guard lock(mutex);
        calls.push_back({rigId, samples});
        return !refuses || !refuses(calls.back());
    }
    std::mutex mutex;
    std::vector<Call> calls;
    std::function<bool(const Call&)> refuses; // a refused call writes nothing
};

struct FakeClock {
    Monitor::SteadyTime steady{std::chrono::seconds(1000)};
    Monitor::WallTime wall{std::chrono::milliseconds(1'700'000'000'000)};
    void advance(std::chrono::microseconds d) {
        steady += d;
        wall += d;
    }
};

namespace model = org::openapitools::server::model;

model::LiveDataResponse liveWithPorts(const json& devices) {
    json data = model::LiveData();
    data["devices"] = devices;
    data["disconnected"] = json::array();
    return json{{"data", data}, {"status", "RUNNING"}, {"sessionId", "s-1"}}.get<model::LiveDataResponse>();
}

class StaticLiveProvider final : public INetworkLiveProvider {
public:
    model::LiveDataResponse getNetworkLiveData() override {
        if (fail) throw std::runtime_error("no snapshot");
        return record;
    }
    model::LiveDataResponse record = liveWithPorts(json::array());
    bool fail = false;
};

class MonitorTest : public ::testing::Test {
protected:
    Monitor::Config config() {
        Monitor::Config c;
        c.steadyNow = [this] { return clock.steady; };
        c.wallNow = [this] { return clock.wall; };
        return c;
    }
    std::unique_ptr<Monitor> make(Monitor::Config c) {
        return std::make_unique<Monitor>(live, controller, store, broadcaster, std::move(c));
    }
    // Subscribes as the network handler does: store first, then the monitor; withdraws on refusal.
    Monitor::SubscriptionResult subscribe(Monitor& monitor, const std::string& topic, const std::string& session) {
        store.subscribe(topic, session);
        auto result = monitor.ensureMonitoringForSubscription(topic, session);
        if (!result.ok) store.unsubscribe(topic, session);
        return result;
    }
    std::vector<json> eventsFor(const std::string& op) {
        std::vector<json> out;
        for (const auto& push : broadcaster.pushes()) {
            json j = json::parse(push.text);
            if (j["op"] == op) out.push_back(j);
        }
        return out;
    }

    FakeClock clock;
    StaticLiveProvider live;
    FakeTapController controller;
    ks::ws::WsSubscriptionStore store{ks::ws::WsSubscriptionStore::Config{256, 4096}};
    wstest::RecordingBroadcaster broadcaster;
};

TEST_F(MonitorTest, TopicsParseByProtocolRange) {
    auto monitor = make(config());
    struct Case {
        const char* topic;
        bool valid;
        uint16_t universe;
        uint32_t kindCode;
    };
    const Case cases[] = {
        {"network/dmx-universe/artnet/0", true, 0, 10},
        {"network/dmx-universe/artnet/32767", true, 32767, 10},
        {"network/dmx-universe/artnet/007", true, 7, 10},
        {"network/dmx-universe/sacn/63999", true, 63999, 5},
        {"network/dmx-universe/signet/1", true, 1, 6},
        {"network/dmx-universe/signet-preview/9", true, 9, 262},
        {"network/dmx-universe/sacn/0", false, 0, 0},
        {"network/dmx-universe/artnet/32768", false, 0, 0},
        {"network/dmx-universe/signet/64000", false, 0, 0},
        {"network/dmx-universe/sacn/65536", false, 0, 0},
        {"network/dmx-universe/sacn/99999999999999999999", false, 0, 0},
        {"network/dmx-universe/ArtNet/1", false, 0, 0},
        {"network/dmx-universe/artnet/+1", false, 0, 0},
        {"network/dmx-universe/artnet/ 1", false, 0, 0},
        {"network/dmx-universe/artnet/1/", false, 0, 0},
        {"network/dmx-universe/artnet/", false, 0, 0},
        {"network/dmx-universe/artnet", false, 0, 0},
        {"network/dmx-overview", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        const auto parsed = monitor->parseSubscription(c.topic);
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!c.valid) {
            if (std::string(c.topic) != "network/dmx-overview") {
                EXPECT_EQ(monitor->ensureMonitoringForSubscription(c.topic, "ws-1").code, "BAD_SUBSCRIPTION");
            }
            continue;
        }
        EXPECT_EQ(parsed->topic, c.topic);
        EXPECT_EQ(parsed->address.universe(), c.universe);
        EXPECT_EQ(parsed->address.value & 0xFFFF, c.kindCode);
        EXPECT_EQ(monitor->logicalUniverseForSubscription(c.topic), c.universe);
    }
    EXPECT_FALSE(monitor->isDmxUniverseOp("network/dmx-overview"));
    EXPECT_TRUE(monitor->isDmxOverviewOp("network/dmx-overview"));
    EXPECT_FALSE(monitor->isDmxOverviewOp("network/dmx-overview/"));

}

// However a universe's number is written, it takes one entry and one tap; each subscriber gets the events
// under the topic it wrote, and the entry goes with the last subscriber of any spelling.
TEST_F(MonitorTest, SpellingsOfOneUniverseShareOneEntry) {
    auto c = config();
    c.maxUniverses = 1;
    auto monitor = make(c);
    const std::string prefix = "network/dmx-universe/artnet/";
    const std::pair<const char*, const char*> subscriptions[] = {
        {"7", "ws-1"}, {"07", "ws-2"}, {"007", "ws-3"}, {"007", "ws-1"}};
    for (const auto& [number, session] : subscriptions)
        ASSERT_TRUE(subscribe(*monitor, prefix + number, session).ok) << number << " " << session;
    EXPECT_EQ(controller.tapCount(), 1u);
    EXPECT_EQ(subscribe(*monitor, prefix + "8", "ws-4").code, "CAPACITY_LIMIT") << "the one entry is taken";

    controller.deliver(UniverseAddress::artNet(7), std::vector<uint8_t>(4, 9));
    clock.advance(100ms);
    monitor->runPass();
    std::map<std::string, std::set<std::string>> sessionsByTopic;
    for (const auto& push : broadcaster.pushes()) {
        const json event = json::parse(push.text);
        EXPECT_EQ(event["payload"]["universeId"], 7);
        EXPECT_EQ(event["payload"]["slots"][0], 9);
        for (const auto& session : push.sessions) EXPECT_TRUE(sessionsByTopic[event["op"]].insert(session).second);
    }
    EXPECT_EQ(sessionsByTopic, (std::map<std::string, std::set<std::string>>{
                                   {prefix + "7", {"ws-1"}}, {prefix + "07", {"ws-2"}}, {prefix + "007", {"ws-1", "ws-3"}}}));
    EXPECT_EQ(json::parse(*monitor->buildUniverseEnvelopeForSubscription(prefix + "07"))["op"], prefix + "07");

    // Spellings nobody holds any more are dropped; the tap stays while one is held.
    store.unsubscribe(prefix + "7", "ws-1");
    store.unsubscribe(prefix + "07", "ws-2");
    store.unsubscribe(prefix + "007", "ws-1");
    monitor->runPass();
    EXPECT_TRUE(monitor->hasMonitoringForSubscription(prefix + "7"));
    EXPECT_EQ(controller.disconnects, 0);
    store.unsubscribe(prefix + "007", "ws-3");
    monitor->runPass();
    EXPECT_FALSE(monitor->hasMonitoringForSubscription(prefix + "007"));
    EXPECT_EQ(controller.tapCount(), 0u);
}

TEST_F(MonitorTest, FirstEventBeforeDataThenFramesWithStatistics) {
    auto monitor = make(config());
    const std::string topic = "network/dmx-universe/sacn/1";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    monitor->runPass();
    auto events = eventsFor(topic);
    ASSERT_EQ(events.size(), 1u);
    json p = events[0]["payload"];
    EXPECT_EQ(events[0]["type"], "event");
    EXPECT_EQ(events[0]["id"], "");
    EXPECT_TRUE(p["stale"].get<bool>());
    EXPECT_EQ(p["length"], 0);
    EXPECT_EQ(p["slots"], json(std::vector<int>(512, 0)));
    EXPECT_TRUE(p["stats"].is_null());
    EXPECT_EQ(p["protocol"], "sacn");
    EXPECT_EQ(p["universeId"], 1);

    // Unchanged: nothing more.
    clock.advance(200ms);
    monitor->runPass();
    EXPECT_EQ(eventsFor(topic).size(), 1u);

    // One frame of 24 slots: length 24, zeros after, stats without intervals.
    std::vector<uint8_t> frame(24);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i + 1);
    controller.deliver(UniverseAddress::sacn(1), frame);
    clock.advance(100ms);
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 2u);
    p = events[1]["payload"];
    EXPECT_FALSE(p["stale"].get<bool>());
    EXPECT_EQ(p["length"], 24);
    EXPECT_EQ(p["slots"][0], 1);
    EXPECT_EQ(p["slots"][23], 24);
    EXPECT_EQ(p["slots"][24], 0);
    EXPECT_EQ(p["stats"]["packetCount"], 1);
    EXPECT_EQ(p["stats"]["receivedAtMs"], 1'700'000'000'200);
    EXPECT_TRUE(p["stats"]["minIntervalMs"].is_null());
    EXPECT_TRUE(p["stats"]["meanIntervalMs"].is_null());
    EXPECT_TRUE(p["stats"]["framerate"].is_null());

    // Frames 125 ms after the first, then every 25 ms, 600 bytes each: length 512, intervals and framerate.
    std::vector<uint8_t> big(600, 9);
    for (int n = 0; n < 4; ++n) {
        clock.advance(25ms);
        controller.deliver(UniverseAddress::sacn(1), big);
    }
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 3u) << "at most one event per pass";
    p = events[2]["payload"];
    EXPECT_EQ(p["length"], 512);
    EXPECT_EQ(p["slots"][511], 9);
    EXPECT_EQ(p["stats"]["packetCount"], 5);
    EXPECT_DOUBLE_EQ(p["stats"]["minIntervalMs"].get<double>(), 25.0);
    EXPECT_DOUBLE_EQ(p["stats"]["maxIntervalMs"].get<double>(), 125.0);
    EXPECT_DOUBLE_EQ(p["stats"]["meanIntervalMs"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(p["stats"]["framerate"].get<double>(), 20.0);

    // Sooner than 50 ms after the last event: held back to a later pass.
    clock.advance(20ms);
    controller.deliver(UniverseAddress::sacn(1), frame);
    monitor->runPass();
    EXPECT_EQ(eventsFor(topic).size(), 3u);
    clock.advance(40ms);
    monitor->runPass();
    EXPECT_EQ(eventsFor(topic).size(), 4u);

    // A source that stops: one stale event; the next frame clears it.
    EXPECT_TRUE(monitor->markUniverseStaleForSubscription(topic));
    clock.advance(100ms);
    monitor->runPass();
    clock.advance(100ms);
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(events[4]["payload"]["stale"].get<bool>());
    EXPECT_EQ(events[4]["payload"]["length"], 24) << "slots and statistics stay";
    controller.deliver(UniverseAddress::sacn(1), frame);
    clock.advance(100ms);
    monitor->runPass();
    events = eventsFor(topic);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_FALSE(events[5]["payload"]["stale"].get<bool>());

    // The same levels again and again (the controller hands over every received frame): nothing more.
    for (int n = 0; n < 5; ++n) {
        clock.advance(100ms);
        controller.deliver(UniverseAddress::sacn(1), frame);
        monitor->runPass();
    }
    EXPECT_EQ(eventsFor(topic).size(), 6u);

    EXPECT_FALSE(monitor->handleUniverseData(topic, nullptr));
    EXPECT_FALSE(monitor->markUniverseStaleForSubscription("network/dmx-universe/sacn/2"));
    EXPECT_FALSE(monitor->buildUniverseEnvelopeForSubscription("network/dmx-universe/sacn/2").has_value());
    EXPECT_TRUE(monitor->buildUniverseEnvelopeForSubscription(topic).has_value());
}

// A viewer that opens a universe already monitored, whose levels are held, sees them in the next pass:
// sent to it alone, without a further event for the others or a change of their pace.
TEST_F(MonitorTest, LaterSubscriberGetsTheHeldFrameAlone) {
    auto monitor = make(config());
    const std::string topic = "network/dmx-universe/sacn/1";
    const UniverseAddress address = UniverseAddress::sacn(1);
    // The frame events of the topic since `from`: (sessions, payload).
    const auto eventsSince = [&](size_t from) {
        std::vector<std::pair<std::set<std::string>, json>> out;
        const auto pushes = broadcaster.pushes();
        for (size_t i = from; i < pushes.size(); ++i) {
            const json j = json::parse(pushes[i].text);
            if (j["op"] == topic)
                out.emplace_back(std::set<std::string>(pushes[i].sessions.begin(), pushes[i].sessions.end()), j["payload"]);
        }
        return out;
    };
    const auto pass = [&] {
        clock.advance(100ms);
        monitor->runPass();
    };
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    pass();
    controller.deliver(address, std::vector<uint8_t>(4, 10));
    pass();
    for (int n = 0; n < 3; ++n) {
        controller.deliver(address, std::vector<uint8_t>(4, 10));
        pass();
    }
    ASSERT_EQ(eventsSince(0).size(), 2u) << "held levels: nothing after the change";

    size_t seen = broadcaster.pushes().size();
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-2").ok);
    pass();
    pass();
    auto events = eventsSince(seen);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, std::set<std::string>{"ws-2"});
    EXPECT_EQ(events[0].second["length"], 4);
    EXPECT_EQ(events[0].second["slots"][3], 10);
    EXPECT_FALSE(events[0].second["stale"].get<bool>());
    EXPECT_EQ(events[0].second["stats"]["packetCount"], 4);

    // A stale universe: one event for both, and a newcomer after it sees it stale.
    EXPECT_TRUE(monitor->markUniverseStaleForSubscription(topic));
    pass();
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-3").ok);
    pass();
    events = eventsSince(seen + 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, (std::set<std::string>{"ws-1", "ws-2"}));
    EXPECT_EQ(events[1].first, std::set<std::string>{"ws-3"});
    EXPECT_TRUE(events[1].second["stale"].get<bool>());

    // A change held back by the 50 ms pace: the newcomer gets it at once, the others when it is due.
    seen = broadcaster.pushes().size();
    controller.deliver(address, std::vector<uint8_t>(4, 20));
    monitor->runPass();
    clock.advance(20ms);
    controller.deliver(address, std::vector<uint8_t>(4, 30));
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-4").ok);
    monitor->runPass();
    clock.advance(40ms);
    monitor->runPass();
    events = eventsSince(seen);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second["slots"][0], 20);
    EXPECT_EQ(events[1].first, std::set<std::string>{"ws-4"});
    EXPECT_EQ(events[1].second["slots"][0], 30);
    EXPECT_EQ(events[2].first, (std::set<std::string>{"ws-1", "ws-2", "ws-3", "ws-4"}));
    EXPECT_EQ(events[2].second["slots"][0], 30);
}

// A frame's text is the compact dump of its JSON value (members in name order): the same bytes for the
// same snapshot, whatever builds them. The reference builds the value member by member.
std::string referenceFrame(const Monitor::EntrySnapshot& s) {
    json stats = nullptr;
    if (s.packetCount > 0) {
        const bool intervals = s.intervalCount > 0;
        stats = {{"packetCount", s.packetCount},
                 {"receivedAtMs", s.receivedAtMs},
                 {"minIntervalMs", intervals ? json(s.minIntervalMs) : json()},
                 {"maxIntervalMs", intervals ? json(s.maxIntervalMs) : json()},
                 {"meanIntervalMs", intervals ? json(s.meanIntervalMs) : json()},
                 {"framerate", s.recentIntervalCount > 0 && s.framerate > 0 ? json(s.framerate) : json()}};
    }
    json slots = json::array();
    for (uint8_t value : s.slots) slots.push_back(unsigned(value));
    const json payload = {{"protocol", s.protocol}, {"universeId", unsigned(s.universeId)},
                          {"length", unsigned(s.length)}, {"stale", s.stale},
                          {"slots", std::move(slots)}, {"stats", std::move(stats)}};
    return json{{"id", ""}, {"op", s.topic}, {"payload", payload}, {"type", "event"}}.dump();
}

TEST_F(MonitorTest, FrameTextIsTheCompactJsonOfTheSnapshot) {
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
        for (size_t i = 0; i < 24; ++i) s.slots[i] = uint8_t(i * 11);
        s.packetCount = 1;
        s.receivedAtMs = 1'700'000'000'123;
        cases.push_back(s);
    }
    {
        auto s = snapshot("network/dmx-universe/signet-preview/63999", "signet-preview", 63999); // every level
        s.stale = false;
        s.length = 512;
        for (size_t i = 0; i < 512; ++i) s.slots[i] = uint8_t(i * 7 + 3);
        s.slots[0] = 0, s.slots[1] = 9, s.slots[2] = 10, s.slots[3] = 99, s.slots[4] = 100, s.slots[5] = 255;
        s.packetCount = 18'446'744'073'709'551'615ull;
        s.intervalCount = 5;
        s.receivedAtMs = 4'102'444'800'000;
        s.minIntervalMs = 22.001;
        s.maxIntervalMs = 125.0;
        s.meanIntervalMs = 1000.0 / 44.0;
        s.recentIntervalCount = 88;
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
        s.framerate = 1e-7;
        cases.push_back(s);
    }
    {
        auto s = snapshot("network/dmx-universe/sacn/3", "sacn", 3); // numbers no JSON can hold
        s.stale = false;
        s.packetCount = 3;
        s.intervalCount = 2;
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
    EXPECT_TRUE(text.starts_with("{\"id\":\"\",\"op\":\"network/dmx-universe/signet-preview/63999\",\"payload\":"
                                 "{\"length\":512,\"protocol\":\"signet-preview\",\"slots\":[0,9,10,99,100,255,45,"))
        << text.substr(0, 160);
    EXPECT_TRUE(text.ends_with(",\"stale\":false,\"stats\":{\"framerate\":44.00000000000001,\"maxIntervalMs\":125.0,"
                               "\"meanIntervalMs\":22.727272727272727,\"minIntervalMs\":22.001,"
                               "\"packetCount\":18446744073709551615,\"receivedAtMs\":4102444800000},"
                               "\"universeId\":63999},\"type\":\"event\"}"))
        << text.substr(text.size() - 260);
}

TEST_F(MonitorTest, SessionAndTotalLimits) {
    auto c = config();
    c.maxUniverses = 1024;
    auto monitor = make(c);
    for (int u = 1; u <= 64; ++u)
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u), "ws-1").ok) << u;
    auto refused = subscribe(*monitor, "network/dmx-universe/sacn/65", "ws-1");
    EXPECT_EQ(refused.code, "CAPACITY_LIMIT");
    EXPECT_EQ(refused.message, "DMX universe monitor subscription limit reached");
    EXPECT_FALSE(monitor->hasMonitoringForSubscription("network/dmx-universe/sacn/65"));
    EXPECT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/10", "ws-1").ok) << "a resubscription is accepted";

    // Other sessions fill the monitor to 1024 entries; the 1025th is refused.
    for (int u = 65; u <= 1024; ++u) {
        const std::string session = "ws-" + std::to_string(2 + u / 64);
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u), session).ok) << u;
    }
    EXPECT_EQ(subscribe(*monitor, "network/dmx-universe/sacn/1025", "ws-99").code, "CAPACITY_LIMIT");
    EXPECT_EQ(controller.tapCount(), 1024u);

    std::string message;
    auto forwarded = monitor->ensureMonitoringForSubscription("network/dmx-universe/sacn/1026", message, "ws-99");
    EXPECT_EQ(message, forwarded.message);
}

// The controller taps 7 Art-Net and 16 Sig-Net universes at once (levels and preview together): one
// client holds at most half of them, rounded up, and a full protocol is a capacity refusal that says so,
// not a failed attach. A universe another client monitors already costs nothing.
TEST_F(MonitorTest, OneClientHoldsAShareOfTheControllersInputs) {
    controller.capacity = {{UniverseAddress::kKindArtNet, 7}, {UniverseAddress::kKindSignet, 16}};
    auto monitor = make(config());
    const auto artnet = [](int u) { return "network/dmx-universe/artnet/" + std::to_string(u); };
    for (int u = 1; u <= 4; ++u) ASSERT_TRUE(subscribe(*monitor, artnet(u), "ws-1").ok) << u;
    const auto share = subscribe(*monitor, artnet(5), "ws-1");
    EXPECT_EQ(share.code, "CAPACITY_LIMIT");
    EXPECT_EQ(share.message, "A client may monitor at most 4 Art-Net universes at a time");
    EXPECT_TRUE(subscribe(*monitor, artnet(4), "ws-1").ok) << "one it holds";
    EXPECT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/1", "ws-1").ok) << "sACN has no bound here";

    EXPECT_TRUE(subscribe(*monitor, artnet(1), "ws-2").ok) << "monitored already: no input more";
    for (int u = 11; u <= 13; ++u) ASSERT_TRUE(subscribe(*monitor, artnet(u), "ws-2").ok) << u;
    const auto full = subscribe(*monitor, artnet(14), "ws-3");
    EXPECT_EQ(full.code, "CAPACITY_LIMIT");
    EXPECT_EQ(full.message, "All 7 Art-Net monitor inputs are in use");
    EXPECT_EQ(controller.connects, 8) << "no refused subscription reached the controller";

    // Levels and preview share the Sig-Net inputs.
    for (int u = 1; u <= 4; ++u) {
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/signet/" + std::to_string(u), "ws-1").ok) << u;
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/signet-preview/" + std::to_string(u), "ws-1").ok) << u;
    }
    EXPECT_EQ(subscribe(*monitor, "network/dmx-universe/signet-preview/9", "ws-1").message,
              "A client may monitor at most 8 Sig-Net universes at a time");

    // A client that leaves gives its inputs back with the next pass.
    for (int u = 1; u <= 4; ++u) store.unsubscribe(artnet(u), "ws-1");
    monitor->runPass();
    EXPECT_TRUE(subscribe(*monitor, artnet(14), "ws-3").ok);
}

TEST_F(MonitorTest, AttachFailureLeavesNothing) {
    auto monitor = make(config());
    controller.refuse = true;
    auto result = subscribe(*monitor, "network/dmx-universe/artnet/300", "ws-1");
    EXPECT_EQ(result.code, "ATTACH_FAILED");
    EXPECT_EQ(result.message, "Unable to subscribe to requested DMX universe");
    EXPECT_FALSE(monitor->hasMonitoringForSubscription("network/dmx-universe/artnet/300"));
    monitor->runPass();
    EXPECT_TRUE(broadcaster.pushes().empty());
}

TEST_F(MonitorTest, LastUnsubscribeDetachesWithinOnePassAndResubscribeStartsFresh) {
    auto monitor = make(config());
    const std::string topic = "network/dmx-universe/artnet/300";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    controller.deliver(UniverseAddress::artNet(300), std::vector<uint8_t>(512, 1));
    store.unsubscribe(topic, "ws-1");
    monitor->runPass();
    EXPECT_FALSE(monitor->hasMonitoringForSubscription(topic));
    EXPECT_EQ(controller.disconnects, 1);
    EXPECT_EQ(controller.tapCount(), 0u);

    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    const auto text = monitor->buildUniverseEnvelopeForSubscription(topic);
    ASSERT_TRUE(text);
    EXPECT_TRUE(json::parse(*text)["payload"]["stats"].is_null());
}

// The network handler subscribes in the store before the monitor lists the topic: a pass in between sees
// the store change but not the topic. A topic (a new universe, or a new spelling of one monitored) that
// the monitor lists afterwards, with the store unchanged since, is still served from the next pass on.
TEST_F(MonitorTest, ATopicListedAfterItsStoreSubscribeIsServed) {
    const std::string prefix = "network/dmx-universe/sacn/";
    const std::pair<const char*, const char*> cases[] = {{"new universe", "8"}, {"new spelling", "07"}};
    for (const auto& [name, number] : cases) {
        SCOPED_TRACE(name);
        auto monitor = make(config());
        ASSERT_TRUE(subscribe(*monitor, prefix + "7", "ws-1").ok);
        clock.advance(100ms);
        monitor->runPass();
        const std::string topic = prefix + number;
        ASSERT_TRUE(store.subscribe(topic, "ws-2"));
        clock.advance(100ms);
        monitor->runPass();
        ASSERT_TRUE(monitor->ensureMonitoringForSubscription(topic, "ws-2").ok);
        const size_t seen = broadcaster.pushes().size();
        clock.advance(100ms);
        monitor->runPass();
        std::vector<std::vector<std::string>> sessions;
        const auto pushes = broadcaster.pushes();
        for (size_t i = seen; i < pushes.size(); ++i)
            if (json::parse(pushes[i].text)["op"] == topic) sessions.push_back(pushes[i].sessions);
        EXPECT_EQ(sessions, (std::vector<std::vector<std::string>>{{"ws-2"}}));
        EXPECT_TRUE(monitor->hasMonitoringForSubscription(topic));
        store.removeSession("ws-1");
        store.removeSession("ws-2");
        monitor->stop();
    }
}

TEST_F(MonitorTest, ScopeRefusesAndAScopeChangeUnsubscribes) {
    std::atomic<int> allowedBelow{100};
    auto c = config();
    c.isUniverseInScope = [&](int u) { return u < allowedBelow.load(); };
    c.scopeFilterFactory = [&]() -> Monitor::ScopePredicate {
        const int limit = allowedBelow.load();
        return [limit](int u) { return u < limit; };
    };
    auto monitor = make(c);
    auto refused = subscribe(*monitor, "network/dmx-universe/sacn/150", "ws-1");
    EXPECT_EQ(refused.code, "FORBIDDEN");
    EXPECT_EQ(refused.message, "This universe is outside the universes this Rig was opened on");
    EXPECT_EQ(controller.connects, 0);

    const std::string topic = "network/dmx-universe/sacn/50";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    monitor->runPass();
    broadcaster.clear();
    allowedBelow = 10;
    monitor->runPass();
    const auto events = eventsFor(topic);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "error");
    EXPECT_EQ(events[0]["payload"]["code"], "FORBIDDEN");
    EXPECT_TRUE(store.snapshotSubscribers(topic).empty());
    EXPECT_FALSE(monitor->hasMonitoringForSubscription(topic));
    EXPECT_EQ(controller.tapCount(), 0u);
}

TEST_F(MonitorTest, StopDetachesEverythingAndStaysStopped) {
    auto monitor = make(config());
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/1", "ws-1").ok);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/1", "ws-1").ok);
    monitor->start();
    monitor->stop();
    monitor->stop();
    EXPECT_EQ(controller.tapCount(), 0u);
    auto result = monitor->ensureMonitoringForSubscription("network/dmx-universe/sacn/2", "ws-1");
    EXPECT_EQ(result.code, "runtime_inactive");
    EXPECT_EQ(result.message, "Open a Rig before using this feature.");
    monitor->start();
    EXPECT_FALSE(monitor->hasMonitoringForSubscription("network/dmx-universe/sacn/1"));
}

// The runtime frees the controller as soon as stop returns: a subscription still connecting must be out
// of the controller by then, its tap detached.
TEST_F(MonitorTest, StopWaitsForAConnectInFlight) {
    auto monitor = make(config());
    std::atomic<bool> connecting{false};
    // The connect is held until stop() has taken the entries, so it is in flight whatever the scheduling.
    controller.beforeConnect = [&] {
        connecting = true;
        EXPECT_TRUE(korvtest::eventually([&] { return monitor->stopped(); }, korvtest::kAtOnce));
    };
    Monitor::SubscriptionResult result;
    std::thread subscriber([&] {
        result = monitor->ensureMonitoringForSubscription("network/dmx-universe/sacn/9", "ws-1");
    });
    ASSERT_TRUE(korvtest::eventually([&] { return connecting.load(); }, korvtest::kAtOnce));
    monitor->stop();
    // The subscriber may still be returning from the monitor; it must be out of the controller.
    const bool returnedFirst = controller.inside.load() == 0;
    const size_t tapsAtStop = controller.tapCount();
    subscriber.join();
    EXPECT_TRUE(returnedFirst);
    EXPECT_EQ(tapsAtStop, 0u);
    EXPECT_EQ(result.code, "runtime_inactive");
}

TEST_F(MonitorTest, HistoryRecordsHeldLevelsOnceFromTheMonitorThreadSide) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    auto monitor = make(c);
    const std::string topic = "network/dmx-universe/sacn/3";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);

    std::vector<uint8_t> frame(512, 0);
    frame[0] = 200;
    // Constant data for 10 s at 10 Hz, slot 1 toggling every second.
    for (int n = 0; n <= 100; ++n) {
        frame[1] = uint8_t((n / 10) % 2 ? 255 : 0);
        controller.deliver(UniverseAddress::sacn(3), frame);
        if (n < 100) clock.advance(100ms);
    }
    EXPECT_TRUE(history.calls.empty()) << "samples are written by the pass, never on the delivery thread";
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 1u);
    const auto& samples = history.calls[0].samples;
    EXPECT_EQ(samples.size(), 511u) << "all slots but the toggling one, in one call";
    EXPECT_EQ(samples[0].protocol, "sacn");
    EXPECT_EQ(samples[0].universeId, 3);
    EXPECT_EQ(samples[0].channel, 0);
    EXPECT_EQ(samples[0].value, 200);
    EXPECT_EQ(samples[0].ts, 1'700'000'010'000);
    for (const auto& s : samples) EXPECT_NE(s.channel, 1);

    // Held: nothing more; a change that settles is written once, 10 s later.
    frame[0] = 100;
    controller.deliver(UniverseAddress::sacn(3), frame);
    for (int n = 0; n < 99; ++n) {
        clock.advance(100ms);
        controller.deliver(UniverseAddress::sacn(3), frame);
    }
    monitor->runPass();
    EXPECT_EQ(history.calls.size(), 1u);
    clock.advance(200ms);
    controller.deliver(UniverseAddress::sacn(3), frame);
    monitor->stop(); // stop writes what is left
    ASSERT_EQ(history.calls.size(), 2u);
    // Slot 0 settled at 100; the toggling slot 1 has held 0 since the 10 s mark.
    ASSERT_EQ(history.calls[1].samples.size(), 2u);
    EXPECT_EQ(history.calls[1].samples[0].channel, 0);
    EXPECT_EQ(history.calls[1].samples[0].value, 100);
    EXPECT_EQ(history.calls[1].samples[1].channel, 1);
    EXPECT_EQ(history.calls[1].samples[1].value, 0);
}

// A recorded sequence of frames (levels changing in single slots, in runs and not at all, lengths that
// cut and restore the universe, gaps shorter and longer than the hold time) gives, slot by slot, each level
// once it has been held for the hold time, at the frame that shows it, in slot order within a frame.
TEST_F(MonitorTest, HistoryOfARecordedSequenceIsEachLevelOnceHeld) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    c.historyStableMs = 1000;
    auto monitor = make(c);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/5", "ws-1").ok);

    struct Level {
        int value = 0;
        int64_t since = 0;
        bool recorded = false;
    };
    std::array<Level, 512> expected{};
    std::vector<std::tuple<int, int64_t, int>> wanted; // slot, time, level
    const auto wallMs = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall.time_since_epoch()).count();
    };
    constexpr int kGapsMs[] = {1, 23, 23, 23, 250, 1000, 1500};
    constexpr size_t kLengths[] = {512, 512, 512, 512, 24, 600, 0};
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    std::vector<uint8_t> levels(512, 0);
    for (int n = 0; n < 3000; ++n) {
        if (n > 0) clock.advance(std::chrono::milliseconds(kGapsMs[next() % std::size(kGapsMs)]));
        switch (next() % 4) {
        case 0: levels[next() % 512] = uint8_t(next()); break;                 // one slot
        case 1: std::fill_n(levels.begin() + next() % 500, 12, uint8_t(next())); break; // a run
        default: break;                                                       // held
        }
        std::vector<uint8_t> frame = levels;
        frame.resize(n % 50 == 49 ? kLengths[next() % std::size(kLengths)] : 512, 0);
        controller.deliver(UniverseAddress::sacn(5), frame);
        for (int slot = 0; slot < 512; ++slot) {
            const int value = slot < int(frame.size()) ? frame[size_t(slot)] : 0;
            Level& level = expected[size_t(slot)];
            if (n == 0 || value != level.value) {
                level = {value, wallMs(), false};
            } else if (!level.recorded && wallMs() - level.since >= 1000) {
                wanted.emplace_back(slot, wallMs(), value);
                level.recorded = true;
            }
        }
        if (n % 10 == 0) monitor->runPass();
    }
    monitor->stop();
    std::vector<std::tuple<int, int64_t, int>> written;
    for (const auto& call : history.calls)
        for (const auto& sample : call.samples) written.emplace_back(sample.channel.value_or(-1), sample.ts, sample.value);
    ASSERT_FALSE(wanted.empty());
    EXPECT_EQ(written, wanted);
}

TEST_F(MonitorTest, HistoryEntireUniverseInOneCallAfterTenSeconds) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    auto monitor = make(c);
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/4", "ws-1").ok);
    controller.deliver(UniverseAddress::artNet(4), std::vector<uint8_t>(512, 0));
    clock.advance(9999ms);
    controller.deliver(UniverseAddress::artNet(4), std::vector<uint8_t>(512, 0));
    monitor->runPass();
    EXPECT_TRUE(history.calls.empty());
    clock.advance(1ms);
    controller.deliver(UniverseAddress::artNet(4), std::vector<uint8_t>(512, 0));
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 1u);
    EXPECT_EQ(history.calls[0].samples.size(), 512u);
}

TEST_F(MonitorTest, HistoryKeepsWorkingAfterWeeksOfMonitoring) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    auto monitor = make(c);
    const std::string topic = "network/dmx-universe/sacn/9";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    std::vector<uint8_t> frame(512, 0);
    controller.deliver(UniverseAddress::sacn(9), frame);
    // 60 days of a held universe (past the 32-bit millisecond range of the slot clock), then a change
    // 5 s before and after a frame: the change is recorded exactly 10 s after it was made, not earlier.
    clock.advance(std::chrono::hours(24 * 60));
    frame[7] = 42;
    controller.deliver(UniverseAddress::sacn(9), frame);
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 1u);
    EXPECT_EQ(history.calls[0].samples.size(), 511u) << "the held slots, once";
    clock.advance(5s);
    controller.deliver(UniverseAddress::sacn(9), frame);
    clock.advance(4999ms);
    controller.deliver(UniverseAddress::sacn(9), frame);
    monitor->runPass();
    EXPECT_EQ(history.calls.size(), 1u);
    clock.advance(1ms);
    controller.deliver(UniverseAddress::sacn(9), frame);
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 2u);
    ASSERT_EQ(history.calls[1].samples.size(), 1u);
    EXPECT_EQ(history.calls[1].samples[0].channel, 7);
    EXPECT_EQ(history.calls[1].samples[0].value, 42);
}

TEST_F(MonitorTest, FullHistoryQueueDropsTheOldestAndCounts) {
    RecordingHistory history;
    auto c = config();
    c.historySink = &history;
    c.historyStableMs = 0; // every frame after the first completes the debounce of its changed slots
    c.maxUniversesPerSession = 0;
    auto monitor = make(c);
    const size_t universes = Monitor::kMaxQueuedHistorySamples / 512 + 8;
    for (size_t u = 1; u <= universes; ++u)
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u), "ws-1").ok);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    clock.advance(1ms);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    EXPECT_EQ(monitor->droppedHistorySamples(), 8u * 512u);
    monitor->runPass();
    // The pass writes the kept batches in one transaction, each universe's batch whole and in slot order.
    ASSERT_EQ(history.calls.size(), 1u) << "one write per pass";
    const auto& written = history.calls[0].samples;
    ASSERT_EQ(written.size(), Monitor::kMaxQueuedHistorySamples);
    std::set<int32_t> universesWritten;
    for (size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(written[i].universeId, written[i - i % 512].universeId) << i;
        ASSERT_EQ(written[i].channel, int32_t(i % 512)) << i;
        universesWritten.insert(written[i].universeId);
    }
    EXPECT_EQ(universesWritten.size(), Monitor::kMaxQueuedHistorySamples / 512);
}

// A pass's write that the database refuses is made again batch by batch: one bad batch costs only itself.
TEST_F(MonitorTest, RefusedHistoryWriteIsRetriedBatchByBatch) {
    RecordingHistory history;
    history.refuses = [](const RecordingHistory::Call& call) {
        return std::any_of(call.samples.begin(), call.samples.end(), [](const auto& s) { return s.universeId == 2; });
    };
    auto c = config();
    c.historySink = &history;
    c.historyStableMs = 0;
    auto monitor = make(c);
    for (int u = 1; u <= 3; ++u)
        ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u), "ws-1").ok);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    clock.advance(1ms);
    controller.deliverAll(std::vector<uint8_t>(512, 1));
    monitor->runPass();
    ASSERT_EQ(history.calls.size(), 4u) << "the pass's write, then each batch on its own";
    EXPECT_EQ(history.calls[0].samples.size(), 3u * 512u);
    std::set<int32_t> kept;
    for (size_t i = 1; i < history.calls.size(); ++i) {
        EXPECT_EQ(history.calls[i].samples.size(), 512u);
        if (!history.refuses(history.calls[i])) kept.insert(history.calls[i].samples[0].universeId);
    }
    EXPECT_EQ(kept, (std::set<int32_t>{1, 3}));
}

TEST_F(MonitorTest, OverviewMergesGraphWireAndMonitor) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    const IPv4 peer = IPv4::fromOctets(10, 99, 0, 7);
    ObservedDmxUniverseMonitor::instance().observeSacnUniverse(20, 512, peer, IPv4());
    ObservedDmxUniverseMonitor::instance().observeArtNetUniverse(32767, 512, peer, IPv4());
    ObservedDmxUniverseMonitor::instance().observeArtNetUniverse(2, 100, peer, IPv4());
    ObservedDmxUniverseMonitor::instance().observeSignetPreviewUniverse(1, 64, peer, IPv4());
    json port = model::Port();
    port["isOutput"] = true;
    port["protocol"] = "ArtNet";
    port["universe"] = 10;
    json input = port;
    input["isOutput"] = false;
    input["universe"] = 11;
    json sacnPort = port;
    sacnPort["protocol"] = "E1.31";
    sacnPort["universe"] = 30;
    json odd = port;
    odd["protocol"] = "RDM";
    json device = model::DeviceSummary();
    device["nodeType"] = "Controller";
    device["id"] = "gw-b";
    device["ports"] = json::array({port, input, sacnPort, odd});
    json other = device;
    other["id"] = "gw-a";
    other["ports"] = json::array({port});
    live.record = liveWithPorts(json::array({device, other}));

    auto monitor = make(config());
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/2", "ws-1").ok);
    controller.deliver(UniverseAddress::artNet(2), std::vector<uint8_t>(40, 5));

    const json overview = json::parse(monitor->buildOverviewEnvelope());
    EXPECT_EQ(overview["op"], "network/dmx-overview");
    EXPECT_EQ(overview["type"], "event");
    const json& universes = overview["payload"]["universes"];
    std::vector<std::string> keys;
    for (const auto& u : universes)
        keys.push_back(u["protocol"].get<std::string>() + ":" + std::to_string(u["universeId"].get<int>()));
    EXPECT_EQ(keys, (std::vector<std::string>{"artnet:10", "artnet:2", "sacn:20", "sacn:30", "signet-preview:1"}));

    const json& graph = universes[0];
    EXPECT_EQ(graph["sources"], json::array({"graph"}));
    EXPECT_EQ(graph["sourceSummary"], "Graph");
    EXPECT_EQ(graph["nodeIds"], json::array({"gw-a", "gw-b"}));
    EXPECT_EQ(graph["summary"], "2 Gateways, 0 RDM Devices");
    EXPECT_EQ(graph["signalState"], "unmonitored");
    EXPECT_EQ(graph["label"], "Art-Net 10");
    EXPECT_TRUE(graph["isAutoDetected"].get<bool>());
    EXPECT_EQ(graph.size(), 18u);

    const json& monitored = universes[1];
    EXPECT_EQ(monitored["sources"], json::array({"monitor", "observed"}));
    EXPECT_EQ(monitored["sourceSummary"], "Viewer, Observed");
    EXPECT_EQ(monitored["signalState"], "live");
    EXPECT_EQ(monitored["length"], 40);

    const json& wire = universes[2];
    EXPECT_EQ(wire["sources"], json::array({"observed"}));
    EXPECT_EQ(wire["signalState"], "live");
    EXPECT_EQ(wire["summary"], "0 Gateways, 0 RDM Devices, 1 Source");
    EXPECT_EQ(wire["senders"], json::array({"10.99.0.7"}));
    EXPECT_EQ(universes[3]["summary"], "1 Gateway, 0 RDM Devices");
    EXPECT_EQ(universes[4]["label"], "Sig-Net Preview 1");

    const json& totals = overview["payload"]["totals"];
    EXPECT_EQ(totals["total"], 5);
    EXPECT_EQ(totals["live"], 3);
    EXPECT_EQ(totals["unmonitored"], 2);
    EXPECT_EQ(totals["artnet"], 2);
    EXPECT_EQ(totals["sacn"], 2);
    EXPECT_EQ(totals["signet"], 1);
    EXPECT_EQ(totals["autoDetected"], 5);

    // A monitored Art-Net 32767 shows; a failing live provider still gives an overview.
    ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/artnet/32767", "ws-1").ok);
    live.fail = true;
    const json again = json::parse(monitor->buildOverviewEnvelope());
    std::set<std::string> names;
    for (const auto& u : again["payload"]["universes"]) names.insert(u["label"].get<std::string>());
    EXPECT_TRUE(names.contains("Art-Net 32767"));
    EXPECT_FALSE(names.contains("Art-Net 10"));
    ObservedDmxUniverseMonitor::instance().clearObservations();
}

// The count the overview shows beside the gateways: the RDM responders on each universe, from the device
// list, under the protocol their node outputs it on.
TEST_F(MonitorTest, OverviewCountsTheRdmDevicesOfEachUniverse) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    auto node = [](const char* id, const char* ip, const char* protocol, int universe) {
        json port = model::Port();
        port["isOutput"] = true;
        port["protocol"] = protocol;
        port["universe"] = universe;
        json device = model::DeviceSummary();
        device["nodeType"] = "Node";
        device["id"] = id;
        device["ipAddress"] = ip;
        device["rdmUid"] = std::string("7ff7:0000000") + id[3];
        device["ports"] = json::array({port});
        return device;
    };
    auto responder = [](const char* id, const char* ip, int universe) {
        json device = model::DeviceSummary();
        device["nodeType"] = "Fixture";
        device["id"] = id;
        device["ipAddress"] = ip;
        device["rdmUid"] = std::string("4a4b:0000000") + id[3];
        device["dmxUniverse"] = universe;
        device["ports"] = json::array();
        return device;
    };
    json notRdm = responder("pc-9", "10.0.0.9", 1);
    notRdm["rdmUid"] = "";
    live.record = liveWithPorts(json::array({
        node("gw-1", "10.0.0.1", "ArtNet", 1), node("gw-2", "10.0.0.2", "sACN", 1), node("gw-3", "10.0.0.3", "ArtNet", 2),
        responder("fx-1", "10.0.0.1", 1), responder("fx-2", "10.0.0.1", 1), // behind gw-1: Art-Net 1 only
        responder("fx-3", "10.0.0.2", 1),                                   // behind gw-2: sACN 1
        responder("fx-4", "", 2),                                           // no address: every universe 2
        responder("fx-5", "10.0.0.1", 7),                                   // a universe no node outputs
        notRdm,
    }));
    auto monitor = make(config());
    std::map<std::string, std::pair<std::string, json>> got;
    const json overview = json::parse(monitor->buildOverviewEnvelope());
    for (const auto& u : overview["payload"]["universes"]) {
        got[u["protocol"].get<std::string>() + ":" + std::to_string(u["universeId"].get<int>())] = {
            u["summary"].get<std::string>(), u["rdmIds"]};
        EXPECT_EQ(u["rdmCount"], u["rdmIds"].size());
    }
    const std::map<std::string, std::pair<std::string, json>> want = {
        {"artnet:1", {"1 Gateway, 2 RDM Devices", json::array({"fx-1", "fx-2"})}},
        {"sacn:1", {"1 Gateway, 1 RDM Device", json::array({"fx-3"})}},
        {"artnet:2", {"1 Gateway, 1 RDM Device", json::array({"fx-4"})}},
    };
    EXPECT_EQ(got, want);
}

// A rig shaped like the demo venue's, as its device list has it: a gateway whose ports feed chains of RDM
// fixtures (each fixture's record lists the DMX line it sits on as an "RDM" port whose target is the next
// fixture; the last has none), Ethernet fixtures on one Art-Net universe (node records of RDM responders
// with nothing behind their port), the controller's own entry, and sACN sources without RDM seen on the
// wire. Each universe counts its devices by kind; every universe patched or seen is listed.
TEST_F(MonitorTest, OverviewCountsTheDevicesOfEachUniverseByKindOnAVenueShapedRig) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    auto port = [](const char* protocol, int universe, const std::string& target) {
        json p = model::Port();
        p["isOutput"] = true;
        p["protocol"] = protocol;
        p["universe"] = universe;
        p["target"] = target;
        return p;
    };
    auto device = [](const std::string& id, const char* type, const char* ip, const std::string& uid, json ports) {
        json d = model::DeviceSummary();
        d["nodeType"] = type;
        d["id"] = id;
        d["ipAddress"] = ip;
        d["rdmUid"] = uid;
        d["ports"] = std::move(ports);
        return d;
    };
    json devices = json::array();
    // The pit node: universe 16 feeds 12 fixtures, universe 17 feeds 4.
    devices.push_back(device("pit-node", "Node", "10.42.0.11", "7ff0:00010100",
                             json::array({port("ArtNet", 16, "pit-16-0"), port("ArtNet", 17, "pit-17-0")})));
    for (const auto& [universe, count] : std::vector<std::pair<int, int>>{{16, 12}, {17, 4}}) {
        for (int i = 0; i < count; ++i) {
            const std::string id = "pit-" + std::to_string(universe) + "-" + std::to_string(i);
            const std::string next = "pit-" + std::to_string(universe) + "-" + std::to_string(i + 1);
            json fixture = device(id, "Fixture", "10.42.0.11", "7ff1:" + std::to_string(100 * universe + i),
                                  i + 1 < count ? json::array({port("RDM", universe, next)}) : json::array());
            fixture["dmxUniverse"] = universe;
            devices.push_back(fixture);
        }
    }
    // A gateway with nothing patched on one of its ports is still a gateway there.
    devices.push_back(device("fly-node", "Node", "10.42.0.12", "7ff0:00010200",
                             json::array({port("ArtNet", 32, "fly-0"), port("ArtNet", 33, "")})));
    json fly = device("fly-0", "Fixture", "10.42.0.12", "7ff2:00020001", json::array());
    fly["dmxUniverse"] = 32;
    devices.push_back(fly);
    // Five Ethernet fixtures on Art-Net 0, one of them also on Sig-Net.
    for (int i = 0; i < 5; ++i) {
        json ports = json::array({port("ArtNet", 0, "")});
        if (i == 3) ports.push_back(port("SigNet", 1, ""));
        devices.push_back(device("eth-" + std::to_string(i), "Node", ("10.42.0.3" + std::to_string(i)).c_str(),
                                 "7ff5:0002000" + std::to_string(i), ports));
    }
    devices.push_back(device("controller", "Controller", "0.0.0.0", "", json::array({port("", -1, "pit-node")})));
    live.record = liveWithPorts(devices);
    // The scene's sACN generators and an Art-Net one, as the receive paths report them.
    ObservedDmxUniverseMonitor::instance().observeSacnUniverse(17, 512, IPv4::fromOctets(10, 42, 0, 202), IPv4());
    ObservedDmxUniverseMonitor::instance().observeSacnUniverse(2, 512, IPv4::fromOctets(10, 42, 0, 204), IPv4());
    ObservedDmxUniverseMonitor::instance().observeArtNetUniverse(5, 512, IPv4::fromOctets(10, 42, 0, 201), IPv4());

    auto monitor = make(config());
    const json overview = json::parse(monitor->buildOverviewEnvelope());
    std::map<std::string, std::string> got;
    for (const auto& u : overview["payload"]["universes"]) {
        got[u["label"].get<std::string>()] = u["summary"].get<std::string>();
        EXPECT_EQ(u["nodeCount"], u["nodeIds"].size());
        EXPECT_EQ(u["rdmCount"], u["rdmIds"].size());
        EXPECT_EQ(u["fixtureCount"], u["fixtureIds"].size());
        EXPECT_EQ(u["senderCount"], u["senders"].size());
    }
    const std::map<std::string, std::string> want = {
        {"Art-Net 0", "0 Gateways, 0 RDM Devices, 5 Ethernet Fixtures"},
        {"Art-Net 16", "1 Gateway, 12 RDM Devices"},
        {"Art-Net 17", "1 Gateway, 4 RDM Devices"},
        {"Art-Net 32", "1 Gateway, 1 RDM Device"},
        {"Art-Net 33", "1 Gateway, 0 RDM Devices"},
        {"Art-Net 5", "0 Gateways, 0 RDM Devices, 1 Source"},
        {"SigNet 1", "0 Gateways, 0 RDM Devices, 1 Ethernet Fixture"},
        {"sACN 17", "0 Gateways, 0 RDM Devices, 1 Source"},
        {"sACN 2", "0 Gateways, 0 RDM Devices, 1 Source"},
    };
    EXPECT_EQ(got, want);
    const json& totals = overview["payload"]["totals"];
    EXPECT_EQ(totals["total"], 9);
    EXPECT_EQ(totals["artnet"], 6);
    EXPECT_EQ(totals["sacn"], 2);
    EXPECT_EQ(totals["signet"], 1);
    ObservedDmxUniverseMonitor::instance().clearObservations();
}

TEST_F(MonitorTest, OverviewIsSentToSubscribersOnlyWhenItChanges) {
    ObservedDmxUniverseMonitor::instance().clearObservations();
    auto c = config();
    c.overviewIntervalMs = 0;
    auto monitor = make(c);
    monitor->runPass();
    EXPECT_TRUE(broadcaster.pushes().empty()) << "no subscriber, nothing built";
    store.subscribe("network/dmx-overview", "ws-1");
    for (int n = 0; n < 3; ++n) monitor->runPass();
    ASSERT_EQ(eventsFor("network/dmx-overview").size(), 1u);
    EXPECT_EQ(eventsFor("network/dmx-overview")[0]["payload"]["universes"], json::array());
}

// With no universe monitored and nobody on the overview, the monitor thread sleeps until a subscription
// comes; each one is served by the next pass, and once it is gone the thread sleeps again.
TEST_F(MonitorTest, WithNothingWatchedTheThreadWaitsForASubscription) {
    auto monitor = make(config());
    monitor->start();
    std::vector<std::string> call;
    const auto asleep = [&] { return korvtest::inUntimedFutexWait(call = korvtest::blockedIn("dmx-monitor")); };
    // A thread that looked for work every pass would be found in a timed wait, never in this one.
    EXPECT_TRUE(korvtest::eventually(asleep)) << "the monitor thread is in: " << testing::PrintToString(call);

    const std::string topic = "network/dmx-universe/sacn/1";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    EXPECT_TRUE(korvtest::eventually([&] { return eventsFor(topic).size() == 1; }));
    store.unsubscribe(topic, "ws-1");
    EXPECT_TRUE(korvtest::eventually([&] { return !monitor->hasMonitoringForSubscription(topic) && asleep(); }))
        << "the monitor thread is in: " << testing::PrintToString(call);

    store.subscribe(Monitor::kOverviewTopic, "ws-2");
    monitor->notifyOverviewSubscribed();
    EXPECT_TRUE(korvtest::eventually([&] { return eventsFor(Monitor::kOverviewTopic).size() == 1; }));
    store.unsubscribe(Monitor::kOverviewTopic, "ws-2");
    EXPECT_TRUE(korvtest::eventually(asleep)) << "the monitor thread is in: " << testing::PrintToString(call);
    monitor->stop();
}

// Connecting takes the controller's tick lock, under which delivery takes the entries mutex: the monitor
// must never connect while holding that mutex. Delivery runs flat out while sessions subscribe and
// unsubscribe and the passes detach.
TEST_F(MonitorTest, NoDeadlockBetweenConnectAndDelivery) {
    auto c = config();
    c.steadyNow = {};
    c.wallNow = {};
    c.loopIntervalMs = 1;
    auto monitor = make(c);
    monitor->start();
    std::atomic<bool> done{false};
    std::thread delivery([&] {
        std::vector<uint8_t> frame(512, 7);
        while (!done.load()) controller.deliverAll(frame);
    });
    for (int round = 0; round < 30; ++round) {
        for (int u = 1; u <= 64; ++u)
            ASSERT_TRUE(subscribe(*monitor, "network/dmx-universe/sacn/" + std::to_string(u), "ws-1").ok);
        for (int u = 1; u <= 64; ++u) store.unsubscribe("network/dmx-universe/sacn/" + std::to_string(u), "ws-1");
    }
    done = true;
    delivery.join();
    monitor->stop();
    EXPECT_EQ(controller.tapCount(), 0u);
}

} // namespace

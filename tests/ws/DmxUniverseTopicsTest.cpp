// The live DMX viewer's universe topics: the protocols' ranges and one entry for every spelling of a
// universe.
#include "DmxUniverseMonitorTestSupport.h"

namespace {

using namespace dmx_monitor_test;
using namespace std::chrono_literals;

// Checks both ends of the protocol ranges and the strict form of the number, then that a topic
// which does not parse is also refused when monitoring is asked for.
TEST_F(MonitorTest, TopicsParseByProtocolRange) {
    auto monitor = make(config());
    struct Case {
        const char* topic;
        bool valid;
        uint16_t universe;
        uint32_t kindCode;
    };
    // Art-Net accepts 0 and stops at 32767, while universe 0 is refused for sACN. The number must
    // be plain digits: leading zeros pass, but a sign, a space, a trailing slash or a value too
    // large for an integer type does not. Protocol names are case-sensitive.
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
        // Leaves before the optional is dereferenced, since an invalid topic has no parsed value.
        if (!c.valid) {
            if (std::string(c.topic) != "network/dmx-overview") {
                EXPECT_EQ(monitor->ensureMonitoringForSubscription(c.topic, "ws-1").code, "BAD_SUBSCRIPTION");
            }
            continue;
        }
        // The topic is kept as it was written, so "007" stays "007" although the universe is 7.
        EXPECT_EQ(parsed->topic, c.topic);
        EXPECT_EQ(parsed->address.universe(), c.universe);
        // The low 16 bits tell protocols apart, so equal universe numbers do not collide. Sig-Net
        // has 6 and its preview 262, which is 256 + 6.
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
    // With room for one universe, a spelling that took an entry of its own would be refused as
    // over capacity.
    c.maxUniverses = 1;
    auto monitor = make(c);
    const std::string prefix = "network/dmx-universe/artnet/";
    // ws-1 holds two spellings, "7" and "007", so it must get the event under both topics.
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
        // insert reports false for a session already in the set, so this fails if a session gets
        // the same topic twice.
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
    // ws-3 now holds "007" alone, yet asking for "7" still finds the entry, because the lookup
    // goes by universe and not by spelling.
    EXPECT_TRUE(monitor->hasMonitoringForSubscription(prefix + "7"));
    EXPECT_EQ(controller.disconnects, 0);
    store.unsubscribe(prefix + "007", "ws-3");
    // Unsubscribing changes the store; the pass then finds no subscriber left and gives up the
    // entry and its tap.
    monitor->runPass();
    EXPECT_FALSE(monitor->hasMonitoringForSubscription(prefix + "007"));
    EXPECT_EQ(controller.tapCount(), 0u);
}

} // namespace

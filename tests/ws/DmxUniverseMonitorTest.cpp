// The live DMX viewer's subscriptions and passes: limits, later subscribers, scope, stop, the thread's
// waits, and the lock rule between connecting a tap and delivery into it.
#include "DmxUniverseMonitorTestSupport.h"

namespace {

using namespace dmx_monitor_test;
using namespace std::chrono_literals;

// A frame event is encoded once for all the subscribers of its topic: one shared text for the pass,
// which every connection sends as it is.
TEST_F(MonitorTest, AFrameEventIsOneSharedTextForAllItsSubscribers) {
    auto monitor = make(config());
    const std::string topic = "network/dmx-universe/sacn/2";
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-1").ok);
    ASSERT_TRUE(subscribe(*monitor, topic, "ws-2").ok);
    controller.deliver(UniverseAddress::sacn(2), std::vector<uint8_t>(8, 33));
    clock.advance(100ms);
    monitor->runPass();
    const auto pushes = broadcaster.pushes();
    const auto shared = broadcaster.sharedTexts();
    ASSERT_EQ(pushes.size(), 1u);
    ASSERT_EQ(shared.size(), 1u) << "the event goes out as one shared text";
    EXPECT_EQ((std::set<std::string>(pushes[0].sessions.begin(), pushes[0].sessions.end())),
              (std::set<std::string>{"ws-1", "ws-2"}));
    EXPECT_EQ(json::parse(*shared[0])["payload"]["slots"][7], 33);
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

// The share belongs to the client, not to each of its WebSockets: a second connection of the same client
// adds nothing to what it may hold, for the controller's inputs and for the universes per session alike.
// Another client keeps its own share; a closed connection's universes count no more.
TEST_F(MonitorTest, OneClientWithTwoWebSocketsHoldsOneShare) {
    controller.capacity = {{UniverseAddress::kKindArtNet, 7}};
    auto c = config();
    c.maxUniversesPerSession = 6;
    auto monitor = make(c);
    const auto artnet = [](int u) { return "network/dmx-universe/artnet/" + std::to_string(u); };
    const auto sacn = [](int u) { return "network/dmx-universe/sacn/" + std::to_string(u); };
    const std::string client = "10.0.0.5", other = "10.0.0.6";
    struct Step {
        std::string topic, session, client, refusal; // refusal empty: accepted
    };
    const std::string share = "A client may monitor at most 4 Art-Net universes at a time";
    const std::string limit = "DMX universe monitor subscription limit reached";
    const Step steps[] = {
        {artnet(1), "ws-1", client, ""},
        {artnet(2), "ws-1", client, ""},
        {artnet(3), "ws-2", client, ""},
        {artnet(4), "ws-2", client, ""},
        {artnet(5), "ws-2", client, share},
        {artnet(5), "ws-3", client, share},
        {artnet(1), "ws-2", client, ""},     // held already by the client: no input more
        {artnet(5), "ws-4", other, ""},
        {artnet(6), "ws-4", other, ""},
        {sacn(1), "ws-2", client, ""},
        {sacn(2), "ws-1", client, ""},
        {sacn(3), "ws-2", client, limit},    // six universes between its two connections
        {sacn(3), "ws-4", other, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.session + " " + step.topic);
        const auto result = subscribe(*monitor, step.topic, step.session, step.client);
        EXPECT_EQ(result.ok, step.refusal.empty());
        EXPECT_EQ(result.message, step.refusal);
    }
    // The first connection closes: what it alone held (Art-Net 2) is the client's no more; Art-Net 1 the
    // second connection holds too.
    for (const std::string& topic : {artnet(1), artnet(2), sacn(2)}) store.unsubscribe(topic, "ws-1");
    monitor->forgetSession("ws-1");
    monitor->runPass();
    EXPECT_TRUE(subscribe(*monitor, artnet(7), "ws-2", client).ok);
    EXPECT_EQ(subscribe(*monitor, artnet(8), "ws-2", client).message, share);
    EXPECT_TRUE(subscribe(*monitor, artnet(8), "ws-4", other).ok);
    EXPECT_EQ(subscribe(*monitor, artnet(9), "ws-4", other).message, "All 7 Art-Net monitor inputs are in use");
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

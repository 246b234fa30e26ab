// Publishers push while sessions open, subscribe, unsubscribe and close and the status changes: meant
// to run under ThreadSanitizer (-DKORV_TSAN=ON). Fake connections stand in for the framework's, and the
// test thread plays the I/O thread.
#include "WsTestSupport.h"

#include "ws/NetworkLivePublisher.h"
#include "ws/ServerStatusPublisher.h"
#include "ws/WsPayloadLogger.h"
#include "ws/WsRouter.h"
#include "ws/WsServer.h"
#include "ws/WsSubscriptionStore.h"

#include <gtest/gtest.h>

#include <thread>

using namespace wstest;

namespace {

// Publishing threads write the counts and texts while the test thread reads them, so those sit
// behind mutex_. open_ is atomic instead, so connected() and close() take no lock.
class FakeConnection final : public web::WebSocketConnection {
public:
    explicit FakeConnection(std::uint64_t id) : id_(id) {}
    // A text offered after close() is refused and not counted, so sent() counts accepted texts
    // only.
    bool send(std::string text) override {
        if (!open_)
            return false;
        std::lock_guard lock(mutex_);
        ++sent_;
        bytes_ += text.size();
        last_ = std::move(text);
        return true;
    }
    // Keeps the text twice: as a copy, so last() answers for both ways of sending, and as the
    // pointer itself, so a test can tell the one shared text from an equal copy.
    bool sendShared(std::shared_ptr<const std::string> text) override {
        if (!open_ || !text)
            return false;
        std::lock_guard lock(mutex_);
        ++sent_;
        bytes_ += text->size();
        // The copy comes before the move on the next line, which leaves text null.
        last_ = *text;
        lastShared_ = std::move(text);
        return true;
    }
    // Returns a copy made under the lock. A reference would be read after the lock is gone, while
    // a publisher may be replacing the text.
    std::string last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    std::shared_ptr<const std::string> lastShared() const {
        std::lock_guard lock(mutex_);
        return lastShared_;
    }
    bool sendBinary(std::string) override { return false; }
    bool connected() const override { return open_; }
    // Drops the code and reason and tells nobody. A test that wants the server to learn of the
    // close calls handleConnectionClosed itself.
    void close(std::uint16_t, std::string) override { open_ = false; }
    std::uint64_t id() const override { return id_; }
    // Needs no lock although it returns a reference, because peer_ never changes after
    // construction.
    const std::string& peerAddress() const override { return peer_; }
    std::size_t sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::uint64_t id_;
    std::string peer_ = "127.0.0.1";
    std::atomic<bool> open_{true};
    mutable std::mutex mutex_;
    std::size_t sent_ = 0, bytes_ = 0;
    std::string last_;
    std::shared_ptr<const std::string> lastShared_;
};

// The test thread opens, subscribes and closes sessions while one thread publishes notifications,
// another changes the status, and the two started publishers run. Timing decides how much arrives,
// so the checks at the end look at what must hold for any interleaving: something was delivered,
// and no session or subscription is left.
TEST(WsConcurrency, PublishersAgainstSessionChurn)
{
    auto store = std::make_shared<ks::ws::WsSubscriptionStore>();
    auto logger = std::make_shared<ks::ws::WsPayloadLogger>();
    auto network = std::make_shared<FakeHandler>("network");
    auto serverHandler = std::make_shared<FakeHandler>("server");
    // Declared before the router and the live publisher, whose lambdas hold a reference to it, so
    // it is destroyed after them.
    std::atomic<bool> active{true};
    auto router = std::make_shared<ks::ws::WsRouter>(network, nullptr, serverHandler, [&] { return active.load(); });
    auto server = std::make_shared<ks::ws::WsServer>(router, store, logger);
    ks::ws::LoggingWsBroadcaster broadcaster(server, logger);
    FakeNetworkController controller;
    FakeLiveProvider provider(5);
    ks::ws::ServerStatusPublisher status(controller, *store, broadcaster, {1});
    ks::ws::NetworkLivePublisher live(provider, *store, broadcaster, {1, 30000, 500}, [&] { return active.load(); });
    ks::ws::NotificationPublisher notifications(*store, broadcaster);
    status.start();
    live.start();

    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) {
            notifications.publishInfo("Rig reset");
            std::this_thread::yield();
        }
    });
    std::thread statusChanger([&] {
        int n = 0;
        while (!done) {
            // The status walks through 0 to 3, and the next line sees n already incremented. On
            // the seventh pass the status is 6 % 4 = 2 and active becomes false. Since 4 and 7
            // share no factor, within 28 passes each of the four statuses has been paired with an
            // inactive runtime.
            controller.status = static_cast<ServerStatusType>(n++ % 4);
            active = n % 7 != 0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::vector<std::shared_ptr<FakeConnection>> open;
    std::size_t delivered = 0;
    for (int round = 0; round < 300; ++round) {
        auto connection = std::make_shared<FakeConnection>(static_cast<std::uint64_t>(round));
        server->handleNewConnection(nullptr, connection);
        for (const char* topic : {"server/status", "network/live", "notifications/live"})
            server->handleNewMessage(connection, json{{"id", "s"}, {"op", topic}, {"type", "subscribe"}}.dump(),
                                     web::WebSocketMessageType::Text);
        open.push_back(connection);
        // Every third round takes the middle session, index 4 once the list holds nine. That one
        // subscribed some rounds ago and is not the one about to be closed, so its unsubscribe
        // meets pushes already going on.
        if (round % 3 == 0)
            server->handleNewMessage(open[open.size() / 2], R"({"op":"network/live","type":"unsubscribe"})",
                                     web::WebSocketMessageType::Text);
        // The ninth session pushes out the oldest, so from round 8 on each round both opens and
        // closes one, and eight are left for the cleanup after the loop.
        if (open.size() > 8) {
            auto victim = open.front();
            open.erase(open.begin());
            // Closing the connection before telling the server leaves a short time in which the
            // session still exists but its sends are refused, and publishers may run into it.
            victim->close(1000, {});
            server->handleConnectionClosed(victim);
            delivered += victim->sent();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Both threads use locals of this test by reference and must be joined before these go.
    // Destroying a thread that is still joinable would also end the process.
    done = true;
    notifier.join();
    statusChanger.join();
    live.stop();
    status.stop();
    status.stop(); // a second stop returns at once
    for (auto& connection : open) {
        delivered += connection->sent();
        server->handleConnectionClosed(connection);
    }
    EXPECT_GT(delivered, 0u);
    EXPECT_EQ(server->sessionCount(), 0u);
    for (const char* topic : {"server/status", "network/live", "notifications/live"})
        EXPECT_TRUE(store->snapshotSubscribers(topic).empty());
}

} // namespace

namespace {

// With no router a request still gets an answer, an error that carries the request's id and op.
// The server is also built without a logger here, so both the request path and the publishing path
// have to work with that null.
TEST(WsServerUnit, RouterUnavailableAndPublishToSessions)
{
    auto store = std::make_shared<ks::ws::WsSubscriptionStore>();
    auto server = std::make_shared<ks::ws::WsServer>(nullptr, store, nullptr);
    auto a = std::make_shared<FakeConnection>(1);
    auto b = std::make_shared<FakeConnection>(2);
    server->handleNewConnection(nullptr, a);
    server->handleNewConnection(nullptr, b);
    server->handleNewMessage(a, R"({"id":"q","op":"server/config","type":"request"})", web::WebSocketMessageType::Text);
    EXPECT_EQ(a->sent(), 1u);
    EXPECT_EQ(json::parse(a->last()), json::parse(R"({"id":"q","op":"server/config","payload":{"code":"ROUTER_UNAVAILABLE","message":"WS router not initialized"},"type":"error"})"));
    const auto ids = std::vector<std::string>{server->getOrCreateSession(a)->id(), server->getOrCreateSession(b)->id(), "ws-none"};
    // Only the connection is closed. The server has not been told, so b's id still belongs to a
    // session and the skip has to come from the state of the connection.
    b->close(1000, {});
    // An empty list sends nothing. The count of 2 below is the error reply and the one push that
    // follows.
    server->publishToSessions({}, "x");
    server->publishToSessions(ids, "x"); // the closed one and the unknown id are skipped
    EXPECT_EQ(a->sent(), 2u);
    EXPECT_EQ(b->sent(), 0u);
    server->publishToSessions({ids[0], ids[0]}, "x"); // listed twice, sent twice
    EXPECT_EQ(a->sent(), 4u);
}

// A shared text reaches every connection as the one text, not a copy per connection.
TEST(WsServerUnit, PublishSharedHandsEveryConnectionTheOneText)
{
    auto store = std::make_shared<ks::ws::WsSubscriptionStore>();
    auto server = std::make_shared<ks::ws::WsServer>(nullptr, store, nullptr);
    auto a = std::make_shared<FakeConnection>(1);
    auto b = std::make_shared<FakeConnection>(2);
    server->handleNewConnection(nullptr, a);
    server->handleNewConnection(nullptr, b);
    const auto ids = std::vector<std::string>{server->getOrCreateSession(a)->id(), server->getOrCreateSession(b)->id()};
    const auto text = std::make_shared<const std::string>("frame");
    server->publishSharedToSessions(ids, text);
    // Comparing shared pointers compares addresses, so a copy with the same characters would fail
    // here.
    EXPECT_EQ(a->lastShared(), text);
    EXPECT_EQ(b->lastShared(), text);
    EXPECT_EQ(b->last(), "frame");
}

} // namespace

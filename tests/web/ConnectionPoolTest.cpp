// The pool of open connections: its cap, each peer address's share, and whom it closes to make room.
#include "WebTestSupport.h"
#include "support/Eventually.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;
using webtest::RawClient;

namespace {

const std::string kGet = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHold = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kHalfHeader = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Keeps every WebSocket it is given; sees them close.
class KeepingController : public web::WebSocketController {
public:
    void handleNewConnection(const web::HttpRequestPtr&, const web::WebSocketConnectionPtr& connection) override {
        std::lock_guard lock(mutex_);
        open_.push_back(connection);
        opened_.push_back(connection->id());
    }
    void handleNewMessage(const web::WebSocketConnectionPtr&, std::string&&, web::WebSocketMessageType) override {
        ++messages;
    }
    std::atomic<int> messages{0};
    void handleConnectionClosed(const web::WebSocketConnectionPtr& connection) override {
        std::lock_guard lock(mutex_);
        closed_.push_back(connection->id());
        std::erase(open_, connection); // the loop outlives no connection kept here
    }
    std::vector<std::uint64_t> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::uint64_t> closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    web::WebSocketConnectionPtr connection(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        for (const auto& open : open_)
            if (open->id() == id)
                return open;
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<web::WebSocketConnectionPtr> open_;
    std::vector<std::uint64_t> opened_;
    std::vector<std::uint64_t> closed_;
};

// A server whose "/hold" requests wait for the test to answer them: connections that hold a place for
// good reason (their handler owes the reply), which the pool never closes for room.
class Pool : public ::testing::Test {
protected:
    void start(std::size_t cap, std::size_t perPeer) {
        web::HttpAppOptions options;
        options.maxConnections = cap;
        options.maxConnectionsPerPeer = perPeer;
        server_ = std::make_unique<webtest::TestServer>(options);
        server_->app().registerHandler("/ok", {web::HttpMethod::Get}, [](const auto&, auto&& callback) {
            callback(web::HttpResponse::newResponse(200));
        });
        server_->app().registerHandler("/hold", {web::HttpMethod::Get}, [this](const auto&, auto&& callback) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(callback));
        });
        server_->app().registerWebSocketController("/ws", controller_);
        server_->start();
    }
    void TearDown() override { answerHeld(); }

    std::size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void answerHeld() {
        std::vector<web::ResponseCallback> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& callback : held)
            callback(web::HttpResponse::newResponse(200));
    }
    // Holds `count` requests from `source` in their handlers.
    std::vector<std::unique_ptr<RawClient>> holdRequests(int count, const char* source) {
        std::vector<std::unique_ptr<RawClient>> clients;
        const auto before = heldCount();
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(server_->port(), source));
            clients.back()->send(kHold);
        }
        EXPECT_TRUE(korvtest::eventually([&] { return heldCount() == before + count; }, korvtest::kAtOnce));
        return clients;
    }
    // Opens a WebSocket from `source`; `speak`: it then sends one message, seen by the controller. The
    // client, and the connection's id.
    std::pair<std::unique_ptr<RawClient>, std::uint64_t> openWebSocket(bool speak, const char* source = nullptr) {
        static const std::string frame{char(0x81), char(0x82), 0, 0, 0, 0, 'h', 'i'}; // masked text "hi"
        auto client = std::make_unique<RawClient>(server_->port(), source);
        const auto opened = controller_->opened().size();
        EXPECT_TRUE(client->send(
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        const auto response = client->readResponse(true);
        EXPECT_TRUE(response && response->status == 101);
        EXPECT_TRUE(korvtest::eventually([&] { return controller_->opened().size() == opened + 1; }, korvtest::kAtOnce));
        const auto id = controller_->opened().back();
        if (speak) {
            const int before = controller_->messages.load();
            EXPECT_TRUE(client->send(frame));
            EXPECT_TRUE(korvtest::eventually([&] { return controller_->messages.load() == before + 1; }, korvtest::kAtOnce));
        }
        return {std::move(client), id};
    }
    int statusOf(const std::string& request, const char* source = nullptr) {
        RawClient client(server_->port(), source);
        const auto response = client.send(request) ? client.readResponse(false, korvtest::kAtOnce) : std::nullopt;
        return response ? response->status : 0;
    }

    std::shared_ptr<KeepingController> controller_ = std::make_shared<KeepingController>();
    std::mutex mutex_;
    std::vector<web::ResponseCallback> held_;
    std::unique_ptr<webtest::TestServer> server_;
};

// Beyond the cap, with nothing to close for room, a client is told so (503) instead of being dropped
// silently; a place that frees up is taken again.
TEST_F(Pool, BeyondTheCapAConnectionIsRefusedWith503) {
    start(2, 2);
    auto held = holdRequests(2, nullptr);
    {
        RawClient third(server_->port());
        const auto refused = third.readResponse(false, korvtest::kAtOnce);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->header("connection"), "close");
        EXPECT_TRUE(third.closedWithin(korvtest::kAtOnce));
    }
    answerHeld();
    held.clear();
    // Refused (503) until the server has seen a request answered or a close, then served.
    EXPECT_TRUE(korvtest::eventually([&] { return statusOf(kGet) == 200; }, korvtest::kAtOnce, 20ms));
}

// A pool full of connections that never finish their headers still serves a new request at once: the
// one waiting longest is closed for it, the others stay.
TEST_F(Pool, AFullPoolOfSlowHeadersLetsANewRequestThrough) {
    start(4, 4);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawClient>(server_->port()));
        ASSERT_TRUE(slow.back()->send(kHalfHeader));
    }
    EXPECT_EQ(statusOf(kGet), 200);
    EXPECT_TRUE(slow[0]->closedWithin(korvtest::kAtOnce));
    for (std::size_t i = 1; i < slow.size(); ++i)
        EXPECT_FALSE(slow[i]->closedWithin(1ms)) << "slow header " << i;
}

// One peer address holds at most its share: beyond it, it makes room among its own connections or is
// refused, while another peer is served and keeps its own.
TEST_F(Pool, APeerAddressHoldsAtMostItsShare) {
    start(8, 2);
    auto held = holdRequests(2, "127.0.0.2");
    EXPECT_EQ(statusOf(kGet, "127.0.0.2"), 503) << "a peer at its share with nothing to give up";
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<RawClient>(server_->port(), "127.0.0.3"));
        ASSERT_TRUE(slow.back()->send(kHalfHeader));
    }
    EXPECT_EQ(statusOf(kGet, "127.0.0.3"), 200) << "another peer at its share gives up its own slow header";
    EXPECT_TRUE(slow[0]->closedWithin(korvtest::kAtOnce));
    EXPECT_FALSE(slow[1]->closedWithin(1ms));
    answerHeld();
    for (auto& client : held) {
        const auto response = client->readResponse(false, korvtest::kAtOnce);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200) << "the other peer's held requests were kept";
    }
}

// A pool full of idle WebSockets makes room by dropping one whose client never sent a message before one
// that did, however much older that one is; among those that spoke, the one quiet longest.
TEST_F(Pool, IdleWebSocketsMakeRoom) {
    start(3, 3);
    std::vector<std::unique_ptr<RawClient>> sockets;
    std::vector<std::uint64_t> ids;
    const auto open = [&](bool speak) {
        auto [client, id] = openWebSocket(speak);
        sockets.push_back(std::move(client));
        ids.push_back(id);
    };
    open(true);
    open(true);
    open(false); // the youngest, but it never said anything

    EXPECT_EQ(statusOf(kGet), 200);
    EXPECT_TRUE(sockets[2]->closedWithin(korvtest::kAtOnce)) << "the one that never spoke goes first";
    // Once the server has seen the request's connection end, the pool is filled with WebSockets again.
    ASSERT_TRUE(korvtest::eventually([&] { return server_->app().connectionCount() == 2; }, korvtest::kAtOnce));
    open(true);
    EXPECT_EQ(statusOf(kGet), 200);
    EXPECT_TRUE(sockets[0]->closedWithin(korvtest::kAtOnce)) << "then the one quiet longest";
    EXPECT_TRUE(korvtest::eventually([&] {
        return controller_->closed() == std::vector<std::uint64_t>{ids[2], ids[0]};
    }, korvtest::kAtOnce));
    EXPECT_FALSE(sockets[1]->closedWithin(1ms));
    EXPECT_FALSE(sockets[3]->closedWithin(1ms));
}

// A viewer subscribes once and then only reads its pushes. Room is taken first from the peer holding the
// most connections, however recently they spoke; and among one peer's, a viewer that took a push since
// is active, not the one quiet longest.
TEST_F(Pool, AReadingViewerIsKeptBeforeChattyWebSockets) {
    start(3, 3);
    auto [viewer, viewerId] = openWebSocket(true, "127.0.0.3");
    auto [chatty1, chatty1Id] = openWebSocket(true, "127.0.0.2");
    auto [chatty2, chatty2Id] = openWebSocket(true, "127.0.0.2");
    EXPECT_EQ(statusOf(kGet, "127.0.0.4"), 200);
    EXPECT_TRUE(chatty1->closedWithin(korvtest::kAtOnce)) << "the peer holding the most gives up one";
    EXPECT_FALSE(viewer->closedWithin(1ms)) << "the viewer was closed for room";

    // Then a second socket at the viewer's address, which spoke after the viewer; the viewer takes a
    // push after that.
    ASSERT_TRUE(korvtest::eventually([&] { return server_->app().connectionCount() == 2; }, korvtest::kAtOnce));
    auto [other, otherId] = openWebSocket(true, "127.0.0.3");
    const auto connection = controller_->connection(viewerId);
    ASSERT_TRUE(connection);
    // The server sees a push taken once the client's kernel acknowledges it: at once, not delayed.
    const int quick = 1;
    ASSERT_EQ(::setsockopt(viewer->fd(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick), 0);
    ASSERT_TRUE(connection->send("push"));
    ASSERT_TRUE(viewer->readUntilSeen(std::string{char(0x81), char(4)} + "push", korvtest::kAtOnce));
    EXPECT_EQ(statusOf(kGet, "127.0.0.4"), 200);
    EXPECT_TRUE(other->closedWithin(korvtest::kAtOnce)) << "the one quiet longest at the peer holding two";
    EXPECT_FALSE(viewer->closedWithin(1ms)) << "the viewer that took its push was closed for room";
    EXPECT_FALSE(chatty2->closedWithin(1ms));
}

} // namespace

// WebSocket sessions: an outside client (the npm package ws), and a Beast client in the test for exact
// control over reading.
#include "WebTestSupport.h"

#include "foundation/Asio.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include "support/Peers.h"

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

class RecordingController : public web::WebSocketController {
public:
    void handleNewConnection(const web::HttpRequestPtr& request, const web::WebSocketConnectionPtr& connection) override {
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        paths_.push_back(request->path());
        cv_.notify_all();
        if (onConnect)
            onConnect(connection);
    }
    void handleNewMessage(const web::WebSocketConnectionPtr& connection, std::string&& message,
                          web::WebSocketMessageType type) override {
        if (type == web::WebSocketMessageType::Text)
            connection->send("echo:" + message);
    }
    void handleConnectionClosed(const web::WebSocketConnectionPtr& connection) override {
        std::lock_guard lock(mutex_);
        closed_.push_back(connection->id());
        std::erase(connections_, connection);
        cv_.notify_all();
    }

    web::WebSocketConnectionPtr waitForConnection() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 5s, [this] { return !connections_.empty(); });
        return connections_.empty() ? nullptr : connections_.back();
    }
    bool waitForConnections(std::size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return connections_.size() >= count; });
    }
    std::size_t waitForClosed(std::size_t count) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 5s, [&] { return closed_.size() >= count; });
        return closed_.size();
    }
    std::vector<std::uint64_t> closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::function<void(const web::WebSocketConnectionPtr&)> onConnect;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<web::WebSocketConnectionPtr> connections_;
    std::vector<std::string> paths_;
    std::vector<std::uint64_t> closed_;
};

struct BeastClient {
    std::string lastError;
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    explicit BeastClient(std::uint16_t port, int receiveBuffer = 0) {
        ws.next_layer().open(tcp::v4());
        if (receiveBuffer > 0)
            ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        ws.read_message_max(64 * 1024 * 1024);
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    }
    std::string read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    // Reads until the server closes; returns the close code (0 when the socket just ended).
    int readUntilClose(std::size_t* messages = nullptr) {
        try {
            while (true) {
                read();
                if (messages)
                    ++*messages;
            }
        } catch (const beast::system_error& e) {
            if (e.code() == websocket::error::closed)
                return ws.reason().code;
            lastError = e.code().message();
            return 0;
        }
    }
};

class WebSocketServer : public ::testing::Test {
protected:
    void startWith(web::HttpAppOptions options = {}) {
        server_ = std::make_unique<webtest::TestServer>(options);
        server_->app().registerWebSocketController("/ws", controller_);
        server_->start();
    }
    // A server with this idle limit, and a client with a small receive window: the client's connection.
    web::WebSocketConnectionPtr startWithSmallWindow(std::chrono::milliseconds idle) {
        web::HttpAppOptions options;
        options.wsIdleTimeout = idle;
        startWith(options);
        client_ = std::make_unique<BeastClient>(server_->port(), 4096);
        return controller_->waitForConnection();
    }
    std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
    std::unique_ptr<webtest::TestServer> server_;
    std::unique_ptr<BeastClient> client_;
};

webtest::CommandResult nodeClient(std::uint16_t port, const std::string& messages, const std::string& origin = "",
                                  const std::string& behaviour = "{}") {
    return webtest::runCommand("cd " + webtest::nodeDir() + " && node ws_client.js ws://127.0.0.1:" +
                               std::to_string(port) + "/ws '" + messages + "' '" + origin + "' '" + behaviour +
                               "' 2>&1");
}

// The npm ws client (an independent implementation) is the peer of the close-code tests.
std::string missingNodeWs() {
    if (!std::filesystem::exists(webtest::nodeDir() + "/node_modules/ws"))
        return "npm package ws is not installed (scripts/install-deps)";
    return korvtest::missingProgram({"node"});
}

// Runs the node client on a thread of its own while the test drives the server.
class NodeRun {
public:
    NodeRun(std::uint16_t port, std::string messages, std::string behaviour)
        : thread_([this, port, messages = std::move(messages), behaviour = std::move(behaviour)] {
              result_ = nodeClient(port, messages, "", behaviour);
          }) {}
    ~NodeRun() {
        if (thread_.joinable())
            thread_.join();
    }
    nlohmann::json summary() {
        thread_.join();
        try {
            return nlohmann::json::parse(result_.output);
        } catch (const std::exception&) {
            ADD_FAILURE() << "node client output: " << result_.output;
            return nlohmann::json::object();
        }
    }

private:
    webtest::CommandResult result_;
    std::thread thread_;
};

TEST_F(WebSocketServer, NodeWsClientExchangesMessages) {
    if (!std::filesystem::exists(webtest::nodeDir() + "/node_modules/ws"))
        KORV_NEEDS_PEER("npm package ws is not installed (scripts/install-deps)");
    if (const std::string reason = korvtest::missingProgram({"node"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    startWith();
    const auto run = nodeClient(server_->port(), R"(["hello","{\"op\":\"x\"}","\u00e9t\u00e9"])");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto summary = nlohmann::json::parse(run.output);
    EXPECT_TRUE(summary["opened"].get<bool>());
    EXPECT_EQ(summary["replies"], nlohmann::json({"echo:hello", "echo:{\"op\":\"x\"}", "echo:\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(summary["closeCode"], 1000);
    EXPECT_EQ(controller_->waitForClosed(1), 1u);
    std::this_thread::sleep_for(50ms); // a window in which a second report must not come
    EXPECT_EQ(controller_->closed().size(), 1u); // reported once
}

TEST_F(WebSocketServer, UpgradeIsCheckedForOrigin) {
    if (const std::string reason = missingNodeWs(); !reason.empty()) KORV_NEEDS_PEER(reason);
    startWith();
    const auto allowed = nlohmann::json::parse(nodeClient(server_->port(), "[]", "http://localhost:3000").output);
    EXPECT_TRUE(allowed["opened"].get<bool>());
    const auto refused = nlohmann::json::parse(nodeClient(server_->port(), "[]", "https://evil.example").output);
    EXPECT_FALSE(refused["opened"].get<bool>());
    EXPECT_EQ(refused["error"], "status 403");
}

TEST_F(WebSocketServer, PlainGetOnTheWebSocketPathIsRefused) {
    startWith();
    webtest::RawClient client(server_->port());
    client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.readResponse()->status, 426);
}

TEST_F(WebSocketServer, UpgradeWithTwoHostHeadersIsABadRequest) {
    startWith();
    webtest::RawClient client(server_->port());
    client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nUpgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const auto reply = client.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
}

TEST_F(WebSocketServer, SendsFromEightThreadsArriveWhole) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;
    // The senders are joined however the test ends: a failed assertion closes the client, the connection
    // goes, and every sender stops.
    std::mutex sendersMutex;
    std::vector<std::thread> senders;
    struct JoinAll {
        std::mutex& mutex;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            std::lock_guard lock(mutex);
            for (auto& thread : threads)
                thread.join();
        }
    } joinAll{sendersMutex, senders};
    controller_->onConnect = [&](const web::WebSocketConnectionPtr& connection) {
        std::lock_guard lock(sendersMutex);
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([connection, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    const std::string payload(100 + (i * 37 + t * 11) % 3000, static_cast<char>('a' + t));
                    while (!connection->send(std::to_string(t) + ":" + std::to_string(i) + ":" + payload)) {
                        if (!connection->connected())
                            return;
                        std::this_thread::sleep_for(1ms);
                    }
                }
            });
        }
    };
    web::HttpAppOptions options;
    options.wsMaxQueuedMessages = 100000;
    startWith(options);
    BeastClient client(server_->port());
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        const auto message = client.read();
        const auto first = message.find(':');
        const auto second = message.find(':', first + 1);
        ASSERT_NE(second, std::string::npos);
        const int t = std::stoi(message.substr(0, first));
        const int i = std::stoi(message.substr(first + 1, second - first - 1));
        const auto payload = message.substr(second + 1);
        ASSERT_EQ(i, next[t]++) << "order of thread " << t;
        ASSERT_EQ(payload, std::string(100 + (i * 37 + t * 11) % 3000, static_cast<char>('a' + t)));
    }
    client.ws.close(websocket::close_code::normal);
    server_->stop();  // the senders see the connection gone
}

// Frames queued together leave in one write: each still arrives whole, of its own type and in order
// (lengths on both sides of the 7-, 16- and 64-bit length forms), and a close asked for behind them
// follows the frames that were written, never overtaking or dropping one.
TEST_F(WebSocketServer, FramesQueuedTogetherArriveWholeAndInOrder) {
    struct Frame {
        std::string data;
        bool binary = false;
    };
    std::vector<Frame> burst;
    for (const std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 200000, 3})
        for (const bool binary : {false, true})
            burst.push_back({std::string(size, char('a' + burst.size() % 26)) + std::to_string(burst.size()), binary});
    for (const bool closeBehind : {false, true}) {
        SCOPED_TRACE(closeBehind ? "close behind the burst" : "burst alone");
        controller_ = std::make_shared<RecordingController>();
        controller_->onConnect = [&](const web::WebSocketConnectionPtr& connection) {
            // On the loop thread: every frame is queued before the first write starts.
            for (const auto& frame : burst)
                ASSERT_TRUE(frame.binary ? connection->sendBinary(frame.data) : connection->send(frame.data));
            if (closeBehind)
                connection->close(4000, "done");
        };
        startWith();
        BeastClient client(server_->port());
        std::size_t received = 0;
        try {
            for (; received < burst.size(); ++received) {
                const auto message = client.read();
                ASSERT_EQ(client.ws.got_text(), !burst[received].binary) << received;
                ASSERT_EQ(message, burst[received].data) << received;
            }
        } catch (const beast::system_error& e) {
            ASSERT_TRUE(closeBehind) << e.code().message();
            ASSERT_EQ(e.code(), websocket::error::closed) << e.code().message();
        }
        if (closeBehind) {
            EXPECT_GE(received, 1u) << "the frame being written when the close came leaves ahead of it";
            if (received == burst.size())
                EXPECT_EQ(client.readUntilClose(), 4000);
            else
                EXPECT_EQ(client.ws.reason().code, 4000);
        } else {
            EXPECT_EQ(received, burst.size());
            client.ws.close(websocket::close_code::normal);
        }
        server_->stop();
        server_.reset();
    }
}

// Frames sent inside (nested) send batches wait for the outermost one to end, then leave whole and in order.
TEST_F(WebSocketServer, FramesOfASendBatchLeaveWhenItEnds) {
    startWith();
    BeastClient client(server_->port());
    const auto connection = controller_->waitForConnection();
    ASSERT_TRUE(connection);
    std::thread sender([&] {
        const web::WebSocketSendBatch outer;
        for (int i = 0; i < 3; ++i) {
            const web::WebSocketSendBatch inner;
            EXPECT_TRUE(connection->send("frame " + std::to_string(i)));
        }
        EXPECT_TRUE(connection->sendBinary("last"));
    });
    sender.join();
    auto reading = std::async(std::launch::async, [&] {
        std::vector<std::pair<std::string, bool>> got;
        for (int i = 0; i < 4; ++i) {
            std::string message = client.read();
            got.emplace_back(std::move(message), client.ws.got_text());
        }
        return got;
    });
    // Frames a batch never handed over fail the test instead of hanging it.
    if (reading.wait_for(20s) != std::future_status::ready)
        ::shutdown(client.ws.next_layer().native_handle(), SHUT_RDWR);
    std::vector<std::pair<std::string, bool>> got;
    try {
        got = reading.get();
    } catch (const beast::system_error& e) {
        FAIL() << "the frames did not arrive: " << e.code().message();
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"frame 0", true}, {"frame 1", true}, {"frame 2", true}, {"last", false}}));
    client.ws.close(websocket::close_code::normal);
}

TEST_F(WebSocketServer, ClientThatStopsReadingIsClosedWith1008) {
    if (const std::string reason = missingNodeWs(); !reason.empty()) KORV_NEEDS_PEER(reason);
    web::HttpAppOptions options;
    options.wsMaxQueuedMessages = 32;
    options.wsCloseTimeout = 10s;
    startWith(options);
    // The client reads nothing until the test has seen the overflow (it then reads the close).
    webtest::TempDir dir;
    const std::string reading = (dir.path() / "read-again").string();
    NodeRun client(server_->port(), "[]",
                   nlohmann::json{{"pauseUntilFile", reading}, {"stay", true}, {"timeoutMs", 60000}}.dump());
    struct ReadAgain {  // also when an assertion below ends the test early
        const std::string& file;
        ~ReadAgain() { std::ofstream(file) << "go"; }
    } readAgain{reading};
    const auto connection = controller_->waitForConnection();
    ASSERT_TRUE(connection);
    const std::string big(64 * 1024, 'x');
    int accepted = 0;
    bool overflowed = false;
    for (int i = 0; i < 20000 && !overflowed; ++i) {
        if (connection->send(big))
            ++accepted;
        else
            overflowed = true;
    }
    ASSERT_TRUE(overflowed);
    EXPECT_FALSE(connection->connected());
    EXPECT_FALSE(connection->send("late"));
    std::ofstream(reading) << "go";
    const auto summary = client.summary();
    EXPECT_EQ(summary.value("closeCode", nlohmann::json()), 1008) << summary.dump();
    EXPECT_LE(summary.value("received", 0), accepted);
    EXPECT_EQ(controller_->waitForClosed(1), 1u);
}

// A snapshot pushed again and again to a client that does not read: each new one takes the place of the
// one still waiting, so the connection stays open and the client gets the newest snapshot behind every
// ordinary frame, in order, however many it missed.
TEST_F(WebSocketServer, ALatestFrameTakesThePlaceOfTheOneWaiting) {
    web::HttpAppOptions options;
    options.wsMaxQueuedBytes = 1024 * 1024;
    startWith(options);
    BeastClient client(server_->port(), 4096);
    const auto connection = controller_->waitForConnection();
    ASSERT_TRUE(connection);
    constexpr int kSnapshots = 200; // 50 MiB in all, fifty times the queue's bound
    std::vector<std::string> plainSent;
    for (int i = 0; i < kSnapshots; ++i) {
        auto text = std::make_shared<const std::string>("snap " + std::to_string(i) + " " + std::string(256 * 1024, 'x'));
        ASSERT_TRUE(connection->sendLatest("live", std::move(text))) << i;
        if (i % 20 == 0) {
            plainSent.push_back("plain " + std::to_string(i));
            ASSERT_TRUE(connection->send(plainSent.back())) << i;
        }
    }
    ASSERT_TRUE(connection->send("end"));
    EXPECT_TRUE(connection->connected());
    std::vector<int> snapshots;
    std::vector<std::string> plain;
    for (std::string message = client.read(); message != "end"; message = client.read()) {
        if (message.starts_with("snap "))
            snapshots.push_back(std::stoi(message.substr(5)));
        else
            plain.push_back(message);
    }
    EXPECT_EQ(plain, plainSent);
    ASSERT_FALSE(snapshots.empty());
    EXPECT_EQ(snapshots.back(), kSnapshots - 1);
    EXPECT_TRUE(std::is_sorted(snapshots.begin(), snapshots.end()));
    // Only what the sockets' buffers took before the client stopped reading, and the newest.
    EXPECT_LE(snapshots.size(), std::size_t{kSnapshots / 2});
    client.ws.close(websocket::close_code::normal);
}

// One frame larger than the queue's byte bound is a large reply, not a client falling behind, whether
// nothing waits before it or a small frame does (a first reply right behind its acknowledgement, both
// queued before either is written): it is sent whole and the connection stays.
TEST_F(WebSocketServer, AFrameOverTheQueueBoundIsSentAloneOrBehindASmallOne) {
    web::HttpAppOptions options;
    options.wsMaxQueuedBytes = 64 * 1024;
    startWith(options);
    const std::string large(1024 * 1024, 'L');
    for (const bool behindAck : {false, true}) {
        BeastClient client(server_->port());
        const auto connection = controller_->waitForConnection();
        ASSERT_TRUE(connection);
        {
            web::WebSocketSendBatch batch; // nothing is written before all is queued
            if (behindAck)
                ASSERT_TRUE(connection->send("ack"));
            ASSERT_TRUE(connection->send(large)) << "taken for a client falling behind; behind an ack: " << behindAck;
        }
        if (behindAck)
            EXPECT_EQ(client.read(), "ack");
        EXPECT_EQ(client.read(), large);
        EXPECT_TRUE(connection->connected());
        client.ws.close(websocket::close_code::normal);
        EXPECT_EQ(controller_->waitForClosed(behindAck ? 2 : 1), behindAck ? 2u : 1u);
    }
}

// A client on a slow link reads a frame that takes many idle limits to arrive: the ping waits behind it
// and is not judged before it reached the client, so the client, which answers the ping once it reads
// it, stays open.
TEST_F(WebSocketServer, ASlowReaderThatAnswersPingsStaysOpenBehindALargeFrame) {
    const auto connection = startWithSmallWindow(1s);
    ASSERT_TRUE(connection);
    auto& client = *client_;
    const std::string large(4 * 1024 * 1024, 'S');
    ASSERT_TRUE(connection->send(large));
    ASSERT_TRUE(connection->send("after"));
    // A pause of 20 ms after each 32 KiB: the frame takes over two idle limits, however fast the machine.
    std::string got;
    try {
        std::size_t paced = 0;
        while (got.size() < large.size()) {
            beast::flat_buffer buffer;
            client.ws.read_some(buffer, 64 * 1024); // answers the server's pings it meets
            got += beast::buffers_to_string(buffer.data());
            if (got.size() >= paced + 32 * 1024) {
                paced = got.size();
                std::this_thread::sleep_for(20ms); // the link's pace, not a wait for the server
            }
        }
        EXPECT_EQ(got, large);
        EXPECT_EQ(client.read(), "after");
        EXPECT_TRUE(connection->connected());
    } catch (const beast::system_error& e) {
        FAIL() << "closed while reading: " << e.code().message() << " after " << got.size() << " bytes";
    }
    client.ws.close(websocket::close_code::normal);
}

// A client that takes nothing of a large frame is closed once a whole idle limit passed without any of it
// leaving: a stuck write holds no connection for ever.
TEST_F(WebSocketServer, AClientThatTakesNothingIsClosedAtTheIdleLimit) {
    const auto connection = startWithSmallWindow(400ms);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(std::string(8 * 1024 * 1024, 'N')));
    EXPECT_EQ(controller_->waitForClosed(1), 1u);
}

TEST_F(WebSocketServer, OversizedMessageClosesWith1009) {
    if (const std::string reason = missingNodeWs(); !reason.empty()) KORV_NEEDS_PEER(reason);
    web::HttpAppOptions options;
    options.wsMaxMessageBytes = 1024;
    startWith(options);
    const std::string small(100, 'a');
    const auto run = nodeClient(server_->port(), "[\"" + small + "\",\"" + std::string(2000, 'b') + "\"]", "",
                                R"({"stay":true})");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto summary = nlohmann::json::parse(run.output);
    EXPECT_EQ(summary["replies"], nlohmann::json({"echo:" + small})) << run.output;
    EXPECT_EQ(summary["closeCode"], 1009) << run.output;
}

TEST_F(WebSocketServer, QuitClosesSessionsWithGoingAway) {
    if (const std::string reason = missingNodeWs(); !reason.empty()) KORV_NEEDS_PEER(reason);
    startWith();
    NodeRun first(server_->port(), "[]", R"({"stay":true})");
    NodeRun second(server_->port(), "[]", R"({"stay":true})");
    ASSERT_TRUE(controller_->waitForConnections(2));
    std::thread quitter([this] { server_->loop().quit(); });
    EXPECT_EQ(first.summary().value("closeCode", nlohmann::json()), 1001);
    EXPECT_EQ(second.summary().value("closeCode", nlohmann::json()), 1001);
    quitter.join();
    server_->stop(); // returns once the loop has stopped
    EXPECT_EQ(controller_->closed().size(), 2u);
}

// Bytes the client sends right behind its upgrade request (its first frame, in the same segment) reach
// the WebSocket session.
TEST_F(WebSocketServer, AFrameSentWithTheUpgradeRequestIsRead) {
    startWith();
    webtest::RawClient client(server_->port());
    const std::string payload = "hi";
    const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame{char(0x81), char(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(char(payload[i] ^ mask[i % 4]));
    ASSERT_TRUE(client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
                            frame));
    const auto response = client.readResponse(true);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 101);
    const std::string expected = std::string{char(0x81), char(7)} + "echo:hi";
    EXPECT_TRUE(client.readUntilSeen(expected)) << "the early frame was answered";
}

// The server pings a WebSocket from which nothing arrived for half its idle limit; a client that answers
// stays open across many limits, one that stops answering is closed at the limit.
TEST_F(WebSocketServer, AWebSocketThatAnswersNoPingIsClosed) {
    constexpr auto kIdle = 4s;  // an answer has 2 s: a loaded machine's pause does not decide it
    web::HttpAppOptions options;
    options.wsIdleTimeout = kIdle;
    startWith(options);
    webtest::RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    const auto response = client.readResponse(true);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 101);
    const std::string ping{char(0x89), char(0)};
    // A masked pong with no payload.
    const std::string pong{char(0x8A), char(0x80), char(1), char(2), char(3), char(4)};
    // Three pings answered: one and a half idle limits, each time the server waited for the answer.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.readUntilSeen(ping, korvtest::endsByDeadline(kIdle))) << "ping " << i;
        ASSERT_TRUE(client.readUntilClosed(0ms).size() >= ping.size()); // take what was read
        ASSERT_TRUE(client.send(pong));
    }
    EXPECT_TRUE(controller_->closed().empty()) << "closed although it answered every ping";
    ASSERT_TRUE(client.readUntilSeen(ping, korvtest::endsByDeadline(kIdle)));
    EXPECT_TRUE(client.closedWithin(korvtest::endsByDeadline(kIdle))) << "kept open without an answer";
    EXPECT_EQ(controller_->waitForClosed(1), 1u);
}

} // namespace

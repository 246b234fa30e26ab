// The endpoint against an outside peer: a web::HttpApp on port 0 with WsServer on "/ws", fake handlers,
// a fake network controller and live provider, and the npm `ws` client (tests/web/node/ws_script.js).
#include "WsTestSupport.h"

#include "foundation/CapturedLog.h"
#include "support/Eventually.h"
#include "web/WebTestSupport.h"
#include "ws/NetworkLivePublisher.h"
#include "ws/ServerStatusPublisher.h"
#include "ws/WsPayloadLogger.h"
#include "ws/WsRouter.h"
#include "ws/WsServer.h"
#include "ws/WsSubscriptionStore.h"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace wstest;

namespace {

// run() starts the node client as a separate process, which works through a list of steps against
// the server and returns what each of its clients received. The store, router and WsServer are
// made once per test, while the HTTP server in front of them can be replaced, so publishers built
// on *store and *broadcaster stay valid across restartWith().
class WsServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing peer is a failure with its reason, never a silent skip.
        ASSERT_TRUE(std::filesystem::exists(webtest::nodeDir() + "/node_modules/ws"))
            << "the npm ws peer is missing: run scripts/install-deps";
        ASSERT_EQ(webtest::runCommand("node --version >/dev/null 2>&1").exitCode, 0) << "node is not installed";
        store = std::make_shared<ks::ws::WsSubscriptionStore>();
        payloadLogger = std::make_shared<ks::ws::WsPayloadLogger>();
        router = std::make_shared<ks::ws::WsRouter>(network, nullptr, serverHandler, [this] { return runtimeActive.load(); });
        wsServer = std::make_shared<ks::ws::WsServer>(router, store, payloadLogger);
        broadcaster = std::make_shared<ks::ws::LoggingWsBroadcaster>(wsServer, payloadLogger);
        restartWith({});
    }
    // The server again, on a new port, with these limits.
    void restartWith(web::HttpAppOptions options)
    {
        // Null on the first call, which comes from SetUp.
        if (server)
            server->stop();
        server = std::make_unique<webtest::TestServer>(options);
        // The route is registered before the server starts to accept connections. The same
        // WsServer is attached to the new app, so its sessions and subscriptions are shared with
        // publishers as before.
        wsServer->initPathRouting(server->app());
        server->start();
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp has failed, and then there may be no
        // server to stop.
        if (server)
            server->stop();
    }

    // Runs the peer's steps; the summary's clients.
    json run(const json& steps)
    {
        std::string arg = steps.dump();
        std::string quoted;
        // The steps travel inside single quotes on a shell command line. A quote in the text ends
        // the quoted part, adds an escaped quote and opens a new part, so it's becomes it'\''s.
        for (char c : arg)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        const auto result = webtest::runCommand("cd " + webtest::nodeDir() + " && node ws_script.js ws://127.0.0.1:" +
                                                std::to_string(server->port()) + "/ws '" + quoted + "'");
        // If node prints something other than the summary, parse throws and the test fails at this
        // point.
        const auto summary = json::parse(result.output);
        EXPECT_TRUE(summary["error"].is_null()) << result.output;
        return summary["clients"];
    }

    static json messages(const json& client)
    {
        json out = json::array();
        // The summary holds each received frame as a string, so the frame has to be parsed a
        // second time to get at its members.
        for (const auto& m : client["messages"])
            out.push_back(json::parse(m.get<std::string>()));
        return out;
    }

    static std::string request(const std::string& id, const std::string& op, const std::string& type = "request")
    {
        return json{{"id", id}, {"op", op}, {"type", type}}.dump();
    }

    std::atomic<bool> runtimeActive{true};
    std::shared_ptr<FakeHandler> network = std::make_shared<FakeHandler>("network");
    std::shared_ptr<FakeHandler> serverHandler = std::make_shared<FakeHandler>("server");
    std::shared_ptr<ks::ws::WsSubscriptionStore> store;
    std::shared_ptr<ks::ws::WsPayloadLogger> payloadLogger;
    std::shared_ptr<ks::ws::WsRouter> router;
    std::shared_ptr<ks::ws::WsServer> wsServer;
    std::shared_ptr<ks::ws::LoggingWsBroadcaster> broadcaster;
    std::unique_ptr<webtest::TestServer> server;
};

// The ids come in the order in which the lines were logged, which for "WebSocket connected" is the
// order of connecting.
std::vector<std::string> sessionIdsOf(const CapturedLog& log, const std::string& message)
{
    std::vector<std::string> ids;
    for (const auto& line : log.lines()) {
        const auto j = json::parse(line);
        if (j.value("message", "") == message)
            ids.push_back(j["session_id"]);
    }
    return ids;
}

TEST_F(WsServerTest, SessionIdsAndTeardown)
{
    CapturedLog log(NXLogging::LogLevel::info);
    // Client 0 awaits the answer to its subscription before closing. Without that the close could
    // come before the subscription exists, and the teardown would have nothing to clear. Client 2
    // opens after client 0 has gone, to show that a freed id is not handed out again.
    run(json::array({{{"c", 0}, {"open", true}},
                     {{"c", 1}, {"open", true}},
                     {{"c", 0}, {"send", request("s", "server/status", "subscribe")}},
                     {{"c", 0}, {"await", 1}},
                     {{"c", 0}, {"close", true}},
                     {{"c", 2}, {"open", true}},
                     {{"c", 1}, {"close", true}},
                     {{"c", 2}, {"close", true}}}));
    const auto connected = sessionIdsOf(log, "WebSocket connected");
    ASSERT_EQ(connected.size(), 3u);
    // substr(3) drops the "ws-" prefix. The first number is read from the log rather than assumed,
    // and only the steps of one from there are checked.
    const auto first = std::stoull(connected[0].substr(3));
    EXPECT_EQ(connected[1], "ws-" + std::to_string(first + 1));
    EXPECT_EQ(connected[2], "ws-" + std::to_string(first + 2)); // a reconnect gets a new id
    // The client process can exit before the server has handled the last close, so this waits. The
    // checks below rely on all teardowns being done.
    EXPECT_TRUE(korvtest::eventually([&] { return wsServer->sessionCount() == 0; }));
    EXPECT_EQ(sessionIdsOf(log, "WebSocket disconnected").size(), 3u);
    // Client 0 never unsubscribed, so only the teardown of its session can have emptied the list.
    EXPECT_TRUE(store->snapshotSubscribers("server/status").empty());
    // The network handler hears of each closed session, although none of the clients sent it a
    // request.
    EXPECT_EQ(network->closed().size(), 3u);
}

TEST_F(WsServerTest, BadFramesAndFailingHandler)
{
    CapturedLog log;
    const std::vector<std::string> bad = {"[1]", "\"text\"", "{}", R"({"op":"server/config","type":5})",
                                          R"({"op":"server/config","type":"request",})",
                                          R"({"op":"server/config",/*x*/"type":"request"})",
                                          // An id the reply could not carry back: no envelope, not a reply with id "".
                                          R"({"id":{"k":1},"op":"server/config","type":"request"})",
                                          R"({"id":7,"op":"server/config","type":"request"})",
                                          request("a", "server/config") + request("b", "server/config")};
    json steps = json::array({{{"c", 0}, {"open", true}}});
    int expected = 0;
    // Each text is sent only after the reply to the one before has come in. The awaited number is
    // a running total, so reply i belongs to text i.
    for (const auto& text : bad) {
        steps.push_back({{"c", 0}, {"send", text}});
        steps.push_back({{"c", 0}, {"await", ++expected}});
    }
    // Exactly 1 << 20 bytes still fit the message limit, so the text reaches the envelope parser
    // and has to be refused by an error reply, not by closing the connection.
    steps.push_back({{"c", 0}, {"send", "["}, {"repeat", 1 << 20}}); // 1 MiB of nested arrays
    steps.push_back({{"c", 0}, {"await", ++expected}});
    steps.push_back({{"c", 0}, {"send", request("r-throw", "server/throw")}});
    steps.push_back({{"c", 0}, {"await", ++expected}});
    steps.push_back({{"c", 0}, {"send", request("r-ok", "server/config")}});
    steps.push_back({{"c", 0}, {"await", ++expected}});
    steps.push_back({{"c", 0}, {"close", true}});
    const auto client = run(steps)[0];
    const auto replies = messages(client);
    // Fatal, because the checks below index into replies. Nine bad texts, the nested arrays, the
    // throwing request and the good one make 12.
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(expected)) << client.dump();
    // The bound is inclusive so that the reply to the nested arrays, which follows the nine bad
    // texts at index 9, is checked as well.
    for (std::size_t i = 0; i <= bad.size(); ++i) {
        EXPECT_EQ(replies[i], json::parse(R"({"id":"","op":"","payload":{"code":"BAD_ENVELOPE","message":"Invalid WS envelope"},"type":"error"})"))
            << i;
    }
    // Index 10, the reply to the request whose handler throws. It keeps the request's id, unlike
    // the replies to bad envelopes.
    const auto& failed = replies[bad.size() + 1];
    EXPECT_EQ(failed["id"], "r-throw");
    EXPECT_EQ(failed["payload"]["code"], "INTERNAL_ERROR");
    EXPECT_EQ(failed["payload"]["message"], "KorvSet could not complete this request. Please try again.");
    // The handler's own message stays out of the reply. The loop below checks that it does appear
    // in the log, together with the line saying that the request failed.
    EXPECT_EQ(client["messages"][bad.size() + 1].get<std::string>().find("detail 42"), std::string::npos);
    EXPECT_EQ(replies.back()["payload"]["handler"], "server"); // still usable
    bool logged = false;
    for (const auto& line : log.lines())
        logged = logged || (line.find("WS request failed") != std::string::npos && line.find("handler detail 42") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST_F(WsServerTest, FramesTheServerCannotTakeCloseTheConnection)
{
    struct Case {
        const char* what;
        json step;
        int closeCode;
    };
    // The first case is one byte more than the size the test above gets an answer for. The codes
    // are the protocol's own: 1009 for a message too big, 1003 for a kind of data that is not
    // accepted.
    const Case cases[] = {
        {"over the message limit", {{"c", 0}, {"send", "x"}, {"repeat", (1 << 20) + 1}}, 1009},
        // The API speaks JSON text only: a binary frame is unsupported data, never silently dropped.
        {"binary", {{"c", 0}, {"binary", request("bin", "server/config")}}, 1003},
    };
    for (const auto& c : cases) {
        // No message is expected. The await gives the server's close time to reach the client, so
        // that the summary has its code.
        const auto client = run(json::array({{{"c", 0}, {"open", true}}, c.step, {{"c", 0}, {"await", 1}, {"ms", 5000}}}))[0];
        EXPECT_EQ(client["closeCode"], c.closeCode) << c.what << ": " << client.dump();
        EXPECT_TRUE(client["messages"].empty()) << c.what;
        // The server goes on serving.
        const auto next = run(json::array({{{"c", 0}, {"open", true}},
                                           {{"c", 0}, {"send", request("1", "server/config")}},
                                           {{"c", 0}, {"await", 1}}}))[0];
        EXPECT_EQ(next["messages"].size(), 1u) << c.what;
    }
}

TEST_F(WsServerTest, StatusPushes)
{
    FakeNetworkController controller;
    ks::ws::ServerStatusPublisher publisher(controller, *store, *broadcaster, {20});
    // The status changes inside a request handler, so the change has its fixed place among the
    // client's steps and cannot come before both have subscribed.
    serverHandler->setOnRequest([&](const ks::ws::WsEnvelope& e) {
        if (e.op == "server/go-running")
            controller.status = ServerStatusType::RUNNING;
    });
    publisher.start();
    // Client 0 first gets the answer to its subscription and STARTING, 2 messages. During the
    // sleep an unchanged status must not be pushed again. When client 1 subscribes, it also gets 2
    // messages, and the changed subscriber list brings client 0 a second STARTING, its third. The
    // request then gives client 1 a reply and RUNNING, 4 in all, and client 0 RUNNING as its
    // fourth.
    const auto clients = run(json::array({{{"c", 0}, {"open", true}},
                                          {{"c", 0}, {"send", request("s0", "server/status", "subscribe")}},
                                          {{"c", 0}, {"await", 2}},
                                          {{"sleep", 200}},
                                          {{"c", 1}, {"open", true}},
                                          {{"c", 1}, {"send", request("s1", "server/status", "subscribe")}},
                                          {{"c", 1}, {"await", 2}},
                                          {{"c", 0}, {"await", 3}},
                                          {{"c", 1}, {"send", request("g", "server/go-running")}},
                                          {{"c", 1}, {"await", 4}},
                                          {{"c", 0}, {"await", 4}},
                                          {{"sleep", 200}},
                                          {{"c", 0}, {"close", true}},
                                          {{"c", 1}, {"close", true}}}));
    // The publisher refers to the controller declared in this test, so it is stopped before that
    // goes out of scope.
    publisher.stop();
    // The answer to the subscription has the same op, so only messages whose payload has a status
    // are collected.
    auto statuses = [](const json& client) {
        std::vector<std::string> out;
        for (const auto& m : messages(client))
            if (m["op"] == "server/status" && m["payload"].contains("status"))
                out.push_back(m["payload"]["status"]);
        return out;
    };
    EXPECT_EQ(statuses(clients[0]), (std::vector<std::string>{"STARTING", "STARTING", "RUNNING"}));
    // Client 0 leaving first changes the subscriber list: client 1 may get RUNNING once more before it closes.
    auto second = statuses(clients[1]);
    // Only a repeated RUNNING at the end is forgiven. Any other extra status still fails the
    // comparison.
    if (second.size() == 3u && second[2] == "RUNNING")
        second.pop_back();
    EXPECT_EQ(second, (std::vector<std::string>{"STARTING", "RUNNING"}));
}

TEST_F(WsServerTest, LiveAndNotificationPushes)
{
    FakeLiveProvider provider(4);
    ks::ws::NetworkLivePublisher live(provider, *store, *broadcaster, {20, 30000, 500}, [this] { return runtimeActive.load(); });
    ks::ws::NotificationPublisher notifications(*store, *broadcaster);
    // The notification is set off by a request from the client itself, sent after its subscription
    // was answered, so it cannot be published before there is a subscriber.
    network->setOnRequest([&](const ks::ws::WsEnvelope& e) {
        if (e.op == "network/notify")
            notifications.publishInfo("Rig reset");
    });
    live.start();
    // Five messages are the two answers to the subscriptions and at least three live pushes, which
    // is where the lower bound of 3 below comes from. The second await leaves time for the
    // notification to arrive among further live pushes.
    const auto client = run(json::array({{{"c", 0}, {"open", true}},
                                         {{"c", 0}, {"send", request("n", "notifications/live", "subscribe")}},
                                         {{"c", 0}, {"send", request("l", "network/live", "subscribe")}},
                                         {{"c", 0}, {"await", 5}},
                                         {{"c", 0}, {"send", request("x", "network/notify")}},
                                         {{"c", 0}, {"await", 20}, {"ms", 3000}},
                                         {{"c", 0}, {"close", true}}}))[0];
    live.stop();
    int livePushes = 0, notes = 0;
    for (const auto& m : messages(client)) {
        // Pushes carry an empty id. The answer to the subscription has the id "l" and is not
        // counted.
        if (m["op"] == "network/live" && m["type"] == "response" && m["id"] == "") {
            ++livePushes;
            EXPECT_EQ(m["payload"]["data"]["devices"].size(), 4u);
        }
        if (m["op"] == "notifications/live" && m["type"] == "event") {
            ++notes;
            EXPECT_EQ(m["payload"], (json{{"message", "Rig reset"}}));
        }
    }
    // How many live pushes fit in depends on timing, so only a minimum is checked. The
    // notification was published once and must arrive exactly once.
    EXPECT_GE(livePushes, 3);
    EXPECT_EQ(notes, 1);
    // After the disconnect the old session is gone: nothing to send to.
    EXPECT_TRUE(korvtest::eventually([&] { return wsServer->sessionCount() == 0; }));
    EXPECT_TRUE(store->snapshotSubscribers("notifications/live").empty());
    // With nobody subscribed, publishing has to do nothing and must not throw.
    EXPECT_NO_THROW(notifications.publishInfo("Rig reset"));
}

// A subscriber that stops reading while megabyte pushes go on is neither closed nor sent a backlog: each
// push takes the place of the one still waiting, and once it reads again the newest arrives.
TEST_F(WsServerTest, ASubscriberThatDoesNotReadGetsTheNewestPushAndStays)
{
    namespace websocket = boost::beast::websocket;
    // What is tested is the snapshots taking each other's place, not the idle limit: the subscriber reads
    // nothing for as long as the pushes take to build, however slow the machine, so the idle limit is off.
    web::HttpAppOptions options;
    options.wsIdleTimeout = std::chrono::milliseconds(0);
    restartWith(options);
    FakeLiveProvider provider(2000);
    // The publisher is never started. The test calls publishSnapshot() itself, so the number of
    // pushes is exactly the number of calls.
    ks::ws::NetworkLivePublisher live(provider, *store, *broadcaster, {20, 30000, 500}, [] { return true; });
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> client(io);
    client.next_layer().open(boost::asio::ip::tcp::v4());
    // Set between open and connect, so it holds from the start of the connection. With little room
    // on the receiving side, unread data soon backs up to the server, and later pushes have to
    // wait there.
    client.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
    client.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
    // Far above the size of one push, so the client's own limit on messages plays no part.
    client.read_message_max(64 * 1024 * 1024);
    client.handshake("127.0.0.1:" + std::to_string(server->port()), "/ws");
    client.write(boost::asio::buffer(request("l", "network/live", "subscribe")));
    // write() returns once the request is handed over, not once it is handled. A push made before
    // the subscription is stored would find no subscriber.
    ASSERT_TRUE(korvtest::eventually([&] { return store->snapshotSubscribers("network/live").size() == 1u; }));
    constexpr int kPushes = 20; // about 1.5 MB each: several times what the sockets' buffers take
    for (int i = 0; i < kPushes; ++i)
        live.publishSnapshot();
    // The last snapshot has 3 devices instead of 2000, so the reading loop can recognise the
    // newest push by its size.
    provider.replace(3);
    live.publishSnapshot();
    // After 21 pushes that the client has not read, its session must still be there.
    EXPECT_EQ(wsServer->sessionCount(), 1u);
    int pushes = 0;
    std::size_t devices = 0;
    // Reads until the newest push has arrived. Had the server closed the connection instead,
    // read() would throw and the test would fail.
    while (devices != 3u) {
        // A new buffer for each message, because read() appends to what the buffer already holds.
        boost::beast::flat_buffer buffer;
        client.read(buffer);
        const json message = json::parse(boost::beast::buffers_to_string(buffer.data()));
        if (message["op"] == "network/live" && message["id"] == "") {
            ++pushes;
            devices = message["payload"]["data"]["devices"].size();
        }
    }
    // Fewer than 10 of the 21 pushes may arrive. A server that queued them all would deliver every
    // one and fail here, while the few already on their way when the buffers filled are allowed.
    EXPECT_LT(pushes, kPushes / 2);
    client.close(websocket::close_code::normal);
}

} // namespace

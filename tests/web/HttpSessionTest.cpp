// One HTTP connection's body: the minimum-rate windows that end slow bodies, and the body budgets, which
// count bytes as they arrive and keep headroom for small bodies.
#include "WebTestSupport.h"
#include "support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using webtest::RawClient;

namespace {

std::string post(const std::string& path, std::uint64_t length, const std::string& body = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + body;
}

TEST(HttpSessionBodies, StalledBodiesAreDropped) {
    constexpr auto kWindow = 300ms;
    web::HttpAppOptions options;
    options.bodyRateWindow = kWindow;
    webtest::TestServer server(options);
    std::promise<std::string> finished;
    server.app().registerStreamHandler("/stream", {web::HttpMethod::Post}, [&](const auto&, web::RequestStreamPtr stream, auto&& callback) {
        stream->setStreamReader(web::RequestStreamReader::newReader(
            [](std::string_view) {},
            [&finished, callback = std::move(callback)](std::optional<std::string> error) {
                finished.set_value(error.value_or("none"));
                callback(web::HttpResponse::newResponse(400));
            }));
    });
    server.app().registerHandler("/whole", {web::HttpMethod::Post}, [](const auto&, auto&& callback) {
        callback(web::HttpResponse::newResponse(200));
    });
    server.start();

    RawClient streaming(server.port());
    streaming.send(post("/stream", 100, "0123456789"));
    auto error = finished.get_future();
    ASSERT_EQ(error.wait_for(korvtest::endsByDeadline(kWindow)), std::future_status::ready);
    EXPECT_THAT(error.get(), ::testing::HasSubstr("connection closed"));
    EXPECT_TRUE(streaming.closedWithin(korvtest::kAtOnce));

    RawClient whole(server.port());
    whole.send(post("/whole", 100, "0123456789"));
    EXPECT_TRUE(whole.closedWithin(korvtest::endsByDeadline(kWindow)));
}

// A client sending a byte now and then is closed at the end of the first window in which it brought less
// than the minimum rate's bytes, however often it sends; one above the minimum rate is read over many
// windows and served. The trickle's window is twenty trickle steps long, so that a loaded machine that
// holds the client back for a moment does not decide it.
TEST(HttpSessionBodies, ABodyBelowTheMinimumRateIsClosedAtTheEndOfItsWindow) {
    constexpr auto kWindow = 3s;
    web::HttpAppOptions options;
    options.bodyRateWindow = kWindow;
    options.minBodyBytesPerSecond = 100;  // 300 bytes a window
    webtest::TestServer server(options);
    std::atomic<int> handled{0};
    server.app().registerHandler("/whole", {web::HttpMethod::Post}, [&](const auto&, auto&& callback) {
        ++handled;
        callback(web::HttpResponse::newResponse(200));
    });
    server.start();

    RawClient client(server.port());
    ASSERT_TRUE(client.send(post("/whole", 1000)));
    const korvtest::Stopwatch watch;
    bool closed = false;
    // One byte every 150 ms: about 20 bytes a window.
    while (!closed && watch.elapsed() < korvtest::endsByDeadline(kWindow)) {
        if (!client.send("x"))
            break;
        closed = client.closedWithin(150ms);
    }
    const auto elapsed = watch.elapsed();
    EXPECT_TRUE(closed || client.closedWithin(korvtest::kAtOnce));
    EXPECT_LT(elapsed, korvtest::endsByDeadline(kWindow)) << "closed at the window's end, not kept open by the trickle";
    // The window starts when the server has the header, a moment after the stopwatch.
    EXPECT_GE(elapsed, kWindow - 100ms) << "closed before the window's end";
    EXPECT_EQ(handled.load(), 0);

}

TEST(HttpSessionBodies, ABodyAboveTheMinimumRateIsReadOverManyWindows) {
    constexpr auto kWindow = 2s;  // only a pause of the whole window would end it
    web::HttpAppOptions options;
    options.bodyRateWindow = kWindow;
    options.minBodyBytesPerSecond = 10;
    webtest::TestServer server(options);
    server.app().registerHandler("/whole", {web::HttpMethod::Post}, [&](const web::HttpRequestPtr& request, auto&& callback) {
        callback(web::HttpResponse::newTextResponse(std::to_string(request->body().size())));
    });
    server.start();
    // 500 bytes every 50 ms (a thousand times the minimum) for about three windows.
    RawClient client(server.port());
    constexpr std::size_t kLength = 60000;
    ASSERT_TRUE(client.send(post("/whole", kLength)));
    bool early = false;
    for (std::size_t sent = 0; sent < kLength && !early; sent += 500) {
        ASSERT_TRUE(client.send(std::string(500, 'y')));
        early = sent + 500 < kLength && client.closedWithin(50ms);
    }
    ASSERT_FALSE(early) << "a body above the minimum rate was closed";
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::to_string(kLength));
}

// A server with small budgets: 4 MiB of bodies in memory, 8 MiB in all, 1 MiB of headroom for bodies of
// at most 1 MiB; windows long enough that held bodies stay for the test.
class BodyBudgets : public ::testing::Test {
protected:
    static constexpr std::uint64_t kMiB = 1024 * 1024;

    void SetUp() override {
        web::HttpAppOptions options;
        options.maxBodyBytesInFlight = 8 * kMiB;
        options.maxMemoryBodyBytesInFlight = 4 * kMiB;
        options.bodyBudgetHeadroomBytes = kMiB;
        options.smallBodyBytes = kMiB;
        options.bodyRateWindow = 60s;
        server_ = std::make_unique<webtest::TestServer>(options);
        auto& app = server_->app();
        app.setCustomErrorHandler([](int status, const web::HttpRequestPtr&, const web::ErrorDetail& detail) {
            return web::HttpResponse::newTextResponse(detail.cause, status);
        });
        app.registerHandler("/whole", {web::HttpMethod::Post}, [](const web::HttpRequestPtr& request, auto&& callback) {
            callback(web::HttpResponse::newTextResponse(std::to_string(request->body().size())));
        }, web::RouteOptions{8 * kMiB});
        // Spooled uploads: an unknown id is refused before the body is read.
        app.registerStreamHandler("/upload/{id}", {web::HttpMethod::Post},
                                  [this](const web::HttpRequestPtr& request, web::RequestStreamPtr stream, web::ResponseCallback&& callback) {
            if (request->pathParameter("id") == "unknown") {
                callback(web::HttpResponse::newResponse(404));
                return;
            }
            ++uploadsRead_;
            auto size = std::make_shared<std::uint64_t>(0);
            stream->setStreamReader(web::RequestStreamReader::newReader(
                [size](std::string_view chunk) { *size += chunk.size(); },
                [size, callback = std::move(callback)](std::optional<std::string> error) {
                    callback(error ? web::HttpResponse::newTextResponse(*error, 400)
                                   : web::HttpResponse::newTextResponse(std::to_string(*size), 201));
                }));
        }, web::RouteOptions{16 * kMiB});
        server_->start();
    }

    std::optional<RawClient::Response> send(const std::string& path, std::uint64_t length) {
        RawClient client(server_->port());
        client.send(post(path, length, std::string(length, 'b')));
        return client.readResponse();
    }
    // The header only, asking to be told to send the body: 100 when it would be read, else the refusal.
    std::optional<RawClient::Response> ask(const std::string& path, std::uint64_t length) {
        RawClient client(server_->port());
        client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(length) + "\r\n\r\n");
        return client.readResponse();
    }

    std::atomic<int> uploadsRead_{0};
    std::unique_ptr<webtest::TestServer> server_;
};

// Slow bodies that declare much and send little hold only what they sent: eight declaring twice the
// memory budget (and a spooled upload declaring nearly all the rest) leave a JSON POST, a large body and
// an upload of several MiB served at once.
TEST_F(BodyBudgets, SlowBodiesHoldOnlyTheBytesTheySent) {
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<RawClient>(server_->port()));
        ASSERT_TRUE(slow.back()->send(post("/whole", kMiB, "{")));
    }
    slow.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(slow.back()->send(post("/upload/dev-1", 7 * kMiB, "x")));
    ASSERT_TRUE(korvtest::eventually([&] { return uploadsRead_.load() == 1; }, korvtest::kAtOnce));

    const auto json = send("/whole", 10 * 1024);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->status, 200) << json->body;
    const auto large = send("/whole", 2 * kMiB);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200) << large->body;
    const auto upload = send("/upload/dev-2", 6 * kMiB);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 201) << upload->body;
    EXPECT_EQ(upload->body, std::to_string(6 * kMiB));
}

// Large bodies cannot take the headroom: one declared past what they may take is refused before it is
// read, a chunked one growing past it when it does, and a small body beside them is still served.
TEST_F(BodyBudgets, LargeBodiesLeaveTheHeadroomToSmallOnes) {
    RawClient held(server_->port());
    held.send(post("/whole", 2 * kMiB, std::string(2 * kMiB - 1024, 'h')));
    // Once the held bytes are counted, 1.5 MiB more are refused: past the 3 MiB that large bodies may take.
    EXPECT_TRUE(korvtest::eventually([&] {
        const auto response = ask("/whole", kMiB + kMiB / 2);
        return response && response->status == 503 && response->body == web::kMemoryBodyBudgetCause;
    }, korvtest::kAtOnce));

    RawClient chunked(server_->port());
    std::string body = "POST /whole HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(64 * 1024, 'c');
    for (int i = 0; i < 24; ++i)  // 1.5 MiB
        body += "10000\r\n" + chunk + "\r\n";
    chunked.send(body);
    const auto refused = chunked.readResponse();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, web::kMemoryBodyBudgetCause);

    const auto small = send("/whole", kMiB - 1024);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200) << small->body;
}

// The stream handler's own refusal comes before any budget: parallel uploads to an unknown id, each
// declaring most of the budget, are all answered 404; a declared body that does not fit what is free is
// still refused before it is read.
TEST_F(BodyBudgets, AHandlersRefusalComesBeforeTheBudget) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(server_->port()));
        ASSERT_TRUE(clients.back()->send(post("/upload/unknown", 6 * kMiB)));
    }
    for (auto& client : clients) {
        const auto response = client->readResponse();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 404);
    }
    RawClient over(server_->port());
    ASSERT_TRUE(over.send(post("/upload/dev-1", 9 * kMiB)));
    const auto response = over.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->body, web::kBodyBudgetCause);
}

} // namespace

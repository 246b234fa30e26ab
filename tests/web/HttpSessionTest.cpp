// One HTTP connection's body: the minimum-rate windows that end slow bodies, and the body budgets, which
// count bytes as they arrive and keep headroom for small bodies.
#include "WebTestSupport.h"
#include "support/Eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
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

// One peer address on many connections cannot fill the budgets: beyond its share of the body budget its
// next body is refused while another peer's is read, and its small bodies take at most its share of the
// headroom while large bodies hold the rest.
TEST(HttpSessionBodies, APeerHoldsAtMostItsShareOfEachBudget) {
    constexpr std::uint64_t kKiB = 1024;
    std::mutex mutex;
    std::vector<web::ResponseCallback> kept; // bodies read whole and held: their handler has not answered
    web::HttpAppOptions options;
    options.maxBodyBytesInFlight = 2048 * kKiB;
    options.bodyBudgetHeadroomBytes = 1024 * kKiB; // large bodies may take 1 MiB
    options.smallBodyBytes = 200 * kKiB;
    options.maxBodyBytesPerPeer = 1100 * kKiB;
    options.headroomBytesPerPeer = 256 * kKiB;
    webtest::TestServer server(options);
    server.app().registerHandler("/keep", {web::HttpMethod::Post}, [&](const auto&, auto&& callback) {
        std::lock_guard lock(mutex);
        kept.push_back(std::move(callback));
    }, web::RouteOptions{4096 * kKiB});
    server.start();
    // The status a body of `length` from `source` would get: 100 when it would be read, else the refusal.
    const auto ask = [&](const char* source, std::uint64_t length) {
        RawClient client(server.port(), source);
        client.send("POST /keep HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                    std::to_string(length) + "\r\n\r\n");
        const auto response = client.readResponse();
        return response ? response->status : 0;
    };
    std::vector<std::unique_ptr<RawClient>> held;
    const auto hold = [&](const char* source, std::uint64_t length) {
        held.push_back(std::make_unique<RawClient>(server.port(), source));
        ASSERT_TRUE(held.back()->send(post("/keep", length, std::string(length, 'h'))));
    };

    hold("127.0.0.2", 1000 * kKiB);
    // One byte more than the peer's share is left once its body is held whole.
    EXPECT_TRUE(korvtest::eventually([&] { return ask("127.0.0.2", 100 * kKiB + 1) == 503; }, korvtest::kAtOnce))
        << "a peer took more than its share of the body budget";
    EXPECT_EQ(ask("127.0.0.3", 200 * kKiB), 100) << "another peer's body was refused";

    // The large body holds nearly all the large part; small bodies reach into the headroom.
    hold("127.0.0.4", 150 * kKiB);
    EXPECT_TRUE(korvtest::eventually([&] { return ask("127.0.0.4", 106 * kKiB + 1) == 503; }, korvtest::kAtOnce))
        << "a peer's small bodies took more than its share of the headroom";
    EXPECT_EQ(ask("127.0.0.5", 150 * kKiB), 100) << "another peer's small body found no headroom";
    server.stop();
}

namespace {

constexpr int kSmallBuffer = 4096; // a client's receive buffer that takes little before the sender waits

// A server of two places whose "/hold" requests wait for the test to answer them (a place the pool
// never frees), with a body route, a route of large replies and a small one.
class RatedPool : public ::testing::Test {
protected:
    void start(web::HttpAppOptions options) {
        options.maxConnections = 2;
        server_ = std::make_unique<webtest::TestServer>(options);
        auto& app = server_->app();
        app.registerHandler("/hold", {web::HttpMethod::Get}, [this](const auto&, auto&& callback) {
            std::lock_guard lock(mutex_);
            held_.push_back(std::move(callback));
        });
        app.registerHandler("/whole", {web::HttpMethod::Post}, [](const web::HttpRequestPtr& request, auto&& callback) {
            callback(web::HttpResponse::newTextResponse(std::to_string(request->body().size())));
        });
        app.registerHandler("/large", {web::HttpMethod::Get}, [](const auto&, auto&& callback) {
            callback(web::HttpResponse::newTextResponse(std::string(8 * 1024 * 1024, 'r')));
        });
        app.registerHandler("/piece", {web::HttpMethod::Get}, [this](const auto&, auto&& callback) {
            ++answered_;
            callback(web::HttpResponse::newTextResponse(std::string(64 * 1024, 'p')));
        });
        server_->start();
        holder_ = std::make_unique<RawClient>(server_->port());
        holder_->send("GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(korvtest::eventually([&] {
            std::lock_guard lock(mutex_);
            return held_.size() == 1;
        }, korvtest::kAtOnce));
    }
    void TearDown() override {
        std::vector<web::ResponseCallback> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& callback : held)
            callback(web::HttpResponse::newResponse(200));
    }
    // A newcomer's answer: 503 while the pool keeps everyone, 404 once it made room for it.
    int knock() {
        RawClient client(server_->port());
        const auto response = client.send("GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                                  ? client.readResponse(false, korvtest::kAtOnce)
                                  : std::nullopt;
        return response ? response->status : 0;
    }

    std::mutex mutex_;
    std::vector<web::ResponseCallback> held_;
    std::atomic<int> answered_{0};
    std::unique_ptr<webtest::TestServer> server_;
    std::unique_ptr<RawClient> holder_;
};

// A fair upload at eight times the minimum rate is never taken for a slow body, not at the start of a
// window either: newcomers knocking all along are refused and the upload is served. A body that sends
// nothing is taken for room once its first slice has passed.
TEST_F(RatedPool, AFairUploadIsNeverClosedForRoom) {
    web::HttpAppOptions options;
    options.bodyRateWindow = 3s;          // slices of 300 ms
    options.minBodyBytesPerSecond = 1000; // 3,000 bytes a window
    start(options);
    constexpr int kSends = 16;            // 2,000 bytes every 250 ms: 8,000 a second, over a window and more
    const std::string piece(2000, 'u');
    RawClient upload(server_->port());
    ASSERT_TRUE(upload.send(post("/whole", kSends * piece.size(), piece)));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (int i = 1; i < kSends; ++i) {
            std::this_thread::sleep_for(250ms); // the upload's pace
            upload.send(piece);
        }
        sent = true;
    });
    int knocks = 0;
    while (!sent) {
        EXPECT_EQ(knock(), 503) << "the fair upload was closed for room at knock " << knocks;
        ++knocks;
        std::this_thread::sleep_for(20ms); // the newcomers' pace
    }
    sender.join();
    const auto response = upload.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, std::to_string(kSends * piece.size()));
    EXPECT_GT(knocks, 10);
}

TEST_F(RatedPool, ABodyThatSendsNothingMakesRoomAfterItsFirstSlice) {
    web::HttpAppOptions options;
    options.bodyRateWindow = 3s;
    options.minBodyBytesPerSecond = 1000;
    start(options);
    RawClient slow(server_->port());
    ASSERT_TRUE(slow.send(post("/whole", 10000, "x")));
    EXPECT_TRUE(korvtest::eventually([&] { return knock() == 404; }, korvtest::kAtOnce));
    EXPECT_TRUE(slow.closedWithin(korvtest::kAtOnce));
}

// A newcomer that finds the pool full of a body not judged yet (in its first slice) is not refused at
// once: it waits for the slice to end, and the body that sent nothing then makes room for it.
TEST_F(RatedPool, ANewcomerWaitsForABodyInItsFirstSliceToBeJudged) {
    web::HttpAppOptions options;
    options.bodyRateWindow = 20s; // slices of 2 s: the knock comes well within the first
    options.minBodyBytesPerSecond = 1000;
    start(options);
    RawClient slow(server_->port());
    ASSERT_TRUE(slow.send(post("/whole", 100000, "x")));
    ASSERT_TRUE(korvtest::eventually([&] { return server_->app().connectionCount() == 2; }, korvtest::kAtOnce));
    EXPECT_EQ(knock(), 404) << "the newcomer was refused before the body could be judged";
    EXPECT_TRUE(slow.closedWithin(korvtest::kAtOnce));
}

// A keep-alive client between two of its requests is not taken for a slowloris: a newcomer that comes
// while it is idle waits instead of closing it, and its next request is answered.
TEST_F(RatedPool, AClientBetweenItsRequestsIsNotClosedForRoom) {
    web::HttpAppOptions options;
    options.bodyRateWindow = 20s; // a header wait is judged after 2 s
    start(options);
    RawClient client(server_->port());
    ASSERT_TRUE(client.send("GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto first = client.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 404);
    RawClient newcomer(server_->port()); // connected: the server sees it before the client's next request
    ASSERT_TRUE(newcomer.send("GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(client.send("GET /none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto next = client.readResponse();
    ASSERT_TRUE(next) << "the client was closed between its requests";
    EXPECT_EQ(next->status, 404);
}

// A reply its client does not take: a slice below the reply's minimum rate makes it a candidate for room,
// and a window below it closes the connection, long before the minute-long write time-out.
TEST_F(RatedPool, AReplyTheClientDoesNotTakeMakesRoomAndIsClosed) {
    web::HttpAppOptions options;
    options.replyRateWindow = 1s;
    options.minReplyBytesPerSecond = 4 * 1024 * 1024; // the 8 MiB reply in two seconds
    start(options);
    {
        RawClient reader(server_->port(), nullptr, kSmallBuffer);
        ASSERT_TRUE(reader.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_TRUE(korvtest::eventually([&] { return knock() == 404; }, korvtest::kAtOnce))
            << "the reply nobody takes holds its place";
    }
    ASSERT_TRUE(korvtest::eventually([&] { return server_->app().connectionCount() == 1; }, korvtest::kAtOnce));
    RawClient stuck(server_->port(), nullptr, kSmallBuffer);
    ASSERT_TRUE(stuck.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(korvtest::eventually([&] { return server_->app().connectionCount() == 2; }, korvtest::kAtOnce));
    EXPECT_TRUE(korvtest::eventually([&] { return server_->app().connectionCount() == 1; },
                                     korvtest::endsByDeadline(options.replyRateWindow)))
        << "a reply nobody takes was kept past its window";
}

// A client that pipelines requests and reads none of the answers has only a few answered: the next
// request waits until it takes some, and the wait makes room for a newcomer.
TEST_F(RatedPool, AClientThatReadsNoAnswersHasFewRequestsAnswered) {
    web::HttpAppOptions options;
    options.maxUnreadReplies = 2;
    options.replyRateWindow = 1s;
    start(options);
    RawClient pipeliner(server_->port(), nullptr, kSmallBuffer);
    constexpr int kRequests = 64; // 4 MiB of answers: more than the sockets' buffers take
    std::string requests;
    for (int i = 0; i < kRequests; ++i)
        requests += "GET /piece HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(pipeliner.send(requests));
    ASSERT_TRUE(korvtest::eventually([&] { return answered_.load() >= 2; }, korvtest::kAtOnce));
    EXPECT_TRUE(korvtest::eventually([&] { return knock() == 404; }, korvtest::kAtOnce))
        << "the client that takes no answers holds its place";
    EXPECT_LE(answered_.load(), 2 + 2) << "answers piled up for a client that reads none";
}

} // namespace

namespace {

// A server whose "/large" replies (8 MiB, more than the sockets' buffers take) are counted per peer.
class HeldReplies : public ::testing::Test {
protected:
    void start(web::HttpAppOptions options) {
        server_ = std::make_unique<webtest::TestServer>(options);
        server_->app().registerHandler("/large", {web::HttpMethod::Get}, [this](const web::HttpRequestPtr& request, auto&& callback) {
            count(request);
            callback(web::HttpResponse::newTextResponse(std::string(8 * 1024 * 1024, 'r')));
        });
        // The same 8 MiB from two files and one that is not there (a log, its rolled part, a part gone).
        std::ofstream(files_.path() / "rolled.log", std::ios::binary) << std::string(4 * 1024 * 1024, 'o');
        std::ofstream(files_.path() / "active.log", std::ios::binary) << std::string(4 * 1024 * 1024 - 1, 'a') << 'z';
        server_->app().registerHandler("/log", {web::HttpMethod::Get}, [this](const web::HttpRequestPtr& request, auto&& callback) {
            count(request);
            callback(web::HttpResponse::newFilesResponse(
                {files_.path() / "rolled.log", files_.path() / "gone.log", files_.path() / "active.log"}, "session.log"));
        });
        server_->start();
    }
    void count(const web::HttpRequestPtr& request) {
        std::lock_guard lock(mutex_);
        ++answered_[request->peerIp()];
    }
    int answered(const std::string& peer) {
        std::lock_guard lock(mutex_);
        return answered_[peer];
    }
    // A client from `peer` that asks for a large reply and takes none of it.
    std::unique_ptr<RawClient> ask(const char* peer) {
        auto client = std::make_unique<RawClient>(server_->port(), peer, kSmallBuffer);
        client->send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return client;
    }

    webtest::TempDir files_;
    std::mutex mutex_;
    std::map<std::string, int> answered_;
    std::unique_ptr<webtest::TestServer> server_;
};

// A reply read from files as the client takes it holds its open files, not its bytes: a peer whose log
// download nobody takes is still served, and each download is the files one after another.
TEST_F(HeldReplies, AReplyFromFilesCountsItsFilesNotItsBytesAndIsTheFilesInOrder) {
    web::HttpAppOptions options;
    options.maxReplyBytesInFlight = 1024 * 1024;
    options.maxReplyBytesPerPeer = 1024 * 1024;
    options.replyFileCostBytes = 64 * 1024;
    options.replyRateWindow = 60s;
    options.minReplyBytesPerSecond = 1;
    start(options);
    RawClient slow(server_->port(), "127.0.0.2", kSmallBuffer);
    ASSERT_TRUE(slow.send("GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(korvtest::eventually([&] { return answered("127.0.0.2") == 1; }, korvtest::kAtOnce));
    RawClient next(server_->port(), "127.0.0.2");
    ASSERT_TRUE(next.send("GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto served = next.readResponse();
    ASSERT_TRUE(served) << "a reply from files held the peer's share";
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->header("content-length"), std::to_string(8 * 1024 * 1024));
    EXPECT_THAT(served->header("content-disposition"), ::testing::HasSubstr("session.log"));
    ASSERT_EQ(served->body.size(), 8u * 1024 * 1024);
    EXPECT_EQ(served->body.find_first_not_of('o'), 4u * 1024 * 1024);
    EXPECT_EQ(served->body.find_last_not_of('a'), 8u * 1024 * 1024 - 1);
    EXPECT_EQ(served->body.find('a'), 4u * 1024 * 1024);
    const auto taken = slow.readResponse();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->body, served->body);
}

// A peer whose replies nobody takes holds at most its share: its further requests are read only once it
// takes what it holds, while another peer is served.
TEST_F(HeldReplies, APeerAtItsShareOfReplyBytesHasItsNextRequestReadOnceItTakesOne) {
    web::HttpAppOptions options;
    options.maxReplyBytesInFlight = 0;
    options.maxReplyBytesPerPeer = 1024 * 1024;
    options.replyRateWindow = 60s; // no client here is closed for its pace
    options.minReplyBytesPerSecond = 1;
    start(options);
    const auto first = ask("127.0.0.2");
    ASSERT_TRUE(korvtest::eventually([&] { return answered("127.0.0.2") == 1; }, korvtest::kAtOnce));
    const auto second = ask("127.0.0.2");
    const auto third = ask("127.0.0.2");
    RawClient other(server_->port(), "127.0.0.3");
    ASSERT_TRUE(other.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto served = other.readResponse();
    ASSERT_TRUE(served) << "another peer was not served";
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(answered("127.0.0.2"), 1) << "a peer at its share had more replies made";

    const auto taken = first->readResponse();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->body.size(), 8u * 1024 * 1024);
    EXPECT_TRUE(korvtest::eventually([&] { return answered("127.0.0.2") == 2; }, korvtest::kAtOnce))
        << "the peer took its reply, and its next request was not read";
    EXPECT_EQ(answered("127.0.0.2"), 2) << "both waiting requests were read when one reply was taken";
}

// Over the overall bound a connection's request is read once a held reply below its minimum rate is
// closed for it: the newcomer is served after one slice, not after the slow reply's whole window.
TEST_F(HeldReplies, OverTheReplyBoundASlowHolderIsClosedForTheNextRequest) {
    web::HttpAppOptions options;
    options.maxReplyBytesInFlight = 1024 * 1024;
    options.maxReplyBytesPerPeer = 0;
    options.replyRateWindow = 20s;                 // slices of 2 s; the window outlasts the test's waits
    options.minReplyBytesPerSecond = 1024 * 1024;  // the slow client takes far less than its part
    start(options);
    const auto slow = ask("127.0.0.2");
    ASSERT_TRUE(korvtest::eventually([&] { return answered("127.0.0.2") == 1; }, korvtest::kAtOnce));
    RawClient newcomer(server_->port(), "127.0.0.3");
    ASSERT_TRUE(newcomer.send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto served = newcomer.readResponse(false, korvtest::endsByDeadline(options.replyRateWindow / 10));
    ASSERT_TRUE(served) << "the newcomer was not served";
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(slow->closedWithin(korvtest::kAtOnce)) << "the reply bytes over the bound were kept";
}

} // namespace

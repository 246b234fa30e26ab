// The bounded worker pool, alone and behind the server: full kinds answer 503 at once, other kinds keep
// running, and a quit answers waiting requests and cancels running ones within the grace.
#include "http/HttpServerTestSupport.h"

#include "foundation/WorkerPool.h"
#include "support/Eventually.h"
#include "web/EventLoop.h"

using namespace httptest;

namespace {

TEST(WorkerPool, KindsAreBoundedSeparatelyAndShutdownDropsWaitingTasks) {
    // One slow task may run and one may wait; fast has two workers and no waiting places. Tasks
    // name their kind by its index in this list.
    ks::WorkerPool pool({{"slow", 1, 1}, {"fast", 2, 0}});
    std::atomic<bool> release{false};
    std::atomic<int> ran{0}, dropped{0};
    // Nothing sets release in this test, so only the stop token can end a running blocker.
    const auto blocker = [&](std::stop_token stop) {
        while (!release && !stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++ran;
    };
    ASSERT_TRUE(pool.submit(0, blocker, [&] { ++dropped; }));
    // The first task must have left the waiting place before the second is submitted, or the
    // second could be refused.
    while (pool.running(0) != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(pool.submit(0, blocker, [&] { ++dropped; }));
    EXPECT_FALSE(pool.submit(0, blocker, [&] { ++dropped; })); // full: refused, not dropped later
    EXPECT_EQ(pool.waiting(0), 1u);

    std::atomic<int> fast{0};
    // With no waiting places a task is still accepted when a worker is free, even though slow is
    // full. Kind 7 does not exist, and submit answers false for it.
    EXPECT_TRUE(pool.submit(1, [&](std::stop_token) { ++fast; }));
    EXPECT_FALSE(pool.submit(7, [&](std::stop_token) { ++fast; }));
    // The wait is bounded so that a task that is never run fails the check below instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fast == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fast, 1);

    pool.shutdown();
    // Read straight after shutdown, so the drop callback must have run by the time it returns. The
    // count is 1 of three submissions: the first was running and the third had been refused.
    EXPECT_EQ(dropped, 1);
    EXPECT_TRUE(pool.waitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(ran, 1); // the running one saw its stop token
    // After shutdown even a kind with idle workers refuses new tasks.
    EXPECT_FALSE(pool.submit(1, [&](std::stop_token) { ++fast; }));
    pool.join();
}

TEST(WorkerPool, AThrowingTaskDoesNotKillItsWorker) {
    ks::WorkerPool pool({{"k", 1, 2}});
    std::atomic<int> ran{0};
    // The only worker gets the throwing task first, so the second task shows that the kind still
    // works afterwards. Two waiting places hold both tasks even if the worker has not yet picked
    // up the first.
    pool.submit(0, [](std::stop_token) { throw std::runtime_error("boom"); });
    pool.submit(0, [&](std::stop_token) { ++ran; });
    EXPECT_TRUE(pool.waitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(ran, 1);
}

// Shared by the test thread, the route handlers and the pool's tasks, hence the atomics. The tests
// wait on these counters instead of sleeping for a guessed time.
struct Blocking {
    std::atomic<bool> release{false};
    std::atomic<int> submitted{0}; // transfers handed to the pool (queued, running or refused)
    std::atomic<int> started{0};
    std::atomic<int> cancelled{0};
};

void installBlockingRoutes(ServerFixture& f, Blocking& b) {
    f.active = true;
    f.start([&](HttpServer& s) {
        HttpServer* server = &s;
        ks::http::RouteHandlerSet set(ks::http::routeTable(RouteGroup::RigRuntime).size());
        // The set has one slot for each route of the group; slots not replaced below answer 204.
        for (auto& h : set)
            h = [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) { cb(web::HttpResponse::newResponse(204)); };
        // GET /api/rig/runtime: a transfer that blocks until released or cancelled.
        set[0] = [server, &b](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
            // Counts in its destructor, when the handler returns from runBlocking. Counting before
            // the call would let a test go on before the pool had queued or refused the transfer.
            struct Submitted {
                std::atomic<int>& count;
                ~Submitted() { ++count; }
            } submitted{b.submitted};
            server->runBlocking(ks::http::BlockingKind::Transfer, std::move(cb),
                                [&b](std::stop_token stop, web::ResponseCallback reply) {
                                    ++b.started;
                                    while (!b.release && !stop.stop_requested())
                                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                    // Stop is checked before the normal answer, so a task that is
                                    // both released and stopped counts as cancelled. Either path
                                    // replies exactly once.
                                    if (stop.stop_requested()) {
                                        ++b.cancelled;
                                        reply(web::HttpResponse::newResponse(503));
                                        return;
                                    }
                                    reply(web::HttpResponse::newJsonResponse(json{{"done", true}}));
                                });
        };
        // POST /api/rig/runtime: a sign-in that takes a moment.
        set[1] = [server](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
            server->runBlocking(ks::http::BlockingKind::SignIn, std::move(cb),
                                [](std::stop_token, web::ResponseCallback reply) {
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    reply(web::HttpResponse::newJsonResponse(json{{"signedIn", true}}));
                                });
        };
        // DELETE /api/rig/runtime: a task that throws without answering.
        set[2] = [server](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
            // The reply callback is not called here, so the answer has to come from the server's
            // own handling of the exception.
            server->runBlocking(ks::http::BlockingKind::Store, std::move(cb), [](std::stop_token, web::ResponseCallback) {
                throw std::runtime_error("store gone");
            });
        };
        s.setRouteHandlers(RouteGroup::RigRuntime, set);
    });
}

// Sends without reading the answer, so a test can hold several requests open at once. The caller
// keeps the client alive to read the response later.
std::unique_ptr<webtest::RawClient> sendGet(std::uint16_t port, const std::string& path) {
    auto client = std::make_unique<webtest::RawClient>(port);
    client->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client;
}

TEST(HttpServerPool, FullTransferQueueAnswers503WhileSignInsRun) {
    ServerFixture f;
    Blocking b;
    installBlockingRoutes(f, b);
    std::vector<std::unique_ptr<webtest::RawClient>> held;
    held.push_back(sendGet(f.port, "/api/rig/runtime"));
    // The first transfer must be running before the queue is filled, otherwise it would take up
    // one of the waiting places counted below.
    ASSERT_TRUE(korvtest::eventually([&] { return b.started == 1; }));
    for (std::size_t i = 0; i < HttpServer::kTransferQueue; ++i) {
        held.push_back(sendGet(f.port, "/api/rig/runtime"));
        // One request is already submitted, so the first queued one (i = 0) brings the count to 2.
        // Waiting at each step makes sure the queue is full when the loop ends.
        ASSERT_TRUE(korvtest::eventually([&] { return b.submitted == 2 + static_cast<int>(i); })) << "queued " << i;
    }
    // One transfer more than fits. It is answered while release is still false, so the 503 cannot
    // have waited for a place to come free.
    const auto refused = request(f.port, "GET", "/api/rig/runtime");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json::parse(refused.body)["code"], "server_busy");
    const auto signIn = request(f.port, "POST", "/api/rig/runtime");
    EXPECT_EQ(signIn.status, 200);
    EXPECT_EQ(signIn.body, R"({"signedIn":true})");

    b.release = true;
    for (auto& client : held) {
        const auto r = client->readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // The running transfer and the queued ones all started; the refused one adds nothing to the
    // count.
    EXPECT_EQ(b.started, 1 + static_cast<int>(HttpServer::kTransferQueue));
}

// A task that throws is answered as a handler that throws on the I/O thread would be.
TEST(HttpServerPool, ATaskThatThrowsIsAnsweredAsAThrowingHandler) {
    ServerFixture f;
    Blocking b;
    installBlockingRoutes(f, b);
    const auto reply = request(f.port, "DELETE", "/api/rig/runtime");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("code", ""), "server_error") << reply.body;
}

TEST(HttpServerPool, QuitDuringABlockedTransferAnswersEveryRequestOnce) {
    ServerFixture f;
    Blocking b;
    installBlockingRoutes(f, b);
    std::vector<std::unique_ptr<webtest::RawClient>> held;
    held.push_back(sendGet(f.port, "/api/rig/runtime"));
    ASSERT_TRUE(korvtest::eventually([&] { return b.started == 1; }));
    // These two wait in the queue, so the stop has to answer both a running transfer and ones that
    // have not started.
    held.push_back(sendGet(f.port, "/api/rig/runtime"));
    held.push_back(sendGet(f.port, "/api/rig/runtime"));
    ASSERT_TRUE(korvtest::eventually([&] { return b.submitted == 3; })) << "two waiting behind the running one";

    // The running transfer is cancelled, not waited for: the stop ends before the quit's grace.
    const korvtest::Stopwatch watch;
    f.stop();
    EXPECT_LT(watch.elapsed(), web::EventLoop::kQuitGrace);
    EXPECT_EQ(b.cancelled, 1);
    EXPECT_EQ(b.started, 1); // the waiting ones never ran
    for (auto& client : held) {
        // The stop has already returned, so the answers must be there at once. The cancelled
        // transfer and the two waiting ones get the same 503, and then their connections close.
        const auto r = client->readResponse(false, korvtest::kAtOnce);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_TRUE(client->closedWithin(korvtest::kAtOnce));
    }
}

} // namespace

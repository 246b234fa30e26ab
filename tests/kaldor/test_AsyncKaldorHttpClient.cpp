/*
 * Exercises the asynchronous client against loopback servers, from plain delivery to cancelling,
 * destruction, deadlines, a full queue and waking the tick. Workers carry out the exchanges, while
 * completions are expected to run only inside processPendingCallbacks, which the tests call on
 * their own thread, often through drainUntil. A typical test starts a request, waits for a state
 * it can observe, such as a request read by the server or a pending callback, and only then acts
 * and checks. Clients built with no workers keep requests queued, which makes the queue's
 * behaviour predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/ExchangeDeadline.h"
#include "support/Eventually.h"

using namespace kaldor;
using namespace kaldor_test;
using namespace std::chrono_literals;

namespace {

// Drains `client` on this thread until `done` holds or `timeout` passes.
template <class Done>
bool drainUntil(IHttpClient& client, Done done, std::chrono::milliseconds timeout = 5000ms) {
    // Drains before it looks at the condition, so a completion delivered in this pass is seen at
    // once. The steady clock keeps the limit unaffected by changes to the system time. Conditions
    // about the server alone can be awaited here too, but completions may run meanwhile; tests
    // that must see an undelivered result use eventually() instead.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        client.processPendingCallbacks();
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

} // namespace

TEST(AsyncKaldorHttpClient, DeliversOnlyOnTheDrainingThread) {
    TestHttpServer server(respond(200, "{}"));
    AsyncKaldorHttpClient client(2);
    std::atomic<int> calls{0};
    // Needs no atomic: the callback is expected to run on this same thread, during the drain.
    std::thread::id callbackThread;
    client.get(server.url("/index.json"), [&](HttpResult result, const std::string& body) {
        EXPECT_EQ(result, HttpResult::Success);
        EXPECT_EQ(body, "{}");
        callbackThread = std::this_thread::get_id();
        ++calls;
    }, "");
    // Done, and not delivered until drained.
    ASSERT_TRUE(korvtest::eventually([&] { return client.pendingCallbacks() == 1; }));
    EXPECT_EQ(calls.load(), 0);
    ASSERT_TRUE(drainUntil(client, [&] { return calls.load() == 1; }));
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    // A second drain must find nothing, which shows that a completion is removed once delivered.
    client.processPendingCallbacks();
    EXPECT_EQ(calls.load(), 1);
}

TEST(AsyncKaldorHttpClient, CancelAllEndsQueuedWorkUnsentAndKeepsFinishedResults) {
    TestHttpServer server(respond(200, "x"));
    {
        // No workers: the requests stay queued; cancelAll ends each without traffic, as an exchange
        // aborted before it began, on the draining thread.
        AsyncKaldorHttpClient idle(0);
        // Appended to in drain order by the three completions below, with no lock because they run
        // on this thread.
        std::vector<HttpResult> results;
        idle.get(server.url("/a"), [&](HttpResult r, const std::string& body) {
            EXPECT_TRUE(body.empty());
            results.push_back(r);
        }, "");
        idle.post(server.url("/b"), {{"k", "v"}}, [&](HttpResult r, const std::string&) { results.push_back(r); }, "");
        idle.downloadFile(server.url("/c"), {}, [&](HttpResult r, const std::vector<uint8_t>&) { results.push_back(r); }, "");
        idle.uploadFile(server.url("/d"), "f", "f.bin", {1}, {}, {}, "");  // no completion: nothing to end
        idle.cancelAll();
        // cancelAll must not call back itself; the results appear only with the next drain.
        EXPECT_TRUE(results.empty());
        idle.processPendingCallbacks();
        // Four requests were queued but three results are expected, since the upload was given no
        // completion.
        EXPECT_EQ(results, std::vector<HttpResult>(3, HttpResult::Unreachable));
        idle.processPendingCallbacks();
        EXPECT_EQ(results.size(), 3u) << "once";
    }
    // Checked after the idle client is gone, so its destruction must not have sent the queued work
    // either.
    EXPECT_EQ(server.connectionCount(), 0);

    AsyncKaldorHttpClient client(2);
    std::string body;
    // "?" stands for any failure, so the check below tells a cancelled request from one delivered
    // with its real body.
    client.get(server.url("/a"), [&](HttpResult r, const std::string& b) { body = r == HttpResult::Success ? b : "?"; }, "");
    // Done but not delivered when the cancel comes: delivered as it finished.
    ASSERT_TRUE(korvtest::eventually([&] { return client.pendingCallbacks() == 1; }));
    client.cancelAll();
    client.processPendingCallbacks();
    EXPECT_EQ(body, "x");

    // The client stays usable.
    bool later = false;
    client.get(server.url("/b"), [&](HttpResult r, const std::string&) { later = r == HttpResult::Success; }, "");
    EXPECT_TRUE(drainUntil(client, [&] { return later; }));
}

TEST(AsyncKaldorHttpClient, GetInFlightSurvivesCancelAll) {
    Gate gate;
    TestHttpServer server(gate.behaviour("late"));
    AsyncKaldorHttpClient client(2);
    std::string body;
    client.get(server.url("/a"), [&](HttpResult, const std::string& b) { body = b; }, "");
    // Waiting for the server to have read the request proves it is in flight. Cancelled any
    // earlier, it might still be queued and would end unsent, as in the test above.
    ASSERT_TRUE(drainUntil(client, [&] { return gate.waiting.load() == 1; }));
    client.cancelAll();
    // The reply is released only after the cancel, so "late" can arrive only if the exchange was
    // left running.
    gate.open = true;
    EXPECT_TRUE(drainUntil(client, [&] { return body == "late"; }));
}

TEST(AsyncKaldorHttpClient, RunsTwoExchangesAtOnce) {
    Gate gate;
    TestHttpServer server(gate.behaviour("ok"));
    AsyncKaldorHttpClient client(2);
    int done = 0;
    for (int i = 0; i < 3; ++i)
        client.get(server.url("/x"), [&](HttpResult, const std::string&) { ++done; }, "");
    // Both workers are now held at the gate, each with a request the server has read, and neither
    // can finish until the gate opens.
    ASSERT_TRUE(drainUntil(client, [&] { return gate.waiting.load() == 2; }));
    // The third waits for a worker (a window in which it must not start).
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(gate.waiting.load(), 2);
    EXPECT_EQ(client.exchangesInFlight(), 2u);
    // Opening the gate frees both workers, and the third request then passes without waiting, as
    // the gate stays open.
    gate.open = true;
    EXPECT_TRUE(drainUntil(client, [&] { return done == 3; }));
}

TEST(AsyncKaldorHttpClient, CallbacksMayCallBackAndAreNeverNested) {
    TestHttpServer server(respond(200, "ok"));
    AsyncKaldorHttpClient client(2);
    int first = 0;
    int second = 0;
    // The outer completion starts a request and waits, still inside the drain, until that
    // request's outcome is queued. This is the hard case: a drain that kept going until its queue
    // was empty would run the second completion in the same pass, and the check for zero below
    // would fail.
    client.get(server.url("/1"), [&](HttpResult, const std::string&) {
        ++first;
        client.get(server.url("/2"), [&](HttpResult, const std::string&) { ++second; }, "");
        // The new exchange finishes meanwhile: its delivery is queued while this drain runs.
        EXPECT_TRUE(korvtest::eventually([&] { return client.pendingCallbacks() == 1; }));
    }, "");
    // Returns right after the pass in which `first` became 1, so `second` is examined before any
    // further drain.
    ASSERT_TRUE(drainUntil(client, [&] { return first == 1; }));
    EXPECT_EQ(second, 0); // not within the same drain
    EXPECT_TRUE(drainUntil(client, [&] { return second == 1; }));
}

TEST(AsyncKaldorHttpClient, ProgressComesBeforeCompletionAndNeverForDownloads) {
    TempDir dir;
    // Large enough that the upload is expected to report progress more than once.
    writeFile(dir.file("fw.bin"), std::string(300000, 'f'));
    TestHttpServer server(respond(200, "ok"));
    AsyncKaldorHttpClient client(2);

    std::vector<std::string> events;
    client.uploadMultipart(server.url("/upload.cgi"), {{"webUpgradeFile", "fw.bin", "application/octet-stream", {}, dir.file("fw.bin")}},
                           [&](uint64_t done, uint64_t total) { events.push_back("p" + std::to_string(done) + "/" + std::to_string(total)); },
                           [&](HttpResult r, const std::string&) { events.push_back(r == HttpResult::Success ? "done" : "fail"); }, "");
    // Stops when "done" is the newest event, so a progress report arriving after the completion in
    // that pass would keep the wait from succeeding.
    ASSERT_TRUE(drainUntil(client, [&] { return !events.empty() && events.back() == "done"; }));
    // At least two progress reports and the completion.
    ASSERT_GE(events.size(), 3u);
    // The last report before the completion must show the whole file. Both numbers count the
    // 300000 bytes of the file, without the multipart framing around them.
    EXPECT_EQ(events[events.size() - 2], "p300000/300000");

    // An empty progress callable and an empty completion are fine.
    client.uploadFile(server.url("/upload.cgi"), "f", "f.bin", {1, 2}, {}, {}, "");
    bool downloaded = false;
    bool progressed = false;
    // A real progress callable is passed on purpose: it must stay uncalled even though the
    // download succeeds.
    client.downloadFile(server.url("/settings.bin"), [&](uint64_t, uint64_t) { progressed = true; },
                        [&](HttpResult r, const std::vector<uint8_t>& bytes) {
                            downloaded = r == HttpResult::Success && bytes.size() == 2;
                        }, "");
    EXPECT_TRUE(drainUntil(client, [&] { return downloaded; }));
    EXPECT_FALSE(progressed);
}

// Puts a client into each phase of an exchange, destroys it there, and requires the destructor to
// return promptly without running a callback. Every phase supplies a way to start the work and a
// test for having reached the state, so the destruction does not hit an exchange that has yet to
// begin.
TEST(AsyncKaldorHttpClient, DestroyingMidExchangeReturnsAtOnce) {
    FullBacklogListener full;
    TestHttpServer quiet(silent());
    TempDir dir;
    // 64 MiB, so that the upload is still under way when the client is destroyed.
    writeFile(dir.file("fw.bin"), std::string(64 * 1024 * 1024, 'u'));
    struct Phase {
        const char* name;
        std::function<void(IHttpClient&, std::atomic<int>&)> start;
        std::function<bool(const AsyncKaldorHttpClient&)> reached;
    };
    // The quiet server is shared by the phases and its counts only grow, so each phase compares
    // with the values at its start. The lambdas capture these by reference and see the values set
    // in the loop.
    std::size_t requestsBefore = 0; // the quiet server's counts when a phase starts
    int connectionsBefore = 0;
    const std::string hanging = "http://127.0.0.1:" + std::to_string(full.port()) + "/index.json";
    std::vector<Phase> phases = {
        {"waiting for a reply", [&](IHttpClient& c, std::atomic<int>& n) {
             c.get(quiet.url("/index.json"), [&](HttpResult, const std::string&) { ++n; }, "");
             c.post(quiet.url("/save"), {{"a", "1"}}, [&](HttpResult, const std::string&) { ++n; }, "");
         }, [&](const AsyncKaldorHttpClient&) { return quiet.requests().size() == requestsBefore + 2; }},
        {"uploading", [&](IHttpClient& c, std::atomic<int>& n) {
             c.uploadMultipart(quiet.url("/upload.cgi"), {{"f", "fw.bin", "", {}, dir.file("fw.bin")}},
                               [&](uint64_t, uint64_t) { ++n; }, [&](HttpResult, const std::string&) { ++n; }, "");
         }, [&](const AsyncKaldorHttpClient& c) {
             // Checks for an open connection rather than a recorded request, because the server
             // records a request only after its whole body has arrived, when the upload would be
             // over.
             return quiet.connectionCount() == connectionsBefore + 1 && c.exchangesInFlight() == 1;
         }},
    };
    // Left out where the accept queue could not be filled, since the connects would then complete
    // instead of hanging.
    if (full.ready())
        phases.push_back({"connecting", [&](IHttpClient& c, std::atomic<int>& n) {
                              c.get(hanging, [&](HttpResult, const std::string&) { ++n; }, "");
                              c.post(hanging, {{"a", "1"}}, [&](HttpResult, const std::string&) { ++n; }, "");
                          }, [&](const AsyncKaldorHttpClient&) { return full.hangingConnects() == 2; }});
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        requestsBefore = quiet.requests().size();
        connectionsBefore = quiet.connectionCount();
        // Declared before the client so that it outlives it; progress reports count here as well
        // as completions.
        std::atomic<int> callbacks{0};
        auto client = std::make_unique<AsyncKaldorHttpClient>(2);
        // With a limit this long, a prompt return cannot come from the exchange timing out by
        // itself.
        client->setTimeout(korvtest::kLongDeadline.count());
        phase.start(*client, callbacks);
        EXPECT_TRUE(korvtest::eventually([&] { return phase.reached(*client); }));
        const korvtest::Stopwatch watch;
        // Destroys the client, so the stopwatch covers the destructor alone.
        client.reset();
        EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
        EXPECT_EQ(callbacks.load(), 0);
    }
}

TEST(AsyncKaldorHttpClient, RunsWorkUnderTheRequestersLogContext) {
    TempDir dir;
    TestHttpServer server(respond(200, "ok"));
    std::string text;
    {
        CapturedLog log(dir.file("ctx.log"), NXLogging::LogLevel::debug);
        AsyncKaldorHttpClient client(2);
        bool done = false;
        {
            // The context is in force only while get() is called and is gone before the drain.
            // Work done for the request after that can log the address only if the client kept the
            // context with the request.
            NXLogging::LogContext context;
            context.deviceIp = "192.0.2.77";
            NXLogging::ScopedContext scope(context);
            client.get(server.url("/index.json"), [&](HttpResult, const std::string&) { done = true; }, "r-ctx");
        }
        ASSERT_TRUE(drainUntil(client, [&] { return done; }));
        // Read before the block ends, while the captured log still exists.
        text = log.text();
    }
    const std::size_t line = text.find("\"r-ctx\"");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(text.find("192.0.2.77"), std::string::npos);
}

// A gateway that never answers: an exchange made under a command's deadline ends by that deadline although
// the client's own limit is far longer, and one made after it is never sent.
TEST(AsyncKaldorHttpClient, ExchangesEndByTheDeadlineTheyWereMadeUnder) {
    TestHttpServer quiet(silent());
    AsyncKaldorHttpClient client(2);
    // Twice the longest wait below, so the client's own limit cannot be what ends an exchange in
    // time for the test to pass.
    client.setTimeout(uint32_t(2 * korvtest::kLongDeadline.count()));
    constexpr auto kLeft = 300ms;
    struct Case {
        const char* name;
        bool post;
        bool lapsed;  // made after its deadline
    };
    const Case cases[] = {
        {"GET within its deadline", false, false},
        {"POST within its deadline", true, false},
        {"GET after its deadline", false, true},
        {"POST after its deadline", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int connectionsBefore = quiet.connectionCount();
        const std::int64_t now = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
        Outcome outcome;
        {
            // The clock counts microseconds: 300 ms becomes now + 300000, and a lapsed deadline
            // lies 1000 µs, or 1 ms, in the past. The scope closes before the drain, so the
            // deadline has to be taken when the request is made, not when it runs or is delivered.
            const ExchangeDeadlineScope scope(c.lapsed ? now - 1000 : now + kLeft.count() * 1000);
            if (c.post)
                client.post(quiet.url("/save_setting"), {{"DeviceName", "A"}}, outcome.text(), "");
            else
                client.get(quiet.url("/Settings.json"), outcome.text(), "");
        }
        // The client's own limit is twice this wait: an exchange that ignored its deadline would still be out.
        ASSERT_TRUE(drainUntil(client, [&] { return outcome.calls == 1; }, korvtest::kLongDeadline));
        // Within the deadline any failure will do, since the point is that the exchange ended; a
        // request made too late must report Timeout precisely.
        EXPECT_NE(outcome.result, HttpResult::Success);
        if (c.lapsed) {
            EXPECT_EQ(outcome.result, HttpResult::Timeout);
            EXPECT_EQ(quiet.connectionCount(), connectionsBefore) << "nothing may be sent after the deadline";
        } else {
            // The control for the case above: a request made in time does reach the server,
            // exactly once.
            EXPECT_EQ(quiet.connectionCount(), connectionsBefore + 1);
        }
    }
}

// The work queue has a bound: a request past it is not queued, and its completion says so from the
// drain, like any other outcome; the requests queued before it wait on untouched.
TEST(AsyncKaldorHttpClient, RefusesRequestsPastItsQueueBound) {
    TestHttpServer server(respond(200, "x"));
    // The second argument is the bound: two requests fit, and the third and fourth are refused.
    AsyncKaldorHttpClient idle(0, 2);  // no workers: everything stays queued
    Outcome first, second, past, download;
    idle.get(server.url("/a"), first.text(), "");
    idle.post(server.url("/b"), {{"a", "1"}}, second.text(), "");
    idle.get(server.url("/c"), past.text(), "");
    idle.downloadFile(server.url("/d"), nullptr, download.bytes(), "");
    EXPECT_EQ(past.calls, 0) << "completions run only from the drain";
    idle.processPendingCallbacks();
    EXPECT_EQ(past.calls, 1);
    // Differs from the Unreachable that cancelled requests report, so a caller can tell a refusal
    // from a cancel.
    EXPECT_EQ(past.result, HttpResult::GatewayError);
    EXPECT_EQ(download.calls, 1);
    EXPECT_EQ(download.result, HttpResult::GatewayError);
    // The two queued requests must have no outcome yet; refusing later ones must not push them
    // out.
    EXPECT_EQ(first.calls + second.calls, 0);
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(AsyncKaldorHttpClient, FactoryMakesTheProductionClient) {
    std::unique_ptr<IHttpClient> client = createKaldorHttpClient();
    ASSERT_NE(client, nullptr);
    // Checks the concrete type behind the interface, so a factory that returned some other client
    // would fail here.
    EXPECT_NE(dynamic_cast<AsyncKaldorHttpClient*>(client.get()), nullptr);
}

// The tick thread sleeps until its next due time: an outcome a worker queues must wake it, or the
// completion would wait for the tick's own next pass.
TEST(AsyncKaldorHttpClient, AFinishedExchangeWakesTheTickAndShowsAsPending) {
    TestHttpServer server(respond(200, "{}"));
    AsyncKaldorHttpClient client(1);
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    // The hook may run on a worker thread, so the count is changed under the mutex that the
    // waiting test thread also holds when it looks.
    const int token = ks::tickwake::install([&] {
        const std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    });
    ks::tickwake::consume();
    EXPECT_FALSE(client.hasPendingCallbacks());
    bool done = false;
    client.get(server.url("/index.json"), [&](HttpResult, const std::string&) { done = true; }, "");
    {
        // Waiting on the counter rather than on the notification alone means a wake that came
        // before this point is not lost.
        std::unique_lock lock(mutex);
        // The bound only tells a missing wake from a slow machine.
        EXPECT_TRUE(woken.wait_for(lock, 20s, [&] { return wakes > 0; }));
    }
    // Uninstalled while the mutex, the condition variable and the counter it refers to still
    // exist. The wait above uses EXPECT, so this line is reached even when no wake comes.
    ks::tickwake::uninstall(token);
    // The wake only announces the outcome: it must be pending and the completion not yet run until
    // this thread drains.
    EXPECT_TRUE(client.hasPendingCallbacks());
    EXPECT_FALSE(done);
    client.processPendingCallbacks();
    EXPECT_TRUE(done);
    EXPECT_FALSE(client.hasPendingCallbacks());
}

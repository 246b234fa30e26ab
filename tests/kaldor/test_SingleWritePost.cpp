/*
 * Exercises singleWritePost and its request builder: the exact bytes sent, the reply handed back,
 * and how the call ends when the peer misbehaves, refuses, hangs or the call is cancelled. The
 * server tests give a loopback TestHttpServer one behaviour, post to its port and compare the
 * fields of SingleWritePostResult. connected and hasStatus are separate answers, since a peer can
 * accept the connection and still send no usable reply. Connect-phase checks need a listener whose
 * queue is full, so they ask full.ready() first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "TestHttpServer.h"
#include "kaldor/SingleWritePost.h"
#include "support/Eventually.h"
#include "support/Peers.h"

using namespace kaldor_http;
using namespace kaldor_test;
using namespace std::chrono_literals;

TEST(SingleWritePost, BuildsTheExactRequest) {
    // The comparison covers header order as well as content. The body a=1&EndFlag=1 is 3 + 1 + 9 =
    // 13 bytes, hence Content-Length: 13.
    const std::string request = buildSingleWritePostRequest("10.0.0.5", "/save_dmx_port", "a=1&EndFlag=1");
    EXPECT_EQ(request,
              "POST /save_dmx_port HTTP/1.1\r\n"
              "Host: 10.0.0.5\r\n"
              "Connection: close\r\n"
              "Content-Length: 13\r\n"
              "X-Requested-With: XMLHttpRequest\r\n"
              "User-Agent: Mozilla/5.0 (compatible; KorvSet)\r\n"
              "Accept: */*\r\n"
              "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
              "Origin: http://10.0.0.5\r\n"
              "Referer: http://10.0.0.5/\r\n"
              "Accept-Encoding: identity\r\n"
              "Accept-Language: en-US,en;q=0.9\r\n"
              "\r\n"
              "a=1&EndFlag=1");
    // An empty body still announces its length, and the text ends at the blank line. A port in the
    // host argument must carry over into Origin and Referer.
    const std::string empty = buildSingleWritePostRequest("10.0.0.5:8080", "/", "");
    EXPECT_NE(empty.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_NE(empty.find("Origin: http://10.0.0.5:8080\r\nReferer: http://10.0.0.5:8080/\r\n"), std::string::npos);
    EXPECT_TRUE(empty.ends_with("\r\n\r\n"));
}

TEST(SingleWritePost, PostsAndReadsTheReply) {
    TestHttpServer server(respond(200, "{\"code\":200}"));
    const SingleWritePostResult result = singleWritePost("127.0.0.1", server.port(), "/save_input", "x=1", 2000);
    EXPECT_TRUE(result.connected);
    ASSERT_TRUE(result.hasStatus);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"code\":200}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/save_input");
    EXPECT_EQ(requests[0].body, "x=1");
    // Host and port are passed apart, so the call has to join them again for the Host header.
    EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(SingleWritePost, HandlesMisbehavingGateways) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool connected;
        bool hasStatus;
        // Expected to be -1 whenever hasStatus is false.
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        // Complete once the announced length is in, although the gateway keeps the connection open.
        {"length, kept open", respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", true), true, true, 200, "ok"},
        {"no length, closed", respondRaw("HTTP/1.1 200 OK\r\n\r\nuntil close"), true, true, 200, "until close"},
        // Without a length, the gateway's silence ends the body (the reply so far is kept).
        {"no length, silent", respondRaw("HTTP/1.1 200 OK\r\n\r\npartial", true), true, true, 200, "partial"},
        {"chunked", respondChunked(200, {"ab", "cd"}), true, true, 200, "abcd"},
        {"gzip despite identity", respondGzip(200, "zipped"), true, true, 200, "zipped"},
        {"status 500", respond(500, "err"), true, true, 500, "err"},
        {"garbage status line", respondRaw("garbage\r\n\r\n", true), true, false, -1, ""},
        {"no answer", silent(), true, false, -1, ""},
        {"reset", resetAfterRequest(), true, false, -1, ""},
        // A reply cut short of its announced length is no reply, not a success with half a body.
        {"truncated", respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf"), true, false, -1, ""},
    };
    // Passed to the call as its time limit, which bounds the rows where the gateway stays silent.
    constexpr auto kDeadline = 400ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.behaviour);
        const korvtest::Stopwatch watch;
        const SingleWritePostResult result =
            singleWritePost("127.0.0.1", server.port(), "/p", "a=1", static_cast<std::uint32_t>(kDeadline.count()));
        EXPECT_LT(watch.elapsed(), korvtest::endsByDeadline(kDeadline));
        EXPECT_EQ(result.connected, c.connected);
        EXPECT_EQ(result.hasStatus, c.hasStatus);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
    }
}

TEST(SingleWritePost, RefusesUnsafeHostsAndPaths) {
    TestHttpServer server(respond(200, "ok"));
    // A space would end the request target early and CR LF would start a header line of its own;
    // an empty path leaves no target at all.
    for (const std::string path : {"/a b", "/a\r\nX-Injected: 1", "/\"q\"", ""}) {
        const SingleWritePostResult result = singleWritePost("127.0.0.1", server.port(), path, "", 500);
        EXPECT_FALSE(result.connected);
        EXPECT_EQ(result.error, TransportError::InvalidRequest);
    }
    for (const std::string host : {"127.0.0.1 ", "bad\nhost", ""}) {
        const SingleWritePostResult result = singleWritePost(host, server.port(), "/", "", 500);
        EXPECT_EQ(result.error, TransportError::InvalidRequest);
    }
    // Seven calls, four bad paths and three bad hosts, and not one connection: the check comes
    // before the connect.
    EXPECT_EQ(server.connectionCount(), 0);
}

TEST(SingleWritePost, FailsFastWhenRefusedAndBoundsAHangingConnect) {
    korvtest::Stopwatch watch;
    // Nothing listens on this port, so the system refuses the connect. With the long deadline, a
    // return within kAtOnce has to come from that refusal and not from a timer running out.
    SingleWritePostResult refused =
        singleWritePost("127.0.0.1", unusedPort(), "/", "", static_cast<std::uint32_t>(korvtest::kLongDeadline.count()));
    EXPECT_FALSE(refused.connected);
    EXPECT_EQ(refused.error, TransportError::Connect);
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);

    FullBacklogListener full;
    if (!full.ready())
        KORV_NEEDS_PEER("could not fill a listen queue here");
    constexpr auto kDeadline = 300ms;
    // Without the restart, time spent on the refused call and on filling the queue would count
    // towards the lower bound below.
    watch.restart();
    SingleWritePostResult hung = singleWritePost("127.0.0.1", full.port(), "/", "", static_cast<std::uint32_t>(kDeadline.count()));
    EXPECT_FALSE(hung.connected);
    EXPECT_TRUE(hung.error == TransportError::Deadline || hung.error == TransportError::ConnectTimeout);
    // The call must really have waited: with 300 ms allowed, a return before 250 ms fails.
    EXPECT_GE(watch.elapsed(), kDeadline - 50ms);
    EXPECT_LT(watch.elapsed(), korvtest::endsByDeadline(kDeadline));
}

TEST(SingleWritePost, CancelEndsEveryPhase) {
    FullBacklogListener full;
    TestHttpServer quiet(silent());
    struct Phase {
        const char* name;
        std::uint16_t port;
        // Polled by the cancelling thread to learn that the call has got as far as this phase.
        std::function<bool()> reached;
    };
    std::vector<Phase> phases = {
        {"waiting for the reply", quiet.port(), [&] { return !quiet.requests().empty(); }}};
    if (full.ready())
        phases.push_back({"connecting", full.port(), [&] { return full.hangingConnects() > 0; }});
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.name);
        CancelSignal cancel;
        korvtest::Stopwatch watch;
        std::thread canceller([&] {
            EXPECT_TRUE(korvtest::eventually(phase.reached));
            // Restarted just before the cancel, so the watch measures the time from there to the
            // return, not the wait for the phase.
            watch.restart();
            cancel.cancel();
        });
        const SingleWritePostResult result = singleWritePost("127.0.0.1", phase.port, "/", "a=1",
                                                             static_cast<std::uint32_t>(korvtest::kLongDeadline.count()),
                                                             &cancel);
        // Joined before the watch is read, as the other thread writes to it.
        canceller.join();
        EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
        EXPECT_FALSE(result.hasStatus);
        EXPECT_EQ(result.error, TransportError::Cancelled);
    }
}

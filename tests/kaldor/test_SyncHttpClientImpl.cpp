/*
 * Puts SyncHttpClientImpl through URL splitting, status mapping, misbehaving gateways, multipart
 * uploads, cancellation and logging, mainly against loopback servers with a scripted behaviour.
 * Many tests go through run(), which performs one operation and returns an Outcome holding the
 * result, body, progress reports and number of completion calls. The client calls are synchronous,
 * so an Outcome can be checked as soon as the call returns; tests that must interfere with a call
 * in flight put it on a thread and join that thread before reading its Outcome. setTimeout applies
 * to the calls made after it, so one client can be given a new limit halfway through a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "kaldor/KaldorHttpRequestLog.h"
#include "kaldor/SyncHttpClientImpl.h"
#include "support/Eventually.h"
#include "support/Peers.h"

using namespace kaldor;
using namespace kaldor_test;
using namespace std::chrono_literals;

TEST(SyncHttpClientImpl, SplitsUrls) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"http://10.0.0.5/index.json", "http://10.0.0.5", "/index.json"},
        {"http://10.0.0.5:8080/a/b?x=1", "http://10.0.0.5:8080", "/a/b?x=1"},
        {"10.0.0.5:8080", "http://10.0.0.5:8080", "/"},
        {"10.0.0.5/x", "http://10.0.0.5", "/x"},
        {"ftp://host/file", "ftp://host", "/file"},
    };
    for (const auto& [url, base, path] : cases) {
        const auto [b, p] = SyncHttpClientImpl::parseUrl(url);
        EXPECT_EQ(b, base) << url;
        EXPECT_EQ(p, path) << url;
    }
    // Port 80 is the default. Digits at the start of the port text are enough, so "81abc" gives
    // 81; 70000 is above 65535, the largest uint16_t.
    const std::vector<std::tuple<std::string, std::string, uint16_t>> hosts = {
        {"10.0.0.5", "10.0.0.5", 80},
        {"10.0.0.5:8080", "10.0.0.5", 8080},
        {"10.0.0.5:81abc", "10.0.0.5", 81},
        {"10.0.0.5:http", "10.0.0.5:http", 80},   // not a number: whole text is the host
        {"10.0.0.5:70000", "10.0.0.5:70000", 80}, // out of range likewise
    };
    for (const auto& [text, host, port] : hosts) {
        const auto hp = SyncHttpClientImpl::splitHostPort(text);
        EXPECT_EQ(hp.host, host) << text;
        EXPECT_EQ(hp.port, port) << text;
    }
}

namespace {

// Failure traces show the operation as its number here, so "op 2" is an upload.
enum class Op { Get, Download, Upload, Post };

// Returning the Outcome by value relies on the callbacks having finished when the client call
// returns; one that ran later would write to an object that may be gone.
Outcome run(SyncHttpClientImpl& client, Op op, const std::string& url) {
    Outcome outcome;
    switch (op) {
    case Op::Get: client.get(url, outcome.text(), "ctx"); break;
    case Op::Download: client.downloadFile(url, outcome.progressFn(), outcome.bytes(), "ctx"); break;
    case Op::Upload:
        // Three bytes of content, which is why the status test expects a last progress report of 3
        // out of 3.
        client.uploadFile(url, "webUpgradeFile", "fw.bin", {1, 2, 3}, outcome.progressFn(), outcome.text(), "ctx");
        break;
    case Op::Post: client.post(url, {{"a", "1"}}, outcome.text(), "ctx"); break;
    }
    return outcome;
}

} // namespace

TEST(SyncHttpClientImpl, MapsStatusesPerOperation) {
    constexpr auto S = HttpResult::Success;
    constexpr auto G = HttpResult::GatewayError;
    constexpr auto A = HttpResult::AuthenticationRequired;
    constexpr auto N = HttpResult::NotFound;
    struct Row {
        int status;
        HttpResult get, download, upload, post;
    };
    // Each operation has its own idea of success. In these rows Get and Post accept 200 alone,
    // Download takes 200 to 299, and Upload also takes 302 and 399. 401 and 403 mean the same for
    // all four, while a 404 is NotFound except for Post, which reports GatewayError.
    const std::vector<Row> rows = {
        {200, S, S, S, S}, {201, G, S, S, G}, {204, G, S, S, G}, {299, G, S, S, G}, {302, G, G, S, G},
        {399, G, G, S, G}, {401, A, A, A, A}, {403, A, A, A, A}, {404, N, N, N, G}, {100, G, G, G, G},
        {400, G, G, G, G}, {500, G, G, G, G},
    };
    SyncHttpClientImpl client;
    client.setTimeout(2000);
    for (const Row& row : rows) {
        // A 204 reply has no body by definition, so the server is given none to send.
        TestHttpServer server(respond(row.status, row.status == 204 ? "" : "reply"));
        // Pairs each operation with its column of the row, so one server answers four requests
        // with the same status.
        for (const auto& [op, expected] : {std::pair{Op::Get, row.get}, std::pair{Op::Download, row.download},
                                           std::pair{Op::Upload, row.upload}, std::pair{Op::Post, row.post}}) {
            SCOPED_TRACE("status " + std::to_string(row.status) + " op " + std::to_string(static_cast<int>(op)));
            const Outcome outcome = run(client, op, server.url("/x"));
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_EQ(static_cast<int>(outcome.result), static_cast<int>(expected));
            // The body is handed over on success only. For 302, Upload expects "reply" while Get,
            // which treats it as an error, expects an empty text.
            const bool bodyExpected = expected == S && row.status != 204 && row.status != 100;
            EXPECT_EQ(outcome.body, bodyExpected ? "reply" : "");
            if (op == Op::Upload) { // a reply always ends with the full-size progress report
                // This holds for failing statuses as well: an upload answered with 500 still ends
                // with {3, 3}.
                ASSERT_FALSE(outcome.progress.empty());
                EXPECT_EQ(outcome.progress.back(), std::make_pair(std::uint64_t{3}, std::uint64_t{3}));
            }
            if (op == Op::Download) {
                // run() passes a progress callback to the download too, but no report is expected
                // for these replies.
                EXPECT_TRUE(outcome.progress.empty());
            }
        }
    }
}

TEST(SyncHttpClientImpl, SurvivesMisbehavingGatewaysWithinTheDeadline) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        HttpResult result;
        std::string body;
    };
    // 9 * 1024 * 1024 is 9437184, the same size that the "announced body too large" row states in
    // its Content-Length. One row tests the announcement, the other the bytes as they arrive.
    const std::string nineMiB(9 * 1024 * 1024, 'x');
    // A 200 status line is not enough for success. When the rest of the reply is cut short, too
    // large or too slow, the result is Unreachable and none of the partial body is passed on.
    const std::vector<Case> cases = {
        {"chunked", respondChunked(200, {"{\"a\":", "1}"}), HttpResult::Success, "{\"a\":1}"},
        {"gzip", respondGzip(200, "{\"gz\":true}"), HttpResult::Success, "{\"gz\":true}"},
        {"slow drip", [](Connection& c) {
             RecordedRequest r;
             if (c.readRequest(r))
                 // 10 s in all: longer than the bound below, so only the deadline ends it in time.
                 c.drip("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'd'), 1, 100ms);
         }, HttpResult::Unreachable, ""},
        {"truncated", respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf"), HttpResult::Unreachable, ""},
        {"garbage status line", respondRaw("<html>hello</html>\r\n\r\n", true), HttpResult::Unreachable, ""},
        {"reset", resetAfterRequest(), HttpResult::Unreachable, ""},
        {"silent", silent(), HttpResult::Unreachable, ""},
        {"announced body too large", respondRaw("HTTP/1.1 200 OK\r\nContent-Length: 9437184\r\n\r\n", true),
         HttpResult::Unreachable, ""},
        {"streamed body too large", respondRaw("HTTP/1.1 200 OK\r\n\r\n" + nineMiB, true), HttpResult::Unreachable, ""},
        {"endless headers", [](Connection& c) {
             RecordedRequest r;
             if (!c.readRequest(r) || !c.send("HTTP/1.1 200 OK\r\n"))
                 return;
             const std::string line = "X-Filler: " + std::string(1000, 'h') + "\r\n";
             // Each line is 10 + 1000 + 2 = 1012 bytes, so up to about 2 MB of headers go out
             // without the blank line that would end them. The loop stops early once a send fails,
             // as it does when the client has hung up.
             for (int i = 0; i < 2000 && c.send(line); ++i) {
             }
         }, HttpResult::Unreachable, ""},
    };
    constexpr auto kDeadline = 600ms;
    SyncHttpClientImpl client;
    client.setTimeout(kDeadline.count());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHttpServer server(c.behaviour);
        for (const Op op : {Op::Get, Op::Download}) {
            const korvtest::Stopwatch watch;
            const Outcome outcome = run(client, op, server.url("/index.json"));
            EXPECT_LT(watch.elapsed(), korvtest::endsByDeadline(kDeadline));
            // The completion callback runs exactly once, for failures too; a caller waiting on it
            // would otherwise hang or handle one request twice.
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_EQ(static_cast<int>(outcome.result), static_cast<int>(c.result));
            EXPECT_EQ(outcome.body, c.body);
        }
    }
}

TEST(SyncHttpClientImpl, ReportsUnreachableAddressesQuicklyAndHangingOnesAtTheDeadline) {
    SyncHttpClientImpl client;
    // The limit is long on purpose: a quick Unreachable then shows that the refused connect was
    // noticed, not that time ran out.
    client.setTimeout(korvtest::kLongDeadline.count());
    korvtest::Stopwatch watch;
    Outcome refused = run(client, Op::Get, "http://127.0.0.1:" + std::to_string(unusedPort()) + "/index.json");
    EXPECT_EQ(refused.result, HttpResult::Unreachable);
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);

    FullBacklogListener full;
    if (!full.ready())
        KORV_NEEDS_PEER("could not fill a listen queue here");
    constexpr auto kDeadline = 400ms;
    client.setTimeout(kDeadline.count());
    // A connect to the full queue neither succeeds nor fails by itself, so the client's own limit
    // has to end it. Each operation is timed separately and must take at least 400 - 50 = 350 ms.
    for (const Op op : {Op::Get, Op::Download, Op::Upload, Op::Post}) {
        watch.restart();
        Outcome hung = run(client, op, "http://127.0.0.1:" + std::to_string(full.port()) + "/x");
        EXPECT_EQ(hung.result, HttpResult::Unreachable);
        EXPECT_GE(watch.elapsed(), kDeadline - 50ms);
        EXPECT_LT(watch.elapsed(), korvtest::endsByDeadline(kDeadline));
    }
}

TEST(SyncHttpClientImpl, RefusesUnsafeRequestsWithoutTraffic) {
    TestHttpServer server(respond(200, "ok"));
    SyncHttpClientImpl client;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    for (const Op op : {Op::Get, Op::Download, Op::Upload, Op::Post}) {
        // Four operations with three paths make twelve requests. All are turned down as
        // GatewayError, and the connection count at the end shows that none reached the server.
        for (const std::string& path : {std::string("/a b"), std::string("/a\"b"), std::string("/a\r\nX: 1")}) {
            const Outcome outcome = run(client, op, base + path);
            EXPECT_EQ(outcome.result, HttpResult::GatewayError) << path;
        }
    }
    // A part name that would break the framing.
    Outcome outcome;
    // Part names are written between double quotes in the part's header, so a quote inside the
    // name would end it early.
    client.uploadMultipart(base + "/upload.cgi", {{"bad\"name", "", "", {1}, ""}}, {}, outcome.text(), "");
    EXPECT_EQ(outcome.result, HttpResult::GatewayError);
    EXPECT_EQ(server.connectionCount(), 0);

    // A scheme we do not speak is refused like an HTTP library refuses it: Unreachable.
    Outcome ftp = run(client, Op::Get, "ftp://127.0.0.1/x");
    // The result differs from that of a malformed path: parseUrl accepts the ftp address, and the
    // failure comes from the scheme.
    EXPECT_EQ(ftp.result, HttpResult::Unreachable);
}

TEST(SyncHttpClientImpl, StreamsMultipartUploadsFromDisk) {
    TempDir dir;
    // 204817 bytes; the extra 17 keep the size from being a multiple of 1024, so a last, partly
    // filled block has to be sent correctly too.
    const std::string image(200 * 1024 + 17, 'i');
    writeFile(dir.file("fw.bin"), image);
    TestHttpServer server(respond(200, "Upgrade OK"));
    SyncHttpClientImpl client;
    Outcome outcome;
    // The first part has both inline data and a path, and the path wins. The second has an empty
    // path, so its 13 inline bytes are sent.
    std::vector<IHttpClient::MultipartPart> parts = {
        {"webUpgradeFile", "fw.bin", "application/octet-stream", {9, 9, 9}, dir.file("fw.bin")},
        {"uploadfile", "", "text/plain", {'S', 't', 'a', 'r', 't', ' ', 'U', 'p', 'g', 'r', 'a', 'd', 'e'}, ""},
    };
    client.uploadMultipart(server.url("/upload.cgi"), parts, outcome.progressFn(), outcome.text(), "");
    ASSERT_EQ(outcome.result, HttpResult::Success);
    EXPECT_EQ(outcome.body, "Upgrade OK");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    // The file's bytes went out, not `data`; the body is exactly the announced length.
    EXPECT_NE(request.body.find(image), std::string::npos);
    EXPECT_EQ(request.body.find(std::string("\x09\x09\x09", 3)), std::string::npos);
    // The length has to be worked out from the file size and the part framing before the body is
    // sent, as the request does not use chunked encoding.
    EXPECT_EQ(std::to_string(request.body.size()), request.header("Content-Length"));
    EXPECT_EQ(request.header("Transfer-Encoding"), "");
    EXPECT_TRUE(request.header("Content-Type").starts_with("multipart/form-data; boundary=KorvSetKaldorBoundary"));
    // Progress: increasing, against the body length, then one final report of the payload size.
    ASSERT_GE(outcome.progress.size(), 3u);
    // The last report is left out of the loop because it counts against another total: payload
    // alone, without boundaries and part headers. The check for at least three reports makes sure
    // the loop runs at least once.
    for (std::size_t i = 1; i + 1 < outcome.progress.size(); ++i) {
        EXPECT_GT(outcome.progress[i].first, outcome.progress[i - 1].first);
        EXPECT_EQ(outcome.progress[i].second, request.body.size());
    }
    // 13 is the length of "Start Upgrade", so the payload is 204817 + 13 = 204830 bytes.
    const std::uint64_t payload = image.size() + 13;
    EXPECT_EQ(outcome.progress.back(), std::make_pair(payload, payload));
}

TEST(SyncHttpClientImpl, UploadPreparationAndFileFailures) {
    TempDir dir;
    TestHttpServer server(respond(200, "ok"));
    SyncHttpClientImpl client;
    client.setTimeout(2000);

    // A missing file: GatewayError, no connection, no progress.
    Outcome missing;
    // The file is looked at before connecting, so the gateway never sees the start of an upload
    // that can't be completed.
    client.uploadMultipart(server.url("/upload.cgi"), {{"webUpgradeFile", "fw.bin", "", {}, dir.file("nope.bin")}},
                           missing.progressFn(), missing.text(), "");
    EXPECT_EQ(missing.result, HttpResult::GatewayError);
    EXPECT_TRUE(missing.progress.empty());
    EXPECT_EQ(server.connectionCount(), 0);

    // A file that shrinks while it is sent: the upload is abandoned, not padded or reported as done.
    const std::string path = dir.file("big.bin");
    // 32 MiB is meant to be far more than the socket buffers take, so much of the file is still
    // unread when the server cuts it to 1 MiB.
    writeFile(path, std::string(32 * 1024 * 1024, 'b'));
    server.setBehaviour([path](Connection& c) {
        // Done before the request is read: while the server isn't reading, the sender is held up
        // by full buffers. The Content-Length already sent can then no longer be met from the
        // file.
        std::filesystem::resize_file(path, 1024 * 1024);
        RecordedRequest r;
        // If a complete request did arrive, the server would answer 200 and the result would be
        // Success, which the check below rejects.
        if (c.readRequest(r, false))
            c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Outcome shrunk;
    client.uploadMultipart(server.url("/upload.cgi"), {{"webUpgradeFile", "big.bin", "", {}, path}}, {},
                           shrunk.text(), "");
    EXPECT_EQ(shrunk.result, HttpResult::Unreachable);
}

TEST(SyncHttpClientImpl, CancelAllAbortsUploadsOnly) {
    TestHttpServer server(silent());
    SyncHttpClientImpl client;
    // With a long limit, the prompt return after cancelAll can't be put down to a timeout.
    client.setTimeout(korvtest::kLongDeadline.count());

    Outcome upload;
    Outcome get;
    std::thread uploader([&] {
        client.uploadFile(server.url("/upload.cgi"), "f", "f.bin", std::vector<uint8_t>(1000, 1), {}, upload.text(), "");
    });
    // The upload is sent and waits for its reply.
    EXPECT_TRUE(korvtest::eventually([&] { return server.requests().size() == 1; }));
    const korvtest::Stopwatch watch;
    client.cancelAll();
    uploader.join();
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
    EXPECT_EQ(upload.result, HttpResult::Unreachable);

    // A GET in flight is not touched by cancelAll; its reply still arrives.
    Gate gate;
    // The gate holds the reply back until it is opened, which keeps the GET in flight for as long
    // as the test needs.
    server.setBehaviour(gate.behaviour("ok"));
    std::thread getter([&] { client.get(server.url("/index.json"), get.text(), ""); });
    EXPECT_TRUE(korvtest::eventually([&] { return gate.waiting.load() == 1; }));
    client.cancelAll();
    // Opened only after cancelAll, so the GET was certainly still waiting for its reply when the
    // cancel came.
    gate.open = true;
    getter.join();
    EXPECT_EQ(get.result, HttpResult::Success);
    EXPECT_EQ(get.body, "ok");

    // cancelAll with nothing in flight does nothing; later uploads work.
    client.cancelAll();
    server.setBehaviour(respond(200, "fine"));
    Outcome later;
    client.uploadFile(server.url("/upload.cgi"), "f", "f.bin", {1}, {}, later.text(), "");
    EXPECT_EQ(later.result, HttpResult::Success);
}

TEST(SyncHttpClientImpl, AbortAllEndsEverythingAtOnce) {
    FullBacklogListener full;
    TestHttpServer quiet(silent());
    SyncHttpClientImpl client;
    client.setTimeout(korvtest::kLongDeadline.count());
    std::vector<std::string> urls = {quiet.url("/index.json")};
    if (full.ready())
        urls.push_back("http://127.0.0.1:" + std::to_string(full.port()) + "/index.json");
    // Sized before the threads start, because they keep references to the elements and a growing
    // vector would move them. URL i uses slot 2 * i for its GET and 2 * i + 1 for its POST, so i =
    // 1 gets slots 2 and 3.
    std::vector<Outcome> outcomes(urls.size() * 2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // i is captured by value, since the loop changes it while the threads are already running.
        threads.emplace_back([&, i] { client.get(urls[i], outcomes[2 * i].text(), ""); });
        threads.emplace_back([&, i] { client.post(urls[i], {{"a", "1"}}, outcomes[2 * i + 1].text(), ""); });
    }
    // Four exchanges if the full listener is ready, otherwise two. Aborting earlier could catch a
    // thread that hasn't begun its call yet.
    EXPECT_TRUE(korvtest::eventually([&] { return client.exchangesInFlight() == threads.size(); }));
    // The quiet server has taken both of its connections: one it accepts after the abort would be counted
    // as traffic of the exchange started after it.
    EXPECT_TRUE(korvtest::eventually([&] { return quiet.connectionCount() == 2; }));
    const korvtest::Stopwatch watch;
    client.abortAll();
    for (std::thread& t : threads)
        t.join();
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
    for (const Outcome& o : outcomes)
        EXPECT_EQ(o.result, HttpResult::Unreachable);
    // Started after the abort: ends at once, without traffic.
    const int connections = quiet.connectionCount();
    // Unlike cancelAll, abortAll stays in force: the same client refuses later calls too, although
    // the server still listens.
    Outcome after = run(client, Op::Get, quiet.url("/index.json"));
    EXPECT_EQ(after.result, HttpResult::Unreachable);
    EXPECT_EQ(quiet.connectionCount(), connections);
}

TEST(SyncHttpClientImpl, LogsWithoutSecrets) {
    TempDir dir;
    TestHttpServer server(respond(200, R"({"DeviceName":"Booth","PinNum":4711})"));
    SyncHttpClientImpl client;
    std::string text;
    {
        // The captured text is read inside this block, while the log object still exists, and kept
        // in the outer variable for the checks.
        CapturedLog log(dir.file("kaldor.log"));
        Outcome get;
        client.get(server.url("/Setting.json"), get.text(), "req-1");
        ASSERT_EQ(get.body, R"({"DeviceName":"Booth","PinNum":4711})"); // the caller gets the real body
        Outcome post;
        client.post(server.url("/save_setting"), {{"DeviceName", "Booth"}, {"PinNum", "4711"}, {"EndFlag", "1"}},
                    post.text(), "req-2");
        text = log.text();
        if (std::getenv("KALDOR_TEST_SHOW_LOG") != nullptr)
            std::printf("%s\n", text.c_str());
    }
    EXPECT_NE(text.find("protocol.kaldor.http_get"), std::string::npos);
    EXPECT_NE(text.find("protocol.kaldor.http_post"), std::string::npos);
    EXPECT_NE(text.find("req-2"), std::string::npos);
    // Only the value of PinNum is masked; its name and the other fields stay readable in the log.
    EXPECT_NE(text.find("DeviceName=Booth&PinNum=***&EndFlag=1"), std::string::npos);
    EXPECT_NE(text.find("completed in"), std::string::npos); // the request log line with its preview
    // The number was in the replies and in the posted form, so this one search covers both
    // directions.
    EXPECT_EQ(text.find("4711"), std::string::npos);
}

TEST(SyncHttpClientImpl, PreviewsEscapeAndCut) {
    // The backslash is escaped as well, so a literal \x0A in a reply can't be mistaken for an
    // escaped line break.
    EXPECT_EQ(KaldorHttpRequestLog::responsePreview("a\\b\n"), "a\\x5Cb\\x0A");
    // The cut comes at 100 characters, with nothing added to mark it.
    EXPECT_EQ(KaldorHttpRequestLog::responsePreview(std::string(150, 'z')), std::string(100, 'z'));
    // The explicit length of 2 keeps the zero byte, at which a plain C string would end.
    EXPECT_EQ(KaldorHttpRequestLog::responsePreview(std::string("\xff\x00", 2)), "\\xFF\\x00");
}

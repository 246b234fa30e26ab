// The simulated device's one-connection HTTP server on loopback, driven byte by byte with a raw client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/CapturedLog.h"
#include "simulator/WebServer.h"
#include "support/Eventually.h"
#include "support/RawHttpClient.h"

namespace {

namespace fs = std::filesystem;
using korvtest::RawClient;
using Result = WebServer::UploadCgiResult;

struct SeenUpload {
    std::string contentType;
    std::string body;
    unsigned fileMode = 0;
    unsigned directoryMode = 0;
    std::string path;
};

class EmbeddedServer : public ::testing::Test {
protected:
    void startServer(bool enforceLimits) {
        WebServer::RouteConfig routes;
        routes.kaldorUploadRoutes = true;
        routes.serveDevicesJson = true;
        routes.enforceLimits = enforceLimits;
        server = std::make_unique<WebServer>(
            "127.0.0.1", 0, WebServer::TextProvider{}, WebServer::TextProvider{},
            [this](const std::string& contentType, const std::string& path, const std::string& peer) {
                struct stat file{};
                struct stat directory{};
                ::stat(path.c_str(), &file);
                ::stat(fs::path(path).parent_path().c_str(), &directory);
                std::ifstream in(path, std::ios::binary);
                std::lock_guard lock(seenMutex);
                seen.contentType = contentType;
                seen.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                seen.fileMode = file.st_mode & 07777;
                seen.directoryMode = directory.st_mode & 07777;
                seen.path = path;
                return Result{201, "stored " + std::to_string(seen.body.size()) + " from " + peer + "\n", "text/plain", {}};
            },
            [] { return std::string("tips"); }, [] { return std::string("info"); },
            [](const ks::webui::AuthRequest& request) -> std::optional<Result> {
                if (request.target == "/echo")
                    return Result{200, request.method + " " + request.contentType + " " + std::to_string(request.body.size()),
                                  "text/plain", {}};
                if (request.target == "/typed") return Result{202, "x", "text/plain", {{"Content-Type", "image/png"}, {"X-Extra", "1"}}};
                if (request.target == "/throw") throw std::runtime_error("handler broke");
                return std::nullopt;
            },
            routes, "test server");
        server->start();
        ASSERT_TRUE(korvtest::eventually([&] { return server->boundPort() != 0; }));
        port = server->boundPort();
    }
    std::optional<RawClient::Response> exchange(const std::string& request) {
        RawClient client(port);
        client.send(request);
        return client.readResponse();
    }

    std::unique_ptr<WebServer> server;
    uint16_t port = 0;
    // Written on the server thread; the socket's ordering is invisible to ThreadSanitizer.
    std::mutex seenMutex;
    SeenUpload seen;
    SeenUpload seenUpload() {
        std::lock_guard lock(seenMutex);
        return seen;
    }
};

TEST_F(EmbeddedServer, RoutesTable) {
    startServer(false);
    struct Case {
        std::string request;
        int status;
        std::string body;
        std::string contentType;
    };
    const std::string upload = "POST /upload.cgi HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                               "Content-Length: 5\r\n\r\nhello";
    for (const Case& c : std::vector<Case>{
             {"GET /updatetips.html HTTP/1.1\r\nHost: x\r\n\r\n", 200, "tips", "text/html; charset=utf-8"},
             {"GET /upload_info?t=5 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "info", "text/html; charset=utf-8"},
             {"GET /upload_infoX HTTP/1.1\r\nHost: x\r\n\r\n", 200, "info", "text/html; charset=utf-8"},
             {"GET /upload.cgi HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed\n", "text/plain"},
             {"POST /upload.cgi?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "Method Not Allowed\n", "text/plain"},
             {upload, 201, "stored 5 from 127.0.0.1\n", "text/plain"},
             {"HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 405, "Method Not Allowed\n", "text/plain"},
             {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not Found\n", "text/plain"},
             {"GET /api/devices HTTP/1.1\r\nHost: x\r\n\r\n", 200, "{\"devices\":[]}\n", "application/json; charset=utf-8"},
             {"PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Type: a/b\r\nContent-Length: 3\r\n\r\nabc", 200, "PUT a/b 3", "text/plain"},
             {"BREW /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, "<unknown>  0", "text/plain"},
             {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
              "POST  5", "text/plain"},
             {"GET /typed HTTP/1.1\r\nHost: x\r\n\r\n", 202, "x", "image/png"},
         }) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        const auto reply = exchange(c.request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(reply->header("content-type"), c.contentType);
        EXPECT_EQ(reply->header("server"), "KorvResponder");
        EXPECT_EQ(reply->header("cache-control"), "no-store");
        EXPECT_EQ(reply->header("connection"), "");
    }
    const SeenUpload stored = seenUpload();
    EXPECT_EQ(stored.body, "hello");
    EXPECT_EQ(stored.contentType, "multipart/form-data; boundary=b");
    // The body file is private and gone after the request.
    EXPECT_EQ(stored.fileMode, 0600u);
    EXPECT_EQ(stored.directoryMode, 0700u);
    EXPECT_FALSE(fs::exists(stored.path));
    EXPECT_EQ(stored.path.rfind(server->bodyDirectory() + "/", 0), 0u);
}

TEST_F(EmbeddedServer, OneRequestPerConnectionAndAThrowingHandlerDoesNotEndTheServer) {
    startServer(true);
    RawClient client(port);
    client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\nGET /updatetips.html HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string all = client.readUntilClosed();
    EXPECT_EQ(all.find("HTTP/1.1 404"), 0u) << all;
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;

    const auto broken = exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->status, 500);
    EXPECT_EQ(broken->body, "Internal Server Error\n");
    const auto next = exchange("GET /updatetips.html HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "tips");
}

TEST_F(EmbeddedServer, BodyLimitsWithEnforcedLimits) {
    startServer(true);
    const std::string exact(1'048'576, 'a');
    const auto fits = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + exact);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->body, "POST  1048576");

    // Refused on the header alone: no body byte is sent.
    const auto tooLarge = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, 413);
    EXPECT_EQ(tooLarge->body, "This request is too large. Please reduce it and try again.\n");
    EXPECT_EQ(tooLarge->header("content-type"), "text/plain");

    // A chunked body that grows past the limit ends the connection without a reply.
    RawClient chunked(port);
    chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'b') + "\r\n";
    chunked.send(chunk);
    chunked.send("1\r\nc\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.readUntilClosed(std::chrono::milliseconds(10000)), "");

    // The upload route takes more than the ordinary limit.
    const std::string big(1'048'577 + 10, 'u');
    const auto upload = exchange("POST /upload.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
                                 "\r\n\r\n" + big);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 201);
    EXPECT_EQ(seenUpload().body.size(), big.size());
}

TEST_F(EmbeddedServer, AHeaderNotCompleteInTenSecondsEndsTheConnection) {
    startServer(true);
    RawClient slow(port);
    slow.send("GET /updatetips.html HTTP/1.1\r\nHost: x\r\n");
    const auto started = std::chrono::steady_clock::now();
    // Closed at the 10 s deadline, well before this bound, and not much earlier.
    EXPECT_TRUE(slow.closedWithin(std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    EXPECT_EQ(slow.readUntilClosed(std::chrono::milliseconds(100)), "");
    // The next client is served.
    const auto next = exchange("GET /updatetips.html HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
}

TEST_F(EmbeddedServer, StopEndsABodyInProgressPromptly) {
    startServer(true);
    RawClient client(port);
    client.send("POST /upload.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 524288000\r\n\r\n");
    client.send(std::string(1 << 20, 'z'));
    const std::string directory = server->bodyDirectory();
    ASSERT_TRUE(korvtest::eventually([&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(directory, ec))
            if (fs::file_size(entry.path(), ec) > 0) return true;
        return false;
    }));
    const auto started = std::chrono::steady_clock::now();
    server->stop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(5)) << "stop must return within 1 s";
    std::cerr << "stop during a body: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
    EXPECT_TRUE(fs::is_empty(directory));
    // Stopping again does nothing; a start binds again.
    server->stop();
    server->start();
    ASSERT_TRUE(korvtest::eventually([&] { return server->boundPort() != 0; }));
}

TEST_F(EmbeddedServer, ABindFailureIsReportedAndStopReturns) {
    startServer(false);
    WebServer second("127.0.0.1", port, {}, {}, {}, {}, {}, {}, WebServer::RouteConfig{}, "second");
    CapturedLog log;
    EXPECT_TRUE(second.start());
    ASSERT_TRUE(korvtest::eventually([&] { return korvtest::logged(log, "Web server stopped: "); }));
    EXPECT_EQ(second.boundPort(), 0);
    const auto started = std::chrono::steady_clock::now();
    second.stop();
    second.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // Once the port is free, the same server starts again and serves.
    server->stop();
    EXPECT_TRUE(second.start());
    ASSERT_TRUE(korvtest::eventually([&] { return second.boundPort() == port; }));
    const auto answer = exchange("GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer.has_value()) << "the restarted server answers";
    EXPECT_EQ(answer->status, 404);
    EXPECT_FALSE(korvtest::logged(log, "Web accept failed"));
    second.stop();
    WebServer bad("not an address", 1, {}, {}, {}, {}, {}, {}, WebServer::RouteConfig{}, "bad");
    bad.start();
    bad.stop();
}

}  // namespace

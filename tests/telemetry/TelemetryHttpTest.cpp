#include "telemetry/TelemetryHttp.h"

#include "CrashEndpoint.h"

using namespace test;

TEST(TelemetryHttp, BaseUrlsAndTransportRules) {
    struct Case {
        std::string url;
        bool parses;
        std::string host;
        int port;
        bool allowed;
    };
    const Case cases[] = {
        {"https://relay.example", true, "relay.example", 443, true},
        {"https://relay.example:8443", true, "relay.example", 8443, true},
        {"http://127.0.0.1:9000", true, "127.0.0.1", 9000, true},
        {"http://127.8.9.10", true, "127.8.9.10", 80, true},
        {"http://localhost:1", true, "localhost", 1, true},
        {"http://[::1]:5", true, "::1", 5, true},
        {"http://10.0.0.1:9000", true, "10.0.0.1", 9000, false},
        {"http://relay.example", true, "relay.example", 80, false},
        {"http://128.0.0.1", true, "128.0.0.1", 80, false},
        {"ftp://127.0.0.1", false, {}, 0, false},
        {"https://relay.example:0", false, {}, 0, false},
        {"https://relay.example:70000", false, {}, 0, false},
        {"https://relay.example:12ab", false, {}, 0, false},
        {"https://", false, {}, 0, false},
        {"https://bad host", false, {}, 0, false},
    };
    for (const auto& c : cases) {
        const auto endpoint = telemetry::parseBaseUrl(c.url);
        ASSERT_EQ(endpoint.has_value(), c.parses) << c.url;
        if (!endpoint)
            continue;
        EXPECT_EQ(endpoint->host, c.host) << c.url;
        EXPECT_EQ(endpoint->port, c.port) << c.url;
        EXPECT_EQ(telemetry::transportRefusal(*endpoint).empty(), c.allowed) << c.url;
    }
    EXPECT_EQ(telemetry::percentEncode("a-Z_0.~ /?&=%\xc3\xa9"), "a-Z_0.~%20%2F%3F%26%3D%25%C3%A9");
}

// HTTPS against the stand-in with a test CA: trusted through SSL_CERT_FILE, refused with an unrelated
// certificate, and a stalled exchange gives up at its deadline or when cancelled.
class TelemetryTls : public ReporterFixture {
protected:
    void SetUp() override {
        ReporterFixture::SetUp();
        makeTestCertificates(root_.path());
        ::setenv("SSL_CERT_FILE", (root_.path() / "ca.pem").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ReporterFixture::TearDown();
    }
};

TEST_F(TelemetryTls, TrustedCertificateCarriesReportsAndUploads) {
    CrashEndpoint endpoint(root_.path(), (root_.path() / "server.pem").string(), (root_.path() / "server.key").string());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        grant(loopbackDsn(endpoint.port(), "https", host));
        EXPECT_TRUE(SentryUtils::sendingAllowed());
        EXPECT_TRUE(ArtifactUploader::uploadData("i", "s", host + ".txt", "over tls", "text/plain", "other")) << host;
        SentryUtils::applyConsent(false);
    }
    const auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 4u); // a session envelope and an upload per host
    EXPECT_EQ(requests[1]["body"], "over tls");
}

TEST_F(TelemetryTls, UntrustedCertificateSendsNothing) {
    CrashEndpoint endpoint(root_.path(), (root_.path() / "other.pem").string(), (root_.path() / "other.key").string());
    grant(loopbackDsn(endpoint.port(), "https"));
    EXPECT_FALSE(ArtifactUploader::uploadData("i", "s", "x.txt", "secret-free", "text/plain", "other"));
    EXPECT_FALSE(SentryUtils::captureMessage("probe", "info", "test", {}, {}, {}));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(endpoint.requests().empty());
}

TEST_F(TelemetryTls, StalledExchangeEndsAtDeadlineOrCancel) {
    CrashEndpoint endpoint(root_.path(), (root_.path() / "server.pem").string(), (root_.path() / "server.key").string());
    endpoint.setMode("stall", true);
    const auto target = telemetry::parseBaseUrl("https://127.0.0.1:" + std::to_string(endpoint.port()));
    ASSERT_TRUE(target);
    telemetry::HttpRequestSpec request;
    request.target = "/api/2/envelope/";
    request.body = "x";
    request.timeout = 500ms;
    korvtest::Stopwatch watch;
    auto reply = telemetry::runHttpExchange(*target, request, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "timed out");
    EXPECT_LT(watch.elapsed(), korvtest::endsByDeadline(500ms));

    std::atomic<bool> cancel{false};
    request.timeout = 60s;
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms); // a cancel in the middle of the exchange, most likely
        watch.restart();
        cancel = true;
    });
    reply = telemetry::runHttpExchange(*target, request, [&] { return cancel.load(); });
    canceller.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "cancelled");
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
}

// The options of alert sends: a pinned address (the name still checked against the certificate), a reply
// cap, a per-read limit far below the deadline, and headers that could split the request refused unsent.
TEST_F(TelemetryTls, PinnedAddressCapsAndPhaseLimits) {
    CrashEndpoint endpoint(root_.path(), (root_.path() / "server.pem").string(), (root_.path() / "server.key").string());
    telemetry::Endpoint named{"https", "localhost", static_cast<std::uint16_t>(endpoint.port())};
    telemetry::HttpRequestSpec request;
    request.target = "/api/2/envelope/";
    request.body = "x";
    request.connectAddress = "127.0.0.1";
    auto reply = telemetry::runHttpExchange(named, request, nullptr);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200u);

    request.replyBodyLimit = 1;
    EXPECT_FALSE(telemetry::runHttpExchange(named, request, nullptr));
    request.replyBodyLimit = 1u << 20;

    const std::size_t before = endpoint.waitForRequests(2).size();
    for (const auto& header : {std::pair<std::string, std::string>{"X-A", "v\r\nX-B: smuggled"},
                               std::pair<std::string, std::string>{"X-A\n", "v"}}) {
        telemetry::HttpRequestSpec split = request;
        split.headers = {header};
        EXPECT_FALSE(telemetry::runHttpExchange(named, split, nullptr));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(endpoint.requests().size(), before);

    endpoint.setMode("stall", true);
    request.timeout = 60s;
    request.ioTimeout = 300ms;
    korvtest::Stopwatch watch;
    reply = telemetry::runHttpExchange(named, request, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "timed out");
    EXPECT_LT(watch.elapsed(), korvtest::endsByDeadline(300ms));
}

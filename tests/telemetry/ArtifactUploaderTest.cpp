/*
 * Checks how ArtifactUploader splits a DSN, cleans file names and sends artifacts by PUT, with a
 * local endpoint process standing in for the service. The configuration, the remembered checksums
 * and the timeout are static, so the upload tests run in a fixture that resets them before and
 * after. An upload test starts the endpoint first, because the DSN needs its port, and then grants
 * consent, which sends a session envelope of its own. It waits for that envelope before uploading,
 * so that later request counts reflect the uploads alone.
 */
#include "telemetry/ArtifactUploader.h"

#include "CrashEndpoint.h"

using namespace test;

TEST(ArtifactUploaderDsn, SplitsOrRefusesLeavingTheConfigurationAsItWas) {
    struct Case {
        std::string dsn;
        bool ok;
        std::string baseUrl, projectId, publicKey;
    };
    // In the accepted rows the project is the whole path without its trailing slashes: "/42///"
    // gives "42", while the inner slash of "/a/b" stays. The port remains part of the base URL.
    const Case cases[] = {
        {"https://abc@relay.example:8443/2", true, "https://relay.example:8443", "2", "abc"},
        {"https://abc@relay.example/42///", true, "https://relay.example", "42", "abc"},
        {"http://k@127.0.0.1:9/a/b", true, "http://127.0.0.1:9", "a/b", "k"},
        {"ab", false, {}, {}, {}},
        {"relay.example/2", false, {}, {}, {}},      // no scheme
        {"https://relay.example/2", false, {}, {}, {}}, // no key
        {"https://@relay.example/2", false, {}, {}, {}}, // empty key
        {"https://abc@relay.example", false, {}, {}, {}}, // no project path
        {"https://abc@relay.example/", false, {}, {}, {}}, // empty project
        {"https://abc@/2", false, {}, {}, {}},           // empty host
    };
    for (const auto& c : cases) {
        // Set anew for each row, so that a refused DSN is compared with a known configuration and
        // not with what the row before it left.
        ASSERT_TRUE(ArtifactUploader::configureFromDsn("https://k@before/p"));
        EXPECT_EQ(ArtifactUploader::configureFromDsn(c.dsn), c.ok) << c.dsn;
        const ArtifactUploader::Config config = ArtifactUploader::currentConfig();
        if (c.ok) {
            EXPECT_EQ(config.baseUrl, c.baseUrl) << c.dsn;
            EXPECT_EQ(config.projectId, c.projectId) << c.dsn;
            EXPECT_EQ(config.publicKey, c.publicKey) << c.dsn;
        } else {
            EXPECT_EQ(config.baseUrl, "https://before") << c.dsn;
        }
    }
    // This test has no fixture to reset the static configuration, so it clears it itself.
    ArtifactUploader::clearConfig();
}

// What follows the last '/' is kept, and an empty result, "." or ".." gives the fallback.
// Replacement goes byte by byte, so the two UTF-8 bytes of an accented e become two underscores. A
// backslash is replaced and does not separate directories, and 200 characters are cut to 180.
TEST(ArtifactUploaderNames, SanitizeTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"/var/log/my file?.txt", "my_file_.txt"},
        {"..", "fallback.bin"},
        {".", "fallback.bin"},
        {"", "fallback.bin"},
        {"dir/", "fallback.bin"},
        {"caf\xc3\xa9.log", "caf__.log"},
        {"ok-name_1.pcap", "ok-name_1.pcap"},
        {std::string(200, 'a'), std::string(180, 'a')},
        {"a\\b:c", "a_b_c"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ArtifactUploader::sanitizeFileName(in, "fallback.bin"), out) << in;
}

class ArtifactUploads : public ReporterFixture {};

TEST_F(ArtifactUploads, PutsEncodedAddressAndSkipsUnchangedContent) {
    CrashEndpoint endpoint(root_.path());
    grant(loopbackDsn(endpoint.port()));
    const std::size_t before = endpoint.waitForRequests(1).size(); // the session envelope

    // The install id holds a space, '&', '=' and a two-byte UTF-8 letter, so an unescaped value
    // would break the query checked below.
    const auto url = ArtifactUploader::uploadData("inst &x=1 \xc3\xbc", "test-session", "notes/my file?.txt",
                                                  "hello", "text/plain", "other");
    ASSERT_TRUE(url);
    // The host is not the loopback one of the DSN: the returned address is taken from the
    // service's answer.
    EXPECT_EQ(*url, "https://artifacts.invalid/api/2/artifact/test-session/my_file_.txt");
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& put = requests.back();
    EXPECT_EQ(put["method"], "PUT");
    EXPECT_EQ(put["path"], "/api/2/artifact/test-session/my_file_.txt");
    EXPECT_EQ(put["query"], "sentry_key=" + kTestKey + "&install_id=inst%20%26x%3D1%20%C3%BC&kind=other");
    EXPECT_EQ(put["headers"]["Content-Type"], "text/plain");
    EXPECT_EQ(put["body"], "hello");

    // Same content under the same name: nothing sent; other content: sent again.
    EXPECT_FALSE(ArtifactUploader::uploadData("i", "test-session", "my file?.txt", "hello", "text/plain", "other"));
    // The second call has another install id and no "notes/" directory, yet it is skipped: both
    // names clean to my_file_.txt, and the content is the same.
    EXPECT_EQ(endpoint.requests().size(), before + 1);
    EXPECT_TRUE(ArtifactUploader::uploadData("i", "test-session", "my file?.txt", "hello!", "text/plain", ""));
    requests = endpoint.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests.back()["query"], "sentry_key=" + kTestKey + "&install_id=i"); // no kind
    // Empty content is refused before any request. The name is new, so an earlier checksum cannot
    // be the reason.
    EXPECT_FALSE(ArtifactUploader::uploadData("i", "test-session", "empty", "", "text/plain", "other"));
    EXPECT_EQ(endpoint.requests().size(), before + 2);
}

TEST_F(ArtifactUploads, FailedAnswersLeaveNoChecksumButAnswerWithoutUrlDoes) {
    CrashEndpoint endpoint(root_.path());
    grant(loopbackDsn(endpoint.port()));
    endpoint.waitForRequests(1);
    // Without a short limit the "stall" case would wait for the 60000 ms that the fixture sets;
    // its teardown puts that value back.
    ArtifactUploader::exchangeTimeoutMs = 700;
    struct Case {
        std::string mode;
        bool resentAfterwards; // the same content goes out again on the next call
    };
    // With "no-url" the upload returns nothing, but the content counts as delivered, so the repeat
    // is skipped. After the other three answers the repeat must go out.
    const Case cases[] = {{"error", true}, {"non-json", true}, {"stall", true}, {"no-url", false}};
    int n = 0;
    for (const auto& c : cases) {
        // A name of its own for each case, so that a checksum remembered in one cannot suppress
        // the upload in the next.
        const std::string name = "case" + std::to_string(n++) + ".txt";
        endpoint.setMode(c.mode);
        const korvtest::Stopwatch watch;
        EXPECT_FALSE(ArtifactUploader::uploadData("i", "s", name, "data", "text/plain", "other")) << c.mode;
        EXPECT_LT(watch.elapsed(), korvtest::endsByDeadline(700ms)) << c.mode;
        endpoint.setMode("ok");
        // Counted after the switch back to "ok", so the difference below comes from the repeated
        // upload alone.
        const std::size_t count = endpoint.requests().size();
        const auto again = ArtifactUploader::uploadData("i", "s", name, "data", "text/plain", "other");
        EXPECT_EQ(again.has_value(), c.resentAfterwards) << c.mode;
        EXPECT_EQ(endpoint.requests().size(), count + (c.resentAfterwards ? 1 : 0)) << c.mode;
    }
}

TEST_F(ArtifactUploads, FilesAreStreamedWhole) {
    CrashEndpoint endpoint(root_.path());
    grant(loopbackDsn(endpoint.port()));
    endpoint.waitForRequests(1);
    const fs::path file = root_.path() / "capture.pcap";
    {
        // The inner scope closes the stream, so all 5 MiB are on disk before the upload reads the
        // file.
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\x01');
        for (int i = 0; i < 5; ++i)
            out << block;
    }
    EXPECT_TRUE(ArtifactUploader::uploadFile("i", "s", "capture.pcap", file.string(), "application/octet-stream", "pcap"));
    // Five blocks of 1 << 20 bytes make 5242880; a smaller length would mean that the body was cut
    // short.
    EXPECT_EQ(endpoint.requests().back()["bodyLength"], 5 << 20);
    EXPECT_FALSE(ArtifactUploader::uploadFile("i", "s", "gone", (root_.path() / "gone").string(), "text/plain", "other"));
}

TEST_F(ArtifactUploads, NothingLeavesWithoutConsentOrWithReportingOff) {
    CrashEndpoint endpoint(root_.path());
    grant(loopbackDsn(endpoint.port()));
    const std::size_t before = endpoint.waitForRequests(1).size();
    SentryUtils::applyConsent(false);
    EXPECT_TRUE(ArtifactUploader::configured()); // stays configured, but the gate is shut
    EXPECT_FALSE(ArtifactUploader::uploadData("i", "s", "feedback.txt", "data", "text/plain", "other"));

    // Reporting off for the run: consent is only recorded.
    SentryUtils::sentryEnabled = false;
    // With sentryEnabled false the grant does not initialise the reporter, so the upload below
    // stays blocked although consent is given.
    SentryUtils::applyConsent(true);
    EXPECT_FALSE(SentryUtils::sentryInitialized);
    EXPECT_FALSE(ArtifactUploader::uploadData("i", "s", "feedback2.txt", "data", "text/plain", "other"));
    // Leaves time for a request sent from another thread to reach the log before the count is
    // compared.
    std::this_thread::sleep_for(300ms);
    // The count also shows that withdrawing consent sent no closing session.
    EXPECT_EQ(endpoint.requests().size(), before);
}

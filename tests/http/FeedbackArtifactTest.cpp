// The feedback route's artifact upload (ArtifactUploader::uploadData on an upload worker) beside consent
// changes: each grant makes the crash reporter configure the uploader afresh. Runs under ThreadSanitizer.
#include "foundation/SessionContext.h"
#include "telemetry/ArtifactUploader.h"
#include "telemetry/SentryUtils.h"
#include "web/WebTestSupport.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

// A loopback port that nothing listens on: every exchange with it is refused at once.
std::uint16_t closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class FeedbackArtifacts : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KORVSET_WRITABLE_ROOT", root_.path().c_str(), 1);
        const std::string dsn = "http://0123456789abcdef@127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/2";
        ::setenv("SENTRY_DSN", dsn.c_str(), 1);
        SessionContext::initialize("feedback-session");
        SessionContext::currentSession().setInstallId("install-1");
        SentryUtils::sentryEnabled = true;
    }
    void TearDown() override {
        SentryUtils::applyConsent(false);
        SentryUtils::sentryEnabled = false;
        ArtifactUploader::clearConfig();
        SessionContext::resetForTesting();
        ::unsetenv("SENTRY_DSN");
        ::unsetenv("KORVSET_WRITABLE_ROOT");
    }

    webtest::TempDir root_;
};

TEST_F(FeedbackArtifacts, UploadsWhileConsentComesAndGoes) {
    std::atomic<bool> done{false};
    std::thread consent([&] {
        for (int i = 0; i < 20; ++i) {
            SentryUtils::applyConsent(true);
            SentryUtils::applyConsent(false);
        }
        done = true;
    });
    int uploads = 0;
    while (!done.load()) {
        // Nothing takes the artifact: the address refuses, or consent is gone.
        EXPECT_FALSE(ArtifactUploader::uploadData("install-1", "feedback-session", "shot.png", "not really a png",
                                                  "image/png", "screenshot"));
        ++uploads;
    }
    consent.join();
    EXPECT_GT(uploads, 0);
}

} // namespace

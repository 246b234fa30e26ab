#pragma once
// The crash-report stand-in (tests/tools/crash-endpoint) run beside a test, plain or over TLS with a
// test CA made by openssl, and a private writable root for the reporter.
#include "server/ProgramRun.h"
#include "support/Eventually.h"
#include "support/TestCertificates.h"

#include "foundation/SessionContext.h"
#include "telemetry/ArtifactUploader.h"
#include "telemetry/SentryUtils.h"

#include <gtest/gtest.h>

namespace test {

// Environment for a child that must die through our crash handler. Under AddressSanitizer the runtime
// would take SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT itself: hand them to the program instead. Nor
// may it give every thread an alternate signal stack of its own: the program's threads set up theirs.
inline std::map<std::string, std::string> crashChildEnvironment(std::map<std::string, std::string> env) {
// g++ names the sanitizer with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define KORV_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORV_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(KORV_TEST_UNDER_ASAN)
    env["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:"
                          "allow_user_segv_handler=1:use_sigaltstack=0:detect_leaks=0";
#endif
    return env;
}

class CrashEndpoint {
public:
    CrashEndpoint(const fs::path& dir, const std::string& cert = {}, const std::string& key = {})
        : dir_(dir), log_(dir / "requests.jsonl") {
        std::vector<std::string> args{"/usr/bin/python3", std::string(KORV_SOURCE_DIR) + "/tests/tools/crash-endpoint",
                                      "--log", log_.string()};
        if (!cert.empty()) {
            args.insert(args.end(), {"--cert", cert, "--key", key});
        }
        fs::create_directories(dir / "endpoint");
        run_ = std::make_unique<ProgramRun>(args, dir / "endpoint");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = run_->out();
            if (const auto nl = out.find('\n'); nl != std::string::npos) {
                port_ = nlohmann::json::parse(out.substr(0, nl)).at("port").get<int>();
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "crash-endpoint did not start: " << run_->err();
    }
    int port() const { return port_; }
    std::vector<nlohmann::json> requests() const { return readJsonLines(log_); }
    // Requests after waiting until at least `count` arrived (or the deadline passed).
    std::vector<nlohmann::json> waitForRequests(std::size_t count, std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto lines = requests();
        while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            lines = requests();
        }
        return lines;
    }
    void setMode(const std::string& mode, bool tls = false) const {
        const std::string curl = "curl -s -o /dev/null " + std::string(tls ? "-k https" : "http") + "://127.0.0.1:" +
                                 std::to_string(port_) + "/_control/mode -d " + mode;
        ASSERT_EQ(runShell(curl), 0);
    }

private:
    fs::path dir_;
    fs::path log_;
    std::unique_ptr<ProgramRun> run_;
    int port_ = 0;
};

inline const std::string kTestKey = "0123456789abcdef0123456789abcdef";

inline std::string loopbackDsn(int port, const std::string& scheme = "http", const std::string& host = "127.0.0.1") {
    return scheme + "://" + kTestKey + "@" + host + ":" + std::to_string(port) + "/2";
}

// A fresh reporter in a private writable root: flags off, nothing configured, no session context.
class ReporterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KORVSET_WRITABLE_ROOT", root_.path().c_str(), 1);
        ::unsetenv("SENTRY_DSN");
        resetReporter();
        SessionContext::initialize("test-session");
        SessionContext::currentSession().setInstallId("install-1");
    }
    void TearDown() override {
        resetReporter();
        ::unsetenv("SENTRY_DSN");
    }
    static void resetReporter() {
        SentryUtils::sentryEnabled = true;
        SentryUtils::consentGranted = true; // lets closeSentry send nothing it should not: consent is
        SentryUtils::applyConsent(false);   // withdrawn first, which closes without a closing session
        SentryUtils::setScheduler(nullptr);
        SentryUtils::pendingMetadata.clear();
        ArtifactUploader::clearConfig();
        {
            std::lock_guard lock(ArtifactUploader::checksumMutex);
            ArtifactUploader::lastChecksums.clear();
        }
        ArtifactUploader::exchangeTimeoutMs = 60000;
        SentryUtils::consentGranted = false;
        SessionContext::resetForTesting();
    }
    // Reporting on, consent applied, timers collected instead of run.
    void grant(const std::string& dsn) {
        ::setenv("SENTRY_DSN", dsn.c_str(), 1);
        SentryUtils::setScheduler([this](std::chrono::seconds delay, std::function<void()> task) {
            std::lock_guard lock(timersMutex_);
            timers_.emplace_back(delay, std::move(task));
        });
        SentryUtils::applyConsent(true);
        SentryUtils::waitForWorkers();
    }
    // Fires the collected timer of `delaySec` and waits for the pass it starts.
    void fire(int delaySec) {
        std::function<void()> task;
        {
            std::lock_guard lock(timersMutex_);
            for (auto& [delay, t] : timers_)
                if (delay.count() == delaySec && t)
                    task = std::exchange(t, nullptr);
        }
        ASSERT_TRUE(task) << "no timer of " << delaySec << " s";
        task();
        SentryUtils::waitForWorkers();
    }
    fs::path logs() const { return root_.path() / "logs"; }
    fs::path sentryDir() const { return root_.path() / "sentry"; }

    TempDir root_;
    std::mutex timersMutex_;
    std::vector<std::pair<std::chrono::seconds, std::function<void()>>> timers_;
};

} // namespace test

#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "foundation/LogInit.h"
#include "foundation/SessionContext.h"

namespace rttest {

// Points the writable root at a private temporary directory (once per process) so the session context
// can make its logs directory, and gives each test a fresh session context with a signed-in user.
class SessionScope {
public:
    explicit SessionScope(bool signedIn = true) {
        static const std::string root = [] {
            std::string pattern = (std::filesystem::temp_directory_path() / "korv-runtime-test-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) std::abort();
            ::setenv("KORVSET_WRITABLE_ROOT", pattern.c_str(), 1);
            SessionContext::packetCaptureEnabledBeforeInitialization = false;
            return pattern;
        }();
        (void)root;
        SessionContext::resetForTesting();
        if (signedIn) SessionContext::currentSession().setUser("user-1", "tech@example.com", "Tech");
    }
    ~SessionScope() { SessionContext::resetForTesting(); }
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;
};

// Sends every log line at `level` and above to a file of its own (no console) while it lives.
class CapturedLog {
public:
    explicit CapturedLog(NXLogging::LogLevel level = NXLogging::LogLevel::verbose)
        : path_((std::filesystem::temp_directory_path() /
                 ("korv-runtime-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".log"))
                    .string()) {
        NXLogging::shutdown();
        NXLogging::Config config;
        config.level = level;
        config.console = false;
        config.file = true;
        config.filePath = path_.c_str();
        NXLogging::init(config);
    }
    ~CapturedLog() {
        NXLogging::shutdown();
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    // Everything written so far (the logger is flushed by shutting it down: call once, at the end).
    std::string finish() {
        NXLogging::shutdown();
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::string path_;
};

// The lines of a captured log that hold `needle`.
inline std::vector<std::string> linesWith(const std::string& log, const std::string& needle) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        if (std::string_view(log).substr(start, end - start).find(needle) != std::string_view::npos)
            lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace rttest

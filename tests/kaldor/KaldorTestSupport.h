/*
 * Gives tests whole-file reads and writes, a log redirected to a file for a scope, and callbacks
 * that record how an HTTP operation ended. The callbacks of an Outcome point back at it, so it
 * must stay in place until the operation is over.
 */
#pragma once
// Helpers shared by the kaldor tests.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/LogInit.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IHttpClient.h"

namespace kaldor_test {

// A file that cannot be opened reads as an empty string, so callers can poll for one that does not
// exist yet.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Sends every log line at `level` and above to `path` (no console) for the guard's lifetime.
class CapturedLog {
public:
    CapturedLog(const std::string& path, NXLogging::LogLevel level = NXLogging::LogLevel::verbose) : path_(path) {
        // The logger is shared by the whole process, so a running one is shut down before the new
        // configuration is applied.
        NXLogging::shutdown();
        NXLogging::Config config;
        config.level = level;
        config.console = false;
        config.file = true;
        config.filePath = path_.c_str();
        NXLogging::init(config);
    }
    ~CapturedLog() { NXLogging::shutdown(); }
    std::string text() const { return readFile(path_); }

private:
    std::string path_;
};

// The outcome of one synchronous operation.
struct Outcome {
    // Tells a completed operation from one that never called back, since result already starts as
    // Success.
    int calls = 0;
    kaldor::HttpResult result = kaldor::HttpResult::Success;
    std::string body;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

    kaldor::IHttpClient::TextCompletion text() {
        return [this](kaldor::HttpResult r, const std::string& b) {
            ++calls;
            result = r;
            body = b;
        };
    }
    kaldor::IHttpClient::BytesCompletion bytes() {
        return [this](kaldor::HttpResult r, const std::vector<uint8_t>& b) {
            ++calls;
            result = r;
            body.assign(b.begin(), b.end());
        };
    }
    kaldor::IHttpClient::Progress progressFn() {
        return [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    }
};

} // namespace kaldor_test


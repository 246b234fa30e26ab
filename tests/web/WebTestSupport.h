#pragma once
// Test fixtures of the web area: a server on 127.0.0.1:0 with its loop on a thread, a raw-socket client
// and a runner for outside programs (curl, node).
#include "web/EventLoop.h"
#include "web/HttpApp.h"
#include "support/RawHttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace webtest {

// The http-harness tool (tests/tools): the HTTP server program of the harness tests.
inline const std::string kHarness = std::string(KORV_BINARY_DIR) + "/tests/tools/http-harness";

class TestServer {
public:
    explicit TestServer(web::HttpAppOptions options = {}) : app_(std::make_unique<web::HttpApp>(loop_, options)) {}
    ~TestServer() { stop(); }

    web::HttpApp& app() { return *app_; }
    web::EventLoop& loop() { return loop_; }
    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void start() {
        auto bound = app_->listen("127.0.0.1", 0);
        if (!bound)
            throw std::runtime_error(bound.error());
        port_ = *bound;
        thread_ = std::thread([this] { loop_.run(); });
    }
    void stop() {
        loop_.quit();
        if (thread_.joinable())
            thread_.join();
        app_.reset();
    }

private:
    web::EventLoop loop_;
    std::unique_ptr<web::HttpApp> app_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

using RawClient = korvtest::RawClient;

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A fresh directory under the system temp dir, removed with the object.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("korv-web-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string nodeDir() { return std::string(KORV_SOURCE_DIR) + "/tests/web/node"; }

} // namespace webtest

// A benchmark's HttpServer serving on a thread of its own: one I/O thread on 127.0.0.1, any free port.
#pragma once
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "http/HttpServer.h"

namespace bench {

class ServingThread {
public:
    ServingThread() = default;
    ServingThread(const ServingThread&) = delete;
    ServingThread& operator=(const ServingThread&) = delete;
    ~ServingThread() { stop(); }

    // Starts `server` and returns once it serves.
    void start(ks::http::HttpServer& server) {
        std::promise<std::uint16_t> serving;
        auto ready = serving.get_future();
        server.setOnServing([&serving](std::uint16_t p) { serving.set_value(p); });
        server_ = &server;
        thread_ = std::thread([this] { (void)server_->run(0, "127.0.0.1", 1); });
        port = ready.get();
    }
    void stop() {
        if (server_ == nullptr) return;
        server_->quit();
        thread_.join();
        server_ = nullptr;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    std::uint16_t port = 0;

private:
    ks::http::HttpServer* server_ = nullptr;
    std::thread thread_;
};

}  // namespace bench

#pragma once
// A real HttpServer over fakes, serving on 127.0.0.1:0 from a thread, and a one-request HTTP client.
#include "http/HttpServer.h"
#include "web/WebTestSupport.h"
#include "support/Eventually.h"
#include "ws/WsTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace httptest {

using nlohmann::json;
using ks::http::HttpServer;
using ks::http::RouteGroup;

// One request on a fresh connection; the reply or a status of 0 when none came. The limit only tells a
// hang from a slow answer (a sanitizer build parsing megabytes on a busy machine).
inline webtest::RawClient::Response request(std::uint16_t port, const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& headers = {},
                                            const std::string& body = {},
                                            std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    webtest::RawClient client(port);
    std::string text = method + " " + path + " HTTP/1.1\r\n";
    if (!headers.contains("Host"))
        text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    client.send(text);
    auto reply = client.readResponse(method == "HEAD" || headers.contains("Upgrade"), limit);
    return reply ? *reply : webtest::RawClient::Response{};
}

// Fake handlers that record which row answered and with which path parameters.
struct RouteRecorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    ks::http::RouteHandlerSet handlersFor(RouteGroup group) {
        ks::http::RouteHandlerSet set;
        const auto& rows = ks::http::routeTable(group);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string name = std::string(ks::http::routeGroupName(group)) + "#" + std::to_string(i);
            set.push_back([this, name](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                std::string params;
                for (const auto& p : request->routeParameters())
                    params += "(" + p + ")";
                {
                    std::lock_guard lock(mutex);
                    calls.push_back(name + params);
                }
                callback(web::HttpResponse::newJsonResponse(json{{"route", name}, {"params", params}}));
            });
        }
        return set;
    }
};

class ServerFixture {
public:
    ServerFixture() : live(std::make_shared<wstest::FakeLiveProvider>(1)) {
        std::filesystem::create_directories(publicDir.path() / "assets");
        std::ofstream(publicDir.path() / "index.html") << "<html>index</html>";
        std::ofstream(publicDir.path() / "assets" / "app.js") << "console.log(1)";
        std::ofstream(publicDir.path() / "report.2024") << "report";
    }
    ~ServerFixture() { stop(); }

    // Builds the server (with a runtime-active check unless `gated` is false), lets `configure` adjust it,
    // runs it and waits until it serves.
    void start(std::function<void(HttpServer&)> configure = {}, bool gated = true) {
        HttpServer::Services services;
        services.liveProvider = live;
        services.refreshNetworkLiveData = [this] {
            ++liveRefreshes;
            if (onLiveRefresh)
                onLiveRefresh();
            return std::make_shared<const json>(liveDocument ? liveDocument() : json{{"data", {{"devices", json::array()}}}});
        };
        services.alertReadings = [](const std::string&, const std::string&, const std::set<std::string>&) {
            return json::array();
        };
        HttpServer::RuntimeActiveCheck check;
        if (gated)
            check = [this] { return active.load(); };
        HttpServer::RigServices rigs;
        rigs.activeRuntimeRig = [this] {
            std::lock_guard lock(rigMutex);
            return rig;
        };
        server = std::make_unique<HttpServer>(services, controller, HttpServer::WsPayloadLogOptions{}, check, rigs);
        server->setPublicDirectory(publicDir.path().string());
        server->setAllowedHostsAndOrigins({"korvset.local"}, {"https://app.example.com"});
        if (configure)
            configure(*server);
        std::promise<std::uint16_t> serving;
        auto ready = serving.get_future();
        server->setOnServing([&serving](std::uint16_t p) { serving.set_value(p); });
        thread = std::thread([this] { result = server->run(requestedPort, "127.0.0.1", 1); });
        if (ready.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            thread.join();
            throw std::runtime_error("server did not start: " + (result ? std::string() : result.error()));
        }
        port = ready.get();
    }
    void stop() {
        if (server)
            server->quit();
        if (thread.joinable())
            thread.join();
    }

    webtest::RawClient::Response get(const std::string& path, const std::map<std::string, std::string>& headers = {}) {
        return request(port, "GET", path, headers);
    }

    wstest::FakeNetworkController controller;
    std::shared_ptr<wstest::FakeLiveProvider> live;
    std::atomic<bool> active{false};
    std::atomic<int> liveRefreshes{0};
    std::function<void()> onLiveRefresh;
    // The live network the refresh hands to the alert service (set before start); none: no devices.
    std::function<json()> liveDocument;
    std::mutex rigMutex;
    std::string rig;
    webtest::TempDir publicDir;
    std::unique_ptr<HttpServer> server;
    std::thread thread;
    std::expected<void, std::string> result;
    std::uint16_t requestedPort = 0;
    std::uint16_t port = 0;
};

} // namespace httptest

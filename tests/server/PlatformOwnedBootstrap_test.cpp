// A whole server run in-process with the runtime owned by the platform (as the demo server runs it): the
// bootstrap starts the runtime before it serves, without any API call, over the production controller and a
// loopback-only link manager; the API cannot start or stop it, a session change keeps it, the start-up
// discovery window opens and ends, and SIGTERM takes everything down in order.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/Rideduvez.h"
#include "db/SettingsRepository.h"
#include "foundation/LogInit.h"
#include "foundation/NXConfig.h"
#include "foundation/SessionContext.h"
#include "runtime/SessionTestSupport.h"
#include "server/LoopbackRuntime.h"
#include "server/ProductionPlatformProviders.h"
#include "server/ProgramRun.h"
#include "server/ServerBootstrap.h"
#include "support/FilesAndWaits.h"
#include "web/WebTestSupport.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Reply {
    int status = 0;
    json body;
    std::string text;
};

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// One request on a fresh connection to 127.0.0.1:`port`; status 0 when nothing answered.
Reply request(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body = {}) {
    Reply reply;
    try {
        webtest::RawClient client(port);
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        if (!body.empty()) text += "Content-Type: application/json\r\n";
        if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "Connection: close\r\n\r\n" + body;
        client.send(text);
        if (const auto response = client.readResponse(false, 10000ms)) {
            reply.status = response->status;
            reply.text = response->body;
            reply.body = json::parse(reply.text, nullptr, false);
        }
    } catch (const std::exception&) {
        // Not listening yet.
    }
    return reply;
}

std::vector<json> logLines(const std::filesystem::path& file) {
    std::vector<json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_object()) lines.push_back(std::move(parsed));
    }
    return lines;
}

std::vector<json> withMessage(const std::vector<json>& lines, const std::string& message) {
    std::vector<json> found;
    for (const json& line : lines) {
        if (line.value("message", "") == message || line.value("event", "") == message) found.push_back(line);
    }
    return found;
}

void storeSettings(const json& document) {
    SettingsRepository settings(Rideduvez::instance());
    ASSERT_TRUE(settings.save(SettingsField::KorvsetSettings, document));
}

} // namespace

TEST(PlatformOwnedBootstrap, RuntimeStartsWithTheServerIsLockedToItAndStopsWithIt) {
    rttest::SessionScope session{false};  // the test process's writable root; a fresh session
    servertest::ConfigScope config(json{{"server", {{"tick_interval_ms", 10}, {"running_delay_ms", 200}}}});
    test::TempDir tmp;
    NXLogging::shutdown();
    storeSettings(json{{"server", {{"discovery", {{"startupDurationSeconds", 1}}}}}});

    std::atomic<int> passes{0};
    std::atomic<int> runtimesBuilt{0};
    std::atomic<int> passesAtRuntimeStop{-1};
    ServerPlatformProviders providers;
    providers.createNetworkLinkManager = [] { return servertest::makeLoopbackLinkManager(); };
    providers.createController = &createNXController;
    providers.runtimeMode = RuntimeMode::PlatformOwned;
    providers.demoLifecycleEnabled = false;
    providers.beforeTickPass = [&] { passes.fetch_add(1); };
    providers.onNetworkControllerCreated = [&](const std::shared_ptr<NetworkController>&) { runtimesBuilt.fetch_add(1); };
    providers.onRuntimeStopped = [&] { passesAtRuntimeStop = passes.load(); };

    ServerBootstrapOptions options;
    options.consoleLog = false;
    static int runs = 0;  // a log file of its own for each run (--gtest_repeat)
    options.sessionId = "platform-owned-" + std::to_string(++runs);
    options.listenPort = test::freeTcpPort();
    options.firmwareCatalogPath = (tmp.path() / "no-catalog.json").string();
    const std::uint16_t port = options.listenPort;
    ServerBootstrap bootstrap(*NXConfig::instance(), options, providers);
    std::promise<int> exitStatus;
    std::future<int> exited = exitStatus.get_future();
    std::thread server([&] { exitStatus.set_value(bootstrap.run()); });
    struct Join {
        std::thread& thread;
        ~Join() {
            if (thread.joinable()) thread.join();
        }
    } join{server};

    // Serving means start-up is over: the runtime was built before, without any API call.
    ASSERT_TRUE(korvtest::waitFor([&] { return listening(port); }, 30s, 20ms)) << "the server never listened";
    EXPECT_EQ(runtimesBuilt.load(), 1) << "the runtime starts at bootstrap";
    EXPECT_TRUE(korvtest::waitFor([&] { return passes.load() >= 3; }, 20s, 5ms)) << "the tick thread does not run";
    // The runtime gate is open: no "runtime_inactive" for the network routes.
    const Reply live = request(port, "GET", "/api/network/live");
    EXPECT_NE(live.status, 0);
    EXPECT_NE(live.status, 503) << live.text;
    EXPECT_EQ(live.text.find("runtime_inactive"), std::string::npos) << live.text;

    // A session change (a guest signs in) keeps the running runtime; the API can neither start nor stop it.
    const Reply guest = request(port, "POST", "/api/server/session/user", R"({"guest":true})");
    ASSERT_EQ(guest.status, 200) << guest.text;
    for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
             {"POST", R"({"mode":"discover"})"}, {"DELETE", ""}}) {
        const Reply refused = request(port, method, "/api/rig/runtime", body);
        EXPECT_EQ(refused.status, 409) << method << ": " << refused.text;
        EXPECT_EQ(refused.body.value("message", ""),
                  "This KorvSet runs its venue itself. It cannot be started or stopped from here.")
            << method << ": " << refused.text;
    }
    const int passesNow = passes.load();
    EXPECT_TRUE(korvtest::waitFor([&] { return passes.load() >= passesNow + 3; }, 20s, 5ms)) << "the runtime stopped";
    EXPECT_EQ(runtimesBuilt.load(), 1) << "no second runtime";

    // The one-second start-up window, opened by the factory, is ended by the controller's tick.
    const std::filesystem::path logFile = SessionContext::currentSession().logFilePath();
    EXPECT_TRUE(korvtest::waitFor(
        [&] { return test::readText(logFile).find("controller.discovery.all_active_end") != std::string::npos; }, 20s, 20ms));

    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(exited.wait_for(30s), std::future_status::ready) << "no orderly shutdown";
    EXPECT_EQ(exited.get(), 0);
    server.join();
    EXPECT_EQ(passes.load(), passesAtRuntimeStop.load()) << "the tick thread ran on after the runtime was stopped";

    NXLogging::shutdown();
    const std::vector<json> lines = logLines(logFile);
    EXPECT_EQ(withMessage(lines, "KorvSet runtime started").size(), 1u);
    EXPECT_EQ(withMessage(lines, "Tick thread started").size(), 1u);
    EXPECT_EQ(withMessage(lines, "Tick thread stopped").size(), 1u);
    EXPECT_EQ(withMessage(lines, "Server status changed to RUNNING").size(), 1u);
    EXPECT_EQ(withMessage(lines, "Goodbye").size(), 1u);
    const auto windows = withMessage(lines, "controller.discovery.all_active_start");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["metadata"].value("durationS", ""), "1") << windows[0].dump();
    storeSettings(json::object());
}

// http-harness: the real HttpServer over fakes, for curl, wrk and npm ws tests.
//
//   http-harness --port N [--script FILE] [--runtime-active-file PATH] [--without GROUP]... [--print-routes]
//
// Every optional group (rig-runtime, rigs, sets, set-exchange, demo, runtime-control, rest) gets fake handlers unless left out
// with --without. A fake answers 200 with {"route": "<group>#<row>", "params": "(p1)(p2)"} unless the
// script (a JSON object) has an entry for "<group>#<row>" (or for runtime control "state", "pause",
// "resume", "reset"): {"value": V} answers V, {"throw": "text"} throws std::runtime_error("text"), and for
// "reset" {"value": V, "accepted": bool}. The gate is open while PATH exists (no --runtime-active-file:
// no gate). --log-file writes the log there. Prints the bound port on a line of its own once serving; SIGINT/SIGTERM quit.
// --print-routes prints the route listing ("METHOD path" lines) and exits.
// --rig-root (HttpHarnessRigs.h) also serves the alert routes over the real alert service (group "alerts",
// HttpHarnessAlerts.h).
// --demo-service serves the demo group with the real demo routes over a scripted demo service: the script
// entries "demo.state", "demo.start", "demo.stop" answer {"value": V}, or throw {"error": "unsupported" |
// "conflict" | "start-failed" | "other", "message": text}, after {"delayMs": N}; by default each answers a
// state document that echoes what the route read ("takeOver", "reason").
// --controller-interface NAME (with --history-db, --rig-id, --history-stable-ms, --scope-file) adds the
// production controller on that link and a live DMX monitor over it (HarnessDmxMonitor.h). The "device/"
// WebSocket operations run the production handler over a scripted device service (HarnessDeviceWs.h).
#include "HarnessDeviceWs.h"
#include "HarnessDmxMonitor.h"
#include "HttpHarnessRest.h"
#include "../support/IdleNetworkController.h"
#include "api/INetworkLiveProvider.h"
#include "controllers/INetworkController.h"
#include "foundation/LogInit.h"
#include "http/DemoLifecycle.h"
#include "http/HttpServer.h"
#include "rest/UIDevice.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/RdmDeviceChain.h"
#include "web/HttpApp.h"
#include "HttpHarnessAlerts.h"
#include "HttpHarnessRigs.h"

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <chrono>
#include <thread>

namespace po = boost::program_options;
using nlohmann::json;
using ks::http::HttpServer;
using ks::http::RouteGroup;

namespace {

using korvtest::EmptyLiveProvider;
using korvtest::IdleNetworkController;

// The scripted answer of one operation: its value, or the exception it throws.
json scripted(const json& script, const std::string& name, const json& fallback) {
    const auto it = script.find(name);
    if (it == script.end())
        return fallback;
    if (it->contains("throw"))
        throw std::runtime_error((*it)["throw"].get<std::string>());
    return it->value("value", json());
}

// The demo lifecycle as the script says (--demo-service).
class HarnessDemoService final : public ks::IDemoLifecycleService {
public:
    explicit HarnessDemoService(json script) : script_(std::move(script)) {}
    json state() override { return answer("demo.state", {{"state", "stopped"}, {"supported", true}}); }
    json start(bool takeOver) override {
        return answer("demo.start", {{"state", "running"}, {"supported", true}, {"instance", 1}, {"takeOver", takeOver}});
    }
    json stop(const std::string& reason) override {
        return answer("demo.stop", {{"state", "stopped"}, {"supported", true}, {"reason", reason}});
    }

private:
    json answer(const char* name, json fallback) const {
        const auto it = script_.find(name);
        if (it == script_.end() || !it->is_object())
            return fallback;
        if (const auto delay = it->value("delayMs", 0); delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        const std::string error = it->value("error", "");
        const std::string message = it->value("message", "scripted failure");
        if (error == "unsupported")
            throw ks::DemoUnsupportedError(message);
        if (error == "conflict")
            throw ks::DemoConflictError(message);
        if (error == "start-failed")
            throw ks::DemoStartFailedError(message);
        if (!error.empty())
            throw std::runtime_error(message);
        return it->value("value", fallback);
    }

    const json script_;
};

} // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so only the waiting thread below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    po::options_description options("http-harness");
    addRigHarnessOptions(options);
    addAlertHarnessOptions(options);
    options.add_options()("port", po::value<std::uint16_t>()->default_value(0), "port (0: any)")(
        "script", po::value<std::string>(), "JSON file of scripted answers")(
        "runtime-active-file", po::value<std::string>(), "the gate is open while this file exists")(
        "without", po::value<std::vector<std::string>>()->composing(), "leave a group out")(
        "public", po::value<std::string>()->default_value("./public"), "client directory")(
        "print-routes", "print the route listing and exit")(
        "demo-service", "the real demo routes over a scripted demo service")(
        "log-file", po::value<std::string>(), "write the log (JSON lines) to this file");
    // The REST routes over fake services (group "rest"): what the fakes receive goes to the record file.
    options.add_options()("record-file", po::value<std::string>()->default_value(""), "JSON lines of the fakes' calls")(
        "spool-dir", po::value<std::string>()->default_value(""), "gateway upload spool directory")(
        "image-dir", po::value<std::string>()->default_value(""), "dashboard image directory")(
        "body-budget", po::value<std::uint64_t>(), "request bodies in flight at most, in bytes")(
        "memory-body-budget", po::value<std::uint64_t>(), "request bodies held in memory at most, in bytes");
    harness::addDmxMonitorOptions(options);
    po::variables_map vm;
    try {
        po::store(po::parse_command_line(argc, argv, options), vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n" << options;
        return 2;
    }
    std::string logFile;
    if (vm.count("log-file")) {
        logFile = vm["log-file"].as<std::string>();
        NXLogging::Config config;
        config.level = NXLogging::LogLevel::info;
        config.console = false;
        config.filePath = logFile.c_str();
        NXLogging::init(config);
    }

    json script = json::object();
    if (vm.count("script")) {
        std::ifstream in(vm["script"].as<std::string>());
        script = json::parse(in, nullptr, false);
        if (!script.is_object()) {
            std::cerr << "the script must be a JSON object\n";
            return 2;
        }
    }
    std::vector<std::string> without;
    if (vm.count("without"))
        without = vm["without"].as<std::vector<std::string>>();
    const auto included = [&](std::string_view name) {
        return std::find(without.begin(), without.end(), name) == without.end();
    };

    HttpServer::RuntimeActiveCheck check;
    if (vm.count("runtime-active-file"))
        check = [path = vm["runtime-active-file"].as<std::string>()] {
            std::error_code ec;
            return std::filesystem::exists(path, ec);
        };

    // The live DMX monitor over the production controller (--controller-interface).
    std::unique_ptr<harness::HarnessDmxMonitor> dmxMonitor;
    try {
        if (const auto dmxOptions = harness::readDmxMonitorOptions(vm))
            dmxMonitor = std::make_unique<harness::HarnessDmxMonitor>(*dmxOptions);
    } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 3;
    }

    IdleNetworkController controller;
    HttpServer::Services services;
    services.liveProvider = std::make_shared<EmptyLiveProvider>();
    services.refreshNetworkLiveData = [] { return std::make_shared<const json>(json{{"data", json::object()}}); };
    if (included("rest")) {
        auto rest = makeFakeRestServices(script, vm["record-file"].as<std::string>());
        rest->spoolDirectory = vm["spool-dir"].as<std::string>();
        rest->imageDirectory = vm["image-dir"].as<std::string>();
        ks::http::installRestRoutes(services, rest);
    }
    if (dmxMonitor)
        services.networkWs = dmxMonitor->networkWs();
    services.deviceWs = harness::makeScriptedDeviceWs(script);
    // With --rig-root the alert routes serve the session file's rig ("rigId"; empty: none open).
    HttpServer::RigServices rigServices;
    if (vm.count("rig-root") && included("alerts"))
        rigServices.activeRuntimeRig = [file = vm["session-file"].as<std::string>()] {
            return readHarnessSession(file).rigId;
        };
    HttpServer server(services, controller, {}, check, rigServices);
    if (dmxMonitor)
        dmxMonitor->attach(server);
    server.setPublicDirectory(vm["public"].as<std::string>());
    if (vm.count("body-budget"))
        server.setBodyBytesInFlight(vm["body-budget"].as<std::uint64_t>());
    if (vm.count("memory-body-budget"))
        server.setMemoryBodyBytesInFlight(vm["memory-body-budget"].as<std::uint64_t>());

    const auto fakesFor = [&script](std::string_view group, const std::vector<ks::http::RouteRow>& rows) {
        ks::http::RouteHandlerSet set;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string name = std::string(group) + "#" + std::to_string(i);
            set.push_back([name, &script](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                std::string params;
                for (const auto& p : request->routeParameters())
                    params += "(" + p + ")";
                const json answer = scripted(script, name, json{{"route", name}, {"params", params}});
                callback(web::HttpResponse::newJsonResponse(answer));
            });
        }
        return set;
    };
    for (const auto group : {RouteGroup::RigRuntime, RouteGroup::Rigs, RouteGroup::NetworkSets, RouteGroup::Demo}) {
        if (included(ks::http::routeGroupName(group)))
            server.setRouteHandlers(group, fakesFor(ks::http::routeGroupName(group), ks::http::routeTable(group)));
    }
    // The Set exchange routes come through their registrar, from the same table as the real ones.
    if (included(ks::http::kSetExchangeGroupName)) {
        server.setSetExchangeRegistrar(
            [set = fakesFor(ks::http::kSetExchangeGroupName, ks::http::setExchangeRouteTable())](web::HttpApp& app) {
                const auto& rows = ks::http::setExchangeRouteTable();
                for (std::size_t i = 0; i < rows.size(); ++i)
                    ks::http::registerRouteRow(app, rows[i], set[i]);
            });
    }
    // The demo group for real: the server builds its handlers over the service, replacing the fakes.
    if (vm.count("demo-service") != 0 && included("demo"))
        server.setDemoLifecycleService(std::make_shared<HarnessDemoService>(script));
    // The rig group for real (--rig-root): replaces its fakes.
    std::shared_ptr<void> rigHarness;
    try {
        rigHarness = installHarnessRigRoutes(server, vm);
    } catch (const std::exception& e) {
        std::cerr << "rig routes: " << e.what() << "\n";
        return 2;
    }
    if (included("alerts"))
        installHarnessAlerts(server, vm, rigHarness);
    if (included("runtime-control")) {
        ks::RuntimeControlHandlers handlers;
        const json state = {{"state", "running"}, {"paused", false}};
        handlers.state = [&script, state] { return scripted(script, "state", state); };
        handlers.pause = [&script, state] { return scripted(script, "pause", state); };
        handlers.resume = [&script, state] { return scripted(script, "resume", state); };
        handlers.reset = [&script, state] {
            const json value = scripted(script, "reset", state);
            const auto it = script.find("reset");
            const bool accepted = it == script.end() || it->value("accepted", true);
            return std::make_pair(value, accepted);
        };
        server.setRuntimeControls(handlers);
    }

    const bool printRoutes = vm.count("print-routes") != 0;
    std::function<void(std::uint16_t)> onServingPrint = [&](std::uint16_t port) {
        if (printRoutes) {
            for (const auto& line : server.routeListing())
                std::cout << line << "\n";
            std::cout.flush();
            server.quit();
            return;
        }
        std::cout << port << std::endl;
    };

    // quit() reads what run() sets up on this thread: the signal thread waits until the server serves
    // (set on the loop thread after that), so the two are ordered.
    auto serving = std::make_shared<std::promise<void>>();
    server.setOnServing([&, serving, onServing = std::move(onServingPrint)](std::uint16_t port) {
        onServing(port);
        serving->set_value();
    });
    std::thread([&server, signals, started = serving->get_future()]() mutable {
        int received = 0;
        sigwait(&signals, &received);
        started.wait();
        server.quit();
    }).detach();

    const auto result = server.run(vm["port"].as<std::uint16_t>(), "127.0.0.1", 1);
    dmxMonitor.reset();
    if (!logFile.empty())
        NXLogging::shutdown();
    if (!result) {
        std::cerr << result.error() << "\n";
        return 1;
    }
    return 0;
}

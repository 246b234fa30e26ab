// sim-device --config FILE [--capture-dir DIR] [--log-level LEVEL]: one stand-alone simulated device on
// the host's interfaces (its own link manager and capturing sockets), running until SIGTERM or SIGINT.
//
// After init it prints one JSON line with the UIDs the device answers for:
//   {"ports":[{"bind_index":1,"fixtures":["7FF7:49E13AFB",...],"port_address":0},...],"root_uid":"7FF7:49E13AFA"}
// The root sits on the first port. When loading or init fails it prints the one error line and exits 1;
// a usage error exits 2. --capture-dir switches packet capture on (one pcap file per socket there).
// With protocols.kaldor.enabled the device also serves the emulated gateway's pages, forms and firmware
// upload on protocols.kaldor.bind_address:http_port and logs "KorvResponder Kaldor HTTP listening on
// http://HOST:PORT" once it listens: the HTTP peer of the gateway client's tests.
//
// sim-device --config FILE --signet-offboard | --signet-onboard KEYS.equalkeys: the host-side Sig-Net
// operations on the device's files instead of a run: erase its keys (offboarding), or install the role
// keys of an equal-keys document (onboarding). Exit 0, or the one error line and exit 1.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "foundation/LogInit.h"
#include "foundation/NXConfig.h"
#include "simulator/KorvResponderNetwork.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "ToolOptions.h"

namespace po = boost::program_options;

namespace {

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested.store(true); }

}  // namespace

int main(int argc, char** argv) {
    std::string configPath;
    std::string captureDir;
    std::string logLevel = "info";
    std::string onboardFile;
    bool offboard = false;
    po::options_description options("sim-device options");
    options.add_options()("help", "this text")("config", po::value(&configPath)->required(), "device configuration")(
        "capture-dir", po::value(&captureDir), "write a packet capture of every socket here")(
        "log-level", po::value(&logLevel)->default_value("info"), "verbose, debug, info, warning, error")(
        "signet-offboard", po::bool_switch(&offboard), "erase the device's Sig-Net keys and exit")(
        "signet-onboard", po::value(&onboardFile), "install the Sig-Net keys of an .equalkeys file and exit");
    if (const auto exit = tool_options::parse(argc, argv, options, "sim-device")) return *exit;

    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    NXLogging::Config logConfig;
    logConfig.level = NXLogging::levelFromName(logLevel);
    logConfig.file = false;
    NXLogging::init(logConfig);

    std::ostringstream errors;
    auto config = ResponderConfig::loadFromNxConfig(configPath, errors);
    if (!config) {
        std::cout << (errors.str().empty() ? std::string("Invalid configuration\n") : errors.str()) << std::flush;
        NXLogging::shutdown();
        return 1;
    }
    if (offboard || !onboardFile.empty()) {
        std::ostringstream line;
        const bool done = offboard ? ResponderIntegrationFiles::offboardSignetLocally(configPath, line)
                                   : ResponderIntegrationFiles::onboardSignetEqualKeys(*config, onboardFile, line);
        std::cout << line.str() << std::flush;
        NXLogging::shutdown();
        return done ? 0 : 1;
    }
    if (!captureDir.empty()) NXConfig::instance()->configurePacketCapture(true, captureDir.c_str());

    int status = 0;
    {
        ResponderApp app(std::move(*config));
        std::ostringstream out;
        if (!app.init(out)) {
            std::cout << out.str() << std::flush;
            status = 1;
        } else {
            nlohmann::json ports = nlohmann::json::array();
            const auto& artnet = app.config().artnet;
            for (size_t i = 0; i < artnet.ports.size(); ++i) {
                nlohmann::json fixtures = nlohmann::json::array();
                for (const auto& fixture : app.fixtures())
                    if (fixture->port == i + 1) fixtures.push_back(responder::uidKey(fixture->deviceInfo.getLocalDevice().uid));
                ports.push_back({{"bind_index", i + 1},
                                 {"port_address", KorvResponderNetwork::portAddressOf(artnet, artnet.ports[i].universe)},
                                 {"fixtures", std::move(fixtures)}});
            }
            const nlohmann::json report = {{"root_uid", responder::uidKey(app.rootDevice().getLocalDevice().uid)},
                                           {"ports", std::move(ports)}};
            std::cout << report.dump() << std::endl;
            std::thread runner([&app] { app.run(); });
            while (!stopRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            app.requestStop();
            runner.join();
            std::cout << "sim-device stopping" << std::endl;
        }
    }
    NXLogging::shutdown();
    return status;
}

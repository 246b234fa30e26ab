// The production controller on real sockets, ticked on its own thread at the effective
// server.tick_interval_ms, for the controller's peer tests. It discovers and polls on one interface for
// the given time and prints one JSON document: per RDM UID whether DEVICE_INFO and DEVICE_LABEL have
// settled, the label, DMX start address and personality read so far, and how the UID is reached.
//
//   controller-run --interface NAME --seconds S [--pause-from T --pause-to T]
//                  [--set-dmx-address UID=N] [--command C]... [--exit-when-done] [--catalogue]
//                  [--sensor-poll-seconds S] [--capture FILE] [--config FILE] [--log-file FILE]
//                  [--db PATH [--rig ID] [--rediscover-at S] [--device-op OP]... [--api]
//                   [--set-requests FIFO]] [--kaldor-demand IP=SECTION,...[:active]]... [--signet-open]
//
// --db runs the server's network controller over that database, as a rig runtime does: it restores the
// rig's saved devices (disconnected until they answer) and chain order, refreshes the network every
// second and prints one JSON line per refresh to standard output ({"catalogue": {"elapsed", "status",
// "devices": {"connected": [device JSON...], "disconnected": [...]}}}), with the activity history written
// into the database; at the end it runs a last refresh, prints its line and saves the server state
// (reason USER). Without --rig no rig is open (as in discover mode): nothing is restored or saved.
// --rediscover-at runs a network rediscovery at that second and prints {"rediscover": {"statuses":
// [...]}}, the server statuses seen while it ran. With --command as well, the server's property update
// tracker over the network controller's registry and activity logger is the command coordinator's first
// observer: each finished write leaves its activity entry in the database and one line in commands.log
// (the logs folder of KORVSET_WRITABLE_ROOT, which defaults to korvset-root beside the database).
//
// --device-op (with --db; not with --command) runs operations through the server's device controller
// over that network controller, one after another, and prints one {"deviceOp": {...}} line per finished
// operation; --api runs them through the device service over the device controller instead, and adds
// its read operations (ControllerRunDevice.h lists the forms). "deviceOps" in the document holds them all.
//
// --set-requests (with --db and --rig; not with --command) runs the server's network-set service over the
// database's set repository, that network controller and --device-op's device controller, one request per
// line of the named pipe, and prints one {"set": ...} line per request (ControllerRunSets.h lists them);
// with --exit-when-done the run ends once the pipe's writer closed it and the device operations are done.
//
// --kaldor-demand asks the controller's gateway manager for sections of a gateway (ControllerRunGateways.h);
// "gateways" in the document holds every tracked gateway and its unified device, and with --db each
// refresh also prints {"gateways": {...}} (the configuration's protocols.kaldor.timeout_ms shortens the
// gateway time-out).
//
// --signet-open runs the controller's Sig-Net manager in open mode (no keys), as the server's settings
// set it, so that a node in open mode is discovered and written to.
//
// --pause-from/--pause-to (seconds from the start) hold the controller in a reset pause, as a network
// rediscovery does; "pause" in the document holds when it held (wall-clock microseconds, the time base of
// a capture: {"fromUs", "toUs"}). --set-dmx-address (UID as mmmm:dddddddd hex) sends SET DMX_START_ADDRESS built by
// the RDM gateway adapter over Art-Net RDM once the UID is known, then reads it back with a GET.
// --command runs device writes through the server's command coordinator and runners, one after
// another, each once its target is known and its polled fields have settled (ControllerRunCommands.h
// lists the forms); "commands" in the document holds each verdict. --exit-when-done ends the run when
// every command has its verdict. --catalogue adds the client record of every unified device, extracted
// under the tick lock at the end, as "devices" (the RDM summary is then under "rdmDevices").
// --sensor-poll-seconds polls every sensor value at that interval (the server's sensor setting).
// --capture records every datagram of the interface with dumpcap, without a port filter.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "ControllerRunCommands.h"
#include "ControllerRunDevice.h"
#include "ControllerRunGateways.h"
#include "ControllerRunSets.h"
#include "ControllerRunText.h"
#include "db/NetworkSetRepository.h"
#include "sets/NetworkSetService.h"
#include "db/ActivityLogRepository.h"
#include "ToolSupport.h"
#include "catalogue/UIDeviceFactory.h"
#include "commands/CommandAuditLog.h"
#include "commands/PropertyUpdateTracker.h"
#include "controller/NXController.h"
#include "controllers/NetworkController.h"
#include "db/Rideduvez.h"
#include "mvr/SetExchangeService.h"
#include "db/ServerState.h"
#include "db/ServerStateRepository.h"
#include "foundation/AppPaths.h"
#include "foundation/SessionContext.h"
#include "rest/UIDevice.h"
#include "signet/SignetDiscoveryConfig.h"
#include "controller/NxGateways.h"
#include "controller/TickWatchdog.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLinkManager.h"
#include "rdm/RdmDevice.h"
#include "rest/UIDevice.h"

extern char** environ;

namespace po = boost::program_options;
using namespace std::chrono_literals;

namespace {

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested.store(true); }

std::string uidText(const RdmUid& uid) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%08x", uid.manufacturerId, uid.deviceId);
    return text;
}

std::optional<RdmUid> parseUid(const std::string& text) {
    unsigned manufacturer = 0;
    unsigned long device = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4x:%8lx%c", &manufacturer, &device, &tail) != 2) return std::nullopt;
    return RdmUid(uint16_t(manufacturer), uint32_t(device));
}

std::string labelText(const RdmLabel& label) {
    const auto end = std::find(label.begin(), label.end(), '\0');
    return std::string(label.begin(), end);
}

nlohmann::json settled(NXController& controller, const RdmUid& uid, rdm::RDMParameterID pid) {
    const std::optional<bool> state = controller.hasRdmFieldSettled(uid, pid, std::nullopt);
    return state ? nlohmann::json(*state) : nlohmann::json(nullptr);
}

// Sends one request (start code first) over Art-Net RDM to the node that advertises the UID.
bool sendOverArtRdm(NXController& controller, NxRdmGateway& gateway, const RdmUid& uid,
                    const std::optional<std::vector<uint8_t>>& packet, const std::string& requestId) {
    if (!packet || packet->size() < 2) return false;
    const std::optional<ArtNetTodEntry> entry = gateway.findTodEntry(uid);
    if (!entry) return false;
    NXNetworkLinkInterface* link = entry->routeLink;
    if (!link) {
        const TickLock lock = controller.lockTickExecution();
        link = gateway.findFirstBindIndexLink(entry->ip);
    }
    return gateway
        .scheduleArtRdm(entry->ip, link, entry->net, entry->address,
                        std::span<const uint8_t>(packet->data() + 1, packet->size() - 1), requestId)
        .has_value();
}

class Capture {
public:
    bool start(const std::string& interfaceName, const std::string& file) {
        std::vector<std::string> args = {"dumpcap", "-q", "-i", interfaceName, "-w", file};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "dumpcap", nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(1s);  // dumpcap needs a moment before it captures
        return true;
    }
    ~Capture() {
        if (pid_ <= 0) return;
        std::this_thread::sleep_for(300ms);
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    std::string interfaceName;
    double seconds = 0;
    std::optional<double> pauseFrom, pauseTo;
    std::string setDmxAddress;
    std::string captureFile;
    std::string outputPath;
    std::string configPath;
    std::string logFile;
    std::string logLevel = "info";
    std::vector<std::string> commandTexts;
    bool exitWhenDone = false;
    bool catalogue = false;
    int sensorPollSeconds = 0;
    std::string dbPath;
    std::string rigId;
    std::optional<double> rediscoverAt;
    std::vector<std::string> deviceOpTexts;
    bool api = false;
    std::string setRequestsPath;
    std::vector<std::string> gatewayDemandTexts;
    bool signetOpen = false;

    po::options_description options("controller-run options");
    options.add_options()
        ("help", "this text")
        ("interface", po::value(&interfaceName)->required(), "host interface to run on")
        ("seconds", po::value(&seconds)->required(), "how long to run")
        ("pause-from", po::value<double>(), "start of a reset pause (seconds from the start)")
        ("pause-to", po::value<double>(), "end of the reset pause")
        ("set-dmx-address", po::value(&setDmxAddress), "UID=N: set and read back a DMX start address")
        ("command", po::value(&commandTexts)->composing(), "a device write (repeatable; see ControllerRunCommands.h)")
        ("exit-when-done", po::bool_switch(&exitWhenDone), "end once every command has its verdict")
        ("catalogue", po::bool_switch(&catalogue), "add the client record of every unified device")
        ("sensor-poll-seconds", po::value(&sensorPollSeconds), "poll every sensor value at this interval (1-3600)")
        ("capture", po::value(&captureFile), "record the interface's traffic to this pcap file")
        ("output", po::value(&outputPath), "write the JSON document to this file instead of standard output")
        ("config", po::value(&configPath), "configuration file")
        ("log-file", po::value(&logFile), "JSON-lines log file (no log without it)")
        ("log-level", po::value(&logLevel)->default_value("info"), "verbose, debug, info, warning, error")
        ("db", po::value(&dbPath), "run the network controller over this database")
        ("rig", po::value(&rigId), "the open rig (with --db); none: discover mode")
        ("rediscover-at", po::value<double>(), "run a network rediscovery at this second (with --db)")
        ("device-op", po::value(&deviceOpTexts)->composing(), "a device controller operation (repeatable; with --db)")
        ("api", po::bool_switch(&api), "run the device operations through the device service")
        ("set-requests", po::value(&setRequestsPath), "named pipe of network-set requests (with --db and --rig)")
        ("kaldor-demand", po::value(&gatewayDemandTexts)->composing(), "IP=SECTION,...[:active]: gateway sections to keep read")
        ("signet-open", po::bool_switch(&signetOpen), "Sig-Net discovery in open mode (no keys)");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        if (values.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        po::notify(values);
        if (values.count("pause-from")) pauseFrom = values["pause-from"].as<double>();
        if (values.count("pause-to")) pauseTo = values["pause-to"].as<double>();
        if (values.count("rediscover-at")) rediscoverAt = values["rediscover-at"].as<double>();
    } catch (const std::exception& error) {
        std::cerr << "controller-run: " << error.what() << "\n" << options << "\n";
        return 2;
    }
    if (!(seconds > 0 && seconds <= 3600) || pauseFrom.has_value() != pauseTo.has_value() ||
        (pauseFrom && !(*pauseFrom >= 0 && *pauseTo > *pauseFrom))) {
        std::cerr << "controller-run: --seconds must lie in (0, 3600]; a pause needs --pause-from < --pause-to\n";
        return 2;
    }
    if (dbPath.empty() && (!rigId.empty() || rediscoverAt || !deviceOpTexts.empty())) {
        std::cerr << "controller-run: --rig, --rediscover-at and --device-op need --db\n";
        return 2;
    }
    if (!setRequestsPath.empty() && (dbPath.empty() || rigId.empty() || !commandTexts.empty())) {
        std::cerr << "controller-run: --set-requests needs --db and --rig, and does not go with --command\n";
        return 2;
    }
    if (!deviceOpTexts.empty() && !commandTexts.empty()) {
        std::cerr << "controller-run: --device-op and --command do not go together\n";
        return 2;
    }
    if (api && deviceOpTexts.empty()) {
        std::cerr << "controller-run: --api needs --device-op\n";
        return 2;
    }
    std::vector<controllerrun::GatewayDemand> gatewayDemands;
    for (const std::string& text : gatewayDemandTexts) {
        std::string error;
        auto demand = controllerrun::parseGatewayDemand(text, error);
        if (!demand) {
            std::cerr << "controller-run: " << error << "\n";
            return 2;
        }
        gatewayDemands.push_back(std::move(*demand));
    }
    std::vector<controllerrun::DeviceOp> deviceOps;
    for (const std::string& text : deviceOpTexts) {
        std::string error;
        auto op = controllerrun::parseDeviceOp(text, api, error);
        if (!op) {
            std::cerr << "controller-run: --device-op " << text << ": " << error << "\n";
            return 2;
        }
        deviceOps.push_back(std::move(*op));
    }
    std::optional<RdmUid> setUid;
    int setValue = 0;
    if (!setDmxAddress.empty()) {
        const size_t equals = setDmxAddress.find('=');
        if (equals != std::string::npos) {
            setUid = parseUid(setDmxAddress.substr(0, equals));
            try {
                setValue = std::stoi(setDmxAddress.substr(equals + 1));
            } catch (const std::exception&) {
                setValue = 0;
            }
        }
        if (!setUid || setValue < 1 || setValue > 512) {
            std::cerr << "controller-run: --set-dmx-address takes mmmm:dddddddd=N with N in 1..512\n";
            return 2;
        }
    }
    if (sensorPollSeconds < 0 || sensorPollSeconds > 3600) {
        std::cerr << "controller-run: --sensor-poll-seconds must lie in 1..3600\n";
        return 2;
    }
    std::vector<controllerrun::ToolCommand> commands;
    for (const std::string& text : commandTexts) {
        std::string error;
        auto command = controllerrun::parseToolCommand(text, error);
        if (!command) {
            std::cerr << "controller-run: --command " << text << ": " << error << "\n";
            return 2;
        }
        commands.push_back(std::move(*command));
    }
    if (!configPath.empty() && !NXConfig::instance()->loadFromFile(configPath, std::cerr)) return 2;

    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    NXLinuxSystemTime time;
    NXLogging::Config logConfig;
    logConfig.level = NXLogging::levelFromName(logLevel);
    logConfig.console = false;  // standard output carries the JSON document
    logConfig.file = !logFile.empty();
    logConfig.filePath = logFile.empty() ? nullptr : logFile.c_str();
    NXLogging::init(logConfig);

    NXX86NetworkLinkManager links;
    if (!tool::useOnlyInterface(links, interfaceName)) return 3;

    // The store of --db, with the database scripts beside the program; its backups go below the
    // database's directory unless a writable root is given.
    std::unique_ptr<Rideduvez> store;
    if (!dbPath.empty()) {
        const std::filesystem::path db = std::filesystem::absolute(dbPath);
        setenv("KORVSET_WRITABLE_ROOT", (db.parent_path() / "korvset-root").c_str(), 0);
        try {
            store = std::make_unique<Rideduvez>(
                Rideduvez::Locations{db, AppPaths::dbInitSql(), AppPaths::dbMigrations()});
        } catch (const std::exception& error) {
            std::cerr << "controller-run: the database could not be opened: " << error.what() << "\n";
            return 3;
        }
        SessionContext::currentSession().setRigId(rigId);
    }

    Capture capture;
    if (!captureFile.empty() && !capture.start(interfaceName, captureFile)) {
        std::cerr << "controller-run: dumpcap could not be started\n";
        return 3;
    }

    NXControllerPlatform platform;
    platform.timeInterface = &time;
    BoostUdpFactory factory;
    platform.udpFactory = &factory;
    platform.kaldorHttpClientFactory = &kaldor::createKaldorHttpClient;
    while (!platform.llrpCid.isValid()) RAND_bytes(platform.llrpCid.bytes.data(), int(platform.llrpCid.bytes.size()));
    uint32_t ownDevice = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&ownDevice), sizeof ownDevice);

    nlohmann::json document;
    {
        NXController controller(platform);
        controller.setOwnRdmUid(RdmUid(0x7FF7, ownDevice | 1));
        if (signetOpen) {
            NXSignetDiscoveryConfig signet;
            signet.managerTuid = RdmUid(0x7FF7, ownDevice | 1).toWire();
            signet.manufacturerCode = 0x7FF7;
            signet.productVariantId = 0;
            signet.scopes = {signet.scope};
            signet.securityMode = 1;
            controller.configureSignetDiscovery(signet);
        }
        NxRdmGateway gateway(controller);
        NxNetworkManagers managers(controller);
        std::shared_ptr<NetworkController> network;
        if (store) {
            std::optional<ServerState> saved;
            ServerStateRepository(*store).loadServerState(rigId, saved);
            network = NetworkController::createProduction(*store, managers, saved, {});
            network->initializeNetworkInterfaces();
            network->setServerStatus(ServerStatusType::RUNNING);
        }
        // With --db the writes go through the server's tracker, first of the coordinator's observers.
        std::unique_ptr<CommandAuditLog> auditLog;
        std::unique_ptr<PropertyUpdateTracker> tracker;
        if (network && (!commands.empty() || !deviceOps.empty() || !setRequestsPath.empty())) {
            auditLog = std::make_unique<CommandAuditLog>(CommandAuditLog::defaultPath());
            tracker = std::make_unique<PropertyUpdateTracker>(network->registry(), *network->getActivityLogger());
            tracker->auditLog = auditLog.get();
        }
        bool rediscovered = false;
        double lastRefresh = -1;
        // One JSON line of the current lists.
        auto printDevices = [&](double t) {
            const auto lists = network->getDeviceListSnapshot();
            nlohmann::json devices = {{"connected", nlohmann::json::array()},
                                      {"disconnected", nlohmann::json::array()}};
            for (const auto& device : lists->connected) devices["connected"].push_back(nlohmann::json(*device));
            for (const auto& device : lists->disconnected) devices["disconnected"].push_back(nlohmann::json(*device));
            const nlohmann::json line = {
                {"catalogue",
                 {{"elapsed", t}, {"status", serverStatusToString(network->getServerStatus())}, {"devices", devices}}}};
            controllerrun::printLine(line.dump());
            const nlohmann::json gateways = controllerrun::gatewaysJson(controller);
            if (!gateways.empty()) controllerrun::printLine(nlohmann::json{{"gateways", gateways}}.dump());
        };
        controllerrun::applyGatewayDemands(controller, gatewayDemands);
        if (sensorPollSeconds > 0) controller.setSensorValuePollingInterval(std::chrono::seconds(sensorPollSeconds));
        std::unique_ptr<controllerrun::CommandDriver> driver;
        if (!commands.empty()) driver = std::make_unique<controllerrun::CommandDriver>(controller, std::move(commands), tracker.get());
        std::unique_ptr<ActivityLogRepository> activityLog;
        std::unique_ptr<controllerrun::DeviceOpDriver> deviceDriver;
        if (!deviceOps.empty() || !setRequestsPath.empty()) {
            activityLog = std::make_unique<ActivityLogRepository>(*store);
            deviceDriver = std::make_unique<controllerrun::DeviceOpDriver>(
                controller, *network, network->registry(), *tracker, activityLog.get(), std::move(deviceOps), api,
                [network](const std::string& deviceId) { network->refreshConfirmedDevice(deviceId); });
        }
        // The set service as the server builds it: the rig of --rig is open and its runtime active.
        std::unique_ptr<NetworkSetRepository> setRepository;
        std::unique_ptr<NetworkSetService> setService;
        std::unique_ptr<SetExchangeService> setExchange;
        std::unique_ptr<controllerrun::SetRequestDriver> setDriver;
        if (!setRequestsPath.empty()) {
            setRepository = std::make_unique<NetworkSetRepository>(*store);
            setService = std::make_unique<NetworkSetService>(
                *setRepository, *network, &deviceDriver->deviceController(), [] { return true; },
                [rigId] { return rigId; }, [] { return std::string("controller-run:"); });
            setExchange = std::make_unique<SetExchangeService>(*store, *setRepository, [rigId] { return rigId; },
                                                               [] { return std::string("controller-run:"); });
            setDriver = std::make_unique<controllerrun::SetRequestDriver>(
                controllerrun::SetRequestTarget{*setService, *network, *setRepository, rigId, setExchange.get()},
                setRequestsPath);
        }
        const auto tickInterval = std::chrono::milliseconds(
            TickWatchdog::effectiveTickIntervalMs(NXConfig::instance()->serverTickIntervalMs()));

        std::atomic<bool> stopTicking{false};
        std::thread ticker([&] {
            while (!stopTicking.load()) {
                try {
                    controller.tick();
                    if (deviceDriver) deviceDriver->tick();
                } catch (const std::exception& error) {
                    std::cerr << "controller-run: pass failed: " << error.what() << "\n";
                }
                std::this_thread::sleep_for(tickInterval);
            }
        });

        if (deviceDriver) deviceDriver->start();
        if (setDriver) setDriver->start();
        const auto start = time.getMonotonicTime();
        auto elapsed = [&] { return std::chrono::duration<double>(time.getMonotonicTime() - start).count(); };
        bool paused = false, pauseDone = false;
        enum class SetStep { Waiting, SetSent, GetSent, Done } setStep = SetStep::Waiting;
        double setSentAt = 0;
        int setAttempts = 0;
        nlohmann::json setReport;
        nlohmann::json pauseReport;
        while (!stopRequested.load() && elapsed() < seconds) {
            if (network && rediscoverAt && !rediscovered && elapsed() >= *rediscoverAt) {
                rediscovered = true;
                std::atomic<bool> running{true};
                nlohmann::json statuses = nlohmann::json::array();
                auto note = [&] {
                    const std::string status = serverStatusToString(network->getServerStatus());
                    if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
                };
                note();
                // Held as a running pass would hold it: the rediscovery's pause waits for it, so its
                // RESETTING is seen however fast the rest goes.
                TickLock pass = controller.lockTickExecution();
                std::thread rediscovery([&] {
                    try {
                        network->rediscoverNetwork();
                    } catch (const std::exception& error) {
                        std::cerr << "controller-run: rediscovery failed: " << error.what() << "\n";
                    }
                    running.store(false);
                });
                const double waitFrom = elapsed();
                while (network->getServerStatus() != ServerStatusType::RESETTING && running.load() &&
                       elapsed() - waitFrom < 5.0)
                    std::this_thread::yield();
                note();
                pass.unlock();
                while (running.load()) {
                    note();
                    std::this_thread::yield();
                }
                rediscovery.join();
                note();
                controllerrun::printLine(nlohmann::json{{"rediscover", {{"statuses", statuses}}}}.dump());
                printDevices(elapsed());
            }
            if (network && elapsed() - lastRefresh >= 1.0) {
                lastRefresh = elapsed();
                try {
                    network->refreshNetwork();
                } catch (const std::exception& error) {
                    std::cerr << "controller-run: refresh failed: " << error.what() << "\n";
                }
                printDevices(lastRefresh);
            }
            if (pauseFrom && !paused && !pauseDone && elapsed() >= *pauseFrom) {
                controller.pauseForReset();
                paused = true;
                pauseReport["fromUs"] = time.getCurrentTimeInMicroseconds();  // nothing leaves from here on
            }
            if (paused && elapsed() >= *pauseTo) {
                pauseReport["toUs"] = time.getCurrentTimeInMicroseconds();  // until here
                controller.resumeAfterReset();
                controller.resumePollersAfterReset();
                paused = false;
                pauseDone = true;
            }
            if (setUid && !paused && setStep != SetStep::Done) {
                const bool known = controller.deviceSupportsArtRdm(*setUid);
                if (setStep == SetStep::Waiting && known) {
                    if (sendOverArtRdm(controller, gateway, *setUid,
                                       gateway.buildSetDmxStartAddressRequest(*setUid, uint16_t(setValue)), "set-dmx-address")) {
                        setStep = SetStep::SetSent;
                        setSentAt = elapsed();
                        ++setAttempts;
                    }
                } else if (setStep == SetStep::SetSent && elapsed() - setSentAt > 1.0) {
                    if (sendOverArtRdm(controller, gateway, *setUid, gateway.buildGetDmxStartAddressRequest(*setUid),
                                       "get-dmx-address")) {
                        setStep = SetStep::GetSent;
                        setSentAt = elapsed();
                    }
                } else if (setStep == SetStep::GetSent && elapsed() - setSentAt > 1.0) {
                    const TickLock lock = controller.lockTickExecution();
                    const RdmDevice* device = gateway.getRemoteDevice(*setUid);
                    if (device && device->dmxStartAddress == setValue) {
                        setReport = {{"uid", uidText(*setUid)}, {"requested", setValue}, {"readBack", device->dmxStartAddress}};
                        setStep = SetStep::Done;
                    } else if (setAttempts < 5) {
                        setStep = SetStep::Waiting;  // send the SET again
                    } else {
                        setReport = {{"uid", uidText(*setUid)},
                                     {"requested", setValue},
                                     {"readBack", device ? nlohmann::json(device->dmxStartAddress) : nlohmann::json(nullptr)}};
                        setStep = SetStep::Done;
                    }
                }
            }
            if (driver && !paused) {
                driver->step(elapsed());
                if (exitWhenDone && driver->done() && (!setUid || setStep == SetStep::Done)) break;
            }
            if (exitWhenDone && (deviceDriver || setDriver) && (!deviceDriver || deviceDriver->done()) &&
                (!setDriver || setDriver->done()))
                break;
            std::this_thread::sleep_for(20ms);
        }
        if (paused) controller.resumeAfterReset();
        if (setDriver) setDriver->stop();
        if (deviceDriver) deviceDriver->stop();
        if (network) {
            // A last pass, so that the last line shows the lists at the end (a run cut short by
            // --exit-when-done included).
            try {
                network->refreshNetwork();
            } catch (const std::exception& error) {
                std::cerr << "controller-run: refresh failed: " << error.what() << "\n";
            }
            printDevices(elapsed());
            network->saveServerState(SaveReason::USER);
        }
        stopTicking.store(true);
        ticker.join();

        nlohmann::json devices = nlohmann::json::object();
        {
            const TickLock lock = controller.lockTickExecution();
            for (const auto& [uid, device] : controller.getRdmDeviceInfoManager()->getRemoteDevices()) {
                nlohmann::json entry;
                entry["deviceInfoSettled"] = settled(controller, uid, rdm::RDMParameterID::DEVICE_INFO);
                entry["deviceLabelSettled"] = settled(controller, uid, rdm::RDMParameterID::DEVICE_LABEL);
                entry["label"] = labelText(device.deviceLabel);
                entry["deviceModelId"] = device.deviceModelId;
                entry["startAddress"] = device.dmxStartAddress;
                entry["personality"] = device.currentPersonality;
                entry["personalityCount"] = device.personalityCount;
                entry["artNetRdm"] = controller.deviceSupportsArtRdm(uid);
                entry["llrp"] = controller.getLlrpManager()->deviceManager().getRemoteDevice(uid) != nullptr;
                devices[uidText(uid)] = entry;
            }
        }
        if (driver) {
            document["commands"] = driver->report();
            driver.reset();  // before the tracker it calls
        }
        // The managers keep the device controller's response callbacks for good, and they name the driver's
        // coordinator: the receive threads end before it goes, as the server's runtime ends the controller
        // before the coordinator.
        if (deviceDriver)
            for (const uint16_t port : {uint16_t(6454), uint16_t(5569), uint16_t(5683)})
                if (controller.getSocketManager()->socketForPort(port))
                    controller.getSocketManager()->closeUdpSocket(port);
        setDriver.reset();
        setService.reset();  // before the device controller and the network controller it calls
        if (deviceDriver) {
            document["deviceOps"] = deviceDriver->report();
            deviceDriver.reset();  // before the tracker and the network controller it calls
        }
        tracker.reset();  // before the registry and the activity logger it writes to
        network.reset();  // before the managers it reads; drains the activity log
        document["gateways"] = controllerrun::gatewaysJson(controller);
        document["ownUid"] = uidText(RdmUid(0x7FF7, ownDevice | 1));
        document["rdmDevices"] = devices;
        document["devices"] = devices;
        if (catalogue) {
            // The snapshots are taken under the tick lock (as the server's refresh does); the client
            // records are built from them after it.
            std::vector<std::pair<std::string, UIDeviceSnapshot>> snapshots;
            {
                const TickLock lock = controller.lockTickExecution();
                controller.getUnifiedDeviceManager()->visitDevices([&](const UnifiedDevice& device) {
                    snapshots.emplace_back(device.getIdAsString(), UIDeviceFactory::extractSnapshot(device));
                    return true;
                });
            }
            nlohmann::json records = nlohmann::json::array();
            for (const auto& [id, snapshot] : snapshots) {
                nlohmann::json record;
                to_json(record, *UIDeviceFactory::createFromSnapshot(id, snapshot));
                records.push_back(std::move(record));
            }
            document["devices"] = std::move(records);
        }
        if (setUid) document["setDmxAddress"] = setReport.is_null() ? nlohmann::json::object() : setReport;
        if (pauseFrom) document["pause"] = pauseReport.is_null() ? nlohmann::json::object() : pauseReport;
    }
    if (outputPath.empty()) {
        controllerrun::printLine(document.dump(2));
    } else {
        std::ofstream out(outputPath);
        out << document.dump(2) << "\n";
        if (!out) return 4;
    }
    return 0;
}

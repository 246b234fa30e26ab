// artnet-scan: this stack's Art-Net controller side on one host interface for a fixed time. It polls,
// gathers the nodes and their tables of RDM devices into the unified device model, and for every RDM UID
// it learns sends GET DEVICE_INFO and GET DEVICE_LABEL over ArtRdm (retried until answered). At the end
// it prints one JSON document on standard output:
//
//   {"nodes":[{"ip":…,"shortName":…,"longName":…,"mac":…,"state":…,
//              "ports":[{"portAddress":…,"devices":[{"uid":"mmmm:dddddddd","label":…,"modelId":…,
//                        "footprint":…,"startAddress":…,"state":…}]}]}]}
//
// State 1 is active, 2 timed out. Ports and devices come from the unified device model (the node's
// device, its ports and the children at each port); the values from the RDM store.
//
//   artnet-scan --interface NAME --seconds S [--output FILE] [--config FILE] [--log-file FILE] [--log-level L]
//               [--until-uids N] [--until-answered N]
//
// --until-uids ends the scan as soon as N RDM UIDs are known from the nodes' tables, and prints
// "artnet-scan: N UIDs known after S s" (seconds since the controller started) on standard error.
// --until-answered ends it once N UIDs are known and each has answered both GETs (--seconds stays the
// limit): a check of what was read costs no fixed wait however slow the machine.
// --output writes the document to a file instead of standard output.
//
// The routing of ArtRdm responses into the RDM store, and of ArtDmx sources into the node registry, is
// glue the controller core does in the server; this tool does it itself.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>
#include <nlohmann/json.hpp>

#include "artnet/ArtNetControllerManager.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "ToolSupport.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "ToolOptions.h"

namespace po = boost::program_options;

namespace {

std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested.store(true); }

constexpr auto kRetryAfter = std::chrono::milliseconds(1500);  // after the request's send time
constexpr int kMaxAttempts = 6;
constexpr size_t kMaxQueuedRequests = 40;  // of the send queue's 100 entries
constexpr std::array<rdm::RDMParameterID, 2> kPids = {rdm::RDMParameterID::DEVICE_INFO,
                                                      rdm::RDMParameterID::DEVICE_LABEL};

// The controller's own node description, with the glue the controller core provides in the server.
class ScanDeviceInfoManager : public ArtNetDeviceInfoManager {
public:
    using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;

    void rdmCommandReceived(std::span<const uint8_t> rdmBytes, IPv4, ArtNetUniverseAddress,
                            NXNetworkLinkInterface*) override {
        if (!rdmManager || rdmBytes.empty() || rdmBytes.size() > rdm::kMaxMessageSize - 1) return;
        std::array<uint8_t, rdm::kMaxMessageSize> message{};
        message[0] = rdm::kStartCode;
        std::copy(rdmBytes.begin(), rdmBytes.end(), message.begin() + 1);
        RdmResponse response;
        rdmManager->receivedMessage(std::span<const uint8_t>(message.data(), rdmBytes.size() + 1), response,
                                    RdmTransport::ArtNet);
    }
    void sourceOnlyArtNetDeviceObserved(IPv4 source, const ArtNetConnectionInfo& info, const char* reason) override {
        if (remote && reason) remote->observeSourceOnlyArtNetDevice(source, info, reason);
    }

    RdmControllerManager* rdmManager = nullptr;
    ArtNetRemoteDeviceManager* remote = nullptr;
};

struct Request {
    bool answered = false;
    int attempts = 0;
    std::optional<uint64_t> sentAt;  // monotonic µs the request left (its due time)
};

std::string uidText(const RdmUid& uid) {
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%08x", uid.manufacturerId, uid.deviceId);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string interfaceName;
    double seconds = 0;
    std::string configPath;
    std::string outputPath;
    std::string logFile;
    std::string logLevel = "info";
    size_t untilUids = 0;
    size_t untilAnswered = 0;

    po::options_description options("artnet-scan options");
    options.add_options()
        ("help", "this text")
        ("interface", po::value(&interfaceName)->required(), "host interface to scan")
        ("seconds", po::value(&seconds)->required(), "how long to scan")
        ("output", po::value(&outputPath), "write the JSON document to this file")
        ("config", po::value(&configPath), "configuration file (protocols.artnet.* settings)")
        ("log-file", po::value(&logFile), "JSON-lines log file (no log without it)")
        ("log-level", po::value(&logLevel)->default_value("info"), "verbose, debug, info, warning, error")
        ("until-uids", po::value(&untilUids), "stop once this many RDM UIDs are known")(
            "until-answered", po::value(&untilAnswered), "stop once this many RDM UIDs are known and answered");
    if (const auto exit = tool_options::parse(argc, argv, options, "artnet-scan")) return *exit;
    if (!(seconds > 0 && seconds <= 3600)) {
        std::cerr << "artnet-scan: --seconds must lie in (0, 3600]\n";
        return 2;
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
    NXNetworkLinkInterface* link = tool::useOnlyInterface(links, interfaceName);
    if (!link) return 3;

    BoostUdpFactory factory;
    NXSocketManager sockets(factory, 0);
    TickMutex tick;
    UnifiedDeviceManager devices;
    RdmDeviceInfoManager rdmStore;
    rdmStore.getLocalDevice().uid = RdmUid(OwnIdentity::kEstaManufacturerId, 0x5CA9'0000u | (link->getIpAddress().value & 0xFFFF));
    RdmControllerManager rdmManager(rdmStore, time);

    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = link->getIpAddress();
    info.networkMask = link->getSubnetMask();
    info.networkBroadcastIp = link->getBroadcastAddress();
    info.macAddress = link->getMacAddress();
    info.setShortNameText("artnet-scan");
    info.setLongNameText("KorvSet artnet-scan on " + interfaceName);
    ScanDeviceInfoManager localNode(info);
    ArtNetControllerManager controller(localNode, time, sockets);
    localNode.rdmManager = &rdmManager;
    localNode.remote = &controller.getRemoteDeviceManager();

    // Everything below runs under the tick mutex: the main loop takes it, the receive path takes it.
    std::map<std::pair<RdmUid, rdm::RDMParameterID>, Request> requests;
    std::set<RdmUid> learned;
    controller.setTickMutex(&tick);
    controller.setRdmStore(&rdmStore);
    controller.getRemoteDeviceManager().setTodEntryAddedCallback([&](const RdmUid& uid) { learned.insert(uid); });
    controller.setUnifiedDeviceManager(&devices);
    devices.registerProtocolManager(&controller);
    devices.registerProtocolManager(&rdmManager);
    rdmStore.setRdmFieldResponseCallback([&](const RdmUid& uid, rdm::RDMParameterID pid, const void* data, size_t length) {
        controller.getBridge().onRdmFieldResponse(uid, pid, data, length);
    });
    rdmManager.addRdmResponseCallback([&](const RdmResponseDetails& details) {
        if (!details.packet || details.packet->portIdOrResponseType != 0) return;  // ACK only
        auto it = requests.find({details.packet->getSource(), details.packet->getPid()});
        if (it != requests.end()) it->second.answered = true;
    });

    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(tick);
        controller.init();
    }
    if (!controller.socket()) {
        std::cerr << "artnet-scan: could not open UDP 6454\n";
        return 4;
    }
    std::cerr << "artnet-scan scanning " << info.networkIp.toString() << std::endl;

    ArtNetScheduler& scheduler = controller.getScheduler();
    auto sendRequests = [&] {
        for (const RdmUid& uid : learned)
            for (rdm::RDMParameterID pid : kPids) requests.try_emplace({uid, pid});
        const uint64_t now = scheduler.now();
        for (auto& [key, request] : requests) {
            if (scheduler.queuedCount() >= kMaxQueuedRequests) return;
            if (request.answered || request.attempts >= kMaxAttempts) continue;
            if (request.sentAt && now < *request.sentAt + uint64_t(kRetryAfter.count()) * 1000) continue;
            ArtNetTodEntry entry;
            if (!controller.getRemoteDeviceManager().findTodEntry(key.first, entry) || entry.state != 1) continue;
            std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
            const std::span<uint8_t> built = rdmManager.buildGenericRequest(
                key.first, buffer, rdm::RDMCommandClass::GET_COMMAND, key.second, {});
            if (built.size() < 2) continue;
            const auto queued = ArtRdmHandler::scheduleArtRdm(scheduler, entry.ip, entry.routeLink,
                                                              artnet::makeUniverseAddress(entry.net, entry.address),
                                                              built.subspan(1));  // without the start code
            if (!queued) continue;
            request.sentAt = *queued;
            ++request.attempts;
        }
    };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!stopRequested.load() && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(tick);
            controller.tick();
            sendRequests();
            if (untilUids > 0 && learned.size() >= untilUids) {
                const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
                std::fprintf(stderr, "artnet-scan: %zu UIDs known after %.3f s\n", learned.size(), elapsed.count());
                break;
            }
            if (untilAnswered > 0 && learned.size() >= untilAnswered &&
                std::ranges::all_of(requests, [](const auto& entry) { return entry.second.answered; }))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    nlohmann::json document;
    document["nodes"] = nlohmann::json::array();
    {
        std::lock_guard guard(tick);
        ArtNetUnifiedDeviceHelper* helper = controller.getBridge().helper();
        for (const auto& [key, record] : controller.getRemoteDeviceManager().getRemoteDevices()) {
            nlohmann::json node;
            node["ip"] = key.ip.toString();
            node["shortName"] = record->info.shortNameText();
            node["longName"] = record->info.longNameText();
            node["mac"] = record->info.macAddress.toString();
            node["state"] = record->info.state;
            node["ports"] = nlohmann::json::array();
            const UnifiedDevice* device = helper ? helper->findDeviceHoldingRecord(&record->info) : nullptr;
            if (device) {
                std::optional<PortNumber> current;
                for (const auto& [number, port] : device->getPorts()) {
                    if (current != number) {
                        current = number;
                        node["ports"].push_back({{"portAddress", port.getUniverse()}, {"devices", nlohmann::json::array()}});
                    }
                    if (!port.hasValidTarget()) continue;
                    const UnifiedDevice* child = port.getTargetDevice();
                    const auto* rdmRecord = dynamic_cast<const RdmDevice*>(child->getDeviceInfo(UnifiedDevice::RDM));
                    nlohmann::json entry;
                    entry["uid"] = uidText(child->getId().getRdmUid());
                    entry["label"] = rdmRecord ? rdmLabelText(rdmRecord->deviceLabel) : "";
                    entry["modelId"] = rdmRecord ? rdmRecord->deviceModelId : 0;
                    entry["footprint"] = rdmRecord ? rdmRecord->dmxFootprint : 0;
                    entry["startAddress"] = rdmRecord ? rdmRecord->dmxStartAddress : 0;
                    entry["state"] = rdmRecord ? rdmRecord->state : 0;
                    node["ports"].back()["devices"].push_back(entry);
                }
            }
            document["nodes"].push_back(node);
        }
    }
    // Close UDP 6454 (without the tick mutex) before the request table and the stores go.
    controller.setMode(ProtocolMode::Disabled);
    if (outputPath.empty()) {
        std::cout << document.dump() << std::endl;
    } else {
        std::ofstream out(outputPath);
        out << document.dump() << "\n";
        if (!out) {
            std::cerr << "artnet-scan: could not write " << outputPath << "\n";
            return 5;
        }
    }
    NXLogging::shutdown();
    return 0;
}

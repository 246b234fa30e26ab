// artnet-node: an Art-Net node of this stack on one host interface, with N RDM responders behind each
// output port, running until SIGTERM or SIGINT. The peer of the OLA interoperability tests.
//
//   artnet-node --interface NAME --universes 1,2 --responders N [--net X --subnet Y]
//               [--accept-port-addressing] [--accept-ip-programming] [--rdm-network-interface]
//
// Each entry of --universes is the Port-Address of one output port (one page, bind index 1, 2, …);
// --net and --subnet, when given, replace the net and sub-net bits of every Port-Address. Behind every
// port sit N responders labelled "Responder <n>" (n counts across all ports from 1), with UIDs of
// manufacturer 0x7FF7 and device id (port number << 16) | n. Prints "artnet-node ready <ip>" once UDP
// 6454 is open.
//
// --accept-port-addressing lets ArtAddress re-address the ports (the node refuses by default).
// --accept-ip-programming lets ArtIpProg change the address, mask, gateway and DHCP flag the node reports
// (in ArtPollReply and ArtIpProgReply); the host interface itself stays as it is.
// --rdm-network-interface gives every responder an E1.37-2 interface 1 ("eth0", the link's MAC) with
// DHCP on and the link's address; a SET of the static address or of the DHCP mode is stored, and
// INTERFACE_APPLY_CONFIGURATION makes the stored static settings the current ones.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetNodeManager.h"
#include "artnet/ArtNetNodeRdmResponders.h"
#include "devicemodel/TickMutex.h"
#include "dmx/UniverseManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/OwnIdentity.h"
#include "net/BoostUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXX86NetworkLinkManager.h"
#include "ToolSupport.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "ToolOptions.h"

namespace po = boost::program_options;

namespace {

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested.store(true); }

// The node's description, with the RDM responders behind its ports.
class NodeDeviceInfoManager : public ArtNetDeviceInfoManager {
public:
    using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;

    bool portAddressChangeRequest(uint8_t, uint8_t, bool, ArtNetPortAddress) override { return acceptPortAddressing; }
    bool dhcpChangeRequest(bool on) override {
        if (!acceptIpProgramming) return false;
        getLocalDevice().dhcpEnabled = on;
        return true;
    }
    bool networkIpChangeRequest(IPv4 ip) override {
        if (!acceptIpProgramming) return false;
        getLocalDevice().networkIp = ip;
        return true;
    }
    bool networkMaskChangeRequest(IPv4 mask) override {
        if (!acceptIpProgramming) return false;
        getLocalDevice().networkMask = mask;
        return true;
    }
    bool gatewayIpAddressChangeRequest(IPv4 gateway) override {
        if (!acceptIpProgramming) return false;
        getLocalDevice().gatewayIpAddress = gateway;
        return true;
    }

    void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress universe,
                            NXNetworkLinkInterface* link) override {
        if (ArtNetScheduler* scheduler = getScheduler())
            responders.handleRdmCommand(rdm, source, universe, link, getLocalDevice(), *scheduler);
    }

    ArtNetNodeRdmResponders responders;
    bool acceptPortAddressing = false;
    bool acceptIpProgramming = false;
};

std::optional<std::vector<uint16_t>> parseUniverses(const std::string& text) {
    std::vector<uint16_t> universes;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        try {
            size_t used = 0;
            const unsigned long value = std::stoul(part, &used, 0);
            if (used != part.size() || value > 0x7FFF) return std::nullopt;
            universes.push_back(uint16_t(value));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (universes.empty()) return std::nullopt;
    return universes;
}

}  // namespace

int main(int argc, char** argv) {
    std::string interfaceName;
    std::string universesText;
    int responderCount = 1;
    int net = -1;
    int subnet = -1;
    std::string logLevel = "info";
    bool acceptPortAddressing = false;
    bool rdmNetworkInterface = false;
    bool acceptIpProgramming = false;

    po::options_description options("artnet-node options");
    options.add_options()
        ("help", "this text")
        ("interface", po::value(&interfaceName)->required(), "host interface to run on")
        ("universes", po::value(&universesText)->required(), "Port-Addresses of the output ports, comma-separated")
        ("responders", po::value(&responderCount)->default_value(1), "RDM responders behind each port (0-1000)")
        ("net", po::value(&net), "net of every port (0-127)")
        ("subnet", po::value(&subnet), "sub-net of every port (0-15)")
        ("accept-port-addressing", po::bool_switch(&acceptPortAddressing), "let ArtAddress re-address the ports")
        ("accept-ip-programming", po::bool_switch(&acceptIpProgramming), "let ArtIpProg change the reported address")
        ("rdm-network-interface", po::bool_switch(&rdmNetworkInterface), "an E1.37-2 interface 1 on every responder")
        ("log-level", po::value(&logLevel)->default_value("info"), "verbose, debug, info, warning, error");
    if (const auto exit = tool_options::parse(argc, argv, options, "artnet-node")) return *exit;
    const auto universes = parseUniverses(universesText);
    if (!universes || responderCount < 0 || responderCount > 1000 || net > 127 || subnet > 15) {
        std::cerr << "artnet-node: invalid --universes, --responders, --net or --subnet\n";
        return 2;
    }

    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    NXLinuxSystemTime time;
    NXLogging::Config logConfig;
    logConfig.level = NXLogging::levelFromName(logLevel);
    logConfig.file = false;
    NXLogging::init(logConfig);

    NXX86NetworkLinkManager links;
    NXNetworkLinkInterface* link = tool::useOnlyInterface(links, interfaceName);
    if (!link) return 3;

    BoostUdpFactory factory;
    NXSocketManager sockets(factory, 0);
    UniverseManager universeGraph(time);
    TickMutex nodeLock;

    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = link->getIpAddress();
    info.networkMask = link->getSubnetMask();
    info.networkBroadcastIp = link->getBroadcastAddress();
    info.macAddress = link->getMacAddress();
    info.setShortNameText("KorvSet Node");
    info.setLongNameText("KorvSet artnet-node on " + interfaceName);

    // Destroyed in reverse order: the node (and its socket) goes before the responders it reaches.
    std::vector<std::unique_ptr<RdmDeviceInfoManager>> stores;
    std::vector<std::unique_ptr<RdmControllerManager>> rdmStacks;
    NodeDeviceInfoManager deviceInfo(info);
    deviceInfo.acceptPortAddressing = acceptPortAddressing;
    deviceInfo.acceptIpProgramming = acceptIpProgramming;
    ArtNetNodeManager node(deviceInfo, time, sockets);
    node.setReceiveLock(&nodeLock);

    int label = 0;
    for (size_t port = 0; port < universes->size(); ++port) {
        ArtNetPortAddress address = (*universes)[port];
        if (net >= 0) address = ArtNetPortAddress((address & 0x00FF) | (net << 8));
        if (subnet >= 0) address = ArtNetPortAddress((address & 0x7F0F) | (subnet << 4));
        const uint8_t bindIndex = uint8_t(port + 1);
        deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(address), bindIndex);
        for (int n = 0; n < responderCount; ++n) {
            auto store = std::make_unique<RdmDeviceInfoManager>();
            RdmDevice& device = store->getLocalDevice();
            device.uid = RdmUid(OwnIdentity::kEstaManufacturerId, (uint32_t(bindIndex) << 16) | uint32_t(++label));
            device.deviceLabel = makeRdmLabel("Responder " + std::to_string(label));
            device.manufacturerLabel = makeRdmLabel("KorvSet");
            device.deviceModelDescription = makeRdmLabel("artnet-node responder");
            device.dmxFootprint = 1;
            device.dmxStartAddress = 1;
            if (rdmNetworkInterface) {
                E137_2::Interface interface;
                interface.id = 1;
                interface.hardwareType = 1;  // Ethernet
                const std::string name = "eth0";
                std::copy(name.begin(), name.end(), interface.label.begin());
                const auto mac = info.macAddress.getBytes();
                std::copy(mac.begin(), mac.end(), interface.macAddress.begin());
                interface.dhcp = 1;
                interface.address = info.networkIp.value;
                interface.prefixLength = uint8_t(std::popcount(info.networkMask.value));
                device.interfaces.insert(1, interface);
                // Static and current settings share the record's fields: applying them only confirms.
                store->interfaceApplyCallback = [](uint32_t id, const E137_2::Interface& applied) {
                    std::cerr << "artnet-node: interface " << id << " applied " << IPv4{applied.address}.toString()
                              << "/" << int(applied.prefixLength) << " dhcp " << int(applied.dhcp) << "\n";
                    return true;
                };
            }
            auto stack = std::make_unique<RdmControllerManager>(*store, time);
            deviceInfo.responders.addResponder(bindIndex, *stack, &node.getTodController());
            stores.push_back(std::move(store));
            rdmStacks.push_back(std::move(stack));
        }
        std::cerr << "artnet-node: port " << port << " at Port-Address " << address << " with " << responderCount
                  << " responders\n";
    }

    {
        std::lock_guard guard(nodeLock);
        node.init();
    }
    if (!node.socket()) {
        std::cerr << "artnet-node: could not open UDP 6454\n";
        return 4;
    }
    std::cout << "artnet-node ready " << info.networkIp.toString() << std::endl;

    while (!stopRequested.load()) {
        {
            std::lock_guard guard(nodeLock);
            node.tick();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::cout << "artnet-node stopping" << std::endl;
    NXLogging::shutdown();
    return 0;
}

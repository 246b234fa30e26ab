// The device on the network at run time: port conflicts at start and later, the run-time protocol
// switches, and the address it advertises (the IP request file, the E1.37-2 interface's changes).
#include "simulator/ResponderApp.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "artnet/ArtNetNodeManager.h"
#include "foundation/NXLogging.h"
#include "llrp/LlrpConstants.h"
#include "llrp/LlrpResponderManager.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXSocketManager.h"
#include "net/NXUdpSocket.h"
#include "signet/Types.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/ResponderIntegrationFiles.h"

namespace {

constexpr uint16_t kArtNetPort = 6454;
constexpr const char* kBannerLine = "=====================================================================";

const char* logName(uint16_t port) {
    switch (port) {
        case kArtNetPort: return "Art-Net";
        case NX::LLRP::kLlrpPort: return "LLRP";
        case signet::SIGNET_UDP_PORT: return "Sig-Net";
        default: return "network protocol";
    }
}

}  // namespace

void ResponderApp::reportPortConflictsAtStart() {
    struct Watched {
        bool enabled;
        uint16_t port;
    };
    const Watched watched[] = {{config_.protocols.artnet.enabled, kArtNetPort},
                               {config_.protocols.llrp.enabled, NX::LLRP::kLlrpPort},
                               {config_.signet.enabled, signet::SIGNET_UDP_PORT}};
    std::string joined;
    startupConflicts_.clear();
    for (const Watched& w : watched) {
        if (!w.enabled) continue;
        NXUdpSocket* socket = sockets_->socketForPort(w.port);
        if (!socket || !socket->refreshPortConflict()) continue;
        if (!joined.empty()) joined += ", ";
        joined += std::string(logName(w.port)) + " (port " + std::to_string(w.port) + ")";
        startupConflicts_.push_back(w.port);
    }
    if (!joined.empty()) {
        const char* lines[] = {kBannerLine,
                               nullptr,
                               "Another program on this computer is already listening on the network",
                               "address KorvResponder needs for this protocol. The operating system may",
                               "deliver incoming discovery traffic to only one of the two programs, so",
                               "running two such programs on one machine at the same time is not",
                               "supported and will cause unpredictable, silent discovery failures.",
                               "To fix this: close the other program, or run this one on a separate",
                               "computer, virtual machine, or network interface.",
                               kBannerLine};
        for (const char* line : lines)
            NXLOG_WARNING().message(line ? std::string(line) : "WARNING: Port conflict detected for: " + joined);
    }
    auto startup = std::make_shared<std::vector<uint16_t>>(startupConflicts_);
    sockets_->setPortConflictCallback([startup](uint16_t port, bool conflicted) {
        const std::string name = logName(port);
        if (!conflicted) {
            NXLOG_INFO().message("Port conflict cleared for " + name + " (port " + std::to_string(port) + ")");
            return;
        }
        if (const auto it = std::find(startup->begin(), startup->end(), port); it != startup->end()) {
            startup->erase(it);
            return;
        }
        const std::string lines[] = {kBannerLine,
                                     "WARNING: Port conflict detected for " + name + " (port " + std::to_string(port) + ")",
                                     "Another program on this computer started using the same network port.",
                                     "Discovery traffic may now reach only one program, causing devices to",
                                     "appear or disappear unpredictably. Close the other program, or run this",
                                     "one on a separate computer, virtual machine, or network interface.",
                                     kBannerLine};
        for (const std::string& line : lines) NXLOG_WARNING().message(line);
    });
}

std::vector<PortConflictInfo> ResponderApp::computePortConflicts() const {
    std::vector<PortConflictInfo> conflicts;
    const std::pair<bool, PortConflictInfo> watched[] = {{config_.protocols.artnet.enabled, {"artnet", kArtNetPort}},
                                                         {config_.protocols.llrp.enabled, {"llrp", NX::LLRP::kLlrpPort}},
                                                         {config_.signet.enabled, {"sig-net", signet::SIGNET_UDP_PORT}}};
    for (const auto& [enabled, info] : watched) {
        if (!enabled) continue;
        NXUdpSocket* socket = sockets_->socketForPort(info.port);
        if (socket && socket->refreshPortConflict()) conflicts.push_back(info);
    }
    return conflicts;
}

bool ResponderApp::applyProtocolRuntimeState(const std::string& protocol, bool enabled) {
    if (protocol == "kaldor") {
        if (enabled) startKaldorHttpServer();
        else stopKaldorHttpServer();
        return true;
    }
    const ProtocolMode mode = enabled ? ProtocolMode::Active : ProtocolMode::Disabled;
    const TickAfterRequest tickAfter{*this};
    std::lock_guard lock(deviceLock_);
    if (protocol == "llrp") {
        if (llrp_) llrp_->setMode(mode);
        return true;
    }
    if (protocol == "artnet") {
        if (node_) node_->setMode(mode);
        return true;
    }
    return false;
}

void ResponderApp::setAdvertisedNetworkConfig(IPv4 ip, IPv4 mask) {
    if (config_.integration.apply_ip_to_link && selectedLink_) {
        selectedLink_->setIpAddress(ip);
        selectedLink_->setSubnetMask(mask);
    }
    if (kaldorPages_)
        kaldorPages_->setNetworkState(ip, mask, selectedLink_ ? selectedLink_->getMacAddress() : MacAddress{});
    if (!artnetManager_) return;
    ArtNetDeviceInfo& info = artnetManager_->getLocalDevice();
    info.networkIp = ip;
    info.networkMask = mask;
    info.networkBroadcastIp = calculateBroadcastIP(ip, mask);
    artnetManager_->syncRdmPrimaryInterfaceFromArtNet();
}

bool ResponderApp::writeIpRequestFile(IPv4 ip, IPv4 mask, const char* context) const {
    return ResponderIntegrationFiles::writeIpRequestFile(config_.integration.ip_request_file_path, ip, mask, context);
}

void ResponderApp::applyRdmInterfaceNetworkConfig(uint32_t interfaceId, const E137_2::Interface& interface) {
    if (interfaceId != 1) return;
    if (interface.prefixLength > 32) {
        NXLOG_ERROR().message("RDM network config: invalid subnet prefix bits " + std::to_string(interface.prefixLength));
        return;
    }
    if (artnetManager_) artnetManager_->getLocalDevice().dhcpEnabled = interface.dhcp == 1;
    const IPv4 mask = responder::maskFromPrefix(interface.prefixLength);
    const IPv4 address{interface.address};
    const IPv4 currentIp = artnetManager_ ? artnetManager_->getLocalDevice().networkIp : IPv4{};
    const IPv4 currentMask = artnetManager_ ? artnetManager_->getLocalDevice().networkMask : IPv4{};
    if ((address != currentIp || mask != currentMask) &&
        !writeIpRequestFile(address, mask, "RDM network configuration")) {
        NXLOG_WARNING().message("RDM network config: could not record the requested IP " + address.toString());
    }
    setAdvertisedNetworkConfig(address, mask);
}

#include "simulator/KorvResponderNetwork.h"

#include <arpa/inet.h>

#include <strings.h>

#include "artnet/ArtNetDeviceInfo.h"
#include "artnet/ArtTodController.h"
#include "foundation/NXLogging.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXX86NetworkLink.h"

namespace KorvResponderNetwork {

namespace {

bool hasGateway(const NXNetworkLinkInterface* link) {
    const auto* host = dynamic_cast<const NXX86NetworkLink*>(link);
    return host && host->getIpv4Gateway().value != 0;
}

bool isVirtual(const NXNetworkLinkInterface* link) {
    const auto* host = dynamic_cast<const NXX86NetworkLink*>(link);
    return host && isVirtualLinkName(host->interfaceName());
}

NXNetworkLinkInterface* identityChoice(const std::vector<NXNetworkLinkInterface*>& links, bool allowVirtual) {
    NXNetworkLinkInterface* candidate = nullptr;
    for (NXNetworkLinkInterface* link : links) {
        if (!link || !isEligibleLink(*link)) continue;
        if (!allowVirtual && isVirtual(link)) continue;
        if (!candidate) candidate = link;
        else if (hasGateway(link) && !hasGateway(candidate)) candidate = link;
    }
    return candidate;
}

}  // namespace

bool isEligibleLink(const NXNetworkLinkInterface& link) {
    const IPv4 ip = link.getIpAddress();
    return ip.value != 0 && ip.value != 0xFFFFFFFFu && ip.octet(0) != 127 && link.getSubnetMask().value != 0;
}

bool isVirtualLinkName(const std::string& name) {
    return name == "lo" || name.starts_with("docker") || name.starts_with("br-") || name.starts_with("veth");
}

NXNetworkLinkInterface* selectLink(const ResponderConfig::NetworkSelection& network,
                                   const std::vector<NXNetworkLinkInterface*>& links) {
    IPv4 wanted{};
    if (!network.ip.empty()) wanted = IPv4::tryParse(network.ip).value_or(IPv4{});
    const bool configured = !network.name.empty() || !network.ip.empty();
    NXNetworkLinkInterface* fallback = nullptr;
    for (NXNetworkLinkInterface* link : links) {
        if (!link) continue;
        const IPv4 ip = link->getIpAddress();
        if (!fallback && ip.value != 0 && ip.value != 0xFFFFFFFFu && link->getSubnetMask().value != 0) fallback = link;
    }
    if (!network.name.empty())
        for (NXNetworkLinkInterface* link : links) {
            const auto* host = dynamic_cast<const NXX86NetworkLink*>(link);
            if (host && host->interfaceName() == network.name) return link;
        }
    if (wanted.value != 0)
        for (NXNetworkLinkInterface* link : links)
            if (link && link->getIpAddress() == wanted) return link;
    if (configured) return nullptr;
    if (NXNetworkLinkInterface* chosen = identityChoice(links, false)) return chosen;
    if (NXNetworkLinkInterface* chosen = identityChoice(links, true)) return chosen;
    return fallback;
}

bool isValidStaticIpv4Netmask(IPv4 mask) {
    if (mask.value == 0) return false;
    const uint32_t inverted = ~mask.value;
    return (inverted & (inverted + 1)) == 0;
}

void restrictEnabledLinksToSelected(const ResponderConfig& config, NXNetworkLinkManagerInterface& links,
                                    NXNetworkLinkInterface* selected) {
    if (!selected || (config.network.name.empty() && config.network.ip.empty())) return;
    for (NXNetworkLinkInterface* link : links.snapshotNetworkLinks())
        if (link) links.setNetworkLinkEnabled(link, link == selected);
}

void resolveWildcardBindAddressesToSelectedInterface(ResponderConfig& config, NXNetworkLinkInterface* selected) {
    if (!selected || (config.network.name.empty() && config.network.ip.empty())) return;
    const std::string ip = selected->getIpAddress().toString();
    if (config.web.bind_address == "0.0.0.0") config.web.bind_address = ip;
    if (config.kaldor.bind_address == "0.0.0.0") config.kaldor.bind_address = ip;
}

ArtNetPortAddress portAddressOf(const ResponderConfig::ArtNetDeviceConfig& artnet, uint16_t configured) {
    if (configured > 15) return ArtNetPortAddress(configured);
    return ArtNetPortAddress(((artnet.net & 0x7F) << 8) | ((artnet.subnet & 0x0F) << 4) | configured);
}

void addConfiguredArtNetPorts(ArtNetDeviceInfo& info, const ResponderConfig::ArtNetDeviceConfig& artnet) {
    uint8_t bindIndex = 1;
    for (const auto& entry : artnet.ports) {
        const ArtNetPortAddress address = portAddressOf(artnet, entry.universe);
        const bool input = strcasecmp(entry.direction.c_str(), "input") == 0;
        const ArtNetPort port = input ? ArtNetPort::makeInput(address) : ArtNetPort::makeOutput(address);
        if (!info.addPort(port, bindIndex)) {
            NXLOG_WARNING().message("Art-Net: failed to add port bindIndex=" + std::to_string(bindIndex));
        }
        ++bindIndex;
    }
}

bool applyArtNetPortAddress(ResponderConfig::ArtNetDeviceConfig& artnet, uint8_t bindIndex, ArtNetPortAddress address) {
    if (bindIndex == 0 || bindIndex > artnet.ports.size()) return false;
    const uint16_t base = uint16_t(((artnet.net & 0x7F) << 8) | ((artnet.subnet & 0x0F) << 4));
    auto& port = artnet.ports[bindIndex - 1];
    if ((address & 0x7FF0) == base) port.universe = uint16_t(address & 0x0F);
    else if (base == 0) port.universe = uint16_t(address);
    else {
        NXLOG_WARNING().message("Art-Net: refusing Port-Address " + std::to_string(address) + " for bindIndex " +
                                std::to_string(bindIndex) + " outside the configured net/subnet");
        return false;
    }
    return true;
}

void advertiseRdmTodDevices(ArtTodController& tod, const RdmUid& rootUid, const SimulatedFixtureIndex& fixtures) {
    if (rootUid.manufacturerId != 0 || rootUid.deviceId != 0) tod.addStaticDevice(1, rootUid);
    for (const auto& [uid, fixture] : fixtures)
        if (uid != rootUid) tod.addStaticDevice(fixture->port, uid);
}

std::optional<std::array<uint8_t, 16>> parseIpv6Bytes(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

std::optional<uint8_t> ipv6PrefixFromMask(const std::string& text) {
    const auto bytes = parseIpv6Bytes(text);
    if (!bytes) return std::nullopt;
    uint8_t prefix = 0;
    bool ended = false;
    for (const uint8_t byte : *bytes)
        for (int bit = 7; bit >= 0; --bit) {
            const bool one = (byte >> bit) & 1;
            if (one && ended) return std::nullopt;
            if (one) ++prefix;
            else ended = true;
        }
    return prefix;
}

}  // namespace KorvResponderNetwork

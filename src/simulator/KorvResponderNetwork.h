#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "artnet/ArtNetTypes.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"
#include "simulator/ResponderConfig.h"
#include "simulator/SimulatedRdmDevice.h"

class ArtNetDeviceInfo;
class ArtTodController;
class NXNetworkLinkInterface;
class NXX86NetworkLinkManager;
class NXNetworkLinkManagerInterface;

// How a simulated device picks its network link and turns the Art-Net part of its configuration into
// node ports; small address helpers shared by its stacks. No state, any thread (the link manager and
// the node description are the caller's).
namespace KorvResponderNetwork {

// Neither 0.0.0.0, 255.255.255.255 nor 127/8, and a non-zero mask.
bool isEligibleLink(const NXNetworkLinkInterface& link);
// "lo", or a name starting with "docker", "br-" or "veth".
bool isVirtualLinkName(const std::string& name);
// The link a device with `network` settings answers on, or null (the links as the manager lists them).
NXNetworkLinkInterface* selectLink(const ResponderConfig::NetworkSelection& network,
                                   const std::vector<NXNetworkLinkInterface*>& links);
bool isValidStaticIpv4Netmask(IPv4 mask);
void restrictEnabledLinksToSelected(const ResponderConfig& config, NXNetworkLinkManagerInterface& links,
                                    NXNetworkLinkInterface* selected);
void resolveWildcardBindAddressesToSelectedInterface(ResponderConfig& config, NXNetworkLinkInterface* selected);
// The Port-Address of a configured port: 0..15 is a universe inside net/sub-net, larger values are full.
ArtNetPortAddress portAddressOf(const ResponderConfig::ArtNetDeviceConfig& artnet, uint16_t configured);
void addConfiguredArtNetPorts(ArtNetDeviceInfo& info, const ResponderConfig::ArtNetDeviceConfig& artnet);
bool applyArtNetPortAddress(ResponderConfig::ArtNetDeviceConfig& artnet, uint8_t bindIndex, ArtNetPortAddress address);
void advertiseRdmTodDevices(ArtTodController& tod, const RdmUid& rootUid, const SimulatedFixtureIndex& fixtures);
std::optional<std::array<uint8_t, 16>> parseIpv6Bytes(const std::string& text);
std::optional<uint8_t> ipv6PrefixFromMask(const std::string& text);

}  // namespace KorvResponderNetwork

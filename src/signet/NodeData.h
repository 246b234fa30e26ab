#pragma once
// The records that describe one Sig-Net node: identity and security state (NodeConfig), what the root
// device reports (NodeRootData, with the interface's IP configuration in NodeNetworkData) and what its
// single data endpoint reports (NodeEndpointData), plus the results the node receiver hands to the node
// service. Plain copyable values; nothing is shared between copies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/IPv4.h"
#include "signet/Datagram.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Tlv.h"
#include "signet/Types.h"

namespace signet {

struct NodeConfig {
    Tuid tuid{};                        // first 6 bytes of every sender id the node sends
    std::uint16_t manufacturerCode = 0;  // high half of the soem code of poll_reply
    std::uint16_t productVariantId = 0;  // low half
    std::string scope{"local"};
    std::uint16_t endpointCount = 1;  // 0: the endpoint is not addressable
    std::uint16_t changeCount = 0;    // raised by each manager packet whose SETs changed a stored value
    std::uint32_t sessionId = 1;
    std::uint32_t sequenceNumber = 1;  // the last sequence number used in sessionId
    SecurityMode securityMode = SecurityMode::Secure;
};

struct NodeNetworkData {
    MacBytes macAddress{};
    std::uint8_t ipv4Mode = 0;  // 0 static, 1 DHCP
    IPv4 ipv4Address;
    IPv4 ipv4Netmask;
    IPv4 ipv4Gateway;
    IPv4 ipv4CurrentAddress;
    IPv4 ipv4CurrentNetmask;
    IPv4 ipv4CurrentGateway;
    std::uint8_t ipv6Mode = 0;  // 0 static, other values automatic
    Ipv6Bytes ipv6Address{};
    std::uint8_t ipv6Prefix = 0;
    Ipv6Bytes ipv6Gateway{};
    Ipv6Bytes ipv6CurrentAddress{};
    std::uint8_t ipv6CurrentPrefix = 0;
    Ipv6Bytes ipv6CurrentGateway{};
    // One bit per network TLV (bit 0 nw_mac_address ... bit 10 nw_ipv6_current): which values are known.
    // Filled by the manager side; the node does not consult it.
    std::uint16_t presentMask = 0;
    // Same numbering: which values a manager SET may change. A SET of a value whose bit is clear is
    // accepted but not applied. Default: every configured value, not the two "current" ones.
    std::uint16_t writableMask = 0x03DF;

    friend bool operator==(const NodeNetworkData&, const NodeNetworkData&) = default;
};

struct NodeRootData {
    std::uint8_t protocolVersion = 1;
    std::uint32_t firmwareVersionId = 0;
    std::string firmwareVersion;
    std::string deviceLabel;
    std::string modelName;
    // Bit 0 node, 1 sender, 2 manager, 3 visualiser, 7 Open mode supported. Low four bits equal to 8
    // (visualiser only): the node has no data endpoint.
    std::uint32_t roleCapability = 0;
    std::uint16_t endpointCount = 0;
    std::uint8_t multOverride = 0;  // 0 or 1; a manager may only set 0
    std::uint8_t identify = 0;
    std::uint32_t status = 0;  // rt_status bits; bit 3 (Open mode) is added when sent in Open mode
    std::optional<OtwCapabilityInfo> otwCapability;
    std::optional<NodeNetworkData> network;  // absent: no nw_ TLVs, network SETs ignored
    std::optional<std::string> diagnosticMessage;  // the last dg_message sent
};

struct NodeEndpointData {
    std::uint16_t endpoint = 0;  // 1..0xFF00; 0: the node has no data endpoint
    std::uint16_t universe = 0;
    std::string label;
    // Bits: 0 consumes level, 1 supplies level, 2 consumes RDM, 3 supplies RDM, 4 virtual.
    std::uint32_t capability = 0;
    std::optional<IPv4> multOverride;  // present: supported (0.0.0.0 = no override in force)
    // Bits 0-1 level direction (1 consume, 2 supply, 3 both, 0 none), bit 2 RDM.
    std::uint8_t direction = 0;
    std::optional<std::vector<std::uint8_t>> inputPriority;  // 1..512 slot priorities; present: supported
    std::uint32_t status = 0;  // ep_status bits
    std::optional<std::uint8_t> failoverMode;  // 0..4; present: supported
    std::uint16_t failoverScene = 0;           // for mode 3 only
    bool failoverSceneSupported = false;
    std::optional<std::uint8_t> dmxTiming;  // first byte of ep_dmx_timing; present: supported
    std::uint8_t dmxTimingExtra = 0;
    std::optional<std::uint8_t> refreshCapability;  // read-only
    std::optional<std::uint8_t> protocol;
    std::optional<std::uint8_t> identify;
    std::uint8_t rdmEpConfig = 3;
    std::uint8_t rdmFifoCapacity = 1;   // size of the endpoint's RDM command queue
    std::uint8_t rdmFifoAvailable = 1;  // free places; a manager packet may carry at most this many commands
    // The endpoint's current output levels, kept up to date by the owner.
    std::vector<std::uint8_t> levelFoldback{0};
};

// The state from before an applied but not yet verified network change.
struct PendingNetworkConfiguration {
    NodeConfig config;
    NodeRootData root;
    NodeEndpointData endpointData;
    std::vector<std::uint16_t> requestedTids;  // answered again by the rollback notice
    std::optional<IPv4> expectedAddress;       // where a verifying poll must arrive; empty: anywhere
    std::uint16_t appliedChangeCount = 0;      // the change count once the change was installed
};

// One poll reply datagram ready to be sent.
struct NodePollHandlingResult {
    PollRequestInfo request;  // the poll answered
    BuiltPacket packet;
};

// The outcome of a manager packet that must be answered.
struct NodeQueryHandlingResult {
    std::vector<std::uint16_t> requestedTids;  // root reply's TIDs, then the endpoint reply's
    BuiltPacket packet;                        // the first reply datagram
    std::vector<BuiltPacket> morePackets;      // further datagrams, in sending order
    // Present only when the packet changed the network configuration: the state to install once the
    // reply has gone out.
    std::optional<NodeConfig> config;
    std::optional<NodeRootData> root;
    std::optional<NodeEndpointData> endpointData;
    // The packet's other values were kept when it was handled and counted the change already.
    bool changeCounted = false;
    // A confirmed reboot request: performed once the reply has gone out.
    std::optional<RebootKind> reboot;

    std::size_t datagramCount() const { return 1 + morePackets.size(); }
};

}  // namespace signet

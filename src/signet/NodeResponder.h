#pragma once
// Everything a Sig-Net node sends, built from what it knows about itself: the start-up announce, poll
// replies and query responses (split over several datagrams when they do not fit one), the node-lost
// packet, the keyless beacon of an offboarded node, security-event reports and RDM TOD data. Stateless:
// every builder takes a request record and the role key that signs it (the node's Citizen key) and
// returns the finished datagram, or nothing when a value cannot be encoded. Builders never log or throw.
//
// NodeSender sends built node packets to the multicast group of their URI class on UDP 5683.
//
// Threads: the responder and the sender keep no state and run on the caller's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "signet/Datagram.h"
#include "signet/NodeData.h"
#include "signet/Tlv.h"
#include "signet/Types.h"
#include "signet/Uri.h"

class NXUdpSocket;
class NXNetworkLinkInterface;

namespace signet {

// Largest number of sources a node endpoint merges; reported in ep_capability.
inline constexpr std::uint16_t NODE_MAX_MERGE_SOURCES = 32;
// rt_status bit 3: the node runs in Open mode.
inline constexpr std::uint32_t RT_STATUS_OPEN_MODE = 0x08;

class NodeResponder {
public:
    struct AnnounceRequest {
        NodeConfig config;
        std::uint8_t protocolVersion = 1;
        std::uint32_t roleCapability = 0;
        std::uint8_t multOverride = 0;
        std::optional<OtwCapabilityInfo> otwCapability;
        std::uint16_t messageId = 0;
    };

    struct PollReplyRequest {
        NodeConfig config;
        NodeRootData root;
        NodeEndpointData endpointData;
        std::uint16_t endpoint = 0;  // 0: the root device's reply
        QueryLevel queryLevel = QueryLevel::Heartbeat;
        bool rdmSupported = false;
        bool todSupported = false;
        bool offboardSupported = false;
        bool rebootSupported = false;
        std::vector<SecurityEventInfo> securityEvents;  // retained events, in the receiver's order
        std::uint16_t messageId = 0;
    };

    struct QueryResponseRequest {
        NodeConfig config;
        NodeRootData root;
        NodeEndpointData endpointData;
        std::vector<std::uint16_t> requestedTids;  // answered in this order
        std::vector<std::vector<std::uint8_t>> rdmResponses;  // one rdm_response TLV each
        std::uint16_t endpoint = 0;  // 0 root, 1..0xFF00 that endpoint, 0xFFFF every TID regardless of scope
        bool rdmSupported = false;
        bool todSupported = false;
        bool offboardSupported = false;
        bool rebootSupported = false;
        std::vector<SecurityEventInfo> securityEvents;
        std::optional<std::uint16_t> setReplyChangeCount;  // present: set_reply (status 0) appended
        std::uint16_t messageId = 0;
    };

    struct LifecycleRequest {
        NodeConfig config;
        std::string deviceLabel;  // sent in the beacon
        std::uint8_t protocolVersion = 1;
        std::uint32_t roleCapability = 0;
        std::uint8_t multOverride = 0;
        std::optional<OtwCapabilityInfo> otwCapability;
        std::uint16_t messageId = 0;
        bool lost = false;  // true: node-lost packet; false: offboarded beacon
    };

    struct SecurityEventRequest {
        NodeConfig config;
        SecurityEventInfo event;
        std::uint16_t messageId = 0;
    };

    // Gives the configuration (with a fresh sequence number) for each datagram after the first of a
    // split reply; nothing when no sequence number is available.
    using ConfigProvider = std::function<std::optional<NodeConfig>()>;

    std::optional<BuiltPacket> buildAnnouncePacket(const AnnounceRequest& request, const Key32& key) const;
    // One datagram, not limited in size (callers that send use buildPollReplyPackets).
    std::optional<BuiltPacket> buildPollReplyPacket(const PollReplyRequest& request, const Key32& key) const;
    // The reply split so that no datagram carries more than min(1200, 1400 - overhead) payload bytes;
    // every part starts with poll_reply and repeats the message id. Empty when any part fails.
    std::vector<BuiltPacket> buildPollReplyPackets(const PollReplyRequest& request, const Key32& key,
                                                   const ConfigProvider& nextConfig) const;
    std::optional<BuiltPacket> buildLifecyclePacket(const LifecycleRequest& request, const Key32& key) const;
    // One datagram, not limited in size.
    std::optional<BuiltPacket> buildQueryResponsePacket(const QueryResponseRequest& request, const Key32& key) const;
    // Split like poll replies: a part repeats the leading poll_reply when the response starts with one.
    std::vector<BuiltPacket> buildQueryResponsePackets(const QueryResponseRequest& request, const Key32& key,
                                                       const ConfigProvider& nextConfig) const;
    std::optional<BuiltPacket> buildSecurityEventPacket(const SecurityEventRequest& request, const Key32& key) const;
    // One rdm_tod_data block (at most RDM_TOD_DATA_MAX_ENCODED_UIDS UIDs); nothing for endpoint 0.
    std::optional<BuiltPacket> buildRdmTodDataPacket(const NodeConfig& config, std::uint16_t endpoint,
                                                     std::uint8_t blockIndex, std::uint8_t blockCount,
                                                     std::span<const RdmUidBytes> uids, std::uint16_t messageId,
                                                     const Key32& key) const;

    // The rt_supported_tids list, ascending without duplicates.
    struct SupportedTidsInput {
        bool rdm = false;
        bool tod = false;
        bool offboard = false;
        bool reboot = false;
        bool otw = false;
        bool hasEndpoints = false;
        bool network = false;
        bool message = false;
        std::uint32_t roleCapability = 0;
        const NodeEndpointData* endpointData = nullptr;
    };
    static std::vector<std::uint16_t> supportedNodeTids(const SupportedTidsInput& input);

    // role | 0x80 in Open mode.
    static std::uint32_t transmittedRole(const NodeConfig& config, std::uint32_t roleCapability);
    // 0 for a visualiser-only node (low four role bits equal 8), else `count`.
    static std::uint16_t transmittedEndpointCount(std::uint32_t roleCapability, std::uint16_t count);
    static bool isVisualiserOnly(std::uint32_t roleCapability) { return (roleCapability & 0x0F) == 0x08; }
};

// Sends node packets on the node's socket to the group of their URI class (TTL 32 for multicast).
// Each operation returns false without sending when the packet's URI is not of the class it accepts.
class NodeSender {
public:
    explicit NodeSender(NXUdpSocket* socket_ = nullptr) : socket(socket_) {}

    bool sendNodePacket(const BuiltPacket& packet, NXNetworkLinkInterface* link) const;
    bool sendNodeBeacon(const BuiltPacket& packet, NXNetworkLinkInterface* link) const;
    bool sendNodeLost(const BuiltPacket& packet, NXNetworkLinkInterface* link) const;
    bool sendPollReply(const NodePollHandlingResult& result, NXNetworkLinkInterface* link) const;

    NXUdpSocket* socket;  // not owned

private:
    bool send(const BuiltPacket& packet, UriClass expected, NXNetworkLinkInterface* link) const;
};

// Multicast TTL of every node packet.
inline constexpr std::uint8_t NODE_MULTICAST_TTL = 32;

}  // namespace signet

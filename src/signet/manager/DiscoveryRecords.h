#pragma once
// What the manager learns from nodes: one node's merged report (DiscoveredNode), a change of the node
// table (DiscoveryUpdate), a device seen but not accepted (ObservedDevice with its ObservationReason), a
// complete RDM table of devices of one endpoint (RdmTodUpdate) and RDM responses with flow control
// (RdmResponseUpdate). Plain values, copied into every callback. Times are monotonic microseconds of the
// manager's time source.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/IPv4.h"
#include "signet/DeviceStateTlv.h"
#include "signet/NodeData.h"
#include "signet/Tlv.h"
#include "signet/Types.h"

namespace signet {

// A value without a has-flag is 0 or empty when the node did not report it.
struct DiscoveredNode {
    Tuid tuid{};                 // the URI's TUID (the poll_reply's, which must equal it)
    std::uint16_t endpoint = 0;  // the URI's endpoint
    std::uint16_t productVariantId = 0;
    std::uint16_t manufacturerCode = 0;
    std::uint16_t changeCount = 0;  // poll_reply or set_reply
    bool hasIdentity = false;       // poll_reply seen: manufacturer code and product variant valid
    bool hasChangeCount = false;
    std::uint8_t protocolVersion = 0;
    std::uint32_t firmwareVersion = 0;
    std::string firmwareVersionText;
    std::string deviceLabel;
    std::string modelName;
    std::uint32_t roleCapability = 0;
    std::uint16_t endpointCount = 0;
    bool hasEndpointCount = false;
    std::uint8_t multicastOverride = 0;
    bool hasMulticastOverride = false;
    std::uint16_t otwPort = 0;
    std::uint8_t otwProtocols = 0;
    bool hasOtwCapability = false;
    std::uint8_t identify = 0;
    std::uint32_t status = 0;
    bool hasIdentify = false;
    bool hasStatus = false;
    std::string scope;  // the scope of the node's URI
    std::vector<std::uint16_t> supportedTids;
    std::vector<SecurityEventInfo> securityEvents;  // one per dg_security_event, packet order
    std::string message;
    bool hasMessage = false;
    std::uint16_t universe = 0;
    std::string endpointLabel;
    // ep_capability: capability bits; the six-byte form's merge-source count beside them.
    std::uint32_t endpointCapability = 0;
    std::uint16_t endpointMaxMergeSources = 0;
    IPv4 endpointMulticastOverride;
    std::uint8_t direction = 0;
    std::vector<std::uint8_t> inputPriorities;  // 512 slot priorities when reported
    bool hasEndpointMulticastOverride = false;
    bool hasInputPriorities = false;
    std::uint32_t endpointStatus = 0;
    std::uint8_t failoverMode = 0;
    std::uint16_t failoverScene = 0;
    std::array<std::uint8_t, 2> dmxTiming{};  // wire order: output mode, timing
    std::uint8_t maximumRefresh = 0;          // Hz; a report below 45 is kept as 44
    std::uint8_t endpointProtocol = 0;
    std::uint8_t endpointIdentify = 0;
    bool hasFailover = false;
    bool hasDmxTiming = false;
    bool hasMaximumRefresh = false;
    bool hasEndpointProtocol = false;
    bool hasEndpointIdentify = false;
    bool hasDirection = false;
    bool hasEndpointStatus = false;
    std::vector<std::uint8_t> levelFoldback;
    bool hasLevelFoldback = false;
    std::uint8_t rdmConfig = 0;
    std::uint8_t rdmFifoCapacity = 0;
    std::uint8_t rdmFifoAvailable = 0;
    bool hasRdmConfig = false;
    bool hasRdmFlowControl = false;
    // The nw_ TLVs, meaningful with hasNetwork; `writableMask` is the mask of values a SET may change.
    NodeNetworkData network;
    bool hasNetwork = false;
    std::string uri;         // the node packet's URI path
    std::string replyScope;  // the same text as `scope`
    IPv4 sourceIp;
    std::uint16_t sourcePort = 0;
    bool authenticated = true;    // verified with a key set's citizen key (set by the intake)
    bool unauthenticated = false;  // sent in Open mode
    bool offboarded = false;       // an unsigned beacon of a node without keys
    bool scopeConfigured = false;  // `scope` is one of the manager's configured scopes
    std::string keySetId;          // the key set whose citizen key verified the packet
    std::string keySetName;
    std::uint8_t state = 0;  // node table: 1 online, 2 lost; 0 from the parser
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;

    friend bool operator==(const DiscoveredNode&, const DiscoveredNode&) = default;
};

inline constexpr std::uint8_t NODE_STATE_ONLINE = 1;
inline constexpr std::uint8_t NODE_STATE_LOST = 2;
// Every settable network value, not the two "current" ones.
inline constexpr std::uint16_t NETWORK_SETTABLE_MASK = 0x03DF;

enum class DiscoveryUpdateKind : std::uint8_t {
    Unchanged = 0,   // seen again without change
    Discovered = 1,
    Changed = 2,     // changed, or back online
    Lost = 3,        // a node-lost message
    TimedOut = 4,
};

struct DiscoveryUpdate {
    DiscoveryUpdateKind kind = DiscoveryUpdateKind::Unchanged;
    DiscoveredNode node;  // the node table's copy after the change
    bool changeCountChanged = false;  // both old and new carry a change count and they differ
    // The packet behind the update reported the endpoint's RDM queue (rdm_flow_control). The merged node
    // keeps the last report; only a fresh one tells how much room the queue has now.
    bool rdmFlowControlReported = false;
};

// Same values as signet::RejectReason, under the names of the manager side.
enum class ObservationReason : std::uint8_t {
    OffboardedBeacon = 0,            // an unsigned beacon of a node that holds no keys
    BeaconConflict = 1,              // beacons of one TUID from two addresses within 30 s
    SecurityModeMismatch = 2,
    AuthenticationFailed = 3,        // no key set's citizen key verifies the HMAC
    ReplayRejected = 4,
    ScopeNotConfigured = 5,
    UnsupportedProtocolVersion = 6,
    NonCanonicalTuid = 7,            // the URI's TUID is not upper-case hex
    InvalidPacket = 8,
};

const char* to_string(ObservationReason reason);

// Identified by TUID, endpoint and source address together.
struct ObservedDevice {
    Tuid tuid{};
    std::uint16_t endpoint = 0;
    ObservationReason reason = ObservationReason::InvalidPacket;
    std::uint8_t protocolVersion = 0;  // the reported version for UnsupportedProtocolVersion
    std::string claimedLabel;
    std::string uri;    // as received
    std::string scope;  // the URI's scope
    IPv4 sourceIp;
    std::uint16_t sourcePort = 0;
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;

    bool sameDevice(const ObservedDevice& other) const {
        return tuid == other.tuid && endpoint == other.endpoint && sourceIp == other.sourceIp;
    }
};

struct RdmTodUpdate {
    Tuid tuid{};
    std::uint16_t endpoint = 0;
    std::vector<RdmUidBytes> uids;  // in block and entry order
    IPv4 sourceIp;
};

struct RdmResponseUpdate {
    Tuid tuid{};
    std::uint16_t endpoint = 0;
    std::uint16_t messageId = 0;  // the node packet's CoAP message id
    std::vector<std::vector<std::uint8_t>> responses;  // one complete RDM response each, packet order
    std::optional<std::uint8_t> rdmFifoCapacity;
    std::optional<std::uint8_t> rdmFifoAvailable;
    IPv4 sourceIp;
};

}  // namespace signet

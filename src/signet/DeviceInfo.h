#pragma once
// The Sig-Net record of a unified device (kept under SIGNET): what the manager side knows of one node
// and its data endpoint, filled from validated poll replies and query responses. A plain copyable value;
// the manager side owns it and changes it under the controller's tick mutex, and readers (the device
// catalogue) read it under that mutex.
//
// Every value that a node reports only optionally is an std::optional ("known" when engaged).
// Enumerated values are stored as the node sent them; the filler validates them against their ranges,
// and readers still check bounds before a table lookup.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devicemodel/DeviceInfoBase.h"
#include "foundation/IPv4.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Types.h"

namespace signet {

// Why the last message of the node was refused, in this order.
enum class RejectReason : std::uint8_t {
    Offboarded = 0,
    BeaconIdentityConflict = 1,
    SecurityModeMismatch = 2,
    InvalidHmac = 3,
    ReplayRejected = 4,
    UnexpectedScope = 5,
    UnsupportedVersion = 6,
    NonCanonicalUri = 7,
    InvalidPayload = 8,
};

struct SecurityEventCount {
    std::uint16_t code = 0;
    std::uint32_t count = 0;
    friend bool operator==(const SecurityEventCount&, const SecurityEventCount&) = default;
};

struct FailoverSetting {
    std::uint8_t mode = 0;     // 0 hold last, 1 blackout, 2 full, 3 scene, 4 stop DMX
    std::uint16_t scene = 0;   // for mode 3
    friend bool operator==(const FailoverSetting&, const FailoverSetting&) = default;
};

struct DmxTimingSetting {
    std::uint8_t mode = 0;   // 0 continuous, 1 change-only
    std::uint8_t level = 0;  // 0 maximum, 1 medium, 2 minimum
    friend bool operator==(const DmxTimingSetting&, const DmxTimingSetting&) = default;
};

// The node's network block (nw_ TLVs). `presence` says which values the node reported.
struct NetworkBlock {
    static constexpr std::uint16_t kMac = 0x0001;
    static constexpr std::uint16_t kIpv4Mode = 0x0002;
    static constexpr std::uint16_t kIpv4Current = 0x0020;
    static constexpr std::uint16_t kIpv6Mode = 0x0040;
    static constexpr std::uint16_t kIpv6Current = 0x0400;

    std::uint16_t presence = 0;
    MacBytes mac{};
    std::uint8_t ipv4Mode = 0;  // 0 static, else DHCP
    IPv4 ipv4Address;           // current address, netmask and gateway
    IPv4 ipv4Netmask;
    IPv4 ipv4Gateway;
    std::uint8_t ipv6Mode = 0;  // 0 static, 1 SLAAC, 2 DHCPv6
    Ipv6Bytes ipv6Address{};    // current address, prefix length and gateway
    std::uint8_t ipv6PrefixLength = 0;
    Ipv6Bytes ipv6Gateway{};
    friend bool operator==(const NetworkBlock&, const NetworkBlock&) = default;
};

class DeviceInfo : public util::DeviceInfoBase {
public:
    // --- Identity
    Tuid tuid{};
    std::uint16_t endpoint = 0;      // the data endpoint this record describes
    std::uint32_t soem = 0;          // manufacturer id in the upper 16 bits, product variant in the lower
    std::uint8_t protocolVersion = 0;
    std::string firmwareVersion;
    std::string deviceLabel;
    std::string modelName;
    IPv4 ipAddress;  // the node's address (0 when unknown)

    // --- Security and trust
    std::optional<RejectReason> lastRejectReason;
    bool offboarded = false;
    // Seen only in other nodes' traffic, never discovered itself: nothing is sent to it.
    bool observedOnly = false;
    bool open = false;                 // the node runs unsecured (Open mode)
    bool authenticationVerified = false;
    bool scopeAccepted = false;
    std::string keySetName;
    std::string scope;           // the scope the node reports
    std::string fallbackScope;   // shown when `scope` is empty (the scope the manager addressed)

    // --- Root device
    std::uint32_t roleCapabilities = 0;  // bit 0 node, 1 sender, 2 manager, 3 visualiser
    std::optional<std::uint16_t> dataEndpointCount;
    std::optional<std::uint8_t> rootMulticastOverride;
    std::optional<OtwCapabilityInfo> otwCapability;
    std::optional<std::uint8_t> rootIdentify;
    std::optional<std::uint32_t> rootStatus;
    std::string uri;
    std::optional<std::string> diagnosticMessage;
    std::vector<std::uint16_t> supportedTids;
    std::vector<SecurityEventCount> securityEvents;

    // --- Data endpoint
    std::uint16_t universe = 0;  // 0 = none
    std::string endpointLabel;
    std::uint32_t endpointCapabilities = 0;  // bit 0 consumes level, 1 supplies level, 2 consumes RDM,
                                             // 3 supplies RDM, 4 virtual endpoint
    std::optional<IPv4> endpointMulticast;
    std::optional<std::uint8_t> endpointDirection;  // bits 0-1 direction, bit 2 RDM
    std::optional<std::vector<std::uint8_t>> inputPriorities;  // one per slot
    std::optional<std::uint32_t> endpointStatus;
    std::optional<FailoverSetting> failover;
    std::optional<DmxTimingSetting> dmxTiming;
    std::optional<std::uint8_t> maxRefreshRate;     // Hz
    std::optional<std::uint8_t> endpointProtocol;   // 0 Sig-Net, 1 Art-Net 4, 2 sACN
    std::optional<std::uint8_t> endpointIdentifyMode;  // 0 off, 1 subtle, 2 full
    std::optional<std::vector<std::uint16_t>> levelFoldbackSlots;
    std::optional<std::uint8_t> rdmConfig;
    std::optional<std::uint8_t> rdmQueueAvailable;
    std::optional<std::uint8_t> rdmQueueSize;

    std::optional<NetworkBlock> network;

    // The TUID, read as an RDM UID (manufacturer part first), for the stable device key; none for an
    // observed-only record (its key then lasts one session).
    util::HardwareIdentity hardwareIdentity() const override;
    std::string displayName() const override { return deviceLabel; }
};

// The TUID as an RDM UID: the first two bytes the manufacturer id, the last four the device id.
RdmUid tuidToRdmUid(const Tuid& tuid);

}  // namespace signet

#pragma once
// Values of the root-device (rt_), network (nw_), endpoint (ep_) and diagnostic (dg_) TLVs: what a node
// reports and what a manager writes with a SET. Same contracts as Tlv.h: encoders append nothing and
// return false when a rule fails; parsers return an empty optional. Stateless; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/IPv4.h"
#include "signet/PacketBuffer.h"
#include "signet/Types.h"

namespace signet {

using MacBytes = std::array<std::uint8_t, 6>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The encoding byte that starts every text TLV (rt_device_label, rt_model_name, ep_label).
inline constexpr std::uint8_t TEXT_ENCODING_UTF8_ASCII = 0;
inline constexpr std::size_t TEXT_MAX_LENGTH = 64;  // bytes of text after the encoding byte

// rt_supported_tids: what we write must fit the 1200-byte value every peer accepts; we read up to the
// largest value a datagram can carry.
inline constexpr std::size_t SUPPORTED_TIDS_MAX_ENCODED = 600;
inline constexpr std::size_t SUPPORTED_TIDS_MAX_PARSED_LENGTH = 1356;

inline constexpr std::uint16_t ENDPOINT_COUNT_MAX = 0xFF00;
inline constexpr std::uint32_t ROLE_CAPABILITY_MASK = 0xCF;  // bits 4 and 5 are never set
inline constexpr std::uint32_t ROLE_NODE = 0x01, ROLE_SENDER = 0x02, ROLE_MANAGER = 0x04, ROLE_VISUALISER = 0x08;
inline constexpr std::uint32_t ROLE_OPEN_MODE = 0x80;  // added by a node running in Open mode

// ep_capability: capability bits in the first four bytes, then the most sources the endpoint merges.
// Older peers send only the four capability bytes.
inline constexpr std::uint32_t EP_CAPABILITY_CONSUMES_LEVEL = 0x01, EP_CAPABILITY_SUPPLIES_LEVEL = 0x02,
                               EP_CAPABILITY_CONSUMES_RDM = 0x04, EP_CAPABILITY_SUPPLIES_RDM = 0x08,
                               EP_CAPABILITY_VIRTUAL = 0x10, EP_CAPABILITY_BIT5 = 0x20;
inline constexpr std::uint32_t EP_CAPABILITY_LIMIT = 0x40;  // bits 0..5

struct FirmwareVersionInfo {
    std::uint32_t version = 0;
    std::string text;  // 0..64 bytes
    friend bool operator==(const FirmwareVersionInfo&, const FirmwareVersionInfo&) = default;
};

struct Ipv4CurrentInfo {
    IPv4 address;
    IPv4 netmask;
    IPv4 gateway;
    friend bool operator==(const Ipv4CurrentInfo&, const Ipv4CurrentInfo&) = default;
};

struct Ipv6CurrentInfo {
    Ipv6Bytes address{};
    std::uint8_t prefix_length = 0;  // 0..128
    Ipv6Bytes gateway{};
    friend bool operator==(const Ipv6CurrentInfo&, const Ipv6CurrentInfo&) = default;
};

struct FailoverInfo {
    std::uint8_t mode = 0;  // 0 hold last, 1 blackout, 2 full, 3 scene, 4 stop DMX
    std::uint16_t scene = 0;
    friend bool operator==(const FailoverInfo&, const FailoverInfo&) = default;
};

struct DmxTimingInfo {
    std::uint8_t output_mode = 0;  // 0 continuous, 1 change-only
    std::uint8_t timing = 0;       // 0 maximum, 1 medium, 2 minimum
    friend bool operator==(const DmxTimingInfo&, const DmxTimingInfo&) = default;
};

struct OtwCapabilityInfo {
    std::uint16_t port = 0;
    std::uint8_t protocols = 0;  // 5-bit mask
    friend bool operator==(const OtwCapabilityInfo&, const OtwCapabilityInfo&) = default;
};

struct EpCapabilityInfo {
    std::uint32_t capability = 0;         // EP_CAPABILITY_* bits
    std::uint16_t max_merge_sources = 0;  // 0 when the peer sent the short form
    friend bool operator==(const EpCapabilityInfo&, const EpCapabilityInfo&) = default;
};

inline constexpr std::uint8_t ADDRESS_FAMILY_NONE = 0, ADDRESS_FAMILY_IPV4 = 1, ADDRESS_FAMILY_IPV6 = 2;

struct SecurityEventInfo {
    std::uint16_t event = 0;  // 1..8
    std::uint32_t count = 0;
    std::uint8_t address_family = ADDRESS_FAMILY_NONE;
    std::array<std::uint8_t, 16> address{};  // IPv4 uses the first 4 bytes
    std::uint8_t address_length = 0;          // 0, 4 or 16
    friend bool operator==(const SecurityEventInfo&, const SecurityEventInfo&) = default;
};
inline constexpr std::uint16_t SECURITY_EVENT_MIN = 1, SECURITY_EVENT_MAX = 8;

// Network.
bool encode_tid_nw_mac_address(PacketBuffer& buffer, const MacBytes& mac);
std::optional<MacBytes> parse_tid_nw_mac_address(Bytes value);
bool encode_tid_nw_ipv4_mode(PacketBuffer& buffer, std::uint8_t mode);  // 0 static, 1 DHCP
std::optional<std::uint8_t> parse_tid_nw_ipv4_mode(Bytes value);
bool encode_tid_nw_ipv4_address(PacketBuffer& buffer, IPv4 address);
std::optional<IPv4> parse_tid_nw_ipv4_address(Bytes value);
bool encode_tid_nw_ipv4_netmask(PacketBuffer& buffer, IPv4 netmask);
std::optional<IPv4> parse_tid_nw_ipv4_netmask(Bytes value);
bool encode_tid_nw_ipv4_gateway(PacketBuffer& buffer, IPv4 gateway);
std::optional<IPv4> parse_tid_nw_ipv4_gateway(Bytes value);
bool encode_tid_nw_ipv4_current(PacketBuffer& buffer, IPv4 address, IPv4 netmask, IPv4 gateway);
std::optional<Ipv4CurrentInfo> parse_tid_nw_ipv4_current(Bytes value);
bool encode_tid_nw_ipv6_mode(PacketBuffer& buffer, std::uint8_t mode);  // 0 static, 1 SLAAC, 2 DHCPv6
std::optional<std::uint8_t> parse_tid_nw_ipv6_mode(Bytes value);
bool encode_tid_nw_ipv6_address(PacketBuffer& buffer, const Ipv6Bytes& address);
std::optional<Ipv6Bytes> parse_tid_nw_ipv6_address(Bytes value);
bool encode_tid_nw_ipv6_prefix(PacketBuffer& buffer, std::uint8_t prefixLength);
std::optional<std::uint8_t> parse_tid_nw_ipv6_prefix(Bytes value);
bool encode_tid_nw_ipv6_gateway(PacketBuffer& buffer, const Ipv6Bytes& gateway);
std::optional<Ipv6Bytes> parse_tid_nw_ipv6_gateway(Bytes value);
bool encode_tid_nw_ipv6_current(PacketBuffer& buffer, const Ipv6Bytes& address, std::uint8_t prefixLength,
                                const Ipv6Bytes& gateway);
std::optional<Ipv6CurrentInfo> parse_tid_nw_ipv6_current(Bytes value);

// Root device.
bool encode_tid_rt_supported_tids(PacketBuffer& buffer, std::span<const std::uint16_t> tids);
std::optional<std::vector<std::uint16_t>> parse_tid_rt_supported_tids(Bytes value);
bool encode_tid_rt_endpoint_count(PacketBuffer& buffer, std::uint16_t count);
std::optional<std::uint16_t> parse_tid_rt_endpoint_count(Bytes value);
bool encode_tid_rt_protocol_version(PacketBuffer& buffer, std::uint8_t version);
std::optional<std::uint8_t> parse_tid_rt_protocol_version(Bytes value);
bool encode_tid_rt_firmware_version(PacketBuffer& buffer, std::uint32_t version, std::string_view text);
std::optional<FirmwareVersionInfo> parse_tid_rt_firmware_version(Bytes value);
bool encode_text_tlv(PacketBuffer& buffer, std::uint16_t tid, std::string_view text);
bool encode_tid_rt_device_label(PacketBuffer& buffer, std::string_view label);
bool encode_tid_rt_model_name(PacketBuffer& buffer, std::string_view name);
bool encode_tid_ep_label(PacketBuffer& buffer, std::string_view label);
// Shared by the three text TIDs.
std::optional<std::string> parse_tid_text(Bytes value);
bool encode_tid_rt_mult_override(PacketBuffer& buffer, std::uint8_t useCustomGroups);
std::optional<std::uint8_t> parse_tid_rt_mult_override(Bytes value);
bool encode_tid_rt_identify(PacketBuffer& buffer, std::uint8_t level);
std::optional<std::uint8_t> parse_tid_rt_identify(Bytes value);
bool encode_tid_rt_status(PacketBuffer& buffer, std::uint32_t status);
std::optional<std::uint32_t> parse_tid_rt_status(Bytes value);
bool encode_tid_rt_role_capability(PacketBuffer& buffer, std::uint32_t roles);
std::optional<std::uint32_t> parse_tid_rt_role_capability(Bytes value);
bool encode_tid_rt_otw_capability(PacketBuffer& buffer, const OtwCapabilityInfo& info);
std::optional<OtwCapabilityInfo> parse_tid_rt_otw_capability(Bytes value);

// Endpoint.
bool encode_tid_ep_universe(PacketBuffer& buffer, std::uint16_t universe);  // 0 = none assigned
std::optional<std::uint16_t> parse_tid_ep_universe(Bytes value);
bool encode_tid_ep_mult_override(PacketBuffer& buffer, IPv4 group);
std::optional<IPv4> parse_tid_ep_mult_override(Bytes value);
// Writes the six-byte form: capability bits, then the maximum number of merged sources.
bool encode_tid_ep_capability(PacketBuffer& buffer, std::uint32_t capability, std::uint16_t maxMergeSources);
// Accepts the six-byte form and the older four-byte form.
std::optional<EpCapabilityInfo> parse_tid_ep_capability(Bytes value);
bool encode_tid_ep_direction(PacketBuffer& buffer, std::uint8_t direction);
std::optional<std::uint8_t> parse_tid_ep_direction(Bytes value);
bool encode_tid_ep_input_priority(PacketBuffer& buffer, Bytes priorities);
// Always 512 priorities: one received byte applies to every slot; a longer list fills the rest with 0.
std::optional<std::array<std::uint8_t, 512>> parse_tid_ep_input_priority(Bytes value);
bool encode_tid_ep_status(PacketBuffer& buffer, std::uint32_t status);
std::optional<std::uint32_t> parse_tid_ep_status(Bytes value);
bool encode_tid_ep_failover(PacketBuffer& buffer, std::uint8_t mode, std::uint16_t scene);
std::optional<FailoverInfo> parse_tid_ep_failover(Bytes value);
bool encode_tid_ep_dmx_timing(PacketBuffer& buffer, std::uint8_t outputMode, std::uint8_t timing);
std::optional<DmxTimingInfo> parse_tid_ep_dmx_timing(Bytes value);
bool encode_tid_ep_refresh_capability(PacketBuffer& buffer, std::uint8_t maxRefreshRate);  // 44..250
std::optional<std::uint8_t> parse_tid_ep_refresh_capability(Bytes value);                  // 0..250
bool encode_tid_ep_protocol(PacketBuffer& buffer, std::uint8_t protocol);
std::optional<std::uint8_t> parse_tid_ep_protocol(Bytes value);
bool encode_tid_ep_identify(PacketBuffer& buffer, std::uint8_t identify);
std::optional<std::uint8_t> parse_tid_ep_identify(Bytes value);

// Diagnostics.
// Seven bytes without an address, 11 with an IPv4 and 23 with an IPv6 address.
bool encode_tid_dg_security_event(PacketBuffer& buffer, const SecurityEventInfo& info);
std::optional<SecurityEventInfo> parse_tid_dg_security_event(Bytes value);
bool encode_tid_dg_message(PacketBuffer& buffer, std::string_view text);
std::optional<std::string> parse_tid_dg_message(Bytes value);
// An empty input is written as the single level 0.
bool encode_tid_dg_level_foldback(PacketBuffer& buffer, Bytes levels);
std::optional<Bytes> parse_tid_dg_level_foldback(Bytes value);

}  // namespace signet

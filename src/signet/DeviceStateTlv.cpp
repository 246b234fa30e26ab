#include "signet/DeviceStateTlv.h"

#include <algorithm>

#include "signet/Tid.h"
#include "signet/Tlv.h"

namespace signet {
namespace {

constexpr std::uint8_t IPV4_MODE_MAX = 1;
constexpr std::uint8_t IPV6_MODE_MAX = 2;
constexpr std::uint8_t IPV6_PREFIX_MAX = 128;
constexpr std::uint8_t MULT_OVERRIDE_MAX = 1;
constexpr std::uint8_t RT_IDENTIFY_MAX = 4;
constexpr std::uint32_t RT_STATUS_LIMIT = 16;
constexpr std::uint8_t OTW_PROTOCOLS_MAX = 31;
constexpr std::uint16_t EP_UNIVERSE_MAX = 63999;
constexpr std::uint8_t EP_DIRECTION_MAX = 7;
constexpr std::uint8_t INPUT_PRIORITY_MAX = 200;
constexpr std::uint32_t EP_STATUS_LIMIT = 128;
constexpr std::uint8_t FAILOVER_MODE_MAX = 4;
constexpr std::uint8_t FAILOVER_MODE_SCENE = 3;
constexpr std::uint8_t DMX_OUTPUT_MODE_MAX = 1;
constexpr std::uint8_t DMX_TIMING_MAX = 2;
constexpr std::uint8_t REFRESH_ENCODE_MIN = 44;
constexpr std::uint8_t REFRESH_MAX = 250;
constexpr std::uint8_t EP_PROTOCOL_MAX = 2;
constexpr std::uint8_t EP_IDENTIFY_MAX = 2;
constexpr std::size_t FIRMWARE_NUMBER_LENGTH = 4;
constexpr std::size_t SECURITY_EVENT_HEADER = 7;  // event, count, family

void put_header(PacketBuffer& buffer, std::uint16_t type, std::size_t length) {
    buffer.writeUInt16(type);
    buffer.writeUInt16(static_cast<std::uint16_t>(length));
}

bool put_u8(PacketBuffer& buffer, std::uint16_t tid, std::uint8_t value, std::uint8_t max) {
    if (value > max) return false;
    put_header(buffer, tid, 1);
    return buffer.writeUInt8(value);
}

std::optional<std::uint8_t> get_u8(Bytes value, std::uint8_t max) {
    if (value.size() != 1 || value[0] > max) return std::nullopt;
    return value[0];
}

bool put_ipv4(PacketBuffer& buffer, std::uint16_t tid, IPv4 address) {
    put_header(buffer, tid, 4);
    return buffer.writeUInt32(address.value);
}

std::optional<IPv4> get_ipv4(Bytes value) {
    if (value.size() != 4) return std::nullopt;
    return IPv4{read_u32(value.data())};
}

template <std::size_t N>
bool put_array(PacketBuffer& buffer, std::uint16_t tid, const std::array<std::uint8_t, N>& bytes) {
    put_header(buffer, tid, N);
    return buffer.writeBytes(bytes);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> get_array(Bytes value) {
    if (value.size() != N) return std::nullopt;
    std::array<std::uint8_t, N> bytes;
    std::copy_n(value.begin(), N, bytes.begin());
    return bytes;
}

// The four-byte bit fields: three zero bytes and the value byte.
bool put_bits(PacketBuffer& buffer, std::uint16_t tid, std::uint32_t bits, std::uint32_t limit) {
    if (bits >= limit) return false;
    put_header(buffer, tid, 4);
    return buffer.writeUInt32(bits);
}

std::optional<std::uint32_t> get_bits(Bytes value, std::uint32_t limit) {
    if (value.size() != 4) return std::nullopt;
    const std::uint32_t bits = read_u32(value.data());
    if (bits >= limit) return std::nullopt;
    return bits;
}

bool is_multicast_or_zero(IPv4 address) { return address.value == 0 || (address.value >> 28) == 0xE; }

std::string_view as_text(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

bool encode_tid_nw_mac_address(PacketBuffer& buffer, const MacBytes& mac) { return put_array(buffer, TID_NW_MAC_ADDRESS, mac); }
std::optional<MacBytes> parse_tid_nw_mac_address(Bytes value) { return get_array<6>(value); }
bool encode_tid_nw_ipv4_mode(PacketBuffer& buffer, std::uint8_t mode) { return put_u8(buffer, TID_NW_IPV4_MODE, mode, IPV4_MODE_MAX); }
std::optional<std::uint8_t> parse_tid_nw_ipv4_mode(Bytes value) { return get_u8(value, IPV4_MODE_MAX); }
bool encode_tid_nw_ipv4_address(PacketBuffer& buffer, IPv4 address) { return put_ipv4(buffer, TID_NW_IPV4_ADDRESS, address); }
std::optional<IPv4> parse_tid_nw_ipv4_address(Bytes value) { return get_ipv4(value); }
bool encode_tid_nw_ipv4_netmask(PacketBuffer& buffer, IPv4 netmask) { return put_ipv4(buffer, TID_NW_IPV4_NETMASK, netmask); }
std::optional<IPv4> parse_tid_nw_ipv4_netmask(Bytes value) { return get_ipv4(value); }
bool encode_tid_nw_ipv4_gateway(PacketBuffer& buffer, IPv4 gateway) { return put_ipv4(buffer, TID_NW_IPV4_GATEWAY, gateway); }
std::optional<IPv4> parse_tid_nw_ipv4_gateway(Bytes value) { return get_ipv4(value); }

bool encode_tid_nw_ipv4_current(PacketBuffer& buffer, IPv4 address, IPv4 netmask, IPv4 gateway) {
    put_header(buffer, TID_NW_IPV4_CURRENT, 12);
    buffer.writeUInt32(address.value);
    buffer.writeUInt32(netmask.value);
    return buffer.writeUInt32(gateway.value);
}

std::optional<Ipv4CurrentInfo> parse_tid_nw_ipv4_current(Bytes value) {
    if (value.size() != 12) return std::nullopt;
    return Ipv4CurrentInfo{IPv4{read_u32(value.data())}, IPv4{read_u32(value.data() + 4)},
                           IPv4{read_u32(value.data() + 8)}};
}

bool encode_tid_nw_ipv6_mode(PacketBuffer& buffer, std::uint8_t mode) { return put_u8(buffer, TID_NW_IPV6_MODE, mode, IPV6_MODE_MAX); }
std::optional<std::uint8_t> parse_tid_nw_ipv6_mode(Bytes value) { return get_u8(value, IPV6_MODE_MAX); }
bool encode_tid_nw_ipv6_address(PacketBuffer& buffer, const Ipv6Bytes& address) { return put_array(buffer, TID_NW_IPV6_ADDRESS, address); }
std::optional<Ipv6Bytes> parse_tid_nw_ipv6_address(Bytes value) { return get_array<16>(value); }
bool encode_tid_nw_ipv6_prefix(PacketBuffer& buffer, std::uint8_t prefixLength) {
    return put_u8(buffer, TID_NW_IPV6_PREFIX, prefixLength, IPV6_PREFIX_MAX);
}
std::optional<std::uint8_t> parse_tid_nw_ipv6_prefix(Bytes value) { return get_u8(value, IPV6_PREFIX_MAX); }
bool encode_tid_nw_ipv6_gateway(PacketBuffer& buffer, const Ipv6Bytes& gateway) { return put_array(buffer, TID_NW_IPV6_GATEWAY, gateway); }
std::optional<Ipv6Bytes> parse_tid_nw_ipv6_gateway(Bytes value) { return get_array<16>(value); }

bool encode_tid_nw_ipv6_current(PacketBuffer& buffer, const Ipv6Bytes& address, std::uint8_t prefixLength,
                                const Ipv6Bytes& gateway) {
    if (prefixLength > IPV6_PREFIX_MAX) return false;
    put_header(buffer, TID_NW_IPV6_CURRENT, 33);
    buffer.writeBytes(address);
    buffer.writeUInt8(prefixLength);
    return buffer.writeBytes(gateway);
}

std::optional<Ipv6CurrentInfo> parse_tid_nw_ipv6_current(Bytes value) {
    if (value.size() != 33 || value[16] > IPV6_PREFIX_MAX) return std::nullopt;
    Ipv6CurrentInfo info;
    std::copy_n(value.begin(), 16, info.address.begin());
    info.prefix_length = value[16];
    std::copy_n(value.begin() + 17, 16, info.gateway.begin());
    return info;
}

bool encode_tid_rt_supported_tids(PacketBuffer& buffer, std::span<const std::uint16_t> tids) {
    if (tids.empty() || tids.size() > SUPPORTED_TIDS_MAX_ENCODED) return false;
    put_header(buffer, TID_RT_SUPPORTED_TIDS, 2 * tids.size());
    for (std::uint16_t tid : tids) buffer.writeUInt16(tid);
    return true;
}

std::optional<std::vector<std::uint16_t>> parse_tid_rt_supported_tids(Bytes value) {
    if (value.size() < 2 || value.size() > SUPPORTED_TIDS_MAX_PARSED_LENGTH || value.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint16_t> tids(value.size() / 2);
    for (std::size_t i = 0; i < tids.size(); ++i) tids[i] = read_u16(value.data() + 2 * i);
    return tids;
}

bool encode_tid_rt_endpoint_count(PacketBuffer& buffer, std::uint16_t count) {
    if (count > ENDPOINT_COUNT_MAX) return false;
    put_header(buffer, TID_RT_ENDPOINT_COUNT, 2);
    return buffer.writeUInt16(count);
}

std::optional<std::uint16_t> parse_tid_rt_endpoint_count(Bytes value) {
    if (value.size() != 2 || read_u16(value.data()) > ENDPOINT_COUNT_MAX) return std::nullopt;
    return read_u16(value.data());
}

bool encode_tid_rt_protocol_version(PacketBuffer& buffer, std::uint8_t version) {
    return put_u8(buffer, TID_RT_PROTOCOL_VERSION, version, 0xFF);
}
std::optional<std::uint8_t> parse_tid_rt_protocol_version(Bytes value) { return get_u8(value, 0xFF); }

bool encode_tid_rt_firmware_version(PacketBuffer& buffer, std::uint32_t version, std::string_view text) {
    if (text.size() > TEXT_MAX_LENGTH || !is_valid_utf8_text(as_bytes(text))) return false;
    put_header(buffer, TID_RT_FIRMWARE_VERSION, FIRMWARE_NUMBER_LENGTH + text.size());
    buffer.writeUInt32(version);
    return buffer.writeBytes(as_bytes(text));
}

std::optional<FirmwareVersionInfo> parse_tid_rt_firmware_version(Bytes value) {
    if (value.size() < FIRMWARE_NUMBER_LENGTH || value.size() > FIRMWARE_NUMBER_LENGTH + TEXT_MAX_LENGTH) {
        return std::nullopt;
    }
    const Bytes text = value.subspan(FIRMWARE_NUMBER_LENGTH);
    if (!is_valid_utf8_text(text)) return std::nullopt;
    return FirmwareVersionInfo{read_u32(value.data()), std::string(as_text(text))};
}

bool encode_text_tlv(PacketBuffer& buffer, std::uint16_t tid, std::string_view text) {
    if (text.size() > TEXT_MAX_LENGTH || !is_valid_utf8_text(as_bytes(text))) return false;
    put_header(buffer, tid, 1 + text.size());
    buffer.writeUInt8(TEXT_ENCODING_UTF8_ASCII);
    return buffer.writeBytes(as_bytes(text));
}

bool encode_tid_rt_device_label(PacketBuffer& buffer, std::string_view label) {
    return encode_text_tlv(buffer, TID_RT_DEVICE_LABEL, label);
}
bool encode_tid_rt_model_name(PacketBuffer& buffer, std::string_view name) {
    return encode_text_tlv(buffer, TID_RT_MODEL_NAME, name);
}
bool encode_tid_ep_label(PacketBuffer& buffer, std::string_view label) { return encode_text_tlv(buffer, TID_EP_LABEL, label); }

std::optional<std::string> parse_tid_text(Bytes value) {
    if (value.empty() || value.size() > 1 + TEXT_MAX_LENGTH || value[0] != TEXT_ENCODING_UTF8_ASCII) return std::nullopt;
    const Bytes text = value.subspan(1);
    if (!is_valid_utf8_text(text)) return std::nullopt;
    return std::string(as_text(text));
}

bool encode_tid_rt_mult_override(PacketBuffer& buffer, std::uint8_t useCustomGroups) {
    return put_u8(buffer, TID_RT_MULT_OVERRIDE, useCustomGroups, MULT_OVERRIDE_MAX);
}
std::optional<std::uint8_t> parse_tid_rt_mult_override(Bytes value) { return get_u8(value, MULT_OVERRIDE_MAX); }
bool encode_tid_rt_identify(PacketBuffer& buffer, std::uint8_t level) { return put_u8(buffer, TID_RT_IDENTIFY, level, RT_IDENTIFY_MAX); }
std::optional<std::uint8_t> parse_tid_rt_identify(Bytes value) { return get_u8(value, RT_IDENTIFY_MAX); }
bool encode_tid_rt_status(PacketBuffer& buffer, std::uint32_t status) { return put_bits(buffer, TID_RT_STATUS, status, RT_STATUS_LIMIT); }
std::optional<std::uint32_t> parse_tid_rt_status(Bytes value) { return get_bits(value, RT_STATUS_LIMIT); }

bool encode_tid_rt_role_capability(PacketBuffer& buffer, std::uint32_t roles) {
    if ((roles & ~ROLE_CAPABILITY_MASK) != 0) return false;
    put_header(buffer, TID_RT_ROLE_CAPABILITY, 4);
    return buffer.writeUInt32(roles);
}

std::optional<std::uint32_t> parse_tid_rt_role_capability(Bytes value) {
    if (value.size() != 4) return std::nullopt;
    const std::uint32_t roles = read_u32(value.data());
    if ((roles & ~ROLE_CAPABILITY_MASK) != 0) return std::nullopt;
    return roles;
}

bool encode_tid_rt_otw_capability(PacketBuffer& buffer, const OtwCapabilityInfo& info) {
    if (info.protocols > OTW_PROTOCOLS_MAX) return false;
    put_header(buffer, TID_RT_OTW_CAPABILITY, 3);
    buffer.writeUInt16(info.port);
    return buffer.writeUInt8(info.protocols);
}

std::optional<OtwCapabilityInfo> parse_tid_rt_otw_capability(Bytes value) {
    if (value.size() != 3 || value[2] > OTW_PROTOCOLS_MAX) return std::nullopt;
    return OtwCapabilityInfo{read_u16(value.data()), value[2]};
}

bool encode_tid_ep_universe(PacketBuffer& buffer, std::uint16_t universe) {
    if (universe > EP_UNIVERSE_MAX) return false;
    put_header(buffer, TID_EP_UNIVERSE, 2);
    return buffer.writeUInt16(universe);
}

std::optional<std::uint16_t> parse_tid_ep_universe(Bytes value) {
    if (value.size() != 2 || read_u16(value.data()) > EP_UNIVERSE_MAX) return std::nullopt;
    return read_u16(value.data());
}

bool encode_tid_ep_mult_override(PacketBuffer& buffer, IPv4 group) {
    if (!is_multicast_or_zero(group)) return false;
    return put_ipv4(buffer, TID_EP_MULT_OVERRIDE, group);
}

std::optional<IPv4> parse_tid_ep_mult_override(Bytes value) {
    const auto group = get_ipv4(value);
    if (!group || !is_multicast_or_zero(*group)) return std::nullopt;
    return group;
}

bool encode_tid_ep_capability(PacketBuffer& buffer, std::uint32_t capability, std::uint16_t maxMergeSources) {
    if (capability >= EP_CAPABILITY_LIMIT) return false;
    put_header(buffer, TID_EP_CAPABILITY, 6);
    buffer.writeUInt32(capability);
    return buffer.writeUInt16(maxMergeSources);
}

std::optional<EpCapabilityInfo> parse_tid_ep_capability(Bytes value) {
    if (value.size() != 6 && value.size() != 4) return std::nullopt;
    const std::uint32_t capability = read_u32(value.data());
    if (capability >= EP_CAPABILITY_LIMIT) return std::nullopt;
    return EpCapabilityInfo{capability, value.size() == 6 ? read_u16(value.data() + 4) : std::uint16_t{0}};
}

bool encode_tid_ep_direction(PacketBuffer& buffer, std::uint8_t direction) {
    return put_u8(buffer, TID_EP_DIRECTION, direction, EP_DIRECTION_MAX);
}
std::optional<std::uint8_t> parse_tid_ep_direction(Bytes value) { return get_u8(value, EP_DIRECTION_MAX); }

namespace {
bool valid_priorities(Bytes priorities) {
    return !priorities.empty() && priorities.size() <= SLOT_COUNT_MAX &&
           std::all_of(priorities.begin(), priorities.end(), [](std::uint8_t p) { return p <= INPUT_PRIORITY_MAX; });
}
}  // namespace

bool encode_tid_ep_input_priority(PacketBuffer& buffer, Bytes priorities) {
    if (!valid_priorities(priorities)) return false;
    return encode_tlv(buffer, TID_EP_INPUT_PRIORITY, priorities);
}

std::optional<std::array<std::uint8_t, 512>> parse_tid_ep_input_priority(Bytes value) {
    if (!valid_priorities(value)) return std::nullopt;
    std::array<std::uint8_t, 512> slots{};
    if (value.size() == 1) {
        slots.fill(value[0]);
    } else {
        std::copy(value.begin(), value.end(), slots.begin());
    }
    return slots;
}

bool encode_tid_ep_status(PacketBuffer& buffer, std::uint32_t status) { return put_bits(buffer, TID_EP_STATUS, status, EP_STATUS_LIMIT); }
std::optional<std::uint32_t> parse_tid_ep_status(Bytes value) { return get_bits(value, EP_STATUS_LIMIT); }

namespace {
bool valid_failover(std::uint8_t mode, std::uint16_t scene) {
    return mode <= FAILOVER_MODE_MAX && !(mode == FAILOVER_MODE_SCENE && scene == 0);
}
}  // namespace

bool encode_tid_ep_failover(PacketBuffer& buffer, std::uint8_t mode, std::uint16_t scene) {
    if (!valid_failover(mode, scene)) return false;
    put_header(buffer, TID_EP_FAILOVER, 3);
    buffer.writeUInt8(mode);
    return buffer.writeUInt16(scene);
}

std::optional<FailoverInfo> parse_tid_ep_failover(Bytes value) {
    if (value.size() != 3 || !valid_failover(value[0], read_u16(value.data() + 1))) return std::nullopt;
    return FailoverInfo{value[0], read_u16(value.data() + 1)};
}

bool encode_tid_ep_dmx_timing(PacketBuffer& buffer, std::uint8_t outputMode, std::uint8_t timing) {
    if (outputMode > DMX_OUTPUT_MODE_MAX || timing > DMX_TIMING_MAX) return false;
    put_header(buffer, TID_EP_DMX_TIMING, 2);
    buffer.writeUInt8(outputMode);
    return buffer.writeUInt8(timing);
}

std::optional<DmxTimingInfo> parse_tid_ep_dmx_timing(Bytes value) {
    if (value.size() != 2 || value[0] > DMX_OUTPUT_MODE_MAX || value[1] > DMX_TIMING_MAX) return std::nullopt;
    return DmxTimingInfo{value[0], value[1]};
}

bool encode_tid_ep_refresh_capability(PacketBuffer& buffer, std::uint8_t maxRefreshRate) {
    if (maxRefreshRate < REFRESH_ENCODE_MIN) return false;
    return put_u8(buffer, TID_EP_REFRESH_CAPABILITY, maxRefreshRate, REFRESH_MAX);
}
std::optional<std::uint8_t> parse_tid_ep_refresh_capability(Bytes value) { return get_u8(value, REFRESH_MAX); }
bool encode_tid_ep_protocol(PacketBuffer& buffer, std::uint8_t protocol) { return put_u8(buffer, TID_EP_PROTOCOL, protocol, EP_PROTOCOL_MAX); }
std::optional<std::uint8_t> parse_tid_ep_protocol(Bytes value) { return get_u8(value, EP_PROTOCOL_MAX); }
bool encode_tid_ep_identify(PacketBuffer& buffer, std::uint8_t identify) { return put_u8(buffer, TID_EP_IDENTIFY, identify, EP_IDENTIFY_MAX); }
std::optional<std::uint8_t> parse_tid_ep_identify(Bytes value) { return get_u8(value, EP_IDENTIFY_MAX); }

bool encode_tid_dg_security_event(PacketBuffer& buffer, const SecurityEventInfo& info) {
    if (info.event < SECURITY_EVENT_MIN || info.event > SECURITY_EVENT_MAX) return false;
    std::size_t addressBytes = 0;
    switch (info.address_family) {
        case ADDRESS_FAMILY_NONE: addressBytes = 0; break;
        case ADDRESS_FAMILY_IPV4: addressBytes = 4; break;
        case ADDRESS_FAMILY_IPV6: addressBytes = 16; break;
        default: return false;
    }
    if (info.address_family != ADDRESS_FAMILY_NONE && info.address_length != addressBytes) return false;
    put_header(buffer, TID_DG_SECURITY_EVENT, SECURITY_EVENT_HEADER + addressBytes);
    buffer.writeUInt16(info.event);
    buffer.writeUInt32(info.count);
    buffer.writeUInt8(info.address_family);
    return buffer.writeBytes(Bytes{info.address.data(), addressBytes});
}

std::optional<SecurityEventInfo> parse_tid_dg_security_event(Bytes value) {
    // 7 bytes: no address; 11: IPv4 (also the older form of "no address", with 4 unused bytes); 23: IPv6.
    if (value.size() != 7 && value.size() != 11 && value.size() != 23) return std::nullopt;
    SecurityEventInfo info;
    info.event = read_u16(value.data());
    info.count = read_u32(value.data() + 2);
    info.address_family = value[6];
    if (info.event < SECURITY_EVENT_MIN || info.event > SECURITY_EVENT_MAX) return std::nullopt;
    const std::size_t carried = value.size() - SECURITY_EVENT_HEADER;
    switch (info.address_family) {
        case ADDRESS_FAMILY_NONE:
            if (carried == 16) return std::nullopt;
            info.address_length = 0;
            break;
        case ADDRESS_FAMILY_IPV4:
            if (carried != 4) return std::nullopt;
            info.address_length = 4;
            break;
        case ADDRESS_FAMILY_IPV6:
            if (carried != 16) return std::nullopt;
            info.address_length = 16;
            break;
        default:
            return std::nullopt;
    }
    std::copy_n(value.begin() + SECURITY_EVENT_HEADER, carried, info.address.begin());
    return info;
}

bool encode_tid_dg_message(PacketBuffer& buffer, std::string_view text) {
    if (text.empty() || text.size() > TEXT_MAX_LENGTH || !is_valid_utf8_text(as_bytes(text))) return false;
    return encode_tlv(buffer, TID_DG_MESSAGE, as_bytes(text));
}

std::optional<std::string> parse_tid_dg_message(Bytes value) {
    if (value.empty() || value.size() > TEXT_MAX_LENGTH || !is_valid_utf8_text(value)) return std::nullopt;
    return std::string(as_text(value));
}

bool encode_tid_dg_level_foldback(PacketBuffer& buffer, Bytes levels) {
    if (levels.size() > SLOT_COUNT_MAX) return false;
    if (levels.empty()) {
        const std::uint8_t zero = 0;
        return encode_tlv(buffer, TID_DG_LEVEL_FOLDBACK, Bytes{&zero, 1});
    }
    return encode_tlv(buffer, TID_DG_LEVEL_FOLDBACK, levels);
}

std::optional<Bytes> parse_tid_dg_level_foldback(Bytes value) {
    if (value.empty() || value.size() > SLOT_COUNT_MAX) return std::nullopt;
    return value;
}

}  // namespace signet

/*
 * Defines the numeric TIDs, the attributes recorded for each, and two ways to classify a TID taken
 * from a packet. tid_metadata answers for the catalogued TIDs, while is_manufacturer_tid tests the
 * number alone. The two do not overlap: no catalogued TID lies in the manufacturer range. Adding a
 * TID takes a constant here, a row in the table and a higher TID_COUNT, all together.
 */
#pragma once
// The catalogue of Sig-Net TLV type identifiers (TIDs). Constant data; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace signet {

// The high byte groups related TIDs, for example 0x05 for the nw_ names and 0x09 for the ep_
// names. The constants are listed in ascending order, the same order the table needs.
inline constexpr std::uint16_t TID_POLL = 0x0001;
inline constexpr std::uint16_t TID_POLL_REPLY = 0x0002;
inline constexpr std::uint16_t TID_SET_REPLY = 0x0003;
inline constexpr std::uint16_t TID_LEVEL = 0x0101;
inline constexpr std::uint16_t TID_PRIORITY = 0x0102;
inline constexpr std::uint16_t TID_PREVIEW = 0x0103;
inline constexpr std::uint16_t TID_SYNC = 0x0201;
inline constexpr std::uint16_t TID_TIMECODE = 0x0202;
inline constexpr std::uint16_t TID_UNIVERSE = 0x0203;
inline constexpr std::uint16_t TID_OSC = 0x0204;
inline constexpr std::uint16_t TID_RDM_COMMAND = 0x0301;
inline constexpr std::uint16_t TID_RDM_RESPONSE = 0x0302;
inline constexpr std::uint16_t TID_RDM_TOD_CONTROL = 0x0303;
inline constexpr std::uint16_t TID_RDM_TOD_DATA = 0x0304;
inline constexpr std::uint16_t TID_RDM_EP_CONFIG = 0x0305;
inline constexpr std::uint16_t TID_RDM_FLOW_CONTROL = 0x0306;
inline constexpr std::uint16_t TID_RT_OFFBOARD = 0x0401;
inline constexpr std::uint16_t TID_NW_MAC_ADDRESS = 0x0501;
inline constexpr std::uint16_t TID_NW_IPV4_MODE = 0x0502;
inline constexpr std::uint16_t TID_NW_IPV4_ADDRESS = 0x0503;
inline constexpr std::uint16_t TID_NW_IPV4_NETMASK = 0x0504;
inline constexpr std::uint16_t TID_NW_IPV4_GATEWAY = 0x0505;
inline constexpr std::uint16_t TID_NW_IPV4_CURRENT = 0x0506;
// The IPv6 entries share the high byte 0x05 with the IPv4 ones but start again at 0x81.
inline constexpr std::uint16_t TID_NW_IPV6_MODE = 0x0581;
inline constexpr std::uint16_t TID_NW_IPV6_ADDRESS = 0x0582;
inline constexpr std::uint16_t TID_NW_IPV6_PREFIX = 0x0583;
inline constexpr std::uint16_t TID_NW_IPV6_GATEWAY = 0x0584;
inline constexpr std::uint16_t TID_NW_IPV6_CURRENT = 0x0585;
inline constexpr std::uint16_t TID_RT_SUPPORTED_TIDS = 0x0601;
inline constexpr std::uint16_t TID_RT_ENDPOINT_COUNT = 0x0602;
inline constexpr std::uint16_t TID_RT_PROTOCOL_VERSION = 0x0603;
inline constexpr std::uint16_t TID_RT_FIRMWARE_VERSION = 0x0604;
inline constexpr std::uint16_t TID_RT_DEVICE_LABEL = 0x0605;
inline constexpr std::uint16_t TID_RT_MULT_OVERRIDE = 0x0606;
inline constexpr std::uint16_t TID_RT_IDENTIFY = 0x0607;
inline constexpr std::uint16_t TID_RT_STATUS = 0x0608;
inline constexpr std::uint16_t TID_RT_ROLE_CAPABILITY = 0x0609;
inline constexpr std::uint16_t TID_RT_REBOOT = 0x060A;
inline constexpr std::uint16_t TID_RT_MODEL_NAME = 0x060B;
// The numbering skips 0x060C, so a lookup of that value finds nothing.
inline constexpr std::uint16_t TID_RT_OTW_CAPABILITY = 0x060D;
inline constexpr std::uint16_t TID_EP_UNIVERSE = 0x0901;
inline constexpr std::uint16_t TID_EP_LABEL = 0x0902;
inline constexpr std::uint16_t TID_EP_MULT_OVERRIDE = 0x0903;
inline constexpr std::uint16_t TID_EP_CAPABILITY = 0x0904;
inline constexpr std::uint16_t TID_EP_DIRECTION = 0x0905;
inline constexpr std::uint16_t TID_EP_INPUT_PRIORITY = 0x0906;
inline constexpr std::uint16_t TID_EP_STATUS = 0x0907;
inline constexpr std::uint16_t TID_EP_FAILOVER = 0x0908;
inline constexpr std::uint16_t TID_EP_DMX_TIMING = 0x0909;
inline constexpr std::uint16_t TID_EP_REFRESH_CAPABILITY = 0x090A;
inline constexpr std::uint16_t TID_EP_PROTOCOL = 0x090B;
inline constexpr std::uint16_t TID_EP_IDENTIFY = 0x090C;
inline constexpr std::uint16_t TID_DG_SECURITY_EVENT = 0xFF01;
inline constexpr std::uint16_t TID_DG_MESSAGE = 0xFF02;
inline constexpr std::uint16_t TID_DG_LEVEL_FOLDBACK = 0xFF03;

// Manufacturer-specific TIDs (their meaning depends on the packet's manufacturer code) lie in
// 0x8000..0xFF00; 0xFF01 and above are standard again.
inline constexpr std::uint16_t TID_MANUFACTURER_FIRST = 0x8000;
inline constexpr std::uint16_t TID_MANUFACTURER_LAST = 0xFF00;

enum class TidScope : std::uint8_t {
    Root = 0,      // describes the root device: packets about endpoint 0
    Endpoint = 1,  // packets about an endpoint 1..65280
    Any = 2,       // either, or tied to no endpoint
};

// One table row. The name views a string literal, so copies of a row stay valid for the life of
// the program.
struct TidMetadata {
    std::uint16_t tid = 0;
    TidScope scope = TidScope::Any;
    bool queryable = false;      // a manager may GET it (a TLV of length 0); a node may report it
    bool configuration = false;  // part of a node's stored configuration
    std::string_view name;       // "poll", "rt_device_label", ...
};

// Fixes the array size for other source files, so it has to change together with the rows.
inline constexpr std::size_t TID_COUNT = 55;
// Ascending by TID.
extern const std::array<TidMetadata, TID_COUNT> TID_METADATA;

// Empty for a TID that is not in the catalogue, which includes every manufacturer-specific one;
// callers must check before use.
std::optional<TidMetadata> tid_metadata(std::uint16_t tid);

// Both bounds belong to the range: 0x8000 and 0xFF00 give true, 0x7FFF and 0xFF01 give false.
inline constexpr bool is_manufacturer_tid(std::uint16_t tid) {
    return tid >= TID_MANUFACTURER_FIRST && tid <= TID_MANUFACTURER_LAST;
}

}  // namespace signet

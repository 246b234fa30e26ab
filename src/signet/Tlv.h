#pragma once
// TLV framing and the values of the discovery, transaction, stream, RDM and lifecycle TLVs.
//
// Encoders append type, length and value to a PacketBuffer and return true; when the value breaks a rule
// they append nothing and return false. Parsers take the value of one TLV and return an empty optional
// when a rule fails. Stateless; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/IPv4.h"
#include "signet/PacketBuffer.h"
#include "signet/Tid.h"
#include "signet/Types.h"

namespace signet {

using RdmUidBytes = std::array<std::uint8_t, 6>;

enum class QueryLevel : std::uint8_t {
    Heartbeat = 0,
    Config = 1,
    Full = 2,
    Extended = 3,
};
inline constexpr std::uint8_t QUERY_LEVEL_MAX = 3;

struct PollRequestInfo {
    Tuid manager_tuid{};
    std::uint32_t soem = 0;  // manufacturer code << 16 | product variant
    Tuid tuid_low{};         // inclusive range of node TUIDs addressed
    Tuid tuid_high{};
    std::uint16_t endpoint = 0;  // 0xFFFF: every endpoint
    QueryLevel query_level = QueryLevel::Heartbeat;
    friend bool operator==(const PollRequestInfo&, const PollRequestInfo&) = default;
};

struct PollReplyInfo {
    Tuid tuid{};
    std::uint32_t soem = 0;
    std::uint16_t change_count = 0;
    friend bool operator==(const PollReplyInfo&, const PollReplyInfo&) = default;
};

struct SetReplyInfo {
    std::uint8_t status = 0;  // written as 0; reserved flags on receive, not checked
    std::uint16_t change_count = 0;
    friend bool operator==(const SetReplyInfo&, const SetReplyInfo&) = default;
};

struct TimecodeInfo {
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;
    std::uint8_t rate = 0;  // rate code 0..10, see TIMECODE_FRAME_LIMITS
    friend bool operator==(const TimecodeInfo&, const TimecodeInfo&) = default;
};
// Frames per second by rate code; a frame number must be below it.
inline constexpr std::array<std::uint8_t, 11> TIMECODE_FRAME_LIMITS = {24, 25, 30, 30, 48, 50, 60, 60, 100, 120, 120};

struct UniverseAnnouncementInfo {
    std::uint16_t universe = 0;  // 1..63999
    std::uint8_t state = 0;      // UNIVERSE_STATE_ANNOUNCE or UNIVERSE_STATE_WITHDRAW
    IPv4 multicast_override;     // 0: the universe's standard group; else a group in 224.0.0.0/4
    std::uint16_t endpoint = 0;  // 1..65280
    friend bool operator==(const UniverseAnnouncementInfo&, const UniverseAnnouncementInfo&) = default;
};
inline constexpr std::uint8_t UNIVERSE_STATE_ANNOUNCE = 1;
inline constexpr std::uint8_t UNIVERSE_STATE_WITHDRAW = 2;

struct RdmTodDataInfo {
    std::uint8_t block_index = 0;  // 1-based
    std::uint8_t block_count = 0;
    std::vector<RdmUidBytes> uids;
    friend bool operator==(const RdmTodDataInfo&, const RdmTodDataInfo&) = default;
};
// One TOD block must fit the 1200-byte payload every peer accepts: 2 + 6 * 199 = 1196 value bytes.
inline constexpr std::size_t RDM_TOD_DATA_MAX_ENCODED_UIDS = 199;
// What we accept from others: the largest value a 1400-byte datagram can carry (225 UIDs).
inline constexpr std::size_t RDM_TOD_DATA_MAX_PARSED_LENGTH = 1356;

struct RdmFlowControlInfo {
    std::uint8_t fifo_capacity = 0;
    std::uint8_t fifo_available = 0;  // never above the capacity
    friend bool operator==(const RdmFlowControlInfo&, const RdmFlowControlInfo&) = default;
};

// The value of rt_offboard that makes a node forget its keys.
inline constexpr std::string_view OFFBOARD_MAGIC = "WIPE";

// rt_reboot: one byte of kind, then the magic word.
enum class RebootKind : std::uint8_t {
    WarmReboot = 0xFE,
    HardwareReset = 0xFF,
};
inline constexpr std::string_view REBOOT_MAGIC = "BOOT";

inline constexpr std::size_t SLOT_COUNT_MAX = 512;

// Framing.
// Appends type, length and value unchecked; refuses only a value of 65536 bytes or more.
bool encode_tlv(PacketBuffer& buffer, std::uint16_t type, Bytes value);
// A get request: the TID with length 0.
bool encode_tid_get_request(PacketBuffer& buffer, std::uint16_t tid);

// Discovery and transactions.
bool encode_tid_poll(PacketBuffer& buffer, const Tuid& managerTuid, std::uint16_t manufacturerCode,
                     std::uint16_t productVariant, const Tuid& tuidLow, const Tuid& tuidHigh, std::uint16_t endpoint,
                     QueryLevel queryLevel);
std::optional<PollRequestInfo> parse_tid_poll(Bytes value);
bool encode_tid_poll_reply(PacketBuffer& buffer, const Tuid& tuid, std::uint16_t manufacturerCode,
                           std::uint16_t productVariant, std::uint16_t changeCount);
std::optional<PollReplyInfo> parse_tid_poll_reply(Bytes value);
bool encode_tid_set_reply(PacketBuffer& buffer, std::uint8_t status, std::uint16_t changeCount);
std::optional<SetReplyInfo> parse_tid_set_reply(Bytes value);

// Streams. Preview values are read with parse_tid_level.
bool encode_tid_level(PacketBuffer& buffer, Bytes levels);
std::optional<Bytes> parse_tid_level(Bytes value);
bool encode_tid_sync(PacketBuffer& buffer);
bool parse_tid_sync(Bytes value);
bool encode_tid_timecode(PacketBuffer& buffer, const TimecodeInfo& timecode);
std::optional<TimecodeInfo> parse_tid_timecode(Bytes value);
bool encode_tid_universe(PacketBuffer& buffer, const UniverseAnnouncementInfo& info);
std::optional<UniverseAnnouncementInfo> parse_tid_universe(Bytes value);
bool encode_tid_osc(PacketBuffer& buffer, Bytes message);
std::optional<Bytes> parse_tid_osc(Bytes value);

// RDM transport.
bool encode_tid_rdm_tod_control(PacketBuffer& buffer, std::uint8_t control);
std::optional<std::uint8_t> parse_tid_rdm_tod_control(Bytes value);
bool encode_tid_rdm_tod_data(PacketBuffer& buffer, std::uint8_t blockIndex, std::uint8_t blockCount,
                             std::span<const RdmUidBytes> uids);
std::optional<RdmTodDataInfo> parse_tid_rdm_tod_data(Bytes value);
bool encode_tid_rdm_ep_config(PacketBuffer& buffer, std::uint8_t config);
std::optional<std::uint8_t> parse_tid_rdm_ep_config(Bytes value);
bool encode_tid_rdm_flow_control(PacketBuffer& buffer, std::uint8_t capacity, std::uint8_t available);
std::optional<RdmFlowControlInfo> parse_tid_rdm_flow_control(Bytes value);

// Lifecycle commands.
bool encode_tid_rt_offboard(PacketBuffer& buffer);
// True only for exactly the four bytes of OFFBOARD_MAGIC.
bool is_offboard_command(Bytes value);
bool encode_tid_rt_reboot(PacketBuffer& buffer, RebootKind kind);
std::optional<RebootKind> parse_tid_rt_reboot(Bytes value);

// Validation helpers.
bool is_valid_timecode(const TimecodeInfo& timecode);
bool is_valid_osc_message(Bytes message);
// Well-formed UTF-8 without zero bytes; the empty text is valid.
bool is_valid_utf8_text(Bytes text);

}  // namespace signet

#include "signet/Tlv.h"

#include <algorithm>

#include "signet/Utf8.h"

namespace signet {
namespace {

constexpr std::size_t TLV_VALUE_MAX = 0xFFFF;
constexpr std::size_t POLL_LENGTH = 25;
constexpr std::size_t POLL_REPLY_LENGTH = 12;
constexpr std::size_t SET_REPLY_LENGTH = 3;
constexpr std::size_t TIMECODE_LENGTH = 5;
constexpr std::size_t UNIVERSE_LENGTH = 9;
constexpr std::size_t OSC_MIN_LENGTH = 2;
constexpr std::size_t OSC_MAX_LENGTH = 255;
constexpr std::size_t RDM_UID_LENGTH = 6;
constexpr std::uint8_t RDM_EP_CONFIG_MAX = 3;
constexpr std::uint8_t RDM_TOD_CONTROL_MAX = 1;
constexpr std::uint16_t ENDPOINT_MIN = 1;
constexpr std::uint16_t ENDPOINT_MAX = 0xFF00;  // 65280

void put_header(PacketBuffer& buffer, std::uint16_t type, std::size_t length) {
    buffer.writeUInt16(type);
    buffer.writeUInt16(static_cast<std::uint16_t>(length));
}

Tuid tuid_at(const std::uint8_t* p) {
    Tuid tuid;
    std::copy_n(p, tuid.size(), tuid.begin());
    return tuid;
}

bool is_multicast_or_zero(IPv4 address) { return address.value == 0 || (address.value >> 28) == 0xE; }

// OSC string rule: a NUL at or after `offset`, then NUL padding up to the next multiple of 4 (counted
// from the message start). On success `next` is the padded end.
bool osc_string(Bytes m, std::size_t offset, std::size_t& next) {
    const auto nul = std::find(m.begin() + static_cast<std::ptrdiff_t>(offset), m.end(), 0);
    if (nul == m.end()) return false;
    const auto z = static_cast<std::size_t>(nul - m.begin());
    const std::size_t padded = (z / 4) * 4 + 4;
    if (padded > m.size()) return false;
    for (std::size_t k = z + 1; k < padded; ++k) {
        if (m[k] != 0) return false;
    }
    next = padded;
    return true;
}

}  // namespace

bool encode_tlv(PacketBuffer& buffer, std::uint16_t type, Bytes value) {
    if (value.size() > TLV_VALUE_MAX) return false;
    put_header(buffer, type, value.size());
    return buffer.writeBytes(value);
}

bool encode_tid_get_request(PacketBuffer& buffer, std::uint16_t tid) {
    put_header(buffer, tid, 0);
    return true;
}

bool encode_tid_poll(PacketBuffer& buffer, const Tuid& managerTuid, std::uint16_t manufacturerCode,
                     std::uint16_t productVariant, const Tuid& tuidLow, const Tuid& tuidHigh, std::uint16_t endpoint,
                     QueryLevel queryLevel) {
    if (static_cast<std::uint8_t>(queryLevel) > QUERY_LEVEL_MAX) return false;
    put_header(buffer, TID_POLL, POLL_LENGTH);
    buffer.writeBytes(managerTuid);
    buffer.writeUInt16(manufacturerCode);
    buffer.writeUInt16(productVariant);
    buffer.writeBytes(tuidLow);
    buffer.writeBytes(tuidHigh);
    buffer.writeUInt16(endpoint);
    return buffer.writeUInt8(static_cast<std::uint8_t>(queryLevel));
}

std::optional<PollRequestInfo> parse_tid_poll(Bytes value) {
    if (value.size() != POLL_LENGTH || value[24] > QUERY_LEVEL_MAX) return std::nullopt;
    const std::uint8_t* p = value.data();
    return PollRequestInfo{tuid_at(p), read_u32(p + 6), tuid_at(p + 10), tuid_at(p + 16), read_u16(p + 22),
                           static_cast<QueryLevel>(p[24])};
}

bool encode_tid_poll_reply(PacketBuffer& buffer, const Tuid& tuid, std::uint16_t manufacturerCode,
                           std::uint16_t productVariant, std::uint16_t changeCount) {
    put_header(buffer, TID_POLL_REPLY, POLL_REPLY_LENGTH);
    buffer.writeBytes(tuid);
    buffer.writeUInt16(manufacturerCode);
    buffer.writeUInt16(productVariant);
    return buffer.writeUInt16(changeCount);
}

std::optional<PollReplyInfo> parse_tid_poll_reply(Bytes value) {
    if (value.size() != POLL_REPLY_LENGTH) return std::nullopt;
    return PollReplyInfo{tuid_at(value.data()), read_u32(value.data() + 6), read_u16(value.data() + 10)};
}

bool encode_tid_set_reply(PacketBuffer& buffer, std::uint8_t status, std::uint16_t changeCount) {
    if (status != 0) return false;
    put_header(buffer, TID_SET_REPLY, SET_REPLY_LENGTH);
    buffer.writeUInt8(status);
    return buffer.writeUInt16(changeCount);
}

std::optional<SetReplyInfo> parse_tid_set_reply(Bytes value) {
    // The first byte holds reserved flags: peers may set them, and they say nothing we act on.
    if (value.size() != SET_REPLY_LENGTH) return std::nullopt;
    return SetReplyInfo{value[0], read_u16(value.data() + 1)};
}

bool encode_tid_level(PacketBuffer& buffer, Bytes levels) {
    if (levels.empty() || levels.size() > SLOT_COUNT_MAX) return false;
    return encode_tlv(buffer, TID_LEVEL, levels);
}

std::optional<Bytes> parse_tid_level(Bytes value) {
    if (value.empty() || value.size() > SLOT_COUNT_MAX) return std::nullopt;
    return value;
}

bool encode_tid_sync(PacketBuffer& buffer) {
    put_header(buffer, TID_SYNC, 0);
    return true;
}

bool parse_tid_sync(Bytes value) { return value.empty(); }

bool is_valid_timecode(const TimecodeInfo& t) {
    return t.hours <= 23 && t.minutes <= 59 && t.seconds <= 59 && t.rate < TIMECODE_FRAME_LIMITS.size() &&
           t.frames < TIMECODE_FRAME_LIMITS[t.rate];
}

bool encode_tid_timecode(PacketBuffer& buffer, const TimecodeInfo& t) {
    if (!is_valid_timecode(t)) return false;
    put_header(buffer, TID_TIMECODE, TIMECODE_LENGTH);
    buffer.writeUInt8(t.hours);
    buffer.writeUInt8(t.minutes);
    buffer.writeUInt8(t.seconds);
    buffer.writeUInt8(t.frames);
    return buffer.writeUInt8(t.rate);
}

std::optional<TimecodeInfo> parse_tid_timecode(Bytes value) {
    if (value.size() != TIMECODE_LENGTH) return std::nullopt;
    const TimecodeInfo t{value[0], value[1], value[2], value[3], value[4]};
    if (!is_valid_timecode(t)) return std::nullopt;
    return t;
}

namespace {
bool is_valid_universe_announcement(const UniverseAnnouncementInfo& info) {
    return info.universe >= 1 && info.universe <= 63999 &&
           (info.state == UNIVERSE_STATE_ANNOUNCE || info.state == UNIVERSE_STATE_WITHDRAW) &&
           is_multicast_or_zero(info.multicast_override) && info.endpoint >= ENDPOINT_MIN &&
           info.endpoint <= ENDPOINT_MAX;
}
}  // namespace

bool encode_tid_universe(PacketBuffer& buffer, const UniverseAnnouncementInfo& info) {
    if (!is_valid_universe_announcement(info)) return false;
    put_header(buffer, TID_UNIVERSE, UNIVERSE_LENGTH);
    buffer.writeUInt16(info.universe);
    buffer.writeUInt8(info.state);
    buffer.writeUInt32(info.multicast_override.value);
    return buffer.writeUInt16(info.endpoint);
}

std::optional<UniverseAnnouncementInfo> parse_tid_universe(Bytes value) {
    if (value.size() != UNIVERSE_LENGTH) return std::nullopt;
    const UniverseAnnouncementInfo info{read_u16(value.data()), value[2], IPv4{read_u32(value.data() + 3)},
                                        read_u16(value.data() + 7)};
    if (!is_valid_universe_announcement(info)) return std::nullopt;
    return info;
}

bool is_valid_osc_message(Bytes m) {
    if (m.size() < OSC_MIN_LENGTH || m.size() > OSC_MAX_LENGTH || m[0] != '/') return false;
    std::size_t offset = 0;
    if (!osc_string(m, 1, offset)) return false;  // address pattern
    if (offset >= m.size() || m[offset] != ',') return false;
    const std::size_t tagsStart = offset + 1;
    std::size_t args = 0;
    if (!osc_string(m, offset, args)) return false;
    const auto tagsEnd = static_cast<std::size_t>(std::find(m.begin() + static_cast<std::ptrdiff_t>(tagsStart), m.end(), 0) - m.begin());
    if (tagsEnd == tagsStart) return args == m.size();

    offset = args;
    int depth = 0;
    for (std::size_t t = tagsStart; t < tagsEnd; ++t) {
        switch (m[t]) {
            case 'i': case 'f': case 'c': case 'm': case 'r':
                if (m.size() - offset < 4) return false;
                offset += 4;
                break;
            case 'd': case 'h': case 't':
                if (m.size() - offset < 8) return false;
                offset += 8;
                break;
            case 's': case 'S':
                if (offset >= m.size() || !osc_string(m, offset, offset)) return false;
                break;
            case 'b': {
                if (m.size() - offset < 4) return false;
                const std::uint64_t size = read_u32(m.data() + offset);
                const std::uint64_t padded = (size + 3) / 4 * 4;
                if (m.size() - offset - 4 < padded) return false;
                for (std::uint64_t k = size; k < padded; ++k) {
                    if (m[offset + 4 + k] != 0) return false;
                }
                offset += 4 + static_cast<std::size_t>(padded);
                break;
            }
            case 'T': case 'F': case 'N': case 'I':
                break;
            case '[':
                ++depth;
                break;
            case ']':
                if (depth == 0) return false;
                --depth;
                break;
            default:
                return false;
        }
    }
    return depth == 0 && offset == m.size();
}

bool encode_tid_osc(PacketBuffer& buffer, Bytes message) {
    if (!is_valid_osc_message(message)) return false;
    return encode_tlv(buffer, TID_OSC, message);
}

std::optional<Bytes> parse_tid_osc(Bytes value) {
    if (!is_valid_osc_message(value)) return std::nullopt;
    return value;
}

bool encode_tid_rdm_tod_control(PacketBuffer& buffer, std::uint8_t control) {
    if (control > RDM_TOD_CONTROL_MAX) return false;
    put_header(buffer, TID_RDM_TOD_CONTROL, 1);
    return buffer.writeUInt8(control);
}

std::optional<std::uint8_t> parse_tid_rdm_tod_control(Bytes value) {
    if (value.size() != 1 || value[0] > RDM_TOD_CONTROL_MAX) return std::nullopt;
    return value[0];
}

bool encode_tid_rdm_tod_data(PacketBuffer& buffer, std::uint8_t blockIndex, std::uint8_t blockCount,
                             std::span<const RdmUidBytes> uids) {
    if (blockIndex < 1 || blockIndex > blockCount || uids.size() > RDM_TOD_DATA_MAX_ENCODED_UIDS) return false;
    put_header(buffer, TID_RDM_TOD_DATA, 2 + RDM_UID_LENGTH * uids.size());
    buffer.writeUInt8(blockIndex);
    buffer.writeUInt8(blockCount);
    for (const RdmUidBytes& uid : uids) buffer.writeBytes(uid);
    return true;
}

std::optional<RdmTodDataInfo> parse_tid_rdm_tod_data(Bytes value) {
    if (value.size() < 2 || value.size() > RDM_TOD_DATA_MAX_PARSED_LENGTH || value.size() % RDM_UID_LENGTH != 2) {
        return std::nullopt;
    }
    if (value[0] < 1 || value[1] < value[0]) return std::nullopt;
    RdmTodDataInfo info{value[0], value[1], {}};
    info.uids.resize((value.size() - 2) / RDM_UID_LENGTH);
    for (std::size_t i = 0; i < info.uids.size(); ++i) {
        std::copy_n(value.data() + 2 + RDM_UID_LENGTH * i, RDM_UID_LENGTH, info.uids[i].begin());
    }
    return info;
}

bool encode_tid_rdm_ep_config(PacketBuffer& buffer, std::uint8_t config) {
    if (config > RDM_EP_CONFIG_MAX) return false;
    put_header(buffer, TID_RDM_EP_CONFIG, 1);
    return buffer.writeUInt8(config);
}

std::optional<std::uint8_t> parse_tid_rdm_ep_config(Bytes value) {
    if (value.size() != 1 || value[0] > RDM_EP_CONFIG_MAX) return std::nullopt;
    return value[0];
}

bool encode_tid_rdm_flow_control(PacketBuffer& buffer, std::uint8_t capacity, std::uint8_t available) {
    if (available > capacity) return false;
    put_header(buffer, TID_RDM_FLOW_CONTROL, 2);
    buffer.writeUInt8(capacity);
    return buffer.writeUInt8(available);
}

std::optional<RdmFlowControlInfo> parse_tid_rdm_flow_control(Bytes value) {
    if (value.size() != 2 || value[1] > value[0]) return std::nullopt;
    return RdmFlowControlInfo{value[0], value[1]};
}

bool encode_tid_rt_offboard(PacketBuffer& buffer) { return encode_tlv(buffer, TID_RT_OFFBOARD, as_bytes(OFFBOARD_MAGIC)); }

bool is_offboard_command(Bytes value) {
    return value.size() == OFFBOARD_MAGIC.size() && std::equal(value.begin(), value.end(), OFFBOARD_MAGIC.begin());
}

bool encode_tid_rt_reboot(PacketBuffer& buffer, RebootKind kind) {
    if (kind != RebootKind::WarmReboot && kind != RebootKind::HardwareReset) return false;
    put_header(buffer, TID_RT_REBOOT, 1 + REBOOT_MAGIC.size());
    buffer.writeUInt8(static_cast<std::uint8_t>(kind));
    return buffer.writeBytes(as_bytes(REBOOT_MAGIC));
}

std::optional<RebootKind> parse_tid_rt_reboot(Bytes value) {
    if (value.size() != 1 + REBOOT_MAGIC.size()) return std::nullopt;
    if (value[0] != static_cast<std::uint8_t>(RebootKind::WarmReboot) &&
        value[0] != static_cast<std::uint8_t>(RebootKind::HardwareReset)) {
        return std::nullopt;
    }
    if (!std::equal(value.begin() + 1, value.end(), REBOOT_MAGIC.begin())) return std::nullopt;
    return static_cast<RebootKind>(value[0]);
}

bool is_valid_utf8_text(Bytes text) {
    return decode_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), nullptr);
}

}  // namespace signet

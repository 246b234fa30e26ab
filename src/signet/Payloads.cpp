#include "signet/Payloads.h"

#include <algorithm>

#include "signet/Tid.h"
#include "signet/Uri.h"

namespace signet {
namespace {

bool append_lifecycle_tlvs(PacketBuffer& buffer, const Tuid& tuid, std::uint16_t manufacturerCode,
                           std::uint16_t productVariant, std::uint8_t protocolVersion, std::uint32_t roleCapability,
                           std::uint16_t endpointCount, std::uint8_t multicastOverride,
                           const std::optional<OtwCapabilityInfo>& otw, std::uint16_t changeCount) {
    buffer.reset();
    return encode_tid_poll_reply(buffer, tuid, manufacturerCode, productVariant, changeCount) &&
           encode_tid_rt_protocol_version(buffer, protocolVersion) &&
           encode_tid_rt_role_capability(buffer, roleCapability) &&
           encode_tid_rt_endpoint_count(buffer, endpointCount) &&
           encode_tid_rt_mult_override(buffer, multicastOverride) &&
           (!otw || encode_tid_rt_otw_capability(buffer, *otw));
}

// The shared identity checks of beacons and node-lost messages: a canonical TUID segment, endpoint 0,
// and a poll_reply naming the same TUID.
std::optional<ParsedUri> lifecycle_uri(const ParsedPacket& packet, UriClass expected) {
    auto uri = parse_uri(packet.uri);
    if (!uri || uri->uri_class != expected || !uri->canonical || !uri->endpoint_address ||
        uri->endpoint_address->endpoint != 0) {
        return std::nullopt;
    }
    return uri;
}

bool has_types(const ParsedPacket& packet, std::initializer_list<std::uint16_t> required, std::uint16_t optionalLast) {
    const std::size_t n = packet.tlvs.size();
    if (n != required.size() && n != required.size() + 1) return false;
    std::size_t i = 0;
    for (std::uint16_t type : required) {
        if (packet.tlvs[i++].type != type) return false;
    }
    return n == required.size() || packet.tlvs[i].type == optionalLast;
}

bool role_capability_ok(Bytes v) {
    return v.size() == 4 && v[0] == 0 && v[1] == 0 && v[2] == 0 && (v[3] & 0x30) == 0;
}
bool endpoint_count_ok(Bytes v) { return v.size() == 2 && read_u16(v.data()) <= ENDPOINT_COUNT_MAX; }
bool otw_ok(Bytes v) { return v.size() == 3 && v[2] < 32; }

}  // namespace

bool build_poll_payload(PacketBuffer& buffer, const Tuid& managerTuid, std::uint16_t manufacturerCode,
                        std::uint16_t productVariant, const Tuid& tuidLow, const Tuid& tuidHigh,
                        std::uint16_t endpoint, QueryLevel queryLevel) {
    buffer.reset();
    return encode_tid_poll(buffer, managerTuid, manufacturerCode, productVariant, tuidLow, tuidHigh, endpoint,
                           queryLevel);
}

bool build_dmx_level_payload(PacketBuffer& buffer, Bytes levels) {
    buffer.reset();
    return encode_tid_level(buffer, levels);
}

bool build_startup_announce_payload(PacketBuffer& buffer, const Tuid& tuid, std::uint16_t manufacturerCode,
                                    std::uint16_t productVariant, std::uint32_t /*unusedVersion*/,
                                    std::string_view /*unusedText*/, std::uint8_t protocolVersion,
                                    std::uint32_t roleCapability, std::uint16_t endpointCount,
                                    std::uint8_t multicastOverride, const std::optional<OtwCapabilityInfo>& otw,
                                    std::uint16_t changeCount) {
    return append_lifecycle_tlvs(buffer, tuid, manufacturerCode, productVariant, protocolVersion, roleCapability,
                                 endpointCount, multicastOverride, otw, changeCount);
}

bool build_lost_mode_payload(PacketBuffer& buffer, const Tuid& tuid, std::uint16_t manufacturerCode,
                             std::uint16_t productVariant, std::uint8_t protocolVersion, std::uint32_t roleCapability,
                             std::uint16_t endpointCount, std::uint8_t multicastOverride,
                             const std::optional<OtwCapabilityInfo>& otw, std::uint16_t changeCount) {
    return append_lifecycle_tlvs(buffer, tuid, manufacturerCode, productVariant, protocolVersion, roleCapability,
                                 endpointCount, multicastOverride, otw, changeCount);
}

std::optional<PollRequestInfo> parse_poll_request_packet(const ParsedPacket& packet) {
    if (packet.tlvs.size() != 1 || packet.tlvs[0].type != TID_POLL) return std::nullopt;
    if (!uses_standard_manufacturer_code(packet)) return std::nullopt;
    if (sender_endpoint(packet.security.senderId) != 0) return std::nullopt;
    auto poll = parse_tid_poll(packet.tlvs[0].value);
    if (!poll || poll->manager_tuid != sender_tuid(packet.security.senderId)) return std::nullopt;
    return poll;
}

bool uses_standard_manufacturer_code(const ParsedPacket& packet) {
    for (const ParsedTlv& tlv : packet.tlvs) {
        if (tlv.type >= TID_MANUFACTURER_FIRST && !tid_metadata(tlv.type)) continue;
        return packet.security.manufacturerCode == 0;
    }
    return true;
}

bool is_valid_offboarded_beacon_packet(const ParsedPacket& packet) {
    const auto uri = lifecycle_uri(packet, UriClass::NodeBeacon);
    if (!uri || uri->scope != URI_SCOPE_DEFAULT) return false;
    const Tuid& tuid = uri->endpoint_address->tuid;

    const SecurityOptions& s = packet.security;
    if (s.mode != SecurityMode::Offboarded || s.manufacturerCode != 0 || s.sessionId != 0 || s.sequence != 0 ||
        s.hmacLength != 0 || s.senderId != make_sender_id(tuid, 0)) {
        return false;
    }
    if (!has_types(packet, {TID_POLL_REPLY, TID_RT_DEVICE_LABEL, TID_RT_ROLE_CAPABILITY, TID_RT_ENDPOINT_COUNT},
                   TID_RT_OTW_CAPABILITY)) {
        return false;
    }
    const auto reply = parse_tid_poll_reply(packet.tlvs[0].value);
    if (!reply || reply->tuid != tuid || reply->change_count != 0) return false;
    if (!parse_tid_text(packet.tlvs[1].value)) return false;
    if (!role_capability_ok(packet.tlvs[2].value) || !endpoint_count_ok(packet.tlvs[3].value)) return false;
    return packet.tlvs.size() == 4 || otw_ok(packet.tlvs[4].value);
}

bool is_valid_node_lost_packet(const ParsedPacket& packet) {
    const auto uri = lifecycle_uri(packet, UriClass::NodeLost);
    if (!uri) return false;
    if (!has_types(packet,
                   {TID_POLL_REPLY, TID_RT_PROTOCOL_VERSION, TID_RT_ROLE_CAPABILITY, TID_RT_ENDPOINT_COUNT,
                    TID_RT_MULT_OVERRIDE},
                   TID_RT_OTW_CAPABILITY)) {
        return false;
    }
    const auto reply = parse_tid_poll_reply(packet.tlvs[0].value);
    if (!reply || reply->tuid != uri->endpoint_address->tuid) return false;
    if (packet.tlvs[1].value.size() != 1) return false;
    if (!role_capability_ok(packet.tlvs[2].value) || !endpoint_count_ok(packet.tlvs[3].value)) return false;
    const Bytes mult = packet.tlvs[4].value;
    if (mult.size() != 1 || mult[0] > 1) return false;
    return packet.tlvs.size() == 5 || otw_ok(packet.tlvs[5].value);
}

}  // namespace signet

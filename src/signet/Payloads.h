#pragma once
// Whole payloads (polls, level data, node lifecycle messages) and the checks a node and a manager apply
// to whole polls, offboarded-node beacons and node-lost messages. Stateless; any thread.
//
// Payload builders first empty the buffer. On refusal (false) the buffer may hold the TLVs appended
// before the refusal and the caller discards it.
#include <cstdint>
#include <optional>
#include <string_view>

#include "signet/Datagram.h"
#include "signet/DeviceStateTlv.h"
#include "signet/PacketBuffer.h"
#include "signet/Tlv.h"
#include "signet/Types.h"

namespace signet {

// Exactly one poll TLV.
bool build_poll_payload(PacketBuffer& buffer, const Tuid& managerTuid, std::uint16_t manufacturerCode,
                        std::uint16_t productVariant, const Tuid& tuidLow, const Tuid& tuidHigh,
                        std::uint16_t endpoint, QueryLevel queryLevel);
// Exactly one level TLV of 1..512 slots.
bool build_dmx_level_payload(PacketBuffer& buffer, Bytes levels);

// The announce of a node: poll_reply, rt_protocol_version, rt_role_capability, rt_endpoint_count,
// rt_mult_override and, when given, rt_otw_capability. `unusedVersion` and `unusedText` are accepted for
// the callers' convenience and not encoded.
bool build_startup_announce_payload(PacketBuffer& buffer, const Tuid& tuid, std::uint16_t manufacturerCode,
                                    std::uint16_t productVariant, std::uint32_t unusedVersion,
                                    std::string_view unusedText, std::uint8_t protocolVersion,
                                    std::uint32_t roleCapability, std::uint16_t endpointCount,
                                    std::uint8_t multicastOverride, const std::optional<OtwCapabilityInfo>& otw,
                                    std::uint16_t changeCount);
// The payload of a node-lost message: the same TLVs as the announce.
bool build_lost_mode_payload(PacketBuffer& buffer, const Tuid& tuid, std::uint16_t manufacturerCode,
                             std::uint16_t productVariant, std::uint8_t protocolVersion, std::uint32_t roleCapability,
                             std::uint16_t endpointCount, std::uint8_t multicastOverride,
                             const std::optional<OtwCapabilityInfo>& otw, std::uint16_t changeCount);

// The poll carried by a packet: exactly one poll TLV, standard manufacturer code, sender endpoint 0 and
// the poll's manager TUID equal to the sender's TUID.
std::optional<PollRequestInfo> parse_poll_request_packet(const ParsedPacket& packet);
// Manufacturer-specific TLVs (uncatalogued, 0x8000 and above) are skipped; the first other TLV decides:
// true when the packet's manufacturer code is 0. True when every TLV was skipped.
bool uses_standard_manufacturer_code(const ParsedPacket& packet);
// The unsigned beacon of a node that holds no keys.
bool is_valid_offboarded_beacon_packet(const ParsedPacket& packet);
// A node-lost message; its security fields are not examined here.
bool is_valid_node_lost_packet(const ParsedPacket& packet);

}  // namespace signet

/*
 * Writes the Art-Net and sACN packets byte by byte at fixed offsets in the caller's buffer, and
 * has the signet builders assemble the Sig-Net ones into a datagram of their own. Nothing is kept
 * between calls, so the caller supplies the sequence number and does the sending. The Sig-Net
 * levels and announcement of a universe share one console TUID and differ in the sender endpoint.
 * An empty vector means there is nothing to send.
 */
#include "demo/DemoDmxPackets.h"

#include <cstring>

#include "signet/PacketBuffer.h"
#include "signet/PacketBuilder.h"
#include "signet/Payloads.h"
#include "signet/Tlv.h"
#include "signet/Uri.h"

namespace ks::demo {

namespace {

// The demo console of a Sig-Net universe: TUID 7FF0:0000hhll.
signet::Tuid venueSignetConsole(uint16_t universe) {
    // Derived from the universe alone, so both Sig-Net packets name the same sender: universe 258
    // (0x0102) ends the TUID in 01 02.
    return signet::Tuid{0x7F, 0xF0, 0x00, 0x00, uint8_t(universe >> 8), uint8_t(universe)};
}

void put16(uint8_t* at, uint16_t value) {
    at[0] = uint8_t(value >> 8);
    at[1] = uint8_t(value);
}
void put32(uint8_t* at, uint32_t value) {
    put16(at, uint16_t(value >> 16));
    put16(at + 2, uint16_t(value));
}

}  // namespace

size_t buildVenueArtDmx(std::span<uint8_t, kArtDmxPacketSize> out, uint8_t sequence, uint16_t universe,
                        std::span<const uint8_t, 512> levels) {
    uint8_t* p = out.data();
    std::memcpy(p, "Art-Net\0", 8);
    // The opcode 0x5000 goes low byte first, as the universe does below, while the version and the
    // length go high byte first.
    p[8] = 0x00;
    p[9] = 0x50;
    p[10] = 0x00;
    p[11] = 14;
    p[12] = sequence;
    p[13] = 0;
    p[14] = uint8_t(universe & 0xFF);
    // Only 15 bits fit: 0x8123 goes out as 23 01, without its top bit.
    p[15] = uint8_t((universe >> 8) & 0x7F);
    put16(p + 16, 512);
    std::memcpy(p + 18, levels.data(), 512);
    return kArtDmxPacketSize;
}

size_t buildVenueSacnData(std::span<uint8_t, kSacnDataPacketSize> out, const std::array<uint8_t, 16>& cid,
                          uint8_t sequence, uint16_t universe, std::span<const uint8_t, 512> levels) {
    uint8_t* p = out.data();
    // The identifier and the source name are shorter than their fields; without this, a reused
    // buffer would leave old bytes behind them.
    std::memset(p, 0, kSacnDataPacketSize);
    put16(p + 0, 0x0010);
    put16(p + 2, 0);
    std::memcpy(p + 4, "ASC-E1.17", 9);
    // The top four bits are flags, the rest the length from this offset to the packet's end: 638 -
    // 16 = 622 = 0x26E. The words at 38 (600) and 115 (523) count the same way, so a new packet
    // size changes all three.
    put16(p + 16, 0x726E);
    put32(p + 18, 4);
    std::memcpy(p + 22, cid.data(), 16);
    put16(p + 38, 0x7258);
    put32(p + 40, 2);
    static constexpr char kSourceName[] = "KorvSet Demo Venue";
    std::memcpy(p + 44, kSourceName, sizeof(kSourceName) - 1);
    p[108] = 100;
    put16(p + 109, 0);
    p[111] = sequence;
    p[112] = 0;
    put16(p + 113, universe);
    put16(p + 115, 0x720B);
    p[117] = 0x02;
    p[118] = 0xA1;
    put16(p + 119, 0);
    put16(p + 121, 1);
    // The start code at 125 counts as a slot: 1 + 512 levels.
    put16(p + 123, 513);
    p[125] = 0;
    std::memcpy(p + 126, levels.data(), 512);
    return kSacnDataPacketSize;
}

IPv4 venueSacnDestination(uint16_t universe) {
    if (universe < 1 || universe > 63999) return IPv4{0};
    return IPv4::fromOctets(239, 255, uint8_t(universe >> 8), uint8_t(universe & 0xFF));
}

std::vector<uint8_t> buildVenueSignetLevels(uint8_t sequence, uint16_t universe, std::span<const uint8_t, 512> levels) {
    if (universe < 1 || universe > signet::UNIVERSE_MAX) return {};
    signet::PacketBuffer payload(520);
    if (!signet::build_dmx_level_payload(payload, signet::Bytes(levels.data(), levels.size()))) return {};
    signet::PacketParameters parameters;
    parameters.mode = signet::SecurityMode::Open;
    parameters.messageId = sequence;
    parameters.senderId = signet::make_sender_id(venueSignetConsole(universe), 1);
    const auto packet =
        signet::build_packet(signet::build_level_uri(universe, "local"), parameters, payload.bytes(), {});
    return packet ? packet->datagram : std::vector<uint8_t>{};
}

std::vector<uint8_t> buildVenueSignetAnnouncement(uint8_t sequence, uint16_t universe) {
    if (universe < 1 || universe > signet::UNIVERSE_MAX) return {};
    signet::PacketBuffer payload(16);
    if (!signet::encode_tid_universe(payload, {universe, signet::UNIVERSE_STATE_ANNOUNCE, IPv4{}, 1})) return {};
    signet::PacketParameters parameters;
    parameters.mode = signet::SecurityMode::Open;
    parameters.messageId = sequence;
    const signet::Tuid tuid = venueSignetConsole(universe);
    parameters.senderId = signet::make_sender_id(tuid, 0);
    const auto packet =
        signet::build_packet(signet::build_node_uri(signet::EndpointAddress{tuid, 0}, "local"), parameters,
                             payload.bytes(), {});
    return packet ? packet->datagram : std::vector<uint8_t>{};
}

}  // namespace ks::demo

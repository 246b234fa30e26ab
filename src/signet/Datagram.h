#pragma once
// The Sig-Net datagram: a CoAP-framed request (RFC 7252) on UDP 5683 carrying the URI as Uri-Path options,
// six security options of the protocol's own numbers and a payload of TLVs.
//
//   0      1      2..3         options (increasing number)                 0xFF  payload
//   0x50   0x02   message id   Uri-Path... 2076 2108 2140 2172 2204 2236   marker TLV TLV ...
//
// Everything here is stateless and may run on any thread. Bad input never throws: the parser answers an
// empty optional and the writers answer false.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "signet/PacketBuffer.h"
#include "signet/Types.h"

namespace signet {

inline constexpr std::uint16_t OPTION_URI_PATH = 11;
inline constexpr std::uint16_t OPTION_SECURITY_MODE = 2076;
inline constexpr std::uint16_t OPTION_SENDER_ID = 2108;
inline constexpr std::uint16_t OPTION_MANUFACTURER_CODE = 2140;
inline constexpr std::uint16_t OPTION_SESSION_ID = 2172;
inline constexpr std::uint16_t OPTION_SEQUENCE = 2204;
inline constexpr std::uint16_t OPTION_HMAC = 2236;

inline constexpr std::uint8_t COAP_PAYLOAD_MARKER = 0xFF;
inline constexpr std::uint8_t COAP_CODE_POST = 0x02;

enum class SecurityMode : std::uint8_t {
    Secure = 0,        // 32-byte HMAC, session id and sequence number
    Open = 1,          // no HMAC; session id and sequence number are 0
    Offboarded = 255,  // keyless beacon of an offboarded node; like Open on the wire
};

// The six security options of one packet, as written and as parsed.
struct SecurityOptions {
    SecurityMode mode = SecurityMode::Secure;
    SenderId senderId{};                 // sender's TUID, then its endpoint (0 for a manager or root device)
    std::uint16_t manufacturerCode = 0;  // qualifies manufacturer-specific TLVs; 0 = standard
    std::uint32_t sessionId = 0;
    std::uint32_t sequence = 0;
    Digest32 hmac{};                 // bytes beyond hmacLength are 0
    std::size_t hmacLength = 32;     // HMAC bytes carried, 0..32

    friend bool operator==(const SecurityOptions&, const SecurityOptions&) = default;
};

struct ParsedTlv {
    std::uint16_t type = 0;
    Bytes value;  // points into the received datagram
};

// A parsed datagram. `payload` and every TLV value point into the caller's datagram buffer: the record
// must not outlive it. The record owns only `uri` and the `tlvs` index.
struct ParsedPacket {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint8_t tokenLength = 0;
    std::uint8_t code = 0;
    std::uint16_t messageId = 0;
    std::string uri;  // "/" + Uri-Path segments joined by "/"
    SecurityOptions security;
    Bytes payload;
    std::vector<ParsedTlv> tlvs;
};

// One finished datagram and what it was made of.
struct BuiltPacket {
    std::string uri;  // what the HMAC covers and what a sender parses to pick the destination
    SecurityOptions security;
    std::vector<std::uint8_t> payload;   // the TLVs, without the 0xFF marker
    std::vector<std::uint8_t> datagram;  // header, options, marker and payload

    friend bool operator==(const BuiltPacket&, const BuiltPacket&) = default;
};

// Frame writers: false means the builder stops and produces no packet.

// Appends 0x50 (version 1, non-confirmable, no token), 0x02 (POST) and the message id.
bool build_coap_header(PacketBuffer& buffer, std::uint16_t messageId);
// Appends one option (RFC 7252 section 3.1). Refuses, writing nothing, an option number lower than the
// previous one and a value longer than 65535 bytes.
bool encode_coap_option(PacketBuffer& buffer, std::uint16_t number, std::uint16_t previousNumber, Bytes value);
// Writes each segment as a Uri-Path option; sets previousNumber to 11 after each one written.
bool append_uri_path(PacketBuffer& buffer, std::span<const std::string_view> segments,
                     std::uint16_t& previousNumber);
// Appends the marker and the payload; an empty payload writes neither.
bool append_payload(PacketBuffer& buffer, Bytes payload);
// Appends all six security options after the last Uri-Path option (65 bytes in Secure mode, 32 with an
// empty HMAC). Refuses an hmacLength above 32.
bool append_security_options_complete(PacketBuffer& buffer, const SecurityOptions& security);

// Parses one datagram; nothing when it is not a well-formed Sig-Net frame (wrong version or code,
// truncated option or TLV, a security option missing or of the wrong length, an option number beyond
// 65535, inconsistent security mode).
std::optional<ParsedPacket> parse_packet(Bytes datagram);

}  // namespace signet

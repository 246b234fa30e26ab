// Fuzzes the Sig-Net datagram parser and everything a receiver runs on an accepted packet: HMAC check,
// URI parse and diagnosis, whole-packet checks and the value check of every TLV.
#include <cstddef>
#include <cstdint>

#include "signet/Datagram.h"
#include "signet/Multicast.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/ReplayTracker.h"
#include "signet/TlvValidation.h"
#include "signet/Uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto packet = signet::parse_packet({data, size});
    if (!packet) return 0;
    // Every TLV value lies inside the payload, and the payload inside the datagram.
    if (packet->payload.size() > size) __builtin_trap();
    for (const auto& tlv : packet->tlvs) {
        if (tlv.value.data() < data || tlv.value.data() + tlv.value.size() > data + size) __builtin_trap();
        (void)signet::is_valid_tlv_value(tlv.type, tlv.value);
    }
    if (packet->security.hmacLength > 32) __builtin_trap();

    static const signet::Key32 key{};
    (void)signet::verify_packet_hmac(*packet, key);
    if (!signet::parse_uri(packet->uri)) (void)signet::diagnose_uri_parse_failure(packet->uri);
    (void)signet::escaped_uri(packet->uri);
    (void)signet::multicast_ip_for_uri(packet->uri);
    (void)signet::parse_poll_request_packet(*packet);
    (void)signet::uses_standard_manufacturer_code(*packet);
    (void)signet::is_valid_offboarded_beacon_packet(*packet);
    (void)signet::is_valid_node_lost_packet(*packet);

    static signet::ReplayTracker tracker;
    (void)tracker.evaluate(packet->security, signet::ReplayTracker::TimePoint{});
    return 0;
}

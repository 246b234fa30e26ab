// Fuzzes every Sig-Net TLV value parser: the first two bytes choose the TID, the rest is the value. An
// accepted value that has an encoder must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "signet/DeviceStateTlv.h"
#include "signet/RdmFrame.h"
#include "signet/Tlv.h"
#include "signet/TlvValidation.h"

namespace {

// Encodes with `encode` and traps unless the written value equals `value`.
template <typename Encode>
void expect_same(signet::Bytes value, Encode encode) {
    // Each call gets its own buffer, so one encoder's output never mixes with another's.
    signet::PacketBuffer buffer;
    if (!encode(buffer)) __builtin_trap();
    // The encoder writes a whole TLV, while the parser saw only a value; the four bytes ahead of
    // the value are skipped to make the two comparable.
    const auto written = buffer.bytes().subspan(4);
    // The sizes are compared first because this form of std::equal takes no end for its second
    // range and would read past a shorter value.
    if (written.size() != value.size() || !std::equal(written.begin(), written.end(), value.begin())) __builtin_trap();
}

}  // namespace

// One value goes to every parser whatever the TID says, and no state is kept between inputs.
// Discarded results still matter: those calls are there to show crashes and bad reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The TID is read high byte first, so the bytes 01 02 give 0x0102. Only is_valid_tlv_value
    // uses it.
    const uint16_t tid = static_cast<uint16_t>(data[0] << 8 | data[1]);
    // An input of exactly two bytes gives an empty value, so the parsers meet that case too.
    const signet::Bytes value(data + 2, size - 2);
    using namespace signet;

    (void)is_valid_tlv_value(tid, value);
    (void)is_valid_osc_message(value);
    (void)is_valid_utf8_text(value);
    (void)is_valid_rdm_packet(value);
    (void)parse_tid_rt_supported_tids(value);
    (void)parse_tid_ep_input_priority(value);

    if (auto poll = parse_tid_poll(value)) {
        expect_same(value, [&](auto& b) {
            // The encoder takes soem as two halves: 0x12345678 is passed as 0x1234 and 0x5678.
            return encode_tid_poll(b, poll->manager_tuid, poll->soem >> 16, poll->soem & 0xFFFF, poll->tuid_low,
                                   poll->tuid_high, poll->endpoint, poll->query_level);
        });
    }
    if (auto t = parse_tid_timecode(value)) expect_same(value, [&](auto& b) { return encode_tid_timecode(b, *t); });
    if (auto u = parse_tid_universe(value)) expect_same(value, [&](auto& b) { return encode_tid_universe(b, *u); });
    // Longer lists may parse but are not re-encoded, since expect_same traps as soon as an encoder
    // refuses.
    if (auto tod = parse_tid_rdm_tod_data(value); tod && tod->uids.size() <= RDM_TOD_DATA_MAX_ENCODED_UIDS) {
        expect_same(value, [&](auto& b) { return encode_tid_rdm_tod_data(b, tod->block_index, tod->block_count, tod->uids); });
    }
    // The parser is given no TID, so a fixed one serves for encoding; the type is not among the
    // bytes compared.
    if (auto text = parse_tid_text(value)) expect_same(value, [&](auto& b) { return encode_text_tlv(b, TID_EP_LABEL, *text); });
    if (auto fw = parse_tid_rt_firmware_version(value)) {
        expect_same(value, [&](auto& b) { return encode_tid_rt_firmware_version(b, fw->version, fw->text); });
    }
    // The older 11-byte form without an address is read but written as 7 bytes.
    if (auto ev = parse_tid_dg_security_event(value); ev && !(value.size() == 11 && ev->address_family == 0)) {
        expect_same(value, [&](auto& b) { return encode_tid_dg_security_event(b, *ev); });
    }
    // Only six-byte values are compared, because the encoder is given just these two fields; other
    // lengths are parsed and left at that.
    if (auto cap = parse_tid_ep_capability(value); cap && value.size() == 6) {
        expect_same(value, [&](auto& b) { return encode_tid_ep_capability(b, cap->capability, cap->max_merge_sources); });
    }
    if (auto f = parse_tid_ep_failover(value)) expect_same(value, [&](auto& b) { return encode_tid_ep_failover(b, f->mode, f->scene); });
    if (auto v6 = parse_tid_nw_ipv6_current(value)) {
        expect_same(value, [&](auto& b) { return encode_tid_nw_ipv6_current(b, v6->address, v6->prefix_length, v6->gateway); });
    }
    if (auto m = parse_tid_dg_message(value)) expect_same(value, [&](auto& b) { return encode_tid_dg_message(b, *m); });
    (void)parse_tid_rt_reboot(value);
    (void)parse_tid_set_reply(value);
    (void)parse_tid_rdm_flow_control(value);
    (void)parse_tid_rt_role_capability(value);
    (void)parse_tid_rt_otw_capability(value);
    return 0;
}

// Checks the TID catalogue and every TLV value codec against the public TID table (tid-table.json).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "SignetTestSupport.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Tid.h"
#include "signet/Tlv.h"
#include "signet/TlvValidation.h"

namespace signet {
namespace {

using test::hex;

// One row of the public table, held in a type of its own so that the catalogue can be compared
// with it field by field. The defaults matter for the optional JSON keys: an empty exactLengths
// means that min and max alone bound the length, and an unset legacyLength means that no further
// length has to be accepted.
struct PublicTid {
    std::uint16_t tid = 0;
    std::string name;
    std::string target;
    bool queryable = false;
    bool persistent = false;
    std::size_t min = 0, max = 0;
    std::vector<std::size_t> exactLengths;  // when only some lengths in min..max are allowed
    // A length that is accepted besides the normal rule. For a TID with a plain range the length
    // test also demands that min - 1 and max + 1 are refused, so a legacy length cannot be either
    // of those two.
    std::optional<std::size_t> legacyLength;
};

// Reads the file anew on each call, so no test depends on rows another test has touched. Keys
// fetched with at() are required: if one is missing or has the wrong type, the JSON library throws
// and the calling test fails instead of running on a row of defaults.
std::vector<PublicTid> load_table() {
    // The parsed document needs a name, because the loop below walks a reference into it. Looping
    // straight over the at("tids") of a temporary could leave that reference dangling.
    const auto doc = nlohmann::json::parse(test::read_file(test::testdata_path("tid-table.json")));
    std::vector<PublicTid> table;
    for (const auto& t : doc.at("tids")) {
        // Declared inside the loop, so an optional length from one entry cannot carry over to the
        // next.
        PublicTid p;
        p.tid = t.at("tid_value").get<std::uint16_t>();
        p.name = t.at("name").get<std::string>();
        p.target = t.at("target").get<std::string>();
        p.queryable = t.at("queryable").get<bool>();
        p.persistent = t.at("persistent").get<bool>();
        p.min = t.at("value_length_min").get<std::size_t>();
        p.max = t.at("value_length_max").get<std::size_t>();
        // These two keys are optional in the table, hence contains() first: at() would throw for a
        // row without them.
        if (t.contains("value_lengths")) p.exactLengths = t.at("value_lengths").get<std::vector<std::size_t>>();
        if (t.contains("legacy_length_accepted")) p.legacyLength = t.at("legacy_length_accepted").get<std::size_t>();
        table.push_back(p);
    }
    return table;
}

// A value of `length` bytes whose content satisfies the TID's value rules, so that only the length
// decides whether it is accepted.
std::vector<std::uint8_t> value_of_length(std::uint16_t tid, std::size_t length) {
    // Zero is the baseline, so a TID whose rules accept zero bytes needs no case below. Each case
    // must also cope with lengths too short for its fields, since the length test asks for values
    // just under the minimum and, for TIDs with listed lengths, for every length from 0 up.
    std::vector<std::uint8_t> v(length, 0);
    switch (tid) {
        case TID_UNIVERSE:
            if (length >= 9) v[1] = v[2] = v[8] = 1;
            break;
        case TID_RDM_COMMAND:
        case TID_RDM_RESPONSE:
            // Outside 26..257 the zero-filled vector is returned instead, so the boundary checks
            // still get a value of exactly the length they asked for.
            if (length >= 26 && length <= 257) return test::rdm_frame(length);
            break;
        case TID_RDM_TOD_DATA:
            // The first byte counts from 1 up to the second, so 1 and 1 is the smallest valid
            // pair. The UIDs after it may stay zero.
            if (length >= 2) v[0] = v[1] = 1;
            break;
        case TID_RT_OFFBOARD:
            // The min() keeps the index inside "WIPE" when the value is longer. Length 5 gives the
            // whole word plus a zero byte, which must then be refused for its length.
            for (std::size_t i = 0; i < std::min<std::size_t>(length, 4); ++i) v[i] = static_cast<std::uint8_t>("WIPE"[i]);
            break;
        case TID_RT_REBOOT:
            if (length >= 1) v[0] = 0xFF;
            // Byte 0 holds the reboot kind, so the magic word is shifted by one: v[1] takes 'B'
            // and v[4] takes 'T'. A shorter value gets only the start of the word.
            for (std::size_t i = 1; i < std::min<std::size_t>(length, 5); ++i) v[i] = static_cast<std::uint8_t>("BOOT"[i - 1]);
            break;
        case TID_RT_FIRMWARE_VERSION:
            // The text starts after a four-byte number that may be zero. It needs real characters,
            // because a NUL byte is not valid text.
            for (std::size_t i = 4; i < length; ++i) v[i] = 'A';
            break;
        case TID_RT_DEVICE_LABEL:
        case TID_RT_MODEL_NAME:
        case TID_EP_LABEL:
            // The text of these values starts at index 1, and the byte before it stays zero.
            for (std::size_t i = 1; i < length; ++i) v[i] = 'A';
            break;
        case TID_DG_MESSAGE:
            // This value is text from its first byte on, so nothing is left at zero.
            std::fill(v.begin(), v.end(), 'A');
            break;
        case TID_DG_SECURITY_EVENT:
            // Below 7 bytes the fixed part is incomplete, and writing v[6] would run past the end
            // of the vector.
            if (length >= 7) {
                v[1] = 1;  // event 1
                // Byte 6 must agree with the number of address bytes after the first seven: length
                // 11 leaves 4 and takes 1, length 23 leaves 16 and takes 2, and length 7 leaves
                // none and takes 0.
                v[6] = length == 11 ? 1 : length == 23 ? 2 : 0;
            }
            break;
        case TID_OSC: {
            // "/aaa...", one NUL, then "," and NUL padding: valid when the length is a multiple of 4, >= 8.
            if (length >= 1) v[0] = '/';
            // From 8 bytes on, end() - 5 lies behind begin() + 1, so the fill range is valid.
            // Length 8 gives "/aa", NUL, ",", and three NULs; length 12 gives "/aaaaaa", NUL, and
            // the same last four bytes. Length 9 puts the comma at index 5, off the 4-byte grid,
            // and the message is refused.
            if (length >= 8) {
                std::fill(v.begin() + 1, v.end() - 5, 'a');
                v[length - 4] = ',';
            }
            break;
        }
        default:
            break;
    }
    return v;
}

// Compares the catalogue with the table from one side only: each table row must be found by its
// TID. The size check covers the other side, because with distinct TIDs in the table and equal
// counts, the catalogue has no room for an entry the table lacks.
TEST(SignetTidTable, CatalogueMatchesThePublicTable) {
    const auto table = load_table();
    ASSERT_EQ(table.size(), TID_METADATA.size());
    for (const PublicTid& p : table) {
        const auto meta = tid_metadata(p.tid);
        // Asserted rather than expected, since the lines below dereference the result. One TID
        // without an entry therefore ends the whole test, and the rows after it are not compared.
        ASSERT_TRUE(meta) << p.name;
        // The table's names carry a four-character prefix that the catalogue leaves out, and their
        // case differs. TID_RT_REBOOT, for instance, has to come out as rt_reboot.
        std::string expectedName = p.name.substr(4);
        std::transform(expectedName.begin(), expectedName.end(), expectedName.begin(), ::tolower);
        EXPECT_EQ(meta->name, expectedName);
        EXPECT_EQ(meta->queryable, p.queryable) << p.name;
        // The two sides use different words for this flag: what the table calls persistent is
        // called configuration in the catalogue.
        EXPECT_EQ(meta->configuration, p.persistent) << p.name;
        // Maps the table's target words to scopes: "Data" to Endpoint, "Root" to Root, and other
        // words to Any. The order matters for TID_DG_MESSAGE, which is singled out before the last
        // branch and would otherwise be expected to have the scope Any.
        if (p.target == "Data") {
            EXPECT_EQ(meta->scope, TidScope::Endpoint) << p.name;
        } else if (p.target == "Root") {
            EXPECT_EQ(meta->scope, TidScope::Root) << p.name;
        } else if (p.tid == TID_DG_MESSAGE) {
            EXPECT_EQ(meta->scope, TidScope::Root) << p.name;  // a root-device diagnostic
        } else {
            EXPECT_EQ(meta->scope, TidScope::Any) << p.name;
        }
    }
}

// Probes is_valid_tlv_value around the limits of each row. The content comes from value_of_length
// and fits the TID's rules, so a wrong answer points to the length check. A new TID with content
// rules needs a case there first, or its valid lengths will be refused here.
TEST(SignetTidTable, EveryTidIsRefusedExactlyOutsideItsLengths) {
    for (const PublicTid& p : load_table()) {
        SCOPED_TRACE(p.name);
        const auto accepts = [&](std::size_t length) { return is_valid_tlv_value(p.tid, value_of_length(p.tid, length)); };
        if (!p.exactLengths.empty()) {
            // With a list of lengths the two ends prove little, so each length from 0 to one past
            // the maximum is tried. For a list of 7, 11 and 23, the values of 8 or 22 bytes must
            // be refused although they lie inside the range. The walk includes both boundaries, so
            // the checks further down are skipped.
            for (std::size_t length = 0; length <= p.max + 1; ++length) {
                const bool listed = std::find(p.exactLengths.begin(), p.exactLengths.end(), length) != p.exactLengths.end();
                EXPECT_EQ(accepts(length), listed) << "length " << length;
            }
            continue;
        }
        // The lengths are unsigned, so a minimum of 0 has nothing below it: 0 - 1 would wrap to
        // the largest size_t and ask for a vector of that size.
        if (p.min > 0) {
            EXPECT_FALSE(accepts(p.min - 1)) << "below the minimum";
        }
        if (p.legacyLength) {
            EXPECT_TRUE(accepts(*p.legacyLength)) << "legacy length";
        }
        // The TIDs named here have a rule beyond a plain range, such as alignment, a whole number
        // of entries, or a reading limit above the table's maximum.
        switch (p.tid) {
            case TID_OSC:
                // Any length may be given, but an OSC message is 4-byte aligned and at least 8 bytes.
                EXPECT_TRUE(accepts(8));
                EXPECT_TRUE(accepts(252));
                EXPECT_FALSE(accepts(p.max + 1));
                break;
            case TID_RDM_TOD_DATA:
                // 2 + 6n: the largest table value is 1196 bytes; more is read from peers, never written.
                EXPECT_TRUE(accepts(2));
                EXPECT_TRUE(accepts(1196));
                // 1197 bytes leave 1195 after the two counters, which is not a multiple of 6, so
                // the value is refused for its shape. 1202 fits 200 whole UIDs and is readable,
                // although the encoder stops at 199.
                EXPECT_FALSE(accepts(1197));
                EXPECT_TRUE(accepts(1202));
                EXPECT_TRUE(accepts(1352));
                // 1352 bytes hold 225 UIDs and 1358 hold 226. Both have the right shape, so the
                // refusal here comes from the upper reading limit alone.
                EXPECT_FALSE(accepts(1358));
                break;
            case TID_RT_SUPPORTED_TIDS:
                EXPECT_TRUE(accepts(p.min));
                EXPECT_TRUE(accepts(p.max));
                EXPECT_FALSE(accepts(p.max + 1));  // odd
                EXPECT_TRUE(accepts(p.max + 2));   // more is read from peers, never written
                EXPECT_TRUE(accepts(1356));
                // 1358 is even, so it is the size that is refused and not the shape. The last
                // accepted value, 1356 bytes, holds 678 TIDs of two bytes each.
                EXPECT_FALSE(accepts(1358));
                break;
            default:
                // For a value of fixed size, min and max are equal and these two checks probe the
                // same length.
                EXPECT_TRUE(accepts(p.min)) << "minimum " << p.min;
                EXPECT_TRUE(accepts(p.max)) << "maximum " << p.max;
                EXPECT_FALSE(accepts(p.max + 1)) << "above the maximum";
        }
    }
}

// The encoders never write what a peer bound to the public limits would refuse.
TEST(SignetTidTable, EncodersKeepThePublicValueLimits) {
    // Indexed by TID for the lookups below. Should a TID be absent from the table, operator[]
    // yields a default row with max 0, and the comparison fails because the encoded value is
    // longer than that.
    std::map<std::uint16_t, PublicTid> byTid;
    for (const auto& p : load_table()) byTid[p.tid] = p;

    PacketBuffer tod;
    ASSERT_TRUE(encode_tid_rdm_tod_data(tod, 1, 1, std::vector<RdmUidBytes>(RDM_TOD_DATA_MAX_ENCODED_UIDS)));
    // The 4 bytes taken off are the TLV header, a 16-bit TID and a 16-bit length. This is an upper
    // bound and not an equality, because UIDs come in steps of 6 bytes and need not land exactly
    // on the limit.
    EXPECT_LE(tod.size() - 4, byTid[TID_RDM_TOD_DATA].max);
    PacketBuffer refusedTod;
    // One UID more must make the encoder return false; it may not shorten the list or write a
    // longer value.
    EXPECT_FALSE(encode_tid_rdm_tod_data(refusedTod, 1, 1, std::vector<RdmUidBytes>(RDM_TOD_DATA_MAX_ENCODED_UIDS + 1)));

    PacketBuffer tids;
    // The list repeats a single TID, so the encoder must not insist on distinct entries. Only the
    // count decides whether it refuses.
    ASSERT_TRUE(encode_tid_rt_supported_tids(tids, std::vector<std::uint16_t>(SUPPORTED_TIDS_MAX_ENCODED, 1)));
    // Equality ties the constant to the table from both sides: a lower constant would waste room
    // that peers accept, a higher one would exceed it.
    EXPECT_EQ(tids.size() - 4, byTid[TID_RT_SUPPORTED_TIDS].max);
    PacketBuffer refusedTids;
    EXPECT_FALSE(encode_tid_rt_supported_tids(refusedTids, std::vector<std::uint16_t>(SUPPORTED_TIDS_MAX_ENCODED + 1, 1)));
}

// Encodes one sample with the TID's own encoder, checks the value length against the public table,
// parses the value back and compares.
TEST(SignetTidTable, EveryTidRoundTrips) {
    const Tuid tuid = test::hex_array<6>("0a0b0c0d0e0f");
    const Ipv6Bytes v6 = test::hex_array<16>("fe800000000000000000000000000001");
    const auto rdm = test::rdm_frame(30);
    // The OSC address "/a", the type tags ",i" and the 32-bit integer 7, each padded to 4 bytes,
    // for 12 bytes in all.
    const auto osc = hex("2f610000" "2c690000" "00000007");
    const std::vector<std::uint8_t> slots = {0, 1, 2, 200, 255};
    const std::vector<RdmUidBytes> uids = {test::hex_array<6>("7ff700000001"), test::hex_array<6>("7ff700000002")};
    const std::vector<std::uint16_t> supported = {TID_POLL, TID_LEVEL, TID_DG_LEVEL_FOLDBACK};
    SecurityEventInfo event{7, 12, ADDRESS_FAMILY_IPV4, {192, 168, 0, 9}, 4};

    using Check = std::function<bool(Bytes)>;
    // Pairs an encoder call with a check on the value bytes. std::function gives all the lambdas
    // one type, so they fit in one map, and it calls the generic ones with a PacketBuffer. Many of
    // them capture the locals above by reference, so a Sample must not outlive this test body.
    struct Sample {
        std::function<bool(PacketBuffer&)> encode;
        Check check;
    };
    // Builds a predicate that holds a copy of the expected value and takes the optional a parser
    // returns. has_value() is tested first, so a parser that refuses gives false and never a
    // dereference of an empty optional.
    const auto same = [](auto expected) {
        return [expected](auto parsed) { return parsed.has_value() && *parsed == expected; };
    };
    // One entry per TID, since the map keeps a single entry for a repeated key. TIDs without an
    // encoder of their own go through encode_tlv, and those without a parser are checked with
    // is_valid_tlv_value. The poll samples pass 1 and 2 as two 16-bit arguments and expect them
    // back as one number, 0x00010002. Parsers that return raw bytes are compared through
    // to_vector, the others through same().
    std::map<std::uint16_t, Sample> samples = {
        {TID_POLL, {[&](auto& b) { return encode_tid_poll(b, tuid, 1, 2, tuid, tuid, 3, QueryLevel::Config); },
                    [&](Bytes v) { return same(PollRequestInfo{tuid, 0x00010002, tuid, tuid, 3, QueryLevel::Config})(parse_tid_poll(v)); }}},
        {TID_POLL_REPLY, {[&](auto& b) { return encode_tid_poll_reply(b, tuid, 1, 2, 9); },
                          [&](Bytes v) { return same(PollReplyInfo{tuid, 0x00010002, 9})(parse_tid_poll_reply(v)); }}},
        {TID_SET_REPLY, {[](auto& b) { return encode_tid_set_reply(b, 0, 65535); },
                         [&](Bytes v) { return same(SetReplyInfo{0, 65535})(parse_tid_set_reply(v)); }}},
        {TID_LEVEL, {[&](auto& b) { return encode_tid_level(b, slots); },
                     [&](Bytes v) { auto p = parse_tid_level(v); return p && test::to_vector(*p) == slots; }}},
        {TID_PRIORITY, {[&](auto& b) { return encode_tlv(b, TID_PRIORITY, hex("00c864")); },
                        [](Bytes v) { return is_valid_tlv_value(TID_PRIORITY, v) && test::to_vector(v) == hex("00c864"); }}},
        {TID_PREVIEW, {[&](auto& b) { return encode_tlv(b, TID_PREVIEW, slots); },
                       [&](Bytes v) { auto p = parse_tid_level(v); return p && test::to_vector(*p) == slots; }}},
        {TID_SYNC, {[](auto& b) { return encode_tid_sync(b); }, [](Bytes v) { return parse_tid_sync(v); }}},
        {TID_TIMECODE, {[](auto& b) { return encode_tid_timecode(b, {1, 2, 3, 4, 5}); },
                        [&](Bytes v) { return same(TimecodeInfo{1, 2, 3, 4, 5})(parse_tid_timecode(v)); }}},
        {TID_UNIVERSE, {[](auto& b) { return encode_tid_universe(b, {42, 2, IPv4::fromOctets(239, 1, 1, 1), 7}); },
                        [&](Bytes v) { return same(UniverseAnnouncementInfo{42, 2, IPv4::fromOctets(239, 1, 1, 1), 7})(parse_tid_universe(v)); }}},
        {TID_OSC, {[&](auto& b) { return encode_tid_osc(b, osc); },
                   [&](Bytes v) { auto p = parse_tid_osc(v); return p && test::to_vector(*p) == osc; }}},
        {TID_RDM_COMMAND, {[&](auto& b) { return encode_tlv(b, TID_RDM_COMMAND, rdm); },
                           [&](Bytes v) { return is_valid_tlv_value(TID_RDM_COMMAND, v) && test::to_vector(v) == rdm; }}},
        {TID_RDM_RESPONSE, {[&](auto& b) { return encode_tlv(b, TID_RDM_RESPONSE, rdm); },
                            [&](Bytes v) { return is_valid_tlv_value(TID_RDM_RESPONSE, v) && test::to_vector(v) == rdm; }}},
        {TID_RDM_TOD_CONTROL, {[](auto& b) { return encode_tid_rdm_tod_control(b, 1); },
                               [&](Bytes v) { return same(std::uint8_t{1})(parse_tid_rdm_tod_control(v)); }}},
        {TID_RDM_TOD_DATA, {[&](auto& b) { return encode_tid_rdm_tod_data(b, 2, 3, uids); },
                            [&](Bytes v) { return same(RdmTodDataInfo{2, 3, uids})(parse_tid_rdm_tod_data(v)); }}},
        {TID_RDM_EP_CONFIG, {[](auto& b) { return encode_tid_rdm_ep_config(b, 2); },
                             [&](Bytes v) { return same(std::uint8_t{2})(parse_tid_rdm_ep_config(v)); }}},
        {TID_RDM_FLOW_CONTROL, {[](auto& b) { return encode_tid_rdm_flow_control(b, 8, 3); },
                                [&](Bytes v) { return same(RdmFlowControlInfo{8, 3})(parse_tid_rdm_flow_control(v)); }}},
        {TID_RT_OFFBOARD, {[](auto& b) { return encode_tid_rt_offboard(b); }, [](Bytes v) { return is_offboard_command(v); }}},
        {TID_NW_MAC_ADDRESS, {[](auto& b) { return encode_tid_nw_mac_address(b, {1, 2, 3, 4, 5, 6}); },
                              [&](Bytes v) { return same(MacBytes{1, 2, 3, 4, 5, 6})(parse_tid_nw_mac_address(v)); }}},
        {TID_NW_IPV4_MODE, {[](auto& b) { return encode_tid_nw_ipv4_mode(b, 1); },
                            [&](Bytes v) { return same(std::uint8_t{1})(parse_tid_nw_ipv4_mode(v)); }}},
        {TID_NW_IPV4_ADDRESS, {[](auto& b) { return encode_tid_nw_ipv4_address(b, IPv4::fromOctets(10, 1, 2, 3)); },
                               [&](Bytes v) { return same(IPv4::fromOctets(10, 1, 2, 3))(parse_tid_nw_ipv4_address(v)); }}},
        {TID_NW_IPV4_NETMASK, {[](auto& b) { return encode_tid_nw_ipv4_netmask(b, IPv4::fromOctets(255, 0, 0, 0)); },
                               [&](Bytes v) { return same(IPv4::fromOctets(255, 0, 0, 0))(parse_tid_nw_ipv4_netmask(v)); }}},
        {TID_NW_IPV4_GATEWAY, {[](auto& b) { return encode_tid_nw_ipv4_gateway(b, IPv4::fromOctets(10, 0, 0, 1)); },
                               [&](Bytes v) { return same(IPv4::fromOctets(10, 0, 0, 1))(parse_tid_nw_ipv4_gateway(v)); }}},
        {TID_NW_IPV4_CURRENT, {[](auto& b) { return encode_tid_nw_ipv4_current(b, IPv4{1}, IPv4{2}, IPv4{3}); },
                               [&](Bytes v) { return same(Ipv4CurrentInfo{IPv4{1}, IPv4{2}, IPv4{3}})(parse_tid_nw_ipv4_current(v)); }}},
        {TID_NW_IPV6_MODE, {[](auto& b) { return encode_tid_nw_ipv6_mode(b, 2); },
                            [&](Bytes v) { return same(std::uint8_t{2})(parse_tid_nw_ipv6_mode(v)); }}},
        {TID_NW_IPV6_ADDRESS, {[&](auto& b) { return encode_tid_nw_ipv6_address(b, v6); },
                               [&](Bytes v) { return same(v6)(parse_tid_nw_ipv6_address(v)); }}},
        {TID_NW_IPV6_PREFIX, {[](auto& b) { return encode_tid_nw_ipv6_prefix(b, 128); },
                              [&](Bytes v) { return same(std::uint8_t{128})(parse_tid_nw_ipv6_prefix(v)); }}},
        {TID_NW_IPV6_GATEWAY, {[&](auto& b) { return encode_tid_nw_ipv6_gateway(b, v6); },
                               [&](Bytes v) { return same(v6)(parse_tid_nw_ipv6_gateway(v)); }}},
        {TID_NW_IPV6_CURRENT, {[&](auto& b) { return encode_tid_nw_ipv6_current(b, v6, 64, v6); },
                               [&](Bytes v) { return same(Ipv6CurrentInfo{v6, 64, v6})(parse_tid_nw_ipv6_current(v)); }}},
        {TID_RT_SUPPORTED_TIDS, {[&](auto& b) { return encode_tid_rt_supported_tids(b, supported); },
                                 [&](Bytes v) { return same(supported)(parse_tid_rt_supported_tids(v)); }}},
        {TID_RT_ENDPOINT_COUNT, {[](auto& b) { return encode_tid_rt_endpoint_count(b, 0xFF00); },
                                 [&](Bytes v) { return same(std::uint16_t{0xFF00})(parse_tid_rt_endpoint_count(v)); }}},
        {TID_RT_PROTOCOL_VERSION, {[](auto& b) { return encode_tid_rt_protocol_version(b, 1); },
                                   [&](Bytes v) { return same(std::uint8_t{1})(parse_tid_rt_protocol_version(v)); }}},
        {TID_RT_FIRMWARE_VERSION, {[](auto& b) { return encode_tid_rt_firmware_version(b, 0x01020304, "1.2.3-rc4"); },
                                   [&](Bytes v) { return same(FirmwareVersionInfo{0x01020304, "1.2.3-rc4"})(parse_tid_rt_firmware_version(v)); }}},
        {TID_RT_DEVICE_LABEL, {[](auto& b) { return encode_tid_rt_device_label(b, "Bühne links"); },
                               [&](Bytes v) { return same(std::string("Bühne links"))(parse_tid_text(v)); }}},
        {TID_RT_MULT_OVERRIDE, {[](auto& b) { return encode_tid_rt_mult_override(b, 1); },
                                [&](Bytes v) { return same(std::uint8_t{1})(parse_tid_rt_mult_override(v)); }}},
        {TID_RT_IDENTIFY, {[](auto& b) { return encode_tid_rt_identify(b, 4); },
                           [&](Bytes v) { return same(std::uint8_t{4})(parse_tid_rt_identify(v)); }}},
        {TID_RT_STATUS, {[](auto& b) { return encode_tid_rt_status(b, 9); },
                         [&](Bytes v) { return same(std::uint32_t{9})(parse_tid_rt_status(v)); }}},
        {TID_RT_ROLE_CAPABILITY, {[](auto& b) { return encode_tid_rt_role_capability(b, 0x83); },
                                  [&](Bytes v) { return same(std::uint32_t{0x83})(parse_tid_rt_role_capability(v)); }}},
        {TID_RT_REBOOT, {[](auto& b) { return encode_tid_rt_reboot(b, RebootKind::WarmReboot); },
                         [&](Bytes v) { return same(RebootKind::WarmReboot)(parse_tid_rt_reboot(v)); }}},
        {TID_RT_MODEL_NAME, {[](auto& b) { return encode_tid_rt_model_name(b, "Model X"); },
                             [&](Bytes v) { return same(std::string("Model X"))(parse_tid_text(v)); }}},
        {TID_RT_OTW_CAPABILITY, {[](auto& b) { return encode_tid_rt_otw_capability(b, {69, 5}); },
                                 [&](Bytes v) { return same(OtwCapabilityInfo{69, 5})(parse_tid_rt_otw_capability(v)); }}},
        {TID_EP_UNIVERSE, {[](auto& b) { return encode_tid_ep_universe(b, 63999); },
                           [&](Bytes v) { return same(std::uint16_t{63999})(parse_tid_ep_universe(v)); }}},
        {TID_EP_LABEL, {[](auto& b) { return encode_tid_ep_label(b, "Port A"); },
                        [&](Bytes v) { return same(std::string("Port A"))(parse_tid_text(v)); }}},
        {TID_EP_MULT_OVERRIDE, {[](auto& b) { return encode_tid_ep_mult_override(b, IPv4::fromOctets(239, 9, 9, 9)); },
                                [&](Bytes v) { return same(IPv4::fromOctets(239, 9, 9, 9))(parse_tid_ep_mult_override(v)); }}},
        {TID_EP_CAPABILITY, {[](auto& b) { return encode_tid_ep_capability(b, 0x2B, 16); },
                             [&](Bytes v) { return same(EpCapabilityInfo{0x2B, 16})(parse_tid_ep_capability(v)); }}},
        {TID_EP_DIRECTION, {[](auto& b) { return encode_tid_ep_direction(b, 6); },
                            [&](Bytes v) { return same(std::uint8_t{6})(parse_tid_ep_direction(v)); }}},
        {TID_EP_INPUT_PRIORITY, {[](auto& b) { return encode_tid_ep_input_priority(b, hex("64")); },
                                 [](Bytes v) {
                                     auto p = parse_tid_ep_input_priority(v);
                                     // The sample sends the single byte 0x64, which is 100. Each
                                     // entry of the parsed result must have that value, whatever
                                     // number of entries the parser returns.
                                     return p && std::all_of(p->begin(), p->end(), [](std::uint8_t x) { return x == 100; });
                                 }}},
        {TID_EP_STATUS, {[](auto& b) { return encode_tid_ep_status(b, 0x41); },
                         [&](Bytes v) { return same(std::uint32_t{0x41})(parse_tid_ep_status(v)); }}},
        {TID_EP_FAILOVER, {[](auto& b) { return encode_tid_ep_failover(b, 3, 12); },
                           [&](Bytes v) { return same(FailoverInfo{3, 12})(parse_tid_ep_failover(v)); }}},
        {TID_EP_DMX_TIMING, {[](auto& b) { return encode_tid_ep_dmx_timing(b, 1, 2); },
                             [&](Bytes v) { return same(DmxTimingInfo{1, 2})(parse_tid_ep_dmx_timing(v)); }}},
        {TID_EP_REFRESH_CAPABILITY, {[](auto& b) { return encode_tid_ep_refresh_capability(b, 44); },
                                     [&](Bytes v) { return same(std::uint8_t{44})(parse_tid_ep_refresh_capability(v)); }}},
        {TID_EP_PROTOCOL, {[](auto& b) { return encode_tid_ep_protocol(b, 2); },
                           [&](Bytes v) { return same(std::uint8_t{2})(parse_tid_ep_protocol(v)); }}},
        {TID_EP_IDENTIFY, {[](auto& b) { return encode_tid_ep_identify(b, 1); },
                           [&](Bytes v) { return same(std::uint8_t{1})(parse_tid_ep_identify(v)); }}},
        {TID_DG_SECURITY_EVENT, {[&](auto& b) { return encode_tid_dg_security_event(b, event); },
                                 [&](Bytes v) { return same(event)(parse_tid_dg_security_event(v)); }}},
        {TID_DG_MESSAGE, {[](auto& b) { return encode_tid_dg_message(b, "Fan failure"); },
                          [&](Bytes v) { return same(std::string("Fan failure"))(parse_tid_dg_message(v)); }}},
        {TID_DG_LEVEL_FOLDBACK, {[&](auto& b) { return encode_tid_dg_level_foldback(b, slots); },
                                 [&](Bytes v) { auto p = parse_tid_dg_level_foldback(v); return p && test::to_vector(*p) == slots; }}},
    };

    const auto table = load_table();
    std::set<std::uint16_t> covered;
    for (const PublicTid& p : table) {
        SCOPED_TRACE(p.name);
        const auto it = samples.find(p.tid);
        // find() is used because operator[] would insert an empty Sample, and calling its empty
        // std::function would throw. A TID added to the table fails here until it gets a sample.
        ASSERT_NE(it, samples.end()) << "no round-trip sample";
        covered.insert(p.tid);
        PacketBuffer buffer;
        ASSERT_TRUE(it->second.encode(buffer));
        // The header reads below touch the first four bytes, so the buffer must hold at least
        // those.
        ASSERT_GE(buffer.size(), 4u);
        EXPECT_EQ(read_u16(buffer.data()), p.tid);
        const std::size_t length = read_u16(buffer.data() + 2);
        // The length field must count the value bytes only. A buffer of 16 bytes, for example, has
        // to announce 12.
        ASSERT_EQ(length, buffer.size() - 4);
        EXPECT_GE(length, p.min);
        // Both bounds come from the table alone, so an encoder that writes a legacy length outside
        // them fails even though readers accept it.
        EXPECT_LE(length, p.max);
        // Drops the header, because the validator and the parsers expect the bare value. The
        // result refers to the buffer's own bytes, so the buffer has to stay alive until the check
        // has run.
        const Bytes value = buffer.bytes().subspan(4);
        EXPECT_TRUE(is_valid_tlv_value(p.tid, value));
        EXPECT_TRUE(it->second.check(value));
    }
    // Each covered TID was found among the samples, so equal counts mean equal sets. A sample
    // whose TID is not in the table makes the numbers differ.
    EXPECT_EQ(covered.size(), samples.size());
}

// For a TID without a catalogue entry the validator returns true whatever the value is. A true
// result therefore means that no known rule was broken, not that the TID is known.
TEST(SignetTidTable, UncataloguedTidsAreNotJudged) {
    EXPECT_TRUE(is_valid_tlv_value(0x8001, hex("01")));
    EXPECT_TRUE(is_valid_tlv_value(0xFF04, {}));
    EXPECT_FALSE(is_valid_tlv_value(TID_RT_DEVICE_LABEL, {}));  // a get request is not a value
    // The same empty value is right for a sync, whose only valid length is 0, so emptiness is
    // judged by TID.
    EXPECT_TRUE(is_valid_tlv_value(TID_SYNC, {}));
}

}  // namespace
}  // namespace signet

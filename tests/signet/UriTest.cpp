/*
 * Checks the signet URI functions against literal strings: parse_uri on accepted and refused URIs,
 * the build functions against exact text, the path splitters, and the functions that put a refusal
 * into words. The tests share nothing but the constant TUID, so their order does not matter. A
 * limit moved in the grammar has to be followed in several tables: universe 63999 stands among the
 * accepted level URIs and 64000 among the refused, and universe 0 is refused, diagnosed and built
 * as well.
 */
#include "signet/Uri.h"

#include <gtest/gtest.h>

#include "SignetTestSupport.h"

namespace signet {
namespace {

// Written in lower case here while the table below spells it in upper case, so the comparisons are
// on the six bytes and not on the spelling.
const Tuid TUID = test::hex_array<6>("0a1b2c3d4e5f");

TEST(SignetUri, ParsesEveryClass) {
    // An unset optional is an expectation too: a level URI must leave the timecode stream and the
    // endpoint address unset, not zero.
    struct Case {
        const char* uri;
        UriClass cls;
        std::optional<std::uint16_t> universe, stream;
        std::optional<std::uint16_t> endpoint;
    };
    // Stream 255 and endpoint 65535 are the highest values taken, since 256 and 65536 are refused
    // further down. A node_beacon or node_lost URI may leave out its last segment and then reads
    // as endpoint 0.
    const Case cases[] = {
        {"/sig-net/v1/local/level/1", UriClass::Level, 1, {}, {}},
        {"/sig-net/v1/local/level/63999", UriClass::Level, 63999, {}, {}},
        {"/sig-net/v1/local/preview/7", UriClass::Preview, 7, {}, {}},
        {"/sig-net/v1/local/sync", UriClass::Sync, {}, {}, {}},
        {"/sig-net/v1/local/timecode/255", UriClass::Timecode, {}, 255, {}},
        {"/sig-net/v1/local/aux/0A1B2C3D4E5F/3", UriClass::Auxiliary, {}, {}, 3},
        {"/sig-net/v1/local/poll", UriClass::Poll, {}, {}, {}},
        {"/sig-net/v1/local/manager/0A1B2C3D4E5F/65535", UriClass::Manager, {}, {}, 65535},
        {"/sig-net/v1/local/node/0A1B2C3D4E5F/0", UriClass::Node, {}, {}, 0},
        {"/sig-net/v1/local/node_beacon/0A1B2C3D4E5F", UriClass::NodeBeacon, {}, {}, 0},
        {"/sig-net/v1/local/node_beacon/0A1B2C3D4E5F/0", UriClass::NodeBeacon, {}, {}, 0},
        {"/sig-net/v1/venue-2/node_lost/0A1B2C3D4E5F", UriClass::NodeLost, {}, {}, 0},
        {"/sig-net/v1/venue-2/node_lost/0A1B2C3D4E5F/0", UriClass::NodeLost, {}, {}, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_uri(c.uri);
        // Fatal because the next lines dereference the result; it ends the whole test, so later
        // rows are not tried.
        ASSERT_TRUE(parsed) << c.uri;
        EXPECT_EQ(parsed->uri_class, c.cls) << c.uri;
        EXPECT_TRUE(parsed->canonical) << c.uri;
        EXPECT_EQ(parsed->uri, c.uri);
        EXPECT_EQ(parsed->universe, c.universe) << c.uri;
        EXPECT_EQ(parsed->timecode_stream, c.stream) << c.uri;
        // Asks whether the row has an endpoint, not whether it is non-zero, so the rows with
        // endpoint 0 also have their TUID checked.
        if (c.endpoint) {
            ASSERT_TRUE(parsed->endpoint_address) << c.uri;
            EXPECT_EQ(parsed->endpoint_address->tuid, TUID) << c.uri;
            EXPECT_EQ(parsed->endpoint_address->endpoint, *c.endpoint) << c.uri;
        } else {
            EXPECT_FALSE(parsed->endpoint_address) << c.uri;
        }
    }
    EXPECT_EQ(parse_uri("/sig-net/v1/venue-2/node_lost/0A1B2C3D4E5F")->scope, "venue-2");
}

TEST(SignetUri, LowerCaseTuidParsesButIsNotCanonical) {
    const auto parsed = parse_uri("/sig-net/v1/local/node/0a1b2c3d4e5f/0");
    ASSERT_TRUE(parsed);
    // The flag is the sole sign of the other spelling: parsing succeeds and yields the same bytes.
    EXPECT_FALSE(parsed->canonical);
    EXPECT_EQ(parsed->endpoint_address->tuid, TUID);
}

TEST(SignetUri, RefusesEverythingOutsideTheGrammar) {
    // Numbers must be plain decimal digits: "01", "+1" and "1x" are refused, and so is a number
    // too large for the field. A TUID of 11 or 13 digits fails as does one with a "G". The long
    // scope has 26 letters and 7 digits, 33 characters, one more than the longest accepted below.
    const char* refused[] = {
        "", "/", "sig-net/v1/local/poll", "/sig-net/v1/local/poll/", "//sig-net/v1/local/poll",
        "/sig-net/v1//poll", "/sig-net/v2/local/poll", "/sig-nut/v1/local/poll", "/sig-net/v1/local",
        "/sig-net/v1/local/level/0", "/sig-net/v1/local/level/64000", "/sig-net/v1/local/level/01",
        "/sig-net/v1/local/level/+1", "/sig-net/v1/local/level/1x", "/sig-net/v1/local/level/99999999999",
        "/sig-net/v1/local/level", "/sig-net/v1/local/level/1/2", "/sig-net/v1/local/priority/1",
        "/sig-net/v1/local/timecode/0", "/sig-net/v1/local/timecode/256", "/sig-net/v1/local/sync/1",
        "/sig-net/v1/local/node/0A1B2C3D4E5/0", "/sig-net/v1/local/node/0A1B2C3D4E5F0/0",
        "/sig-net/v1/local/node/0A1B2C3D4E5G/0", "/sig-net/v1/local/node/0A1B2C3D4E5F/65536",
        "/sig-net/v1/local/node/0A1B2C3D4E5F/007", "/sig-net/v1/local/node/0A1B2C3D4E5F",
        "/sig-net/v1/local/node_beacon/0A1B2C3D4E5F/0/0", "/sig-net/v1/local/node_beacon/0A1B2C3D4E5F/00",
        "/sig-net/v1/local/xx", "/sig-net/v1/local/node_beacons/0A1B2C3D4E5F",
        "/sig-net/v1/abcdefghijklmnopqrstuvwxyz0123456/poll", "/sig-net/v1/lo%20cal/poll", "/sig-net/v1/lo cal/poll",
    };
    for (const char* uri : refused) EXPECT_FALSE(parse_uri(uri)) << uri;
    // Shows the four punctuation marks a scope may hold. A space is refused above, both raw and as
    // "%20".
    EXPECT_TRUE(parse_uri("/sig-net/v1/a.b-c_d~E9/poll"));
    EXPECT_TRUE(parse_uri("/sig-net/v1/abcdefghijklmnopqrstuvwxyz012345/poll"));  // 32 characters
}

TEST(SignetUri, BuildersProduceWhatTheParserAccepts) {
    const EndpointAddress address{TUID, 12};
    EXPECT_EQ(build_level_uri(1, "local"), "/sig-net/v1/local/level/1");
    // A priority URI is the level URI of the same universe; a "priority" resource of its own is
    // refused by the parser.
    EXPECT_EQ(build_priority_uri(1, "local"), "/sig-net/v1/local/level/1");
    EXPECT_EQ(build_preview_uri(512, "s"), "/sig-net/v1/s/preview/512");
    EXPECT_EQ(build_sync_uri("local"), "/sig-net/v1/local/sync");
    EXPECT_EQ(build_timecode_uri(9, "local"), "/sig-net/v1/local/timecode/9");
    EXPECT_EQ(build_auxiliary_uri(address, "local"), "/sig-net/v1/local/aux/0A1B2C3D4E5F/12");
    EXPECT_EQ(build_poll_uri("local"), "/sig-net/v1/local/poll");
    EXPECT_EQ(build_manager_uri(address, "local"), "/sig-net/v1/local/manager/0A1B2C3D4E5F/12");
    EXPECT_EQ(build_node_uri(address, "venue"), "/sig-net/v1/venue/node/0A1B2C3D4E5F/12");
    // Called without a scope, the builder writes "local". It also writes the final "/0" that the
    // parser would let it omit.
    EXPECT_EQ(build_node_beacon_uri(TUID), "/sig-net/v1/local/node_beacon/0A1B2C3D4E5F/0");
    EXPECT_EQ(build_node_lost_uri(TUID, "venue"), "/sig-net/v1/venue/node_lost/0A1B2C3D4E5F/0");
    // A zero byte keeps both its digits, so six bytes give twelve characters whatever their
    // values.
    EXPECT_EQ(tuid_to_hex(test::hex_array<6>("00ff10abcdef")), "00FF10ABCDEF");
    // Builders do not validate; the receiver's parser refuses the result.
    EXPECT_FALSE(parse_uri(build_level_uri(0, "local")));
    EXPECT_FALSE(parse_uri(build_timecode_uri(0, "local")));
    EXPECT_FALSE(parse_uri(build_poll_uri("bad scope")));
}

TEST(SignetUri, SplitsSegments) {
    using V = std::vector<std::string_view>;
    // Leading slashes and one slash at the end are dropped, while an empty segment in the middle
    // is kept. The result holds views, so the text that was split must outlive it, as these
    // literals do.
    EXPECT_EQ(split_uri_segments_preserving_empty("/a//b/"), (V{"a", "", "b"}));
    EXPECT_EQ(split_uri_segments_preserving_empty("///a"), (V{"a"}));
    EXPECT_EQ(split_uri_segments_preserving_empty("/"), V{});
    // Two slashes at the end leave one empty segment, because just one of them is dropped.
    EXPECT_EQ(split_uri_segments_preserving_empty("a/b//"), (V{"a", "b", ""}));
    EXPECT_EQ(split_uri_path("/sig-net/v1/local/poll"), (V{"sig-net", "v1", "local", "poll"}));
}

TEST(SignetUri, DiagnosesRefusedUris) {
    // Stands where no narrower message applies: endpoint 65536 is well-formed decimal but out of
    // range and gets this text, while "007" gets the one about leading zeroes.
    const std::string generic = "URI does not match any supported SigNet URI shape";
    const std::string scope = "scope is empty, too long, or contains characters outside RFC3986 unreserved set";
    // The slash rules of the splitter show in the messages: a node URI ending in "/" is short of a
    // segment and gets the shape text, while the manager URI ending in "//" has an empty endpoint
    // segment and gets the endpoint text. The suggested TUID is the input in upper case, filled
    // with zeros on the left to 12 digits.
    const struct {
        const char* uri;
        std::string message;
    } cases[] = {
        {"/sig-net/v1", "expected /sig-net/v1/<scope>/<resource>"},
        {"/signet/v1/local/poll", "prefix must be /sig-net"},
        {"/sig-net/v2/local/poll", "version must be v1"},
        {"/sig-net/v1//poll", scope},
        {"/sig-net/v1/a b/poll", scope},
        {"/sig-net/v1/local/node/0A1B2C3D4E5F/65536", generic},
        {"/sig-net/v1/local/node/0A1B2C3D4E5F/007", "endpoint segment must be a decimal integer without leading zeroes"},
        {"/sig-net/v1/local/node/0A1B2C3D4E5F/", "node URI must be /sig-net/v1/<scope>/node/{12-uppercase-hex-tuid}/{endpoint}"},
        {"/sig-net/v1/local/manager/0A1B2C3D4E5F//", "endpoint segment must be a decimal integer without leading zeroes"},
        {"/sig-net/v1/local/node/abc/1",
         "TUID segment is not canonical: length is 3, expected 12, contains lowercase or non-canonical hex characters; "
         "canonical form would be 000000000ABC"},
        {"/sig-net/v1/local/node_lost/0A1B", "TUID segment is not canonical: length is 4, expected 12; canonical form would be 000000000A1B"},
        {"/sig-net/v1/local/node_lost/0A1B2C3D4E5F/x", "endpoint segment must be a decimal integer without leading zeroes"},
        {"/sig-net/v1/local/node_beacon/0A1B2C3D4E5F/0/1",
         "node_beacon URI must be /sig-net/v1/<scope>/node_beacon/{12-uppercase-hex-tuid}/0"},
        {"/sig-net/v1/local/level/0", generic},
        {"/sig-net/v1/local/level/x", generic},
        {"/sig-net/v1/local/bogus", generic},
    };
    for (const auto& c : cases) EXPECT_EQ(diagnose_uri_parse_failure(c.uri), c.message) << c.uri;
}

TEST(SignetUri, DiagnosesTuidSegments) {
    using namespace std::string_literals;
    // An empty string means there is nothing to report.
    EXPECT_EQ(diagnose_tuid_segment("0A1B2C3D4E5F"), "");
    EXPECT_EQ(diagnose_tuid_segment("abc"),
              "TUID segment is not canonical: length is 3, expected 12, contains lowercase or non-canonical hex "
              "characters; canonical form would be 000000000ABC");
    // The s suffix keeps the NULs, which a plain literal would lose at the first one. The six
    // letters and six NULs make the full 12, so the message speaks of the visible length instead
    // of a wrong length.
    EXPECT_EQ(diagnose_tuid_segment("ABCDEF\0\0\0\0\0\0"s),
              "TUID segment is not canonical: visible length is 6 after trailing NUL padding; canonical form would "
              "be 000000ABCDEF");
    // Several findings are joined by commas. No canonical form is offered, as "G" has no hex
    // value.
    EXPECT_EQ(diagnose_tuid_segment("0A1B2C3D4E5G"),
              "TUID segment is not canonical: contains non-hex characters, contains lowercase or non-canonical hex "
              "characters");
    // A NUL between digits is reported as such and not taken for padding.
    EXPECT_EQ(diagnose_tuid_segment("0A1B\0C3D4E5F"s), "TUID segment is not canonical: contains NUL byte");
    EXPECT_EQ(diagnose_tuid_segment(""), "TUID segment is not canonical: length is 0, expected 12");
    // Printable bytes stay as they are and the others become \x with two upper-case digits. The
    // byte 0xFF is negative where char is signed, yet must still give two digits.
    EXPECT_EQ(escaped_uri("\x2F\x61\x0A\xFF"), "/a\\x0A\\xFF");
}

}  // namespace
}  // namespace signet

/*
 * Checks the text helpers of StringFunctions against tables of inputs with their exact results:
 * trimming, UTF-8 clean-up, JSON scalars, addresses, RDM UIDs and UUIDs. The parsers are mostly
 * fed by their own formatters as well, so a change to a text form has to be made on both sides.
 * Failed RDM UID parses are judged by the JSON line they leave in a CapturedLog and by the
 * untouched output argument. The last tests cover random ids, from one thread and from eight, and
 * the UID derived from a seed.
 */
#include "foundation/StringFunctions.h"

#include <set>
#include <thread>

#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CapturedLog.h"
#include "foundation/OwnIdentity.h"

namespace {

using namespace StringFunctions;
using json = nlohmann::json;

// Trailing NULs and ASCII white space go in any mixture, while leading and inner blanks stay. The
// inputs with NULs pass their length, as a std::string built from a bare literal ends at the first
// NUL: 8 is the five letters of "label" and three NULs.
TEST(StringFunctions, Rtrim) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"label", "label"},
        {std::string("label\0\0\0", 8), "label"},
        {"label \t\n\v\f\r", "label"},
        {" lead", " lead"},
        {"a b", "a b"},
        {"caf\xC3\xA9\xA0", "caf\xC3\xA9\xA0"},  // bytes of 128 and above are never white space
        {"", ""},
        {std::string("\0 \0", 3), ""},
    };
    // Bound by value because rtrim works in place and the table is const.
    for (auto [in, out] : cases) {
        rtrim(in);
        EXPECT_EQ(in, out);
    }
}

// sanitize_utf8 cuts at the first ASCII control character or broken sequence and then drops blanks
// left at the end, so "Beam \xFFmore" gives "Beam" without its space.
TEST(StringFunctions, SanitizeUtf8KeepsTheValidPrefix) {
    struct Case {
        std::string in, out;
    };
    // The DEL case is split into two literals since a hex escape takes all hex digits that follow:
    // in "\x7Fafter" the a and f would join the escape.
    const Case cases[] = {
        {std::string("Spot 1\0\0\0", 9), "Spot 1"},
        {"Wash\tLeft", "Wash"},
        {"Beam \xFFmore", "Beam"},
        {"Proj\xC3\xA9\xC3\xA7teur \xE2\x82\xAC", "Proj\xC3\xA9\xC3\xA7teur \xE2\x82\xAC"},
        {"ok\x7F" "after", "ok"},              // DEL
        {"c1 \xC2\x85 passes", "c1 \xC2\x85 passes"},  // U+0085 lies in 128..159 and passes
        {"over\xC0\xAFlong", "over"},          // overlong form
        {"sur\xED\xA0\x80rogate", "sur"},      // surrogate code point
        {"big\xF4\x90\x80\x80", "big"},        // above U+10FFFF
        {"cut\xE2\x82", "cut"},                // truncated at the end
        {"\x01start", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_utf8(in), out) << in;

    // utf8Safe keeps valid text whole (controls included) and puts U+FFFD where a sequence is broken.
    const Case safeCases[] = {
        {"Wash\tLeft \xE2\x82\xAC", "Wash\tLeft \xE2\x82\xAC"},
        {"Beam \xFFmore", "Beam \xEF\xBF\xBDmore"},
        {"cut\xE2\x82", "cut\xEF\xBF\xBD"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"", ""},
    };
    for (const auto& [in, out] : safeCases) EXPECT_EQ(utf8Safe(in), out) << in;

    // A fixed-size field filled up with NULs: the six letters come back without the fill. The
    // second field shows that the cut at a control character applies here too, so the c after the
    // line feed is lost.
    const char label[8] = {'D', 'i', 'm', 'm', 'e', 'r', 0, 0};
    EXPECT_EQ(spanToStr(label), "Dimmer");
    const char cut[6] = {'a', 'b', '\n', 'c', 0, 0};
    EXPECT_EQ(spanToStr(cut), "ab");
}

// Lower-casing touches ASCII letters alone, so the two bytes of a capital e with acute stay as
// they are. join keeps empty elements, which shows as two separators in a row. The IPv4 value
// holds the first octet in its top byte: 0xC0 is 192.
TEST(StringFunctions, SmallTextHelpers) {
    EXPECT_EQ(toLowerCopy("MiXeD 123 \xC3\x89"), "mixed 123 \xC3\x89");
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
    EXPECT_EQ(ipConfigToStr(true), "dhcp");
    EXPECT_EQ(ipConfigToStr(false), "static");
    EXPECT_EQ(ipToStr(IPv4{0xC0A8010A}), "192.168.1.10");
}

// Integers, booleans and strings give bare text, without quotes for a string. Null, fractions and
// binary values give an empty string, so a caller can't tell them from an empty text.
TEST(StringFunctions, JsonToString) {
    EXPECT_EQ(jsonToString(json(42)), "42");
    EXPECT_EQ(jsonToString(json(-7)), "-7");
    // This is 2^32 + 10, so a conversion through 32 bits would print 10.
    EXPECT_EQ(jsonToString(json(4294967306LL)), "4294967306");  // the whole value, not its low 32 bits
    EXPECT_EQ(jsonToString(json(18446744073709551615ULL)), "18446744073709551615");
    EXPECT_EQ(jsonToString(json(1.5)), "");
    EXPECT_EQ(jsonToString(json(true)), "true");
    EXPECT_EQ(jsonToString(json(false)), "false");
    EXPECT_EQ(jsonToString(json(nullptr)), "");
    EXPECT_EQ(jsonToString(json("text")), "text");
    EXPECT_EQ(jsonToString(json::binary({1, 2})), "");
    EXPECT_EQ(jsonToString(json({{"b", 1}, {"a", json::array({"\xC3\xA9", nullptr})}})), "{\"a\":[\"\xC3\xA9\",null],\"b\":1}");
    EXPECT_EQ(jsonToString(json::array({std::string("bad\xFF")})), "[\"bad\xEF\xBF\xBD\"]");
}

TEST(StringFunctions, MacAndMaskTexts) {
    EXPECT_EQ(macToStr(std::array<uint8_t, 6>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}), "0A:0B:0C:0D:0E:0F");
    EXPECT_EQ(macToStr(std::array<uint8_t, 6>{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00:1A:2B:3C:4D:5E");
    const uint8_t bytes[] = {0x0A, 0x0B, 0x0C};
    // The length decides how many bytes are read, here two of three; a null pointer gives an empty
    // text even with a length of 6.
    EXPECT_EQ(macToStr(bytes, 2), "0A:0B");
    EXPECT_EQ(macToStr(bytes, 0), "");
    EXPECT_EQ(macToStr(nullptr, 6), "");

    // The ends of the range matter most: shifting a 32-bit value by 32 is undefined in C++, so 0
    // bits can't come from a plain shift. Counts above 32 act as 32.
    EXPECT_EQ(maskBitsToIp(0).value, 0u);
    EXPECT_EQ(maskBitsToIp(1).value, 0x80000000u);
    EXPECT_EQ(maskBitsToIp(24).value, 0xFFFFFF00u);
    EXPECT_EQ(maskBitsToIp(31).value, 0xFFFFFFFEu);
    EXPECT_EQ(maskBitsToIp(32).value, 0xFFFFFFFFu);
    EXPECT_EQ(maskBitsToIp(200).value, 0xFFFFFFFFu);
}

TEST(StringFunctions, IpText) {
    EXPECT_TRUE(isValidIpString("10.0.0.1"));
    // Exactly four octets and nothing around them: blanks, a prefix length and host names are
    // refused. For bad text isValidIpString returns false where strToIp throws.
    for (const char* bad : {"10.0.0", "10.0.0.256", " 10.0.0.1", "10.0.0.1 ", "", "10.0.0.1/24", "host"}) {
        EXPECT_FALSE(isValidIpString(bad)) << bad;
    }
    EXPECT_EQ(strToIp("192.168.1.10"), IPv4{0xC0A8010A});
    EXPECT_THROW(strToIp("10.0.0.256"), boost::system::system_error);
}

// The text form is lower-case hex without leading zeros, so its length varies from 3 to 13
// characters.
TEST(StringFunctions, RdmUidText) {
    EXPECT_EQ(rdmUidToStr(RdmUid(0, 0)), "0:0");
    EXPECT_EQ(rdmUidToStr(RdmUid(0xFFFF, 0xFFFFFFFF)), "ffff:ffffffff");
    EXPECT_EQ(rdmUidToStr(RdmUid(0xA1, 0x2F)), "a1:2f");

    // Reading is more lenient than writing: either case, leading zeros, a 0x prefix, a blank
    // before a part and a plus sign all give the same UID.
    for (const char* text : {"a1:2f", "A1:2F", "00a1:0000002f", "0x00a1:0x2f", " a1:2f", "a1: 2f", "+a1:2f"}) {
        RdmUid uid;
        EXPECT_TRUE(strToRdmUid(text, uid)) << text;
        EXPECT_EQ(uid, RdmUid(0xA1, 0x2F)) << text;
    }
    for (const RdmUid uid : {RdmUid(), RdmUid(0xFFFF, 0xFFFFFFFF), RdmUid(0x7FF7, 0x10)}) {
        // Starts at 1:1 so that a parse that reports success without storing its result fails the
        // comparison.
        RdmUid back(1, 1);
        EXPECT_TRUE(strToRdmUid(rdmUidToStr(uid), back));
        EXPECT_EQ(back, uid);
    }
}

TEST(StringFunctions, RdmUidTextFailuresLogAndKeepTheOutput) {
    struct Case {
        const char* text;
        const char* message;
        const char* field;  // metadata key carrying the offending part, if any
    };
    // The text is split at the first colon, so "1:2:3" has the device part "2:3". 10000 and
    // 100000000 are one above what 16 and 32 bits hold. The generic message is for parts that
    // yield no number at all, such as zz, or one beyond 64 bits, such as seventeen f digits.
    const Case cases[] = {
        {"a1", "strToRdmUid: missing colon separator", nullptr},
        {"", "strToRdmUid: missing colon separator", nullptr},
        {":2f", "strToRdmUid: empty estaMan or deviceId part", nullptr},
        {"a1:", "strToRdmUid: empty estaMan or deviceId part", nullptr},
        {"10000:1", "strToRdmUid: invalid estaMan", "estaMan"},
        {"1g:1", "strToRdmUid: invalid estaMan", "estaMan"},
        {"-1:1", "strToRdmUid: invalid estaMan", "estaMan"},
        {"-ffffffffffff0001:1", "strToRdmUid: invalid estaMan", "estaMan"},  // would wrap to ffff
        {"1:100000000", "strToRdmUid: invalid deviceId", "deviceId"},
        {"1:2:3", "strToRdmUid: invalid deviceId", "deviceId"},
        {"1: -2", "strToRdmUid: invalid deviceId", "deviceId"},
        {"zz:1", "strToRdmUid failed", nullptr},
        {"1:fffffffffffffffff", "strToRdmUid failed", nullptr},
    };
    for (const auto& [text, message, field] : cases) {
        // A new capture for each case, so that the count of one line below is for this parse
        // alone.
        CapturedLog log;
        RdmUid uid(0x1234, 0x5678);
        EXPECT_FALSE(strToRdmUid(text, uid)) << text;
        EXPECT_EQ(uid, RdmUid(0x1234, 0x5678)) << text;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        const json line = json::parse(lines[0]);
        EXPECT_EQ(line.value("message", ""), message) << text;
        // The default "?" tells a missing input key from the case whose input is the empty text.
        EXPECT_EQ(line["metadata"].value("input", "?"), text) << text;
        if (field) {
            EXPECT_TRUE(line["metadata"].contains(field)) << text;
        }
        if (std::string(message) == "strToRdmUid failed") {
            EXPECT_FALSE(line.value("error_message", "").empty()) << text;
        }
    }
}

TEST(StringFunctions, UuidText) {
    const std::array<uint8_t, 16> bytes{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                        0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
    const std::string canonical = "123e4567-e89b-12d3-a456-426614174000";
    EXPECT_EQ(uuidToString(bytes), canonical);
    EXPECT_EQ(uuidToString({}), "00000000-0000-0000-0000-000000000000");

    // Hyphens are skipped wherever they stand, and one pair of braces may enclose the text; what
    // counts is 32 hex digits in either case.
    for (const std::string& text : {canonical, "{" + canonical + "}", std::string("123E4567E89B12D3A456426614174000"),
                                    std::string("1-23e4567e89b12d3a456426614174000"),
                                    std::string("-123e4567--e89b12d3a456426614174000-"),
                                    std::string("{123e4567e89b12d3a456426614174000}")}) {
        const auto parsed = stringToUUID(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(uuidToString(*parsed), canonical) << text;
    }
    // Among these are 31 and 33 digits, a brace without its partner, doubled braces, a letter
    // beyond f and blanks, which are not skipped as hyphens are.
    for (const std::string& text :
         {std::string(""), std::string("123e4567e89b12d3a45642661417400"), std::string("123e4567e89b12d3a4564266141740001"),
          "{" + canonical, canonical + "}", std::string("{}"), std::string("{"), std::string("123e4567-e89b-12d3-a456-42661417400g"),
          " " + canonical, "{{" + canonical + "}}", std::string("123e4567 e89b 12d3 a456 426614174000")}) {
        EXPECT_FALSE(stringToUUID(text).has_value()) << text;
    }
}

TEST(StringFunctions, RandomIdsHaveTheUuidLayoutAndVary) {
    std::set<std::string> seen;
    std::array<int, 16> digitCounts{};
    for (int i = 0; i < 2000; ++i) {
        const std::string id = generateRandomId();
        ASSERT_EQ(id.size(), 36u);
        for (size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                ASSERT_EQ(id[p], '-') << id;
            } else {
                ASSERT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
            }
        }
        ASSERT_TRUE(stringToUUID(id).has_value()) << id;
        // No fixed version digit: position 14 takes every value over enough ids.
        ++digitCounts[id[14] <= '9' ? id[14] - '0' : id[14] - 'a' + 10];
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
    // With evenly spread digits each value is expected 2000 / 16 = 125 times, so a zero count
    // points to a digit that can't occur, not to bad luck.
    for (int count : digitCounts) EXPECT_GT(count, 0);
}

TEST(StringFunctions, RandomIdsFromManyThreads) {
    std::vector<std::vector<std::string>> perThread(8);
    std::vector<std::thread> threads;
    // Each thread appends to its own vector, so the lists need no lock and the generator is the
    // one thing shared. The outer vector has its full size beforehand, which keeps the captured
    // references valid.
    for (auto& ids : perThread) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 500; ++i) ids.push_back(generateRandomId());
        });
    }
    for (auto& thread : threads) thread.join();
    // Read after the joins; an id drawn twice, in one thread or in two, makes the set smaller than
    // 4000.
    std::set<std::string> all;
    for (const auto& ids : perThread) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 8u * 500u);
}

TEST(StringFunctions, OwnRdmUidFromSeed) {
    // An empty seed gives device id 1, although the CRC-32 of no bytes is 0.
    EXPECT_EQ(deriveOwnRdmUid(""), RdmUid(OwnIdentity::kEstaManufacturerId, 1));
    // CRC-32 (IEEE 802.3, zlib) check value.
    EXPECT_EQ(deriveOwnRdmUid("123456789"), RdmUid(0x7FF7, 0xCBF43926));
    const std::string installation = "3f2b8c1e-0d4a-4c7e-9a51-6b2e8f0c4d17";
    // The UID depends on the seed alone, so the same installation text gives the same UID again.
    EXPECT_EQ(deriveOwnRdmUid(installation), deriveOwnRdmUid(installation));
    EXPECT_NE(deriveOwnRdmUid(installation), deriveOwnRdmUid(installation + "x"));
    EXPECT_EQ(deriveOwnRdmUid(installation).manufacturerId, 0x7FF7);
}

}  // namespace

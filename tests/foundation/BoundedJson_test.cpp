/*
 * Checks two guards for JSON that comes from clients: parseBounded, which limits nesting and
 * accepts strict JSON only, and wholeNumberIn, which yields an integer only when the value is one
 * and lies in the given range. The number cases pass through both, parsing the text first and then
 * reading the value.
 */
#include "foundation/BoundedJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

TEST(BoundedJson, DepthCapAndStrictness)
{
    // Builds balanced arrays, so nested(2) is "[[]]" and a refusal at depth 65 can only come from
    // the cap of 64.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    nlohmann::json out = 7;
    EXPECT_TRUE(ks::json::parseBounded(nested(64), out));
    out = 7;
    EXPECT_FALSE(ks::json::parseBounded(nested(65), out));
    EXPECT_EQ(out, 7); // unchanged on failure
    // About a million unclosed brackets: a parser that recursed once per bracket could run out of
    // stack here instead of returning false.
    EXPECT_FALSE(ks::json::parseBounded(std::string(1 << 20, '['), out));
    // Brackets inside strings do not count, escaped quotes do not end a string.
    EXPECT_EQ(ks::json::nestingDepth(R"({"a":"[[[[\"[[[","b":[1]})"), 2u);
    EXPECT_TRUE(ks::json::parseBounded(R"({"a":"[[[[\"[[["})", out));
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1,}", "/*c*/1", "1 2", "{\"a\":1}{}"})
        EXPECT_FALSE(ks::json::parseBounded(bad, out)) << bad;
    EXPECT_TRUE(ks::json::parseBounded(" null ", out));
    EXPECT_TRUE(out.is_null());
}

// Client integers are read whole and in range or not at all: nothing wraps (4294967303 as 7), truncates
// (7.9 as 7) or overflows (1e20).
TEST(BoundedJson, WholeNumbersInRange)
{
    constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    // Several inputs look valid after a careless cast. 4294967297 is 2^32 + 1 and would become 1
    // in 32 bits, inside 0 to 255; 18446744073709551615 would become -1 as a signed 64-bit value.
    // "7.0" is refused because it is a floating-point number in JSON, even though its value is
    // whole.
    const struct {
        const char* text;
        std::int64_t min, max;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"7", 0, 4294967295, 7},
        {"0", 0, 255, 0},
        {"255", 0, 255, 255},
        {"256", 0, 255, std::nullopt},
        {"-1", 0, 255, std::nullopt},
        {"-5", -10, 10, -5},
        {"4294967303", 0, 4294967295, std::nullopt},
        {"4294967297", 0, 255, std::nullopt},
        {"7.9", 0, 255, std::nullopt},
        {"7.0", 0, 255, std::nullopt},
        {"1e20", kMin64, kMax64, std::nullopt},
        {"-1e20", kMin64, kMax64, std::nullopt},
        {"9223372036854775807", kMin64, kMax64, kMax64},
        {"9223372036854775808", kMin64, kMax64, std::nullopt},
        {"18446744073709551615", kMin64, kMax64, std::nullopt},
        {"-9223372036854775808", kMin64, kMax64, kMin64},
        {"3", -10, -1, std::nullopt},
        {"\"7\"", 0, 255, std::nullopt},
        {"true", 0, 255, std::nullopt},
        {"null", 0, 255, std::nullopt},
        {"[7]", 0, 255, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        nlohmann::json value;
        ASSERT_TRUE(ks::json::parseBounded(c.text, value));
        // Both ends of the range are allowed, as the cases 0 and 255 show, and a refusal is
        // nullopt, which cannot be mistaken for a valid 0.
        EXPECT_EQ(ks::json::wholeNumberIn(value, c.min, c.max), c.want);
    }
}

} // namespace

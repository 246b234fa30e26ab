#include "foundation/BoundedJson.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

TEST(BoundedJson, DepthCapAndStrictness)
{
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    nlohmann::json out = 7;
    EXPECT_TRUE(ks::json::parseBounded(nested(64), out));
    out = 7;
    EXPECT_FALSE(ks::json::parseBounded(nested(65), out));
    EXPECT_EQ(out, 7); // unchanged on failure
    EXPECT_FALSE(ks::json::parseBounded(std::string(1 << 20, '['), out));
    // Brackets inside strings do not count, escaped quotes do not end a string.
    EXPECT_EQ(ks::json::nestingDepth(R"({"a":"[[[[\"[[[","b":[1]})"), 2u);
    EXPECT_TRUE(ks::json::parseBounded(R"({"a":"[[[[\"[[["})", out));
    for (const char* bad : {"", "{", "[1,]", "{\"a\":1,}", "/*c*/1", "1 2", "{\"a\":1}{}"})
        EXPECT_FALSE(ks::json::parseBounded(bad, out)) << bad;
    EXPECT_TRUE(ks::json::parseBounded(" null ", out));
    EXPECT_TRUE(out.is_null());
}

} // namespace

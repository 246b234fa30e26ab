/*
 * Runs tables of version strings through the split into numbers and the older-than comparison,
 * including text without digits and numbers too big for int.
 */
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/VersionCompare.h"

using ks::version::isOlderVersion;
using ks::version::parseNumericVersionParts;

TEST(VersionCompare, ParseNumericVersionParts) {
    struct Case {
        const char* text;
        std::optional<std::vector<int>> parts;
    };
    // Each run of digits is one part, so "r1.10b2" gives 1, 10, 2; no digits gives an empty list,
    // but a part above 2147483647 gives nullopt.
    const Case cases[] = {
        {"1.2.3", std::vector<int>{1, 2, 3}},
        {"r1.10b2", std::vector<int>{1, 10, 2}},
        {"", std::vector<int>{}},
        {"beta", std::vector<int>{}},
        {"v007", std::vector<int>{7}},
        {"2147483647", std::vector<int>{2147483647}},
        {"1.2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseNumericVersionParts(c.text), c.parts) << c.text;
}

TEST(VersionCompare, IsOlderVersion) {
    struct Case {
        const char* current;
        const char* candidate;
        bool older;
    };
    // Parts compare as numbers, so 1.9 is older than 1.10. A trailing zero part makes neither side
    // older, and an empty, digitless or overflowing side gives false.
    const Case cases[] = {
        {"1.9", "1.10", true},     {"2.0.1", "2.0", false},          {"2.0", "2.0.1", true},
        {"1.2", "1.2.0", false},   {"1.2.0", "1.2", false},          {"", "1.0", false},
        {"1.0", "beta", false},    {"1.0", "1.2147483648", false},   {"1.2147483648", "2.0", false},
        {"V3.1", "v3.2", true},    {"3.2", "3.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isOlderVersion(c.current, c.candidate), c.older) << c.current << " vs " << c.candidate;
}

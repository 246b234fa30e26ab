/*
 * Checks a set meant to be filled, queried and cleared over and over, which keeps its table across
 * clear(). The same keys go into a set with the default hash and, for small cases, into one where
 * all keys collide, so both spread and crowded tables are covered. A second test pins down key
 * identity: pointers count by address, string views by content.
 */
#include "foundation/PassSet.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every key in one probe run: only the keys themselves tell them apart.
struct OneHash {
    // A constant result makes equality the only way to separate keys.
    std::size_t operator()(int) const { return 5; }
};

TEST(PassSet, InsertsEachKeyOnceAcrossGrowthAndPasses) {
    struct Case {
        const char* what;
        int keys;     // 0 .. keys-1, inserted in turn
        int passes;   // cleared between passes
    };
    // 8 and 9 keys sit on either side of the first growth: at no more than half full, 8 keys fit
    // in 16 slots while 9 need at least 18.
    const Case cases[] = {
        {"empty", 0, 2},
        {"one key", 1, 2},
        {"fills the first table to half", 8, 3},
        {"grows once", 9, 3},
        {"grows many times", 1000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both sets live outside the pass loop, so later passes run on a table that has already
        // been used and cleared.
        ks::PassSet<int> plain;
        ks::PassSet<int, OneHash> colliding;
        std::size_t room = 0;
        for (int pass = 0; pass < c.passes; ++pass) {
            EXPECT_TRUE(plain.empty());
            EXPECT_FALSE(plain.contains(0));
            for (int k = 0; k < c.keys; ++k) {
                EXPECT_TRUE(plain.insert(k)) << k;
                EXPECT_FALSE(plain.insert(k)) << k;
                // With colliding keys the work grows with the square of the count, so the 1000-key
                // case is left to the plain set.
                if (c.keys <= 64) {
                    EXPECT_TRUE(colliding.insert(k)) << k;
                    EXPECT_FALSE(colliding.insert(k)) << k;
                }
            }
            EXPECT_EQ(plain.size(), std::size_t(c.keys));
            // Checked again after the last insert, since keys added early must survive every later
            // growth.
            for (int k = 0; k < c.keys; ++k) EXPECT_TRUE(plain.contains(k)) << k;
            EXPECT_FALSE(plain.contains(c.keys));
            if (c.keys <= 64) {
                for (int k = 0; k < c.keys; ++k) EXPECT_TRUE(colliding.contains(k)) << k;
                EXPECT_FALSE(colliding.contains(c.keys));
            }
            EXPECT_LE(plain.size() * 2, plain.capacity());
            // A pass no larger than the one before allocates nothing.
            if (pass > 0) {
                EXPECT_EQ(plain.capacity(), room);
            }
            room = plain.capacity();
            plain.clear();
            colliding.clear();
        }
    }
}

TEST(PassSet, PointersAndViewsAreTheirKeys) {
    // Adjacent elements: addresses alike in their low bits.
    std::vector<long> items(100);
    ks::PassSet<const long*> pointers;
    // All 100 elements hold 0, so a set that compared the pointed-to values would accept only the
    // first.
    for (const long& item : items) EXPECT_TRUE(pointers.insert(&item));
    for (const long& item : items) EXPECT_FALSE(pointers.insert(&item));
    EXPECT_EQ(pointers.size(), items.size());

    // Views of equal texts at different addresses are one key.
    const std::string first = "0f4c2e1a-0000-4000-8000-000000000001";
    const std::string again = first;
    const std::string other = "0f4c2e1a-0000-4000-8000-000000000002";
    // Views do not own their text, so the strings are declared first and outlive the set.
    ks::PassSet<std::string_view> views;
    EXPECT_TRUE(views.insert(first));
    EXPECT_FALSE(views.insert(again));
    EXPECT_TRUE(views.contains(again));
    EXPECT_FALSE(views.contains(other));
    EXPECT_TRUE(views.insert(std::string_view()));
    EXPECT_TRUE(views.contains(std::string_view("")));
}

}  // namespace

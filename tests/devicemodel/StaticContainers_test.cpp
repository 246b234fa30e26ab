/*
 * Checks the multimap, the list and the map: which sizes they accept, in what order they keep
 * elements and what a lookup gives back. The capacity in the template arguments is no limit, as
 * 201 elements go into containers declared for 200. The map is different in kind: it is built over
 * a table that the caller owns.
 */
#include "devicemodel/StaticContainers.h"

#include <gtest/gtest.h>

namespace {

TEST(StaticMultimap, CapacityIsNominalAndEqualKeysKeepInsertionOrder) {
    StaticMultimap<int, int, 200> map;
    EXPECT_EQ(map.findEntry(1), nullptr);
    for (int i = 0; i < 201; ++i)
        EXPECT_TRUE(map.insert(i, i));
    EXPECT_EQ(map.size(), 201u);
    EXPECT_FALSE(map.full());

    StaticMultimap<int, char, 4> equal;
    equal.insert(5, 'a');
    equal.insert(3, 'x');
    equal.insert(5, 'b');
    equal.insert(5, 'c');
    // Key 3 went in between the values of key 5, so "abc" shows insertion order within a key and
    // begin() shows order across keys.
    ASSERT_NE(equal.findEntry(5), nullptr);
    EXPECT_EQ(equal.findEntry(5)->second, 'a');
    std::string order;
    auto [first, last] = equal.equal_range(5);
    for (auto it = first; it != last; ++it)
        order += it->second;
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(equal.begin()->first, 3);
    EXPECT_EQ(equal.findEntry(4), nullptr);

    // Erasing needs key and value to match, so 'a' and 'c' stay under key 5.
    EXPECT_TRUE(equal.eraseEntry(5, 'b'));
    EXPECT_FALSE(equal.eraseEntry(5, 'b'));
    EXPECT_EQ(equal.count(5), 2u);
}

TEST(StaticMultimap, HonoursAFullOverride) {
    // insert() asks the virtual full() first, so this override refuses the element although the
    // map is empty.
    struct Refusing : StaticMultimapInterface<int, int> {
        bool full() const override { return true; }
    } refusing;
    EXPECT_FALSE(refusing.insert(1, 1));
    EXPECT_TRUE(refusing.empty());
}

TEST(StaticList, AppendsBeyondItsCapacity) {
    StaticList<int, 200> list;
    for (int i = 0; i < 201; ++i)
        list.append(i);
    EXPECT_EQ(list.count(), 201u);
    EXPECT_EQ(list.back(), 200);
}

TEST(StaticMap, SortsOnceAndFindsOnlyExactKeys) {
    static int a = 1, b = 2, c = 3;
    // Unsorted on purpose: 10 must come first once the map is built.
    static std::pair<uint32_t, int*> table[] = {{30, &c}, {10, &a}, {20, &b}, {40, nullptr}};
    static const StaticMap<int*> map(table, 4);
    EXPECT_EQ(map.begin()->first, 10u);
    ASSERT_NE(map.find(20), nullptr);
    EXPECT_EQ(map.find(20)->second, &b);
    ASSERT_NE(map.find(40), nullptr);  // found; a null handler is the dispatcher's business
    EXPECT_EQ(map.find(40)->second, nullptr);
    for (uint32_t missing : {0u, 15u, 25u, 41u, 0xFFFFFFFFu})
        EXPECT_EQ(map.find(missing), nullptr) << missing;
}

}  // namespace

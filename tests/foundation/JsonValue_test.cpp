// JsonValue: a JSON value held out of line reads as null when empty or moved from, copies deeply, and
// compares and converts like the nlohmann::json it holds.
#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/JsonValue.h"

namespace {

using nlohmann::json;

TEST(JsonValue, EmptyAndMovedFromReadAsNull) {
    JsonValue empty;
    EXPECT_TRUE(empty->is_null());
    EXPECT_EQ(empty, JsonValue(nullptr));
    JsonValue held = json{{"ip", "10.0.0.1"}};
    JsonValue taken = std::move(held);
    EXPECT_TRUE(held->is_null());  // NOLINT(bugprone-use-after-move): a moved-from value is defined as null
    EXPECT_EQ(taken, (json{{"ip", "10.0.0.1"}}));
}

TEST(JsonValue, CopiesAreDeepAndWritesGoToTheHeldValue) {
    JsonValue original = json::array({1, 2});
    JsonValue copy = original;
    copy.get().push_back(3);
    EXPECT_EQ(original, json::array({1, 2}));
    EXPECT_EQ(copy, json::array({1, 2, 3}));
    copy = original;
    EXPECT_EQ(copy, original);
    JsonValue written;
    written.get()["a"] = 1;  // an empty value becomes a held null first
    EXPECT_EQ(written, (json{{"a", 1}}));
}

TEST(JsonValue, NumbersTextsAndJsonCompareAndConvertAsJson) {
    struct Case {
        JsonValue value;
        json expected;
    };
    const Case cases[] = {{10, json(10)}, {true, json(true)}, {"5", json("5")}, {json::object(), json::object()}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, c.expected);
        EXPECT_EQ(c.expected, c.value);
        const json& view = c.value;
        EXPECT_EQ(view, c.expected);
        EXPECT_EQ((json{{"v", c.value}}), (json{{"v", c.expected}}));
        std::ostringstream text;
        text << c.value;
        EXPECT_EQ(text.str(), c.expected.dump());
    }
    JsonValue assigned;
    assigned = 7;
    EXPECT_EQ(assigned, 7);
    assigned = "seven";
    EXPECT_EQ(assigned, "seven");
    EXPECT_FALSE(assigned == JsonValue(7));
}

}  // namespace

/*
 * Runs validatePlan and number over tables of inputs and compares the outcomes with the exact
 * value or message expected. The plan cases are mainly copies of one accepted plan with a part
 * changed, so a wrong outcome points at that part. The refusal helper turns a call into text: the
 * message of a std::invalid_argument, or "(no error)" when nothing was thrown. Errors of the JSON
 * library form a separate group, checked by type and not by wording.
 */
#include "MvrTestSupport.h"
#include "mvr/Plan.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using mvrtest::refusal;

constexpr const char* kNamesText = "A fixture name or mode is missing or too long.";
constexpr const char* kPatchText = "The fixture patch could not be read.";
constexpr const char* kBreaksText = "Each DMX break must have a different number.";
constexpr const char* kInvalidText = "A fixture has an invalid patch or footprint. Correct it and try again.";

json basePlan() {
  return {{"label", ""}, {"fixtureId", ""}, {"gdtfSpec", ""}, {"gdtfMode", ""},
          {"addresses", json::array()}, {"footprints", json::object()}};
}

// The plan is taken by value, so the caller's copy keeps its addresses. The numbers are json
// values so that a case can pass 1e30, true or a string where a whole number belongs.
json withAddress(json plan, json breakNumber, json universe, json address) {
  plan["addresses"].push_back({{"break", breakNumber}, {"universe", universe}, {"address", address}});
  return plan;
}

TEST(MvrPlan, ValidationTable) {
  // The letter takes two bytes in UTF-8, so 512 of them fill the limit of 1024 bytes exactly. One
  // more makes 1026 bytes and is refused, which shows that bytes are counted and not characters.
  std::string utf8x512;
  for (int i = 0; i < 512; ++i) utf8x512 += "é";
  json many = basePlan();
  for (int b = 0; b < 512; ++b) many = withAddress(many, b, 1, 1);
  // The extra address uses break 512, which is accepted on its own further down, so only the count
  // of 513 can cause the refusal.
  json tooMany = many;
  tooMany["addresses"].push_back({{"break", 512}, {"universe", 1}, {"address", 1}});
  json twoBad = withAddress(basePlan(), 0, 0, 1);
  twoBad["label"] = std::string(1025, 'x');

  auto set = [](json plan, const char* key, json value) {
    plan[key] = std::move(value);
    return plan;
  };
  // A missing key is not the same as a null one: null footprints are accepted, while a plan
  // without the key throws a library error.
  auto without = [](json plan, const char* key) {
    plan.erase(key);
    return plan;
  };
  struct Case {
    const char* what;
    json plan;
    std::string message;
  };
  // The numbers past 32 bits catch a narrowing before the range check: 4294967297 cut to 32 bits
  // would be 1, a valid universe. Universe 7.9 and true pass here, although an edit of a Set
  // refuses such values.
  const Case cases[] = {
      {"empty names and lists", basePlan(), "(no error)"},
      {"null footprints", set(basePlan(), "footprints", nullptr), "(no error)"},
      {"not an object", json::array(), kNamesText},
      {"label 1024 bytes", set(basePlan(), "label", std::string(1024, 'x')), "(no error)"},
      {"label 1025 bytes", set(basePlan(), "label", std::string(1025, 'x')), kNamesText},
      {"512 two-byte characters", set(basePlan(), "gdtfMode", utf8x512), "(no error)"},
      {"513 two-byte characters", set(basePlan(), "gdtfMode", utf8x512 + "é"), kNamesText},
      {"missing fixtureId", without(basePlan(), "fixtureId"), kNamesText},
      {"numeric gdtfSpec", set(basePlan(), "gdtfSpec", 3), kNamesText},
      {"no addresses", without(basePlan(), "addresses"), kPatchText},
      {"addresses object", set(basePlan(), "addresses", json::object()), kPatchText},
      {"512 addresses", many, "(no error)"},
      {"513 addresses", tooMany, kPatchText},
      {"break 0 and 512", withAddress(withAddress(basePlan(), 0, 1, 1), 512, 1, 1), "(no error)"},
      {"break 513", withAddress(basePlan(), 513, 1, 1), kBreaksText},
      {"break -1", withAddress(basePlan(), -1, 1, 1), kBreaksText},
      {"break twice", withAddress(withAddress(basePlan(), 0, 1, 1), 0, 2, 1), kBreaksText},
      {"break beyond 64 bits", withAddress(basePlan(), 1e30, 1, 1), kBreaksText},
      {"break 2^32 (never wraps to 0)", withAddress(basePlan(), 4294967296LL, 1, 1), kBreaksText},
      {"universe 4194304", withAddress(basePlan(), 0, 4194304, 1), "(no error)"},
      {"universe 4194305", withAddress(basePlan(), 0, 4194305, 1), kInvalidText},
      {"universe 2^32 + 1", withAddress(basePlan(), 0, 4294967297LL, 1), kInvalidText},
      {"universe 7.9", withAddress(basePlan(), 0, 7.9, 1), "(no error)"},
      {"universe true", withAddress(basePlan(), 0, true, 1), "(no error)"},
      {"address 512", withAddress(basePlan(), 0, 1, 512), "(no error)"},
      {"address 0", withAddress(basePlan(), 0, 1, 0), kInvalidText},
      {"footprint keys 0 512 07", set(basePlan(), "footprints", {{"0", 1}, {"512", 512}, {"07", 3}}), "(no error)"},
      {"footprint key 513", set(basePlan(), "footprints", {{"513", 1}}), kInvalidText},
      {"footprint key 1.0", set(basePlan(), "footprints", {{"1.0", 1}}), kInvalidText},
      {"footprint key with blank", set(basePlan(), "footprints", {{" 1", 1}}), kInvalidText},
      {"footprint empty key", set(basePlan(), "footprints", {{"", 1}}), kInvalidText},
      {"footprint value 0", set(basePlan(), "footprints", {{"1", 0}}), kInvalidText},
      {"footprint value 513", set(basePlan(), "footprints", {{"1", 513}}), kInvalidText},
      {"names before patch", twoBad, kNamesText},
  };
  // A json::exception is no std::invalid_argument, so it would come back as "(other error: …)" and
  // fail the row.
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { ks::mvr::validatePlan(c.plan); }), c.message) << c.what;

  // The library's own errors: missing keys, non-numeric values, footprints neither object nor null.
  json missingUniverse = basePlan();
  missingUniverse["addresses"].push_back({{"break", 0}, {"address", 1}});
  EXPECT_THROW(ks::mvr::validatePlan(missingUniverse), json::exception);
  EXPECT_THROW(ks::mvr::validatePlan(withAddress(basePlan(), 0, "1", 1)), json::exception);
  EXPECT_THROW(ks::mvr::validatePlan(without(basePlan(), "footprints")), json::exception);
  EXPECT_THROW(ks::mvr::validatePlan(set(basePlan(), "footprints", json::array())), json::exception);
}

TEST(MvrPlan, NumberTable) {
  struct Case {
    const char* text;
    std::int32_t min, max;
    // A row cannot expect -999 as a real result, even where its range includes that number.
    std::int64_t expected;  // -999 = refused
  };
  // The whole text must be a number. "0x1" has a minimum of 0 because a reader that stopped at the
  // x would return 0 and pass unnoticed. A minus sign is read, a plus sign is not.
  const Case cases[] = {
      {"1", 1, 512, 1},       {"512", 1, 512, 512},     {"007", 1, 512, 7},  {"-3", -5, 5, -3},
      {"0", 1, 512, -999},    {"513", 1, 512, -999},    {"+1", 1, 512, -999}, {" 1", 1, 512, -999},
      {"1 ", 1, 512, -999},   {"", 1, 512, -999},       {"1.0", 1, 512, -999}, {"0x1", 0, 512, -999},
      {"2147483647", 1, 2147483647, 2147483647},        {"2147483648", 1, 2147483647, -999},
      {"-2147483649", -2147483647 - 1, 0, -999},        {"99999999999999999999", 1, 2147483647, -999},
  };
  for (const auto& c : cases) {
    if (c.expected == -999) {
      EXPECT_EQ(refusal([&] { ks::mvr::number(c.text, c.min, c.max); }), kInvalidText) << c.text;
    } else {
      EXPECT_EQ(ks::mvr::number(c.text, c.min, c.max), c.expected) << c.text;
    }
  }
}

}  // namespace

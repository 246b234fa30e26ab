/*
 * Checks how planned fixtures are paired with live devices, and which changes a device would need
 * to follow its plan. Small builders make the plans and devices as JSON; the matching tests pass a
 * map of member ids and a map of device ids to matchLive, while the change tests pass one plan and
 * one device to planChanges. Two tests walk a table of named cases with a loop at the end that
 * compares the results, and the rest assert directly. No state is shared between the tests, so
 * they can run in any order.
 */
#include "mvr/Match.h"
#include "mvr/PlanChanges.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// A GDTF plan of manufacturer 0x02A0 and the given model, patched at (universe, address) on break 1.
json gdtfPlan(int model, int universe, int address, const std::string& fixtureId = "", const std::string& label = "") {
  // 672 is 0x02A0 in decimal, so these plans pair with live uids that begin with "02a0:".
  json plan = {{"label", label}, {"fixtureId", fixtureId}, {"gdtfMode", "Std"}, {"definitionKind", "gdtf"},
               {"definition", {{"rdm", {{"manufacturerId", 672}, {"deviceModelId", model}}}}},
               {"addresses", json::array()}};
  // With universe 0 the array stays present but empty and the address argument is ignored;
  // planNoAddress below relies on this.
  if (universe > 0) plan["addresses"].push_back({{"break", 1}, {"universe", universe}, {"address", address}});
  return plan;
}

// A live device on Art-Net port address universe - 1 (0: none) at the given DMX address.
json liveDeviceJson(const std::string& uid, const std::string& model, int universe, int address,
                    const std::string& label = "") {
  // The model is text here but a number in the plan, so "0001" has to compare equal to 1.
  json device = {{"display", {{"rdmUid", uid}, {"modelId", model}, {"dmxAddress", address}, {"rdmDeviceLabel", label}}},
                 {"configuration", json::object()},
                 {"universeKeys", json::array()}};
  // A device without a universe keeps its dmxAddress, yet that address alone is no patch point:
  // the table below expects such a device to be a candidate, not a match.
  if (universe > 0) device["universeKeys"].push_back({{"protocol", "ARTNET"}, {"universeId", universe - 1}});
  return device;
}

// Scans the members array for the id and gives JSON null when it is absent, so callers must test
// is_object() before using at().
json entryOf(const json& result, const std::string& memberId) {
  for (const auto& entry : result.at("members"))
    if (entry.at("memberId") == memberId) return entry;
  return nullptr;
}

TEST(MvrMatch, EmptyAndUnplanned) {
  // The whole result is compared, so the five counters and both arrays must be present even when
  // there is nothing to report.
  EXPECT_EQ(ks::mvr::matchLive(json::object(), json::object()),
            (json{{"summary", {{"matched", 0}, {"ambiguous", 0}, {"missing", 0}, {"unidentified", 0}, {"unplanned", 0}}},
                  {"members", json::array()},
                  {"unplanned", json::array()}}));
  // Only a, b and c have a usable identity, a hex manufacturer and a colon in the uid plus a model
  // id that fits 16 bits. Device y fails because its uid has no colon.
  const json devices = {{"c", liveDeviceJson("02a0:1", "1", 1, 1)},
                        {"a", liveDeviceJson("02a0:2", "1", 1, 1)},
                        {"b", liveDeviceJson("02a0:3", "1", 0, 1)},
                        {"x", liveDeviceJson("0x02a0:4", "1", 1, 1)},   // no identity: takes no part
                        {"y", liveDeviceJson("02a04", "1", 1, 1)},
                        {"z", liveDeviceJson("-1:4", "1", 1, 1)},       // negative manufacturer
                        {"w", liveDeviceJson("02a0:5", "65536", 1, 1)}}; // model id beyond 16 bits
  // Null members count as an empty plan, so every device with an identity ends up unplanned,
  // including b, which has no universe.
  const json result = ks::mvr::matchLive(nullptr, devices);
  // The devices were listed as c, a, b; nlohmann::json keeps object keys sorted, and the expected
  // ids are in that order.
  EXPECT_EQ(result.at("unplanned"), (json{"a", "b", "c"}));
  EXPECT_EQ(result.at("summary").at("unplanned"), 3);
}

TEST(MvrMatch, StatusAndBasisTable) {
  struct Case {
    const char* what;
    json members;
    json devices;
    // A key left out is still checked: without "basis" or "stableId" the result must lack it or
    // hold null, and without "candidates" or "others" the result must hold an empty array.
    json expected;  // memberId -> {"status", "basis"?, "stableId"?, "candidates"?, "others"?}
    // Ids of devices that are neither matched nor a candidate for some member. In the last case d1
    // and d2 are candidates of m1 and m2, so d3 alone is unplanned, although m3 lists all three
    // under "others".
    json unplanned;
  };
  // The rdm ids and the address still fit the device in its case, so definitionKind alone makes
  // this member unidentified.
  json generic = gdtfPlan(1, 1, 1);
  generic["definitionKind"] = "generic";
  // No device in its case is called "gone". The device of the right model sits on universe 2 while
  // the plan says 1, so it is listed under "others" and the member is missing.
  json assignedElsewhere = {{"plan", gdtfPlan(1, 1, 1)}, {"assignment", {{"stableId", "gone"}}}};
  // The assigned device exists but has model 2 where the plan wants 1, so the assignment does not
  // hold and the patch at universe 1, address 5 decides for "right".
  json assignedOtherModel = {{"plan", gdtfPlan(1, 1, 5)}, {"assignment", {{"stableId", "other"}}}};
  json lowBreak = gdtfPlan(1, 2, 10);
  // Break 0 is added after break 1, so taking the first array entry would give universe 2, address
  // 10 instead of the expected 5 and 1.
  lowBreak["addresses"].push_back({{"break", 0}, {"universe", 5}, {"address", 1}});
  // The cases show how evidence ranks. An assignment to a fitting device beats an exact patch: b
  // wins on universe 3 while a sits on the planned address. An exact patch gives basis "patch",
  // and a lone device elsewhere on the universe gives "universe". Two devices at one patch are
  // told apart by label against fixtureId, ignoring case and outer blanks, so "  Spot 1\t" equals
  // "spot 1"; without labels both members stay ambiguous with both devices as candidates.
  const Case cases[] = {
      {"identity 02A00001 by patch", {{"m", {{"plan", gdtfPlan(1, 1, 1)}}}}, {{"d", liveDeviceJson("02a0:12345678", "0001", 1, 1)}},
       {{"m", {{"status", "matched"}, {"basis", "patch"}, {"stableId", "d"}}}}, json::array()},
      {"generic is unidentified", {{"m", {{"plan", generic}}}}, {{"d", liveDeviceJson("02a0:1", "1", 1, 1)}},
       {{"m", {{"status", "unidentified"}}}}, {"d"}},
      {"sACN 1 is universe 1", {{"m", {{"plan", gdtfPlan(1, 1, 7)}}}},
       {{"d", {{"display", {{"rdmUid", "02a0:1"}, {"modelId", "1"}, {"dmxAddress", 7}}},
               {"universeKeys", {{{"protocol", "SACN"}, {"universeId", 1}}}}}}},
       {{"m", {{"status", "matched"}, {"basis", "patch"}, {"stableId", "d"}}}}, json::array()},
      {"same universe other address", {{"m", {{"plan", gdtfPlan(1, 1, 1)}}}}, {{"d", liveDeviceJson("02a0:1", "1", 1, 100)}},
       {{"m", {{"status", "matched"}, {"basis", "universe"}, {"stableId", "d"}}}}, json::array()},
      {"two and two at one patch", {{"m1", {{"plan", gdtfPlan(1, 1, 1)}}}, {"m2", {{"plan", gdtfPlan(1, 1, 1)}}}},
       {{"d1", liveDeviceJson("02a0:1", "1", 1, 1)}, {"d2", liveDeviceJson("02a0:2", "1", 1, 1)}},
       {{"m1", {{"status", "ambiguous"}, {"candidates", {"d1", "d2"}}}}, {"m2", {{"status", "ambiguous"}, {"candidates", {"d1", "d2"}}}}},
       json::array()},
      {"label separates them", {{"m1", {{"plan", gdtfPlan(1, 1, 1, "spot 1")}}}, {"m2", {{"plan", gdtfPlan(1, 1, 1, "spot 2")}}}},
       {{"d1", liveDeviceJson("02a0:1", "1", 1, 1, "  Spot 1\t")}, {"d2", liveDeviceJson("02a0:2", "1", 1, 1, "SPOT 2")}},
       {{"m1", {{"status", "matched"}, {"basis", "label"}, {"stableId", "d1"}}},
        {"m2", {{"status", "matched"}, {"basis", "label"}, {"stableId", "d2"}}}},
       json::array()},
      {"universe-less device is only a candidate", {{"m", {{"plan", gdtfPlan(1, 1, 1)}}}}, {{"d", liveDeviceJson("02a0:1", "1", 0, 50)}},
       {{"m", {{"status", "ambiguous"}, {"candidates", {"d"}}}}}, json::array()},
      {"assigned device absent", {{"m", assignedElsewhere}}, {{"d", liveDeviceJson("02a0:1", "1", 2, 1)}},
       {{"m", {{"status", "missing"}, {"others", {"d"}}}}}, {"d"}},
      {"assigned device of another model", {{"m", assignedOtherModel}},
       {{"other", liveDeviceJson("02a0:1", "2", 1, 5)}, {"right", liveDeviceJson("02a0:2", "1", 1, 5)}},
       {{"m", {{"status", "matched"}, {"basis", "patch"}, {"stableId", "right"}}}}, {"other"}},
      {"assigned wins", {{"m", {{"plan", gdtfPlan(1, 1, 1)}, {"assignment", {{"stableId", "b"}}}}}},
       {{"a", liveDeviceJson("02a0:1", "1", 1, 1)}, {"b", liveDeviceJson("02a0:2", "1", 3, 9)}},
       {{"m", {{"status", "matched"}, {"basis", "assigned"}, {"stableId", "b"}}}}, {"a"}},
      {"lowest break is the patch point", {{"m", {{"plan", lowBreak}}}}, {{"d", liveDeviceJson("02a0:1", "1", 5, 1)}},
       {{"m", {{"status", "matched"}, {"basis", "patch"}, {"stableId", "d"}}}}, json::array()},
      {"candidate elsewhere is not unplanned; others-only is",
       {{"m1", {{"plan", gdtfPlan(1, 1, 1)}}}, {"m2", {{"plan", gdtfPlan(1, 1, 2)}}}, {"m3", {{"plan", gdtfPlan(1, 4, 2)}}}},
       {{"d1", liveDeviceJson("02a0:1", "1", 1, 9)}, {"d2", liveDeviceJson("02a0:2", "1", 1, 9)}, {"d3", liveDeviceJson("02a0:3", "1", 7, 9)}},
       {{"m1", {{"status", "ambiguous"}, {"candidates", {"d1", "d2"}}, {"others", {"d3"}}}},
        {"m2", {{"status", "ambiguous"}, {"candidates", {"d1", "d2"}}, {"others", {"d3"}}}},
        {"m3", {{"status", "missing"}, {"others", {"d1", "d2", "d3"}}}}},
       {"d3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json result = ks::mvr::matchLive(c.members, c.devices);
    for (const auto& [memberId, expected] : c.expected.items()) {
      const json entry = entryOf(result, memberId);
      // entryOf returns null for an unknown id, and at() on null would throw. A failed ASSERT
      // leaves the whole test, so later cases do not run.
      ASSERT_TRUE(entry.is_object()) << memberId;
      EXPECT_EQ(entry.at("status"), expected.at("status")) << memberId;
      EXPECT_EQ(entry.value("basis", json()), expected.value("basis", json())) << memberId;
      EXPECT_EQ(entry.value("stableId", json()), expected.value("stableId", json())) << memberId;
      // at() rather than value(): the result must carry both arrays even when they are empty.
      EXPECT_EQ(entry.at("candidates"), expected.value("candidates", json::array())) << memberId;
      EXPECT_EQ(entry.at("others"), expected.value("others", json::array())) << memberId;
    }
    EXPECT_EQ(result.at("unplanned"), c.unplanned);
  }
}

TEST(MvrMatch, DeviceFitsPlanAndNormalized) {
  // Universe and address are 0 here, so the fit rests on manufacturer and model alone, and the hex
  // digits may be upper case.
  EXPECT_TRUE(ks::mvr::deviceFitsPlan(gdtfPlan(1, 1, 1), liveDeviceJson("02A0:9", "1", 0, 0)));
  EXPECT_FALSE(ks::mvr::deviceFitsPlan(gdtfPlan(2, 1, 1), liveDeviceJson("02A0:9", "1", 0, 0)));
  EXPECT_FALSE(ks::mvr::deviceFitsPlan(gdtfPlan(1, 1, 1), liveDeviceJson("02A0", "1", 0, 0)));
  json tooBig = gdtfPlan(70000, 1, 1);  // would run into the manufacturer's bits
  // 70000 is 65536 + 4464. Packed below the manufacturer without a range check, the extra bit
  // would turn 02A0 into 02A1 and the plan would wrongly equal this device.
  EXPECT_FALSE(ks::mvr::deviceFitsPlan(tooBig, liveDeviceJson("02A1:9", "4464", 0, 0)));
  EXPECT_EQ(ks::mvr::normalized(" \tMode 2\t "), "mode 2");
  EXPECT_EQ(ks::mvr::normalized("  \t"), "");
  // Only ASCII letters are lowered; the two UTF-8 bytes of the umlaut pass through. The expected
  // literal is split because "\x84b" would be read as one longer hex escape.
  EXPECT_EQ(ks::mvr::normalized("ÄB"), "\xC3\x84" "b");
  // A wrong JSON type throws, unlike a uid string that cannot be parsed, which just leaves the
  // device out.
  EXPECT_THROW(ks::mvr::matchLive(json::object(), json{{"d", {{"display", {{"rdmUid", 5}}}}}}), json::exception);
  EXPECT_THROW(ks::mvr::matchLive(json::array({json::object()}), json::object()), json::exception);
  EXPECT_THROW(ks::mvr::planChanges(json::object(), json{{"display", json::array()}}, false), json::exception);
}

// Sets no defaults inside display, so a case can leave a field out entirely; an absent label, for
// example, is expected as a null "current".
json changesDevice(json display, json configuration = json::object(), json keys = json::array()) {
  return {{"display", std::move(display)}, {"configuration", std::move(configuration)}, {"universeKeys", std::move(keys)}};
}

TEST(MvrPlanChanges, ModeAddressLabelUniverseTable) {
  json extended = gdtfPlan(1, 1, 10, "12");
  extended["gdtfMode"] = "Extended";
  // Maps the mode name to personality number 3, which comes into play when no label reported by
  // the device matches "Extended".
  extended["definition"]["rdm"]["personalities"] = {{"Extended", 3}};
  // Describes mode 1. Cases that list it alone with a dmxPersonalityCount of 4 stand for a device
  // that has not named its other modes.
  const json four = {{"index", 1}, {"label", "Std"}, {"dmxFootprint", 10}};
  // Holds number 3 under another name, so the definition's number is contradicted and the mode
  // must stay as it is.
  const json basic3 = {{"index", 3}, {"label", "Basic"}};
  json planNoAddress = gdtfPlan(1, 0, 0, "12");
  // A universe has 512 slots: 10 channels from 503 end exactly at 512, while from 504 they would
  // end at 513.
  json plan503 = gdtfPlan(1, 1, 503, "12");
  json plan504 = gdtfPlan(1, 1, 504, "12");
  // Universe 5 is Art-Net 4, counted from 0, or sACN 5, counted from 1; the expected note names
  // both.
  json plan5 = gdtfPlan(1, 5, 1, "12");
  struct Case {
    const char* what;
    json plan;
    // The footprint can come from the current mode's entry or from display. With mode 3 at 505
    // channels, address 10 would end at 514, so the note is expected even though the device is
    // already at 10. Where mode 3 has no entry, no footprint is known and no note appears.
    json device;
    // When false, the label yields neither a change nor a note, even with an empty fixture ID.
    // When true, up to 32 bytes are planned as a change, and 33 bytes give a note instead.
    bool labels;
    json changes;
    // Universe differences appear here and never as a change. Keys that cannot be used, such as
    // sACN 0 or protocol "X", are ignored, and with none left there is no note.
    json notes;
  };
  // Mode lookup goes by label first, and a later duplicate wins: "Std" at 2 and "STD" at 4 plan 4.
  // Failing that, the definition's number 3 is used if the device has that many modes and does not
  // name 3 differently. With a count of 2 a note says no mode matches; with a count of 1 nothing
  // is reported. In the expected values, a brace list becomes an object only if each element is a
  // pair starting with a string, so one change in its own braces is still an array.
  const Case cases[] = {
      {"already in line", gdtfPlan(1, 1, 10, "12"),
       changesDevice({{"dmxPersonalities", {{{"index", 2}, {"label", " std "}}}}, {"dmxPersonalityIndex", 2},
                      {"dmxAddress", 10}, {"rdmDeviceLabel", "12"}}),
       true, json::array(), json::array()},
      {"later label wins, no current mode", gdtfPlan(1, 1, 10, "12"),
       changesDevice({{"dmxPersonalities", {{{"index", 2}, {"label", "Std"}}, {{"index", 4}, {"label", "STD"}}}}, {"dmxAddress", 10}}),
       false, {{{"field", "dmxPersonalityIndex"}, {"current", nullptr}, {"planned", 4}, {"currentLabel", ""}, {"plannedLabel", "STD"}}},
       json::array()},
      {"definition number names another mode", extended,
       changesDevice({{"dmxPersonalities", {four, basic3}}, {"dmxPersonalityCount", 4}, {"dmxPersonalityIndex", 1}, {"dmxAddress", 10}}),
       false, json::array(), {"The device's mode 3 is \u201CBasic\u201D, not \u201CExtended\u201D. Its mode is left unchanged."}},
      {"definition number unnamed", extended,
       changesDevice({{"dmxPersonalities", {four}}, {"dmxPersonalityCount", 4}, {"dmxPersonalityIndex", 1}, {"dmxAddress", 10}}),
       false,
       {{{"field", "dmxPersonalityIndex"}, {"current", 1}, {"planned", 3}, {"currentLabel", "Std"}, {"plannedLabel", "Extended"}}},
       {"The device has not reported the name of mode 3, so the mode number comes from the fixture definition. Check the device after applying."}},
      {"definition number with empty label", extended,
       changesDevice({{"dmxPersonalities", {four, {{"index", 3}, {"label", ""}}}}, {"dmxPersonalityCount", 4},
                      {"dmxPersonalityIndex", 1}, {"dmxAddress", 10}}),
       false,
       {{{"field", "dmxPersonalityIndex"}, {"current", 1}, {"planned", 3}, {"currentLabel", "Std"}, {"plannedLabel", ""}}},
       {"The device has not reported the name of mode 3, so the mode number comes from the fixture definition. Check the device after applying."}},
      // A device already in the definition's personality for the mode is in line, whatever it calls that mode.
      {"already in the definition's mode", extended,
       changesDevice({{"dmxPersonalities", {four, {{"index", 3}, {"label", "Basic"}, {"dmxFootprint", 505}}}},
                      {"dmxPersonalityCount", 4}, {"dmxPersonalityIndex", 3}, {"dmxAddress", 10}}),
       false, json::array(),
       {"The planned address does not leave room for the fixture's 505 channels in the universe. Its address is left "
        "unchanged."}},
      {"already in the definition's unnamed mode", extended,
       changesDevice({{"dmxPersonalities", {four}}, {"dmxPersonalityCount", 4}, {"dmxPersonalityIndex", 3}, {"dmxAddress", 10}}),
       false, json::array(), json::array()},
      {"definition number beyond two modes", extended,
       changesDevice({{"dmxPersonalities", {four}}, {"dmxPersonalityCount", 2}, {"dmxPersonalityIndex", 1}, {"dmxAddress", 10}}),
       false, json::array(), {"The device has no mode matching \u201CExtended\u201D. Its mode is left unchanged."}},
      {"single mode: nothing", extended,
       changesDevice({{"dmxPersonalities", {four}}, {"dmxPersonalityCount", 1}, {"dmxAddress", 10}}), false, json::array(),
       json::array()},
      {"room for 10 at 503", plan503, changesDevice({{"dmxFootprint", 10}, {"dmxAddress", 503}}), false, json::array(),
       json::array()},
      {"no room at 504", plan504, changesDevice({{"dmxFootprint", 10}, {"dmxAddress", 1}}), false, json::array(),
       {"The planned address does not leave room for the fixture's 10 channels in the universe. Its address is left unchanged."}},
      {"configuration wins over display", gdtfPlan(1, 1, 10, "12"),
       changesDevice({{"dmxAddress", 10}}, {{"dmxAddress", 3}}), false,
       {{{"field", "dmxAddress"}, {"current", 3}, {"planned", 10}}}, json::array()},
      {"no address entries", planNoAddress, changesDevice({{"dmxAddress", 3}}), false, json::array(),
       {"The planned fixture has no DMX address. Its address is left unchanged."}},
      {"absent label is null", gdtfPlan(1, 1, 10, "12"), changesDevice({{"dmxAddress", 10}}), true,
       {{{"field", "rdmDeviceLabel"}, {"current", nullptr}, {"planned", "12"}}}, json::array()},
      {"33-byte fixture id", gdtfPlan(1, 1, 10, std::string(33, 'x')), changesDevice({{"dmxAddress", 10}}), true, json::array(),
       {"The fixture ID is longer than a device label can hold. The label is left unchanged."}},
      {"32-byte fixture id", gdtfPlan(1, 1, 10, std::string(32, 'x')), changesDevice({{"dmxAddress", 10}, {"rdmDeviceLabel", "a"}}), true,
       {{{"field", "rdmDeviceLabel"}, {"current", "a"}, {"planned", std::string(32, 'x')}}}, json::array()},
      {"empty fixture id", gdtfPlan(1, 1, 10, ""), changesDevice({{"dmxAddress", 10}}), true, json::array(),
       {"The plan has no fixture ID for this fixture. Its label is left unchanged."}},
      {"labels off", gdtfPlan(1, 1, 10, ""), changesDevice({{"dmxAddress", 10}}), false, json::array(), json::array()},
      {"universe note", plan5, changesDevice({{"dmxAddress", 1}}, json::object(),
                                             {{{"protocol", "ARTNET"}, {"universeId", 0}}, {{"protocol", "SACN"}, {"universeId", 3}}}),
       false, json::array(),
       {"The plan puts this fixture on Art-Net 4 or sACN 5, but the device is on Art-Net 0, sACN 3. Change the node port or move the fixture; universes are not changed here."}},
      {"no usable universe key", plan5, changesDevice({{"dmxAddress", 1}}, json::object(),
                                                      {{{"protocol", "SACN"}, {"universeId", 0}}, {{"protocol", "X"}, {"universeId", 2}}}),
       false, json::array(), json::array()},
      {"Art-Net 0 is universe 1", gdtfPlan(1, 1, 1, "12"),
       changesDevice({{"dmxAddress", 1}}, json::object(), {{{"protocol", "ARTNET"}, {"universeId", 0}}}), false, json::array(),
       json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json result = ks::mvr::planChanges(c.plan, c.device, c.labels);
    // Both arrays are compared whole, so an extra entry or another order fails, and the note texts
    // must match to the letter.
    EXPECT_EQ(result.at("changes"), c.changes);
    EXPECT_EQ(result.at("notes"), c.notes);
  }
}

}  // namespace

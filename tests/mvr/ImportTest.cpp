/*
 * Drives ks::mvr::importArchive with archives built in memory and with one sample scene, then
 * compares the resulting snapshot JSON and warning texts with expected values. mvrOf wraps scene
 * XML, with optional GDTF entries, into an archive, and the importer turns that into members that
 * byUuid re-keys by their stable exportUuid. Refused input is checked through the message that
 * refusal returns, whereas problems with a single definition or patch must still import and show
 * up as warnings. Warning lists are mostly compared whole, so wording, order and count all matter.
 * The tests share no mutable state and can run in any order.
 */
#include "MvrTestSupport.h"
#include "mvr/Digest.h"
#include "mvr/Import.h"
#include "support/Peers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using nlohmann::json;
using mvrtest::fixtureXml;
using mvrtest::refusal;
using mvrtest::sceneXml;
using mvrtest::uuidNumber;

// Where it is expected next to other warnings, it comes after those about definitions and before
// those about overlaps or a scene without fixtures. The lists are compared as arrays, so a change
// of order in the importer fails the tests.
constexpr const char* kGeometryWarning =
    "Scene geometry and hierarchy are retained for export; this table edits fixture planning only.";
// The sentence is split around its variable middle so that hasOverlapWarning can recognise it by
// its start alone, while overlapWarning rebuilds the full text for exact comparison.
constexpr const char* kOverlapStart = "Some fixture patches overlap";
constexpr const char* kOverlapEnd = ". Review their addresses before using the plan.";

// The overlap warning naming the fixtures of each universe ("in universe 1 (“A” and “B”)").
std::string overlapWarning(const std::string& where) { return kOverlapStart + (" " + where) + kOverlapEnd; }
// The argument carries the universe as well as the quoted name, for example “A” in universe 1,
// since the sentence itself only adds the final full stop.
std::string beyondWarning(const std::string& fixtures) {
  return "A fixture footprint extends beyond its patched universe: " + fixtures + ".";
}
// Matches the prefix only, so a table row can state whether there is an overlap without fixing
// which fixtures are named. An entry that is not a string would make get throw.
bool hasOverlapWarning(const json& warnings) {
  return std::any_of(warnings.begin(), warnings.end(),
                     [](const json& w) { return w.get<std::string>().starts_with(kOverlapStart); });
}
// Shared by two tests because the same text must come from addressFromText directly and from a
// whole import whose scene holds a bad address.
constexpr const char* kInvalidPatchText = "A fixture has an invalid patch or footprint. Correct it and try again.";

// The scene is written into the copy last, so it replaces an entry of the same name in more. The
// entry name is matched with its letter case, which is why the test for a differently cased name
// calls writeArchive itself.
std::string mvrOf(const std::string& scene, const ks::mvr::ArchiveEntries& more = {}) {
  ks::mvr::ArchiveEntries entries = more;
  entries["GeneralSceneDescription.xml"] = scene;
  return ks::mvr::writeArchive(entries);
}

// Members keyed by their exportUuid.
std::map<std::string, json> byUuid(const json& snapshot) {
  // Member ids change with each import, so tests look members up by exportUuid instead. Two
  // members with the same exportUuid would collapse into one entry here, which a check of the
  // map's size then reveals.
  std::map<std::string, json> out;
  for (const auto& [id, member] : snapshot.at("members").items()) {
    EXPECT_EQ(member.at("memberId"), id);
    out[member.at("exportUuid").get<std::string>()] = member;
  }
  return out;
}

// The number fills the last group as twelve hexadecimal digits: 1000 is 3e8, so the text ends in
// 0000000003e8. The result has 36 characters plus the terminator, which fits the buffer of 40.
std::string sampleUuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "6b6f7276-0000-0000-0000-%012x", n);
  return text;
}

// The sample's fixtures follow a pattern, so every expected value is calculated from the index n.
// For n = 17 that gives the label Fixture 18, fixture id 118, universe 2, slot 7, address 281 and
// kind 2.
TEST(MvrImport, GeneratedSceneGivesThirtyMembers) {
  const std::string file = mvrtest::sample("scene.mvr");
  const auto imported = ks::mvr::importArchive(file);
  const json& snapshot = imported.snapshot;
  EXPECT_EQ(snapshot.at("version"), 2);
  EXPECT_EQ(snapshot.at("origin"), "mvr");
  EXPECT_EQ(snapshot.at("devices"), json::object());
  EXPECT_EQ(snapshot.at("sourceHash"), ks::mvr::digest(file));
  // Counts all top-level keys of the snapshot, so adding or dropping one fails here even if no
  // other line reads it.
  EXPECT_EQ(snapshot.size(), 7u);
  // The GDTF 1.1 file is named with the fixtures that use it (in scene order, five by name).
  EXPECT_EQ(imported.warnings,
            (json{"The fixture definition \u201COld@Par.gdtf\u201D cannot be used. Choose a GDTF 1.2 fixture definition. "
                  "Its fixtures keep their original data: \u201CFixture 5\u201D, \u201CFixture 10\u201D, \u201CFixture "
                  "30\u201D, \u201CFixture 15\u201D, \u201CFixture 20\u201D and 1 more.",
                  kGeometryWarning,
                  overlapWarning("in universe 1 (\u201CFixture 2\u201D and \u201CFixture 7\u201D); in universe 2 "
                                 "(\u201CFixture 12\u201D and \u201CFixture 17\u201D); in universe 3 (\u201CFixture "
                                 "22\u201D and \u201CFixture 27\u201D)")}));

  const auto members = byUuid(snapshot);
  // An assertion that ends the test, because the at() lookups in the loop would throw on a missing
  // fixture. It also proves that the thirty exportUuids are distinct.
  ASSERT_EQ(members.size(), 30u);
  for (int n = 0; n < 30; ++n) {
    const json& member = members.at(sampleUuid(1000 + n));
    const json& plan = member.at("plan");
    // The slot is the fixture's place within its universe, ten to a universe. The kind repeats
    // every five slots, so each universe holds two fixtures of each kind.
    const int slot = n % 10;
    SCOPED_TRACE("fixture " + std::to_string(n));
    EXPECT_EQ(member.at("sourceUuid"), sampleUuid(1000 + n));
    // Right after import the plan and its original must be equal.
    EXPECT_EQ(member.at("originalPlan"), plan);
    EXPECT_EQ(plan.at("label"), "Fixture " + std::to_string(n + 1));
    EXPECT_EQ(plan.at("fixtureId"), std::to_string(101 + n));
    // Both address forms give the same patch: universe n / 10 + 1, address slot * 40 + 1.
    const json first = plan.at("addresses").at(0);
    EXPECT_EQ(first.at("universe"), n / 10 + 1);
    EXPECT_EQ(first.at("address"), slot * 40 + 1);
    const int kind = slot % 5;
    const char* kinds[] = {"gdtf", "gdtf", "gdtf", "gdtf", "unresolved"};
    EXPECT_EQ(plan.at("definitionKind"), kinds[kind]);
    if (kind == 0) {
      EXPECT_EQ(plan.at("footprints"), (json{{"1", 8}}));
    }
    // Kind 1 has two breaks, and its second one sits at address 400 whatever the slot. Slots 1 and
    // 6 of a universe therefore both cover 400 to 405 with their six channels, which is the clash
    // the overlap warning above names: n = 1 and n = 6 are Fixture 2 and Fixture 7.
    if (kind == 1) {
      EXPECT_EQ(plan.at("footprints"), (json{{"1", 12}, {"2", 6}}));
      EXPECT_EQ(plan.at("addresses"),
                (json{{{"break", 1}, {"universe", n / 10 + 1}, {"address", slot * 40 + 1}},
                      {{"break", 2}, {"universe", n / 10 + 1}, {"address", 400}}}));
      EXPECT_EQ(plan.at("definition").at("rdm"),
                (json{{"manufacturerId", 672}, {"deviceModelId", 1}, {"personalities", {{"Extended", 2}, {"Standard", 1}}}}));
    }
    if (kind == 2) {
      EXPECT_EQ(plan.at("footprints"), (json{{"1", 4}}));
    }
    // When a definition has no RDM data the key has to be absent, not present with a null value.
    if (kind == 3) {
      EXPECT_EQ(plan.at("footprints"), (json{{"1", 1}}));
      EXPECT_FALSE(plan.at("definition").contains("rdm"));
    }
    // These six fixtures name the GDTF 1.1 file. They lose the definition key and get an empty
    // footprint object, yet their address was still read, as the checks on the first address apply
    // to them too.
    if (kind == 4) {
      EXPECT_FALSE(plan.contains("definition"));
      EXPECT_EQ(plan.at("footprints"), json::object());
    }
    // Starts as an empty object so that fixtures with n % 3 == 2 are expected to have no position
    // key at all. The comparison is exact, so a null or empty position would fail.
    json placement = json::object();
    if (n % 3 == 0) placement["position"] = "Front Truss";  // looked up whatever the letter case
    if (n % 3 == 1) placement["position"] = "Back Truss";
    placement["layer"] = n < 12 ? "Stage" : "Rig";            // fixtures inside the group: the layer above it
    EXPECT_EQ(member.at("placement"), placement);
  }

  // The same file twice: equal plans, new member ids, the same source hash.
  const auto again = ks::mvr::importArchive(file);
  EXPECT_EQ(again.snapshot.at("sourceHash"), snapshot.at("sourceHash"));
  // The two results can only be paired through exportUuid, since the loop below requires the
  // member ids to differ between imports of the same bytes.
  const auto membersAgain = byUuid(again.snapshot);
  for (const auto& [uuid, member] : members) {
    EXPECT_EQ(membersAgain.at(uuid).at("plan"), member.at("plan"));
    EXPECT_NE(membersAgain.at(uuid).at("memberId"), member.at("memberId"));
  }
}

// Covers the two accepted forms, an absolute channel number and universe.address. An absolute
// number n maps to universe (n - 1) / 512 + 1 and address (n - 1) % 512 + 1, so 512 stays in
// universe 1 and 513 becomes universe 2, address 1.
TEST(MvrImport, AddressTextTable) {
  struct Case {
    const char* text;
    int universe, address;  // universe 0: refused
  };
  // The largest absolute number is 2147483647, which lands on address 511 of universe 4194304.
  // Address 512 of that universe would be 2147483648 and is refused as a plain number, yet
  // 4194304.512 reaches it. Leading zeros are accepted, but signs, surrounding spaces, an empty
  // part and a third part are not.
  const Case cases[] = {{"1", 1, 1},          {"512", 1, 512},      {"513", 2, 1},      {"2147483647", 4194304, 511},
                        {"3.17", 3, 17},      {"4194304.512", 4194304, 512},  {"0", 0, 0}, {"-5", 0, 0},
                        {"1.0", 0, 0},        {"1.513", 0, 0},      {"4194305.1", 0, 0}, {"1.2.3", 0, 0},
                        {" 1", 0, 0},         {"1 ", 0, 0},         {"", 0, 0},          {"2147483648", 0, 0},
                        {"+1", 0, 0},         {".1", 0, 0},         {"1.", 0, 0},        {"00001", 1, 1}};
  for (const auto& c : cases) {
    // Universe numbers start at 1, so 0 is free to mark rows where the call must throw instead of
    // returning a pair.
    if (c.universe == 0) {
      EXPECT_EQ(refusal([&] { ks::mvr::addressFromText(c.text); }), kInvalidPatchText) << c.text;
    } else {
      EXPECT_EQ(ks::mvr::addressFromText(c.text), std::make_pair(c.universe, c.address)) << c.text;
    }
  }
}

// Each row breaks one thing that makes the importer reject the whole file. The version 1.5 row is
// the exception: it expects “(no error)”, showing that the lower supported version still passes.
TEST(MvrImport, SceneRefusals) {
  // A valid fixture used wherever the fault lies elsewhere, so that the expected message can only
  // come from the version, the entry name or the added fixtures.
  const std::string one = fixtureXml(uuidNumber(1), "A", "", "", "<Address>1</Address>");
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  // Versions 1.4 and 1.7 sit just outside the accepted range, and 2.6 shows that the major number
  // counts as well. UUIDs that differ only in letter case are duplicates. Two addresses without a
  // break attribute fall on the same break and so clash. The break 4294967296 is 2 to the power
  // 32, which would turn into the valid break 0 if cut to 32 bits.
  const Case cases[] = {
      {"scene name in other case", ks::mvr::writeArchive({{"generalscenedescription.xml", sceneXml(one)}}),
       "This MVR file has no scene description."},
      {"version 1.4", mvrOf(sceneXml(one, "", "verMajor=\"1\" verMinor=\"4\"")),
       "Choose an MVR 1.5 or 1.6 file. Export it again with one of those versions selected."},
      {"version 1.7", mvrOf(sceneXml(one, "", "verMajor=\"1\" verMinor=\"7\"")),
       "Choose an MVR 1.5 or 1.6 file. Export it again with one of those versions selected."},
      {"version 2.6", mvrOf(sceneXml(one, "", "verMajor=\"2\" verMinor=\"6\"")),
       "Choose an MVR 1.5 or 1.6 file. Export it again with one of those versions selected."},
      {"version 1.5", mvrOf(sceneXml(one, "", "verMajor=\"1\" verMinor=\"5\"")), "(no error)"},
      {"no root", mvrOf("<Other/>"),
       "Choose an MVR 1.5 or 1.6 file. Export it again with one of those versions selected."},
      {"no layers", mvrOf("<GeneralSceneDescription verMajor=\"1\" verMinor=\"6\"><Scene/></GeneralSceneDescription>"),
       "The file has no scene layers. Export it again from the original application."},
      {"case duplicate uuid",
       mvrOf(sceneXml(one + fixtureXml("00000000-0000-0000-0000-00000000000A", "B", "", "", "") +
                      fixtureXml("00000000-0000-0000-0000-00000000000a", "C", "", "", ""))),
       "The scene contains invalid or duplicate object identities."},
      {"braced uuid", mvrOf(sceneXml(fixtureXml("{" + uuidNumber(1) + "}", "A", "", "", ""))),
       "The scene contains invalid or duplicate object identities."},
      {"empty uuid", mvrOf(sceneXml(fixtureXml("", "A", "", "", ""))),
       "The scene contains invalid or duplicate object identities."},
      {"fixture without uuid", mvrOf(sceneXml("<Fixture name=\"A\"/>")),
       "A fixture has no object identity. Export the scene again."},
      {"two addresses without break",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "", "", "<Address>1</Address><Address>20</Address>"))),
       "Each DMX break must have a different number."},
      {"break 4294967296 never wraps to 0",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "", "", "<Address break=\"4294967296\">1</Address>"))),
       "Each DMX break must have a different number."},
      {"bad address text", mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "", "", "<Address>1.0</Address>"))),
       kInvalidPatchText},
      {"scene text not UTF-8", mvrOf(sceneXml(fixtureXml(uuidNumber(1), "Caf\xE9", "", "", ""))),
       "The text of \u201CGeneralSceneDescription.xml\u201D is not UTF-8. Export the file again from the original "
       "application."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { ks::mvr::importArchive(c.file); }), c.message) << c.what;
}

// The footprint comes from the highest offset, not from the number of channels: a single channel
// at offset 13 gives 13. Patched at 500 it ends exactly on 512, and at 501 it runs one past.
std::string spotGdtf(const std::string& extra = "") {
  return mvrtest::gdtfArchive(mvrtest::gdtfXml(
      "<DMXMode Name=\"Std\"><DMXChannels><DMXChannel Offset=\"13\"/></DMXChannels></DMXMode>", extra));
}

// Problems with a definition must not refuse the scene. Each row pairs one such problem with its
// complete warning list and with the plan that the fixture still gets.
TEST(MvrImport, DefinitionsAndWarnings) {
  struct Case {
    const char* what;
    std::string file;
    // A braced single string becomes a JSON array of one element, which is the shape of the
    // importer's warnings. Rows without warnings need json::array(), because empty braces would
    // give null and never compare equal.
    json warnings;
    std::string kind;  // of the first fixture, "" when none
    // The row without fixtures passes null here, as the loop moves on before reading it.
    json footprints;
  };
  // A name without extension finds Spot.gdtf, but letter case must match. Messages quote the entry
  // name once a file was found (Spot.gdtf) and the scene's own text when none was (Gone). Fixtures
  // with the same reason share one warning that lists up to five of them, so seven fixtures give
  // five names and “2 more”.
  const Case cases[] = {
      {"spec without extension", mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Std", "<Address>500</Address>")),
                                       {{"Spot.gdtf", spotGdtf()}}),
       json::array(), "gdtf", {{"1", 13}}},
      {"spec in other case", mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "spot.gdtf", "Std", "<Address>500</Address>")),
                                   {{"Spot.gdtf", spotGdtf()}}),
       {"The fixture definition \u201Cspot.gdtf\u201D is not in the file. The original data of \u201CA\u201D is retained."},
       "unresolved", json::object()},
      {"mode not there", mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Ext", "")), {{"Spot.gdtf", spotGdtf()}}),
       {"The mode \u201CExt\u201D is not in the fixture definition \u201CSpot.gdtf\u201D. The original data of "
        "\u201CA\u201D is retained."},
       "unresolved", json::object()},
      // One warning per reason, naming every fixture it touches (a fixture without a name by its FixtureID).
      {"three fixtures, one reason",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Ext", "") + fixtureXml(uuidNumber(2), "", "Spot", "Ext", "", "7") +
                      fixtureXml(uuidNumber(3), "C", "Spot", "Ext", "") + fixtureXml(uuidNumber(4), "D", "", "", "")),
             {{"Spot.gdtf", spotGdtf()}}),
       {"The mode \u201CExt\u201D is not in the fixture definition \u201CSpot.gdtf\u201D. The original data of "
        "\u201CA\u201D, FixtureID \u201C7\u201D and \u201CC\u201D is retained.",
        "No fixture definition is named. The original data of \u201CD\u201D is retained."},
       "unresolved", json::object()},
      {"unresolved mode: gdtf without footprint",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Std", "")),
             {{"Spot.gdtf", mvrtest::gdtfArchive(mvrtest::gdtfXml(
                                "<DMXMode Name=\"Std\"><DMXChannels><DMXChannel DMXBreak=\"Overwrite\" "
                                "Offset=\"1\"/></DMXChannels></DMXMode>"))}}),
       {"The patch footprint of the mode \u201CStd\u201D of the fixture definition \u201CSpot.gdtf\u201D could not be "
        "read, so the patch checks count one channel for \u201CA\u201D."},
       "gdtf", json::object()},
      {"footprint one past 512", mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Std", "<Address>501</Address>")),
                                       {{"Spot.gdtf", spotGdtf()}}),
       {beyondWarning("\u201CA\u201D in universe 1")}, "gdtf", {{"1", 13}}},
      {"reader refusal is a warning",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Std", "")),
             {{"Spot.gdtf", mvrtest::gdtfArchive(mvrtest::gdtfXml("", "", "1.1"))}}),
       {"The fixture definition \u201CSpot.gdtf\u201D cannot be used. Choose a GDTF 1.2 fixture definition. Its fixtures "
        "keep their original data: \u201CA\u201D."},
       "unresolved", json::object()},
      // A definition that cannot be read is that definition's fault, not the scene's.
      {"GDTF that is not a zip", mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Std", "")), {{"Spot.gdtf", "not a zip"}}),
       {"The fixture definition \u201CSpot.gdtf\u201D is not a readable GDTF file. Its fixtures keep their original data: "
        "\u201CA\u201D."},
       "unresolved", json::object()},
      {"GDTF text not UTF-8",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Std", "")),
             {{"Spot.gdtf", mvrtest::gdtfArchive(
                                "<GDTF DataVersion=\"1.2\"><FixtureType Name=\"Caf\xE9\" Manufacturer=\"M\"><DMXModes>"
                                "<DMXMode Name=\"Std\"/></DMXModes></FixtureType></GDTF>")}}),
       {"The text of the fixture definition \u201CSpot.gdtf\u201D is not UTF-8. Its fixtures keep their original data: "
        "\u201CA\u201D."},
       "unresolved", json::object()},
      {"an unusable file no fixture names",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "A", "Spot", "Std", "<Address>1</Address>")),
             {{"Spot.gdtf", spotGdtf()}, {"Other.gdtf", "not a zip"}}),
       {"The fixture definition \u201COther.gdtf\u201D is not a readable GDTF file. Its fixtures keep their original data."},
       "gdtf", {{"1", 13}}},
      {"more than five fixtures",
       mvrOf(sceneXml(fixtureXml(uuidNumber(1), "F1", "Gone", "Std", "") + fixtureXml(uuidNumber(2), "F2", "Gone", "Std", "") +
                      fixtureXml(uuidNumber(3), "F3", "Gone", "Std", "") + fixtureXml(uuidNumber(4), "F4", "Gone", "Std", "") +
                      fixtureXml(uuidNumber(5), "F5", "Gone", "Std", "") + fixtureXml(uuidNumber(6), "F6", "Gone", "Std", "") +
                      fixtureXml(uuidNumber(7), "F7", "Gone", "Std", ""))),
       {"The fixture definition \u201CGone\u201D is not in the file. The original data of \u201CF1\u201D, \u201CF2\u201D, "
        "\u201CF3\u201D, \u201CF4\u201D, \u201CF5\u201D and 2 more is retained."},
       "unresolved", json::object()},
      {"geometry and no fixtures",
       mvrOf(sceneXml("<SceneObject uuid=\"" + uuidNumber(5) + "\"/>")),
       {kGeometryWarning, "This scene contains no fixtures. Its original scene resources will still be retained."}, "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto imported = ks::mvr::importArchive(c.file);
    EXPECT_EQ(imported.warnings, c.warnings);
    // With no members there is no first plan to read, and dereferencing begin() of an empty object
    // would be an error, so the row ends after checking that members is an empty object and not
    // null.
    if (c.kind.empty()) {
      EXPECT_EQ(imported.snapshot.at("members"), json::object());
      continue;
    }
    // Members are keyed by member id, so begin() gives the one with the smallest id, not the first
    // in the scene. A row with several fixtures therefore needs all of them to share the same kind
    // and footprints.
    const json& plan = imported.snapshot.at("members").begin()->at("plan");
    EXPECT_EQ(plan.at("definitionKind"), c.kind);
    EXPECT_EQ(plan.at("footprints"), c.footprints);
  }
}

// Checks the edges of channel ranges. Ten channels at address 1 cover 1 to 10, so a neighbour at
// 10 meets them and one at 11 does not. The definition has ten channels on both breaks, so a row
// can use either break without changing the size.
TEST(MvrImport, OverlapTable) {
  // Footprints come from a 10-channel definition; "1ch" fixtures have none (1 channel).
  const std::string gdtf = mvrtest::gdtfArchive(mvrtest::gdtfXml(
      "<DMXMode Name=\"Ten\"><DMXChannels><DMXChannel DMXBreak=\"1\" Offset=\"10\"/><DMXChannel DMXBreak=\"2\" "
      "Offset=\"10\"/></DMXChannels></DMXMode>"));
  struct Case {
    const char* what;
    std::string first, second;
    bool overlap;
  };
  // The last two rows show that overlap depends on universe and channels alone. Break 2 at 1.5
  // still meets break 1 at 1.1, and break 0 is treated as break 1, so its ten channels reach 1.10.
  const Case cases[] = {
      {"10 channels at 1, next at 10", "<Address>1</Address>", "<Address>10</Address>", true},
      {"next at 11", "<Address>1</Address>", "<Address>11</Address>", false},
      {"other universe", "<Address>1.1</Address>", "<Address>2.5</Address>", false},
      {"breaks play no part", "<Address break=\"1\">1.1</Address>", "<Address break=\"2\">1.5</Address>", true},
      {"break 0 and no break both take the key 1", "<Address break=\"0\">1.1</Address>", "<Address>1.10</Address>", true},
  };
  for (const auto& c : cases) {
    const std::string scene = sceneXml(fixtureXml(uuidNumber(1), "A", "T", "Ten", c.first) +
                                       fixtureXml(uuidNumber(2), "B", "T", "Ten", c.second));
    const auto imported = ks::mvr::importArchive(mvrOf(scene, {{"T.gdtf", gdtf}}));
    // Compares presence first, so the row that should not overlap fails with the full warning list
    // printed.
    EXPECT_EQ(hasOverlapWarning(imported.warnings), c.overlap) << c.what << " " << imported.warnings.dump();
    if (c.overlap) {
      EXPECT_EQ(imported.warnings, json{overlapWarning("in universe 1 (\u201CA\u201D and \u201CB\u201D)")}) << c.what;
    }
  }
  // The same member's two patch points meet as well.
  const auto self = ks::mvr::importArchive(mvrOf(
      sceneXml(fixtureXml(uuidNumber(1), "A", "T", "Ten", "<Address break=\"1\">1</Address><Address break=\"2\">5</Address>")),
      {{"T.gdtf", gdtf}}));
  // Break 1 covers 1 to 10 and break 2 covers 5 to 14, so the fixture meets itself on 5 to 10. It
  // is named once, not twice.
  EXPECT_EQ(self.warnings, json{overlapWarning("in universe 1 (\u201CA\u201D)")});
}

// On a plan of many clashes the one overlap sentence names the first five universes with their fixtures and
// counts the rest, so the user finds each clash without a warning per fixture.
TEST(MvrImport, OverlapNamesItsUniversesAndFixtures) {
  // Seven universes each hold a pair at address 1. Ids 2u and 2u + 1 run from 2 to 15 without
  // repeating, which matters because a duplicate would refuse the scene. No definition is named,
  // but sharing a start address is enough for a pair to clash.
  std::string fixtures;
  for (int u = 1; u <= 7; ++u) {
    const std::string at = "<Address>" + std::to_string(u) + ".1</Address>";
    fixtures += fixtureXml(uuidNumber(2 * u), "A" + std::to_string(u), "", "", at) +
                fixtureXml(uuidNumber(2 * u + 1), "B" + std::to_string(u), "", "", at);
  }
  const auto imported = ks::mvr::importArchive(mvrOf(sceneXml(fixtures)));
  std::string where;
  for (int u = 1; u <= 5; ++u)
    where += (u == 1 ? "in universe " : "; in universe ") + std::to_string(u) + " (\u201CA" + std::to_string(u) +
             "\u201D and \u201CB" + std::to_string(u) + "\u201D)";
  const json& warnings = imported.warnings;
  // Two warnings are expected: one shared by the fixtures without a definition, then the overlap
  // sentence at index 1. Stopping here on a different count keeps at(1) from throwing.
  ASSERT_EQ(warnings.size(), 2u) << warnings.dump();
  EXPECT_EQ(warnings.at(1), overlapWarning(where + " and 2 more universes"));
}

// A four-pixel batten as GDTF writes multi-cell fixtures: its RGB channels sit in the geometry "Pixel",
// which four GeometryReferences of "Body" instance; each reference gives break 1 at 2, 5, 8, 11 and break 2
// at 1, 4, 7, 10. Mode "Pixels": the body's dimmer and the pixels on break 1 (13 channels). Mode "Split":
// the dimmer on break 1 and the pixels (break "Overwrite": each reference's last Break) on break 2 (12).
std::string battenDescription() {
  const std::string identity = "{1,0,0,0}{0,1,0,0}{0,0,1,0}{0,0,0,1}";
  // Builds one channel. An empty dmxBreak leaves the attribute out altogether, and such a channel
  // counts towards break 1, as the dimmer of mode Split shows with its footprint of 1 on that
  // break.
  const auto channel = [](const std::string& dmxBreak, int offset, const std::string& geometry,
                          const std::string& attribute) {
    return "<DMXChannel" + (dmxBreak.empty() ? std::string() : " DMXBreak=\"" + dmxBreak + "\"") + " Offset=\"" +
           std::to_string(offset) + "\" Geometry=\"" + geometry + "\"><LogicalChannel Attribute=\"" + attribute +
           "\"><ChannelFunction Name=\"" + attribute + " 1\" Attribute=\"" + attribute +
           "\" DMXFrom=\"0/1\" Default=\"0/1\"/></LogicalChannel></DMXChannel>";
  };
  // The last reference decides the footprints. It starts at 11 on break 1 and the third pixel
  // channel lies at 11 + 3 - 1 = 13; on break 2 it starts at 10 and ends at 12. The Break for
  // break 2 must stay last in each reference, since “Overwrite” takes the last one and swapping
  // them would move Split's pixels to break 1.
  std::string references;
  for (int i = 0; i < 4; ++i)
    references += "<GeometryReference Name=\"Pixel " + std::to_string(i + 1) + "\" Geometry=\"Pixel\" Position=\"" +
                  identity + "\"><Break DMXBreak=\"1\" DMXOffset=\"" + std::to_string(2 + 3 * i) +
                  "\"/><Break DMXBreak=\"2\" DMXOffset=\"" + std::to_string(1 + 3 * i) + "\"/></GeometryReference>";
  // Offsets 1 to 3 are relative to the start that each reference gives, so three channels written
  // once stand for twelve in the finished mode.
  const auto pixels = [&](const std::string& dmxBreak) {
    return channel(dmxBreak, 1, "Pixel", "ColorAdd_R") + channel(dmxBreak, 2, "Pixel", "ColorAdd_G") +
           channel(dmxBreak, 3, "Pixel", "ColorAdd_B");
  };
  // The names declared here must match the ones that pixels puts into its logical channels.
  std::string attributes;
  for (const char* colour : {"R", "G", "B"})
    attributes += std::string("<Attribute Name=\"ColorAdd_") + colour + "\" Pretty=\"" + colour +
                  "\" Feature=\"Color.RGB\" PhysicalUnit=\"ColorComponent\"/>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GDTF DataVersion=\"1.2\"><FixtureType Name=\"Batten\" "
         "ShortName=\"Batten\" LongName=\"Four-pixel batten\" Manufacturer=\"Acme\" Description=\"Four RGB pixels\" "
         "FixtureTypeID=\"6B6F7276-0000-4000-8000-0000000000BA\" CanHaveChildren=\"No\"><AttributeDefinitions>"
         "<ActivationGroups/><FeatureGroups><FeatureGroup Name=\"Dimmer\" Pretty=\"Dimmer\"><Feature Name=\"Dimmer\"/>"
         "</FeatureGroup><FeatureGroup Name=\"Color\" Pretty=\"Color\"><Feature Name=\"RGB\"/></FeatureGroup>"
         "</FeatureGroups><Attributes><Attribute Name=\"Dimmer\" Pretty=\"Dim\" Feature=\"Dimmer.Dimmer\" "
         "PhysicalUnit=\"LuminousIntensity\"/>" +
         attributes + "</Attributes></AttributeDefinitions><Geometries><Geometry Name=\"Pixel\" Position=\"" +
         identity + "\"/><Geometry Name=\"Body\" Position=\"" + identity + "\">" + references +
         "</Geometry></Geometries><DMXModes><DMXMode Name=\"Pixels\" Geometry=\"Body\"><DMXChannels>" +
         channel("", 1, "Body", "Dimmer") + pixels("1") +
         "</DMXChannels></DMXMode><DMXMode Name=\"Split\" Geometry=\"Body\"><DMXChannels>" +
         channel("", 1, "Body", "Dimmer") + pixels("Overwrite") + "</DMXChannels></DMXMode></DMXModes></FixtureType></GDTF>";
}

// The batten's footprints decide the overlap and past-512 checks: fixture B meets A's 13 channels or not,
// and C's second break (MVR break 1, the batten's break 2 with its 12 channels) reaches past 512 of
// universe 2 or not. Addresses are absolute, as the public schema types them.
TEST(MvrImport, ReferencedGeometryFootprintsJudgeThePatch) {
  // The schema checks depend on xmllint, so its absence is handled before any other work is done.
  if (const std::string missing = korvtest::missingProgram({"xmllint"}); !missing.empty()) KORV_NEEDS_PEER(missing);
  korvtest::PrivateTempDir dir{"korv-mvr-batten"};
  const std::string description = battenDescription();
  // Checked before the import so that the expected footprints rest on a description the GDTF
  // schema accepts, not on one that only this importer can read.
  ASSERT_TRUE(mvrtest::textValidAgainst("gdtf.xsd", dir.path().string() + "/description.xml", description));
  struct Case {
    const char* what;
    std::string secondAt, splitSecondBreakAt;
    json warnings;
  };
  // A covers 1 to 13 of universe 1, so B is clear at 14 and hits the last channel at 13. For C,
  // 1013 is universe 2, address 501, and twelve channels end exactly on 512; 1014 starts at 502
  // and ends on 513.
  const Case cases[] = {
      {"apart and within the universe", "14", "1013", json::array()},
      {"on the last pixel's blue", "13", "1013", {overlapWarning("in universe 1 (\u201CA\u201D and \u201CB\u201D)")}},
      {"second break one past 512", "14", "1014", {beyondWarning("\u201CC\u201D in universe 2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string scene =
        sceneXml(fixtureXml(uuidNumber(1), "A", "Acme@Batten.gdtf", "Pixels", "<Address break=\"0\">1</Address>") +
                 fixtureXml(uuidNumber(2), "B", "Acme@Batten.gdtf", "Pixels", "<Address break=\"0\">" + c.secondAt +
                                                                                  "</Address>", "2") +
                 fixtureXml(uuidNumber(3), "C", "Acme@Batten.gdtf", "Split",
                            "<Address break=\"0\">513</Address><Address break=\"1\">" + c.splitSecondBreakAt +
                                "</Address>",
                            "3"));
    ASSERT_TRUE(mvrtest::textValidAgainst("mvr.xsd", dir.path().string() + "/scene.xml", scene));
    const auto imported =
        ks::mvr::importArchive(mvrOf(scene, {{"Acme@Batten.gdtf", mvrtest::gdtfArchive(description)}}));
    EXPECT_EQ(imported.warnings, c.warnings);
    const auto members = byUuid(imported.snapshot);
    // Footprint keys count breaks from 1 while the scene's break attributes count from 0, so C's
    // addresses for breaks 0 and 1 belong to keys 1 and 2. B is left out because it uses the same
    // mode as A.
    EXPECT_EQ(members.at(uuidNumber(1)).at("plan").at("footprints"), (json{{"1", 13}}));
    EXPECT_EQ(members.at(uuidNumber(3)).at("plan").at("footprints"), (json{{"1", 1}, {"2", 12}}));
  }
}

// Every member carries its definition twice: 135 members of a 257 KB definition would make a snapshot
// of more than 64 MiB, refused as a whole.
TEST(MvrImport, SnapshotTextBounded) {
  // The size comes from 245 mode names of a little over 1000 characters, with the index keeping
  // them distinct. 135 members with two copies each make 270 copies, and 270 times 257 KB is about
  // 69 million bytes, above the 67,108,864 of 64 MiB.
  std::string modes;
  for (int i = 0; i < 245; ++i) modes += "<DMXMode Name=\"" + std::string(1000, 'm') + std::to_string(i) + "\"/>";
  const std::string gdtf = mvrtest::gdtfArchive(mvrtest::gdtfXml(modes));
  std::string fixtures;
  // Every fixture gets its own UUID, as a repeated one would bring the duplicate identity refusal
  // instead of the one about size.
  for (int n = 0; n < 135; ++n) fixtures += fixtureXml(uuidNumber(n + 1), "F", "Big", "m", "");
  EXPECT_EQ(refusal([&] { ks::mvr::importArchive(mvrOf(sceneXml(fixtures), {{"Big.gdtf", gdtf}})); }),
            "This scene holds too much fixture data for one Set. Export a smaller selection.");
}

}  // namespace

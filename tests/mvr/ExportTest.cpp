/*
 * Exercises the archive export end to end: a snapshot, imported from a sample or written by hand,
 * goes through exportArchive, and the resulting bytes are judged by an outside reader, by schemas
 * and by importing them again. Scenes are compared as JSON nodes with tag, attrib, text and
 * children, on which findCanonical and dropCanonical work. The nested-fixture test parses the
 * exported XML instead and compares positions through inScene and content through carried.
 * MvrExport tests need external programs and write into a temporary directory; MvrExportLimits
 * tests need neither and cover refusals and small helpers.
 */
#include "MvrTestSupport.h"
#include "mvr/Definition.h"
#include "mvr/Digest.h"
#include "mvr/Export.h"
#include "mvr/Import.h"
#include "mvr/Xml.h"
#include "support/Peers.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

using nlohmann::json;
using mvrtest::membersByUuid;
using mvrtest::readOutside;
using mvrtest::refusal;

// Too many entries and too much expanded data are refused with this same wording, so a test has to
// reach one limit at a time to show which one it met.
constexpr const char* kTooLargeText = "The MVR file would be too large. Export a smaller selection.";

bool schemaValid(const std::string& scenePath) { return mvrtest::validAgainst("mvr.xsd", scenePath); }

// A placeholder's description.xml against the public GDTF schema.
bool gdtfSchemaValid(const korvtest::PrivateTempDir& dir, const std::string& placeholder) {
  return mvrtest::textValidAgainst("gdtf.xsd", dir.path().string() + "/description.xml",
                                   ks::mvr::readArchive(placeholder, true).at("description.xml"));
}

// zipinfo's method column shows only stored or deflated entries.
void expectDeflateOrStore(const korvtest::PrivateTempDir& dir, const std::string& name) {
  // The directory must already hold the archive under this name, so readOutside has to run first
  // with the same name. The grep keeps the lines that begin with a file type, '-' or 'd', and
  // drops zipinfo's header and totals.
  const std::string listing =
      korvtest::shellOutput("zipinfo '" + dir.path().string() + "/" + name + ".mvr' | grep -E '^[-d]'");
  // With an empty listing the loop below would pass without having looked at one entry. The
  // assertion leaves just this helper; the calling test goes on.
  ASSERT_FALSE(listing.empty());
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_TRUE(line.find(" defN ") != std::string::npos || line.find(" defX ") != std::string::npos ||
                line.find(" defF ") != std::string::npos || line.find(" defS ") != std::string::npos ||
                line.find(" stor ") != std::string::npos)
        << line;
}

// Returns a reference into the snapshot, so that a test can edit the member in place. Members are
// keyed by member id and carry the uuid as a field, hence the search. An unknown uuid throws, so a
// mistyped one cannot turn an edit into a silent no-op.
json& memberWithUuid(json& snapshot, const std::string& uuid) {
  for (auto& [id, member] : snapshot.at("members").items())
    if (member.at("exportUuid") == uuid) return member;
  throw std::runtime_error("no member " + uuid);
}

// The reverse lookup for exclusions, which name members by id and not by uuid. An unknown uuid
// gives an empty id here, where memberWithUuid throws.
std::string memberIdOf(const json& snapshot, const std::string& uuid) {
  for (const auto& [id, member] : snapshot.at("members").items())
    if (member.at("exportUuid") == uuid) return id;
  return {};
}

std::string sceneUuid(int n) {
  char text[40];
  // The number is written in hexadecimal: 1000 ends in 3e8 and 1029 in 405. The text has 36
  // characters, which fits the buffer with its terminating NUL.
  std::snprintf(text, sizeof text, "6b6f7276-0000-0000-0000-%012x", n);
  return text;
}

// The Fixture element of that uuid in a canonical scene (python's form), or null.
json findCanonical(const json& node, const std::string& uuid) {
  // The node itself is tested before its children, depth first. The default for a missing uuid
  // lets elements without one pass by without an exception. The result is a copy, so changing it
  // does not change the scene.
  if (node.at("tag") == "Fixture" && node.at("attrib").value("uuid", "") == uuid) return node;
  for (const auto& child : node.at("children"))
    if (json found = findCanonical(child, uuid); !found.is_null()) return found;
  return nullptr;
}

// Removes one fixture from a canonical scene: what an exclusion must change and nothing else.
bool dropCanonical(json& node, const std::string& uuid) {
  // Only children are examined, so the root cannot be removed. The fixture goes with its whole
  // subtree, which matches an exclusion just as long as the fixture holds no other fixture.
  auto& children = node.at("children");
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (it->at("tag") == "Fixture" && it->at("attrib").value("uuid", "") == uuid) {
      // Erasing invalidates the iterator, so the search has to end here. The true result also
      // stops the callers further up from continuing their loops.
      children.erase(it);
      return true;
    }
    if (dropCanonical(*it, uuid)) return true;
  }
  return false;
}

class MvrExport : public ::testing::Test {
protected:
  void SetUp() override {
    // missingProgram returns an empty text when the three programs are there. The check runs
    // before each test body: zipinfo lists the compression methods and xmllint does the schema
    // checks.
    if (const std::string missing = korvtest::missingProgram({"python3", "zipinfo", "xmllint"}); !missing.empty())
      KORV_NEEDS_PEER(missing);
  }
  // GoogleTest builds a new fixture object for each test, so each test has a directory object of
  // its own and file names need to differ only within one test.
  korvtest::PrivateTempDir dir_{"korv-mvr-export"};
};

TEST_F(MvrExport, UnchangedImportCarriesEverythingAndImportsAgain) {
  const std::string source = mvrtest::sample("scene.mvr");
  const auto imported = ks::mvr::importArchive(source);
  // The arguments are the snapshot, the bytes of the source archive (empty for a scene made
  // afresh), definitions to attach by file name, and an array of member ids to leave out.
  const std::string exported = ks::mvr::exportArchive(imported.snapshot, source, {}, json::array());

  const auto original = readOutside(dir_, source, "source");
  const auto read = readOutside(dir_, exported, "unchanged");
  ASSERT_TRUE(read.result.is_object());
  EXPECT_TRUE(read.result.at("testzip").is_null());
  // Every other entry byte for byte, and an equal scene.
  json otherEntries = original.result.at("entries");
  json exportedOthers = read.result.at("entries");
  // The scene file is written anew and may differ in its bytes, so it leaves this comparison and
  // is compared in canonical form below.
  otherEntries.erase("GeneralSceneDescription.xml");
  exportedOthers.erase("GeneralSceneDescription.xml");
  // The compression method may change on export without any change to the content, so it is
  // dropped from both sides. The remaining fields of an entry must still match.
  for (auto& [name, entry] : otherEntries.items()) entry.erase("method");
  for (auto& [name, entry] : exportedOthers.items()) entry.erase("method");
  EXPECT_EQ(exportedOthers, otherEntries);
  EXPECT_EQ(read.result.at("scene"), original.result.at("scene"));
  expectDeflateOrStore(dir_, "unchanged");

  const auto again = ks::mvr::importArchive(exported);
  const auto before = membersByUuid(imported.snapshot);
  const auto after = membersByUuid(again.snapshot);
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [uuid, member] : before) {
    EXPECT_EQ(after.at(uuid).at("plan"), member.at("plan")) << uuid;
    // A member without a placement reads as null on both sides, so a placement that appears or
    // vanishes on the way is also noticed.
    EXPECT_EQ(after.at(uuid).value("placement", json()), member.value("placement", json())) << uuid;
  }
  // Our own reader agrees on the carried entries.
  const auto ours = ks::mvr::readArchive(exported, false);
  const auto theirs = ks::mvr::readArchive(source, false);
  for (const auto& [name, bytes] : theirs)
    if (name != "GeneralSceneDescription.xml") {
      EXPECT_EQ(ours.at(name), bytes) << name;
    }
}

TEST_F(MvrExport, ChangesTouchOnlyTheirElements) {
  const std::string source = mvrtest::sample("scene.mvr");
  const auto imported = ks::mvr::importArchive(source);
  const json baseline = readOutside(dir_, source, "base").result.at("scene");

  // Fixture 2 (uuid ...3e9) holds breaks 1 and 2; fixture 30 (...405) sits inside the group.
  const std::string relabelled = sceneUuid(1000), repatched = sceneUuid(1001), grouped = sceneUuid(1029);
  json snapshot = imported.snapshot;
  // The label holds characters that XML must escape. The canonical form has them decoded again, so
  // the attribute is later compared with the plain text.
  memberWithUuid(snapshot, relabelled)["plan"]["label"] = "Renamed <&>";
  json& patched = memberWithUuid(snapshot, repatched)["plan"]["addresses"];
  // The new list covers three kinds of change at once: break 1 gets another address, break 2 is
  // missing and break 3 is new. In absolute form 2.7 becomes (2 - 1) * 512 + 7 = 519.
  patched = json{{{"break", 1}, {"universe", 1}, {"address", 42}}, {{"break", 3}, {"universe", 2}, {"address", 7}}};
  // The braces make a one-element array, the form in which the export takes its exclusions.
  const json excluded = {memberIdOf(snapshot, grouped)};
  const auto read = readOutside(dir_, ks::mvr::exportArchive(snapshot, source, {}, excluded), "changed");
  json scene = read.result.at("scene");

  json expected = baseline;
  // The assertion also proves that the fixture was in the source scene; otherwise its absence from
  // the export would show nothing.
  ASSERT_TRUE(dropCanonical(expected, grouped));
  EXPECT_TRUE(findCanonical(scene, grouped).is_null());
  const json renamed = findCanonical(scene, relabelled);
  EXPECT_EQ(renamed.at("attrib").at("name"), "Renamed <&>");
  const json addressed = findCanonical(scene, repatched);
  json addresses;
  for (const auto& child : addressed.at("children"))
    if (child.at("tag") == "Addresses") addresses = child.at("children");
  // Break 1 rewritten in place (absolute form), break 2 gone, break 3 appended.
  EXPECT_EQ(addresses, (json{{{"tag", "Address"}, {"attrib", {{"break", "1"}}}, {"text", "42"}, {"children", json::array()}},
                             {{"tag", "Address"}, {"attrib", {{"break", "3"}}}, {"text", "519"}, {"children", json::array()}}}));
  // Nothing else differs: put the two changed elements back and compare whole scenes.
  std::function<void(json&)> restore = [&](json& node) {
    // A changed fixture is replaced as a whole and not searched further; other elements are
    // descended into. The lambda calls itself, which is why it is held in a std::function.
    // Afterwards a remaining difference can only come from an element that the edits should not
    // have touched.
    for (auto& child : node.at("children")) {
      if (child.at("tag") == "Fixture" && child.at("attrib").value("uuid", "") == relabelled)
        child = findCanonical(expected, relabelled);
      else if (child.at("tag") == "Fixture" && child.at("attrib").value("uuid", "") == repatched)
        child = findCanonical(expected, repatched);
      else
        restore(child);
    }
  };
  restore(scene);
  EXPECT_EQ(scene, expected);
  // The excluded member's definition file stays.
  EXPECT_TRUE(read.result.at("entries").contains("Old@Par.gdtf"));
}

TEST_F(MvrExport, NewSceneAndGenericPlaceholderValidate) {
  json plan = {{"label", "Par 1"}, {"fixtureId", "7"}, {"gdtfSpec", "Acme@Spot.gdtf"}, {"gdtfMode", "Standard"},
               {"definitionKind", "gdtf"}, {"addresses", {{{"break", 1}, {"universe", 2}, {"address", 17}}}},
               {"footprints", {{"1", 8}}}};
  // This member asks for a mode its placeholder will not have, and its patch uses break 0 while
  // its footprint says break 1. The export writes the mode as "Generic", and the footprints come
  // back as 3 and 5.
  json generic = {{"label", "Unknown"}, {"fixtureId", "8"}, {"gdtfSpec", ""}, {"gdtfMode", "Whatever"},
                  {"definitionKind", "generic"},
                  {"addresses", {{{"break", 0}, {"universe", 1}, {"address", 1}}, {{"break", 2}, {"universe", 1}, {"address", 100}}}},
                  {"footprints", {{"1", 3}, {"2", 5}}}};
  const std::string genericUuid = "11111111-2222-3333-4444-555555555555";
  const json snapshot = {
      {"sceneUuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
      {"members", {{"m1", {{"exportUuid", "00000000-0000-0000-0000-000000000001"}, {"plan", plan}}},
                   {"m2", {{"exportUuid", genericUuid}, {"plan", generic}}}}}};
  const std::string spot = mvrtest::sample("Acme@Spot.gdtf");
  const std::string exported = ks::mvr::exportArchive(snapshot, "", {{"Acme@Spot.gdtf", spot}}, json::array());
  const auto read = readOutside(dir_, exported, "new");
  EXPECT_TRUE(read.result.at("testzip").is_null());
  EXPECT_TRUE(schemaValid(read.scenePath));
  expectDeflateOrStore(dir_, "new");
  // Every entry a regular file that only its owner may change.
  ASSERT_EQ(read.result.at("modes").size(), 3u);
  for (const auto& [name, mode] : read.result.at("modes").items()) EXPECT_EQ(mode, "0o100644") << name;
  EXPECT_EQ(read.result.at("entries").at("Acme@Spot.gdtf").at("sha256"), ks::mvr::digest(spot));

  // The path goes by position: the first child of the root, then its first child, whose children
  // are the layers. Members without a placement share one layer, which takes the snapshot's
  // sceneUuid as its own uuid.
  const json& layers = read.result.at("scene").at("children").at(0).at("children").at(0).at("children");
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].at("attrib"), (json{{"name", "Unpositioned"}, {"uuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}}));
  const json fixture = findCanonical(read.result.at("scene"), genericUuid);
  std::map<std::string, std::string> texts;
  // A repeated tag would keep just its last text, which is fine for the three tags read below.
  for (const auto& child : fixture.at("children")) texts[child.at("tag").get<std::string>()] = child.at("text").get<std::string>();
  EXPECT_EQ(texts.at("GDTFSpec"), "KorvSet@Generic@" + genericUuid + ".gdtf");
  EXPECT_EQ(texts.at("GDTFMode"), "Generic");
  // Without a placement the fixture gets the identity rotation and a zero offset.
  EXPECT_EQ(texts.at("Matrix"), "{1,0,0}{0,1,0}{0,0,1}{0,0,0}");

  // The placeholder reads back with its breaks and counts; its description passes the GDTF schema.
  const auto entries = ks::mvr::readArchive(exported, false);
  const std::string placeholder = entries.at("KorvSet@Generic@" + genericUuid + ".gdtf");
  const json definition = ks::mvr::readDefinition(placeholder);
  EXPECT_EQ(definition.at("modes").at(0).at("footprints"), (json{{"1", 3}, {"2", 5}}));
  const std::string description = dir_.path().string() + "/description.xml";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before xmllint opens it.
  std::ofstream(description, std::ios::binary) << ks::mvr::readArchive(placeholder, true).at("description.xml");
  // The marker is printed only if xmllint succeeds, so finding it means the description is valid.
  // Error messages are redirected into the same output and appear in the failure text.
  const std::string output = korvtest::shellOutput("xmllint --noout --schema '" + mvrtest::dataPath("schema/gdtf.xsd") +
                                                   "' '" + description + "' 2>&1 && echo KORV-VALID");
  EXPECT_NE(output.find("KORV-VALID"), std::string::npos) << output;

  // Imported again: the generic member finds its placeholder mode.
  const auto again = ks::mvr::importArchive(exported);
  const auto members = membersByUuid(again.snapshot);
  // The placeholder is an ordinary definition in the archive, so after the import the member
  // counts as "gdtf" and no longer as "generic".
  EXPECT_EQ(members.at(genericUuid).at("plan").at("definitionKind"), "gdtf");
  EXPECT_EQ(members.at(genericUuid).at("plan").at("footprints"), (json{{"1", 3}, {"2", 5}}));
}

TEST_F(MvrExport, SchemaValidSceneStaysValid) {
  const std::string source = mvrtest::sample("plain.mvr");
  const auto sourceRead = readOutside(dir_, source, "plain");
  // The source has to validate first, or a failure at the end could not be blamed on the export.
  ASSERT_TRUE(schemaValid(sourceRead.scenePath));
  auto imported = ks::mvr::importArchive(source);
  json snapshot = imported.snapshot;
  // Every kind of change at once, and a member that is new to the scene.
  auto& first = *snapshot.at("members").begin();
  first["plan"]["label"] = "Changed";
  first["plan"]["fixtureId"] = "900";
  // In absolute form this is 4194303 * 512 + 512 = 2147483648, one more than a signed 32-bit
  // integer holds. The address therefore stays dotted; one channel lower would still fit.
  first["plan"]["addresses"].push_back({{"break", 7}, {"universe", 4194304}, {"address", 512}});
  first["plan"]["definitionKind"] = "generic";
  snapshot["members"]["zz-new"] = {{"exportUuid", "99999999-0000-0000-0000-000000000000"},
                                   {"plan", {{"label", "New"}, {"fixtureId", "1"}, {"gdtfSpec", ""}, {"gdtfMode", ""},
                                             {"definitionKind", "unresolved"},
                                             {"addresses", {{{"break", 0}, {"universe", 3}, {"address", 3}}}},
                                             {"footprints", json::object()}}}};
  const auto read = readOutside(dir_, ks::mvr::exportArchive(snapshot, source, {}, json::array()), "plain-changed");
  // 4194304.512 does not fit the absolute form: the one dotted address, which the schema refuses. The
  // rest of the scene must validate, so check it with that address made absolute-sized.
  std::string scene = korvtest::readText(read.scenePath);
  // This must be an assertion, because replace() with a position of npos would throw. The angle
  // brackets tie the match to the complete text of an element.
  ASSERT_NE(scene.find(">4194304.512<"), std::string::npos);
  EXPECT_EQ(ks::mvr::addressText(4194304, 511), "2147483647");
  // 13 is the length of the searched text with both brackets. The edited scene goes back to the
  // same path, which is then validated.
  scene.replace(scene.find(">4194304.512<"), 13, ">2147483647<");
  std::ofstream(read.scenePath, std::ios::binary) << scene;
  EXPECT_TRUE(schemaValid(read.scenePath));
}

// Elements the export adds keep the scene valid: a new break before the fixture's Network, and the FixtureID
// the format requires on a fixture made for a member whose plan is unchanged. Each case imports again.
TEST_F(MvrExport, AddedElementsKeepTheSceneValid) {
  const std::string uuid = "00000000-0000-0000-0000-000000000001";
  const json unchangedPlan = {{"label", "Par"}, {"fixtureId", "12"}, {"gdtfSpec", "Acme@Par.gdtf"}, {"gdtfMode", "Basic"},
                              {"definitionKind", "unresolved"},
                              {"addresses", {{{"break", 0}, {"universe", 1}, {"address", 5}}, {{"break", 2}, {"universe", 3}, {"address", 9}}}},
                              {"footprints", json::object()}};
  json noFixtureId = unchangedPlan;
  noFixtureId.erase("fixtureId");
  struct Case {
    // The name becomes part of the file names given to readOutside, so it has to suit a path.
    std::string name;
    std::string sourceScene;  // empty: a scene made afresh
    json plan;
    // Equal to the plan in the rows without a source scene, so that no field counts as changed.
    // The new fixture must still carry them all, since there is no older element that already
    // holds them.
    json originalPlan;
    json expectedAddresses;  // null: not checked
    std::string expectedFixtureId;
  };
  const std::vector<Case> cases = {
      {"break-before-network",
       mvrtest::sceneXml(mvrtest::fixtureXml(uuid, "Par", "", "",
                                             "<Address break=\"0\">1</Address><Network geometry=\"Beam\" "
                                             "ipv4=\"10.0.0.1\"/>")),
       nullptr, nullptr,
       json{{{"break", 0}, {"universe", 1}, {"address", 1}}, {{"break", 1}, {"universe", 2}, {"address", 3}}}, "1"},
      // A fixture made for a member carries what its plan holds, even where the plan is the imported one.
      {"unchanged-new-fixture", "", unchangedPlan, unchangedPlan, unchangedPlan.at("addresses"), "12"},
      {"unchanged-new-fixture-without-id", "", noFixtureId, noFixtureId, unchangedPlan.at("addresses"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source;
    json snapshot;
    if (!c.sourceScene.empty()) {
      source = ks::mvr::writeArchive({{"GeneralSceneDescription.xml", c.sourceScene}});
      // The suffix keeps the source's files apart from those of the export, which is read below
      // under the plain name.
      ASSERT_TRUE(schemaValid(readOutside(dir_, source, c.name + "-source").scenePath));
      snapshot = ks::mvr::importArchive(source).snapshot;
      // The fixture already ends in a Network element, so simply appending the new address behind
      // it would break the order that the schema demands.
      memberWithUuid(snapshot, uuid)["plan"]["addresses"].push_back({{"break", 1}, {"universe", 2}, {"address", 3}});
    } else {
      snapshot = {{"sceneUuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                  {"members", {{"m1", {{"exportUuid", uuid}, {"plan", c.plan}, {"originalPlan", c.originalPlan}}}}}};
    }
    const std::string exported = ks::mvr::exportArchive(snapshot, source, {}, json::array());
    EXPECT_TRUE(schemaValid(readOutside(dir_, exported, c.name).scenePath));
    const json again = membersByUuid(ks::mvr::importArchive(exported).snapshot).at(uuid).at("plan");
    if (!c.expectedAddresses.is_null()) {
        EXPECT_EQ(again.at("addresses"), c.expectedAddresses);
    }
    // A missing id and an empty one both read as empty text here. This matters for the row without
    // an id, whose scene must satisfy the schema although the plan has nothing to put there.
    EXPECT_EQ(again.value("fixtureId", std::string()), c.expectedFixtureId);
    if (!c.plan.is_null()) {
      EXPECT_EQ(again.at("label"), c.plan.at("label"));
      EXPECT_EQ(again.at("gdtfSpec"), c.plan.at("gdtfSpec"));
      EXPECT_EQ(again.at("gdtfMode"), c.plan.at("gdtfMode"));
    }
  }
}

// A generic placeholder names the RDM model the export knows for its member, so that the file imported again
// matches its fixtures to the devices they came from: the captured device's (with its personality as the
// placeholder's mode), else the ids of the plan's definition. A fixture that uses no DMX channel has no patch.
TEST_F(MvrExport, PlaceholdersCarryTheRdmIdentity) {
  const std::string uuid = "00000000-0000-0000-0000-0000000000c1";
  const json patched = {{"label", "Spot"}, {"fixtureId", ""}, {"gdtfSpec", ""}, {"gdtfMode", "Generic"},
                        {"definitionKind", "generic"}, {"footprints", {{"1", 4}}},
                        {"addresses", {{{"break", 1}, {"universe", 2}, {"address", 17}}}}};
  // These ids and the personality 3 differ from those of the captured device below, so the result
  // shows which source was used.
  json withDefinition = patched;
  withDefinition["definition"] = {{"rdm", {{"manufacturerId", 672}, {"deviceModelId", 5}, {"personalities", {{"Generic", 3}}}}}};
  json channelless = patched;
  channelless["footprints"] = json::object();
  channelless["addresses"] = json::array();
  channelless["requiresMapping"] = true;
  // The manufacturer is the hexadecimal part of the UID before the colon, 0x7A70, while the model
  // id is decimal text. Personality index 2 comes back as the number of the mode "Generic".
  const json spot = {{"display", {{"rdmUid", "7a70:1"}, {"modelId", "257"}, {"dmxFootprint", 4}}},
                     {"configuration", {{"dmxPersonalityIndex", 2}}}};
  // A footprint of 0 and no personality: the model is still identified, but with an empty
  // personality table.
  const json sensor = {{"display", {{"rdmUid", "7a70:3"}, {"modelId", "4"}, {"dmxFootprint", 0}}}, {"configuration", json::object()}};
  const json anonymous = {{"display", {{"rdmUid", ""}, {"modelId", ""}}}, {"configuration", json::object()}};
  struct Case {
    std::string name;
    json plan;
    json device;  // null: the member has no captured device
    json rdm;     // the definition's "rdm" read back; null: none
  };
  const std::vector<Case> cases = {
      {"captured device", patched, spot,
       {{"manufacturerId", 0x7A70}, {"deviceModelId", 257}, {"personalities", {{"Generic", 2}}}}},
      {"the captured device before the plan's ids", withDefinition, spot,
       {{"manufacturerId", 0x7A70}, {"deviceModelId", 257}, {"personalities", {{"Generic", 2}}}}},
      {"the plan's ids without a device", withDefinition, nullptr,
       {{"manufacturerId", 672}, {"deviceModelId", 5}, {"personalities", {{"Generic", 3}}}}},
      {"a device that reports no model falls back to the plan", withDefinition, anonymous,
       {{"manufacturerId", 672}, {"deviceModelId", 5}, {"personalities", {{"Generic", 3}}}}},
      {"neither", patched, anonymous, nullptr},
      {"no DMX channel", channelless, sensor,
       {{"manufacturerId", 0x7A70}, {"deviceModelId", 4}, {"personalities", json::object()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json member = {{"memberId", "m"}, {"exportUuid", uuid}, {"plan", c.plan}};
    json devices = json::object();
    if (!c.device.is_null()) {
      // The member points to its device by the key used in the snapshot's "devices" object, so
      // both entries must use the same text.
      member["hardwareId"] = "rdm:device";
      devices["rdm:device"] = c.device;
    }
    const json snapshot = {{"sceneUuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}, {"members", {{"m", member}}},
                           {"devices", devices}};
    const std::string exported = ks::mvr::exportArchive(snapshot, "", {}, json::array());
    const auto read = readOutside(dir_, exported, "identity");
    EXPECT_TRUE(schemaValid(read.scenePath));
    const std::string placeholder =
        ks::mvr::readArchive(exported, false).at("KorvSet@Generic@" + uuid + ".gdtf");
    EXPECT_TRUE(gdtfSchemaValid(dir_, placeholder));
    const json definition = ks::mvr::readDefinition(placeholder);
    // A definition without an "rdm" key reads as null, which is what the row with neither source
    // expects.
    EXPECT_EQ(definition.value("rdm", json()), c.rdm);

    const json again = membersByUuid(ks::mvr::importArchive(exported).snapshot).at(uuid).at("plan");
    EXPECT_EQ(again.at("addresses"), c.plan.at("addresses"));
    EXPECT_EQ(again.at("footprints"), c.plan.at("footprints"));
    // Written without an Address where it has no patch.
    const json fixture = findCanonical(read.result.at("scene"), uuid);
    // An Addresses element without children counts as no address, so the test allows both an empty
    // element and none at all.
    bool addressed = false;
    for (const auto& child : fixture.at("children"))
      if (child.at("tag") == "Addresses") addressed = !child.at("children").empty();
    EXPECT_EQ(addressed, !c.plan.at("addresses").empty());
  }
}

// A Fixture (or, with `tag`, another object) with its Matrix, further content and ChildList.
std::string nestedObject(const std::string& tag, int uuid, const std::string& matrix, const std::string& content,
                         const std::string& children) {
  std::string xml = "<" + tag + " uuid=\"" + mvrtest::uuidNumber(uuid) + "\" name=\"" + tag + std::to_string(uuid) + "\">";
  // Without a Matrix the object adds no transform of its own and sits exactly where its parent
  // does. Fixture 3 depends on this.
  if (!matrix.empty()) xml += "<Matrix>" + matrix + "</Matrix>";
  xml += content;
  // A fixture without children gets no ChildList, whereas other objects get one even if it is
  // empty.
  if (!children.empty() || tag != "Fixture") xml += "<ChildList>" + children + "</ChildList>";
  return xml + "</" + tag + ">";
}

std::string nestedFixture(int uuid, const std::string& matrix, const std::string& children) {
  // Each value is derived from the number, so content that ended up on the wrong fixture shows.
  // Fixture 3 has mode "Mode3" and address 30, for example.
  return nestedObject("Fixture", uuid, matrix,
                      "<GDTFSpec>Acme@Spot.gdtf</GDTFSpec><GDTFMode>Mode" + std::to_string(uuid) +
                          "</GDTFMode><Function>hang " + std::to_string(uuid) + "</Function><FixtureID>" +
                          std::to_string(uuid) + "</FixtureID><UnitNumber>" + std::to_string(uuid) +
                          "</UnitNumber><Addresses><Address break=\"0\">" + std::to_string(uuid * 10) +
                          "</Address></Addresses>",
                      children);
}

using Point = std::array<double, 3>;

// Where a point of the element's own frame lands in the scene: every Matrix from the element up.
Point inScene(pugi::xml_node element, Point point) {
  // The innermost transform comes first, then each ancestor's. Elements without a Matrix, such as
  // ChildList, leave the point alone.
  for (; element; element = element.parent()) {
    const pugi::xml_node matrix = element.child("Matrix");
    if (!matrix) continue;
    std::array<double, 12> m{};
    EXPECT_EQ(std::sscanf(matrix.text().get(), "{%lf,%lf,%lf}{%lf,%lf,%lf}{%lf,%lf,%lf}{%lf,%lf,%lf}", &m[0], &m[1],
                          &m[2], &m[3], &m[4], &m[5], &m[6], &m[7], &m[8], &m[9], &m[10], &m[11]),
              12)
        << matrix.text().get();
    Point moved{};
    // The first three triples say where the local axes point and the last one is the offset. The
    // origin of fixture 2 goes to (100,200,0) in its parent; fixture 1 turns that into (-200 +
    // 1000, 100, 500) = (800,100,500). The result is collected in a second variable because each
    // coordinate needs all three old ones.
    for (int i = 0; i < 3; ++i) moved[i] = point[0] * m[i] + point[1] * m[3 + i] + point[2] * m[6 + i] + m[9 + i];
    point = moved;
  }
  return point;
}

// What an element stands for apart from its place and what it holds: the attributes but its name and the
// children but Matrix, ChildList and Addresses, as text.
std::string carried(pugi::xml_node element) {
  // Name and Addresses are left out because the nested test edits them, Matrix and ChildList
  // because removing a parent may change both. Raw printing drops the indentation, so another
  // nesting depth does not change the text.
  std::ostringstream text;
  for (pugi::xml_attribute attribute : element.attributes())
    if (std::string_view(attribute.name()) != "name") text << attribute.name() << "=" << attribute.value() << ";";
  for (pugi::xml_node child : element.children()) {
    const std::string_view tag = child.name();
    if (tag != "Matrix" && tag != "ChildList" && tag != "Addresses") child.print(text, "", pugi::format_raw);
  }
  return text.str();
}

std::map<std::string, pugi::xml_node> objectsByUuid(const pugi::xml_document& document) {
  std::map<std::string, pugi::xml_node> out;
  // Uuids have to be unique, or a later element would replace an earlier one. The nodes are
  // handles into the document, which must outlive the map.
  for (const pugi::xpath_node& found : document.select_nodes("//*[@uuid]"))
    out[found.node().attribute("uuid").value()] = found.node();
  return out;
}

TEST_F(MvrExport, ExcludingNestedFixturesKeepsEveryOtherFixtureInPlace) {
  // Fixture 1 (turned and raised) holds fixture 2 (turned about x), which holds fixture 3 without a Matrix,
  // and a group holding fixture 5; fixture 4 stands beside them.
  const std::string scene = mvrtest::sceneXml(
      nestedFixture(1, "{0,1,0}{-1,0,0}{0,0,1}{1000,0,500}",
                    nestedFixture(2, "{1,0,0}{0,0.6,0.8}{0,-0.8,0.6}{100,200,0}", nestedFixture(3, "", "")) +
                        nestedObject("GroupObject", 6, "{1,0,0}{0,1,0}{0,0,1}{0,0,-25}",
                                     "", nestedFixture(5, "{1,0,0}{0,1,0}{0,0,1}{10,20,30}", ""))) +
      nestedFixture(4, "{1,0,0}{0,1,0}{0,0,1}{-300,0,0}", ""));
  const std::string source = ks::mvr::writeArchive({{"GeneralSceneDescription.xml", scene}});
  const std::string sourcePath = dir_.path().string() + "/nested-source.xml";
  std::ofstream(sourcePath, std::ios::binary) << scene;
  ASSERT_TRUE(schemaValid(sourcePath));
  pugi::xml_document sourceDocument;
  ASSERT_TRUE(sourceDocument.load_string(scene.c_str()));
  const auto sourceObjects = objectsByUuid(sourceDocument);
  const auto imported = ks::mvr::importArchive(source);
  const auto importedByUuid = membersByUuid(imported.snapshot);
  // Counts the uuids 1 to 5. The group has number 6 and is not a member, so it can never be
  // excluded.
  constexpr int kFixtures = 5;

  // Every choice of excluded fixtures, with member ids that put parents first and then children first.
  for (const bool parentsFirst : {true, false}) {
    // Bit n - 1 stands for fixture n: choice 5, binary 101, excludes fixtures 1 and 3. The range
    // runs from nobody to everybody, which makes 32 choices in each of the two id orders.
    for (unsigned choice = 0; choice < (1u << kFixtures); ++choice) {
      SCOPED_TRACE("excluded choice " + std::to_string(choice) +
                   (parentsFirst ? ", parents first" : ", children first"));
      // One case: a failed assertion ends it, not the table.
      [&] {
        json snapshot = imported.snapshot;
        snapshot["members"] = json::object();
        json excluded = json::array();
        std::map<std::string, json> expectedPlans;
        for (int n = 1; n <= kFixtures; ++n) {
          const std::string uuid = mvrtest::uuidNumber(n);
          // A json object keeps its keys sorted, so the ids set the order in which members are
          // visited. With children first, fixture 1 becomes m5 and fixture 5 becomes m1.
          const std::string id = "m" + std::to_string(parentsFirst ? n : kFixtures + 1 - n);
          json member = importedByUuid.at(uuid);
          member["memberId"] = id;
          // Every member edited: its label, and fixture 3 moves to another universe.
          member["plan"]["label"] = "Edited " + std::to_string(n);
          if (n == 3) member["plan"]["addresses"] = json{{{"break", 0}, {"universe", 2}, {"address", 10}}};
          snapshot["members"][id] = member;
          if (choice & (1u << (n - 1)))
            excluded.push_back(id);
          else
            expectedPlans[uuid] = member.at("plan");
        }

        std::string exported;
        ASSERT_NO_THROW(exported = ks::mvr::exportArchive(snapshot, source, {}, excluded));
        const std::string exportedScene = ks::mvr::readArchive(exported, false).at("GeneralSceneDescription.xml");
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(exportedScene.c_str()));
        std::set<std::string> fixtureUuids;
        for (const pugi::xpath_node& found : document.select_nodes("//Fixture"))
          fixtureUuids.insert(found.node().attribute("uuid").value());
        std::set<std::string> includedUuids;
        for (const auto& [uuid, plan] : expectedPlans) includedUuids.insert(uuid);
        EXPECT_EQ(fixtureUuids, includedUuids);

        // Every object that is not excluded (the group included) keeps its content and its place in the scene.
        const auto objects = objectsByUuid(document);
        for (const auto& [uuid, original] : sourceObjects) {
          // The group is missing from includedUuids as well, so the tag has to be tested before an
          // object may count as excluded.
          const bool excludedHere = std::string_view(original.name()) == "Fixture" && !includedUuids.contains(uuid);
          ASSERT_EQ(objects.contains(uuid), !excludedHere) << uuid;
          if (excludedHere) continue;
          EXPECT_EQ(carried(objects.at(uuid)), carried(original)) << uuid;
          // The origin and one point along each axis fix an affine transform completely, so
          // matching images mean the same position, rotation and scale. If fixture 1 is excluded,
          // for instance, the origin of fixture 2 must still land on (800,100,500).
          for (const Point& point : {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}}) {
            const Point want = inScene(original, point);
            const Point got = inScene(objects.at(uuid), point);
            // The tolerance leaves room for rounding when matrices are combined and written as
            // decimal text.
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << uuid;
          }
        }

        // Read back by our own import: the included fixtures with their edits, and a scene the schema takes.
        const auto again = ks::mvr::importArchive(exported);
        const auto members = membersByUuid(again.snapshot);
        ASSERT_EQ(members.size(), expectedPlans.size());
        for (const auto& [uuid, plan] : expectedPlans) {
          ASSERT_TRUE(members.contains(uuid)) << uuid;
          EXPECT_EQ(members.at(uuid).at("plan"), plan) << uuid;
          // The placement must equal the first import's even where a removed parent changed the
          // Matrix that is written in the file.
          EXPECT_EQ(members.at(uuid).value("placement", json()), importedByUuid.at(uuid).value("placement", json()));
        }
        const std::string scenePath = dir_.path().string() + "/nested.xml";
        std::ofstream(scenePath, std::ios::binary | std::ios::trunc) << exportedScene;
        EXPECT_TRUE(schemaValid(scenePath));
      }();
    }
  }
}

// Patches the declared expanded size of every central-directory record (what the export's limit reads).
std::string withDeclaredSize(std::string archive, std::uint32_t size) {
  // PK 1 2 opens a central-directory record, and its expanded size is the four bytes at offset 24.
  // The archive is taken by value, so the caller's copy keeps its size. The contents are not
  // touched: the archive merely claims to be larger. The bytes are copied in host order, which
  // matches the format's little-endian numbers on a little-endian machine.
  for (std::size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4))
    std::memcpy(archive.data() + at + 24, &size, 4);
  return archive;
}

TEST(MvrExportLimits, NothingOurImportWouldRefuse) {
  json plan = {{"label", ""}, {"fixtureId", ""}, {"gdtfSpec", ""}, {"gdtfMode", ""}, {"definitionKind", "generic"},
               {"addresses", json::array()}, {"footprints", {{"1", 1}}}};
  // 9,999 resources and the scene fill the entry limit; one placeholder more passes it.
  ks::mvr::ArchiveEntries many;
  // With the scene this makes 10,000 entries, and the placeholder for the one generic member would
  // be number 10,001.
  for (int i = 0; i < 9999; ++i) many.emplace("r" + std::to_string(i), "");
  many["GeneralSceneDescription.xml"] = mvrtest::sceneXml("");
  const std::string full = ks::mvr::writeArchive(many);
  const json one = {{"sceneUuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                    {"members", {{"m", {{"exportUuid", "00000000-0000-0000-0000-000000000001"}, {"plan", plan}}}}}};
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(one, full, {}, json::array()); }), kTooLargeText);

  // Two attached definitions whose contents declare 300 MiB each: past the budget the import shares.
  const std::string big = withDeclaredSize(ks::mvr::writeArchive({{"description.xml", "<GDTF/>"}}), 300u << 20);
  json a = plan;
  a["definitionKind"] = "gdtf";
  a["gdtfSpec"] = "a.gdtf";
  json b = a;
  b["gdtfSpec"] = "b.gdtf";
  const json two = {{"sceneUuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                    {"members", {{"a", {{"exportUuid", "00000000-0000-0000-0000-000000000001"}, {"plan", a}}},
                                 {"b", {{"exportUuid", "00000000-0000-0000-0000-000000000002"}, {"plan", b}}}}}};
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(two, "", {{"a.gdtf", big}, {"b.gdtf", big}}, json::array()); }),
            kTooLargeText);
  // One such attachment stays inside the budget, which shows that the refusal above comes from the
  // sum. Member b then has no attached definition, and that alone does not stop the export. "(no
  // error)" is what refusal returns when nothing is thrown.
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(two, "", {{"a.gdtf", big}}, json::array()); }), "(no error)");

  // Names: an attachment that differs from a carried entry in letter case only, an unsafe member uuid.
  const std::string tiny = mvrtest::gdtfArchive("<GDTF/>");
  const std::string withSpot = ks::mvr::writeArchive({{"GeneralSceneDescription.xml", mvrtest::sceneXml("")}, {"Spot.gdtf", tiny}});
  json spot = a;
  spot["gdtfSpec"] = "SPOT.gdtf";
  const json caseTwin = {{"members", {{"a", {{"exportUuid", "00000000-0000-0000-0000-000000000001"}, {"plan", spot}}}}}};
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(caseTwin, withSpot, {{"SPOT.gdtf", tiny}}, json::array()); }),
            "The file contains unsafe or duplicate resource names.");
  // The uuid becomes part of the placeholder's entry name, so this one would put path steps into
  // the archive.
  const json unsafe = {{"sceneUuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                       {"members", {{"m", {{"exportUuid", "../../etc/x"}, {"plan", plan}}}}}};
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(unsafe, "", {}, json::array()); }),
            "The file contains unsafe or duplicate resource names.");
}

TEST(MvrExportLimits, ChangedAndAddressText) {
  const json plan = {{"label", "a"}, {"addresses", json::array()}};
  // A field counts as changed whenever there is no original plan to compare with, even if the
  // member is not an object at all.
  EXPECT_TRUE(ks::mvr::changed(json::array(), plan, "label"));
  EXPECT_TRUE(ks::mvr::changed(json{{"plan", plan}}, plan, "label"));
  EXPECT_FALSE(ks::mvr::changed(json{{"originalPlan", plan}}, plan, "label"));
  EXPECT_TRUE(ks::mvr::changed(json{{"originalPlan", {{"label", "b"}}}}, plan, "label"));
  // The field must exist in the plan: asking for a missing one throws, although the two plans are
  // equal.
  EXPECT_THROW(ks::mvr::changed(json{{"originalPlan", plan}}, plan, "fixtureId"), json::exception);
  EXPECT_EQ(ks::mvr::addressText(1, 1), "1");
  // Absolute form: (2 - 1) * 512 + 17 = 529. In universe 1 the address stays as it is.
  EXPECT_EQ(ks::mvr::addressText(2, 17), "529");
  EXPECT_EQ(ks::mvr::addressText(4194304, 512), "4194304.512");
}

}  // namespace

#include "MvrTestSupport.h"
#include "mvr/Definition.h"
#include "mvr/Digest.h"
#include "mvr/Export.h"
#include "mvr/Import.h"
#include "mvr/Xml.h"
#include "support/Peers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

namespace {

using nlohmann::json;
using mvrtest::membersByUuid;
using mvrtest::readOutside;
using mvrtest::refusal;

constexpr const char* kTooLargeText = "The MVR file would be too large. Export a smaller selection.";

bool schemaValid(const std::string& scenePath) {
  const std::string schema = mvrtest::dataPath("schema/mvr.xsd");
  const std::string output = korvtest::shellOutput("xmllint --noout --schema '" + schema + "' '" + scenePath +
                                                   "' 2>&1 && echo KORV-VALID");
  const bool valid = output.find("KORV-VALID") != std::string::npos;
  if (!valid) std::cerr << output;
  return valid;
}

// zipinfo's method column shows only stored or deflated entries.
void expectDeflateOrStore(const korvtest::PrivateTempDir& dir, const std::string& name) {
  const std::string listing =
      korvtest::shellOutput("zipinfo '" + dir.path().string() + "/" + name + ".mvr' | grep -E '^[-d]'");
  ASSERT_FALSE(listing.empty());
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line))
    EXPECT_TRUE(line.find(" defN ") != std::string::npos || line.find(" defX ") != std::string::npos ||
                line.find(" defF ") != std::string::npos || line.find(" defS ") != std::string::npos ||
                line.find(" stor ") != std::string::npos)
        << line;
}

json& memberWithUuid(json& snapshot, const std::string& uuid) {
  for (auto& [id, member] : snapshot.at("members").items())
    if (member.at("exportUuid") == uuid) return member;
  throw std::runtime_error("no member " + uuid);
}

std::string memberIdOf(const json& snapshot, const std::string& uuid) {
  for (const auto& [id, member] : snapshot.at("members").items())
    if (member.at("exportUuid") == uuid) return id;
  return {};
}

std::string sceneUuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "6b6f7276-0000-0000-0000-%012x", n);
  return text;
}

// The Fixture element of that uuid in a canonical scene (python's form), or null.
json findCanonical(const json& node, const std::string& uuid) {
  if (node.at("tag") == "Fixture" && node.at("attrib").value("uuid", "") == uuid) return node;
  for (const auto& child : node.at("children"))
    if (json found = findCanonical(child, uuid); !found.is_null()) return found;
  return nullptr;
}

// Removes one fixture from a canonical scene: what an exclusion must change and nothing else.
bool dropCanonical(json& node, const std::string& uuid) {
  auto& children = node.at("children");
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (it->at("tag") == "Fixture" && it->at("attrib").value("uuid", "") == uuid) {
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
    if (const std::string missing = korvtest::missingProgram({"python3", "zipinfo", "xmllint"}); !missing.empty())
      KORV_NEEDS_PEER(missing);
  }
  korvtest::PrivateTempDir dir_{"korv-mvr-export"};
};

TEST_F(MvrExport, UnchangedImportCarriesEverythingAndImportsAgain) {
  const std::string source = mvrtest::sample("scene.mvr");
  const auto imported = ks::mvr::importArchive(source);
  const std::string exported = ks::mvr::exportArchive(imported.snapshot, source, {}, json::array());

  const auto original = readOutside(dir_, source, "source");
  const auto read = readOutside(dir_, exported, "unchanged");
  ASSERT_TRUE(read.result.is_object());
  EXPECT_TRUE(read.result.at("testzip").is_null());
  // Every other entry byte for byte, and an equal scene.
  json otherEntries = original.result.at("entries");
  json exportedOthers = read.result.at("entries");
  otherEntries.erase("GeneralSceneDescription.xml");
  exportedOthers.erase("GeneralSceneDescription.xml");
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
  memberWithUuid(snapshot, relabelled)["plan"]["label"] = "Renamed <&>";
  json& patched = memberWithUuid(snapshot, repatched)["plan"]["addresses"];
  patched = json{{{"break", 1}, {"universe", 1}, {"address", 42}}, {{"break", 3}, {"universe", 2}, {"address", 7}}};
  const json excluded = {memberIdOf(snapshot, grouped)};
  const auto read = readOutside(dir_, ks::mvr::exportArchive(snapshot, source, {}, excluded), "changed");
  json scene = read.result.at("scene");

  json expected = baseline;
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
  EXPECT_EQ(read.result.at("entries").at("Acme@Spot.gdtf").at("sha256"), ks::mvr::digest(spot));

  const json& layers = read.result.at("scene").at("children").at(0).at("children").at(0).at("children");
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].at("attrib"), (json{{"name", "Unpositioned"}, {"uuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"}}));
  const json fixture = findCanonical(read.result.at("scene"), genericUuid);
  std::map<std::string, std::string> texts;
  for (const auto& child : fixture.at("children")) texts[child.at("tag").get<std::string>()] = child.at("text").get<std::string>();
  EXPECT_EQ(texts.at("GDTFSpec"), "KorvSet@Generic@" + genericUuid + ".gdtf");
  EXPECT_EQ(texts.at("GDTFMode"), "Generic");
  EXPECT_EQ(texts.at("Matrix"), "{1,0,0}{0,1,0}{0,0,1}{0,0,0}");

  // The placeholder reads back with its breaks and counts; its description passes the GDTF schema.
  const auto entries = ks::mvr::readArchive(exported, false);
  const std::string placeholder = entries.at("KorvSet@Generic@" + genericUuid + ".gdtf");
  const json definition = ks::mvr::readDefinition(placeholder);
  EXPECT_EQ(definition.at("modes").at(0).at("footprints"), (json{{"1", 3}, {"2", 5}}));
  const std::string description = dir_.path().string() + "/description.xml";
  std::ofstream(description, std::ios::binary) << ks::mvr::readArchive(placeholder, true).at("description.xml");
  const std::string output = korvtest::shellOutput("xmllint --noout --schema '" + mvrtest::dataPath("schema/gdtf.xsd") +
                                                   "' '" + description + "' 2>&1 && echo KORV-VALID");
  EXPECT_NE(output.find("KORV-VALID"), std::string::npos) << output;

  // Imported again: the generic member finds its placeholder mode.
  const auto again = ks::mvr::importArchive(exported);
  const auto members = membersByUuid(again.snapshot);
  EXPECT_EQ(members.at(genericUuid).at("plan").at("definitionKind"), "gdtf");
  EXPECT_EQ(members.at(genericUuid).at("plan").at("footprints"), (json{{"1", 3}, {"2", 5}}));
}

TEST_F(MvrExport, SchemaValidSceneStaysValid) {
  const std::string source = mvrtest::sample("plain.mvr");
  const auto sourceRead = readOutside(dir_, source, "plain");
  ASSERT_TRUE(schemaValid(sourceRead.scenePath));
  auto imported = ks::mvr::importArchive(source);
  json snapshot = imported.snapshot;
  // Every kind of change at once, and a member that is new to the scene.
  auto& first = *snapshot.at("members").begin();
  first["plan"]["label"] = "Changed";
  first["plan"]["fixtureId"] = "900";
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
  ASSERT_NE(scene.find(">4194304.512<"), std::string::npos);
  EXPECT_EQ(ks::mvr::addressText(4194304, 511), "2147483647");
  scene.replace(scene.find(">4194304.512<"), 13, ">2147483647<");
  std::ofstream(read.scenePath, std::ios::binary) << scene;
  EXPECT_TRUE(schemaValid(read.scenePath));
}

// Patches the declared expanded size of every central-directory record (what the export's limit reads).
std::string withDeclaredSize(std::string archive, std::uint32_t size) {
  for (std::size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4))
    std::memcpy(archive.data() + at + 24, &size, 4);
  return archive;
}

TEST(MvrExportLimits, NothingOurImportWouldRefuse) {
  json plan = {{"label", ""}, {"fixtureId", ""}, {"gdtfSpec", ""}, {"gdtfMode", ""}, {"definitionKind", "generic"},
               {"addresses", json::array()}, {"footprints", {{"1", 1}}}};
  // 9,999 resources and the scene fill the entry limit; one placeholder more passes it.
  ks::mvr::ArchiveEntries many;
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
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(two, "", {{"a.gdtf", big}}, json::array()); }), "(no error)");

  // Names: an attachment that differs from a carried entry in letter case only, an unsafe member uuid.
  const std::string tiny = mvrtest::gdtfArchive("<GDTF/>");
  const std::string withSpot = ks::mvr::writeArchive({{"GeneralSceneDescription.xml", mvrtest::sceneXml("")}, {"Spot.gdtf", tiny}});
  json spot = a;
  spot["gdtfSpec"] = "SPOT.gdtf";
  const json caseTwin = {{"members", {{"a", {{"exportUuid", "00000000-0000-0000-0000-000000000001"}, {"plan", spot}}}}}};
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(caseTwin, withSpot, {{"SPOT.gdtf", tiny}}, json::array()); }),
            "The file contains unsafe or duplicate resource names.");
  const json unsafe = {{"sceneUuid", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
                       {"members", {{"m", {{"exportUuid", "../../etc/x"}, {"plan", plan}}}}}};
  EXPECT_EQ(refusal([&] { ks::mvr::exportArchive(unsafe, "", {}, json::array()); }),
            "The file contains unsafe or duplicate resource names.");
}

TEST(MvrExportLimits, ChangedAndAddressText) {
  const json plan = {{"label", "a"}, {"addresses", json::array()}};
  EXPECT_TRUE(ks::mvr::changed(json::array(), plan, "label"));
  EXPECT_TRUE(ks::mvr::changed(json{{"plan", plan}}, plan, "label"));
  EXPECT_FALSE(ks::mvr::changed(json{{"originalPlan", plan}}, plan, "label"));
  EXPECT_TRUE(ks::mvr::changed(json{{"originalPlan", {{"label", "b"}}}}, plan, "label"));
  EXPECT_THROW(ks::mvr::changed(json{{"originalPlan", plan}}, plan, "fixtureId"), json::exception);
  EXPECT_EQ(ks::mvr::addressText(1, 1), "1");
  EXPECT_EQ(ks::mvr::addressText(2, 17), "529");
  EXPECT_EQ(ks::mvr::addressText(4194304, 512), "4194304.512");
}

}  // namespace

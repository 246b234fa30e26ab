/*
 * Checks how a GDTF fixture definition is turned into the JSON record with its modes, footprints
 * and RDM ids. The string helpers build a description.xml, gdtfArchive packs it, and
 * readDefinition either returns the record or throws a message that refusal hands back for
 * comparison. The two footprint tables run one loop over their rows, in which a null footprint
 * means that the definition must be refused. The last test goes the other way: genericDefinition
 * writes a placeholder, which is checked as XML and then read back through readDefinition.
 */
#include "MvrTestSupport.h"
#include "mvr/Definition.h"
#include "mvr/Xml.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using mvrtest::gdtfArchive;
using mvrtest::gdtfXml;
using mvrtest::refusal;

constexpr const char* kPatchFault = "A fixture has an invalid patch or footprint. Correct it and try again.";

// Attributes go in verbatim, without escaping, so a case can also pass broken values such as an
// empty list entry. Neither this helper nor mode() writes a Geometry attribute by itself, which
// keeps geometry references out of the first footprint table.
std::string channel(const std::string& attributes) { return "<DMXChannel " + attributes + "/>"; }
std::string mode(const std::string& name, const std::string& channels) {
  return "<DMXMode Name=\"" + name + "\"><DMXChannels>" + channels + "</DMXChannels></DMXMode>";
}

TEST(MvrDefinition, RdmIdTable) {
  struct Case {
    const char* text;
    int expected;  // -1: no value
  };
  // Digits are read as hexadecimal with or without a prefix: 2AB is 2*256 + 10*16 + 11 = 683. The
  // value and not the length decides the range, so thirteen characters of leading zeros and a 1
  // pass, while 0x10000 is one past the 16-bit maximum. Signs, blanks and a bare prefix give no
  // value.
  const Case cases[] = {{"0x02AB", 683}, {"02ab", 683}, {"2AB", 683}, {"0X2ab", 683}, {"0", 0},
                        {"0xFFFF", 65535}, {"", -1}, {"0x", -1}, {"0x1G", -1}, {"0x10000", -1},
                        {"-1", -1}, {" 1", -1}, {"FFFFFFFFFFFFFFFFF1", -1}, {"0000000000001", 1}};
  for (const auto& c : cases) {
    // Zero is a valid id, so a missing value needs a marker outside 0 to 65535. The cast to int
    // makes room for -1.
    const auto value = ks::mvr::rdmId(c.text);
    EXPECT_EQ(value ? static_cast<int>(*value) : -1, c.expected) << c.text;
  }
}

TEST(MvrDefinition, ModeFootprintTable) {
  struct Case {
    const char* what;
    std::string channels;
    json footprints;  // null: refused with the patch message
    bool resolved;
  };
  // A footprint is the highest offset used in a break, not the number of channels: a single
  // channel at offset 3 gives 3, and "5,6" gives 6. Rows without a footprint need json::object(),
  // because null stands for a refusal. In the refused rows the resolved flag is a filler that the
  // loop does not look at.
  const Case cases[] = {
      {"no break is break 1", channel("Offset=\"3\""), {{"1", 3}}, true},
      {"16-bit offsets", channel("DMXBreak=\"2\" Offset=\"5,6\"") + channel("Offset=\"1\""), {{"1", 1}, {"2", 6}}, true},
      {"None and no offset", channel("Offset=\"None\"") + channel(""), json::object(), true},
      {"Overwrite counts nowhere", channel("DMXBreak=\"Overwrite\" Offset=\"9\"") + channel("Offset=\"2\""), {{"1", 2}}, false},
      {"break 01", channel("DMXBreak=\"01\" Offset=\"4\""), {{"1", 4}}, true},
      {"break 10 and 2", channel("DMXBreak=\"10\" Offset=\"1\"") + channel("DMXBreak=\"2\" Offset=\"512\""), {{"10", 1}, {"2", 512}}, true},
      {"trailing comma", channel("Offset=\"1,2,\""), {{"1", 2}}, true},
      {"break 0", channel("DMXBreak=\"0\" Offset=\"1\""), nullptr, true},
      {"break 513", channel("DMXBreak=\"513\" Offset=\"1\""), nullptr, true},
      {"break +1", channel("DMXBreak=\"+1\" Offset=\"1\""), nullptr, true},
      {"break with blank", channel("DMXBreak=\" 1\" Offset=\"1\""), nullptr, true},
      {"break 1.0", channel("DMXBreak=\"1.0\" Offset=\"1\""), nullptr, true},
      {"leading comma", channel("Offset=\",1\""), nullptr, true},
      {"two commas", channel("Offset=\"1,,2\""), nullptr, true},
      {"offset 513", channel("Offset=\"513\""), nullptr, true},
      {"offset 0", channel("Offset=\"0\""), nullptr, true},
  };
  for (const auto& c : cases) {
    const std::string file = gdtfArchive(gdtfXml(mode("M", c.channels)));
    // A refused definition has no record to inspect, so the row ends here. The whole message is
    // compared, which tells a patch refusal from a failure for some other reason, such as an
    // unreadable archive.
    if (c.footprints.is_null()) {
      EXPECT_EQ(refusal([&] { ks::mvr::readDefinition(file); }), kPatchFault) << c.what;
      continue;
    }
    const json record = ks::mvr::readDefinition(file);
    // The record is const, and operator[] on a const json does not check an index or key. The size
    // must therefore be settled before element 0 is read.
    ASSERT_EQ(record.at("modes").size(), 1u) << c.what;
    EXPECT_EQ(record["modes"][0]["footprints"], c.footprints) << c.what;
    EXPECT_EQ(record["modes"][0]["resolved"], c.resolved) << c.what;
    EXPECT_EQ(record["modes"][0]["name"], "M");
  }
}

// A GeometryReference to "Pixel" below "Body" with these Breaks ("break@offset", "@offset" for no DMXBreak).
std::string reference(const std::string& name, const std::vector<std::string>& breaks) {
  std::string text = "<GeometryReference Name=\"" + name + "\" Geometry=\"Pixel\">";
  for (const std::string& entry : breaks) {
    // Each entry needs an '@'. "2@5" gives DMXBreak 2 and DMXOffset 5, and "@9" has its '@' at
    // position 0, so the DMXBreak attribute is left out. Without an '@' the whole text would land
    // in both attributes.
    const std::size_t at = entry.find('@');
    text += "<Break" + (at == 0 ? std::string() : " DMXBreak=\"" + entry.substr(0, at) + "\"") + " DMXOffset=\"" +
            entry.substr(at + 1) + "\"/>";
  }
  return text + "</GeometryReference>";
}

TEST(MvrDefinition, ReferencedGeometryTable) {
  // Channels of "Pixel" are instanced once per reference of "Body" at that reference's Break offset.
  const auto pixel = [](const std::string& attributes) { return channel(attributes + " Geometry=\"Pixel\""); };
  const auto bodyMode = [](const std::string& channels) {
    return "<DMXMode Name=\"M\" Geometry=\"Body\"><DMXChannels>" + channels + "</DMXChannels></DMXMode>";
  };
  struct Case {
    const char* what;
    std::string body;  // the references (and other children) of "Body"
    std::string modes;
    json footprints;  // null: refused with the patch message
    bool resolved;
    // The default lets the rows that put nothing inside "Pixel" end after the resolved flag.
    std::string pixelChildren = "";
  };
  const std::string two = reference("P1", {"1@1"}) + reference("P2", {"1@4"});
  // An instanced channel lands at the reference's offset plus its own offset minus one. With
  // references at 1 and 4 and pixel channels 1 to 3, the last one lands on 4 + 3 - 1 = 6.
  // Overwrite follows the last Break, so "2@8" with offset 3 gives 10 in break 2. A reference at
  // 511 may hold offset 2 (channel 512) but not offset 3 (513), which is refused and not cut off.
  // Resolved turns false where a channel cannot be placed reliably through the references, while
  // footprints that were found stay in the record.
  const Case cases[] = {
      {"each reference at its offset", two, bodyMode(pixel("Offset=\"1\"") + pixel("Offset=\"2\"") + pixel("Offset=\"3\"")),
       {{"1", 6}}, true},
      {"a Break without DMXBreak is break 1", reference("P1", {"@1"}) + reference("P2", {"@9"}),
       bodyMode(pixel("Offset=\"1,2\"")), {{"1", 10}}, true},
      {"the body's own channels count once", two,
       bodyMode(channel("Offset=\"7\" Geometry=\"Body\"") + pixel("Offset=\"3\"") + channel("Offset=\"8\" Geometry=\"P2\"")),
       {{"1", 8}}, true},
      {"two breaks, one Break each", reference("P1", {"1@1", "2@1"}) + reference("P2", {"1@2", "2@2"}),
       bodyMode(pixel("Offset=\"1\"") + pixel("DMXBreak=\"2\" Offset=\"1\"")), {{"1", 2}, {"2", 2}}, true},
      {"Overwrite takes the last Break", reference("P1", {"1@1", "2@5"}) + reference("P2", {"1@2", "2@8"}),
       bodyMode(channel("Offset=\"1\" Geometry=\"Body\"") + pixel("DMXBreak=\"Overwrite\" Offset=\"1\"") +
                pixel("DMXBreak=\"Overwrite\" Offset=\"3\"")),
       {{"1", 1}, {"2", 10}}, true},
      {"DMXOffset as universe.address", reference("P1", {"1@1.5"}), bodyMode(pixel("Offset=\"2\"")), {{"1", 6}}, true},
      {"a reference lacks the break", reference("P1", {"1@1"}) + reference("P2", {"2@1"}),
       bodyMode(pixel("Offset=\"1\"")), json::object(), false},
      {"Overwrite and a reference without Breaks", reference("P1", {}),
       bodyMode(pixel("DMXBreak=\"Overwrite\" Offset=\"1\"")), json::object(), false},
      {"references inside the referenced geometry", two, bodyMode(pixel("Offset=\"1\"")), {{"1", 4}}, false,
       "<GeometryReference Name=\"Cell\" Geometry=\"Body\"/>"},
      {"the mode's tree holds no reference to it", two,
       "<DMXMode Name=\"M\" Geometry=\"Other\"><DMXChannels>" + pixel("Offset=\"1\"") + "</DMXChannels></DMXMode>",
       {{"1", 1}}, false},
      {"a mode of the pixel alone", two,
       "<DMXMode Name=\"M\" Geometry=\"Pixel\"><DMXChannels>" + pixel("Offset=\"3\"") + "</DMXChannels></DMXMode>",
       {{"1", 3}}, true},
      {"references and no channel of theirs", two, bodyMode(""), json::object(), true},
      {"instanced one past channel 512", reference("P1", {"1@511"}), bodyMode(pixel("Offset=\"3\"")), nullptr, true},
      {"instanced on channel 512", reference("P1", {"1@511"}), bodyMode(pixel("Offset=\"2\"")), {{"1", 512}}, true},
      {"DMXOffset 0", reference("P1", {"1@0"}), bodyMode(pixel("Offset=\"1\"")), nullptr, true},
      {"Break of break 0", reference("P1", {"0@1"}), bodyMode(pixel("Offset=\"1\"")), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three geometries exist in each case, so a mode can name "Body", "Pixel" or "Other" as
    // its root, and only the content of the first two varies.
    const std::string geometries = "<Geometries><Geometry Name=\"Pixel\">" + c.pixelChildren +
                                   "</Geometry><Geometry Name=\"Body\">" + c.body +
                                   "</Geometry><Geometry Name=\"Other\"/></Geometries>";
    const std::string file = gdtfArchive(gdtfXml(c.modes, geometries));
    if (c.footprints.is_null()) {
      EXPECT_EQ(refusal([&] { ks::mvr::readDefinition(file); }), kPatchFault);
      continue;
    }
    const json record = ks::mvr::readDefinition(file);
    EXPECT_EQ(record["modes"][0]["footprints"], c.footprints);
    EXPECT_EQ(record["modes"][0]["resolved"], c.resolved);
  }
}

TEST(MvrDefinition, RefusalsAndRdm) {
  const std::string oneMode = mode("M", channel("Offset=\"1\""));
  struct Case {
    const char* what;
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"no description", ks::mvr::writeArchive({{"Description.xml", gdtfXml(oneMode)}}),
       "The fixture definition has no description."},
      {"version 1.1", gdtfArchive(gdtfXml(oneMode, "", "1.1")), "Choose a GDTF 1.2 fixture definition."},
      {"version 1.20", gdtfArchive(gdtfXml(oneMode, "", "1.20")), "Choose a GDTF 1.2 fixture definition."},
      {"no GDTF root", gdtfArchive("<FixtureType/>"), "Choose a GDTF 1.2 fixture definition."},
      {"no modes", gdtfArchive(gdtfXml("")), "The fixture definition contains no DMX modes."},
      {"doctype", gdtfArchive("<!DOCTYPE x><GDTF/>"),
       "The file contains unsupported document references or too much detail."},
      {"not a zip", "plain text", "This file is not a readable MVR or GDTF archive."},
      {"text not UTF-8", gdtfArchive(gdtfXml(mode("M\xFF", ""))),
       "The text of the fixture definition's description.xml is not UTF-8."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { ks::mvr::readDefinition(c.file); }), c.message) << c.what;

  // Ids are hexadecimal here too: 0x02A0 is 672. Of the four personalities only M with 3 survives:
  // the later entry for M replaces the earlier 1, the zero for E is dropped, and "x" is no number.
  const json both = ks::mvr::readDefinition(gdtfArchive(gdtfXml(
      oneMode + mode("E", ""),
      "<Protocols><FTRDM ManufacturerID=\"0x02A0\" DeviceModelID=\"0001\"><SoftwareVersionID>"
      "<DMXPersonality Value=\"0x0001\" DMXMode=\"M\"/><DMXPersonality Value=\"0x0000\" DMXMode=\"E\"/>"
      "<DMXPersonality Value=\"3\" DMXMode=\"M\"/><DMXPersonality Value=\"x\" DMXMode=\"E\"/>"
      "</SoftwareVersionID></FTRDM></Protocols>")));
  EXPECT_EQ(both.at("rdm"), (json{{"manufacturerId", 672}, {"deviceModelId", 1}, {"personalities", {{"M", 3}}}}));
  EXPECT_EQ(both.at("name"), "T");
  EXPECT_EQ(both.at("manufacturer"), "M");
  // Without a DeviceModelID the manufacturer alone identifies no model, so the whole "rdm" key is
  // absent and not half filled.
  const json half = ks::mvr::readDefinition(gdtfArchive(gdtfXml(
      oneMode, "<Protocols><FTRDM ManufacturerID=\"0x02A0\"><DMXPersonality Value=\"1\" DMXMode=\"M\"/></FTRDM></Protocols>")));
  EXPECT_FALSE(half.contains("rdm"));

  // A crafted definition of megabytes is refused: every plan member would carry a copy.
  std::string modes;
  // The index makes each name distinct. The names alone add up to 310,890 bytes: 3000 times 100
  // letters plus 10,890 digits.
  for (int i = 0; i < 3000; ++i) modes += mode(std::string(100, 'm') + std::to_string(i), "");
  EXPECT_EQ(refusal([&] { ks::mvr::readDefinition(gdtfArchive(gdtfXml(modes))); }),
            "The fixture definition is too large to use.");
}

TEST(MvrDefinition, GenericPlaceholderReadsBack) {
  const std::string file = ks::mvr::genericDefinition("U-1", json{{"1", 3}, {"2", 1}});
  const auto entries = ks::mvr::readArchive(file, true);
  ASSERT_EQ(entries.size(), 1u);
  pugi::xml_document document;
  ks::mvr::parse(document, entries.at("description.xml"));
  const pugi::xml_node type = document.child("GDTF").child("FixtureType");
  EXPECT_STREQ(type.attribute("FixtureTypeID").value(), "U-1");
  std::vector<std::string> slots;
  // Slots are nested geometries below one top geometry, listed in document order: break 1 with its
  // three slots first, then the single slot of break 2.
  for (pugi::xml_node geometry : type.child("Geometries").child("Geometry").children("Geometry"))
    slots.push_back(geometry.attribute("Name").value());
  EXPECT_EQ(slots, (std::vector<std::string>{"Slot1_1", "Slot1_2", "Slot1_3", "Slot2_1"}));
  // The last channel belongs to break 2, where the offsets start again at 1 and do not run on from
  // break 1.
  pugi::xml_node last = type.child("DMXModes").child("DMXMode").child("DMXChannels").last_child();
  EXPECT_STREQ(last.attribute("DMXBreak").value(), "2");
  EXPECT_STREQ(last.attribute("Offset").value(), "1");
  EXPECT_STREQ(last.child("LogicalChannel").child("ChannelFunction").attribute("Name").value(), "Unknown 1");

  const json record = ks::mvr::readDefinition(file);
  EXPECT_EQ(record["modes"][0]["name"], "Generic");
  EXPECT_EQ(record["modes"][0]["footprints"], (json{{"1", 3}, {"2", 1}}));
  EXPECT_EQ(record["modes"][0]["resolved"], true);

  // Breaks 0 and 1 are both break 1: one slot list with the larger count, never duplicate offsets.
  EXPECT_EQ(ks::mvr::readDefinition(ks::mvr::genericDefinition("U", json{{"0", 4}, {"1", 2}}))["modes"][0]["footprints"],
            (json{{"1", 4}}));
  // Keys in byte order: break 10 before break 2.
  const auto tenFirst = ks::mvr::readArchive(ks::mvr::genericDefinition("U", json{{"10", 1}, {"2", 1}}), true);
  // Keys are compared as text, and '1' sorts before '2', so "10" comes first although it is the
  // larger number.
  EXPECT_LT(tenFirst.at("description.xml").find("Slot10_1"), tenFirst.at("description.xml").find("Slot2_1"));
  // Null footprints still give a readable definition with one mode that uses no channels, whereas
  // an array is rejected with a JSON error.
  EXPECT_EQ(ks::mvr::readDefinition(ks::mvr::genericDefinition("U", nullptr))["modes"][0]["footprints"], json::object());
  EXPECT_THROW(ks::mvr::genericDefinition("U", json::array({1})), json::exception);
}

}  // namespace

#include "MvrTestSupport.h"
#include "mvr/Archive.h"
#include "mvr/Definition.h"
#include "mvr/Import.h"
#include "mvr/Xml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using ks::mvr::ArchiveEntries;
using mvrtest::refusal;

constexpr const char* kTooLargeMessage = "The file is empty or larger than 100 MB. Export a smaller selection.";
constexpr const char* kCountMessage = "The file contains too many resources or is empty.";
constexpr const char* kNamesMessage = "The file contains unsafe or duplicate resource names.";
constexpr const char* kFolderMessage =
    "The file's resources are inside a folder: GeneralSceneDescription.xml must be at the top of the archive.";
constexpr const char* kBudgetMessage = "The file expands to more than 512 MB. Export a smaller selection.";
constexpr const char* kDetailMessage =
    "The file contains too much scene detail. Export a smaller selection and try again.";
constexpr const char* kReferencesMessage = "The file contains unsupported document references or too much detail.";

constexpr const char* kDamagedMessage = "A resource in the file is damaged.";
constexpr std::int64_t kResidentSlackKiB = 64 * 1024;

// One field of /proc/self/status in KiB ("VmRSS:", "VmHWM:").
std::int64_t statusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
  ADD_FAILURE() << "no " << field;
  return 0;
}

// How far the process's peak resident memory rises above its resident memory while `action` runs (the
// peak is reset first).
std::int64_t peakGrowthKiB(const std::function<void()>& action) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    EXPECT_TRUE(clear.good()) << "the peak resident memory cannot be reset";
  }
  const std::int64_t resident = statusKiB("VmRSS:");
  action();
  return statusKiB("VmHWM:") - resident;
}

// The archive with the expanded size of its one entry declared as `declared` in both headers.
std::string declaring(std::string archive, std::uint32_t declared) {
  const std::size_t central = archive.find("PK\x01\x02");
  EXPECT_TRUE(archive.rfind("PK\x03\x04", 0) == 0 && central != std::string::npos);
  for (const std::size_t at : {std::size_t{22}, central + 24})
    for (int k = 0; k < 4; ++k) archive[at + k] = static_cast<char>((declared >> (8 * k)) & 0xFF);
  return archive;
}

TEST(MvrArchive, UploadSizeBounds) {
  EXPECT_EQ(refusal([] { ks::mvr::readArchive("", false); }), kTooLargeMessage);
  const std::string atLimit(ks::mvr::kMaxArchiveBytes, 'x');
  // 100 MiB passes the size rule and meets the zip reader, which does not know the bytes.
  EXPECT_EQ(refusal([&] { ks::mvr::readArchive(atLimit, false); }),
            "This file is not a readable MVR or GDTF archive.");
  const std::string past(ks::mvr::kMaxArchiveBytes + 1, 'x');
  EXPECT_EQ(refusal([&] { ks::mvr::readArchive(past, false); }), kTooLargeMessage);
}

TEST(MvrArchive, EntryCountBounds) {
  ArchiveEntries many;
  for (int i = 0; i < 10000; ++i) many.emplace("r" + std::to_string(i), "");
  EXPECT_EQ(ks::mvr::readArchive(ks::mvr::writeArchive(many), false).size(), 10000u);
  // An archive of nothing but its end record.
  const std::string empty("PK\x05\x06" + std::string(18, '\0'));
  EXPECT_EQ(refusal([&] { ks::mvr::readArchive(empty, false); }), kCountMessage);
}

TEST(MvrArchive, NameRules) {
  struct Case {
    std::string name;
    bool topLevel;
    bool folders;
  };
  const Case cases[] = {
      {"scene.xml", true, true},  {"a/b.png", false, true}, {"dir/", false, true},   {"", false, false},
      {"/x", false, false},       {"a\\b", false, false},   {"C:x", false, false},   {"..", false, false},
      {"a..b", false, false},     {"a/../b", false, false}, {"a\x01" "b", false, false},
      {"a\x7f", false, false},    {"é.gdtf", true, true},   {"a b", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks::mvr::safeEntryName(c.name, false), c.topLevel) << c.name;
    EXPECT_EQ(ks::mvr::safeEntryName(c.name, true), c.folders) << c.name;
  }
  // A folder's directory entry and a file in it: refused at the top level, the file alone returned otherwise.
  const std::string archive = ks::mvr::writeArchive({{"res/", ""}, {"res/a.png", "png"}, {"top", "t"}});
  EXPECT_EQ(refusal([&] { ks::mvr::readArchive(archive, false); }), kFolderMessage);
  // An MVR zipped with its folder says where the scene must be; an unsafe name in a folder stays unsafe.
  const std::string zippedFolder = ks::mvr::writeArchive(
      {{"Show/GeneralSceneDescription.xml", "<GeneralSceneDescription/>"}, {"Show/a.gdtf", "g"}});
  EXPECT_EQ(refusal([&] { ks::mvr::readArchive(zippedFolder, false); }), kFolderMessage);
  const std::string unsafe = ks::mvr::writeArchive({{"top", "t"}, {"Show/../x", "x"}});
  EXPECT_EQ(refusal([&] { ks::mvr::readArchive(unsafe, false); }), kNamesMessage);
  const ArchiveEntries read = ks::mvr::readArchive(archive, true);
  EXPECT_EQ(read, (ArchiveEntries{{"res/a.png", "png"}, {"top", "t"}}));
}

TEST(MvrArchive, BudgetIsExact) {
  const std::string archive = ks::mvr::writeArchive({{"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}});
  EXPECT_EQ(ks::mvr::readArchiveWithin(archive, false, 100).size(), 2u);
  EXPECT_EQ(refusal([&] { ks::mvr::readArchiveWithin(archive, false, 99); }), kBudgetMessage);
}

// Entries left out by the filter are expanded all the same: their CRC and size are checked and the budget
// counts them, only they are not kept.
TEST(MvrArchive, EntriesNotKeptAreCheckedAndCounted) {
  const std::string archive = ks::mvr::writeArchive({{"a", std::string(60, 'a')}, {"b", std::string(40, 'b')}});
  const auto onlyA = [](std::string_view name) { return name == "a"; };
  std::uint64_t expanded = 0;
  EXPECT_EQ(ks::mvr::readArchiveWithin(archive, false, 100, onlyA, &expanded),
            (ArchiveEntries{{"a", std::string(60, 'a')}}));
  EXPECT_EQ(expanded, 100u);
  EXPECT_EQ(refusal([&] { ks::mvr::readArchiveWithin(archive, false, 99, onlyA); }), kBudgetMessage);
  const auto none = [](std::string_view) { return false; };
  for (const char* name : {"crc-mismatch.mvr", "trailing-data.mvr", "deflate-bomb.mvr"}) {
    const std::string bytes = mvrtest::sample(std::string("hostile/") + name);
    EXPECT_EQ(refusal([&] { ks::mvr::readArchiveWithin(bytes, false, ks::mvr::kExpansionBudget, none); }),
              kDamagedMessage)
        << name;
  }
}

// A file's declared sizes are claims: a 200-byte GDTF file that declares 500 MiB is refused as damaged
// having held what it really holds, not a zero-filled buffer of the declared size.
TEST(MvrArchive, DeclaredSizeIsNotAllocatedAhead) {
  const std::string gdtf = declaring(ks::mvr::writeArchive({{"description.xml", std::string(100, 'x')}}), 500u << 20);
  EXPECT_LT(gdtf.size(), 400u);
  std::string message;
  const std::int64_t growth = peakGrowthKiB([&] { message = refusal([&] { ks::mvr::readDefinition(gdtf); }); });
  EXPECT_EQ(message, kDamagedMessage);
  EXPECT_LT(growth, kResidentSlackKiB);
}

// An import holds the scene and its GDTF files: a 256 MiB model beside them is checked and never held.
TEST(MvrArchive, ImportHoldsOnlyTheSceneAndDefinitions) {
  const std::string file = [] {
    const std::string scene = mvrtest::sceneXml(mvrtest::fixtureXml(mvrtest::uuidNumber(1), "F", "Acme@Spot", "Standard",
                                                                    "<Address break=\"0\">1</Address>"));
    return ks::mvr::writeArchive({{"GeneralSceneDescription.xml", scene},
                                  {"Acme@Spot.gdtf", mvrtest::sample("Acme@Spot.gdtf")},
                                  {"model.3ds", std::string(256u << 20, '\0')}});
  }();
  std::size_t members = 0;
  const std::int64_t growth =
      peakGrowthKiB([&] { members = ks::mvr::importArchive(file).snapshot.at("members").size(); });
  EXPECT_EQ(members, 1u);
  EXPECT_LT(growth, kResidentSlackKiB);
}

TEST(MvrArchive, WritesInNameOrderAndReadsBack) {
  // Names come back as stored: UTF-8, and a Latin-1 byte that is no UTF-8 at all.
  const ArchiveEntries entries{{"b.xml", "second"}, {"a.xml", std::string(100000, 'z')},
                               {"Ü.bin", std::string("\0\1", 2)}, {"caf\xE9.bin", "latin"}};
  const std::string archive = ks::mvr::writeArchive(entries);
  // The first local header names the lower name.
  ASSERT_GT(archive.size(), 35u);
  EXPECT_EQ(archive.substr(30, 5), "a.xml");
  EXPECT_EQ(ks::mvr::readArchive(archive, true), entries);
  EXPECT_LT(archive.size(), 2000u);  // deflated
}

// Every file of the hostile corpus is refused with its own message, whole; the ZIP64 sample is read.
TEST(MvrArchive, HostileCorpusRefused) {
  std::ifstream listing(mvrtest::dataPath("hostile/expected.txt"));
  std::string line;
  int files = 0;
  while (std::getline(listing, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string name = line.substr(0, tab);
    const std::string bytes = mvrtest::sample("hostile/" + name);
    EXPECT_EQ(refusal([&] { ks::mvr::importArchive(bytes); }), line.substr(tab + 1)) << name;
    ++files;
  }
  EXPECT_GT(files, 0);
  const auto zip64 = ks::mvr::importArchive(mvrtest::sample("zip64.mvr"));
  EXPECT_EQ(zip64.snapshot.at("members").size(), 3u);
}

std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

TEST(MvrXml, Limits) {
  pugi::xml_document document;
  const std::string head = "<r><!--";
  const std::string tail = "--></r>";
  const std::string exact = head + std::string(ks::mvr::kMaxXmlBytes - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(refusal([&] { ks::mvr::parse(document, exact); }), "(no error)");
  EXPECT_EQ(refusal([&] { ks::mvr::parse(document, exact + " "); }), kReferencesMessage);

  struct Case {
    std::string text;
    std::string message;
  };
  std::string nodes199999 = "<r>";
  for (int i = 0; i < 199998; ++i) nodes199999 += "<a/>";
  const Case cases[] = {
      {"<r><!-- <!DOCTYPE r> --></r>", kReferencesMessage},
      {"<r>&amp;<!ENTITY</r>", kReferencesMessage},
      {"<r><a></r>", "The file could not be read. Export it again from the original application."},
      {nested(128), "(no error)"},
      {nested(129), kDetailMessage},
      {nodes199999 + "</r>", "(no error)"},
      {nodes199999 + "<a/></r>", kDetailMessage},
      {"<?pi x?><!--c--><r>t</r>", "(no error)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { ks::mvr::parse(document, c.text); }), c.message) << c.text.substr(0, 60);

  // 16 MiB of nested elements: refused by the walk, not a stack overflow.
  std::string deep;
  const std::size_t levels = (ks::mvr::kMaxXmlBytes) / 7;
  deep.reserve(levels * 7);
  for (std::size_t i = 0; i < levels; ++i) deep += "<a>";
  for (std::size_t i = 0; i < levels; ++i) deep += "</a>";
  EXPECT_EQ(refusal([&] { ks::mvr::parse(document, deep); }), kDetailMessage);
}

// The node limit is applied before pugixml builds a tree: a 16 KiB GDTF file of 16 MiB of empty
// elements (about four million nodes) is refused holding little more than its text.
TEST(MvrXml, NodeLimitRefusedBeforeTheTreeIsBuilt) {
  const std::string gdtf = [] {
    std::string description = "<GDTF>";
    description.reserve(ks::mvr::kMaxXmlBytes);
    while (description.size() + 4 + 7 <= ks::mvr::kMaxXmlBytes) description += "<a/>";
    description += "</GDTF>";
    return mvrtest::gdtfArchive(description);
  }();
  EXPECT_LT(gdtf.size(), 64u * 1024);
  std::string message;
  const std::int64_t growth = peakGrowthKiB([&] { message = refusal([&] { ks::mvr::readDefinition(gdtf); }); });
  EXPECT_EQ(message, kDetailMessage);
  EXPECT_LT(growth, kResidentSlackKiB);
}

// The count made before loading never exceeds the tree's: markup inside comments, CDATA sections,
// processing instructions and attribute values is no node, nor is the declaration, in UTF-8 and UTF-16.
TEST(MvrXml, NodeCountBeforeLoadingAgreesWithTheTree) {
  // The document, r, the comment, b, the CDATA section and the processing instruction: 6 nodes.
  const auto text = [](int elements) {
    std::string xml = "<?xml version=\"1.0\"?><r><!--";
    for (int i = 0; i < 1000; ++i) xml += "<a/>";
    xml += "--><b x=\"<a/><a/>\" y='>/'/><![CDATA[<a/><a/>]]><?p <a/><a/>?>";
    for (int i = 0; i < elements; ++i) xml += "<a/>";
    return xml + "</r>";
  };
  const auto utf16 = [](const std::string& ascii) {
    std::string wide = "\xFF\xFE";
    for (const char c : ascii) wide += std::string{c, '\0'};
    return wide;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"utf-8 at the limit", text(199994), "(no error)"},
      {"utf-8 one past", text(199995), kDetailMessage},
      {"utf-16 at the limit", utf16(text(199994)), "(no error)"},
      {"utf-16 one past", utf16(text(199995)), kDetailMessage},
  };
  for (const Case& c : cases) {
    pugi::xml_document document;
    EXPECT_EQ(refusal([&] { ks::mvr::parse(document, c.text); }), c.message) << c.name;
  }
}

TEST(MvrXml, DoctypeInWideEncodingRefusedAfterLoading) {
  const std::u16string wide = u"\xFEFF<!DOCTYPE r><r/>";
  const std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  pugi::xml_document document;
  EXPECT_EQ(refusal([&] { ks::mvr::parse(document, bytes); }), "The file contains unsupported document references.");
}

TEST(MvrXml, SerializeIndentsWithDeclaration) {
  pugi::xml_document document;
  ks::mvr::parse(document, "<r a=\"1\"><b>x &amp; y</b></r>");
  EXPECT_EQ(ks::mvr::serialize(document), "<?xml version=\"1.0\"?>\n<r a=\"1\">\n  <b>x &amp; y</b>\n</r>\n");
}

}  // namespace

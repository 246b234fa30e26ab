#include "mvr/Import.h"

#include "foundation/StringFunctions.h"
#include "mvr/Archive.h"
#include "mvr/Definition.h"
#include "mvr/Digest.h"
#include "mvr/Plan.h"
#include "mvr/SceneWalk.h"
#include "mvr/Xml.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace ks::mvr {
namespace {

constexpr const char* kNoScene = "This MVR file has no scene description.";
constexpr const char* kVersion = "Choose an MVR 1.5 or 1.6 file. Export it again with one of those versions selected.";
constexpr const char* kNoLayers = "The file has no scene layers. Export it again from the original application.";
constexpr const char* kIdentities = "The scene contains invalid or duplicate object identities.";
constexpr const char* kNoFixtureIdentity = "A fixture has no object identity. Export the scene again.";
constexpr const char* kTooMuchData =
    "This scene holds too much fixture data for one Set. Export a smaller selection.";
constexpr const char* kGeometry =
    "Scene geometry and hierarchy are retained for export; this table edits fixture planning only.";
constexpr const char* kNoFixtures = "This scene contains no fixtures. Its original scene resources will still be retained.";
// Both name the fixtures concerned after the sentence (the first few, and how many more).
constexpr const char* kBeyondUniverse = "A fixture footprint extends beyond its patched universe";
constexpr const char* kOverlapPrefix = "Some fixture patches overlap";
constexpr const char* kOverlapAdvice = "Review their addresses before using the plan.";
constexpr const char* kSceneNotUtf8 =
    "The text of \u201CGeneralSceneDescription.xml\u201D is not UTF-8. Export the file again from the original "
    "application.";
constexpr const char* kKeptData = "Its fixtures keep their original data";

// 8-4-4-4-12 lower-case hexadecimal digits (the text is lower-cased first).
bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

int versionNumber(const pugi::xml_attribute& attribute) {
  return attribute ? attribute.as_int(0) : 0;
}

// A file name as the warnings show it: quoted, or left out where it is not UTF-8 text itself.
std::string quotedName(const std::string& name) {
  try {
    static_cast<void>(nlohmann::json(name).dump());
  } catch (const nlohmann::json::type_error&) {
    return "";
  }
  return " \u201C" + name + "\u201D";
}

struct Warnings {
  nlohmann::json list = nlohmann::json::array();
  std::set<std::string> seen;
  void add(const std::string& text) {
    if (seen.insert(text).second) list.push_back(text);
  }
};

// The fixtures one warning is about, as the warning names them: the first few by name (a fixture without
// one by its FixtureID, then its identity), then how many more.
class Touched {
public:
  static constexpr std::size_t kNamed = 5;

  // `where` follows the name ("in universe 3"), empty for none.
  void add(const pugi::xml_node& fixture, const std::string& where = {}) {
    ++count_;
    if (names_.size() == kNamed) return;
    std::string name = quotedName(fixture.attribute("name").value());
    if (name.empty() || name == " \u201C\u201D") {
      const std::string id = fixture.child("FixtureID").text().get();
      name = id.empty() ? quotedName(fixture.attribute("uuid").value()) : " FixtureID" + quotedName(id);
    }
    names_.push_back((name.empty() ? std::string("(unnamed)") : name.substr(1)) + (where.empty() ? "" : " " + where));
  }
  bool empty() const { return count_ == 0; }
  // "“A”, “B” and 3 more"
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (i > 0) out += i + 1 == names_.size() && count_ == names_.size() ? " and " : ", ";
      out += names_[i];
    }
    if (count_ > names_.size()) out += " and " + std::to_string(count_ - names_.size()) + " more";
    return out;
  }

private:
  std::vector<std::string> names_;
  std::size_t count_ = 0;
};

// The entry of `spec` among `files` (a GDTFSpec names its file with or without ".gdtf").
template <class Map>
auto findDefinition(Map& files, const std::string& spec) {
  auto found = files.find(spec);
  if (found == files.end()) found = files.find(spec + ".gdtf");
  return found;
}

}  // namespace

std::pair<std::int32_t, std::int32_t> addressFromText(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos)
    return {number(text.substr(0, dot), 1, kMaxPlanUniverse), number(text.substr(dot + 1), 1, 512)};
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::invalid_argument(kInvalidPatchMessage);
  const std::int32_t absolute = number(text, 1, std::numeric_limits<std::int32_t>::max());
  return {(absolute - 1) / 512 + 1, (absolute - 1) % 512 + 1};
}

Imported importArchive(std::string_view bytes) {
  // Only the scene and the GDTF files are read; models, images and the rest are checked and dropped (the
  // export takes them from the stored file).
  ArchiveEntries entries = readArchiveWithin(bytes, false, kExpansionBudget, [](std::string_view name) {
    return name == "GeneralSceneDescription.xml" || isGdtfName(name);
  });
  const auto sceneEntry = entries.find("GeneralSceneDescription.xml");
  if (sceneEntry == entries.end()) throw std::invalid_argument(kNoScene);
  pugi::xml_document document;
  parse(document, sceneEntry->second);

  const pugi::xml_node root = document.child("GeneralSceneDescription");
  if (versionNumber(root.attribute("verMajor")) != 1 ||
      (versionNumber(root.attribute("verMinor")) != 5 && versionNumber(root.attribute("verMinor")) != 6))
    throw std::invalid_argument(kVersion);
  const pugi::xml_node scene = root.child("Scene");
  if (!scene || !scene.child("Layers")) throw std::invalid_argument(kNoLayers);

  std::set<std::string> identities;
  bool geometry = false;
  std::vector<pugi::xml_node> fixtures;
  forEachDescendant(root, [&](const pugi::xml_node& element) {
    if (const pugi::xml_attribute uuid = element.attribute("uuid")) {
      std::string lower = lowerAscii(uuid.value());
      if (!isUuid(lower) || !identities.insert(std::move(lower)).second) throw std::invalid_argument(kIdentities);
    }
    const std::string_view name = element.name();
    if (name == "Fixture") fixtures.push_back(element);
    if (name == "SceneObject" || name == "Truss" || name == "GroupObject" || name == "Symdef") geometry = true;
  });

  // The GDTF files' declared sizes, from their central directories alone: definitions that together
  // declare more than the shared budget are refused before any of them is expanded.
  std::uint64_t declared = 0;
  for (const auto& [name, content] : entries) {
    if (!isGdtfName(name)) continue;
    if (const auto size = declaredExpandedSize(content)) declared = *size > kExpansionBudget ? kExpansionBudget + 1 : declared + *size;
    if (declared > kExpansionBudget) throw std::invalid_argument(kExpandsMessage);
  }

  // GDTF definitions, one archive at a time; its entries are dropped once its record is built. A file that
  // cannot be used keeps its sentence until the fixtures that name it are known.
  Warnings warnings;
  std::map<std::string, nlohmann::json> definitions;
  std::map<std::string, std::string> problems;  // file name → what is wrong with it
  std::uint64_t gdtfExpanded = 0;
  for (auto& [name, content] : entries) {
    if (!isGdtfName(name)) continue;
    // Of a GDTF file only its description is read.
    std::uint64_t expanded = 0;
    ArchiveEntries gdtf;
    try {
      gdtf = readArchiveWithin(
          content, true, kExpansionBudget - gdtfExpanded, [](std::string_view inner) { return inner == "description.xml"; },
          &expanded);
    } catch (const std::invalid_argument& error) {
      // The shared budget bounds the whole import; any other fault is this one definition's, as the
      // faults of its description are.
      if (std::string_view(error.what()) == kExpandsMessage) throw;
      problems.emplace(name, "The fixture definition" + quotedName(name) + " is not a readable GDTF file.");
      std::string().swap(content);
      continue;
    }
    std::string().swap(content);  // only the scene is needed from here on
    gdtfExpanded += expanded;
    try {
      definitions.emplace(name, definitionFrom(gdtf));
    } catch (const std::invalid_argument& error) {
      if (std::string_view(error.what()) == kDefinitionNotUtf8)
        problems.emplace(name, "The text of the fixture definition" + quotedName(name) + " is not UTF-8.");
      else
        problems.emplace(name, "The fixture definition" + quotedName(name) + " cannot be used. " + error.what());
    }
  }

  std::unordered_map<std::string, std::string> positions;
  for (pugi::xml_node position : scene.child("AUXData").children("Position"))
    positions[lowerAscii(position.attribute("uuid").value())] = position.attribute("name").value();

  nlohmann::json members = nlohmann::json::object();
  // The snapshot's compact text, counted exactly as members are added, so that a scene past the limit is
  // refused before the rest of it is built: the text of the snapshot with no members, then per member
  // its key, a colon, a comma between members, and its own text (measured without its two definition
  // copies, which add ',"definition":' and the definition's text each).
  std::size_t snapshotText =
      nlohmann::json{{"version", 2}, {"origin", "mvr"}, {"members", nlohmann::json::object()},
                     {"devices", nlohmann::json::object()}, {"selectedUniverseKeys", nlohmann::json::array()},
                     {"topology", nlohmann::json::array()}, {"sourceHash", std::string(64, '0')}}
          .dump()
          .size();
  std::map<std::string, std::size_t> definitionText;
  // The fixtures of each unusable file, and of each other reason a fixture stays unresolved (in the order
  // first met), each reported once with the fixtures it touches.
  std::map<std::string, Touched> problemFixtures;
  std::vector<std::pair<std::string, Touched>> unresolved;
  // Modes found in their definition whose footprint the reader could not work out: their fixtures count as
  // one channel in the checks below, so the user is told which.
  std::vector<std::pair<std::string, Touched>> footprintless;
  // The members in scene order with their fixtures, for the warnings of the patch checks.
  std::vector<std::pair<std::string, pugi::xml_node>> memberFixtures;
  const auto unresolvedFixture = [&](const std::string& reason, const pugi::xml_node& fixture) {
    auto found = std::find_if(unresolved.begin(), unresolved.end(), [&](const auto& entry) { return entry.first == reason; });
    if (found == unresolved.end()) found = unresolved.emplace(unresolved.end(), reason, Touched());
    found->second.add(fixture);
  };
  for (const pugi::xml_node& fixture : fixtures) {
    const pugi::xml_attribute uuidAttribute = fixture.attribute("uuid");
    const std::string uuid = uuidAttribute.value();
    nlohmann::json placement = nlohmann::json::object();
    const auto position = positions.find(lowerAscii(fixture.child("Position").text().get()));
    if (position != positions.end() && !position->second.empty()) placement["position"] = position->second;
    for (pugi::xml_node up = fixture.parent(); up; up = up.parent()) {
      if (up.type() == pugi::node_element && std::string_view(up.name()) == "Layer") {
        if (const std::string_view layer = up.attribute("name").value(); !layer.empty()) placement["layer"] = layer;
        break;
      }
    }
    if (!uuidAttribute) throw std::invalid_argument(kNoFixtureIdentity);
    const std::string memberId = StringFunctions::generateRandomId();

    nlohmann::json plan = {{"label", fixture.attribute("name").value()},
                           {"fixtureId", fixture.child("FixtureID").text().get()},
                           {"gdtfSpec", fixture.child("GDTFSpec").text().get()},
                           {"gdtfMode", fixture.child("GDTFMode").text().get()},
                           {"addresses", nlohmann::json::array()},
                           {"footprints", nlohmann::json::object()},
                           {"definitionKind", "unresolved"}};
    for (pugi::xml_node address : fixture.child("Addresses").children("Address")) {
      const auto [universe, channel] = addressFromText(address.text().get());
      const pugi::xml_attribute breakAttribute = address.attribute("break");
      // The break as an integer (missing: 0); a text beyond 32 bits is refused like any other bad break.
      std::int64_t breakNumber = 0;
      if (breakAttribute) {
        try {
          breakNumber = number(breakAttribute.value(), std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max());
        } catch (const std::invalid_argument&) {
          breakNumber = -1;
        }
      }
      plan["addresses"].push_back({{"break", breakNumber}, {"universe", universe}, {"address", channel}});
    }
    const std::string& spec = plan["gdtfSpec"].get_ref<const std::string&>();
    const auto definition = findDefinition(definitions, spec);
    std::size_t definitionBytes = 0;
    if (definition != definitions.end()) {
      auto [cached, fresh] = definitionText.try_emplace(definition->first, 0);
      if (fresh) cached->second = definition->second.dump().size();
      definitionBytes = cached->second;
      const std::string& mode = plan["gdtfMode"].get_ref<const std::string&>();
      bool footprintRead = false;
      for (const auto& candidate : definition->second.at("modes")) {
        if (candidate.at("name").get_ref<const std::string&>() != mode) continue;
        plan["definitionKind"] = "gdtf";
        footprintRead = candidate.at("resolved").get<bool>();
        if (footprintRead) plan["footprints"] = candidate.at("footprints");
      }
      if (plan["definitionKind"] == "gdtf" && !footprintRead) {
        const std::string reason = "The patch footprint of the mode" + quotedName(mode) + " of the fixture definition" +
                                   quotedName(definition->first) +
                                   " could not be read, so the patch checks count one channel for";
        auto found = std::find_if(footprintless.begin(), footprintless.end(),
                                  [&](const auto& entry) { return entry.first == reason; });
        if (found == footprintless.end()) found = footprintless.emplace(footprintless.end(), reason, Touched());
        found->second.add(fixture);
      }
    }
    if (plan["definitionKind"] == "unresolved") {
      const std::string& mode = plan["gdtfMode"].get_ref<const std::string&>();
      if (definition != definitions.end())
        unresolvedFixture("The mode" + quotedName(mode) + " is not in the fixture definition" +
                              quotedName(definition->first) + ".",
                          fixture);
      else if (const auto problem = findDefinition(problems, spec); problem != problems.end())
        problemFixtures[problem->first].add(fixture);
      else if (spec.empty())
        unresolvedFixture("No fixture definition is named.", fixture);
      else
        unresolvedFixture("The fixture definition" + quotedName(spec) + " is not in the file.", fixture);
    }
    validatePlan(plan);

    // Built in place: the initializer-list form would copy the plan once more.
    nlohmann::json member = nlohmann::json::object();
    member["memberId"] = memberId;
    member["exportUuid"] = uuid;
    member["sourceUuid"] = uuid;
    member["originalPlan"] = plan;
    member["plan"] = std::move(plan);
    if (!placement.empty()) member["placement"] = std::move(placement);
    constexpr std::size_t kDefinitionKeyText = sizeof(",\"definition\":") - 1;
    std::size_t memberText = 0;
    try {
      memberText = member.dump().size();
    } catch (const nlohmann::json::type_error& error) {
      // Texts are taken as written, and a plan is stored as JSON, which holds UTF-8 only.
      if (error.id == 316) throw std::invalid_argument(kSceneNotUtf8);
      throw;
    }
    snapshotText += (members.empty() ? 0 : 1) + nlohmann::json(memberId).dump().size() + 1 + memberText +
                    (definition != definitions.end() ? 2 * (kDefinitionKeyText + definitionBytes) : 0);
    if (snapshotText > kMaxImportSnapshotText) throw std::invalid_argument(kTooMuchData);
    if (definition != definitions.end()) {
      member["originalPlan"]["definition"] = definition->second;
      member["plan"]["definition"] = definition->second;
    }
    members[memberId] = std::move(member);
    memberFixtures.emplace_back(memberId, fixture);
  }

  for (const auto& [name, problem] : problems) {
    const auto touched = problemFixtures.find(name);
    warnings.add(problem + " " + kKeptData +
                 (touched == problemFixtures.end() ? std::string() : ": " + touched->second.text()) + ".");
  }
  for (const auto& [reason, touched] : unresolved)
    warnings.add(reason + " The original data of " + touched.text() + " is retained.");
  for (const auto& [reason, touched] : footprintless) warnings.add(reason + " " + touched.text() + ".");
  if (geometry) warnings.add(kGeometry);
  if (members.empty()) warnings.add(kNoFixtures);

  // Each universe's channels with the member that took them first, so an overlap names both sides; the
  // members in scene order, so that the warnings name fixtures as the plan lists them.
  constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
  std::map<std::int64_t, std::vector<std::uint32_t>> occupied;
  std::vector<pugi::xml_node> byIndex;
  Touched beyond;
  std::map<std::int64_t, Touched> overlapping;             // universe → fixtures of its overlaps
  std::map<std::int64_t, std::set<std::uint32_t>> named;   // universe → members already named there
  for (const auto& [memberId, fixture] : memberFixtures) {
    const auto& plan = members.at(memberId).at("plan");
    const auto index = static_cast<std::uint32_t>(byIndex.size());
    byIndex.push_back(fixture);
    const bool fromZero = breaksFromZero(plan.at("addresses"));
    bool beyondNamed = false;
    for (const auto& entry : plan.at("addresses")) {
      const std::int64_t breakNumber = planInteger(entry.at("break"));
      const auto footprint = plan.at("footprints").find(footprintKey(breakNumber, fromZero));
      const std::int64_t channels = footprint == plan.at("footprints").end() ? 1 : planInteger(*footprint);
      const std::int64_t address = planInteger(entry.at("address"));
      const std::int64_t universe = planInteger(entry.at("universe"));
      if (address + channels - 1 > 512 && !beyondNamed) {
        beyond.add(fixture, "in universe " + std::to_string(universe));
        beyondNamed = true;
      }
      // Channels past 512 are left out: a range that reaches past 512 also holds channel 512, so two such
      // ranges meet there anyway.
      auto& channelsInUse = occupied[universe];
      if (channelsInUse.empty()) channelsInUse.assign(512, kFree);
      const std::int64_t last = std::min<std::int64_t>(address + channels - 1, 512);
      for (std::int64_t c = address; c <= last; ++c) {
        std::uint32_t& owner = channelsInUse[static_cast<std::size_t>(c - 1)];
        if (owner != kFree) {
          auto& seen = named[universe];
          for (const std::uint32_t side : {owner, index})
            if (seen.insert(side).second) overlapping[universe].add(byIndex[side]);
        } else {
          owner = index;
        }
      }
    }
  }
  if (!beyond.empty()) warnings.add(std::string(kBeyondUniverse) + ": " + beyond.text() + ".");
  // One sentence for every overlap: the first few universes with their fixtures, then how many more.
  if (!overlapping.empty()) {
    std::string text = std::string(kOverlapPrefix);
    std::size_t listed = 0;
    for (const auto& [universe, touched] : overlapping) {
      if (listed == Touched::kNamed) break;
      text += (listed++ == 0 ? " in universe " : "; in universe ") + std::to_string(universe) + " (" + touched.text() + ")";
    }
    if (overlapping.size() > listed) text += " and " + std::to_string(overlapping.size() - listed) + " more universes";
    warnings.add(text + ". " + kOverlapAdvice);
  }

  Imported imported;
  imported.snapshot = {{"version", 2},
                       {"origin", "mvr"},
                       {"members", std::move(members)},
                       {"devices", nlohmann::json::object()},
                       {"selectedUniverseKeys", nlohmann::json::array()},
                       {"topology", nlohmann::json::array()},
                       {"sourceHash", digest(bytes)}};
  imported.warnings = std::move(warnings.list);
  return imported;
}

}  // namespace ks::mvr

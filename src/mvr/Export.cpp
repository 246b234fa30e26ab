#include "mvr/Export.h"

#include "foundation/StringFunctions.h"
#include "mvr/Definition.h"
#include "mvr/LiveFields.h"
#include "mvr/Match.h"
#include "mvr/Plan.h"
#include "mvr/SceneWalk.h"
#include "mvr/Xml.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace ks::mvr {
namespace {

using nlohmann::json;

constexpr const char* kTooLargeExport = "The MVR file would be too large. Export a smaller selection.";
constexpr const char* kUnsafeNames = "The file contains unsafe or duplicate resource names.";
constexpr const char* kSceneName = "GeneralSceneDescription.xml";
constexpr const char* kGenericPrefix = "KorvSet@Generic@";

// The fixture's child of that name, appended when missing.
pugi::xml_node childOf(pugi::xml_node parent, const char* name) {
  pugi::xml_node child = parent.child(name);
  return child ? child : parent.append_child(name);
}

void setChildText(pugi::xml_node fixture, const char* name, const std::string& text) {
  childOf(fixture, name).text().set(text.c_str());
}

// The leading decimal integer of a break attribute; 0 when absent or without digits.
std::int64_t leadingBreak(const pugi::xml_attribute& attribute) {
  std::string_view text = attribute.value();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<std::int64_t>(value * 10 + (c - '0'), 1LL << 40);
  }
  return value;
}

// The scene's Fixture elements by uuid, each list in document order: one walk instead of one per member.
std::map<std::string, std::deque<pugi::xml_node>> fixturesByUuid(const pugi::xml_node& root) {
  std::map<std::string, std::deque<pugi::xml_node>> index;
  forEachDescendant(root, [&](const pugi::xml_node& element) {
    if (std::string_view(element.name()) == "Fixture") index[element.attribute("uuid").value()].push_back(element);
  });
  return index;
}

// An object's placement in its parent's frame: a point (x, y, z) lands at x*u + y*v + z*w + o (in mm).
struct Placement {
  std::array<std::array<double, 3>, 4> rows{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}};  // u, v, w, o
};

// The Matrix text "{u1,u2,u3}{v1,v2,v3}{w1,w2,w3}{o1,o2,o3}" (blanks allowed); nothing for any other text.
std::optional<Placement> placementFrom(std::string_view text) {
  Placement placement;
  std::size_t at = 0;
  const auto skipBlanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  const auto expect = [&](char c) {
    skipBlanks();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  for (auto& row : placement.rows) {
    if (!expect('{')) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
      if (i > 0 && !expect(',')) return std::nullopt;
      skipBlanks();
      if (at < text.size() && text[at] == '+') ++at;
      const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), row[i]);
      if (error != std::errc() || !std::isfinite(row[i])) return std::nullopt;
      at = static_cast<std::size_t>(end - text.data());
    }
    if (!expect('}')) return std::nullopt;
  }
  skipBlanks();
  if (at != text.size()) return std::nullopt;
  return placement;
}

bool isIdentity(const Placement& placement) { return placement.rows == Placement().rows; }

// `inner` (placed in the frame of `outer`) in the frame `outer` itself is placed in; nothing past double range.
std::optional<Placement> combined(const Placement& outer, const Placement& inner) {
  Placement result;
  for (std::size_t row = 0; row < 4; ++row) {
    for (std::size_t i = 0; i < 3; ++i) {
      double value = row == 3 ? outer.rows[3][i] : 0.0;
      for (std::size_t k = 0; k < 3; ++k) value += inner.rows[row][k] * outer.rows[k][i];
      if (!std::isfinite(value)) return std::nullopt;
      result.rows[row][i] = value;
    }
  }
  return result;
}

// The schema's number form (no exponent) with the digits that read back as the same double.
std::string matrixNumber(double value) {
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

std::string matrixText(const Placement& placement) {
  std::string text;
  for (const auto& row : placement.rows)
    text += "{" + matrixNumber(row[0]) + "," + matrixNumber(row[1]) + "," + matrixNumber(row[2]) + "}";
  return text;
}

// Takes an excluded fixture out of the scene and nothing it holds: the objects of its ChildList, and any
// fixture elsewhere below it, move into its place, each with its Matrix made relative to the fixture's
// parent so that it stays where it stood. Moved nodes stay valid, so the uuid index stays true.
void removeFixtureOnly(pugi::xml_node fixture) {
  pugi::xml_node parent = fixture.parent();
  std::vector<pugi::xml_node> held;
  for (pugi::xml_node list : fixture.children("ChildList"))
    for (pugi::xml_node object : list.children())
      if (object.type() == pugi::node_element) held.push_back(object);
  // A fixture outside a ChildList (not the format, but imported like any other) is kept as well.
  std::set<pugi::xml_node> heldSet(held.begin(), held.end());
  forEachDescendant(fixture, [&](const pugi::xml_node& element) {
    if (std::string_view(element.name()) != "Fixture" || heldSet.contains(element)) return;
    for (pugi::xml_node up = element.parent(); up != fixture; up = up.parent())
      if (heldSet.contains(up)) return;
    held.push_back(element);
    heldSet.insert(element);
  });

  // Without a readable Matrix of its own the fixture's frame is taken as its parent's.
  const pugi::xml_node ownMatrix = fixture.child("Matrix");
  const std::optional<Placement> frame = ownMatrix ? placementFrom(ownMatrix.text().get()) : Placement();
  for (pugi::xml_node object : held) {
    parent.insert_move_before(object, fixture);
    if (!frame || isIdentity(*frame)) continue;
    pugi::xml_node matrix = object.child("Matrix");
    const std::optional<Placement> own = matrix ? placementFrom(matrix.text().get()) : Placement();
    if (!own) continue;  // a Matrix we cannot read stays as it was
    const std::optional<Placement> moved = combined(*frame, *own);
    if (!moved) continue;
    if (!matrix) matrix = object.prepend_child("Matrix");  // first: the object kinds of a sequence want it there
    matrix.text().set(matrixText(*moved).c_str());
  }
  parent.remove_child(fixture);
}

// Where new fixtures go: the first ChildList of a Layer, made when the scene has none.
pugi::xml_node newFixtureList(pugi::xml_document& document, const json& snapshot) {
  pugi::xml_node list;
  pugi::xml_node firstLayer;
  forEachDescendant(document, [&](const pugi::xml_node& element) {
    if (std::string_view(element.name()) == "Layer" && !firstLayer) firstLayer = element;
    if (!list && std::string_view(element.name()) == "ChildList" &&
        std::string_view(element.parent().name()) == "Layer")
      list = element;
  });
  if (list) return list;
  if (!firstLayer) {
    pugi::xml_node layers = childOf(childOf(document.document_element(), "Scene"), "Layers");
    firstLayer = layers.append_child("Layer");
    const json& sceneUuid = snapshot.contains("sceneUuid") ? snapshot.at("sceneUuid") : json();
    firstLayer.append_attribute("uuid") =
        (sceneUuid.is_string() ? sceneUuid.get<std::string>() : StringFunctions::generateRandomId()).c_str();
    firstLayer.append_attribute("name") = "Unpositioned";
  }
  return firstLayer.append_child("ChildList");
}

// The entries of the file being written, counted against the limits of our own import as they are set.
class ExportEntries {
public:
  void set(const std::string& name, std::string bytes, std::uint64_t innerBytes) {
    if (!safeEntryName(name, false)) throw std::invalid_argument(kUnsafeNames);
    const auto existing = entries_.find(name);
    if (existing != entries_.end()) {
      expanded_ -= existing->second.size();
      gdtfExpanded_ -= inner_[name];
    } else if (!lowerNames_.insert(lowerAscii(name)).second) {
      throw std::invalid_argument(kUnsafeNames);  // differs from another entry in letter case only
    }
    expanded_ += bytes.size();
    gdtfExpanded_ += innerBytes;
    inner_[name] = innerBytes;
    entries_[name] = std::move(bytes);
    if (entries_.size() > kMaxArchiveEntries || expanded_ > kExpansionBudget || gdtfExpanded_ > kExpansionBudget)
      throw std::invalid_argument(kTooLargeExport);
  }
  const ArchiveEntries& entries() const { return entries_; }

private:
  ArchiveEntries entries_;
  std::set<std::string> lowerNames_;
  std::map<std::string, std::uint64_t> inner_;
  std::uint64_t expanded_ = 0;
  std::uint64_t gdtfExpanded_ = 0;
};

// What a .gdtf entry expands to inside (the import's shared budget); beyond the budget when unreadable.
std::uint64_t gdtfInner(std::string_view name, std::string_view bytes) {
  if (!isGdtfName(name)) return 0;
  return declaredExpandedSize(bytes).value_or(kExpansionBudget + 1);
}

void rewriteAddresses(pugi::xml_node fixture, const json& addresses) {
  // A fixture without a patch (one that uses no DMX channel) is written without Address elements.
  if (addresses.empty() && !fixture.child("Addresses")) return;
  pugi::xml_node list = childOf(fixture, "Addresses");
  std::set<std::int64_t> planned;
  for (const auto& entry : addresses) planned.insert(planInteger(entry.at("break")));
  for (pugi::xml_node address = list.child("Address"); address;) {
    const pugi::xml_node next = address.next_sibling("Address");
    if (!planned.contains(leadingBreak(address.attribute("break")))) list.remove_child(address);
    address = next;
  }
  for (const auto& entry : addresses) {
    const std::int64_t breakNumber = planInteger(entry.at("break"));
    pugi::xml_node target;
    for (pugi::xml_node address : list.children("Address")) {
      if (leadingBreak(address.attribute("break")) == breakNumber) {
        target = address;
        break;
      }
    }
    if (!target) {
      // Addresses lists every Address before any Network.
      const pugi::xml_node network = list.child("Network");
      target = network ? list.insert_child_before("Address", network) : list.append_child("Address");
      target.append_attribute("break") = std::to_string(breakNumber).c_str();
    }
    target.text().set(addressText(planInteger(entry.at("universe")), planInteger(entry.at("address"))).c_str());
  }
}

// The captured device of a member (through its hardware id), or null.
const json& capturedDevice(const json& snapshot, const json& member) {
  static const json kNull;
  const json& hardwareId = fields::member(member, "hardwareId");
  const json& devices = fields::member(snapshot, "devices");
  if (!hardwareId.is_string() || !devices.is_object()) return kNull;
  const auto found = devices.find(hardwareId.get_ref<const std::string&>());
  return found == devices.end() || !found->is_object() ? kNull : *found;
}

// The RDM identity the export knows for a member: its captured device's, read as live devices are read
// for matching, else the ids of the plan's definition; nothing without either.
std::optional<RdmIdentity> rdmIdentityOf(const json& snapshot, const json& member, const json& plan) {
  const json& device = capturedDevice(snapshot, member);
  if (!device.is_null()) {
    if (const std::optional<Live> live = liveDevice("", device)) {
      RdmIdentity identity{static_cast<std::uint16_t>(live->model >> 16), static_cast<std::uint16_t>(live->model & 0xFFFF),
                           std::nullopt};
      const json& personality = fields::current(device, "dmxPersonalityIndex");
      if (personality.is_number()) {
        const std::int64_t value = planInteger(personality);
        if (value >= 1 && value <= 255) identity.personality = static_cast<std::uint8_t>(value);
      }
      return identity;
    }
  }
  const json& rdm = fields::member(fields::member(plan, "definition"), "rdm");
  if (!rdm.is_object()) return std::nullopt;
  const json& manufacturer = fields::member(rdm, "manufacturerId");
  const json& model = fields::member(rdm, "deviceModelId");
  if (!manufacturer.is_number() || !model.is_number()) return std::nullopt;
  const std::int64_t manufacturerId = planInteger(manufacturer);
  const std::int64_t modelId = planInteger(model);
  if (manufacturerId < 0 || manufacturerId > 0xFFFF || modelId < 0 || modelId > 0xFFFF) return std::nullopt;
  RdmIdentity identity{static_cast<std::uint16_t>(manufacturerId), static_cast<std::uint16_t>(modelId), std::nullopt};
  const json& personalities = fields::member(rdm, "personalities");
  const std::string mode = fields::text(plan, "gdtfMode");
  if (personalities.is_object() && personalities.contains(mode) && personalities.at(mode).is_number()) {
    const std::int64_t value = planInteger(personalities.at(mode));
    if (value >= 1 && value <= 255) identity.personality = static_cast<std::uint8_t>(value);
  }
  return identity;
}

}  // namespace

bool usesNoChannel(const json& snapshot, const json& member, const json& plan) {
  const json& footprint = fields::member(fields::member(capturedDevice(snapshot, member), "display"), "dmxFootprint");
  if (footprint.is_number() && planInteger(footprint) == 0) return true;
  const json& definition = fields::member(plan, "definition");
  const json& modes = fields::member(definition, "modes");
  if (!modes.is_array()) return false;
  const json& modeName = fields::member(plan, "gdtfMode");
  bool none = false;
  // As the import resolves a mode: the last of that name counts.
  for (const json& mode : modes) {
    if (!mode.is_object() || !modeName.is_string() || fields::member(mode, "name") != modeName) continue;
    const json& channels = fields::member(mode, "footprints");
    none = fields::member(mode, "resolved") == true && channels.is_object() && channels.empty();
  }
  return none;
}

std::string addressText(std::int64_t universe, std::int64_t address) {
  // The public schema types Address as an integer and strict readers refuse the dotted form; it stays
  // only where the absolute number would not fit (our import reads both).
  if (universe >= 1 && address >= 1 && address <= 512) {
    const std::int64_t absolute = (universe - 1) * 512 + address;
    if (absolute <= 2147483647) return std::to_string(absolute);
  }
  return std::to_string(universe) + "." + std::to_string(address);
}

bool changed(const json& member, const json& plan, const char* key) {
  if (!member.is_object() || !member.contains("originalPlan")) return true;
  return member.at("originalPlan").at(key) != plan.at(key);
}

std::string exportArchive(const json& snapshot, std::string_view sourceMvr, const ArchiveEntries& assets,
                          const json& excluded) {
  ExportEntries out;
  pugi::xml_document document;
  if (!sourceMvr.empty()) {
    ArchiveEntries source = readArchiveWithin(sourceMvr, false, kExpansionBudget);
    parse(document, source.at(kSceneName));
    for (auto& [name, bytes] : source) {
      if (name == kSceneName) continue;
      const std::uint64_t inner = gdtfInner(name, bytes);
      out.set(name, std::move(bytes), inner);
    }
  } else {
    pugi::xml_node root = document.append_child("GeneralSceneDescription");
    root.append_attribute("verMajor") = "1";
    root.append_attribute("verMinor") = "6";
    root.append_attribute("provider") = "KorvSet";
    root.append_attribute("providerVersion") = "1.0.0";
    pugi::xml_node layer = root.append_child("Scene").append_child("Layers").append_child("Layer");
    layer.append_attribute("uuid") = snapshot.at("sceneUuid").get<std::string>().c_str();
    layer.append_attribute("name") = "Unpositioned";
    layer.append_child("ChildList");
  }

  std::set<std::string> excludedIds;
  if (excluded.is_array())
    for (const auto& id : excluded)
      if (id.is_string()) excludedIds.insert(id.get<std::string>());

  auto fixtures = fixturesByUuid(document);
  // Exclusions first: an excluded fixture leaves what it holds in its place, so the fixtures of the
  // members written below are where the index says, whichever order the members come in.
  for (const auto& [memberId, member] : snapshot.at("members").items()) {
    if (!excludedIds.contains(memberId)) continue;
    auto& sameUuid = fixtures[member.at("exportUuid").get<std::string>()];
    if (sameUuid.empty()) continue;
    removeFixtureOnly(sameUuid.front());
    sameUuid.pop_front();
  }
  pugi::xml_node newFixtures;  // found or made on the first new fixture
  for (const auto& [memberId, member] : snapshot.at("members").items()) {
    if (excludedIds.contains(memberId)) continue;
    const std::string exportUuid = member.at("exportUuid").get<std::string>();
    auto& sameUuid = fixtures[exportUuid];
    pugi::xml_node fixture = sameUuid.empty() ? pugi::xml_node() : sameUuid.front();
    if (!member.is_object() || !member.contains("plan")) continue;
    json working = member.at("plan");
    // A fixture made here has nothing of the imported plan yet: everything the plan holds is written.
    const bool made = !fixture;
    const auto differs = [&](const char* key) { return made || changed(member, working, key); };
    if (!fixture) {
      if (!newFixtures) newFixtures = newFixtureList(document, snapshot);
      fixture = newFixtures.append_child("Fixture");
      sameUuid.push_back(fixture);
      fixture.append_attribute("uuid") = exportUuid.c_str();
      fixture.append_attribute("name") = "";
      fixture.append_child("Matrix").text().set("{1,0,0}{0,1,0}{0,0,1}{0,0,0}");
      // The format requires a FixtureID, also where the plan has none.
      fixture.append_child("FixtureID").text().set(working.value("fixtureId", std::string()).c_str());
      fixture.append_child("FixtureIDNumeric").text().set("0");
      fixture.append_child("UnitNumber").text().set("0");
    }
    if (!made && member.contains("originalPlan") && member.at("originalPlan") == working) continue;

    if (differs("label")) {
      pugi::xml_attribute name = fixture.attribute("name");
      if (!name) name = fixture.append_attribute("name");
      name.set_value(working.at("label").get<std::string>().c_str());
    }
    if (differs("fixtureId") && working.contains("fixtureId"))
      setChildText(fixture, "FixtureID", working.at("fixtureId").get<std::string>());

    const std::string kind = working.value("definitionKind", std::string("unresolved"));
    std::string fileName = working.value("gdtfSpec", std::string());
    const bool generic = kind == "generic";
    if (generic) {
      fileName = kGenericPrefix + exportUuid + ".gdtf";
      const json footprints = working.contains("footprints") ? working.at("footprints") : json();
      const std::string description =
          genericDescription(exportUuid, footprints, rdmIdentityOf(snapshot, member, member.at("plan")));
      const std::uint64_t inner = description.size();
      out.set(fileName, writeArchive({{"description.xml", description}}), inner);
      working["gdtfMode"] = "Generic";
    } else if (const auto asset = assets.find(fileName); asset != assets.end()) {
      out.set(fileName, asset->second, gdtfInner(fileName, asset->second));
    }
    if (differs("gdtfSpec") || differs("definitionKind") || generic) setChildText(fixture, "GDTFSpec", fileName);
    if (differs("gdtfMode") || differs("definitionKind"))
      setChildText(fixture, "GDTFMode", working.at("gdtfMode").get<std::string>());
    if (differs("addresses")) rewriteAddresses(fixture, working.at("addresses"));
  }

  // The scene within the import's XML limits: size and node count.
  std::string scene = serialize(document);
  if (scene.size() > kMaxXmlBytes) throw std::invalid_argument(kTooLargeExport);
  try {
    std::size_t count = 0;
    checkTree(document, 0, count);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(kTooLargeExport);
  }
  out.set(kSceneName, std::move(scene), 0);
  std::string archive = writeArchive(out.entries());
  if (archive.size() > kMaxArchiveBytes) throw std::invalid_argument(kTooLargeExport);
  return archive;
}

}  // namespace ks::mvr

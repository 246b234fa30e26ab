#include "mvr/Definition.h"

#include "mvr/Plan.h"
#include "mvr/SceneWalk.h"
#include "mvr/Xml.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ks::mvr {
namespace {

constexpr const char* kNoDescription = "The fixture definition has no description.";
constexpr const char* kVersion = "Choose a GDTF 1.2 fixture definition.";
constexpr const char* kNoModes = "The fixture definition contains no DMX modes.";
constexpr const char* kTooLarge = "The fixture definition is too large to use.";

// "0x" and the id in upper-case hexadecimal, at least `digits` wide: the schema's form of an RDM id.
std::string hexId(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

// A Break's DMXOffset: an absolute DMX address ("Universe.Address" allowed), 1 when absent.
std::int64_t breakOffset(const pugi::xml_attribute& attribute) {
  if (!attribute) return 1;
  const std::string_view text = attribute.value();
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return number(text, 1, std::numeric_limits<std::int32_t>::max());
  const std::int64_t universe = number(text.substr(0, dot), 1, std::numeric_limits<std::int32_t>::max() / 512);
  return (universe - 1) * 512 + number(text.substr(dot + 1), 1, 512);
}

// The Breaks of the GeometryReferences to one geometry below one top-level geometry, folded to what a
// footprint needs: per DMX break the greatest DMXOffset (each reference's first Break of that break), how
// many references give that break, and the greatest DMXOffset per break of the references' last Breaks
// (the ones channels of break "Overwrite" take).
struct ReferenceBreaks {
  std::size_t references = 0;
  std::map<std::int32_t, std::int64_t> first;
  std::map<std::int32_t, std::size_t> giving;
  std::map<std::int32_t, std::int64_t> last;
  bool withoutBreaks = false;
};

// The fixture type's geometry tree as DMX modes need it. Geometry names are unique in a fixture type;
// of a repeated name the first counts.
class GeometryTree {
public:
  explicit GeometryTree(const pugi::xml_node& geometries) {
    for (pugi::xml_node top : geometries.children()) {
      if (top.type() != pugi::node_element) continue;
      const std::string topName = top.attribute("Name").value();
      topOf_.try_emplace(topName, topName);
      forEachDescendant(top, [&](const pugi::xml_node& element) {
        if (const pugi::xml_attribute name = element.attribute("Name")) topOf_.try_emplace(name.value(), topName);
        if (std::string_view(element.name()) != "GeometryReference") return;
        referencesBelow_[topName].push_back(element);
        referenced_.insert(element.attribute("Geometry").value());
      });
    }
  }

  // The top-level geometry a geometry of that name lies in, or null.
  const std::string* topOf(const std::string& name) const {
    const auto found = topOf_.find(name);
    return found == topOf_.end() ? nullptr : &found->second;
  }
  bool referencedAnywhere(const std::string& top) const { return referenced_.contains(top); }
  bool holdsReferences(const std::string& top) const { return referencesBelow_.contains(top); }

  // By referenced geometry, the Breaks of the references below `top`; folded once per top-level geometry,
  // so that modes sharing one cost no more than one.
  const std::map<std::string, ReferenceBreaks>& referencesBelow(const std::string& top) {
    const auto cached = folded_.find(top);
    if (cached != folded_.end()) return cached->second;
    std::map<std::string, ReferenceBreaks>& byGeometry = folded_[top];
    const auto references = referencesBelow_.find(top);
    if (references == referencesBelow_.end()) return byGeometry;
    for (const pugi::xml_node& reference : references->second) {
      ReferenceBreaks& folded = byGeometry[reference.attribute("Geometry").value()];
      ++folded.references;
      std::set<std::int32_t> given;
      pugi::xml_node lastBreak;
      for (pugi::xml_node entry : reference.children("Break")) {
        const pugi::xml_attribute breakAttribute = entry.attribute("DMXBreak");
        const std::int32_t breakNumber = breakAttribute ? number(breakAttribute.value(), 1, 512) : 1;
        const std::int64_t offset = breakOffset(entry.attribute("DMXOffset"));
        if (given.insert(breakNumber).second) {
          ++folded.giving[breakNumber];
          auto& greatest = folded.first[breakNumber];
          greatest = std::max(greatest, offset);
        }
        lastBreak = entry;
      }
      if (!lastBreak) {
        folded.withoutBreaks = true;
        continue;
      }
      const pugi::xml_attribute breakAttribute = lastBreak.attribute("DMXBreak");
      auto& greatest = folded.last[breakAttribute ? number(breakAttribute.value(), 1, 512) : 1];
      greatest = std::max(greatest, breakOffset(lastBreak.attribute("DMXOffset")));
    }
    return byGeometry;
  }

private:
  std::unordered_map<std::string, std::string> topOf_;
  std::unordered_map<std::string, std::vector<pugi::xml_node>> referencesBelow_;
  std::unordered_set<std::string> referenced_;
  std::unordered_map<std::string, std::map<std::string, ReferenceBreaks>> folded_;
};

// The highest offset of one channel's Offset list (0 when it has none): "None" pieces skipped, every other
// piece a number 1..512.
std::int32_t highestOffset(std::string_view offsets) {
  std::int32_t highest = 0;
  while (!offsets.empty()) {
    const std::size_t comma = offsets.find(',');
    const std::string_view piece = offsets.substr(0, comma);
    offsets = comma == std::string_view::npos ? std::string_view() : offsets.substr(comma + 1);
    if (piece == "None") continue;
    highest = std::max(highest, number(piece, 1, 512));
  }
  return highest;
}

void raiseFootprint(nlohmann::json& footprints, std::int32_t breakNumber, std::int64_t offset) {
  // An instanced channel must still lie within its break's 512 channels.
  if (offset < 1 || offset > 512) throw std::invalid_argument(kInvalidPatchMessage);
  auto& slot = footprints[std::to_string(breakNumber)];
  if (slot.is_null() || slot.get<std::int64_t>() < offset) slot = offset;
}

// A mode's footprint per DMX break. Channels of a geometry that GeometryReferences below the mode's
// geometry point at are instanced once per reference, at that reference's Break offset for their break
// (channels of break "Overwrite": at its last Break, in that Break's break). A mode stays unresolved where
// that cannot be told: an "Overwrite" channel outside a referenced geometry, a reference without a Break
// for a break its geometry's channels use, references inside a referenced geometry, or channels of a
// referenced geometry outside the mode's tree.
nlohmann::json modeFrom(const pugi::xml_node& mode, GeometryTree& tree) {
  struct Instanced {
    std::map<std::int32_t, std::int32_t> highest;  // by break
    std::int32_t overwrite = 0;                    // highest offset of its "Overwrite" channels
  };
  nlohmann::json footprints = nlohmann::json::object();
  bool resolved = true;
  const std::string top = mode.attribute("Geometry").value();
  const std::map<std::string, ReferenceBreaks>& references = tree.referencesBelow(top);
  if (references.contains(top)) resolved = false;  // a geometry that references itself
  std::map<std::string, Instanced> instanced;
  for (pugi::xml_node channel : mode.child("DMXChannels").children("DMXChannel")) {
    const pugi::xml_attribute breakAttribute = channel.attribute("DMXBreak");
    const std::string_view breakText = breakAttribute ? breakAttribute.value() : "1";
    const std::string* owner = tree.topOf(channel.attribute("Geometry").value());
    Instanced* copies = nullptr;
    if (owner && *owner != top) {
      if (references.contains(*owner)) copies = &instanced[*owner];
      else if (tree.referencedAnywhere(*owner)) resolved = false;
    }
    if (breakText == "Overwrite") {
      if (copies) copies->overwrite = std::max(copies->overwrite, highestOffset(channel.attribute("Offset").value()));
      else resolved = false;  // its offsets count nowhere
      continue;
    }
    const std::int32_t breakNumber = number(breakText, 1, 512);
    const std::int32_t highest = highestOffset(channel.attribute("Offset").value());
    if (highest == 0) continue;
    if (copies) {
      auto& slot = copies->highest[breakNumber];
      slot = std::max(slot, highest);
    } else {
      raiseFootprint(footprints, breakNumber, highest);
    }
  }
  for (const auto& [geometry, copies] : instanced) {
    const ReferenceBreaks& breaks = references.at(geometry);
    if (tree.holdsReferences(geometry)) resolved = false;
    for (const auto& [breakNumber, highest] : copies.highest) {
      const auto giving = breaks.giving.find(breakNumber);
      if (giving == breaks.giving.end() || giving->second < breaks.references) {
        resolved = false;
        continue;
      }
      raiseFootprint(footprints, breakNumber, highest + breaks.first.at(breakNumber) - 1);
    }
    if (copies.overwrite == 0) continue;
    if (breaks.withoutBreaks) resolved = false;
    for (const auto& [breakNumber, offset] : breaks.last) raiseFootprint(footprints, breakNumber, copies.overwrite + offset - 1);
  }
  return {{"name", mode.attribute("Name").value()}, {"footprints", std::move(footprints)}, {"resolved", resolved}};
}

}  // namespace

bool isGdtfName(std::string_view name) {
  return name.size() >= 5 && lowerAscii(name.substr(name.size() - 5)) == ".gdtf";
}

std::optional<std::uint16_t> rdmId(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
    if (value > 0xFFFF) return std::nullopt;  // before it could overflow
  }
  return static_cast<std::uint16_t>(value);
}

nlohmann::json definitionFrom(const ArchiveEntries& entries) {
  const auto description = entries.find("description.xml");
  if (description == entries.end()) throw std::invalid_argument(kNoDescription);
  pugi::xml_document document;
  parse(document, description->second);
  const pugi::xml_node root = document.child("GDTF");
  if (!root || std::string_view(root.attribute("DataVersion").value()) != "1.2" ||
      !root.attribute("DataVersion"))
    throw std::invalid_argument(kVersion);
  const pugi::xml_node fixtureType = root.child("FixtureType");
  GeometryTree tree(fixtureType.child("Geometries"));
  nlohmann::json modes = nlohmann::json::array();
  for (pugi::xml_node mode : fixtureType.child("DMXModes").children("DMXMode")) modes.push_back(modeFrom(mode, tree));
  if (modes.empty()) throw std::invalid_argument(kNoModes);

  nlohmann::json record = {{"name", fixtureType.attribute("Name").value()},
                           {"manufacturer", fixtureType.attribute("Manufacturer").value()},
                           {"modes", std::move(modes)}};
  const pugi::xml_node ftrdm = fixtureType.child("Protocols").child("FTRDM");
  const auto manufacturer = rdmId(ftrdm.attribute("ManufacturerID").value());
  const auto model = rdmId(ftrdm.attribute("DeviceModelID").value());
  if (manufacturer && model) {
    nlohmann::json personalities = nlohmann::json::object();
    forEachDescendant(ftrdm, [&](const pugi::xml_node& personality) {
      if (std::string_view(personality.name()) != "DMXPersonality") return;
      const auto value = rdmId(personality.attribute("Value").value());
      if (value && *value > 0) personalities[personality.attribute("DMXMode").value()] = *value;
    });
    record["rdm"] = {{"manufacturerId", *manufacturer},
                     {"deviceModelId", *model},
                     {"personalities", std::move(personalities)}};
  }
  // Every plan member carries its own copy of the record; a crafted file must not multiply megabytes.
  std::size_t size = 0;
  try {
    size = record.dump().size();
  } catch (const nlohmann::json::type_error& error) {
    // The names are kept as written, and the JSON a plan is stored as holds UTF-8 only.
    if (error.id == 316) throw std::invalid_argument(kDefinitionNotUtf8);
    throw;
  }
  if (size > kMaxDefinitionText) throw std::invalid_argument(kTooLarge);
  return record;
}

nlohmann::json readDefinition(std::string_view bytes) {
  // Only the description is read; models and images are checked and counted, not kept.
  return definitionFrom(readArchiveWithin(bytes, true, kExpansionBudget,
                                          [](std::string_view inner) { return inner == "description.xml"; }, nullptr));
}

std::string genericDescription(const std::string& fixtureTypeId, const nlohmann::json& footprints,
                               const std::optional<RdmIdentity>& rdm) {
  pugi::xml_document document;
  pugi::xml_node gdtf = document.append_child("GDTF");
  gdtf.append_attribute("DataVersion") = "1.2";
  pugi::xml_node type = gdtf.append_child("FixtureType");
  type.append_attribute("Name") = "KorvSet Generic";
  type.append_attribute("ShortName") = "Generic";
  type.append_attribute("LongName") = "KorvSet generic patch placeholder";
  type.append_attribute("Manufacturer") = "KorvSet";
  type.append_attribute("Description") = "Patch footprint only; channel functions and geometry are unknown";
  type.append_attribute("FixtureTypeID") = fixtureTypeId.c_str();
  type.append_attribute("CanHaveChildren") = "No";
  pugi::xml_node definitions = type.append_child("AttributeDefinitions");
  definitions.append_child("ActivationGroups");
  pugi::xml_node group = definitions.append_child("FeatureGroups").append_child("FeatureGroup");
  group.append_attribute("Name") = "Control";
  group.append_attribute("Pretty") = "Control";
  group.append_child("Feature").append_attribute("Name") = "Control";
  pugi::xml_node attribute = definitions.append_child("Attributes").append_child("Attribute");
  attribute.append_attribute("Name") = "NoFeature";
  attribute.append_attribute("Pretty") = "Unknown";
  attribute.append_attribute("Feature") = "Control.Control";
  attribute.append_attribute("PhysicalUnit") = "None";
  constexpr const char* kIdentity = "{1,0,0,0}{0,1,0,0}{0,0,1,0}{0,0,0,1}";
  pugi::xml_node base = type.append_child("Geometries").append_child("Geometry");
  base.append_attribute("Name") = "Base";
  base.append_attribute("Position") = kIdentity;
  pugi::xml_node mode = type.append_child("DMXModes").append_child("DMXMode");
  mode.append_attribute("Name") = "Generic";
  mode.append_attribute("Geometry") = "Base";
  pugi::xml_node channels = mode.append_child("DMXChannels");

  if (!footprints.is_null() && !footprints.is_object())
    throw nlohmann::json::type_error::create(302, "footprints must be an object", &footprints);
  if (!footprints.is_null()) {
    // Breaks 0 and 1 both land on break 1: one slot list for it, with the larger count, so that no
    // two channels of the placeholder share a break and offset.
    struct BreakSlots {
      std::string nameKey;  // the footprint key the slot names carry
      std::int64_t breakNumber;
      std::int64_t count;
    };
    std::vector<BreakSlots> slots;  // in key order (the object's order)
    for (const auto& [key, value] : footprints.items()) {
      const std::int64_t count = planInteger(value);
      // A validated plan holds at most 512 channels per break; anything else would write without end.
      if (count > 512) throw std::invalid_argument(kInvalidPatchMessage);
      std::int64_t breakNumber = 1;
      try {
        breakNumber = std::max<std::int64_t>(1, number(key, std::numeric_limits<std::int32_t>::min(),
                                                        std::numeric_limits<std::int32_t>::max()));
      } catch (const std::invalid_argument&) {
        breakNumber = 1;
      }
      const auto same = std::find_if(slots.begin(), slots.end(),
                                     [&](const BreakSlots& s) { return s.breakNumber == breakNumber; });
      if (same != slots.end()) {
        same->count = std::max(same->count, count);
      } else {
        slots.push_back({key, breakNumber, count});
      }
    }
    for (const auto& [nameKey, breakNumber, count] : slots) {
      const std::string breakText = std::to_string(breakNumber);
      for (std::int64_t n = 1; n <= count; ++n) {
        const std::string slot = "Slot" + nameKey + "_" + std::to_string(n);
        pugi::xml_node geometry = base.append_child("Geometry");
        geometry.append_attribute("Name") = slot.c_str();
        geometry.append_attribute("Position") = kIdentity;
        pugi::xml_node channel = channels.append_child("DMXChannel");
        channel.append_attribute("DMXBreak") = breakText.c_str();
        channel.append_attribute("Offset") = std::to_string(n).c_str();
        channel.append_attribute("Geometry") = slot.c_str();
        pugi::xml_node function = channel.append_child("LogicalChannel");
        function.append_attribute("Attribute") = "NoFeature";
        pugi::xml_node channelFunction = function.append_child("ChannelFunction");
        channelFunction.append_attribute("Name") = ("Unknown " + std::to_string(n)).c_str();
        channelFunction.append_attribute("Attribute") = "NoFeature";
        channelFunction.append_attribute("DMXFrom") = "0/1";
        channelFunction.append_attribute("Default") = "0/1";
      }
    }
  }
  if (rdm) {
    // Protocols comes last among the fixture type's children.
    pugi::xml_node ftrdm = type.append_child("Protocols").append_child("FTRDM");
    ftrdm.append_attribute("ManufacturerID") = hexId(rdm->manufacturerId, 4).c_str();
    ftrdm.append_attribute("DeviceModelID") = hexId(rdm->deviceModelId, 4).c_str();
    if (rdm->personality && *rdm->personality > 0) {
      pugi::xml_node personality = ftrdm.append_child("SoftwareVersionID").append_child("DMXPersonality");
      personality.append_attribute("Value") = hexId(*rdm->personality, 2).c_str();
      personality.append_attribute("DMXMode") = "Generic";
    }
  }
  return serialize(document);
}

std::string genericDefinition(const std::string& fixtureTypeId, const nlohmann::json& footprints,
                              const std::optional<RdmIdentity>& rdm) {
  return writeArchive({{"description.xml", genericDescription(fixtureTypeId, footprints, rdm)}});
}

}  // namespace ks::mvr

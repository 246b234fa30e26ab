#include "mvr/Definition.h"

#include "mvr/Plan.h"
#include "mvr/SceneWalk.h"
#include "mvr/Xml.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>
#include <stdexcept>

namespace ks::mvr {
namespace {

constexpr const char* kNoDescription = "The fixture definition has no description.";
constexpr const char* kVersion = "Choose a GDTF 1.2 fixture definition.";
constexpr const char* kNoModes = "The fixture definition contains no DMX modes.";
constexpr const char* kTooLarge = "The fixture definition is too large to use.";

bool hasDescendant(const pugi::xml_node& top, std::string_view name) {
  bool found = false;
  forEachDescendant(top, [&](const pugi::xml_node& element) {
    if (element.name() == name) found = true;
  });
  return found;
}

// "0x" and the id in upper-case hexadecimal, at least `digits` wide: the schema's form of an RDM id.
std::string hexId(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

nlohmann::json modeFrom(const pugi::xml_node& mode, bool hasGeometryReference) {
  nlohmann::json footprints = nlohmann::json::object();
  bool resolved = true;
  for (pugi::xml_node channel : mode.child("DMXChannels").children("DMXChannel")) {
    const pugi::xml_attribute breakAttribute = channel.attribute("DMXBreak");
    const std::string_view breakText = breakAttribute ? breakAttribute.value() : "1";
    if (breakText == "Overwrite") {
      resolved = false;
      continue;
    }
    const std::string key = std::to_string(number(breakText, 1, 512));
    std::string_view offsets = channel.attribute("Offset").value();
    while (!offsets.empty()) {
      const std::size_t comma = offsets.find(',');
      const std::string_view piece = offsets.substr(0, comma);
      offsets = comma == std::string_view::npos ? std::string_view() : offsets.substr(comma + 1);
      if (piece == "None") continue;
      const std::int32_t offset = number(piece, 1, 512);
      auto& slot = footprints[key];
      if (slot.is_null() || slot.get<std::int32_t>() < offset) slot = offset;
    }
  }
  if (hasGeometryReference) resolved = false;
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
  const bool geometryReference = hasDescendant(fixtureType, "GeometryReference");
  nlohmann::json modes = nlohmann::json::array();
  for (pugi::xml_node mode : fixtureType.child("DMXModes").children("DMXMode"))
    modes.push_back(modeFrom(mode, geometryReference));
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

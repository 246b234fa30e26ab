/*
 * Compares one plan with one device snapshot and returns the proposed field changes and the notes
 * for the user; nothing is written to the device. The mode step comes first because the
 * personality it settles on, `plannedMode`, decides the channel count, and the address step needs
 * that count to see whether the fixture fits. The label step runs on request, and the universe
 * step can only add a note.
 */
#include "mvr/PlanChanges.h"

#include "mvr/LiveFields.h"
#include "mvr/Match.h"
#include "mvr/Plan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace ks::mvr {
namespace {

using nlohmann::json;

// RDM limits a device label to 32 characters. The comparison is in bytes, so an ID with non-ASCII
// letters reaches the limit sooner.
constexpr std::size_t kMaxDeviceLabel = 32;

// A current mode or address is given only as a JSON number.
std::optional<std::int32_t> currentNumber(const json& device, const char* key) {
  const json& value = fields::current(device, key);
  if (!value.is_number()) return std::nullopt;
  const std::int64_t wide = planInteger(value);
  // A number beyond 32 bits counts as unknown, like an absent one.
  if (wide < INT32_MIN || wide > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(wide);
}

// The device personality with number n, or an empty object.
const json& personality(const json& display, std::int32_t n) {
  // Returning a static empty object lets callers read fields without first testing whether the
  // personality exists.
  static const json kEmpty = json::object();
  const json& list = fields::member(display, "dmxPersonalities");
  if (list.is_null()) return kEmpty;
  for (const auto& entry : list)
    if (fields::integer(entry, "index", 0) == n) return entry;
  return kEmpty;
}

std::string joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace

json planChanges(const json& plan, const json& device, bool writeLabels) {
  json changes = json::array();
  json notes = json::array();
  const json& display = fields::member(device, "display");

  // Mode.
  const std::string modeName = fields::text(plan, "gdtfMode");
  std::optional<std::int32_t> deviceMatch;
  const json& personalities = fields::member(display, "dmxPersonalities");
  if (!modeName.empty() && !personalities.is_null()) {
    // Labels are compared without regard to ASCII case or outer blanks. The loop runs to the end,
    // so the last of several equal labels decides.
    const std::string wanted = normalized(modeName);
    for (const auto& entry : personalities)
      if (normalized(fields::text(entry, "label")) == wanted) deviceMatch = fields::integer(entry, "index", 0);
  }
  const std::optional<std::int32_t> currentMode = currentNumber(device, "dmxPersonalityIndex");
  const json& definitionPersonalities =
      fields::member(fields::member(fields::member(plan, "definition"), "rdm"), "personalities");
  // The larger of the reported count and the list length is used, as a device may give a count
  // without listing its personalities: a count of 4 and no list give 4.
  const std::int64_t modeCount =
      std::max<std::int64_t>(fields::integer(display, "dmxPersonalityCount", 0),
                             personalities.is_null() ? 0 : static_cast<std::int64_t>(personalities.size()));
  std::optional<std::int32_t> plannedMode;
  const auto modeChange = [&](std::int32_t planned) {
    const json& plannedPersonality = personality(display, planned);
    json change = {{"field", "dmxPersonalityIndex"},
                   {"current", currentMode ? json(*currentMode) : json(nullptr)},
                   {"planned", planned},
                   {"currentLabel", currentMode ? fields::text(personality(display, *currentMode), "label") : ""},
                   {"plannedLabel", plannedPersonality.contains("label") ? fields::text(plannedPersonality, "label")
                                                                         : modeName}};
    changes.push_back(std::move(change));
  };
  bool noMatchNote = false;
  if (deviceMatch) {
    // Set even when the device is already in this mode, because the footprint step reads it.
    plannedMode = deviceMatch;
    if (!currentMode || *currentMode != *deviceMatch) modeChange(*deviceMatch);
  } else {
    std::optional<std::int32_t> definitionNumber;
    if (definitionPersonalities.is_object() && definitionPersonalities.contains(modeName)) {
      const std::int64_t n = planInteger(definitionPersonalities.at(modeName));
      // The definition's number counts only if the device has a choice of modes and enough of
      // them: number 3 is dropped for a device with two modes.
      if (modeCount >= 2 && n <= modeCount) definitionNumber = static_cast<std::int32_t>(n);
    }
    if (definitionNumber && currentMode && *currentMode == *definitionNumber) {
      // Already in the planned personality: nothing to change and nothing to say.
      plannedMode = definitionNumber;
    } else if (definitionNumber) {
      // No device label matched the plan's mode, so a name under this number shows that device and
      // definition number their modes differently. If the plan wants "Extended" as 2 and the
      // device calls 2 "Basic", only a note is added and `plannedMode` stays empty.
      const std::string label = fields::text(personality(display, *definitionNumber), "label");
      const std::string number = std::to_string(*definitionNumber);
      if (!label.empty()) {
        notes.push_back("The device's mode " + number + " is \u201C" + label + "\u201D, not \u201C" + modeName +
                        "\u201D. Its mode is left unchanged.");
      } else {
        notes.push_back("The device has not reported the name of mode " + number +
                        ", so the mode number comes from the fixture definition. Check the device after applying.");
        // With no name to contradict the number, the change is proposed along with the note.
        plannedMode = definitionNumber;
        modeChange(*definitionNumber);
      }
    } else {
      // Nothing is said when the plan names no mode or the device has fewer than two.
      noMatchNote = !modeName.empty() && modeCount >= 2;
    }
  }
  if (noMatchNote)
    notes.push_back("The device has no mode matching \u201C" + modeName + "\u201D. Its mode is left unchanged.");

  // Footprint.
  std::int64_t footprint = fields::integer(display, "dmxFootprint", 0);
  if (plannedMode) {
    const json& p = personality(display, *plannedMode);
    if (p.contains("dmxFootprint")) footprint = fields::integer(p, "dmxFootprint", 0);
  }

  // Address.
  const json& point = fields::patchPoint(plan);
  if (point.is_null()) {
    notes.push_back("The planned fixture has no DMX address. Its address is left unchanged.");
  } else {
    const std::int32_t planned = fields::integer(point, "address", 0);
    // The last channel is address + footprint - 1 and may be at most 512. Address 505 with 8
    // channels ends at 512 (sum 513) and fits; 506 gives 514 and is refused.
    if (footprint > 0 && planned + footprint >= 514) {
      notes.push_back("The planned address does not leave room for the fixture's " + std::to_string(footprint) +
                      " channels in the universe. Its address is left unchanged.");
    } else {
      const std::optional<std::int32_t> current = currentNumber(device, "dmxAddress");
      // An unknown current address also leads to a change, with `current` null.
      if (!current || *current != planned)
        changes.push_back({{"field", "dmxAddress"}, {"current", current ? json(*current) : json(nullptr)},
                           {"planned", planned}});
    }
  }

  // Label.
  if (writeLabels) {
    const std::string fixtureId = fields::text(plan, "fixtureId");
    // Unlike in matching, the comparison is exact: "spot 1" on the device and "Spot 1" in the plan
    // give a change.
    const json& current = fields::current(device, "rdmDeviceLabel");
    if (fixtureId.empty()) {
      notes.push_back("The plan has no fixture ID for this fixture. Its label is left unchanged.");
    } else if (fixtureId.size() > kMaxDeviceLabel) {
      notes.push_back("The fixture ID is longer than a device label can hold. The label is left unchanged.");
    } else if (!(current.is_string() && current.get_ref<const std::string&>() == fixtureId)) {
      changes.push_back({{"field", "rdmDeviceLabel"}, {"current", current}, {"planned", fixtureId}});
    }
  }

  // Universe.
  if (!point.is_null()) {
    const std::int32_t plannedUniverse = fields::integer(point, "universe", 0);
    std::vector<std::string> plannedTexts;
    std::vector<std::string> deviceTexts;
    bool onPlannedUniverse = false;
    const json& keys = fields::member(device, "universeKeys");
    if (!keys.is_null()) {
      for (const auto& key : keys) {
        const std::int32_t n = fields::integer(key, "universeId", -1);
        const std::string protocol = fields::text(key, "protocol");
        const bool artnet = protocol == "ARTNET";
        // Art-Net universes count from 0 and sACN universes from 1, so 0 is valid only for
        // Art-Net.
        if (n < 0 || (!artnet && protocol != "SACN") || (!artnet && n == 0)) continue;
        // Art-Net 0 is MVR universe 1. The sum is made in 64 bits because the largest 32-bit id
        // plus 1 would overflow.
        const std::int64_t mvrUniverse = artnet ? static_cast<std::int64_t>(n) + 1 : n;
        if (mvrUniverse == plannedUniverse) onPlannedUniverse = true;
        const std::string prefix = artnet ? "Art-Net " : "sACN ";
        deviceTexts.push_back(prefix + std::to_string(n));
        // The planned universe is worded in the numbering of the device's own protocol: 5 reads
        // "Art-Net 4" or "sACN 5".
        const std::string plannedText =
            prefix + std::to_string(artnet ? static_cast<std::int64_t>(plannedUniverse) - 1 : plannedUniverse);
        // Two Art-Net ports give the same planned text, which should appear once, while
        // `deviceTexts` lists both ports.
        if (std::find(plannedTexts.begin(), plannedTexts.end(), plannedText) == plannedTexts.end())
          plannedTexts.push_back(plannedText);
      }
    }
    // One port on the planned universe is enough to stay silent, as is a plan without a universe
    // or a device without a usable port.
    if (plannedUniverse > 0 && !deviceTexts.empty() && !onPlannedUniverse)
      notes.push_back("The plan puts this fixture on " + joined(plannedTexts, " or ") + ", but the device is on " +
                      joined(deviceTexts, ", ") + ". Change the node port or move the fixture; universes are not changed here.");
  }
  return {{"changes", std::move(changes)}, {"notes", std::move(notes)}};
}

}  // namespace ks::mvr

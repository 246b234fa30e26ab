#pragma once
// GDTF fixture definitions: the definition record (name, manufacturer, DMX modes with their footprint per
// DMX break, RDM ids and personalities) read from a GDTF archive, and the placeholder GDTF archive of a
// fixture known only by its patch footprint.

#include "mvr/Archive.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks::mvr {

// A record's compact text beyond this is refused: every plan member carries a copy (twice).
inline constexpr std::size_t kMaxDefinitionText = 256 * 1024;

// The refusal of a definition whose texts are not UTF-8 (the import names the file in its warning instead).
inline constexpr const char* kDefinitionNotUtf8 = "The text of the fixture definition's description.xml is not UTF-8.";

// An archive entry that holds a GDTF file: its name ends in ".gdtf" in any letter case.
bool isGdtfName(std::string_view name);

// The definition record of a GDTF file uploaded on its own (folders allowed, standard budget).
nlohmann::json readDefinition(std::string_view bytes);
// The definition record of an opened GDTF archive (GDTF 1.2); std::invalid_argument with the user's message.
// Channels of a geometry that GeometryReferences below the mode's geometry point at are instanced per
// reference at its Break's DMXOffset, "Overwrite" channels at its last Break; a mode stays unresolved where
// that cannot be told. The references are folded once per top-level geometry, so the work stays linear in
// the file.
nlohmann::json definitionFrom(const ArchiveEntries& entries);
// One hexadecimal RDM id or personality ("0x02AB", "02ab", "2AB"): 0..0xFFFF, else nothing.
std::optional<std::uint16_t> rdmId(std::string_view text);
// The RDM model a placeholder names, so that a reader can match its fixtures to devices again; with the
// personality its "Generic" mode stands for, when known.
struct RdmIdentity {
  std::uint16_t manufacturerId = 0;
  std::uint16_t deviceModelId = 0;
  std::optional<std::uint8_t> personality;
};

// The placeholder GDTF archive of a generic footprint: one "Generic" mode with one slot per channel, and
// the fixture type's FTRDM when an identity is given. Breaks 0 and 1 of a plan are written once, as break 1.
std::string genericDefinition(const std::string& fixtureTypeId, const nlohmann::json& footprints,
                              const std::optional<RdmIdentity>& rdm = std::nullopt);
// Its description.xml text alone (the export counts its size before packing it).
std::string genericDescription(const std::string& fixtureTypeId, const nlohmann::json& footprints,
                               const std::optional<RdmIdentity>& rdm = std::nullopt);

}  // namespace ks::mvr

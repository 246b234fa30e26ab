#pragma once
// The MVR export: a set's fixture plan as an MVR file. From an imported scene, only what the user changed
// is rewritten and excluded fixtures are taken out (each alone: what one held stays where it stood, in its
// place); without one, a new scene with one "Unpositioned" layer. Attached definitions and generic
// placeholders are packed beside the scene. Nothing our own import would refuse is written.

#include "mvr/Archive.h"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace ks::mvr {

// The bytes of the MVR file. std::invalid_argument for a damaged source file and for an export past the
// import's limits ("The MVR file would be too large. Export a smaller selection."); the JSON library's
// errors for corrupt stored plans. A placeholder definition names the captured device's RDM model, else the
// plan definition's.
std::string exportArchive(const nlohmann::json& snapshot, std::string_view sourceMvr, const ArchiveEntries& assets,
                          const nlohmann::json& excluded);

// Whether one plan field differs from the imported one (true without an imported plan).
bool changed(const nlohmann::json& member, const nlohmann::json& plan, const char* key);

// Whether a planned fixture uses no DMX channel, and so needs no patch (it is written without Address): its captured device reported a DMX
// footprint of 0, or the mode of that name in its definition is resolved and has no channel.
bool usesNoChannel(const nlohmann::json& snapshot, const nlohmann::json& member, const nlohmann::json& plan);

// The text written into an Address element: the absolute address (universe - 1) * 512 + address, or
// "universe.address" where the absolute one would pass 2,147,483,647.
std::string addressText(std::int64_t universe, std::int64_t address);

}  // namespace ks::mvr

#pragma once
// The MVR import: an uploaded MVR 1.5 or 1.6 file as the snapshot of a new plan set (one member per
// Fixture element, with its GDTF definition, mode, patch, footprint and placement) and the warnings
// for the user. Pure apart from the random member ids.

#include <nlohmann/json.hpp>

#include <string_view>

namespace ks::mvr {

inline constexpr std::size_t kMaxImportSnapshotText = 64u << 20;  // compact text of the snapshot

struct Imported {
  nlohmann::json snapshot;
  nlohmann::json warnings;  // distinct texts in the order each first arose
};

// std::invalid_argument with the user's message when the file cannot be imported; nothing partial. A scene
// that is not UTF-8 is refused by name. A GDTF file that cannot be opened, holds non-UTF-8 text or is
// refused by the definition reader is a warning naming the file and the fixtures that use it; each reason
// a fixture stays unresolved (a mode not in its file, a file not in the archive) is one warning naming its
// fixtures, at most five by name and a count of the rest. Only the scene, the GDTF files and their
// descriptions are held (models and images checked, not kept), GDTF entries freed file by file; the
// overlap check keeps a 512-channel occupancy per universe.
Imported importArchive(std::string_view bytes);

// An MVR Address text: "universe.address" or an absolute address (1..2147483647); the pair
// (universe 1..4194304, address 1..512), else std::invalid_argument with the invalid-patch message.
std::pair<std::int32_t, std::int32_t> addressFromText(std::string_view text);

}  // namespace ks::mvr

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

// std::invalid_argument with the user's message when the file cannot be imported; nothing partial.
Imported importArchive(std::string_view bytes);

// An MVR Address text: "universe.address" or an absolute address (1..2147483647); the pair
// (universe 1..4194304, address 1..512), else std::invalid_argument with the invalid-patch message.
std::pair<std::int32_t, std::int32_t> addressFromText(std::string_view text);

}  // namespace ks::mvr

#pragma once
// Matching planned fixtures to live devices: a device the user assigned wins, then a unique patch match
// (same model, universe and start address), a unique label match, a unique match within a universe;
// the rest is reported with its candidates. Pure functions over the set's `members` and a live
// snapshot's `devices`.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ks::mvr {

// One planned fixture taking part in a match.
struct Planned {
  std::string memberId;
  std::optional<std::uint32_t> model;  // RDM manufacturer << 16 | device model, from the GDTF definition
  std::string stableId;                // of the member's assignment; empty without one
  std::string fixtureId;
  std::string label;
  std::int32_t universe = 0;  // of the patch point with the lowest break; 0 without one
  std::int32_t address = 0;
  nlohmann::json entry;       // the member's result entry: copies of placement and assignment
  // The outcome, written into `entry` once matching is done (kept out of the JSON while matching).
  std::string status;          // empty while undecided
  const char* basis = nullptr;
  std::string matchedId;
  std::vector<std::size_t> candidates;  // indexes into the live devices
};

// One identified live device.
struct Live {
  std::string stableId;
  std::uint32_t model = 0;
  std::string label;
  std::int32_t dmxAddress = 0;
  std::set<std::int32_t> universes;  // MVR numbering, never 0
  bool taken = false;
};

// {"summary", "members", "unplanned"}; raises only the JSON library's errors on malformed input. Live
// devices are indexed by model, so 10,000 members against 2,000 devices stays close to linear.
nlohmann::json matchLive(const nlohmann::json& members, const nlohmann::json& devices);
// True when the plan's GDTF identity and the device's RDM identity exist and are equal.
bool deviceFitsPlan(const nlohmann::json& plan, const nlohmann::json& device);
// Leading and trailing blanks and tabs removed, ASCII letters lower-cased (other bytes as they are).
std::string normalized(std::string_view text);

// The model identity of a plan (GDTF definitions only), or of a live device snapshot (RDM UID and model
// id); both ids must lie in 0..65535.
std::optional<std::uint32_t> planModel(const nlohmann::json& plan);
std::optional<Live> liveDevice(const std::string& stableId, const nlohmann::json& device);

}  // namespace ks::mvr

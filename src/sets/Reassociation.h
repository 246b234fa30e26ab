#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

// Reassociation of saved devices with replacement units: suggestions of (saved, live) pairs that are very
// likely the same fixture position, and the rewrite of a stored snapshot under confirmed pairs. Pure
// functions; any thread.
namespace ks::sets {

// "<modelId>|<modelDescription>" of the entry's modelFingerprint; empty when both are empty. The maker
// is left out (one device may carry an id's "Unknown (0x…)" text in one Set and its own name in a later
// one); sameModel decides it for each pair.
std::string modelKey(const nlohmann::json& deviceEntry);
// The compact DMX address of the configuration followed by "|<universe key text>" for each universe in
// byte order; empty without a "dmxAddress" key (null counts) or without universes.
std::string patchKey(const nlohmann::json& deviceEntry);
// Two fingerprints denote the same model unless a field is non-empty on both sides and differs; a maker
// text "Unknown (0x…)" counts as empty beside a maker's name, and two of them compare their ids.
bool sameModel(const nlohmann::json& a, const nlohmann::json& b);

// Pairs {"savedStableId", "liveStableId"} of saved devices missing live and live devices not saved that
// are each the only one of their side with that model key and patch, and of the same model.
nlohmann::json suggestReassociations(const nlohmann::json& savedDevices, const nlohmann::json& liveDevices);

// The snapshot with each confirmed saved device moved under its live partner's stable id (identity texts
// from the live display, every saved setting kept) and the topology and plan members following. Checks
// every pair before changing anything: NetworkSetNotFoundError for a saved device no longer in the
// set, NetworkSetConflictError for a live device that is gone, already in the set or chosen twice, or of
// another model. A pair that is not an object raises the JSON library's type error.
nlohmann::json reassociate(nlohmann::json snapshot, const nlohmann::json& pairs, const nlohmann::json& liveDevices);

} // namespace ks::sets

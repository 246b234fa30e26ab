#pragma once
// The set-exchange service: stored Sets in plan form. So far its static part, which defines the plan form
// and the content revision of every Set in the system and is called without a service object by the
// network-set service and the demo Set builder.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Pure functions; any thread, no lock.
class SetExchangeService {
public:
    // SHA-256 (64 lower-case hex digits) of the compact text of the stored Set's "snapshot" followed
    // directly by its "name": changes with either. A missing member, a name that is not text or text
    // that is not valid UTF-8 raises the JSON library's error.
    static std::string revision(const nlohmann::json& storedSet);
    // The same revision, hashing `snapshotText` (the stored text the Set's "snapshot" was parsed from)
    // when it is already the compact dump, which saves dumping a large snapshot again; any other text
    // (empty: none known) falls back to the dump. Raises what the one above raises.
    static std::string revision(const nlohmann::json& storedSet, std::string_view snapshotText);

    // The snapshot in plan form: when it has no "members", one member per device entry keyed by its
    // derived member id (fixtures get a plan patched from their DMX address and their one universe, in
    // MVR numbering); "version" 2, "origin" "capture" and a derived "sceneUuid" when absent. Every
    // derived id is a function of the Set id and the device key, so loads agree without storing them.
    // "devices" that is present but not an object raises the JSON library's type error.
    static nlohmann::json upgrade(nlohmann::json snapshot, const std::string& setId);

    // A UUID-shaped text derived from `text` (SHA-256, version nibble 4, variant nibble 8).
    static std::string uuidFor(std::string_view text);
};

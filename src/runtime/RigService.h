#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/RigApiError.h"

class IRigRepository;

// The saved rigs behind the rig routes: checks and normalises the bodies of create and update, refuses
// changes while the runtime runs and the delete of the open rig, and maps the repository's failures.
// Every refusal is a RigApiError; the routes check the session user before they call.
//
// Threads: any (the repository serialises itself); the service keeps no state of its own.
class RigService {
public:
    struct Input {
        std::string name;        // trimmed
        std::string scopeMode;   // "all" or "selected"
        std::vector<std::int32_t> selectedUniverses;  // ascending, no duplicates, 0..63999
    };

    RigService(IRigRepository& rigs, std::function<bool()> isRuntimeIdle,
               std::function<std::string()> currentActiveRigId);

    nlohmann::json list() const;
    // list() as its compact JSON text (the body of GET /api/rigs).
    std::string listText() const;
    nlohmann::json get(const std::string& id) const;
    nlohmann::json create(const nlohmann::json& body) const;
    nlohmann::json update(const std::string& id, const nlohmann::json& body) const;
    void remove(const std::string& id) const;

    // Runs before a rig's rows are deleted (the bootstrap writes the sensor rows still queued, so none
    // of the deleted rig is written after its delete). Set before the routes are served.
    void setBeforeRemove(std::function<void()> beforeRemove) { beforeRemove_ = std::move(beforeRemove); }

private:
    Input parse(const nlohmann::json& body) const;
    void validateScope(const Input& input) const;

    IRigRepository& rigs_;
    std::function<bool()> isRuntimeIdle_;
    std::function<std::string()> currentActiveRigId_;
    std::function<void()> beforeRemove_;
};

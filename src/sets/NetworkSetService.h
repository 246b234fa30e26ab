#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "db/SetState.h"
#include "sets/SnapshotBuild.h"

class INetworkSetRepository;
class INetworkController;
class IDeviceController;

// The one object through which the server works with network Sets: listing, reading, renaming, deleting,
// capturing from the live network of the open Rig, re-capturing and reassociating. A Set belongs to one
// Rig; the service only ever works on the Sets of the Rig that is open, which it asks its hooks about on
// every call.
//
// Refusals are the set errors of db/SetState.h (conflict, discovery pending, not found, runtime
// unavailable) and std::invalid_argument; errors of the JSON library on malformed stored or requested
// JSON pass through. Every refusal comes before the operation's one repository write.
//
// Threads: HTTP request threads (and the demo set seeder). Every public operation but discoveryState
// holds ks::sets::setStateMutex() from start to end (operations call one another: the mutex is
// recursive). The hooks are called with it held and must not call back into the service; stateMutex is
// taken only under it and guards the two in-memory stores.
class NetworkSetService {
public:
    using SnapshotBuild = ks::sets::SnapshotBuild;

    // A review of a comparison or an imported plan, kept under its token.
    struct ReviewedComparison {
        std::string setId;
        std::string rigId;
        std::string sessionKey;
        std::string revision;
        std::string liveFingerprint;
        std::chrono::microseconds createdAt{0};  // monotonic reading of the process time source
        nlohmann::json review;
    };

    NetworkSetService(INetworkSetRepository& repository, INetworkController& networkController,
                      IDeviceController* deviceController, std::function<bool()> isRigActive,
                      std::function<std::string()> activeRigId, std::function<std::string()> sessionKey);
    NetworkSetService(const NetworkSetService&) = delete;
    NetworkSetService& operator=(const NetworkSetService&) = delete;

    // The open Rig's id; NetworkSetConflictError "Open a Rig before working with Sets." when none.
    std::string requireRigId() const;
    // NetworkSetRuntimeUnavailableError unless a real Rig is active and the network is RUNNING.
    void requireActiveRig() const;

    nlohmann::json listSets() const;
    nlohmann::json getSet(const std::string& setId) const;
    nlohmann::json renameSet(const std::string& setId, const std::string& name,
                             const std::optional<std::string>& abbreviation);
    void deleteSet(const std::string& setId);

    // The snapshot of the live network over `requested` universe keys; reads the network controller only.
    SnapshotBuild buildSnapshot(const nlohmann::json& requested, bool includeOffline) const;
    nlohmann::json captureSet(const std::string& name, const nlohmann::json& requested, bool allowUnsettled,
                              bool includeOffline);
    nlohmann::json replaceSnapshot(const std::string& setId, const nlohmann::json& requested, bool allowUnsettled,
                                   bool includeOffline);
    // The whole live network of connected devices, not stored.
    nlohmann::json captureBaseline() const;
    // No lock, no Rig check.
    nlohmann::json discoveryState() const;
    std::string currentFingerprint(const nlohmann::json& snapshot) const;
    static std::string nowIso8601();

    // Gives each saved device of `pairs` the identity of its live partner, when `revision` is the Set's.
    nlohmann::json reassociateDevices(const std::string& setId, const std::string& revision,
                                      const nlohmann::json& pairs);

private:
    INetworkSetRepository& repository;
    INetworkController& networkController;
    IDeviceController* deviceController;
    std::function<bool()> isRigActive;
    std::function<std::string()> activeRigId;
    std::function<std::string()> sessionKey;
    mutable std::mutex stateMutex;
    // Filled by comparison, imported-plan review and recall.
    std::unordered_map<std::string, ReviewedComparison> comparisons;
    std::unordered_map<std::string, nlohmann::json> operations;
};

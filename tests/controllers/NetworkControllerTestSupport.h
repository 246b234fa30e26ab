#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/DevicePortResolver.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/RdmChainResolver.h"
#include "catalogue/UIDeviceRegistry.h"
#include "catalogue/UINetworkUpdater.h"
#include "controllers/NetworkController.h"
#include "db/ActivityLogRepository.h"
#include "db/ServerState.h"
#include "db/ServerStateRepository.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/RdmUid.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"
#include "rdm/RdmTypes.h"
#include "rest/UIDevice.h"
#include "rest/model/ActivityLogEntry.h"
#include "support/NullNetworkManagers.h"

// Fakes for the network controller: managers that record the reset calls and answer the RDM poller
// scripted, and an updater that applies scripted registry changes under the tick lock (as the real one
// reads the unified model under it).
namespace nctest {

using org::openapitools::server::model::NodeType;

class FakeManagers final : public NullNetworkManagers {
public:
    // Atomic, so a test thread can read the counts while controller threads raise them.
    std::atomic<int> pauses{0}, resumes{0}, pollerClears{0}, pollerBursts{0}, kaldorRefreshes{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> kaldorEnabled{false};
    // Holds the arguments of the latest startDiscoveryWindow call; nullopt means that none was
    // made.
    std::optional<std::pair<std::chrono::nanoseconds, bool>> window;

    // The callbacks registered through the setters below, kept public so that a test can fire them
    // itself. Each is empty until its setter has run, and calling an empty std::function throws.
    std::function<void(uint16_t, const std::string&)> bindingFailure;
    std::function<void(uint16_t)> bindingRestored;
    std::function<void(uint16_t, bool)> portConflict;

    // (uid text, parameter) -> the poller's answer; missing: not tracked.
    void setSettled(const std::string& uidText, rdm::RDMParameterID pid, std::optional<bool> settled) {
        // The text is parsed and formatted again so that the key has the same spelling as the one
        // hasRdmFieldSettled builds from an RdmUid. Storing the test's own spelling could leave an
        // entry that no lookup finds.
        RdmUid uid;
        if (!StringFunctions::strToRdmUid(uidText, uid))
            throw std::invalid_argument("bad UID in test: " + uidText);
        std::lock_guard lock(settledMutex_);
        settled_[{StringFunctions::rdmUidToStr(uid), static_cast<uint16_t>(pid)}] = settled;
    }

    // Gives nullopt both for a pair that was never scripted and for one scripted as nullopt, so
    // the two look alike to the caller. The third argument plays no part in the answer.
    std::optional<bool> hasRdmFieldSettled(const RdmUid& uid, rdm::RDMParameterID pid,
                                           std::optional<uint32_t>) override {
        std::lock_guard lock(settledMutex_);
        const auto it = settled_.find({StringFunctions::rdmUidToStr(uid), static_cast<uint16_t>(pid)});
        return it == settled_.end() ? std::nullopt : it->second;
    }
    // The flag goes up before the wait for the tick lock, so isPausedForReset already answers true
    // while a running pass is being waited out. The lock is held only until this method returns;
    // after that the flag alone marks the pause.
    void pauseForReset() override {
        ++pauses;
        paused = true;
        TickLock wait = lockTickExecution();  // waits for a running pass, as the controller does
    }
    void resumeAfterReset() override {
        ++resumes;
        paused = false;
    }
    bool isPausedForReset() override { return paused; }
    void clearPollers() override { ++pollerClears; }
    void resumePollersAfterReset() override { ++pollerBursts; }
    void startDiscoveryWindow(std::chrono::nanoseconds length, bool promote) override { window = {length, promote}; }
    bool isKaldorEnabled() override { return kaldorEnabled; }
    void refreshKaldorDevices(const std::string&) override { ++kaldorRefreshes; }
    void setBindingFailureCallback(std::function<void(uint16_t, const std::string&)> callback) override {
        bindingFailure = std::move(callback);
    }
    void setBindingRestoredCallback(std::function<void(uint16_t)> callback) override {
        bindingRestored = std::move(callback);
    }
    void setPortConflictCallback(std::function<void(uint16_t, bool)> callback) override {
        portConflict = std::move(callback);
    }

private:
    std::mutex settledMutex_;
    std::map<std::pair<std::string, uint16_t>, std::optional<bool>> settled_;
};

// Applies the queued steps, one per pass, under the tick lock.
class FakeUpdater final : public IUINetworkUpdater {
public:
    using Step = std::function<void(IDeviceRegistry&)>;

    // Keeps references only: both objects must outlive the updater.
    FakeUpdater(INetworkManagers& managers, IDeviceRegistry& registry) : managers_(managers), registry_(registry) {}

    void queue(Step step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // Runs on every pass after the queued step (for load tests).
    void setEveryPass(Step step) {
        std::lock_guard lock(mutex_);
        everyPass_ = std::move(step);
    }

    // The id is recorded whatever refreshAnswer says, so refused refreshes show up in the list
    // too.
    bool refreshDevice(const std::string& deviceId) override {
        std::lock_guard lock(mutex_);
        refreshed.push_back(deviceId);
        return refreshAnswer;
    }
    std::vector<std::string> refreshed;
    bool refreshAnswer = true;

    // One pass takes at most one queued step. With two steps queued, the first pass runs step one,
    // the second runs step two and the third runs only the every-pass step. A step that throws is
    // already off the queue and leaves passes unchanged.
    void processUnifiedDevices() override {
        // Counted before the tick lock is requested, while passes is counted after its release. An
        // entered count above passes therefore shows a pass that is waiting or still running.
        ++entered;
        lastRefreshStart_ = now();
        Step step, every;
        {
            // mutex_ is held only to fetch the steps, not to run them, so a step may call queue or
            // setEveryPass without deadlocking.
            std::lock_guard lock(mutex_);
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.erase(steps_.begin());
            }
            // Copied rather than moved, because the next pass needs it again.
            every = everyPass_;
        }
        {
            TickLock tick = managers_.lockTickExecution();
            if (step)
                step(registry_);
            if (every)
                every(registry_);
        }
        ++passes;
        lastUpdate_ = now();
    }
    WallTime getLastRefreshStartTime() const override { return lastRefreshStart_; }
    WallTime getLastUpdateTimestamp() const override { return lastUpdate_; }
    void setArtNetIpQuerySender(IArtNetPacketSender*) override {}

    std::atomic<int> entered{0};
    std::atomic<int> passes{0};

private:
    // Reads the current time interface instead of the system clock directly, so the timestamps
    // follow whichever interface is installed.
    static WallTime now() {
        return WallTime(NXSystemTimeInterface::current().getCurrentTime());
    }
    INetworkManagers& managers_;
    IDeviceRegistry& registry_;
    std::mutex mutex_;
    std::vector<Step> steps_;
    Step everyPass_;
    WallTime lastRefreshStart_{};
    WallTime lastUpdate_{};
};

// Leaves ports as they are: the controller comes back as the same pointer, and only the calls are
// counted. One counter is mutable because its method is const.
class FakePortResolver final : public IDevicePortResolver {
public:
    std::shared_ptr<const UIDevice> updateControllerPorts(std::shared_ptr<const UIDevice> controller) const override {
        ++controllerUpdates;
        return controller;
    }
    void updateDevicesPorts() override { ++deviceUpdates; }
    mutable std::atomic<int> controllerUpdates{0};
    std::atomic<int> deviceUpdates{0};
};

class FakeChainResolver final : public IRdmChainResolver {
public:
    RdmChainBuildResult buildChain(const std::vector<RdmUid>&, const IPv4&, uint16_t, int) override { return {}; }
    // The request id is noted before the outcome is chosen, so a refused reorder can be checked as
    // well.
    bool reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                        const std::string& requestId) override {
        lastRequestId = requestId;
        if (!reorderChanges)
            return false;
        // Makes the map differ after each accepted reorder: requests "r1" and "r2" leave both ids,
        // in that order, under this one key.
        map_["10.0.0.1:0"].push_back(requestId);
        return true;
    }
    void restoreFromState(const UniverseMap& universeMap) override { map_ = universeMap; }
    UniverseMap getUniverseMap() const override { return map_; }
    // Throws before touching the map, so a failed clear leaves the old chains in place.
    void clear() override {
        if (throwOnClear)
            throw std::runtime_error("chain map broke");
        map_.clear();
    }

    std::atomic<bool> reorderChanges{false};
    std::atomic<bool> throwOnClear{false};
    std::string lastRequestId;

private:
    UniverseMap map_;
};

// Accepts each entry and drops it, so reads are always empty.
class FakeActivityLogRepository final : public IActivityLogRepository {
public:
    bool insert(const std::string&, const ActivityLogEntry&) override { return true; }
    std::vector<ActivityLogEntry> getEntriesForDevice(const std::string&, const std::string&) const override {
        return {};
    }
};

class FakeActivityLogger final : public IDeviceActivityLogger {
public:
    void log(DeviceActivityEvent) override { ++events; }
    std::atomic<int> events{0};
};

class FakeServerStateRepository final : public IServerStateRepository {
public:
    // What one save call received, with the devices reduced to their number.
    struct Save {
        std::string rigId;
        std::string reason;
        std::size_t devices = 0;
        IRdmChainResolver::UniverseMap universeMap;
    };

    // Reports success with no state, which is a rig with nothing stored rather than a failed load.
    bool loadServerState(const std::string&, std::optional<ServerState>& out) override {
        out.reset();
        return true;
    }
    // Refuses an empty rig id, as the store does.
    bool saveServerState(const std::string& rigId, const ServerState& state, const std::string& reason) override {
        if (rigId.empty())
            return false;
        // Called before mutex_ is taken, so the hook may block or call saves() without
        // deadlocking. The save in progress is not yet in that list.
        if (onSave)
            onSave();
        std::lock_guard lock(mutex_);
        saves_.push_back({rigId, reason, state.devices.size(), state.universeMap});
        return true;
    }
    // Runs on the saving thread at the start of every save with a rig (set before it is used).
    std::function<void()> onSave;
    // Returns a copy, so the caller can walk it while another thread saves.
    std::vector<Save> saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Save> saves_;
};

// The fakes of one controller; the controller owns them, the pointers stay valid while it lives.
struct Parts {
    UIDeviceRegistry* registry = nullptr;
    FakeUpdater* updater = nullptr;
    FakePortResolver* ports = nullptr;
    FakeChainResolver* chains = nullptr;
    FakeServerStateRepository* states = nullptr;
    FakeActivityLogger* activity = nullptr;
    // Shared ownership, unlike the raw pointers above: it stays usable after the controller is
    // gone.
    std::shared_ptr<StableIdIndex> index;
};

// Each raw pointer is taken before its unique_ptr is moved away, since get() on a moved-from
// pointer gives null.
inline NetworkControllerDependencies makeDependencies(INetworkManagers& managers, Parts& parts) {
    NetworkControllerDependencies deps;
    auto registry = std::make_unique<UIDeviceRegistry>();
    parts.registry = registry.get();
    // Moving the unique_ptr later does not move the registry itself, so this reference stays good.
    auto updater = std::make_unique<FakeUpdater>(managers, *registry);
    parts.updater = updater.get();
    auto ports = std::make_unique<FakePortResolver>();
    parts.ports = ports.get();
    auto chains = std::make_unique<FakeChainResolver>();
    parts.chains = chains.get();
    auto states = std::make_unique<FakeServerStateRepository>();
    parts.states = states.get();
    auto activity = std::make_unique<FakeActivityLogger>();
    parts.activity = activity.get();
    parts.index = std::make_shared<StableIdIndex>();
    deps.registry = std::move(registry);
    deps.activityLogRepository = std::make_unique<FakeActivityLogRepository>();
    deps.activityLogger = std::move(activity);
    deps.uiUpdater = std::move(updater);
    deps.portResolver = std::move(ports);
    deps.chainResolver = std::move(chains);
    deps.serverStateRepository = std::move(states);
    deps.stableIdIndex = parts.index;
    return deps;
}

// Builds a connected device, a fixture unless told otherwise. It is filled in completely before it
// is returned as a pointer to const.
inline std::shared_ptr<const UIDevice> makeDevice(const std::string& id, const std::string& rdmUid = "",
                                                  const std::string& stableId = "",
                                                  NodeType::eNodeType type = NodeType::eNodeType::FIXTURE) {
    auto device = std::make_shared<UIDevice>(id);
    device->setRdmUid(rdmUid);
    device->stableId = stableId;
    NodeType nodeType;
    nodeType.setValue(type);
    device->setNodeType(nodeType);
    device->setConnectionStatus("connected");
    return device;
}

// Points the session's active rig id at `rigId` for the life of the object.
class RigScope {
public:
    // The old id is saved in the initialiser list, before the body overwrites it. Nested scopes
    // unwind in reverse: "b" inside "a" gives back "a", then the id from before both.
    explicit RigScope(std::string rigId) : previous_(SessionContext::currentSession().rigId()) {
        SessionContext::currentSession().setRigId(std::move(rigId));
    }
    ~RigScope() { SessionContext::currentSession().setRigId(previous_); }

private:
    std::string previous_;
};

}  // namespace nctest

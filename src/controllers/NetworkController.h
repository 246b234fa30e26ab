#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "controllers/INetworkController.h"
#include "rest/model/HostNetworkInterface.h"

class INetworkManagers;
class IDeviceRegistry;
class UIDeviceRegistry;
class IActivityLogRepository;
class IDeviceActivityLogger;
class IUINetworkUpdater;
class IDevicePortResolver;
class IRdmChainResolver;
class IServerStateRepository;
class IDeviceRepository;
class DeviceRepository;
class DeviceRecordSaver;
class IProtocolErrorRegistry;
class IPortConflictRegistry;
class ProtocolErrorRegistry;
class PortConflictRegistry;
class NXX86NetworkLink;
class Rideduvez;
struct ServerState;

// Lower-cased canonical stable id of a device -> the device id it is shown under. Owned by the network
// controller, shared with its UI network updater; read and written only under the controller's
// networkMutex.
using StableIdIndex = std::unordered_map<std::string, std::string>;

// Maps a device's canonical stable id to the device id it should be shown under; may be empty.
using DeviceIdResolver = std::function<std::optional<std::string>(const std::string&)>;

// The parts a network controller is built from; every member is moved into the controller, which owns
// them. createProduction builds the production set over the store; tests hand in their own.
struct NetworkControllerDependencies {
    NetworkControllerDependencies();
    ~NetworkControllerDependencies();
    NetworkControllerDependencies(NetworkControllerDependencies&&) noexcept;
    NetworkControllerDependencies& operator=(NetworkControllerDependencies&&) noexcept;

    std::unique_ptr<IDeviceRegistry> registry;
    std::unique_ptr<IActivityLogRepository> activityLogRepository;
    std::unique_ptr<IDeviceActivityLogger> activityLogger;
    std::unique_ptr<IUINetworkUpdater> uiUpdater;
    std::unique_ptr<IDevicePortResolver> portResolver;
    std::unique_ptr<IRdmChainResolver> chainResolver;
    std::unique_ptr<IServerStateRepository> serverStateRepository;
    std::shared_ptr<StableIdIndex> stableIdIndex;
};

// The published device lists: the registry's own immutable devices, shared, never copied. Readers keep
// their snapshot as long as they like; a newer one replaces the pointer, not the lists.
struct DeviceListSnapshot {
    std::vector<std::shared_ptr<const UIDevice>> connected;
    std::vector<std::shared_ptr<const UIDevice>> disconnected;
};

// The server's view of the discovered network as clients see it (one per running rig): the device
// registry and the helpers that fill it from the unified device model, the device lists and lookups, the
// periodic refresh, rediscovery, RDM chain order, the discovery progress and the server state of the
// open rig.
//
// Threads and locks (outermost first): networkMutex_ (refresh, rediscovery, reorder, the device lists
// and the building of a saved state; not recursive) → the managers' tick lock (rediscovery; the updater
// and the port resolver take it themselves) → publishMutex_ → the registry's own lock. A saved state is
// built under networkMutex_ and written after it is released: no save holds it while it waits for the
// store lock. statusMutex_ and snapshotMutex_ are leaves, held for one read, write or pointer
// swap.
//
// The operations the device controller calls from the tick thread, possibly inside the controller tick
// with the tick lock held (getDevicePtr, getDeviceByStableId, removeDevice, invalidateCachedDeviceData,
// printStatus), never wait for networkMutex_: a refresh pass holds it while its updater waits for the
// tick lock, so waiting there would deadlock. They use the registry's own lock and the stable-id index
// as published by the last pass. Snapshot readers (getDeviceListSnapshot, getDiscoveryProgress) take no
// lock but snapshotMutex_. The binding and port-conflict callbacks installed by createProduction hold
// weak references and touch only the two issue registries.
//
// Time: the NEW_DEVICES save throttle, the topology-change age and the stage timings read the monotonic
// clock of the process time source (NXSystemTimeInterface).
class NetworkController final : public INetworkController {
public:
    static constexpr const char* kControllerId = "controller";
    // New-device saves are at most this often.
    static constexpr std::chrono::seconds kNewDevicesSaveInterval{5};
    // The network counts as settled this long after the last topology change (and nothing identifying).
    static constexpr std::chrono::seconds kSettleTime{10};
    // A refresh stage at least this slow is logged.
    static constexpr std::chrono::milliseconds kSlowStage{250};

    // Builds the production controller over the process store: restores the active rig's persisted
    // devices (disconnected) and stable ids, creates the repositories, the activity logger, the
    // resolvers and the updater, and installs the binding and port-conflict callbacks in `managers`.
    static std::shared_ptr<NetworkController> createProduction(INetworkManagers& managers,
                                                               const std::optional<ServerState>& savedState,
                                                               DeviceIdResolver resolveDeviceId);
    // The same over a given store instead of the process store (tools and tests).
    static std::shared_ptr<NetworkController> createProduction(Rideduvez& store, INetworkManagers& managers,
                                                               const std::optional<ServerState>& savedState,
                                                               DeviceIdResolver resolveDeviceId);
    // Installs the binding-failure, binding-restored and port-conflict callbacks in `managers`: "bind:<port>"
    // protocol errors and port conflicts. They hold a weak reference and do nothing once the controller is
    // gone; they run on the controller core's threads and touch only the two issue registries.
    static void connectManagerCallbacks(const std::shared_ptr<NetworkController>& controller,
                                        INetworkManagers& managers);
    // The rig's persisted devices into the registry (disconnected) and their stable ids, then the stable
    // ids of the rig's deleted devices, into the index. A live id wins over a deleted one; the first
    // wins among equals; "controller" is never restored. A failed load leaves that part out.
    static void restorePersistedDevices(DeviceRepository& repository, const std::string& rigId,
                                        UIDeviceRegistry& registry, StableIdIndex& stableIdIndex);
    // The same into this controller after a rediscovery emptied its registry (a venue that is set up
    // anew shows its stored devices as a start does), then the lists are published. Call it before any
    // device can be found again: a restored entry replaces the registry's known copy of its id.
    void restorePersistedDevices(Rideduvez& store, const std::string& rigId);

    // Throws std::invalid_argument "NetworkController requires fully injected dependencies" when any
    // dependency is missing. `managers` must outlive the controller.
    NetworkController(INetworkManagers& managers, const std::optional<ServerState>& savedState,
                      NetworkControllerDependencies dependencies);
    ~NetworkController() override;
    NetworkController(const NetworkController&) = delete;
    NetworkController& operator=(const NetworkController&) = delete;

    // INetworkController
    ServerStatusType getServerStatus() const override;
    std::vector<UIDevice> getConnectedDevices() const override;
    std::vector<UIDevice> getDisconnectedDevices() const override;
    std::vector<std::shared_ptr<const UIDevice>> getConnectedDevicePtrs() const override;
    std::vector<std::shared_ptr<const UIDevice>> getDisconnectedDevicePtrs() const override;
    std::shared_ptr<const UIDevice> getDevicePtr(const std::string& deviceId) override;
    std::shared_ptr<const UIDevice> getDeviceByStableId(const std::string& stableId) override;
    void removeDevice(const std::string& deviceId) override;
    void invalidateCachedDeviceData(const std::string& deviceId, DeviceCacheInvalidation invalidation) override;
    std::vector<org::openapitools::server::model::HostNetworkInterface> getNetworkInterfaces() const override;
    void refreshNetwork() override;
    void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                        const std::string& requestId) override;
    void rediscoverNetwork() override;
    bool rediscoverNetworkAfter(const std::function<bool()>& storeChange) override;
    IDeviceActivityLogger* getActivityLogger() override;
    DiscoveryProgress getDiscoveryProgress() const override;

    // Saves the active devices, the RDM chain order and the last update time for the session's active rig
    // with the reason's name. Logs "Failed to save server state" when the repository refuses (no open rig,
    // a write error); never throws for that.
    void saveServerState(SaveReason reason);
    void setServerStatus(ServerStatusType status);
    // The last published lists; never null.
    std::shared_ptr<const DeviceListSnapshot> getDeviceListSnapshot() const;
    // Opens the discovery coordinator's all-active window (passive protocols stay passive), bursts the
    // RDM pollers and asks the gateways for their data.
    void startDiscoveryWindow(std::chrono::nanoseconds duration);
    void initializeNetworkInterfaces();
    // One debug line "NetworkController status" with "deviceCount".
    void printStatus() const;
    // After a confirmed write: the connected device of that id is brought in line with the model at once
    // and the lists republished, without waiting for the next pass. Safe from the tick thread and with
    // the tick lock held (never waits for networkMutex_).
    void refreshConfirmedDevice(const std::string& deviceId);

    // Writes changed devices of the open rig `rigId` to `repository` a few seconds after each change, on a
    // thread of its own (DeviceRecordSaver), until the controller is destroyed; the devices listed now
    // count as written. Once only; createProduction calls it when a rig is open.
    void startSavingDeviceChanges(std::unique_ptr<IDeviceRepository> repository, const std::string& rigId);

    // Test seam, off by default: runs on the saving thread after a server state was built and the network
    // mutex released, before it is written (where a reset may come in between).
    void setBeforeServerStateWriteForTest(std::function<void()> hook) { beforeStateWriteForTest_ = std::move(hook); }

    // For the runtime factory; the controller keeps ownership.
    IDeviceRegistry& registry();
    IUINetworkUpdater& uiUpdater();
    IProtocolErrorRegistry& protocolErrors();
    IPortConflictRegistry& portConflicts();

private:
    // Under networkMutex_.
    void initializeController();
    void stampController();
    ServerState buildServerState() const;
    void runRediscovery();
    // Publishes the device lists and a copy of the stable-id index (the caller holds networkMutex_ for
    // the index; removeDevice, which runs without it, republishes only the lists).
    void publishDeviceListSnapshot();
    void publishStableIdIndex();
    // A save's turn, taken under networkMutex_ when its state is built.
    std::uint64_t takeSaveTurn() { return ++saveTurnsTaken_; }
    // Without networkMutex_. A state built before one already written is dropped: saves written after the
    // mutex is released never put an older state over a newer one.
    void writeServerState(const ServerState& state, SaveReason reason, std::uint64_t turn);
    static std::chrono::microseconds monotonicNow();

    NetworkControllerDependencies deps_;
    std::unique_ptr<ProtocolErrorRegistry> protocolErrors_;
    std::unique_ptr<PortConflictRegistry> portConflicts_;
    INetworkManagers& managers_;
    const std::string controllerId_ = kControllerId;

    // Guards `serverStatus_`; a leaf lock.
    mutable std::mutex statusMutex_;
    ServerStatusType serverStatus_ = ServerStatusType::STARTING;

    // The server's own device as last published (under networkMutex_).
    std::shared_ptr<const UIDevice> controllerDevice_;
    std::vector<org::openapitools::server::model::HostNetworkInterface> interfaces_;

    // The network-operation mutex: held by refresh, rediscovery, reorder, the device lists and a saved
    // state's build; outermost of the engine (before the tick lock, `publishMutex_`, the registry and the store).
    // The device controller's calls from inside the tick never wait for it.
    mutable std::mutex networkMutex_;

    // Serialises building and swapping a device-list snapshot, so a newer list is never replaced by an
    // older one. Taken after networkMutex_ (when held) and before the registry's lock; never with the
    // tick lock wanted.
    std::mutex publishMutex_;
    // Guards the two snapshot pointers (copied under it); a leaf lock.
    mutable std::mutex snapshotMutex_;
    std::shared_ptr<const DeviceListSnapshot> snapshot_;
    // The stable-id index as of the last pass, for lookups that must not wait for networkMutex_.
    std::shared_ptr<const StableIdIndex> stableIdSnapshot_;

    // Monotonic microseconds of the process time source (under networkMutex_); nullopt: never.
    std::optional<std::chrono::microseconds> lastNewDevicesSave_;
    std::uint64_t saveTurnsTaken_ = 0;  // under networkMutex_
    // Held while a save is written (a leaf apart from the store lock it waits for).
    std::mutex saveWriteMutex_;
    std::uint64_t lastSaveTurnWritten_ = 0;  // under saveWriteMutex_
    // Resets and clears whose store change has begun and whose rediscovery has not yet emptied the
    // registry (under saveWriteMutex_): no save is written meanwhile, since its state may hold the devices
    // the change removed and would store them again (a save sets a row's deleted flag back to 0).
    int storeResetsInProgress_ = 0;
    // The turn a rediscovery took as it ended, emptied or failed (under networkMutex_ when taken): a state
    // built before it holds the devices of before the rediscovery and is never written.
    std::atomic<std::uint64_t> rediscoveryTurn_{0};
    std::function<void()> beforeStateWriteForTest_;
    std::atomic<std::int64_t> lastTopologyChangeMicros_{0};
    std::size_t lastDeviceCount_ = 0;
    // The sorted ids of the connected and disconnected devices after the last pass (under networkMutex_);
    // nullopt before the first.
    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> lastListedIds_;

    // Last: stopped (and flushed) first, while everything it reads still stands.
    std::unique_ptr<DeviceRecordSaver> deviceSaver_;
};

// The host network interfaces the process-wide link manager lists, in its order; empty (error logged
// "NXNetworkLinkManagerInterface not initialized") when none is registered.
std::vector<org::openapitools::server::model::HostNetworkInterface> discoverNetworkInterfaces();
org::openapitools::server::model::HostNetworkInterface convertToApiModel(const NXX86NetworkLink& link, bool enabled);

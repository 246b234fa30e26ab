#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/INetworkLiveProvider.h"
#include "api/NetworkApiNXBase.h"
#include "catalogue/PortConflictRegistry.h"
#include "catalogue/ProtocolErrorRegistry.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/ProtocolColor.h"

class ExternalControllerMonitor;
class IDatabaseResetRepository;
class IDeviceRepository;
class IGroupRepository;
class INetworkController;
class INetworkManagers;
class INotificationPublisher;
class ISettingsRepository;
class RigUniverseScope;
class UIDevice;

namespace org::openapitools::server::model {
class DeviceSummary;
}

namespace ks::signet_credentials {
class ISignetCredentialStore;
}

// The network service: the live network snapshot and its cache, faster discovery, stop, rig reset,
// device order, the gateway enumeration dictionaries and the device groups of the open rig.
//
// One instance per process, made by the bootstrap and kept until the process ends. It holds the runtime
// host's facades, so every operation reaches the rig runtime that runs at that moment. The pointer members
// are set right after construction (bootstrap, HTTP server); a null pointer means that the thing is not
// available.
//
// Threads: the REST/WebSocket operations run on the event loop, except those the adapters run on the
// worker pool: networkResetPost and a rediscovery with clearDevices (they delete or mark many rows and can
// take seconds on a large rig), the device order (it waits for the network-operation mutex, then saves the
// rig's state) and the group operations (store);
// the refresh scheduler, the live publishers and the DMX viewer read the snapshot from their threads; the
// periodic probes call the two setters; the managers call the window-finished callback on the tick thread.
// Each mutex's rule sits beside it below.
//
// Defined over NetworkApiNX.cpp (construction, the monitors), NetworkApiNXSnapshot.cpp (the builder, the
// kept summaries and their pool, the structure check), NetworkApiNXCache.cpp (the cache, its texts, the
// notices and the port conflict), NetworkApiNXMonitoring.cpp (the alert monitoring document),
// NetworkApiNXDiscovery.cpp (discovery, stop, clear, reset, order, enums, universe scope) and
// NetworkApiNXGroups.cpp; NetworkApiNXInternal.h holds what they share.
class NetworkApiNX : public ks::core::NetworkApiNXBase, public INetworkLiveProvider {
public:
    using LiveDataResponse = org::openapitools::server::model::LiveDataResponse;
    using MessageStatusResponse = org::openapitools::server::model::MessageStatusResponse;
    using DeviceSummaryRecord = org::openapitools::server::model::DeviceSummary;

    // Every discovery window opened here lasts this long.
    static constexpr std::chrono::nanoseconds kDiscoveryWindow{40'000'000'000};
    // Maximum age of the observed DMX universes and external controllers in a snapshot.
    static constexpr std::int64_t kObservationMaxAgeSeconds = 20;
    // The groups of one rig: at most this many (a creation beyond is refused, NetworkLimitError), naming
    // at most kMaxGroupMembersPerRig members together (a device in two groups counts twice), each member
    // text at most kMaxGroupMemberBytes long. They leave when deleted or with the rig's reset.
    static constexpr std::size_t kMaxGroupsPerRig = 1000;
    static constexpr std::size_t kMaxGroupMembersPerRig = 50000;
    static constexpr std::size_t kMaxGroupMemberBytes = 255;

    NetworkApiNX(INetworkController& controller, INetworkManagers& managers, ISettingsRepository& settings,
                 IGroupRepository& groups);
    // Installs an empty window-finished callback: a runtime that outlives the service never calls into it.
    ~NetworkApiNX() override;
    NetworkApiNX(const NetworkApiNX&) = delete;
    NetworkApiNX& operator=(const NetworkApiNX&) = delete;

    // --- NetworkApiNXBase ---------------------------------------------------------------------------
    MessageStatusResponse networkGroupsGroupIdDelete(std::string groupId) override;
    MessageStatusResponse networkGroupsGroupIdPost(
        std::string groupId, const org::openapitools::server::model::UpdateDeviceGroup& body) override;
    // Each member a device of the rig, by id or stable identity; an unknown one is refused by name.
    org::openapitools::server::model::DeviceGroup networkGroupsPost(
        const org::openapitools::server::model::CreateDeviceGroup& body) override;
    LiveDataResponse networkLiveGet() override;
    std::map<std::string, nlohmann::json> networkKaldorEnumsGet() override;
    // Clearing devices marks every stored device of the rig deleted and rediscovers: off the event loop.
    MessageStatusResponse networkRediscoverPost(
        const org::openapitools::server::model::FasterDiscoveryRequest& body) override;
    MessageStatusResponse networkReorderDevices(const org::openapitools::server::model::EditDeviceOrder& body) override;
    MessageStatusResponse networkStopDiscoveryPost() override;

    // The WebSocket form, under the caller's request id.
    MessageStatusResponse networkReorderDevices(const org::openapitools::server::model::EditDeviceOrder& body,
                                                const std::string& requestId);
    // Deletes every stored row of the open rig (history included) and rediscovers: seconds on a large rig,
    // so the WebSocket handler runs it on the worker pool.
    MessageStatusResponse networkResetPost();
    // Forgets the stored devices of the open rig and rediscovers; throws as networkRediscoverPost.
    void clearDetectedDevices();

    // --- live snapshot ------------------------------------------------------------------------------
    // The server's own controller node is listed only while the client's "hideController" is false (the
    // structure check sees it either way).
    LiveDataResponse getNetworkLiveData() override;
    std::shared_ptr<const LiveDataResponse> getNetworkLiveRecord() override;
    // The cached snapshot's text, written once per snapshot (by its first reader; a reader that comes
    // while it is written waits for it) and shared. Megabytes at thousands of devices: never on the I/O thread.
    std::shared_ptr<const std::string> getNetworkLiveText() override;
    // The cached snapshot's text while the snapshot is current and its text is written already; nothing
    // else. It never writes a text, builds a snapshot nor waits for a writer: the I/O thread's read.
    std::shared_ptr<const std::string> cachedNetworkLiveText();
    // The push texts of the current snapshot (splitLiveGroups), made at most once per snapshot and shared.
    LivePushTexts getNetworkLivePushTexts() override;
    // Builds a new snapshot and stores it unless an invalidation came in while it was built.
    LiveDataResponse refreshNetworkLiveData();
    LiveDataResponse refreshNetworkLiveData(const ObservedDmxUniverseMonitor::Snapshot& observed);
    // The same refresh, its record shared instead of copied.
    std::shared_ptr<const LiveDataResponse> refreshNetworkLiveRecord();
    // The same refresh and what the alert monitor reads of its record (liveMonitoringDocument): while that
    // is the same as the one of the previous such refresh, the very document handed out then.
    struct LiveRefresh {
        std::shared_ptr<const LiveDataResponse> record;
        std::shared_ptr<const nlohmann::json> monitoring;
    };
    LiveRefresh refreshNetworkMonitoring();
    // Drops the cached snapshot (the bootstrap's live-data reset hook, the setters, clear and reset).
    void invalidateLiveDataCache();

    void setNetworkAccessNotices(std::vector<ProtocolErrorEntry> notices);
    void setHttpPortConflict(std::optional<PortConflictEntry> conflict);

    // --- universe scope of the open rig ---------------------------------------------------------------
    // Inside the open rig's universe scope (every universe of an all-universe rig, else the selected ones;
    // none while no rig is open or no scope is set).
    bool isUniverseWritable(std::uint16_t logicalUniverse) const;
    // The answers of isUniverseWritable, taken from the scope as it is now.
    std::function<bool(std::uint16_t)> buildUniverseAuthorizer() const;

    // --- members set after construction --------------------------------------------------------------
    std::atomic<INotificationPublisher*> notificationPublisher{nullptr};
    IProtocolErrorRegistry* protocolErrorRegistry = nullptr;
    IPortConflictRegistry* portConflictRegistry = nullptr;
    IDatabaseResetRepository* databaseResetRepository = nullptr;
    IDeviceRepository* deviceRepository = nullptr;
    ks::signet_credentials::ISignetCredentialStore* signetCredentialStore = nullptr;
    const RigUniverseScope* universeScope = nullptr;
    // The group limits (tests set small ones).
    std::size_t maxGroups = kMaxGroupsPerRig;
    std::size_t maxGroupMembers = kMaxGroupMembersPerRig;
    // Test seams, empty in production: called on the thread about to write a snapshot's text, and on a
    // reader that finds that text being written, before it waits for it.
    std::function<void()> onLiveTextWrite;
    std::function<void()> onLiveTextWait;
    // Test seams: the process-wide monitors when null.
    ObservedDmxUniverseMonitor* observedDmxMonitor = nullptr;
    ExternalControllerMonitor* externalControllerMonitor = nullptr;

    // How many device records the last build of the live record wrote whole (built or copied from
    // their summary), not patched in their times or their protocols' last-seen times.
    std::size_t lastBuildWholeSummaryWrites() const { return lastWholeSummaryWrites_.load(std::memory_order_relaxed); }

    // The presentation list built at construction.
    const std::vector<org::openapitools::server::model::ProtocolColor>& protocols() const { return protocols_; }

private:
    struct KeptSummaries;
    // What a build's device lists give the monitoring document: the versions of the monitored members of
    // both lists' summaries (KeptSummaries) and how many of the record's devices are summaries (the
    // sightings follow them). No lists: a server that is not running.
    struct MonitoredVersions {
        bool lists = false;
        std::uint64_t connected = 0;
        std::uint64_t disconnected = 0;
        std::size_t summarized = 0;
        bool operator==(const MonitoredVersions&) const = default;
    };
    // The latest monitoring document handed out, with the versions of the build it was made from and the
    // document without the summaries' records (compared to tell whether the rest changed).
    struct KeptMonitoring {
        MonitoredVersions versions;
        std::shared_ptr<const nlohmann::json> rest;
        std::shared_ptr<const nlohmann::json> document;
    };

    // The summary lists of released snapshots, kept for the next build to assign over (SummaryFill).
    struct SummaryPool;
    // Writes a summary list over the records a list kept from a released snapshot holds, in order.
    class SummaryFill;
    // Beside each record of a snapshot's summary lists, which kept summary it was written from (SummaryFill).
    struct SummaryTags;

    // Fills a new (default) record; `versions`, when given, receives those of its device lists, and
    // `tags` the tags of its summary lists.
    void buildNetworkLiveData(LiveDataResponse& response, MonitoredVersions* versions = nullptr,
                              SummaryTags* tags = nullptr);
    // The cached snapshot when it is still current, else a new one (stored unless invalidated meanwhile).
    std::shared_ptr<const LiveDataResponse> currentLiveData();
    // The cached snapshot while its status and observed-DMX key are current, else null.
    std::shared_ptr<const LiveDataResponse> cachedLiveRecord();
    // The kept text of `record` when it is the cached snapshot (written once), else a text of its own.
    std::shared_ptr<const std::string> textOf(const std::shared_ptr<const LiveDataResponse>& record);
    struct LiveTextSlot;
    std::shared_ptr<const LiveDataResponse> refreshLiveData(const ObservedDmxUniverseMonitor::Snapshot& observed,
                                                            MonitoredVersions* versions = nullptr);
    using DevicePtrs = std::vector<std::shared_ptr<const UIDevice>>;
    // The summaries of one device list, in order: a device equal to the one its kept summary was built
    // from, apart from the times it was last seen and polled and the times its protocols were last seen,
    // reuses that summary with its new times. (The same version, or one marked as differing from it in
    // the first two only, is not compared.) Returns the list's monitored version: the same as the previous
    // build's exactly while every summary has the monitored members it had there, in the same order.
    std::uint64_t summarize(const DevicePtrs& list, bool connectedList, SummaryFill& out);
    void onDiscoveryWindowFinished();
    nlohmann::json resolveGroups(const DevicePtrs& connected, const DevicePtrs& disconnected) const;
    ObservedDmxUniverseMonitor& observedMonitor() const;
    ExternalControllerMonitor& controllerMonitor() const;

    INetworkController& controller_;
    INetworkManagers& managers_;
    ISettingsRepository& settingsRepository_;
    IGroupRepository& groupRepository_;
    std::vector<org::openapitools::server::model::ProtocolColor> protocols_;
    std::atomic<bool> fasterDiscoveryActive_{false};

    // Guards the cached snapshot, its texts, key and generation; a leaf, never held across a call out (the
    // server status is read before it is taken) nor while a snapshot is built or its text written.
    mutable std::mutex cacheMutex_;
    std::shared_ptr<const LiveDataResponse> cachedResponse_;
    std::shared_ptr<const std::string> cachedText_;  // of cachedResponse_, once a reader wrote it
    std::shared_ptr<LiveTextSlot> cachedSlot_;       // of cachedResponse_, while its text is written
    LivePushTexts cachedPush_;                       // of cachedResponse_, once the publisher split it
    std::string cacheKey_;
    std::uint64_t cacheGeneration_ = 0;
    // Shared with the snapshots' deleters: a snapshot can outlive this service (a session still sending it).
    std::shared_ptr<SummaryPool> summaryPool_;

    // Per device id, what its last summary was built from and the summary (connected and disconnected
    // lists apart).
    // Guards keptSummaries_; a leaf, held only while the summaries of a build are made (no call out).
    std::mutex summariesMutex_;
    std::unique_ptr<KeptSummaries> keptSummaries_;
    std::atomic<std::size_t> lastWholeSummaryWrites_{0};

    // The connected list whose structure was last checked and what the check gave: a list of the same
    // versions, or of versions that differ from them in their times only, gives the same.
    // Guards checkedList_ and checkedValid_; a leaf, held only for the check (no call out).
    std::mutex structureMutex_;
    DevicePtrs checkedList_;
    std::optional<bool> checkedValid_;  // none before the first check
    bool validStructure(const DevicePtrs& connected);

    // Guards keptMonitoring_; a leaf, held only to copy or replace it (no call out).
    std::mutex monitoringMutex_;
    KeptMonitoring keptMonitoring_;

    // Guards httpPortConflict_; a leaf, held only to compare, copy or replace it (the invalidation after it).
    std::mutex portConflictMutex_;
    std::optional<PortConflictEntry> httpPortConflict_;

    // Guards networkAccessNotices_; a leaf, held only to compare, copy or replace them (the invalidation after).
    std::mutex noticesMutex_;
    std::vector<ProtocolErrorEntry> networkAccessNotices_;

    // The turn of the group operations: held across a creation's count and insert (and an update's
    // member count and write), so two creations cannot both take the last place. Taken before the store
    // lock the repository takes, never with another of the service's mutexes.
    std::mutex groupWriteMutex_;
};

// The cache key of an observed-DMX snapshot: "dmx", then "|a:U:N" per Art-Net universe (32767 left out),
// "|s:U:N" per sACN and "|g:U:N" per Sig-Net universe; Sig-Net preview universes take no part.
std::string observedDmxSignature(const ObservedDmxUniverseMonitor::Snapshot& snapshot);
// Every device has an id and every port target names a device of the list.
bool validateNetworkStructure(const std::vector<UIDevice>& devices);
bool validateNetworkStructure(const std::vector<std::shared_ptr<const UIDevice>>& devices);
// The summary JSON of one device, with a canonical "stableId" when the device has none of its own.
nlohmann::json deviceSummaryJson(const UIDevice& device);
// What the alert monitor's network frame reads of a live record, as JSON: "status", "sessionId" and, in
// "data", "groups" and "metadata" whole and of each record of "devices" and "disconnected" only the members
// named by kMonitoredDeviceKeys, each exactly as the record's JSON has it (absent where that has none).
nlohmann::json liveMonitoringDocument(const org::openapitools::server::model::LiveDataResponse& record);
inline constexpr const char* kMonitoredDeviceKeys[] = {"id",          "stableId",         "nodeType",
                                                       "deviceName",  "rdmDeviceLabel",   "rdmUid",
                                                       "connectionStatus", "wrongSubnet"};
// The identity under which a group stores a member: the stable id, "rdm:"+UID, "mac:"+hex digits, or the id.
std::string stableGroupIdentityFor(const UIDevice& device);

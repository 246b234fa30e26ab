#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalogue/UIDeviceSnapshot.h"
#include "catalogue/UIDeviceSnapshotCache.h"
#include "devicemodel/StableDeviceId.h"
#include "foundation/PassSet.h"

class INetworkManagers;
class IDeviceRegistry;
class IDeviceActivityLogger;
class IArtNetPacketSender;
class PassTimeText;
class UIDevice;
class UIDevicePool;
class UnifiedDevice;
class UnifiedDeviceManager;

// Keeps the client device catalogue in line with the unified device model, one pass per network
// refresh: adopts canonical device ids, takes one snapshot per unified device under the tick lock (the
// last pass's, kept, for a device whose inputs did not change: UIDeviceSnapshotCache), then (locks
// released) adds, updates and removes client devices, records their activity, sends the one-time
// ArtIpProg query to new Art-Net nodes and hands likely gateways to the gateway manager. The pass time is
// written once per pass (PassTimeText): every version the updater publishes follows it, so a device that
// a pass finds unchanged but for its times keeps its version, neither copied nor published again.
// A device that is absent from the network is listed with the registry's disconnected devices: one whose
// unified device is gone, and one the model keeps although every record of it timed out (no record
// connected, one at least in state 2). The latter keeps its last presentation there and is added back,
// as reconnected, in the first pass in which one of its records answers again.
class IUINetworkUpdater {
public:
    using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

    virtual ~IUINetworkUpdater() = default;
    virtual void processUnifiedDevices() = 0;
    virtual WallTime getLastRefreshStartTime() const = 0;
    virtual WallTime getLastUpdateTimestamp() const = 0;
    // The time text of the latest pass, which the versions this updater published follow
    // (UIDevice::followPassTime); null when it keeps none.
    virtual std::shared_ptr<const PassTimeText> passTimeText() const { return nullptr; }
    // Not owned; null switches the discovery-time ArtIpProg query off.
    virtual void setArtNetIpQuerySender(IArtNetPacketSender* sender) = 0;
    // Brings one connected client device in line with its unified device now, between passes (after a
    // confirmed write, so that readers see the confirmed value at once). True when a new version was
    // published; false when the device is not connected, not in the model, timed out there, or changed
    // by another writer each time it was tried.
    virtual bool refreshDevice(const std::string& deviceId) = 0;
};

// Threads: no thread and no lock of its own; the network controller runs it under its network-operation
// mutex. Lock order inside a pass: tick lock, gateway manager's state lock, unified device manager's
// lock. Times are read from the process time source (NXSystemTimeInterface::current()).
class UINetworkUpdater final : public IUINetworkUpdater {
public:
    // Lower-cased canonical stable id -> device id; owned by the network controller.
    using StableIdIndex = std::unordered_map<std::string, std::string>;
    // Stable id (unchanged case) -> the device id the program knows for it; may be empty.
    using DeviceIdResolver = std::function<std::optional<std::string>(const std::string& stableId)>;

    struct DeviceToProcess {
        const UnifiedDevice* device = nullptr;
        int depth = 0;
    };
    struct ExtractedDevice {
        // The stable-id cache's text of the device's UUID, kept there unchanged until the next pass.
        const std::string* deviceId = nullptr;
        // Shared with the snapshot cache while the device's inputs stay (never copied: the record
        // types inside copy rather than move).
        UIDeviceSnapshotCache::SnapshotPtr snapshot;
        // The snapshot this one replaces when the two differ in the protocols' states and times only (a
        // device that answered again); null otherwise.
        UIDeviceSnapshotCache::SnapshotPtr timesOnlySince;
    };

    // Seeds the stable-id index from the registry's disconnected devices (existing keys kept).
    UINetworkUpdater(INetworkManagers& networkManagers, IDeviceRegistry& deviceRegistry,
                     IDeviceActivityLogger& activityLogger, const std::string& controllerId,
                     StableIdIndex& stableIdIndex, DeviceIdResolver deviceIdResolver);

    void processUnifiedDevices() override;
    WallTime getLastRefreshStartTime() const override { return lastRefreshStartTime_; }
    WallTime getLastUpdateTimestamp() const override { return lastUpdateTimestamp_; }
    std::shared_ptr<const PassTimeText> passTimeText() const override { return passTime_; }
    void setArtNetIpQuerySender(IArtNetPacketSender* sender) override { artNetIpQuerySender_ = sender; }
    // Any thread, with or without the tick lock (taken owner-aware), outside the network controller's
    // mutex: it reads only the model and the registry, never the pass's own members. It records no
    // activity and feeds no sensor history; the next pass does both. The connection state, protocol
    // statuses and addressing stay as the last pass published them: the passes detect and record their
    // changes. It publishes with replaceDeviceIfCurrent: a copy another writer published meanwhile is
    // refreshed again, and a device that keeps changing is left to the next pass.
    bool refreshDevice(const std::string& deviceId) override;
    // The pass's snapshots: a device whose inputs did not change since the last pass is not extracted
    // again (UIDeviceSnapshotCache).
    UIDeviceSnapshotCache& snapshotCache() { return snapshots_; }
    // How many connected devices the last pass wrote from their snapshots (new, or changed in their
    // snapshot, their published version or what else they are written from) and how many it published
    // again with new times only: a device whose snapshot is the kept one and whose published version is
    // the one the pass before published from it; `retimed`, how many it published again with new times and
    // its protocols' new last-seen times (a snapshot the cache retimed over that one).
    struct ApplyCounts {
        size_t applied = 0;
        size_t reused = 0;
        size_t retimed = 0;  // published again with new protocol times too (a device that answered again)
        // How many connected devices were left as published, found unchanged but for the times, which
        // their version follows (UIDevice::followPassTime): none of them is published again, and those
        // counted in `reused` are not copied either.
        size_t kept = 0;
    };
    ApplyCounts lastPassApplied() const { return lastPassCounts_; }
    // How many devices the last pass looked up for a canonical id: every device on a full pass of the
    // snapshot cache, else only those new to the pass or written since their last look-up.
    size_t lastPassAdoptionChecks() const { return lastAdoptionChecks_; }

private:
    // The ids of the devices a pass extracted: views of the ExtractedDevice texts.
    using SeenIds = ks::PassSet<std::string_view>;
    bool extractDevices(std::vector<ExtractedDevice>& extracted, SeenIds& seen, std::vector<std::string>& orphans);
    void extractUnifiedDevice(const UnifiedDevice& device, int depth, std::vector<DeviceToProcess>& stack,
                              std::vector<ExtractedDevice>& extracted, SeenIds& seen);
    void collectOrphanedRdmDevices(UnifiedDeviceManager& manager, std::vector<std::string>& orphans);
    // `everyDevice`: looks every device up; else only those new or changed since their last look-up.
    void adoptCanonicalDeviceIds(UnifiedDeviceManager& manager, bool everyDevice);
    // `idText`: the device's UUID text (the stable-id cache's).
    void adoptResolvedDeviceId(UnifiedDeviceManager& manager, UnifiedDevice& device, const std::string& stableId,
                               const std::string& idText);
    void applyExtractedDevices(std::vector<ExtractedDevice>& extracted, bool paused);
    struct Published;
    // The id's entry when `current` is the version this updater published last pass from this very
    // snapshot; null otherwise.
    Published* publishedFrom(const std::string& id, const UIDeviceSnapshotCache::SnapshotPtr& snapshot,
                             const std::shared_ptr<const UIDevice>& current);
    // A device that answered again and is otherwise the version this updater published last pass:
    // `device` (a copy of `old`) takes the snapshot's protocol statuses when they differ from old's in
    // their last-seen times only. False, and `device` untouched, otherwise.
    bool applyProtocolTimes(UIDevice& device, const UIDevice& old, const UIDeviceSnapshot& snapshot);
    Published& markPublished(const std::string& id, const UIDeviceSnapshotCache::SnapshotPtr& snapshot,
                                   std::shared_ptr<const UIDevice> device);
    // The same with the id's entry found already.
    Published& markPublished(Published& entry, const UIDeviceSnapshotCache::SnapshotPtr& snapshot,
                                   std::shared_ptr<const UIDevice> device);
    void addGatewayCandidate(const std::string& id, Published& published, const UIDeviceSnapshot& snapshot,
                             std::vector<std::pair<std::shared_ptr<const UIDevice>, IPv4>>& candidates);
    void sendDiscoveryIpQuery(const std::string& deviceId, const UIDevice& device, const UIDeviceSnapshot& snapshot);
    void probeGatewayCandidates(const std::vector<std::pair<std::shared_ptr<const UIDevice>, IPv4>>& candidates);
    void removeStaleDevices(const SeenIds& seen);
    // The connected version of `id`, when it follows the pass time, replaced by a copy with times of its
    // own: `text` (null: the times it shows now). The version a pass leaves in place (a reset pause) or
    // removes without seeing it keeps the time it had.
    void keepPassTimeShown(const std::string& id, const std::string* text);
    void keepPreviousPassTime(const std::string& id);
    // Every connected version that follows the pass time keeps the times it shows now.
    void keepPassTimesShown();
    void removeOrphanedRdmDevices(const std::vector<std::string>& orphans);

    INetworkManagers& networkManagers_;
    IDeviceRegistry& deviceRegistry_;
    IDeviceActivityLogger& activityLogger_;
    std::string controllerId_;
    StableIdIndex& stableIdIndex_;
    DeviceIdResolver deviceIdResolver_;
    WallTime lastRefreshStartTime_{};
    WallTime lastUpdateTimestamp_{};
    IArtNetPacketSender* artNetIpQuerySender_ = nullptr;
    std::unordered_set<std::string> ipQueriedDeviceIds_;
    // Devices recorded as gone offline while still in the unified model (all records timed out).
    std::unordered_set<std::string> reportedOffline_;
    // The stable ids of the devices of the tree, kept from pass to pass while what they derive from stays.
    StableDeviceId::Cache stableIds_;
    UIDeviceSnapshotCache snapshots_;
    // Each connected device's version this updater published in the last pass, with the snapshot it was
    // written from (held, so that neither address is taken by another while kept), and what the gateway
    // candidate step reads of that version: taken again from every version but one marked as differing
    // from the one before in its times only.
    struct Published {
        UIDeviceSnapshotCache::SnapshotPtr snapshot;
        std::shared_ptr<const UIDevice> device;
        std::string indexKey;  // the lower-cased canonical stable id; empty when there is none
        // The stable-id index holds indexKey already (it never loses a key, so this stays true).
        bool indexed = false;
        bool gatewayLabel = false;  // an address and the labels of a likely gateway (isGatewayCandidateLabel)
        bool asked = false;
    };
    std::unordered_map<std::string, Published> published_;
    ApplyCounts passCounts_;
    ApplyCounts lastPassCounts_;
    // A pass's lists, kept with their room.
    std::vector<ExtractedDevice> extracted_;
    SeenIds seen_;
    // The stable-id index key being looked up (lower-cased), and the pass's time as the devices show it.
    std::string adoptKey_;
    std::string passTimeText_;
    // The text of the pass before (what a version that follows the pass time showed until this pass).
    std::string previousPassTimeText_;
    std::vector<DeviceToProcess> extractStack_;
    std::vector<UnifiedDevice*> adoptStack_;
    ks::PassSet<const UnifiedDevice*> adoptVisited_;
    // Each device's change stamp (UIDeviceSnapshotCache::changeStampOf) when it was last looked up.
    struct Adopted {
        uint64_t stamp = 0;
        bool asked = false;
    };
    std::unordered_map<const UnifiedDevice*, Adopted> adopted_;
    size_t lastAdoptionChecks_ = 0;
    // The storage of the versions a pass replaced, for the copies of the next (see UIDevicePool).
    std::shared_ptr<UIDevicePool> devicePool_;
    // Written once per pass; followed by the versions this updater published (UIDevice::followPassTime).
    std::shared_ptr<PassTimeText> passTime_;
};

namespace ks::network {
// The protocol statuses of a client device as sorted "PROTOCOL:state" texts (a JSON array).
std::vector<std::string> protocolSnapshot(const UIDevice& device);
// "Detected protocol connection change", one change's description ("Art-Net disconnected", "RDM changed
// from connected to unknown", ...), or "Protocols changed: " and the descriptions joined with ", ".
std::string summarizeProtocolChanges(const UIDevice& before, const UIDevice& after);
// Whether a device with these labels looks like a Kaldor-family gateway (tokens only, no subnet test).
bool isGatewayCandidateLabel(const UIDevice& device);
}  // namespace ks::network

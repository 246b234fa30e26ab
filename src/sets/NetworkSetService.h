#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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
// Threads: HTTP request threads (and the demo set seeder). Every public operation but discoveryState,
// listSets (one read transaction of the repository), releaseKeptSets and keptSetMemory holds
// ks::sets::setStateMutex() from start to end (operations call one another: the mutex is
// recursive). The hooks are called with it held and must not call back into the service; stateMutex is
// taken only under it (or alone, by releaseKeptSets and keptSetMemory: a leaf) and guards the two
// in-memory stores and the kept Sets.
class NetworkSetService {
public:
    using SnapshotBuild = ks::sets::SnapshotBuild;

    // A review of a comparison or an imported plan, kept under its token.
    struct ReviewedComparison {
        std::string rigId;
        std::string sessionKey;
        std::string setId;
        std::string revision;
        std::string fingerprint;                 // of the live network (an imported plan: of its review)
        std::chrono::microseconds createdAt{0};  // monotonic reading of the process time source
        // An imported plan: its review as returned, "kind" "mvr". Never changed once stored, so that copies
        // of the record share it.
        std::shared_ptr<const nlohmann::json> comparison{};
        // A comparison: what a recall reads of it (statuses, field marks, topology chains) as compact JSON
        // text, which the recall parses: a fraction of the tree's size and of the time to build one.
        std::shared_ptr<const std::string> recallText{};
        std::uint64_t sequence = 0;              // storing order, which breaks ties of createdAt
        std::size_t heldBytes = 0;               // what the review holds (set when it is stored)
    };

    // A review is accepted for this long (inclusive) after it was made.
    static constexpr std::chrono::microseconds kReviewLifetime{300'000'000};
    // The review store keeps at most this many reviews; storing one more removes the oldest.
    static constexpr std::size_t kMaxReviews = 64;
    // Recall records kept, the newest first.
    static constexpr std::size_t kMaxOperations = 16;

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
    // getSet's reply as the compact JSON text the routes send (getSet(setId).dump()), written from the
    // kept text of the snapshot instead of copying and dumping the tree.
    std::string getSetReply(const std::string& setId) const;
    // Either may be absent (the other is changed alone; neither: "Set name is required"); both are checked
    // before either is written.
    nlohmann::json renameSet(const std::string& setId, const std::optional<std::string>& name,
                             const std::optional<std::string>& abbreviation);
    // renameSet's reply as the compact JSON text the route sends, written as getSetReply writes the Set's
    // (the same holds for the other ...Reply operations).
    std::string renameSetReply(const std::string& setId, const std::optional<std::string>& name,
                               const std::optional<std::string>& abbreviation);
    void deleteSet(const std::string& setId);

    // The snapshot of the live network over `requested` universe keys; reads the network controller only.
    SnapshotBuild buildSnapshot(const nlohmann::json& requested, bool includeOffline) const;
    nlohmann::json captureSet(const std::string& name, const nlohmann::json& requested, bool allowUnsettled,
                              bool includeOffline);
    std::string captureSetReply(const std::string& name, const nlohmann::json& requested, bool allowUnsettled,
                                bool includeOffline);
    nlohmann::json replaceSnapshot(const std::string& setId, const nlohmann::json& requested, bool allowUnsettled,
                                   bool includeOffline);
    std::string replaceSnapshotReply(const std::string& setId, const nlohmann::json& requested, bool allowUnsettled,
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
    std::string reassociateDevicesReply(const std::string& setId, const std::string& revision,
                                        const nlohmann::json& pairs);

    // The saved Set against the live network of the open Rig, with restore marks, under a new review
    // token valid kReviewLifetime.
    nlohmann::json compareSet(const std::string& setId);
    // The comparison without restore marks; reads the network controller only.
    nlohmann::json buildComparison(const nlohmann::json& set, const SnapshotBuild& live,
                                   const std::string& token) const;
    // Writes the reviewed Set back onto the devices; the token serves one recall.
    nlohmann::json recallSet(const std::string& setId, const std::string& token, bool applyAvailableChangesAnyway,
                             const nlohmann::json& selection);
    // A stored recall record of the open Rig; NetworkSetNotFoundError otherwise.
    nlohmann::json getOperation(const std::string& operationId) const;

    // Imported fixture plans: match planned fixtures to live devices, store assignments, review the mode,
    // address and label changes under a token, apply them.
    nlohmann::json matchMvrSet(const std::string& setId) const;
    nlohmann::json assignMvrDevices(const std::string& setId, const std::string& revision,
                                    const nlohmann::json& assignments);
    nlohmann::json reviewMvrApply(const std::string& setId, bool writeLabels);
    nlohmann::json applyMvr(const std::string& setId, const std::string& token);

    // Parsed Sets kept between reads: at most this many, each of at most kMaxCachedSetBytes of stored
    // text (a larger Set is parsed on every read), holding at most kMaxKeptSetMemory together: the
    // stored text, the parsed tree (several times the text), the saved fields comparisons work out and
    // the reply text, as json_values::heldBytes counts them. The least recently used go first.
    static constexpr std::size_t kMaxCachedSets = 4;
    static constexpr std::size_t kMaxCachedSetBytes = 32u << 20;
    static constexpr std::size_t kMaxKeptSetMemory = 128u << 20;
    // Reviews kept hold at most this much together (a comparison's recall text, an imported plan's
    // review tree, counted as heldBytes does); storing one more removes the oldest until it fits.
    static constexpr std::size_t kMaxReviewMemory = 128u << 20;

    // Lets go of every kept Set: the server calls it when a Rig closes or opens (a Set read in another
    // Rig is kept no longer either). Takes only the state mutex (a leaf), never setStateMutex(), so a
    // rig start or stop may call it.
    void releaseKeptSets();
    // What the kept Sets hold, as counted against kMaxKeptSetMemory.
    std::size_t keptSetMemory() const;

private:
    struct CachedSet;
    // A Set as read: its record without the snapshot, and the snapshot in plan form, shared with the
    // cache and never changed.
    struct LoadedSet {
        nlohmann::json record;
        std::shared_ptr<const nlohmann::json> snapshot;
        std::shared_ptr<const CachedSet> cached;  // none when the Set was too large to keep
    };
    // What the stored text of a Set (under its name) parses to: kept until that text or name changes.
    struct CachedSet {
        std::string rigId;
        std::string setId;
        // The stored text of the snapshot, never null (shared with snapshotReply when the two are the same).
        std::shared_ptr<const std::string> text;
        std::string name;
        nlohmann::json summary;  // the record's members that follow from the snapshot
        std::string revision;
        std::shared_ptr<const nlohmann::json> snapshot;
        // The snapshot's compact text, written by the first getSetReply; guarded by stateMutex. The stored
        // text itself when it is that text (a Set stored in plan form as the compact dump), so a kept Set
        // of many megabytes holds its text once.
        mutable std::shared_ptr<const std::string> snapshotReply;
        // The comparable fields of the saved devices that comparisons paired, filled as they go (under
        // setStateMutex, which every comparison holds; entries are only added, so pointers stay valid).
        mutable std::map<std::string, std::map<std::string, nlohmann::json>> savedFields;
        // What the entry holds: the text, tree and summary when it was made, then the reply text and the
        // saved fields as they are added.
        std::size_t madeBytes = 0;
        mutable std::atomic<std::size_t> addedBytes{0};
        std::size_t held() const { return madeBytes + addedBytes.load(); }
    };
    // Drops the least recently used kept Sets until those left fit kMaxKeptSetMemory; takes stateMutex.
    void trimKeptSets() const;

    // The Set of the open Rig as getSet gives it, from the cache while its stored text and name are
    // unchanged; NetworkSetNotFoundError when there is none.
    LoadedSet loadSet(const std::string& setId) const;
    void forgetSet(const std::string& setId) const;
    // The writes of capture (giving the new Set's id), rename, re-capture and reassociation, whose callers
    // hold setStateMutex and reply with the Set as it is then.
    std::string writeCapture(const std::string& name, const nlohmann::json& requested, bool allowUnsettled,
                             bool includeOffline);
    void writeName(const std::string& setId, const std::optional<std::string>& name,
                   const std::optional<std::string>& abbreviation);
    void writeReplacement(const std::string& setId, const nlohmann::json& requested, bool allowUnsettled,
                          bool includeOffline);
    void writeReassociation(const std::string& setId, const std::string& revision, const nlohmann::json& pairs);

    struct StoredOperation {
        nlohmann::json record;
        std::uint64_t sequence = 0;
    };

    // The comparable fields of saved devices by stable id, as comparisons work them out.
    using SavedFields = std::map<std::string, std::map<std::string, nlohmann::json>>;
    using FieldValues = std::map<std::string, nlohmann::json>;
    // What compareSet asks of a comparison besides its reply: the saved fields worked out once per kept
    // Set, the restore marks and the recall's part of the review, made device by device as the entries
    // are (defined in NetworkSetRecall.cpp).
    struct ReviewParts;
    // The comparison of the Set `record` with its `savedSnapshot` against `live`, whose paired device
    // entries it uses up (displays and configuration values moved, not copied); the saved displays are
    // copied. With `review`, each paired device gets its restore marks and every device its recall part.
    nlohmann::json compare(const nlohmann::json& record, const nlohmann::json& savedSnapshot, SnapshotBuild& live,
                           const std::string& token, ReviewParts* review) const;
    // Asks the gateways of `live` for the sections of the saved devices they have not reported and
    // waits for them (bounded, ks::sets::readGatewaySections) with `setLock` (the caller's hold of
    // setStateMutex()) let go, so that other Set operations and a rig reset do not wait behind it; takes
    // it again before it returns, also when the wait throws. True when it asked: the caller reads
    // everything it checked again (the Set, its review, the live network may have changed meanwhile).
    // A caller further up that holds setStateMutex() too keeps it held through the wait.
    bool readUnreadGatewaySections(std::unique_lock<std::recursive_mutex>& setLock, const nlohmann::json& savedSnapshot,
                                   const SnapshotBuild& live);
    // The device entries of a snapshot of the live network over every universe, moved out of it.
    nlohmann::json liveDevices(bool includeOffline) const;
    // Bounds both stores; the caller holds stateMutex.
    void pruneStoredState();
    // Prunes, then keeps `review` under `token`; takes stateMutex.
    void storeReview(const std::string& token, ReviewedComparison review);
    // The restore marks of the fields of one paired device entry of a comparison, from the comparable
    // fields of its saved and live device.
    void addRestoreMarks(nlohmann::json& device, const std::string& stableId, const FieldValues& saved,
                         const FieldValues& live) const;
    // The recall of a review whose Set, token and live fingerprint recallSet has checked (setStateMutex
    // held): the stale and blocking checks, the writes, the record.
    nlohmann::json applyReviewed(const std::string& setId, const std::string& token,
                                 const nlohmann::json& savedSnapshot, const ReviewedComparison& review,
                                 bool applyAvailableChangesAnyway, const nlohmann::json& selection);
    nlohmann::json applyRecall(const nlohmann::json& savedSnapshot, const nlohmann::json& comparison,
                               bool applyAvailableChangesAnyway, const nlohmann::json& selection,
                               const std::string& startRig, const std::string& token);
    std::string currentSessionKey() const { return sessionKey ? sessionKey() : std::string(); }

    INetworkSetRepository& repository;
    INetworkController& networkController;
    IDeviceController* deviceController;
    std::function<bool()> isRigActive;
    std::function<std::string()> activeRigId;
    std::function<std::string()> sessionKey;
    // Guards the reviews, operations, recall writes and kept Sets below; taken only under
    // `setStateMutex()` (or alone by releaseKeptSets and keptSetMemory); calls nothing but the `activeRigId`
    // and `sessionKey` hooks (leaf locks).
    mutable std::mutex stateMutex;
    // Filled by comparison, imported-plan review and recall.
    std::unordered_map<std::string, ReviewedComparison> comparisons;
    std::unordered_map<std::string, StoredOperation> operations;
    // Per stable device id, the last write a recall handed to the device: the storing order (storedCount)
    // then and the token of the review it recalled. A review older than another review's write to one of
    // its devices is stale: the live network may not show that write yet, so the fingerprint alone would
    // let a second recall undo the first. Entries older than every kept review are pruned.
    struct DeviceWrite {
        std::uint64_t sequence = 0;
        std::string token;
    };
    std::unordered_map<std::string, DeviceWrite> lastWritten;
    std::uint64_t storedCount = 0;
    // Every writer of a Set's values to devices (recall, imported-plan apply) takes the same turn
    // (setStateMutex) and the same stale check: whether another review's write reached `stableId` after
    // `review` was stored. Both expect stateMutex held.
    bool writtenSinceReviewLocked(const std::string& stableId, const ReviewedComparison& review,
                                  const std::string& token) const;
    void recordWriteLocked(const std::string& stableId, const std::string& token);
    // Checked against the stored text on every read, so a write from anywhere (the set exchange, a rig
    // reset, the demo seeder) is never served stale; the service's own writes also drop their entry.
    // Least recently used first; guarded by stateMutex.
    mutable std::vector<std::shared_ptr<const CachedSet>> setCache;
};

#pragma once
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "devicemodel/DeviceInfoBase.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class ArtTodDataView;
class NXNetworkLinkInterface;
class NXSystemTimeInterface;

// One node port that advertises RDM UIDs: the node's address, the BindIndex and the Port of its
// ArtTodData. Bind index 0 is a key like any other (OLA sends 0 everywhere). Ordered by ip (numeric),
// then bindIndex, then port.
struct ArtNetTodAdvertiserIdentity {
    IPv4 ip;
    uint8_t bindIndex = 0;
    uint8_t port = 0;

    friend bool operator==(const ArtNetTodAdvertiserIdentity&, const ArtNetTodAdvertiserIdentity&) = default;
    friend std::strong_ordering operator<=>(const ArtNetTodAdvertiserIdentity&,
                                            const ArtNetTodAdvertiserIdentity&) = default;
};

// One port that advertised a UID: where ArtRdm to the UID goes (ip, net, address) and through which host
// link, and when the port's latest complete snapshot was committed.
struct ArtNetTodAdvertiser : ArtNetTodAdvertiserIdentity {
    uint8_t net = 0;
    uint8_t address = 0;  // sub-net in the high nibble, universe in the low nibble
    NXNetworkLinkInterface* link = nullptr;
    int64_t lastSeen = 0;  // monotonic µs

    const ArtNetTodAdvertiserIdentity& identity() const { return *this; }
};

// The entry of one RDM UID learned from Art-Net tables of devices. The route fields (ip, bindIndex, net,
// address, routeLink, lastSeen) copy the preferred advertiser; ArtRdm to the UID is addressed by ip, net
// and address. State: 0 created, 1 routed, 2 no advertiser left (the route fields keep their last
// values). The base's link stays null.
class ArtNetTodEntry : public util::DeviceInfoBase {
public:
    IPv4 ip;
    uint8_t bindIndex = 0;
    uint8_t net = 0;
    uint8_t address = 0;
    RdmUid uid;
    NXNetworkLinkInterface* routeLink = nullptr;
    // Every port that currently advertises the UID, in the order their snapshots were committed.
    std::vector<ArtNetTodAdvertiser> advertisers;
    std::optional<ArtNetTodAdvertiserIdentity> preferredAdvertiser;

    const ArtNetTodAdvertiser* findAdvertiser(const ArtNetTodAdvertiserIdentity& identity) const;
};

// The controller's table of RDM devices learned from ArtTodData. The blocks of one port's TOD are
// gathered into one complete snapshot, which then replaces that port's previous advertisement in one
// step; every UID keeps the list of ports advertising it and one sticky preferred route; routes whose
// node fell silent or whose advertisement is older than the TOD timeout expire. New and changed entries
// are reported through two callbacks; the added callback also reports an entry that regains a route
// after every route of it had expired (the device was found again).
//
// Indexes (so that neither a commit nor the timeout pass walks every entry):
// - the reverse index: identity -> the UIDs it advertises. It is ordered by ip first, so it is also
//   the list of advertising ports per node;
// - the route index: node ip -> the UIDs whose preferred route goes through that node;
// - the expiry index: (lastSeen, identity, uid) of every advertiser, oldest first;
// - the unrouted set: the UIDs of entries in state 2, the ones dropped first at the cap.
//
// ArtTodData is taken only from nodes that answer ArtPoll (a record with pages, not timed out, not only
// a DMX source). An entry whose last advertiser went keeps its data with state 2; it is dropped only when
// the table is full and a listed UID needs its place. References to entries stay valid until the entry
// is dropped or clear().
//
// Caps: at most maxEntries entries and maxPendingSequences sequences being gathered (defaults kMaxEntries
// and kMaxPendingSequences; the remote device manager takes them from the configuration); a full table
// first drops entries without a route, then refuses the UID. Sequences being gathered hold at most
// maxPendingUids UIDs in all and maxPendingUidsPerNode per node (all ports of one address); a block's
// UIDs beyond the node's bound are counted but not kept (its snapshot then lists the ones kept). When the
// sequence slots or the pending UIDs are full, the node holding the most of them gives up its oldest
// sequence to a node holding fewer; otherwise the block zero is refused, or the UIDs are not kept. A
// sequence is held only while its blocks keep coming: kSequenceInactivity after its latest block it is
// discarded, and the heap it held is handed back. One node (all ports of one address) holds at most maxUidsPerNode advertisements (none when
// 0, the default; the controller sets it to its share of the tables fed from these entries); beyond it
// the node's further UIDs are refused, those the port listed before first keeping their places. Each
// refusal is warned about (throttled, once a minute per source).
//
// Threads: no lock of its own. The remote device manager owns it and calls it under its device-map
// mutex (receive thread for ArtTodData, tick thread for the timeout pass); the callbacks run there,
// synchronously, under that mutex.
class ArtNetTodManager {
public:
    // About 420 bytes an entry with its indexes: 17 MB at the cap. Entries whose routes went stay until a
    // listed UID needs the place, so a table at the cap is what a flood of changing lists leaves.
    static constexpr size_t kMaxEntries = 40'000;
    static constexpr size_t kMaxPendingSequences = 4096;
    // UIDs (8 bytes each, 16 at most in a grown vector) held by the sequences being gathered: 1 MiB at
    // most in all; a node's share is more than its share of any table fed from the snapshots.
    static constexpr size_t kMaxPendingUids = 65'536;
    static constexpr size_t kMaxPendingUidsPerNode = 16'384;
    // A node sends the blocks of one TOD back to back: a sequence whose next block has not come within
    // this time is abandoned.
    static constexpr std::chrono::milliseconds kSequenceInactivity{3000};
    // Reports (updated, added, lost) delivered at once: a snapshot that changes more entries delivers
    // this many with the datagram and the rest in slices of this many per deliverDeferred, so that the
    // devices, records and pollers of a flood's list are made a slice per pass, not in one long hold of
    // the tick mutex. While reports wait, every later report queues behind them (each UID's reports
    // keep their order).
    static constexpr size_t kReportSlice = 256;

    using TodEntries = std::map<RdmUid, ArtNetTodEntry>;
    using AddedCallback = std::function<void(const RdmUid&)>;
    // (uid, entry, default responder UID of the entry's route page: zero when the entry has no advertiser
    // or the page reports none).
    using UpdatedCallback = std::function<void(const RdmUid&, const ArtNetTodEntry&, const RdmUid&)>;
    // An entry whose last route expired (state 2); the added callback tells when it is found again.
    using LostCallback = std::function<void(const RdmUid&)>;

    // The state of one port's TOD while its blocks arrive.
    struct PendingTodSequence {
        ArtNetTodAdvertiserIdentity identity;
        uint8_t net = 0;
        uint8_t address = 0;
        NXNetworkLinkInterface* link = nullptr;  // of the latest block
        int64_t time = 0;                        // first block; the completion time once complete
        uint16_t uidTotal = 0;
        uint8_t nextBlock = 0;                   // BlockCount expected next
        uint16_t receivedCount = 0;              // UIDs received, zero UIDs and repeats included
        std::vector<RdmUid> uids;                // non-zero UIDs kept, in arrival order (repeats included)
        bool truncated = false;                  // UIDs beyond the pending bounds were not kept
        int64_t lastUpdate = 0;

        ArtNetTodAdvertiser advertiser() const;
    };

    // `remoteDevices` (the node records, read for node state and pages) must outlive the manager; it is
    // guarded by the same mutex as this manager. `time` may be null: every time is then 0.
    ArtNetTodManager(ArtNetRemoteDeviceMap& remoteDevices, const NXSystemTimeInterface* time,
                     size_t maxEntries = kMaxEntries, size_t maxPendingSequences = kMaxPendingSequences);
    ArtNetTodManager(const ArtNetTodManager&) = delete;
    ArtNetTodManager& operator=(const ArtNetTodManager&) = delete;

    // One ArtTodData (checked by the handler: UidCount UIDs readable).
    void receivedTodData(IPv4 source, NXNetworkLinkInterface* link, const ArtTodDataView& packet);
    // The expiry pass (`now` in monotonic µs).
    void checkForTimeouts(std::chrono::microseconds now, std::chrono::milliseconds timeout);
    // Incomplete sequences are discarded kSequenceInactivity after their latest block, whatever `timeout`.
    // The first time (monotonic µs) at which the expiry pass with `timeout` drops an incomplete sequence
    // or an advertiser; empty when there is none. (Routes through a node that timed out go in the pass
    // that times the node out.)
    std::optional<int64_t> nextExpiry(std::chrono::milliseconds timeout) const;
    // Empties every table, without callbacks.
    void clear();
    // Delivers up to `count` waiting reports; returns how many UIDs were reported.
    size_t deliverDeferred(size_t count = kReportSlice);
    size_t deferredReportCount() const { return deferredOrder_.size(); }

    // Registers a node's own RDM identity (the default responder UID of one of its pages) as advertised
    // by (ip, bindIndex, port 1) with the given route fields and time; the entry is created when missing
    // and routed through that advertiser unless it already has a preferred route that is still
    // advertised. Returns the entry and whether it is new to the caller: created, or found again after every
    // route of it had expired. Refused (null) at the entry cap.
    std::pair<ArtNetTodEntry*, bool> registerNodeResponder(const RdmUid& uid, const ArtNetTodAdvertiser& advertiser);

    const TodEntries& getTodEntries() const { return entries_; }
    TodEntries& getTodEntries() { return entries_; }
    size_t pendingSequenceCount() const { return pending_.size(); }
    // UIDs held by the sequences being gathered, in all and of the node at `ip`.
    size_t pendingUidCount() const { return pendingUids_; }
    size_t pendingUidsOfNode(IPv4 ip) const;
    // The bounds on pending UIDs (see "Caps"; 0 keeps a bound as it is).
    void setPendingUidLimits(size_t total, size_t perNode);
    const std::map<ArtNetTodAdvertiserIdentity, PendingTodSequence>& pendingSequences() const { return pending_; }
    // The UIDs routed through `ip` (their preferred advertiser's ip), in UID order.
    std::vector<RdmUid> uidsRoutedThrough(IPv4 ip) const;
    // The UIDs `identity` advertises.
    const std::set<RdmUid>* uidsAdvertisedBy(const ArtNetTodAdvertiserIdentity& identity) const;
    size_t advertiserCount() const { return expiry_.size(); }
    // How many entries without a route were dropped to make room for listed UIDs.
    size_t droppedEntryCount() const { return droppedEntries_; }
    size_t maxEntries() const { return maxEntries_; }
    // The share of one node (0: none); applies from the next snapshot committed.
    void setMaxUidsPerNode(size_t count) { maxUidsPerNode_ = count; }
    // The table the nodes share (0: none, the default): once the advertisements reach it, a node under
    // its fair share (the table divided among the nodes holding advertisements, itself included) takes
    // each further place from the node holding the most, when that one holds more than the fair share.
    void setSharedTable(size_t count) { sharedTable_ = count; }
    size_t sharedTable() const { return sharedTable_; }
    size_t maxUidsPerNode() const { return maxUidsPerNode_; }
    // Advertisements (port, UID) of every port of the node at `ip`.
    size_t advertisementsOfNode(IPv4 ip) const;
    // Whether ArtTodData from the node of `record` is taken: it answers ArtPoll and has not timed out.
    static bool isKnownNode(const ArtNetRemoteDeviceInfo* record);

    void setTimeInterface(const NXSystemTimeInterface* time) { time_ = time; }
    void setTodEntryAddedCallback(AddedCallback callback) { addedCallback_ = std::move(callback); }
    void setTodEntryUpdatedCallback(UpdatedCallback callback) { updatedCallback_ = std::move(callback); }
    void setTodEntryLostCallback(LostCallback callback) { lostCallback_ = std::move(callback); }

    // The default responder UID of the stored ArtPollReply page (ip, bindIndex); zero when the node or
    // the page is unknown.
    RdmUid getDefaultResponderUid(const ArtNetTodEntry& entry) const;
    RdmUid getDefaultResponderUid(const ArtNetTodAdvertiserIdentity& identity) const;
    // The record of the node at `ip`, or null (the bind index does not take part).
    ArtNetRemoteDeviceInfo* getRemoteDeviceData(IPv4 ip, uint8_t bindIndex) const;

    // Steps, public for tests.
    void commitSnapshot(const PendingTodSequence& sequence);
    void updatePreferredAdvertiser(ArtNetTodEntry& entry);
    void notifyUpdatedEntry(const RdmUid& uid, ArtNetTodEntry& entry);

private:
    int64_t now() const;
    // At the cap, an entry without a route (not in `keep`) makes room.
    ArtNetTodEntry* findOrCreateEntry(const RdmUid& uid, bool& created, const std::set<RdmUid>* keep = nullptr);
    bool dropOneUnroutedEntry(const std::set<RdmUid>* keep);
    // The reports of one UID: updated, and added (when routed) or lost (when its last route went) at
    // delivery. An evicted UID's reports go before every other report of its batch.
    enum Report : uint8_t { kUpdated = 1, kAdded = 2, kLost = 4, kEvicted = 8 };
    using Reports = std::vector<std::pair<RdmUid, uint8_t>>;
    // Delivers `reports` now when nothing waits and they fit in a slice; otherwise queues them and
    // delivers one slice.
    void report(Reports reports);
    void deliver(const Reports& reports);
    void notifyEvicted(const std::vector<RdmUid>& evicted, const std::set<RdmUid>* skip);
    // Removes the advertiser `identity` from the entry (and from the expiry index); true when it had one.
    bool removeAdvertiser(ArtNetTodEntry& entry, const ArtNetTodAdvertiserIdentity& identity);
    void addAdvertiser(ArtNetTodEntry& entry, const ArtNetTodAdvertiser& advertiser);
    void setRouteIndex(const RdmUid& uid, std::optional<IPv4> previous, std::optional<IPv4> current);
    // Pending sequences and their per-node counts change only through these.
    PendingTodSequence& startSequence(const ArtNetTodAdvertiserIdentity& identity);
    std::map<ArtNetTodAdvertiserIdentity, PendingTodSequence>::iterator
    dropSequence(std::map<ArtNetTodAdvertiserIdentity, PendingTodSequence>::iterator it);
    void dropSequence(const ArtNetTodAdvertiserIdentity& identity);
    // Keeps the block's UIDs in the sequence as far as the pending bounds allow.
    void keepUids(PendingTodSequence& sequence, const ArtTodDataView& packet);
    // Discards the oldest sequence of the node holding the most (by `uids` or by sequences), when that is
    // another node than `ip` and it holds more than `held`; false when there is none.
    bool discardFromLargest(IPv4 ip, size_t held, bool byUids);
    void releaseDiscarded();
    // Takes a sequence out of the per-node and overall counts (before it leaves pending_).
    void unaccount(const PendingTodSequence& sequence);
    size_t pendingSequencesOfNode(IPv4 ip) const;

    struct NodePending {
        size_t sequences = 0;
        size_t uids = 0;
    };

    ArtNetRemoteDeviceMap& remoteDevices_;
    const NXSystemTimeInterface* time_;
    size_t maxEntries_;
    size_t maxPendingSequences_;
    TodEntries entries_;
    std::map<ArtNetTodAdvertiserIdentity, PendingTodSequence> pending_;
    std::map<IPv4, NodePending> pendingByNode_;
    size_t pendingUids_ = 0;
    size_t maxPendingUids_ = kMaxPendingUids;
    size_t maxPendingUidsPerNode_ = kMaxPendingUidsPerNode;
    size_t discardedBytes_ = 0;  // of sequences discarded, not yet reported to the heap release
    // Reports waiting: UIDs in order, each once, with their merged report bits.
    std::deque<RdmUid> deferredOrder_;
    std::map<RdmUid, uint8_t> deferred_;
    std::map<ArtNetTodAdvertiserIdentity, std::set<RdmUid>> byIdentity_;
    std::map<IPv4, std::set<RdmUid>> routedThrough_;
    std::set<std::tuple<int64_t, ArtNetTodAdvertiserIdentity, RdmUid>> expiry_;
    std::set<RdmUid> unrouted_;  // entries in state 2
    size_t droppedEntries_ = 0;
    size_t maxUidsPerNode_ = 0;
    size_t sharedTable_ = 0;
    AddedCallback addedCallback_;
    UpdatedCallback updatedCallback_;
    LostCallback lostCallback_;
};

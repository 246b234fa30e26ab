#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "catalogue/UIDeviceSnapshot.h"

class UnifiedDevice;

// The snapshots of one caller's passes (the network updater's), each kept with what
// UIDeviceFactory::extractSnapshot read to make it: the stable id; each record's protocol, address,
// state, last-seen time (and the millisecond of local wall-clock time it shows as now), host link and the
// fields the Art-Net, RDM and LLRP sections take; the id's IPv4, whether the parent shares it, the
// problem mark and the port entries (each target as it resolves now). A device is extracted again only
// when one of those changed, or when it is new to the cache. Those inputs are read afresh on every call,
// in place, wherever the protocol stores changed them: the records need tell nobody of a change.
//
// Between full passes a device is not read at all while its change stamps stand still: the stamp of the
// unified device, the identity stamp of its parent, and the change and answer stamps of its records
// (util::DeviceInfoBase: the writers of the records and of the device stamp them). A device whose
// records only answered again (answer stamps moved, change stamps still) is retimed from its kept
// snapshot without a comparison. A full pass compares every device's inputs as above: the first pass,
// one every fullPassInterval (default 10 s, a net for a writer that failed to stamp), any pass in which
// the device manager's change version moved (a device came, went or changed its identity: port targets
// may resolve otherwise), and one after the wall clock was set (last-seen times show as wall-clock time).
//
// Never kept, so extracted on every call: a device with a gateway or Sig-Net record (their sections read
// the gateway manager's state, the firmware catalogue and the node's security state), a device with a
// last-seen time that shows as no time (the extraction warns of it each time), and one with a last-seen
// time within a few microseconds of a millisecond edge (two readings of the clocks may show either side).
//
// No lock: one caller at a time, where the devices may be read (the tick lock, and the gateway manager's
// state lock when gateways are managed).
class UIDeviceSnapshotCache {
public:
    using SnapshotPtr = std::shared_ptr<const UIDeviceSnapshot>;
    struct PassCounts {
        size_t extracted = 0;
        size_t kept = 0;
        size_t retimed = 0;  // kept but for the protocols' states and times (a device that answered again)
        size_t unread = 0;   // of kept and retimed, those whose inputs were not read (stamps still)
        bool full = false;   // every device's inputs were compared
    };
    static constexpr std::chrono::microseconds kDefaultFullPassInterval = std::chrono::seconds(10);

    // Opens a pass; `structureVersion` is the device manager's change version (changeVersion).
    void beginPass(uint64_t structureVersion);

    // The same snapshot as UIDeviceFactory::extractSnapshot(device, stableId). Never null.
    SnapshotPtr of(const UnifiedDevice& device, const std::string& stableId);
    // The same; `timesOnlySince` (when not null) gets the snapshot this one replaces when the device's
    // inputs moved in its records' last-seen times only: the answer is that snapshot with the protocol
    // statuses read afresh, and nothing else differs. Null otherwise.
    SnapshotPtr of(const UnifiedDevice& device, const std::string& stableId, SnapshotPtr* timesOnlySince);
    // Forgets the devices that were not asked for since the last call (gone, or out of the tree), and
    // closes the pass's counts.
    void endPass();

    // Off: every call extracts and nothing is kept. On by default.
    void setKeeping(bool keeping);
    // On: each kept snapshot is compared with a fresh extraction; a difference is logged as an error,
    // counted, and the fresh snapshot is answered and kept (a probe for a field the input list lacks: it
    // costs a whole extraction of every device again). Off by default.
    void setChecking(bool checking) { checking_ = checking; }
    // How often a pass compares every device however still its stamps; zero: every pass. Off
    // (followStamps false): every pass compares every device (as a pass before stamps did).
    void setFullPassInterval(std::chrono::microseconds interval) { fullPassInterval_ = interval; }
    void setFollowingStamps(bool following) { followingStamps_ = following; }
    // Whether the pass beginPass opened compares every device (a full pass, as described above).
    bool fullPass() const { return fullPass_; }
    // The largest of the device's change stamp, its parent's identity stamp and its records' change
    // stamps: still while nothing the device is read from was written.
    static uint64_t changeStampOf(const UnifiedDevice& device) { return stampsOf(device).changed; }
    // The counts of the pass the last endPass closed.
    PassCounts lastPass() const { return lastPass_; }
    size_t mismatches() const { return mismatches_; }
    size_t size() const { return entries_.size(); }

private:
    // The largest of the device's change stamp, its parent's identity stamp and its records' change
    // stamps, and the largest answer stamp of its records.
    struct Stamps {
        uint64_t changed = 0;
        uint64_t answered = 0;
    };
    static Stamps stampsOf(const UnifiedDevice& device);
    struct Entry {
        std::string inputs;
        SnapshotPtr snapshot;
        Stamps stamps;  // when the inputs were last read
        bool asked = false;
    };
    // The kept snapshot of an entry whose inputs are unchanged (compared with a fresh one when checking).
    SnapshotPtr kept(const UnifiedDevice& device, const std::string& stableId, Entry& entry);
    // `candidate` when a fresh extraction equals it; else the fresh one, kept in the entry (a mismatch).
    SnapshotPtr checked(const UnifiedDevice& device, const std::string& stableId, Entry& entry,
                        const SnapshotPtr& candidate);
    // The entry's snapshot with the protocol statuses read afresh; scratch_ holds the device's inputs.
    SnapshotPtr retimed(const UnifiedDevice& device, const std::string& stableId, Entry& entry,
                        SnapshotPtr* timesOnlySince);
    std::unordered_map<const UnifiedDevice*, Entry> entries_;
    std::string scratch_;
    PassCounts pass_;
    PassCounts lastPass_;
    size_t mismatches_ = 0;
    bool keeping_ = true;
    bool checking_ = false;
    bool followingStamps_ = true;
    std::chrono::microseconds fullPassInterval_ = kDefaultFullPassInterval;
    bool fullPass_ = true;
    bool everFull_ = false;
    int64_t lastFullAt_ = 0;  // monotonic microseconds
    int64_t wallOffset_ = 0;  // wall less monotonic time at the last full pass
    // A move of the wall clock against the monotonic one beyond this since the last full pass (the
    // clock was set) makes a full pass; a slower drift waits for the next one.
    static constexpr int64_t kClockSetMicros = 1000;
    uint64_t structureVersion_ = 0;
};

// What extractSnapshot(device, stableId) reads, written to `out` (cleared first) so that equal texts mean
// equal snapshots. False when the snapshot depends on more than that (see UIDeviceSnapshotCache).
bool writeSnapshotInputs(const UnifiedDevice& device, const std::string& stableId, std::string& out);
// Whether what extractSnapshot(device, stableId) reads now gives exactly the text `kept` (a text that
// writeSnapshotInputs wrote), read in place without writing it out; NotKeepable where writeSnapshotInputs
// would answer false.
// TimesOnly: the same but for the records' last-seen times (and the wall-clock milliseconds they show as).
enum class SnapshotInputsMatch { Same, TimesOnly, Changed, NotKeepable };
SnapshotInputsMatch compareSnapshotInputs(const UnifiedDevice& device, const std::string& stableId,
                                          std::string_view kept);

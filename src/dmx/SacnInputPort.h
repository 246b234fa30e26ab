#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dmx/RollingIdGenerator.h"
#include "dmx/SacnInput.h"
#include "dmx/UniverseMerger.h"
#include "dmx/UniverseOwner.h"
#include "foundation/AcnCid.h"

struct ConnectionInfo;
namespace NX::ACN {
struct DmpLayer;
}

// The universe owner (kind 5, sub-index 0) of one sACN universe. It takes at most two sources at a time,
// chooses between them by priority, runs each source's sequence test, timeouts and synchronisation in a
// SacnInput slot, and merges the slots through a two-input merger (mode 1: the first source to send
// keeps the universe while it sends; two sources at one priority are not merged). A source above a held
// one takes a slot even when both are held (the lowest-priority, then the oldest, source gives way), so
// the highest priority sent is always the universe's data. Its consumers are its processors in the
// universe graph.
//
// Graph wiring: each occupied slot (kind 5, sub-index = the source's id, the universe) feeds the merger;
// the merger feeds the port; the port feeds its consumers. Only the port is registered as an owner.
//
// Threads: packets arrive on the sACN receive threads and checkTimeout on the tick thread, all under the
// controller's tick mutex; the port has no lock of its own.
class SacnInputPort : public TransientUniverseOwner {
public:
    static constexpr int kSlotCount = 2;

    // What a reader (the watch tool, diagnostics) may see of one occupied slot.
    struct SourceView {
        int slot = 0;
        AcnCid cid;
        std::string name;
        uint8_t priority = 0;
        uint16_t syncAddress = 0;
        bool syncEnabled = false;
        uint64_t droppedPackets = 0;
        bool active = false;  // the source whose data the consumers see
    };

    SacnInputPort();
    ~SacnInputPort() override;

    // One valid data packet of this port's universe. True when it left the tick something to do sooner
    // than the tick had planned: a timeout due earlier than before (a source or the merger timing in), or
    // a sync universe joined or left (the membership change is carried out by the tick). Data and
    // timeouts go to the consumers at once, on this thread; a packet that only refreshes them returns
    // false.
    bool inputUniverse(const NX::ACN::DmpLayer* packet, const ConnectionInfo& connection);
    // Frees a slot: its edge and merger input go, its sync universe is released, its id is freed; the
    // port's priority falls back to 0 once both slots are free.
    void disableHandler(int slot);
    // Both slots free, ids and priority forgotten, merger emptied.
    void resetAllParts();
    // Releases the held data of every slot whose source synchronises on `syncAddress`. True, as for
    // inputUniverse, when a timeout became due earlier than before.
    bool syncSources(uint16_t syncAddress);

    UniverseView getOwnedUniverseData() const override;
    void checkTimeout() override;
    std::optional<int64_t> nextTimeoutDue() const override;
    void handleChangedData(const DataChangeInfo* info) override;
    void handleTimeout(const UniverseOwner* owner) override;
    void sync() override { slots_[0].sync(); }
    void synced() override { slots_[0].synced(); }
    void syncLost() override { slots_[0].syncLost(); }
    bool isSyncEnabled() const override { return slots_[0].isSyncEnabled(); }
    // Re-addressing starts afresh (resetAllParts: both slots, the ids, the priority, the merged data).
    void setUniverseAddressInternally(UniverseAddress address) override;

    uint8_t priority() const { return priority_; }
    int freeSlot() const { return freeSlot_; }
    const SacnInput& slot(int index) const { return slots_[size_t(index)]; }
    SacnInput& slot(int index) { return slots_[size_t(index)]; }
    const UniverseMerger<2>& merger() const { return merger_; }
    const RollingIdGenerator<uint8_t, AcnCid, 2>& ids() const { return ids_; }
    // The occupied slots, in slot order.
    std::vector<SourceView> sources() const;
    // The CID of the source whose data the consumers see, if any.
    std::optional<AcnCid> activeCid() const;
    // Packets refused because of priority, a full port or an unknown terminated source.
    uint64_t refusedPackets() const { return refusedPackets_; }

private:
    // What the tick plans with: the next timeout and the sync universes the slots hold.
    struct TickState {
        std::optional<int64_t> due;
        std::array<uint16_t, kSlotCount> syncAddresses{};
    };
    TickState tickState() const;
    // Whether going from `before` to now leaves the tick something to do sooner than it planned.
    bool handsOverSince(const TickState& before) const;
    void applyPacket(const NX::ACN::DmpLayer* packet);
    int slotOf(const AcnCid& cid) const;
    // The held slot a newcomer of `priority` takes when both are held: the lowest priority below it,
    // then the one claimed first; -1 when every held source is at or above it.
    int displaceableSlot(uint8_t priority) const;
    void takeSlot(int slot, uint8_t id, uint16_t universe, const AcnCid& cid);
    // The source ended its stream (Stream_Terminated): its consumers see it as timed out at once, then the
    // slot and its id are freed; the packet's data is not applied.
    void terminateSource(int slot);
    void refuse(const AcnCid& cid);
    // Counts a refused packet of `cid` and notes when and which source was last refused (it is live,
    // though not shown).
    void noteRefused(const AcnCid& cid);
    // The merger lost its last input while another source is live: a held one takes the universe at once,
    // or the consumers' time-out waits for a refused one's next packet (heldTimeoutDue_). False when no
    // source is live, so the consumers see the time-out now.
    bool takeOverFromLiveSource();

    uint8_t priority_ = 0;
    std::array<SacnInput, kSlotCount> slots_;
    int freeSlot_ = 0;
    // Only a source that holds a slot holds an id: released with its slot; a refused newcomer gets none.
    RollingIdGenerator<uint8_t, AcnCid, 2> ids_;
    UniverseMerger<2> merger_{UniverseMerger<2>::kModeFirstInput};
    bool edgeAdded_ = false;
    int selected_ = 0;
    uint64_t refusedPackets_ = 0;
    // The order in which the slots were taken (a counter, not a time): the older of two equal sources
    // gives way first.
    std::array<uint64_t, kSlotCount> claimedAt_{};
    uint64_t claims_ = 0;
    // Graph time (µs) of the latest refused packet, and the time-out the consumers get if the refused
    // source does not send again before it would itself have timed out.
    std::optional<int64_t> lastRefusedAt_;
    AcnCid lastRefusedCid_;
    std::optional<int64_t> heldTimeoutDue_;
};

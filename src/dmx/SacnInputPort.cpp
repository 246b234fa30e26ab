#include "dmx/SacnInputPort.h"

#include <algorithm>

#include "dmx/SacnPacket.h"
#include "dmx/UniverseManager.h"

SacnInputPort::SacnInputPort() = default;

SacnInputPort::~SacnInputPort() {
    if (UniverseManager* manager = UniverseManager::instance()) {
        if (address_.isValid() && manager->getUniverseOwner(address_) == this) manager->removeOwner(this);
        for (SacnInput& slot : slots_) manager->removeProcessingEdge(&slot, &merger_);
        manager->removeProcessingEdgesFromNode(&merger_);
        manager->removeProcessingEdgesFromNode(this);
    }
    for (SacnInput& slot : slots_) slot.reset();
}

int SacnInputPort::slotOf(const AcnCid& cid) const {
    for (int i = 0; i < kSlotCount; ++i)
        if (!slots_[size_t(i)].isFree() && slots_[size_t(i)].cid() == cid) return i;
    return -1;
}

void SacnInputPort::refuse(const AcnCid& cid) {
    noteRefused(cid);
    // Only sources in a slot hold an id: a refused newcomer must not keep one.
    if (slotOf(cid) < 0) ids_.release(cid);
}

void SacnInputPort::noteRefused(const AcnCid& cid) {
    ++refusedPackets_;
    lastRefusedAt_ = universeGraphNowMicroseconds();
    lastRefusedCid_ = cid;
}

bool SacnInputPort::takeOverFromLiveSource() {
    // Only the loss of the merger's last input hands over (its own data time-out with a source still in is
    // told as it is).
    if (!merger_.inputs().empty()) return false;
    const int64_t now = universeGraphNowMicroseconds();
    // A source held beside the one that went (two at one priority) has its data in its slot: it takes the
    // universe at once, unless it is due to time out in this same pass.
    for (SacnInput& slot : slots_) {
        const Universe& universe = slot.getOwnedUniverse();
        if (slot.isFree() || universe.timedOut || universe.lastDataWriteTime + slot.dataTimeout() < now) continue;
        const DataChangeInfo info{slot.getOwnedUniverseData(), &slot, nullptr};
        merger_.handleChangedData(&info);
        return true;
    }
    // A source refused while the one that went was above it is still sending: its next packet takes the
    // universe. The consumers hear of a time-out only if it goes silent as well.
    if (lastRefusedAt_ && *lastRefusedAt_ + SacnInput::kSourceTimeoutUs >= now) {
        heldTimeoutDue_ = *lastRefusedAt_ + SacnInput::kSourceTimeoutUs + 1;
        universeGraphTimeoutArmed();
        return true;
    }
    return false;
}

int SacnInputPort::displaceableSlot(uint8_t priority) const {
    int chosen = -1;
    for (int i = 0; i < kSlotCount; ++i) {
        const SacnInput& slot = slots_[size_t(i)];
        if (slot.isFree() || slot.lastPriority() >= priority) continue;
        if (chosen < 0) {
            chosen = i;
            continue;
        }
        const SacnInput& best = slots_[size_t(chosen)];
        if (slot.lastPriority() < best.lastPriority() ||
            (slot.lastPriority() == best.lastPriority() && claimedAt_[size_t(i)] < claimedAt_[size_t(chosen)]))
            chosen = i;
    }
    return chosen;
}

void SacnInputPort::takeSlot(int index, uint8_t id, uint16_t universe, const AcnCid& cid) {
    SacnInput& slot = slots_[size_t(index)];
    claimedAt_[size_t(index)] = ++claims_;
    // The refused source noted last is refused no more: it cannot take over from itself.
    if (lastRefusedAt_ && lastRefusedCid_ == cid) lastRefusedAt_.reset();
    slot.setUniverseAddressInternally(UniverseAddress::make(UniverseAddress::kKindSacn, id, universe));
    slot.claim(cid);
    if (UniverseManager* manager = UniverseManager::instance()) manager->addProcessingEdge(&slot, &merger_);
    selected_ = -1;
    freeSlot_ = -1;
}

SacnInputPort::TickState SacnInputPort::tickState() const {
    TickState state{nextTimeoutDue(), {}};
    for (int i = 0; i < kSlotCount; ++i) state.syncAddresses[size_t(i)] = slots_[size_t(i)].syncAddress();
    return state;
}

bool SacnInputPort::handsOverSince(const TickState& before) const {
    const TickState after = tickState();
    // The tick waits until the earliest timeout it saw: one that moved later (data refreshed) or went
    // away (a source gone) leaves that wait as it is, one that is new or sooner must shorten it.
    if (after.due && (!before.due || *after.due < *before.due)) return true;
    // A sync universe taken or given back queues a membership change for the tick.
    return after.syncAddresses != before.syncAddresses;
}

bool SacnInputPort::inputUniverse(const NX::ACN::DmpLayer* packet, const ConnectionInfo&) {
    if (!packet) return false;
    const TickState before = tickState();
    applyPacket(packet);
    return handsOverSince(before);
}

void SacnInputPort::applyPacket(const NX::ACN::DmpLayer* packet) {
    const AcnCid& cid = packet->cid;

    // Stream_Terminated: the source says goodbye; its data is not applied.
    if (packet->isStreamTerminated()) {
        if (const int slot = slotOf(cid); slot >= 0) terminateSource(slot);
        return;
    }

    // Preview_Data is for visualisers, not for live output: it takes no slot and changes no data.
    if (packet->isPreview()) return;

    const uint8_t p = packet->priority;
    uint8_t id = ids_.get(cid);
    if (id == ids_.kInvalidId) {
        // Both slots are held. By E1.31 the highest priority is the universe's data: a newcomer above a
        // held source takes the slot of the lowest-priority (then the oldest) one; at or below them all
        // it is refused, as it would be beside them.
        const int displaced = p >= priority_ ? displaceableSlot(p) : -1;
        if (displaced >= 0) {
            disableHandler(displaced);
            id = ids_.get(cid);
        }
        if (id == ids_.kInvalidId) {
            noteRefused(cid);
            return;
        }
    }

    int slot = -1;
    if (!slots_[0].isFree() && slots_[0].cid() == cid)
        slot = 0;
    else if (freeSlot_ == -1 && slots_[0].isFree())
        freeSlot_ = 0;

    if (slots_[1].isFree() || slots_[1].cid() != cid) {
        if (freeSlot_ == -1 && slots_[1].isFree()) freeSlot_ = 1;
        if (p < priority_) {
            if (slot == -1) {
                refuse(cid);
                return;
            }
            if (!slots_[1].isFree()) {  // the source in slot 0 fell below the one in slot 1
                disableHandler(0);
                noteRefused(cid);
                return;
            }
        }
    } else {
        slot = 1;
        if (p < priority_ && !slots_[0].isFree()) {
            disableHandler(1);
            noteRefused(cid);
            return;
        }
    }

    // A higher priority takes the universe over.
    if (p > priority_)
        for (int i = 0; i < kSlotCount; ++i)
            if (!slots_[size_t(i)].isFree() && slots_[size_t(i)].cid() != cid) disableHandler(i);

    if (slot == -1) {
        if (freeSlot_ == -1) {
            refuse(cid);
            return;
        }
        slot = freeSlot_;
        takeSlot(slot, id, packet->universe, cid);
    }
    priority_ = p;

    const DataChangeInfo info{UniverseView(packet->propertyValues.data(), packet->propertyValueCount), this, packet};
    slots_[size_t(slot)].handleChangedData(&info);
}

void SacnInputPort::disableHandler(int index) {
    if (index < 0 || index >= kSlotCount) return;
    SacnInput& slot = slots_[size_t(index)];
    if (UniverseManager* manager = UniverseManager::instance()) manager->removeProcessingEdge(&slot, &merger_);
    merger_.removeInput(slot.getUniverseAddress());
    if (!slot.isFree()) ids_.release(slot.cid());
    slot.release();
    if (freeSlot_ == -1 || freeSlot_ > index) freeSlot_ = index;
    // With no source left, a new source of any priority may take the universe.
    if (slots_[0].isFree() && slots_[1].isFree()) priority_ = 0;
}

void SacnInputPort::terminateSource(int index) {
    SacnInput& slot = slots_[size_t(index)];
    // Tell the merger (and through it the consumers, when this was the source they saw) at once, as a
    // timeout would.
    if (!slot.getOwnedUniverse().timedOut) {
        slot.getOwnedUniverse().timedOut = true;
        if (UniverseManager* manager = UniverseManager::instance()) manager->notifyProcessorsOfUniverseTimeout(&slot);
    } else if (merger_.isInput(&slot)) {
        merger_.handleTimeout(&slot);
    }
    disableHandler(index);
}

void SacnInputPort::resetAllParts() {
    for (int i = 0; i < kSlotCount; ++i) disableHandler(i);
    ids_.clear();
    priority_ = 0;
    freeSlot_ = 0;
    selected_ = 0;
    merger_.reset();
    lastRefusedAt_.reset();
    heldTimeoutDue_.reset();
}

bool SacnInputPort::syncSources(uint16_t syncAddress) {
    if (syncAddress == 0) return false;
    const TickState before = tickState();
    for (SacnInput& slot : slots_)
        if (!slot.isFree() && slot.syncAddress() == syncAddress) slot.sync();
    return handsOverSince(before);
}

UniverseView SacnInputPort::getOwnedUniverseData() const {
    return selected_ == -1 ? merger_.getOwnedUniverseData() : slots_[0].getOwnedUniverseData();
}

void SacnInputPort::checkTimeout() {
    for (int i = 0; i < kSlotCount; ++i) {
        SacnInput& slot = slots_[size_t(i)];
        if (slot.isFree()) continue;
        slot.checkTimeout();
        if (slot.getOwnedUniverse().timedOut) disableHandler(i);
    }
    merger_.checkTimeout();
    // The refused source that was to take over did not send again: now the universe has timed out.
    if (heldTimeoutDue_ && *heldTimeoutDue_ <= universeGraphNowMicroseconds()) {
        heldTimeoutDue_.reset();
        if (UniverseManager* manager = UniverseManager::instance()) manager->notifyProcessorsOfUniverseTimeout(this);
    }
}

std::optional<int64_t> SacnInputPort::nextTimeoutDue() const {
    std::optional<int64_t> due = merger_.nextTimeoutDue();
    if (heldTimeoutDue_) due = due ? std::min(*due, *heldTimeoutDue_) : *heldTimeoutDue_;
    for (const SacnInput& slot : slots_) {
        if (slot.isFree()) continue;
        if (const auto at = slot.nextTimeoutDue()) due = due ? std::min(*due, *at) : *at;
    }
    return due;
}

void SacnInputPort::handleChangedData(const DataChangeInfo* info) {
    if (!info) return;
    UniverseManager* manager = UniverseManager::instance();
    if (!manager) return;
    heldTimeoutDue_.reset();  // a source has the universe again
    const DataChangeInfo forwarded{info->view, this, info->packet};
    manager->notifyProcessorsOfUniverseChange(&forwarded);
}

void SacnInputPort::handleTimeout(const UniverseOwner*) {
    // The merger lost its last input: a universe that still has a live source is not timed out.
    if (takeOverFromLiveSource()) return;
    if (UniverseManager* manager = UniverseManager::instance()) manager->notifyProcessorsOfUniverseTimeout(this);
}

void SacnInputPort::setUniverseAddressInternally(UniverseAddress address) {
    resetAllParts();
    address_ = address;
    if (UniverseManager* manager = UniverseManager::instance()) {
        manager->addProcessingEdge(&merger_, this);
        edgeAdded_ = true;
    }
}

std::vector<SacnInputPort::SourceView> SacnInputPort::sources() const {
    std::vector<SourceView> result;
    const UniverseOwner* active = selected_ == -1 ? merger_.firstInput() : nullptr;
    for (int i = 0; i < kSlotCount; ++i) {
        const SacnInput& slot = slots_[size_t(i)];
        if (slot.isFree()) continue;
        result.push_back(SourceView{i, slot.cid(), std::string(slot.sourceName()), slot.lastPriority(),
                                    slot.syncAddress(), slot.isSyncEnabled(), slot.droppedPackets(), active == &slot});
    }
    return result;
}

std::optional<AcnCid> SacnInputPort::activeCid() const {
    const UniverseOwner* active = selected_ == -1 ? merger_.firstInput() : nullptr;
    for (const SacnInput& slot : slots_)
        if (!slot.isFree() && active == &slot) return slot.cid();
    return std::nullopt;
}

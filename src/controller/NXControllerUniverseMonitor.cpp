/*
 * Claims a fixed set of input slots per protocol, so that a universe which has no owner yet can
 * still feed a monitor tap through the universe manager's graph. Connecting a tap finds or claims
 * the owner, adds a graph edge and counts the tap on its slot; disconnecting reverses this and
 * frees the slot with the last tap. sACN and Sig-Net slots also hold a network subscription, which
 * is taken and given back with the slot. The public methods take the tick lock, and the `Locked`
 * forms rely on the caller holding it.
 */
#include "controller/NXController.h"

#include <algorithm>
#include <string>

#include "artnet/ArtNetPackets.h"
#include "controller/SignetControllerSupport.h"

// The universe monitor slots: Art-Net, sACN and Sig-Net inputs claimed for the live DMX monitor, their
// taps, and the pages of the server's own Art-Net node that announce the monitored Art-Net universes.

// ---------------------------------------------------------------- universe monitor slots

UniverseOwner* NXController::ensureUniverseMonitorOwner(UniverseAddress address) {
    const TickLock lock = lockTickExecution();
    return ensureUniverseMonitorOwnerLocked(address);
}

// Returns the owner already registered for the address, which need not be a monitor slot, before
// it tries to claim one. A newly claimed slot starts with a count of 0, because taps are counted
// by connectUniverseOutput alone. Null means that the address is not supported, that no slot is
// free or that a claim step was refused.
UniverseOwner* NXController::ensureUniverseMonitorOwnerLocked(UniverseAddress address) {
    if (UniverseOwner* owner = universeManager_.getUniverseOwner(address)) return owner;
    switch (address.kind()) {
        case UniverseAddress::kKindArtNet: {
            if (address.subIndex() != 0) return nullptr;
            for (auto& slot : artNetMonitorSlots_) {
                if (!slot.isFree()) continue;
                // The address goes in before addOwner, which is handed nothing but the input. If
                // the manager refuses, the default address is put back, so that the failed claim
                // does not keep the slot's address.
                slot.input.setUniverseAddress(address);
                if (!universeManager_.addOwner(&slot.input)) {
                    slot.input.setUniverseAddress(UniverseAddress());
                    return nullptr;
                }
                slot.outputCount = 0;
                return &slot.input;
            }
            return nullptr;
        }
        case UniverseAddress::kKindSignet: {
            if (address.subIndex() > 1 || !signetSupport_) return nullptr;
            for (auto& slot : signetMonitorSlots_) {
                if (!slot.isFree()) continue;
                slot.input.setUniverseAddress(address);
                // Sub-index 0 subscribes to the universe itself and 1 to its preview; the check
                // above has ruled out other values. The undo path and the release must make the
                // same choice, or they would drop the wrong subscription.
                const bool subscribed = address.subIndex() == 0
                                            ? signetSupport_->subscribeToUniverse(address.universe(), slot.input)
                                            : signetSupport_->subscribeToPreviewUniverse(address.universe(), slot.input);
                // Two steps can fail here. Only a subscription that succeeded is withdrawn, so a
                // refused one is not unsubscribed by mistake.
                if (!subscribed || !universeManager_.addOwner(&slot.input)) {
                    if (subscribed) {
                        if (address.subIndex() == 0) signetSupport_->unsubscribeFromUniverse(address.universe());
                        else signetSupport_->unsubscribeFromPreviewUniverse(address.universe());
                    }
                    slot.input.setUniverseAddress(UniverseAddress());
                    return nullptr;
                }
                slot.outputCount = 0;
                return &slot.input;
            }
            return nullptr;
        }
        case UniverseAddress::kKindSacn: {
            if (address.subIndex() != 0) return nullptr;
            for (auto& slot : sacnMonitorSlots_) {
                if (!slot.isFree()) continue;
                // A refused join (16 groups in use, a universe outside 1..63999, no socket) frees the
                // slot: a claimed slot that never receives would look like a silent universe.
                if (!sacnSubscriberManager_.subscribeToUniverse(address.universe())) return nullptr;
                slot.input.setUniverseAddress(address);
                if (!universeManager_.addOwner(&slot.input)) {
                    slot.input.setUniverseAddress(UniverseAddress());
                    sacnSubscriberManager_.unsubscribeFromUniverse(address.universe());
                    return nullptr;
                }
                slot.outputCount = 0;
                return &slot.input;
            }
            return nullptr;
        }
        default:
            return nullptr;
    }
}

// Returns true once the edge is in place, also when the owner is not one of the monitor slots; in
// that case no count changes. False means that no edge was added.
bool NXController::connectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) {
    if (!tap || !address.isValid()) return false;
    const TickLock lock = lockTickExecution();
    UniverseOwner* owner = ensureUniverseMonitorOwnerLocked(address);
    if (!owner) return false;
    universeManager_.addProcessingEdge(owner, tap);
    // Adds one tap to the slot that contains the owner and returns true for the first tap only.
    // With two connects to one Art-Net universe the count goes 0, 1, 2, and the pages are rebuilt
    // only at 1.
    auto count = [&](auto& slots) -> bool {
        for (auto& slot : slots) {
            if (&slot.input != owner) continue;
            ++slot.outputCount;
            return slot.outputCount == 1;
        }
        return false;
    };
    switch (address.kind()) {
        case UniverseAddress::kKindArtNet:
            if (count(artNetMonitorSlots_)) refreshArtNetUniverseMonitorPortsLocked();
            break;
        case UniverseAddress::kKindSacn: count(sacnMonitorSlots_); break;
        case UniverseAddress::kKindSignet: count(signetMonitorSlots_); break;
        default: break;
    }
    return true;
}

// Undoes one successful connect. The slot counts taps without remembering which ones they are, so
// calls must pair with connects. The edge is removed before the owner can be released, while the
// owner is still registered.
void NXController::disconnectUniverseOutput(UniverseAddress address, UniverseGraphNode* tap) {
    if (!tap || !address.isValid()) return;
    const TickLock lock = lockTickExecution();
    UniverseOwner* owner = universeManager_.getUniverseOwner(address);
    if (!owner) return;
    universeManager_.removeProcessingEdge(owner, tap);
    // Returns true only when the slot was released. A count of 2 drops to 1 and keeps the slot; a
    // count of 1 releases it. An owner outside the slots matches nothing and stays registered.
    auto drop = [&](auto& slots) -> bool {
        for (auto& slot : slots) {
            if (&slot.input != owner) continue;
            if (slot.outputCount > 1) {
                --slot.outputCount;
                return false;
            }
            slot.outputCount = 0;
            releaseUniverseMonitorOwnerLocked(address);
            return true;
        }
        return false;
    };
    switch (address.kind()) {
        case UniverseAddress::kKindArtNet:
            if (drop(artNetMonitorSlots_)) refreshArtNetUniverseMonitorPortsLocked();
            break;
        case UniverseAddress::kKindSacn: drop(sacnMonitorSlots_); break;
        case UniverseAddress::kKindSignet: drop(signetMonitorSlots_); break;
        default: break;
    }
}

bool NXController::releaseUniverseMonitorOwner(UniverseAddress address) {
    const TickLock lock = lockTickExecution();
    return releaseUniverseMonitorOwnerLocked(address);
}

// Frees the slot whatever its tap count is, and returns false when no slot of that kind carries
// the address. It does not rebuild the Art-Net pages; disconnectUniverseOutput does that after the
// release.
bool NXController::releaseUniverseMonitorOwnerLocked(UniverseAddress address) {
    if (!address.isValid()) return false;
    // Resetting the address comes after removeOwner, so the manager still sees the input with the
    // address it was registered under.
    auto release = [&](auto& slots, auto&& undo) -> bool {
        for (auto& slot : slots) {
            if (slot.input.getUniverseAddress() != address) continue;
            undo();
            universeManager_.removeOwner(&slot.input);
            slot.input.setUniverseAddress(UniverseAddress());
            slot.outputCount = 0;
            return true;
        }
        return false;
    };
    switch (address.kind()) {
        case UniverseAddress::kKindSacn:
            return release(sacnMonitorSlots_, [&] { sacnSubscriberManager_.unsubscribeFromUniverse(address.universe()); });
        case UniverseAddress::kKindSignet:
            return release(signetMonitorSlots_, [&] {
                if (!signetSupport_) return;
                if (address.subIndex() == 0) signetSupport_->unsubscribeFromUniverse(address.universe());
                else signetSupport_->unsubscribeFromPreviewUniverse(address.universe());
            });
        case UniverseAddress::kKindArtNet:
            // Claiming an Art-Net slot took no subscription, so there is nothing to undo.
            return release(artNetMonitorSlots_, [] {});
        default:
            return false;
    }
}

void NXController::refreshArtNetUniverseMonitorPorts() {
    const TickLock lock = lockTickExecution();
    refreshArtNetUniverseMonitorPortsLocked();
}

// Rebuilds the monitor pages from the slots instead of patching them, so it can run after any
// change of the counts. The caller holds the tick lock.
void NXController::refreshArtNetUniverseMonitorPortsLocked() {
    ArtNetDeviceInfo& node = artNetDeviceInfoManager_.getLocalDevice();
    // The whole monitor range is erased first, because fewer slots may be in use than at the last
    // rebuild and leftover pages would still announce their universes.
    for (uint8_t bind = kFirstMonitorBindIndex; bind < kFirstMonitorBindIndex + kArtNetMonitorSlots; ++bind)
        node.pollReplies.erase(bind);
    // Bind indexes advance only for announced slots, which leaves no gaps: if the first and third
    // slots are in use, they get kFirstMonitorBindIndex and the index after it.
    uint8_t bindIndex = kFirstMonitorBindIndex;
    for (const auto& slot : artNetMonitorSlots_) {
        const UniverseAddress address = slot.input.getUniverseAddress();
        // A slot claimed through ensureUniverseMonitorOwner but not yet tapped has a count of 0
        // and is not announced.
        if (slot.outputCount == 0 || !address.isValid() || address.kind() != UniverseAddress::kKindArtNet) continue;
        // An Art-Net port address has 15 bits. Its low four select the universe within a sub-net
        // and are stored apart from the rest: 0x1234 gives base 0x1230 and output 0x0004.
        const uint16_t portAddress = address.universe() & 0x7FFF;
        ArtNetPort port;
        port.portState = PortState(2);
        port.portType = 0x80;
        port.baseAddress = ArtNetPortAddress(portAddress & 0x7FF0);
        port.addressOut = ArtNetPortAddress(portAddress & 0x000F);
        node.addPort(port, bindIndex);
        if (ArtPollReplyMembers* page = node.findPage(bindIndex)) {
            char name[ArtPollReplyMembers::kShortNameSize] = {};
            // Cutting the text one short of the field size keeps the last byte of the zeroed
            // buffer as the terminator.
            const std::string text = ("Art-Net " + std::to_string(portAddress)).substr(0, ArtPollReplyMembers::kShortNameSize - 1);
            std::copy(text.begin(), text.end(), name);
            page->setShortName(name);
        }
        ++bindIndex;
    }
}

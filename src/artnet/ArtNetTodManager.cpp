/*
 * Gathers the ArtTodData blocks of a node's port into one list of RDM UIDs, then replaces that
 * port's earlier listing in a table keyed by UID. An entry can have several advertisers, one of
 * which is its route; an entry that loses its last advertiser is marked unrouted and stays until
 * room is needed. The side indexes by port, by route address and by age must change together with
 * the entries. Callbacks are fed from reports, which are cut into slices when there are many.
 * Incomplete sequences and the table are both bounded, with room shared between nodes.
 */
#include "artnet/ArtNetTodManager.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetPackets.h"
#include "foundation/HeapRelease.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/WarningThrottle.h"

namespace {

std::string portText(const ArtNetTodAdvertiserIdentity& identity) {
    return identity.ip.toString() + " bindIndex=" + std::to_string(identity.bindIndex) +
           " port=" + std::to_string(identity.port);
}

}  // namespace

// The result points into the entry's advertiser vector, so adding or removing an advertiser
// invalidates it. Null means the port does not list this UID at present.
const ArtNetTodAdvertiser* ArtNetTodEntry::findAdvertiser(const ArtNetTodAdvertiserIdentity& identity) const {
    for (const ArtNetTodAdvertiser& advertiser : advertisers)
        if (advertiser.identity() == identity) return &advertiser;
    return nullptr;
}

// The static_cast assigns just the identity part of the result, and the route details are then
// filled in from the sequence. The sequence's time becomes lastSeen, so a UID's age runs from the
// completion of its list, not from block zero.
ArtNetTodAdvertiser ArtNetTodManager::PendingTodSequence::advertiser() const {
    ArtNetTodAdvertiser result;
    static_cast<ArtNetTodAdvertiserIdentity&>(result) = identity;
    result.net = net;
    result.address = address;
    result.link = link;
    result.lastSeen = time;
    return result;
}

ArtNetTodManager::ArtNetTodManager(ArtNetRemoteDeviceMap& remoteDevices, const NXSystemTimeInterface* time,
                                   size_t maxEntries, size_t maxPendingSequences)
    : remoteDevices_(remoteDevices), time_(time), maxEntries_(maxEntries), maxPendingSequences_(maxPendingSequences) {}

// Without a time source the clock stands at 0, so sequences and advertisers are stamped 0 as well.
int64_t ArtNetTodManager::now() const { return time_ ? time_->getMonotonicTimeInMicroseconds() : 0; }

// Records are looked up by address alone and the bind index is left unused: the ports of one
// address share a record, and the caller picks the page for its bind index. The record stays owned
// by the device map.
ArtNetRemoteDeviceInfo* ArtNetTodManager::getRemoteDeviceData(IPv4 ip, uint8_t) const {
    auto it = remoteDevices_.find(ArtNetDeviceIdentifier(ip));
    return it == remoteDevices_.end() ? nullptr : it->second.get();
}

RdmUid ArtNetTodManager::getDefaultResponderUid(const ArtNetTodAdvertiserIdentity& identity) const {
    const ArtNetRemoteDeviceInfo* record = getRemoteDeviceData(identity.ip, identity.bindIndex);
    if (!record) return {};
    const ArtPollReplyMembers* page = record->info.findPage(identity.bindIndex);
    return page ? page->defaultResponderUid() : RdmUid{};
}

// Port 0 is a filler here, because the lookup reads just the address and the bind index.
RdmUid ArtNetTodManager::getDefaultResponderUid(const ArtNetTodEntry& entry) const {
    return getDefaultResponderUid(ArtNetTodAdvertiserIdentity{entry.ip, entry.bindIndex, 0});
}

// Returns a copy of the UIDs whose chosen route goes through this address. A UID that the node
// lists but that is routed through another node is not among them; uidsAdvertisedBy covers such
// listings.
std::vector<RdmUid> ArtNetTodManager::uidsRoutedThrough(IPv4 ip) const {
    auto it = routedThrough_.find(ip);
    if (it == routedThrough_.end()) return {};
    return std::vector<RdmUid>(it->second.begin(), it->second.end());
}

// The pointer leads into the live index. The set is erased when the port's last UID is removed, so
// the pointer must not be kept across a change to the table.
const std::set<RdmUid>* ArtNetTodManager::uidsAdvertisedBy(const ArtNetTodAdvertiserIdentity& identity) const {
    auto it = byIdentity_.find(identity);
    return it == byIdentity_.end() ? nullptr : &it->second;
}

// The table, its indexes, the pending sequences and the waiting reports have to go together, since
// they refer to one another by UID or identity. No lost or updated callback runs for what is
// removed, and the configured limits stay.
void ArtNetTodManager::clear() {
    entries_.clear();
    pending_.clear();
    pendingByNode_.clear();
    pendingUids_ = 0;
    deferred_.clear();
    deferredOrder_.clear();
    byIdentity_.clear();
    routedThrough_.clear();
    expiry_.clear();
    unrouted_.clear();
}

// --- receiving

bool ArtNetTodManager::isKnownNode(const ArtNetRemoteDeviceInfo* record) {
    // A record counts once it has at least one stored poll reply, is not marked as source only and
    // is not in state 2.
    return record && !record->sourceOnly && !record->info.pollReplies.empty() && record->info.state != 2;
}

void ArtNetTodManager::receivedTodData(IPv4 source, NXNetworkLinkInterface* link, const ArtTodDataView& packet) {
    const int64_t time = now();
    const std::string ip = source.toString();
    // Only a node that answers ArtPoll routes RDM: any other host could fill the table at will.
    ArtNetRemoteDeviceInfo* record = getRemoteDeviceData(source, packet.bindIndex());
    if (!isKnownNode(record)) {
        TRAFFIC_LOG_WARNING("artnet.tod_not_a_node", source.value,
                            "Ignoring ArtTodData from " + ip + ": not a node that answers ArtPoll");
        return;
    }
    record->lastTodDataTime = time;

    const ArtNetTodAdvertiserIdentity identity{source, packet.bindIndex(), packet.port()};

    // Any response other than a full list ends the sequence being gathered for this port. UIDs
    // committed from an earlier list keep their routes until they expire or a new list replaces
    // them.
    if (const uint8_t response = packet.commandResponse(); response != ArtTodDataMembers::kTodFull) {
        dropSequence(identity);
        // The NAK throttle key holds address, bind index and port, so two ports of a node are
        // throttled apart: bind index 1 and port 2 give the low 16 bits 0x0102. Unsupported
        // responses are throttled by address alone.
        if (response == ArtTodDataMembers::kTodNak)
            TRAFFIC_LOG_WARNING("artnet.tod_nak", (uint64_t(source.value) << 16) | (identity.bindIndex << 8) | identity.port,
                                "ArtTodData TodNak from " + portText(identity));
        else
            TRAFFIC_LOG_WARNING("artnet.tod_response", source.value,
                                "Unsupported ArtTodData response " + std::to_string(response) + " from " + ip);
        return;
    }

    PendingTodSequence* sequence = nullptr;
    if (packet.blockCount() != 0) {
        auto it = pending_.find(identity);
        if (it == pending_.end()) {
            TRAFFIC_LOG_WARNING("artnet.tod_no_block_zero", source.value,
                                "Ignoring ArtTodData block without block zero from " + ip +
                               " block=" + std::to_string(packet.blockCount()));
            return;
        }
        sequence = &it->second;
        // Blocks must arrive strictly in order with the same total and port address. If block 1
        // comes twice, the second finds nextBlock at 2 and the whole sequence is dropped, so the
        // port has to begin again at block zero.
        if (packet.blockCount() != sequence->nextBlock || packet.uidTotal() != sequence->uidTotal ||
            packet.net() != sequence->net || packet.address() != sequence->address) {
            TRAFFIC_LOG_WARNING("artnet.tod_inconsistent", source.value,
                                "Discarding inconsistent ArtTodData sequence from " + ip +
                               " block=" + std::to_string(packet.blockCount()));
            dropSequence(it);
            return;
        }
        sequence->link = link;
        sequence->lastUpdate = time;
    } else {
        // The limit applies to ports without a pending sequence, as a repeated block zero just
        // replaces its own. With the table full, a node holding 2 sequences passes 3, so room is
        // made only if another node holds at least 4. When the other nodes hold one each, a
        // newcomer is refused.
        if (!pending_.contains(identity) && pending_.size() >= maxPendingSequences_ &&
            !discardFromLargest(source, pendingSequencesOfNode(source) + 1, false)) {
            TRAFFIC_LOG_WARNING("artnet.tod_pending_full", source.value,
                                "Too many incomplete ArtTodData sequences (" + std::to_string(maxPendingSequences_) +
                               "); ignoring block zero from " + portText(identity));
            return;
        }
        sequence = &startSequence(identity);
        sequence->net = packet.net();
        sequence->address = packet.address();
        sequence->uidTotal = packet.uidTotal();
        sequence->link = link;
        sequence->time = time;
        sequence->lastUpdate = time;
    }

    // The sum is taken in size_t, so it cannot wrap at 16 bits. Having passed this check,
    // receivedCount is at most uidTotal and the narrowing cast below loses nothing.
    if (size_t(sequence->uidTotal) < size_t(sequence->receivedCount) + packet.uidCount()) {
        TRAFFIC_LOG_WARNING("artnet.tod_oversized", source.value,
                            "Discarding oversized ArtTodData sequence from " + ip);
        dropSequence(identity);
        return;
    }
    keepUids(*sequence, packet);
    // Counts what the packet carried, not what keepUids stored. Empty UIDs and UIDs left out by a
    // bound still count, otherwise such a list would never reach its total.
    sequence->receivedCount = uint16_t(sequence->receivedCount + packet.uidCount());
    ++sequence->nextBlock;
    sequence->lastUpdate = time;

    // A total of 250 sent as 200 and 50 completes on block 1. A block zero with a total of 0
    // completes at once and commits an empty list, which withdraws what the port had listed
    // before.
    if (sequence->receivedCount == sequence->uidTotal) {
        sequence->time = time;
        auto it = pending_.find(identity);
        // The accounting reads the size and capacity of the UID vector, so it must come before the
        // move empties it. From the erase on, the sequence pointer is dangling; the local copy is
        // used instead.
        unaccount(it->second);
        const PendingTodSequence complete = std::move(it->second);
        pending_.erase(it);
        if (complete.truncated)
            TRAFFIC_LOG_WARNING("artnet.tod_pending_bound", source.value,
                                "ArtTodData from " + portText(identity) + " lists " + std::to_string(complete.uidTotal) +
                                    " UIDs; " + std::to_string(complete.uids.size()) +
                                    " kept within the bound on incomplete sequences");
        commitSnapshot(complete);
    }
    releaseDiscarded();
}

// --- sequences being gathered

size_t ArtNetTodManager::pendingUidsOfNode(IPv4 ip) const {
    // A node has a record here just while it has sequences pending, so a missing record means
    // zero.
    auto it = pendingByNode_.find(ip);
    return it == pendingByNode_.end() ? 0 : it->second.uids;
}

// Zero leaves the limit concerned as it was. Lowering a limit drops nothing already gathered; it
// takes effect as further UIDs arrive.
void ArtNetTodManager::setPendingUidLimits(size_t total, size_t perNode) {
    if (total != 0) maxPendingUids_ = total;
    if (perNode != 0) maxPendingUidsPerNode_ = perNode;
}

// The old sequence is dropped before the node's count is raised, because dropping a node's last
// sequence also erases its accounting record. The returned reference stays valid while other
// sequences are erased, as the map keeps its elements in place.
ArtNetTodManager::PendingTodSequence& ArtNetTodManager::startSequence(const ArtNetTodAdvertiserIdentity& identity) {
    dropSequence(identity);
    PendingTodSequence& sequence = pending_[identity];
    sequence.identity = identity;
    ++pendingByNode_[identity.ip].sequences;
    return sequence;
}

size_t ArtNetTodManager::pendingSequencesOfNode(IPv4 ip) const {
    auto it = pendingByNode_.find(ip);
    return it == pendingByNode_.end() ? 0 : it->second.sequences;
}

// Must run exactly once for a sequence, while its UIDs are still in place and before it leaves
// pending_. The min calls keep the unsigned totals from wrapping below zero. The bytes added here
// wait for releaseDiscarded to report them.
void ArtNetTodManager::unaccount(const PendingTodSequence& sequence) {
    const size_t uids = sequence.uids.size();
    if (auto node = pendingByNode_.find(sequence.identity.ip); node != pendingByNode_.end()) {
        node->second.uids -= std::min(node->second.uids, uids);
        if (--node->second.sequences == 0) pendingByNode_.erase(node);
    }
    pendingUids_ -= std::min(pendingUids_, uids);
    discardedBytes_ += sequence.uids.capacity() * sizeof(RdmUid) + sizeof(PendingTodSequence);
}

// Returns the iterator after the erased one, so a loop over pending_ can drop sequences as it
// goes.
std::map<ArtNetTodAdvertiserIdentity, ArtNetTodManager::PendingTodSequence>::iterator
ArtNetTodManager::dropSequence(std::map<ArtNetTodAdvertiserIdentity, PendingTodSequence>::iterator it) {
    unaccount(it->second);
    return pending_.erase(it);
}

void ArtNetTodManager::dropSequence(const ArtNetTodAdvertiserIdentity& identity) {
    if (auto it = pending_.find(identity); it != pending_.end()) dropSequence(it);
}

// Reports the freed bytes as one sum after the sequences are gone, and does nothing when none were
// dropped since the last call.
void ArtNetTodManager::releaseDiscarded() {
    if (discardedBytes_ == 0) return;
    ks::heap::noteFreed(discardedBytes_);
    discardedBytes_ = 0;
}

// Finds the node other than ip with the largest amount, in UIDs or in sequences, and drops its
// least recently updated sequence. That node must exceed held, which callers pass as their own
// amount plus one. A node with 10 UIDs passes 11, so the victim needs at least 12; two nodes of
// about equal size therefore cannot keep displacing each other.
bool ArtNetTodManager::discardFromLargest(IPv4 ip, size_t held, bool byUids) {
    auto largest = pendingByNode_.end();
    const auto amount = [byUids](const NodePending& node) { return byUids ? node.uids : node.sequences; };
    for (auto it = pendingByNode_.begin(); it != pendingByNode_.end(); ++it)
        if (it->first != ip && (largest == pendingByNode_.end() || amount(it->second) > amount(largest->second)))
            largest = it;
    if (largest == pendingByNode_.end() || amount(largest->second) <= held) return false;
    auto oldest = pending_.end();
    // Identities sort by address first, so starting at bind index 0 and port 0 reaches the node's
    // sequences as one run. When UIDs are needed, sequences without any are passed over, as
    // dropping them would free no room.
    for (auto it = pending_.lower_bound(ArtNetTodAdvertiserIdentity{largest->first, 0, 0});
         it != pending_.end() && it->first.ip == largest->first; ++it)
        if ((!byUids || !it->second.uids.empty()) && (oldest == pending_.end() || it->second.lastUpdate < oldest->second.lastUpdate))
            oldest = it;
    if (oldest == pending_.end()) return false;
    TRAFFIC_LOG_WARNING("artnet.tod_sequence_room", largest->first.value,
                        "Discarding incomplete ArtTodData sequence from " + portText(oldest->first) +
                            " to make room for " + ip.toString());
    dropSequence(oldest);
    return true;
}

void ArtNetTodManager::keepUids(PendingTodSequence& sequence, const ArtTodDataView& packet) {
    const IPv4 ip = sequence.identity.ip;
    for (size_t i = 0; i < packet.uidCount(); ++i) {
        const RdmUid uid = packet.uid(i);
        if (uid.isEmpty()) continue;
        // Looked up anew for each UID. The record exists already, since startSequence counted this
        // sequence in it.
        NodePending& node = pendingByNode_[ip];
        // The node's own limit comes first, so a node at that limit cannot push others out. The
        // total limit is tested next, and another node's sequence is dropped only when that total
        // is reached.
        const bool room = node.uids < maxPendingUidsPerNode_ &&
                          (pendingUids_ < maxPendingUids_ || discardFromLargest(ip, node.uids + 1, true));
        if (!room) {
            // The remaining UIDs are still walked, and the sequence can still complete. The flag
            // leads to a warning when it does.
            sequence.truncated = true;
            continue;
        }
        // discardFromLargest never drops a sequence of this node, so `sequence` and `node` stay valid.
        sequence.uids.push_back(uid);
        ++node.uids;
        ++pendingUids_;
    }
}

// --- entries and indexes

ArtNetTodEntry* ArtNetTodManager::findOrCreateEntry(const RdmUid& uid, bool& created, const std::set<RdmUid>* keep) {
    // Null means the table is full and no unrouted entry outside keep could be dropped. A new
    // entry has no advertiser yet and is in none of the indexes; the caller must add one.
    created = false;
    if (auto it = entries_.find(uid); it != entries_.end()) return &it->second;
    if (entries_.size() >= maxEntries_ && !dropOneUnroutedEntry(keep)) return nullptr;
    created = true;
    ArtNetTodEntry& entry = entries_[uid];
    entry.uid = uid;
    return &entry;
}

// Counts listings, not distinct UIDs: a UID listed by two ports of the node counts twice.
size_t ArtNetTodManager::advertisementsOfNode(IPv4 ip) const {
    size_t count = 0;
    for (auto it = byIdentity_.lower_bound(ArtNetTodAdvertiserIdentity{ip, 0, 0}); it != byIdentity_.end() && it->first.ip == ip;
         ++it)
        count += it->second.size();
    return count;
}

// Removes the first unrouted entry that is not in keep, and runs no callback for it. Entries with
// a route are not touched, so a table full of routed UIDs yields nothing. The keep set protects
// UIDs of the list being committed, which are about to get a route.
bool ArtNetTodManager::dropOneUnroutedEntry(const std::set<RdmUid>* keep) {
    for (auto it = unrouted_.begin(); it != unrouted_.end(); ++it) {
        if (keep && keep->contains(*it)) continue;
        auto entry = entries_.find(*it);
        if (entry != entries_.end() && !entry->second.advertisers.empty()) continue;  // not expected
        ARTNET_LOG_DEBUG("Dropping Art-RDM entry " + it->toString() + " (no route) to make room");
        if (entry != entries_.end()) entries_.erase(entry);
        unrouted_.erase(it);
        ++droppedEntries_;
        return true;
    }
    return false;
}

// Does not look for duplicates: the caller must have removed this identity from the entry first.
// The vector, the age index and the port index are filled together, and removeAdvertiser undoes
// the same three.
void ArtNetTodManager::addAdvertiser(ArtNetTodEntry& entry, const ArtNetTodAdvertiser& advertiser) {
    entry.advertisers.push_back(advertiser);
    expiry_.emplace(advertiser.lastSeen, advertiser.identity(), entry.uid);
    byIdentity_[advertiser.identity()].insert(entry.uid);
}

// Leaves preferredAdvertiser and the state alone, so the caller has to settle the route
// afterwards. The identity must not refer into the entry's own vector, because it is still used
// after the element is erased.
bool ArtNetTodManager::removeAdvertiser(ArtNetTodEntry& entry, const ArtNetTodAdvertiserIdentity& identity) {
    auto it = std::find_if(entry.advertisers.begin(), entry.advertisers.end(),
                           [&](const ArtNetTodAdvertiser& advertiser) { return advertiser.identity() == identity; });
    if (it == entry.advertisers.end()) return false;
    // The stored lastSeen is part of the index key. An advertiser is therefore refreshed by
    // removing and adding it; changing lastSeen in place would leave an index record that this
    // erase cannot find.
    expiry_.erase(std::make_tuple(it->lastSeen, identity, entry.uid));
    entry.advertisers.erase(it);
    if (auto byId = byIdentity_.find(identity); byId != byIdentity_.end()) {
        byId->second.erase(entry.uid);
        if (byId->second.empty()) byIdentity_.erase(byId);
    }
    return true;
}

// Moves a UID between per-address sets. A missing previous means it had no route, a missing
// current that it has none now. Empty sets are erased, so an address is present only while
// something is routed through it.
void ArtNetTodManager::setRouteIndex(const RdmUid& uid, std::optional<IPv4> previous, std::optional<IPv4> current) {
    if (previous == current) return;
    if (previous) {
        if (auto it = routedThrough_.find(*previous); it != routedThrough_.end()) {
            it->second.erase(uid);
            if (it->second.empty()) routedThrough_.erase(it);
        }
    }
    if (current) routedThrough_[*current].insert(uid);
}

void ArtNetTodManager::commitSnapshot(const PendingTodSequence& sequence) {
    const ArtNetTodAdvertiserIdentity& identity = sequence.identity;
    std::set<RdmUid> snapshot(sequence.uids.begin(), sequence.uids.end());
    // The port's default responder is added even if the list leaves it out, so it does not lose
    // this advertiser for being absent from the list.
    if (const RdmUid own = getDefaultResponderUid(identity); !own.isEmpty()) snapshot.insert(own);

    std::set<RdmUid> affected = snapshot;
    std::set<RdmUid> previous;
    if (auto it = byIdentity_.find(identity); it != byIdentity_.end()) {
        // Copied because removeAdvertiser shrinks, and finally erases, the set that would
        // otherwise be walked. The copy also tells later which UIDs the port had listed before.
        previous = it->second;
        for (const RdmUid& uid : previous) {
            auto entry = entries_.find(uid);
            // The route choice is left as it is for now. A UID that is listed again gets the same
            // identity back, so updatePreferredAdvertiser finds its route still there and a
            // refresh does not move it. Until that call, an entry emptied here is not in
            // unrouted_.
            if (entry != entries_.end() && removeAdvertiser(entry->second, identity)) affected.insert(uid);
        }
    }

    const ArtNetTodAdvertiser advertiser = sequence.advertiser();
    std::vector<RdmUid> added;
    size_t refused = 0, overShare = 0, appliedShare = maxUidsPerNode_;
    // Counted after the port's old listings were removed, so a refresh does not count against
    // itself.
    size_t nodeHeld = advertisementsOfNode(identity.ip);
    // The advertisements each node holds, while the shared table is full.
    std::map<IPv4, size_t> held;
    size_t total = 0;
    const size_t table = sharedTable_;
    if (table != 0) {
        for (const auto& [advertiserIdentity, uids] : byIdentity_) {
            held[advertiserIdentity.ip] += uids.size();
            total += uids.size();
        }
        // The node takes part in the division even if it holds nothing. With a table of 1000 and
        // three nodes holding UIDs, a fourth gets a share of 250, not 333.
        held.try_emplace(identity.ip, 0);
    }
    std::vector<RdmUid> evicted;
    // One advertisement of the node holding the most, when that node is over `fair`; false when none is.
    auto takeRoom = [&](size_t fair) {
        auto largest = held.end();
        for (auto it = held.begin(); it != held.end(); ++it)
            if (it->first != identity.ip && (largest == held.end() || it->second > largest->second)) largest = it;
        if (largest == held.end() || largest->second <= fair) return false;
        auto byId = byIdentity_.lower_bound(ArtNetTodAdvertiserIdentity{largest->first, 0, 0});
        if (byId == byIdentity_.end() || byId->first.ip != largest->first) return false;
        // Identity and UID are copied out, because removeAdvertiser may erase the index record
        // they come from. The highest UID of the node's first port is the one that goes.
        const ArtNetTodAdvertiserIdentity from = byId->first;
        const RdmUid uid = *byId->second.rbegin();
        auto entry = entries_.find(uid);
        if (entry == entries_.end() || !removeAdvertiser(entry->second, from)) return false;
        ARTNET_LOG_DEBUG("Art-RDM table full: " + uid.toString() + " of " + portText(from) + " makes room for " +
                         portText(identity));
        evicted.push_back(uid);
        --largest->second;
        --total;
        return true;
    };
    auto take = [&](const RdmUid& uid) {
        if (maxUidsPerNode_ != 0 && nodeHeld >= maxUidsPerNode_) {
            ++overShare;
            return;
        }
        // A full shared table is divided among the nodes that hold advertisements: a node under its
        // fair share takes room from the node holding the most, one over its own.
        if (const size_t fair = table / std::max<size_t>(1, held.size());
            table != 0 && total >= table && (nodeHeld >= fair || !takeRoom(fair))) {
            appliedShare = fair;
            ++overShare;
            return;
        }
        bool created = false;
        ArtNetTodEntry* entry = findOrCreateEntry(uid, created, &snapshot);
        if (!entry) {
            ++refused;
            return;
        }
        // A UID whose every route had gone (state 2) is found again: reported like a new one, so that
        // its owner polls it again at once instead of waiting out the back-off of its failed requests.
        const bool foundAgain = !created && entry->state == 2;
        entry->uid = uid;
        // The share counts are raised only here, after the entry was obtained, so refused UIDs use
        // up none of the share.
        addAdvertiser(*entry, advertiser);
        ++nodeHeld;
        if (table != 0) {
            ++held[identity.ip];
            ++total;
        }
        if (created || foundAgain) added.push_back(uid);
    };
    // Within the node's share, the UIDs the port listed before keep their places ahead of new ones.
    for (const RdmUid& uid : snapshot)
        if (previous.contains(uid)) take(uid);
    for (const RdmUid& uid : snapshot)
        if (!previous.contains(uid)) take(uid);
    if (refused)
        TRAFFIC_LOG_WARNING("artnet.tod_table_full", identity.ip.value,
                            "Art-RDM table full (" + std::to_string(maxEntries_) + " UIDs): " +
                                std::to_string(refused) + " UIDs from " + portText(identity) + " not recorded");
    if (overShare)
        TRAFFIC_LOG_WARNING("artnet.tod_node_share", identity.ip.value,
                            "Art-RDM node share reached (" + std::to_string(appliedShare) + " UIDs per node): " +
                                std::to_string(overShare) + " UIDs from " + portText(identity) + " not recorded");

    Reports reports;
    reports.reserve(evicted.size() + affected.size());
    // The UIDs that made room go first, so that their records and pollers are free for the new ones.
    for (const RdmUid& uid : evicted) {
        // A UID that was evicted from another port but also concerns this list is left to the loop
        // below, so it is reported once, after its route is settled.
        auto it = entries_.find(uid);
        if (it == entries_.end() || affected.contains(uid)) continue;
        const bool wasRouted = it->second.state == 1;
        updatePreferredAdvertiser(it->second);
        reports.emplace_back(uid, uint8_t(kUpdated | kEvicted | (wasRouted && it->second.state == 2 ? kLost : 0)));
    }
    const std::set<RdmUid> addedSet(added.begin(), added.end());
    for (const RdmUid& uid : affected) {
        auto it = entries_.find(uid);
        // UIDs that were refused a new entry are still in affected, but have nothing to report.
        if (it == entries_.end()) continue;
        // The state is read before the route is chosen again, since lost means the change from 1
        // to 2, not merely being in state 2.
        const bool wasRouted = it->second.state == 1;
        updatePreferredAdvertiser(it->second);
        uint8_t bits = kUpdated;
        if (addedSet.contains(uid)) bits |= kAdded;
        // The port no longer lists it and no other port does: as unreachable as an expired route.
        if (wasRouted && it->second.state == 2) bits |= kLost;
        reports.emplace_back(uid, bits);
    }
    report(std::move(reports));

    // One line per port's listing of every node: verbose, so a venue coming up (hundreds of listings in
    // its first minute) keeps the default log small.
    ARTNET_LOG_VERBOSE("Committed ArtTodData snapshot from " + portText(identity) +
                     " uids=" + std::to_string(snapshot.size()));
}

// Settles the route of the given UIDs and reports them as evicted. UIDs in skip are left to the
// caller, with neither route nor report updated.
void ArtNetTodManager::notifyEvicted(const std::vector<RdmUid>& evicted, const std::set<RdmUid>* skip) {
    Reports reports;
    for (const RdmUid& uid : evicted) {
        auto it = entries_.find(uid);
        if (it == entries_.end() || (skip && skip->contains(uid))) continue;
        const bool wasRouted = it->second.state == 1;
        updatePreferredAdvertiser(it->second);
        reports.emplace_back(uid, uint8_t(kUpdated | kEvicted | (wasRouted && it->second.state == 2 ? kLost : 0)));
    }
    report(std::move(reports));
}

void ArtNetTodManager::report(Reports reports) {
    if (reports.empty()) return;
    // Direct delivery is allowed only when nothing waits; otherwise a new report would overtake
    // older ones.
    if (deferredOrder_.empty() && reports.size() <= kReportSlice) {
        deliver(reports);
        return;
    }
    for (const auto& [uid, bits] : reports) {
        // A UID waits at most once: later bits are merged and its place in the queue is kept. If
        // added and lost meet this way, deliver decides by the state found then.
        auto [it, inserted] = deferred_.try_emplace(uid, bits);
        if (inserted)
            deferredOrder_.push_back(uid);
        else
            it->second |= bits;
    }
    deliverDeferred(kReportSlice);
}

// Takes up to count reports off the queue before any callback runs, so a report raised by a
// callback is queued afresh and not merged into one being delivered. Returns how many were taken,
// 0 when nothing waits.
size_t ArtNetTodManager::deliverDeferred(size_t count) {
    Reports slice;
    while (!deferredOrder_.empty() && slice.size() < count) {
        const RdmUid uid = deferredOrder_.front();
        deferredOrder_.pop_front();
        auto it = deferred_.find(uid);
        if (it == deferred_.end()) continue;
        slice.emplace_back(uid, it->second);
        deferred_.erase(it);
    }
    deliver(slice);
    return slice.size();
}

void ArtNetTodManager::deliver(const Reports& reports) {
    // Added and lost follow the entry's state at delivery: a report that waited may find it changed.
    // The lines a report causes (devices, records and pollers made for the UID) are caused by the node
    // that listed it: a slice delivered on the tick, long after its datagram's receive scope ended, passes
    // the traffic throttle of that node all the same, so a flood's list writes a few lines, not some for
    // every UID.
    const auto lost = [&](const RdmUid& uid) {
        auto it = entries_.find(uid);
        if (it == entries_.end() || it->second.state != 2 || !lostCallback_) return;
        const TrafficLog::SourceScope logSource(it->second.ip.value);
        lostCallback_(uid);
    };
    const auto updated = [&](const RdmUid& uid, ArtNetTodEntry& entry) {
        const TrafficLog::SourceScope logSource(entry.ip.value);
        notifyUpdatedEntry(uid, entry);
    };
    // Evicted UIDs go first, with their update and loss together. Then come the other updates, the
    // additions and last the remaining losses. Entries are looked up again at each step, so a
    // change made by an earlier callback is seen.
    for (const auto& [uid, bits] : reports) {
        if (!(bits & kEvicted)) continue;
        if (auto it = entries_.find(uid); it != entries_.end()) updated(uid, it->second);
        if (bits & kLost) lost(uid);
    }
    for (const auto& [uid, bits] : reports)
        if (!(bits & kEvicted))
            if (auto it = entries_.find(uid); it != entries_.end()) updated(uid, it->second);
    if (addedCallback_)
        for (const auto& [uid, bits] : reports)
            if (bits & kAdded)
                if (auto it = entries_.find(uid); it != entries_.end() && it->second.state == 1) {
                    const TrafficLog::SourceScope logSource(it->second.ip.value);
                    addedCallback_(uid);
                }
    for (const auto& [uid, bits] : reports)
        if ((bits & kLost) && !(bits & kEvicted)) lost(uid);
}

// Keeps the present route as long as its port still lists the UID, even if another port was seen
// later. Otherwise the latest lastSeen wins, and on a tie the lowest identity, so the order of the
// vector does not matter. The entry's route fields, state, unrouted_ and the route index are
// brought in line here.
void ArtNetTodManager::updatePreferredAdvertiser(ArtNetTodEntry& entry) {
    const ArtNetTodAdvertiser* route = nullptr;
    if (entry.preferredAdvertiser) route = entry.findAdvertiser(*entry.preferredAdvertiser);
    if (!route) {
        for (const ArtNetTodAdvertiser& candidate : entry.advertisers) {
            if (!route || candidate.lastSeen > route->lastSeen ||
                (candidate.lastSeen == route->lastSeen && candidate.identity() < route->identity()))
                route = &candidate;
        }
    }

    // Taken before preferredAdvertiser is overwritten, because the route index needs the old
    // address to find the set to leave.
    const std::optional<IPv4> previousIp =
        entry.preferredAdvertiser ? std::optional<IPv4>(entry.preferredAdvertiser->ip) : std::nullopt;
    if (route) {
        const bool changed = !entry.preferredAdvertiser || *entry.preferredAdvertiser != route->identity();
        entry.preferredAdvertiser = route->identity();
        entry.ip = route->ip;
        entry.bindIndex = route->bindIndex;
        entry.net = route->net;
        entry.address = route->address;
        entry.routeLink = route->link;
        entry.lastSeen = route->lastSeen;
        entry.state = 1;
        unrouted_.erase(entry.uid);
        setRouteIndex(entry.uid, previousIp, route->ip);
        // One line per responder as the venue comes up: verbose, as the other per-responder lines.
        if (changed)
            ARTNET_LOG_VERBOSE("Preferred Art-RDM route for " + entry.uid.toString() + " is now " +
                            portText(route->identity()));
        return;
    }
    // The other route fields keep their last values, which deliver relies on when it attributes
    // the lost callback to the entry's address.
    entry.state = 2;
    unrouted_.insert(entry.uid);
    if (entry.preferredAdvertiser) {
        entry.preferredAdvertiser.reset();
        setRouteIndex(entry.uid, previousIp, std::nullopt);
        ARTNET_LOG_INFO("Art-RDM route for " + entry.uid.toString() + " is no longer active");
    }
}

void ArtNetTodManager::notifyUpdatedEntry(const RdmUid& uid, ArtNetTodEntry& entry) {
    if (!updatedCallback_) return;
    // An entry without advertisers passes an empty default responder, since its address fields
    // describe a route that is gone.
    const RdmUid defaultResponder = entry.advertisers.empty() ? RdmUid{} : getDefaultResponderUid(entry);
    updatedCallback_(uid, entry, defaultResponder);
}

// Adds or refreshes a single advertiser without touching the port's other UIDs. It raises no
// report itself: the flag returned is true for a new UID or one whose routes had gone, and the
// caller acts on it. A null entry means the table is full.
std::pair<ArtNetTodEntry*, bool> ArtNetTodManager::registerNodeResponder(const RdmUid& uid,
                                                                        const ArtNetTodAdvertiser& advertiser) {
    bool created = false;
    const std::set<RdmUid> keep{uid};
    ArtNetTodEntry* entry = findOrCreateEntry(uid, created, &keep);
    if (!entry) {
        TRAFFIC_LOG_WARNING("artnet.tod_table_full", uid.toNumber(),
                            "Art-RDM table full (" + std::to_string(maxEntries_) + " UIDs): " + uid.toString() +
                                " not recorded");
        return {nullptr, false};
    }
    const bool foundAgain = !created && entry->state == 2;  // every route of the UID had gone
    entry->uid = uid;
    // A repeated registration replaces its old advertiser, so the identity stays unique in the
    // entry and the age index follows the new lastSeen.
    removeAdvertiser(*entry, advertiser.identity());
    addAdvertiser(*entry, advertiser);

    // Another port that is the route and still lists the UID keeps it. If the registering port is
    // itself the route, the fields are written again to take over its new address, link and time.
    const bool keepRoute = entry->preferredAdvertiser && entry->findAdvertiser(*entry->preferredAdvertiser) &&
                           *entry->preferredAdvertiser != advertiser.identity();
    if (!keepRoute) {
        const std::optional<IPv4> previousIp =
            entry->preferredAdvertiser ? std::optional<IPv4>(entry->preferredAdvertiser->ip) : std::nullopt;
        entry->preferredAdvertiser = advertiser.identity();
        entry->ip = advertiser.ip;
        entry->bindIndex = advertiser.bindIndex;
        entry->net = advertiser.net;
        entry->address = advertiser.address;
        entry->routeLink = advertiser.link;
        entry->link = advertiser.link;
        entry->lastSeen = advertiser.lastSeen;
        setRouteIndex(uid, previousIp, advertiser.ip);
    }
    entry->state = 1;
    unrouted_.erase(uid);
    return {entry, created || foundAgain};
}

// --- expiry

std::optional<int64_t> ArtNetTodManager::nextExpiry(std::chrono::milliseconds timeout) const {
    // The result is a time in microseconds on the same clock as now(). Zero means reports are
    // waiting, and an empty result that nothing is due to expire.
    const int64_t limit = int64_t(timeout.count()) * 1000;
    std::optional<int64_t> due;
    auto earliest = [&](int64_t since) {
        // The extra microsecond matches the strict comparison in checkForTimeouts. Seen at 1000000
        // with a timeout of 2000 ms, an advertiser is kept at 3000000 and goes at 3000001, so a
        // wake-up at the returned time finds it due.
        const int64_t at = since + limit + 1;
        due = due ? std::min(*due, at) : at;
    };
    if (!deferredOrder_.empty()) return 0;  // reports wait: at once
    for (const auto& [identity, sequence] : pending_) {
        const int64_t at = sequence.lastUpdate + int64_t(kSequenceInactivity.count()) * 1000 + 1;
        due = due ? std::min(*due, at) : at;
    }
    // The age index is ordered by time, so its first element is the earliest and the rest need no
    // look.
    if (!expiry_.empty()) earliest(std::get<0>(*expiry_.begin()));
    return due;
}

// The time passed in must come from the clock that stamped the sequences and advertisers.
void ArtNetTodManager::checkForTimeouts(std::chrono::microseconds now, std::chrono::milliseconds timeout) {
    const int64_t current = now.count();
    const int64_t limit = int64_t(timeout.count()) * 1000;

    const int64_t inactivity = int64_t(kSequenceInactivity.count()) * 1000;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (current - it->second.lastUpdate > inactivity) {
            TRAFFIC_LOG_WARNING("artnet.tod_sequence_discarded", it->first.ip.value,
                                "Discarding incomplete ArtTodData sequence from " + portText(it->first));
            it = dropSequence(it);
        } else {
            ++it;
        }
    }
    releaseDiscarded();

    // What goes, by UID: advertisers of nodes that are gone or timed out (the advertising ports, grouped
    // by node, walked beside the node records: both are ordered by address), then advertisers older than
    // the timeout (the front of the expiry index).
    std::map<RdmUid, std::set<ArtNetTodAdvertiserIdentity>> expired;
    // This iterator only moves forward while the ports are walked, so the two ordered maps are
    // matched in one pass. A node counts as gone if its record is missing, null or in state 2.
    auto record = remoteDevices_.begin();
    for (auto it = byIdentity_.begin(); it != byIdentity_.end();) {
        const IPv4 ip = it->first.ip;
        while (record != remoteDevices_.end() && record->first.ip < ip) ++record;
        const bool nodeGone =
            record == remoteDevices_.end() || record->first.ip != ip || !record->second || record->second->info.state == 2;
        for (; it != byIdentity_.end() && it->first.ip == ip; ++it)
            if (nodeGone)
                for (const RdmUid& uid : it->second) expired[uid].insert(it->first);
    }
    // The walk stops at the first advertiser that is young enough. Nothing is removed yet, as
    // removeAdvertiser erases from both indexes being walked; a port found by both walks is kept
    // once by the set.
    for (auto it = expiry_.begin(); it != expiry_.end() && current - std::get<0>(*it) > limit; ++it)
        expired[std::get<2>(*it)].insert(std::get<1>(*it));

    Reports expiredReports;
    for (const auto& [uid, identities] : expired) {
        auto found = entries_.find(uid);
        if (found == entries_.end()) continue;
        ArtNetTodEntry& entry = found->second;
        // Iterates over a copy, because removeAdvertiser erases from the entry's own vector.
        const std::vector<ArtNetTodAdvertiser> before = entry.advertisers;
        bool lost = false;
        for (const ArtNetTodAdvertiser& advertiser : before) {
            if (!identities.contains(advertiser.identity())) continue;
            if (!removeAdvertiser(entry, advertiser.identity())) continue;
            lost = true;
            ARTNET_LOG_INFO("Expiring Art-RDM route for " + uid.toString() + " via " + portText(advertiser.identity()));
        }
        if (!lost) continue;
        const bool wasRouted = entry.state != 2;
        // One call after the UID's expired ports are gone, so the route moves straight to a
        // remaining port and not to one about to be removed.
        updatePreferredAdvertiser(entry);
        expiredReports.emplace_back(uid, uint8_t(kUpdated | kEvicted | (wasRouted && entry.state == 2 ? kLost : 0)));
    }
    report(std::move(expiredReports));
}

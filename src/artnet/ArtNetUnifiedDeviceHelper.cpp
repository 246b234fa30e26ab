/*
 * Maps Art-Net node records onto unified devices: it finds or creates the device of a replying
 * node, attaches the record, registers the node's own RDM responder and lists its ports. A reply
 * is matched by address first, then by a responder UID, then by MAC, and the match decides whether
 * the node moved or answers on a second address. Private indexes by IP, by MAC and by record speed
 * these lookups; they hold UUIDs rather than device pointers, so each hit is looked up again in
 * the manager. The create, move, UUID and removal handlers hold the manager's lock throughout, and
 * a device's indexes must be refreshed after its address or record changes.
 */
#include "artnet/ArtNetUnifiedDeviceHelper.h"

#include <algorithm>
#include <array>
#include <string>

#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXConfig.h"
#include "foundation/StringFunctions.h"
#include "foundation/WarningThrottle.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"

ArtNetUnifiedDeviceHelper::ArtNetUnifiedDeviceHelper(UnifiedDeviceManager* manager, ArtNetRemoteDeviceManager& remote)
    : manager_(manager), remote_(remote) {}

// The callback has a mutex of its own. Its user copies it under that mutex and calls the copy
// after release, so the callback may run long or set a new one without blocking on it.
void ArtNetUnifiedDeviceHelper::setTodEntryAddedCallback(std::function<void(const RdmUid&)> callback) {
    std::lock_guard guard(callbackMutex_);
    todEntryAddedCallback_ = std::move(callback);
}

// With no tick mutex set, deletion is allowed on any thread. When this returns false the callers
// only take the Art-Net record off the device and leave the device in the model.
bool ArtNetUnifiedDeviceHelper::mayDeleteDevices() const {
    return !tickMutex_ || tickMutex_->isHeldByCurrentThread();
}

// Shifts the bytes in first to last, so the bytes 02 00 00 00 00 01 give 0x020000000001. An
// all-zero MAC gives 0, which the index treats as no MAC.
uint64_t ArtNetUnifiedDeviceHelper::macKey(const MacAddress& mac) {
    uint64_t key = 0;
    for (uint8_t byte : mac.getBytes()) key = (key << 8) | byte;
    return key;
}

// --- indexes

void ArtNetUnifiedDeviceHelper::indexDevice(UnifiedDevice* device) {
    // Brings the indexes in line with the device's present address and record. It can be repeated
    // at will: unchanged keys are kept and a UUID is listed once per key.
    if (!device) return;
    const UUIDv4& uuid = device->getId().getUuid();
    const auto* info = dynamic_cast<const ArtNetDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::ARTNET));
    const uint32_t ip = device->getId().getIp().value;
    const uint64_t mac = info ? macKey(info->macAddress) : 0;

    auto drop = [&](auto& index, auto key) {
        auto it = index.find(key);
        if (it == index.end()) return;
        std::erase(it->second, uuid);
        if (it->second.empty()) index.erase(it);
    };
    auto add = [&](auto& index, auto key) {
        auto& list = index[key];
        if (std::find(list.begin(), list.end(), uuid) == list.end()) list.push_back(uuid);
    };

    // The device already carries its new address here, so the old keys can come only from
    // indexedUnder_. When the IP value goes from 5 to 9, the UUID leaves list 5 now and joins list
    // 9 below.
    auto previous = indexedUnder_.find(uuid);
    if (previous != indexedUnder_.end()) {
        if (previous->second.first != ip) drop(devicesByIp_, previous->second.first);
        if (previous->second.second != mac) drop(devicesByMac_, previous->second.second);
    }
    // A device without an Art-Net record belongs in no index. Dropping a key that was already
    // dropped above finds nothing and does no harm.
    if (!info) {
        if (previous != indexedUnder_.end()) {
            drop(devicesByIp_, previous->second.first);
            drop(devicesByMac_, previous->second.second);
            indexedUnder_.erase(previous);
        }
        return;
    }
    // Devices deleted elsewhere (a cleared model, a delete from the API) leave their UUIDs behind: a
    // key being indexed keeps only stored devices.
    auto pruneDeleted = [&](auto& index, auto key) {
        // The list may be left empty here, which is why each call is followed at once by an add
        // under the same key.
        auto it = index.find(key);
        if (it == index.end()) return;
        std::erase_if(it->second, [&](const UUIDv4& other) {
            if (other == uuid || manager_->findDeviceByUuid(other)) return false;
            indexedUnder_.erase(other);
            return true;
        });
    };
    // Zero means unknown and is not indexed; otherwise unrelated devices without an address or MAC
    // would share one list and be taken for each other.
    if (ip != 0) pruneDeleted(devicesByIp_, ip), add(devicesByIp_, ip);
    if (mac != 0) pruneDeleted(devicesByMac_, mac), add(devicesByMac_, mac);
    // Zero keys are recorded as well, so that the next call can tell what changed.
    indexedUnder_[uuid] = {ip, mac};
    // The full sweep waits until the table has more than doubled since the last one. After a sweep
    // that left 100 entries, it runs again at more than 200 plus the slack. The slack keeps a
    // small table from being swept at nearly every insertion.
    if (indexedUnder_.size() > 2 * indexedAfterSweep_ + kIndexSlack) pruneDeletedDevices();
}

// Works from the recorded keys and never touches the device, so it also serves UUIDs whose device
// is already deleted. The record-to-holder map is left alone.
void ArtNetUnifiedDeviceHelper::unindexDevice(const UUIDv4& uuid) {
    auto it = indexedUnder_.find(uuid);
    if (it == indexedUnder_.end()) return;
    auto drop = [&](auto& index, auto key) {
        auto list = index.find(key);
        if (list == index.end()) return;
        std::erase(list->second, uuid);
        if (list->second.empty()) index.erase(list);
    };
    drop(devicesByIp_, it->second.first);
    drop(devicesByMac_, it->second.second);
    indexedUnder_.erase(it);
}

// The UUIDs are collected first because unindexDevice erases from the very map being walked.
void ArtNetUnifiedDeviceHelper::pruneDeletedDevices() {
    std::vector<UUIDv4> gone;
    for (const auto& [uuid, keys] : indexedUnder_)
        if (!manager_->findDeviceByUuid(uuid)) gone.push_back(uuid);
    for (const UUIDv4& uuid : gone) unindexDevice(uuid);
    std::erase_if(holderOfRecord_, [&](const auto& item) { return !manager_->findDeviceByUuid(item.second); });
    // This count sets the threshold of the next sweep.
    indexedAfterSweep_ = indexedUnder_.size();
}

// Adds up list lengths, not keys: two devices under one IP count as 2 in byIp.
ArtNetUnifiedDeviceHelper::IndexSizes ArtNetUnifiedDeviceHelper::indexSizes() const {
    IndexSizes sizes;
    for (const auto& [key, list] : devicesByIp_) sizes.byIp += list.size();
    for (const auto& [key, list] : devicesByMac_) sizes.byMac += list.size();
    sizes.indexed = indexedUnder_.size();
    return sizes;
}

// Makes the device the one holder of the record. Pass add as true when the device has no Art-Net
// protocol yet, and false to exchange the record it has.
void ArtNetUnifiedDeviceHelper::attachArtNetRecord(UnifiedDevice* device, ArtNetDeviceInfo* info, bool add) {
    // One device per node record: a device that held it before lets go, so that no device is left
    // pointing at the record when the record goes.
    if (UnifiedDevice* holder = findDeviceHoldingRecord(info); holder && holder != device) {
        const IPv4 holderIp = holder->getId().getIp();
        holder->removeDeviceInfo(UnifiedDevice::ARTNET);
        // The address is the same on both sides; the call makes the manager reconsider the
        // holder's place in its IP index now that a protocol is gone.
        manager_->updateDeviceIpIndex(holder, holderIp, holderIp);
        indexDevice(holder);
        // A count of 0 means the Art-Net record was the holder's last protocol. A holder with
        // other protocols stays, and so does an empty one when this thread may not delete.
        if (holder->getDeviceCount() == 0 && mayDeleteDevices()) {
            ARTNET_LOG_INFO("Deleting UnifiedDevice " + holder->getIdAsString() + ": its ArtNet record now belongs to " +
                            device->getIdAsString());
            unindexDevice(holder->getId().getUuid());
            manager_->deleteDevice(nullptr, holder);
        } else {
            ARTNET_LOG_INFO("Removed ArtNet protocol from UnifiedDevice " + holder->getIdAsString() +
                            ": its record now belongs to " + device->getIdAsString());
        }
    }
    // Read before the exchange below, after which the device no longer knows its former record.
    const auto* previous = dynamic_cast<const ArtNetDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::ARTNET));
    if (add)
        device->addDevice(UnifiedDevice::ARTNET, info);
    else
        device->updateDeviceInfo(UnifiedDevice::ARTNET, info);
    // The former record's entry goes only if it still names this device, since another device may
    // have taken that record over in the meantime.
    if (previous && previous != info) {
        auto it = holderOfRecord_.find(previous);
        if (it != holderOfRecord_.end() && it->second == device->getId().getUuid()) holderOfRecord_.erase(it);
    }
    holderOfRecord_[info] = device->getId().getUuid();
    indexDevice(device);
}

// The map is only a hint. The device found must still carry exactly this record, so an outdated
// entry yields null instead of a wrong device.
UnifiedDevice* ArtNetUnifiedDeviceHelper::findDeviceHoldingRecord(const ArtNetDeviceInfo* info) const {
    if (!manager_ || !info) return nullptr;
    auto it = holderOfRecord_.find(info);
    if (it == holderOfRecord_.end()) return nullptr;
    UnifiedDevice* device = manager_->findDeviceByUuid(it->second);
    return device && device->getDeviceInfo(UnifiedDevice::ARTNET) == info ? device : nullptr;
}

// Tries the manager's IP index, then the holder of the node record, then the local IP index. The
// later steps matter when the manager's index names a device without Art-Net although another one
// at this address has it.
UnifiedDevice* ArtNetUnifiedDeviceHelper::findArtNetDeviceByIp(IPv4 ip) const {
    if (!manager_) return nullptr;
    UnifiedDevice* device = manager_->findDeviceByIp(ip);
    if (device && device->supportsProtocol(UnifiedDevice::ARTNET)) return device;

    // The id address must match as well: a holder that still has another address is a moved node,
    // which the caller has to recognise by UID or MAC.
    auto fits = [&](UnifiedDevice* candidate) {
        return candidate && candidate->getId().getIp() == ip && candidate->supportsProtocol(UnifiedDevice::ARTNET);
    };
    // The device that holds the record of the node at this address.
    if (ArtNetRemoteDeviceInfo* record = remote_.getRemoteDevice(ArtNetDeviceIdentifier(ip)))
        if (UnifiedDevice* holder = findDeviceHoldingRecord(&record->info); fits(holder)) return holder;
    // Any device carrying an ARTNET record under this id IP.
    auto it = devicesByIp_.find(ip.value);
    if (it == devicesByIp_.end()) return nullptr;
    for (const UUIDv4& uuid : it->second)
        if (UnifiedDevice* candidate = manager_->findDeviceByUuid(uuid); fits(candidate)) return candidate;
    return nullptr;
}

// Compares the MAC of the candidate's present record once more, since an index entry can lag
// behind the device. A zero MAC is never indexed and therefore finds nothing.
UnifiedDevice* ArtNetUnifiedDeviceHelper::findArtNetDeviceByMac(const MacAddress& mac) const {
    auto it = devicesByMac_.find(macKey(mac));
    if (it == devicesByMac_.end()) return nullptr;
    for (const UUIDv4& uuid : it->second) {
        UnifiedDevice* candidate = manager_->findDeviceByUuid(uuid);
        if (!candidate) continue;
        const auto* info = dynamic_cast<const ArtNetDeviceInfo*>(candidate->getDeviceInfo(UnifiedDevice::ARTNET));
        if (info && info->macAddress == mac) return candidate;
    }
    return nullptr;
}

// Tells a node with two addresses from one that moved. True needs a second live record at the
// given address with the same MAC, heard about as recently as the replying one.
bool ArtNetUnifiedDeviceHelper::nodeStillAnswersAt(IPv4 address, const ArtNetRemoteDeviceInfo& replying) const {
    if (address.value == 0) return false;
    const ArtNetRemoteDeviceInfo* other = remote_.getRemoteDevice(ArtNetDeviceIdentifier(address));
    // No record, the replying record itself, a mere DMX source or a record in state 2 is no proof
    // that the node still answers there.
    if (!other || other == &replying || other->sourceOnly || other->info.state == 2) return false;
    // Another MAC means that some other node has taken the old address over.
    if (other->info.macAddress != replying.info.macAddress) return false;
    // Replies to one ArtPoll arrive in any order: the old address counts as quiet once it has missed
    // a whole poll, i.e. nothing from it for two poll intervals.
    const int64_t intervalUs = int64_t(NXConfig::instance()->protocolArtNetArtPollIntervalMs()) * 1000;
    // With a poll interval of 3000 ms the limit is 6,000,000 µs: an old address last heard 5 s
    // before this reply still answers, one last heard 7 s before is quiet. A negative difference,
    // with the other record heard later, counts as answering.
    return replying.info.lastSeen - other->info.lastSeen <= 2 * intervalUs;
}

// Keeps a match by address or UID from turning a responder listed below another device into a
// node. A device qualifies by having one of the four protocols, or by standing without a parent or
// directly under the root.
bool ArtNetUnifiedDeviceHelper::canRepresentArtNetNode(const UnifiedDevice* device) const {
    if (!device) return false;
    for (UnifiedDevice::Protocol protocol :
         {UnifiedDevice::ARTNET, UnifiedDevice::LLRP, UnifiedDevice::KALDOR, UnifiedDevice::RDMNET})
        if (device->supportsProtocol(protocol)) return true;
    const UnifiedDevice* parent = device->getParent();
    return !parent || parent == &manager_->getRootDevice();
}

// The manager is given a temporary, so the stored device has to be looked up by its UUID to get a
// pointer that lasts. Returns null when the manager refuses the device.
UnifiedDevice* ArtNetUnifiedDeviceHelper::createAndStoreUnifiedDevice(const UnifiedDeviceId& id, IPv4 source) {
    if (!manager_->addDevice(UnifiedDevice(id))) {
        TRAFFIC_LOG_WARNING("artnet.unified_device_refused", source.value,
                            "Failed to add UnifiedDevice to manager: " + id.toString() + " (from " + source.toString() + ")");
        return nullptr;
    }
    return manager_->findDeviceByUuid(id.getUuid());
}

// --- creating or updating a node's device

bool ArtNetUnifiedDeviceHelper::createOrUpdateUnifiedDevicePortsForDevice(const ArtNetDeviceIdentifier& key,
                                                                         ArtNetRemoteDeviceInfo& record) {
    if (!manager_) return false;
    auto guard = manager_->lock();
    // The link can change from one reply to the next, so it is copied before anything below uses
    // the record.
    record.info.link = record.connection.link;
    const IPv4 ip = key.ip;
    const std::string ipText = ip.toString();

    UnifiedDevice* device = findArtNetDeviceByIp(ip);
    bool foundElsewhere = false;
    // A node that answers from a second address while the device's own address still answers is the
    // same node on two addresses: its replies attach to that device, which keeps its address and record
    // and shows this address's ports after its own; a node that moved (the old address quiet) takes its
    // device along.
    bool secondAddress = false;
    // Sets exactly one of the two flags, which decide later between showing a second address and
    // moving the device. A match by the same IP bypasses this, as its address is already right.
    auto foundAt = [&](UnifiedDevice* candidate) {
        device = candidate;
        if (nodeStillAnswersAt(candidate->getId().getIp(), record))
            secondAddress = true;
        else
            foundElsewhere = true;
    };
    if (!device) {
        UnifiedDevice* candidate = manager_->findDeviceByIp(ip);
        if (canRepresentArtNetNode(candidate)) {
            ARTNET_LOG_INFO("Found existing same-IP UnifiedDevice for " + ipText + " to attach Art-Net protocol");
            device = candidate;
        }
    }
    if (!device) {
        // The first page whose UID leads to a suitable device settles the search; pages without a
        // UID are passed over.
        for (const auto& [bindIndex, page] : record.info.pollReplies) {
            const RdmUid uid = page.defaultResponderUid();
            if (uid.isEmpty()) continue;
            UnifiedDevice* candidate = manager_->findDeviceByRdmUid(uid);
            if (!canRepresentArtNetNode(candidate)) continue;
            foundAt(candidate);
            if (foundElsewhere)
                ARTNET_LOG_INFO("Found existing UnifiedDevice for " + ipText + " via RDM UID " + uid.toString() +
                                " (IP changed)");
            break;
        }
    }
    // MAC is the last resort, and a zero MAC is left out because it identifies no node.
    if (!device && !record.info.macAddress.isZero()) {
        if (UnifiedDevice* candidate = findArtNetDeviceByMac(record.info.macAddress)) {
            foundAt(candidate);
            if (foundElsewhere)
                ARTNET_LOG_INFO("Found existing UnifiedDevice for " + ipText + " via MAC address (IP changed)");
        }
    }
    if (secondAddress) {
        const ArtNetDeviceIdentifier primaryKey(device->getId().getIp());
        ArtNetRemoteDeviceInfo* primary = remote_.getRemoteDevice(primaryKey);
        // The device keeps its own record in this case, so none of the attaching and moving below
        // may run.
        if (primary && primary != &record) return showSecondAddress(key, record, device, primaryKey, *primary);
        foundElsewhere = true;
    }

    bool created = false;
    std::optional<IPv4> movedFrom;
    if (device) {
        if (foundElsewhere && device->getId().getIp() != ip) {
            // The old address is saved before setIpId overwrites it; it is needed further down for
            // the manager's index and the old record's list.
            movedFrom = device->getId().getIp();
            device->setIpId(ip);
            ARTNET_LOG_INFO("Updated IP id for device " + device->getIdAsString() + " from " + movedFrom->toString() +
                            " to " + ipText);
        }
        // A moved node also comes through here: its device exchanges the old address's record for
        // this one.
        if (device->supportsProtocol(UnifiedDevice::ARTNET)) {
            attachArtNetRecord(device, &record.info, false);
            // Every reply advertises the node's own responder again: a node that sends no TodData
            // (no RDM on the page, no ports, TodNak) keeps its route only through its replies.
            advertiseNodeResponder(key, record, device);
        } else {
            ARTNET_LOG_INFO("Found UnifiedDevice for " + ipText + " without support flag for ARTNET, adding it");
            if (!initUnifiedDeviceForArtNetDevice(key, record, device)) return false;
        }
    } else {
        ARTNET_LOG_INFO("Could not find existing UnifiedDevice for " + ipText + " to update ports, creating it");
        // The device starts without an RDM UID; advertiseNodeResponder fills it in if a page
        // reports one.
        device = createAndStoreUnifiedDevice(UnifiedDeviceId(randomUuid(), ip, RdmUid{}, AcnCid::invalid()), ip);
        // A null device from a refused creation is caught in here, so the device is valid from the
        // next line on.
        if (!initUnifiedDeviceForArtNetDevice(key, record, device)) return false;
        manager_->getRootDevice().addChild(0, device);
        created = true;
    }

    if (movedFrom) {
        // The node answers here alone now: the old address's record no longer shows this one's ports.
        if (ArtNetRemoteDeviceInfo* old = remote_.getRemoteDevice(ArtNetDeviceIdentifier(*movedFrom)))
            std::erase(old->secondAddresses, ip);
        // The manager's index moves only now, when the Art-Net record is attached and the device
        // has an IP protocol to be indexed for.
        manager_->updateDeviceIpIndex(device, *movedFrom, device->getId().getIp());
    }
    else if (device->getId().getIp() == ip)
        manager_->updateDeviceIpIndex(device, ip, ip);
    indexDevice(device);

    if (record.sourceOnly)
        device->setProblematic(record.sourceOnlyReason);
    else
        device->clearProblematic();

    populateArtNetPorts(device, record, key);
    NodeMapping mapping{device->getId().getUuid(), portLayout(record), record.info.estaManufacturer};
    auto previous = mappedNodes_.find(ip.value);
    // Compared before the stored mapping is overwritten below. A page that grows from 2 to 4
    // places changes the layout and asks for a remap; a reply that changes only universes does
    // not.
    const bool remap = created || movedFrom || previous == mappedNodes_.end() ||
                       previous->second.device != mapping.device || previous->second.layout != mapping.layout;
    // The record changed in place: readers of the device list that go by the maker look again.
    if (previous != mappedNodes_.end() && previous->second.maker != mapping.maker) manager_->noteDeviceChanged();
    mappedNodes_[ip.value] = std::move(mapping);
    reconcileTodEntriesForParent(key, record, remap);

    if (created)
        ARTNET_LOG_INFO("ArtNet device " + ipText + " registered (" + std::to_string(device->getPortCount()) + " ports)");
    return true;
}

// The second address's record is not attached to the device. Its address joins the primary
// record's list, and the ports are then rebuilt from the primary.
bool ArtNetUnifiedDeviceHelper::showSecondAddress(const ArtNetDeviceIdentifier& key, ArtNetRemoteDeviceInfo& record,
                                                  UnifiedDevice* device, const ArtNetDeviceIdentifier& primaryKey,
                                                  ArtNetRemoteDeviceInfo& primary) {
    // The address is added once only, since this runs for each reply from it.
    if (std::find(primary.secondAddresses.begin(), primary.secondAddresses.end(), key.ip) == primary.secondAddresses.end())
        primary.secondAddresses.push_back(key.ip);
    // A record is a second address of one node only: it shows no other address's ports itself.
    record.secondAddresses.clear();
    // Built from the primary record so that its own ports keep the lowest numbers, with those of
    // further addresses after them.
    populateArtNetPorts(device, primary, primaryKey);
    // The mapping is kept under the second address with that record's own layout, so a change
    // there asks for a remap of this address alone.
    NodeMapping mapping{device->getId().getUuid(), portLayout(record), record.info.estaManufacturer};
    auto previous = mappedNodes_.find(key.ip.value);
    const bool remap = previous == mappedNodes_.end() || previous->second.device != mapping.device ||
                       previous->second.layout != mapping.layout;
    mappedNodes_[key.ip.value] = std::move(mapping);
    reconcileTodEntriesForParent(key, record, remap);
    return true;
}

// Expects a device without Art-Net protocol and accepts null, which it reports as a refused
// registration.
bool ArtNetUnifiedDeviceHelper::initUnifiedDeviceForArtNetDevice(const ArtNetDeviceIdentifier& key,
                                                                 ArtNetRemoteDeviceInfo& record, UnifiedDevice* device) {
    const std::string ipText = key.ip.toString();
    if (!device) {
        TRAFFIC_LOG_WARNING("artnet.node_device_refused", key.ip.value, "Failed to register ArtNet device " + ipText);
        return false;
    }
    attachArtNetRecord(device, &record.info, true);
    advertiseNodeResponder(key, record, device);
    return true;
}

// Uses the first page that reports a responder UID and does nothing when there is none. It runs
// for each reply, so every step here must bear repetition.
void ArtNetUnifiedDeviceHelper::advertiseNodeResponder(const ArtNetDeviceIdentifier& key,
                                                       ArtNetRemoteDeviceInfo& record, UnifiedDevice* device) {
    const std::string ipText = key.ip.toString();
    const ArtPollReplyMembers* page = nullptr;
    for (const auto& [bindIndex, candidate] : record.info.pollReplies)
        if (!candidate.defaultResponderUid().isEmpty()) {
            page = &candidate;
            break;
        }
    if (!page) return;
    const RdmUid uid = page->defaultResponderUid();

    // The node itself answers RDM as the responder on port 1 of that page.
    ArtNetTodAdvertiser advertiser;
    advertiser.ip = key.ip;
    advertiser.bindIndex = page->bindIndex();
    advertiser.port = 1;
    // Without ports the net and address stay 0. Otherwise a net switch of 1, a sub-net of 2 and an
    // output universe of 3 give net 1 and address 0x23.
    if (page->numPorts() >= 1) {
        advertiser.net = page->netSwitch() & 0x7F;
        advertiser.address = uint8_t(((page->subSwitch() & 0x0F) << 4) | (page->swOut(0) & 0x0F));
    }
    advertiser.link = record.connection.link;
    // The time of the reply, not the present time, so the route ages from when the node was last
    // heard.
    advertiser.lastSeen = record.info.lastSeen;
    const auto [entry, createdEntry] = remote_.getTodManager().registerNodeResponder(uid, advertiser);
    // True also for an entry found again after all its routes had expired, so the callback can run
    // more than once for one UID.
    if (entry && createdEntry) {
        std::function<void(const RdmUid&)> callback;
        {
            std::lock_guard guard(callbackMutex_);
            callback = todEntryAddedCallback_;
        }
        if (callback) callback(uid);
    }

    RdmDevice* rdm = getOrCreateRdmDeviceInfo(uid);
    // Only a missing UID is filled in. A device that already has one keeps it, even when the page
    // now reports another.
    if (!device->getId().hasValidRdmUid()) {
        device->setRdmId(uid);
        manager_->updateDeviceRdmIndex(device, RdmUid{}, uid);
    }
    if (rdm) {
        // The node advertises its own responder in every ArtPollReply: a listing like a TOD's, which
        // ends with its entry's route. Without an entry (table full) nothing would end it.
        if (entry) {
            rdm->noteListedByNode(advertiser.lastSeen);
        } else if (rdm->state == 0) {
            // Only a record still in state 0 is marked; one that already has another state is left
            // as it is.
            rdmStore_->markSeen(*rdm, record.info.lastSeen);
        }
        if (!device->supportsProtocol(UnifiedDevice::RDM)) {
            device->addDevice(UnifiedDevice::RDM, rdm);
            ARTNET_LOG_INFO("Added RDM protocol to ArtNet UnifiedDevice " + ipText +
                            " (default responder UID present: " + uid.toString() + ")");
        }
    }
}

// Rewrites existing entries in place and adds missing ones, so a port keeps its number while its
// name, universe or direction changes. Repeated calls add nothing new.
void ArtNetUnifiedDeviceHelper::populateArtNetPorts(UnifiedDevice* device, ArtNetRemoteDeviceInfo& record,
                                                    const ArtNetDeviceIdentifier& key) {
    if (!device) return;
    size_t first = 0;  // the device's number of the shown record's first place
    for (ArtNetRemoteDeviceInfo* shown : remote_.recordsShownWith(record)) {
        for (const auto& [bindIndex, places] : shown->portPlaces) {
            const ArtPollReplyMembers* page = shown->info.findPage(bindIndex);
            const std::string shortName = page ? page->shortName() : std::string();
            for (uint8_t slot = 0; slot < places; ++slot) {
                // If the records shown before this one take 4 places, its place 1 becomes port 5.
                // The place exists because slot stays below the record's number of places.
                const PortNumber number = PortNumber(first + *shown->placeOf(bindIndex, slot));
                // Only our own entries of that number: a Sig-Net endpoint of the same number is the
                // Sig-Net bridge's (entries of no bridge are children listed here before a reply).
                auto [begin, end] = device->portsForUpdate().equal_range(number);
                bool listed = false;
                if (!page || slot >= page->portCount()) {
                    // A page gone silent, or a slot it no longer reports: the port keeps its number, name
                    // and universe, shown gone.
                    for (auto it = begin; it != end; ++it) {
                        if (UnifiedDevice::portOwner(it->second.getProtocol()) == UnifiedDevice::SIGNET) continue;
                        listed = true;
                        it->second.setIsGone(true);
                    }
                    // A place with no entry on this device yet is added as already gone, so that
                    // its number is taken and visible.
                    UnifiedDevice::PortInformation gone;
                    gone.name = "ArtNet";
                    gone.protocol = UnifiedDevice::ARTNET;
                    gone.gone = true;
                    gone.deviceManager = manager_;
                    gone.ownerDevice = device;
                    if (!listed && !device->addPort(number, gone))
                        ARTNET_LOG_WARNING("Failed to add ArtNet port " + std::to_string(number) + " to device " +
                                           key.ip.toString());
                    continue;
                }
                const uint8_t type = page->portType(slot);
                // Bit 7 of the port type marks an output. A port that can do both directions is
                // therefore shown as an output, with its output universe.
                const bool output = (type & 0x80) != 0;
                UnifiedDevice::PortInformation entry;
                entry.name = shortName.empty() ? "ArtNet" : shortName;
                entry.isOutput = output;
                // Bit 0 of GoodOutputA matters only for outputs; an input is listed as Art-Net
                // whatever that byte says.
                entry.protocol = output && (page->goodOutputA(slot) & 0x01) ? UnifiedDevice::SACN : UnifiedDevice::ARTNET;
                entry.universe = output ? page->outputAddress(slot) : page->inputAddress(slot);
                entry.deviceManager = manager_;
                entry.ownerDevice = device;
                for (auto it = begin; it != end; ++it) {
                    if (UnifiedDevice::portOwner(it->second.getProtocol()) == UnifiedDevice::SIGNET) continue;
                    listed = true;
                    it->second.setName(entry.name);
                    it->second.setIsOutput(entry.isOutput);
                    it->second.setProtocol(entry.protocol);
                    it->second.setUniverse(entry.universe);
                    // A port that had been marked gone comes back to life when its page reports it
                    // again.
                    it->second.setIsGone(false);
                }
                if (!listed && !device->addPort(number, entry)) {
                    ARTNET_LOG_WARNING("Failed to add ArtNet port " + std::to_string(number) + " to device " +
                                       key.ip.toString());
                }
            }
        }
        // Places of silent pages count too; otherwise the ports of the next record would change
        // their numbers whenever a page fell silent.
        first += shown->placeCount();
    }
    // The places of a second address gone quiet are not listed; the Sig-Net endpoints of the device are
    // not ours to prune.
    device->removePortsFrom(UnifiedDevice::ARTNET, PortNumber(first));
    device->removePortsFrom(UnifiedDevice::UNKNOWN, PortNumber(first));
}

// A copy of the bind index and place count pairs, such as (1, 4), (2, 2). It is compared from
// reply to reply, so it must not refer to the live record.
std::vector<std::pair<uint8_t, uint8_t>> ArtNetUnifiedDeviceHelper::portLayout(const ArtNetRemoteDeviceInfo& record) {
    return {record.portPlaces.begin(), record.portPlaces.end()};
}

// A node's set is removed with its last UID, so a node listed in the map always has something
// waiting.
void ArtNetUnifiedDeviceHelper::clearPending(IPv4 node, const RdmUid& uid) {
    auto it = pendingUids_.find(node.value);
    if (it == pendingUids_.end()) return;
    it->second.erase(uid);
    if (it->second.empty()) pendingUids_.erase(it);
}

// Expects the record to be stored under the new address already, since that is where it is looked
// up. The device itself is moved here.
void ArtNetUnifiedDeviceHelper::handleIpChange(IPv4 oldIp, IPv4 newIp) {
    if (!manager_) return;
    auto guard = manager_->lock();
    // The device that holds the moved record is the one to follow; the IP is only the fall-back.
    UnifiedDevice* device = nullptr;
    if (ArtNetRemoteDeviceInfo* record = remote_.getRemoteDevice(ArtNetDeviceIdentifier(newIp)))
        device = findDeviceHoldingRecord(&record->info);
    if (!device) device = findArtNetDeviceByIp(oldIp);
    if (!device) {
        ARTNET_LOG_WARNING("Could not find UnifiedDevice with old IP " + oldIp.toString() + " during IP change");
        return;
    }
    ARTNET_LOG_INFO("Updating UnifiedDevice IP from " + oldIp.toString() + " to " + newIp.toString() +
                    " (UUID: " + device->getIdAsString() + ")");
    // The device's own address can differ from oldIp when it was found through its record, so the
    // index is moved from the address the device really had.
    const IPv4 deviceIp = device->getId().getIp();
    device->setIpId(newIp);
    if (!manager_->updateDeviceIpIndex(device, deviceIp, newIp))
        ARTNET_LOG_WARNING("Failed to update IP index in UnifiedDeviceManager for device " + device->getIdAsString() +
                           " from " + oldIp.toString() + " to " + newIp.toString());
    indexDevice(device);
}

// Runs after the manager has renamed the device, which is then found only under the new UUID.
void ArtNetUnifiedDeviceHelper::handleUuidReassigned(const UUIDv4& oldUuid, const UUIDv4& newUuid) {
    if (!manager_ || oldUuid == newUuid) return;
    auto guard = manager_->lock();
    // The new UUID was free: entries still naming it are those of a device deleted meanwhile.
    unindexDevice(newUuid);
    // The index lists hold UUIDs, so the old one is taken out everywhere here and the device is
    // indexed afresh at the end.
    unindexDevice(oldUuid);
    UnifiedDevice* device = manager_->findDeviceByUuid(newUuid);
    if (!device) return;
    if (auto* info = dynamic_cast<ArtNetDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::ARTNET))) {
        // The old UUID no longer leads to a device, so without this the record would seem to have
        // no holder.
        holderOfRecord_[info] = newUuid;
        // The node's mapping is renamed as well; otherwise the next reply would take the device
        // for a different one and ask for a remap.
        if (const auto key = remote_.findKeyOfDeviceInfo(info))
            if (auto mapped = mappedNodes_.find(key->ip.value);
                mapped != mappedNodes_.end() && mapped->second.device == oldUuid)
                mapped->second.device = newUuid;
    }
    indexDevice(device);
}

// Must run while the record still exists, because the device points at it and both the holder map
// and the key lookup go by its address in memory.
void ArtNetUnifiedDeviceHelper::handleRemoteDeviceRemoving(const ArtNetDeviceIdentifier& key,
                                                           ArtNetRemoteDeviceInfo& record) {
    if (!manager_) return;
    auto guard = manager_->lock();
    UnifiedDevice* device = findDeviceHoldingRecord(&record.info);
    // Erased whether or not a device was found, so a later record at the same place in memory
    // cannot inherit this holder.
    holderOfRecord_.erase(&record.info);
    // A second address that goes leaves its node's list, and its ports leave the node's device.
    if (auto mapped = mappedNodes_.find(key.ip.value); mapped != mappedNodes_.end() && !device)
        if (UnifiedDevice* shower = manager_->findDeviceByUuid(mapped->second.device))
            if (const auto* held = dynamic_cast<const ArtNetDeviceInfo*>(shower->getDeviceInfo(UnifiedDevice::ARTNET)))
                if (const auto primaryKey = remote_.findKeyOfDeviceInfo(held))
                    if (ArtNetRemoteDeviceInfo* primary = remote_.getRemoteDevice(*primaryKey);
                        primary && primary != &record &&
                        std::erase(primary->secondAddresses, key.ip) > 0)
                        populateArtNetPorts(shower, *primary, *primaryKey);
    // Comes after the second-address step above, which needs the mapping to find the device
    // showing this address.
    mappedNodes_.erase(key.ip.value);
    pendingUids_.erase(key.ip.value);
    if (!device) return;

    const IPv4 deviceIp = device->getId().getIp();
    // The record is still attached here, so a count of 1 means that Art-Net is the device's only
    // protocol.
    if (device->getDeviceCount() == 1 && mayDeleteDevices()) {
        ARTNET_LOG_INFO("Deleting UnifiedDevice " + device->getIdAsString() + ": its ArtNet record of " +
                        key.ip.toString() + " is replaced by a moved node");
        // The UUID is read from the device, so the indexes are cleared before the device is
        // deleted.
        unindexDevice(device->getId().getUuid());
        manager_->deleteDevice(nullptr, device);
        return;
    }
    ARTNET_LOG_INFO("Removing ArtNet protocol from UnifiedDevice " + device->getIdAsString() + ": its record of " +
                    key.ip.toString() + " is replaced by a moved node");
    device->removeDeviceInfo(UnifiedDevice::ARTNET);
    // Without an IP protocol left the device leaves the IP index.
    manager_->updateDeviceIpIndex(device, deviceIp, deviceIp);
    // With the record gone this takes the device out of the local indexes; the device itself stays
    // with its remaining protocols.
    indexDevice(device);
}

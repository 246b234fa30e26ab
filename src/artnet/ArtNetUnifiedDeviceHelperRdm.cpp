// The RDM side of ArtNetUnifiedDeviceHelper: the UIDs of the nodes' tables of devices as unified devices.
#include <algorithm>
#include <cstring>
#include <string>

#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetUnifiedDeviceHelper.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/WarningThrottle.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace {

// The longest RDM label (E1.20): a DEVICE_LABEL field is never read beyond it.
constexpr size_t kMaxLabelLength = 32;

}  // namespace

void ArtNetUnifiedDeviceHelper::reconcileTodEntriesForParent(const ArtNetDeviceIdentifier& key,
                                                             ArtNetRemoteDeviceInfo& record, bool all) {
    const ArtNetTodManager& tod = remote_.getTodManager();
    // Only the entries routed through this node (the route index), never the whole table; and of those
    // only the unfinished ones unless the node's device or ports changed.
    std::vector<RdmUid> uids;
    if (all) {
        uids = tod.uidsRoutedThrough(key.ip);
    } else if (auto pending = pendingUids_.find(key.ip.value); pending != pendingUids_.end()) {
        uids.assign(pending->second.begin(), pending->second.end());
        pendingUids_.erase(pending);
    }
    for (const RdmUid& uid : uids) {
        auto it = tod.getTodEntries().find(uid);
        if (it == tod.getTodEntries().end()) continue;
        const ArtNetTodEntry& entry = it->second;
        if (entry.advertisers.empty() || !entry.preferredAdvertiser || entry.preferredAdvertiser->ip != key.ip) continue;
        const ArtPollReplyMembers* page = record.info.findPage(entry.bindIndex);
        createUnifiedDeviceForRdmDevice(uid, entry, page ? page->defaultResponderUid() : RdmUid{});
    }
}

void ArtNetUnifiedDeviceHelper::createUnifiedDeviceForRdmDevice(const RdmUid& uid, const ArtNetTodEntry& entry,
                                                                const RdmUid& defaultResponderUid) {
    if (!manager_) {
        ARTNET_LOG_ERROR("createUnifiedDeviceForRdmDevice " + uid.toString() +
                         " failed: unifiedDeviceManager not available");
        return;
    }
    auto guard = manager_->lock();
    if (entry.advertisers.empty()) {
        // No node lists the UID any more: the device keeps its place, its RDM record shows whether
        // another transport still reaches it, and from now on it times out unless it answers.
        // The store is told of both changes: each can bring the record's time-out forward.
        if (RdmDevice* record = rdmStore_ ? rdmStore_->getRemoteDevice(uid) : nullptr) {
            record->listedByNode = false;
            rdmStore_->refreshTimeout(uid);
        }
        UnifiedDevice* device = manager_->findDeviceByRdmUid(uid);
        if (!device) return;
        util::DeviceInfoBase* rdm = device->getDeviceInfo(UnifiedDevice::RDM);
        if (!rdm) return;
        const util::DeviceInfoBase* llrp = device->getDeviceInfo(UnifiedDevice::LLRP);
        const util::DeviceInfoBase* rdmnet = device->getDeviceInfo(UnifiedDevice::RDMNET);
        rdm->state = (llrp && llrp->state == 1) || (rdmnet && rdmnet->state == 1) ? 1 : 2;
        if (rdmStore_) rdmStore_->refreshTimeout(uid);
        return;
    }
    if (!defaultResponderUid.isEmpty() && defaultResponderUid == uid)
        createForSamePhysicalDevice(uid, entry);
    else
        createAsChildRdmDevice(uid, entry);
}

void ArtNetUnifiedDeviceHelper::createForSamePhysicalDevice(const RdmUid& uid, const ArtNetTodEntry& entry) {
    if (UnifiedDevice* device = findArtNetDeviceByIp(entry.ip))
        addRdmInfoToDevice(device, uid, entry.ip, std::chrono::microseconds(entry.lastSeen));
    else
        ARTNET_LOG_WARNING("Could not find existing ArtNet device " + entry.ip.toString() + " to add RDM protocol for UID " +
                           uid.toString());
}

void ArtNetUnifiedDeviceHelper::createAsChildRdmDevice(const RdmUid& uid, const ArtNetTodEntry& entry) {
    const std::string ipText = entry.ip.toString();
    UnifiedDevice* parent = findArtNetDeviceByIp(entry.ip);
    if (!parent) {
        std::lock_guard records(remote_.getDeviceMapMutex());
        auto& map = remote_.getRemoteDevices();
        if (auto it = map.find(ArtNetDeviceIdentifier(entry.ip)); it != map.end() && it->second) {
            createOrUpdateUnifiedDevicePortsForDevice(it->first, *it->second);
            parent = findArtNetDeviceByIp(entry.ip);
            // A node answering from a second address keeps its device at the first one.
            if (!parent && !it->second->info.macAddress.isZero())
                if (UnifiedDevice* candidate = findArtNetDeviceByMac(it->second->info.macAddress);
                    candidate && nodeStillAnswersAt(candidate->getId().getIp(), *it->second))
                    parent = candidate;
        }
    }
    if (!parent) {
        // One line a node, not one a UID it lists.
        TRAFFIC_LOG_WARNING("artnet.rdm_child_without_parent", entry.ip.value,
                            "Failed to find parent ArtNet device " + ipText + " for RDM child " + uid.toString());
        markPending(entry.ip, uid);
        return;
    }

    const uint8_t todPort = entry.preferredAdvertiser ? entry.preferredAdvertiser->port : 1;
    const std::optional<uint8_t> portNumber = findPortNumberForBindIndex(parent, entry.ip, entry.bindIndex, todPort);
    if (!portNumber) {
        markPending(entry.ip, uid);
        return;
    }

    UnifiedDevice* child = manager_->findDeviceByRdmUid(uid);
    if (child == parent) {
        // The UID was merged into the node (its label named the node): it is the node itself.
        addRdmInfoToDevice(parent, uid, entry.ip, std::chrono::microseconds(entry.lastSeen));
        clearPending(entry.ip, uid);
        return;
    }
    if (!child) {
        // No device without its record: a UID the RDM store has no room for gets neither.
        if (!getOrCreateRdmDeviceInfo(uid)) {
            TRAFFIC_LOG_WARNING("artnet.rdm_record_refused", entry.ip.value,
                                "Could not find an RDM manager for UID " + uid.toString() + " of " + ipText);
            markPending(entry.ip, uid);
            return;
        }
        child = createAndStoreUnifiedDevice(UnifiedDeviceId(randomUuid(), IPv4{}, uid, AcnCid::invalid()), entry.ip);
        if (!child) {
            markPending(entry.ip, uid);
            return;
        }
    }
    if (!addRdmInfoToDevice(child, uid, entry.ip, std::chrono::microseconds(entry.lastSeen)))
        TRAFFIC_LOG_WARNING("artnet.rdm_protocol_refused", entry.ip.value,
                            "Failed to add RDM protocol to new device for UID " + uid.toString() + " of " + ipText);
    updateDeviceId(child, entry);

    UnifiedDevice* previousParent = child->getParent();
    if (!parent->addChild(*portNumber, child, UnifiedDevice::ARTNET)) {
        ARTNET_LOG_WARNING("Failed to attach RDM child " + uid.toString() + " to ArtNet parent " + ipText + " on port " +
                           std::to_string(*portNumber));
        markPending(entry.ip, uid);
        return;
    }
    clearPending(entry.ip, uid);
    const std::string route = " bindIndex " + std::to_string(entry.bindIndex) + " TOD port " + std::to_string(todPort) +
                              " -> port " + std::to_string(*portNumber);
    if (previousParent && previousParent != parent)
        ARTNET_LOG_INFO("Reparented RDM device " + uid.toString() + " from ArtNet parent " +
                        previousParent->getIdAsString() + " to " + parent->getIdAsString() + route);
    else if (!previousParent)
        ARTNET_LOG_VERBOSE("Established parent-child relationship: RDM device " + uid.toString() + " under ArtNet parent " +
                        ipText + route);
}

std::optional<uint8_t> ArtNetUnifiedDeviceHelper::findPortNumberForBindIndex(UnifiedDevice* parent, IPv4 node,
                                                                           uint8_t bindIndex, uint8_t todPort) {
    if (!parent) return std::nullopt;
    const auto* info = dynamic_cast<const ArtNetDeviceInfo*>(parent->getDeviceInfo(UnifiedDevice::ARTNET));
    if (!info) return std::nullopt;

    std::lock_guard records(remote_.getDeviceMapMutex());
    const std::optional<ArtNetDeviceIdentifier> key = remote_.findKeyOfDeviceInfo(info);
    if (!key) return std::nullopt;
    ArtNetRemoteDeviceInfo* primary = remote_.getRemoteDevice(*key);
    if (!primary) return std::nullopt;

    // The places of the records before the node's own come first (the parent's, then its second addresses').
    const std::vector<ArtNetRemoteDeviceInfo*> shown = remote_.recordsShownWith(*primary);
    const ArtNetRemoteDeviceInfo* record = primary;
    size_t offset = 0;
    for (const ArtNetRemoteDeviceInfo* candidate : shown) {
        if (const auto at = remote_.findKeyOfDeviceInfo(&candidate->info); at && at->ip == node) {
            record = candidate;
            break;
        }
        offset += candidate->placeCount();
    }
    if (record == primary) offset = 0;

    // A port's number is its place (ArtNetRemoteDeviceInfo::portPlaces), which pages gone silent keep.
    const ArtPollReplyMembers* page = record->info.findPage(bindIndex);
    if (!page) {
        ARTNET_LOG_VERBOSE("bindIndex " + std::to_string(bindIndex) + " is not known yet, waiting for its ArtPollReply");
        return std::nullopt;
    }
    const std::optional<size_t> first = record->placeOf(bindIndex, 0);
    const unsigned count = unsigned(page->portCount());
    if (todPort == 0 || todPort > count) {
        ARTNET_LOG_WARNING("ArtTodData port " + std::to_string(todPort) + " is outside bindIndex " +
                           std::to_string(bindIndex) + " port count " + std::to_string(count));
        return first ? std::optional<uint8_t>(uint8_t(offset + *first)) : std::nullopt;
    }
    if (!first) return std::nullopt;  // a page beyond the places the record keeps
    return uint8_t(offset + *first + todPort - 1);
}

bool ArtNetUnifiedDeviceHelper::addRdmInfoToDevice(UnifiedDevice* device, const RdmUid& uid, IPv4 ip,
                                                   std::chrono::microseconds lastSeen) {
    RdmDevice* record = getOrCreateRdmDeviceInfo(uid);
    if (!record) {
        TRAFFIC_LOG_WARNING("artnet.rdm_record_refused", ip.value,
                            "Could not find an RDM manager for UID " + uid.toString() + " of " + ip.toString());
        return false;
    }
    // Every mapping of an entry comes from a node listing the UID.
    record->noteListedByNode(lastSeen.count());
    if (!device) return false;
    if (device->supportsProtocol(UnifiedDevice::RDM)) return true;
    if (device->addDevice(UnifiedDevice::RDM, record)) {
        ARTNET_LOG_VERBOSE("Added RDM protocol to device " + ip.toString() + " for UID " + uid.toString());
        return true;
    }
    ARTNET_LOG_WARNING("Failed to add RDM protocol to LLRP-discovered device during merge");
    return false;
}

RdmDevice* ArtNetUnifiedDeviceHelper::getOrCreateRdmDeviceInfo(const RdmUid& uid) {
    if (!manager_ || !rdmStore_) return nullptr;
    auto guard = manager_->lock();
    // Its callers only note that a node lists the device, which stamps what moved.
    return rdmStore_->getOrCreateAnsweringDevice(uid, false);
}

void ArtNetUnifiedDeviceHelper::updateDeviceId(UnifiedDevice* device, const ArtNetTodEntry& entry) {
    if (!device || entry.ip.value == 0) return;
    const IPv4 previous = device->getId().getIp();
    if (previous == entry.ip) return;
    device->setIpId(entry.ip);
    if (previous.value != 0) manager_->updateDeviceIpIndex(device, previous, entry.ip);
    ARTNET_LOG_VERBOSE("Updated IP for merged device " + entry.uid.toString() + " from " + previous.toString() + " to " +
                    entry.ip.toString());
}

void ArtNetUnifiedDeviceHelper::handleRdmFieldResponse(const RdmUid& uid, rdm::RDMParameterID pid, const void* data,
                                                       size_t length) {
    if (pid != rdm::RDMParameterID::DEVICE_LABEL || !manager_) return;
    // Deleting a device needs the tick mutex; the lock order puts it before the manager's lock.
    std::unique_lock<TickMutex> tick;
    if (tickMutex_ && !tickMutex_->isHeldByCurrentThread()) tick = std::unique_lock<TickMutex>(*tickMutex_);
    auto guard = manager_->lock();

    if (!data || length == 0) {
        ARTNET_LOG_DEBUG("Empty device label data for RDM device " + uid.toString());
        return;
    }
    const char* text = static_cast<const char*>(data);
    const size_t readable = std::min(length, kMaxLabelLength);
    const std::string label(text, std::find(text, text + readable, '\0'));
    if (label.empty()) {
        ARTNET_LOG_DEBUG("Empty device label for RDM device " + uid.toString());
        return;
    }
    // One line a responder, and below the default level: answers come at the pace of our own polls,
    // whichever node relays them, and a venue coming up names hundreds at once.
    TRAFFIC_LOG(NXLogging::LogLevel::verbose, "artnet.rdm_device_label", uid.toNumber(),
                "RDM Device Label for " + uid.toString() + ": '" + label + "'");

    UnifiedDevice* device = manager_->findDeviceByRdmUid(uid);
    if (!device || device->supportsProtocol(UnifiedDevice::ARTNET)) return;
    UnifiedDevice* parent = device->getParent();
    if (!parent) return;
    const auto* node = dynamic_cast<const ArtNetDeviceInfo*>(parent->getDeviceInfo(UnifiedDevice::ARTNET));
    if (!node || node->longNameText() != label) return;

    ARTNET_LOG_INFO("Merging RDM device " + uid.toString() + " into ArtNet parent based on matching label '" + label +
                    "'");
    util::DeviceInfoBase* rdmRecord = device->getDeviceInfo(UnifiedDevice::RDM);
    const RdmUid mergedUid = device->getId().getRdmUid();
    const RdmUid previousParentUid = parent->getId().getRdmUid();
    manager_->deleteDevice(parent, device);
    parent->setRdmId(mergedUid);
    if (rdmRecord) {
        // One RDM record per device: the merged one replaces the node's earlier one.
        if (parent->supportsProtocol(UnifiedDevice::RDM))
            parent->updateDeviceInfo(UnifiedDevice::RDM, rdmRecord);
        else
            parent->addDevice(UnifiedDevice::RDM, rdmRecord);
    }
    manager_->updateDeviceRdmIndex(parent, previousParentUid, uid);
}

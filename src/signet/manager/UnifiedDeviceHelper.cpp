/*
 * Mirrors discovered nodes and observed devices into the unified device model: each gets a record
 * here, and a unified device points at that record's info block. A discovery update first fills
 * the record, then looks for a device by RDM UID, UUID and IPv4, creates one if none is found, and
 * finally brings address and ports in line. Observations match a device by UUID alone, which keeps
 * them apart from the devices of real nodes. Because devices hold plain pointers to the info
 * blocks, a removal must detach or delete on the device side before the record is erased.
 */
#include "signet/manager/UnifiedDeviceHelper.h"

#include <algorithm>
#include <string>

#include "devicemodel/UnifiedDeviceManager.h"
#include "signet/Uri.h"

namespace signet {
namespace {

// The node's TUID as an RDM UID; only meaningful with a device id other than 0.
std::optional<RdmUid> rdm_identity(const Tuid& tuid) {
    const RdmUid uid = tuidToRdmUid(tuid);
    if (uid.deviceId == 0) return std::nullopt;
    return uid;
}

NetworkBlock network_block(const NodeNetworkData& n) {
    NetworkBlock b;
    b.presence = n.presentMask;
    b.mac = n.macAddress;
    b.ipv4Mode = n.ipv4Mode;
    b.ipv4Address = n.ipv4CurrentAddress;
    b.ipv4Netmask = n.ipv4CurrentNetmask;
    b.ipv4Gateway = n.ipv4CurrentGateway;
    b.ipv6Mode = n.ipv6Mode;
    b.ipv6Address = n.ipv6CurrentAddress;
    b.ipv6PrefixLength = n.ipv6CurrentPrefix;
    b.ipv6Gateway = n.ipv6CurrentGateway;
    return b;
}

// The value argument is evaluated even when the flag is false, so callers may pass fields that
// were not reported. An absent field yields nullopt, which also wipes what an earlier update had
// stored.
template <typename T>
std::optional<T> when(bool present, const T& value) {
    return present ? std::optional<T>(value) : std::nullopt;
}

bool is_helper_beacon_reason(ObservationReason reason) {
    return reason == ObservationReason::OffboardedBeacon || reason == ObservationReason::BeaconConflict;
}

}  // namespace

UnifiedDeviceHelper::UnifiedDeviceHelper(UnifiedDeviceManager* manager) : manager_(manager) {
    // Callers hold pointers to elements of this vector. Reserving the full limit here, with
    // getOrCreateRecord refusing to grow past it, means push_back does not reallocate under them.
    nodeRecords_.reserve(MAX_NODE_RECORDS);
}

UnifiedDeviceHelper::~UnifiedDeviceHelper() {
    if (!manager_) return;
    // The devices stay (they show the last known data of other protocols); our records go.
    const auto detach = [&](const DeviceRecord& record) {
        // Two node records can end up on one device, for instance when both are found by the same
        // IPv4 address, and the later attach wins. Comparing the pointer makes sure a record takes
        // away its own info and not that of the other.
        if (UnifiedDevice* device = manager_->findDeviceByUuid(record.uuid);
            device && device->getDeviceInfo(UnifiedDevice::SIGNET) == record.info.get()) {
            device->removeDeviceInfo(UnifiedDevice::SIGNET);
        }
    };
    for (const DeviceRecord& record : nodeRecords_) detach(record);
    for (const DeviceRecord& record : observedRecords_) detach(record);
}

UnifiedDeviceHelper::DeviceRecord* UnifiedDeviceHelper::getOrCreateRecord(const Tuid& tuid) {
    // The TUID alone is the key, so a node that reports another endpoint reuses its record and
    // overwrites the endpoint in it.
    auto it = std::find_if(nodeRecords_.begin(), nodeRecords_.end(), [&](const DeviceRecord& r) { return r.tuid == tuid; });
    if (it != nodeRecords_.end()) return &*it;
    if (nodeRecords_.size() >= MAX_NODE_RECORDS) return nullptr;
    // The random UUID is provisional: createDevice gives it to a new device, but
    // applyDiscoveryUpdate replaces it when the node turns out to belong to an existing one.
    DeviceRecord record{tuid, randomUuid(), std::make_unique<DeviceInfo>(), false};
    record.info->tuid = tuid;
    nodeRecords_.push_back(std::move(record));
    return &nodeRecords_.back();
}

UnifiedDeviceHelper::DeviceRecord* UnifiedDeviceHelper::getOrCreateObservedRecord(const ObservedDevice& o) {
    auto it = std::find_if(observedRecords_.begin(), observedRecords_.end(), [&](const DeviceRecord& r) {
        // Two of the three key parts live in the info block, so they must be filled before the
        // record is stored. The same TUID seen from two source addresses gives two records.
        return r.tuid == o.tuid && r.info->endpoint == o.endpoint && r.info->ipAddress == o.sourceIp;
    });
    if (it != observedRecords_.end()) return &*it;
    if (observedRecords_.size() >= MAX_OBSERVED_RECORDS) return nullptr;
    DeviceRecord record{o.tuid, randomUuid(), std::make_unique<DeviceInfo>(), true};
    record.info->tuid = o.tuid;
    record.info->endpoint = o.endpoint;
    record.info->ipAddress = o.sourceIp;
    record.info->observedOnly = true;
    observedRecords_.push_back(std::move(record));
    return &observedRecords_.back();
}

// Copies the whole node state over the info block in place. The block's address stays the same, so
// a device that already points at it sees the new values without another attach.
void UnifiedDeviceHelper::updateDevice(DeviceRecord& record, const DiscoveredNode& n) {
    DeviceInfo& i = *record.info;
    i.state = n.state;
    i.lastSeen = n.lastSeen;
    i.tuid = n.tuid;
    i.endpoint = n.endpoint;
    // Manufacturer code in the upper 16 bits, product variant below: 0x1234 and 0x0056 give
    // 0x12340056. The cast comes before the shift so that the shift is done in 32-bit unsigned
    // arithmetic.
    i.soem = (std::uint32_t(n.manufacturerCode) << 16) | n.productVariantId;
    i.protocolVersion = n.protocolVersion;
    i.firmwareVersion = n.firmwareVersionText;
    i.deviceLabel = n.deviceLabel;
    i.modelName = n.modelName;
    i.ipAddress = n.sourceIp;
    i.lastRejectReason.reset();
    i.offboarded = n.offboarded;
    i.observedOnly = false;
    i.open = n.unauthenticated;
    i.authenticationVerified = n.authenticated;
    i.scopeAccepted = n.scopeConfigured;
    i.keySetName = n.keySetName;
    i.scope = n.scope;
    i.fallbackScope = n.replyScope;
    i.roleCapabilities = n.roleCapability;
    i.dataEndpointCount = when(n.hasEndpointCount, n.endpointCount);
    i.rootMulticastOverride = when(n.hasMulticastOverride, n.multicastOverride);
    i.otwCapability = when(n.hasOtwCapability, OtwCapabilityInfo{n.otwPort, n.otwProtocols});
    i.rootIdentify = when(n.hasIdentify, n.identify);
    i.rootStatus = when(n.hasStatus, n.status);
    i.uri = n.uri;
    i.diagnosticMessage = when(n.hasMessage, n.message);
    i.supportedTids = n.supportedTids;
    // The node carries its complete list of events, so the old list is emptied first; otherwise
    // each update would append the same events again.
    i.securityEvents.clear();
    for (const SecurityEventInfo& e : n.securityEvents) i.securityEvents.push_back({e.event, e.count});
    i.universe = n.universe;
    i.endpointLabel = n.endpointLabel;
    i.endpointCapabilities = n.endpointCapability;
    i.endpointMulticast = when(n.hasEndpointMulticastOverride, n.endpointMulticastOverride);
    i.endpointDirection = when(n.hasDirection, n.direction);
    i.inputPriorities = when(n.hasInputPriorities, n.inputPriorities);
    i.endpointStatus = when(n.hasEndpointStatus, n.endpointStatus);
    i.failover = when(n.hasFailover, FailoverSetting{n.failoverMode, n.failoverScene});
    i.dmxTiming = when(n.hasDmxTiming, DmxTimingSetting{n.dmxTiming[0], n.dmxTiming[1]});
    i.maxRefreshRate = when(n.hasMaximumRefresh, n.maximumRefresh);
    i.endpointProtocol = when(n.hasEndpointProtocol, n.endpointProtocol);
    i.endpointIdentifyMode = when(n.hasEndpointIdentify, n.endpointIdentify);
    if (n.hasLevelFoldback)
        i.levelFoldbackSlots = std::vector<std::uint16_t>(n.levelFoldback.begin(), n.levelFoldback.end());
    else
        i.levelFoldbackSlots.reset();
    i.rdmConfig = when(n.hasRdmConfig, n.rdmConfig);
    // One flag covers both queue figures, so they are present or absent together.
    i.rdmQueueSize = when(n.hasRdmFlowControl, n.rdmFifoCapacity);
    i.rdmQueueAvailable = when(n.hasRdmFlowControl, n.rdmFifoAvailable);
    i.network = when(n.hasNetwork, network_block(n.network));
}

UnifiedDevice* UnifiedDeviceHelper::findDevice(const DeviceRecord& record) const {
    if (!manager_) return nullptr;
    if (UnifiedDevice* device = manager_->findDeviceByUuid(record.uuid)) return device;
    // The address is a fallback for node records with a nonzero IPv4. An observed record stops at
    // the UUID, since its source address may be that of a real node whose device must not be taken
    // over.
    if (!record.observedOnly && record.info->ipAddress.value != 0) return manager_->findDeviceByIp(record.info->ipAddress);
    return nullptr;
}

bool UnifiedDeviceHelper::attach(UnifiedDevice& device, DeviceInfo& info) {
    // A device that already has a SIGNET record is re-pointed to this info, whichever record
    // supplied the previous one. Only a first attach can be refused.
    if (device.supportsProtocol(UnifiedDevice::SIGNET)) {
        device.updateDeviceInfo(UnifiedDevice::SIGNET, &info);
        return true;
    }
    return device.addDevice(UnifiedDevice::SIGNET, &info);
}

UnifiedDevice* UnifiedDeviceHelper::createDevice(DeviceRecord& record) {
    if (!manager_) return nullptr;
    // An observed device is created with an empty IPv4 in its id; the address it was seen from is
    // kept in the info block only.
    const IPv4 ip = record.observedOnly ? IPv4{} : record.info->ipAddress;
    UnifiedDevice device(UnifiedDeviceId(record.uuid, ip, RdmUid{}, AcnCid::invalid()));
    device.addDevice(UnifiedDevice::SIGNET, record.info.get());
    if (!manager_->addDevice(device)) return nullptr;
    // The local object ends with this function, so the manager is asked for its own instance, and
    // that pointer is the one to parent and return.
    UnifiedDevice* stored = manager_->findDeviceByUuid(record.uuid);
    // A device without a parent is hung under the root device at port 0; one that already has a
    // parent keeps its place in the tree.
    if (stored && !stored->getParent()) manager_->getRootDevice().addChild(0, stored);
    return stored;
}

std::string UnifiedDeviceHelper::buildPortName(const DeviceInfo& info) {
    if (info.endpoint == 0) return "Root";
    // A label given by the node wins over the number: endpoint 3 is "Endpoint 3" until a label
    // arrives, and the next updatePorts then renames the port.
    if (!info.endpointLabel.empty()) return info.endpointLabel;
    return "Endpoint " + std::to_string(info.endpoint);
}

void UnifiedDeviceHelper::updatePorts(UnifiedDevice& device, const DeviceInfo& info) {
    if (info.endpoint == 0) return;
    const PortNumber port = info.endpoint;
    // Only our own entries of the endpoint's number: another bridge's port of that number (a node's
    // Art-Net port 1) is listed beside it and left as it is.
    // A universe outside 1..63999 is none a level can be sent on or watched: no port until the node
    // reports one (an earlier port of ours goes).
    if (info.universe < 1 || info.universe > UNIVERSE_MAX) {
        if (device.findPort(port, UnifiedDevice::SIGNET)) device.removePort(port, UnifiedDevice::SIGNET);
        return;
    }
    bool listed = false;
    // A port number can have several entries, one for each protocol that lists it, hence the range
    // instead of a single lookup. An entry of ours that is already there gets a new name and
    // universe, and its other fields stay.
    auto [first, last] = device.portsForUpdate().equal_range(port);
    for (auto it = first; it != last; ++it) {
        if (UnifiedDevice::portOwner(it->second.getProtocol()) != UnifiedDevice::SIGNET) continue;
        listed = true;
        it->second.setName(buildPortName(info));
        it->second.setUniverse(info.universe);
    }
    if (listed) return;
    UnifiedDevice::PortInformation entry;
    entry.name = buildPortName(info);
    entry.isOutput = true;
    entry.protocol = UnifiedDevice::SIGNET;
    entry.universe = info.universe;
    device.addPort(port, entry);
}

UnifiedDevice* UnifiedDeviceHelper::applyDiscoveryUpdate(const DiscoveryUpdate& update) {
    // An Unchanged update leaves before the record lookup, so it neither creates a record nor
    // refreshes one; noteNodeSeen is the call for that case.
    if (!manager_ || update.kind == DiscoveryUpdateKind::Unchanged) return nullptr;
    DeviceRecord* record = getOrCreateRecord(update.node.tuid);
    if (!record) return nullptr;
    // The record has to be filled before the device search, because findDevice reads the IPv4
    // address from it. The new data also stays in the record if no device can be had.
    updateDevice(*record, update.node);

    UnifiedDevice* device = nullptr;
    bool byRdmIdentity = false;
    if (const auto uid = rdm_identity(update.node.tuid)) {
        // The RDM UID is tried before the UUID. With the UUID first, a node that already has a
        // device of its own would never move to the one known from RDM.
        device = manager_->findDeviceByRdmUid(*uid);
        byRdmIdentity = device != nullptr;
    }
    if (!device) device = findDevice(*record);
    if (!device) {
        UnifiedDevice* created = createDevice(*record);
        if (created) updatePorts(*created, *record->info);
        return created;
    }
    if (device->getId().getUuid() != record->uuid) {
        if (byRdmIdentity) {
            // The node joins the device known from RDM. The device made for it earlier goes, unless another
            // protocol's record is attached to it (other bridges hold pointers to it): then only our record
            // leaves it.
            if (UnifiedDevice* earlier = manager_->findDeviceByUuid(record->uuid)) {
                const bool ours = earlier->getDeviceInfo(UnifiedDevice::SIGNET) == record->info.get();
                // Our own record is discounted if it is on the device. With a count of 1 that is
                // ours, 1 > 1 is false and the device is deleted; with 2, or with 1 that is not
                // ours, it stays.
                const bool othersAttached = earlier->getDeviceCount() > (ours ? 1u : 0u);
                if (othersAttached) {
                    if (ours) earlier->removeDeviceInfo(UnifiedDevice::SIGNET);
                } else {
                    manager_->deleteDevice(nullptr, earlier);
                }
            }
        }
        // From here on the record names the device it joined. Later updates, removeNode and the
        // destructor look the device up by this UUID and would otherwise miss it.
        record->uuid = device->getId().getUuid();
    }
    if (!attach(*device, *record->info)) return nullptr;
    const IPv4 ip = record->info->ipAddress;
    // An unknown address (0) does not overwrite the one the device has. The old address is read
    // before setIpId, because the index update needs both to move the entry.
    if (ip.value != 0 && device->getId().getIp() != ip) {
        const IPv4 old = device->getId().getIp();
        device->setIpId(ip);
        manager_->updateDeviceIpIndex(device, old, ip);
    }
    updatePorts(*device, *record->info);
    return device;
}

bool UnifiedDeviceHelper::noteNodeSeen(const DiscoveredNode& node) {
    auto it = std::find_if(nodeRecords_.begin(), nodeRecords_.end(), [&](const DeviceRecord& r) { return r.tuid == node.tuid; });
    if (it == nodeRecords_.end()) return false;
    it->info->state = node.state;
    // The time never runs backwards: if a reply with an older time is handled late, the newer
    // value stays. The device needs no call, as it reads the same info block.
    it->info->lastSeen = std::max(it->info->lastSeen, node.lastSeen);
    return true;
}

bool UnifiedDeviceHelper::applyRdmIdentity(const Tuid& tuid, const RdmUid& uid) {
    if (!manager_ || uid.isEmpty()) return false;
    auto it = std::find_if(nodeRecords_.begin(), nodeRecords_.end(), [&](const DeviceRecord& r) { return r.tuid == tuid; });
    if (it == nodeRecords_.end()) return false;
    UnifiedDevice* device = findDevice(*it);
    if (!device) return false;
    // Repeating a known identity counts as success and leaves the index alone.
    if (device->getId().getRdmUid() == uid) return true;
    if (UnifiedDevice* holder = manager_->findDeviceByRdmUid(uid); holder && holder != device) return false;
    const RdmUid old = device->getId().getRdmUid();
    device->setRdmId(uid);
    return manager_->updateDeviceRdmIndex(device, old, uid);
}

std::size_t UnifiedDeviceHelper::attachRdmDevices(const Tuid& tuid, std::uint16_t endpoint,
                                                  std::span<const RdmUidBytes> uids) {
    if (!manager_ || endpoint == 0) return 0;
    auto it = std::find_if(nodeRecords_.begin(), nodeRecords_.end(), [&](const DeviceRecord& r) { return r.tuid == tuid; });
    if (it == nodeRecords_.end()) return 0;
    // The lock is held from the search for the node's device to the last addChild, so the device
    // pointers found in between are used under the same hold.
    auto lock = manager_->lock();
    UnifiedDevice* node = findDevice(*it);
    if (!node) return 0;
    std::size_t attached = 0;
    for (const RdmUidBytes& bytes : uids) {
        UnifiedDevice* child = manager_->findDeviceByRdmUid(RdmUid::fromWire(bytes));
        if (!child || child == node) continue;
        // A child the node's device refuses is not counted, so the result can be smaller than the
        // number of UIDs that have a device.
        if (node->addChild(endpoint, child, UnifiedDevice::SIGNET)) ++attached;
    }
    return attached;
}

UnifiedDevice* UnifiedDeviceHelper::applyObservation(const ObservedDevice& o) {
    if (!manager_) return nullptr;
    DeviceRecord* record = getOrCreateObservedRecord(o);
    if (!record) return nullptr;
    DeviceInfo& i = *record->info;
    i.tuid = o.tuid;
    i.endpoint = o.endpoint;
    i.protocolVersion = o.protocolVersion;
    i.deviceLabel = o.claimedLabel;
    i.scope = i.fallbackScope = o.scope;
    i.uri = o.uri;
    i.ipAddress = o.sourceIp;
    i.offboarded = o.reason == ObservationReason::OffboardedBeacon;
    // Three reasons mean the sender was not authenticated. Any other reason leaves this true, so a
    // ScopeNotConfigured observation is shown as authenticated but with its scope not accepted.
    i.authenticationVerified = !(o.reason == ObservationReason::OffboardedBeacon ||
                                 o.reason == ObservationReason::SecurityModeMismatch ||
                                 o.reason == ObservationReason::AuthenticationFailed);
    i.scopeAccepted = o.reason != ObservationReason::ScopeNotConfigured;
    i.observedOnly = true;
    // The reason is stored under its numeric value in the other enum. removeBeaconObservations
    // casts it back, so the two enums must keep matching values.
    i.lastRejectReason = static_cast<RejectReason>(o.reason);
    i.state = NODE_STATE_ONLINE;
    i.lastSeen = o.lastSeen;
    if (UnifiedDevice* device = manager_->findDeviceByUuid(record->uuid)) return attach(*device, i) ? device : nullptr;
    return createDevice(*record);
}

bool UnifiedDeviceHelper::dropObservedDevice(DeviceRecord& record) {
    UnifiedDevice* device = manager_->findDeviceByUuid(record.uuid);
    // A device that is already gone counts as dropped, so that its record can still be erased. The
    // manager is used without a null check here; the callers test it first.
    if (!device) return true;
    return manager_->deleteDevice(nullptr, device);
}

bool UnifiedDeviceHelper::removeNode(const Tuid& tuid) {
    auto it = std::find_if(nodeRecords_.begin(), nodeRecords_.end(), [&](const DeviceRecord& r) { return r.tuid == tuid; });
    if (it == nodeRecords_.end()) return false;
    if (manager_) {
        if (UnifiedDevice* device = manager_->findDeviceByUuid(it->uuid);
            device && device->getDeviceInfo(UnifiedDevice::SIGNET) == it->info.get()) {
            // More than one attached record means another protocol still uses the device, so only
            // ours is taken off. Either way the device lets go of the info before the erase below
            // frees it.
            if (device->getDeviceCount() > 1) {
                device->removeDeviceInfo(UnifiedDevice::SIGNET);
            } else {
                manager_->deleteDevice(nullptr, device);
            }
        }
    }
    // Erasing shifts the later records in the vector, so DeviceRecord pointers obtained earlier
    // must not be used afterwards. The info blocks themselves do not move.
    nodeRecords_.erase(it);
    return true;
}

bool UnifiedDeviceHelper::removeObservation(const ObservedDevice& o) {
    if (!manager_) return false;
    auto it = std::find_if(observedRecords_.begin(), observedRecords_.end(), [&](const DeviceRecord& r) {
        return r.tuid == o.tuid && r.info->endpoint == o.endpoint && r.info->ipAddress == o.sourceIp;
    });
    // The device is deleted first, and if that fails the record stays: the device still points at
    // the info block the record owns.
    if (it == observedRecords_.end() || !dropObservedDevice(*it)) return false;
    observedRecords_.erase(it);
    return true;
}

std::size_t UnifiedDeviceHelper::removeBeaconObservations(const Tuid& tuid) {
    if (!manager_) return 0;
    std::size_t removed = 0;
    for (auto it = observedRecords_.begin(); it != observedRecords_.end();) {
        const auto reason = it->info->lastRejectReason;
        const bool beacon = reason && is_helper_beacon_reason(static_cast<ObservationReason>(*reason));
        // The order of the tests matters, because dropObservedDevice deletes the device. It must
        // run last, for records that already match the TUID and a beacon reason.
        if (it->tuid == tuid && beacon && dropObservedDevice(*it)) {
            it = observedRecords_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

std::size_t UnifiedDeviceHelper::clearObservations() {
    if (!manager_) return 0;
    std::size_t removed = 0;
    for (auto it = observedRecords_.begin(); it != observedRecords_.end();) {
        // Records whose device cannot be deleted stay in the list and are not counted, so the list
        // may not be empty afterwards.
        if (dropObservedDevice(*it)) {
            it = observedRecords_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace signet

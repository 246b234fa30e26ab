/*
 * Keeps unified devices in step with LLRP targets and with RDM answers that arrive over LLRP. A
 * probe reply or RDM response opens an IpChangeBatch, takes the manager's lock, looks for a match
 * through findDevice, and then repairs that device or creates one. Address changes gather in a
 * thread-local list meanwhile and reach the callback once the lock is gone. The detach methods
 * work the other way and take record pointers out of unified devices when targets leave the table.
 * The private helpers rely on their caller to hold the manager's lock.
 */
#include "llrp/host/LlrpUnifiedDeviceBridge.h"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "llrp/LlrpDeviceManager.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace NX::LLRP {

namespace {

constexpr const char* kEvent = "protocol.llrp.device_found";

// A CID missing on either side counts as unknown, not as different, so a target that reports none
// can still match a device that has one.
bool hasDifferentValidCid(const UnifiedDevice& device, const AcnCid& cid) {
    return cid.isValid() && device.getId().hasValidCid() && device.getId().getCid() != cid;
}

bool hasDifferentRdmUid(const UnifiedDevice& device, const RdmUid& uid) {
    return !uid.isEmpty() && device.getId().hasValidRdmUid() && device.getId().getRdmUid() != uid;
}

// Another device holding the CID blocks it only when both UIDs are known and differ. For UID A, a
// holder with UID B gives false, while a holder with no UID or with A gives true.
bool canUseCidForDevice(const UnifiedDeviceManager& manager, const UnifiedDevice& device, const RdmUid& uid,
                        const AcnCid& cid) {
    if (!cid.isValid() || hasDifferentRdmUid(device, uid)) return false;
    const UnifiedDevice* owner = manager.findDeviceByCid(cid);
    if (!owner || owner == &device || uid.isEmpty()) return true;
    return !owner->getId().hasValidRdmUid() || owner->getId().getRdmUid() == uid;
}

RdmUid rdmUidForNewDevice(const UnifiedDeviceManager& manager, const RdmUid& uid, const AcnCid& cid) {
    if (uid.isEmpty()) return {};
    const UnifiedDevice* owner = manager.findDeviceByRdmUid(uid);
    if (!owner) return uid;
    if (hasDifferentValidCid(*owner, cid)) {
        NXLOG_WARNING()
            .event(kEvent)
            .kv("uid", uid)
            .kv("cid", cid)
            .message("LLRP: duplicate RDM UID belongs to another CID, ignoring RDM UID for unified identity");
    }
    // An owner without a conflicting CID ends here as well, just without the warning: a UID that
    // is already held is not given to a second device.
    return {};
}

// Decided apart from the UID, so a new device may lose its UID, its CID or both and still be
// created with its address.
AcnCid cidForNewDevice(const UnifiedDeviceManager& manager, const RdmUid& uid, const AcnCid& cid) {
    if (!cid.isValid()) return AcnCid::invalid();
    const UnifiedDevice* owner = manager.findDeviceByCid(cid);
    if (!owner) return cid;
    if (hasDifferentRdmUid(*owner, uid)) {
        NXLOG_WARNING()
            .event(kEvent)
            .kv("uid", uid)
            .kv("cid", cid)
            .message("LLRP: duplicate CID belongs to another RDM UID, ignoring CID for unified identity");
    }
    return AcnCid::invalid();
}

void takeLinkFromConnection(LlrpTargetRecord& record) {
    record.info.link = record.connection.link;
    record.link = record.connection.link;
}

std::string ipText(IPv4 ip) { return fmt::format("{}.{}.{}.{}", ip.octet(0), ip.octet(1), ip.octet(2), ip.octet(3)); }

// Address changes found while the unified device manager's lock is held, reported after it is released.
struct PendingIpChange {
    // Held by value, because the device itself may be gone by the time the change is reported
    // without the lock.
    UUIDv4 uuid;
    IPv4 oldIp;
    IPv4 newIp;
};
// The list of the innermost open batch on this thread, null when there is none. Being
// thread-local, it keeps steps on different receive threads from mixing their changes.
thread_local std::vector<PendingIpChange>* pendingIpChanges = nullptr;

// Collects the changes of one bridge step and reports them when the step's lock is gone.
class IpChangeBatch {
public:
    // Keeps a reference to the callback, which must therefore outlive the batch.
    explicit IpChangeBatch(const LlrpUnifiedDeviceBridge::IpChangedCallback& callback) : callback_(callback) {
        outer_ = pendingIpChanges;
        pendingIpChanges = &changes_;
    }
    // Covers the early returns of a step, where report() is not reached: the pointer must not be
    // left on a list that is being destroyed.
    ~IpChangeBatch() { pendingIpChanges = outer_; }
    IpChangeBatch(const IpChangeBatch&) = delete;
    IpChangeBatch& operator=(const IpChangeBatch&) = delete;

    // Call after the manager's lock was released.
    void report() {
        // Restored before the callbacks run, so a change raised from inside one goes to the outer
        // batch or straight out, and does not grow `changes_` while the loop walks it.
        pendingIpChanges = outer_;
        for (const PendingIpChange& change : changes_)
            if (callback_) callback_(change.uuid, ipText(change.oldIp), ipText(change.newIp));
        changes_.clear();
    }

private:
    const LlrpUnifiedDeviceBridge::IpChangedCallback& callback_;
    std::vector<PendingIpChange> changes_;
    std::vector<PendingIpChange>* outer_ = nullptr;
};

}  // namespace

// The callbacks hold the bridge, and the first one also the table, by plain reference, so the
// bridge must exist for as long as the table can call them.
void LlrpUnifiedDeviceBridge::watchTargetTable(LlrpDeviceManager& targets) {
    targets.remoteDevicesClearingCallback = [this, &targets] { detachTargets(targets); };
    targets.remoteDeviceRemovingCallback = [this](const RdmUid& uid, const LlrpTargetRecord& record) {
        detachTarget(uid, record);
    };
}

void LlrpUnifiedDeviceBridge::detachTarget(const RdmUid& uid, const LlrpTargetRecord& record) {
    if (!manager_) return;
    auto lock = manager_->lock();
    UnifiedDevice* device = findDevice(uid, record.info.cid);
    // Compared by address, not by identity: if the device carries another record by now, or none,
    // it is left alone.
    if (!device || device->getDeviceInfo(UnifiedDevice::LLRP) != &record) return;
    // Must come before the count below, which would otherwise still include this target.
    device->removeDeviceInfo(UnifiedDevice::LLRP);
    // A device that was only this target goes with it; one another protocol still describes stays.
    if (device->getDeviceCount() == 0 && !device->hasChildren()) manager_->deleteDevice(nullptr, device);
}

UnifiedDevice* LlrpUnifiedDeviceBridge::findDevice(const RdmUid& uid, const AcnCid& cid) const {
    if (!manager_) return nullptr;
    if (!uid.isEmpty()) {
        UnifiedDevice* device = manager_->findDeviceByRdmUid(uid);
        if (device && !hasDifferentRdmUid(*device, uid) && !hasDifferentValidCid(*device, cid)) return device;
    }
    // A UID match refused over its CID does not end the search. If the UID leads to a device with
    // CID 1 but the target reports CID 2, the device holding CID 2 is tried next, and is returned
    // if its UID is unknown or the same.
    if (!cid.isValid()) return nullptr;
    UnifiedDevice* device = manager_->findDeviceByCid(cid);
    if (!device || hasDifferentRdmUid(*device, uid) || hasDifferentValidCid(*device, cid)) return nullptr;
    return device;
}

// The lock ends with the call and does not cover the returned pointer, so the caller needs its own
// guarantee that the device stays.
UnifiedDevice* LlrpUnifiedDeviceBridge::findUnifiedDeviceForLlrpDevice(const RdmUid& uid,
                                                                      const LlrpTargetRecord& record) const {
    if (!manager_) return nullptr;
    auto lock = manager_->lock();
    return findDevice(uid, record.info.cid);
}

bool LlrpUnifiedDeviceBridge::hasVisibleUnifiedDeviceForLlrpDevice(const RdmUid& uid,
                                                                  const LlrpTargetRecord& record) const {
    if (!manager_) return false;
    auto lock = manager_->lock();
    const UnifiedDevice* device = findDevice(uid, record.info.cid);
    return device && device->supportsProtocol(UnifiedDevice::LLRP) && device->getParent();
}

void LlrpUnifiedDeviceBridge::notifyDeviceIpChanged(const UnifiedDevice& device, IPv4 oldIp, IPv4 newIp) {
    // An old address of 0 means the device had none so far; learning the first one is not a
    // change.
    if (oldIp.value == 0 || !onDeviceIpChanged_) return;
    if (pendingIpChanges) {
        pendingIpChanges->push_back({device.getId().getUuid(), oldIp, newIp});
        return;
    }
    // With no batch open the callback runs at once, so a caller outside a batch must not hold the
    // manager's lock.
    onDeviceIpChanged_(device.getId().getUuid(), ipText(oldIp), ipText(newIp));
}

// Each part is set on the device and then moved in the manager's index from the old value to the
// new one, so that later lookups find the device under its new identity. An address of 0, an empty
// UID or an invalid CID leaves the known value in place. The UID is settled before the CID because
// the CID check compares the device's UID.
void LlrpUnifiedDeviceBridge::repairIdentity(UnifiedDevice& device, IPv4 ip, const RdmUid& uid, const AcnCid& cid) {
    // A copy, since the index update and the notice still need the old address after setIpId.
    const UnifiedDeviceId before = device.getId();
    if (ip.value != 0 && before.getIp() != ip) {
        device.setIpId(ip);
        manager_->updateDeviceIpIndex(&device, before.getIp(), ip);
        notifyDeviceIpChanged(device, before.getIp(), ip);
    }
    if (!uid.isEmpty() && uid != device.getId().getRdmUid()) {
        const UnifiedDevice* other = manager_->findDeviceByRdmUid(uid);
        // A UID held by a device with another valid CID stays there. This also keeps
        // onRdmResponse, which repairs the device it has just created, from handing it the UID
        // that rdmUidForNewDevice left out.
        if (!hasDifferentValidCid(device, cid) && (!other || other == &device || !hasDifferentValidCid(*other, cid))) {
            const RdmUid oldUid = device.getId().getRdmUid();
            device.setRdmId(uid);
            manager_->updateDeviceRdmIndex(&device, oldUid, uid);
        }
    }
    if (cid != device.getId().getCid() && canUseCidForDevice(*manager_, device, uid, cid)) {
        const AcnCid oldCid = device.getId().getCid();
        device.setCidId(cid);
        manager_->updateDeviceCidIndex(&device, oldCid, cid);
    }
}

void LlrpUnifiedDeviceBridge::repairDevice(UnifiedDevice& device, const RdmUid& uid, LlrpTargetRecord& record) {
    if (!device.supportsProtocol(UnifiedDevice::LLRP)) {
        takeLinkFromConnection(record);
        if (!device.addDevice(UnifiedDevice::LLRP, &record)) {
            NXLOG_DEBUG().event(kEvent).kv("uid", uid).message("LLRP: failed to add LLRP protocol to existing UnifiedDevice");
            // Identity and parent stay untouched; as the device still lacks LLRP, the next
            // matching probe reply tries again.
            return;
        }
    }
    repairIdentity(device, record.info.ipv4, uid, record.info.cid);
    // Without a parent the device fails the in-place test of onProbeReply and would be repaired
    // again on every reply.
    if (!device.getParent()) {
        if (manager_->getRootDevice().addChild(0, &device)) {
            NXLOG_INFO().event(kEvent).kv("uid", uid).message("LLRP: reattached orphaned UnifiedDevice to root");
        } else {
            NXLOG_WARNING().event(kEvent).kv("uid", uid).message("LLRP: failed to reattach orphaned UnifiedDevice to root");
        }
    }
    NXLOG_INFO().event(kEvent).kv("uid", uid).message("LLRP: repaired existing UnifiedDevice");
}

void LlrpUnifiedDeviceBridge::createDevice(const RdmUid& uid, LlrpTargetRecord& record) {
    const AcnCid& cid = record.info.cid;
    const UUIDv4 uuid = randomUuid();
    UnifiedDevice fresh(UnifiedDeviceId(uuid, record.info.ipv4, rdmUidForNewDevice(*manager_, uid, cid),
                                        cidForNewDevice(*manager_, uid, cid)));
    if (!manager_->addDevice(std::move(fresh))) {
        NXLOG_WARNING().event(kEvent).kv("uid", uid).message("LLRP: failed to add UnifiedDevice");
        return;
    }
    // The record must be attached to the device the manager stores, since `fresh` has been moved
    // from. The new UUID is the key to find it by, because UID and CID may have been left out.
    UnifiedDevice* stored = manager_->findDeviceByUuid(uuid);
    if (!stored) {
        NXLOG_WARNING().event(kEvent).kv("uid", uid).message("LLRP: failed to find stored UnifiedDevice");
        return;
    }
    takeLinkFromConnection(record);
    if (!stored->addDevice(UnifiedDevice::LLRP, &record)) {
        NXLOG_ERROR().event(kEvent).kv("uid", uid).message("LLRP: failed to add LLRP protocol to stored UnifiedDevice");
    }
    manager_->getRootDevice().addChild(0, stored);
    NXLOG_INFO()
        .event(kEvent)
        .kv("ip", stored->getId().getIp())
        .kv("uid", uid)
        .message("LLRP: device added as child of root device");
}

void LlrpUnifiedDeviceBridge::createOrRepairUnifiedDeviceForLlrpDevice(const RdmUid& uid, LlrpTargetRecord& record) {
    if (!manager_) return;
    // Declared outside the inner block so that it outlives the lock, which is released at the end
    // of that block, before report() runs.
    IpChangeBatch batch(onDeviceIpChanged_);
    {
        auto lock = manager_->lock();
        if (UnifiedDevice* device = findDevice(uid, record.info.cid))
            repairDevice(*device, uid, record);
        else
            createDevice(uid, record);
    }
    batch.report();
}

bool LlrpUnifiedDeviceBridge::onProbeReply(const RdmUid& uid, LlrpTargetRecord& record) {
    if (!manager_) return false;
    IpChangeBatch batch(onDeviceIpChanged_);
    bool repaired = true;
    {
        auto lock = manager_->lock();
        takeLinkFromConnection(record);
        UnifiedDevice* device = findDevice(uid, record.info.cid);
        if (device && device->supportsProtocol(UnifiedDevice::LLRP)) device->updateDeviceInfo(UnifiedDevice::LLRP, &record);
        // Matched again, so that the test below rests on the state after the update and not on a
        // pointer from before it.
        device = findDevice(uid, record.info.cid);
        if (device && device->supportsProtocol(UnifiedDevice::LLRP) && device->getParent()) {
            // In place: only an address change is followed.
            repaired = false;
            // With the device at address A, a target reporting A or 0 ends here. One reporting B
            // goes on to repairDevice, which moves the address, and the result is still false.
            if (record.info.ipv4.value == 0 || device->getId().getIp() == record.info.ipv4) return false;
        }
        if (device)
            repairDevice(*device, uid, record);
        else
            createDevice(uid, record);
    }
    batch.report();
    return repaired;
}

void LlrpUnifiedDeviceBridge::onTargetTimedOut(const RdmUid& uid, const LlrpTargetRecord& record) {
    if (!manager_ || !rdmStore_) return;
    RdmDevice* rdm = rdmStore_->getRemoteDevice(uid);
    // A device that a node lists is left to the RDM time-out, and a record in a state other than 1
    // has nothing to lose.
    if (!rdm || rdm->listedByNode || rdm->state != 1) return;
    auto lock = manager_->lock();
    // Without a matching unified device there is no other transport to speak for the RDM record,
    // so it is marked as well.
    if (UnifiedDevice* device = findDevice(uid, record.info.cid)) {
        // One of these in state 1 is enough to keep the RDM record connected; an entry that is
        // absent or in another state does not count.
        for (const UnifiedDevice::Protocol other : {UnifiedDevice::RDMNET, UnifiedDevice::SIGNET})
            if (const util::DeviceInfoBase* info = device->getDeviceInfo(other); info && info->state == 1) return;
    }
    NXLOG_INFO().event(kEvent).kv("uid", uid).message("LLRP: RDM device unreachable once its LLRP target timed out");
    rdm->state = 2;
}

void LlrpUnifiedDeviceBridge::onRdmResponse(const RdmUid& uid, const ConnectionInfo& source, RdmDevice& rdmDevice,
                                            const AcnCid& cid) {
    if (!manager_) return;
    IpChangeBatch batch(onDeviceIpChanged_);
    {
        auto lock = manager_->lock();
        UnifiedDevice* device = findDevice(uid, cid);
        // A device created here gets no parent and no LLRP record. Both come from repairDevice,
        // when a probe reply matches the device.
        if (!device) {
            NXLOG_DEBUG().event(kEvent).kv("srcIp", source.sourceIp).kv("uid", uid).message("LLRP: creating new UnifiedDevice");
            const UUIDv4 uuid = randomUuid();
            UnifiedDevice fresh(UnifiedDeviceId(uuid, source.sourceIp, rdmUidForNewDevice(*manager_, uid, cid),
                                                cidForNewDevice(*manager_, uid, cid)));
            if (!manager_->addDevice(std::move(fresh))) {
                NXLOG_WARNING().event(kEvent).kv("uid", uid).message("LLRP: failed to create new UnifiedDevice");
                return;
            }
            device = manager_->findDeviceByUuid(uuid);
            if (!device) {
                NXLOG_ERROR().event(kEvent).kv("uid", uid).message("LLRP: could not find newly created UnifiedDevice");
                return;
            }
        }
        repairIdentity(*device, source.sourceIp, uid, cid);
        // An RDM entry that is already attached stays; `rdmDevice` does not replace it.
        if (!device->supportsProtocol(UnifiedDevice::RDM)) {
            if (device->addDevice(UnifiedDevice::RDM, &rdmDevice)) {
                NXLOG_INFO().event(kEvent).kv("uid", uid).message("LLRP: added RDM protocol to UnifiedDevice");
            } else {
                NXLOG_WARNING().event(kEvent).kv("uid", uid).message("LLRP: failed to add RDM protocol to UnifiedDevice");
            }
        }
        // The cast gives null when the device has no LLRP entry, for example when it was created
        // just above, and the record update is then skipped.
        if (auto* record = dynamic_cast<LlrpTargetRecord*>(device->getDeviceInfo(UnifiedDevice::LLRP))) {
            record->info.identify = rdmDevice.identify != 0;
            if (rdmStore_) {
                record->info.rdmUidSeenOverLlrp = uid;
                // Stored beside the UID so that a later change of the RDM store can be told by
                // comparing counters, as ResolvedDevice does with its handles.
                record->info.rdmStoreChangeCount = rdmStore_->changeCounter.load();
                record->info.rdmLinked = true;
            }
        }
    }
    batch.report();
}

void LlrpUnifiedDeviceBridge::detachTargets(LlrpDeviceManager& targets) {
    if (!manager_) return;
    std::unordered_set<const util::DeviceInfoBase*> records;
    // Bound by reference, because the set needs the addresses of the table's own records; the
    // address of a copy would match no device.
    for (const auto& [uid, record] : targets.getRemoteDevices()) records.insert(&record);
    if (records.empty()) return;
    auto lock = manager_->lock();
    // Goes through the devices once instead of looking up each target, so a record is found even
    // if the device's UID or CID no longer matches it. Unlike detachTarget, this deletes no
    // device, not even one left without a protocol, as the loop is walking the manager's own map.
    for (const auto& [uuid, device] : manager_->getUuidDevices()) {
        // A device without an LLRP entry gives null, which is not in the set.
        if (device && records.contains(device->getDeviceInfo(UnifiedDevice::LLRP)))
            device->removeDeviceInfo(UnifiedDevice::LLRP);
    }
}

}  // namespace NX::LLRP

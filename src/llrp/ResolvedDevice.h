#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devicemodel/INetworkManagers.h"
#include "devicemodel/TickMutex.h"
#include "foundation/RdmUid.h"
#include "llrp/LlrpDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmTypes.h"

class ArtNetRemoteDeviceInfo;
class RdmDeviceInfoManager;
class UIDevice;
class UnifiedDevice;
namespace kaldor {
class KaldorDevice;
}
namespace NX::LLRP {
class LlrpDeviceManager;
}

// The result of the two locking accessors of ResolvedDevice: `lock` owns the controller's tick lock
// when it was taken, and `device` refers to the record when there is one. Both are valid until the
// result is destroyed, which releases the lock. While it lives, the holder keeps the tick from running
// and must not take the tick lock again (no accessor of ResolvedDevice).
template <class T>
struct LockedDeviceRef {
    TickLock lock;
    std::optional<std::reference_wrapper<T>> device;

    explicit operator bool() const { return device.has_value(); }
    T& operator*() const { return device->get(); }
    T* operator->() const { return &device->get(); }
};

// The device one command addresses, resolved once from the unified device model with the handles of
// every path that reaches it: its Art-Net node, its RDM and LLRP records, its gateway object and its
// client-facing device. The device controller fills it (resolveDevice) and hands it by const reference
// to the runners, senders and the device API. It never changes after that.
//
// The protocol stores may change or be cleared between resolution and use, so the RDM and LLRP records
// are not held as pointers: a handle (store, UID, clear generation of the store) is kept and the record
// re-read under the tick lock each time it is needed. A handle whose generation differs from the store's
// current one is stale and yields no record, even when a device with the same UID was found again since:
// the device has to be resolved anew.
//
// The plain pointers are not owned. networkManagers, rdmStore and llrpStore live as long as the running
// rig; unifiedDevice and artNetDevice may be removed by the tick at any time and are read only under the
// tick lock. Copies share the two shared pointers.
//
// Threads: any thread but the tick thread while it ticks. Each accessor below takes and releases the tick
// lock once per record it asks for (getRdmDevice and getLlrpDevice hand it to the caller); none may be
// called while the calling thread holds it.
struct ResolvedDevice {
    using LlrpRecord = NX::LLRP::LlrpTargetRecord;  // util::RemoteDeviceData<LlrpRemoteDeviceInfo, ConnectionInfo>

    std::string deviceId;                    // the unified device's UUID text the request named
    std::vector<RdmTransport> transports;    // usable RDM transports, in the order the runners try them
    INetworkManagers* networkManagers = nullptr;
    RdmDeviceInfoManager* rdmStore = nullptr;         // when the device has an RDM record
    NX::LLRP::LlrpDeviceManager* llrpStore = nullptr;  // when an LLRP target with its RDM UID exists
    UnifiedDevice* unifiedDevice = nullptr;
    ArtNetRemoteDeviceInfo* artNetDevice = nullptr;   // the node at the device's IP with the lowest bind index
    RdmUid llrpUid;
    uint32_t llrpGeneration = 0;
    bool hasLlrpHandle = false;
    RdmUid rdmUid;
    uint32_t rdmGeneration = 0;
    bool hasRdmHandle = false;
    std::shared_ptr<kaldor::KaldorDevice> kaldorDevice;  // when the device is a Kaldor gateway
    std::shared_ptr<const UIDevice> uiDevice;  // the client device as the registry published it
    bool artNetTodReachable = false;  // the RDM UID is in an Art-Net node's TOD: RDM can go in ArtRdm
    // The unified device spoke Sig-Net at resolution (read under the tick lock then): the pointer above
    // may be gone by the time the answer is needed.
    bool speaksSignet = false;

    // Fill a handle from the store's current generation (the resolver calls them under the tick lock).
    void setRdmHandle(RdmDeviceInfoManager& store, const RdmUid& uid);
    void setLlrpHandle(NX::LLRP::LlrpDeviceManager& store, const RdmUid& uid);

    // Without store or network managers: no lock, no record. Otherwise the tick lock, and the record
    // when the handle is set and not stale.
    LockedDeviceRef<RdmDevice> getRdmDevice() const;
    LockedDeviceRef<LlrpRecord> getLlrpDevice() const;
    // A copy made under the tick lock, which is released before the call returns.
    std::optional<RdmDevice> copyRdmDevice() const;
    std::optional<LlrpRecord> copyLlrpDevice() const;

    // The UID held in the RDM record.
    std::optional<RdmUid> getRdmUid() const;
    bool hasRdmDevice() const;
    // RDM can be carried over LLRP.
    bool canLlrpRdm() const;
    // No Art-Net node, and both an RDM and an LLRP record: LLRP is the only path for RDM.
    bool canLlrpOnly() const;
    // A gateway object, an Art-Net node, an RDM record, an LLRP record, or a unified device that spoke
    // Sig-Net when it was resolved, tested in that order. Never reads the unified device.
    bool canIdentify() const;
};

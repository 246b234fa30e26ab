#pragma once
#include <optional>
#include <string>
#include <unordered_map>

#include "devicemodel/DeviceInfoBase.h"
#include "devicemodel/UnifiedDeviceId.h"

class UnifiedDevice;

// The key of a device that survives restarts, address changes and re-discovery, from its hardware
// identity. The first rule that applies:
//   1. the id's RDM UID             -> "rdm:" + 4 upper-case hex digits + ":" + 8 upper-case hex digits
//   2. the Sig-Net record's TUID    -> the same "rdm:" form
//   3. an Art-Net record: its MAC   -> "mac:" + 12 lower-case hex digits
//                         else CID  -> "cid:" + 32 lower-case hex digits
//                         else      -> "artnet:" + ESTA (4 hex) + ":" + OEM (4 hex) + ":" + IPv4 (8 hex), upper-case
//   4. no Art-Net record: the CID   -> "cid:" …
//                         else      -> the UUID text, with a warning once per device (the key then lasts
//                                      one session; Sig-Net observed-only records report no TUID)
// The records are read through DeviceInfoBase::hardwareIdentity(). Reads the device only: call it where
// the device may be read (under the tick mutex for stored devices).
namespace StableDeviceId {

std::string compute(const UnifiedDevice& device);

// The keys of the devices of one caller's passes (the catalogue's), each kept with what compute() reads
// to make it (the id's UUID, RDM UID, IPv4 and CID, the Sig-Net and Art-Net records' hardware identity):
// a key is computed again only when one of those changed, or for a device new to the cache. The UUID's
// text is kept beside it (the catalogue names its devices by it). No lock: one caller at a time, where
// the devices may be read.
class Cache {
public:
    struct Ids {
        std::string key;       // compute(device)
        std::string uuidText;  // uuidText of the id's UUID
    };
    // The same key as compute(device).
    const std::string& of(const UnifiedDevice& device) { return idsOf(device).key; }
    // The key and the UUID text of the device; both stay where they are, unchanged, until the next call
    // for this device or the endPass that forgets it.
    const Ids& idsOf(const UnifiedDevice& device);
    // Forgets the devices that were not asked for since the last call (gone, or out of the tree).
    void endPass();
    size_t size() const { return entries_.size(); }

private:
    struct Inputs {
        UUIDv4 uuid{};
        RdmUid rdmUid;
        IPv4 ip;
        AcnCid cid;
        std::optional<util::HardwareIdentity> signet;
        std::optional<util::HardwareIdentity> artnet;
        bool operator==(const Inputs&) const = default;
    };
    struct Entry {
        Inputs inputs;
        Ids ids;
        bool asked = false;
    };
    static Inputs inputsOf(const UnifiedDevice& device);
    std::unordered_map<const UnifiedDevice*, Entry> entries_;
};

}  // namespace StableDeviceId

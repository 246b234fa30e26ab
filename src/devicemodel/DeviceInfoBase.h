#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"

class NXNetworkLinkInterface;

namespace util {

// The hardware identity a protocol record can report, for keys that survive restarts and re-discovery
// (StableDeviceId). Every field is absent unless the protocol knows it.
struct HardwareIdentity {
    std::optional<MacAddress> mac;                // Art-Net: MAC of the last ArtPollReply
    std::optional<uint16_t> estaManufacturer;     // Art-Net: ESTA manufacturer code
    std::optional<uint16_t> oemCode;              // Art-Net: OEM code
    std::optional<RdmUid> tuid;                   // Sig-Net: the node's TUID, read as an RDM UID

    friend bool operator==(const HardwareIdentity&, const HardwareIdentity&) = default;
};

// The polymorphic base of every per-protocol device record (Art-Net node, RDM device, LLRP target,
// gateway, Sig-Net node). The protocol stores own and maintain the records; a unified device only
// carries a plain pointer to them.
//
// The device model sits below the protocol areas and cannot see their record types, so the two things
// it needs from a record are virtual accessors here (empty by default), which each protocol record
// overrides:
// - displayName(): the name the device gives itself in that protocol (Art-Net long name, RDM device
//   label), up to its first NUL;
// - hardwareIdentity(): the stable hardware fields of HardwareIdentity.
//
// Ownership: a store keeps each record at a fixed address for the record's lifetime (held by
// unique_ptr or in a node-based container), so re-keying a record in its store never leaves a unified
// device with a dangling pointer; the store's bridge detaches the pointer (or removes the unified
// device) before the record itself goes away.
class DeviceInfoBase {
public:
    // 0 not yet active, 1 active (answering), 2 timed out or not answering.
    uint8_t state = 0;
    // When the device was last heard, in microseconds of the process time source.
    int64_t lastSeen = 0;
    // The host link the device was last heard on; not owned, may be null.
    NXNetworkLinkInterface* link = nullptr;

    DeviceInfoBase() = default;
    DeviceInfoBase(const DeviceInfoBase&) = default;
    DeviceInfoBase& operator=(const DeviceInfoBase&) = default;
    virtual ~DeviceInfoBase() = default;

    virtual std::string displayName() const { return {}; }
    virtual HardwareIdentity hardwareIdentity() const { return {}; }
};

}  // namespace util

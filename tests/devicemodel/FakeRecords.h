#pragma once
#include <string>

#include "devicemodel/DeviceInfoBase.h"
#include "devicemodel/UnifiedDevice.h"

// Stand-ins for the protocol records, which live in areas above the device model.
namespace devicemodel_test {

// An Art-Net node: long name (a fixed 64-byte field on the wire, so it may carry NUL padding), MAC,
// ESTA and OEM codes.
struct FakeArtNetRecord : util::DeviceInfoBase {
    std::string longName;
    MacAddress mac;
    uint16_t esta = 0;
    uint16_t oem = 0;

    std::string displayName() const override { return longName; }
    util::HardwareIdentity hardwareIdentity() const override {
        util::HardwareIdentity identity;
        identity.mac = mac;
        identity.estaManufacturer = esta;
        identity.oemCode = oem;
        return identity;
    }
};

// An RDM device: the device label.
struct FakeRdmRecord : util::DeviceInfoBase {
    std::string label;
    std::string displayName() const override { return label; }
};

// A Sig-Net node: its TUID.
struct FakeSignetRecord : util::DeviceInfoBase {
    RdmUid tuid;
    util::HardwareIdentity hardwareIdentity() const override {
        util::HardwareIdentity identity;
        identity.tuid = tuid;
        return identity;
    }
};

// A UUID whose bytes are all `seed` except byte 0 = `first` (short text: first, seed, seed, seed).
inline UUIDv4 testUuid(uint8_t first, uint8_t seed = 0x11) {
    UUIDv4 uuid;
    uuid.fill(seed);
    uuid[0] = first;
    return uuid;
}

inline AcnCid testCid(uint8_t seed) {
    std::array<uint8_t, 16> bytes;
    bytes.fill(seed);
    return AcnCid(bytes);
}

}  // namespace devicemodel_test

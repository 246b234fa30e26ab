#pragma once
#include <string>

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

}  // namespace StableDeviceId

#pragma once
#include <cstdint>

// Who this system is on the wire.
namespace OwnIdentity {

// Our ESTA manufacturer id: 0x7FF7 lies in ESTA's prototype range (0x7FF0-0x7FFF), which needs no
// registration. The server's own RDM UID, the local RDM responders and LLRP all use this one value.
inline constexpr uint16_t kEstaManufacturerId = 0x7FF7;

}  // namespace OwnIdentity

#pragma once
#include <cstdint>

#include "foundation/OwnIdentity.h"

namespace OwnIdentity {

// Our Art-Net OEM code: 0x00FF is Art-Net's "OemUnknown", which needs no registration. The local node
// descriptions carry it with kEstaManufacturerId by default; a poll with both is one of our own family.
inline constexpr uint16_t kArtNetOemCode = 0x00FF;

}  // namespace OwnIdentity

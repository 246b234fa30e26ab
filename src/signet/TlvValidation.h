#pragma once
#include <cstdint>

#include "signet/Types.h"

namespace signet {

// Whether `value` is an acceptable value of the catalogued TID, by the same rules as that TID's parser
// (priority: 1..512 bytes of at most 200; rdm_command and rdm_response: one complete RDM message;
// rt_offboard: 4 bytes). A zero-length get request is not a value and is refused for every TID but sync.
// Uncatalogued TIDs (manufacturer-specific, or standard ones newer than this catalogue) give true: their
// values are not ours to judge and receivers skip them.
bool is_valid_tlv_value(std::uint16_t tid, Bytes value);

}  // namespace signet

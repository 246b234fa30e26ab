/*
 * Accepts or rejects a byte span as one RDM message, testing its size before any byte is read so
 * that the fixed offsets below stay in bounds.
 */
#include "signet/RdmFrame.h"

namespace signet {
namespace {
constexpr std::size_t RDM_FRAME_MIN = 26;
constexpr std::size_t RDM_FRAME_MAX = 257;
constexpr std::uint8_t RDM_START_CODE = 0xCC;
constexpr std::uint8_t RDM_SUB_START_CODE = 0x01;
constexpr std::uint8_t RDM_HEADER_LENGTH = 24;  // message length without parameter data
}  // namespace

bool is_valid_rdm_packet(Bytes frame) {
    if (frame.size() < RDM_FRAME_MIN || frame.size() > RDM_FRAME_MAX) return false;
    if (frame[0] != RDM_START_CODE || frame[1] != RDM_SUB_START_CODE) return false;
    const std::size_t messageLength = frame[2];
    if (messageLength < RDM_HEADER_LENGTH || messageLength != frame.size() - 2) return false;
    // With 4 bytes of parameter data, byte 23 is 4, byte 2 is 28 and the frame has 30 bytes.
    if (std::size_t(frame[23]) + RDM_HEADER_LENGTH != messageLength) return false;
    std::uint16_t sum = 0;
    // At most 255 bytes of 255 add up to 65025, so the 16-bit sum cannot wrap.
    for (std::size_t i = 0; i < messageLength; ++i) sum = static_cast<std::uint16_t>(sum + frame[i]);
    return read_u16(frame.data() + messageLength) == sum;
}

}  // namespace signet

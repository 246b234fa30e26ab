#pragma once
// Helpers of the simulated device tests: RDM requests built byte by byte, so the tests do not use the
// code they check.
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/RdmUid.h"

namespace simtest {

inline std::vector<uint8_t> rdmRequest(RdmUid destination, RdmUid source, uint8_t transaction, uint8_t commandClass,
                                       uint16_t pid, std::vector<uint8_t> data = {}) {
    std::vector<uint8_t> message(26 + data.size());
    message[0] = 0xCC;
    message[1] = 0x01;
    message[2] = uint8_t(24 + data.size());
    auto putUid = [&](size_t at, RdmUid uid) {
        message[at] = uint8_t(uid.manufacturerId >> 8);
        message[at + 1] = uint8_t(uid.manufacturerId);
        for (int i = 0; i < 4; ++i) message[at + 2 + i] = uint8_t(uid.deviceId >> (24 - 8 * i));
    };
    putUid(3, destination);
    putUid(9, source);
    message[15] = transaction;
    message[16] = 1;
    message[20] = commandClass;
    message[21] = uint8_t(pid >> 8);
    message[22] = uint8_t(pid);
    message[23] = uint8_t(data.size());
    for (size_t i = 0; i < data.size(); ++i) message[24 + i] = data[i];
    unsigned sum = 0;
    for (size_t i = 0; i < 24 + data.size(); ++i) sum += message[i];
    message[24 + data.size()] = uint8_t(sum >> 8);
    message[25 + data.size()] = uint8_t(sum);
    return message;
}

// Whether the message (from the start code) carries a correct checksum.
inline bool checksumGood(std::span<const uint8_t> message) {
    if (message.size() < 3 || message.size() < size_t(message[2]) + 2) return false;
    unsigned sum = 0;
    for (size_t i = 0; i < message[2]; ++i) sum += message[i];
    return message[message[2]] == uint8_t((sum >> 8) & 0xFF) && message[message[2] + 1] == uint8_t(sum);
}

inline uint16_t u16(std::span<const uint8_t> bytes, size_t at) { return uint16_t((bytes[at] << 8) | bytes[at + 1]); }

}  // namespace simtest

/*
 * Default length test and naming for opcode handlers; both name writers cut their text to the
 * given span and leave it zero-terminated.
 */
#include "artnet/ArtNetHandler.h"

#include <array>
#include <cstdio>

bool ArtNetHandler::acceptsPacketLength(std::span<const uint8_t> packet, const ArtNetConnectionInfo&) const {
    return packet.size() >= minLength_ && (maxLength_ == 0 || packet.size() <= maxLength_);
}

void ArtNetHandler::getName(std::span<char> out) const {
    if (out.empty()) return;
    // The opcode is written without a prefix or padding: 0x5000 becomes "5000".
    std::snprintf(out.data(), out.size(), "%x", unsigned(opCode_));
}

void ArtNetHandler::writeName(std::span<char> out, const char* name) const {
    if (out.empty()) return;
    std::snprintf(out.data(), out.size(), "%s", name);
}

std::string ArtNetHandler::name() const {
    std::array<char, 32> buffer{};
    getName(buffer);
    return buffer.data();
}

#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "signet/Types.h"

namespace signet {

// The growable byte writer every Sig-Net builder appends to. Numbers are written big-endian. Each write
// returns true so that builders can chain writes and stop at the first refusal of their own checks; the
// buffer itself never refuses (running out of memory throws).
class PacketBuffer {
public:
    explicit PacketBuffer(std::size_t capacityHint = 0) { bytes_.reserve(capacityHint); }

    // Empties the buffer and keeps its capacity.
    void reset() { bytes_.clear(); }

    bool writeUInt8(std::uint8_t value) {
        bytes_.push_back(value);
        return true;
    }
    bool writeUInt16(std::uint16_t value) {
        bytes_.push_back(static_cast<std::uint8_t>(value >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(value));
        return true;
    }
    bool writeUInt32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
        return true;
    }
    bool writeBytes(Bytes data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return true;
    }

    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t length() const { return bytes_.size(); }
    std::size_t size() const { return bytes_.size(); }
    Bytes bytes() const { return {bytes_.data(), bytes_.size()}; }
    const std::vector<std::uint8_t>& vector() const { return bytes_; }
    // Drops everything written after the first `length` bytes (no-op when shorter).
    void truncate(std::size_t length) {
        if (length < bytes_.size()) bytes_.resize(length);
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace signet

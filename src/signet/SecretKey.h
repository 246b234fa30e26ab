#pragma once
// A 32-byte secret (K0 or a key derived from it). The bytes are wiped when the value is destroyed or
// overwritten; the type has no stream or fmt output, so a key cannot reach a log line by accident.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "signet/Crypto.h"

namespace signet {

class SecretKey32 {
public:
    static constexpr std::size_t kSize = 32;

    SecretKey32() noexcept { bytes_.fill(0); }
    explicit SecretKey32(std::span<const std::uint8_t, kSize> bytes) noexcept { assign(bytes); }
    SecretKey32(const SecretKey32& other) noexcept { assign(other.bytes()); }
    SecretKey32& operator=(const SecretKey32& other) noexcept {
        if (this != &other) {
            wipe();
            assign(other.bytes());
        }
        return *this;
    }
    // A key moved from keeps nothing: its bytes are wiped as well.
    SecretKey32(SecretKey32&& other) noexcept {
        assign(other.bytes());
        other.wipe();
    }
    SecretKey32& operator=(SecretKey32&& other) noexcept {
        if (this != &other) {
            wipe();
            assign(other.bytes());
            other.wipe();
        }
        return *this;
    }
    ~SecretKey32() { wipe(); }

    void assign(std::span<const std::uint8_t, kSize> bytes) noexcept {
        for (std::size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
    }
    void wipe() noexcept { secure_wipe(bytes_); }

    std::span<const std::uint8_t, kSize> bytes() const noexcept { return bytes_; }
    // For the codec calls that take a Key32 reference; no copy is made.
    const std::array<std::uint8_t, kSize>& array() const noexcept { return bytes_; }
    // All 32 bytes zero: the key counts as absent. Not constant-time (presence is no secret).
    bool isZero() const noexcept {
        for (std::uint8_t b : bytes_) {
            if (b != 0) return false;
        }
        return true;
    }
    std::span<std::uint8_t, kSize> mutableBytes() noexcept { return bytes_; }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return kSize; }

    // Constant-time comparison.
    friend bool operator==(const SecretKey32& a, const SecretKey32& b) noexcept {
        return constant_time_equal(a.bytes(), b.bytes());
    }

private:
    std::array<std::uint8_t, kSize> bytes_;
};

}  // namespace signet

#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

// The identity of an RDM device (ANSI E1.20): a 16-bit ESTA manufacturer id and a 32-bit device id, in
// host byte order. As one number it is the 48-bit value manufacturer id * 2^32 + device id; UIDs order by
// that number (manufacturer first). Both parts zero is the empty UID.
struct RdmUid {
    uint32_t deviceId = 0;  // device id first in memory, then the manufacturer id
    uint16_t manufacturerId = 0;

    static constexpr size_t kWireSize = 6;                  // manufacturer then device, both big-endian
    static constexpr uint32_t kBroadcastDeviceId = 0xFFFFFFFF;  // all devices (of one or every maker)
    static constexpr uint64_t kMaxNumber = 0xFFFFFFFFFFFFull;

    constexpr RdmUid() = default;
    constexpr RdmUid(uint16_t manufacturer, uint32_t device) : deviceId(device), manufacturerId(manufacturer) {}

    // From the 48-bit number; bits above the 48th are ignored.
    static constexpr RdmUid fromNumber(uint64_t number) {
        return RdmUid(uint16_t((number >> 32) & 0xFFFF), uint32_t(number & 0xFFFFFFFF));
    }
    constexpr uint64_t toNumber() const { return (uint64_t(manufacturerId) << 32) | deviceId; }

    constexpr bool isEmpty() const { return manufacturerId == 0 && deviceId == 0; }
    constexpr bool isBroadcast() const { return deviceId == kBroadcastDeviceId; }

    // The six wire bytes, manufacturer id big-endian, then device id big-endian.
    static RdmUid fromWire(std::span<const uint8_t, kWireSize> bytes);
    std::array<uint8_t, kWireSize> toWire() const;

    // Lower-case hexadecimal without leading zeros: manufacturer ":" device (0x1234 and 0xAB give 1234:ab).
    std::string toString() const;

    friend constexpr bool operator==(const RdmUid&, const RdmUid&) = default;
    friend constexpr std::strong_ordering operator<=>(const RdmUid& a, const RdmUid& b) {
        return a.toNumber() <=> b.toNumber();
    }
};

std::ostream& operator<<(std::ostream& out, const RdmUid& uid);
// Log field text: the same as toString() (7a70:1).
std::string toLogString(const RdmUid& uid);

template <>
struct std::hash<RdmUid> {
    size_t operator()(const RdmUid& uid) const noexcept { return std::hash<uint64_t>{}(uid.toNumber()); }
};

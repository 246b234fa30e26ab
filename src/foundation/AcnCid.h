#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

// A 16-byte ACN component identifier (a UUID, as E1.17/E1.31/E1.33 use it). Compared and ordered byte by
// byte as unsigned bytes. All zero is the invalid CID and stands for "no CID".
class AcnCid {
public:
    std::array<uint8_t, 16> bytes{};

    AcnCid() = default;
    explicit AcnCid(const std::array<uint8_t, 16>& octets) : bytes(octets) {}

    // The all-zero CID, one constant.
    static const AcnCid& invalid();
    bool isValid() const { return bytes != std::array<uint8_t, 16>{}; }

    // The stream text: "CID{" + two lower-case hex digits per byte in 8-4-4-4-12 groups + "}".
    std::string toString() const;

    friend bool operator==(const AcnCid&, const AcnCid&) = default;
    friend std::strong_ordering operator<=>(const AcnCid&, const AcnCid&) = default;
};

// Writes toString(); the stream's format flags are left as they were.
std::ostream& operator<<(std::ostream& out, const AcnCid& cid);
// Log field text: the stream text.
std::string toLogString(const AcnCid& cid);

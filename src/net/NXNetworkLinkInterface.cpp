/*
 * Copies basic links and packs a MAC address into one integer, so that a single atomic load yields
 * all six octets.
 */
#include "net/NXNetworkLinkInterface.h"

// Atomics have no copy constructor, so each field is loaded and handed on separately.
NXBasicNetworkLink::NXBasicNetworkLink(const NXBasicNetworkLink& other)
    : NXNetworkLinkInterface(other),
      macAddress_(other.macAddress_.load(std::memory_order_relaxed)),
      ipAddress_(other.ipAddress_.load(std::memory_order_relaxed)),
      subnetMask_(other.subnetMask_.load(std::memory_order_relaxed)) {}

NXBasicNetworkLink& NXBasicNetworkLink::operator=(const NXBasicNetworkLink& other) {
    macAddress_.store(other.macAddress_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    ipAddress_.store(other.ipAddress_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    subnetMask_.store(other.subnetMask_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

MacAddress NXBasicNetworkLink::getMacAddress() const {
    const uint64_t packed = macAddress_.load(std::memory_order_relaxed);
    MacAddress mac;
    // The first octet sits highest: i = 0 shifts by 40 and i = 5 by 0, so 0x010203040506 gives 01
    // first and 06 last.
    for (int i = 0; i < 6; ++i) mac.bytes[size_t(i)] = uint8_t(packed >> (8 * (5 - i)));
    return mac;
}

void NXBasicNetworkLink::setMacAddress(MacAddress mac) {
    uint64_t packed = 0;
    for (uint8_t byte : mac.bytes) packed = (packed << 8) | byte;
    macAddress_.store(packed, std::memory_order_relaxed);
}

#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// One network interface of an RDM device as the ANSI E1.37-2 parameters describe it, and the two small
// wire records of those parameters. All multi-byte fields of the records here are in host order; the
// handlers convert at the wire (big-endian).

namespace E137_2 {

// The most interfaces the controller side keeps per remote device: one full LIST_INTERFACES answer
// (231 bytes / 6 bytes per interface). Interfaces that other responses name beyond it are dropped.
inline constexpr size_t kMaxInterfacesPerDevice = 38;

struct Interface {
    uint32_t id = 0;            // interface identifier (also the key of the device's interface table)
    uint16_t hardwareType = 0;  // as LIST_INTERFACES reports it (1 = Ethernet)
    std::array<char, 32> label{};  // zero-padded, no terminating zero when full
    std::array<uint8_t, 6> macAddress{};  // in wire order
    // The DHCP flag: the mode that IPV4_DHCP_MODE sets and reads, and the DHCP status that
    // IPV4_CURRENT_ADDRESS reports (1 = DHCP in use).
    uint8_t dhcp = 0;
    uint8_t zeroconf = 0;
    uint8_t prefixLength = 0;  // the netmask as a prefix length, 0..32
    uint32_t address = 0;      // IPv4, most significant octet first; current and static address share it
    uint32_t defaultRoute = 0;  // IPv4 default route of this interface, 0 = none

    friend bool operator==(const Interface&, const Interface&) = default;
};

// INTERFACE_HARDWARE_ADDRESS_TYPE1: interface id, then the 6-byte hardware address (10 bytes).
struct InterfaceHardwareAddressData {
    static constexpr size_t kWireSize = 10;
    uint32_t interfaceId = 0;
    std::array<uint8_t, 6> hardwareAddress{};

    // `bytes` holds kWireSize bytes.
    static InterfaceHardwareAddressData fromWire(const uint8_t* bytes);
    void toWire(uint8_t* out) const;
};

// IPV4_DEFAULT_ROUTE: interface id, then the route (8 bytes).
struct Ipv4DefaultRouteData {
    static constexpr size_t kWireSize = 8;
    uint32_t interfaceId = 0;
    uint32_t route = 0;

    static Ipv4DefaultRouteData fromWire(const uint8_t* bytes);
    void toWire(uint8_t* out) const;
};

}  // namespace E137_2

#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/IPv4.h"
#include "foundation/MacAddress.h"

// One network interface of the host as the rest of the system sees it. Links are handed around as plain
// pointers owned by the link manager; they stay valid until the manager is destroyed.
//
// Threads: the link manager changes a link's MAC address, IPv4 address, mask, gateway and multicast flag in
// place while socket receive threads and protocol code read them through their pointers, so every such
// field is held in an atomic and each value is read untorn (two fields read one after the other may come
// from either side of an update).
class NXNetworkLinkInterface {
public:
    virtual MacAddress getMacAddress() const = 0;
    virtual IPv4 getIpAddress() const = 0;
    virtual IPv4 getSubnetMask() const = 0;
    virtual void setMacAddress(MacAddress mac) = 0;
    virtual void setIpAddress(IPv4 address) = 0;
    virtual void setSubnetMask(IPv4 mask) = 0;
    // The host interface name ("eth0"); empty for links that have none.
    virtual std::string getInterfaceName() const { return {}; }
    virtual bool supportsMulticast() const { return true; }
    // Address OR the inverted mask.
    virtual IPv4 getBroadcastAddress() const { return calculateBroadcastIP(getIpAddress(), getSubnetMask()); }
    virtual ~NXNetworkLinkInterface() = default;
};

// A link over three fields: MAC address (the placeholder 01:02:03:04:05:06 until a hardware address is
// known), IPv4 address and subnet mask (0 until set).
class NXBasicNetworkLink : public NXNetworkLinkInterface {
public:
    NXBasicNetworkLink() = default;
    NXBasicNetworkLink(const NXBasicNetworkLink& other);
    NXBasicNetworkLink& operator=(const NXBasicNetworkLink& other);

    MacAddress getMacAddress() const override;
    IPv4 getIpAddress() const override { return IPv4{ipAddress_.load(std::memory_order_relaxed)}; }
    IPv4 getSubnetMask() const override { return IPv4{subnetMask_.load(std::memory_order_relaxed)}; }
    void setMacAddress(MacAddress mac) override;
    void setIpAddress(IPv4 address) override { ipAddress_.store(address.value, std::memory_order_relaxed); }
    void setSubnetMask(IPv4 mask) override { subnetMask_.store(mask.value, std::memory_order_relaxed); }

    // 01:02:03:04:05:06, the MAC of a link whose hardware address is unknown.
    static MacAddress placeholderMac() { return MacAddress(0x01, 0x02, 0x03, 0x04, 0x05, 0x06); }

private:
    static constexpr uint64_t kPackedPlaceholderMac = 0x010203040506ULL;
    std::atomic<uint64_t> macAddress_{kPackedPlaceholderMac};  // six octets, the first in bits 40-47
    std::atomic<uint32_t> ipAddress_{0};
    std::atomic<uint32_t> subnetMask_{0};
};

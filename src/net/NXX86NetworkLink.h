#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "net/NXNetworkLinkInterface.h"

class NXX86NetworkLinkManager;

// A host network interface found by the link manager. The interface name is the link's identity and never
// changes; the texts (description, IPv6) are fixed once the manager keeps the link. The manager updates
// MAC, IPv4 address, mask, gateway and multicast flag in place; they are atomics, see NXNetworkLinkInterface.
// A link the manager keeps tells it when its address or mask changes, also when someone else sets them
// (a simulated responder applying a new address), so that the manager's linksVersion() follows.
class NXX86NetworkLink : public NXBasicNetworkLink {
public:
    NXX86NetworkLink() = default;
    explicit NXX86NetworkLink(std::string interfaceName);
    NXX86NetworkLink(const NXX86NetworkLink& other);
    NXX86NetworkLink& operator=(const NXX86NetworkLink& other);

    std::string getInterfaceName() const override { return interfaceName_; }
    bool supportsMulticast() const override { return multicastSupported_.load(std::memory_order_relaxed); }
    void setIpAddress(IPv4 address) override;
    void setSubnetMask(IPv4 mask) override;

    const std::string& interfaceName() const { return interfaceName_; }
    void setInterfaceName(std::string name) { interfaceName_ = std::move(name); }
    const std::string& getDescription() const { return description_; }
    void setDescription(std::string text) { description_ = std::move(text); }
    uint32_t getInterfaceIndex() const { return interfaceIndex_.load(std::memory_order_relaxed); }
    void setInterfaceIndex(uint32_t index) { interfaceIndex_.store(index, std::memory_order_relaxed); }
    // The interface's default IPv4 gateway; 0 when none.
    IPv4 getIpv4Gateway() const { return IPv4{ipv4Gateway_.load(std::memory_order_relaxed)}; }
    void setIpv4Gateway(IPv4 gateway) { ipv4Gateway_.store(gateway.value, std::memory_order_relaxed); }
    const std::string& getIpv6Address() const { return ipv6Address_; }
    void setIpv6Address(std::string text) { ipv6Address_ = std::move(text); }
    const std::string& getIpv6SubnetMask() const { return ipv6SubnetMask_; }
    void setIpv6SubnetMask(std::string text) { ipv6SubnetMask_ = std::move(text); }
    const std::string& getIpv6Gateway() const { return ipv6Gateway_; }
    void setIpv6Gateway(std::string text) { ipv6Gateway_ = std::move(text); }
    void setMulticastSupported(bool supported) { multicastSupported_.store(supported, std::memory_order_relaxed); }

private:
    friend class NXX86NetworkLinkManager;
    void reportChanged();

    // The manager keeping this link (set once, by it), else null. Never copied.
    NXX86NetworkLinkManager* manager_ = nullptr;
    std::string interfaceName_;
    std::string description_;
    std::atomic<uint32_t> interfaceIndex_{0};
    std::atomic<uint32_t> ipv4Gateway_{0};
    std::string ipv6Address_;
    std::string ipv6SubnetMask_;
    std::string ipv6Gateway_;
    std::atomic<bool> multicastSupported_{true};
};

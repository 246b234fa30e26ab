/*
 * Copies a host link's values and passes changes of its address or mask on to the manager that
 * keeps it. Both setters store the value first and report afterwards, and assignment reports once
 * after its last field.
 */
#include "net/NXX86NetworkLink.h"

#include "net/NXX86NetworkLinkManager.h"

// The name is copied before it is moved, because interfaceName_ is declared, and so initialised,
// ahead of description_.
NXX86NetworkLink::NXX86NetworkLink(std::string interfaceName)
    : interfaceName_(interfaceName), description_(std::move(interfaceName)) {}

// Atomics cannot be copied, so their values are read out one by one. The new link starts without a
// manager and reports to nobody.
NXX86NetworkLink::NXX86NetworkLink(const NXX86NetworkLink& other)
    : NXBasicNetworkLink(other),
      interfaceName_(other.interfaceName_),
      description_(other.description_),
      interfaceIndex_(other.getInterfaceIndex()),
      ipv4Gateway_(other.ipv4Gateway_.load(std::memory_order_relaxed)),
      ipv6Address_(other.ipv6Address_),
      ipv6SubnetMask_(other.ipv6SubnetMask_),
      ipv6Gateway_(other.ipv6Gateway_),
      multicastSupported_(other.supportsMulticast()) {}

NXX86NetworkLink& NXX86NetworkLink::operator=(const NXX86NetworkLink& other) {
    if (this == &other) return *this;
    NXBasicNetworkLink::operator=(other);
    interfaceName_ = other.interfaceName_;
    description_ = other.description_;
    setInterfaceIndex(other.getInterfaceIndex());
    setIpv4Gateway(other.getIpv4Gateway());
    ipv6Address_ = other.ipv6Address_;
    ipv6SubnetMask_ = other.ipv6SubnetMask_;
    ipv6Gateway_ = other.ipv6Gateway_;
    setMulticastSupported(other.supportsMulticast());
    reportChanged();
    return *this;
}

void NXX86NetworkLink::setIpAddress(IPv4 address) {
    // Setting the same value again must not move the version, or version-based caches would be
    // dropped for nothing.
    if (getIpAddress() == address) return;
    NXBasicNetworkLink::setIpAddress(address);
    reportChanged();
}

void NXX86NetworkLink::setSubnetMask(IPv4 mask) {
    if (getSubnetMask() == mask) return;
    NXBasicNetworkLink::setSubnetMask(mask);
    reportChanged();
}

void NXX86NetworkLink::reportChanged() {
    if (manager_) manager_->noteLinksChanged();
}

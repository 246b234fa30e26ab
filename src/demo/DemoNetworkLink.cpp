/*
 * Holds the simulated interfaces in memory and answers the server's link queries from them. The
 * manager owns the links and keeps a parallel list of plain pointers to hand out. Whether a link
 * is enabled is not stored in the link but follows from a set of disabled interface names. Methods
 * ending in Locked expect the caller to hold the mutex.
 */
#include "demo/DemoNetworkLink.h"

namespace demo {

DemoNetworkLink::DemoNetworkLink(const std::string& name, IPv4 ip, IPv4 mask, MacAddress mac, uint32_t index)
    : NXX86NetworkLink(name) {
    setDescription(name);
    setInterfaceIndex(index);
    setMacAddress(mac);
    // Within the constructor these two calls run this class's own overrides, so each new link
    // moves the address generation on by two.
    setIpAddress(ip);
    setSubnetMask(mask);
    setMulticastSupported(true);
}

void DemoNetworkLink::setIpAddress(IPv4 address) {
    NXX86NetworkLink::setIpAddress(address);
    // Comes after the base setter: bumped earlier, a reader could store the old address under the
    // new generation and never notice.
    addressGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

void DemoNetworkLink::setSubnetMask(IPv4 mask) {
    NXX86NetworkLink::setSubnetMask(mask);
    addressGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

MacAddress DemoNetworkLink::macForIndex(uint32_t index) {
    // Index 258 gives 02:DE:00:00:01:02; indexes that differ only above bit 23 would share an
    // address.
    return MacAddress(0x02, 0xDE, 0x00, uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index));
}

DemoNetworkLinkManager::DemoNetworkLinkManager() : NXX86NetworkLinkManager() {}

DemoNetworkLinkManager::~DemoNetworkLinkManager() = default;

DemoNetworkLink* DemoNetworkLinkManager::addLink(const std::string& name, IPv4 ip, IPv4 mask, MacAddress mac) {
    std::lock_guard lock(mutex_);
    return addLinkLocked(name, ip, mask, mac);
}

DemoNetworkLink* DemoNetworkLinkManager::addLinkLocked(const std::string& name, IPv4 ip, IPv4 mask, MacAddress mac) {
    links_.push_back(std::make_unique<DemoNetworkLink>(name, ip, mask, mac, uint32_t(links_.size() + 1)));
    linkList_.assign(links_.size(), nullptr);
    // Growing `links_` moves the owning pointers, not the links, so pointers handed out earlier
    // stay valid.
    for (size_t i = 0; i < links_.size(); ++i) linkList_[i] = links_[i].get();
    return links_.back().get();
}

DemoNetworkLink* DemoNetworkLinkManager::addLink(const std::string& name, IPv4 ip, IPv4 mask) {
    std::lock_guard lock(mutex_);
    // The index is computed under the same lock that adds the link, so the MAC and the interface
    // index agree.
    return addLinkLocked(name, ip, mask, DemoNetworkLink::macForIndex(uint32_t(links_.size() + 1)));
}

size_t DemoNetworkLinkManager::linkCount() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

const std::vector<NXNetworkLinkInterface*>& DemoNetworkLinkManager::getNetworkLinks() {
    std::lock_guard lock(mutex_);
    // The lock ends with the return and does not cover the caller's walk through the list; the
    // snapshots return copies instead.
    return linkList_;
}

std::vector<NXNetworkLinkInterface*> DemoNetworkLinkManager::snapshotNetworkLinks() {
    std::lock_guard lock(mutex_);
    return linkList_;
}

std::vector<NXNetworkLinkInterface*> DemoNetworkLinkManager::snapshotEnabledNetworkLinks() {
    std::lock_guard lock(mutex_);
    std::vector<NXNetworkLinkInterface*> enabled;
    for (NXNetworkLinkInterface* link : linkList_) {
        if (isEnabledLocked(link)) enabled.push_back(link);
    }
    return enabled;
}

bool DemoNetworkLinkManager::setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) {
    const std::string key = keyFor(link);
    if (key.empty()) return false;
    std::lock_guard lock(mutex_);
    // Keyed by name, so links with the same name are switched together.
    if (enabled)
        disabledNames_.erase(key);
    else
        disabledNames_.insert(key);
    return true;
}

bool DemoNetworkLinkManager::isNetworkLinkEnabled(NXNetworkLinkInterface* link) const {
    std::lock_guard lock(mutex_);
    return isEnabledLocked(link);
}

bool DemoNetworkLinkManager::isEnabledLocked(NXNetworkLinkInterface* link) const {
    if (!link) return false;
    const std::string key = keyFor(link);
    // Only disabled names are recorded, so a link added later starts enabled unless its name is
    // already in the set.
    return key.empty() || !disabledNames_.contains(key);
}

void DemoNetworkLinkManager::loadDisabledInterfaceNames(const std::vector<std::string>& names) {
    std::lock_guard lock(mutex_);
    disabledNames_.clear();
    for (const std::string& name : names) {
        // An empty key stands for a link without a name, which counts as enabled, so an empty
        // entry could match nothing.
        if (!name.empty()) disabledNames_.insert(name);
    }
}

std::vector<std::string> DemoNetworkLinkManager::getDisabledInterfaceNames() const {
    std::lock_guard lock(mutex_);
    return {disabledNames_.begin(), disabledNames_.end()};
}

std::string DemoNetworkLinkManager::keyFor(const NXNetworkLinkInterface* link) {
    // The cast of a null link is null too, so it also gets the empty key.
    const auto* host = dynamic_cast<const NXX86NetworkLink*>(link);
    return host ? host->interfaceName() : std::string();
}

}  // namespace demo

#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"

namespace demo {

// One simulated network interface: a host link with a name (also its description), index, MAC, IPv4
// address and mask, multicast capable.
class DemoNetworkLink : public NXX86NetworkLink {
public:
    DemoNetworkLink(const std::string& name, IPv4 ip, IPv4 mask, MacAddress mac, uint32_t index);
    ~DemoNetworkLink() override = default;

    // 02:DE:00:hh:mm:ll from the low 24 bits of `index`: a locally administered address.
    static MacAddress macForIndex(uint32_t index);

    // Moves on at every change of any demo link's address or mask (after the change is visible), so that
    // what was looked up by address can tell it is out of date. Any thread.
    static uint64_t addressGeneration() { return addressGeneration_.load(std::memory_order_acquire); }
    void setIpAddress(IPv4 address) override;
    void setSubnetMask(IPv4 mask) override;

private:
    static inline std::atomic<uint64_t> addressGeneration_{0};
};

// The simulated host's links, handed to the server as its link manager. Constructing it registers it as
// the process's one link manager (base class); the host is never enumerated. Links are only ever added,
// by the venue before the server starts; nothing changes them by themselves, so updateNetworkLinks does
// nothing.
//
// Threads: one mutex guards the links and the disabled names; every member takes it.
class DemoNetworkLinkManager : public NXX86NetworkLinkManager {
public:
    DemoNetworkLinkManager();
    ~DemoNetworkLinkManager() override;

    // Index = number of links before it + 1.
    DemoNetworkLink* addLink(const std::string& name, IPv4 ip, IPv4 mask, MacAddress mac);
    // With the MAC macForIndex(index).
    DemoNetworkLink* addLink(const std::string& name, IPv4 ip, IPv4 mask);
    size_t linkCount() const;

    // The list stays valid and unchanged once the server runs (links are added only before).
    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override;
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override;
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override;
    // False, and nothing changes, for a null link or one without a key (not a host link).
    bool setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) override;
    // A link without a key is always enabled; a null link never.
    bool isNetworkLinkEnabled(NXNetworkLinkInterface* link) const override;
    void updateNetworkLinks() override {}
    // The list is this class's own, not the base's: no version, every socket refresh walks it.
    uint64_t linksVersion() const override { return 0; }
    void loadDisabledInterfaceNames(const std::vector<std::string>& names) override;
    // Sorted byte-wise.
    std::vector<std::string> getDisabledInterfaceNames() const override;

    // The interface name of a host link, else empty.
    static std::string keyFor(const NXNetworkLinkInterface* link);

private:
    DemoNetworkLink* addLinkLocked(const std::string& name, IPv4 ip, IPv4 mask, MacAddress mac);
    bool isEnabledLocked(NXNetworkLinkInterface* link) const;

    mutable std::mutex mutex_;  // guards the links and the disabled names; a leaf lock
    std::vector<std::unique_ptr<DemoNetworkLink>> links_;
    std::vector<NXNetworkLinkInterface*> linkList_;
    std::set<std::string> disabledNames_;  // std::set: byte-wise order for getDisabledInterfaceNames
};

}  // namespace demo

#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/IPv4.h"

class NXNetworkLinkInterface;

// The process's one list of host links. Exactly one manager is registered per process (setInstance);
// sockets, schedulers and protocol code find it through instance().
class NXNetworkLinkManagerInterface {
public:
    virtual ~NXNetworkLinkManagerInterface() = default;

    // The live published list. Later updates rewrite it: only the updating thread (the tick thread) may
    // iterate it; every other thread takes a snapshot.
    virtual const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() = 0;
    virtual std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() = 0;
    virtual std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() = 0;
    virtual bool setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) = 0;
    virtual bool isNetworkLinkEnabled(NXNetworkLinkInterface* link) const = 0;
    virtual void updateNetworkLinks() = 0;
    // Whether `address` is the address of one of the host links (any thread: reads a snapshot).
    virtual bool isLinkAddress(IPv4 address);
    // Changes whenever snapshotNetworkLinks(), snapshotEnabledNetworkLinks() or the address or mask of one
    // of their links may have changed, and stays the same otherwise (any thread, lock-free): what the
    // interface-aware sockets and the controller's gateway probe compare before they walk the links.
    // Distinct across managers. 0: the manager keeps no such count, and every caller must walk the links
    // each time.
    virtual uint64_t linksVersion() const { return 0; }

    // isLinkAddress of the registered manager; false without one. How protocol code recognises its own
    // datagrams and those of other programs on this host.
    static bool isHostLinkAddress(IPv4 address);

    // The registered manager, or null.
    static NXNetworkLinkManagerInterface* instance() { return pInstance.load(std::memory_order_acquire); }
    // Registers `manager` (null clears the registration). Registering a second, different manager while
    // one is registered is a programming error: it logs "There must be only one
    // NXNetworkLinkManagerInterface" and ends the process with exit code 10.
    static void setInstance(NXNetworkLinkManagerInterface* manager);

    static std::atomic<NXNetworkLinkManagerInterface*> pInstance;
};

// The set of interface names the user has disabled, kept in the server settings.
class NXNetworkLinkPersistenceInterface {
public:
    virtual ~NXNetworkLinkPersistenceInterface() = default;
    virtual void loadDisabledInterfaceNames(const std::vector<std::string>& names) = 0;
    virtual std::vector<std::string> getDisabledInterfaceNames() const = 0;
};

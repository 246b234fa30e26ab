/*
 * Matches addresses against the host's links and holds the registration of the one manager through
 * which the static lookup goes.
 */
#include "net/NXNetworkLinkManagerInterface.h"

#include <cstdlib>

#include "foundation/NXLogging.h"
#include "net/NXNetworkLinkInterface.h"

std::atomic<NXNetworkLinkManagerInterface*> NXNetworkLinkManagerInterface::pInstance{nullptr};

bool NXNetworkLinkManagerInterface::isLinkAddress(IPv4 address) {
    for (NXNetworkLinkInterface* link : snapshotNetworkLinks())
        if (link && link->getIpAddress() == address) return true;
    return false;
}

bool NXNetworkLinkManagerInterface::isHostLinkAddress(IPv4 address) {
    NXNetworkLinkManagerInterface* manager = instance();
    return manager && manager->isLinkAddress(address);
}

void NXNetworkLinkManagerInterface::setInstance(NXNetworkLinkManagerInterface* manager) {
    NXNetworkLinkManagerInterface* current = pInstance.load(std::memory_order_acquire);
    // Null and the manager already registered both pass this check and go on to the store.
    if (manager && current && manager != current) {
        NXLogging::logPlain(NXLogging::LogLevel::error, "There must be only one NXNetworkLinkManagerInterface");
        std::exit(10);
    }
    // Pairs with the acquire load in instance(): a thread that sees the pointer also sees the
    // writes made before registration.
    pInstance.store(manager, std::memory_order_release);
}

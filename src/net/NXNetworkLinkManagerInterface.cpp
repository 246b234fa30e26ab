#include "net/NXNetworkLinkManagerInterface.h"

#include <cstdlib>

#include "foundation/NXLogging.h"

std::atomic<NXNetworkLinkManagerInterface*> NXNetworkLinkManagerInterface::pInstance{nullptr};

void NXNetworkLinkManagerInterface::setInstance(NXNetworkLinkManagerInterface* manager) {
    NXNetworkLinkManagerInterface* current = pInstance.load(std::memory_order_acquire);
    if (manager && current && manager != current) {
        NXLogging::logPlain(NXLogging::LogLevel::error, "There must be only one NXNetworkLinkManagerInterface");
        std::exit(10);
    }
    pInstance.store(manager, std::memory_order_release);
}

/*
 * Rejects a provider set without its required factories; when both are empty, the exception names
 * the link manager factory.
 */
#include "server/ServerPlatformProviders.h"

#include <stdexcept>

void ServerPlatformProviders::validate() const {
    if (!createNetworkLinkManager) {
        throw std::invalid_argument("ServerPlatformProviders.createNetworkLinkManager must be set");
    }
    if (!createController) {
        throw std::invalid_argument("ServerPlatformProviders.createController must be set");
    }
}

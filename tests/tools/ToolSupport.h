#pragma once
// What the protocol test programs share: the host link list reduced to one interface.
#include <cstdio>
#include <string>

#include "net/NXNetworkLinkInterface.h"
#include "net/NXX86NetworkLinkManager.h"

namespace tool {

// Enables only the interface `name` in the link manager; returns its link, or null (with a message on
// standard error) when it has no usable IPv4 address.
inline NXNetworkLinkInterface* useOnlyInterface(NXX86NetworkLinkManager& links, const std::string& name) {
    links.updateNetworkLinks();
    NXNetworkLinkInterface* chosen = nullptr;
    for (NXNetworkLinkInterface* link : links.snapshotNetworkLinks()) {
        if (!link) continue;
        const bool wanted = link->getInterfaceName() == name;
        links.setNetworkLinkEnabled(link, wanted);
        if (wanted) chosen = link;
    }
    if (!chosen) std::fprintf(stderr, "interface %s not found or without an IPv4 address\n", name.c_str());
    return chosen;
}

}  // namespace tool

#pragma once
// What the two LLRP test programs share: the host link list reduced to one interface, a stop flag for
// SIGINT/SIGTERM and random CIDs.
#include <csignal>

#include <atomic>
#include <cstdio>
#include <string>

#include "devicemodel/UnifiedDeviceId.h"
#include "foundation/AcnCid.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXX86NetworkLinkManager.h"

namespace llrp_tool {

inline std::atomic<bool> stopRequested{false};

inline void installStopHandler() {
    struct sigaction action{};
    action.sa_handler = [](int) { stopRequested.store(true); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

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

inline AcnCid randomCid() { return AcnCid(randomUuid()); }

}  // namespace llrp_tool

#include "llrp/LlrpLinks.h"

#include "llrp/LlrpConstants.h"
#include "llrp/LlrpScheduler.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXSocketManager.h"

namespace NX::LLRP {

void closeLlrpPort(NXSocketManager& sockets, NXUdpSocket*& socket, LlrpScheduler& scheduler,
                   std::atomic<bool>& closing, std::vector<IPv4>& joinedLinkAddresses) {
    if (!socket) return;
    closing = true;
    scheduler.setSocket(nullptr, nullptr);
    if (sockets.socketForPort(kLlrpPort) == socket) sockets.closeUdpSocket(kLlrpPort);
    socket = nullptr;
    joinedLinkAddresses.clear();
    closing = false;
}

bool isUsableLink(const NXNetworkLinkInterface* link) {
    if (!link) return false;
    const IPv4 address = link->getIpAddress();
    return address.value != 0 && address.value != 0xFFFFFFFFu && link->getSubnetMask().value != 0;
}

std::vector<NXNetworkLinkInterface*> usableEnabledLinks() {
    std::vector<NXNetworkLinkInterface*> links;
    NXNetworkLinkManagerInterface* manager = NXNetworkLinkManagerInterface::instance();
    if (!manager) return links;
    for (NXNetworkLinkInterface* link : manager->snapshotEnabledNetworkLinks())
        if (isUsableLink(link)) links.push_back(link);
    return links;
}

std::vector<IPv4> addressesOf(const std::vector<NXNetworkLinkInterface*>& links) {
    std::vector<IPv4> addresses;
    addresses.reserve(links.size());
    for (const NXNetworkLinkInterface* link : links) addresses.push_back(link->getIpAddress());
    return addresses;
}

}  // namespace NX::LLRP

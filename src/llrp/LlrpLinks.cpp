#include "llrp/LlrpLinks.h"

#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

namespace NX::LLRP {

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

#pragma once
#include <vector>

#include "foundation/IPv4.h"

class NXNetworkLinkInterface;

namespace NX::LLRP {

// A link LLRP uses: an IPv4 address that is neither 0.0.0.0 nor 255.255.255.255 and a subnet mask that
// is not zero.
bool isUsableLink(const NXNetworkLinkInterface* link);
// The enabled host links that are usable, in the link manager's order; empty without a link manager.
std::vector<NXNetworkLinkInterface*> usableEnabledLinks();
// Their addresses, in the same order.
std::vector<IPv4> addressesOf(const std::vector<NXNetworkLinkInterface*>& links);

}  // namespace NX::LLRP

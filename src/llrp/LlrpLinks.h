#pragma once
#include <atomic>
#include <vector>

#include "foundation/IPv4.h"

class NXNetworkLinkInterface;
class NXSocketManager;
class NXUdpSocket;

namespace NX::LLRP {

class LlrpScheduler;

// A link LLRP uses: an IPv4 address that is neither 0.0.0.0 nor 255.255.255.255 and a subnet mask that
// is not zero.
bool isUsableLink(const NXNetworkLinkInterface* link);
// The enabled host links that are usable, in the link manager's order; empty without a link manager.
std::vector<NXNetworkLinkInterface*> usableEnabledLinks();
// Their addresses, in the same order.
std::vector<IPv4> addressesOf(const std::vector<NXNetworkLinkInterface*>& links);

// Closes the LLRP port of the manager or of a simulated device's responder: `closing` is set meanwhile
// (receive threads waiting for the serialising lock give up, so closing may happen while it is held),
// the scheduler loses its socket, the socket manager closes the port when `socket` is still the one open
// on it, and `socket` and the joined link addresses are cleared. Nothing when `socket` is null.
void closeLlrpPort(NXSocketManager& sockets, NXUdpSocket*& socket, LlrpScheduler& scheduler,
                   std::atomic<bool>& closing, std::vector<IPv4>& joinedLinkAddresses);

}  // namespace NX::LLRP

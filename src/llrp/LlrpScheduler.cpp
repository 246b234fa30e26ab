/*
 * Sends LLRP datagrams through a shared SendTarget that holds the socket, the bound link and the
 * mutex over both. Requests, responses and other multicasts meet in SendTarget::sendMulticast,
 * which chooses the links, while sendNow goes to one host through sendTo. setSocket swaps both
 * pointers in one locked step, so a send does not pair a new socket with an old link.
 */
#include "llrp/LlrpScheduler.h"

#include <span>

#include "llrp/LlrpConstants.h"
#include "llrp/LlrpLinks.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXUdpSocket.h"

namespace NX::LLRP {

void LlrpScheduler::SendTarget::sendTo(IPv4 address, const uint8_t* data, uint16_t length) const {
    std::lock_guard lock(mutex_);
    if (!socket_) return;
    socket_->sendPacket(address, kLlrpPort, std::span<const uint8_t>(data, length), nullptr);
}

void LlrpScheduler::SendTarget::sendMulticast(IPv4 group, const uint8_t* data, uint16_t length) const {
    std::lock_guard lock(mutex_);
    if (!socket_) return;
    const std::span<const uint8_t> bytes(data, length);
    if (link_) {
        socket_->sendPacket(group, kLlrpPort, bytes, link_);
        return;
    }
    bool sent = false;
    // The call stands left of the ||, so an earlier success does not keep the packet from the
    // remaining links.
    for (NXNetworkLinkInterface* link : usableEnabledLinks())
        sent = socket_->sendPacket(group, kLlrpPort, bytes, link) || sent;
    if (!sent) socket_->sendPacket(group, kLlrpPort, bytes, nullptr);
}

void LlrpScheduler::setSocket(NXUdpSocket* socket, NXNetworkLinkInterface* link) {
    std::lock_guard lock(target_->mutex_);
    target_->socket_ = socket;
    // Without a socket the link is dropped too, so link() is null whenever hasSocket() is false.
    target_->link_ = socket ? link : nullptr;
}

bool LlrpScheduler::hasSocket() const {
    std::lock_guard lock(target_->mutex_);
    return target_->socket_ != nullptr;
}

NXNetworkLinkInterface* LlrpScheduler::link() const {
    std::lock_guard lock(target_->mutex_);
    return target_->link_;
}

void LlrpScheduler::sendNow(const ConnectionInfo& source, const uint8_t* data, uint16_t length) const {
    target_->sendTo(source.sourceIp, data, length);
}

void LlrpScheduler::sendRequest(const uint8_t* data, uint16_t length) const {
    target_->sendMulticast(kRequestGroup, data, length);
}

void LlrpScheduler::sendResponse(const uint8_t* data, uint16_t length) const {
    target_->sendMulticast(kResponseGroup, data, length);
}

std::function<void(std::span<const uint8_t>)> LlrpScheduler::responseSender() const {
    // Captures the shared pointer, not `this`, so the function may outlive the scheduler and uses
    // the socket set at the time it is called.
    return [target = target_](std::span<const uint8_t> datagram) {
        target->sendMulticast(kResponseGroup, datagram.data(), uint16_t(datagram.size()));
    };
}

void LlrpScheduler::sendMulticast(IPv4 group, const uint8_t* data, uint16_t length) const {
    target_->sendMulticast(group, data, length);
}

}  // namespace NX::LLRP

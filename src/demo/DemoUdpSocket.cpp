/*
 * Connects UDP-style sockets to an in-process network fabric and keeps track of the sockets a
 * factory has made. Opening registers an endpoint and installs a receiver on it; sending passes
 * the data straight to the fabric, while incoming datagrams wait until a pump brings them through
 * `receive` to the registered callback. The factory separates ownership (`owned_`) from existence
 * (`live_`), so a socket that was taken away is still pumped. Locks nest in one order,
 * `liveMutex_` before a socket's `mutex_`, and neither is held while a callback runs.
 */
#include "demo/DemoUdpSocket.h"

#include <algorithm>
#include <stdexcept>

#include "demo/NetworkFabric.h"
#include "foundation/NXLogging.h"
#include "net/NXNetworkLinkInterface.h"

namespace demo {

std::string describe(IPv4 ip, uint16_t port) {
    return std::to_string(ip.octet(0)) + "." + std::to_string(ip.octet(1)) + "." + std::to_string(ip.octet(2)) + "." +
           std::to_string(ip.octet(3)) + ":" + std::to_string(port);
}

DemoUdpSocket::DemoUdpSocket(NetworkFabric& fabric, NXNetworkLinkInterface* link) : fabric_(fabric), link_(link) {}

DemoUdpSocket::~DemoUdpSocket() {
    {
        std::lock_guard lock(mutex_);
        closeLocked();
    }
    // Runs after `mutex_` is released because the hook takes `liveMutex_`, and the factory's
    // `nextDue` takes the two in the opposite order; calling it under `mutex_` could deadlock.
    if (onDestroy) onDestroy(this);
}

void DemoUdpSocket::open(uint16_t port) { bind(port, nullptr); }

void DemoUdpSocket::open(uint16_t port, NXNetworkLinkInterface* link) { bind(port, link); }

void DemoUdpSocket::bind(uint16_t port, NXNetworkLinkInterface* requested) {
    std::lock_guard lock(mutex_);
    // Both link checks come before anything is released, so a refused link leaves an existing
    // binding working.
    if (requested && link_ && requested != link_)
        throw std::runtime_error("DemoUdpSocket bound to a different link than requested");
    NXNetworkLinkInterface* link = link_ ? link_ : requested;
    if (!link) throw std::runtime_error("DemoUdpSocket has no link to bind to");
    // The old endpoint goes first, otherwise reopening on the same link and port would collide
    // with the socket's own registration.
    closeLocked();
    NetworkEndpoint* endpoint = fabric_.registerEndpoint(link, port);
    if (!endpoint)
        throw std::runtime_error("DemoUdpSocket address already in use: " + describe(link->getIpAddress(), port));
    endpoint_ = endpoint;
    boundLink_ = link;
    boundPort_ = port;
    // The receiver keeps this number by value. If the first open gets 1 and a reopen gets 2, a
    // datagram still coming from the first endpoint arrives with 1, differs from `binding_`, and
    // is dropped in `receive`.
    const uint64_t binding = ++binding_;
    // A new endpoint knows none of the groups joined earlier or while the socket was closed, so
    // they are joined again here.
    for (IPv4 group : groups_) endpoint->subscribeMulticast(group);
    endpoint->setReceiver([this, binding](Datagram& datagram) { receive(binding, datagram); });
}

void DemoUdpSocket::close() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

// The caller holds `mutex_`. Closing twice is harmless, and `groups_` is left alone.
void DemoUdpSocket::closeLocked() {
    if (!endpoint_) return;
    fabric_.unregisterEndpoint(endpoint_);
    endpoint_ = nullptr;
    boundLink_ = nullptr;
    boundPort_ = 0;
}

bool DemoUdpSocket::sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface*) {
    std::lock_guard lock(mutex_);
    if (destination.value == 0) {
        if (NXLogging::isEnabled(NXLogging::LogLevel::warning)) {
            NXLogging::logPlain(NXLogging::LogLevel::warning,
                                "DemoUdpSocket refusing to send packet to " + destination.toString() + " port " +
                                    std::to_string(port));
        }
        return false;
    }
    if (!endpoint_) return false;
    // `mutex_` stays held through the delivery so that a close on another thread cannot release
    // the endpoint in the middle of a send.
    fabric_.deliver(endpoint_, boundLink_->getIpAddress(), boundPort_, destination, port, data);
    return true;
}

void DemoUdpSocket::registerCallback(const ReceiveCallback& callback) {
    // An empty callback is stored as null, which `receive` tests before calling.
    auto shared = callback ? std::make_shared<const ReceiveCallback>(callback) : nullptr;
    std::lock_guard lock(mutex_);
    NXSocket::registerCallback(callback);
    sharedCallback_ = std::move(shared);
}

void DemoUdpSocket::subscribeMulticast(IPv4 group, NXNetworkLinkInterface*) {
    std::lock_guard lock(mutex_);
    // A repeated join is listed once, so a single leave removes it from the list. While closed,
    // the list is all that changes.
    if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
    if (endpoint_) endpoint_->subscribeMulticast(group);
}

void DemoUdpSocket::unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface*) {
    std::lock_guard lock(mutex_);
    std::erase(groups_, group);
    if (endpoint_) endpoint_->unsubscribeMulticast(group);
}

size_t DemoUdpSocket::pump() {
    NetworkEndpoint* endpoint = nullptr;
    {
        std::lock_guard lock(mutex_);
        endpoint = endpoint_;
    }
    // Unlocked: the receive step takes the lock itself and calls the callback without it. Only the owner
    // closes the socket, and it is the thread pumping, so the endpoint lives through this call.
    return endpoint ? endpoint->pump() : 0;
}

std::optional<std::chrono::steady_clock::time_point> DemoUdpSocket::nextDue() const {
    std::lock_guard lock(mutex_);
    return endpoint_ ? endpoint_->nextDue() : std::nullopt;
}

void DemoUdpSocket::receive(uint64_t binding, Datagram& datagram) {
    std::shared_ptr<const ReceiveCallback> callback;
    ConnectionInfo info;
    {
        std::lock_guard lock(mutex_);
        // A callback before this one may have closed or rebound the socket.
        if (!endpoint_ || binding != binding_ || !sharedCallback_) return;
        // This reference keeps the function alive even if the callback replaces itself through
        // `registerCallback` while running.
        callback = sharedCallback_;
        info.destinationIp = boundLink_->getIpAddress();
        info.localPort = boundPort_;
        info.link = boundLink_;
    }
    info.sourceIp = datagram.sourceIp;
    info.sourcePort = datagram.sourcePort;
    info.hasDestinationIp = false;  // a demo socket does not tell unicast, broadcast and multicast apart
    (*callback)(info, std::span<const uint8_t>(datagram.payload));
}

bool DemoUdpSocket::isOpen() const {
    std::lock_guard lock(mutex_);
    return endpoint_ != nullptr;
}

uint16_t DemoUdpSocket::boundPort() const {
    std::lock_guard lock(mutex_);
    return boundPort_;
}

NXNetworkLinkInterface* DemoUdpSocket::boundLink() const {
    std::lock_guard lock(mutex_);
    return boundLink_;
}

std::vector<IPv4> DemoUdpSocket::groups() const {
    std::lock_guard lock(mutex_);
    return groups_;
}

DemoUdpSocketFactory::DemoUdpSocketFactory(NetworkFabric& fabric, NXNetworkLinkInterface* link, size_t maxSockets)
    : fabric_(fabric), link_(link), maxSockets_(maxSockets) {}

DemoUdpSocketFactory::~DemoUdpSocketFactory() {
    {
        std::lock_guard lock(liveMutex_);
        // Sockets already taken may outlive the factory, and their hook captures `this`; it must
        // be cleared before the factory goes.
        for (DemoUdpSocket* socket : live_) socket->onDestroy = nullptr;
        live_.clear();
    }
    owned_.clear();
}

// Taken sockets count until destroyed: with a limit of 2, one owned and one taken socket give
// false.
bool DemoUdpSocketFactory::canCreateSocket() {
    std::lock_guard lock(liveMutex_);
    return live_.size() < maxSockets_;
}

DemoUdpSocket& DemoUdpSocketFactory::createSocket() {
    auto socket = std::make_unique<DemoUdpSocket>(fabric_, link_);
    socket->onDestroy = [this](DemoUdpSocket* gone) {
        std::lock_guard lock(liveMutex_);
        std::erase(live_, gone);
    };
    DemoUdpSocket& made = *socket;
    {
        std::lock_guard lock(liveMutex_);
        live_.push_back(&made);
    }
    owned_.push_back(std::move(socket));
    return made;
}

// The socket stays in `live_` with its hook, so only ownership moves. A null or unknown pointer
// gives an empty result.
std::unique_ptr<NXUdpSocket> DemoUdpSocketFactory::takeSocket(NXUdpSocket* socket) {
    auto it = std::find_if(owned_.begin(), owned_.end(), [socket](const auto& owned) { return owned.get() == socket; });
    if (it == owned_.end()) return {};
    std::unique_ptr<NXUdpSocket> taken = std::move(*it);
    owned_.erase(it);
    return taken;
}

size_t DemoUdpSocketFactory::pumpAll() {
    std::vector<DemoUdpSocket*> sockets;
    {
        std::lock_guard lock(liveMutex_);
        // Works on a copy because callbacks may create or destroy sockets, and both need
        // `liveMutex_`. A socket created during this pass waits for the next one.
        sockets = live_;
    }
    size_t handed = 0;
    for (DemoUdpSocket* socket : sockets) {
        {
            // A callback of an earlier socket may have destroyed this one.
            std::lock_guard lock(liveMutex_);
            // Compares addresses only, since the pointer may already dangle.
            if (std::find(live_.begin(), live_.end(), socket) == live_.end()) continue;
        }
        handed += socket->pump();
    }
    return handed;
}

std::optional<std::chrono::steady_clock::time_point> DemoUdpSocketFactory::nextDue() const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    // Under the list's lock: a taken socket destroyed meanwhile leaves the list before it goes.
    std::lock_guard lock(liveMutex_);
    for (const DemoUdpSocket* socket : live_) {
        const auto due = socket->nextDue();
        if (due && (!earliest || *due < *earliest)) earliest = due;
    }
    return earliest;
}

size_t DemoUdpSocketFactory::liveCount() const {
    std::lock_guard lock(liveMutex_);
    return live_.size();
}

}  // namespace demo

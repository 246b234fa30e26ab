/*
 * Puts the device lock between a real UDP socket and the code that receives from it. A datagram
 * enters through the inner socket's callback, waits in `forward` for the lock, and reaches the
 * registered callback only while the lock is held; sends and multicast calls pass straight
 * through. `closed_` ties the two sides together: `close` and the destructor set it before they
 * touch the inner socket, so a waiting receive gives up.
 */
#include "simulator/SimulationUdpSocket.h"

#include <algorithm>
#include <chrono>
#include <thread>

SimulationUdpSocket::SimulationUdpSocket(NXUdpSocket& inner, std::unique_ptr<NXUdpSocket> owned,
                                         std::recursive_timed_mutex& lock)
    : inner_(inner), owned_(std::move(owned)), lock_(lock) {
    inner_.registerCallback([this](ConnectionInfo& info, std::span<const uint8_t> data) { forward(info, data); });
}

SimulationUdpSocket::~SimulationUdpSocket() {
    // The flag goes first: should the inner close wait for its receive thread, a `forward` still
    // polling can leave, even when the caller holds the lock.
    closed_.store(true);
    inner_.close();
    inner_.registerCallback({});
    owned_.reset();
}

void SimulationUdpSocket::forward(ConnectionInfo& info, std::span<const uint8_t> data) {
    // Short polls rather than a timed lock: `closed` is looked at every 100 µs, and thread checkers see
    // the plain try_lock (a clock-based timed lock is invisible to ThreadSanitizer).
    for (;;) {
        if (closed_.load()) return;
        if (lock_.try_lock()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard guard(lock_, std::adopt_lock);
    // Looked at again under the lock, since a close may have come between the first look and the
    // successful try.
    if (closed_.load() || !callback_) return;
    callback_(info, data);
}

void SimulationUdpSocket::open(uint16_t port) {
    closed_.store(false);
    inner_.open(port);
}

void SimulationUdpSocket::open(uint16_t port, NXNetworkLinkInterface* link) {
    closed_.store(false);
    inner_.open(port, link);
}

void SimulationUdpSocket::close() {
    closed_.store(true);
    inner_.close();
}

bool SimulationUdpSocket::sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data,
                                     NXNetworkLinkInterface* link) {
    return inner_.sendPacket(ip, port, data, link);
}

bool SimulationUdpSocket::sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data,
                                                     uint8_t ttl, NXNetworkLinkInterface* link) {
    return inner_.sendPacketWithMulticastTtl(ip, port, data, ttl, link);
}

void SimulationUdpSocket::subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    inner_.subscribeMulticast(group, link);
}

void SimulationUdpSocket::unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    inner_.unsubscribeMulticast(group, link);
}

bool SimulationUdpSocket::hadPortConflictAtOpen() const { return inner_.hadPortConflictAtOpen(); }
bool SimulationUdpSocket::refreshPortConflict() { return inner_.refreshPortConflict(); }

// Newest socket first, an order the vector's own destructor does not promise.
SimulationUdpFactory::~SimulationUdpFactory() {
    while (!sockets_.empty()) sockets_.pop_back();
}

NXUdpSocket& SimulationUdpFactory::createSocket() {
    NXUdpSocket& inner = inner_.createSocket();
    // The wrapper keeps the reference for its calls and the pointer for ownership, so the inner
    // socket lives as long as its wrapper.
    std::unique_ptr<NXUdpSocket> owned = inner_.takeSocket(&inner);
    sockets_.push_back(std::make_unique<SimulationUdpSocket>(inner, std::move(owned), lock_));
    return *sockets_.back();
}

std::unique_ptr<NXUdpSocket> SimulationUdpFactory::takeSocket(NXUdpSocket* socket) {
    const auto it = std::find_if(sockets_.begin(), sockets_.end(),
                                 [socket](const auto& owned) { return owned.get() == socket; });
    // A pointer this factory does not hold gives an empty result and changes nothing.
    if (it == sockets_.end()) return {};
    std::unique_ptr<NXUdpSocket> taken = std::move(*it);
    sockets_.erase(it);
    return taken;
}

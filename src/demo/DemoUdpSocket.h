#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/NXUdpSocket.h"

namespace demo {

struct Datagram;
class NetworkEndpoint;
class NetworkFabric;

// A UDP socket of the simulated network: while open it owns one endpoint of the fabric on its link. It
// has no receive thread; its owner pumps it (pump, or the factory's pumpAll) to have due datagrams handed
// to the receive callback.
//
// Threads: one mutex guards the binding, the joined groups and the callback. The receive callback is
// copied under it and called with no lock of the simulated network held, so a callback may send on the
// socket, join or leave groups, and take locks whose holders send on the same socket. open, close and
// pump are the owner's (one thread at a time); sends may come from any thread.
class DemoUdpSocket : public NXUdpSocket {
public:
    // Called from the destructor, set by the factory.
    std::function<void(DemoUdpSocket*)> onDestroy;

    // `fabric` is not owned and outlives the socket; `link` may be null (then open must be given one).
    DemoUdpSocket(NetworkFabric& fabric, NXNetworkLinkInterface* link);
    ~DemoUdpSocket() override;
    DemoUdpSocket(const DemoUdpSocket&) = delete;
    DemoUdpSocket& operator=(const DemoUdpSocket&) = delete;

    // Binds (rebinds when open). Throws std::runtime_error when the requested link differs from the one
    // the socket was made for, when there is no link, or when the link's address and port are taken (the
    // socket is then closed).
    void open(uint16_t port) override;
    void open(uint16_t port, NXNetworkLinkInterface* link) override;
    // Releases the endpoint (what it still had queued is lost); joined groups are kept for the next open.
    void close() override;
    // Always from the bound link; `link` is ignored. False when closed or sent to 0.0.0.0; true otherwise,
    // whether or not anyone received a copy.
    bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override;
    void registerCallback(const ReceiveCallback& callback) override;
    // The link arguments are ignored: the socket joins on its bound link.
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;

    // Hands the due datagrams to the receive callback; answers how many (0 when closed).
    size_t pump();
    // When pump next has a datagram to hand over (steady clock of the fabric); empty when closed or
    // nothing is queued.
    std::optional<std::chrono::steady_clock::time_point> nextDue() const;
    bool isOpen() const;
    uint16_t boundPort() const;
    NXNetworkLinkInterface* boundLink() const;
    std::vector<IPv4> groups() const;

private:
    void bind(uint16_t port, NXNetworkLinkInterface* requested);
    void closeLocked();
    void receive(uint64_t binding, Datagram& datagram);

    NetworkFabric& fabric_;
    NXNetworkLinkInterface* const link_;
    // Guards the binding, the joined groups and the callback. Taken before the fabric's mutex (a send or a
    // join holds it into the fabric); the callback is copied under it and called with no demo lock held.
    mutable std::mutex mutex_;
    NXNetworkLinkInterface* boundLink_ = nullptr;
    NetworkEndpoint* endpoint_ = nullptr;
    uint16_t boundPort_ = 0;
    // Counts bindings, so that a datagram taken from an endpoint the socket has meanwhile released is
    // not handed over.
    uint64_t binding_ = 0;
    std::vector<IPv4> groups_;
    // Shared, so that the receive step copies a pointer, not the function, per datagram.
    std::shared_ptr<const ReceiveCallback> sharedCallback_;
};

// Makes the sockets of one link user (the server, one simulated device, one DMX generator) and pumps them.
//
// Threads: calls on one factory must not overlap (its owner's thread). A socket handed out with
// takeSocket may be destroyed later by its new owner, also on that thread.
class DemoUdpSocketFactory : public UdpSocketFactory {
public:
    DemoUdpSocketFactory(NetworkFabric& fabric, NXNetworkLinkInterface* link, size_t maxSockets);
    // Sockets taken by others outlive it and forget it; the ones it still owns are destroyed.
    ~DemoUdpSocketFactory() override;
    DemoUdpSocketFactory(const DemoUdpSocketFactory&) = delete;
    DemoUdpSocketFactory& operator=(const DemoUdpSocketFactory&) = delete;

    // True while fewer than maxSockets of its sockets are alive.
    bool canCreateSocket() override;
    DemoUdpSocket& createSocket() override;
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override;

    // Pumps every live socket in creation order and answers the number of datagrams handed over.
    size_t pumpAll();
    // The earliest nextDue of the live sockets; empty when none has anything queued. The owner's thread.
    std::optional<std::chrono::steady_clock::time_point> nextDue() const;
    size_t liveCount() const;

private:
    NetworkFabric& fabric_;
    NXNetworkLinkInterface* const link_;
    const size_t maxSockets_;
    std::vector<std::unique_ptr<DemoUdpSocket>> owned_;
    // Sockets are destroyed only on the owner's thread, but pumpAll must see one destroyed by a callback
    // of another socket; the mutex keeps the list whole for a taken socket destroyed elsewhere.
    mutable std::mutex liveMutex_;
    std::vector<DemoUdpSocket*> live_;
};

// "a.b.c.d:p".
std::string describe(IPv4 ip, uint16_t port);

}  // namespace demo

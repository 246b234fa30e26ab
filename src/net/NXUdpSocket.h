#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "foundation/ConnectionInfo.h"
#include "foundation/IPv4.h"

class NXNetworkLinkInterface;

// The datagram socket through which every protocol sends and receives. A received datagram reaches the one
// registered callback with its ConnectionInfo (sender, destination, local port, receiving link) and its
// bytes. The bytes and the record belong to the socket and are valid only during the call.
//
// Threads: the callback runs on the socket's receive thread, one datagram at a time; it should return
// quickly (it holds up the datagrams behind it) and must not close or destroy the socket. open, close,
// subscribe/unsubscribe and registerCallback are called by the socket's owner, one at a time; sends may
// come from several threads at once.
//
// Expected network failures are answered with false and a log line; only open throws.
class NXSocket {
public:
    using ReceiveCallback = std::function<void(ConnectionInfo&, std::span<const uint8_t>)>;

    // Throws std::system_error (or another std::exception) when the socket cannot be opened.
    virtual void open(uint16_t port) = 0;
    // Opens bound to one host link; sockets without a notion of links ignore it.
    virtual void open(uint16_t port, NXNetworkLinkInterface* link) {
        (void)link;
        open(port);
    }
    virtual void close() = 0;
    // True when the datagram was handed to the system. `link` null: no particular link.
    virtual bool sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) = 0;
    // Replaces the callback. Register before open; sockets say whether they allow replacing it later.
    virtual void registerCallback(const ReceiveCallback& callback) { callback_ = callback; }

protected:
    NXSocket() = default;
    NXSocket(const NXSocket&) = default;
    NXSocket& operator=(const NXSocket&) = default;
    // Sockets are owned and destroyed as NXUdpSocket.
    ~NXSocket() = default;

    ReceiveCallback callback_;
};

class NXUdpSocket : public NXSocket {
public:
    virtual ~NXUdpSocket() = default;

    // Sets the multicast time-to-live (it stays set for later multicast sends) and sends.
    virtual bool sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                            NXNetworkLinkInterface* link) {
        (void)ttl;
        return sendPacket(ip, port, data, link);
    }
    // Joins and leaves a group on the link's interface (null: the default one).
    virtual void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) = 0;
    virtual void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) = 0;
    // Asks for a kernel receive buffer of `bytes`, so that a burst of datagrams waits in the kernel instead
    // of being dropped while the receive thread is busy. The request is kept and applied again whenever
    // the socket is (re)opened. Returns the size the kernel reports for the open socket (Linux counts its
    // bookkeeping in, so about twice the size asked), or 0 when the socket is not open or has no such
    // buffer. Above the system limit (net.core.rmem_max) only a process with CAP_NET_ADMIN gets the size
    // asked (SO_RCVBUFFORCE); others get the limit.
    virtual size_t setReceiveBufferSize(size_t bytes) {
        (void)bytes;
        return 0;
    }
    // Lets a burst of datagrams wake the receive thread about twice instead of once per datagram: when a
    // wake finds fewer than a batch of datagrams waiting, the thread delivers them, then waits `window`
    // before it reads again and takes what arrived meanwhile in one go. The first datagram after a quiet
    // spell is delivered at once; later ones of its burst up to `window` later. A wake that finds a full
    // batch reads on without waiting, so heavy traffic is never held back. Zero (the default): every
    // datagram is read as soon as it arrives. For data that comes in bursts and tolerates that delay (DMX
    // frames), never for request/reply traffic. Kept across reopening; sockets without a receive thread
    // ignore it.
    virtual void setReceiveCoalescing(std::chrono::microseconds window) { (void)window; }
    // Whether another process held the port when the socket was opened.
    virtual bool hadPortConflictAtOpen() const { return false; }
    // Probes again and answers the new state.
    virtual bool refreshPortConflict() { return hadPortConflictAtOpen(); }
};

// Makes sockets. A factory owns what it creates unless a caller takes a socket with takeSocket.
class UdpSocketFactory {
public:
    virtual ~UdpSocketFactory() = default;
    // Whether a further socket can be made now.
    virtual bool canCreateSocket() = 0;
    // A new closed socket, owned by the factory.
    virtual NXUdpSocket& createSocket() = 0;
    // Hands ownership of one of the factory's sockets to the caller; empty when the factory keeps it or
    // never had it.
    virtual std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) {
        (void)socket;
        return {};
    }
    // Whether its sockets belong to the host link they are opened on. False for sockets that stand for
    // the whole network whatever the link (a replay): an interface-aware socket then keeps one of them
    // per port instead of one per link, and a link change leaves it alone.
    virtual bool bindsSocketsToLinks() const { return true; }
};

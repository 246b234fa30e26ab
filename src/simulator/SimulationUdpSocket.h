#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "net/NXUdpSocket.h"

// The sockets of a stand-alone simulated device: each wraps a real socket and runs the receive callback
// only while holding the device lock, so packet handling never interleaves with the device's tick pass;
// a datagram that arrives after close is dropped, also one already waiting for the lock.
//
// Threads: the forwarding callback runs on the inner socket's receive thread and polls for the lock
// every 100 µs, looking at `closed` before each try. Sending does not take the device lock.
class SimulationUdpSocket final : public NXUdpSocket {
public:
    SimulationUdpSocket(NXUdpSocket& inner, std::unique_ptr<NXUdpSocket> owned, std::recursive_timed_mutex& lock);
    ~SimulationUdpSocket() override;

    void open(uint16_t port) override;
    void open(uint16_t port, NXNetworkLinkInterface* link) override;
    void close() override;
    bool sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override;
    bool sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                    NXNetworkLinkInterface* link) override;
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    size_t setReceiveBufferSize(size_t bytes) override { return inner_.setReceiveBufferSize(bytes); }
    bool hadPortConflictAtOpen() const override;
    bool refreshPortConflict() override;

    NXUdpSocket& inner() { return inner_; }

private:
    void forward(ConnectionInfo& info, std::span<const uint8_t> data);

    std::atomic<bool> closed_{false};
    NXUdpSocket& inner_;
    std::unique_ptr<NXUdpSocket> owned_;
    std::recursive_timed_mutex& lock_;
};

class SimulationUdpFactory final : public UdpSocketFactory {
public:
    SimulationUdpFactory(UdpSocketFactory& inner, std::recursive_timed_mutex& lock) : inner_(inner), lock_(lock) {}
    ~SimulationUdpFactory() override;

    bool canCreateSocket() override { return inner_.canCreateSocket(); }
    NXUdpSocket& createSocket() override;
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override;
    size_t socketCount() const { return sockets_.size(); }

private:
    UdpSocketFactory& inner_;
    std::recursive_timed_mutex& lock_;
    std::vector<std::unique_ptr<SimulationUdpSocket>> sockets_;
};

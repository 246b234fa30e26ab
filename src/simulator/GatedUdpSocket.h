#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "net/NXUdpSocket.h"

// The sockets of a simulated device, as its power state lets them hear: while `closed` answers true (the
// device is rebooting) every datagram that arrives is dropped before the protocol sees it; sending,
// opening and the rest go straight to the wrapped socket, so a reply already on its way still leaves.
//
// Threads: `closed` is asked on the wrapped socket's receive thread, once per datagram, and must be
// cheap and safe there.
class GatedUdpSocket final : public NXUdpSocket {
public:
    GatedUdpSocket(NXUdpSocket& inner, std::unique_ptr<NXUdpSocket> owned, const std::function<bool()>& closed);
    ~GatedUdpSocket() override;

    void open(uint16_t port) override { inner_.open(port); }
    void open(uint16_t port, NXNetworkLinkInterface* link) override { inner_.open(port, link); }
    void close() override { inner_.close(); }
    bool sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override {
        return inner_.sendPacket(ip, port, data, link);
    }
    bool sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                    NXNetworkLinkInterface* link) override {
        return inner_.sendPacketWithMulticastTtl(ip, port, data, ttl, link);
    }
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override { inner_.subscribeMulticast(group, link); }
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override {
        inner_.unsubscribeMulticast(group, link);
    }
    size_t setReceiveBufferSize(size_t bytes) override { return inner_.setReceiveBufferSize(bytes); }
    void setReceiveCoalescing(std::chrono::microseconds window) override { inner_.setReceiveCoalescing(window); }
    bool hadPortConflictAtOpen() const override { return inner_.hadPortConflictAtOpen(); }
    bool refreshPortConflict() override { return inner_.refreshPortConflict(); }

private:
    NXUdpSocket& inner_;
    std::unique_ptr<NXUdpSocket> owned_;
    const std::function<bool()>& closed_;
};

// Wraps every socket of `inner` in a GatedUdpSocket asking `closed`; both must outlive the factory and
// its sockets.
class GatedUdpFactory final : public UdpSocketFactory {
public:
    GatedUdpFactory(UdpSocketFactory& inner, std::function<bool()> closed) : inner_(inner), closed_(std::move(closed)) {}
    ~GatedUdpFactory() override;

    bool canCreateSocket() override { return inner_.canCreateSocket(); }
    NXUdpSocket& createSocket() override;
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override;
    bool bindsSocketsToLinks() const override { return inner_.bindsSocketsToLinks(); }

private:
    UdpSocketFactory& inner_;
    const std::function<bool()> closed_;
    std::vector<std::unique_ptr<GatedUdpSocket>> sockets_;
};

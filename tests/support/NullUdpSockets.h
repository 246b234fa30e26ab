// UDP sockets that open, join and send without touching the network, for benchmarks and fuzz targets
// that drive a controller or a simulated device in process.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "net/NXUdpSocket.h"

namespace korvtest {

class NullUdpSocket : public NXUdpSocket {
public:
    void open(uint16_t) override {}
    void close() override {}
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
};

class NullUdpSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<NullUdpSocket>());
        return *sockets.back();
    }
    std::vector<std::unique_ptr<NullUdpSocket>> sockets;
};

}  // namespace korvtest

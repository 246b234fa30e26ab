// UDP sockets that open, join and send without touching the network, for benchmarks and fuzz targets
// that drive a controller or a simulated device in process; a test hands them datagrams with deliver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "foundation/ConnectionInfo.h"
#include "net/NXUdpSocket.h"

namespace korvtest {

class NullUdpSocket : public NXUdpSocket {
public:
    void open(uint16_t) override {}
    void close() override {}
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    // Hands `bytes` to the receive callback, when one is registered, as a datagram from `source`.
    void deliver(std::span<const uint8_t> bytes, IPv4 source, uint16_t localPort = 0) {
        if (!callback_) return;
        ConnectionInfo info;
        info.sourceIp = source;
        info.localPort = localPort;
        callback_(info, bytes);
    }
};

template <class Socket = NullUdpSocket>
class NullUdpSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<Socket>());
        return *sockets.back();
    }
    std::vector<std::unique_ptr<Socket>> sockets;
};

}  // namespace korvtest

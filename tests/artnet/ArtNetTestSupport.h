/*
 * Puts Art-Net code on sockets, links and a clock held in memory, so a test runs without a network
 * or real waiting. NXSocketManager gets its sockets from FakeSocketFactory; a datagram passed to
 * receive() goes through FakeUdpSocket::deliver into the callback registered on that socket, in
 * the test's own thread. Whatever the node sends is stored in the same socket, where the test
 * reads it back. Timed work moves only when advanceAndTick() sets the clock forward and runs a
 * tick. NodeFixture::SetUp has to finish first, as it wires the monitors, starts the node and
 * fetches its socket.
 */
#pragma once
// Helpers shared by the Art-Net tests: a socket factory whose sockets record what is sent and let the
// test deliver datagrams, a link manager over fixed links, and a node fixture on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetNodeManager.h"
#include "artnet/ArtNetPackets.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXSocketManager.h"
#include "net/NXUdpSocket.h"
#include "support/Addresses.h"

namespace artnettest {

using korvtest::ip;

// Copies just the wireLength() bytes that would be sent, as the record's array may be longer.
template <class T>
std::vector<uint8_t> wire(const T& record) {
    return std::vector<uint8_t>(record.bytes.begin(), record.bytes.begin() + record.wireLength());
}

// A datagram of `length` bytes: the Art-Net ID and `opCode`, then a byte pattern.
inline std::vector<uint8_t> datagram(uint16_t opCode, size_t length, uint8_t fill = 0) {
    std::vector<uint8_t> bytes(length, fill);
    const uint8_t header[10] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, uint8_t(opCode), uint8_t(opCode >> 8)};
    // A length under 10 cuts the header short instead of writing past the end, which allows
    // truncated datagrams; length 0 gives an empty one.
    std::copy_n(header, std::min<size_t>(length, 10), bytes.begin());
    return bytes;
}

class FakeUdpSocket : public NXUdpSocket {
public:
    struct Sent {
        IPv4 ip;
        uint16_t port = 0;
        std::vector<uint8_t> data;
        NXNetworkLinkInterface* link = nullptr;
        // The ID takes 8 bytes and the opcode 2, so anything shorter reads as 0 rather than past
        // its end.
        uint16_t opCode() const { return data.size() >= 10 ? artnet::opCodeOf(data.data()) : 0; }
    };

    void open(uint16_t port) override {
        port_ = port;
        open_ = true;
    }
    void close() override { open_ = false; }
    bool sendPacket(IPv4 address, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override {
        std::lock_guard lock(mutex_);
        // The bytes are copied because the span refers to the caller's buffer. Sending succeeds
        // even when the socket is closed.
        sent_.push_back({address, port, std::vector<uint8_t>(data.begin(), data.end()), link});
        return true;
    }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}

    // Hands a datagram to the registered callback as the receive thread would.
    void deliver(std::span<const uint8_t> data, IPv4 source, IPv4 destination = {},
                 NXNetworkLinkInterface* link = nullptr) {
        ConnectionInfo info;
        info.sourceIp = source;
        info.sourcePort = artnet::kPort;
        info.destinationIp = destination;
        info.localPort = port_;
        info.link = link;
        // Without a registered callback the datagram is dropped. mutex_ is not held during the
        // call, so the callback can answer on this same socket; sendPacket takes that lock.
        if (callback_) callback_(info, data);
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<Sent> sentWithOpCode(uint16_t opCode) const {
        std::vector<Sent> result;
        // sent() locks and returns a copy. Locking here as well would deadlock, as std::mutex is
        // not recursive.
        for (const Sent& packet : sent())
            if (packet.opCode() == opCode) result.push_back(packet);
        return result;
    }
    void clearSent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    bool isOpen() const { return open_; }
    bool hasCallback() const { return bool(callback_); }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    uint16_t port_ = 0;
    bool open_ = false;
};

// Makes FakeUdpSockets and keeps them (use the socket manager in raw mode).
class FakeSocketFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        // Each socket lives on the heap, so references and last() pointers stay valid when the
        // vector grows.
        sockets.push_back(std::make_unique<FakeUdpSocket>());
        return *sockets.back();
    }
    FakeUdpSocket* last() { return sockets.empty() ? nullptr : sockets.back().get(); }

    std::vector<std::unique_ptr<FakeUdpSocket>> sockets;
};

// A registered link manager over fixed links; unregisters itself when it goes.
class FakeLinkManager : public NXNetworkLinkManagerInterface {
public:
    // The instance is global, so only one of these should live at a time: the destructor sets it
    // to null and does not bring back an earlier one.
    FakeLinkManager() { NXNetworkLinkManagerInterface::setInstance(this); }
    ~FakeLinkManager() override { NXNetworkLinkManagerInterface::setInstance(nullptr); }

    NXBasicNetworkLink* addLink(const char* address, const char* mask, bool enabled = true) {
        auto link = std::make_unique<NXBasicNetworkLink>();
        link->setIpAddress(ip(address));
        link->setSubnetMask(ip(mask));
        links_.push_back(std::move(link));
        enabled_.push_back(enabled);
        rebuild();
        return links_.back().get();
    }

    // Disabled links are included here; only snapshotEnabledNetworkLinks() leaves them out. The
    // reference shows later addLink() calls, the snapshots do not.
    const std::vector<NXNetworkLinkInterface*>& getNetworkLinks() override { return pointers_; }
    std::vector<NXNetworkLinkInterface*> snapshotNetworkLinks() override { return pointers_; }
    std::vector<NXNetworkLinkInterface*> snapshotEnabledNetworkLinks() override {
        std::vector<NXNetworkLinkInterface*> result;
        for (size_t i = 0; i < links_.size(); ++i)
            if (enabled_[i]) result.push_back(links_[i].get());
        return result;
    }
    bool setNetworkLinkEnabled(NXNetworkLinkInterface* link, bool enabled) override {
        for (size_t i = 0; i < links_.size(); ++i)
            if (links_[i].get() == link) {
                enabled_[i] = enabled;
                return true;
            }
        return false;
    }
    bool isNetworkLinkEnabled(NXNetworkLinkInterface* link) const override {
        for (size_t i = 0; i < links_.size(); ++i)
            if (links_[i].get() == link) return enabled_[i];
        return false;
    }
    void updateNetworkLinks() override {}

private:
    void rebuild() {
        pointers_.clear();
        for (auto& link : links_) pointers_.push_back(link.get());
    }
    std::vector<std::unique_ptr<NXBasicNetworkLink>> links_;
    // Runs parallel to links_: entry i belongs to link i, so both must grow together.
    std::vector<bool> enabled_;
    std::vector<NXNetworkLinkInterface*> pointers_;
};

// A node on a manual clock with a fake socket: deliver datagrams, advance time, tick, look at what went
// out. Polls and ArtDmx are reported to private monitors, not the process-wide ones.
class NodeFixture : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1'000'000;  // monotonic µs at the start of each test

    void SetUp() override {
        // The monitors are set before init(), so no datagram can reach the handlers while they
        // still use others. The socket is fetched after it, once the node has opened its port.
        node.pollHandler.controllerMonitor = &controllers;
        node.dmxHandler.controllerMonitor = &controllers;
        node.dmxHandler.universeMonitor = &observed;
        node.init();
        socket = factory.last();
        ASSERT_NE(socket, nullptr);
    }

    static ArtNetDeviceInfo nodeInfo() {
        ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
        info.networkIp = ip("10.0.0.20");
        info.networkMask = ip("255.255.255.0");
        info.networkBroadcastIp = ip("10.0.0.255");
        info.macAddress = MacAddress(0x02, 0x00, 0x00, 0x12, 0x34, 0x56);
        info.setShortNameText("Test node");
        info.setLongNameText("Test node long name");
        return info;
    }

    // The datagram is addressed to the node itself; for a broadcast or a certain link, call
    // socket->deliver directly.
    void receive(const std::vector<uint8_t>& data, const char* source = "10.0.0.5") {
        socket->deliver(data, ip(source), ip("10.0.0.20"));
    }
    template <class T>
    void receiveRecord(const T& record, const char* source = "10.0.0.5") {
        receive(wire(record), source);
    }
    // Moves the clock and runs one send pass.
    void advanceAndTick(std::chrono::microseconds step) {
        time.advance(step);
        node.tick();
    }

    NXManualSystemTime time{0, kStart};
    FakeSocketFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    ArtNetDeviceInfoManager deviceInfo{nodeInfo()};
    ArtNetNodeManager node{deviceInfo, time, sockets};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{}; }};
    ObservedDmxUniverseMonitor observed{&time};
    FakeUdpSocket* socket = nullptr;
};

// Counts lines, not hits: a line that holds the text twice counts once.
inline size_t countContaining(const std::vector<std::string>& lines, const std::string& needle) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

}  // namespace artnettest

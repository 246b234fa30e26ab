#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NXUdpSocket.h"
#include "net/SimplePcapReader.h"

// A socket that plays a recorded capture instead of the network: open loads the whole capture and a
// replay thread feeds the datagrams addressed to this socket's port (at 127.0.0.1, or any multicast
// group) to the callback, spaced as recorded divided by the speed factor. Sending does nothing.
//
// Threads: the callback runs on the replay thread; close wakes it at once, also in a long gap between
// two datagrams, and waits for it. Register the callback before open.
class PcapReplaySocket : public NXUdpSocket {
public:
    // `speed` > 0: 1.0 is real time, 2.0 twice as fast.
    PcapReplaySocket(const std::string& path, double speed);
    ~PcapReplaySocket() override;
    PcapReplaySocket(const PcapReplaySocket&) = delete;
    PcapReplaySocket& operator=(const PcapReplaySocket&) = delete;

    using NXUdpSocket::open;
    // Loads the capture and starts the replay; on a load failure the socket stays closed (errors logged).
    // Refused with a warning while running (also after the replay ended by itself, until close).
    void open(uint16_t port) override;
    // Stops the replay and frees the loaded capture (a later open loads it again).
    void close() override;
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override { return true; }
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    bool hadPortConflictAtOpen() const override { return false; }

    bool isFinished() const { return finished_.load(); }
    // The datagrams of the capture this socket holds in memory (0 before open and after close).
    size_t loadedPacketCount() const { return loadedPackets_.load(); }
    bool isPacketForThisSocket(const PcapPacket& packet) const;
    bool isMulticastAddress(IPv4 address) const { return (address.value >> 28) == 0xE; }
    // Hands one datagram to the callback as the replay does.
    void simulatePacketReceived(const PcapPacket& packet);

private:
    bool loadPcapFile();
    void replayLoop();

    std::string path_;
    double speed_;
    uint16_t port_ = 0;
    std::thread replayThread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::vector<PcapPacket> packets_;
    std::atomic<size_t> loadedPackets_{0};
    int64_t replayStart_ = 0;
    int64_t firstTimestamp_ = 0;
    std::atomic<bool> multicastAccepted_{true};

    // Only the replay thread's paced wait on `wake_` (close interrupts it); guards no data.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
};

// Makes replay sockets for one capture and speed, and keeps them (a closed one holds no capture).
class PcapReplayFactory : public UdpSocketFactory {
public:
    PcapReplayFactory(const std::string& path, double speed);
    ~PcapReplayFactory() override;

    bool canCreateSocket() override { return !path_.empty(); }
    NXUdpSocket& createSocket() override;
    // A replay is the whole recorded network: one per port, never one per link.
    bool bindsSocketsToLinks() const override { return false; }
    // True when every socket's replay has ended (also when there is none).
    bool areAllReplaysFinished() const;
    // How many of its sockets hold their capture in memory.
    size_t loadedCaptureCount() const;

private:
    std::string path_;
    double speed_;
    std::vector<std::unique_ptr<PcapReplaySocket>> sockets_;
};

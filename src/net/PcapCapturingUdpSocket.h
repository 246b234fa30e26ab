#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/NXUdpSocket.h"
#include "net/SimplePcapWriter.h"

// Wraps another socket, passes every operation through and records every datagram it sends and receives
// into a pcap file of its own: <capture dir>/<prefix>[-<session id>]_port<port>[_link<address>].pcap,
// from the configuration's packet-capture settings. Recording stops 900 s after open (the configuration's
// "server.packet_capture_window_s", read at open), or once the capture's bytes reach its budget, which
// every socket of one factory shares ("server.packet_capture_max_mib", 256 MiB by default, read when
// the factory is made): a flood fills at most that much disk. The socket goes on either way.
// A datagram is recorded before it is sent, whether or not the send succeeds. Sent datagrams carry the
// socket's local address (the link's, else 127.0.0.1) as source; received ones as destination. The
// writer holds records briefly (see SimplePcapWriter): flushCapture(), the end of the window and close()
// write out what it holds.
//
// Threads: records come from sending threads and the wrapped socket's receive thread; the writer
// serialises them. The receive callback runs on the wrapped socket's receive thread.
class PcapCapturingUdpSocket : public NXUdpSocket {
public:
    // Recording ends this long after the capture started, unless the configuration sets another window.
    static constexpr int64_t kCaptureWindowMicroseconds = 899999999;
    static constexpr int kDefaultCaptureBudgetMiB = 256;
    using Budget = PcapByteBudget;
    // The budget of the configuration ("server.packet_capture_max_mib"; below 1 gives the default).
    static std::shared_ptr<Budget> configuredBudget();

    // A null budget gives the socket one of its own from the configuration.
    PcapCapturingUdpSocket(std::unique_ptr<NXUdpSocket> wrapped, const std::string& prefix,
                           std::shared_ptr<Budget> budget = {});
    ~PcapCapturingUdpSocket() override;
    PcapCapturingUdpSocket(const PcapCapturingUdpSocket&) = delete;
    PcapCapturingUdpSocket& operator=(const PcapCapturingUdpSocket&) = delete;

    void open(uint16_t port) override;
    void open(uint16_t port, NXNetworkLinkInterface* link) override;
    void close() override;
    bool sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override;
    bool sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                    NXNetworkLinkInterface* link) override;
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    size_t setReceiveBufferSize(size_t bytes) override { return wrapped_->setReceiveBufferSize(bytes); }
    void setReceiveCoalescing(std::chrono::microseconds window) override { wrapped_->setReceiveCoalescing(window); }
    bool hadPortConflictAtOpen() const override;
    bool refreshPortConflict() override;
    void registerCallback(const ReceiveCallback& callback) override;

    bool isCaptureTimeoutExpired() const;
    // Writes the records the writer still holds to the file.
    void flushCapture() { writer_.flush(); }
    IPv4 getLocalIpAddress(NXNetworkLinkInterface* link) const;
    // Empty until capture starts.
    const std::string& captureFilePath() const { return filePath_; }
    NXUdpSocket& wrapped() { return *wrapped_; }

    // The file name for a socket on `port` (and a link address when bound to a link).
    static std::string buildCaptureFilePath(const std::string& directory, const std::string& prefix,
                                            const std::string& sessionId, uint16_t port, const IPv4* linkAddress);

private:
    void openWith(uint16_t port, NXNetworkLinkInterface* link, bool withLink);
    void initializeCapture();
    void record(IPv4 source, IPv4 destination, uint16_t sourcePort, uint16_t destinationPort,
                std::span<const uint8_t> data, uint8_t ttl);
    void onWrappedSocketReceive(ConnectionInfo& info, std::span<const uint8_t> data);

    std::unique_ptr<NXUdpSocket> wrapped_;
    SimplePcapWriter writer_;
    std::string prefix_;
    std::string filePath_;
    uint16_t port_ = 0;
    bool captureEnabled_ = false;
    bool linkBound_ = false;
    IPv4 localAddress_;
    std::atomic<int64_t> captureStart_{0};  // monotonic microseconds; 0: none
    // Set before captureStart_ at open: a reader that sees the start sees the window of that capture.
    std::atomic<int64_t> captureWindowUs_{kCaptureWindowMicroseconds};
    // The captureStart_ whose window has ended and been written out: a datagram of that capture is not
    // looked at again. Cleared at open, which starts another capture.
    std::atomic<int64_t> closedCapture_{0};

    // Guards `forwardedCallback_` (copied under it); a leaf lock: the callback runs without it.
    std::mutex callbackMutex_;
    std::shared_ptr<const ReceiveCallback> forwardedCallback_;
};

// Wraps every socket of an inner factory in a PcapCapturingUdpSocket with the factory's prefix
// ("korvset_udp" for the server). A socket the inner factory does not hand over is returned unwrapped.
class PcapCapturingUdpSocketFactory : public UdpSocketFactory {
public:
    // Every socket it makes shares one budget (the configuration's unless given).
    PcapCapturingUdpSocketFactory(std::unique_ptr<UdpSocketFactory> inner, const std::string& prefix,
                                  std::shared_ptr<PcapCapturingUdpSocket::Budget> budget = {});
    // Destroys the owned wrappers, newest first, then the inner factory.
    ~PcapCapturingUdpSocketFactory() override;

    bool canCreateSocket() override;
    NXUdpSocket& createSocket() override;
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override;
    // The inner factory's answer: wrapping a replay does not make it one per link.
    bool bindsSocketsToLinks() const override { return inner_->bindsSocketsToLinks(); }

private:
    std::unique_ptr<UdpSocketFactory> inner_;
    std::string prefix_;
    std::shared_ptr<PcapCapturingUdpSocket::Budget> budget_;
    std::vector<std::unique_ptr<PcapCapturingUdpSocket>> sockets_;
};

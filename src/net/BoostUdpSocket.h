#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NXUdpSocket.h"
#include "net/SendFailureMonitor.h"

// The host's IPv4 UDP socket (plain POSIX underneath; the name is the one the rest of the system knows).
// Bound to the wildcard address and one local port, and optionally to one host link with SO_BINDTODEVICE,
// so that one socket per link can share a port (SO_REUSEADDR, SO_REUSEPORT) and still receive broadcasts.
// Every datagram comes with its header destination (IP_PKTINFO) and the socket's link.
//
// Multicast: Linux allows net.ipv4.igmp_max_memberships (20) groups per socket. Memberships beyond that go
// to extra membership-only sockets of this object; with IP_MULTICAST_ALL on (the Linux default, left so)
// the receiving socket still gets the datagrams of every group joined on its interface. The flip side:
// it also sees groups that other sockets of this host joined on the port, so parsers filter by address.
//
// Threads: one receive thread per open socket runs the callback. open, close, subscribe, unsubscribe are
// the owner's, one at a time. sendPacket may run on several threads at once, also while close() runs (a
// send after the close fails, it never reaches a recycled descriptor): the outbound multicast interface
// and the multicast TTL travel with each datagram (IP_PKTINFO, IP_TTL), never as shared socket options.
// registerCallback may be called while the socket runs and is a barrier: when it returns, no delivery
// to the previous callback is running or can start, so the owner may destroy what that callback uses.
// Called from inside the callback it does not wait (the running delivery is the caller's own). It must
// not be called while holding a lock the callback may wait for. close() and the destructor must not be
// called from the callback.
class BoostUdpSocket : public NXUdpSocket {
public:
    struct MulticastSubscription {
        IPv4 group;
        NXNetworkLinkInterface* link = nullptr;
        friend bool operator==(const MulticastSubscription&, const MulticastSubscription&) = default;
    };

    struct SendFailureLogState {
        std::chrono::microseconds suppressUntil{0};  // monotonic
        uint32_t suppressedCount = 0;
    };

    static constexpr size_t kReceiveBufferSize = 65535;
    // Datagrams taken with one system call (recvmmsg); each has a buffer of kReceiveBufferSize bytes.
    static constexpr unsigned kReceiveBatch = 8;
    // Batches taken in one go before the thread looks at its wake-up descriptor again.
    static constexpr int kReceiveBurst = 8;
    // One send-failure log line per key and this interval; the failures in between are only counted.
    static constexpr std::chrono::microseconds kSendFailureLogInterval = std::chrono::seconds(60);

    BoostUdpSocket();
    ~BoostUdpSocket() override;
    BoostUdpSocket(const BoostUdpSocket&) = delete;
    BoostUdpSocket& operator=(const BoostUdpSocket&) = delete;

    // Opens, configures, binds 0.0.0.0:port and starts the receive thread. Port 0 takes an ephemeral port
    // (boundPort() tells which). Throws std::system_error with "BoostUdpSocket::open" (also when already
    // open), "BoostUdpSocket::set reuse_address", "BoostUdpSocket::set broadcast" or "BoostUdpSocket::bind";
    // a failed open leaves the socket closed.
    void open(uint16_t port) override;
    void open(uint16_t port, NXNetworkLinkInterface* link) override;
    // Stops and joins the receive thread, then closes. Subscriptions stay for the next open.
    void close() override;
    bool sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override;
    bool sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                    NXNetworkLinkInterface* link) override;
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    size_t setReceiveBufferSize(size_t bytes) override;
    // Read by the receive thread before each wait: a change applies from the next wake on.
    void setReceiveCoalescing(std::chrono::microseconds window) override;
    bool hadPortConflictAtOpen() const override { return portConflictAtOpen_.load(); }
    bool refreshPortConflict() override;
    void registerCallback(const ReceiveCallback& callback) override;

    bool isOpen() const { return fd_.load() >= 0; }
    // The local port in use (the ephemeral one after open(0)).
    uint16_t boundPort() const { return port_; }
    NXNetworkLinkInterface* link() const { return link_; }
    // The index of the interface the socket is bound to; 0 when not bound to one.
    uint32_t boundInterfaceIndex() const { return interfaceIndex_; }
    std::vector<MulticastSubscription> subscriptions() const;
    // Membership-only sockets currently open for groups beyond the first socket's limit.
    size_t membershipSocketCount() const;

    // How a failed send counts for the send-failure monitor; nothing for errors it does not count.
    struct SendFailureClass {
        SendFailureKind kind;
        IPv4 linkAddress;   // 0.0.0.0 without a link
        bool onLinkSubnet;  // destination on the link's own subnet, or multicast
    };
    static std::optional<SendFailureClass> classifySendFailure(IPv4 destination, bool multicast,
                                                               const NXNetworkLinkInterface* link, int error);
    // Send-failure reporting (see SendFailureMonitor): classify one failed send and feed the monitor.
    static void reportSendFailure(IPv4 destination, bool multicast, NXNetworkLinkInterface* link, int error);
    // Log one failed send, at most once per key and minute, counting the repeats in between.
    void logSendFailure(IPv4 destination, uint16_t port, NXNetworkLinkInterface* link, int error);
    // "<destination>:<port>:<link address>:<errno>", addresses as unsigned decimal numbers.
    static std::string sendFailureKey(IPv4 destination, uint16_t port, IPv4 linkAddress, int error);

private:
    struct Membership {
        IPv4 group;
        NXNetworkLinkInterface* link = nullptr;
        size_t slot = 0;  // 0: the receiving socket; n: extraMembershipFds_[n - 1]
    };

    struct ReceiveBatch;

    void receiveLoop();
    // sendPacket with the multicast TTL of this datagram when `multicastTtl` is set.
    bool sendDatagram(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link,
                      std::optional<uint8_t> multicastTtl);
    // Takes up to kReceiveBatch waiting datagrams; 0 when none was waiting or the receive failed (logged).
    unsigned receivePackets(ReceiveBatch& batch);
    // Copies the registered callback and its generation.
    void takeCallback(ReceiveCallback& callback, uint64_t& seenGeneration);
    // Takes and delivers what waits, batch after batch (at most kReceiveBurst of them); the count delivered.
    unsigned deliverWaiting(ReceiveBatch& batch, ReceiveCallback& callback, uint64_t& seenGeneration);
    // Waits up to the coalescing window for the wake descriptor only; false when woken through it.
    bool pauseForBurst(int wakeFd, std::chrono::microseconds window);
    // The record of datagram `index` of the batch just received.
    void fillConnectionInfo(ConnectionInfo& info, const ReceiveBatch& batch, unsigned index) const;
    void resubscribeMulticasts();
    void wake();
    void closeDescriptors();
    int descriptorForSlot(size_t slot) const;
    // Adds the membership on the first socket with room, opening another when all are full. 0 or errno.
    int addMembership(IPv4 group, NXNetworkLinkInterface* link, size_t& slot);
    uint32_t interfaceIndexOf(NXNetworkLinkInterface* link) const;

    // Guards the descriptors against close: users (sends, wake-ups, buffer changes) hold it shared, the
    // close exclusive, so no one uses a descriptor number after it was closed and possibly reused.
    mutable std::shared_mutex descriptorMutex_;
    std::atomic<int> fd_{-1};
    int wakeFd_ = -1;
    NXNetworkLinkInterface* link_ = nullptr;
    IPv4 linkAddress_;
    uint16_t port_ = 0;
    std::atomic<bool> portConflictAtOpen_{false};
    std::atomic<size_t> receiveBufferRequest_{0};  // bytes; 0: the system default
    std::atomic<int64_t> receiveCoalescingUs_{0};  // 0: read every datagram at once
    uint32_t interfaceIndex_ = 0;
    std::thread receiveThread_;
    std::atomic<bool> running_{false};

    // Guards the callback pointer (copied on change, under it); a leaf lock: the callback runs without it.
    mutable std::mutex callbackMutex_;
    std::atomic<uint64_t> callbackGeneration_{0};
    // Held by the receive thread for each delivery; registerCallback takes it once to wait for the
    // delivery in progress.
    std::mutex deliveryMutex_;
    std::atomic<std::thread::id> receiveThreadId_{};

    // Guards the subscriptions and memberships below (owner calls only); taken before the descriptor's
    // shared mutex, never by the receive thread.
    mutable std::mutex membershipMutex_;
    std::vector<MulticastSubscription> subscriptions_;
    std::vector<Membership> memberships_;
    std::vector<int> extraMembershipFds_;

    // Guards the send-failure rate limit state below; only the logger is called under it.
    std::mutex logStateMutex_;
    std::map<std::string, SendFailureLogState> sendFailureLogStates_;
    std::set<NXNetworkLinkInterface*> linksWarnedAboutMulticast_;
};

// Makes BoostUdpSockets and owns them until a caller takes one.
class BoostUdpFactory : public UdpSocketFactory {
public:
    BoostUdpFactory() = default;
    // Destroys the sockets still owned, newest first.
    ~BoostUdpFactory() override;
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override;
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override;

private:
    std::vector<std::unique_ptr<BoostUdpSocket>> sockets_;
};

#pragma once
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "net/NXUdpSocket.h"

class NXNetworkLinkManagerInterface;

// One local port across every enabled host link: behind this one socket sits one socket of the factory
// per enabled link with a usable IPv4 address (or one wildcard socket when there is none), bound to that
// link. The bindings follow the link list on every refresh (interfaces that appear, change address,
// disappear or are disabled), take the port's multicast memberships along, retry failed binds and forward
// every received datagram to the one callback registered here, with the receiving link set from the
// datagram's destination when that is the address of a bound link.
//
// A factory whose sockets stand for every link at once (UdpSocketFactory::bindsSocketsToLinks false: a
// replay of a capture) gets one wildcard binding whatever the links, which link changes leave in place;
// requests naming a link go to it.
//
// Threads: every operation may come from any thread. The socket mutex guards bindings, keys,
// subscriptions, retry and conflict state; sends through it are serialised. Receive threads take only the
// link-address mutex (for the destination lookup) and the callback mutex (to copy the callback pointer),
// never the socket mutex, so delivery never waits for a refresh or a send. The binding-failure callback
// runs with the socket mutex held and must not call into this socket; the restored and conflict callbacks
// run after it is released.
//
// A binding dropped by a refresh (its link went away or changed) is closed on a closer thread of its own,
// never on the thread that refreshed: that thread may hold the controller's tick mutex, which the
// binding's receive thread may be waiting for, or it may be that receive thread itself (a send from a
// receive callback refreshes too). The closer waits for the receive thread to return. close() and the
// destructor wait for every closer, so nothing delivers into a destroyed socket.
class InterfaceAwareUdpSocket : public NXUdpSocket {
public:
    using BindingFailureCallback = std::function<void(uint16_t port, const std::string& reason)>;
    using BindingRestoredCallback = std::function<void(uint16_t port)>;
    using PortConflictCallback = std::function<void(uint16_t port, bool conflicted)>;

    // A failed binding is tried again no sooner than this while other bindings work.
    static constexpr std::chrono::microseconds kRetryInterval = std::chrono::seconds(1);
    // The bindings' port-conflict state is polled no more often than this while the links are stable.
    static constexpr std::chrono::microseconds kPortConflictPollInterval = std::chrono::seconds(3);

    // `factory` is not owned and must outlive the socket.
    InterfaceAwareUdpSocket(UdpSocketFactory& factory, uint16_t port);
    ~InterfaceAwareUdpSocket() override;
    InterfaceAwareUdpSocket(const InterfaceAwareUdpSocket&) = delete;
    InterfaceAwareUdpSocket& operator=(const InterfaceAwareUdpSocket&) = delete;

    using NXUdpSocket::open;
    // Marks the socket open and binds it; bind failures go to the callbacks, never thrown.
    void open(uint16_t port) override;
    // Drops every binding and the conflict state (reporting (port, false) when it was set); keeps the
    // port, callbacks and multicast subscriptions for a later open.
    void close() override;
    // Null link: through every binding, true when any send succeeded. A link: through its binding only;
    // false when it has none.
    bool sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data, NXNetworkLinkInterface* link) override;
    bool sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                    NXNetworkLinkInterface* link) override;
    // Null link: on every binding (also later ones); a link: on that link's binding.
    void subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    void unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) override;
    // On every binding, also later ones; returns the smallest size granted (0 without bindings).
    size_t setReceiveBufferSize(size_t bytes) override;
    // On every binding, also later ones.
    void setReceiveCoalescing(std::chrono::microseconds window) override;
    bool hadPortConflictAtOpen() const override;
    bool refreshPortConflict() override;
    // Safe while bindings deliver, and a barrier: when it returns, no delivery to the previous callback
    // is running on any binding or can start (a delivery on the calling thread itself excepted, when the
    // callback replaces itself). Must not be called while holding a lock the callback may wait for.
    void registerCallback(const ReceiveCallback& callback) override;

    void setBindingFailureCallback(BindingFailureCallback callback);
    void setBindingRestoredCallback(BindingRestoredCallback callback);
    // Stores it; when a conflict is already known, calls it at once with (port, true).
    void setPortConflictCallback(PortConflictCallback callback);

    // Aligns the bindings with the enabled links. Called by every send and subscription and by the
    // controller's and protocol managers' ticks. Walks the links only when the link manager's
    // linksVersion() moved since the bindings were last aligned (or it keeps none), a bind retry is due
    // or nothing is bound; otherwise it compares the version and polls the port conflict when that is
    // due. Dropped bindings are handed to a closer thread (see the class comment). A refresh with none of
    // that to do (the links at the bindings' version, no poll or retry due) returns without the socket
    // mutex.
    void refreshBindings();
    // When a refresh next has work while the links stay as they are (monotonic µs of the process time
    // source, possibly past): the port-conflict poll, or a bind retry; right away while nothing is bound;
    // empty while closed. Read without the socket mutex, from what the last change published.
    std::optional<std::chrono::microseconds> nextRefreshDue() const;
    // Blocks until every binding dropped so far is closed. Not from a receive callback of this socket.
    void waitForDroppedBindings();

    uint16_t port() const { return port_; }
    // The links of the installed bindings, in order (null for the wildcard binding).
    std::vector<NXNetworkLinkInterface*> boundLinks() const;
    // The sockets of the installed bindings, in order (tests).
    std::vector<NXUdpSocket*> boundSockets() const;

private:
    struct Binding {
        NXNetworkLinkInterface* link = nullptr;
        NXUdpSocket* socket = nullptr;
        std::unique_ptr<NXUdpSocket> ownedSocket;
        uint64_t key = 0;
    };
    using Clock = std::chrono::microseconds;  // monotonic

    // The linksVersion() of `manager`; for sockets that are no link's a fixed one.
    uint64_t linksVersion(NXNetworkLinkManagerInterface* manager) const;
    std::vector<NXNetworkLinkInterface*> snapshotDesiredLinks(NXNetworkLinkManagerInterface* manager) const;
    // Whether a request for `link` (null: every link) goes to `binding`.
    bool serves(const Binding& binding, NXNetworkLinkInterface* link) const;
    // The link's address, or one above every address for the wildcard binding.
    static uint64_t bindingKey(NXNetworkLinkInterface* link);
    bool createBinding(NXNetworkLinkInterface* link, std::vector<Binding>& newBindings, bool logFailure);
    void logBindingFailure(NXNetworkLinkInterface* link, const std::string& reason, bool logFailure);
    void registerForwardingCallback(NXUdpSocket& socket);
    void closeDroppedBindings(std::vector<Binding> dropped);
    void forward(ConnectionInfo& info, std::span<const uint8_t> data);
    void rebuildLinkAddressesLocked();
    template <class Send>
    bool sendThroughBindings(NXNetworkLinkInterface* link, Send&& send);
    // Publishes when a refresh next has work (see quietVersion_); with mutex_ held, after every change of
    // the open state, the bindings, the version, the retry or the conflict poll time.
    void publishQuietLocked();
    // Whether a refresh at `now` with the links at `version` has nothing to do, by what was published.
    bool quietAt(uint64_t version, Clock now) const;

    UdpSocketFactory& factory_;
    const bool linkBoundSockets_;
    uint16_t port_;
    bool open_ = false;

    // Guards the bindings, subscriptions, retry and conflict state below; sends through the bindings
    // and the binding-failure callback run under it. Taken before `linkAddressMutex_`; receive threads never take it.
    mutable std::mutex mutex_;
    std::vector<Binding> bindings_;
    std::vector<std::pair<IPv4, NXNetworkLinkInterface*>> multicastSubscriptions_;
    size_t receiveBufferRequest_ = 0;  // bytes; 0: the system default
    std::chrono::microseconds receiveCoalescing_{0};
    std::vector<uint64_t> bindingKeys_;
    // The links version bindingKeys_ were taken at; 0: none (walk on the next refresh).
    uint64_t bindingsLinksVersion_ = 0;
    bool retryPending_ = false;
    Clock nextRetryAt_{0};
    BindingFailureCallback bindingFailureCallback_;
    BindingRestoredCallback bindingRestoredCallback_;
    bool portConflict_ = false;
    PortConflictCallback portConflictCallback_;
    Clock nextPortConflictPollAt_{0};
    // The refresh's fast path read without mutex_: while the links are at quietVersion_ (0: never) and the
    // clock is before quietUntilUs_, a refresh neither walks, retries nor polls. Written under mutex_ as a
    // sequence lock: quietSequence_ is odd while the two are written. refreshDueUs_, published with them,
    // is what nextRefreshDue() answers (kClosed: empty).
    static constexpr int64_t kClosed = INT64_MIN;
    std::atomic<uint64_t> quietSequence_{0};
    std::atomic<uint64_t> quietVersion_{0};
    std::atomic<int64_t> quietUntilUs_{0};
    std::atomic<int64_t> refreshDueUs_{kClosed};

    // Guards `linkAddresses_`; taken under `mutex_`, or alone by receive threads; a leaf lock.
    std::mutex linkAddressMutex_;
    std::vector<std::pair<IPv4, NXNetworkLinkInterface*>> linkAddresses_;

    // The protocol's callback, replaced as a whole; receive threads copy the pointer under the mutex and
    // count their deliveries: those of the current callback, and those still running of earlier ones,
    // which registerCallback waits out.
    std::mutex callbackMutex_;
    std::condition_variable deliveriesEnded_;
    std::shared_ptr<const ReceiveCallback> forwardedCallback_;
    uint64_t callbackGeneration_ = 0;
    int currentDeliveries_ = 0;
    int earlierDeliveries_ = 0;

    // Threads closing dropped bindings; a finished one is joined when the next starts or on close.
    struct Closer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Guards `closers_`; a leaf lock (only closers that have finished are joined under it).
    std::mutex closersMutex_;
    std::vector<Closer> closers_;
};

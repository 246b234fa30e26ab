#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "dmx/SacnDispatcher.h"
#include "dmx/SacnPacketHandlers.h"
#include "foundation/IPv4.h"

class NXSocketManager;
class NXUdpSocket;
class NXSystemTimeInterface;
class ObservedDmxUniverseMonitor;
class TickMutex;
struct ConnectionInfo;

// sACN (E1.31) reception on UDP 5568: the multicast memberships of the wanted universes (reference
// counted, at most 16) and of the universe discovery universe (always, outside the 16), and the receive
// path, which routes every datagram through a dispatcher to the data, sync and discovery packet handlers.
//
// The controller core owns one, opens UDP 5568 (start(), or setSocket() with a socket it opened) and
// calls tick() in its sACN phase. start() registers the manager as globalSacnSubscriberManager (the source
// slots subscribe their sync universes through it) unless another is registered; stop() and the
// destructor take it out again. With setSocket() the owner registers it itself.
//
// Threads and locks:
// - receivedPacket runs on the socket's receive threads (one per host link, possibly at once). Parsing and
//   the observed-universe registry need no lock; delivery into the universe graph takes the tick mutex
//   given by setTickMutex (unless the thread holds it already).
// - Membership changes asked for on a receive thread (a source's sync universe) are queued and carried out
//   by the next tick() or subscription call on another thread: a receive thread must not reshape the
//   socket it is delivering for.
// - A private table mutex guards the subscriptions and the queue; it is never held while calling the
//   socket. A membership mutex serialises the socket calls, so they are made in the order asked.
// - stop() joins the receive threads: never call it while holding the tick mutex.
class SacnSubscriberManager {
public:
    static constexpr uint16_t kPort = 5568;
    static constexpr size_t kMaxSubscriptions = 16;
    static constexpr uint16_t kLowestUniverse = 1;
    static constexpr uint16_t kHighestUniverse = 63999;
    // E1.31 universe discovery: every socket joins its group (239.255.250.214) besides the subscriptions,
    // so that the universes sources announce are known before anyone watches them.
    static constexpr uint16_t kDiscoveryUniverse = 64214;
    // Sources send their universes in a burst per frame (every 23 ms at 44 Hz): the port's receive thread
    // takes a burst in about two wakes instead of one per datagram, delaying a frame by at most this.
    static constexpr std::chrono::microseconds kReceiveCoalescing = std::chrono::milliseconds(2);
    // Room for what arrives while the receive thread waits out that window, also when other programs of
    // this host join many universes (Linux hands their groups on the port to this socket too). The system
    // may grant less (net.core.rmem_max without CAP_NET_ADMIN).
    static constexpr size_t kReceiveBufferBytes = 1024 * 1024;

    struct Subscription {
        uint16_t universe = 0;  // 0: free
        IPv4 group;
        uint64_t referenceCount = 0;
    };

    // The controller's instance while it exists (set by the controller, cleared by the destructor).
    static std::atomic<SacnSubscriberManager*> globalSacnSubscriberManager;

    // `socketManager` (may be null when setSocket is used), `time` and `observed` must outlive the manager.
    SacnSubscriberManager(NXSocketManager* socketManager, const NXSystemTimeInterface& time,
                          ObservedDmxUniverseMonitor& observed);
    // Uses the process-wide observed-universe registry.
    SacnSubscriberManager(NXSocketManager* socketManager, const NXSystemTimeInterface& time);
    ~SacnSubscriberManager();
    SacnSubscriberManager(const SacnSubscriberManager&) = delete;
    SacnSubscriberManager& operator=(const SacnSubscriberManager&) = delete;

    // Opens UDP 5568 on the socket manager (with kReceiveCoalescing and kReceiveBufferBytes), registers
    // the receive callback and the manager as the global one; false when the port cannot be opened (already open, or bind failure: the socket
    // manager logs and reports it).
    bool start();
    // Closes the port when start() opened it. Not under the tick mutex.
    void stop();
    // A socket opened elsewhere (null: none); the caller registers receivedPacket as its callback.
    void setSocket(NXUdpSocket* socket);
    NXUdpSocket* socket() const { return socket_.load(std::memory_order_acquire); }
    void setTickMutex(TickMutex* mutex);

    // Reference-counted membership of 239.255.hi.lo on every host link. False (nothing joined) for a
    // universe outside 1…63999, without a socket, or when all 16 subscriptions are taken.
    bool subscribeToUniverse(uint16_t universe);
    // Ignored without a socket or for a universe no subscription holds; the last reference leaves the group.
    void unsubscribeFromUniverse(uint16_t universe);
    std::vector<Subscription> subscriptions() const;

    // The receive callback: one datagram through the dispatcher.
    void receivedPacket(ConnectionInfo& connection, std::span<const uint8_t> data);
    // The sACN phase of the tick: carries out queued membership changes and refreshes the socket's
    // per-link bindings (unless switched off: an owner that refreshes every socket once per pass).
    void tick();
    // Whether tick() has queued membership changes to carry out.
    bool hasPendingChanges() const;
    void setRefreshesBindings(bool refreshes) { refreshesBindings_ = refreshes; }

    const SacnReceiveStatistics& statistics() const { return statistics_; }
    SacnDispatcher<3>& dispatcher() { return dispatcher_; }

private:
    struct MembershipChange {
        IPv4 group;
        bool join = true;
    };

    void queueChange(IPv4 group, bool join);
    void applyMembershipChanges();

    NXSocketManager* socketManager_;
    const NXSystemTimeInterface& time_;
    std::atomic<NXUdpSocket*> socket_{nullptr};
    bool ownsSocket_ = false;
    bool refreshesBindings_ = true;

    SacnReceiveStatistics statistics_;
    DataPacketHandler dataHandler_;
    SyncPacketHandler syncHandler_;
    DiscoveryPacketHandler discoveryHandler_;
    SacnDispatcher<3> dispatcher_;

    // Guards `subscriptions_` and `pendingChanges_`; taken after the tick mutex, never held while calling
    // the socket.
    mutable std::mutex tableMutex_;
    std::array<Subscription, kMaxSubscriptions> subscriptions_{};
    std::vector<MembershipChange> pendingChanges_;
    // Orders the socket's join and leave calls (held across them); taken after the tick mutex and before
    // `tableMutex_` (held only to take the queued changes), never on a receive thread (changes asked
    // there are queued).
    std::mutex membershipMutex_;
};

/*
 * Ties one UDP socket to a table of reference-counted universes and passes received datagrams to
 * the dispatcher. Subscribing and unsubscribing only edit the table and queue a join or leave;
 * applyMembershipChanges then carries the queue to the socket. On a thread that is inside
 * receivedPacket the queue is left alone, and a later tick() or a membership call from another
 * thread empties it. The table outlives the socket, so a new socket can be given the memberships
 * still wanted.
 */
#include "dmx/SacnSubscriberManager.h"

#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/InterfaceAwareUdpSocket.h"
#include "net/NXSocketManager.h"
#include "net/NXUdpSocket.h"

std::atomic<SacnSubscriberManager*> SacnSubscriberManager::globalSacnSubscriberManager{nullptr};

namespace {
// Set while this thread delivers a received datagram.
thread_local int receiveDepth = 0;

struct ReceiveScope {
    // A count rather than a flag, so a nested delivery on the same thread does not clear the mark
    // before the outermost one ends.
    ReceiveScope() { ++receiveDepth; }
    ~ReceiveScope() { --receiveDepth; }
};
}  // namespace

// Members are built in the order the class declares them: statistics, handlers, dispatcher. Keep
// that order, as each is handed to the next.
SacnSubscriberManager::SacnSubscriberManager(NXSocketManager* socketManager, const NXSystemTimeInterface& time,
                                             ObservedDmxUniverseMonitor& observed)
    : socketManager_(socketManager),
      time_(time),
      dataHandler_(observed, statistics_),
      syncHandler_(statistics_),
      discoveryHandler_(observed, statistics_),
      dispatcher_({&dataHandler_, &syncHandler_, &discoveryHandler_}, statistics_, time) {}

SacnSubscriberManager::SacnSubscriberManager(NXSocketManager* socketManager, const NXSystemTimeInterface& time)
    : SacnSubscriberManager(socketManager, time, ObservedDmxUniverseMonitor::instance()) {}

SacnSubscriberManager::~SacnSubscriberManager() {
    // A local copy, because a failed exchange overwrites it with the registered pointer. Done here
    // as well as in stop(), which returns early for a socket that came through setSocket().
    SacnSubscriberManager* self = this;
    globalSacnSubscriberManager.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    stop();
}

bool SacnSubscriberManager::start() {
    // With a socket already present this reports success without opening another, and a socket
    // given by setSocket() stays its owner's to close.
    if (socket() || !socketManager_) return socket() != nullptr;
    NXUdpSocket* opened = socketManager_->openUdpSocket(kPort);
    if (!opened) return false;
    opened->setReceiveCoalescing(kReceiveCoalescing);
    opened->setReceiveBufferSize(kReceiveBufferBytes);
    opened->registerCallback([this](ConnectionInfo& connection, std::span<const uint8_t> data) {
        receivedPacket(connection, data);
    });
    ownsSocket_ = true;
    setSocket(opened);
    // The source slots join their sync universes through the global manager: the one that owns the port
    // is it, unless another registered first.
    SacnSubscriberManager* none = nullptr;
    globalSacnSubscriberManager.compare_exchange_strong(none, this, std::memory_order_acq_rel);
    return true;
}

void SacnSubscriberManager::stop() {
    if (!ownsSocket_) return;
    SacnSubscriberManager* self = this;
    globalSacnSubscriberManager.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    ownsSocket_ = false;
    // Withdrawn before the port closes: later subscriptions are refused, and taking the membership
    // mutex waits for socket calls still under way.
    setSocket(nullptr);
    if (socketManager_) socketManager_->closeUdpSocket(kPort);
}

void SacnSubscriberManager::setSocket(NXUdpSocket* socket) {
    {
        std::lock_guard lock(tableMutex_);
        // Changes queued for the old socket are dropped and rebuilt from the table. With universes
        // 1 and 7 subscribed, a new socket gets three joins: discovery, 1 and 7.
        pendingChanges_.clear();
        // Memberships belong to a socket: a new one joins the discovery group and the groups still wanted.
        if (socket) pendingChanges_.push_back({IPv4{NX::ACN::multicastGroupOf(kDiscoveryUniverse)}, true});
        for (const Subscription& subscription : subscriptions_)
            if (subscription.universe != 0 && socket) pendingChanges_.push_back({subscription.group, true});
    }
    socket_.store(socket, std::memory_order_release);
    if (receiveDepth == 0) applyMembershipChanges();
}

// Both handlers keep a plain pointer, so set it before datagrams arrive.
void SacnSubscriberManager::setTickMutex(TickMutex* mutex) {
    dataHandler_.setTickMutex(mutex);
    syncHandler_.setTickMutex(mutex);
}

bool SacnSubscriberManager::subscribeToUniverse(uint16_t universe) {
    if (universe < kLowestUniverse || universe > kHighestUniverse || !socket()) return false;
    {
        std::lock_guard lock(tableMutex_);
        Subscription* free = nullptr;
        for (Subscription& subscription : subscriptions_) {
            if (subscription.universe == universe) {
                ++subscription.referenceCount;
                return true;
            }
            // The search goes on after a free slot, since the universe may sit in a later one.
            if (subscription.universe == 0 && !free) free = &subscription;
        }
        if (!free) return false;  // all 16 taken: the universe is not joined
        *free = Subscription{universe, IPv4{NX::ACN::multicastGroupOf(universe)}, 1};
        pendingChanges_.push_back({free->group, true});
    }
    if (receiveDepth == 0) applyMembershipChanges();
    return true;
}

void SacnSubscriberManager::unsubscribeFromUniverse(uint16_t universe) {
    // Universe 0 marks a free slot, so searching for it would match one.
    if (!socket() || universe == 0) return;
    {
        std::lock_guard lock(tableMutex_);
        Subscription* found = nullptr;
        for (Subscription& subscription : subscriptions_)
            if (subscription.universe == universe) found = &subscription;
        if (!found) return;
        if (found->referenceCount > 1) {
            --found->referenceCount;
            return;
        }
        // Queued before the slot is cleared, which wipes the group. Two subscriptions to universe
        // 7 make one join, and only the second unsubscribe gets here.
        pendingChanges_.push_back({found->group, false});
        *found = Subscription{};
    }
    if (receiveDepth == 0) applyMembershipChanges();
}

std::vector<SacnSubscriberManager::Subscription> SacnSubscriberManager::subscriptions() const {
    std::lock_guard lock(tableMutex_);
    std::vector<Subscription> result;
    for (const Subscription& subscription : subscriptions_)
        if (subscription.universe != 0) result.push_back(subscription);
    return result;
}

bool SacnSubscriberManager::hasPendingChanges() const {
    std::lock_guard lock(tableMutex_);
    return !pendingChanges_.empty();
}

void SacnSubscriberManager::applyMembershipChanges() {
    // Held across the socket calls: otherwise one thread could take a join, another the following
    // leave, and the leave could reach the socket first.
    std::lock_guard order(membershipMutex_);
    std::vector<MembershipChange> changes;
    {
        std::lock_guard lock(tableMutex_);
        changes.swap(pendingChanges_);
    }
    NXUdpSocket* target = socket();
    if (!target) return;
    for (const MembershipChange& change : changes) {
        if (change.join)
            target->subscribeMulticast(change.group, nullptr);
        else
            target->unsubscribeMulticast(change.group, nullptr);
    }
}

void SacnSubscriberManager::receivedPacket(ConnectionInfo& connection, std::span<const uint8_t> data) {
    // Covers the whole dispatch, so subscriptions made by a handler are only queued.
    ReceiveScope scope;
    dispatcher_.handleBuffer(data.data(), data.size(), connection);
}

void SacnSubscriberManager::tick() {
    applyMembershipChanges();
    if (!refreshesBindings_) return;
    if (auto* aware = dynamic_cast<InterfaceAwareUdpSocket*>(socket())) aware->refreshBindings();
}

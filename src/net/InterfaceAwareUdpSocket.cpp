/*
 * Spreads one UDP port over one socket per enabled network link, or one wildcard socket when there
 * is no usable link or the factory's sockets are not bound to links. Sends, subscriptions and
 * conflict checks first run refreshBindings, which compares the wanted links with the installed
 * bindings, keeps the matching sockets, opens the missing ones and hands the rest to background
 * closer threads. Received datagrams take the other way, from a binding's receive thread through
 * forward to the registered callback. mutex_ guards the bindings, while forward takes just the two
 * small locks for link addresses and callback, one after the other.
 */
#include "net/InterfaceAwareUdpSocket.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/ThreadSignalStack.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

namespace {

using NXLogging::LogLevel;
using NXLogging::logPlain;

std::chrono::microseconds socketMonotonicNow() { return NXSystemTimeInterface::current().getMonotonicTime(); }

// The deliveries running on this thread (a callback may deliver through another socket, or replace its own).
thread_local std::vector<const void*> deliveringSockets;

// A null link stands for the wildcard binding and prints as the default IPv4 value.
std::string linkAddressText(NXNetworkLinkInterface* link) {
    return (link ? link->getIpAddress() : IPv4{}).toString();
}

}  // namespace

// Whether sockets belong to links is asked of the factory once, here; the answer decides between
// one binding per link and a single wildcard binding for the object's whole life.
InterfaceAwareUdpSocket::InterfaceAwareUdpSocket(UdpSocketFactory& factory, uint16_t port)
    : factory_(factory), linkBoundSockets_(factory.bindsSocketsToLinks()), port_(port) {}

// close() also joins the closer threads, which matters here: their sockets still hold forwarders
// that point to this object, and destroying a std::thread that is still joinable ends the process.
InterfaceAwareUdpSocket::~InterfaceAwareUdpSocket() { close(); }

// Closes replaced sockets on a thread of their own. Closing waits for the socket's receive thread,
// and a refresh can be started by a send from inside a receive callback, so closing in place could
// make that thread wait for itself.
void InterfaceAwareUdpSocket::closeDroppedBindings(std::vector<Binding> dropped) {
    // Entries whose socket was carried over into the new bindings were set to null by
    // refreshBindings; they must not be closed here.
    std::erase_if(dropped, [](const Binding& b) { return b.socket == nullptr; });
    if (dropped.empty()) return;
    std::lock_guard lock(closersMutex_);
    // Join the closers that have finished, so the list stays short.
    std::erase_if(closers_, [](Closer& closer) {
        if (!closer.done->load()) return false;
        closer.thread.join();
        return true;
    });
    // Shared between the thread and its list entry, so the flag stays valid whichever of the two
    // ends first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    closers_.push_back(Closer{std::thread([bindings = std::move(dropped), done]() mutable {
                                  ThreadSignalStack signalStack;
                                  for (Binding& binding : bindings) {
                                      try {
                                          // Waits for the binding's receive thread to return.
                                          binding.socket->close();
                                          binding.socket->registerCallback({});
                                      } catch (const std::exception& error) {
                                          // An exception leaving a thread function would terminate
                                          // the process. Catching it inside the loop also lets the
                                          // remaining bindings be closed.
                                          logPlain(LogLevel::warning,
                                                   std::string("Closing a dropped UDP binding failed: ") + error.what());
                                      }
                                      // Destroys an owned socket here, on the closer thread; for a
                                      // socket the factory kept, this pointer is already empty.
                                      binding.ownedSocket.reset();
                                  }
                                  // Set as the last step, so a later join of this thread from
                                  // closeDroppedBindings hardly waits, although it happens under
                                  // closersMutex_.
                                  done->store(true);
                              }),
                              done});
}

// Takes the list out under the lock and joins without it, so that a slow close does not block
// another thread in closeDroppedBindings.
void InterfaceAwareUdpSocket::waitForDroppedBindings() {
    std::vector<Closer> closers;
    {
        std::lock_guard lock(closersMutex_);
        closers = std::move(closers_);
        // A moved-from vector is valid but its content is unspecified; clearing it makes the list
        // certainly empty.
        closers_.clear();
    }
    for (Closer& closer : closers) {
        if (closer.thread.joinable()) closer.thread.join();
    }
}

// A number that changes with the set of links. 0 means there is no manager to ask, and
// refreshBindings then walks each time instead of trusting a version. The constant used for
// sockets without links is nonzero, so their binding can count as unchanged.
uint64_t InterfaceAwareUdpSocket::linksVersion(NXNetworkLinkManagerInterface* manager) const {
    // Their one wildcard binding never follows the links.
    if (!linkBoundSockets_) return ~uint64_t{0};
    return manager ? manager->linksVersion() : 0;
}

// An empty result is meaningful: refreshBindings turns it into one wildcard binding.
std::vector<NXNetworkLinkInterface*> InterfaceAwareUdpSocket::snapshotDesiredLinks(
    NXNetworkLinkManagerInterface* manager) const {
    std::vector<NXNetworkLinkInterface*> links;
    // Sockets that are no link's stay one wildcard binding.
    if (!linkBoundSockets_) return links;
    if (!manager) return links;
    for (NXNetworkLinkInterface* link : manager->snapshotEnabledNetworkLinks()) {
        if (!link) continue;
        const IPv4 address = link->getIpAddress();
        // A link without a usable address or subnet mask gets no binding. It comes in with a later
        // refresh, once the address is set and the manager's version has moved.
        if (address.value == 0 || address.value == 0xFFFFFFFFu || link->getSubnetMask().value == 0) continue;
        links.push_back(link);
    }
    return links;
}

// Tells whether a request for `link` concerns this binding. A null link means every binding, and a
// socket that is not bound to links serves requests for each link.
bool InterfaceAwareUdpSocket::serves(const Binding& binding, NXNetworkLinkInterface* link) const {
    return !link || !linkBoundSockets_ || binding.link == link;
}

uint64_t InterfaceAwareUdpSocket::bindingKey(NXNetworkLinkInterface* link) {
    return link ? link->getIpAddress().value : uint64_t{1} << 32;
}

// Does not throw when a socket cannot be bound: createBinding catches the std::exception, and
// later refreshes try again. The object counts as open from here on, even with no binding
// installed.
void InterfaceAwareUdpSocket::open(uint16_t port) {
    {
        std::lock_guard lock(mutex_);
        port_ = port;
        open_ = true;
        publishQuietLocked();
    }
    refreshBindings();
}

// Multicast subscriptions, the buffer request and the coalescing window are kept, and
// createBinding applies them again after the next open.
void InterfaceAwareUdpSocket::close() {
    std::vector<Binding> taken;
    bool reportConflictCleared = false;
    PortConflictCallback conflictCallback;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        // Moved out under the lock and closed after it is released: closing waits for the receive
        // threads, and a callback running on one of them may itself be waiting for mutex_ in a
        // send.
        taken = std::move(bindings_);
        bindings_.clear();
        {
            std::lock_guard addressLock(linkAddressMutex_);
            linkAddresses_.clear();
        }
        bindingKeys_.clear();
        bindingsLinksVersion_ = 0;
        retryPending_ = false;
        nextRetryAt_ = Clock{0};
        publishQuietLocked();
        if (portConflict_) {
            portConflict_ = false;
            reportConflictCleared = true;
        }
        conflictCallback = portConflictCallback_;
    }
    for (Binding& binding : taken) {
        if (!binding.socket) continue;
        binding.socket->close();
        // A socket the factory keeps must not call into this object any more.
        binding.socket->registerCallback({});
    }
    waitForDroppedBindings();
    if (reportConflictCleared && conflictCallback) conflictCallback(port_, false);
}

// Publishes, for readers without mutex_, the links version that needs no work and the time until
// which that holds. Callers hold mutex_, so there is one writer at a time. It must run after each
// change to the state it reads, or quietAt would answer from old values.
void InterfaceAwareUdpSocket::publishQuietLocked() {
    const bool quiet = open_ && !bindings_.empty() && bindingsLinksVersion_ != 0;
    Clock until = nextPortConflictPollAt_;
    if (retryPending_) until = std::min(until, nextRetryAt_);
    const uint64_t sequence = quietSequence_.load(std::memory_order_relaxed);
    // An odd sequence marks the pair as being written, the next even one as complete. Going from 6
    // to 7 to 8, a reader that sees 7, or 6 first and 8 afterwards, discards what it read.
    quietSequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    quietVersion_.store(quiet ? bindingsLinksVersion_ : 0, std::memory_order_relaxed);
    quietUntilUs_.store(until.count(), std::memory_order_relaxed);
    quietSequence_.store(sequence + 2, std::memory_order_release);
    // With no binding installed the due time is 0, which lies in the past, so a caller that waits
    // for it refreshes at once.
    refreshDueUs_.store(!open_ ? kClosed : bindings_.empty() ? 0 : until.count(), std::memory_order_release);
}

// Lock-free check for refreshBindings. A read that overlaps a write returns false, which merely
// costs the caller the locked path. The end time is exclusive: with 5000000 published, 4999999 is
// still quiet and 5000000 is not.
bool InterfaceAwareUdpSocket::quietAt(uint64_t version, Clock now) const {
    const uint64_t sequence = quietSequence_.load(std::memory_order_acquire);
    if (sequence & 1) return false;
    const uint64_t quietVersion = quietVersion_.load(std::memory_order_relaxed);
    const int64_t until = quietUntilUs_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (quietSequence_.load(std::memory_order_relaxed) != sequence) return false;
    return quietVersion != 0 && quietVersion == version && now.count() < until;
}

// Brings the bindings in line with the links, retries failed binds and polls for port conflicts,
// each when due. Callers must not hold mutex_. The restored and conflict callbacks are copied
// under the lock and run after it, so they may call back into this object.
void InterfaceAwareUdpSocket::refreshBindings() {
    // What the locked path below would find unchanged, with no poll or retry due: it would do nothing.
    if (quietAt(linksVersion(NXNetworkLinkManagerInterface::instance()), socketMonotonicNow())) return;
    std::vector<Binding> dropped;
    bool reportRestored = false;
    bool reportConflict = false;
    bool conflicted = false;
    BindingRestoredCallback restoredCallback;
    PortConflictCallback conflictCallback;
    {
        std::lock_guard lock(mutex_);
        if (!open_) return;
        NXNetworkLinkManagerInterface* manager = NXNetworkLinkManagerInterface::instance();
        // Read before the walk: a change during it moves the version again, and the next refresh walks.
        const uint64_t version = linksVersion(manager);
        const Clock now = socketMonotonicNow();
        // A due retry forces the rebuild below even though links and keys are the same; the links
        // that are bound keep their sockets and just the failed ones are attempted again.
        const bool retryDue = retryPending_ && nextRetryAt_ <= now;
        // The same version as when bindingKeys_ were taken: the walk would find them again.
        bool unchanged = version != 0 && version == bindingsLinksVersion_ && !bindings_.empty() && !retryDue;
        std::vector<NXNetworkLinkInterface*> desired;
        std::vector<uint64_t> keys;
        if (!unchanged) {
            desired = snapshotDesiredLinks(manager);
            keys.reserve(std::max<size_t>(1, desired.size()));
            for (NXNetworkLinkInterface* link : desired) keys.push_back(bindingKey(link));
            // Keeps keys and links parallel: the wildcard key at index 0 matches the null link
            // added below, and the loop relies on keys[i] belonging to links[i].
            if (keys.empty()) keys.push_back(bindingKey(nullptr));
            unchanged = keys == bindingKeys_ && !bindings_.empty() && !retryDue;
            // The links changed in a way that does not touch the bindings. Adopting the new
            // version lets the next refresh return without the lock.
            if (unchanged) bindingsLinksVersion_ = version;
        }

        if (unchanged) {
            if (now >= nextPortConflictPollAt_) {
                nextPortConflictPollAt_ = now + kPortConflictPollInterval;
                conflicted = std::any_of(bindings_.begin(), bindings_.end(),
                                         [](const Binding& b) { return b.socket && b.socket->refreshPortConflict(); });
                if (conflicted != portConflict_) {
                    portConflict_ = conflicted;
                    reportConflict = true;
                }
            }
        } else {
            std::vector<NXNetworkLinkInterface*> links = desired;
            if (links.empty()) links.push_back(nullptr);
            std::vector<Binding> fresh;
            bool failed = false;
            bool logged = false;
            const bool wasRetryPending = retryPending_;
            for (size_t i = 0; i < links.size(); ++i) {
                auto kept = std::find_if(bindings_.begin(), bindings_.end(),
                                         [&](const Binding& b) { return b.socket && b.key == keys[i]; });
                if (kept != bindings_.end()) {
                    fresh.push_back(std::move(*kept));
                    // Moving a Binding copies its raw socket pointer, so it has to be cleared by
                    // hand. Otherwise closeDroppedBindings would close a socket that is still in
                    // use, and a second link with the same address would find this entry again.
                    kept->socket = nullptr;
                    continue;
                }
                // Of several binds failing in one round the first is logged, and none in a round
                // that follows a pending retry: three failing links give one warning, not three
                // per attempt.
                const bool logThis = !wasRetryPending && !logged;
                if (!createBinding(links[i], fresh, logThis)) {
                    failed = true;
                    if (logThis) logged = true;
                }
            }
            // One successful or kept binding is enough to install the new set. If this is empty,
            // no entry was moved out of bindings_, so the old set is still whole.
            if (!fresh.empty()) {
                dropped = std::move(bindings_);
                bindings_ = std::move(fresh);
                rebuildLinkAddressesLocked();
                // Includes the keys of links that failed to bind. The set therefore counts as
                // unchanged until nextRetryAt_, instead of being rebuilt on each refresh.
                bindingKeys_ = std::move(keys);
                bindingsLinksVersion_ = version;
                retryPending_ = failed;
                nextRetryAt_ = failed ? now + kRetryInterval : Clock{0};
                // Reported once the last failed link is bound: with two links failing, a retry
                // that brings back one of them stays silent.
                if (wasRetryPending && !failed && bindingRestoredCallback_) reportRestored = true;
                conflicted = std::any_of(bindings_.begin(), bindings_.end(),
                                         [](const Binding& b) { return b.socket->hadPortConflictAtOpen(); });
                if (conflicted != portConflict_) {
                    portConflict_ = conflicted;
                    reportConflict = true;
                }
            } else {
                // Nothing could be bound: keep what is installed and try again on the next refresh.
                retryPending_ = failed;
                nextRetryAt_ = now + kRetryInterval;
            }
        }
        publishQuietLocked();
        // Copied only when there is something to report: most refreshes report nothing.
        if (reportRestored) restoredCallback = bindingRestoredCallback_;
        if (reportConflict) conflictCallback = portConflictCallback_;
    }
    // Runs without mutex_, after the new bindings are installed, so sends already go through the
    // new sockets while the old ones close.
    closeDroppedBindings(std::move(dropped));
    // Needs no test for an empty callback: reportRestored is set only when one is registered, and
    // the copy was taken under the same lock.
    if (reportRestored) restoredCallback(port_);
    if (reportConflict && conflictCallback) conflictCallback(port_, conflicted);
}

// Makes, configures and opens one socket and appends it to newBindings. Runs under mutex_. On
// failure newBindings stays as it was and the caller schedules the retry.
bool InterfaceAwareUdpSocket::createBinding(NXNetworkLinkInterface* link, std::vector<Binding>& newBindings,
                                            bool logFailure) {
    if (!factory_.canCreateSocket()) {
        logPlain(LogLevel::warning, "NXSocketManager could not create UDP socket for port " + std::to_string(port_) +
                                        " and link " + linkAddressText(link));
        return false;
    }
    Binding binding;
    try {
        NXUdpSocket& created = factory_.createSocket();
        binding.ownedSocket = factory_.takeSocket(&created);
        // takeSocket may return null, in which case the factory remains the owner and the binding
        // holds just the raw pointer.
        binding.socket = binding.ownedSocket ? binding.ownedSocket.get() : &created;
        binding.link = link;
        binding.key = bindingKey(link);
        // Callback, buffer size and coalescing are set before open, because a socket may start
        // receiving as soon as it is open.
        registerForwardingCallback(*binding.socket);
        if (receiveBufferRequest_ > 0) binding.socket->setReceiveBufferSize(receiveBufferRequest_);
        if (receiveCoalescing_.count() > 0) binding.socket->setReceiveCoalescing(receiveCoalescing_);
        binding.socket->open(port_, link);
        for (const auto& [group, subscribedLink] : multicastSubscriptions_) {
            // Joins on the binding's own link, not the subscribed one: a subscription with a null
            // link is joined once on each link's socket.
            if (serves(binding, subscribedLink)) binding.socket->subscribeMulticast(group, link);
        }
        newBindings.push_back(std::move(binding));
        return true;
    } catch (const std::exception& error) {
        if (binding.socket) {
            // Opening may have succeeded and a subscription failed, so the socket is closed
            // explicitly. The forwarder is removed because a socket kept by the factory outlives
            // this binding.
            binding.socket->close();
            binding.socket->registerCallback({});
        }
        logBindingFailure(link, error.what(), logFailure);
        return false;
    }
}

void InterfaceAwareUdpSocket::logBindingFailure(NXNetworkLinkInterface* link, const std::string& reason, bool logFailure) {
    if (logFailure) {
        logPlain(LogLevel::warning, "NXSocketManager deferred UDP bind for port " + std::to_string(port_) + " and link " +
                                        linkAddressText(link) + ": " + reason);
    }
    // Called for each failed bind, also when the log line is left out, and while mutex_ is held,
    // unlike the restored and conflict callbacks.
    if (bindingFailureCallback_) bindingFailureCallback_(port_, reason);
}

void InterfaceAwareUdpSocket::registerForwardingCallback(NXUdpSocket& socket) {
    socket.registerCallback([this](ConnectionInfo& info, std::span<const uint8_t> data) { forward(info, data); });
}

// Runs on the receive thread of a binding, so several calls may run at once, one per socket.
void InterfaceAwareUdpSocket::forward(ConnectionInfo& info, std::span<const uint8_t> data) {
    if (info.hasDestinationIp) {
        std::lock_guard lock(linkAddressMutex_);
        for (const auto& [address, link] : linkAddresses_) {
            if (address == info.destinationIp) {
                // The link that owns the destination address replaces the receiving socket's link.
                // Broadcast and multicast destinations match no link address and keep the link the
                // socket reported.
                info.link = link;
                break;
            }
        }
    }
    std::shared_ptr<const ReceiveCallback> callback;
    uint64_t generation;
    {
        std::lock_guard lock(callbackMutex_);
        callback = forwardedCallback_;
        if (!callback || !*callback) return;
        generation = callbackGeneration_;
        // Counted under the same lock that reads the callback, so registerCallback either sees
        // this delivery or has already replaced the callback it would use.
        ++currentDeliveries_;
    }
    // Ends the count of this delivery also when the callback throws (the binding's receive thread logs it).
    struct DeliveryEnd {
        InterfaceAwareUdpSocket& socket;
        uint64_t generation;
        ~DeliveryEnd() {
            deliveringSockets.pop_back();
            std::lock_guard lock(socket.callbackMutex_);
            // The same generation means the callback is still registered. Otherwise
            // registerCallback has moved this delivery to the earlier ones and may be waiting for
            // it.
            if (generation == socket.callbackGeneration_) {
                --socket.currentDeliveries_;
            } else {
                --socket.earlierDeliveries_;
                socket.deliveriesEnded_.notify_all();
            }
        }
    };
    deliveringSockets.push_back(this);
    const DeliveryEnd end{*this, generation};
    (*callback)(info, data);
}

// Called with mutex_ held; linkAddressMutex_ is taken second, as in close(). The list is built
// before that, so receive threads wait just for the move.
void InterfaceAwareUdpSocket::rebuildLinkAddressesLocked() {
    std::vector<std::pair<IPv4, NXNetworkLinkInterface*>> addresses;
    for (const Binding& binding : bindings_) {
        if (binding.link) addresses.emplace_back(binding.link->getIpAddress(), binding.link);
    }
    std::lock_guard lock(linkAddressMutex_);
    linkAddresses_ = std::move(addresses);
}

// Holds mutex_ during the sends, so no binding can be taken away and closed under them. Without a
// link the datagram leaves through each binding, and one success is enough for true. With a link
// the first binding serving it decides, and the result is false if there is none.
template <class Send>
bool InterfaceAwareUdpSocket::sendThroughBindings(NXNetworkLinkInterface* link, Send&& send) {
    refreshBindings();
    std::lock_guard lock(mutex_);
    if (bindings_.empty()) return false;
    if (!link) {
        bool any = false;
        // send stands left of ||, so it runs for each binding; the other way round, the first
        // success would skip the rest.
        for (const Binding& binding : bindings_) any = send(*binding.socket, binding.link) || any;
        return any;
    }
    for (const Binding& binding : bindings_) {
        if (serves(binding, link)) return send(*binding.socket, binding.link);
    }
    return false;
}

bool InterfaceAwareUdpSocket::sendPacket(IPv4 ip, uint16_t port, std::span<const uint8_t> data,
                                         NXNetworkLinkInterface* link) {
    return sendThroughBindings(link, [&](NXUdpSocket& socket, NXNetworkLinkInterface* bindingLink) {
        return socket.sendPacket(ip, port, data, bindingLink);
    });
}

bool InterfaceAwareUdpSocket::sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data,
                                                         uint8_t ttl, NXNetworkLinkInterface* link) {
    return sendThroughBindings(link, [&](NXUdpSocket& socket, NXNetworkLinkInterface* bindingLink) {
        return socket.sendPacketWithMulticastTtl(ip, port, data, ttl, bindingLink);
    });
}

// The subscription is stored first, so it also applies to sockets opened later, even if this
// object is closed now. A binding created by the refresh joins in createBinding and is asked again
// below, so sockets must accept a repeated subscription.
void InterfaceAwareUdpSocket::subscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    {
        std::lock_guard lock(mutex_);
        const std::pair<IPv4, NXNetworkLinkInterface*> entry{group, link};
        if (std::find(multicastSubscriptions_.begin(), multicastSubscriptions_.end(), entry) == multicastSubscriptions_.end())
            multicastSubscriptions_.push_back(entry);
    }
    refreshBindings();
    std::lock_guard lock(mutex_);
    for (const Binding& binding : bindings_) {
        if (serves(binding, link)) binding.socket->subscribeMulticast(group, binding.link);
    }
}

void InterfaceAwareUdpSocket::unsubscribeMulticast(IPv4 group, NXNetworkLinkInterface* link) {
    std::lock_guard lock(mutex_);
    std::erase(multicastSubscriptions_, std::pair<IPv4, NXNetworkLinkInterface*>{group, link});
    for (const Binding& binding : bindings_) {
        if (serves(binding, link)) binding.socket->unsubscribeMulticast(group, binding.link);
    }
}

// Remembers the request for later bindings and returns the smallest size granted, or 0 without
// bindings. Grants of 212992 and 425984 give 212992.
size_t InterfaceAwareUdpSocket::setReceiveBufferSize(size_t bytes) {
    std::lock_guard lock(mutex_);
    receiveBufferRequest_ = bytes;
    size_t smallest = 0;
    bool first = true;
    for (const Binding& binding : bindings_) {
        if (!binding.socket) continue;
        const size_t granted = binding.socket->setReceiveBufferSize(bytes);
        // The first grant is taken as it is; a minimum with the initial 0 would stay 0.
        smallest = first ? granted : std::min(smallest, granted);
        first = false;
    }
    return smallest;
}

void InterfaceAwareUdpSocket::setReceiveCoalescing(std::chrono::microseconds window) {
    std::lock_guard lock(mutex_);
    receiveCoalescing_ = window;
    for (const Binding& binding : bindings_)
        if (binding.socket) binding.socket->setReceiveCoalescing(window);
}

// Returns the latest known state, which later polls and rebinds update, not just the one found
// when opening.
bool InterfaceAwareUdpSocket::hadPortConflictAtOpen() const {
    std::lock_guard lock(mutex_);
    return portConflict_;
}

// The monotonic time at which refreshBindings next has work to do, unless the links change
// earlier; nothing while closed. Reads one atomic, so it does not wait for a refresh in progress.
std::optional<std::chrono::microseconds> InterfaceAwareUdpSocket::nextRefreshDue() const {
    const int64_t due = refreshDueUs_.load(std::memory_order_acquire);
    if (due == kClosed) return std::nullopt;
    return Clock{due};
}

// The sockets are asked only when the poll interval has passed; in between, the last result is
// returned.
bool InterfaceAwareUdpSocket::refreshPortConflict() {
    refreshBindings();
    std::lock_guard lock(mutex_);
    return portConflict_;
}

// A barrier across all bindings: on return, no other thread is still running an earlier callback.
// An empty callback stops deliveries, since forward drops the datagrams.
void InterfaceAwareUdpSocket::registerCallback(const ReceiveCallback& callback) {
    auto shared = std::make_shared<const ReceiveCallback>(callback);
    std::shared_ptr<const ReceiveCallback> previous;
    std::unique_lock lock(callbackMutex_);
    callback_ = callback;
    previous = std::exchange(forwardedCallback_, std::move(shared));
    // The bindings keep their forwarders: they read forwardedCallback_ for every datagram. Deliveries
    // already running belong to an earlier callback from now on; wait until they are over.
    ++callbackGeneration_;
    earlierDeliveries_ += std::exchange(currentDeliveries_, 0);
    // Deliveries on this very thread cannot end while it waits here, so they are left out. If two
    // receive threads are delivering and one calls this, earlierDeliveries_ is 2 and own is 1, and
    // the wait ends when the other thread is done.
    const int own = int(std::count(deliveringSockets.begin(), deliveringSockets.end(), this));
    deliveriesEnded_.wait(lock, [&] { return earlierDeliveries_ <= own; });
    lock.unlock();
    // Released after unlocking, so that destructors of captured objects do not run under
    // callbackMutex_.
    previous.reset();
}

void InterfaceAwareUdpSocket::setBindingFailureCallback(BindingFailureCallback callback) {
    std::lock_guard lock(mutex_);
    bindingFailureCallback_ = std::move(callback);
}

void InterfaceAwareUdpSocket::setBindingRestoredCallback(BindingRestoredCallback callback) {
    std::lock_guard lock(mutex_);
    bindingRestoredCallback_ = std::move(callback);
}

// A conflict that already exists is reported at once, after the lock is released, so a callback
// registered late does not miss it.
void InterfaceAwareUdpSocket::setPortConflictCallback(PortConflictCallback callback) {
    bool conflicted;
    {
        std::lock_guard lock(mutex_);
        portConflictCallback_ = callback;
        conflicted = portConflict_;
    }
    if (conflicted && callback) callback(port_, true);
}

// One entry per binding, in the same order as boundSockets(); the wildcard binding appears as
// null.
std::vector<NXNetworkLinkInterface*> InterfaceAwareUdpSocket::boundLinks() const {
    std::lock_guard lock(mutex_);
    std::vector<NXNetworkLinkInterface*> links;
    for (const Binding& binding : bindings_) links.push_back(binding.link);
    return links;
}

// The pointers are borrowed: a later refresh that drops a binding, or close(), may destroy the
// socket behind them.
std::vector<NXUdpSocket*> InterfaceAwareUdpSocket::boundSockets() const {
    std::lock_guard lock(mutex_);
    std::vector<NXUdpSocket*> sockets;
    for (const Binding& binding : bindings_) sockets.push_back(binding.socket);
    return sockets;
}

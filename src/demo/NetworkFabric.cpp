/*
 * Carries datagrams between endpoints inside the process, standing in for a UDP network. deliver
 * picks the target endpoints under the fabric's mutex, applies loss and delay to each one, and
 * leaves the copies in the targets' queues; nothing arrives until the owner of an endpoint calls
 * pump, which hands the due ones to its receiver. Target lookup runs on lists derived from
 * endpoints_ (by port, by address, by ArtDmx Port-Address), so a change to the endpoints must
 * update or invalidate these before the mutex is released. The derived lists hold plain pointers,
 * while endpoints_ alone owns.
 */
#include "demo/NetworkFabric.h"

#include <algorithm>
#include <cmath>

#include "artnet/ArtNetPackets.h"
#include "demo/DemoNetworkLink.h"
#include "foundation/NXLogging.h"
#include "net/NXNetworkLinkInterface.h"

namespace demo {

namespace {

constexpr IPv4 kLimitedBroadcast{0xFFFFFFFF};
// One warning per endpoint and interval while its queue overflows.
constexpr int64_t kDropWarningIntervalMicroseconds = 10'000'000;

// The Port-Address of an ArtDmx datagram (as the Art-Net dispatcher and the ArtDmx handler take one).
std::optional<uint16_t> artDmxPortAddressOf(uint16_t destinationPort, std::span<const uint8_t> payload) {
    // The validity check comes first because opCodeOf gets a bare pointer and no length. An empty
    // result means "not an ArtDmx", and the datagram then takes the ordinary address lookup.
    if (destinationPort != artnet::kPort || !ArtDmxView::isValid(payload)) return std::nullopt;
    if (artnet::opCodeOf(payload.data()) != artnet::OpDmx) return std::nullopt;
    return ArtDmxView(payload).portAddress();
}

int64_t microsecondsOf(SteadyTimeSource::TimePoint time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

}  // namespace

// Real time on purpose: the venue's latency is measured on the steady clock, not on the pausable venue
// clock that every other timer of the demo reads.
SteadyTimeSource::TimePoint SteadyTimeSource::now() const { return std::chrono::steady_clock::now(); }

// The first call builds the clock, and the language makes that initialisation safe when several
// threads arrive at once.
const SteadyTimeSource& SteadyTimeSource::real() {
    static const SteadyTimeSource* const source = new SteadyTimeSource;  // never destroyed
    return *source;
}

NetworkEndpoint::NetworkEndpoint(NXNetworkLinkInterface* link, uint16_t port, const SteadyTimeSource& clock)
    : link_(link), port_(port), clock_(clock), dropWarnings_(kDropWarningIntervalMicroseconds, 1) {}

// The link is asked on each call, so a changed address takes effect at once. The link must
// therefore still exist whenever this is called.
IPv4 NetworkEndpoint::ipAddress() const { return link_ ? link_->getIpAddress() : IPv4{}; }

void NetworkEndpoint::setReceiver(Receiver receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
}

void NetworkEndpoint::subscribeMulticast(IPv4 group) {
    std::lock_guard lock(mutex_);
    subscriptions_.insert(group);
}

void NetworkEndpoint::unsubscribeMulticast(IPv4 group) {
    std::lock_guard lock(mutex_);
    subscriptions_.erase(group);
}

bool NetworkEndpoint::isSubscribed(IPv4 group) const {
    std::lock_guard lock(mutex_);
    return subscriptions_.contains(group);
}

// A full queue refuses the newest datagram and keeps the older ones: with 4096 waiting, the next
// is dropped until pump makes room. `due` is stored as given and not compared with the entry ahead
// of it.
bool NetworkEndpoint::enqueue(Datagram datagram, SteadyTimeSource::TimePoint due) {
    uint64_t dropped = 0;
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() < kQueueLimit) {
            queue_.push_back(Entry{std::move(datagram), due});
            return true;
        }
        // Copied under the lock, so the warning below reports the count as of this drop even if
        // other threads drop more meanwhile.
        dropped = ++dropped_;
    }
    uint64_t suppressed = 0;
    if (dropWarnings_.allow(0, microsecondsOf(clock_.now()), &suppressed)) {
        NXLOG_WARNING()
            .event("demo.fabric.queue_full")
            .kv("address", toLogString(ipAddress()))
            .kv("port", port_)
            .kv("dropped", dropped)
            .message("Demo network endpoint queue is full; dropping datagrams");
    }
    return false;
}

size_t NetworkEndpoint::pump() {
    // Read once for the whole call: a datagram that falls due while the loop or the receiver runs
    // waits for the next pump, so a receiver that sends to its own endpoint cannot keep this call
    // going.
    const auto now = clock_.now();
    std::vector<Datagram> due;
    Receiver receiver;
    {
        std::lock_guard lock(mutex_);
        // A copy, so a receiver that calls setReceiver does not replace the function that is
        // running; the new one takes over at the next pump.
        receiver = receiver_;
        // The queue keeps sending order: a datagram due earlier behind one due later waits for it.
        while (!queue_.empty() && queue_.front().due <= now) {
            due.push_back(std::move(queue_.front().datagram));
            queue_.pop_front();
        }
    }
    // From here on nothing of this endpoint is touched: the receiver may close the socket that owns it.
    if (!receiver) return 0;
    for (Datagram& datagram : due) receiver(datagram);
    return due.size();
}

size_t NetworkEndpoint::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<SteadyTimeSource::TimePoint> NetworkEndpoint::nextDue() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.front().due;
}

uint64_t NetworkEndpoint::droppedCount() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

NetworkFabric::NetworkFabric(const SteadyTimeSource& clock) : clock_(clock) {}

NetworkFabric::~NetworkFabric() = default;

NetworkEndpoint* NetworkFabric::registerEndpoint(NXNetworkLinkInterface* link, uint16_t port) {
    const IPv4 address = link ? link->getIpAddress() : IPv4{};
    std::lock_guard lock(mutex_);
    for (const auto& endpoint : endpoints_) {
        // Compares the addresses as they are now. A link that changes its address later can still
        // come to share one with another endpoint, which is why the address index keeps a list per
        // address.
        if (endpoint->port() == port && endpoint->ipAddress() == address) return nullptr;
    }
    endpoints_.push_back(std::make_unique<NetworkEndpoint>(link, port, clock_));
    endpointsByPort_[port].push_back(endpoints_.back().get());
    if (link && !dynamic_cast<const DemoNetworkLink*>(link)) {
        endpoints_.back()->foreignLink_ = true;
        ++foreignLinkEndpoints_;
    }
    // The index lacks the new endpoint. Clearing the generation makes the next lookup that uses
    // the index rebuild it, even if no link has changed its address.
    indexedGeneration_.reset();
    if (port == artnet::kPort) rebuildArtDmxTargetsLocked();
    return endpoints_.back().get();
}

void NetworkFabric::unregisterEndpoint(NetworkEndpoint* endpoint) {
    // Declared outside the locked block so that the endpoint, its queue and its receiver are
    // destroyed after the mutex is released.
    std::unique_ptr<NetworkEndpoint> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(endpoints_.begin(), endpoints_.end(),
                               [endpoint](const auto& owned) { return owned.get() == endpoint; });
        if (it == endpoints_.end()) return;
        removed = std::move(*it);
        endpoints_.erase(it);
        if (const auto listed = endpointsByPort_.find(removed->port()); listed != endpointsByPort_.end()) {
            // std::erase keeps the order of the rest, so the port's list stays in registration
            // order. An emptied list is removed with its key.
            std::erase(listed->second, endpoint);
            if (listed->second.empty()) endpointsByPort_.erase(listed);
        }
        if (removed->foreignLink_) --foreignLinkEndpoints_;
        // The index may still hold the removed pointer; it must be rebuilt before it is next read.
        indexedGeneration_.reset();
        if (removed->port() == artnet::kPort) rebuildArtDmxTargetsLocked();
    }
}

void NetworkFabric::setArtDmxUniverses(const NXNetworkLinkInterface* link, std::span<const uint16_t> portAddresses) {
    std::vector<uint16_t> listened(portAddresses.begin(), portAddresses.end());
    // Sorted and without duplicates, {5, 3, 5} becomes {3, 5}. Equal sets then compare equal below
    // and skip the rebuild, and a repeated address cannot put an endpoint into one target list
    // twice, which would deliver two copies.
    std::sort(listened.begin(), listened.end());
    listened.erase(std::unique(listened.begin(), listened.end()), listened.end());
    std::lock_guard lock(mutex_);
    const auto it = artDmxListeners_.find(link);
    if (it != artDmxListeners_.end() && it->second == listened) return;
    artDmxListeners_[link] = std::move(listened);
    rebuildArtDmxTargetsLocked();
}

void NetworkFabric::clearArtDmxUniverses(const NXNetworkLinkInterface* link) {
    std::lock_guard lock(mutex_);
    if (artDmxListeners_.erase(link) > 0) rebuildArtDmxTargetsLocked();
}

// Example: A has no filter, B listens to {1} and C to {1, 2}, registered in that order. The result
// is 1: A, B, C; 2: A, C; and for other addresses: A.
void NetworkFabric::rebuildArtDmxTargetsLocked() {
    artDmxTargets_.clear();
    artDmxUnfiltered_.clear();
    // All keys must exist before the endpoints are walked. An unfiltered endpoint is added to the
    // lists present at that moment, so it would be missing from a list created by a listener after
    // it.
    for (const auto& [link, addresses] : artDmxListeners_)
        for (const uint16_t address : addresses) artDmxTargets_.try_emplace(address);
    for (const auto& owned : endpoints_) {
        NetworkEndpoint* endpoint = owned.get();
        if (endpoint->port() != artnet::kPort) continue;
        const auto listener = artDmxListeners_.find(endpoint->link());
        if (listener == artDmxListeners_.end()) {
            artDmxUnfiltered_.push_back(endpoint);
            for (auto& [address, targets] : artDmxTargets_) targets.push_back(endpoint);
            continue;
        }
        for (const uint16_t address : listener->second) artDmxTargets_[address].push_back(endpoint);
    }
}

void NetworkFabric::refreshAddressIndexLocked() {
    // Read before the addresses: if the counter moves while the lists are being built, the stored
    // value is already old and the next lookup builds them again.
    const uint64_t generation = DemoNetworkLink::addressGeneration();
    // An empty optional equals no number, so a reset always leads to a rebuild.
    if (indexedGeneration_ == generation) return;
    byAddress_.clear();
    byBroadcast_.clear();
    for (const auto& owned : endpoints_) {
        NetworkEndpoint* endpoint = owned.get();
        byAddress_[{endpoint->port(), endpoint->ipAddress().value}].push_back(endpoint);
        const NXNetworkLinkInterface* link = endpoint->link();
        if (link && link->getSubnetMask().value != 0)
            byBroadcast_[{endpoint->port(), link->getBroadcastAddress().value}].push_back(endpoint);
    }
    indexedGeneration_ = generation;
}

// Chooses the shortest list of candidates that can hold every target: the ArtDmx list, the address
// index or the port's list. The list only narrows the search; `addressed` still checks port and
// address for each candidate.
std::vector<NetworkEndpoint*> NetworkFabric::resolveTargetsLocked(const NetworkEndpoint* sender, IPv4 destinationIp,
                                                                  uint16_t destinationPort,
                                                                  std::optional<uint16_t> artDmxPortAddress) {
    std::vector<NetworkEndpoint*> targets;
    const bool multicast = isMulticastAddress(destinationIp);
    // Whether the datagram is addressed to the endpoint; a link that is offline is looked up only then.
    const auto addressed = [&](NetworkEndpoint* endpoint) {
        ++endpointsLookedAt_;
        if (endpoint->port() != destinationPort) return false;
        // Comes before the sender test, so a sender that subscribed to the group receives its own
        // multicast.
        if (multicast) return endpoint->isSubscribed(destinationIp);
        const IPv4 address = endpoint->ipAddress();
        // A sender never hears its own broadcasts, only what it sends to its own address.
        if (endpoint == sender) return destinationIp != kLimitedBroadcast && destinationIp == address;
        if (destinationIp == kLimitedBroadcast || destinationIp == address) return true;
        const NXNetworkLinkInterface* link = endpoint->link();
        // A zero mask counts as having no directed broadcast. The index applies the same
        // condition, and the two must stay alike or the result would depend on the path taken.
        return link && link->getSubnetMask().value != 0 && link->getBroadcastAddress() == destinationIp;
    };
    const auto consider = [&](NetworkEndpoint* endpoint) {
        if (addressed(endpoint) && !(endpoint->link() && isLinkOfflineLocked(endpoint->link())))
            targets.push_back(endpoint);
    };
    if (artDmxPortAddress) {
        const auto listened = artDmxTargets_.find(*artDmxPortAddress);
        for (NetworkEndpoint* endpoint : listened != artDmxTargets_.end() ? listened->second : artDmxUnfiltered_)
            consider(endpoint);
        return targets;
    }
    if (!multicast && destinationIp != kLimitedBroadcast && foreignLinkEndpoints_ == 0) {
        // A unicast (or a directed broadcast) reaches only endpoints of that address or broadcast: look
        // at those, unless one list has both (then the port's order is walked below).
        refreshAddressIndexLocked();
        const auto byAddress = byAddress_.find({destinationPort, destinationIp.value});
        const auto byBroadcast = byBroadcast_.find({destinationPort, destinationIp.value});
        // An endpoint whose own address equals its broadcast address would stand in both lists and
        // be served twice. Walking the port's list looks at it once and keeps registration order.
        const bool both = byAddress != byAddress_.end() && byBroadcast != byBroadcast_.end();
        if (!both) {
            if (byAddress != byAddress_.end())
                for (NetworkEndpoint* endpoint : byAddress->second) consider(endpoint);
            if (byBroadcast != byBroadcast_.end())
                for (NetworkEndpoint* endpoint : byBroadcast->second) consider(endpoint);
            return targets;
        }
    }
    if (const auto listed = endpointsByPort_.find(destinationPort); listed != endpointsByPort_.end())
        for (NetworkEndpoint* endpoint : listed->second) consider(endpoint);
    return targets;
}

bool NetworkFabric::isLinkOfflineLocked(const NXNetworkLinkInterface* link) const {
    return link && offlineLinks_.contains(link);
}

double NetworkFabric::drawUnitLocked() {
    const uint64_t a = random_();
    const uint64_t b = random_();
    // The second draw fills the upper 32 bits. The largest value, 2^64 - 1, rounds to 2^64 as a
    // double and would give exactly 1.0.
    const double u = double((b << 32) | a) / 18446744073709551616.0;  // / 2^64
    // Rounding to double may reach 1.0; the draw stays in [0, 1).
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

size_t NetworkFabric::deliver(const NetworkEndpoint* sender, IPv4 sourceIp, uint16_t sourcePort, IPv4 destinationIp,
                              uint16_t destinationPort, std::span<const uint8_t> payload) {
    size_t queued = 0;
    Tap tap;
    Datagram tapped;
    // One call per watched link that got a copy (a broadcast may reach several).
    std::vector<std::pair<const NXNetworkLinkInterface*, DeliveryWatch>> watches;
    {
        std::lock_guard lock(mutex_);
        // An offline sender reaches nobody, not even its own address; offline receivers are left
        // out when the targets are resolved.
        if (sender && sender->link() && isLinkOfflineLocked(sender->link())) return 0;
        const std::vector<NetworkEndpoint*> targets =
            resolveTargetsLocked(sender, destinationIp, destinationPort, artDmxPortAddressOf(destinationPort, payload));
        if (targets.empty()) return 0;
        const auto now = clock_.now();
        const DatagramBytes bytes(payload);
        // The plain pointers stay valid because the mutex is held until the last copy is queued,
        // and unregisterEndpoint needs the same mutex.
        for (NetworkEndpoint* target : targets) {
            // Loss is drawn separately for each target. With a ratio of 0.25 a draw of 0.1 drops
            // the copy and 0.25 keeps it; a ratio of 1 drops everything, since the draw stays
            // below 1.
            if (conditions_.lossRatio > 0 && conditions_.lossRatio > drawUnitLocked()) continue;
            int64_t delay = conditions_.latency;
            // With latency 2000 and jitter 500 the delay is 2000 to 2500 microseconds. If one copy
            // draws 2500 and the next, sent at the same moment, draws 2100, the second still waits
            // behind the first.
            if (conditions_.jitter > 0)
                delay += std::uniform_int_distribution<int64_t>(0, conditions_.jitter)(random_);
            Datagram datagram{sourceIp, destinationIp, sourcePort, destinationPort, bytes};
            // A copy refused by a full queue is not counted and triggers neither watch nor tap.
            if (!target->enqueue(std::move(datagram), now + std::chrono::microseconds(delay))) continue;
            ++queued;
            if (!deliveryWatches_.empty()) {
                const auto watched = deliveryWatches_.find(target->link());
                if (watched != deliveryWatches_.end() &&
                    std::none_of(watches.begin(), watches.end(),
                                 [&](const auto& entry) { return entry.first == watched->first; }))
                    watches.emplace_back(watched->first, watched->second);
            }
        }
        if (queued > 0 && tap_) {
            tap = tap_;
            tapped = Datagram{sourceIp, destinationIp, sourcePort, destinationPort, bytes};
        }
    }
    // The mutex is released here, so a watch or the tap may call back into the fabric. Being
    // copies, they can still run once after another thread has removed or replaced them.
    for (const auto& entry : watches) entry.second();
    if (tap) tap(tapped);
    return queued;
}

void NetworkFabric::setConditions(const NetworkConditions& conditions) {
    std::lock_guard lock(mutex_);
    conditions_ = conditions;
}

NetworkConditions NetworkFabric::conditions() const {
    std::lock_guard lock(mutex_);
    return conditions_;
}

// The pointer serves only as a key and stays in the set until this is called with false, even when
// the link's endpoints are unregistered. Datagrams queued earlier still arrive, as pump does not
// consult the set.
void NetworkFabric::setLinkOffline(const NXNetworkLinkInterface* link, bool offline) {
    std::lock_guard lock(mutex_);
    if (offline)
        offlineLinks_.insert(link);
    else
        offlineLinks_.erase(link);
}

bool NetworkFabric::isLinkOffline(const NXNetworkLinkInterface* link) const {
    std::lock_guard lock(mutex_);
    return isLinkOfflineLocked(link);
}

size_t NetworkFabric::endpointCount() const {
    std::lock_guard lock(mutex_);
    return endpoints_.size();
}

uint64_t NetworkFabric::endpointsLookedAt() const {
    std::lock_guard lock(mutex_);
    return endpointsLookedAt_;
}

void NetworkFabric::setTap(Tap tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
}

void NetworkFabric::setDeliveryWatch(const NXNetworkLinkInterface* link, DeliveryWatch watch) {
    std::lock_guard lock(mutex_);
    // An empty function must not be stored: deliver calls what it finds without testing it, and
    // calling an empty std::function throws.
    if (watch)
        deliveryWatches_[link] = std::move(watch);
    else
        deliveryWatches_.erase(link);
}

}  // namespace demo

#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/WarningThrottle.h"
#include "foundation/IPv4.h"

class NXNetworkLinkInterface;

namespace demo {

// The steady clock that times deliveries on the simulated network. Deliveries keep real time even while
// the venue clock is paused (a paused venue sends nothing, and what is in flight still arrives), so this
// clock is not the process time source and never registers as one. Tests inject a manual one.
class SteadyTimeSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~SteadyTimeSource() = default;
    virtual TimePoint now() const;

    // The real steady clock; lives for the whole process.
    static const SteadyTimeSource& real();
};

// A steady clock that moves only when told to. Safe from any thread.
class ManualSteadyTimeSource final : public SteadyTimeSource {
public:
    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(nanoseconds_.load())); }
    void advance(std::chrono::nanoseconds step) { nanoseconds_.fetch_add(step.count()); }

private:
    std::atomic<int64_t> nanoseconds_{1'000'000'000};
};

// The bytes of one sent datagram, read-only. Every copy of one send (each target's, the tap's) shares
// one buffer: a broadcast to a venue's hundreds of endpoints copies its bytes once, not once per target.
// A contiguous range of const bytes (a span converts from it); empty by default.
class DatagramBytes {
public:
    DatagramBytes() = default;
    explicit DatagramBytes(std::span<const uint8_t> bytes)
        : bytes_(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end())) {}
    DatagramBytes(std::initializer_list<uint8_t> bytes)
        : DatagramBytes(std::span<const uint8_t>(bytes.begin(), bytes.size())) {}

    const uint8_t* data() const { return bytes_ ? bytes_->data() : nullptr; }
    size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    std::vector<uint8_t> toVector() const { return {begin(), end()}; }
    bool operator==(const std::vector<uint8_t>& other) const {
        return size() == other.size() && std::equal(begin(), end(), other.begin());
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// One datagram in flight; its payload shared with the other copies of the same send.
struct Datagram {
    IPv4 sourceIp;
    IPv4 destinationIp;  // unicast, broadcast or multicast group
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    DatagramBytes payload;
};

// The simulated network's conditions; apply to later deliveries only.
struct NetworkConditions {
    int64_t latency = 0;   // microseconds added to every delivery
    int64_t jitter = 0;    // microseconds, upper bound (inclusive) of a random extra delay
    double lossRatio = 0;  // probability that one delivery is dropped
};

// One bound UDP port on one simulated link. Owned by the fabric from registerEndpoint to
// unregisterEndpoint; the socket that registered it keeps a plain pointer meanwhile.
//
// Threads: every member takes the endpoint's mutex (a leaf lock, taken under the fabric's mutex by
// deliver); pump calls the receiver after releasing it, so a receiver may send or change subscriptions.
class NetworkEndpoint {
public:
    using Receiver = std::function<void(Datagram&)>;

    // Datagrams waiting beyond this are dropped: a socket that is never pumped cannot grow without bound.
    static constexpr size_t kQueueLimit = 4096;

    NetworkEndpoint(NXNetworkLinkInterface* link, uint16_t port,
                    const SteadyTimeSource& clock = SteadyTimeSource::real());
    NetworkEndpoint(const NetworkEndpoint&) = delete;
    NetworkEndpoint& operator=(const NetworkEndpoint&) = delete;

    NXNetworkLinkInterface* link() const { return link_; }
    uint16_t port() const { return port_; }
    // The link's current address; 0 without a link.
    IPv4 ipAddress() const;

    void setReceiver(Receiver receiver);
    void subscribeMulticast(IPv4 group);
    void unsubscribeMulticast(IPv4 group);
    bool isSubscribed(IPv4 group) const;

    // Appends at the back; false (and the datagram is dropped and counted) when the queue is full.
    bool enqueue(Datagram datagram, SteadyTimeSource::TimePoint due);
    // Hands every datagram that is due, from the front, to the receiver; stops at the first one not due.
    // Returns how many the receiver got (0 without a receiver: the due ones are discarded).
    size_t pump();
    size_t pending() const;
    // When pump hands over its next datagram: the due time of the front one; empty when none is queued.
    std::optional<SteadyTimeSource::TimePoint> nextDue() const;
    // Datagrams dropped because the queue was full, since registration.
    uint64_t droppedCount() const;

private:
    friend class NetworkFabric;
    struct Entry {
        Datagram datagram;
        SteadyTimeSource::TimePoint due;
    };

    NXNetworkLinkInterface* const link_;
    const uint16_t port_;
    const SteadyTimeSource& clock_;
    // Guards the queue, the subscriptions, the receiver and the drop count. A leaf lock: taken under the
    // fabric's mutex (deliver) and alone; nothing but the logger is called under it, never the receiver.
    mutable std::mutex mutex_;
    std::deque<Entry> queue_;
    std::unordered_set<IPv4> subscriptions_;
    Receiver receiver_;
    uint64_t dropped_ = 0;
    WarningThrottle dropWarnings_;
    // Set by the fabric at registration (the link may be gone before the endpoint is unregistered).
    bool foreignLink_ = false;  // a link that is not a DemoNetworkLink
};

// The in-process network of the simulated venue: a datagram sent is queued for every endpoint it is
// addressed to (its bytes copied once per send and shared), after the venue's latency and jitter and subject to its loss.
//
// Threads: any thread may call any member. One plain mutex guards the endpoint list, the conditions, the
// offline links, the random generator and the tap; lock order is socket, then fabric, then endpoint. The
// tap is called outside the fabric's lock.
class NetworkFabric {
public:
    // Called with every datagram that deliver queued for at least one endpoint, once per datagram.
    using Tap = std::function<void(const Datagram&)>;
    // Called once per deliver that queued a datagram for an endpoint of the watched link.
    using DeliveryWatch = std::function<void()>;

    static constexpr uint32_t kRandomSeed = 0x4B4F5256;

    explicit NetworkFabric(const SteadyTimeSource& clock = SteadyTimeSource::real());
    ~NetworkFabric();
    NetworkFabric(const NetworkFabric&) = delete;
    NetworkFabric& operator=(const NetworkFabric&) = delete;

    // Null when an endpoint with the same port and address (the link's, 0 without a link) exists.
    NetworkEndpoint* registerEndpoint(NXNetworkLinkInterface* link, uint16_t port);
    // Destroys the endpoint with what it still has queued; unknown endpoints are ignored.
    void unregisterEndpoint(NetworkEndpoint* endpoint);

    // Queues one copy per target and answers how many were queued. `sender` may be null.
    size_t deliver(const NetworkEndpoint* sender, IPv4 sourceIp, uint16_t sourcePort, IPv4 destinationIp,
                   uint16_t destinationPort, std::span<const uint8_t> payload);

    void setConditions(const NetworkConditions& conditions);
    NetworkConditions conditions() const;

    void setLinkOffline(const NXNetworkLinkInterface* link, bool offline);
    bool isLinkOffline(const NXNetworkLinkInterface* link) const;

    // Art-Net DMX (an ArtDmx on port 6454) reaches the endpoints of a link given its Port-Addresses here
    // only when it carries one of them, as a node reads only its own universes; an empty list takes none.
    // A link never given any (the server's, a generator's), or cleared again, gets every ArtDmx. Every
    // other datagram is delivered as before.
    void setArtDmxUniverses(const NXNetworkLinkInterface* link, std::span<const uint16_t> portAddresses);
    void clearArtDmxUniverses(const NXNetworkLinkInterface* link);

    size_t endpointCount() const;
    // How many endpoints deliver has looked at to find a datagram's targets, since construction: a
    // unicast on a venue of demo links looks only at the endpoints of its address. Test seam.
    uint64_t endpointsLookedAt() const;

    // Test seam: off (empty) by default.
    void setTap(Tap tap);

    // Watches the endpoints of `link`: `watch` runs on the sending thread, after the datagram is queued
    // and outside the fabric's lock (under the sending socket's, if any), so the one who pumps that link
    // can be woken. An empty watch removes it.
    void setDeliveryWatch(const NXNetworkLinkInterface* link, DeliveryWatch watch);

    const SteadyTimeSource& clock() const { return clock_; }

private:
    // `artDmxPortAddress`: the datagram is an ArtDmx of that Port-Address.
    std::vector<NetworkEndpoint*> resolveTargetsLocked(const NetworkEndpoint* sender, IPv4 destinationIp,
                                                       uint16_t destinationPort,
                                                       std::optional<uint16_t> artDmxPortAddress);
    // After every change of the endpoints or of the ArtDmx listeners.
    void rebuildArtDmxTargetsLocked();
    // The unicast index, rebuilt when a demo link's address or mask moved since it was built.
    void refreshAddressIndexLocked();
    bool isLinkOfflineLocked(const NXNetworkLinkInterface* link) const;
    // The standard canonical draw of a double in [0, 1) with 64 bits of randomness.
    double drawUnitLocked();

    const SteadyTimeSource& clock_;
    // Guards the endpoints, conditions, offline links, Art-Net targets, delivery watches, random generator
    // and tap. Taken after a socket's mutex, before an endpoint's; the tap and the delivery watches are
    // copied under it and called after it is released; nothing else but the logger is called under it.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<NetworkEndpoint>> endpoints_;
    // The same endpoints by port, each port's in registration order: a datagram visits its port's only.
    std::unordered_map<uint16_t, std::vector<NetworkEndpoint*>> endpointsByPort_;
    NetworkConditions conditions_;
    std::unordered_set<const NXNetworkLinkInterface*> offlineLinks_;
    // The Port-Addresses each filtered link listens to.
    std::unordered_map<const NXNetworkLinkInterface*, std::vector<uint16_t>> artDmxListeners_;
    // The Art-Net endpoints an ArtDmx may reach, in registration order: per listened Port-Address, the
    // unfiltered endpoints and that address's listeners; for any other Port-Address, the unfiltered ones.
    std::unordered_map<uint16_t, std::vector<NetworkEndpoint*>> artDmxTargets_;
    std::vector<NetworkEndpoint*> artDmxUnfiltered_;
    // A unicast's targets by port and address: the endpoints of that address, and those whose link's
    // directed broadcast it is, each in registration order, as the links' addresses stood at
    // DemoNetworkLink::addressGeneration() == indexedGeneration_. Only while every endpoint's link is a
    // DemoNetworkLink (or none), whose changes move that generation: otherwise the port's list is walked.
    struct AddressKey {
        uint16_t port;
        uint32_t address;
        bool operator==(const AddressKey&) const = default;
    };
    struct AddressKeyHash {
        size_t operator()(const AddressKey& key) const { return (size_t(key.port) << 32) ^ key.address; }
    };
    std::unordered_map<AddressKey, std::vector<NetworkEndpoint*>, AddressKeyHash> byAddress_;
    std::unordered_map<AddressKey, std::vector<NetworkEndpoint*>, AddressKeyHash> byBroadcast_;
    std::optional<uint64_t> indexedGeneration_;  // empty: to be built
    size_t foreignLinkEndpoints_ = 0;             // endpoints whose link is not a DemoNetworkLink
    uint64_t endpointsLookedAt_ = 0;
    std::mt19937 random_{kRandomSeed};
    Tap tap_;
    std::unordered_map<const NXNetworkLinkInterface*, DeliveryWatch> deliveryWatches_;
};

// True for an address in 224.0.0.0/4.
constexpr bool isMulticastAddress(IPv4 address) { return (address.value >> 28) == 0xE; }

}  // namespace demo

#include "dmx/SacnPacketHandlers.h"

#include <mutex>

#include "devicemodel/TickMutex.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/SacnInputPort.h"
#include "dmx/SacnSubscriberManager.h"
#include "dmx/UniverseManager.h"
#include "net/NXNetworkLinkInterface.h"

namespace {

// Takes the tick mutex unless there is none or this thread already holds it. Its release wakes the tick
// thread (a change the tick must act on) unless the section was marked as handing nothing over.
class GraphLock {
public:
    explicit GraphLock(TickMutex* mutex) {
        if (mutex && !mutex->isHeldByCurrentThread()) {
            mutex->lock();
            mutex_ = mutex;
        }
    }
    ~GraphLock() {
        if (mutex_) mutex_->unlock();
    }
    GraphLock(const GraphLock&) = delete;
    GraphLock& operator=(const GraphLock&) = delete;

    // The datagram left the tick nothing to do before its planned time: the release leaves it asleep.
    // A thread that held the mutex already keeps its own section's choice.
    void markNothingHandedOver() noexcept {
        if (mutex_) mutex_->markReadOnly();
    }

private:
    TickMutex* mutex_ = nullptr;
};

}  // namespace

void DataPacketHandler::handle(const NX::ACN::FramingLayer* framing, const ConnectionInfo& connection) {
    if (!framing) return;
    const auto packet = NX::ACN::parseDataPacket(*framing);
    if (!packet) {
        countSacnError(statistics_, packet.error());
        return;
    }
    statistics_.dataPackets.fetch_add(1, std::memory_order_relaxed);

    // The registry lists what a viewer could watch: no universe outside 1…63999 (E1.31 reserves them; a
    // unicast packet reaches the port all the same) and no preview data, which no universe's levels show.
    if (packet->universe >= SacnSubscriberManager::kLowestUniverse &&
        packet->universe <= SacnSubscriberManager::kHighestUniverse && !packet->isPreview()) {
        const IPv4 local = connection.link ? connection.link->getIpAddress() : IPv4{};
        observed_.observeSacnUniverse(packet->universe, uint16_t(packet->propertyValueCount - 1), connection.sourceIp,
                                      local);
    }

    // The tick only times the graph out and carries out membership changes; the data itself goes to the
    // consumers here. So only a packet that brings a timeout forward or changes a membership wakes it.
    GraphLock lock(tickMutex_);
    UniverseManager* manager = UniverseManager::instance();
    SacnInputPort* port = manager ? portOf(*manager, packet->universe) : nullptr;
    if (!port || !port->inputUniverse(&*packet, connection)) lock.markNothingHandedOver();
}

SacnInputPort* DataPacketHandler::portOf(UniverseManager& manager, uint16_t universe) {
    PortRoute& route = portRoutes_[universe % kPortRoutes];
    if (route.version != manager.version() || route.universe != universe) {
        UniverseOwner* owner = manager.getUniverseOwner(UniverseAddress::sacn(universe));
        route = PortRoute{manager.version(), universe, dynamic_cast<SacnInputPort*>(owner)};
    }
    return route.port;
}

void SyncPacketHandler::handle(const NX::ACN::FramingLayer* framing, const ConnectionInfo&) {
    if (!framing) return;
    const auto packet = NX::ACN::parseSyncPacket(*framing);
    if (!packet) {
        countSacnError(statistics_, packet.error());
        return;
    }
    statistics_.syncPackets.fetch_add(1, std::memory_order_relaxed);
    if (packet->syncAddress == 0) return;

    GraphLock lock(tickMutex_);
    UniverseManager* manager = UniverseManager::instance();
    if (!manager) {
        lock.markNothingHandedOver();
        return;
    }
    // The ports sit together in the owner table: kind 5, sub-index 0, ordered by universe.
    const auto& owners = manager->getUniverseOwnersByAddress();
    auto it = owners.lower_bound(UniverseAddress::sacn(0));
    const auto end = owners.upper_bound(UniverseAddress::sacn(0xFFFF));
    std::vector<SacnInputPort*> ports;
    for (; it != end; ++it)
        if (auto* port = dynamic_cast<SacnInputPort*>(it->second)) ports.push_back(port);
    bool handsOver = false;
    for (SacnInputPort* port : ports) handsOver = port->syncSources(packet->syncAddress) || handsOver;
    if (!handsOver) lock.markNothingHandedOver();
}

void DiscoveryPacketHandler::handle(const NX::ACN::FramingLayer* framing, const ConnectionInfo& connection) {
    if (!framing) return;
    const auto packet = NX::ACN::parseDiscoveryPacket(*framing);
    if (!packet) {
        countSacnError(statistics_, packet.error());
        return;
    }
    statistics_.discoveryPackets.fetch_add(1, std::memory_order_relaxed);
    const IPv4 local = connection.link ? connection.link->getIpAddress() : IPv4{};
    for (const uint16_t universe : packet->universes)
        if (universe >= SacnSubscriberManager::kLowestUniverse && universe <= SacnSubscriberManager::kHighestUniverse)
            observed_.observeAnnouncedSacnUniverse(universe, connection.sourceIp, local);
}

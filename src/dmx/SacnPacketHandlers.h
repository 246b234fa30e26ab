#pragma once
#include <array>
#include <cstdint>

#include "dmx/SacnDispatcher.h"

class ObservedDmxUniverseMonitor;
class SacnInputPort;
class TickMutex;
class UniverseManager;

// E1.31 data packets: checked in full, reported to the observed-universe registry, then handed to the sACN
// input port of their universe (if one is registered) under the controller's tick mutex. The release of
// the mutex wakes the tick thread only when the port says the packet left the tick work sooner than it
// had planned (SacnInputPort::inputUniverse); the sync handler does the same for syncSources.
class DataPacketHandler : public SacnHandler {
public:
    DataPacketHandler(ObservedDmxUniverseMonitor& observed, SacnReceiveStatistics& statistics)
        : SacnHandler(NX::ACN::kVectorRootE131Data, NX::ACN::kVectorE131DataPacket),
          observed_(observed),
          statistics_(statistics) {}

    // Null: the caller serialises the graph itself (tests, tools without a controller).
    void setTickMutex(TickMutex* mutex) { tickMutex_ = mutex; }
    void handle(const NX::ACN::FramingLayer* packet, const ConnectionInfo& connection) override;

private:
    // The port of a universe as the graph had it at `version` (see UniverseManager::version), null when
    // it had none. Under the graph's lock.
    struct PortRoute {
        uint64_t version = 0;
        uint16_t universe = 0;
        SacnInputPort* port = nullptr;
    };
    static constexpr size_t kPortRoutes = 64;

    // The port registered for the universe, looked up once per graph version.
    SacnInputPort* portOf(UniverseManager& manager, uint16_t universe);

    ObservedDmxUniverseMonitor& observed_;
    SacnReceiveStatistics& statistics_;
    TickMutex* tickMutex_ = nullptr;
    std::array<PortRoute, kPortRoutes> portRoutes_{};  // by universe modulo kPortRoutes
};

// E1.31 synchronization packets: every registered sACN input port releases the held data of its sources
// that synchronise on the packet's address.
class SyncPacketHandler : public SacnHandler {
public:
    explicit SyncPacketHandler(SacnReceiveStatistics& statistics)
        : SacnHandler(NX::ACN::kVectorRootE131Extended, NX::ACN::kVectorE131ExtendedSynchronization),
          statistics_(statistics) {}

    void setTickMutex(TickMutex* mutex) { tickMutex_ = mutex; }
    void handle(const NX::ACN::FramingLayer* packet, const ConnectionInfo& connection) override;

private:
    SacnReceiveStatistics& statistics_;
    TickMutex* tickMutex_ = nullptr;
};

// E1.31 universe discovery packets (universe 64214): each universe a source lists is reported to the
// observed-universe registry as announced, so that universes the server has not joined are known too. A
// standard source sends its list every 10 s. No lock: the graph is not touched.
class DiscoveryPacketHandler : public SacnHandler {
public:
    DiscoveryPacketHandler(ObservedDmxUniverseMonitor& observed, SacnReceiveStatistics& statistics)
        : SacnHandler(NX::ACN::kVectorRootE131Extended, NX::ACN::kVectorE131ExtendedDiscovery),
          observed_(observed),
          statistics_(statistics) {}

    void handle(const NX::ACN::FramingLayer* packet, const ConnectionInfo& connection) override;

private:
    ObservedDmxUniverseMonitor& observed_;
    SacnReceiveStatistics& statistics_;
};

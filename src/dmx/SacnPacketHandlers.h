#pragma once
#include "dmx/SacnDispatcher.h"

class ObservedDmxUniverseMonitor;
class TickMutex;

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
    ObservedDmxUniverseMonitor& observed_;
    SacnReceiveStatistics& statistics_;
    TickMutex* tickMutex_ = nullptr;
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

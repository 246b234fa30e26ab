#pragma once
#include <span>

#include "artnet/ArtNetHandler.h"
#include "artnet/ArtNetPackets.h"

class ExternalControllerMonitor;
class ObservedDmxUniverseMonitor;

// ArtDmx (0x5000) into the universe graph: reports the universe to the observed-universe monitor,
// reports senders that have not acted as Art-Net controllers lately to the device information
// (source-only devices), and hands the data to the Art-Net input registered for the Port-Address. The
// data length is min(Length, bytes received, 512).
//
// Threads: on the receive path; the universe graph is reached under the manager's receive lock.
class ArtDmxHandler : public ArtNetHandler {
public:
    // An ArtDmx source that sent an ArtPoll within this window is a controller, not a source-only device.
    static constexpr int kKnownControllerWindowSeconds = 20;
    static constexpr const char* kSourceOnlyReason = "ArtDMX received, but the source did not answer our ArtPoll.";

    ArtDmxHandler() : ArtNetHandler(artnet::OpDmx, ArtDmxView::kHeaderSize) {}

    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo, const ArtNetConnectionInfo& info,
                ArtNetScheduler& scheduler) override;
    void getName(std::span<char> out) const override { writeName(out, "ArtDmx"); }

    // Null: the process-wide instances.
    ExternalControllerMonitor* controllerMonitor = nullptr;
    ObservedDmxUniverseMonitor* universeMonitor = nullptr;
};

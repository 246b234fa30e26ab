#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "artnet/ArtTodController.h"
#include "devicemodel/StaticContainers.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class ArtNetDeviceInfoManager;
class ArtNetScheduler;

// The TOD of a simulated node: the RDM devices behind its output ports, by bind index, answered to every
// TOD request and TOD control (whatever its command) with ArtTodData blocks of at most 85 UIDs for every
// page of the node, sent to the requester at once.
//
// Threads: on the node's receive path and its owner's thread, under the node's receive lock; no lock
// of its own. The scheduler is thread-safe.
class ArtTodOutputGatewayBase : public ArtTodController {
public:
    // The controllers that asked for the TOD are remembered, the oldest forgotten beyond this many.
    static constexpr size_t kMaxRequesters = 20;

    ArtTodOutputGatewayBase() = default;
    ArtTodOutputGatewayBase(const ArtTodOutputGatewayBase&) = delete;
    ArtTodOutputGatewayBase& operator=(const ArtTodOutputGatewayBase&) = delete;

    void receivedTodRequest(IPv4 source, uint8_t net, std::span<const uint8_t> addresses) override;
    void receivedTodControl(IPv4 source, ArtTodControlCommand command, uint8_t net, uint8_t address) override;
    void addStaticDevice(uint8_t bindIndex, RdmUid uid) override;
    void init() override { flushTod(); }

    // Not owned; both must outlive the gateway (the node manager that owns it binds them).
    void bind(ArtNetScheduler* scheduler, ArtNetDeviceInfoManager* deviceInfo) {
        scheduler_ = scheduler;
        deviceInfo_ = deviceInfo;
    }
    // Rebuilds the TOD from the static devices.
    void flushTod();
    // Queues the TOD of every page with ports for `destination`.
    void sendTodData(IPv4 destination);

    const StaticMultimap<uint8_t, RdmUid, 100>& tod() const { return tod_; }
    const std::deque<IPv4>& requesters() const { return requesters_; }
    uint32_t requestCounter() const { return requestCounter_; }

private:
    void rememberRequester(IPv4 source);

    ArtNetScheduler* scheduler_ = nullptr;
    ArtNetDeviceInfoManager* deviceInfo_ = nullptr;
    StaticMultimap<uint8_t, RdmUid, 100> tod_;
    StaticMultimap<uint8_t, RdmUid, 4> staticDevices_;
    std::deque<IPv4> requesters_;
    uint32_t requestCounter_ = 0;
};

// N is the design size of the TOD (nominal, as for every StaticMultimap).
template <size_t N>
class ArtTodControllerOutputGateway : public ArtTodOutputGatewayBase {
public:
    static constexpr size_t designCapacity = N;
};

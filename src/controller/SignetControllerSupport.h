#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string_view>

#include "devicemodel/SignetSetRequest.h"
#include "foundation/IPv4.h"

class NXDiscoveryCoordinator;
class NXSocketManager;
class NXSystemTimeInterface;
class RdmControllerManager;
class RdmDeviceInfoManager;
class UniverseInput;
class UnifiedDeviceManager;
struct NXSignetDiscoveryConfig;
struct RdmUid;

namespace nxcontroller::signet_support {

// The Sig-Net manager side as the controller holds it: one support object per controller, known only
// through this interface (EnabledControllerSupport). A controller without one runs no Sig-Net phase,
// polls nothing over Sig-Net and answers its Sig-Net operations with false.
//
// Threads: initialize and destruction on the controller's thread; configureDiscovery, tick, sendRdmCommand,
// sendSet and the universe subscriptions under the tick mutex; queueRdmCommand from any thread (the
// support locks for itself).
class ControllerSupport {
public:
    virtual ~ControllerSupport() = default;

    // Opens UDP 5683 through `sockets` and registers the Sig-Net protocol manager with `coordinator`
    // (SIGNET). `rdmDeviceFound` is told of every RDM UID found behind a node, `rdmResponseReceived` gets
    // every RDM response that came over Sig-Net with the address of the node that sent it. `localUid` is kept by reference: later changes of the
    // server's UID are seen.
    virtual void initialize(const NXSystemTimeInterface& time, NXSocketManager& sockets, UnifiedDeviceManager& devices,
                            NXDiscoveryCoordinator& coordinator, RdmDeviceInfoManager& rdmStore,
                            std::function<void(const RdmUid&)> rdmDeviceFound,
                            std::function<void(std::span<const uint8_t>, IPv4)> rdmResponseReceived,
                            const RdmUid& localUid) = 0;
    virtual void configureDiscovery(const NXSignetDiscoveryConfig& config) = 0;
    // The Sig-Net phase of a controller pass.
    virtual void tick() = 0;
    // When the phase next has work, in monotonic microseconds of the controller's time source (now or
    // earlier: the next pass); empty when nothing is planned. Work arriving on a socket thread wakes the
    // tick itself (ks::tickwake).
    virtual std::optional<std::chrono::microseconds> nextTickDue() const = 0;
    // A Sig-Net protocol manager exists and is active.
    virtual bool allowsBackgroundRdm() const = 0;
    // Hands an RDM request for the UID to the node that carries it; false when not accepted.
    virtual bool sendRdmCommand(const RdmUid& uid, std::span<const uint8_t> request, uint16_t messageId) = 0;
    // A node's endpoint routes RDM to the UID now (its last TOD listed it).
    virtual bool routesRdmTo(const RdmUid& uid) const = 0;
    virtual bool queueRdmCommand(const RdmUid& uid, std::span<const uint8_t> request, uint16_t messageId,
                                 std::chrono::milliseconds timeout) = 0;
    virtual bool sendSet(const NXSignetSetRequest& request, NXSignetSetCompletion completion) = 0;
    // Feeds the universe's (or preview universe's) levels into `input` until unsubscribed.
    virtual bool subscribeToUniverse(uint16_t universe, UniverseInput& input) = 0;
    virtual bool subscribeToPreviewUniverse(uint16_t universe, UniverseInput& input) = 0;
    virtual void unsubscribeFromUniverse(uint16_t universe) = 0;
    virtual void unsubscribeFromPreviewUniverse(uint16_t universe) = 0;
};

// A new, uninitialised support object.
std::unique_ptr<ControllerSupport> create();

// Hands one frame of a node's rdm_response to the RDM manager (under the tick mutex). Only a well-formed
// response is taken: a request placed there (a SET to our own UID, a made-up source) would reconfigure
// the server or create a record in the node's name; its warning passes the traffic throttle, keyed by
// `source`, the node's address. True when the frame was handed on.
bool deliverRdmResponse(std::span<const uint8_t> frame, IPv4 source, RdmControllerManager& rdm);

}  // namespace nxcontroller::signet_support

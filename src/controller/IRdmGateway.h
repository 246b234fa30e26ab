#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "artnet/ArtNetTodManager.h"
#include "controller/ControllerClock.h"
#include "devicemodel/DeviceErrors.h"
#include "foundation/IPv4.h"
#include "foundation/RdmUid.h"

class NXNetworkLinkInterface;
class RdmDevice;

// The route to an RDM device and the send of one RDM request over Art-Net RDM, LLRP or Sig-Net, as
// command execution's RDM packet sender needs them. The controller core implements it (NxRdmGateway).
//
// Errors are returned, never thrown. A send result holds the monotonic time (ControllerClock) at which the
// request leaves, when known: empty for Sig-Net, whose queue sends later.
//
// Threads: any thread that submits or completes commands. The pointers returned point into tick-mutex
// state: they are valid only while the caller holds the tick lock (INetworkManagers::lockTickExecution).
class IRdmGateway {
public:
    using SendResult = std::expected<std::optional<ControllerClock::time_point>, CommandError>;

    virtual ~IRdmGateway() = default;

    // The RDM store's record of the UID, or null. Valid only under the tick lock.
    virtual RdmDevice* getRemoteDevice(const RdmUid& uid) = 0;
    // A copy of the UID's Art-Net TOD entry when some node port advertises it.
    virtual std::optional<ArtNetTodEntry> findTodEntry(const RdmUid& uid) = 0;
    // The host link on which the node's first bind index was heard, or null. Valid only under the tick
    // lock.
    virtual NXNetworkLinkInterface* findFirstBindIndexLink(const IPv4& node) = 0;
    // Queues an ArtRdm (RDM message without start code) to the node, due now. DeviceError 6 when refused.
    virtual SendResult scheduleArtRdm(const IPv4& node, NXNetworkLinkInterface* link, uint8_t net, uint8_t address,
                                      std::span<const uint8_t> rdmWithoutStartCode, const std::string& requestId) = 0;
    // Sends the whole RDM packet (start code first) over LLRP to the target that carries the UID.
    // LlrpError 0 for a UID no LLRP target carries, DeviceError 6 when the send was refused.
    virtual SendResult sendLlrpRdmByUid(const RdmUid& uid, uint32_t transactionNumber, std::span<char> packet,
                                        const std::string& requestId) = 0;
    // Queues the whole RDM packet for the Sig-Net node that carries the UID. DeviceError 6 when refused.
    virtual SendResult sendSignetRdmByUid(const RdmUid& uid, std::span<char> packet, std::chrono::milliseconds timeout,
                                          const std::string& requestId) = 0;
};

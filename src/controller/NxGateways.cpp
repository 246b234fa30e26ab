/*
 * Connects callers that know only the gateway interfaces to the one controller behind them. RDM
 * commands take two steps: a builder method returns an owned packet, then a send method passes
 * bytes to Art-Net, LLRP or Sig-Net and reports a time, a plain success or an error. Exceptions
 * thrown by those sends are logged and turned into error values. The network manager adapter
 * mostly forwards, but sendRdmPacket picks a transport itself from the device's list. Where device
 * tables are read under the tick lock, the lock is released before the packet is sent.
 */
#include "controller/NxGateways.h"

#include <exception>

#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "controller/NXController.h"
#include "foundation/NXLogging.h"
#include "kaldor/IKaldorManager.h"
#include "llrp/ResolvedDevice.h"

using ks::logging::Status;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

// Room for the largest RDM packet: the length byte can count up to 255 bytes, and a two-byte
// checksum follows them.
constexpr size_t kRdmBufferSize = 257;
// Added to the scheduler's clock reading in sendRdmPacket, so a directly queued ArtRdm is stamped
// just ahead of that reading.
constexpr uint64_t kDirectArtRdmDelayUs = 5;

// In the ArtRdm and LLRP sends, both an exception and a returned zero time end as this error, so a
// caller can't tell them apart; the exception also leaves a log entry.
const CommandError kScheduleFailed = DeviceError{DeviceError::ScheduleFailed};

// A time point at the clock's epoch, which is also the default-constructed value, marks a packet
// that was not sent. Test a returned time with this before using it as a real send time.
bool sent(ControllerClock::time_point time) { return time.time_since_epoch().count() != 0; }

// RDM parameter data is big-endian, so the high byte goes first whatever the host's byte order:
// 0x01020304 becomes 1, 2, 3, 4.
std::array<uint8_t, 4> u32(uint32_t value) {
    return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// The builders write into a stack buffer of the calling method, so the bytes must be copied before
// that method returns. An empty span means that nothing was built and becomes nullopt, never a
// packet of length zero.
IRdmPacketBuilder::Packet copyOut(std::span<const uint8_t> built) {
    if (built.empty()) return std::nullopt;
    return std::vector<uint8_t>(built.begin(), built.end());
}

}  // namespace

// ---------------------------------------------------------------- NxRdmGateway

RdmDevice* NxRdmGateway::getRemoteDevice(const RdmUid& uid) { return controller_.getRdmDeviceInfoManager()->getRemoteDevice(uid); }

// Gives the caller its own copy of the entry, filled by the device manager through the out
// parameter.
std::optional<ArtNetTodEntry> NxRdmGateway::findTodEntry(const RdmUid& uid) {
    ArtNetTodEntry entry;
    if (!controller_.getArtNetControllerManager()->getRemoteDeviceManager().findTodEntry(uid, entry)) return std::nullopt;
    // An entry that no node advertises any more offers no route to the UID, so it counts as not
    // found.
    if (entry.advertisers.empty()) return std::nullopt;
    return entry;
}

// Null has two sources here: the node has no first-bind-index record, or the record holds no link.
NXNetworkLinkInterface* NxRdmGateway::findFirstBindIndexLink(const IPv4& node) {
    ArtNetRemoteDeviceInfo* remote =
        controller_.getArtNetControllerManager()->getRemoteDeviceManager().getFirstBindIndexRemoteDeviceData(node);
    return remote ? remote->info.link : nullptr;
}

// The span must begin after the RDM start code, because ArtRdm carries the message without it.
// sendRdmPacket drops the same byte before it queues a packet.
IRdmGateway::SendResult NxRdmGateway::scheduleArtRdm(const IPv4& node, NXNetworkLinkInterface* link, uint8_t net,
                                                     uint8_t address, std::span<const uint8_t> rdmWithoutStartCode,
                                                     const std::string& requestId) {
    try {
        const auto time = controller_.scheduleArtRdm(node, link, net, address, rdmWithoutStartCode, requestId);
        // This check must come before the time is wrapped: a zero time inside the optional would
        // look like a successful send to the caller.
        if (!sent(time)) return std::unexpected(kScheduleFailed);
        return std::optional(time);
    } catch (const std::exception& error) {
        NXLOG_ERROR()
            .event("protocol.rdm.send_art_rdm_command")
            .requestId(requestId)
            .status(Status::failed)
            .errorMessage(error.what())
            .message("Failed to schedule ArtRdm packet");
        return std::unexpected(kScheduleFailed);
    }
}

IRdmGateway::SendResult NxRdmGateway::sendLlrpRdmByUid(const RdmUid& uid, uint32_t transactionNumber,
                                                       std::span<char> packet, const std::string& requestId) {
    try {
        // Declared outside the locked block so that the copies outlive it. The lock ends with the
        // block, and the send below then runs without holding up the tick.
        IPv4 address;
        AcnCid cid;
        {
            // The target table is tick-mutex state; copy what the send needs.
            const TickLock lock = controller_.lockTickExecution();
            const NX::LLRP::LlrpTargetRecord* target = controller_.getLlrpManager()->deviceManager().getRemoteDevice(uid);
            // An unknown target gets its own error, so the caller can tell a missing LLRP device
            // from a send that failed. Returning from here also releases the lock.
            if (!target) return std::unexpected(CommandError(LlrpError{LlrpError::DeviceNotFound}));
            address = target->info.ipv4;
            cid = target->info.cid;
        }
        const auto time = controller_.sendLlrpRdm(address, cid, transactionNumber, packet, requestId);
        if (!sent(time)) return std::unexpected(kScheduleFailed);
        return std::optional(time);
    } catch (const std::exception& error) {
        NXLOG_ERROR()
            .event("protocol.llrp.send_rdm_command")
            .requestId(requestId)
            .status(Status::failed)
            .errorMessage(error.what())
            .message("Failed to send LLRP RDM command");
        return std::unexpected(kScheduleFailed);
    }
}

// Sig-Net sends are queued, so success means that the command was accepted for sending, not that
// it has left.
IRdmGateway::SendResult NxRdmGateway::sendSignetRdmByUid(const RdmUid& uid, std::span<char> packet,
                                                         std::chrono::milliseconds timeout, const std::string& requestId) {
    // Taken before the attempt, so a command that fails to queue still uses up its message id.
    const uint16_t messageId = controller_.takeSignetMessageId();
    bool queued = false;
    try {
        // The packet is viewed as unsigned bytes of the same length; the cast changes the type,
        // not the content.
        queued = controller_.sendSignetRdmCommand(
            uid, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()), messageId, timeout);
    } catch (const std::exception& error) {
        NXLOG_ERROR().requestId(requestId).errorMessage(error.what()).kv("rdmUid", uid).message("Failed to queue Sig-Net RDM command");
        return std::unexpected(kScheduleFailed);
    }
    if (!queued) {
        NXLOG_ERROR().requestId(requestId).kv("rdmUid", uid).message("Failed to queue Sig-Net RDM command");
        return std::unexpected(kScheduleFailed);
    }
    // Success with an empty optional: the command is queued but no send time is known. Callers
    // must check the result for an error first and then the optional for a time, since an empty
    // one is no failure here.
    return std::optional<ControllerClock::time_point>();
}

// Common path of the builders whose parameter data is put together in this class. The data must
// already be in wire order, as it is handed on unchanged, and a request that could not be built
// comes back as nullopt through copyOut.
IRdmPacketBuilder::Packet NxRdmGateway::handlerBuilt(const RdmUid& uid, RDMCommandClass commandClass, RDMParameterID pid,
                                                     std::span<const uint8_t> data) {
    std::array<uint8_t, kRdmBufferSize> buffer{};
    return copyOut(controller_.buildHandlerRequest(uid, buffer, commandClass, pid, data));
}

IRdmPacketBuilder::Packet NxRdmGateway::buildSetIdentifyRequest(const RdmUid& uid, bool on) {
    const uint8_t data[] = {uint8_t(on ? 1 : 0)};
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::IDENTIFY_DEVICE, data);
}

// The label travels as the full 32-character array, so its real length is not worked out here. The
// RDM manager has its own builder for this request, hence no handlerBuilt.
IRdmPacketBuilder::Packet NxRdmGateway::buildSetDeviceLabelRequest(const RdmUid& uid, const std::array<char, 32>& label) {
    std::array<uint8_t, kRdmBufferSize> buffer{};
    return copyOut(controller_.getRdmManager()->buildSetDeviceLabelRequest(uid, buffer, label));
}

IRdmPacketBuilder::Packet NxRdmGateway::buildSetDmxStartAddressRequest(const RdmUid& uid, uint16_t address) {
    // High byte first: start address 300 is 0x012C and is sent as 0x01, 0x2C.
    const uint8_t data[] = {uint8_t(address >> 8), uint8_t(address)};
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::DMX_START_ADDRESS, data);
}

IRdmPacketBuilder::Packet NxRdmGateway::buildSetDmxPersonalityRequest(const RdmUid& uid, uint8_t personality) {
    const uint8_t data[] = {personality};
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::DMX_PERSONALITY, data);
}

IRdmPacketBuilder::Packet NxRdmGateway::buildGetIdentifyRequest(const RdmUid& uid) {
    std::array<uint8_t, kRdmBufferSize> buffer{};
    return copyOut(controller_.getRdmManager()->buildGetIdentifyRequest(uid, buffer));
}

IRdmPacketBuilder::Packet NxRdmGateway::buildGetDeviceLabelRequest(const RdmUid& uid) {
    std::array<uint8_t, kRdmBufferSize> buffer{};
    return copyOut(controller_.getRdmManager()->buildGetDeviceLabelRequest(uid, buffer));
}

IRdmPacketBuilder::Packet NxRdmGateway::buildGetDmxStartAddressRequest(const RdmUid& uid) {
    std::array<uint8_t, kRdmBufferSize> buffer{};
    return copyOut(controller_.getRdmManager()->buildGetDmxStartAddressRequest(uid, buffer));
}

IRdmPacketBuilder::Packet NxRdmGateway::buildGetDmxPersonalityRequest(const RdmUid& uid) {
    // A GET without parameter data passes an empty span; the personality number belongs to the SET
    // request alone.
    return handlerBuilt(uid, RDMCommandClass::GET_COMMAND, RDMParameterID::DMX_PERSONALITY, {});
}

// The answer to this request may carry another parameter's message, so a reply can't be matched by
// looking for the QUEUED_MESSAGE id alone.
IRdmPacketBuilder::Packet NxRdmGateway::buildGetQueuedMessageRequest(const RdmUid& uid, rdm::StatusType statusType) {
    std::array<uint8_t, kRdmBufferSize> buffer{};
    return copyOut(controller_.getRdmManager()->buildGetQueuedMessageRequest(uid, buffer, statusType));
}

IRdmPacketBuilder::Packet NxRdmGateway::buildGetIpv4CurrentAddressRequest(const RdmUid& uid, uint32_t interfaceId) {
    // The interface id is the whole parameter data of this GET, always four bytes even for small
    // ids: interface 1 is sent as 0, 0, 0, 1.
    const auto data = u32(interfaceId);
    return handlerBuilt(uid, RDMCommandClass::GET_COMMAND, RDMParameterID::IPV4_CURRENT_ADDRESS, data);
}

IRdmPacketBuilder::Packet NxRdmGateway::buildGetIpv4DhcpModeRequest(const RdmUid& uid, uint32_t interfaceId) {
    const auto data = u32(interfaceId);
    return handlerBuilt(uid, RDMCommandClass::GET_COMMAND, RDMParameterID::IPV4_DHCP_MODE, data);
}

IRdmPacketBuilder::Packet NxRdmGateway::buildResetDeviceRequest(const RdmUid& uid, uint8_t resetType) {
    // The reset type is passed through as given, so the choice between a warm and a cold reset
    // lies with the caller.
    const uint8_t data[] = {resetType};
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::RESET_DEVICE, data);
}

IRdmPacketBuilder::Packet NxRdmGateway::buildSetIpv4StaticAddressRequest(const RdmUid& uid, uint32_t address,
                                                                         uint8_t prefixLength, uint32_t interfaceId) {
    // Interface id, address, netmask (prefix length).
    const auto id = u32(interfaceId);
    const auto ip = u32(address);
    // Nine bytes in fixed order. Interface 1, address 0x01020304 and a 24-bit prefix give 0, 0, 0,
    // 1, 1, 2, 3, 4, 24. The last byte is a bit count, so a dotted mask must be converted before
    // the call.
    const uint8_t data[] = {id[0], id[1], id[2], id[3], ip[0], ip[1], ip[2], ip[3], prefixLength};
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::IPV4_STATIC_ADDRESS, data);
}

IRdmPacketBuilder::Packet NxRdmGateway::buildSetIpv4DhcpModeRequest(const RdmUid& uid, uint8_t mode, uint32_t interfaceId) {
    const auto id = u32(interfaceId);
    // The interface id comes first here too, then the mode byte; swapping them would make the
    // device read a different interface.
    const uint8_t data[] = {id[0], id[1], id[2], id[3], mode};
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::IPV4_DHCP_MODE, data);
}

// A static address or DHCP mode that was set before stays pending in the device until this request
// arrives. Send it after those SETs and with the same interface id.
IRdmPacketBuilder::Packet NxRdmGateway::buildSetInterfaceApplyConfigurationRequest(const RdmUid& uid, uint32_t interfaceId) {
    const auto data = u32(interfaceId);
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::INTERFACE_APPLY_CONFIGURATION, data);
}

IRdmPacketBuilder::Packet NxRdmGateway::buildSetIpv4DefaultRouteRequest(const RdmUid& uid, uint32_t interfaceId,
                                                                        uint32_t route) {
    const auto id = u32(interfaceId);
    const auto to = u32(route);
    // Both fields are always present, eight bytes in all: interface id first, then the route
    // address, each big-endian.
    const uint8_t data[] = {id[0], id[1], id[2], id[3], to[0], to[1], to[2], to[3]};
    return handlerBuilt(uid, RDMCommandClass::SET_COMMAND, RDMParameterID::IPV4_DEFAULT_ROUTE, data);
}

// Takes no interface id, unlike the address and DHCP mode GETs, because the default route is asked
// of the device as a whole.
IRdmPacketBuilder::Packet NxRdmGateway::buildGetIpv4DefaultRouteRequest(const RdmUid& uid) {
    return handlerBuilt(uid, RDMCommandClass::GET_COMMAND, RDMParameterID::IPV4_DEFAULT_ROUTE, {});
}

// ---------------------------------------------------------------- NxArtNetGateway

NXNetworkLinkInterface* NxArtNetGateway::findTargetLink(const IPv4& node) {
    // Covers the table lookup alone. The lock is released on return, so the packet sends that call
    // this method run without it.
    const TickLock lock = controller_.lockTickExecution();
    ArtNetRemoteDeviceInfo* remote =
        controller_.getArtNetControllerManager()->getRemoteDeviceManager().getFirstBindIndexRemoteDeviceData(node);
    return remote ? remote->info.link : nullptr;
}

IArtNetGateway::SendResult NxArtNetGateway::sendArtAddressPacket(const IPv4& node, ArtAddressMembers& packet,
                                                                 const std::string& requestId) {
    try {
        // The link is looked up inside the try block, so an exception from the lookup is reported
        // like one from the send. A node without a record gives a null link, and the send is
        // attempted all the same.
        if (!controller_.sendArtAddressPacket(node, packet, findTargetLink(node), requestId))
            return std::unexpected(kScheduleFailed);
        // Success carries no time, unlike the ArtRdm and LLRP sends; it says only that the
        // controller accepted the packet.
        return {};
    } catch (const std::exception& error) {
        NXLOG_ERROR()
            .event("protocol.artnet.send_art_address")
            .requestId(requestId)
            .status(Status::failed)
            .errorMessage(error.what())
            .message("Failed to schedule ArtAddress packet");
        return std::unexpected(kScheduleFailed);
    }
}

IArtNetGateway::SendResult NxArtNetGateway::sendArtIpProgPacket(const IPv4& node, ArtIpProgMembers& packet,
                                                                const std::string& requestId) {
    try {
        // Same path as sendArtAddressPacket: a null link does not stop the attempt, and both false
        // and an exception end as kScheduleFailed.
        if (!controller_.sendArtIpProgPacket(node, packet, findTargetLink(node), requestId))
            return std::unexpected(kScheduleFailed);
        return {};
    } catch (const std::exception& error) {
        NXLOG_ERROR()
            .event("protocol.artnet.send_art_ip_prog")
            .requestId(requestId)
            .status(Status::failed)
            .errorMessage(error.what())
            .message("Failed to schedule ArtIpProg packet");
        return std::unexpected(kScheduleFailed);
    }
}

// ---------------------------------------------------------------- NxNetworkManagers

TickMutex& NxNetworkManagers::tickMutex() { return controller_.tickMutex(); }
// This accessor and those after it hand out the live objects that the controller works with, not
// copies, so changes made through them reach the running controller.
UnifiedDeviceManager* NxNetworkManagers::unifiedDeviceManager() { return controller_.getUnifiedDeviceManager(); }
// May be null, which is why NxKaldorGateway tests the pointer before each use; callers of this
// accessor need the same test.
kaldor::IKaldorManager* NxNetworkManagers::kaldorManager() { return controller_.getKaldorManager(); }
RdmControllerManager* NxNetworkManagers::rdmManager() { return controller_.getRdmManager(); }
ArtNetRemoteDeviceManager* NxNetworkManagers::artNetRemoteDeviceManager() {
    return &controller_.getArtNetControllerManager()->getRemoteDeviceManager();
}
RdmDeviceInfoManager* NxNetworkManagers::rdmDeviceInfoManager() { return controller_.getRdmDeviceInfoManager(); }
NX::LLRP::LlrpDeviceManager* NxNetworkManagers::llrpDeviceManager() { return &controller_.getLlrpManager()->deviceManager(); }
NX::LLRP::LlrpUnifiedDeviceBridge* NxNetworkManagers::llrpBridge() { return controller_.getLlrpUnifiedDeviceBridge(); }
void NxNetworkManagers::refreshKaldorDevices(const std::string& requestContext) { controller_.refreshKaldorDevices(requestContext); }
ProtocolMode NxNetworkManagers::protocolMode(Protocol protocol) { return controller_.protocolMode(protocol); }
void NxNetworkManagers::setProtocolMode(Protocol protocol, ProtocolMode mode) { controller_.setProtocolMode(protocol, mode); }
void NxNetworkManagers::configureSignetDiscovery(const NXSignetDiscoveryConfig& config) { controller_.configureSignetDiscovery(config); }
bool NxNetworkManagers::sendSignetSet(const NXSignetSetRequest& request, NXSignetSetCompletion completion) {
    // The completion is moved on, so whatever it captured passes to the controller and the local
    // parameter must not be used afterwards.
    return controller_.sendSignetSet(request, std::move(completion));
}
void NxNetworkManagers::startDiscoveryWindow(std::chrono::nanoseconds length, bool promotePassive) {
    controller_.startDiscoveryWindow(length, promotePassive);
}
void NxNetworkManagers::stopDiscoveryWindow() { controller_.stopDiscoveryWindow(); }
void NxNetworkManagers::setDiscoveryWindowFinishedCallback(std::function<void()> callback) {
    controller_.setDiscoveryWindowFinishedCallback(std::move(callback));
}
bool NxNetworkManagers::isDiscoveryWindowOpen() { return controller_.isDiscoveryWindowOpen(); }
bool NxNetworkManagers::isKaldorEnabled() { return controller_.isKaldorEnabled(); }
bool NxNetworkManagers::isPausedForReset() { return controller_.isPausedForResetActive(); }
void NxNetworkManagers::setKaldorEnabled(bool enabled) { controller_.setKaldorEnabled(enabled); }
void NxNetworkManagers::clearPollers() { controller_.clearPollers(); }
void NxNetworkManagers::pauseForReset() { controller_.pauseForReset(); }
void NxNetworkManagers::resumeAfterReset() { controller_.resumeAfterReset(); }
void NxNetworkManagers::resumePollersAfterReset() { controller_.resumePollersAfterReset(); }
// In NXRdmFieldPoller an empty interval does not end sensor reads altogether: SENSOR_VALUE is then
// read only for sensors that a refresh has asked for.
void NxNetworkManagers::setSensorValuePollingInterval(std::optional<std::chrono::seconds> interval) {
    controller_.setSensorValuePollingInterval(interval);
}
void NxNetworkManagers::setSensorPollingAllowedInPassiveTransport(bool allowed) {
    controller_.setSensorPollingAllowedInPassiveTransport(allowed);
}
// Asks for a refresh and returns no values. In the poller, such a request does nothing until
// DEVICE_INFO has reported at least one sensor; after that it makes the sensors due at once, and
// later ticks send the requests.
void NxNetworkManagers::requestSensorValueRefresh(const RdmUid& uid, bool overridePassive) {
    controller_.requestSensorValueRefresh(uid, overridePassive);
}
std::vector<SensorTimelineSample> NxNetworkManagers::getSensorTimeline(const RdmUid& uid, uint8_t sensor) {
    return controller_.getSensorTimeline(uid, sensor);
}
// The result has three states. Testing the optional itself tells only whether there is an answer;
// the answer is the bool inside, so an optional holding false still tests as true.
std::optional<bool> NxNetworkManagers::hasRdmFieldSettled(const RdmUid& uid, RDMParameterID pid, std::optional<uint32_t> index) {
    return controller_.hasRdmFieldSettled(uid, pid, index);
}
// Registered with the RDM manager directly, while the binding callbacks below go to the
// controller.
void NxNetworkManagers::addRdmResponseCallback(std::function<void(const RdmResponseDetails&)> callback) {
    rdmManager()->addRdmResponseCallback(std::move(callback));
}
void NxNetworkManagers::setBindingFailureCallback(std::function<void(uint16_t, const std::string&)> callback) {
    controller_.setBindingFailureCallback(std::move(callback));
}
void NxNetworkManagers::setBindingRestoredCallback(std::function<void(uint16_t)> callback) {
    controller_.setBindingRestoredCallback(std::move(callback));
}
void NxNetworkManagers::setPortConflictCallback(std::function<void(uint16_t, bool)> callback) {
    // Port conflicts are reported by the socket manager, so the callback is set there and not on
    // the controller.
    controller_.getSocketManager()->setPortConflictCallback(std::move(callback));
}

bool NxNetworkManagers::sendArtPoll(const IPv4& node, const std::string& requestId) {
    // Stays null for a node that is not in the table yet. The poll is still passed on, so a node
    // can be polled before it is known.
    NXNetworkLinkInterface* link = nullptr;
    {
        // Held for the lookup alone; the block ends before sendArtPollPacket is called.
        const TickLock lock = lockTickExecution();
        if (ArtNetRemoteDeviceInfo* remote =
                controller_.getArtNetControllerManager()->getRemoteDeviceManager().getFirstBindIndexRemoteDeviceData(node))
            link = remote->info.link;
    }
    return controller_.sendArtPollPacket(node, link, requestId);
}

// Sends a finished packet, start code included, over the first transport that accepts it. True
// means handed over for sending, not answered by the device.
bool NxNetworkManagers::sendRdmPacket(const ResolvedDevice& device, std::vector<char> packet) {
    // The destination UID ends at index 8, so nine bytes are the least that can be read below. The
    // check also keeps the later size minus one from wrapping around.
    if (packet.size() < 9) return false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    // Bytes 3 and 4 hold the manufacturer id and bytes 5 to 8 the device id, high byte first: 12
    // 34 00 00 00 2A in hex is manufacturer 0x1234, device 42.
    const RdmUid uid(uint16_t(bytes[3] << 8 | bytes[4]),
                     uint32_t(bytes[5]) << 24 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 8 | bytes[8]);
    // ArtRdm needs both protocols, so disabling either Art-Net or RDM rules this path out. It is
    // worked out once, before the loop, and holds for the whole call.
    const bool artNetRdmAllowed = controller_.getArtNetControllerManager()->mode() != ProtocolMode::Disabled &&
                                  controller_.getRdmManager()->mode() != ProtocolMode::Disabled;
    // The order of device.transports is the order of preference. A transport that has no record or
    // refuses the packet lets the loop go on to the next; Sig-Net has no branch here and is passed
    // over.
    for (RdmTransport transport : device.transports) {
        if (transport == RdmTransport::Llrp) {
            // Works on a copy of the record, so the address and CID stay the same through the
            // send.
            const std::optional<ResolvedDevice::LlrpRecord> record = device.copyLlrpDevice();
            if (!record) continue;
            // One process-wide counter for every LLRP message's transaction number.
            const uint32_t transaction = NX::LLRP::LlrpManager::takeProbeTransactionNumber();
            if (sent(controller_.sendLlrpRdm(record->info.ipv4, record->info.cid, transaction, packet, std::string())))
                return true;
        } else if (transport == RdmTransport::ArtNet) {
            // Like the LLRP branch, nothing goes out over a disabled protocol.
            if (!device.artNetTodReachable || !artNetRdmAllowed) continue;
            ArtNetRemoteDeviceManager& remote = controller_.getArtNetControllerManager()->getRemoteDeviceManager();
            ArtNetTodEntry entry;
            // Looked up by the UID read from the packet, not by the device argument, so the
            // packet's own destination decides the node, net and address used.
            if (!remote.findTodEntry(uid, entry)) continue;
            // The link stored with the table entry comes first; the link of the node's first bind
            // index is only the fallback, and the tick lock is taken just for that.
            NXNetworkLinkInterface* link = entry.routeLink;
            if (!link) {
                const TickLock lock = lockTickExecution();
                if (ArtNetRemoteDeviceInfo* node = remote.getFirstBindIndexRemoteDeviceData(entry.ip)) link = node->info.link;
            }
            ArtNetScheduler& scheduler = controller_.getArtNetControllerManager()->getScheduler();
            // Drops the start code at index 0 for ArtRdm, so a 26-byte packet becomes 25 bytes.
            // The LLRP branch above passes the packet whole.
            const std::span<const uint8_t> rdm(bytes + 1, packet.size() - 1);
            // Goes straight to the scheduler instead of through the controller's scheduleArtRdm. A
            // refusal here does not end the search, as later transports in the list are still
            // tried.
            if (scheduler.addDerivedPacketAt<ArtRdmMembers>(scheduler.now() + kDirectArtRdmDelayUs, entry.ip, link, entry.net,
                                                            entry.address, rdm))
                return true;
        }
    }
    // Reached when no listed transport took the packet, and also when the list is empty.
    return false;
}

// ---------------------------------------------------------------- NxKaldorGateway

void NxKaldorGateway::clearPollTime(const std::string& gateway, kaldor::KaldorEndpoint endpoint) {
    // Without a manager there are no poll times to clear, so this call and the similar ones below
    // quietly do nothing.
    if (auto* manager = controller_.getKaldorManager()) manager->clearPollTime(gateway, endpoint);
}
void NxKaldorGateway::clearAllPollTimes(const std::string& gateway) {
    if (auto* manager = controller_.getKaldorManager()) manager->clearAllPollTimes(gateway);
}
void NxKaldorGateway::suppressPolling(const std::string& gateway, std::chrono::milliseconds duration) {
    if (auto* manager = controller_.getKaldorManager()) manager->suppressPolling(gateway, duration);
}
std::uint64_t NxKaldorGateway::markCommandInFlight(const std::string& gateway, std::chrono::milliseconds limit) {
    auto* manager = controller_.getKaldorManager();
    // The caller keeps the returned mark and gives it to releaseCommandMark when the command is
    // done. Without a manager nothing is marked and the result is 0.
    return manager ? manager->markCommandInFlight(gateway, limit) : 0;
}
void NxKaldorGateway::releaseCommandMark(std::uint64_t mark) {
    if (auto* manager = controller_.getKaldorManager()) manager->releaseCommandMark(mark);
}
std::chrono::milliseconds NxKaldorGateway::requestTimeout() const {
    if (auto* manager = controller_.getKaldorManager()) return manager->requestTimeout();
    // The qualified name calls the base class's own version as the default when there is no
    // manager. Unqualified, the call would come back to this method and never end.
    return kaldor::IKaldorGateway::requestTimeout();
}

/*
 * Builds RDM GET requests and hands outgoing packets to the Art-Net scheduler or the LLRP manager.
 * A poll request first passes through buildRdmGetRequest, which fills the caller's buffer and
 * returns an empty span when it cannot build; the result then goes to sendArtRdm or sendLlrpRdm.
 * Those two drop the first byte of the built packet, while scheduleArtRdm takes RDM data that
 * already lacks it. RDM sends report a refusal as a default TimePoint, which sendPollRequest reads
 * as "nothing sent", and the other sends report it as false. Background ArtRdm is refused
 * silently, whereas explicit sends log their outcome under the caller's request id.
 */
#include "controller/NXController.h"

#include <algorithm>
#include <iterator>

#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "foundation/NXLogging.h"
#include "rdm/RdmHandlerTable.h"

// The controller's send operations (background ArtRdm, explicit ArtRdm, ArtAddress, ArtIpProg, a node's
// own ArtPoll, RDM over LLRP) and the building of RDM GETs.

using ks::logging::Status;
using rdm::RDMParameterID;

namespace {

// Microseconds, added to the scheduler's own clock by scheduleProgrammingPacket and
// sendArtPollPacket. scheduleArtRdm passes the scheduler's current time without it.
constexpr uint64_t kExplicitArtNetDelayUs = 5;  // ArtAddress/ArtIpProg and direct ArtRdm: due just after now

// Turns a poll index into the parameter data of a GET, most significant byte first. An empty
// result is ambiguous by itself, because several parameters are asked with no data, so known tells
// a valid empty request from a parameter that has no encoding here. The caller must test known
// before it uses the data.
std::vector<uint8_t> encodeIndex(RDMParameterID pid, std::optional<uint32_t> index, bool& known) {
    known = true;
    switch (pid) {
        case RDMParameterID::DEVICE_INFO:
        case RDMParameterID::PRODUCT_DETAIL_ID_LIST:
        case RDMParameterID::LANGUAGE_CAPABILITIES:
        case RDMParameterID::SLOT_INFO:
        case RDMParameterID::DEFAULT_SLOT_VALUE:
        case RDMParameterID::LIST_INTERFACES:
            return {};
        case RDMParameterID::DMX_PERSONALITY_DESCRIPTION:
            // Without an index the first personality is asked for, since RDM numbers personalities
            // from 1. Sensors and slots below start from 0.
            return {uint8_t(index.value_or(1))};
        case RDMParameterID::SLOT_DESCRIPTION: {
            // Slot offsets take two bytes: index 300 is 0x012C and is sent as 0x01, 0x2C.
            const uint16_t slot = uint16_t(index.value_or(0));
            return {uint8_t(slot >> 8), uint8_t(slot)};
        }
        case RDMParameterID::SENSOR_DEFINITION:
        case RDMParameterID::SENSOR_VALUE:
            return {uint8_t(index.value_or(0))};
        case RDMParameterID::INTERFACE_LABEL:
        case RDMParameterID::INTERFACE_HARDWARE_ADDRESS_TYPE1:
        case RDMParameterID::IPV4_DHCP_MODE:
        case RDMParameterID::IPV4_CURRENT_ADDRESS: {
            // Interface identifiers take four bytes, so index 2 is sent as 0, 0, 0, 2. A missing
            // index asks for interface 1.
            const uint32_t id = index.value_or(1);
            return {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        }
        default:
            known = false;
            return {};
    }
}

// The GETs without an index that the RDM manager builds with its own builder; every other parameter goes
// through its handler with the index encoded by encodeIndex.
struct ManagerGet {
    RDMParameterID pid;
    std::span<uint8_t> (RdmControllerManager::*build)(const RdmUid&, std::span<uint8_t>);
};
// Searched by parameter before encodeIndex is consulted, so an entry here takes precedence and any
// index in the request is ignored. The order of the rows does not matter as long as each parameter
// appears once. Each builder must have exactly the signature of ManagerGet::build, which takes no
// parameter data.
constexpr ManagerGet kManagerGets[] = {
    {RDMParameterID::DEVICE_MODEL_DESCRIPTION, &RdmControllerManager::buildGetDeviceModelDescriptionRequest},
    {RDMParameterID::MANUFACTURER_LABEL, &RdmControllerManager::buildGetManufacturerLabelRequest},
    {RDMParameterID::DEVICE_LABEL, &RdmControllerManager::buildGetDeviceLabelRequest},
    {RDMParameterID::FACTORY_DEFAULTS, &RdmControllerManager::buildGetFactoryDefaultsRequest},
    {RDMParameterID::SOFTWARE_VERSION_LABEL, &RdmControllerManager::buildGetSoftwareVersionLabelRequest},
    {RDMParameterID::BOOT_SOFTWARE_VERSION_ID, &RdmControllerManager::buildGetBootSoftwareVersionIdRequest},
    {RDMParameterID::BOOT_SOFTWARE_VERSION_LABEL, &RdmControllerManager::buildGetBootSoftwareVersionLabelRequest},
    {RDMParameterID::DMX_START_ADDRESS, &RdmControllerManager::buildGetDmxStartAddressRequest},
    {RDMParameterID::DEVICE_HOURS, &RdmControllerManager::buildGetDeviceHoursRequest},
    {RDMParameterID::LAMP_HOURS, &RdmControllerManager::buildGetLampHoursRequest},
    {RDMParameterID::LAMP_STRIKES, &RdmControllerManager::buildGetLampStrikesRequest},
    {RDMParameterID::LAMP_STATE, &RdmControllerManager::buildGetLampStateRequest},
    {RDMParameterID::LAMP_ON_MODE, &RdmControllerManager::buildGetLampOnModeRequest},
    {RDMParameterID::DEVICE_POWER_CYCLES, &RdmControllerManager::buildGetDevicePowerCyclesRequest},
    {RDMParameterID::DNS_HOSTNAME, &RdmControllerManager::buildGetDnsHostnameRequest},
    {RDMParameterID::IDENTIFY_DEVICE, &RdmControllerManager::buildGetIdentifyRequest},
};

// The one line of an explicit send: refused (warning, with why) or queued (info).
void logSendRefused(const char* event, const std::string& requestId, const std::string& why) {
    NXLOG_WARNING().event(event).requestId(requestId).status(Status::failed).message(why);
}

// The level is a parameter so that frequent sends can log below info; sendLlrpRdm passes verbose.
void logSent(const char* event, const std::string& requestId,
             NXLogging::LogLevel level = NXLogging::LogLevel::info) {
    NXLOG(level).event(event).requestId(requestId).status(Status::succeeded).message("");
}

// ArtAddress and ArtIpProg: queued just after now, refused only by a full queue.
template <class Packet>
bool scheduleProgrammingPacket(ArtNetScheduler& scheduler, const IPv4& node, Packet& packet, NXNetworkLinkInterface* link,
                               const std::string& requestId, const char* event, const char* queueFull) {
    // Success means the scheduler accepted the record, not that the packet has left. The outcome
    // is logged here, so the two callers only supply their event name and refusal text.
    if (!scheduler.addRecordAt(scheduler.now() + kExplicitArtNetDelayUs, packet, node, link)) {
        logSendRefused(event, requestId, queueFull);
        return false;
    }
    logSent(event, requestId);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- send operations

NXController::TimePoint NXController::sendArtRdm(int spacingIndex, IPv4 node, uint8_t net, uint8_t address,
                                                 std::span<const char> packet) {
    // Only Disabled refuses here. The stricter demand of recurring polls, that both managers are
    // Active, is checked by pollRdmInfo before it calls.
    if (modeIs(artNetControllerManager_, ProtocolMode::Disabled) || modeIs(rdmManager_, ProtocolMode::Disabled)) return {};
    if (packet.size() < 2) return {};
    ArtNetScheduler& scheduler = artNetControllerManager_.getScheduler();
    // Each node's queue keeps its last places for commands; a full queue of one node holds no other back.
    if (scheduler.queuedCountFor(node) >= kPollQueueLimit) return {};
    // ArtRdm carries the RDM message without its start code, so the first byte of the built packet
    // is skipped. The size check above guarantees that at least one byte remains.
    const std::span<const uint8_t> rdm(reinterpret_cast<const uint8_t*>(packet.data()) + 1, packet.size() - 1);
    NXNetworkLinkInterface* link = nullptr;
    // The link comes from the node's first bind index record. If there is no such record, link
    // stays null and the packet is still offered to the scheduler.
    if (ArtNetRemoteDeviceInfo* remote = artNetControllerManager_.getRemoteDeviceManager().getFirstBindIndexRemoteDeviceData(node))
        link = remote->info.link;
    // Spreads one pass's requests to the same node: index 0 is due now, index 1 one spacing later,
    // index 3 three spacings later. The product is computed in 32 bits before it is widened;
    // pollRdmInfo keeps the index below kArtRdmPassDepth.
    const uint64_t due = scheduler.now() + uint64_t(uint32_t(spacingIndex) * uint32_t(kArtRdmSpacingUs));
    const auto granted = scheduler.addDerivedPacketAt<ArtRdmMembers>(due, node, link, net, address, rdm);
    if (!granted) return {};
    // The poll manager records the time the scheduler granted, not the moment of this call.
    return toTimePoint(*granted);
}

// Explicit counterpart of sendArtRdm. It is not held to kPollQueueLimit, so a command can use the
// queue places that background polls leave free. The caller chooses the link and must pass the RDM
// data without its start code, because no byte is skipped here.
NXController::TimePoint NXController::scheduleArtRdm(const IPv4& node, NXNetworkLinkInterface* link, uint8_t net,
                                                     uint8_t address, std::span<const uint8_t> rdm,
                                                     const std::string& requestId) {
    if (modeIs(artNetControllerManager_, ProtocolMode::Disabled) || modeIs(rdmManager_, ProtocolMode::Disabled)) {
        logSendRefused("protocol.rdm.send_art_rdm_command", requestId, "scheduleArtRdm rejected: explicit requests not allowed");
        return {};
    }
    ArtNetScheduler& scheduler = artNetControllerManager_.getScheduler();
    const auto granted = scheduler.addDerivedPacketAt<ArtRdmMembers>(scheduler.now(), node, link, net, address, rdm);
    if (!granted) {
        // A refusal is reported as such (never as sent): the caller turns it into "Failed to schedule command".
        logSendRefused("protocol.rdm.send_art_rdm_command", requestId, "scheduleArtRdm refused: " + toString(granted.error()));
        return {};
    }
    logSent("protocol.rdm.send_art_rdm_command", requestId);
    return toTimePoint(*granted);
}

bool NXController::sendArtAddressPacket(const IPv4& node, ArtAddressMembers& packet, NXNetworkLinkInterface* link,
                                        const std::string& requestId) {
    return scheduleProgrammingPacket(artNetControllerManager_.getScheduler(), node, packet, link, requestId,
                                     "protocol.artnet.send_art_address", "ArtAddress scheduling failed: queue full");
}

bool NXController::sendArtIpProgPacket(const IPv4& node, ArtIpProgMembers& packet, NXNetworkLinkInterface* link,
                                       const std::string& requestId) {
    return scheduleProgrammingPacket(artNetControllerManager_.getScheduler(), node, packet, link, requestId,
                                     "protocol.artnet.send_art_ip_prog", "ArtIpProg scheduling failed: queue full");
}

bool NXController::sendArtPollPacket(const IPv4& node, NXNetworkLinkInterface* link, const std::string& requestId) {
    // Only the Art-Net mode matters, since an ArtPoll carries no RDM.
    if (modeIs(artNetControllerManager_, ProtocolMode::Disabled)) {
        logSendRefused("protocol.artnet.send_art_poll", requestId, "ArtPoll rejected: Art-Net is disabled");
        return false;
    }
    // The recurring poll's identity: a node tells our polls apart by it.
    const ArtNetDeviceInfo& local = artNetDeviceInfoManager_.getLocalDevice();
    // The manufacturer fills the low 16 bits and the OEM code the bits above: 0x1234 and 0x5678
    // give 0x56781234. The OEM code is cast before the shift so that the shift happens in the
    // identity's type.
    const ArtPollIdentity identity = ArtPollIdentity(local.estaManufacturer) | (ArtPollIdentity(local.oemCode) << 16);
    ArtNetScheduler& scheduler = artNetControllerManager_.getScheduler();
    if (!scheduler.addDerivedPacketAt<ArtPollMembers>(scheduler.now() + kExplicitArtNetDelayUs, node, link,
                                                      ArtPollFlags(0), DiagnosticPriority(artnet::kDiagPriorityVolatile),
                                                      identity)) {
        logSendRefused("protocol.artnet.send_art_poll", requestId, "ArtPoll scheduling failed: queue full");
        return false;
    }
    logSent("protocol.artnet.send_art_poll", requestId);
    return true;
}

// Serves background polls as well as explicit requests; pollLlrpRdmInfo passes an empty request
// id. The caller supplies the transaction number, which for polls comes from the LLRP manager's
// shared counter.
NXController::TimePoint NXController::sendLlrpRdm(IPv4 target, const AcnCid& cid, uint32_t transactionNumber,
                                                  std::span<const char> packet, const std::string& requestId) {
    if (modeIs(llrpManager_, ProtocolMode::Disabled) || modeIs(rdmManager_, ProtocolMode::Disabled)) {
        logSendRefused("protocol.llrp.send_rdm_command", requestId, "sendLlrpRdm rejected: explicit requests not allowed");
        return {};
    }
    if (packet.size() < 2) return {};
    llrpManager_.sendRdm(target, cid, transactionNumber,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packet.data()) + 1, packet.size() - 1));
    // Each read of each LLRP target passes here: verbose (a refused send stays a warning).
    logSent("protocol.llrp.send_rdm_command", requestId, NXLogging::LogLevel::verbose);
    // No send time comes back from the LLRP manager here, so the current controller time stands
    // for it. Being non-default, it makes sendPollRequest register the request as sent.
    return ControllerClock::now(*timeInterface);
}

std::span<uint8_t> NXController::buildHandlerRequest(const RdmUid& destination, std::span<uint8_t> buffer,
                                                     rdm::RDMCommandClass commandClass, RDMParameterID pid,
                                                     std::span<const uint8_t> data) {
    // A parameter without a registered handler yields an empty span, which buildRdmGetRequest
    // passes on as "not built".
    if (!findRdmHandler(uint16_t(pid))) return {};
    // The RDM manager checks the queries switch and the mode and takes the transaction number atomically.
    return rdmManager_.buildGenericRequest(destination, buffer, commandClass, pid, data);
}

// Tries three routes in order: the queued message builder, the manager's own builders, then the
// handler with encoded data. Only the last uses the index. A new parameter for that route needs
// both a case in encodeIndex and a registered handler, otherwise the result is empty and the poll
// sends nothing.
std::span<char> NXController::buildRdmGetRequest(const RdmUid& destination, std::span<char> buffer, RDMParameterID pid,
                                                 std::optional<uint32_t> index) {
    const std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
    std::span<uint8_t> built;
    if (pid == RDMParameterID::QUEUED_MESSAGE) {
        built = rdmManager_.buildGetQueuedMessageRequest(destination, out, rdm::StatusType(4));
    } else if (const auto own = std::find_if(std::begin(kManagerGets), std::end(kManagerGets),
                                             [pid](const ManagerGet& get) { return get.pid == pid; });
               own != std::end(kManagerGets)) {
        built = (rdmManager_.*own->build)(destination, out);
    } else {
        bool known = false;
        const std::vector<uint8_t> data = encodeIndex(pid, index, known);
        // Tests known rather than data.empty(): DEVICE_INFO has empty data and must still be
        // built.
        if (!known) return {};
        built = buildHandlerRequest(destination, out, rdm::RDMCommandClass::GET_COMMAND, pid, data);
    }
    if (built.empty()) return {};
    // Only the length of the built request is taken, so the builders must write from the start of
    // the buffer. The span points into the caller's storage and is valid only while that buffer
    // lives.
    return std::span<char>(buffer.data(), built.size());
}

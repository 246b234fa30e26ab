#include "llrp/layers/RdmCommandHandler.h"

#include "artnet/IStatisticsReporter.h"
#include "foundation/NXConfig.h"
#include "foundation/NXLogging.h"
#include "foundation/WarningThrottle.h"
#include "llrp/ILlrpDiscoveryObserver.h"
#include "llrp/ILlrpScheduler.h"
#include "llrp/LlrpCapabilities.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/LlrpLog.h"
#include "llrp/layers/RdmCommandLayer.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmResponse.h"

namespace NX::LLRP {

namespace {

constexpr RdmUid kAllDevices{0xFFFF, 0xFFFFFFFF};

// An RDM command is for a target when the LLRP destination CID is the target's own or the LLRP
// broadcast CID; one for another target's CID is not acted on, whatever RDM UID it names.
bool addressedToTarget(const LlrpLayer& layer, const AcnCid& targetCid) {
    const AcnCid destination = layer.destinationCid();
    return destination == targetCid || destination == llrpBroadcastCid();
}

// What the RDM checks of both sides found in a rebuilt message.
enum class RdmFraming { Ok, Empty, TooShort, LengthMismatch, BadChecksum };

struct RdmCheck {
    RdmFraming framing = RdmFraming::Ok;
    size_t messageLength = 0;  // L, the third byte
};

RdmCheck checkRdmFraming(const RdmMessageBuffer& message) {
    const size_t n = message.dataLength();
    if (n == 0) return {RdmFraming::Empty, 0};
    if (n <= rdm::kHeaderSize) return {RdmFraming::TooShort, 0};
    const size_t length = message.bytes[2];
    if (length < rdm::kHeaderSize || n + 1 < length + rdm::kChecksumSize) return {RdmFraming::LengthMismatch, length};
    if (rdm::checksum(message.bytes.data(), length) != rdm::readU16(message.bytes.data() + length))
        return {RdmFraming::BadChecksum, length};
    return {RdmFraming::Ok, length};
}

// Both sides refuse a message that fails the checks, with one warning "<who>: <what failed>" (through the
// traffic throttle, per sender and failure); true when the message may be used.
bool framingUsable(const RdmCheck& check, const RdmMessageBuffer& message, const std::string& who,
                   const ConnectionInfo& source) {
    if (check.framing == RdmFraming::Ok) return true;
    uint64_t held = 0;
    if (!NXLogging::isEnabled(NXLogging::LogLevel::warning) ||
        !TrafficLog::allow("llrp.rdm_framing", (uint64_t(source.sourceIp.value) << 8) | uint8_t(check.framing), &held))
        return false;
    NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
    line.level(NXLogging::LogLevel::warning).event("protocol.llrp.rdm_request");
    std::string text;
    switch (check.framing) {
    case RdmFraming::Empty:
        line.kv("len", 0);
        text = who + ": invalid RDM data length";
        break;
    case RdmFraming::TooShort:
        line.kv("bytes", message.size);
        text = who + ": RDM packet too short";
        break;
    case RdmFraming::LengthMismatch:
        line.kv("msgLen", check.messageLength)
            .kv("total", check.messageLength + rdm::kChecksumSize)
            .kv("received", message.size);
        text = who + ": RDM length mismatch";
        break;
    case RdmFraming::BadChecksum:
        text = who + ": invalid RDM CRC";
        break;
    case RdmFraming::Ok:
        break;
    }
    TrafficLog::addSuppressed(line, held).message(TrafficLog::withSuppressed(text, held));
    return false;
}

// Writes NACK UNKNOWN_PID for `request` into `response` (with its checksum) and marks it answered.
void answerUnknownPid(const RdmPacketMembers& request, RdmResponse& response) {
    RdmPacketMembers& reply = rdm::writeNackReply(request, response.buffer, rdm::ResponseNACKReasonCode::UNKNOWN_PID);
    reply.appendChecksum();
    response.answered = true;
}

RdmResponse responseOver(std::array<uint8_t, rdm::kMaxMessageSize>& buffer) {
    RdmResponse response;
    response.buffer = buffer.data();
    response.bufferSize = buffer.size();
    return response;
}

// Runs a request for the local device through the RDM responder when its PID is one LLRP serves,
// otherwise answers NACK UNKNOWN_PID.
void answerRequest(RdmControllerManager& manager, std::span<const uint8_t> message, RdmResponse& response) {
    const RdmPacketMembers& request = *RdmPacketMembers::over(message.data());
    if (LlrpCapabilities::isSupported(uint16_t(request.getPid())))
        manager.responder().handleRequest(message, response, RdmTransport::Llrp);
    else
        answerUnknownPid(request, response);
}

std::span<const uint8_t> replyBytes(const RdmResponse& response) {
    const RdmPacketMembers& reply = *RdmPacketMembers::over(response.buffer);
    return {response.buffer, reply.size()};
}

}  // namespace

// --- Manager side

RdmCommandHandler::RdmCommandHandler(LlrpDeviceManager& targets, RdmControllerManager* rdmManager)
    : LlrpHandler(VECTOR_LLRP_RDM_CMD), targets_(targets), rdmManager_(rdmManager) {}

void RdmCommandHandler::handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& scheduler) {
    if (reporter_) reporter_->recordUnicastReceived("LLRP", "RdmCmd");
    RdmControllerManager* manager = rdmManager_;
    if (!manager || manager->mode() == ProtocolMode::Disabled) return;
    if (!layer) {
        LLRP_LOG_WARNING("RdmCommandHandler: null packet data");
        return;
    }
    const bool responderEnabled = NXConfig::instance()->protocolLlrpResponderEnabled();

    RdmMessageBuffer message;
    if (auto read = readRdmCommand(*layer, message); !read) {
        refusePdu(*layer, source, read.error());
        return;
    }
    const RdmCheck check = checkRdmFraming(message);
    if (!framingUsable(check, message, "RdmCommandHandler", source)) return;
    const RdmPacketMembers& packet = *RdmPacketMembers::over(message.bytes.data());
    const bool isResponse = packet.isResponse();
    // One line per RDM message over LLRP (every read of every target): verbose, below the default level.
    NXLOG_VERBOSE()
        .event(isResponse ? "protocol.llrp.rdm_response" : "protocol.llrp.rdm_request")
        .kv("srcIp", source.sourceIp)
        .kv("uid", packet.getSource())
        .kv("pid", packet.getPid())
        .message("");

    RdmResponse response = responseOver(responseBuffer_);
    const std::span<const uint8_t> rdmMessage(message.bytes.data(), check.messageLength + rdm::kChecksumSize);
    const RdmUid destination = packet.getDestination();
    if (isResponse) {
        manager->receivedMessage(rdmMessage, response, RdmTransport::Llrp);
    } else {
        if (!responderEnabled) return;
        if (destination != targets_.getLocalDevice().uid && destination != kAllDevices) return;
        if (!addressedToTarget(*layer, targets_.getLocalDevice().cid)) return;
        answerRequest(*manager, rdmMessage, response);
    }
    if (response.error != rdm::kValid) {
        // A message the RDM side refused (it has already said why): a warning, per sender and error.
        uint64_t held = 0;
        if (NXLogging::isEnabled(NXLogging::LogLevel::warning) &&
            TrafficLog::allow("llrp.rdm_error", (uint64_t(source.sourceIp.value) << 8) | uint8_t(response.error),
                              &held)) {
            NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
            line.level(NXLogging::LogLevel::warning)
                .event("protocol.llrp.rdm_response")
                .kv("srcIp", source.sourceIp)
                .kv("error", response.error);
            TrafficLog::addSuppressed(line, held)
                .message(TrafficLog::withSuppressed("RdmCommandHandler: RDM processing error", held));
        }
        return;
    }
    if (isResponse && observer_) {
        const RdmUid sourceUid = packet.getSource();
        if (RdmDevice* record = manager->getDeviceInfoManager().getOrCreateRemoteDevice(sourceUid, true)) {
            observer_->onRdmResponse(sourceUid, source, *record, layer->senderCid());
            // The observer links the record to its unified device and copies RDM values into the LLRP
            // record, neither of which stamps itself: this stamp carries them to the next refresh.
            record->noteChanged();
        }
    }
    if (response.answered && !isResponse && destination != kAllDevices) {
        const LlrpDatagram datagram = wrapRdmResponse(*layer, targets_.getLocalDevice().cid, replyBytes(response));
        if (datagram.size) scheduler.sendResponse(datagram.bytes.data(), uint16_t(datagram.size));
    }
}

// --- Target side of a simulated device

RdmCommandResponderHandler::RdmCommandResponderHandler(LlrpDeviceManager& targets)
    : LlrpHandler(VECTOR_LLRP_RDM_CMD), targets_(targets) {}

void RdmCommandResponderHandler::handle(const LlrpLayer* layer, const ConnectionInfo& source,
                                        ILlrpScheduler& scheduler) {
    RdmControllerManager* manager = rdmManager_;
    if (!layer || !manager) return;
    RdmMessageBuffer message;
    if (auto read = readRdmCommand(*layer, message); !read) {
        refusePdu(*layer, source, read.error());
        return;
    }
    const RdmCheck check = checkRdmFraming(message);
    if (!framingUsable(check, message, "LLRP responder", source)) return;
    const RdmPacketMembers& packet = *RdmPacketMembers::over(message.bytes.data());
    if (packet.isResponse()) return;
    const LlrpLocalDeviceInfo& local = targets_.getLocalDevice();
    const RdmUid destination = packet.getDestination();
    const bool toAll = destination == kAllDevices;
    if (destination != local.uid && !toAll) return;
    if (!addressedToTarget(*layer, local.cid)) return;

    RdmResponse response = responseOver(responseBuffer_);
    const std::span<const uint8_t> rdmMessage(message.bytes.data(), check.messageLength + rdm::kChecksumSize);
    if (!(preprocessor_ && preprocessor_(rdmMessage, response))) answerRequest(*manager, rdmMessage, response);

    const uint16_t pid = uint16_t(packet.getPid());
    auto report = [&](NXLogging::LogLevel level) {
        return NXLogging::LogBuilder(__FILE__, __func__, __LINE__)
            .level(level)
            .event("protocol.llrp.rdm_response")
            .kv("srcIp", source.sourceIp)
            .kv("pid", pid);
    };
    using NXLogging::LogLevel;
    if (response.error != rdm::kValid) {
        uint64_t held = 0;
        if (NXLogging::isEnabled(LogLevel::warning) &&
            TrafficLog::allow("llrp.responder_error", (uint64_t(source.sourceIp.value) << 8) | uint8_t(response.error),
                              &held)) {
            auto line = report(LogLevel::warning).kv("error", response.error);
            TrafficLog::addSuppressed(line, held)
                .message(TrafficLog::withSuppressed("RDM over LLRP: answered=no (error)", held));
        }
        return;
    }
    if (!response.answered) {
        if (NXLogging::isEnabled(LogLevel::debug)) report(LogLevel::debug).message("RDM over LLRP: answered=no");
        return;
    }
    if (toAll) {
        if (NXLogging::isEnabled(LogLevel::debug)) report(LogLevel::debug).message("RDM over LLRP: answered=no (broadcast)");
        return;
    }
    const LlrpDatagram datagram = wrapRdmResponse(*layer, local.cid, replyBytes(response));
    if (!datagram.size) return;
    if (wireHandler_) {
        const std::string key = "llrp:" + std::to_string(local.uid.manufacturerId) + ":" + std::to_string(local.uid.deviceId);
        if (!wireHandler_(key, datagram.span(), scheduler.responseSender())) {
            if (NXLogging::isEnabled(LogLevel::debug)) report(LogLevel::debug).message("RDM over LLRP: answered=no wire=busy");
            return;
        }
    } else {
        scheduler.sendResponse(datagram.bytes.data(), uint16_t(datagram.size));
    }
    if (NXLogging::isEnabled(LogLevel::debug)) report(LogLevel::debug).message("RDM over LLRP: answered=yes");
}

}  // namespace NX::LLRP

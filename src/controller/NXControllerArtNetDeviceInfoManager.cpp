#include "controller/NXControllerArtNetDeviceInfoManager.h"

#include <algorithm>
#include <array>
#include <string>

#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/ArtNetScheduler.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

NXControllerArtNetDeviceInfoManager::NXControllerArtNetDeviceInfoManager(const ArtNetDeviceInfo& info,
                                                                         const NXSystemTimeInterface* time)
    : ArtNetDeviceInfoManager(info), time_(time) {}

const NXSystemTimeInterface& NXControllerArtNetDeviceInfoManager::time() const {
    return time_ ? *time_ : NXSystemTimeInterface::current();
}

void NXControllerArtNetDeviceInfoManager::rdmCommandReceived(std::span<const uint8_t> rdmData, IPv4 sender,
                                                             ArtNetUniverseAddress universe,
                                                             NXNetworkLinkInterface* link) {
    if (resetInProgressFlag_ && resetInProgressFlag_->load())
        return;  // the reset pause holds every protocol still

    // The message with its start code in front; zero-filled, so header fields of a short message read 0.
    std::array<uint8_t, 1 + kMaxArtRdmPayload> message{};
    message[0] = rdm::kStartCode;
    RdmResponse response;
    std::array<uint8_t, rdm::kMaxMessageSize> replyBuffer{};
    response.buffer = replyBuffer.data();
    response.bufferSize = replyBuffer.size();

    if (rdmManager_) {
        if (rdmManager_->mode() == ProtocolMode::Disabled)
            return;
        if (rdmData.empty() || rdmData.size() > kMaxArtRdmPayload) {
            NXLOG_WARNING()
                .event("controller.artrdm.invalid_payload")
                .kv("size", rdmData.size())
                .message("Ignoring ArtRDM payload with invalid size");
            return;
        }
        std::copy(rdmData.begin(), rdmData.end(), message.begin() + 1);
        const std::span<const uint8_t> bytes(message.data(), rdmData.size() + 1);
        const RdmHeader& header = *RdmPacketMembers::over(message.data());

        // Framing first, so a broken message costs one line and reaches nobody.
        if (const rdm::MessageError framing = rdm::checkMessage(bytes); framing != rdm::kValid) {
            NXLOG_WARNING()
                .event("controller.rdm.response_error")
                .kv("error", int(framing))
                .kv("sender", sender)
                .message("ArtRdm response error");
            return;
        }

        const RdmUid source = header.getSource();
        if (header.isResponse()) {
            const auto route = remoteDeviceManager_ ? remoteDeviceManager_->findTodRoute(source) : std::nullopt;
            if (route && route->ip != sender) {
                NXLOG_WARNING()
                    .event("controller.artrdm.unexpected_sender")
                    .kv("uid", source)
                    .kv("sender", sender)
                    .kv("expected", route->ip)
                    .message("Ignoring ArtRDM response from unexpected sender");
                return;
            }
        } else {
            // Only our own responder answers requests: anything else would answer in another device's name.
            const RdmUid destination = header.getDestination();
            const RdmUid own = rdmManager_->getDeviceInfoManager().getLocalDevice().uid;
            if (own.isEmpty() || destination != own) {
                NXLOG_DEBUG()
                    .event("controller.artrdm.foreign_request")
                    .kv("uid", destination)
                    .kv("sender", sender)
                    .message("Ignoring ArtRDM request for another UID");
                return;
            }
        }

        rdmManager_->getDispatcher().handleMembers(bytes, response, RdmTransport::ArtNet);
        if (response.error == rdm::kValid && header.isResponse()) {
            // Only a responder's answer makes a device record; a request's source is a controller.
            RdmDeviceInfoManager& store = rdmManager_->getDeviceInfoManager();
            if (RdmDevice* record = store.getOrCreateAnsweringDevice(source, true))
                store.markSeen(*record, time().getMonotonicTimeInMicroseconds());
        }
    }

    ArtNetScheduler* scheduler = getScheduler();
    if (!scheduler) {
        NXLOG_WARNING().event("controller.artrdm.no_scheduler").message("ArtRDM response skipped: no scheduler");
        return;
    }
    if (response.error != rdm::kValid) {
        // The dispatcher warned already (unknown PID); this line only ties it to Art-Net.
        NXLOG_DEBUG().event("controller.rdm.response_error").kv("error", response.error).message("ArtRdm response error");
        return;
    }
    if (!response.answered)
        return;
    const RdmPacketMembers& reply = response.reply();
    // The ArtRdm carries the answer from its sub-start code through its checksum.
    const std::span<const uint8_t> answer(replyBuffer.data() + 1, size_t(reply.messageLength) + 1);
    const auto queued = ArtRdmHandler::scheduleArtRdm(*scheduler, sender, link, universe, answer);
    if (!queued) {
        NXLOG_WARNING()
            .event("controller.artrdm.answer_refused")
            .kv("sender", sender)
            .errorMessage(toString(queued.error()))
            .message("ArtRDM answer not queued");
    }
}

void NXControllerArtNetDeviceInfoManager::sourceOnlyArtNetDeviceObserved(IPv4 source, const ArtNetConnectionInfo& info,
                                                                         const char* reason) {
    if (remoteDeviceManager_ && reason)
        remoteDeviceManager_->observeSourceOnlyArtNetDevice(source, info, std::string(reason));
}

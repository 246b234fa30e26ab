#include "artnet/ArtNetReplyHandlers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "artnet/ArtNetLog.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/IStatisticsReporter.h"
#include "foundation/WarningThrottle.h"

void ArtPollReplyHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                                 const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (statisticsReporter) statisticsReporter->recordDetectionReceived("ArtNet");
    ArtPollReplyMembers reply;
    std::memcpy(reply.bytes.data(), packet.data(), std::min(packet.size(), reply.bytes.size()));
    remote_.handleArtPollReply(&reply, info);
}

bool ArtIpProgReplyHandler::acceptsPacketLength(std::span<const uint8_t> packet, const ArtNetConnectionInfo& info) const {
    if (packet.size() >= kMinSize) return true;
    TRAFFIC_LOG_WARNING("artnet.truncated_ip_prog_reply", info.sourceIp.value,
                        "Truncated ArtIpProgReply from src=" + info.sourceIp.toString() + " len=" +
                            std::to_string(packet.size()) + " expected>=" + std::to_string(kMinSize));
    return false;
}

ArtIpProgReplyMembers ArtIpProgReplyHandler::recordFrom(std::span<const uint8_t> packet) {
    ArtIpProgReplyMembers record;
    record.bytes.fill(0);
    std::memcpy(record.bytes.data(), packet.data(), std::min(packet.size(), record.bytes.size()));
    if (packet.size() < kGatewayOffset + 4) std::fill_n(record.bytes.begin() + kGatewayOffset, 4, 0);
    return record;
}

void ArtIpProgReplyHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&,
                                   const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (packet.size() < kMinSize) return;
    const ArtIpProgReplyMembers record = recordFrom(packet);
    remote_.handleArtIpProgReply(&record, info);
}

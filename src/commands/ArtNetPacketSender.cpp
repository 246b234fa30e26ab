#include "commands/ArtNetPacketSender.h"

#include "controller/IArtNetGateway.h"

IArtNetPacketSender::SendResult ArtNetPacketSender::sendArtAddressPacket(const IPv4& target, ArtAddressMembers& packet,
                                                                         const std::string& requestId) {
    return gateway_.sendArtAddressPacket(target, packet, requestId);
}

IArtNetPacketSender::SendResult ArtNetPacketSender::sendArtIpProgPacket(const IPv4& target, ArtIpProgMembers& packet,
                                                                        const std::string& requestId) {
    return gateway_.sendArtIpProgPacket(target, packet, requestId);
}

#pragma once
#include "catalogue/IArtNetPacketSender.h"

class IArtNetGateway;

// Hands each packet to the controller's Art-Net gateway unchanged and returns its answer: no logging,
// no retry, no check. Stateless apart from the gateway reference, which must outlive it.
class ArtNetPacketSender : public IArtNetPacketSender {
public:
    explicit ArtNetPacketSender(IArtNetGateway& gateway) : gateway_(gateway) {}

    SendResult sendArtAddressPacket(const IPv4& target, ArtAddressMembers& packet, const std::string& requestId) override;
    SendResult sendArtIpProgPacket(const IPv4& target, ArtIpProgMembers& packet, const std::string& requestId) override;

private:
    IArtNetGateway& gateway_;
};

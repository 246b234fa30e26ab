#pragma once
#include <expected>
#include <string>

#include "devicemodel/DeviceErrors.h"
#include "foundation/IPv4.h"

struct ArtAddressMembers;
struct ArtIpProgMembers;

// Sends one node programming packet (ArtAddress, ArtIpProg) towards a node, at once, without waiting for
// any reply. Implemented in command execution (ArtNetPacketSender) over the controller's Art-Net
// gateway; the network updater sends its ArtIpProg queries through it (with an empty request id).
//
// Errors: what the gateway answered (DeviceError 6 when the controller did not take the packet).
// Threads: any; it keeps no state.
class IArtNetPacketSender {
public:
    using SendResult = std::expected<void, CommandError>;

    virtual ~IArtNetPacketSender() = default;
    virtual SendResult sendArtAddressPacket(const IPv4& target, ArtAddressMembers& packet, const std::string& requestId) = 0;
    virtual SendResult sendArtIpProgPacket(const IPv4& target, ArtIpProgMembers& packet, const std::string& requestId) = 0;
};

#pragma once
#include <expected>
#include <string>

#include "devicemodel/DeviceErrors.h"
#include "foundation/IPv4.h"

struct ArtAddressMembers;
struct ArtIpProgMembers;

// Queues node programming packets (ArtAddress, ArtIpProg) for command execution's Art-Net sender. The
// controller core implements it (NxArtNetGateway). A refusal (queue full) or a failure of the protocol
// stack is DeviceError 6, returned, never thrown.
//
// Threads: any; the send queue locks for itself.
class IArtNetGateway {
public:
    using SendResult = std::expected<void, CommandError>;

    virtual ~IArtNetGateway() = default;

    virtual SendResult sendArtAddressPacket(const IPv4& node, ArtAddressMembers& packet, const std::string& requestId) = 0;
    virtual SendResult sendArtIpProgPacket(const IPv4& node, ArtIpProgMembers& packet, const std::string& requestId) = 0;
};

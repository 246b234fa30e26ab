#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/RdmUid.h"
#include "rdm/RdmTypes.h"

// The RDM requests that device commands need, built with the server's own UID as source and the RDM
// controller manager's transaction number. A result holds one complete packet (start code 0xCC through
// the checksum; message length + 2 bytes); it is empty when nothing may be built: RDM queries switched
// off (protocols.rdm.queries_enabled), the RDM protocol disabled, or no handler for the parameter.
//
// Threads: any; the transaction number is taken atomically.
class IRdmPacketBuilder {
public:
    using Packet = std::optional<std::vector<uint8_t>>;

    virtual ~IRdmPacketBuilder() = default;

    virtual Packet buildSetIdentifyRequest(const RdmUid& uid, bool on) = 0;
    virtual Packet buildSetDeviceLabelRequest(const RdmUid& uid, const std::array<char, 32>& label) = 0;
    virtual Packet buildSetDmxStartAddressRequest(const RdmUid& uid, uint16_t address) = 0;
    virtual Packet buildSetDmxPersonalityRequest(const RdmUid& uid, uint8_t personality) = 0;
    virtual Packet buildGetIdentifyRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetDeviceLabelRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetDmxStartAddressRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetDmxPersonalityRequest(const RdmUid& uid) = 0;
    virtual Packet buildGetQueuedMessageRequest(const RdmUid& uid, rdm::StatusType statusType) = 0;
    virtual Packet buildGetIpv4CurrentAddressRequest(const RdmUid& uid, uint32_t interfaceId) = 0;
    virtual Packet buildGetIpv4DhcpModeRequest(const RdmUid& uid, uint32_t interfaceId) = 0;
    virtual Packet buildResetDeviceRequest(const RdmUid& uid, uint8_t resetType) = 0;
    // `address` in host order (the first octet in the most significant byte).
    virtual Packet buildSetIpv4StaticAddressRequest(const RdmUid& uid, uint32_t address, uint8_t prefixLength,
                                                    uint32_t interfaceId) = 0;
    virtual Packet buildSetIpv4DhcpModeRequest(const RdmUid& uid, uint8_t mode, uint32_t interfaceId) = 0;
    virtual Packet buildSetInterfaceApplyConfigurationRequest(const RdmUid& uid, uint32_t interfaceId) = 0;
    // E1.37-2 IPV4_DEFAULT_ROUTE: SET (interface id, route in host order) and GET (no data).
    virtual Packet buildSetIpv4DefaultRouteRequest(const RdmUid& uid, uint32_t interfaceId, uint32_t route) = 0;
    virtual Packet buildGetIpv4DefaultRouteRequest(const RdmUid& uid) = 0;
};

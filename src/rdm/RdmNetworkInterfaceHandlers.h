#pragma once
#include <cstdint>
#include <span>

#include "rdm/RdmHandler.h"

// Handlers of the ANSI E1.37-2 network-interface parameters and of DNS_HOSTNAME. Each class has one
// process-wide instance (instance()), which the handler table lists.
//
// Responder (a simulated device): requests are answered from the local record's `interfaces` and
// `hostname`. The per-interface parameters take the interface id (big-endian uint32) at data offset 0;
// a PDL other than the command's exact length is NACKed FORMAT_ERROR, an id the device lacks
// DATA_OUT_OF_RANGE, a command class the handler does not serve UNSUPPORTED_COMMAND_CLASS. A NACK
// leaves the record unchanged. SETs of IPV4_DHCP_MODE and IPV4_STATIC_ADDRESS tell the store's
// interfaceChangedCallback after storing; INTERFACE_APPLY_CONFIGURATION asks interfaceApplyCallback
// (false: HARDWARE_FAULT). The hooks get a copy of the interface and run inside the request.
//
// Controller (the server): GET responses are filed into the source's remote record; malformed ones are
// logged and dropped without touching what was stored. A record keeps at most
// E137_2::kMaxInterfacesPerDevice interfaces; responses naming further interfaces are logged and
// dropped. SET responses are ignored (callers verify with a later GET).
//
// Request builders (static) write one complete request from the store's local UID into `buffer` and
// return the span of its bytes (at most 35), or an empty span when the buffer is too short.

// LIST_INTERFACES (0x0700), GET: 6 bytes per interface (id, hardware type). A response replaces the
// record's whole interface list (one answer, or its ACK_OVERFLOW parts joined).
class RdmListInterfacesHandler : public RdmHandler {
public:
    RdmListInterfacesHandler();
    static const RdmListInterfacesHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    bool assemblesOverflowParts() const override { return true; }
    void handleAssembledGetResponse(const RdmPacketMembers* last, std::span<const uint8_t> data,
                                    RdmDeviceInfoManager& store) const override;
    // `ignored` keeps the shape of the per-interface builders.
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t ignored, uint8_t transactionNumber);

private:
    static void storeInterfaceList(const RdmPacketMembers* message, std::span<const uint8_t> data,
                                   RdmDeviceInfoManager& store);
};

// INTERFACE_LABEL (0x0701), GET: id and all 32 label bytes (PDL 36).
class RdmInterfaceLabelHandler : public RdmHandler {
public:
    RdmInterfaceLabelHandler();
    static const RdmInterfaceLabelHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId,
                                              uint8_t transactionNumber);
};

// INTERFACE_HARDWARE_ADDRESS_TYPE1 (0x0702), GET: id and MAC address (PDL 10). A response is stored
// only for a device and an interface already known.
class RdmInterfaceHardwareAddressHandler : public RdmHandler {
public:
    RdmInterfaceHardwareAddressHandler();
    static const RdmInterfaceHardwareAddressHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId,
                                              uint8_t transactionNumber);
};

// IPV4_DHCP_MODE (0x0703), GET and SET (PDL 5: id, mode; the mode is stored without a range check).
class RdmIpv4DhcpModeHandler : public RdmHandler {
public:
    RdmIpv4DhcpModeHandler();
    static const RdmIpv4DhcpModeHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId,
                                              uint8_t transactionNumber);
    static std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId, uint8_t dhcpMode,
                                              uint8_t transactionNumber);
};

// IPV4_ZEROCONF_MODE (0x0704), responder only: GET and SET (PDL 5), no hook.
class RdmIpv4ZeroconfModeHandler : public RdmHandler {
public:
    RdmIpv4ZeroconfModeHandler();
    static const RdmIpv4ZeroconfModeHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// IPV4_CURRENT_ADDRESS (0x0705), GET: id, address, prefix length, DHCP status (PDL 10).
class RdmIpv4CurrentAddressHandler : public RdmHandler {
public:
    RdmIpv4CurrentAddressHandler();
    static const RdmIpv4CurrentAddressHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId,
                                              uint8_t transactionNumber);
};

// IPV4_STATIC_ADDRESS (0x0706), GET and SET (PDL 9: id, address, prefix length). A SET with a prefix
// length above 32 is NACKed DATA_OUT_OF_RANGE. The static and the current address share one field.
class RdmIpv4StaticAddressHandler : public RdmHandler {
public:
    RdmIpv4StaticAddressHandler();
    static const RdmIpv4StaticAddressHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
    static std::span<uint8_t> buildGetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId,
                                              uint8_t transactionNumber);
    // `address` in host order (most significant octet first).
    static std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId, uint32_t address,
                                              uint8_t prefixLength, uint8_t transactionNumber);
};

// INTERFACE_RELEASE_DHCP (0x0708), SET (PDL 4): on an interface with DHCP in use clears the address;
// otherwise ACTION_NOT_SUPPORTED.
class RdmInterfaceReleaseDhcpHandler : public RdmHandler {
public:
    RdmInterfaceReleaseDhcpHandler();
    static const RdmInterfaceReleaseDhcpHandler& instance();
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// INTERFACE_APPLY_CONFIGURATION (0x0709), SET (PDL 4).
class RdmInterfaceApplyConfigurationHandler : public RdmHandler {
public:
    RdmInterfaceApplyConfigurationHandler();
    static const RdmInterfaceApplyConfigurationHandler& instance();
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    static std::span<uint8_t> buildSetRequest(const RdmUid& destination, const RdmDeviceInfoManager& store,
                                              std::span<uint8_t> buffer, uint32_t interfaceId,
                                              uint8_t transactionNumber);
};

// IPV4_DEFAULT_ROUTE (0x070A). GET (any PDL): the first interface with a route, as
// id and route; 8 zero bytes when none has one. SET (PDL 8, else FORMAT_ERROR): clears every route,
// then stores the route on the named interface, or on the first one when the id is 0 or unknown and
// the route is not 0; always ACK.
class RdmIpv4DefaultRouteHandler : public RdmHandler {
public:
    RdmIpv4DefaultRouteHandler();
    static const RdmIpv4DefaultRouteHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    // A GET response (PDL 8): the record's routes cleared, then the route stored on the named interface.
    void handleGetResponse(const RdmPacketMembers* message, RdmDeviceInfoManager& store) const override;
};

// DNS_HOSTNAME (0x070C), GET and SET: the 63-byte host name. GET always answers all 63 bytes (zero
// padding included); a SET of at most 63 bytes replaces it, zero-padded (PDL 0 clears it); a response
// stores its first min(PDL, 63) bytes.
class RdmDnsHostnameHandler : public RdmStructHandler<RdmHostname> {
public:
    RdmDnsHostnameHandler();
    static const RdmDnsHostnameHandler& instance();

    using RdmStructHandler<RdmHostname>::handleGetResponse;
    RdmHostname getResponseData(RdmDeviceInfoManager& store) const override;
    void setResponseData(RdmDeviceInfoManager& store, const RdmHostname& value) const override;
    void handleGetResponse(RdmDevice& record, const RdmHostname& value, uint8_t length) const override;
    uint8_t getParameterDataLength(const RdmHostname&) const override { return 63; }
};

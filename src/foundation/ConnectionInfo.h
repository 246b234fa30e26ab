#pragma once
#include <cstdint>

#include "foundation/ConnectionInfoBase.h"
#include "foundation/IPv4.h"

class NXNetworkLinkInterface;

// Where one received UDP datagram came from and where it arrived. The socket layer fills a fresh record
// for every datagram and hands it, with the bytes, to the protocol's receive callback. Protocols may
// derive richer records from it; device stores keep it through its base util::ConnectionInfoBase.
struct ConnectionInfo : util::ConnectionInfoBase {
    IPv4 sourceIp;
    // The datagram's destination when the operating system reported it (hasDestinationIp), otherwise the
    // address of the receiving socket's link (0.0.0.0 for a socket without a link).
    IPv4 destinationIp;
    bool hasDestinationIp = false;
    uint16_t sourcePort = 0;  // host order
    uint16_t localPort = 0;   // host order: the port of the receiving socket
    // The host link the datagram arrived on; not owned, valid for the life of the link manager. Null for
    // a socket not bound to a link.
    NXNetworkLinkInterface* link = nullptr;

    ConnectionInfo() = default;
    ConnectionInfo(const ConnectionInfo&) = default;
    ConnectionInfo& operator=(const ConnectionInfo&) = default;
    ~ConnectionInfo() override = default;

    // Every field equal; the link by identity.
    bool operator==(const ConnectionInfo& other) const = default;
};

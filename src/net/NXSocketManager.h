#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/InterfaceAwareUdpSocket.h"
#include "net/NXUdpSocket.h"

// The controller core's owner of UDP sockets, one per local port. In normal mode with a registered link
// manager each port is an InterfaceAwareUdpSocket spanning every enabled host link (over a factory whose
// sockets are no link's, a replay, with one socket of it for the port); otherwise (no link manager, or
// raw socket mode as the demo server's simulated network uses) the factory's socket itself.
//
// Threads: no lock of its own; callers serialise opening, closing and callback changes (the controller
// does them on its thread). The sockets it hands out follow their own rules (NXUdpSocket).
class NXSocketManager {
public:
    using BindingFailureCallback = InterfaceAwareUdpSocket::BindingFailureCallback;
    using BindingRestoredCallback = InterfaceAwareUdpSocket::BindingRestoredCallback;
    using PortConflictCallback = InterfaceAwareUdpSocket::PortConflictCallback;

    static constexpr uint32_t kRawSocketMode = 1;

    // `factory` is not owned and must outlive the manager; `rawSocketMode` 1 selects raw socket mode.
    NXSocketManager(UdpSocketFactory& factory, uint32_t rawSocketMode);
    // Closes every open port (see closeUdpSocket) before anything is destroyed.
    ~NXSocketManager();
    NXSocketManager(const NXSocketManager&) = delete;
    NXSocketManager& operator=(const NXSocketManager&) = delete;

    // Sockets created later get copies; earlier ones keep theirs.
    void setBindingFailureCallback(BindingFailureCallback callback);
    void setBindingRestoredCallback(BindingRestoredCallback callback);
    // Also given to every interface-aware socket already open.
    void setPortConflictCallback(PortConflictCallback callback);

    // The socket of `port`, opened; the manager keeps ownership. Null when the port is already open, the
    // factory can make no socket, or (raw socket mode) binding failed: then the warning "NXSocketManager
    // could not bind UDP socket for port <port>: <reason>" and the failure callback. In normal mode an
    // exception from the socket's open passes to the caller (interface-aware sockets report bind failures
    // through their callbacks instead and never throw them).
    NXUdpSocket* openUdpSocket(uint16_t port);
    // Closes the port's socket, silences its callback and forgets the port.
    void closeUdpSocket(uint16_t port);

    // The interface-aware sockets in the order they were opened, for the controller's tick
    // (refreshBindings) and its due times: a list kept beside the owned sockets, so that asking costs
    // nothing. Valid until the next open or close of a port.
    const std::vector<InterfaceAwareUdpSocket*>& interfaceAwareSockets() const { return interfaceAwareList_; }
    // The socket of an open port, or null.
    NXUdpSocket* socketForPort(uint16_t port) const;
    bool isRawSocketMode() const { return rawSocketMode_ == kRawSocketMode; }

private:
    void eraseOwnedRawSockets(uint16_t port);
    void rebuildInterfaceAwareList();

    UdpSocketFactory& factory_;
    uint32_t rawSocketMode_;
    std::map<uint16_t, NXUdpSocket*> ports_;
    std::vector<std::unique_ptr<InterfaceAwareUdpSocket>> interfaceAwareSockets_;
    // interfaceAwareSockets_ without ownership, rebuilt with it.
    std::vector<InterfaceAwareUdpSocket*> interfaceAwareList_;
    std::vector<std::pair<uint16_t, std::unique_ptr<NXUdpSocket>>> ownedRawSockets_;
    BindingFailureCallback bindingFailureCallback_;
    BindingRestoredCallback bindingRestoredCallback_;
    PortConflictCallback portConflictCallback_;
};

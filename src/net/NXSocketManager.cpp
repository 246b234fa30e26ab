/*
 * Keeps at most one socket per UDP port: openUdpSocket picks the kind and records it,
 * socketForPort finds it and closeUdpSocket takes it down. The port map holds plain pointers;
 * ownership lies with the interface-aware or raw socket list, and otherwise stays with the
 * factory. Failure and restored callbacks reach a socket only when it is opened, so they must be
 * set before that.
 */
#include "net/NXSocketManager.h"

#include <algorithm>
#include <exception>

#include "foundation/NXLogging.h"
#include "net/NXNetworkLinkManagerInterface.h"

NXSocketManager::NXSocketManager(UdpSocketFactory& factory, uint32_t rawSocketMode)
    : factory_(factory), rawSocketMode_(rawSocketMode) {}

NXSocketManager::~NXSocketManager() {
    // Every port, not only the first few: a socket left open here would keep a receive thread running
    // into an object that is about to be destroyed.
    std::vector<uint16_t> ports;
    // closeUdpSocket erases from ports_, which would invalidate this loop's iterator, so the ports
    // are copied first.
    for (const auto& [port, socket] : ports_) ports.push_back(port);
    for (uint16_t port : ports) closeUdpSocket(port);
}

void NXSocketManager::setBindingFailureCallback(BindingFailureCallback callback) {
    bindingFailureCallback_ = std::move(callback);
}

void NXSocketManager::setBindingRestoredCallback(BindingRestoredCallback callback) {
    bindingRestoredCallback_ = std::move(callback);
}

void NXSocketManager::setPortConflictCallback(PortConflictCallback callback) {
    portConflictCallback_ = std::move(callback);
    // Sockets already open get the new callback too; one with a known conflict calls it during
    // this loop.
    for (auto& socket : interfaceAwareSockets_) socket->setPortConflictCallback(portConflictCallback_);
}

NXUdpSocket* NXSocketManager::openUdpSocket(uint16_t port) {
    if (ports_.contains(port)) return nullptr;
    NXUdpSocket* socket = nullptr;
    if (!isRawSocketMode() && NXNetworkLinkManagerInterface::instance()) {
        auto interfaceAware = std::make_unique<InterfaceAwareUdpSocket>(factory_, port);
        // Set before open() below, because the first bind can already fail and report.
        interfaceAware->setBindingFailureCallback(bindingFailureCallback_);
        interfaceAware->setBindingRestoredCallback(bindingRestoredCallback_);
        if (portConflictCallback_) interfaceAware->setPortConflictCallback(portConflictCallback_);
        socket = interfaceAware.get();
        interfaceAwareSockets_.push_back(std::move(interfaceAware));
        rebuildInterfaceAwareList();
    } else {
        if (!factory_.canCreateSocket()) return nullptr;
        socket = &factory_.createSocket();
        if (isRawSocketMode()) {
            // Taking ownership lets a failed open or a later close destroy this port's socket.
            if (auto owned = factory_.takeSocket(socket)) ownedRawSockets_.emplace_back(port, std::move(owned));
        }
    }
    ports_[port] = socket;

    // An interface-aware socket reports a failed bind through its callback and retries, so its
    // port stays registered even while nothing is bound.
    if (!isRawSocketMode()) {
        socket->open(port);
        return socket;
    }
    try {
        socket->open(port);
    } catch (const std::exception& error) {
        const std::string reason = error.what();
        NXLogging::logPlain(NXLogging::LogLevel::warning,
                            "NXSocketManager could not bind UDP socket for port " + std::to_string(port) + ": " + reason);
        // Undone before the report, so the callback finds the port free.
        ports_.erase(port);
        eraseOwnedRawSockets(port);
        if (bindingFailureCallback_) bindingFailureCallback_(port, reason);
        return nullptr;
    }
    return socket;
}

void NXSocketManager::closeUdpSocket(uint16_t port) {
    auto entry = ports_.find(port);
    if (entry != ports_.end()) {
        if (NXUdpSocket* socket = entry->second) {
            socket->close();
            // On an interface-aware socket this waits for running deliveries, so the caller must
            // hold no lock that the receive callback may wait for.
            socket->registerCallback({});
        }
        ports_.erase(entry);
    }
    // Off the list before it is destroyed: its close may report to callbacks.
    std::vector<std::unique_ptr<InterfaceAwareUdpSocket>> closing;
    for (auto& socket : interfaceAwareSockets_)
        if (socket->port() == port) closing.push_back(std::move(socket));
    if (!closing.empty()) {
        // The moves above left null entries, which would otherwise be dereferenced by the next
        // loop over the list.
        std::erase(interfaceAwareSockets_, nullptr);
        rebuildInterfaceAwareList();
    }
    closing.clear();
    eraseOwnedRawSockets(port);
}

void NXSocketManager::eraseOwnedRawSockets(uint16_t port) {
    std::erase_if(ownedRawSockets_, [port](const auto& entry) { return entry.first == port; });
}

// Must follow each change of the owning list, or the plain pointers would outlive their sockets.
void NXSocketManager::rebuildInterfaceAwareList() {
    interfaceAwareList_.clear();
    for (const auto& socket : interfaceAwareSockets_) interfaceAwareList_.push_back(socket.get());
}

NXUdpSocket* NXSocketManager::socketForPort(uint16_t port) const {
    auto entry = ports_.find(port);
    return entry == ports_.end() ? nullptr : entry->second;
}

#pragma once
// Feeds node packets to a Manager: bind() subscribes one listener to the dispatcher for the node, node
// beacon and node lost classes that only copies each datagram into the inbox; drain() (on the tick)
// runs handleIncomingPacket for them with the receiver's key sets and hands every update of a kind other
// than Unchanged to the discovery callback.
//
// Threads: the listener runs on the socket's receive thread and touches only the inbox; everything else
// runs on the owner's (tick) thread. The manager and dispatcher are not owned and must outlive the
// receiver; the destructor ends the subscription.
#include <functional>
#include <memory>
#include <vector>

#include "signet/Dispatcher.h"
#include "signet/manager/DiscoveryRecords.h"
#include "signet/manager/ManagerConfig.h"
#include "signet/manager/ManagerInbox.h"

namespace signet {

class Manager;

class ManagerReceiver {
public:
    using DiscoveryCallback = std::function<void(const DiscoveryUpdate&)>;

    // `dispatcher` may be null (bind then does nothing). `inbox` may be shared with the owner's other
    // listeners; drain() takes every datagram in it to the manager.
    ManagerReceiver(Manager& manager, std::vector<DiscoveryKeySet> keySets, Dispatcher* dispatcher,
                    std::shared_ptr<ManagerInbox> inbox);
    ManagerReceiver(const ManagerReceiver&) = delete;
    ManagerReceiver& operator=(const ManagerReceiver&) = delete;

    void setDiscoveryCallback(DiscoveryCallback callback) { discoveryCallback_ = std::move(callback); }

    // Once; nothing when already bound or without a dispatcher.
    void bind();
    bool isBound() const { return bound_; }
    // Handles up to `limit` waiting datagrams in arrival order; returns how many.
    std::size_t drain(std::size_t limit = ManagerInbox::DRAIN_BATCH);
    // One datagram through the manager (for an owner that routes a shared inbox itself).
    void handleDatagram(const ConnectionInfo& connection, Bytes datagram);

    const std::shared_ptr<ManagerInbox>& inbox() const { return inbox_; }

private:
    Manager& manager_;
    std::vector<DiscoveryKeySet> keySets_;
    DiscoveryCallback discoveryCallback_;
    Dispatcher* dispatcher_;
    std::shared_ptr<ManagerInbox> inbox_;
    Dispatcher::Subscription subscription_;
    bool bound_ = false;
};

}  // namespace signet

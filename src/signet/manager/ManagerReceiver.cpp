/*
 * Moves node datagrams from the dispatcher to the manager in two steps, with the shared inbox
 * between them: the listener queues, and the owner's drain handles what waits and passes on the
 * changes.
 */
#include "signet/manager/ManagerReceiver.h"

#include "signet/manager/Manager.h"

namespace signet {

ManagerReceiver::ManagerReceiver(Manager& manager, std::vector<DiscoveryKeySet> keySets, Dispatcher* dispatcher,
                                 std::shared_ptr<ManagerInbox> inbox)
    : manager_(manager), keySets_(std::move(keySets)), dispatcher_(dispatcher), inbox_(std::move(inbox)) {}

void ManagerReceiver::bind() {
    if (bound_ || !dispatcher_ || !inbox_) return;
    // The listener holds the inbox, not the receiver: it may run once more after the subscription ended.
    subscription_ = dispatcher_->subscribe({UriClass::Node, UriClass::NodeBeacon, UriClass::NodeLost},
                                           [inbox = inbox_](const DispatchContext& context) {
                                               inbox->push(context.connection, context.datagram);
                                           });
    // An empty subscription leaves the receiver unbound, so a later call can try again.
    bound_ = !subscription_.empty();
}

std::size_t ManagerReceiver::drain(std::size_t limit) {
    if (!inbox_) return 0;
    return inbox_->drain([this](const ManagerInbox::Datagram& d) { handleDatagram(d.connection, d.bytes); }, limit);
}

void ManagerReceiver::handleDatagram(const ConnectionInfo& connection, Bytes datagram) {
    const auto update = manager_.handleIncomingPacket(connection, datagram, keySets_);
    // Runs inside the drain with a reference to a local, so a callback that needs the update later
    // has to copy it.
    if (update && update->kind != DiscoveryUpdateKind::Unchanged && discoveryCallback_) discoveryCallback_(*update);
}

}  // namespace signet

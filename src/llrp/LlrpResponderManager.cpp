/*
 * Answers LLRP probe requests and RDM commands on behalf of one device. The owner fills in the
 * identity and hooks, then init() opens the port, installs the receive callback and joins the
 * request group; tick() repeats the join when the usable links change. Datagrams go from the
 * callback through receivedPacket() to the dispatcher, and replies leave through the scheduler.
 * The receive lock keeps changes to identity and hooks apart from a dispatch in progress.
 */
#include "llrp/LlrpResponderManager.h"

#include <exception>

#include "foundation/NXLogging.h"
#include "foundation/WarningThrottle.h"
#include "llrp/LlrpConstants.h"
#include "llrp/LlrpLinks.h"
#include "llrp/LlrpLock.h"
#include "llrp/LlrpLog.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"
#include "net/NXSocketManager.h"

namespace NX::LLRP {

// The handlers refer to deviceManager_ and the dispatcher to the table, so the members must stay
// declared in this order. The table has no entry for probe replies, as this side sends no probes.
LlrpResponderManagerStorage::LlrpResponderManagerStorage()
    // Only the local record is used: no target is ever recorded here.
    : deviceManager_(LlrpLocalDeviceInfo{}, LlrpDeviceManager::kDefaultTimeoutMs, 0),
      requestHandler_(deviceManager_),
      commandHandler_(deviceManager_),
      table_{{{VECTOR_LLRP_PROBE_REQUEST, &requestHandler_}, {VECTOR_LLRP_RDM_CMD, &commandHandler_}}},
      dispatcher_(table_) {}

LlrpResponderManager::LlrpResponderManager(NXSocketManager& sockets) : sockets_(sockets) {}

// Closes the port in the body, while the handlers and the mutex still exist, because the receive
// callback holds a pointer to this object.
LlrpResponderManager::~LlrpResponderManager() { closePort(); }

void LlrpResponderManager::setRdmManager(RdmControllerManager* manager) {
    SerialisingLock lock(serialisingMutex());
    commandHandler_.setRdmManager(manager);
}

// The function runs with the lock held, so receive threads wait until it returns. It must not be
// empty: calling an empty std::function throws.
void LlrpResponderManager::updateLocalDevice(const std::function<void(LlrpLocalDeviceInfo&)>& change) {
    SerialisingLock lock(serialisingMutex());
    change(deviceManager_.getLocalDevice());
}

// Taking the lock means a datagram being dispatched finishes with the hook it started with.
void LlrpResponderManager::setRdmPreprocessor(RdmCommandResponderHandler::RdmPreprocessor hook) {
    SerialisingLock lock(serialisingMutex());
    commandHandler_.setRdmPreprocessor(std::move(hook));
}

void LlrpResponderManager::setResponseWireHandler(RdmCommandResponderHandler::ResponseWireHandler hook) {
    SerialisingLock lock(serialisingMutex());
    commandHandler_.setResponseWireHandler(std::move(hook));
}

std::vector<NXNetworkLinkInterface*> LlrpResponderManager::usableLinks() const {
    // An unusable fixed link gives an empty list instead of falling back to other links. Once the
    // link becomes usable, tick() sees the list change and joins the group on it.
    if (fixedLink_) {
        if (isUsableLink(fixedLink_)) return {fixedLink_};
        return {};
    }
    return usableEnabledLinks();
}

void LlrpResponderManager::init() {
    if (mode_.load() == ProtocolMode::Disabled) return;
    if (!enabled_) {
        NXLOG_INFO().event("protocol.llrp.probe").message("LLRP is disabled");
        return;
    }
    if (!responderEnabled_) {
        NXLOG_INFO().event("protocol.llrp.probe").message("LLRP responder is disabled");
        return;
    }
    NXUdpSocket* socket = nullptr;
    try {
        socket = sockets_.openUdpSocket(kLlrpPort);
    } catch (const std::exception& error) {
        LLRP_LOG_ERROR(std::string("LLRP responder: opening UDP port 5569 failed: ") + error.what());
    }
    if (!socket) {
        NXLOG_ERROR()
            .event("protocol.llrp.probe")
            .status(ks::logging::Status::failed)
            .kv("port", kLlrpPort)
            .message("LLRP responder could not open its network port");
        return;
    }
    socket_ = socket;
    // Cleared before the callback is registered, otherwise receivedPacket() could give up on the
    // first datagrams.
    closing_ = false;
    scheduler_.setSocket(socket, fixedLink_);
    socket->registerCallback([this](ConnectionInfo& source, std::span<const uint8_t> datagram) {
        try {
            receivedPacket(source, datagram);
        } catch (const std::exception& error) {
            TRAFFIC_LOG(NXLogging::LogLevel::error, "llrp.responder_exception", source.sourceIp.value,
                        std::string("LLRP responder: datagram dropped after an exception: ") + error.what());
        } catch (...) {
            TRAFFIC_LOG(NXLogging::LogLevel::error, "llrp.responder_exception", source.sourceIp.value,
                        "LLRP responder: datagram dropped after an unknown exception");
        }
    });
    if (!NXNetworkLinkManagerInterface::instance()) {
        // Undoes the opening above, so that no half-started port remains and a later change
        // between active and passive can run init() again.
        closePort();
        NXLOG_ERROR()
            .event("protocol.llrp.probe")
            .status(ks::logging::Status::failed)
            .message("LLRP responder could not start because no network link manager is available");
        return;
    }
    const auto links = usableLinks();
    for (NXNetworkLinkInterface* link : links) socket->subscribeMulticast(kRequestGroup, link);
    joinedLinkAddresses_ = addressesOf(links);
    NXLOG_INFO().event("protocol.llrp.probe").status(ks::logging::Status::succeeded).message("LLRP is enabled (responder)");
}

void LlrpResponderManager::tick() {
    // Bindings follow the host links here, on the device's thread, rather than in a send from a receive
    // thread (which would have to close the binding it is running on).
    for (InterfaceAwareUdpSocket* socket : sockets_.interfaceAwareSockets())
        if (socket) socket->refreshBindings();
    // Tested after the bindings are refreshed, so those follow the links even when the responder
    // is off.
    if (mode_.load() == ProtocolMode::Disabled || !socket_ || !NXNetworkLinkManagerInterface::instance() || !enabled_ ||
        !responderEnabled_)
        return;
    const auto links = usableLinks();
    // An empty list is recorded too. If a link vanishes and returns with the same address, the
    // list goes from one entry to none and back, and the return triggers a new join.
    if (const auto addresses = addressesOf(links); addresses != joinedLinkAddresses_) {
        for (NXNetworkLinkInterface* link : links) socket_->subscribeMulticast(kRequestGroup, link);
        joinedLinkAddresses_ = addresses;
    }
}

void LlrpResponderManager::receivedPacket(const ConnectionInfo& source, std::span<const uint8_t> datagram) {
    if (mode_.load() == ProtocolMode::Disabled) return;
    SerialisingLock lock(serialisingMutex(), closing_);
    // Not owning the lock means the wait was given up, for example because the port is closing;
    // the datagram is then dropped without a log line.
    if (!lock.owns()) return;
    // An exception from a handler or hook passes through here and is caught in the callback that
    // init() installs.
    dispatcher_.handleBuffer(datagram, source, scheduler_);
}

void LlrpResponderManager::setMode(ProtocolMode mode) {
    if (mode_.load() == mode) return;
    // Stored first: receive threads see the disabled mode before the port closes, and init() below
    // would return at once if it still read the old one.
    mode_.store(mode);
    if (mode == ProtocolMode::Disabled) {
        closePort();
        return;
    }
    // With a socket already open, a change between active and passive needs nothing more than the
    // stored mode.
    if (!socket_) init();
}

void LlrpResponderManager::closePort() { closeLlrpPort(sockets_, socket_, scheduler_, closing_, joinedLinkAddresses_); }

}  // namespace NX::LLRP

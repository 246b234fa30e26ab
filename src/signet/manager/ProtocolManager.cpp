// ProtocolManager: configuration, the service and socket life cycle, the tick and its due time, mode and
// time-outs. The node values it asks for and writes are in ProtocolManagerNodeValues.cpp, RDM routing in
// ProtocolManagerRdm.cpp.
#include "signet/manager/ProtocolManager.h"

#include <algorithm>

#include "foundation/EarliestDue.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "net/NXSocketManager.h"
#include "signet/Dispatcher.h"
#include "signet/Uri.h"

namespace signet {
namespace {

bool same_config(const ManagerConfig& a, const ManagerConfig& b) {
    return a.managerTuid == b.managerTuid && a.manufacturerCode == b.manufacturerCode &&
           a.productVariantId == b.productVariantId && a.scope == b.scope && a.sessionId == b.sessionId &&
           a.sequence == b.sequence && a.securityMode == b.securityMode && a.roleCapability == b.roleCapability &&
           a.firmwareVersion == b.firmwareVersion && a.firmwareVersionText == b.firmwareVersionText &&
           a.deviceLabel == b.deviceLabel && a.modelName == b.modelName;
}

bool same_key_sets(const std::vector<DiscoveryKeySet>& a, const std::vector<DiscoveryKeySet>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const DiscoveryKeySet& x, const DiscoveryKeySet& y) {
        return x.id == y.id && x.name == y.name && x.k0 == y.k0 && x.managerGlobalKey == y.managerGlobalKey &&
               x.citizenKey == y.citizenKey;
    });
}

}  // namespace

ProtocolManager::ProtocolManager(const NXSystemTimeInterface& time, NXSocketManager* sockets,
                                 std::shared_ptr<Dispatcher> dispatcher)
    : time_(time),
      sockets_(sockets),
      dispatcher_(std::move(dispatcher)),
      inbox_(std::make_shared<ManagerInbox>(time)) {
    if (dispatcher_) socket_ = dispatcher_->socket;
}

ProtocolManager::~ProtocolManager() {
    service_.reset();
    closeSocketIfOwned();
}

std::int64_t ProtocolManager::now() const { return time_.getMonotonicTimeInMicroseconds(); }

bool ProtocolManager::hasCredentials() const {
    const bool tuid = std::any_of(config_.managerTuid.begin(), config_.managerTuid.end(), [](auto b) { return b != 0; });
    return tuid && (config_.securityMode == SecurityMode::Open || !keySets_.empty());
}

void ProtocolManager::captureManagerFreshness() {
    if (!service_) return;
    const ManagerConfig running = service_->manager().config();
    config_.sessionId = running.sessionId;
    config_.sequence = running.sequence;
}

void ProtocolManager::dropService() {
    service_.reset();
    // What waits was meant for the old session and keys.
    inbox_->clear();
}

void ProtocolManager::resetConfiguration() {
    missingCredentialsLogged_ = false;
    verifications_.clear();
    clearRouting();
    dropService();
    // The next service is made (or the missing credentials logged) at the next pass.
    ks::tickwake::request();
}

void ProtocolManager::setManagerConfig(const ManagerConfig& config) {
    if (configGiven_ && same_config(config, givenConfig_)) return;
    cancelPendingSets("Sig-Net configuration changed before the SET was confirmed");
    // The counters in use: the running service's, or those saved when the last one was dropped (disabled,
    // key sets removed). A new service must continue them, or every node that heard the old one refuses it
    // as a replay until the old sequence is passed.
    const bool hadConfig = configGiven_;
    captureManagerFreshness();
    const ManagerConfig used = config_;
    givenConfig_ = config;
    configGiven_ = true;
    config_ = config;
    if (hadConfig && used.managerTuid == config.managerTuid && used.sessionId >= config.sessionId) {
        config_.sequence = used.sessionId == config.sessionId ? std::max(used.sequence, config.sequence) : used.sequence;
        config_.sessionId = used.sessionId;
    }
    if (configuredScopes_.empty()) configuredScopes_.push_back(config_.scope);
    resetConfiguration();
}

void ProtocolManager::setConfiguredScopes(std::span<const std::string> scopes) {
    std::vector<std::string> kept;
    for (const std::string& scope : scopes) {
        if (is_valid_scope(scope) && std::find(kept.begin(), kept.end(), scope) == kept.end()) kept.push_back(scope);
    }
    if (kept.empty()) kept.push_back(config_.scope.empty() ? std::string("local") : config_.scope);
    if (kept == configuredScopes_ && config_.scope == kept.front()) return;
    cancelPendingSets("Sig-Net scopes changed before the SET was confirmed");
    captureManagerFreshness();
    configuredScopes_ = std::move(kept);
    config_.scope = configuredScopes_.front();
    resetConfiguration();
}

void ProtocolManager::setKeys(const SecretKey32& managerGlobalKey, const SecretKey32& citizenKey) {
    std::vector<DiscoveryKeySet> sets(1);
    sets[0].id = "default";
    sets[0].name = "Default";
    sets[0].managerGlobalKey = managerGlobalKey;
    sets[0].citizenKey = citizenKey;
    if (same_key_sets(sets, keySets_) && managerGlobalKey_ == managerGlobalKey && citizenKey_ == citizenKey) return;
    cancelPendingSets("Sig-Net credentials changed before the SET was confirmed");
    captureManagerFreshness();
    managerGlobalKey_ = managerGlobalKey;
    citizenKey_ = citizenKey;
    keySets_ = std::move(sets);
    resetConfiguration();
}

void ProtocolManager::setKeySets(std::vector<DiscoveryKeySet> keySets) {
    std::erase_if(keySets, [](const DiscoveryKeySet& set) { return !set.usable(); });
    if (same_key_sets(keySets, keySets_)) return;
    cancelPendingSets("Sig-Net credentials changed before the SET was confirmed");
    captureManagerFreshness();
    keySets_ = std::move(keySets);
    managerGlobalKey_ = keySets_.empty() ? SecretKey32{} : keySets_.front().managerGlobalKey;
    citizenKey_ = keySets_.empty() ? SecretKey32{} : keySets_.front().citizenKey;
    resetConfiguration();
}

void ProtocolManager::setDispatcher(std::shared_ptr<Dispatcher> dispatcher) {
    if (dispatcher == dispatcher_) return;
    cancelPendingSets("Sig-Net transport changed before the SET was confirmed");
    captureManagerFreshness();
    // The service's subscriptions go before the dispatcher they point into.
    dropService();
    closeSocketIfOwned();
    dispatcher_ = std::move(dispatcher);
    socket_ = dispatcher_ ? dispatcher_->socket : nullptr;
    ownsSocket_ = false;
    if (dispatcher_) dispatcher_->signedDebugWarningsEnabled = signedDebugWarnings_;
    resetConfiguration();
}

void ProtocolManager::setSignedDebugWarningsEnabled(bool enabled) {
    signedDebugWarnings_ = enabled;
    if (dispatcher_) dispatcher_->signedDebugWarningsEnabled = enabled;
    if (service_) service_->manager().setSignedDebugWarningsEnabled(enabled);
}

void ProtocolManager::setUnifiedDeviceManager(UnifiedDeviceManager* manager) { bridge_.setUnifiedDeviceManager(manager); }

bool ProtocolManager::ensureSocketOpen() {
    if (dispatcher_) {
        socket_ = dispatcher_->socket;
    } else if (!socket_ && sockets_) {
        socket_ = sockets_->socketForPort(SIGNET_UDP_PORT);
        ownsSocket_ = false;
        if (!socket_) {
            socket_ = sockets_->openUdpSocket(SIGNET_UDP_PORT);
            ownsSocket_ = socket_ != nullptr;
        }
    }
    return socket_ != nullptr;
}

void ProtocolManager::closeSocketIfOwned() {
    if (ownsSocket_ && sockets_) {
        // The socket stops receiving first, so no datagram meets a destroyed dispatcher; the dispatcher
        // (which unhooks itself from the socket) goes before the socket manager frees the socket.
        if (socket_) socket_->close();
        dispatcher_.reset();
        sockets_->closeUdpSocket(SIGNET_UDP_PORT);
        socket_ = nullptr;
    }
    ownsSocket_ = false;
}

bool ProtocolManager::ensureService() {
    if (service_) return true;
    if (!ensureSocketOpen()) {
        NXLogging::logPlain(NXLogging::LogLevel::debug, "SigNet: discovery service could not open UDP socket on port " +
                                                 std::to_string(SIGNET_UDP_PORT));
        return false;
    }
    if (!dispatcher_) dispatcher_ = std::make_shared<Dispatcher>(socket_);
    dispatcher_->signedDebugWarningsEnabled = signedDebugWarnings_;
    std::vector<DiscoveryKeySet> sets = keySets_;
    if (config_.securityMode == SecurityMode::Open && sets.empty()) {
        sets.emplace_back();
        sets.back().id = "open";
        sets.back().name = "Open";
    }
    service_ = std::make_unique<ManagerService>(config_, time_, *dispatcher_, std::move(sets), inbox_);
    if (serviceSeed_) service_->seedJitter(*serviceSeed_);
    ++serviceStarts_;
    service_->setConfiguredScopes(configuredScopes_);
    service_->manager().setSignedDebugWarningsEnabled(signedDebugWarnings_);
    // The node table reports every change, from the intake and from its time-outs alike.
    service_->manager().setDiscoveryCallback([this](const DiscoveryUpdate& u) { handleDiscoveryUpdate(u); });
    service_->manager().setNodeSeenCallback([this](const DiscoveredNode& n) { bridge_.noteNodeSeen(n); });
    service_->manager().setSetReplyCallback(
        [this](const DiscoveredNode& node, std::uint16_t messageId, std::span<const ParsedTlv> tlvs) {
            handleSetReply(node, messageId, tlvs);
        });
    service_->manager().setRdmTodCallback([this](const RdmTodUpdate& u) { handleRdmTodUpdate(u); });
    service_->manager().setRdmResponseCallback([this](const RdmResponseUpdate& u) { handleRdmResponseUpdate(u); });
    service_->manager().setObservationCallback([this](const ObservedDevice& o) {
        bridge_.applyObservation(o);
        if (observationObserver_) observationObserver_(o);
    });
    service_->manager().setObservationEvictedCallback([this](const ObservedDevice& o) { bridge_.removeObservation(o); });
    service_->manager().setNodeEvictedCallback([this](const DiscoveredNode& n) { bridge_.removeNode(n.tuid); });
    initialPollPending_ = true;
    bindAllEnabledLinks();
    NXLogging::logPlain(NXLogging::LogLevel::debug, "SigNet: discovery service started for " +
                                             std::to_string(configuredScopes_.size()) + " scope(s)");
    return true;
}

void ProtocolManager::bindAllEnabledLinks() {
    if (!service_) return;
    service_->link = nullptr;
    service_->manager().subscribeDefaultGroups(nullptr);
    service_->receiver().bind();
    service_->bindPollSnooping();
    service_->bindLocalRoleDiscovery();
}

void ProtocolManager::tick() {
    if (mode_ == ProtocolMode::Disabled) return;
    // A passive manager keeps listening: what arrived is handled, and nothing is sent on a schedule.
    if (service_) service_->drain();
    if (service_) removeTimeoutedDevices(std::chrono::microseconds(now()));
    if (mode_ != ProtocolMode::Active) return;
    if (!hasCredentials()) {
        if (!missingCredentialsLogged_) {
            NXLogging::logPlain(NXLogging::LogLevel::debug, "SigNet: discovery is not running because manager TUID, manager "
                                                 "global key, or citizen key is missing");
            missingCredentialsLogged_ = true;
        }
        return;
    }
    missingCredentialsLogged_ = false;
    if (!ensureService()) return;
    service_->pollQueryLevel = initialPollPending_ ? QueryLevel::Full : QueryLevel::Heartbeat;
    service_->pollEndpointFilter = 0xFFFF;
    service_->pollMessageId = 1;
    service_->lastPollSent = service_->checkPollSchedule();
    service_->scheduler().checkAndRun();
    if (service_->lastPollSent) initialPollPending_ = false;
    tickPendingSets();
    tickIpv4Verifications();
    tickRdmQueue();
    tickFifoRefresh();
    tickTodRefresh();
}

std::optional<std::int64_t> ProtocolManager::nextTickDue() const {
    if (mode_ == ProtocolMode::Disabled) return std::nullopt;
    const std::int64_t t = now();
    EarliestDue<std::int64_t> due;
    if (service_) {
        // The tick drains a batch per pass; a datagram put in the inbox wakes it.
        if (inbox_->size() != 0) return t;
        const Manager& manager = service_->manager();
        due.take(manager.nodeTable().nextTimeoutAt(service_->nodeTimeout, [this](const Tuid& tuid) {
            // A node whose move is being verified waits for the verification's end.
            return std::any_of(verifications_.begin(), verifications_.end(),
                               [&](const Ipv4Verification& v) { return v.node.tuid == tuid; });
        }));
        due.take(manager.nextTodAssemblyDrop());
        due.take(manager.nextBeaconObservationChange(BEACON_OBSERVATION_MAX_AGE_US));
        // The local role's announcements and replies (run by the drain, and by the active pass).
        due.take(service_->scheduler().nextDueTime());
    }
    if (mode_ != ProtocolMode::Active) return due.get();
    if (!hasCredentials()) return missingCredentialsLogged_ ? due.get() : std::optional<std::int64_t>(t);
    if (!service_) return t;
    due.take(nextActiveDue(t));
    return due.get();
}

std::optional<std::int64_t> ProtocolManager::nextActiveDue(std::int64_t t) const {
    EarliestDue<std::int64_t> due;
    due.take(service_->nextPollDue());
    {
        // Retransmitted, or failed after the last send, an interval after the latest send.
        const std::lock_guard lock(pendingSetsMutex_);
        for (const PendingSet& p : pendingSets_) due.take(p.lastSentAt + SET_RETRANSMIT_INTERVAL_US);
    }
    for (const Ipv4Verification& v : verifications_) {
        if (v.answeredAt) {
            due.take(*v.answeredAt + IPV4_VERIFICATION_INTERVAL_US);
            continue;
        }
        // Heard from the new address: the pass notes it.
        const auto known = service_->manager().findDiscoveredNode(v.node.tuid);
        if (known && known->sourceIp == v.node.sourceIp) return t;
        due.take(v.lastPollAt + IPV4_VERIFICATION_INTERVAL_US);
    }
    std::vector<RdmUidBytes> waiting;
    {
        // A queued command is dropped at its deadline; it goes as soon as its endpoint has a place, which
        // only a pass's intake or a new command brings (both come with a pass).
        const std::lock_guard lock(queueMutex_);
        for (const PendingRdmCommand& command : rdmQueue_) {
            due.take(command.deadline);
            waiting.push_back(command.uid);
        }
    }
    const std::lock_guard lock(routingMutex_);
    for (const RdmUidBytes& uid : waiting) {
        const auto route = uidRoutes_.find(uid);
        if (route == uidRoutes_.end()) continue;
        const auto it = endpointStates_.find(route->second);
        if (it != endpointStates_.end() && it->second.rdmEnabled && it->second.flowControlKnown &&
            it->second.fifoAvailable != 0)
            return t;
    }
    for (const auto& [key, state] : endpointStates_) {
        if (state.rdmEnabled && state.flowControlKnown && state.fifoCapacity != 0 && state.fifoAvailable == 0)
            due.take(state.fifoExhaustedAt + FIFO_REFRESH_DELAY_US);
    }
    for (const auto& [key, sentAt] : todRefreshTimes_) {
        const auto state = endpointStates_.find(key);
        // An entry without an RDM endpoint is dropped by the next pass.
        if (state == endpointStates_.end() || !state->second.rdmEnabled) return t;
        due.take(sentAt + TOD_REFRESH_INTERVAL_US);
    }
    return due.get();
}

void ProtocolManager::removeTimeoutedDevices(std::chrono::microseconds /*now*/) {
    if (!service_) return;
    // The updates reach handleDiscoveryUpdate through the node table's callback. A node moving to a new
    // static address is silent until its host has applied it, which may take longer than the time-out;
    // the verification of the move decides, and once it ends the time-out applies again.
    service_->manager().checkForTimeouts(service_->nodeTimeout, [this](const Tuid& tuid) {
        return std::any_of(verifications_.begin(), verifications_.end(),
                           [&](const Ipv4Verification& v) { return v.node.tuid == tuid; });
    });
    for (const ObservedDevice& expired :
         service_->manager().expireBeaconObservations(now(), BEACON_OBSERVATION_MAX_AGE_US))
        bridge_.removeObservation(expired);
}

void ProtocolManager::setMode(ProtocolMode mode) {
    if (mode == mode_) return;
    mode_ = mode;
    // The next pass follows the new mode's schedule.
    ks::tickwake::request();
    if (mode == ProtocolMode::Active) return;
    cancelPendingSets("Sig-Net stopped being active before the SET was confirmed");
    if (mode != ProtocolMode::Disabled) return;
    captureManagerFreshness();
    dropService();
    closeSocketIfOwned();
    clearRouting();
    if (!dispatcher_) socket_ = nullptr;
}

void ProtocolManager::clearRemoteDevices() {
    cancelPendingSets("Sig-Net devices were cleared before the SET was confirmed");
    bridge_.clearObservations();
    clearRouting();
    if (!service_) return;
    service_->manager().clearDiscoveredNodes();
    service_->manager().clearObservedDevices();
}

void ProtocolManager::handleDiscoveryUpdate(const DiscoveryUpdate& update) {
    bridge_.removeBeaconObservations(update.node.tuid);
    bridge_.applyDiscoveryUpdate(update);
    updateEndpointState(update);
    sendFollowUpQueries(update);
    if (discoveryObserver_) discoveryObserver_(update);
}

}  // namespace signet

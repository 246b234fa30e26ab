#include "signet/manager/ProtocolManager.h"

#include <algorithm>

#include "foundation/EarliestDue.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"
#include "net/NXSocketManager.h"
#include "signet/DeviceStateTlv.h"
#include "signet/Dispatcher.h"
#include "signet/RdmFrame.h"
#include "foundation/RdmUid.h"
#include "signet/Tid.h"
#include "signet/Uri.h"

namespace signet {
namespace {

constexpr std::uint16_t BASIC_ROOT_QUERY_TIDS[] = {TID_RT_DEVICE_LABEL, TID_RT_PROTOCOL_VERSION,
                                                   TID_RT_FIRMWARE_VERSION, TID_RT_ROLE_CAPABILITY, TID_RT_MODEL_NAME};
// The root query of a node that has not told us its TIDs or its current IPv4 yet also asks for them: the
// device controller renames and readdresses only with them.
constexpr std::uint16_t FULL_ROOT_QUERY_TIDS[] = {TID_RT_DEVICE_LABEL,     TID_RT_PROTOCOL_VERSION, TID_RT_FIRMWARE_VERSION,
                                                  TID_RT_ROLE_CAPABILITY,  TID_RT_MODEL_NAME,       TID_RT_SUPPORTED_TIDS,
                                                  TID_NW_IPV4_MODE,        TID_NW_IPV4_CURRENT};
constexpr std::uint16_t BASIC_ENDPOINT_QUERY_TIDS[] = {TID_EP_UNIVERSE, TID_EP_LABEL, TID_EP_CAPABILITY};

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

constexpr std::uint8_t DIRECTION_RDM = 4;
constexpr std::uint32_t CAPABILITY_RDM = 4 | 8;  // consumes or supplies RDM

// Takes an endpoint's report of its RDM queue. The node counted what had reached it when it wrote the
// report; commands still on their way (or read after it) are not in it, so the budget is at most the
// places that the commands not answered yet leave free.
void take_flow_control(ProtocolManager::RdmEndpointState& state, std::uint8_t capacity, std::uint8_t available,
                       std::int64_t now) {
    std::erase_if(state.unanswered, [&](const auto& entry) { return entry.second <= now; });
    const std::size_t free = capacity > state.unanswered.size() ? capacity - state.unanswered.size() : 0;
    state.fifoCapacity = capacity;
    state.fifoAvailable = static_cast<std::uint8_t>(std::min<std::size_t>(available, free));
    if (state.fifoAvailable == 0 && available != 0) state.fifoExhaustedAt = now;
    state.flowControlKnown = true;
}

bool carries_rdm(const DiscoveredNode& node) {
    return node.endpoint != 0 && node.hasDirection && (node.direction & DIRECTION_RDM) != 0 &&
           (node.endpointCapability & CAPABILITY_RDM) != 0;
}

bool lacks_controller_values(const DiscoveredNode& node) {
    return node.supportedTids.empty() || !node.hasNetwork || node.network.ipv4CurrentAddress.value == 0;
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

void ProtocolManager::sendFollowUpQueries(const DiscoveryUpdate& update) {
    if (!service_) return;
    if (update.kind == DiscoveryUpdateKind::Lost || update.kind == DiscoveryUpdateKind::TimedOut) {
        const std::lock_guard lock(routingMutex_);
        std::erase_if(todRefreshTimes_, [&](const auto& e) { return e.first.first == update.node.tuid; });
        return;
    }
    const DiscoveredNode& node = update.node;
    if (update.changeCountChanged) service_->sendTargetedConfigPoll(node, CONFIG_POLL_MESSAGE_ID);
    const bool basicMissing = node.deviceLabel.empty() || node.modelName.empty() || node.protocolVersion == 0 ||
                              node.roleCapability == 0;
    if (lacks_controller_values(node))
        service_->sendManagerQuery(node.tuid, 0, FULL_ROOT_QUERY_TIDS, ROOT_QUERY_MESSAGE_ID);
    else if (basicMissing)
        service_->sendManagerQuery(node.tuid, 0, BASIC_ROOT_QUERY_TIDS, ROOT_QUERY_MESSAGE_ID);
    if (node.endpoint == 0) {
        // A root report (the node's start-up announce among them) names how many endpoints it has: ask
        // each one not known yet for its universe and label now, so its port is listed with the node
        // rather than after the next broadcast poll. Bounded by a node's share of endpoint records.
        if (!node.hasEndpointCount) return;
        const std::uint16_t count = std::uint16_t(
            std::min<std::size_t>(node.endpointCount, RemoteDeviceManager::ENDPOINT_RECORDS_PER_NODE));
        for (std::uint16_t e = 1; e <= count; ++e) {
            const auto known = service_->manager().nodeTable().findEndpoint(node.tuid, e);
            if (known && known->universe != 0 && !known->endpointLabel.empty()) continue;
            service_->sendManagerQuery(node.tuid, e, BASIC_ENDPOINT_QUERY_TIDS, ENDPOINT_QUERY_MESSAGE_ID);
        }
        return;
    }
    if (node.universe == 0 || node.endpointLabel.empty())
        service_->sendManagerQuery(node.tuid, node.endpoint, BASIC_ENDPOINT_QUERY_TIDS, ENDPOINT_QUERY_MESSAGE_ID);
    sendTodQueryIfDue(update);
}

std::uint16_t ProtocolManager::nextSetMessageId() {
    setMessageId_ = nextMessageId(setMessageId_);
    return setMessageId_;
}

std::size_t ProtocolManager::pendingSetCount() const {
    const std::lock_guard lock(pendingSetsMutex_);
    return pendingSets_.size();
}

bool ProtocolManager::sendManagerSet(const Tuid& tuid, std::uint16_t endpoint, std::vector<ManagerCommandTlv> tlvs,
                                     UnauthenticatedLevelProtocolConfirmation confirmation, SetCompletion completion) {
    if (mode_ != ProtocolMode::Active || tlvs.empty() || !ensureService()) return false;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        if (std::any_of(pendingSets_.begin(), pendingSets_.end(),
                        [&](const PendingSet& p) { return p.tuid == tuid && p.endpoint == endpoint; }))
            return false;
    }
    const auto node = service_->manager().findDiscoveredNode(tuid);
    if (!node || node->offboarded) return false;
    if (config_.securityMode == SecurityMode::Secure && !node->authenticated) return false;
    PendingSet pending{tuid, endpoint, std::move(tlvs), confirmation, nextSetMessageId(), 1, now(), std::move(completion)};
    if (!service_->sendManagerSet(*node, endpoint, pending.tlvs, confirmation, pending.messageId)) return false;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        pendingSets_.push_back(std::move(pending));
    }
    // Its retransmission is a time the tick has yet to plan for.
    ks::tickwake::request();
    return true;
}

void ProtocolManager::tickPendingSets() {
    const std::int64_t t = now();
    std::vector<PendingSet> failed;
    std::vector<PendingSet> resend;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        for (auto it = pendingSets_.begin(); it != pendingSets_.end();) {
            if (t - it->lastSentAt < SET_RETRANSMIT_INTERVAL_US) {
                ++it;
            } else if (it->sendCount >= MAX_SET_SENDS) {
                failed.push_back(std::move(*it));
                it = pendingSets_.erase(it);
            } else {
                it->messageId = nextSetMessageId();
                it->lastSentAt = t;
                ++it->sendCount;
                resend.push_back(PendingSet{it->tuid, it->endpoint, it->tlvs, it->confirmation, it->messageId,
                                            it->sendCount, t, nullptr});
                ++it;
            }
        }
    }
    for (const PendingSet& p : resend) {
        const auto node = service_ ? service_->manager().findDiscoveredNode(p.tuid) : std::nullopt;
        if (!node || !service_->sendManagerSet(*node, p.endpoint, p.tlvs, p.confirmation, p.messageId))
            NXLogging::logPlain(NXLogging::LogLevel::warning, "SigNet: failed to retransmit pending SET to " +
                                                                  tuid_to_hex(p.tuid) + " endpoint " +
                                                                  std::to_string(p.endpoint));
    }
    for (PendingSet& p : failed) {
        if (p.completion) p.completion(false, "Sig-Net SET was not confirmed after five retransmissions", {});
    }
}

void ProtocolManager::handleSetReply(const DiscoveredNode& node, std::uint16_t messageId,
                                     std::span<const ParsedTlv> tlvs) {
    std::optional<PendingSet> confirmed;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        const auto it = std::find_if(pendingSets_.begin(), pendingSets_.end(), [&](const PendingSet& p) {
            return p.tuid == node.tuid && p.endpoint == node.endpoint && p.messageId == messageId;
        });
        if (it == pendingSets_.end()) return;
        confirmed = std::move(*it);
        pendingSets_.erase(it);
    }
    // What the node reports for the TIDs it was given: its values after the SET.
    std::vector<ManagerCommandTlv> reported;
    for (const ParsedTlv& tlv : tlvs) {
        const bool written = std::any_of(confirmed->tlvs.begin(), confirmed->tlvs.end(),
                                         [&](const ManagerCommandTlv& w) { return w.type == tlv.type; });
        if (written) reported.push_back(ManagerCommandTlv{tlv.type, std::vector<std::uint8_t>(tlv.value.begin(), tlv.value.end())});
    }
    std::optional<IPv4> address;
    bool staticMode = false;
    for (const ManagerCommandTlv& tlv : confirmed->tlvs) {
        if (tlv.type == TID_NW_IPV4_ADDRESS) address = parse_tid_nw_ipv4_address(tlv.value);
        if (tlv.type == TID_NW_IPV4_MODE) staticMode = parse_tid_nw_ipv4_mode(tlv.value) == std::uint8_t{0};
    }
    // A written value the reply left out counts as held (the node confirmed the SET): the node table, and
    // the device the views read, take it before the completion. Network values are left to the reply and
    // the verification polls.
    std::vector<ManagerCommandTlv> assumed;
    for (const ManagerCommandTlv& tlv : confirmed->tlvs) {
        const bool network = (tlv.type & 0xFF00) == (TID_NW_IPV4_MODE & 0xFF00);
        const bool inReply = std::any_of(reported.begin(), reported.end(),
                                         [&](const ManagerCommandTlv& r) { return r.type == tlv.type; });
        if (!network && !inReply) assumed.push_back(tlv);
    }
    if (service_ && !assumed.empty()) service_->manager().applyConfirmedValues(node, assumed);
    if (staticMode && address) {
        DiscoveredNode moved = node;
        moved.sourceIp = *address;
        if (!service_ || !service_->sendTargetedConfigPoll(moved, nextSetMessageId())) {
            if (confirmed->completion)
                confirmed->completion(false, "Sig-Net SET was confirmed, but the new IPv4 address could not be verified",
                                      {});
            return;
        }
        std::erase_if(verifications_, [&](const Ipv4Verification& v) { return v.node.tuid == node.tuid; });
        verifications_.push_back(Ipv4Verification{moved, 1, now(), std::nullopt});
    }
    if (confirmed->completion)
        confirmed->completion(true,
                              staticMode ? "Sig-Net SET confirmed and IPv4 verification started" : "Sig-Net SET confirmed",
                              reported);
}

void ProtocolManager::tickIpv4Verifications() {
    if (!service_) return;
    const std::int64_t t = now();
    std::erase_if(verifications_, [&](Ipv4Verification& v) {
        const auto known = service_->manager().findDiscoveredNode(v.node.tuid);
        // The node answering from its new address holds it now, but it may have answered a broadcast poll:
        // it keeps the change only once a poll for it alone reached it there. A poll sent before the
        // address existed waits for address resolution and arrives after later packets of ours, so the
        // node refuses it as a replay. One last poll, an interval after the node answered from there
        // (resolution done), ends the verification.
        if (known && known->sourceIp == v.node.sourceIp && !v.answeredAt) v.answeredAt = t;
        if (v.answeredAt) {
            if (t - *v.answeredAt < IPV4_VERIFICATION_INTERVAL_US) return false;
            service_->sendTargetedConfigPoll(v.node, nextSetMessageId());
            return true;
        }
        if (t - v.lastPollAt < IPV4_VERIFICATION_INTERVAL_US) return false;
        if (v.polls >= MAX_IPV4_VERIFICATION_POLLS) return true;
        ++v.polls;
        v.lastPollAt = t;
        service_->sendTargetedConfigPoll(v.node, nextSetMessageId());
        return false;
    });
}

void ProtocolManager::cancelPendingSets(const std::string& message) {
    std::vector<PendingSet> cancelled;
    {
        const std::lock_guard lock(pendingSetsMutex_);
        cancelled.swap(pendingSets_);
    }
    for (PendingSet& p : cancelled) {
        if (p.completion) p.completion(false, message, {});
    }
}

void ProtocolManager::clearRouting() {
    const std::lock_guard lock(routingMutex_);
    todRefreshTimes_.clear();
    endpointStates_.clear();
    uidRoutes_.clear();
}

void ProtocolManager::dropRoutesTo(RdmEndpointState& state) {
    const EndpointKey key{state.tuid, state.endpoint};
    for (const RdmUidBytes& uid : state.tod) {
        const auto route = uidRoutes_.find(uid);
        if (route != uidRoutes_.end() && route->second == key) uidRoutes_.erase(route);
    }
}

void ProtocolManager::updateEndpointState(const DiscoveryUpdate& update) {
    const DiscoveredNode& node = update.node;
    const std::lock_guard lock(routingMutex_);
    if (update.kind == DiscoveryUpdateKind::Lost || update.kind == DiscoveryUpdateKind::TimedOut) {
        // Every UID these endpoints reported loses its route, wherever it points now.
        for (auto it = endpointStates_.begin(); it != endpointStates_.end();) {
            if (it->first.first != node.tuid) {
                ++it;
                continue;
            }
            for (const RdmUidBytes& uid : it->second.tod) uidRoutes_.erase(uid);
            it = endpointStates_.erase(it);
        }
        return;
    }
    if (node.endpoint == 0) return;
    const EndpointKey key{node.tuid, node.endpoint};
    auto it = endpointStates_.find(key);
    if (it == endpointStates_.end()) {
        if (endpointStates_.size() >= MAX_ENDPOINT_STATES) return;
        it = endpointStates_.emplace(key, RdmEndpointState{}).first;
    }
    RdmEndpointState& state = it->second;
    state.tuid = node.tuid;
    state.endpoint = node.endpoint;
    state.scope = node.replyScope;
    state.keySetId = node.keySetId;
    if (node.hasDirection) state.rdmEnabled = (node.direction & DIRECTION_RDM) != 0;
    // The merged node keeps an old report; taking it again would refill a budget the commands sent since
    // have used.
    if (update.rdmFlowControlReported) take_flow_control(state, node.rdmFifoCapacity, node.rdmFifoAvailable, now());
    if (!state.rdmEnabled) {
        dropRoutesTo(state);
        todRefreshTimes_.erase(key);
    }
}

void ProtocolManager::sendTodQueryIfDue(const DiscoveryUpdate& update) {
    const DiscoveredNode& node = update.node;
    if (!service_ || !carries_rdm(node)) return;
    const EndpointKey key{node.tuid, node.endpoint};
    {
        const std::lock_guard lock(routingMutex_);
        if (todRefreshTimes_.contains(key) && !update.changeCountChanged) return;
    }
    // Sent without the routing lock: a send can block, and command threads read budgets under it.
    if (!service_->sendTodQuery(node.tuid, node.endpoint, node.replyScope, node.keySetId, TOD_QUERY_MESSAGE_ID)) return;
    const std::lock_guard lock(routingMutex_);
    todRefreshTimes_[key] = now();
}

bool ProtocolManager::sendRdmCommand(const RdmUidBytes& uid, Bytes rdm, std::uint16_t messageId) {
    if (!service_) return false;
    EndpointKey key;
    std::string scope, keySetId;
    std::uint8_t left = 0;
    {
        // The budget is taken under the lock and the command sent after it: a send can block, and
        // command threads read budgets under this lock.
        const std::lock_guard lock(routingMutex_);
        if (mode_ != ProtocolMode::Active) return false;
        const auto route = uidRoutes_.find(uid);
        if (route == uidRoutes_.end()) return false;
        const auto it = endpointStates_.find(route->second);
        if (it == endpointStates_.end()) return false;
        RdmEndpointState& state = it->second;
        if (!state.rdmEnabled || !state.flowControlKnown || state.fifoAvailable == 0) return false;
        key = route->second;
        scope = state.scope;
        keySetId = state.keySetId;
        const std::int64_t t = now();
        state.unanswered[messageId] = t + RDM_UNANSWERED_LIMIT_US;
        if (--state.fifoAvailable == 0) state.fifoExhaustedAt = t;
        left = state.fifoAvailable;
    }
    if (service_->sendRdmCommand(key.first, key.second, rdm, scope, keySetId, messageId)) return true;
    // Not sent: the place goes back, unless a report of the node's queue replaced the budget meanwhile.
    const std::lock_guard lock(routingMutex_);
    if (const auto it = endpointStates_.find(key); it != endpointStates_.end()) {
        it->second.unanswered.erase(messageId);
        if (it->second.fifoAvailable == left && left < it->second.fifoCapacity) ++it->second.fifoAvailable;
    }
    return false;
}

bool ProtocolManager::queueRdmCommand(const RdmUidBytes& uid, Bytes rdm, std::uint16_t messageId,
                                      std::uint32_t timeoutMs) {
    if (timeoutMs == 0 || !is_valid_rdm_packet(rdm)) return false;
    {
        const std::lock_guard lock(routingMutex_);
        if (mode_ != ProtocolMode::Active) return false;
        const auto route = uidRoutes_.find(uid);
        if (route == uidRoutes_.end()) return false;
        const auto it = endpointStates_.find(route->second);
        if (it == endpointStates_.end() || !it->second.rdmEnabled || !it->second.flowControlKnown) return false;
    }
    PendingRdmCommand command{uid, std::vector<std::uint8_t>(rdm.begin(), rdm.end()), messageId,
                              now() + static_cast<std::int64_t>(timeoutMs) * 1000};
    {
        const std::lock_guard lock(queueMutex_);
        if (rdmQueue_.size() >= MAX_QUEUED_RDM_COMMANDS) return false;
        rdmQueue_.push_back(std::move(command));
    }
    // The tick sends it.
    ks::tickwake::request();
    return true;
}

std::optional<std::uint8_t> ProtocolManager::rdmFifoAvailable(const RdmUidBytes& uid) const {
    const std::lock_guard lock(routingMutex_);
    const auto route = uidRoutes_.find(uid);
    if (route == uidRoutes_.end()) return std::nullopt;
    const auto it = endpointStates_.find(route->second);
    if (it == endpointStates_.end() || !it->second.flowControlKnown) return std::nullopt;
    return it->second.fifoAvailable;
}

std::size_t ProtocolManager::queuedRdmCommandCount() const {
    const std::lock_guard lock(queueMutex_);
    return rdmQueue_.size();
}

std::size_t ProtocolManager::uidRouteCount() const {
    const std::lock_guard lock(routingMutex_);
    return uidRoutes_.size();
}

std::optional<ProtocolManager::EndpointKey> ProtocolManager::routeOf(const RdmUidBytes& uid) const {
    const std::lock_guard lock(routingMutex_);
    const auto route = uidRoutes_.find(uid);
    if (route == uidRoutes_.end()) return std::nullopt;
    return route->second;
}

void ProtocolManager::tickRdmQueue() {
    std::deque<PendingRdmCommand> work;
    {
        const std::lock_guard lock(queueMutex_);
        work.swap(rdmQueue_);
    }
    const std::int64_t t = now();
    std::deque<PendingRdmCommand> kept;
    for (PendingRdmCommand& command : work) {
        if (t >= command.deadline) continue;  // the caller's own time-out reports it
        if (!sendRdmCommand(command.uid, command.data, command.messageId)) kept.push_back(std::move(command));
    }
    if (kept.empty()) return;
    const std::lock_guard lock(queueMutex_);
    rdmQueue_.insert(rdmQueue_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

namespace {

// A query chosen under the routing lock and sent after it.
struct DueQuery {
    ProtocolManager::EndpointKey key;
    std::string scope;
    std::string keySetId;
    std::uint16_t messageId = 0;
};

}  // namespace

void ProtocolManager::tickFifoRefresh() {
    if (!service_) return;
    const std::int64_t t = now();
    std::vector<DueQuery> due;
    {
        const std::lock_guard lock(routingMutex_);
        for (auto& [key, state] : endpointStates_) {
            if (!state.rdmEnabled || !state.flowControlKnown || state.fifoCapacity == 0 || state.fifoAvailable != 0 ||
                t - state.fifoExhaustedAt < FIFO_REFRESH_DELAY_US)
                continue;
            fifoMessageId_ = nextMessageId(fifoMessageId_);
            due.push_back({key, state.scope, state.keySetId, fifoMessageId_});
        }
    }
    const std::uint16_t tid = TID_RDM_FLOW_CONTROL;
    for (const DueQuery& query : due) {
        if (!service_->sendManagerQuery(query.key.first, query.key.second, std::span(&tid, 1), query.scope,
                                        query.keySetId, query.messageId))
            continue;
        const std::lock_guard lock(routingMutex_);
        if (const auto it = endpointStates_.find(query.key); it != endpointStates_.end()) it->second.fifoExhaustedAt = t;
    }
}

void ProtocolManager::tickTodRefresh() {
    if (!service_) return;
    const std::int64_t t = now();
    std::vector<DueQuery> due;
    {
        const std::lock_guard lock(routingMutex_);
        for (auto it = todRefreshTimes_.begin(); it != todRefreshTimes_.end();) {
            const auto state = endpointStates_.find(it->first);
            if (state == endpointStates_.end() || !state->second.rdmEnabled) {
                it = todRefreshTimes_.erase(it);
                continue;
            }
            if (t - it->second >= TOD_REFRESH_INTERVAL_US)
                due.push_back({it->first, state->second.scope, state->second.keySetId, TOD_QUERY_MESSAGE_ID});
            ++it;
        }
    }
    for (const DueQuery& query : due) {
        if (!service_->sendTodQuery(query.key.first, query.key.second, query.scope, query.keySetId, query.messageId))
            continue;
        const std::lock_guard lock(routingMutex_);
        if (const auto it = todRefreshTimes_.find(query.key); it != todRefreshTimes_.end()) it->second = t;
    }
}

void ProtocolManager::handleRdmTodUpdate(const RdmTodUpdate& update) {
    const EndpointKey key{update.tuid, update.endpoint};
    bool dropped = false;
    {
        const std::lock_guard lock(routingMutex_);
        const auto it = endpointStates_.find(key);
        if (it == endpointStates_.end() || !it->second.rdmEnabled) return;
        RdmEndpointState& state = it->second;
        dropRoutesTo(state);
        state.tod.clear();
        for (const RdmUidBytes& uid : update.uids) {
            const auto route = uidRoutes_.find(uid);
            if (route == uidRoutes_.end() && uidRoutes_.size() >= MAX_UID_ROUTES) {
                dropped = true;
                continue;
            }
            state.tod.insert(uid);
            uidRoutes_[uid] = key;
        }
        if (dropped) {
            const std::int64_t t = now();
            if (routeCapWarned_ && t - lastRouteCapWarning_ < ROUTE_CAP_WARNING_INTERVAL_US) dropped = false;
            else {
                routeCapWarned_ = true;
                lastRouteCapWarning_ = t;
            }
        }
    }
    if (dropped)
        NXLogging::logPlain(NXLogging::LogLevel::warning,
                            "SigNet: RDM route table full (" + std::to_string(MAX_UID_ROUTES) +
                                " UIDs); devices of " + tuid_to_hex(update.tuid) + " endpoint " +
                                std::to_string(update.endpoint) + " left without a route");
    // A single UID is the node's own identity only when it is the node's TUID read as an RDM UID (a node
    // answering RDM itself); one fixture behind a node keeps its own device.
    if (update.uids.size() == 1 && std::equal(update.uids[0].begin(), update.uids[0].end(), update.tuid.begin()))
        bridge_.applyRdmIdentity(update.tuid, RdmUid::fromWire(update.uids[0]));
    if (rdmTodCallback_) rdmTodCallback_(update);
}

void ProtocolManager::handleRdmResponseUpdate(const RdmResponseUpdate& update) {
    {
        const std::lock_guard lock(routingMutex_);
        const auto it = endpointStates_.find(EndpointKey{update.tuid, update.endpoint});
        if (it != endpointStates_.end()) {
            it->second.unanswered.erase(update.messageId);  // the command it answers has left the queue
            if (update.rdmFifoCapacity && update.rdmFifoAvailable)
                take_flow_control(it->second, *update.rdmFifoCapacity, *update.rdmFifoAvailable, now());
        }
    }
    if (rdmResponseCallback_) rdmResponseCallback_(update);
}

}  // namespace signet

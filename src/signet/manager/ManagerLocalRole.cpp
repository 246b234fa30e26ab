// The manager's local role: for every key set and scope a node receiver with the manager's TUID that
// announces itself once, answers polls (at once for a poll of one TUID, after a random back-off for a
// range) and reports security events to the network, at most one packet per event type and second.
#include <algorithm>

#include "foundation/NXSystemTimeInterface.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Uri.h"
#include "signet/manager/ManagerService.h"

namespace signet {

NodeRootData ManagerService::makeLocalRoleRootData() const {
    NodeRootData root;
    root.protocolVersion = 1;
    root.firmwareVersionId = identity_.firmwareVersion;
    root.firmwareVersion = identity_.firmwareVersionText;
    root.deviceLabel = identity_.deviceLabel;
    root.modelName = identity_.modelName;
    root.roleCapability = identity_.roleCapability;
    root.endpointCount = 0;
    return root;
}

// Both ends can be drawn, so a back-off of 0 is possible. The value is in milliseconds; callers
// multiply by 1000 for the microsecond schedule, so a draw of 250 becomes 250000.
std::uint16_t ManagerService::nextLocalRoleBackoff() {
    return std::uniform_int_distribution<std::uint16_t>(0, MAX_LOCAL_ROLE_BACKOFF_MS)(rng_);
}

// The session and sequence are only a snapshot of the manager's config, zero in open mode. The
// announce and security event paths overwrite both with a freshly drawn pair before they build a
// packet.
NodeConfig ManagerService::localRoleNodeConfig(std::string_view scope) const {
    const ManagerConfig counters = manager_.config();
    NodeConfig config;
    config.tuid = managerTuid_;
    config.manufacturerCode = identity_.manufacturerCode;
    config.productVariantId = identity_.productVariantId;
    config.scope = std::string(scope);
    // The manager has no data endpoint of its own.
    config.endpointCount = 0;
    const bool open = securityMode_ == SecurityMode::Open;
    config.sessionId = open ? 0 : counters.sessionId;
    config.sequenceNumber = open ? 0 : counters.sequence;
    config.securityMode = securityMode_;
    return config;
}

// Two key sets and three scopes give six receivers, the scopes of the first set coming first. The
// scopes are read when the list is built, so they have to be configured before that.
void ManagerService::bindLocalRoleDiscovery() {
    if (localRoleBound_ || identity_.roleCapability == 0) return;
    // Built once: a bind that could not subscribe keeps them for the next attempt.
    if (localRoles_.empty()) {
        for (const DiscoveryKeySet& set : keySets_) {
            for (const std::string& scope : configuredScopes_) {
                auto receiver = std::make_unique<NodeReceiver>(localRoleNodeConfig(scope), makeLocalRoleRootData(),
                                                               NodeEndpointData{}, &time_);
                // Every local-role packet takes its numbers from the manager's counters.
                receiver->sessionStateProvider = [this] { return manager_.nextSessionAndSequence(); };
                // The observer names its own receiver as the one to leave out. The raw pointer
                // stays valid when the unique_ptr moves into the list and when the list grows,
                // since the receiver keeps its place on the heap.
                NodeReceiver* self = receiver.get();
                receiver->securityEventObserver = [this, self](std::uint16_t type, IPv4 source) {
                    publishSecurityEvent(type, source, self->config.scope, self);
                };
                localRoles_.push_back(LocalRoleIdentity{std::move(receiver), set.managerGlobalKey, set.citizenKey, {}, 0});
            }
        }
    }
    // Without a feed the service stays unbound and nothing is announced; a later call tries the
    // subscription again.
    if (!subscribePollFeed()) return;
    localRoleBound_ = true;
    for (std::size_t i = 0; i < localRoles_.size(); ++i) scheduleLocalRoleAnnounce(i);
}

void ManagerService::scheduleLocalRoleAnnounce(std::size_t index) {
    const std::int64_t due = now() + static_cast<std::int64_t>(nextLocalRoleBackoff()) * 1000;
    scheduler_.addTaskAt(due, [this, index] {
        const LocalRoleIdentity& identity = localRoles_[index];
        // Numbers are drawn when the task runs, not when it is scheduled, so packets sent during
        // the back-off cannot leave this one with an older sequence.
        const auto counters = manager_.nextSessionAndSequence();
        if (!counters) return;
        NodeResponder::AnnounceRequest request;
        request.config = localRoleNodeConfig(identity.receiver->config.scope);
        request.config.sessionId = counters->first;
        request.config.sequenceNumber = counters->second;
        request.protocolVersion = 1;
        request.roleCapability = identity_.roleCapability;
        request.messageId = takeLocalRoleMessageId();
        const auto packet = responder_.buildAnnouncePacket(request, identity.citizenKey.array());
        if (packet) sendLocalRolePacket(*packet);
    });
}

void ManagerService::handleLocalRolePoll(const ManagerInbox::Datagram& datagram, const ParsedPacket& packet) {
    const auto matches = [&](const LocalRoleIdentity& identity) {
        return identity.receiver->config.securityMode == packet.security.mode &&
               build_poll_uri(identity.receiver->config.scope) == packet.uri;
    };
    // Kept apart from the answering identity: its scope goes into the event when no key verifies,
    // and in open mode it answers alone even if several key sets share the scope.
    const auto first = std::find_if(localRoles_.begin(), localRoles_.end(), matches);
    if (first == localRoles_.end()) return;
    auto answering = first;
    if (packet.security.mode == SecurityMode::Secure) {
        // Identities of different key sets share one poll URI, so the HMAC decides which of them
        // the poll is meant for.
        answering = std::find_if(first, localRoles_.end(), [&](const LocalRoleIdentity& identity) {
            return matches(identity) && verify_packet_hmac(packet, identity.managerGlobalKey.array());
        });
        if (answering == localRoles_.end()) {
            publishSecurityEvent(SECURITY_EVENT_HMAC_FAILURE, datagram.connection.sourceIp,
                                 first->receiver->config.scope, nullptr);
            return;
        }
    }
    const auto poll = parse_poll_request_packet(packet);
    if (!poll) return;
    // A poll whose range leaves us out gets no reply; it need not wait behind one that does.
    if (!NodeMatcher::isTuidInRange(managerTuid_, poll->tuid_low, poll->tuid_high)) return;
    LocalRoleIdentity& identity = *answering;
    const std::pair range{poll->tuid_low, poll->tuid_high};
    // One waiting reply per range: a manager that polls again before it was answered gets that answer.
    if (identity.pendingRanges.contains(range)) return;
    // Each waiting reply holds a copy of its datagram, so their number is bounded. The duplicate
    // test comes first, so a repeated range is not counted as refused.
    if (identity.pendingRanges.size() >= MAX_LOCAL_ROLE_PENDING_RANGES) {
        ++localRolePollsRefused_;
        return;
    }
    const std::int64_t delayUs =
        poll->tuid_low == poll->tuid_high ? 0 : static_cast<std::int64_t>(nextLocalRoleBackoff()) * 1000;
    // Replies leave in the order their polls came: the receiver's replay check refuses an older sequence
    // after a newer one of the same manager.
    const std::int64_t due = std::max(now() + delayUs, identity.lastReplyDueAt);
    identity.pendingRanges.insert(range);
    // With a range poll due at 1400000, a single-TUID poll arriving at 1100000 would be due at
    // once but is moved to 1400000. Because of the max above, this value does not go back.
    identity.lastReplyDueAt = due;
    const std::size_t index = static_cast<std::size_t>(answering - localRoles_.begin());
    // The task can run after the drain callback has returned, so it owns a copy of the datagram.
    scheduler_.addTaskAt(due, [this, index, range, copy = datagram] { runLocalRoleReply(index, range, copy); });
}

void ManagerService::runLocalRoleReply(std::size_t index, const std::pair<Tuid, Tuid>& range,
                                       const ManagerInbox::Datagram& poll) {
    LocalRoleIdentity& identity = localRoles_[index];
    // Freed before the poll is handled and whatever comes of it, so the next poll for this range
    // can be queued again.
    identity.pendingRanges.erase(range);
    const ConnectionInfo& c = poll.connection;
    const auto replies = identity.receiver->handlePollPackets(poll.bytes, identity.managerGlobalKey.array(),
                                                              identity.citizenKey.array(), c.sourceIp,
                                                              c.destinationIp, c.hasDestinationIp);
    for (const NodePollHandlingResult& reply : replies) sendLocalRolePacket(reply.packet);
}

void ManagerService::publishSecurityEvent(std::uint16_t type, IPv4 source, std::string_view scope,
                                          const NodeReceiver* leaveOut) {
    // The type indexes the per-type tables and the first key set supplies the key below, so both
    // are checked before anything is counted.
    if (securityMode_ != SecurityMode::Secure || type < SECURITY_EVENT_MIN || type > SECURITY_EVENT_MAX ||
        keySets_.empty())
        return;
    std::uint32_t& count = securityEventCounts_[type];
    // Stops at the highest value instead of wrapping to 0.
    if (count != 0xFFFFFFFFu) ++count;
    for (LocalRoleIdentity& identity : localRoles_) {
        if (identity.receiver.get() != leaveOut && identity.receiver->config.scope == scope)
            identity.receiver->retainSecurityEvent(type, source);
    }
    const std::int64_t t = now();
    // The count rises before this test, so suppressed events still show later: from a count of 0,
    // five events in one interval send one packet with count 1, and a sixth after it reports 6. A
    // suppressed event uses up no sequence number.
    if (securityEventSent_[type] && t - securityEventSentAt_[type] < SECURITY_EVENT_INTERVAL_US) return;
    const auto counters = manager_.nextSessionAndSequence();
    if (!counters) return;
    NodeResponder::SecurityEventRequest request;
    request.config = localRoleNodeConfig(is_valid_scope(scope) ? scope : std::string_view(configuredScopes_.front()));
    request.config.sessionId = counters->first;
    request.config.sequenceNumber = counters->second;
    request.event.event = type;
    request.event.count = count;
    request.event.address_family = ADDRESS_FAMILY_IPV4;
    for (std::size_t i = 0; i < 4; ++i) request.event.address[i] = source.octet(i);
    request.event.address_length = 4;
    request.messageId = takeLocalRoleMessageId();
    const auto packet = responder_.buildSecurityEventPacket(request, keySets_.front().citizenKey.array());
    if (!packet || !sendLocalRolePacket(*packet)) return;
    // Marked only after a successful send, so a failed one does not start the interval and the
    // next event tries again at once.
    securityEventSent_[type] = true;
    securityEventSentAt_[type] = t;
}

}  // namespace signet

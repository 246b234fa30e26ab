/*
 * Runs the manager's network work for its owner: drain() routes queued datagrams, and
 * checkPollSchedule() decides whether this manager polls or holds back behind another one. Polls
 * go to peer tracking and the local role, everything else to the receiver. Peer polls change the
 * state that the schedule reads, without a lock, so both belong on one thread, and draining first
 * lets a waiting peer poll count. Outgoing packets are mostly built per key set and scope and
 * leave through sendByClass(), which takes the destination from the packet's URI; the targeted
 * config poll goes straight to the node's address.
 */
#include "signet/manager/ManagerService.h"

#include "foundation/NXSystemTimeInterface.h"
#include "foundation/WarningThrottle.h"
#include "net/NXUdpSocket.h"
#include "signet/Crypto.h"
#include "signet/KeyDerivation.h"
#include "signet/Multicast.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/Uri.h"

namespace signet {
namespace {

// Seeds from the system's random source, so managers started at the same moment do not draw the
// same jitter and back-offs.
std::uint32_t random_seed() {
    std::random_device device("/dev/urandom");
    return device();
}

// IPv4 multicast addresses have 1110 as their top four bits: a first octet of 239 (0xEF) gives 0xE
// and matches, 192 (0xC0) gives 0xC and does not.
bool is_multicast(IPv4 address) { return (address.value >> 28) == 0xE; }

}  // namespace

// The receiver takes a copy of the key sets, so it must be initialised before they are moved into
// keySets_. Members are initialised in the order the class declares them, not in the order of this
// list; keep that in mind when moving a declaration.
ManagerService::ManagerService(ManagerConfig config, const NXSystemTimeInterface& time, Dispatcher& dispatcher,
                               std::vector<DiscoveryKeySet> keySets, std::shared_ptr<ManagerInbox> inbox)
    : time_(time),
      identity_(config),
      securityMode_(config.securityMode),
      managerTuid_(config.managerTuid),
      dispatcher_(dispatcher),
      inbox_(std::move(inbox)),
      manager_(config, time, dispatcher.socket),
      receiver_(manager_, keySets, &dispatcher, inbox_),
      keySets_(std::move(keySets)),
      scheduler_(time),
      peerPollReplay_(&time),
      rng_(random_seed()) {
    const std::string scope = config.scope;
    setConfiguredScopes(std::span<const std::string>(&scope, 1));
    // The intake's security events (failed authentication, replays) are reported to the network.
    manager_.setSecurityEventCallback([this](std::uint16_t type, IPv4 source, const std::string& eventScope) {
        // The event comes from the manager's intake and not from a local-role receiver, so none is
        // left out.
        publishSecurityEvent(type, source, eventScope, nullptr);
    });
}

ManagerService::~ManagerService() = default;

std::int64_t ManagerService::now() const { return time_.getMonotonicTimeInMicroseconds(); }

// Service and manager get the same normalised list, so the polls built here and the scope check on
// peer polls agree. scopeOr() and publishSecurityEvent() take its front, so it must not be empty.
void ManagerService::setConfiguredScopes(std::span<const std::string> scopes) {
    configuredScopes_ = Manager::normaliseScopes(scopes, "local");
    manager_.setConfiguredScopes(configuredScopes_);
}

bool ManagerService::subscribePollFeed() {
    // Snooping and the local role share one subscription. A second one would put each poll into
    // the inbox twice.
    if (!pollFeed_.empty()) return true;
    if (!inbox_) return false;
    pollFeed_ = dispatcher_.subscribe({UriClass::Poll}, [inbox = inbox_](const DispatchContext& c) {
        inbox->push(c.connection, c.datagram);
    });
    return !pollFeed_.empty();
}

void ManagerService::bindPollSnooping() {
    if (snooping_) return;
    snooping_ = subscribePollFeed();
    const std::int64_t t = now();
    // With a feed the service first listens for another manager, and polls heard before this
    // moment do not count. Without one it cannot notice a peer, so it polls on its own, the first
    // time at once; a later call tries the feed again.
    if (snooping_) {
        pollState_ = PollState::Listening;
        snoopStartedAt_ = t;
        lastPeerPollAt_.reset();
        nextPollAt_ = 0;
    } else {
        pollState_ = PollState::Unsnooped;
        nextPollAt_ = t;
    }
}

std::size_t ManagerService::drain(std::size_t limit) {
    if (!inbox_) return 0;
    const std::size_t handled = inbox_->drain(
        [this](const ManagerInbox::Datagram& d) {
            // Every line the datagram causes on the tick passes the traffic throttle of its sender.
            const TrafficLog::SourceScope logSource(d.connection.sourceIp.value);
            // Parsed here only to choose the route. A datagram that does not parse has no URI and
            // goes to the receiver as raw bytes, like a node packet.
            const auto packet = parse_packet(d.bytes);
            const auto uri = packet ? parse_uri(packet->uri) : std::nullopt;
            if (uri && uri->uri_class == UriClass::Poll) {
                // Not a choice between two: the same poll can hold back our own polling and also
                // be answered by the local role.
                if (snooping_) handlePeerPoll(*packet);
                if (localRoleBound_) handleLocalRolePoll(d, *packet);
                return;
            }
            receiver_.handleDatagram(d.connection, d.bytes);
        },
        limit);
    // A reply due at once leaves now, also while the owner does not tick the schedule (passive mode).
    if (localRoleBound_) scheduler_.checkAndRun();
    return handled;
}

bool ManagerService::validPeerPoll(const ParsedPacket& packet) {
    const auto uri = parse_uri(packet.uri);
    if (!uri || uri->uri_class != UriClass::Poll) return false;
    if (!manager_.isConfiguredScope(uri->scope)) return false;
    const SecurityMode mode = securityMode_;
    if (packet.security.mode != mode) return false;
    const auto poll = parse_poll_request_packet(packet);
    if (!poll) return false;
    // Our own polls come back by multicast loopback.
    if (poll->manager_tuid == managerTuid_) return false;
    // Open mode has neither an HMAC nor a replay check, so the tests above are all that a poll has
    // to pass there.
    if (mode != SecurityMode::Secure) return true;
    for (const DiscoveryKeySet& set : keySets_) {
        if (!DiscoveryKeySet::present(set.managerGlobalKey)) continue;
        if (!verify_packet_hmac(packet, set.managerGlobalKey.array())) continue;
        // Runs only after the HMAC has verified, so a forged packet cannot move the replay state.
        // The first key set that verifies decides; a replayed poll is not tried with the others.
        return peerPollReplay_.evaluate(packet.security, std::chrono::microseconds(now())) == ReplayVerdict::Accepted;
    }
    return false;
}

void ManagerService::handlePeerPoll(const ParsedPacket& packet) {
    if (!validPeerPoll(packet)) return;
    // Noted in every state: the listening and yielding states measure the other manager's silence
    // from here.
    lastPeerPollAt_ = now();
    // A service already polling keeps polling; one about to take over gives way again.
    if (pollState_ == PollState::Jittering) {
        pollState_ = PollState::Yielding;
        nextPollAt_ = 0;
    }
}

// Returns true only for a draw of 0, when the caller may poll in the same call. Otherwise the poll
// waits: at 10000000 a draw of 300 ms sets it to 10300000.
bool ManagerService::startJitter(std::int64_t t) {
    pollState_ = PollState::Jittering;
    const std::uint32_t jitterMs = std::uniform_int_distribution<std::uint32_t>(0, MAX_JITTER_MS)(rng_);
    nextPollAt_ = t + static_cast<std::int64_t>(jitterMs) * 1000;
    return jitterMs == 0;
}

// True means that at least one poll packet was sent. False covers polling switched off, not yet
// due, giving way to a peer, and a failed send.
bool ManagerService::checkPollSchedule() {
    if (pollPeriod <= 0) return false;
    const std::int64_t t = now();
    const std::int64_t period = pollPeriod;
    // With a period of 2 s, a peer poll heard at 10 s counts as recent until just before 16 s.
    const auto peerRecent = [&] { return lastPeerPollAt_ && t - *lastPeerPollAt_ < 3 * period; };
    switch (pollState_) {
        case PollState::Unsnooped:
            if (nextPollAt_ != 0 && t < nextPollAt_) return false;
            // Counted from now and not from the missed due time, so a late tick sends one poll and
            // no burst to catch up.
            nextPollAt_ = t + period;
            return sendBroadcastPoll(pollQueryLevel, pollEndpointFilter, pollMessageId);
        case PollState::Listening:
            // Listening lasts longer than the window for a recent peer, so a manager with the same
            // period has had time to be heard before this one decides.
            if (t - snoopStartedAt_ < 3 * period + LISTEN_MARGIN_US) return false;
            if (peerRecent()) {
                pollState_ = PollState::Yielding;
                return false;
            }
            if (!startJitter(t)) return false;
            break;
        case PollState::Yielding:
            if (peerRecent()) return false;
            if (!startJitter(t)) return false;
            break;
        case PollState::Jittering:
        // The first poll after the jitter turns the state into Polling, which from then on is
        // paced by the due time alone.
        case PollState::Polling:
            break;
    }
    if (t < nextPollAt_) return false;
    pollState_ = PollState::Polling;
    // Set before sending, so a failed send also waits a full period.
    nextPollAt_ = t + period;
    return sendBroadcastPoll(pollQueryLevel, pollEndpointFilter, pollMessageId);
}

// Follows the cases of checkPollSchedule() so the owner knows when to call it next; a time already
// past means now. While listening or yielding it is the moment of the next decision, and the poll
// itself may come later by the jitter.
std::optional<std::int64_t> ManagerService::nextPollDue() const {
    if (pollPeriod <= 0) return std::nullopt;
    const std::int64_t period = pollPeriod;
    switch (pollState_) {
        case PollState::Unsnooped:
            return nextPollAt_;
        case PollState::Listening:
            return snoopStartedAt_ + 3 * period + LISTEN_MARGIN_US;
        case PollState::Yielding:
            // Until the other manager has been quiet for three periods.
            return lastPeerPollAt_ ? *lastPeerPollAt_ + 3 * period : now();
        case PollState::Jittering:
        case PollState::Polling:
            break;
    }
    return nextPollAt_;
}

std::vector<BuiltPacket> ManagerService::buildBroadcastPollPackets(QueryLevel level, std::uint16_t endpoint,
                                                                   std::uint16_t messageId) {
    std::vector<BuiltPacket> packets;
    for (const DiscoveryKeySet& set : keySets_) {
        for (const std::string& scope : configuredScopes_) {
            auto packet = manager_.buildBroadcastPollPacket(set.managerGlobalKey.array(), scope, level, endpoint, messageId);
            // A combination that cannot be built is left out, and the others are still sent.
            if (packet) packets.push_back(std::move(*packet));
        }
    }
    return packets;
}

bool ManagerService::sendBroadcastPoll(QueryLevel level, std::uint16_t endpoint, std::uint16_t messageId) {
    bool any = false;
    // The send stands before the ||, since the other order would skip the remaining packets after
    // the first success.
    for (const BuiltPacket& packet : buildBroadcastPollPackets(level, endpoint, messageId)) any = sendPacket(packet) || any;
    return any;
}

bool ManagerService::sendByClass(const BuiltPacket& packet, UriClass expected) {
    const auto uri = parse_uri(packet.uri);
    // A packet whose URI is of another class is refused, so a mix-up between the send methods
    // below puts nothing on the wire.
    if (!uri || uri->uri_class != expected || !dispatcher_.socket) return false;
    const auto destination = multicast_ip_for_uri(packet.uri);
    if (!destination) return false;
    return sendTo(*destination, packet);
}

bool ManagerService::sendTo(IPv4 destination, const BuiltPacket& packet) {
    if (!dispatcher_.socket) return false;
    // Only multicast gets the explicit TTL; a unicast packet goes out through the plain send.
    if (is_multicast(destination))
        return dispatcher_.socket->sendPacketWithMulticastTtl(destination, SIGNET_UDP_PORT, packet.datagram,
                                                              MULTICAST_TTL, link);
    return dispatcher_.socket->sendPacket(destination, SIGNET_UDP_PORT, packet.datagram, link);
}

std::string ManagerService::scopeOr(std::string_view scope) const {
    return is_valid_scope(scope) ? std::string(scope) : configuredScopes_.front();
}

bool ManagerService::sendTargetedConfigPoll(const DiscoveredNode& node, std::uint16_t messageId) {
    // A zero address means there is nowhere to send a unicast poll.
    if (node.sourceIp.value == 0) return false;
    const std::string scope = scopeOr(node.scope);
    bool any = false;
    for (const DiscoveryKeySet& set : keySets_) {
        // A node without a key set id is tried with every set, since any of them may be the one it
        // knows.
        if (!node.keySetId.empty() && set.id != node.keySetId) continue;
        // The low and high ends are both the node's TUID, so the poll covers this one device.
        const auto packet = manager_.buildPollPacket(set.managerGlobalKey.array(), scope, node.tuid, node.tuid, 0xFFFF,
                                                     QueryLevel::Config, messageId);
        if (packet) any = sendTo(node.sourceIp, *packet) || any;
    }
    return any;
}

// Returns the key of the first usable set, or nothing if the id matches none or the derivation
// fails. The key is bound to the TUID, so it serves no other node. The caller owns the copy and
// has to wipe it.
std::optional<Key32> ManagerService::localKeyFor(const Tuid& tuid, std::string_view keySetId) const {
    for (const DiscoveryKeySet& set : keySets_) {
        if (!keySetId.empty() && set.id != keySetId) continue;
        Key32 key{};
        // Open mode derives from the set's K0 like secure mode, the zero K0 of the "Open" set included
        // (open packets carry no HMAC, the key only fills the builder's argument).
        if ((securityMode_ == SecurityMode::Open || DiscoveryKeySet::present(set.k0)) &&
            derive_role_key(set.k0.array(), KeyRole::ManagerLocal, key, &tuid))
            return key;
        // A failed derivation may have left part of a key behind, so it is wiped before the next
        // set is tried.
        secure_wipe(key);
    }
    return std::nullopt;
}

bool ManagerService::sendKeyed(const Tuid& tuid, std::string_view keySetId, bool zeroKeyInOpenMode,
                               const std::function<std::optional<BuiltPacket>(const Key32&)>& build) {
    std::optional<Key32> key;
    // With the flag set, open mode skips the key sets altogether, so an unknown key set id does
    // not stop the packet. Without it, the id still has to match a set.
    if (zeroKeyInOpenMode && securityMode_ == SecurityMode::Open)
        key = Key32{};
    else
        key = localKeyFor(tuid, keySetId);
    if (!key) return false;
    const auto packet = build(*key);
    // The packet is finished by now, so the key can go before the send. The build function must
    // not keep its reference.
    secure_wipe(*key);
    return packet && sendManagerPacket(*packet);
}

bool ManagerService::sendManagerSet(const DiscoveredNode& node, std::uint16_t endpoint,
                                    std::span<const ManagerCommandTlv> tlvs,
                                    UnauthenticatedLevelProtocolConfirmation confirmation, std::uint16_t messageId) {
    const std::string scope = scopeOr(node.scope);
    // The lambda borrows the scope and the arguments, which is sound because sendKeyed() calls it
    // before returning.
    return sendKeyed(node.tuid, node.keySetId, true, [&](const Key32& key) {
        return manager_.buildManagerSetPacket(key, scope, node.tuid, endpoint, tlvs, confirmation, messageId);
    });
}

bool ManagerService::sendRdmCommand(const Tuid& tuid, std::uint16_t endpoint, Bytes rdmRequest, std::string_view scope,
                                    std::string_view keySetId, std::uint16_t messageId) {
    const std::string s = scopeOr(scope);
    // Passes false, as the TOD query does: both need a derived key even in open mode, unlike the
    // set and query commands.
    return sendKeyed(tuid, keySetId, false, [&](const Key32& key) {
        return manager_.buildRdmCommandPacket(key, s, tuid, endpoint, rdmRequest, messageId);
    });
}

bool ManagerService::sendTodQuery(const Tuid& tuid, std::uint16_t endpoint, std::string_view scope,
                                  std::string_view keySetId, std::uint16_t messageId) {
    const std::string s = scopeOr(scope);
    return sendKeyed(tuid, keySetId, false, [&](const Key32& key) {
        return manager_.buildRdmTodControlPacket(key, s, tuid, endpoint, 0, messageId);
    });
}

bool ManagerService::sendManagerQuery(const Tuid& tuid, std::uint16_t endpoint, std::span<const std::uint16_t> tids,
                                      std::string_view scope, std::string_view keySetId, std::uint16_t messageId) {
    const std::string s = scopeOr(scope);
    return sendKeyed(tuid, keySetId, true, [&](const Key32& key) {
        return manager_.buildManagerQueryPacket(key, s, tuid, endpoint, tids, messageId);
    });
}

// For a node whose key set and scope are not known: one packet for each combination. Unlike the
// overload with a key set id, this derives a key in open mode too.
std::vector<BuiltPacket> ManagerService::buildManagerQueryPackets(const Tuid& tuid, std::uint16_t endpoint,
                                                                  std::span<const std::uint16_t> tids,
                                                                  std::uint16_t messageId) {
    std::vector<BuiltPacket> packets;
    for (const DiscoveryKeySet& set : keySets_) {
        Key32 key{};
        if ((securityMode_ == SecurityMode::Open || DiscoveryKeySet::present(set.k0)) &&
            derive_role_key(set.k0.array(), KeyRole::ManagerLocal, key, &tuid)) {
            for (const std::string& scope : configuredScopes_) {
                auto packet = manager_.buildManagerQueryPacket(key, scope, tuid, endpoint, tids, messageId);
                if (packet) packets.push_back(std::move(*packet));
            }
        }
        // One key serves all scopes of its set, so it is wiped only after the inner loop, and also
        // when the derivation failed.
        secure_wipe(key);
    }
    return packets;
}

bool ManagerService::sendManagerQuery(const Tuid& tuid, std::uint16_t endpoint, std::span<const std::uint16_t> tids,
                                      std::uint16_t messageId) {
    bool any = false;
    // Like the broadcast poll, this reports success if at least one packet left.
    for (const BuiltPacket& packet : buildManagerQueryPackets(tuid, endpoint, tids, messageId))
        any = sendManagerPacket(packet) || any;
    return any;
}

bool ManagerService::sendPacket(const BuiltPacket& packet) { return sendByClass(packet, UriClass::Poll); }
bool ManagerService::sendManagerPacket(const BuiltPacket& packet) { return sendByClass(packet, UriClass::Manager); }
// The manager speaks as a node here, so its announces, poll replies and security events must carry
// a node URI.
bool ManagerService::sendLocalRolePacket(const BuiltPacket& packet) { return sendByClass(packet, UriClass::Node); }

}  // namespace signet

// Node receiver: construction, sequence numbering, polls, security events and the node's own messages.
// Manager packets and the network change are in NodeManagerMessages.cpp.
#include "signet/NodeReceiver.h"

#include <algorithm>

#include "foundation/NXSystemTimeInterface.h"
#include "signet/PacketSecurity.h"
#include "signet/Payloads.h"
#include "signet/RdmFrame.h"
#include "signet/Tid.h"
#include "signet/Uri.h"

namespace signet {

namespace {

// What the announce and the lifecycle messages both take from the node's configuration and root.
template <class Request>
Request rootedRequest(const NodeConfig& config, std::uint32_t sequence, const NodeRootData& root,
                      std::uint16_t messageId) {
    // The number comes from the argument because nextSequenceNumber() returns 0 in Open mode
    // without storing it in config. Draw the number before calling this: a draw can also move
    // config.sessionId on, and the copy must carry the matching session.
    Request request;
    request.config = config;
    request.config.sequenceNumber = sequence;
    request.protocolVersion = root.protocolVersion;
    request.roleCapability = root.roleCapability;
    request.multOverride = root.multOverride;
    request.otwCapability = root.otwCapability;
    request.messageId = messageId;
    return request;
}

}  // namespace

// Accepted maps to 0, which stands for no event; acceptReplay() returns before it gets here with
// that verdict.
std::uint16_t security_event_for(ReplayVerdict verdict) {
    switch (verdict) {
        case ReplayVerdict::Accepted: return 0;
        case ReplayVerdict::StaleSession: return SECURITY_EVENT_STALE_SESSION;
        case ReplayVerdict::ReplayedSequence: return SECURITY_EVENT_REPLAYED_SEQUENCE;
        case ReplayVerdict::TrackerFull: return SECURITY_EVENT_TRACKER_FULL;
    }
    // Reached only if verdict holds a value outside the four enumerators. With no default case, a
    // compiler can warn when a new enumerator is left unhandled.
    return 2;
}

// Both ends are inclusive, so low == high == tuid matches exactly one node, and low above high
// matches none. Written with operator< alone.
bool NodeMatcher::isTuidInRange(const Tuid& tuid, const Tuid& low, const Tuid& high) {
    return !(tuid < low) && !(high < tuid);  // std::array compares lexicographically, first byte first
}

// An endpoint of 0xFFFF in the poll matches whichever endpoint is being tested; any other value
// must be equal. A poll for endpoint 3 therefore gets no answer for endpoint 0, even when the TUID
// is in range.
bool NodeMatcher::shouldRespondToPoll(const NodeConfig& config, const PollRequestInfo& poll, std::uint16_t endpoint) {
    return isTuidInRange(config.tuid, poll.tuid_low, poll.tuid_high) &&
           (poll.endpoint == endpoint || poll.endpoint == 0xFFFF);
}

// The time pointer is kept and dereferenced on every clock read, so a non-null one must stay valid
// as long as the receiver uses it. Null selects the current system clock instead.
NodeReceiver::NodeReceiver(NodeConfig config_, NodeRootData root_, NodeEndpointData endpointData_,
                           const NXSystemTimeInterface* time)
    : config(std::move(config_)),
      root(std::move(root_)),
      endpointData(std::move(endpointData_)),
      replayTracker(time),
      time_(time),
      startUs_(0) {
    // Set in the body because nowUs() reads time_, which must be initialised first. Uptime and the
    // startup guard both count from this value.
    startUs_ = nowUs();
    // Slots are indexed by code - 1. Filling in the codes now lets retainedSecurityEvents() return
    // identifiable entries even for events that have never happened.
    for (std::uint16_t code = SECURITY_EVENT_MIN; code <= SECURITY_EVENT_MAX; ++code) {
        securityEvents_[code - 1].event = code;
    }
    // With the endpoint zeroed, such a node answers polls for endpoint 0 only, cannot publish
    // endpoint state, and gets nullopt from both RDM builders.
    if (NodeResponder::isVisualiserOnly(root.roleCapability)) {
        config.endpointCount = 0;
        root.endpointCount = 0;
        endpointData.endpoint = 0;
    }
}

std::int64_t NodeReceiver::nowUs() const {
    const NXSystemTimeInterface& clock = time_ ? *time_ : NXSystemTimeInterface::current();
    return clock.getMonotonicTimeInMicroseconds();
}

// An injected uptimeClock changes only the reported uptime; inStartupGuard() keeps using nowUs().
std::int64_t NodeReceiver::uptimeUs() const { return uptimeClock ? uptimeClock() : nowUs() - startUs_; }

// The guard ends as soon as the elapsed time equals NODE_STARTUP_GUARD_US.
bool NodeReceiver::inStartupGuard() const { return nowUs() - startUs_ < NODE_STARTUP_GUARD_US; }

// Single source of sequence numbers for outgoing packets. nullopt means none can be issued, and
// callers must then send nothing. The callbacks run while sequenceMutex_ is held, so they must not
// lead back into this method.
std::optional<std::uint32_t> NodeReceiver::nextSequenceNumber() {
    std::lock_guard lock(sequenceMutex_);
    // A provider takes precedence over everything below, Open mode included. Its pair is stored in
    // config so that later copies carry the session belonging to the number; nothing is
    // incremented here, so the provider has to advance the sequence itself.
    if (sessionStateProvider) {
        const auto state = sessionStateProvider();
        if (!state) return std::nullopt;
        config.sessionId = state->first;
        config.sequenceNumber = state->second;
        return state->second;
    }
    if (config.securityMode == SecurityMode::Open) return 0u;
    // config holds the last number used, so a stored 41 yields 42. 0xFFFFFFFF is still handed out;
    // the call after that moves to a new session.
    if (config.sequenceNumber < 0xFFFFFFFFu) return ++config.sequenceNumber;
    // Session and sequence are both used up. Wrapping either one would repeat pairs already sent,
    // so the node stops issuing numbers.
    if (config.sessionId == 0xFFFFFFFFu) return std::nullopt;
    const std::uint32_t session = config.sessionId + 1;
    // The new session is saved before it is used. If saving fails, config is untouched and the
    // next call tries again, so no packet goes out under a session that was not stored. Example:
    // session 7 at sequence 0xFFFFFFFF becomes session 8, sequence 1.
    if (persistSessionId && !persistSessionId(session)) return std::nullopt;
    config.sessionId = session;
    config.sequenceNumber = 1;
    return 1u;
}

std::vector<NodePollHandlingResult> NodeReceiver::handlePollPackets(Bytes datagram, const Key32& pollKey,
                                                                    const Key32& replyKey, IPv4 source,
                                                                    IPv4 destination, bool destinationKnown) {
    // Holds pollKey by reference, which is fine because the verifier is used only within this
    // call.
    const PollVerifier verifier = [&pollKey](const ParsedPacket& packet) { return verify_packet_hmac(packet, pollKey); };
    return handlePollPackets(datagram, verifier, replyKey, source, destination, destinationKnown);
}

std::vector<NodePollHandlingResult> NodeReceiver::handlePollPackets(Bytes datagram, const PollVerifier& verifier,
                                                                    const Key32& replyKey, IPv4 source,
                                                                    IPv4 destination, bool destinationKnown) {
    // Endpoint 0 comes first, and the node's own endpoint follows only if it is non-zero and
    // enabled, so 0 is never tested twice. With endpoint 3, a poll for 0xFFFF is answered for 0
    // and then for 3.
    std::vector<std::uint16_t> endpoints{0};
    if (endpointData.endpoint != 0 && config.endpointCount != 0) endpoints.push_back(endpointData.endpoint);
    return handlePollPacketsForEndpoints(datagram, verifier, replyKey, endpoints, source, destination,
                                         destinationKnown);
}

std::optional<NodePollHandlingResult> NodeReceiver::handlePollPacket(Bytes datagram, const Key32& pollKey,
                                                                     const Key32& replyKey, std::uint16_t endpoint,
                                                                     IPv4 source, IPv4 destination,
                                                                     bool destinationKnown) {
    const PollVerifier verifier = [&pollKey](const ParsedPacket& packet) { return verify_packet_hmac(packet, pollKey); };
    const std::uint16_t endpoints[] = {endpoint};
    auto results = handlePollPacketsForEndpoints(datagram, verifier, replyKey, endpoints, source, destination,
                                                 destinationKnown);
    if (results.empty()) return std::nullopt;
    // Hands back the first packet only. When a reply may span several, handlePollPackets() returns
    // them all.
    return std::move(results.front());
}

// Checks run from cheap to costly: size, URI, mode, HMAC, payload, replay. Most failures drop the
// packet silently; only HMAC and replay failures raise a security event. An empty result means
// there is nothing to send.
std::vector<NodePollHandlingResult> NodeReceiver::handlePollPacketsForEndpoints(
    Bytes datagram, const PollVerifier& verifier, const Key32& replyKey, std::span<const std::uint16_t> endpoints,
    IPv4 source, IPv4 destination, bool destinationKnown) {
    std::vector<NodePollHandlingResult> results;
    if (datagram.size() > MAX_DATAGRAM_SIZE) return results;
    const auto packet = parse_packet(datagram);
    if (!packet || packet->uri != build_poll_uri(config.scope)) return results;
    const SecurityMode mode = config.securityMode;
    if (mode != SecurityMode::Secure && mode != SecurityMode::Open) return results;
    // The poll must use the node's own mode, so a Secure node ignores Open polls and the reverse.
    // The sender must also be endpoint 0.
    if (packet->security.mode != mode || sender_endpoint(packet->security.senderId) != 0) return results;
    // An empty verifier counts as a failure in Secure mode; Open mode skips the check entirely.
    if (mode == SecurityMode::Secure && (!verifier || !verifier(*packet))) {
        reportSecurityEvent(SECURITY_EVENT_HMAC_FAILURE, source, replyKey);
        return results;
    }
    const auto poll = parse_poll_request_packet(*packet);
    if (!poll) return results;
    // Comes after the HMAC and payload checks, so a packet that fails either one never reaches the
    // replay tracker.
    if (mode == SecurityMode::Secure && !acceptReplay(*packet, source, replyKey)) return results;

    // Runs before any reply is built because it can end in a rollback; the replies then describe
    // the configuration that stands. Its result is not needed, as the poll is answered either way.
    verifyPendingNetworkConfiguration(*poll, destination, destinationKnown);

    for (std::uint16_t endpoint : endpoints) {
        if (!NodeMatcher::shouldRespondToPoll(config, *poll, endpoint)) continue;
        const auto sequence = nextSequenceNumber();
        // With no number left, later endpoints would fail too, so the loop ends and replies
        // already built are still returned.
        if (!sequence) break;
        NodeResponder::PollReplyRequest request;
        request.config = config;
        request.config.sequenceNumber = *sequence;
        request.root = root;
        request.endpointData = endpointData;
        request.endpoint = endpoint;
        request.queryLevel = poll->query_level;
        request.rdmSupported = static_cast<bool>(rdmCommandHandler);
        request.todSupported = static_cast<bool>(rdmTodProvider);
        request.offboardSupported = static_cast<bool>(offboardHandler);
        request.rebootSupported = static_cast<bool>(rebootHandler);
        request.securityEvents = retainedSecurityEvents();
        request.messageId = packet->messageId;
        // Gives the builder a freshly numbered config for each further packet of a split reply.
        // The whole config is copied after the draw because the session may have changed along
        // with the number.
        const NodeResponder::ConfigProvider next = [this]() -> std::optional<NodeConfig> {
            const auto more = nextSequenceNumber();
            if (!more) return std::nullopt;
            NodeConfig copy = config;
            copy.sequenceNumber = *more;
            return copy;
        };
        auto packets = responder.buildPollReplyPackets(request, replyKey, next);
        if (packets.empty()) break;
        for (BuiltPacket& built : packets) results.push_back(NodePollHandlingResult{*poll, std::move(built)});
    }
    return results;
}

// Makes a pending network change permanent once a poll shows that the node can be reached at its
// new address. Returns true only when the configuration was persisted.
bool NodeReceiver::verifyPendingNetworkConfiguration(const PollRequestInfo& poll, IPv4 destination,
                                                     bool destinationKnown) {
    if (!destinationKnown || !pendingNetworkConfiguration) return false;
    // Only a poll aimed at exactly this node counts; a wider range that merely includes it proves
    // nothing.
    if (poll.tuid_low != config.tuid || poll.tuid_high != config.tuid) return false;
    // Rejects an unset destination and IPv4 multicast, whose top four bits are 1110. A first octet
    // of 239 is 0xEF and is refused; 192 is 0xC0 and passes. Multicast delivery would not prove
    // that the unicast address works.
    if (destination.value == 0 || (destination.value >> 28) == 0xE) return false;
    if (pendingNetworkConfiguration->expectedAddress && destination != *pendingNetworkConfiguration->expectedAddress) {
        return false;
    }
    // The pending state is cleared only after a successful save. A missing persistConfiguration is
    // treated like a failed one and leads to the rollback.
    if (persistConfiguration && persistConfiguration(config, root, endpointData)) {
        pendingNetworkConfiguration.reset();
        return true;
    }
    rollbackNetworkConfiguration(Key32{}, 0);
    return false;
}

bool NodeReceiver::acceptReplay(const ParsedPacket& packet, IPv4 source, const Key32& replyKey) {
    const ReplayVerdict verdict = replayTracker.evaluate(packet.security);
    if (verdict == ReplayVerdict::Accepted) return true;
    reportSecurityEvent(security_event_for(verdict), source, replyKey);
    return false;
}

void NodeReceiver::retainSecurityEvent(std::uint16_t code, IPv4 source) {
    if (code < SECURITY_EVENT_MIN || code > SECURITY_EVENT_MAX) return;
    std::uint32_t& count = securityEventCounts_[code - 1];
    // Saturates at the maximum, since wrapping to 0 would look as if the event had never occurred.
    if (count != 0xFFFFFFFFu) ++count;
    SecurityEventInfo& info = securityEvents_[code - 1];
    info.event = code;
    info.count = count;
    info.address_family = ADDRESS_FAMILY_IPV4;
    // Only the latest source is kept per code. Clearing first leaves the bytes beyond the four
    // IPv4 octets at zero.
    info.address = {};
    for (std::size_t i = 0; i < 4; ++i) info.address[i] = source.octet(i);
    info.address_length = 4;
}

// The event is counted before anything else, so the totals include events whose report is
// throttled or cannot be sent. An observer replaces the built-in report altogether.
void NodeReceiver::reportSecurityEvent(std::uint16_t code, IPv4 source, const Key32& replyKey) {
    if (code < SECURITY_EVENT_MIN || code > SECURITY_EVENT_MAX) return;
    retainSecurityEvent(code, source);
    if (securityEventObserver) {
        securityEventObserver(code, source);
        return;
    }
    const std::int64_t now = nowUs();
    auto& last = lastSecurityEventReport_[code - 1];
    // Throttling is per code, so one frequent event does not hold back another. It precedes the
    // sequence draw, so suppressed reports use up no numbers.
    if (last && now - *last < SECURITY_EVENT_REPORT_INTERVAL_US) return;
    if (!sendSecurityEvent) return;
    const auto sequence = nextSequenceNumber();
    if (!sequence) return;
    NodeResponder::SecurityEventRequest request;
    request.config = config;
    request.config.sequenceNumber = *sequence;
    request.event = securityEvents_[code - 1];
    request.messageId = securityEventMessageId_++;
    const auto packet = responder.buildSecurityEventPacket(request, replyKey);
    if (!packet) return;
    // Set only once a packet exists, so a failed build does not start the interval. Setting it
    // before the callback also throttles a report of the same code raised from inside it.
    last = now;
    sendSecurityEvent(*packet, request.event);
}

std::uint32_t NodeReceiver::securityEventCount(std::uint16_t code) const {
    if (code < SECURITY_EVENT_MIN || code > SECURITY_EVENT_MAX) return 0;
    return securityEventCounts_[code - 1];
}

std::vector<SecurityEventInfo> NodeReceiver::retainedSecurityEvents() const {
    return {securityEvents_.begin(), securityEvents_.end()};
}

// Call this after nextSequenceNumber() so that the copied config has the current session, then
// overwrite config.sequenceNumber with the drawn value. The support flags simply reflect which
// handlers are installed.
NodeResponder::QueryResponseRequest NodeReceiver::baseQueryRequest(std::uint16_t endpoint,
                                                                   std::uint16_t messageId) const {
    NodeResponder::QueryResponseRequest request;
    request.config = config;
    request.root = root;
    request.endpointData = endpointData;
    request.endpoint = endpoint;
    request.rdmSupported = static_cast<bool>(rdmCommandHandler);
    request.todSupported = static_cast<bool>(rdmTodProvider);
    request.offboardSupported = static_cast<bool>(offboardHandler);
    request.rebootSupported = static_cast<bool>(rebootHandler);
    request.messageId = messageId;
    return request;
}

std::optional<BuiltPacket> NodeReceiver::buildAnnouncePacket(const Key32& replyKey, std::uint16_t messageId) {
    const auto sequence = nextSequenceNumber();
    if (!sequence) return std::nullopt;
    return responder.buildAnnouncePacket(
        rootedRequest<NodeResponder::AnnounceRequest>(config, *sequence, root, messageId), replyKey);
}

std::optional<BuiltPacket> NodeReceiver::buildLostPacket(const Key32& replyKey, std::uint16_t messageId) {
    const auto sequence = nextSequenceNumber();
    if (!sequence) return std::nullopt;
    auto request = rootedRequest<NodeResponder::LifecycleRequest>(config, *sequence, root, messageId);
    request.lost = true;
    return responder.buildLifecyclePacket(request, replyKey);
}

std::optional<BuiltPacket> NodeReceiver::buildDiagnosticMessagePacket(std::string_view text, const Key32& replyKey,
                                                                      std::uint16_t messageId) {
    const auto sequence = nextSequenceNumber();
    if (!sequence) return std::nullopt;
    auto request = baseQueryRequest(0, messageId);
    request.config.sequenceNumber = *sequence;
    // The text goes into the request's copy of root; the member is updated only after the packet
    // is built and fits, so a failure leaves the previous message in place.
    request.root.diagnosticMessage = std::string(text);
    request.requestedTids = {TID_DG_MESSAGE};
    request.rdmSupported = request.todSupported = request.offboardSupported = request.rebootSupported = false;
    auto packet = responder.buildQueryResponsePacket(request, replyKey);
    if (!packet || packet->payload.size() > MAX_APPLICATION_PAYLOAD) return std::nullopt;
    root.diagnosticMessage = std::string(text);
    return packet;
}

// All or nothing: one unsuitable TID refuses the whole list. Endpoint 0 stands for the root, and
// any other value must be the node's own endpoint.
bool NodeReceiver::canPublishState(std::span<const std::uint16_t> tids, std::uint16_t endpoint) const {
    if (tids.empty()) return false;
    if (endpoint != 0 && endpoint != endpointData.endpoint) return false;
    for (std::uint16_t tid : tids) {
        const auto meta = tid_metadata(tid);
        if (!meta || !meta->queryable) return false;
        // Root and endpoint TIDs cannot be mixed in one packet. A TID whose scope is neither of
        // the two passes both checks.
        if (endpoint == 0 && meta->scope == TidScope::Endpoint) return false;
        if (endpoint != 0 && meta->scope == TidScope::Root) return false;
        // Being queryable is not enough; the TID must also lie in one of these inclusive ranges.
        // 0x0585 passes, 0x0586 does not.
        const bool inRange = (tid >= 0x0501 && tid <= 0x0585) || (tid >= 0x0601 && tid <= 0x060D) ||
                             (tid >= 0x0901 && tid <= 0x090C);
        if (!inRange) return false;
    }
    return true;
}

std::optional<BuiltPacket> NodeReceiver::buildProactiveStatePacket(std::span<const std::uint16_t> tids,
                                                                   const Key32& replyKey, std::uint16_t endpoint,
                                                                   std::uint16_t messageId) {
    // Checked before drawing, so a refused request leaves no gap in the sequence.
    if (!canPublishState(tids, endpoint)) return std::nullopt;
    const auto sequence = nextSequenceNumber();
    if (!sequence) return std::nullopt;
    auto request = baseQueryRequest(endpoint, messageId);
    request.config.sequenceNumber = *sequence;
    request.requestedTids.assign(tids.begin(), tids.end());
    request.setReplyChangeCount = config.changeCount;
    auto packet = responder.buildQueryResponsePacket(request, replyKey);
    // An oversized packet is discarded, but its sequence number stays used.
    if (!packet || packet->payload.size() > MAX_APPLICATION_PAYLOAD || packet->datagram.size() > MAX_DATAGRAM_SIZE) {
        return std::nullopt;
    }
    return packet;
}

std::optional<BuiltPacket> NodeReceiver::buildRdmResponsePacket(Bytes frame, const Key32& replyKey,
                                                                std::uint16_t messageId) {
    // Bit 0x04 of direction must be set: 0x06 qualifies, 0x03 does not.
    if (!rdmCommandHandler || !(endpointData.direction & 0x04) || endpointData.endpoint == 0) return std::nullopt;
    if (!is_valid_rdm_packet(frame)) return std::nullopt;
    const auto sequence = nextSequenceNumber();
    if (!sequence) return std::nullopt;
    auto request = baseQueryRequest(endpointData.endpoint, messageId);
    request.config.sequenceNumber = *sequence;
    request.requestedTids = {TID_RDM_FLOW_CONTROL};
    request.rdmSupported = true;
    // Copies the frame, so the request does not depend on the caller's buffer.
    request.rdmResponses.emplace_back(frame.begin(), frame.end());
    auto packet = responder.buildQueryResponsePacket(request, replyKey);
    if (!packet || packet->payload.size() > MAX_APPLICATION_PAYLOAD || packet->datagram.size() > MAX_DATAGRAM_SIZE) {
        return std::nullopt;
    }
    return packet;
}

// Same conditions as buildRdmResponsePacket(), but with no response frame attached.
std::optional<BuiltPacket> NodeReceiver::buildRdmFlowControlPacket(const Key32& replyKey, std::uint16_t messageId) {
    if (!rdmCommandHandler || !(endpointData.direction & 0x04) || endpointData.endpoint == 0) return std::nullopt;
    const auto sequence = nextSequenceNumber();
    if (!sequence) return std::nullopt;
    auto request = baseQueryRequest(endpointData.endpoint, messageId);
    request.config.sequenceNumber = *sequence;
    request.requestedTids = {TID_RDM_FLOW_CONTROL};
    request.rdmSupported = true;
    return responder.buildQueryResponsePacket(request, replyKey);
}

// Returns false when no handler is installed, otherwise the handler's own result.
bool NodeReceiver::performReboot(RebootKind kind) { return rebootHandler && rebootHandler(kind); }

}  // namespace signet

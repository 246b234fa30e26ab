#pragma once
// The running manager role on the shared Sig-Net socket: the Manager and its receiver, the broadcast
// poll schedule (listen first, stay silent while another manager polls these scopes, take over after a
// random delay once it has gone quiet), the send paths by URI class, and the local role: one node-like
// identity per key set and scope that announces itself, answers polls and reports security events.
//
// Threads: one. The dispatcher listeners (the receiver's and the one poll listener that serves both the
// poll snooping and the local role) only copy datagrams into the shared inbox; drain(),
// checkPollSchedule(), the local-role replies and every send run on the owner's tick thread, so the poll
// state, the local role's message id and the security-event counters need no lock. Every time is the
// time source's monotonic reading in microseconds.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "signet/Datagram.h"
#include "signet/Dispatcher.h"
#include "signet/NodeReceiver.h"
#include "signet/NodeResponder.h"
#include "signet/ReplayTracker.h"
#include "signet/Scheduler.h"
#include "signet/Tlv.h"
#include "signet/manager/Manager.h"
#include "signet/manager/ManagerConfig.h"
#include "signet/manager/ManagerInbox.h"
#include "signet/manager/ManagerReceiver.h"

class NXNetworkLinkInterface;
class NXSystemTimeInterface;

namespace signet {

class ManagerService {
public:
    enum class PollState : std::uint8_t {
        Unsnooped = 0,  // no listener: poll on the period alone
        Listening = 1,  // listening to learn whether another manager polls
        Yielding = 2,   // another manager polls these scopes: silent
        Jittering = 3,  // about to take over after a random delay
        Polling = 4,    // polls every period
    };

    static constexpr std::int64_t DEFAULT_POLL_PERIOD_US = 3'000'000;
    static constexpr std::int64_t DEFAULT_NODE_TIMEOUT_US = 5'000'000;
    // Listening lasts three periods and this margin before the first poll.
    static constexpr std::int64_t LISTEN_MARGIN_US = 1'500'000;
    // The delay before taking over is drawn from 0..this many milliseconds.
    static constexpr std::uint32_t MAX_JITTER_MS = 500;
    static constexpr std::uint8_t MULTICAST_TTL = 32;
    // The local role answers a poll for a TUID range, and announces itself, after 0..this many ms.
    static constexpr std::uint16_t MAX_LOCAL_ROLE_BACKOFF_MS = 1000;
    // Range polls whose replies may wait per identity; a poll of another range beyond it gets no reply
    // (unsigned open-mode polls of made-up ranges would otherwise grow the table without bound).
    static constexpr std::size_t MAX_LOCAL_ROLE_PENDING_RANGES = 64;
    // At most one security-event packet per event type and this interval.
    static constexpr std::int64_t SECURITY_EVENT_INTERVAL_US = 1'000'000;

    // One identity of the local role: a node receiver for one key set and scope with copies of the set's
    // keys (the manager-global key verifies polls, the citizen key signs what the identity sends).
    struct LocalRoleIdentity {
        std::unique_ptr<NodeReceiver> receiver;
        SecretKey32 managerGlobalKey;
        SecretKey32 citizenKey;
        // TUID ranges of the polls whose replies wait, and when the last of them is due: one waiting reply
        // per range, and replies in the order their polls arrived (the receiver's replay check needs it).
        std::set<std::pair<Tuid, Tuid>> pendingRanges;
        std::int64_t lastReplyDueAt = 0;
    };

    // `dispatcher` (not owned) outlives the service; its socket carries every send. `inbox` is the
    // owner's: it outlives the service, so a listener that runs after the service ended finds it.
    ManagerService(ManagerConfig config, const NXSystemTimeInterface& time, Dispatcher& dispatcher,
                   std::vector<DiscoveryKeySet> keySets, std::shared_ptr<ManagerInbox> inbox);
    ~ManagerService();
    ManagerService(const ManagerService&) = delete;
    ManagerService& operator=(const ManagerService&) = delete;

    // Valid scopes in order without repeats; {"local"} when none is valid.
    void setConfiguredScopes(std::span<const std::string> scopes);
    const std::vector<std::string>& configuredScopes() const { return configuredScopes_; }

    // Subscribes the poll listener once; without it the service polls on the period alone.
    void bindPollSnooping();
    // Builds the local role's identities (one per key set and scope) and binds its poll listener, once;
    // each identity announces itself after 0..1 s. Nothing when the role capability is 0.
    void bindLocalRoleDiscovery();
    // Handles up to `limit` waiting datagrams in arrival order: polls go to the poll schedule and the
    // local role, the rest to the receiver; then runs the local role's due replies. Returns how many
    // were handled.
    std::size_t drain(std::size_t limit = ManagerInbox::DRAIN_BATCH);
    // Another manager's poll on one of our scopes, in our security mode, verified and not replayed.
    bool validPeerPoll(const ParsedPacket& packet);

    // True when a broadcast poll went out.
    bool checkPollSchedule();
    // When checkPollSchedule next sends or changes the poll state (a time not after now: at the next
    // call); nothing without broadcast polls.
    std::optional<std::int64_t> nextPollDue() const;
    std::vector<BuiltPacket> buildBroadcastPollPackets(QueryLevel level, std::uint16_t endpoint,
                                                       std::uint16_t messageId);
    bool sendBroadcastPoll(QueryLevel level, std::uint16_t endpoint, std::uint16_t messageId);

    // The node's own poll (its TUID both ends of the range, level 1) with the manager-global key of its
    // key set (or of every set when it names none), to its address.
    bool sendTargetedConfigPoll(const DiscoveredNode& node, std::uint16_t messageId);
    // Node-addressed messages, signed with the manager-local key of the node's TUID from the first key set
    // (of the wanted id, when one is given) whose root key yields it; in open mode SETs and the single
    // query use a zero key. A scope that is not valid is replaced by the primary scope.
    bool sendManagerSet(const DiscoveredNode& node, std::uint16_t endpoint, std::span<const ManagerCommandTlv> tlvs,
                        UnauthenticatedLevelProtocolConfirmation confirmation, std::uint16_t messageId);
    bool sendRdmCommand(const Tuid& tuid, std::uint16_t endpoint, Bytes rdmRequest, std::string_view scope,
                        std::string_view keySetId, std::uint16_t messageId);
    // rdm_tod_control 0 (the TOD) to the endpoint, keyed like an RDM command.
    bool sendTodQuery(const Tuid& tuid, std::uint16_t endpoint, std::string_view scope, std::string_view keySetId,
                      std::uint16_t messageId);
    bool sendManagerQuery(const Tuid& tuid, std::uint16_t endpoint, std::span<const std::uint16_t> tids,
                          std::string_view scope, std::string_view keySetId, std::uint16_t messageId);
    // One query per usable key set and configured scope; true when any went out.
    bool sendManagerQuery(const Tuid& tuid, std::uint16_t endpoint, std::span<const std::uint16_t> tids,
                          std::uint16_t messageId);
    std::vector<BuiltPacket> buildManagerQueryPackets(const Tuid& tuid, std::uint16_t endpoint,
                                                      std::span<const std::uint16_t> tids, std::uint16_t messageId);

    // Each refuses a packet whose URI is not of its class (poll, manager, node) and sends to the class's
    // multicast group.
    bool sendPacket(const BuiltPacket& packet);
    bool sendManagerPacket(const BuiltPacket& packet);
    bool sendLocalRolePacket(const BuiltPacket& packet);

    // The root data every local-role identity reports.
    NodeRootData makeLocalRoleRootData() const;
    std::uint16_t nextLocalRoleBackoff();
    // Counts the event, has the other identities of `scope` retain it, and sends one security-event packet
    // (first key set's citizen key) unless one of this type left less than a second ago. Only in secure
    // mode, for types 1..8, with a key set. `leaveOut` (may be null) is the identity that reported it.
    void publishSecurityEvent(std::uint16_t type, IPv4 source, std::string_view scope, const NodeReceiver* leaveOut);

    const std::vector<LocalRoleIdentity>& localRoles() const { return localRoles_; }
    bool localRoleBound() const { return localRoleBound_; }
    // Polls left unanswered because their identity had MAX_LOCAL_ROLE_PENDING_RANGES replies waiting.
    std::uint64_t localRolePollsRefused() const { return localRolePollsRefused_; }
    std::uint16_t localRoleMessageId() const { return localRoleMessageId_; }
    std::uint32_t securityEventCount(std::uint16_t type) const {
        return type < securityEventCounts_.size() ? securityEventCounts_[type] : 0;
    }

    // A fixed jitter and back-off sequence (tests).
    void seedJitter(std::uint32_t seed) { rng_.seed(seed); }

    PollState pollState() const { return pollState_; }
    std::int64_t nextPollAt() const { return nextPollAt_; }
    std::optional<std::int64_t> lastPeerPollAt() const { return lastPeerPollAt_; }
    Manager& manager() { return manager_; }
    const Manager& manager() const { return manager_; }
    ManagerReceiver& receiver() { return receiver_; }
    Scheduler& scheduler() { return scheduler_; }
    const Scheduler& scheduler() const { return scheduler_; }
    const std::vector<DiscoveryKeySet>& keySets() const { return keySets_; }

    // Set by the owner.
    NXNetworkLinkInterface* link = nullptr;
    std::int64_t pollPeriod = DEFAULT_POLL_PERIOD_US;  // 0 or less: no broadcast polls
    std::int64_t nodeTimeout = DEFAULT_NODE_TIMEOUT_US;
    QueryLevel pollQueryLevel = QueryLevel::Heartbeat;
    std::uint16_t pollEndpointFilter = 0xFFFF;
    std::uint16_t pollMessageId = 1;
    bool lastPollSent = false;

private:
    std::int64_t now() const;
    bool sendByClass(const BuiltPacket& packet, UriClass expected);
    bool sendTo(IPv4 destination, const BuiltPacket& packet);
    std::string scopeOr(std::string_view scope) const;
    // The manager-local key of `tuid` from the first matching key set; nothing when none yields one. The
    // caller wipes it after the build.
    std::optional<Key32> localKeyFor(const Tuid& tuid, std::string_view keySetId) const;
    // Builds with the node's key (or the zero key in open mode when `zeroKeyInOpenMode`), wipes it, sends.
    bool sendKeyed(const Tuid& tuid, std::string_view keySetId, bool zeroKeyInOpenMode,
                   const std::function<std::optional<BuiltPacket>(const Key32&)>& build);
    void handlePeerPoll(const ParsedPacket& packet);
    void handleLocalRolePoll(const ManagerInbox::Datagram& datagram, const ParsedPacket& packet);
    void runLocalRoleReply(std::size_t identity, const std::pair<Tuid, Tuid>& range, const ManagerInbox::Datagram& poll);
    void scheduleLocalRoleAnnounce(std::size_t identity);
    // The one listener for poll datagrams (snooping and local role); false when it cannot be bound.
    bool subscribePollFeed();
    // The identity's configuration with the manager's current counters.
    NodeConfig localRoleNodeConfig(std::string_view scope) const;
    std::uint16_t takeLocalRoleMessageId() { return localRoleMessageId_++; }
    // Enters Jittering; true when the drawn delay is zero (poll at once).
    bool startJitter(std::int64_t now);

    const NXSystemTimeInterface& time_;
    const ManagerConfig identity_;  // identity and what the local role reports; its counters are not used
    const SecurityMode securityMode_;
    const Tuid managerTuid_;
    Dispatcher& dispatcher_;
    std::shared_ptr<ManagerInbox> inbox_;
    Manager manager_;
    ManagerReceiver receiver_;
    std::vector<DiscoveryKeySet> keySets_;
    std::vector<std::string> configuredScopes_{"local"};
    Scheduler scheduler_;
    NodeResponder responder_;
    // Polls of every scope into the inbox; snooping and the local role each say whether they use it.
    Dispatcher::Subscription pollFeed_;
    bool snooping_ = false;
    bool localRoleBound_ = false;
    std::vector<LocalRoleIdentity> localRoles_;
    std::uint16_t localRoleMessageId_ = 1;  // wraps at 16 bits
    std::uint64_t localRolePollsRefused_ = 0;
    // Per event type 1..8 (index 0 unused): how often it occurred (saturating), when a packet last left.
    std::array<std::uint32_t, 9> securityEventCounts_{};
    std::array<std::int64_t, 9> securityEventSentAt_{};
    std::array<bool, 9> securityEventSent_{};
    ReplayTracker peerPollReplay_;
    PollState pollState_ = PollState::Unsnooped;
    std::int64_t snoopStartedAt_ = 0;
    std::optional<std::int64_t> lastPeerPollAt_;
    std::int64_t nextPollAt_ = 0;  // 0: not set
    std::mt19937 rng_;
};

}  // namespace signet

#pragma once
// The protocol logic of one Sig-Net node: it holds the node's records, decides which polls and manager
// packets it answers, keeps the node's session and sequence counter, its security events and a pending
// network change, and asks the stateless NodeResponder for the datagrams to send. It sends nothing itself:
// its operations return built packets (or results holding them) and the node service sends them.
//
// Manager packets: GET and SET of root, network and endpoint values, RDM commands and TOD requests for the
// endpoint, offboard ("WIPE") and reboot. A network change is installed only after its reply went out,
// stays pending until a poll for exactly this node reaches its new address (then it is persisted) and is
// rolled back otherwise. SETs, offboard and reboot are refused for NODE_STARTUP_GUARD_US after the node
// came up.
//
// Security events (dg_security_event codes): 1 HMAC failure, 5 replay table full or level source
// refused, 6 stale session, 7 replayed sequence, 8 offboard after the 300 s window. Each is counted and
// retained; a packet reporting it is built at most once per second per code.
//
// Threads: only sequence allocation is locked (the session provider and persistSessionId hooks run under
// that lock). Everything else is unlocked: the owner (the node service, or the manager's local roles)
// serialises the calls. Hooks run on the caller's thread.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "foundation/IPv4.h"
#include "signet/Datagram.h"
#include "signet/NodeData.h"
#include "signet/NodeResponder.h"
#include "signet/ReplayTracker.h"
#include "signet/Tlv.h"
#include "signet/Types.h"

class NXSystemTimeInterface;

namespace signet {

// Offboard requests are accepted only this long after the node started (monotonic microseconds).
inline constexpr std::int64_t NODE_OFFBOARD_WINDOW_US = 300'000'000;
// SETs, offboard and reboot are refused this long after the node came up.
inline constexpr std::int64_t NODE_STARTUP_GUARD_US = 2'000'000;
// At most one security-event packet per code and this interval.
inline constexpr std::int64_t SECURITY_EVENT_REPORT_INTERVAL_US = 1'000'000;
// The most UIDs a TOD reply carries: 255 blocks of RDM_TOD_DATA_MAX_ENCODED_UIDS.
inline constexpr std::size_t NODE_TOD_MAX_UIDS = 255 * RDM_TOD_DATA_MAX_ENCODED_UIDS;

inline constexpr std::uint16_t SECURITY_EVENT_HMAC_FAILURE = 1;
inline constexpr std::uint16_t SECURITY_EVENT_TRACKER_FULL = 5;
inline constexpr std::uint16_t SECURITY_EVENT_STALE_SESSION = 6;
inline constexpr std::uint16_t SECURITY_EVENT_REPLAYED_SEQUENCE = 7;
inline constexpr std::uint16_t SECURITY_EVENT_LATE_OFFBOARD = 8;

// The security event a replay verdict raises (0 for Accepted).
std::uint16_t security_event_for(ReplayVerdict verdict);

class NodeMatcher {
public:
    // low <= tuid <= high, the first byte most significant; both ends inclusive.
    static bool isTuidInRange(const Tuid& tuid, const Tuid& low, const Tuid& high);
    // The TUID lies in the poll's range and the poll's endpoint is `endpoint` or 0xFFFF.
    static bool shouldRespondToPoll(const NodeConfig& config, const PollRequestInfo& poll, std::uint16_t endpoint);
};

class NodeReceiver {
public:
    using PendingNetworkConfiguration = signet::PendingNetworkConfiguration;
    // Executes an RDM command received for the endpoint; the complete RDM response frame, or nothing.
    using RdmCommandHandler = std::function<std::optional<std::vector<std::uint8_t>>(Bytes command, std::uint16_t endpoint)>;
    // The endpoint's table of RDM devices; `full` is true for rdm_tod_control with value 1.
    using RdmTodProvider = std::function<std::optional<std::vector<RdmUidBytes>>(std::uint16_t endpoint, bool full)>;
    using PollVerifier = std::function<bool(const ParsedPacket&)>;

    // `time` (not owned, may be null: the process time source) gives the monotonic readings of the
    // start-up guard, the offboard window, the report limit and the replay tracker.
    NodeReceiver(NodeConfig config, NodeRootData root, NodeEndpointData endpointData,
                 const NXSystemTimeInterface* time = nullptr);
    NodeReceiver(const NodeReceiver&) = delete;
    NodeReceiver& operator=(const NodeReceiver&) = delete;

    void setOffboardHandler(std::function<bool()> handler) { offboardHandler = std::move(handler); }
    void setRdmCommandHandler(RdmCommandHandler handler) { rdmCommandHandler = std::move(handler); }
    void setRdmTodProvider(RdmTodProvider provider) { rdmTodProvider = std::move(provider); }
    void setRebootHandler(std::function<bool(RebootKind)> handler) { rebootHandler = std::move(handler); }

    // The sequence number of the next packet; advances the session when the sequence is exhausted
    // (after persistSessionId accepted it). Nothing when no number can be given. 0 in Open mode.
    std::optional<std::uint32_t> nextSequenceNumber();

    // --- Polls
    std::vector<NodePollHandlingResult> handlePollPackets(Bytes datagram, const Key32& pollKey, const Key32& replyKey,
                                                          IPv4 source, IPv4 destination, bool destinationKnown);
    std::vector<NodePollHandlingResult> handlePollPackets(Bytes datagram, const PollVerifier& verifier,
                                                          const Key32& replyKey, IPv4 source, IPv4 destination,
                                                          bool destinationKnown);
    std::optional<NodePollHandlingResult> handlePollPacket(Bytes datagram, const Key32& pollKey, const Key32& replyKey,
                                                           std::uint16_t endpoint, IPv4 source, IPv4 destination,
                                                           bool destinationKnown);
    std::vector<NodePollHandlingResult> handlePollPacketsForEndpoints(Bytes datagram, const PollVerifier& verifier,
                                                                      const Key32& replyKey,
                                                                      std::span<const std::uint16_t> endpoints,
                                                                      IPv4 source, IPv4 destination,
                                                                      bool destinationKnown);
    // Confirms a pending network change when the poll was for exactly this node and reached its
    // expected address (unicast); then persists it. A confirmation that cannot be persisted rolls back.
    bool verifyPendingNetworkConfiguration(const PollRequestInfo& poll, IPv4 destination, bool destinationKnown);

    // --- Manager packets
    // `endpoint` is the endpoint of the packet's manager URI (0 root, 0xFFFF all); `source` the
    // datagram's source address. Nothing when the packet is refused or needs no answer.
    std::optional<NodeQueryHandlingResult> handleManagerPacket(Bytes datagram, const Key32& managerKey,
                                                               const Key32& replyKey, std::uint16_t endpoint,
                                                               IPv4 source);
    // After the replies of a result were sent (or not): installs a network change. True when the
    // result carried none and was sent, or when the change was applied and is now pending.
    bool completeManagerReply(const NodeQueryHandlingResult& result, bool sent);
    // Re-applies and restores the state from before a pending network change; the notice to send
    // (nothing for message id 0).
    std::optional<BuiltPacket> rollbackNetworkConfiguration(const Key32& replyKey, std::uint16_t messageId);
    // Calls the reboot hook (after the reply to the reboot request went out).
    bool performReboot(RebootKind kind);

    // --- Security events
    void retainSecurityEvent(std::uint16_t code, IPv4 source);
    void reportSecurityEvent(std::uint16_t code, IPv4 source, const Key32& replyKey);
    std::uint32_t securityEventCount(std::uint16_t code) const;
    // The eight retained records, code 1..8.
    std::vector<SecurityEventInfo> retainedSecurityEvents() const;

    // --- The node's own messages
    std::optional<BuiltPacket> buildAnnouncePacket(const Key32& replyKey, std::uint16_t messageId);
    std::optional<BuiltPacket> buildLostPacket(const Key32& replyKey, std::uint16_t messageId);
    std::optional<BuiltPacket> buildDiagnosticMessagePacket(std::string_view text, const Key32& replyKey,
                                                            std::uint16_t messageId);
    bool canPublishState(std::span<const std::uint16_t> tids, std::uint16_t endpoint) const;
    std::optional<BuiltPacket> buildProactiveStatePacket(std::span<const std::uint16_t> tids, const Key32& replyKey,
                                                         std::uint16_t endpoint, std::uint16_t messageId);
    std::optional<BuiltPacket> buildRdmResponsePacket(Bytes frame, const Key32& replyKey, std::uint16_t messageId);
    std::optional<BuiltPacket> buildRdmFlowControlPacket(const Key32& replyKey, std::uint16_t messageId);

    // Microseconds since the node started (the offboard window's clock unless uptimeClock is set).
    std::int64_t uptimeUs() const;
    // Monotonic microseconds of the receiver's time source.
    std::int64_t nowUs() const;

    NodeConfig config;
    NodeRootData root;
    NodeEndpointData endpointData;
    NodeResponder responder;
    ReplayTracker replayTracker;  // managers heard in Secure mode

    RdmCommandHandler rdmCommandHandler;  // set: the endpoint supports RDM
    RdmTodProvider rdmTodProvider;        // set: TOD requests are supported
    std::function<bool(std::uint32_t)> persistSessionId;
    std::function<bool(const NodeConfig&, const NodeRootData&, const NodeEndpointData&)> persistConfiguration;
    std::function<bool(const NodeNetworkData&)> applyNetworkConfiguration;  // required for network SETs
    std::function<bool(const NodeNetworkData&)> validateNetworkConfiguration;
    std::function<void(const BuiltPacket&, const SecurityEventInfo&)> sendSecurityEvent;
    // When set, receives security events instead of packets being built.
    std::function<void(std::uint16_t code, IPv4 source)> securityEventObserver;
    std::function<bool()> offboardHandler;  // set: offboarding is supported
    std::function<bool(RebootKind)> rebootHandler;  // set: rt_reboot is supported
    // The offboard window's clock in microseconds; unset: time since this receiver was created.
    std::function<std::int64_t()> uptimeClock;
    // When set, supplies every (session id, sequence number) instead of the own counter.
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> sessionStateProvider;

    bool offboardRequested = false;  // read and cleared by the receiving binding
    std::optional<PendingNetworkConfiguration> pendingNetworkConfiguration;
    // A network SET was acknowledged and its reply has not completed yet (completeManagerReply clears it).
    bool networkReplyPending = false;

private:
    NodeResponder::QueryResponseRequest baseQueryRequest(std::uint16_t endpoint, std::uint16_t messageId) const;
    std::optional<NodeQueryHandlingResult> handleOffboard(const ParsedPacket& packet, const Key32& replyKey,
                                                          bool rootAddressed, IPv4 source);
    // Replay check of a Secure packet; reports the event of a refusal.
    bool acceptReplay(const ParsedPacket& packet, IPv4 source, const Key32& replyKey);
    bool inStartupGuard() const;

    const NXSystemTimeInterface* time_;
    std::int64_t startUs_;
    // Guards the sequence numbering and the security event counters below; the session state provider
    // is called under it and must take none of this receiver's locks.
    std::mutex sequenceMutex_;
    std::array<std::uint32_t, 8> securityEventCounts_{};
    std::array<SecurityEventInfo, 8> securityEvents_{};
    std::array<std::optional<std::int64_t>, 8> lastSecurityEventReport_{};
    std::uint16_t securityEventMessageId_ = 1;
};

}  // namespace signet

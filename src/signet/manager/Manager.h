#pragma once
// The manager role's protocol engine: identity, scopes and counters, the builders of every packet the
// manager sends to nodes (ManagerBuilders.cpp), the discovery parser (DiscoveryParser.cpp) and the
// intake of node packets with its observations and TOD assemblies (ManagerIntake.cpp). It owns the node
// table (RemoteDeviceManager).
//
// Threads: one owner thread. The intake runs on the tick (ManagerReceiver copies datagrams into an
// inbox that the owner drains), so the node table, observations, TOD assemblies and replay tracker have
// no lock. Only the session and sequence counters are locked: the local role may take sequence numbers
// from elsewhere. Callbacks run on the caller's thread, synchronously, with no lock held.
//
// Builders refuse by returning nothing; they log nothing. A builder that fails its own checks consumes
// no sequence number; one the codec refuses still does.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/ConnectionInfo.h"
#include "foundation/IPv4.h"
#include "devicemodel/SignetSetRequest.h"
#include "signet/Datagram.h"
#include "signet/ManagerPackets.h"
#include "signet/ReplayTracker.h"
#include "signet/Tlv.h"
#include "signet/Types.h"
#include "signet/Uri.h"
#include "signet/manager/DiscoveryRecords.h"
#include "signet/manager/ManagerConfig.h"
#include "signet/manager/RemoteDeviceManager.h"

class NXNetworkLinkInterface;
class NXSystemTimeInterface;
class NXUdpSocket;

namespace signet {

// UnauthenticatedLevelProtocolConfirmation (passed with a SET) is the device model's, so that the
// controller's SET request carries the same type (devicemodel/SignetSetRequest.h).

// Observations kept at once; at the cap the least recently seen one gives way.
inline constexpr std::size_t MAX_OBSERVATIONS = 256;
// TOD assemblies open at once; a block 1 for a new key beyond it is refused.
inline constexpr std::size_t MAX_TOD_ASSEMBLIES = 256;
// An assembly not advanced for this long is dropped, so a lost block cannot hold a slot for ever.
inline constexpr std::int64_t TOD_ASSEMBLY_IDLE_US = 5'000'000;
// Replay state of the nodes heard in secure mode. The tracker runs before the node table, and a sender is
// a TUID and an endpoint, so it holds every node the table may hold with this many endpoints each; one
// node alone may take at most a sixteenth of it.
inline constexpr std::size_t REPLAY_ENDPOINTS_PER_NODE = 16;
inline constexpr ReplayTracker::Limits MANAGER_REPLAY_LIMITS{RemoteDeviceManager::MAX_NODES * REPLAY_ENDPOINTS_PER_NODE,
                                                             RemoteDeviceManager::MAX_NODES, 256};
// Two beacons of one TUID from two addresses within this window are a conflict.
inline constexpr std::int64_t BEACON_CONFLICT_WINDOW_US = 30'000'000;

class Manager {
public:
    using ObservationCallback = std::function<void(const ObservedDevice&)>;
    using RdmTodCallback = std::function<void(const RdmTodUpdate&)>;
    using RdmResponseCallback = std::function<void(const RdmResponseUpdate&)>;
    // With the reply's TLVs (their values point into the datagram: valid during the call only).
    using SetReplyCallback =
        std::function<void(const DiscoveredNode&, std::uint16_t messageId, std::span<const ParsedTlv> tlvs)>;
    using SecurityEventCallback = std::function<void(std::uint16_t event, IPv4 source, const std::string& scope)>;

    struct RdmTodAssembly {
        std::uint8_t blockCount = 0;
        std::uint8_t nextBlock = 1;
        std::vector<RdmUidBytes> uids;
        std::int64_t lastAdvanced = 0;  // monotonic microseconds
    };

    // `time` (not owned) gives every time as its monotonic reading in microseconds. `socket` (not owned,
    // may be null) is used only to join and leave the default groups.
    Manager(ManagerConfig config, const NXSystemTimeInterface& time, NXUdpSocket* socket = nullptr);
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // --- Identity, scopes, counters (ManagerBuilders.cpp)

    // A copy; the counters are those of the moment.
    ManagerConfig config() const;
    // False, changing nothing, for an invalid scope; else it becomes the primary and only scope.
    bool setScope(std::string_view scope);
    // Normalised with the primary scope as fall-back; the first becomes the primary scope.
    void setConfiguredScopes(std::span<const std::string> scopes);
    const std::vector<std::string>& configuredScopes() const { return configuredScopes_; }
    // Exact, case-sensitive.
    bool isConfiguredScope(std::string_view scope) const;
    std::string pollUri() const;
    static std::optional<IPv4> universeMulticast(std::uint16_t universe);
    // Valid scopes in order without repeats; else the fall-back when valid; else "local".
    static std::vector<std::string> normaliseScopes(std::span<const std::string> scopes, std::string_view fallback);
    // One sequence number (0 in Open mode). Nothing once session 0xFFFFFFFF has used its last number:
    // the session never wraps to 0.
    std::optional<std::uint32_t> nextSequence();
    // The same, with the session the number belongs to ({0, 0} in Open mode): the local role's packets
    // share the manager's counters.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nextSessionAndSequence();

    // Every builder takes the signing key first and the CoAP message id last; the forms without a scope
    // use the primary scope.
    std::optional<BuiltPacket> buildPollPacket(const Key32& key, std::string_view scope, const Tuid& tuidLow,
                                               const Tuid& tuidHigh, std::uint16_t endpoint, QueryLevel level,
                                               std::uint16_t messageId);
    std::optional<BuiltPacket> buildPollPacket(const Key32& key, const Tuid& tuidLow, const Tuid& tuidHigh,
                                               std::uint16_t endpoint, QueryLevel level, std::uint16_t messageId);
    std::optional<BuiltPacket> buildBroadcastPollPacket(const Key32& key, std::string_view scope, QueryLevel level,
                                                        std::uint16_t endpoint, std::uint16_t messageId);
    std::optional<BuiltPacket> buildBroadcastPollPacket(const Key32& key, QueryLevel level, std::uint16_t endpoint,
                                                        std::uint16_t messageId);
    std::optional<BuiltPacket> buildManagerQueryPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                       std::uint16_t endpoint, std::span<const std::uint16_t> tids,
                                                       std::uint16_t messageId);
    std::optional<BuiltPacket> buildManagerQueryPacket(const Key32& key, const Tuid& target, std::uint16_t endpoint,
                                                       std::span<const std::uint16_t> tids, std::uint16_t messageId);
    std::optional<BuiltPacket> buildManagerSetPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                     std::uint16_t endpoint, std::span<const ManagerCommandTlv> tlvs,
                                                     UnauthenticatedLevelProtocolConfirmation confirmation,
                                                     std::uint16_t messageId);
    // Action 0 or 1 (the public protocol asks for the TOD with 0).
    std::optional<BuiltPacket> buildRdmTodControlPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                        std::uint16_t endpoint, std::uint8_t action,
                                                        std::uint16_t messageId);
    std::optional<BuiltPacket> buildRdmCommandPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                     std::uint16_t endpoint, Bytes rdmRequest,
                                                     std::uint16_t messageId);
    std::optional<BuiltPacket> buildOffboardPacket(const Key32& key, std::string_view scope, const Tuid& target,
                                                   std::uint16_t messageId);

    // Node replies, node lost, beacons, other managers' polls; in that order.
    void subscribeDefaultGroups(NXNetworkLinkInterface* link);
    void unsubscribeDefaultGroups(NXNetworkLinkInterface* link);

    // The SET and query checks, for callers that want to know before building.
    bool isQueryAllowed(std::uint16_t endpoint, std::span<const std::uint16_t> tids) const;
    bool isSetAllowed(std::uint16_t endpoint, std::span<const ManagerCommandTlv> tlvs,
                      UnauthenticatedLevelProtocolConfirmation confirmation) const;

    // --- Discovery records (DiscoveryParser.cpp)

    // One node reply as a node record; nothing when the URI does not parse, a TLV does not fit the
    // endpoint or its value does not parse, or nothing the parser handles was carried. No side effects.
    std::optional<DiscoveredNode> parseDiscoveryPacket(const ParsedPacket& packet, IPv4 sourceIp,
                                                       std::uint16_t sourcePort) const;
    std::optional<DiscoveredNode> findDiscoveredNode(const Tuid& tuid) const { return nodes_.findDevice(tuid); }
    // Merges `values`, written by a SET that `replied` (the parsed SET reply, with its trust and key set)
    // confirmed, into the node table as a reply of that node and endpoint carrying them would; nothing
    // when they do not parse.
    std::optional<DiscoveryUpdate> applyConfirmedValues(const DiscoveredNode& replied,
                                                        std::span<const ManagerCommandTlv> values);

    // --- Intake (ManagerIntake.cpp)

    std::optional<DiscoveryUpdate> handleIncomingPacket(const ConnectionInfo& connection, Bytes datagram,
                                                        std::span<const DiscoveryKeySet> keySets);
    // One key set "default" with `citizenKey` and the other keys zero.
    std::optional<DiscoveryUpdate> handleIncomingPacket(const ConnectionInfo& connection, Bytes datagram,
                                                        const Key32& citizenKey);
    std::optional<DiscoveryUpdate> ingestPollReplyPacket(Bytes datagram, const Key32& citizenKey, IPv4 sourceIp,
                                                         std::uint16_t sourcePort);
    // A standalone parser of one node reply: records no observation, leaves the node table alone.
    std::optional<DiscoveredNode> parsePollReplyPacket(Bytes datagram, std::span<const DiscoveryKeySet> keySets,
                                                       IPv4 sourceIp, std::uint16_t sourcePort);
    std::optional<DiscoveredNode> parsePollReplyPacket(Bytes datagram, const Key32& citizenKey, IPv4 sourceIp,
                                                       std::uint16_t sourcePort);

    void recordObservation(const ParsedUri& uri, const ConnectionInfo& connection, ObservationReason reason,
                           const std::string& claimedLabel, std::uint8_t protocolVersion);
    void recordBeaconObservation(const ParsedUri& uri, const ConnectionInfo& connection,
                                 const std::string& claimedLabel);
    void removeBeaconObservations(const Tuid& tuid);
    // Removes beacon observations last seen `maxAge` or more before `now`; copies of them in list order.
    std::vector<ObservedDevice> expireBeaconObservations(std::int64_t now, std::int64_t maxAge);
    // When expireBeaconObservations(now, maxAge) first changes anything: the earliest expiry, or now while
    // a conflict's other beacon is gone; nothing when it has nothing to do.
    std::optional<std::int64_t> nextBeaconObservationChange(std::int64_t maxAge) const;
    void clearObservedDevices() { observations_.clear(); }
    const std::vector<ObservedDevice>& observations() const { return observations_; }

    // The node table's time-out pass at the current time (nodes `held` accepts are kept); also drops idle
    // TOD assemblies.
    std::vector<DiscoveryUpdate> checkForTimeouts(std::int64_t timeout, const std::function<bool(const Tuid&)>& held = {});
    void clearDiscoveredNodes();
    RemoteDeviceManager& nodeTable() { return nodes_; }
    const RemoteDeviceManager& nodeTable() const { return nodes_; }
    std::size_t todAssemblyCount() const { return todAssemblies_.size(); }
    // When the time-out pass first drops an idle TOD assembly; nothing without one.
    std::optional<std::int64_t> nextTodAssemblyDrop() const;

    void setObservationCallback(ObservationCallback callback) { observationCallback_ = std::move(callback); }
    // Called for an observation that gave way at the cap: its device goes as with removeObservation.
    void setObservationEvictedCallback(ObservationCallback callback) { evictedCallback_ = std::move(callback); }
    void setRdmTodCallback(RdmTodCallback callback) { rdmTodCallback_ = std::move(callback); }
    void setRdmResponseCallback(RdmResponseCallback callback) { rdmResponseCallback_ = std::move(callback); }
    void setSetReplyCallback(SetReplyCallback callback) { setReplyCallback_ = std::move(callback); }
    void setSecurityEventCallback(SecurityEventCallback callback) { securityEventCallback_ = std::move(callback); }
    void setDiscoveryCallback(RemoteDeviceManager::UpdateCallback callback) {
        nodes_.setUpdateCallback(std::move(callback));
    }
    // Called for a reply of an online node that changed nothing (the node with its new lastSeen).
    void setNodeSeenCallback(RemoteDeviceManager::SeenCallback callback) { nodes_.setSeenCallback(std::move(callback)); }
    // Called for a lost node that gave way at the node table's cap.
    void setNodeEvictedCallback(RemoteDeviceManager::EvictedCallback callback) {
        nodes_.setEvictedCallback(std::move(callback));
    }
    // Discard lines at warning instead of debug.
    void setSignedDebugWarningsEnabled(bool enabled) { signedDebugWarnings_ = enabled; }

    std::int64_t now() const;

private:
    struct SequenceTaken {
        std::uint32_t sessionId = 0;
        std::uint32_t sequence = 0;
    };
    std::optional<SequenceTaken> takeSequence();
    std::string primaryScope() const;
    SecurityMode securityMode() const { return securityMode_; }

    // Intake steps (ManagerIntake.cpp).
    struct Intake;
    void observe(const Intake& in, ObservationReason reason, const std::string& label = {},
                 std::uint8_t version = 0);
    void logDiscard(const ConnectionInfo& connection, const std::string& uri, std::string_view why,
                    std::string_view what = "packet") const;
    std::optional<DiscoveryUpdate> handleTodData(const Intake& in);
    std::optional<DiscoveryUpdate> handleRdmResponses(const Intake& in);
    void dropIdleTodAssemblies(std::int64_t now);
    void raiseSecurityEvent(std::uint16_t event, IPv4 source, const std::string& scope);

    // Identity and counters. `counterMutex_` guards sessionId/sequence/exhausted.
    ManagerConfig config_;
    SecurityMode securityMode_;
    // Guards `config_` (its scope) and `configuredScopes_` against readers off the tick thread; a leaf lock.
    mutable std::mutex counterMutex_;
    bool exhausted_ = false;
    std::vector<std::string> configuredScopes_;
    NXUdpSocket* socket_;

    // Intake state: tick thread only.
    const NXSystemTimeInterface& time_;
    RemoteDeviceManager nodes_;
    ReplayTracker replayTracker_;
    std::vector<ObservedDevice> observations_;
    struct TodKeyHash {
        std::size_t operator()(const std::uint64_t& key) const noexcept { return std::hash<std::uint64_t>{}(key); }
    };
    std::unordered_map<std::uint64_t, RdmTodAssembly, TodKeyHash> todAssemblies_;  // by (TUID, endpoint)
    bool signedDebugWarnings_ = false;

    ObservationCallback observationCallback_;
    ObservationCallback evictedCallback_;
    RdmTodCallback rdmTodCallback_;
    RdmResponseCallback rdmResponseCallback_;
    SetReplyCallback setReplyCallback_;
    SecurityEventCallback securityEventCallback_;
};

}  // namespace signet

#pragma once
// The server's Sig-Net protocol manager: it holds the manager configuration, scopes and key sets, runs a
// ManagerService while discovery can run and drops it when the configuration really changes, feeds the
// unified device model through the bridge, and asks nodes for what it still lacks.
//
// Threads: one. It owns the inbox (it outlives every service), which the service's dispatcher listeners
// only fill; tick() drains it first, so every service callback runs on the tick thread, under the
// controller's tick mutex, and never outlives a configuration reset. Configuration, setMode, tick,
// removeTimeoutedDevices and clearRemoteDevices run on the tick thread. No Sig-Net receive path waits
// for the tick mutex, so closing the socket this manager opened may run on the tick.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "devicemodel/IProtocolManager.h"
#include "signet/manager/ManagerConfig.h"
#include "signet/manager/ManagerInbox.h"
#include "signet/manager/ManagerService.h"
#include "signet/manager/UnifiedDeviceHelper.h"

class NXSocketManager;
class NXSystemTimeInterface;
class NXUdpSocket;
class UnifiedDeviceManager;

namespace signet {

class Dispatcher;

class ProtocolManager : public IProtocolManager {
public:
    static constexpr std::uint16_t ROOT_QUERY_MESSAGE_ID = 100;
    static constexpr std::uint16_t ENDPOINT_QUERY_MESSAGE_ID = 101;
    static constexpr std::uint16_t CONFIG_POLL_MESSAGE_ID = 102;
    // The SET and FIFO message-id counters advance before each use and skip 0 when they wrap.
    static constexpr std::uint16_t nextMessageId(std::uint16_t current) {
        return current == 0xFFFF ? 1 : static_cast<std::uint16_t>(current + 1);
    }
    // A SET goes out at most this many times, this far apart, and fails one interval after the last.
    static constexpr std::uint8_t MAX_SET_SENDS = 6;
    static constexpr std::int64_t SET_RETRANSMIT_INTERVAL_US = 9'000'000;
    // A node keeps a new static address pending until a poll reaches it there: the verification poll is
    // repeated this often until the node answers from the new address, at most this many times; one
    // interval after it answered from there, one last poll (which now finds the address) ends it.
    static constexpr std::int64_t IPV4_VERIFICATION_INTERVAL_US = 3'000'000;
    static constexpr std::uint8_t MAX_IPV4_VERIFICATION_POLLS = 5;
    static constexpr std::uint16_t TOD_QUERY_MESSAGE_ID = 103;
    static constexpr std::int64_t TOD_REFRESH_INTERVAL_US = 15'000'000;
    // An exhausted budget is asked for again after this long.
    static constexpr std::int64_t FIFO_REFRESH_DELAY_US = 500'000;
    // How long a command sent to an endpoint counts against its queue without an answer (a node that
    // dropped it, or a lost response, frees the place after this).
    static constexpr std::int64_t RDM_UNANSWERED_LIMIT_US = 5'000'000;
    // Caps of the tables fed from the network and from command threads.
    static constexpr std::size_t MAX_QUEUED_RDM_COMMANDS = 1024;
    static constexpr std::size_t MAX_ENDPOINT_STATES = 4096;
    static constexpr std::size_t MAX_UID_ROUTES = 65536;
    static constexpr std::int64_t ROUTE_CAP_WARNING_INTERVAL_US = 60'000'000;
    // Beacon observations not seen for this long are dropped.
    static constexpr std::int64_t BEACON_OBSERVATION_MAX_AGE_US = 30'000'000;

    // `sockets` (not owned, may be null) opens port 5683 when no dispatcher is given; `dispatcher`
    // (possibly empty) is the server's shared one.
    ProtocolManager(const NXSystemTimeInterface& time, NXSocketManager* sockets,
                    std::shared_ptr<Dispatcher> dispatcher = nullptr);
    ~ProtocolManager() override;
    ProtocolManager(const ProtocolManager&) = delete;
    ProtocolManager& operator=(const ProtocolManager&) = delete;

    ProtocolManagerId protocolId() const override { return ProtocolManagerId::SigNet; }
    std::string getProtocolName() const override { return "SigNet"; }
    void removeTimeoutedDevices(std::chrono::microseconds now) override;
    void setMode(ProtocolMode mode) override;
    ProtocolMode mode() const override { return mode_; }
    void clearRemoteDevices() override;

    // Each resets the running discovery, unless what it is given is what the manager already holds.
    void setManagerConfig(const ManagerConfig& config);
    void setConfiguredScopes(std::span<const std::string> scopes);
    void setKeys(const SecretKey32& managerGlobalKey, const SecretKey32& citizenKey);
    void setKeySets(std::vector<DiscoveryKeySet> keySets);
    void setDispatcher(std::shared_ptr<Dispatcher> dispatcher);
    void setSignedDebugWarningsEnabled(bool enabled);
    void setUnifiedDeviceManager(UnifiedDeviceManager* manager);

    // `reported`: the TLVs of the node's reply whose type ids the SET wrote (none when it failed).
    using SetCompletion =
        std::function<void(bool success, const std::string& message, std::span<const ManagerCommandTlv> reported)>;
    struct PendingSet {
        Tuid tuid{};
        std::uint16_t endpoint = 0;
        std::vector<ManagerCommandTlv> tlvs;
        UnauthenticatedLevelProtocolConfirmation confirmation = UnauthenticatedLevelProtocolConfirmation::NotConfirmed;
        std::uint16_t messageId = 0;  // of the latest send
        std::uint8_t sendCount = 0;
        std::int64_t lastSentAt = 0;
        SetCompletion completion;
    };

    // True when the first send went out: `completion` then runs exactly once, on the tick thread, with
    // no lock held. False (nothing sent, no completion) while not active, for no TLVs, no service, a SET
    // already pending for the TUID and endpoint, an unknown, offboarded or (secure mode) unauthenticated
    // node, or a SET the builder refuses.
    bool sendManagerSet(const Tuid& tuid, std::uint16_t endpoint, std::vector<ManagerCommandTlv> tlvs,
                        UnauthenticatedLevelProtocolConfirmation confirmation, SetCompletion completion);
    void handleSetReply(const DiscoveredNode& node, std::uint16_t messageId, std::span<const ParsedTlv> tlvs);
    void tickPendingSets();
    void cancelPendingSets(const std::string& message);
    std::size_t pendingSetCount() const;
    // The IPv4 verifications still polling.
    std::size_t ipv4VerificationCount() const { return verifications_.size(); }

    // --- RDM routing: commands by RDM UID to the node endpoint whose TOD lists it.
    using RdmTodCallback = std::function<void(const RdmTodUpdate&)>;
    using RdmResponseCallback = std::function<void(const RdmResponseUpdate&)>;
    using EndpointKey = std::pair<Tuid, std::uint16_t>;
    struct RdmEndpointState {
        Tuid tuid{};
        std::uint16_t endpoint = 0;
        std::string scope;
        std::string keySetId;
        std::uint8_t fifoCapacity = 0;
        std::uint8_t fifoAvailable = 0;
        std::int64_t fifoExhaustedAt = 0;
        // Commands sent and not answered yet: message id -> when they stop counting. A report of the queue
        // can cross commands on their way, so the budget it gives never exceeds the places these leave.
        std::map<std::uint16_t, std::int64_t> unanswered;
        bool flowControlKnown = false;
        bool rdmEnabled = false;
        std::set<RdmUidBytes> tod;
    };

    // Tick thread: sends now, within the endpoint's budget; false without a route, budget, service or while not active.
    bool sendRdmCommand(const RdmUidBytes& uid, Bytes rdm, std::uint16_t messageId);
    // Any thread (with rdmFifoAvailable): checks the RDM bytes and queues them until `timeoutMs` passed; false for bad bytes, no routed
    // endpoint with RDM and a budget report, not active, or a full queue.
    bool queueRdmCommand(const RdmUidBytes& uid, Bytes rdm, std::uint16_t messageId, std::uint32_t timeoutMs);
    std::optional<std::uint8_t> rdmFifoAvailable(const RdmUidBytes& uid) const;
    void setRdmTodCallback(RdmTodCallback callback) { rdmTodCallback_ = std::move(callback); }
    void setRdmResponseCallback(RdmResponseCallback callback) { rdmResponseCallback_ = std::move(callback); }
    void handleRdmTodUpdate(const RdmTodUpdate& update);
    void handleRdmResponseUpdate(const RdmResponseUpdate& update);
    std::size_t queuedRdmCommandCount() const;
    std::size_t uidRouteCount() const;
    std::optional<EndpointKey> routeOf(const RdmUidBytes& uid) const;

    // Once per controller pass.
    void tick();
    // The earliest monotonic time (microseconds) at which tick() can send or change anything: now while
    // datagrams wait in the inbox or a service is still to be made; else the earliest of the poll
    // schedule, the local role's timers, the node, TOD-assembly and beacon time-outs, and (active) the
    // SET retransmissions, IPv4 verifications, queued RDM commands (their deadlines, or now when one can
    // go), flow-control and TOD refreshes. Nothing when nothing is planned. A time not after now means
    // at the next pass. Tick thread (after a pass). What other threads hand over wakes the tick: a
    // datagram put in the inbox, a queued RDM command, a SET, a change of mode or configuration.
    std::optional<std::int64_t> nextTickDue() const;
    // Every service made from now on draws its jitter and back-offs from this seed (tests).
    void seedServices(std::uint32_t seed) { serviceSeed_ = seed; }

    bool hasCredentials() const;
    bool ensureService();
    bool ensureSocketOpen();
    void closeSocketIfOwned();
    // Binds a running service to the network again (after the host's links changed).
    void bindAllEnabledLinks();
    // A running service's session and sequence, kept for the next service.
    void captureManagerFreshness();

    const ManagerConfig& config() const { return config_; }
    const std::vector<std::string>& configuredScopes() const { return configuredScopes_; }
    const std::vector<DiscoveryKeySet>& keySets() const { return keySets_; }
    ManagerService* service() { return service_.get(); }
    const std::shared_ptr<ManagerInbox>& inbox() const { return inbox_; }
    UnifiedDeviceHelper& bridge() { return bridge_; }
    NXUdpSocket* socket() const { return socket_; }
    bool ownsSocket() const { return ownsSocket_; }
    // The last SET message id used; the next SET takes the one after it (tests start near the wrap).
    void setLastSetMessageId(std::uint16_t id) { setMessageId_ = id; }
    // Service starts since construction (tests see a reset or its absence).
    std::uint64_t serviceStarts() const { return serviceStarts_; }

    void handleDiscoveryUpdate(const DiscoveryUpdate& update);

    // Told of every discovery update and observation after the manager handled it (tick thread, no lock
    // held); for owners that report them (the test tool prints them).
    using DiscoveryObserver = std::function<void(const DiscoveryUpdate&)>;
    using ObservationObserver = std::function<void(const ObservedDevice&)>;
    void setDiscoveryObserver(DiscoveryObserver observer) { discoveryObserver_ = std::move(observer); }
    void setObservationObserver(ObservationObserver observer) { observationObserver_ = std::move(observer); }

private:
    std::int64_t now() const;
    void resetConfiguration();
    void sendFollowUpQueries(const DiscoveryUpdate& update);
    void dropService();
    std::uint16_t nextSetMessageId();
    void updateEndpointState(const DiscoveryUpdate& update);
    void sendTodQueryIfDue(const DiscoveryUpdate& update);
    void clearRouting();
    // Under routingMutex_.
    void dropRoutesTo(RdmEndpointState& state);
    void tickRdmQueue();
    void tickFifoRefresh();
    void tickTodRefresh();
    void tickIpv4Verifications();
    // The parts of nextTickDue() that only an active manager runs.
    std::optional<std::int64_t> nextActiveDue(std::int64_t now) const;

    const NXSystemTimeInterface& time_;
    NXSocketManager* sockets_;
    ManagerConfig config_;
    ManagerConfig givenConfig_;  // as last given, for the comparison of the next one
    bool configGiven_ = false;
    std::vector<std::string> configuredScopes_{"local"};
    SecretKey32 managerGlobalKey_;
    SecretKey32 citizenKey_;
    std::vector<DiscoveryKeySet> keySets_;
    NXUdpSocket* socket_ = nullptr;
    std::shared_ptr<Dispatcher> dispatcher_;
    bool ownsSocket_ = false;
    std::atomic<ProtocolMode> mode_{ProtocolMode::Active};  // read by command threads
    bool missingCredentialsLogged_ = false;
    bool signedDebugWarnings_ = false;
    bool initialPollPending_ = false;
    std::uint64_t serviceStarts_ = 0;
    std::optional<std::uint32_t> serviceSeed_;
    UnifiedDeviceHelper bridge_;
    std::shared_ptr<ManagerInbox> inbox_;
    mutable std::mutex pendingSetsMutex_;  // guards pendingSets_
    std::vector<PendingSet> pendingSets_;
    std::uint16_t setMessageId_ = 0x4000;
    struct Ipv4Verification {
        DiscoveredNode node;  // with the new address as its source
        std::uint8_t polls = 0;
        std::int64_t lastPollAt = 0;
        std::optional<std::int64_t> answeredAt;  // when it was first heard from the new address
    };
    std::vector<Ipv4Verification> verifications_;  // tick thread only
    struct PendingRdmCommand {
        RdmUidBytes uid{};
        std::vector<std::uint8_t> data;
        std::uint16_t messageId = 0;
        std::int64_t deadline = 0;  // monotonic microseconds
    };
    RdmTodCallback rdmTodCallback_;
    RdmResponseCallback rdmResponseCallback_;
    DiscoveryObserver discoveryObserver_;
    ObservationObserver observationObserver_;
    mutable std::mutex routingMutex_;  // guards the three maps below and the route warning time
    std::map<EndpointKey, std::int64_t> todRefreshTimes_;
    std::map<EndpointKey, RdmEndpointState> endpointStates_;
    std::map<RdmUidBytes, EndpointKey> uidRoutes_;
    std::int64_t lastRouteCapWarning_ = 0;
    bool routeCapWarned_ = false;
    mutable std::mutex queueMutex_;  // guards rdmQueue_; never held with routingMutex_
    std::deque<PendingRdmCommand> rdmQueue_;
    std::uint16_t fifoMessageId_ = 0x5000;
    std::unique_ptr<ManagerService> service_;
};

}  // namespace signet

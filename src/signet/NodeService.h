#pragma once
// Runs one Sig-Net node on the network: ties a NodeReceiver to the Sig-Net dispatcher of the device's
// socket (UDP 5683), joins the node's groups on one host link, receives level data through a
// LevelMergeReceiver, and sends everything the node originates: the announce, poll replies (spread over
// 0..1000 ms for range polls) and query responses (one millisecond apart), proactive state (status changes
// at most once a second per endpoint), RDM responses and flow control, node-lost packets after 9 s without
// a poll (then every 3 s), the rollback notice of a network change not confirmed within 60 s, and the
// keyless beacon of an offboarded node (every 5 s).
//
// Times are monotonic microseconds of the time source given at construction. Without one there is no
// scheduler (every reply goes out at once) and no lost mode.
//
// Threads: single-threaded. The owner must serialise the socket's receive path (the dispatcher's
// callbacks) and tick() with one lock, and call everything else under it too. Hooks of the receiver
// called from here (reboot, offboard, persistence) run inside that serialisation: they must not destroy
// the service; a restart is done by the owner after the call returned.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "foundation/ConnectionInfo.h"
#include "signet/Dispatcher.h"
#include "signet/LevelMergeReceiver.h"
#include "signet/NodeData.h"
#include "signet/NodeReceiver.h"
#include "signet/NodeResponder.h"
#include "signet/Scheduler.h"

class NXNetworkLinkInterface;
class NXSystemTimeInterface;
class NXUdpSocket;

namespace signet {

// Lost mode starts after this long without a poll that produced replies...
inline constexpr std::int64_t NODE_LOST_AFTER_US = 9'000'000;
// ...and repeats the node-lost packet at this interval.
inline constexpr std::int64_t NODE_LOST_REPEAT_US = 3'000'000;
// An applied network change not confirmed by a poll within this time is rolled back.
inline constexpr std::int64_t NODE_NETWORK_ROLLBACK_US = 60'000'000;
// A rollback whose apply failed is tried again after this long, until it succeeds.
inline constexpr std::int64_t NODE_NETWORK_ROLLBACK_RETRY_US = 1'000'000;
inline constexpr std::int64_t NODE_BEACON_INTERVAL_US = 5'000'000;
inline constexpr std::int64_t NODE_STATUS_PUBLISH_INTERVAL_US = 1'000'000;
// Range polls are answered after a random delay of up to this much (spreads the replies of many nodes).
inline constexpr std::int64_t NODE_REPLY_SPREAD_US = 1'000'000;
// Datagrams of one reply leave this far apart.
inline constexpr std::int64_t NODE_REPLY_SLOT_US = 1'000;
// Reply datagrams waiting in the scheduler; replies beyond it are dropped (a poll flood must not grow
// the queue without bound). Room for a full TOD (255 blocks) and a few replies besides.
inline constexpr std::size_t NODE_MAX_PENDING_REPLY_DATAGRAMS = 320;

// ep_status bits the service maintains.
inline constexpr std::uint32_t EP_STATUS_ACTIVE = 0x01;
inline constexpr std::uint32_t EP_STATUS_RECEIVING_LEVEL = 0x08;
inline constexpr std::uint32_t EP_STATUS_MULTIPLE_STREAMS = 0x10;

// The link between the dispatcher and a receiver: subscribes to polls and manager packets, verifies them
// with its keys through the receiver and hands the results on.
class NodeReceiverBinding {
public:
    NodeReceiverBinding(NodeReceiver& receiver, Dispatcher* dispatcher, const Key32& pollKey, const Key32& managerKey,
                        const Key32& replyKey);
    ~NodeReceiverBinding();
    NodeReceiverBinding(const NodeReceiverBinding&) = delete;
    NodeReceiverBinding& operator=(const NodeReceiverBinding&) = delete;

    // Subscribes once (nothing without a dispatcher or when already bound).
    void bind(std::uint16_t endpoint);
    // Overwrites the three keys with zeros.
    void wipeKeys();

    NodeReceiver* receiver;
    Key32 pollKey;     // authenticates polls (ManagerGlobal)
    Key32 managerKey;  // authenticates manager packets to this node (ManagerLocal of its TUID)
    Key32 replyKey;    // signs the answers (Citizen)
    std::function<void(std::span<const NodePollHandlingResult>, const ConnectionInfo&)> onPollReplies;
    std::function<void(NodeQueryHandlingResult)> onQueryResult;
    std::function<void()> onOffboarded;
    Dispatcher* dispatcher;
    Dispatcher::Subscription subscription;
    std::uint16_t endpoint = 0;
    bool bound = false;

private:
    void handle(const DispatchContext& context);
};

class NodeService {
public:
    using LevelHandler = std::function<void(std::uint16_t universe, Bytes levels)>;

    // The receiver and the dispatcher (and its socket) must outlive the service. `time` may be null.
    NodeService(NodeReceiver& receiver, Dispatcher& dispatcher, const Key32& pollKey, const Key32& managerKey,
                const Key32& replyKey, const NXSystemTimeInterface* time);
    ~NodeService();
    NodeService(const NodeService&) = delete;
    NodeService& operator=(const NodeService&) = delete;

    // Joins the poll and manager groups on `link`, wires the receiver and subscribes.
    void bind(std::uint16_t endpoint, NXNetworkLinkInterface* link);
    // Level reception with the sender keys and scopes. False for an empty handler, or a Secure node
    // without keys.
    bool configureLevelReception(const std::vector<Key32>& keys, const std::vector<std::string>& scopes,
                                 LevelHandler handler);
    // Beacons of a node that starts offboarded: the first at once, then every 5 s. False for a request
    // that is not an offboarded beacon.
    bool startBeaconing(const NodeResponder::LifecycleRequest& request, NXNetworkLinkInterface* link);
    // The announce, after a random delay of 0..1000 ms.
    bool scheduleAnnounce(const NodeResponder::AnnounceRequest& request, NXNetworkLinkInterface* link);
    // The same with the receiver's own values and next sequence number.
    bool scheduleAnnounce(NXNetworkLinkInterface* link);
    // Due tasks, level expiry, rollback, lost mode, beacon, held-back statuses; the number of actions.
    std::size_t tick();
    // When tick() next has something to do (monotonic microseconds of the time source): the first due
    // task, level expiry, rollback, lost packet, beacon or held-back status; at or before now for one a
    // pass did not get out (a send that failed is tried again at the next pass). Empty when nothing is
    // planned. What a received datagram or a call changes counts from the next report on.
    std::optional<std::int64_t> nextTickDue() const;
    bool sendRdmResponse(Bytes response, std::uint16_t messageId);
    bool sendRdmFlowControl(std::uint16_t messageId);
    // Proactive state of root (0) or endpoint TIDs; status changes at most once a second per endpoint.
    bool publishState(std::span<const std::uint16_t> tids, std::uint16_t endpoint);
    // Re-evaluates which level universe and groups the endpoint listens to.
    bool refreshLevelSubscription();

    // Observers (tests, the owner).
    bool inLostMode() const { return lastLostTime_ != 0; }
    bool beaconing() const { return beaconRequest_.has_value(); }
    std::size_t pendingTasks() const { return scheduler_ ? scheduler_->pendingCount() : 0; }
    std::int64_t networkAppliedTime() const { return networkAppliedTime_; }
    const LevelMergeReceiver& levels() const { return levels_; }
    const Key32& replyKey() const { return replyKey_; }
    std::optional<std::uint16_t> subscribedUniverse() const { return subscribedUniverse_; }
    std::optional<IPv4> subscribedGroup() const { return subscribedGroup_; }

private:
    struct QueryReplyState {
        NodeQueryHandlingResult result;
        bool allSent = true;
        std::size_t remaining = 0;
    };

    std::int64_t now() const;
    void join(IPv4 group);
    void leave(IPv4 group);
    void handlePollReplies(std::span<const NodePollHandlingResult> results);
    void schedulePollReplies(std::span<const NodePollHandlingResult> results, bool addressedToThisNode);
    void scheduleQueryReplies(NodeQueryHandlingResult result);
    void completeQueryReply(QueryReplyState& state);
    void handleOffboarded();
    bool publishStateNow(std::span<const std::uint16_t> tids, std::uint16_t endpoint, bool statusChange);
    // Sends a packet the node originated (numbered when built) at once, or, while replies numbered
    // before it still wait for their slots, right behind them.
    bool sendInTurn(BuiltPacket packet, bool lost = false);
    std::size_t publishPendingStatuses();
    bool sendBeacon(const NodeResponder::LifecycleRequest& request, NXNetworkLinkInterface* link);
    bool checkNetworkRollback();
    bool checkLostMode();
    void onMergedLevels(std::uint16_t universe, Bytes levels);
    void onUniverseLost(std::uint16_t universe);
    void setEndpointStatus(std::uint32_t status);
    std::int64_t replyDelay();

    NodeReceiver* receiver_;
    NXUdpSocket* socket_;
    NodeResponder responder_;
    NodeSender sender_;
    NodeReceiverBinding binding_;
    LevelMergeReceiver levels_;
    Dispatcher::Subscription levelSubscription_;
    Dispatcher* dispatcher_;
    Key32 replyKey_;
    const NXSystemTimeInterface* time_;
    std::unique_ptr<Scheduler> scheduler_;
    std::mt19937 random_;
    std::int64_t lastPollTime_ = 0;
    std::int64_t lastLostTime_ = 0;
    std::int64_t networkAppliedTime_ = 0;
    std::int64_t lastReplySlot_ = 0;
    std::optional<std::int64_t> lastBeaconTime_;
    std::map<std::uint16_t, std::int64_t> lastStatusPublish_;
    std::map<std::uint16_t, std::vector<std::uint16_t>> pendingStatuses_;
    std::optional<NodeResponder::LifecycleRequest> beaconRequest_;
    std::optional<std::uint16_t> subscribedUniverse_;
    std::optional<IPv4> subscribedGroup_;
    LevelHandler levelHandler_;
    bool levelConfigured_ = false;
    bool syncJoined_ = false;
    std::uint16_t nextMessageId_ = 1;
    std::uint16_t nextStateMessageId_ = 1;
    NXNetworkLinkInterface* link_ = nullptr;
    NXNetworkLinkInterface* beaconLink_ = nullptr;
};

}  // namespace signet

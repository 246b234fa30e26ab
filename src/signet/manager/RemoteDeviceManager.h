#pragma once
// The node table: one DiscoveredNode per TUID, merged from many partial replies, online or lost, with
// time-outs. Root values belong to the TUID, endpoint values (universe, label, direction, status, ...) to
// each endpoint: a reply of an endpoint is merged into the node as that endpoint last reported itself, and
// the stored node (and every update) shows the endpoint that spoke last with its own values.
//
// time-outs. Every change is reported as a DiscoveryUpdate (returned, and given to the update callback
// for every kind but Unchanged). At most MAX_NODES nodes, and one source address holds at most
// NODES_PER_SOURCE of them (SourceShares): a new TUID from an address at its share is dropped. At the cap
// the node lost longest gives way to a new TUID; with none lost, an address under its fair share (the
// table divided among the addresses holding nodes) takes the place of the node seen least recently of
// the address holding the most (the evicted callback is told either way); otherwise the new TUID is
// dropped. Each drop is warned about through the traffic throttle, per source.
//
// Threads: no lock. The owning Manager runs on the tick thread (its intake is drained there).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/SourceShare.h"
#include "signet/Types.h"
#include "signet/manager/DiscoveryRecords.h"

class NXSystemTimeInterface;

namespace signet {

class RemoteDeviceManager {
public:
    static constexpr std::size_t MAX_NODES = 256;
    // One address answering for many made-up TUIDs holds at most this many places.
    static constexpr std::size_t NODES_PER_SOURCE = MAX_NODES / SourceShareLimits::kDefaultDivisor;
    // Endpoint records of all nodes together. Each node's share is ENDPOINT_RECORDS_PER_NODE; a node may
    // hold more while the table has room. With the table full, a node under its share takes the record
    // reported least recently by the node holding the most; a node at or over its share gets none (its
    // further endpoints are merged from nothing). A node's records leave with the node.
    static constexpr std::size_t MAX_ENDPOINT_RECORDS = 4096;
    static constexpr std::size_t ENDPOINT_RECORDS_PER_NODE = MAX_ENDPOINT_RECORDS / MAX_NODES;
    using UpdateCallback = std::function<void(const DiscoveryUpdate&)>;
    using EvictedCallback = std::function<void(const DiscoveredNode&)>;
    using SeenCallback = std::function<void(const DiscoveredNode&)>;

    struct Stats {
        std::size_t nodes = 0;
        std::size_t online = 0;
        std::size_t lost = 0;
    };

    // `time` (not owned): monotonic microseconds.
    explicit RemoteDeviceManager(const NXSystemTimeInterface& time);

    void setUpdateCallback(UpdateCallback callback) { updateCallback_ = std::move(callback); }
    // Told of a lost node that left the full table to make room.
    void setEvictedCallback(EvictedCallback callback) { evictedCallback_ = std::move(callback); }
    // Told of every reply of an online node that changed nothing (kind Unchanged), with its new lastSeen:
    // the views' "last seen" follows every reply, not only the ones that change the node.
    void setSeenCallback(SeenCallback callback) { seenCallback_ = std::move(callback); }

    // Merges one parsed node; nothing when the table is full of nodes that are not lost and the TUID is new.
    std::optional<DiscoveryUpdate> ingestNode(const DiscoveredNode& node);
    // Nothing for an unknown TUID; kind Unchanged (no callback) when the node is already lost.
    std::optional<DiscoveryUpdate> markNodeLost(const Tuid& tuid);
    // Online nodes not seen for more than `timeout` become lost (kind TimedOut), in table order; a node
    // that `held` accepts is not timed out in this pass.
    std::vector<DiscoveryUpdate> checkForTimeouts(std::int64_t now, std::int64_t timeout,
                                                  const std::function<bool(const Tuid&)>& held = {});
    // When checkForTimeouts first times out a node (the earliest online node that `held` does not accept,
    // just past its limit); nothing when no node can time out.
    std::optional<std::int64_t> nextTimeoutAt(std::int64_t timeout,
                                              const std::function<bool(const Tuid&)>& held = {}) const;
    void clear() {
        nodes_.clear();
        endpoints_.clear();
    }
    std::optional<DiscoveredNode> findDevice(const Tuid& tuid) const;
    const std::vector<DiscoveredNode>& nodes() const { return nodes_; }
    Stats stats() const;

    // Every field equal but tuid, the two identity flags, unauthenticated, state and the times; a value
    // with a has-flag compares only when present.
    static bool sameNodeIdentity(const DiscoveredNode& a, const DiscoveredNode& b);
    // The stored node updated with what `incoming` reports (partial replies never erase values).
    static DiscoveredNode merge(const DiscoveredNode& stored, const DiscoveredNode& incoming);
    // The node as `endpoint` (not 0) last reported itself: the root values of `tuid`'s node with that
    // endpoint's own values (none yet: empty). Nothing for an unknown TUID.
    std::optional<DiscoveredNode> findEndpoint(const Tuid& tuid, std::uint16_t endpoint) const;

private:
    void notify(const DiscoveryUpdate& update) const {
        if (updateCallback_) updateCallback_(update);
    }

    using EndpointKey = std::pair<Tuid, std::uint16_t>;
    // `node` with the endpoint values of `endpoint`'s record (empty ones when it has none).
    DiscoveredNode asEndpoint(const DiscoveredNode& node, std::uint16_t endpoint) const;
    // Stores the endpoint values `node` reports, at `now`; nothing when the node gets no record.
    void keepEndpointValues(const DiscoveredNode& node, std::int64_t now);
    // True when a new record of `tuid` fits (room made as MAX_ENDPOINT_RECORDS says).
    bool makeEndpointRoomFor(const Tuid& tuid);
    std::size_t endpointRecordCount(const Tuid& tuid) const;
    void forgetEndpoints(const Tuid& tuid);

    const NXSystemTimeInterface& time_;
    std::vector<DiscoveredNode> nodes_;
    struct EndpointRecord {
        DiscoveredNode values;
        std::int64_t lastReported = 0;  // monotonic microseconds
    };
    std::map<EndpointKey, EndpointRecord> endpoints_;  // the endpoint values of each (TUID, endpoint)
    UpdateCallback updateCallback_;
    EvictedCallback evictedCallback_;
    SeenCallback seenCallback_;
};

}  // namespace signet

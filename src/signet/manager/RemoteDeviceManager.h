#pragma once
// The node table: one DiscoveredNode per TUID, merged from many partial replies, online or lost, with
// time-outs. Every change is reported as a DiscoveryUpdate (returned, and given to the update callback
// for every kind but Unchanged). At most MAX_NODES nodes; a new TUID beyond that is dropped unreported.
//
// Threads: no lock. The owning Manager runs on the tick thread (its intake is drained there).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "signet/Types.h"
#include "signet/manager/DiscoveryRecords.h"

class NXSystemTimeInterface;

namespace signet {

class RemoteDeviceManager {
public:
    static constexpr std::size_t MAX_NODES = 256;
    using UpdateCallback = std::function<void(const DiscoveryUpdate&)>;

    struct Stats {
        std::size_t nodes = 0;
        std::size_t online = 0;
        std::size_t lost = 0;
    };

    // `time` (not owned): monotonic microseconds.
    explicit RemoteDeviceManager(const NXSystemTimeInterface& time);

    void setUpdateCallback(UpdateCallback callback) { updateCallback_ = std::move(callback); }

    // Merges one parsed node; nothing when the table is full and the TUID is new.
    std::optional<DiscoveryUpdate> ingestNode(const DiscoveredNode& node);
    // Nothing for an unknown TUID; kind Unchanged (no callback) when the node is already lost.
    std::optional<DiscoveryUpdate> markNodeLost(const Tuid& tuid);
    // Online nodes not seen for more than `timeout` become lost (kind TimedOut), in table order; a node
    // that `held` accepts is not timed out in this pass.
    std::vector<DiscoveryUpdate> checkForTimeouts(std::int64_t now, std::int64_t timeout,
                                                  const std::function<bool(const Tuid&)>& held = {});
    void clear() { nodes_.clear(); }
    std::optional<DiscoveredNode> findDevice(const Tuid& tuid) const;
    const std::vector<DiscoveredNode>& nodes() const { return nodes_; }
    Stats stats() const;

    // Every field equal but tuid, the two identity flags, unauthenticated, state and the times; a value
    // with a has-flag compares only when present.
    static bool sameNodeIdentity(const DiscoveredNode& a, const DiscoveredNode& b);
    // The stored node updated with what `incoming` reports (partial replies never erase values).
    static DiscoveredNode merge(const DiscoveredNode& stored, const DiscoveredNode& incoming);

private:
    void notify(const DiscoveryUpdate& update) const {
        if (updateCallback_) updateCallback_(update);
    }

    const NXSystemTimeInterface& time_;
    std::vector<DiscoveredNode> nodes_;
    UpdateCallback updateCallback_;
};

}  // namespace signet

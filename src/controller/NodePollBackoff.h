#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "controller/ControllerClock.h"

// The back-off of whole Art-Net nodes in the background polls: a node whose UIDs answer nothing is asked
// less as a whole, so that the requests a node's flood of listed UIDs draws stay on that node's line and
// cost its UIDs' first minutes no full rate. After kUnansweredBeforeBackoff requests in a row with no
// answer from any UID behind the node, the node is asked one request per interval, which starts at
// kFirstInterval and doubles with each further unanswered request up to kLongestInterval. An answer
// from any of its UIDs ends the run and halves the interval (a node whose real responders answer while
// its other UIDs do not comes back to full rate in steps, not at once); the node leaves the table when
// its interval is back to none.
//
// Bound: at most maxNodes nodes (default kMaxNodes, the Art-Net node table's cap); a new node at the cap
// takes the place of the node asked longest ago. About 48 bytes a node.
//
// Threads: no lock of its own; the controller calls it under the tick mutex (poll pass, RDM responses).
class NodePollBackoff {
public:
    using TimePoint = ControllerClock::time_point;
    static constexpr uint32_t kUnansweredBeforeBackoff = 32;  // four passes of a node's full depth
    static constexpr std::chrono::seconds kFirstInterval{2};
    static constexpr std::chrono::seconds kLongestInterval{60};
    static constexpr size_t kMaxNodes = 10'000;

    explicit NodePollBackoff(size_t maxNodes = kMaxNodes) : maxNodes_(maxNodes == 0 ? 1 : maxNodes) {}

    // When the node (IPv4 value) may be asked next, while it is held back at `now`; empty when it may be
    // asked now.
    std::optional<TimePoint> heldUntil(uint32_t node, TimePoint now) const;
    // A request to the node left at `now`.
    void onSent(uint32_t node, TimePoint now);
    // A UID behind the node answered.
    void onAnswered(uint32_t node);
    // The node's interval now (zero: not backed off).
    std::chrono::milliseconds intervalOf(uint32_t node) const;
    size_t nodeCount() const { return nodes_.size(); }
    void clear() { nodes_.clear(); }

private:
    struct Node {
        uint32_t unansweredInRow = 0;
        std::chrono::milliseconds interval{0};
        TimePoint lastSent{};
        TimePoint nextAllowed{};
    };
    void makeRoom();

    size_t maxNodes_;
    std::unordered_map<uint32_t, Node> nodes_;
};

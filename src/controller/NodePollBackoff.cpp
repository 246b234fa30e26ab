/*
 * Counts the unanswered requests to each node and turns long runs into waiting times. onSent
 * creates and updates a node's record, heldUntil reads it before the next request, and onAnswered
 * shrinks the wait and erases the record once the wait falls below the first step.
 */
#include "controller/NodePollBackoff.h"

#include <algorithm>

std::optional<NodePollBackoff::TimePoint> NodePollBackoff::heldUntil(uint32_t node, TimePoint now) const {
    auto it = nodes_.find(node);
    if (it == nodes_.end() || it->second.interval.count() == 0 || now >= it->second.nextAllowed) return std::nullopt;
    return it->second.nextAllowed;
}

void NodePollBackoff::makeRoom() {
    auto oldest = nodes_.begin();
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
        if (it->second.lastSent < oldest->second.lastSent) oldest = it;
    if (oldest != nodes_.end()) nodes_.erase(oldest);
}

void NodePollBackoff::onSent(uint32_t node, TimePoint now) {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) {
        if (nodes_.size() >= maxNodes_) makeRoom();
        it = nodes_.emplace(node, Node{}).first;
    }
    Node& state = it->second;
    state.lastSent = now;
    if (++state.unansweredInRow < kUnansweredBeforeBackoff) {
        // A node still held after an answer keeps its present interval here; it grows again only
        // after a fresh run of 32.
        if (state.interval.count() != 0) state.nextAllowed = now + state.interval;
        return;
    }
    const std::chrono::milliseconds first = kFirstInterval, longest = kLongestInterval;
    // Request 32 gives 2 s, then 4, 8, 16, 32 and 60, where 64 is cut.
    state.interval = state.interval.count() == 0 ? first : std::min(longest, state.interval * 2);
    state.nextAllowed = now + state.interval;
}

void NodePollBackoff::onAnswered(uint32_t node) {
    auto it = nodes_.find(node);
    if (it == nodes_.end()) return;
    Node& state = it->second;
    state.unansweredInRow = 0;
    // From 60 s, five answers erase the record: 30, 15, 7.5, 3.75, 1.875.
    state.interval /= 2;
    if (state.interval < std::chrono::milliseconds(kFirstInterval)) {
        nodes_.erase(it);
        return;
    }
    state.nextAllowed = state.lastSent + state.interval;
}

std::chrono::milliseconds NodePollBackoff::intervalOf(uint32_t node) const {
    auto it = nodes_.find(node);
    return it == nodes_.end() ? std::chrono::milliseconds(0) : it->second.interval;
}

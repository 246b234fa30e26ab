#pragma once
// The bounded inbox between the Sig-Net socket's receive thread and the tick: manager-side listeners
// only copy each datagram (with its ConnectionInfo) in; the owner drains it on the tick, in arrival
// order, a bounded number per pass. A full inbox drops the datagram, counts it and warns at most once a
// minute.
//
// Held by shared pointer: the dispatcher may still run a listener whose subscription just ended, and
// that listener touches only the inbox. Threads: push from any thread; drain from the owner's thread.
// One mutex, held only to move datagrams in or out (never while a handler runs).
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/ConnectionInfo.h"
#include "signet/Types.h"

class NXSystemTimeInterface;

namespace signet {

class ManagerInbox {
public:
    // Datagrams waiting at most; beyond it arrivals are dropped.
    static constexpr std::size_t CAPACITY = 4096;
    // Handled per drain pass, so one tick never runs for the whole backlog.
    static constexpr std::size_t DRAIN_BATCH = 512;
    // At most one warning about drops per this interval.
    static constexpr std::int64_t DROP_WARNING_INTERVAL_US = 60'000'000;

    struct Datagram {
        ConnectionInfo connection;
        std::vector<std::uint8_t> bytes;
    };
    using Handler = std::function<void(const Datagram&)>;

    // `time` (not owned) times the drop warnings (monotonic reading).
    explicit ManagerInbox(const NXSystemTimeInterface& time) : time_(time) {}

    // False when the inbox is full (the datagram is dropped and counted).
    bool push(const ConnectionInfo& connection, Bytes datagram);
    // Runs `handler` for up to `limit` datagrams in arrival order, with no lock held; returns how many.
    std::size_t drain(const Handler& handler, std::size_t limit = DRAIN_BATCH);

    // Forgets every waiting datagram (a configuration reset: they were meant for the old session).
    void clear();
    std::size_t size() const;
    std::uint64_t droppedCount() const;

private:
    const NXSystemTimeInterface& time_;
    mutable std::mutex mutex_;  // guards everything below
    std::deque<Datagram> queue_;
    std::uint64_t dropped_ = 0;
    std::uint64_t droppedSinceWarning_ = 0;
    std::int64_t lastWarning_ = 0;
    bool warned_ = false;
};

}  // namespace signet

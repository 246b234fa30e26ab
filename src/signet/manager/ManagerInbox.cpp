/*
 * Receive threads append copies of datagrams under one mutex, and the owner takes a batch out
 * under the same mutex. Slow work such as logging, handler calls and freeing a cleared backlog is
 * done after the lock is released.
 */
#include "signet/manager/ManagerInbox.h"

#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/TickWake.h"

namespace signet {

bool ManagerInbox::push(const ConnectionInfo& connection, Bytes datagram) {
    std::uint64_t report = 0;
    {
        const std::lock_guard lock(mutex_);
        if (queue_.size() < CAPACITY) {
            queue_.push_back({connection, {datagram.begin(), datagram.end()}});
            // The tick drains it.
            ks::tickwake::request();
            return true;
        }
        ++dropped_;
        ++droppedSinceWarning_;
        const std::int64_t now = time_.getMonotonicTimeInMicroseconds();
        // warned_ lets the first drop warn at once, whatever the clock reads. Later drops within
        // the interval only count: if 300 pile up, the first drop after it reports 301.
        if (!warned_ || now - lastWarning_ >= DROP_WARNING_INTERVAL_US) {
            warned_ = true;
            lastWarning_ = now;
            report = droppedSinceWarning_;
            droppedSinceWarning_ = 0;
        }
    }
    if (report != 0)
        NXLogging::logPlain(NXLogging::LogLevel::warning,
                            "SigNet: manager inbox full, dropped " + std::to_string(report) + " datagrams");
    return false;
}

std::size_t ManagerInbox::drain(const Handler& handler, std::size_t limit) {
    std::vector<Datagram> batch;
    {
        const std::lock_guard lock(mutex_);
        const std::size_t n = std::min(limit, queue_.size());
        batch.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
    }
    // The batch is already out of the queue, so a handler may call push; what it adds waits for a
    // later drain.
    for (const Datagram& datagram : batch) handler(datagram);
    return batch.size();
}

std::size_t ManagerInbox::size() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

std::uint64_t ManagerInbox::droppedCount() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

void ManagerInbox::clear() {
    // Declared outside the lock scope so the old datagrams are freed after the mutex is released.
    std::deque<Datagram> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
}

}  // namespace signet

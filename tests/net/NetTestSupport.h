#pragma once
// Helpers shared by the net tests.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CapturedLog.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/IPv4.h"

namespace nettest {

inline constexpr IPv4 kLoopback = IPv4::fromOctets(127, 0, 0, 1);
inline constexpr IPv4 kMask24 = IPv4::fromOctets(255, 255, 255, 0);
// The Art-Net port, which the socket tests send to and bind.
inline constexpr std::uint16_t kPort = 6454;

// One received datagram as a test sees it.
struct Received {
    ConnectionInfo info;
    std::vector<uint8_t> data;
};

// Collects datagrams from a receive callback and lets the test wait for them.
class Inbox {
public:
    std::function<void(ConnectionInfo&, std::span<const uint8_t>)> callback() {
        return [this](ConnectionInfo& info, std::span<const uint8_t> data) {
            std::lock_guard lock(mutex_);
            items_.push_back({info, std::vector<uint8_t>(data.begin(), data.end())});
            changed_.notify_all();
        };
    }
    // Waits until at least `count` datagrams arrived (or the timeout ran out) and returns them all.
    std::vector<Received> waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
        return items_;
    }
    // Waits until `predicate` holds for some datagram.
    bool waitUntil(const std::function<bool(const Received&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout,
                                 [&] { return std::any_of(items_.begin(), items_.end(), predicate); });
    }
    std::vector<Received> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> items_;
};

inline size_t countContaining(const std::vector<std::string>& lines, const std::string& needle) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

inline std::vector<uint8_t> bytes(size_t size, uint8_t seed = 0) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(seed + i * 7);
    return data;
}

}  // namespace nettest

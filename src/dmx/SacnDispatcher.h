#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "dmx/SacnPacket.h"
#include "foundation/WarningThrottle.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

// Counters of the sACN receive path. Any thread may read them.
struct SacnReceiveStatistics {
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> dataPackets{0};      // valid data packets
    std::atomic<uint64_t> syncPackets{0};      // valid sync packets
    std::atomic<uint64_t> discoveryPackets{0}; // valid universe discovery packets
    std::atomic<uint64_t> malformed{0};        // truncated, or a length field that does not fit
    std::atomic<uint64_t> invalidFields{0};    // not E1.31, or fixed fields of another kind
    std::atomic<uint64_t> unknownVectors{0};   // vectors with no handler
};

// Counts a refused packet under its kind.
inline void countSacnError(SacnReceiveStatistics& statistics, NX::ACN::SacnPacketError error) {
    if (NX::ACN::isLengthError(error))
        statistics.malformed.fetch_add(1, std::memory_order_relaxed);
    else if (error == NX::ACN::SacnPacketError::unknownVector)
        statistics.unknownVectors.fetch_add(1, std::memory_order_relaxed);
    else
        statistics.invalidFields.fetch_add(1, std::memory_order_relaxed);
}

// One handler of E1.31 packets, chosen by its root and framing vectors.
class SacnHandler {
public:
    SacnHandler(uint32_t rootVector, uint32_t framingVector)
        : rootVector_(rootVector), framingVector_(framingVector), key_((rootVector << 16) | (framingVector & 0xFFFF)) {}
    virtual ~SacnHandler() = default;
    SacnHandler(const SacnHandler&) = delete;
    SacnHandler& operator=(const SacnHandler&) = delete;

    // One datagram whose root layer and framing header are valid and whose key is this handler's.
    // Called on a receive thread; the packet's bytes are valid during the call only.
    virtual void handle(const NX::ACN::FramingLayer* packet, const ConnectionInfo& connection) = 0;

    uint32_t rootVector() const { return rootVector_; }
    uint32_t framingVector() const { return framingVector_; }
    uint32_t key() const { return key_; }

private:
    uint32_t rootVector_;
    uint32_t framingVector_;
    uint32_t key_;
};

// Routes each datagram to the handler of its dispatch key (root vector << 16 | framing vector), found by
// bisection in a table sorted by key. The root layer and the framing header are checked first: datagrams
// that are not E1.31, or whose lengths do not fit, are counted and dropped without a word. A key without a
// handler (newer revisions) is logged once per source and key a minute.
//
// Threads: handleBuffer may run on several receive threads at once (one per host link); the dispatcher
// keeps no state besides its counters and the warning throttle.
template <size_t N>
class SacnDispatcher {
public:
    static constexpr int64_t kUnknownVectorWarningIntervalUs = 60'000'000;
    static constexpr size_t kUnknownVectorWarningKeys = 128;

    // `handlers` and `time` are not owned and must outlive the dispatcher.
    SacnDispatcher(std::array<SacnHandler*, N> handlers, SacnReceiveStatistics& statistics,
                   const NXSystemTimeInterface& time)
        : handlers_(handlers), statistics_(statistics), time_(time) {
        std::sort(handlers_.begin(), handlers_.end(),
                  [](const SacnHandler* a, const SacnHandler* b) { return a->key() < b->key(); });
    }

    void handleBuffer(const uint8_t* data, size_t length, const ConnectionInfo& connection) {
        statistics_.datagrams.fetch_add(1, std::memory_order_relaxed);
        if (!data) length = 0;
        const TrafficLog::SourceScope logSource(connection.sourceIp.value);
        const auto framing = NX::ACN::parseFramingLayer(std::span<const uint8_t>(data, length));
        if (!framing) {
            countSacnError(statistics_, framing.error());
            return;
        }
        const uint32_t key = framing->dispatchKey();
        auto it = std::lower_bound(handlers_.begin(), handlers_.end(), key,
                                   [](const SacnHandler* handler, uint32_t k) { return handler->key() < k; });
        if (it == handlers_.end() || (*it)->key() != key) {
            statistics_.unknownVectors.fetch_add(1, std::memory_order_relaxed);
            uint64_t suppressed = 0;
            if (unknownVectorWarnings_.allow((uint64_t(connection.sourceIp.value) << 32) | key,
                                             time_.getMonotonicTimeInMicroseconds(), &suppressed)) {
                NXLOG_WARNING()
                    .event("protocol.sacn.unknown_vector")
                    .kv("source", connection.sourceIp)
                    .kv("destination", connection.destinationIp)
                    .kv("key", key)
                    .kv("suppressed", suppressed)
                    .message("sACN: no handler for packet from " + connection.sourceIp.toString() + " to " +
                             connection.destinationIp.toString() + " with key " + std::to_string(key));
            }
            return;
        }
        (*it)->handle(&*framing, connection);
    }

private:
    std::array<SacnHandler*, N> handlers_;
    SacnReceiveStatistics& statistics_;
    const NXSystemTimeInterface& time_;
    WarningThrottle unknownVectorWarnings_{kUnknownVectorWarningIntervalUs, kUnknownVectorWarningKeys};
};

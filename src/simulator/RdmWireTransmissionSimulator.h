#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simulator/ResponderConfig.h"

// The half-duplex DMX512 line behind a simulated RDM responder: every reply frame is submitted with the
// key of its line and a delivery callback; the frame is delivered at the modelled end of its
// transmission (turnaround, slots, break and mark-after-break), and a frame for a line that is still busy
// is dropped, queued or corrupts the one on the line, as the collision policy says.
//
// Times are microseconds of the device clock. After every submit and tick no pending frame is due.
//
// Threads: one mutex guards settings and pending frames; delivery callbacks run after it is released
// (they may submit again).
class RdmWireTransmissionSimulator {
public:
    using Config = ResponderConfig::WireSimulationConfig;
    using Deliver = std::function<void(std::span<const uint8_t>)>;

    struct PendingTransmission {
        std::string port;
        uint64_t readyAtUs = 0;
        std::vector<uint8_t> bytes;
        Deliver deliver;
        bool corrupted = false;
    };

    explicit RdmWireTransmissionSimulator(const Config& config = {}) : config_(config) {}

    void setConfig(const Config& config);
    Config config() const;

    // True: delivered now or queued; false: dropped for good.
    bool submit(std::string port, std::span<const uint8_t> frame, uint64_t nowUs, Deliver deliver);
    void tick(uint64_t nowUs);
    // Drops every pending frame without delivering it (the device is going away).
    void clear();

    size_t pendingCount() const;
    // When tick next delivers a frame: the earliest end of a pending transmission; empty when none waits.
    std::optional<uint64_t> nextReadyAtUs() const;
    std::optional<PendingTransmission> activeTransmission(const std::string& port, uint64_t nowUs) const;
    uint64_t nextAvailableTimeUs(const std::string& port, uint64_t nowUs) const;
    uint64_t transmissionDurationUs(size_t byteCount) const;
    static void corrupt(PendingTransmission& pending);

private:
    std::vector<PendingTransmission> drainReady(uint64_t nowUs);
    const PendingTransmission* activeLocked(const std::string& port, uint64_t nowUs) const;
    uint64_t nextAvailableLocked(const std::string& port, uint64_t nowUs) const;
    uint64_t durationLocked(size_t byteCount) const;

    // Guards `config_` and `pending_` (the `…Locked` helpers run under it); a leaf lock.
    mutable std::mutex mutex_;
    Config config_;
    std::vector<PendingTransmission> pending_;
};

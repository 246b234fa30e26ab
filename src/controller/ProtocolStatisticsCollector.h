#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "artnet/IStatisticsReporter.h"

class NXSystemTimeInterface;
class UnifiedDeviceManager;

// Counts the traffic of the controller's protocol stacks (Art-Net, RDM, LLRP) and the gateway HTTP
// requests, and once a minute writes every count as one "controller.statistics" line, has the device
// model log its status, runs the periodic status callback and starts again from zero.
//
// Counting: exact protocol and kind texts (case-sensitive); pairs not listed in Counter are ignored.
// The "RDM" pairs have counters and fields, but no stack reports them yet (they stay 0).
//
// Period: 60 s of the time source's monotonic reading, from the tick that wrote the last line (a wall
// clock step neither stalls nor rushes it). tick() exchanges every counter with 0 while building the
// line: what is logged is exactly what is taken away, so no count is lost or counted twice.
//
// Threads: the record operations run on any thread (one relaxed atomic increment each, no lock); tick,
// logStatistics and resetAllCounters on the tick thread. The periodic callback is stored under a small
// mutex and called after it is released.
class ProtocolStatisticsCollector final : public IStatisticsReporter {
public:
    static constexpr int64_t kPeriodUs = 60'000'000;

    enum Counter : size_t {
        ArtNetPollSent,
        ArtNetPollReceived,
        ArtNetTodRequestSent,
        ArtNetTodRequestReceived,
        ArtNetTodDataSent,
        ArtNetTodDataReceived,
        ArtNetRdmSent,
        ArtNetRdmReceived,
        ArtNetIpProgSent,
        ArtNetIpProgReceived,
        LlrpProbeSent,
        LlrpProbeReceived,
        LlrpRdmSent,
        LlrpRdmReceived,
        RdmDiscoverySent,
        RdmDiscoveryReceived,
        RdmGetSetSent,
        RdmGetSetReceived,
        HttpIndexRequests,
        HttpIndexOk,
        HttpIndexFailed,
        HttpSettingsRequests,
        HttpSettingsOk,
        HttpSettingsFailed,
        HttpStatusRequests,
        HttpStatusOk,
        HttpStatusFailed,
        HttpOtherRequests,
        HttpOtherOk,
        HttpOtherFailed,
        kCounterCount,
    };

    // `deviceManager` may be null (no status report). Both must outlive the collector.
    ProtocolStatisticsCollector(const NXSystemTimeInterface& time, const UnifiedDeviceManager* deviceManager);
    ~ProtocolStatisticsCollector() override = default;
    ProtocolStatisticsCollector(const ProtocolStatisticsCollector&) = delete;
    ProtocolStatisticsCollector& operator=(const ProtocolStatisticsCollector&) = delete;

    void recordDetectionSent(std::string_view protocol) override;
    void recordDetectionReceived(std::string_view protocol) override;
    void recordUnicastSent(std::string_view protocol, std::string_view kind) override;
    void recordUnicastReceived(std::string_view protocol, std::string_view kind) override;
    void recordHttpRequest(std::string_view endpoint, bool success) override;

    // Once per controller tick: at or after the due time writes the line with the exchanged counts, runs
    // the device model's status report and the callback, and schedules the next line 60 s later.
    void tick();
    // Writes the line with the current counts; resets nothing.
    void logStatistics() const;
    // Sets every counter to 0; the due time stays.
    void resetAllCounters();
    void setPeriodicStatusCallback(std::function<void()> callback);

    uint32_t count(Counter counter) const { return counters_[counter].load(std::memory_order_relaxed); }
    int64_t nextLogTimeUs() const { return nextLogTimeUs_.load(); }

private:
    using Values = std::array<uint32_t, kCounterCount>;
    void increment(Counter counter) { counters_[counter].fetch_add(1, std::memory_order_relaxed); }
    void writeLine(const Values& values) const;

    const NXSystemTimeInterface& time_;
    const UnifiedDeviceManager* deviceManager_;
    // Guards the periodic status callback only: a leaf; the callback is copied under it and called
    // outside it. The counters are atomics and take no lock.
    std::mutex callbackMutex_;
    std::function<void()> periodicStatusCallback_;
    std::atomic<int64_t> nextLogTimeUs_;
    std::array<std::atomic<uint32_t>, kCounterCount> counters_{};
};

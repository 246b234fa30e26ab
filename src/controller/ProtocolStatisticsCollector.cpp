#include "controller/ProtocolStatisticsCollector.h"

#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using Counter = ProtocolStatisticsCollector::Counter;

struct KindCounters {
    std::string_view protocol;
    std::string_view kind;
    Counter sent;
    Counter received;
};

constexpr KindCounters kUnicastKinds[] = {
    {"ArtNet", "TodRequest", Counter::ArtNetTodRequestSent, Counter::ArtNetTodRequestReceived},
    {"ArtNet", "TodData", Counter::ArtNetTodDataSent, Counter::ArtNetTodDataReceived},
    {"ArtNet", "Rdm", Counter::ArtNetRdmSent, Counter::ArtNetRdmReceived},
    {"ArtNet", "IpProg", Counter::ArtNetIpProgSent, Counter::ArtNetIpProgReceived},
    {"LLRP", "RdmCmd", Counter::LlrpRdmSent, Counter::LlrpRdmReceived},
    {"RDM", "Discovery", Counter::RdmDiscoverySent, Counter::RdmDiscoveryReceived},
    {"RDM", "GetSet", Counter::RdmGetSetSent, Counter::RdmGetSetReceived},
};

const KindCounters* findKind(std::string_view protocol, std::string_view kind) {
    for (const KindCounters& entry : kUnicastKinds)
        if (entry.protocol == protocol && entry.kind == kind)
            return &entry;
    return nullptr;
}

// The fields of the line, in order.
struct Field {
    const char* key;
    Counter counter;
};

constexpr Field kLineFields[] = {
    {"artnet_poll_sent", Counter::ArtNetPollSent},
    {"artnet_poll_recv", Counter::ArtNetPollReceived},
    {"artnet_tod_sent", Counter::ArtNetTodRequestSent},
    {"artnet_tod_recv", Counter::ArtNetTodDataReceived},
    {"artnet_rdm_sent", Counter::ArtNetRdmSent},
    {"artnet_rdm_recv", Counter::ArtNetRdmReceived},
    {"llrp_probe_sent", Counter::LlrpProbeSent},
    {"llrp_probe_recv", Counter::LlrpProbeReceived},
    {"llrp_rdm_sent", Counter::LlrpRdmSent},
    {"llrp_rdm_recv", Counter::LlrpRdmReceived},
    {"rdm_disc_sent", Counter::RdmDiscoverySent},
    {"rdm_disc_recv", Counter::RdmDiscoveryReceived},
    {"rdm_getset_sent", Counter::RdmGetSetSent},
    {"rdm_getset_recv", Counter::RdmGetSetReceived},
    {"kaldor_index_req", Counter::HttpIndexRequests},
    {"kaldor_index_ok", Counter::HttpIndexOk},
    {"kaldor_index_fail", Counter::HttpIndexFailed},
    {"kaldor_settings_req", Counter::HttpSettingsRequests},
    {"kaldor_settings_ok", Counter::HttpSettingsOk},
    {"kaldor_settings_fail", Counter::HttpSettingsFailed},
    {"kaldor_status_req", Counter::HttpStatusRequests},
    {"kaldor_status_ok", Counter::HttpStatusOk},
    {"kaldor_status_fail", Counter::HttpStatusFailed},
};

}  // namespace

ProtocolStatisticsCollector::ProtocolStatisticsCollector(const NXSystemTimeInterface& time,
                                                         const UnifiedDeviceManager* deviceManager)
    : time_(time), deviceManager_(deviceManager),
      nextLogTimeUs_(time.getMonotonicTimeInMicroseconds() + kPeriodUs) {
    for (auto& counter : counters_)
        counter.store(0);
}

void ProtocolStatisticsCollector::recordDetectionSent(std::string_view protocol) {
    if (protocol == "ArtNet")
        increment(ArtNetPollSent);
    else if (protocol == "LLRP")
        increment(LlrpProbeSent);
}

void ProtocolStatisticsCollector::recordDetectionReceived(std::string_view protocol) {
    if (protocol == "ArtNet")
        increment(ArtNetPollReceived);
    else if (protocol == "LLRP")
        increment(LlrpProbeReceived);
}

void ProtocolStatisticsCollector::recordUnicastSent(std::string_view protocol, std::string_view kind) {
    if (const KindCounters* entry = findKind(protocol, kind))
        increment(entry->sent);
}

void ProtocolStatisticsCollector::recordUnicastReceived(std::string_view protocol, std::string_view kind) {
    if (const KindCounters* entry = findKind(protocol, kind))
        increment(entry->received);
}

void ProtocolStatisticsCollector::recordHttpRequest(std::string_view endpoint, bool success) {
    Counter requests = HttpOtherRequests;
    if (endpoint == "index")
        requests = HttpIndexRequests;
    else if (endpoint == "settings")
        requests = HttpSettingsRequests;
    else if (endpoint == "status")
        requests = HttpStatusRequests;
    // Each endpoint class has its three counters in the order requests, successes, failures.
    increment(requests);
    increment(Counter(requests + (success ? 1 : 2)));
}

void ProtocolStatisticsCollector::writeLine(const Values& values) const {
    if (!NXLogging::isEnabled(NXLogging::LogLevel::info))
        return;
    NXLogging::LogBuilder line(__FILE__, "logStatistics", __LINE__);
    line.level(NXLogging::LogLevel::info).event("controller.statistics");
    for (const Field& field : kLineFields)
        line.kv(field.key, values[field.counter]);
    line.message("Protocol statistics");
}

void ProtocolStatisticsCollector::logStatistics() const {
    Values values{};
    for (size_t i = 0; i < kCounterCount; ++i)
        values[i] = counters_[i].load(std::memory_order_relaxed);
    writeLine(values);
}

void ProtocolStatisticsCollector::tick() {
    const int64_t now = time_.getMonotonicTimeInMicroseconds();
    if (now < nextLogTimeUs_.load())
        return;
    // What is logged is exactly what is taken away: a count arriving now lands in the next period.
    Values values{};
    for (size_t i = 0; i < kCounterCount; ++i)
        values[i] = counters_[i].exchange(0, std::memory_order_relaxed);
    writeLine(values);
    if (deviceManager_)
        deviceManager_->printStatus();
    std::function<void()> callback;
    {
        std::lock_guard lock(callbackMutex_);
        callback = periodicStatusCallback_;
    }
    if (callback) {
        try {
            callback();
        } catch (const std::exception& error) {
            NXLOG_ERROR().event("controller.statistics.callback_failed").errorMessage(error.what()).message("");
        }
    }
    nextLogTimeUs_.store(now + kPeriodUs);
}

void ProtocolStatisticsCollector::resetAllCounters() {
    for (auto& counter : counters_)
        counter.store(0, std::memory_order_relaxed);
}

void ProtocolStatisticsCollector::setPeriodicStatusCallback(std::function<void()> callback) {
    std::lock_guard lock(callbackMutex_);
    periodicStatusCallback_ = std::move(callback);
}

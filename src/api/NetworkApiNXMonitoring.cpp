// What the alert monitor reads of a live record (liveMonitoringDocument), and the refresh that hands out
// the same document while nothing in it changed.
#include "api/NetworkApiNXInternal.h"

#include <algorithm>
#include <mutex>

using network_api_detail::LiveDataLists;
using network_api_detail::monitoredRecord;

namespace network_api_detail {

json monitoredRecord(const DeviceSummary& record) {
    json entry = json::object();
    entry["id"] = record.getId();
    if (record.stableIdIsSet()) entry["stableId"] = record.getStableId();
    entry["nodeType"] = record.getNodeType();
    entry["deviceName"] = record.getDeviceName();
    entry["rdmDeviceLabel"] = record.getRdmDeviceLabel();
    entry["rdmUid"] = record.getRdmUid();
    entry["connectionStatus"] = record.getConnectionStatus();
    entry["wrongSubnet"] = record.isWrongSubnet();
    return entry;
}

} // namespace network_api_detail

namespace {

// The monitoring document of `record` (liveMonitoringDocument), or without the records of its first
// `firstDevice` devices and, unless `withDisconnected`, of its disconnected ones: the rest of it.
json monitoringDocument(const LiveDataResponse& record, std::size_t firstDevice, bool withDisconnected) {
    json document = json::object();
    if (record.sessionIdIsSet()) document["sessionId"] = record.getSessionId();
    if (record.statusIsSet()) document["status"] = record.getStatus();
    if (!record.dataIsSet()) return document;
    json data = json::object();
    for (const bool gone : {false, true}) {
        const std::vector<DeviceSummary>& list = gone ? LiveDataLists::disconnected(record) : LiveDataLists::devices(record);
        const std::size_t first = gone ? (withDisconnected ? 0 : list.size()) : std::min(firstDevice, list.size());
        json entries = json::array();
        for (std::size_t i = first; i < list.size(); ++i) entries.push_back(monitoredRecord(list[i]));
        data[gone ? "disconnected" : "devices"] = std::move(entries);
    }
    if (const auto& groups = LiveDataLists::groups(record); LiveDataLists::live(record).groupsIsSet() || !groups.empty())
        data["groups"] = groups;
    data["metadata"] = LiveDataLists::metadata(record);
    document["data"] = std::move(data);
    return document;
}

} // namespace

// ----------------------------------------------------------------------------------------------------
// Free functions

json liveMonitoringDocument(const LiveDataResponse& record) { return monitoringDocument(record, 0, true); }

NetworkApiNX::LiveRefresh NetworkApiNX::refreshNetworkMonitoring() {
    MonitoredVersions versions;
    LiveRefresh refresh;
    refresh.record = refreshLiveData(observedMonitor().snapshot(kObservationMaxAgeSeconds), &versions);
    // The same versions stand for the same records of the summaries; the rest is compared whole.
    auto rest = std::make_shared<const json>(monitoringDocument(*refresh.record, versions.summarized, false));
    KeptMonitoring kept;
    {
        std::lock_guard lock(monitoringMutex_);
        kept = keptMonitoring_;
    }
    if (versions.lists && kept.document && kept.versions == versions && *kept.rest == *rest) {
        refresh.monitoring = std::move(kept.document);
        return refresh;
    }
    refresh.monitoring = std::make_shared<const json>(liveMonitoringDocument(*refresh.record));
    std::lock_guard lock(monitoringMutex_);
    keptMonitoring_ = KeptMonitoring{versions, std::move(rest), refresh.monitoring};
    return refresh;
}

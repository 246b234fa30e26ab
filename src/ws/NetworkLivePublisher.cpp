#include "ws/NetworkLivePublisher.h"

#include "api/INetworkLiveProvider.h"
#include "controllers/INetworkController.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rest/model/LiveDataResponse.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

#include <string>
#include <unordered_map>

namespace ks::ws {
namespace {

using nlohmann::json;

std::int64_t monotonicUs() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

// The summary's entries of a list: the few members that tell what the network is and how it is linked.
json compactEntries(const std::vector<org::openapitools::server::model::DeviceSummary>& list)
{
    json out = json::array();
    for (const auto& device : list) {
        json entry = json::object();
        entry["id"] = device.getId();
        entry["deviceName"] = device.getDeviceName();
        entry["modelDescription"] = device.getModelDescription();
        entry["connectionStatus"] = device.getConnectionStatus();
        entry["ipAddress"] = device.getIpAddress();
        entry["nodeType"] = device.getNodeType();
        json ports = json::array();
        for (const auto& port : device.getPorts())
            ports.push_back({{"index", port.getIndex()}, {"target", port.getTarget()}});
        entry["ports"] = std::move(ports);
        out.push_back(std::move(entry));
    }
    return out;
}

} // namespace

NetworkLivePublisher::NetworkLivePublisher(INetworkLiveProvider& provider, IWsSubscriptionStore& store,
                                           IWsBroadcaster& broadcaster)
    : NetworkLivePublisher(provider, store, broadcaster, Config{}, {})
{
}

NetworkLivePublisher::NetworkLivePublisher(INetworkLiveProvider& provider, IWsSubscriptionStore& store,
                                           IWsBroadcaster& broadcaster, Config config,
                                           RuntimeActiveCheck runtimeActiveCheck)
    : provider_(provider),
      store_(store),
      broadcaster_(broadcaster),
      config_(config),
      runtimeActiveCheck_(std::move(runtimeActiveCheck))
{
}

NetworkLivePublisher::~NetworkLivePublisher() { stop(); }

void NetworkLivePublisher::start()
{
    const std::chrono::milliseconds interval(config_.intervalMs);
    // Without subscribers the only work is the summary line: the thread sleeps until the pass that logs
    // it, or until a subscribe to the topic (when the store tells of them), keeping its pace.
    if (subscriptionWatch_ == 0) {
        subscriptionWatch_ = store_.watchSubscriptions([this](const std::string& topic) {
            if (topic == "network/live")
                worker_.wake();
        });
    }
    const bool told = subscriptionWatch_ != 0;
    worker_.startPaced(interval, [this, interval, told]() -> detail::PeriodicWorker::Wait {
        runPass();
        if (!told || !lastSummaryUs_ || (runtimeActiveCheck_ && !runtimeActiveCheck_()) ||
            !store_.snapshotSubscribers("network/live").empty())
            return interval;
        // The first pass of the pace at or after the summary's due time.
        const std::int64_t aheadUs = *lastSummaryUs_ + config_.summaryIntervalMs * 1000 - monotonicUs();
        const std::int64_t intervalUs = std::max<std::int64_t>(1, config_.intervalMs * 1000);
        const std::int64_t periods = std::max<std::int64_t>(1, (aheadUs + intervalUs - 1) / intervalUs);
        return interval * periods;
    }, "ws-live");
}

void NetworkLivePublisher::stop()
{
    if (subscriptionWatch_ != 0) {
        store_.unwatchSubscriptions(subscriptionWatch_);
        subscriptionWatch_ = 0;
    }
    worker_.stop();
}

std::string NetworkLivePublisher::buildNetworkLiveEnvelope(const std::string& jsonText)
{
    // Our own record text is valid JSON already: wrap it without parsing it again. Any other text is checked.
    if (jsonText.empty() || ks::json::nestingDepth(jsonText) > ks::json::kMaxNestingDepth)
        return ws_helpers::wrapEnvelope("", "network/live", "null", "response");
    if (!json::accept(jsonText))
        return ws_helpers::wrapEnvelope("", "network/live", "null", "response");
    return ws_helpers::wrapEnvelope("", "network/live", jsonText, "response");
}

std::string NetworkLivePublisher::buildSummaryPayload(const org::openapitools::server::model::LiveDataResponse& live)
{
    // Read from the record itself: its text would be parsed again for a few members of each device.
    json summary = json::object();
    if (live.dataIsSet()) {
        const auto data = live.getData();
        summary["devices"] = compactEntries(data.getDevices());
        summary["disconnected"] = compactEntries(data.getDisconnected());
    } else {
        summary["devices"] = json::array();
        summary["disconnected"] = json::array();
    }
    return summary.dump();
}

std::string NetworkLivePublisher::changedSummaryPayload(const std::string& summary, const std::string& previous)
{
    const json now = json::parse(summary);
    // The entries last logged, each as its text, by list and id.
    std::unordered_map<std::string, std::string> before[2];
    if (!previous.empty()) {
        const json was = json::parse(previous);
        for (int list = 0; list < 2; ++list) {
            for (const json& entry : was[list == 0 ? "devices" : "disconnected"])
                before[list][entry.value("id", std::string())] = entry.dump();
        }
    }
    json out = json::object();
    out["deviceCount"] = now["devices"].size();
    out["disconnectedCount"] = now["disconnected"].size();
    // Room for the lists' members and the counts (an omitted count of up to ten digits).
    std::size_t used = out.dump().size() + std::string(R"(,"devices":[],"disconnected":[],"omitted":0000000000)").size();
    std::size_t omitted = 0;
    for (int list = 0; list < 2; ++list) {
        const char* name = list == 0 ? "devices" : "disconnected";
        json entries = json::array();
        for (const json& entry : now[name]) {
            std::string text = entry.dump();
            const auto was = before[list].find(entry.value("id", std::string()));
            if (was != before[list].end() && was->second == text)
                continue;
            if (used + text.size() + 1 > kSummaryLogBytes) {
                ++omitted;
                continue;
            }
            used += text.size() + 1;
            entries.push_back(entry);
        }
        out[name] = std::move(entries);
    }
    out["omitted"] = omitted;
    return out.dump();
}

void NetworkLivePublisher::publishSnapshot()
{
    if (store_.snapshotSubscribers("network/live").empty())
        return;
    // The record before its subscribers: one who subscribed after this read got a first reply (groups
    // included) at least as new as this record, so a change of the groups after it reaches them below.
    const LivePushTexts texts = provider_.getNetworkLivePushTexts();
    const auto subscribers = store_.snapshotSubscribers("network/live");
    if (subscribers.empty() || !texts.record)
        return;
    // One text for every subscriber; a subscriber that has not taken the previous push yet gets this one
    // in its place.
    broadcaster_.publishLatestToSessions(
        subscribers, "network/live",
        std::make_shared<const std::string>(ws_helpers::wrapEnvelope("", "network/live", *texts.record, "response")));
    if (!texts.groups || (lastGroups_ && (lastGroups_ == texts.groups || *lastGroups_ == *texts.groups)))
        return;
    std::string payload = "{\"groups\":";
    payload += *texts.groups;
    payload += '}';
    broadcaster_.publishLatestToSessions(
        subscribers, kGroupsOp,
        std::make_shared<const std::string>(ws_helpers::wrapEnvelope("", kGroupsOp, payload, "event")));
    lastGroups_ = texts.groups;
}

void NetworkLivePublisher::runPass()
{
    if (runtimeActiveCheck_ && !runtimeActiveCheck_()) {
        lastSummary_.clear(); // the next rig's first summary is logged whatever it holds
        // Subscribers that were shown groups are told the next rig's, whatever they are.
        if (lastGroups_ && *lastGroups_ != "[]")
            lastGroups_.reset();
        return;
    }
    try {
        const auto subscribers = store_.snapshotSubscribers("network/live");
        const std::int64_t t0 = monotonicUs();
        const std::int64_t periodUs = config_.summaryIntervalMs * 1000;
        bool announced = false;
        if (!subscribers.empty() && (!lastBeginLogUs_ || t0 - *lastBeginLogUs_ >= periodUs)) {
            NXLOG_INFO().kv("subscribers", subscribers.size()).message("network/live publish begin");
            lastBeginLogUs_ = t0;
            announced = true;
        }
        publishSnapshot();
        if (!lastSummaryUs_ || t0 - *lastSummaryUs_ >= periodUs) {
            try {
                const auto record = provider_.getNetworkLiveRecord();
                // A network that stayed as the last summary told is not logged again: at a few hundred
                // devices each summary is tens of kilobytes.
                std::string summary = buildSummaryPayload(*record);
                if (summary != lastSummary_) {
                    if (summary.size() <= kSummaryLogBytes) {
                        NXLOG_INFO().event("ws.network.snapshot").payload(summary).message("");
                    } else {
                        NXLOG_VERBOSE().event("ws.network.snapshot").payload(summary).message("");
                        NXLOG_INFO()
                            .event("ws.network.snapshot")
                            .payload(changedSummaryPayload(summary, lastSummary_))
                            .message("");
                    }
                    lastSummary_ = std::move(summary);
                }
            } catch (const std::exception& e) {
                NXLOG_WARNING().errorMessage(e.what()).message("network snapshot build error");
            }
            lastSummaryUs_ = t0;
        }
        const std::int64_t elapsedMs = (monotonicUs() - t0) / 1000;
        if (elapsedMs >= config_.slowPassThresholdMs) {
            NXLOG_WARNING()
                .kv("durationMs", elapsedMs)
                .kv("subscribers", subscribers.size())
                .message("network/live publishSnapshot was slow");
        }
        if (announced) {
            NXLOG_INFO()
                .kv("durationMs", elapsedMs)
                .kv("subscribers", subscribers.size())
                .message("network/live publish end");
        }
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("network/live publish error");
    } catch (...) {
        NXLOG_ERROR().message("network/live publish error (unknown exception)");
    }
}

NetworkRefreshScheduler::NetworkRefreshScheduler(INetworkController& controller)
    : NetworkRefreshScheduler(controller, Config{}, {}, {})
{
}

NetworkRefreshScheduler::NetworkRefreshScheduler(INetworkController& controller, Config config)
    : NetworkRefreshScheduler(controller, config, {}, {})
{
}

NetworkRefreshScheduler::NetworkRefreshScheduler(INetworkController& controller, Config config, Callback afterRefresh,
                                                 RuntimeActiveCheck runtimeActiveCheck)
    : controller_(controller),
      config_(config),
      afterRefresh_(std::move(afterRefresh)),
      runtimeActiveCheck_(std::move(runtimeActiveCheck))
{
}

NetworkRefreshScheduler::~NetworkRefreshScheduler() { stop(); }

void NetworkRefreshScheduler::start()
{
    worker_.start(std::chrono::milliseconds(config_.intervalMs), [this] { runPass(); }, "network-refresh");
}

void NetworkRefreshScheduler::stop() { worker_.stop(); }

void NetworkRefreshScheduler::runPass()
{
    if (runtimeActiveCheck_ && !runtimeActiveCheck_())
        return;
    const std::int64_t t0 = monotonicUs();
    try {
        controller_.refreshNetwork();
        if (afterRefresh_)
            afterRefresh_();
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("network-refresh: refresh error");
    } catch (...) {
        NXLOG_ERROR().message("network-refresh: refresh error (unknown exception)");
    }
    const std::int64_t elapsedMs = (monotonicUs() - t0) / 1000;
    if (elapsedMs >= config_.slowRefreshThresholdMs) {
        NXLOG_WARNING().kv("durationMs", elapsedMs).message("network-refresh: refreshNetwork was slow");
    }
}

} // namespace ks::ws

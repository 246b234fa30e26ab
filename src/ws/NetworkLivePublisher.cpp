#include "ws/NetworkLivePublisher.h"

#include "api/INetworkLiveProvider.h"
#include "api/LiveRecordMembers.h"
#include "controllers/INetworkController.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rest/model/LiveDataResponse.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace ks::ws {
namespace {

using nlohmann::json;

std::int64_t monotonicUs() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

// The summary thread's nice value: behind the pushes when the server is short of CPU.
constexpr int kSummaryThreadNice = 10;

// The summary's entries of a list: the few members that tell what the network is and how it is linked,
// each written once.
void addCompactEntries(detail::NetworkSummary& summary, int list,
                       const std::vector<org::openapitools::server::model::DeviceSummary>& devices)
{
    summary.ids[list].reserve(devices.size());
    summary.texts[list].reserve(devices.size());
    for (const auto& device : devices) {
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
        summary.texts[list].push_back(entry.dump());
        summary.ids[list].push_back(device.getId());
        summary.byId[list][summary.ids[list].back()] = summary.ids[list].size() - 1;
    }
}

void appendList(std::string& out, const std::vector<std::string>& texts)
{
    out += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0)
            out += ',';
        out += texts[i];
    }
    out += ']';
}

constexpr std::string_view kSummaryHead = R"({"devices":)";
constexpr std::string_view kSummaryMiddle = R"(,"disconnected":)";

// The summary's text, as the JSON object of the two lists dumps.
std::string summaryText(const detail::NetworkSummary& summary)
{
    std::string out(kSummaryHead);
    appendList(out, summary.texts[0]);
    out += kSummaryMiddle;
    appendList(out, summary.texts[1]);
    out += '}';
    return out;
}

std::size_t summaryTextSize(const detail::NetworkSummary& summary)
{
    std::size_t size = kSummaryHead.size() + kSummaryMiddle.size() + 5; // the brackets and the brace
    for (const auto& texts : summary.texts) {
        for (const std::string& text : texts)
            size += text.size();
        size += texts.empty() ? 0 : texts.size() - 1;
    }
    return size;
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
        pass(false);
        if (!told || (runtimeActiveCheck_ && !runtimeActiveCheck_()) ||
            !store_.snapshotSubscribers("network/live").empty())
            return interval;
        return std::nullopt;
    }, "ws-live");
    // While a rig runs the summary thread wakes when the summary is due; while none runs, every interval,
    // so that a rig opened again logs its first summary whatever it holds.
    summaryWorker_.startPaced(interval, [this, interval, niced = false]() mutable -> detail::PeriodicWorker::Wait {
        if (!niced) {
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kSummaryThreadNice);
            niced = true;
        }
        if (runtimeActiveCheck_ && !runtimeActiveCheck_()) {
            lastSummary_.reset();
            return interval;
        }
        summarize(monotonicUs());
        if (!lastSummaryUs_)
            return interval;
        // The first point of the pace at or after the summary's due time.
        const std::int64_t aheadUs = *lastSummaryUs_ + config_.summaryIntervalMs * 1000 - monotonicUs();
        const std::int64_t intervalUs = std::max<std::int64_t>(1, config_.intervalMs * 1000);
        const std::int64_t periods = std::max<std::int64_t>(1, (aheadUs + intervalUs - 1) / intervalUs);
        return interval * periods;
    }, "ws-live-summary");
}

void NetworkLivePublisher::stop()
{
    if (subscriptionWatch_ != 0) {
        store_.unwatchSubscriptions(subscriptionWatch_);
        subscriptionWatch_ = 0;
    }
    worker_.stop();
    summaryWorker_.stop();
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

detail::NetworkSummary NetworkLivePublisher::summaryEntries(const org::openapitools::server::model::LiveDataResponse& live)
{
    // Read from the record itself, in place: its text would be parsed again for a few members of each
    // device, and its getters copy every device whole.
    detail::NetworkSummary summary;
    if (live.dataIsSet()) {
        addCompactEntries(summary, 0, LiveRecordMembers::devices(live));
        addCompactEntries(summary, 1, LiveRecordMembers::disconnected(live));
    }
    return summary;
}

std::string NetworkLivePublisher::buildSummaryPayload(const org::openapitools::server::model::LiveDataResponse& live)
{
    return summaryText(summaryEntries(live));
}

std::string NetworkLivePublisher::changedSummaryPayload(const detail::NetworkSummary& summary,
                                                        const detail::NetworkSummary& previous)
{
    // The object's members in the order its JSON dumps them (by name), the entries as they were written.
    const std::size_t deviceCount = summary.texts[0].size();
    const std::size_t disconnectedCount = summary.texts[1].size();
    // Room for the lists' members and the counts (an omitted count of up to ten digits).
    std::size_t used = json{{"deviceCount", deviceCount}, {"disconnectedCount", disconnectedCount}}.dump().size() +
                       std::string_view(R"(,"devices":[],"disconnected":[],"omitted":0000000000)").size();
    std::size_t omitted = 0;
    std::string lists[2];
    for (int list = 0; list < 2; ++list) {
        for (std::size_t i = 0; i < summary.texts[list].size(); ++i) {
            const std::string& text = summary.texts[list][i];
            const auto was = previous.byId[list].find(summary.ids[list][i]);
            if (was != previous.byId[list].end() && previous.texts[list][was->second] == text)
                continue;
            if (used + text.size() + 1 > kSummaryLogBytes) {
                ++omitted;
                continue;
            }
            used += text.size() + 1;
            if (!lists[list].empty())
                lists[list] += ',';
            lists[list] += text;
        }
    }
    std::string out = R"({"deviceCount":)" + std::to_string(deviceCount) + R"(,"devices":[)" + lists[0] +
                      R"(],"disconnected":[)" + lists[1] + R"(],"disconnectedCount":)" +
                      std::to_string(disconnectedCount) + R"(,"omitted":)" + std::to_string(omitted) + "}";
    return out;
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

void NetworkLivePublisher::runPass() { pass(true); }

void NetworkLivePublisher::summarize(std::int64_t t0)
{
    if (lastSummaryUs_ && t0 - *lastSummaryUs_ < config_.summaryIntervalMs * 1000)
        return;
    try {
        const auto record = provider_.getNetworkLiveRecord();
        // A network that stayed as the last summary told is not logged again: at a few hundred devices
        // each summary is tens of kilobytes. The same entries in the same order make the same text.
        detail::NetworkSummary summary = summaryEntries(*record);
        if (!lastSummary_ || summary.texts[0] != lastSummary_->texts[0] || summary.texts[1] != lastSummary_->texts[1]) {
            if (summaryTextSize(summary) <= kSummaryLogBytes) {
                NXLOG_INFO().event("ws.network.snapshot").payload(summaryText(summary)).message("");
            } else {
                // The arguments of a line whose level is off are not evaluated: no whole text then.
                NXLOG_VERBOSE().event("ws.network.snapshot").payload(summaryText(summary)).message("");
                NXLOG_INFO()
                    .event("ws.network.snapshot")
                    .payload(changedSummaryPayload(summary, lastSummary_ ? *lastSummary_ : detail::NetworkSummary{}))
                    .message("");
            }
            lastSummary_ = std::move(summary);
        }
    } catch (const std::exception& e) {
        NXLOG_WARNING().errorMessage(e.what()).message("network snapshot build error");
    } catch (...) {
        NXLOG_WARNING().message("network snapshot build error");
    }
    lastSummaryUs_ = t0;
}

void NetworkLivePublisher::pass(bool summary)
{
    if (runtimeActiveCheck_ && !runtimeActiveCheck_()) {
        if (summary)
            lastSummary_.reset(); // the next rig's first summary is logged whatever it holds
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
        if (summary)
            summarize(t0);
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

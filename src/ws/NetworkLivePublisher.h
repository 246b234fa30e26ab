#pragma once
#include "ws/PeriodicWorker.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class INetworkLiveProvider;
class INetworkController;
namespace org::openapitools::server::model {
class LiveDataResponse;
}

namespace ks::ws {

class IWsSubscriptionStore;
class IWsBroadcaster;

namespace detail {
// A network summary as its entries: by list (0 devices, 1 disconnected), each entry's id and compact text
// (written once from the record), and the index of the last entry of each id.
struct NetworkSummary {
    std::vector<std::string> ids[2];
    std::vector<std::string> texts[2];
    std::unordered_map<std::string, std::size_t> byId[2];
};
} // namespace detail

// Pushes the live network record on "network/live" every interval to every subscriber (a response with an
// empty id) without its groups, and the groups as the event "network/groups" ({"groups":[...]}) to the same
// subscribers when they differ from the last ones pushed (a new subscriber has them in its first reply).
// Each push is one shared text that takes the place of the subscriber's unsent one. It logs a compact network summary ("ws.network.snapshot") every 30 s, with or
// without subscribers, when it differs from the last one logged. A summary longer than kSummaryLogBytes
// (a rig of more than about ten devices) is written whole at verbose level only; the info record then
// holds the entries that are new or differ from the last summary, as many as fit kSummaryLogBytes, with
// "deviceCount", "disconnectedCount" and "omitted" (the differing entries left out), so that the default
// log stays a few KB a minute while a large rig is being discovered. Pauses while the runtime-active check returns false.
// The summary has a thread of its own, at a lower priority: at thousands of devices it takes a good part
// of a second on a loaded server, and the pushes keep their pace meanwhile. Without subscribers the push
// thread sleeps until a subscribe to the topic wakes it (when the store tells of them).
class NetworkLivePublisher {
public:
    struct Config {
        std::int64_t intervalMs = 1000;
        std::int64_t summaryIntervalMs = 30000;   // also the spacing of the begin/end lines
        std::int64_t slowPassThresholdMs = 500;
    };
    using RuntimeActiveCheck = std::function<bool()>;

    NetworkLivePublisher(INetworkLiveProvider& provider, IWsSubscriptionStore& store, IWsBroadcaster& broadcaster);
    NetworkLivePublisher(INetworkLiveProvider& provider, IWsSubscriptionStore& store, IWsBroadcaster& broadcaster,
                         Config config, RuntimeActiveCheck runtimeActiveCheck);
    ~NetworkLivePublisher();

    void start();
    void stop();
    static constexpr const char* kGroupsOp = "network/groups";

    // One push to the current subscribers (and the groups when they changed); exceptions reach the caller.
    void publishSnapshot();
    // One whole pass (check, push, summary when due, timing lines) on the caller's thread, as the two
    // threads do it between them; never throws. Not while started.
    void runPass();

    // The push envelope around a live record given as JSON text: payload is the parsed text, or null when
    // it does not parse.
    static std::string buildNetworkLiveEnvelope(const std::string& jsonText);
    // The summary's payload text built from the live record; throws for text that is not UTF-8.
    static std::string buildSummaryPayload(const org::openapitools::server::model::LiveDataResponse& live);
    // The bound of the info summary's payload text, in bytes.
    static constexpr std::size_t kSummaryLogBytes = 3 * 1024;
    // The summary's entries of the live record; throws for text that is not UTF-8.
    static detail::NetworkSummary summaryEntries(const org::openapitools::server::model::LiveDataResponse& live);
    // The info summary's payload when `summary` is longer than the bound: the entries of `summary` that
    // `previous` (the last one logged, none for the first) lacks or holds otherwise, in list order, as many
    // as fit the bound, and the counts.
    static std::string changedSummaryPayload(const detail::NetworkSummary& summary,
                                             const detail::NetworkSummary& previous);

private:
    // The pass of the push thread, with the summary when `summary` is set (runPass).
    void pass(bool summary);
    // The summary when it is due at `t0` (the pass's monotonic microseconds); never throws.
    void summarize(std::int64_t t0);

    INetworkLiveProvider& provider_;
    IWsSubscriptionStore& store_;
    IWsBroadcaster& broadcaster_;
    Config config_;
    RuntimeActiveCheck runtimeActiveCheck_;
    // Monotonic microseconds. The begin line's and the groups are touched only by the push thread, the
    // summary's members only by the summary thread (or both by runPass).
    std::optional<std::int64_t> lastBeginLogUs_;
    std::optional<std::int64_t> lastSummaryUs_;
    std::optional<detail::NetworkSummary> lastSummary_; // the last summary logged; none yet this rig
    // The groups' text the subscribers hold (none at the start); null: unknown (after a rig that had
    // groups), the next pass pushes them.
    std::shared_ptr<const std::string> lastGroups_ = std::make_shared<const std::string>("[]");
    int subscriptionWatch_ = 0;  // the store's token while started; 0: the store does not tell
    detail::PeriodicWorker worker_;
    detail::PeriodicWorker summaryWorker_;
};

// Asks the network controller to refresh every interval, then runs the after-refresh callback (which
// refills the live data cache). Pauses while the runtime-active check returns false.
class NetworkRefreshScheduler {
public:
    struct Config {
        std::int64_t intervalMs = 1000;
        std::int64_t slowRefreshThresholdMs = 2000;
    };
    using Callback = std::function<void()>;
    using RuntimeActiveCheck = std::function<bool()>;

    explicit NetworkRefreshScheduler(INetworkController& controller);
    NetworkRefreshScheduler(INetworkController& controller, Config config);
    NetworkRefreshScheduler(INetworkController& controller, Config config, Callback afterRefresh,
                            RuntimeActiveCheck runtimeActiveCheck);
    ~NetworkRefreshScheduler();

    void start();
    // Clears the flag under the wait mutex (a stop is never missed), wakes the thread and joins it.
    void stop();
    // One pass; never throws.
    void runPass();

private:
    INetworkController& controller_;
    Config config_;
    Callback afterRefresh_;
    RuntimeActiveCheck runtimeActiveCheck_;
    detail::PeriodicWorker worker_;
};

} // namespace ks::ws

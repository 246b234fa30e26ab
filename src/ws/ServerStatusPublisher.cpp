/*
 * Sends two kinds of WebSocket message to the sessions subscribed to a topic: the server status,
 * checked by a paced worker thread, and short notification texts, sent on the caller's thread. A
 * status pass reads the store first and the controller second, and broadcasts only when something
 * differs from what the last completed push recorded. Those recorded values have no lock, so
 * passes must not overlap.
 */
#include "ws/ServerStatusPublisher.h"

#include "foundation/NXLogging.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

namespace ks::ws {

ServerStatusPublisher::ServerStatusPublisher(INetworkController& controller, IWsSubscriptionStore& store,
                                             IWsBroadcaster& broadcaster)
    : ServerStatusPublisher(controller, store, broadcaster, Config{})
{
}

ServerStatusPublisher::ServerStatusPublisher(INetworkController& controller, IWsSubscriptionStore& store,
                                             IWsBroadcaster& broadcaster, Config config)
    : controller_(controller), store_(store), broadcaster_(broadcaster), config_(config)
{
}

ServerStatusPublisher::~ServerStatusPublisher() { stop(); }

void ServerStatusPublisher::start()
{
    const std::chrono::milliseconds interval(config_.intervalMs);
    // Without subscribers a pass has nothing to do: the thread sleeps until a subscribe to the topic
    // (when the store tells of them) and then keeps its pace.
    if (subscriptionWatch_ == 0) {
        // Registered before the worker starts, so a subscribe during the very first pass can
        // already cut short the wait after it. The zero check keeps a second start() from adding a
        // second watch.
        subscriptionWatch_ = store_.watchSubscriptions([this](const std::string& topic) {
            if (topic == kTopic)
                worker_.wake();
        });
    }
    const bool told = subscriptionWatch_ != 0;
    worker_.startPaced(interval, [this, interval, told]() -> detail::PeriodicWorker::Wait {
        runPass();
        // Read again after the pass: a session that subscribed since then gets the normal
        // interval, not an open-ended wait. With token 0 nothing would end such a wait, so the
        // worker keeps polling even with nobody subscribed.
        if (told && store_.snapshotSubscribers(kTopic).empty())
            return std::nullopt;
        return interval;
    }, "ws-status");
}

void ServerStatusPublisher::stop()
{
    // Zeroing the token makes a repeated stop() skip the store and lets a later start() register
    // anew.
    if (subscriptionWatch_ != 0) {
        store_.unwatchSubscriptions(subscriptionWatch_);
        subscriptionWatch_ = 0;
    }
    worker_.stop();
}

void ServerStatusPublisher::runPass()
{
    // An exception leaving the thread function would end the process through std::terminate;
    // caught here, it costs one pass.
    try {
        publishIfNeeded();
    } catch (const std::exception& e) {
        NXLOG_ERROR().errorMessage(e.what()).message("server/status publish error");
    } catch (...) {
        NXLOG_ERROR().message("server/status publish error: unknown exception");
    }
}

const char* ServerStatusPublisher::statusToWireValue(ServerStatusType status)
{
    switch (status) {
    case ServerStatusType::IDLE:
        return "IDLE";
    case ServerStatusType::STARTING:
        return "STARTING";
    case ServerStatusType::RESETTING:
        return "RESETTING";
    default:
        return "RUNNING";
    }
}

std::string ServerStatusPublisher::buildStatusEnvelope(ServerStatusType status)
{
    return ws_helpers::buildResponse("", "server/status", nlohmann::json{{"status", statusToWireValue(status)}});
}

void ServerStatusPublisher::publishIfNeeded()
{
    // Read before the list: a subscribe between the two reads is pushed now and again next pass, never
    // missed.
    const std::uint64_t latest = store_.latestSubscription(kTopic);
    auto subscribers = store_.snapshotSubscribers(kTopic);
    if (subscribers.empty()) {
        // With the list forgotten, the next subscriber counts as a change, even the same session
        // under the same status.
        lastSubscribers_.clear();
        lastSubscription_ = 0;
        return;
    }
    const ServerStatusType status = controller_.getServerStatus();
    if (hasPushed_ && subscribers == lastSubscribers_ && latest == lastSubscription_ && status == lastStatus_)
        return;
    broadcaster_.publishToSessions(subscribers, buildStatusEnvelope(status));
    // Recorded after the broadcast, so one that throws is tried again on the next pass.
    lastStatus_ = status;
    lastSubscribers_ = std::move(subscribers);
    lastSubscription_ = latest;
    hasPushed_ = true;
}

NotificationPublisher::NotificationPublisher(IWsSubscriptionStore& store, IWsBroadcaster& broadcaster)
    : store_(store), broadcaster_(broadcaster)
{
}

std::string NotificationPublisher::buildEnvelope(const std::string& text)
{
    return ws_helpers::buildEvent("notifications/live", nlohmann::json{{"message", text}});
}

void NotificationPublisher::publishInfo(const std::string& text)
{
    const auto subscribers = store_.snapshotSubscribers("notifications/live");
    if (subscribers.empty())
        return;
    broadcaster_.publishToSessions(subscribers, buildEnvelope(text));
}

} // namespace ks::ws

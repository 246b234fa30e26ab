#pragma once
#include "api/INotificationPublisher.h"
#include "controllers/INetworkController.h"
#include "ws/PeriodicWorker.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ks::ws {

class IWsSubscriptionStore;
class IWsBroadcaster;

// Pushes the server status on "server/status" whenever the status or the list of subscribers changed
// since the last push, or a subscription was made (also one that left the list as it was: a session that
// unsubscribed and subscribed again in between); checks every intervalMs. The controller is asked only while there are subscribers.
// Without subscribers the thread sleeps until the next subscribe to the topic (the store tells of it).
class ServerStatusPublisher {
public:
    struct Config {
        std::int64_t intervalMs = 500;
    };

    ServerStatusPublisher(INetworkController& controller, IWsSubscriptionStore& store, IWsBroadcaster& broadcaster);
    ServerStatusPublisher(INetworkController& controller, IWsSubscriptionStore& store, IWsBroadcaster& broadcaster,
                          Config config);
    ~ServerStatusPublisher();

    void start();
    void stop();
    // One pass; exceptions reach the caller (the loop logs them).
    void publishIfNeeded();

    static std::string buildStatusEnvelope(ServerStatusType status);
    static const char* statusToWireValue(ServerStatusType status);

private:
    static constexpr const char* kTopic = "server/status";
    void runPass();

    INetworkController& controller_;
    IWsSubscriptionStore& store_;
    IWsBroadcaster& broadcaster_;
    Config config_;
    // Read and written only by the pass (the publisher's thread, or a test driving passes itself).
    ServerStatusType lastStatus_ = ServerStatusType::IDLE;
    std::vector<std::string> lastSubscribers_;
    std::uint64_t lastSubscription_ = 0;
    bool hasPushed_ = false;
    int subscriptionWatch_ = 0;  // the store's token while started; 0: the store does not tell
    detail::PeriodicWorker worker_;
};

// Pushes short texts on "notifications/live" as events, on the caller's thread. Without subscribers it
// does nothing. Errors reach the caller.
class NotificationPublisher final : public INotificationPublisher {
public:
    NotificationPublisher(IWsSubscriptionStore& store, IWsBroadcaster& broadcaster);
    void publishInfo(const std::string& text) override;
    static std::string buildEnvelope(const std::string& text);

private:
    IWsSubscriptionStore& store_;
    IWsBroadcaster& broadcaster_;
};

} // namespace ks::ws

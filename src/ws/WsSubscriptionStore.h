#pragma once
#include "ws/IWsSubscriptionStore.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace ks::ws {

// The server's one subscription store. One leaf mutex guards both maps; nothing is called under it.
// The listeners are called under a mutex of their own, after the maps' is released.
// Invariant: a session is in a topic's set exactly when the topic is in the session's set, and no map
// holds an empty set; latestByTopic_ and markByTopic_ hold exactly the topics of sessionsByTopic_.
class WsSubscriptionStore final : public IWsSubscriptionStore {
public:
    struct Config {
        std::size_t maxTopicLength = 256;     // bytes
        std::size_t maxTopicsPerSession = 128;
    };

    WsSubscriptionStore() = default;
    explicit WsSubscriptionStore(Config config) : config_(config) {}

    bool subscribe(const std::string& topic, const std::string& sessionId) override;
    void unsubscribe(const std::string& topic, const std::string& sessionId) override;
    void removeSession(const std::string& sessionId) override;
    std::vector<std::string> snapshotSubscribers(const std::string& topic) override;
    std::uint64_t latestSubscription(const std::string& topic) override;
    std::uint64_t subscribersMark(const std::string& topic) override;
    std::uint64_t subscriptionsMark() override;
    int watchSubscriptions(std::function<void(const std::string& topic)> listener) override;
    void unwatchSubscriptions(int token) override;

private:
    // Calls the listeners after a subscribe, under watchMutex_ (never under mutex_).
    void tellListeners(const std::string& topic);

    const Config config_{};
    // Guards the topic and session sets and the marks below; a leaf lock: listeners are told under
    // `watchMutex_`, never under this one.
    std::mutex mutex_;
    std::unordered_map<std::string, std::unordered_set<std::string>> sessionsByTopic_;
    std::unordered_map<std::string, std::unordered_set<std::string>> topicsBySession_;
    // Kept for the topics of sessionsByTopic_ only.
    std::unordered_map<std::string, std::uint64_t> latestByTopic_;
    std::uint64_t subscribeCount_ = 0;
    // The subscriber-set marks, kept for the topics of sessionsByTopic_ only: a topic that goes and comes
    // back gets a mark it never had. markCount_ is the last mark given, and moves with every change of any
    // set (the going of a topic included): it is the store-wide mark.
    std::unordered_map<std::string, std::uint64_t> markByTopic_;
    std::uint64_t markCount_ = 0;
    // Guards `listeners_`; held while the listeners are told, never with `mutex_`.
    std::mutex watchMutex_;
    std::map<int, std::function<void(const std::string&)>> listeners_;
    int lastToken_ = 0;
};

} // namespace ks::ws

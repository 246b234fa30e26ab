#pragma once
#include "ws/IWsSubscriptionStore.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace ks::ws {

// The server's one subscription store. One leaf mutex guards both maps; nothing is called under it.
// Invariant: a session is in a topic's set exactly when the topic is in the session's set, and no map
// holds an empty set; latestByTopic_ holds exactly the topics of sessionsByTopic_.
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

private:
    const Config config_{};
    std::mutex mutex_;
    std::unordered_map<std::string, std::unordered_set<std::string>> sessionsByTopic_;
    std::unordered_map<std::string, std::unordered_set<std::string>> topicsBySession_;
    // Kept for the topics of sessionsByTopic_ only.
    std::unordered_map<std::string, std::uint64_t> latestByTopic_;
    std::uint64_t subscribeCount_ = 0;
};

} // namespace ks::ws

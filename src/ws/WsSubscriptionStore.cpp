/*
 * Keeps the relation between topics and sessions in both directions, so that a publish finds a
 * topic's sessions and a closing session finds its topics without a scan. One counter moves with
 * each accepted subscribe, repeats included; the other moves only when a subscriber set changes,
 * so comparing marks shows whether an earlier snapshot still holds. Listeners hear of a subscribe
 * after the maps' lock is released.
 */
#include "ws/WsSubscriptionStore.h"

namespace ks::ws {

bool WsSubscriptionStore::subscribe(const std::string& topic, const std::string& sessionId)
{
    if (topic.empty() || topic.size() > config_.maxTopicLength || sessionId.empty())
        return false;
    {
        std::lock_guard lock(mutex_);
        const auto session = topicsBySession_.find(sessionId);
        // A topic the session already holds skips the limit, so a session at 128 topics can still
        // repeat a subscribe. The limit is tested before operator[] creates an entry, so a refusal
        // leaves no empty set behind.
        if (session == topicsBySession_.end() || !session->second.contains(topic)) {
            const std::size_t held = session == topicsBySession_.end() ? 0 : session->second.size();
            if (held >= config_.maxTopicsPerSession)
                return false;
            topicsBySession_[sessionId].insert(topic);
        }
        if (sessionsByTopic_[topic].insert(sessionId).second)
            markByTopic_[topic] = ++markCount_;
        // Moves on a repeated subscribe too, while the mark above stays as it was.
        latestByTopic_[topic] = ++subscribeCount_;
    }
    tellListeners(topic);
    return true;
}

void WsSubscriptionStore::tellListeners(const std::string& topic)
{
    // Held during the calls, so a listener must not watch or unwatch from inside its callback: the
    // mutex is not recursive.
    std::lock_guard lock(watchMutex_);
    for (const auto& [token, listener] : listeners_) {
        try {
            listener(topic);
        } catch (...) {
            // A listener that fails leaves its publisher to its own pace.
        }
    }
}

int WsSubscriptionStore::watchSubscriptions(std::function<void(const std::string& topic)> listener)
{
    if (!listener)
        return 0;
    std::lock_guard lock(watchMutex_);
    const int token = ++lastToken_;
    listeners_.emplace(token, std::move(listener));
    return token;
}

void WsSubscriptionStore::unwatchSubscriptions(int token)
{
    // Waits for a round of calls in progress, so the listener is not called again once this
    // returns. Token 0 matches nothing, as tokens start at 1.
    std::lock_guard lock(watchMutex_);
    listeners_.erase(token);
}

void WsSubscriptionStore::unsubscribe(const std::string& topic, const std::string& sessionId)
{
    std::lock_guard lock(mutex_);
    if (const auto it = sessionsByTopic_.find(topic); it != sessionsByTopic_.end() && it->second.erase(sessionId)) {
        if (it->second.empty()) {
            latestByTopic_.erase(topic);
            markByTopic_.erase(topic);
            sessionsByTopic_.erase(it);
            // With the last mark at 5, the topic now reads 0 and the store-wide mark 6; a new
            // subscriber would give the topic 7.
            ++markCount_;
        } else {
            markByTopic_[topic] = ++markCount_;
        }
    }
    if (const auto it = topicsBySession_.find(sessionId); it != topicsBySession_.end()) {
        it->second.erase(topic);
        if (it->second.empty())
            topicsBySession_.erase(it);
    }
}

void WsSubscriptionStore::removeSession(const std::string& sessionId)
{
    std::lock_guard lock(mutex_);
    const auto session = topicsBySession_.find(sessionId);
    if (session == topicsBySession_.end())
        return;
    for (const auto& topic : session->second) {
        if (const auto it = sessionsByTopic_.find(topic); it != sessionsByTopic_.end() && it->second.erase(sessionId)) {
            if (it->second.empty()) {
                latestByTopic_.erase(topic);
                markByTopic_.erase(topic);
                sessionsByTopic_.erase(it);
                ++markCount_;
            } else {
                markByTopic_[topic] = ++markCount_;
            }
        }
    }
    // Erased only after the loop, which walks this very set.
    topicsBySession_.erase(session);
}

std::vector<std::string> WsSubscriptionStore::snapshotSubscribers(const std::string& topic)
{
    std::lock_guard lock(mutex_);
    const auto it = sessionsByTopic_.find(topic);
    if (it == sessionsByTopic_.end())
        return {};
    std::vector<std::string> ids;
    ids.reserve(it->second.size());
    ids.insert(ids.end(), it->second.begin(), it->second.end());
    return ids;
}

std::uint64_t WsSubscriptionStore::latestSubscription(const std::string& topic)
{
    std::lock_guard lock(mutex_);
    const auto it = latestByTopic_.find(topic);
    return it == latestByTopic_.end() ? 0 : it->second;
}

std::uint64_t WsSubscriptionStore::subscribersMark(const std::string& topic)
{
    std::lock_guard lock(mutex_);
    const auto it = markByTopic_.find(topic);
    return it == markByTopic_.end() ? 0 : it->second;
}

std::uint64_t WsSubscriptionStore::subscriptionsMark()
{
    std::lock_guard lock(mutex_);
    return markCount_;
}

} // namespace ks::ws

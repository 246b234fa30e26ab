#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ks::ws {

// Which sessions hold which topics. Topics are opaque text. All operations may be called from any thread.
class IWsSubscriptionStore {
public:
    virtual ~IWsSubscriptionStore() = default;
    // True when the session now holds the topic (also when it held it already); false when refused.
    virtual bool subscribe(const std::string& topic, const std::string& sessionId) = 0;
    virtual void unsubscribe(const std::string& topic, const std::string& sessionId) = 0;
    virtual void removeSession(const std::string& sessionId) = 0;
    // A copy of the topic's subscribers; two snapshots of an unchanged set come out in the same order.
    virtual std::vector<std::string> snapshotSubscribers(const std::string& topic) = 0;
    // A mark of the topic's latest accepted subscribe (a repeated one included), unique store-wide and
    // growing; 0 while the topic has no subscribers. A publisher that must answer every new subscription
    // compares it between passes: an unsubscribe and subscribe in between leaves the list as it was.
    virtual std::uint64_t latestSubscription(const std::string& topic) = 0;
    // A mark of the topic's subscriber set: a new one with every change of the set (a session added or
    // taken out, by unsubscribe or removeSession), unique store-wide and growing; 0 while the topic has no
    // subscribers. While the mark stays, a snapshot equals the last one, order included: a publisher that
    // keeps the list it read with a mark need not read it again. A store without marks of its own gives
    // a new one at every call, so that its list is always read afresh.
    virtual std::uint64_t subscribersMark(const std::string& topic)
    {
        static std::atomic<std::uint64_t> fresh{0};
        return snapshotSubscribers(topic).empty() ? 0 : ++fresh;
    }
    // A mark of every topic's subscriber set at once: a new one with every change of any set (the topic's
    // own mark moves with it, and so does the going of a topic's last subscriber), unique store-wide and
    // growing. While it stays, every topic's `subscribersMark` stays too: a publisher that keeps what it
    // read need not look at any topic again. A store without marks of its own gives a new one at every call.
    virtual std::uint64_t subscriptionsMark()
    {
        static std::atomic<std::uint64_t> fresh{0};
        return ++fresh;
    }
    // Calls `listener` with the topic after every accepted subscribe, on the subscribing thread, until
    // unwatchSubscriptions(token) (which returns once no call of it runs). Returns the token, or 0 when
    // the store does not tell (a publisher then looks at every pass).
    virtual int watchSubscriptions(std::function<void(const std::string& topic)> listener)
    {
        (void)listener;
        return 0;
    }
    virtual void unwatchSubscriptions(int token) { (void)token; }
};

} // namespace ks::ws

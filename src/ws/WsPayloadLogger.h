#pragma once
#include "ws/WsEnvelope.h"
#include "ws/WsSession.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ks::ws {

struct WsPayloadLoggingConfig {
    bool enabled = true;
    std::int64_t networkLiveIntervalMs = 30000; // least time between two logged frames of a thinned stream; <= 0: 30000
    std::int64_t maxPayloadBytes = 65536;       // longest text logged whole; <= 0: 65536
};

// Writes WebSocket traffic to the log at debug level for diagnosis: every received frame and every push.
// Secrets are masked before anything is logged; texts are capped; the high-rate streams (network/live, the
// DMX universe topics and the DMX overview) are thinned to one record per interval, direction and topic,
// and such a record keeps the frame's op and size, not its text (a network/live frame runs to megabytes).
// Thread-safe: the throttle map is a leaf lock held only for one lookup and update. The map holds at most
// kMaxThrottleKeys keys of bounded length, whatever ops clients send.
class WsPayloadLogger {
public:
    struct PreparedPayload {
        std::string text;
        std::size_t totalBytes = 0;
        std::size_t loggedBytes = 0;
        bool truncated = false;
    };

    explicit WsPayloadLogger(WsPayloadLoggingConfig config = {});

    void logInbound(const std::string& sessionId, std::string_view rawText, const std::optional<WsEnvelope>& envelope);
    void logOutbound(const std::vector<std::string>& sessionIds, const std::string& text);

    // Room for both directions of every universe the DMX monitor can hold, with the fixed streams.
    static constexpr std::size_t kMaxThrottleKeys = 4096;
    static constexpr std::size_t kMaxThrottleKeyOpBytes = 128;
    static constexpr std::size_t kMaxThrottleKeyDirectionBytes = 8;

    // The throttle decision; direction is "in" or "out". Only thinned streams are ever refused.
    bool shouldLogForOp(std::string_view direction, std::string_view op);
    std::size_t throttleKeyCount();
    // Masks secrets, then caps the text at maxPayloadBytes bytes; totalBytes is the size of `text` as given.
    PreparedPayload preparePayload(std::string_view text) const;
    static std::optional<WsEnvelope> parseEnvelope(std::string_view text);

    // network/live, network/dmx-overview and network/dmx-universe/...
    static bool isThinnedOp(std::string_view op);
    // network/dmx-universe/...: the thinned ops whose number has no fixed bound.
    static bool isThinnedTopic(std::string_view op);
    // Whether a member of this name holds a secret (whole name or name ending, any case).
    static bool isSecretName(std::string_view name);
    // Replaces the value of every member whose name names a secret by "***", at any depth; works on the
    // text, so frames that do not parse are masked too. Everything else is left byte for byte.
    static std::string redactSecrets(std::string_view text, bool* changed = nullptr);

    const WsPayloadLoggingConfig& config() const { return config_; }

private:
    WsPayloadLoggingConfig config_;
    // Guards the throttle keys and topic slots below; a leaf lock.
    std::mutex mutex_;
    // Throttle keys ("in:network/live") -> monotonic time last logged. The universe topics are kept
    // apart, with their keys in the order they were last logged, so that the oldest goes in O(1).
    struct TopicSlot {
        std::int64_t lastUs = 0;
        std::list<const std::string*>::iterator order;
    };
    // Looked up by string_view: a frame that is not logged makes no string.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, std::int64_t, KeyHash, std::equal_to<>> streamLastUs_;
    std::unordered_map<std::string, TopicSlot, KeyHash, std::equal_to<>> topicLastUs_;
    std::list<const std::string*> topicOrder_; // keys of topicLastUs_, oldest logged first
};

// The broadcaster handed to every publisher: logs the push, then delivers it.
class LoggingWsBroadcaster final : public IWsBroadcaster {
public:
    LoggingWsBroadcaster(std::shared_ptr<IWsBroadcaster> inner, std::shared_ptr<WsPayloadLogger> logger);
    void publishToSessions(const std::vector<std::string>& sessionIds, const std::string& text) override;
    void publishLatestToSessions(const std::vector<std::string>& sessionIds, const std::string& key,
                                 const std::shared_ptr<const std::string>& text) override;
    void publishSharedToSessions(const std::vector<std::string>& sessionIds,
                                 const std::shared_ptr<const std::string>& text) override;

private:
    void log(const std::vector<std::string>& sessionIds, const std::string& text);

    std::shared_ptr<IWsBroadcaster> inner_;
    std::shared_ptr<WsPayloadLogger> logger_;
};

} // namespace ks::ws

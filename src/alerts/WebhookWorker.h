#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alerts/IWebhookIntents.h"
#include "alerts/WebhookDestination.h"
#include "alerts/WebhookSend.h"

// The webhook side of alert delivery: the intents of a transition (the rule's selections of enabled
// destinations), the delivery passes over the outbox (one due row per destination, at most 32 sends in
// parallel, back-off up to an hour, twelve tries) and the test send of the destination routes.
//
// Rows are read, frozen and updated only through the alert repository; the send function is
// `sendWebhook` in the service (a fake in tests). A queued row is never sent to a destination whose
// revision changed, which was disabled or removed, or whose stored settings cannot be read.
//
// Errors: errors of the repository and of the store (database errors, a row without its keys) end the
// pass after every started send has finished; any error of the send function is a result without a reply.
//
// Threads and locks: `tick` on the "alert-webhooks" task, `test` on request threads, `intents` on the
// monitor's thread. The pass lock is held for a whole pass or test (a test never waits for it); the
// sends of a pass run on their own threads and are joined before the pass ends. Lock order: alert
// monitor mutex → pass lock → webhook store mutex → alert repository mutex.
namespace ks::alerts {

class AlertRepository;
class WebhookStore;

inline constexpr std::size_t kMaxParallelWebhookSends = 32;
inline constexpr std::int64_t kWebhookPassRows = 500;
inline constexpr std::int64_t kWebhookTestIntervalMs = 10000;
// A test without a reply answers this long after it began (monotonic): name resolution and the whole
// request at their limits.
inline constexpr std::int64_t kWebhookTestNoReplyMs = kWebhookResolveMs + kWebhookRequestMs;

// The back-off after a retryable failure with `attempts` earlier failures (webhooks: attempts; e-mail:
// failures in a row): 30 s doubling per attempt, at most an hour.
std::int64_t deliveryRetryDelayMs(std::int64_t attempts);

class WebhookWorker : public IWebhookIntents {
public:
    using SendFunction = std::function<WebhookResult(const WebhookDestination&, const nlohmann::json&, std::int64_t)>;

    // `shouldStop` (may be empty) ends a test's wait for its answer time when the service stops.
    WebhookWorker(AlertRepository& repository, WebhookStore& destinations, SendFunction send,
                  WebhookStopCheck shouldStop = {});

    std::vector<DeliveryIntent> intents(const std::string& rigId, const nlohmann::json& webhookSelections,
                                        const std::string& ruleId, const std::string& incidentId,
                                        const std::string& transitionId, const std::string& notificationKind,
                                        const nlohmann::json& incidentDocument, std::int64_t wallTimeMs) override;

    // One delivery pass of the rig's due webhook rows at `nowMs` (UTC): the oldest due row of each
    // destination, at most 32. A pass earlier than the one before (the wall clock was set back) first moves
    // the stored retry times back by the step. An empty rig id only prunes.
    void tick(const std::string& rigId, std::int64_t nowMs);

    // {"accepted", "message"}; std::invalid_argument "Enable the webhook before testing". A test that got no
    // reply answers kWebhookTestNoReplyMs after it began, whatever the cause, so that its time tells nothing
    // about the receiver's network. A spacing entry from the future (clock set back) counts as now.
    nlohmann::json test(const std::string& rigId, const std::string& destinationId, std::int64_t nowMs);

private:
    void deliver(const nlohmann::json& row, const std::string& rigId, std::int64_t nowMs);

    AlertRepository& repository_;
    WebhookStore& destinations_;
    SendFunction send_;
    // Held for a whole pass or test (a test never waits for it; a pass runs its sends on their own threads
    // and joins them before it ends); taken before the webhook store's and the repository's mutexes.
    std::mutex passMutex_;
    WebhookStopCheck shouldStop_;
    std::map<std::string, std::int64_t> testClock_;  // rig ":" destination → last test; under passMutex_
    std::optional<std::int64_t> lastPassMs_;         // wall time of the previous pass; under passMutex_
};

} // namespace ks::alerts

#include "alerts/WebhookWorker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "alerts/AlertRepository.h"
#include "alerts/ParallelSends.h"
#include "alerts/WebhookMessage.h"
#include "alerts/WebhookStore.h"
#include "foundation/NXSystemTimeInterface.h"

namespace ks::alerts {
namespace {

using nlohmann::json;

constexpr std::string_view kWebhookPrefix = "webhook:";
constexpr std::int64_t kDefaultNextMs = 60000;
constexpr std::int64_t kWebhookRateLimitedDelayMs = 900000;
constexpr std::int64_t kMaxRetriedAttempts = 10;
// The longest a row is ever told to wait: the back-off's hour (a rate limit asks 15 minutes).
constexpr std::int64_t kWebhookLongestWaitMs = 3600000;

constexpr const char* kChanged =
    "This destination was changed, disabled or removed. This notification will not be sent to a different "
    "configuration.";
constexpr const char* kFailedRepeatedly =
    "Webhook delivery failed repeatedly. Check the receiver, then retry this delivery.";
constexpr const char* kUnrenderable =
    "This notification could not be prepared for this receiver and was not sent. Check the Rig's date and time "
    "settings; later notifications are sent as usual.";
constexpr const char* kBusy = "KorvSet is already delivering webhooks. Please try the test again in a few seconds.";
constexpr const char* kTestTooSoon = "Wait a few seconds before sending another test.";
constexpr const char* kTestNotAccepted =
    "The webhook receiver did not accept the test. Check the connection and settings, then try again.";

bool success(std::int32_t status) {
    return status >= 200 && status <= 299;
}

bool retryable(std::int32_t status) {
    return status == 0 || status == 408 || status == 429 || status >= 500;
}

std::string outcome(const WebhookResult& result) {
    if (result.blocked)
        return "This destination resolves to a protected address. Choose a reachable webhook receiver.";
    if (success(result.status))
        return "The webhook receiver accepted the notification.";
    if (result.status >= 300 && result.status <= 399)
        return "The receiver requested a different address. Update the destination; redirects are not followed.";
    if (result.status == 401 || result.status == 403)
        return "The webhook receiver refused authorization. Check the destination\u2019s credentials.";
    if (retryable(result.status))
        return "The webhook receiver is busy or unreachable. KorvSet will try again automatically.";
    return "The webhook receiver rejected this notification. Check the destination settings before retrying.";
}

// A selection asks for the event unless it says no; "updated" only when it says yes.
bool selects(const json& selection, const std::string& event) {
    if (event != "opened" && event != "resolved" && event != "updated")
        return false;
    const auto it = selection.find(event);
    if (it == selection.end())
        return event != "updated";
    return it->get<bool>();
}

} // namespace

std::int64_t deliveryRetryDelayMs(std::int64_t attempts) {
    constexpr std::int64_t kBaseMs = 30000;
    constexpr std::int64_t kMaxMs = 3600000;
    const std::int64_t doublings = std::clamp<std::int64_t>(attempts, 0, 7);
    return std::min(kBaseMs << doublings, kMaxMs);
}

WebhookWorker::WebhookWorker(AlertRepository& repository, WebhookStore& destinations, SendFunction send,
                             WebhookStopCheck shouldStop)
    : repository_(repository), destinations_(destinations), send_(std::move(send)), shouldStop_(std::move(shouldStop)) {}

std::vector<DeliveryIntent> WebhookWorker::intents(const std::string& rigId, const json& webhookSelections,
                                                   const std::string& ruleId, const std::string& incidentId,
                                                   const std::string& transitionId,
                                                   const std::string& notificationKind, const json& incidentDocument,
                                                   std::int64_t wallTimeMs) {
    std::vector<DeliveryIntent> out;
    if (!webhookSelections.is_array() || webhookSelections.empty())
        return out;
    std::optional<json> dateTime;
    std::string rigName;
    for (const json& selection : webhookSelections) {
        if (!selects(selection, notificationKind))
            continue;
        const std::string id = selection.at("id").get<std::string>();
        const auto destination = destinations_.brief(rigId, id);
        if (!destination || !destination->enabled)
            continue;
        if (!dateTime) {
            dateTime = repository_.dateTime(rigId);
            rigName = repository_.rigName(rigId);
        }
        json incident = incidentDocument;
        if (incident.is_object())
            incident.erase("acknowledgedBy");
        json payload = {{"version", 1},
                        {"deliveryId", transitionId + "_" + id},
                        {"eventId", transitionId},
                        {"event", notificationKind},
                        {"occurredAt", wallTimeMs},
                        {"dateTime", *dateTime},
                        {"rig", {{"id", rigId}, {"name", rigName}}},
                        {"ruleId", ruleId},
                        {"incidentId", incidentId},
                        {"incident", std::move(incident)}};
        json document = {{"name", destination->name},
                         {"format", destination->format},
                         {"revision", destination->revision},
                         {"payload", std::move(payload)}};
        out.push_back(DeliveryIntent{std::string(kWebhookPrefix) + id, std::move(document)});
    }
    return out;
}

void WebhookWorker::tick(const std::string& rigId, std::int64_t nowMs) {
    std::lock_guard pass(passMutex_);
    destinations_.prune();
    if (rigId.empty())
        return;
    if (nowMs < repository_.maintenance(rigId).at("until").get<std::int64_t>())
        return;
    // Retry times were stored on the wall clock: one set back would hold every retry for the step too.
    // The first pass after a start does not know the step: the stored rows tell how far back at least.
    if (lastPassMs_ && nowMs < *lastPassMs_)
        repository_.moveRetriesBack(std::string(kWebhookPrefix), *lastPassMs_ - nowMs, nowMs, kWebhookLongestWaitMs);
    else if (!lastPassMs_)
        repository_.settleRetriesAfterStart(std::string(kWebhookPrefix), nowMs, kWebhookLongestWaitMs);
    lastPassMs_ = nowMs;
    // No row of this kind waits anywhere: nothing to fold or send.
    if (!repository_.anyPendingDeliveries(std::string(kWebhookPrefix)))
        return;
    repository_.summarizeOutages(rigId, std::string(kWebhookPrefix), nowMs);
    const json rows = repository_.dueDeliveries(rigId, nowMs, std::string(kWebhookPrefix),
                                                static_cast<std::int64_t>(kMaxParallelWebhookSends));

    std::vector<std::future<void>> started;
    std::exception_ptr failure;
    try {
        for (const json& row : rows)
            started.push_back(std::async(std::launch::async, [this, row, rigId, nowMs] { deliver(row, rigId, nowMs); }));
    } catch (...) {
        failure = std::current_exception();
    }
    // Every started send ends before the pass does, so two passes never overlap.
    joinSends(started, failure);
}

void WebhookWorker::deliver(const json& row, const std::string& rigId, std::int64_t nowMs) {
    json document = row.at("document");
    const std::string destinationId = row.at("destinationId").get<std::string>().substr(kWebhookPrefix.size());
    std::optional<WebhookDestination> destination;
    try {
        destination = destinations_.get(rigId, destinationId);
    } catch (const StoredWebhookUnreadable&) {
        // Settings that cannot be read (a lost key) fail this row only; a re-save repairs the destination.
    }
    std::string status = "failed";
    std::int64_t nextMs = nowMs + kDefaultNextMs;
    if (!destination || !destination->enabled || destination->revision != document.at("revision").get<std::int64_t>()) {
        document["message"] = kChanged;
        repository_.updateDelivery(rigId, row, status, nextMs, document);
        return;
    }
    const std::size_t limit = destination->format == "pushover" ? kPushoverWebhookTextLimit : kWebhookTextLimit;
    try {
        document["text"] = webhookMessageText(document.at("payload"), limit);
        formatWebhookPayload(*destination, document.at("payload"));
    } catch (const std::exception&) {
        // A row that cannot be rendered (stored date-time settings the formatter refuses, a malformed
        // payload) would stay first in line for ever: it fails alone, and the destination's next rows go out.
        document["message"] = kUnrenderable;
        repository_.updateDelivery(rigId, row, status, nextMs, document);
        return;
    }
    if (!repository_.freezeDelivery(rigId, row, document))
        return;

    WebhookResult result;
    try {
        result = send_(*destination, document.at("payload"), nowMs);
    } catch (...) {
        result = WebhookResult{};
    }
    document["message"] = outcome(result);
    if (success(result.status)) {
        status = "sent";
        if (document.value("outage", false))
            document["outageUntil"] = nowMs;
        document["outage"] = false;
    } else if (result.blocked) {
        status = "failed";
    } else if (retryable(result.status)) {
        document["outage"] = true;
        const std::int64_t attempts = row.at("attempts").get<std::int64_t>();
        if (attempts > kMaxRetriedAttempts) {
            status = "failed";
            document["message"] = kFailedRepeatedly;
        } else {
            status = "pending";
            nextMs = nowMs + deliveryRetryDelayMs(attempts);
            if (result.status == 429)
                nextMs = std::max(nextMs, nowMs + kWebhookRateLimitedDelayMs);
        }
    }
    repository_.updateDelivery(rigId, row, status, nextMs, document);
}

json WebhookWorker::test(const std::string& rigId, const std::string& destinationId, std::int64_t nowMs) {
    std::unique_lock pass(passMutex_, std::try_to_lock);
    if (!pass.owns_lock())
        return {{"accepted", false}, {"message", kBusy}};
    const auto destination = destinations_.get(rigId, destinationId);
    if (!destination || !destination->enabled)
        throw std::invalid_argument("Enable the webhook before testing");
    // Entries older than the interval decide nothing: dropping them keeps the clock small. One from the
    // future (the wall clock was set back) counts as a test made now, so it refuses one interval at most.
    for (auto& entry : testClock_)
        entry.second = std::min(entry.second, nowMs);
    std::erase_if(testClock_, [nowMs](const auto& entry) { return nowMs - entry.second >= kWebhookTestIntervalMs; });
    const std::string key = rigId + ":" + destinationId;
    if (const auto last = testClock_.find(key); last != testClock_.end() && nowMs - last->second < kWebhookTestIntervalMs)
        return {{"accepted", false}, {"message", kTestTooSoon}};
    testClock_[key] = nowMs;

    const json document = {{"version", 1},
                           {"deliveryId", "test_" + destinationId + "_" + std::to_string(nowMs)},
                           {"event", "test"},
                           {"occurredAt", nowMs},
                           {"dateTime", repository_.dateTime(rigId)},
                           {"rig", {{"id", rigId}, {"name", repository_.rigName(rigId)}}}};
    const std::int64_t startedUs = NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds();
    WebhookResult result;
    try {
        result = send_(*destination, document, nowMs);
    } catch (...) {
        result = WebhookResult{};
    }
    const bool accepted = success(result.status);
    const bool explained = accepted || result.blocked ||
                           (result.status >= 300 && result.status <= 499 && result.status != 408 && result.status != 429);
    if (result.status == 0 && !result.blocked) {
        // Without a reply the time taken would tell a closed port from a filtered one or a silent listener:
        // every such test answers when the longest send would have ended. Deliveries need not wait for it.
        pass.unlock();
        const auto& clock = NXSystemTimeInterface::current();
        const std::int64_t answerUs = startedUs + kWebhookTestNoReplyMs * 1000;
        while (clock.getMonotonicTimeInMicroseconds() < answerUs && !(shouldStop_ && shouldStop_()))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // reads the process clock again
    }
    return {{"accepted", accepted}, {"message", explained ? outcome(result) : std::string(kTestNotAccepted)}};
}

} // namespace ks::alerts

/*
 * Delivers waiting alert e-mails through the injected send function and answers requests for a
 * test e-mail. A tick stops during maintenance, corrects stored retry times after a clock change,
 * folds outages, then walks the due rows until one is settled. Settling takes at most one request,
 * and its answer decides the status, message and next time written back to the row. What must
 * outlast a pass, such as the failure count and the acceptance, lives in the row's document. A
 * test shares the pass lock, credentials and send path, but reports to its caller instead of a
 * row.
 */
#include "alerts/EmailDeliveryWorker.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "alerts/AlertRepository.h"
#include "alerts/EmailCredentialStore.h"
#include "alerts/EmailIntents.h"
#include "alerts/WebhookWorker.h"

namespace ks::alerts {
namespace {

using nlohmann::json;

// Must match the destination id that emailIntents builds ("email:" + owner); the repository calls
// in tick select rows by it.
constexpr std::string_view kEmailPrefix = "email:";
// Five minutes: the wait before a queued e-mail is asked about again. Retries replace it with
// their back-off.
constexpr std::int64_t kQueryIntervalMs = 300000;
// Fifteen minutes, the shortest wait after a 429 answer; a longer back-off still wins.
constexpr std::int64_t kRateLimitedDelayMs = 900000;
constexpr std::int64_t kLongestWaitMs = 3600000;  // the back-off's hour
// 24 hours, counted from the document's "acceptedAt" and not from the time of the alert.
constexpr std::int64_t kQueuedLimitMs = 86400000;
// Compared with the count before the current failure: the 11th failure in a row (10 stored) is
// still retried, the 12th (11 stored) fails the row.
constexpr std::int64_t kMaxRetriedFailures = 10;
// Bounds the stored count: min(failures, 12) + 1 stops at 13, however often a row fails again.
constexpr std::int64_t kFailureCountCap = 12;

constexpr const char* kNotAuthorized = "Email is not authorized for this alert\u2019s account. Reconnect that "
                                       "account under Setup, then retry this delivery.";
constexpr const char* kPermission =
    "Email permission is no longer valid. Reconnect your verified account under Setup, then retry this delivery.";
constexpr const char* kBusyService = "The email service is busy or unreachable. KorvSet will try again automatically.";
constexpr const char* kRejected =
    "The email service could not accept this alert. Check the service configuration before retrying.";
constexpr const char* kUnconfirmed =
    "The email service did not confirm this delivery. KorvSet will check again automatically.";
constexpr const char* kUnknownStatus =
    "The email service has not confirmed the delivery status. KorvSet will check again automatically.";
constexpr const char* kRepeated =
    "Email could not be delivered after repeated attempts. Check the connection, then retry this delivery.";
constexpr const char* kSent = "Sent to the email provider. This does not confirm arrival in your inbox.";
constexpr const char* kSuppressed =
    "The email provider has blocked messages to this address. Contact support before retrying.";
constexpr const char* kServiceFailed =
    "The email service could not send this message. Check the service before retrying.";
constexpr const char* kQueued = "Queued by the email service; waiting for the email provider.";
constexpr const char* kQueuedTooLong =
    "The email service has not completed this delivery after a day. Check the service, then retry.";

// A success status alone proves nothing: the body must also name the delivery that was asked
// about. An answer without a JSON body, or one for another delivery, is therefore treated as
// unconfirmed.
bool confirms(const EmailDeliveryResponse& response, const json& expectedId) {
    if (response.status != 200 && response.status != 202)
        return false;
    const json& body = response.body;
    if (!body.is_object())
        return false;
    const auto id = body.find("deliveryId");
    return id != body.end() && id->is_string() && *id == expectedId;
}

// A missing or non-text status becomes an empty string, which matches no known state: tick then
// retries and test reports the e-mail as unconfirmed.
std::string serviceStatus(const json& body) {
    const auto status = body.find("status");
    return status != body.end() && status->is_string() ? status->get<std::string>() : std::string();
}

} // namespace

// Both stores are kept by reference and must outlive the worker.
EmailDeliveryWorker::EmailDeliveryWorker(AlertRepository& repository, EmailCredentialStore& credentials,
                                         SendFunction send)
    : repository_(repository), credentials_(credentials), send_(std::move(send)) {}

// Turns whatever the send function throws into status 0, so a transport error takes the same retry
// path in tick as a missing reply and cannot leave a row without its update.
EmailDeliveryResponse EmailDeliveryWorker::call(bool accepted, const std::string& token, const json& notification) {
    try {
        return send_(accepted, token, notification);
    } catch (...) {
        return EmailDeliveryResponse{};
    }
}

void EmailDeliveryWorker::tick(const std::string& rigId, std::int64_t nowMs) {
    if (rigId.empty())
        return;
    std::lock_guard pass(passMutex_);
    // Leaves before lastPassMs_ is touched, so after maintenance a clock step is measured from the
    // last pass that got beyond this check.
    if (nowMs < repository_.maintenance(rigId).at("until").get<std::int64_t>())
        return;
    // Retry times were stored on the wall clock: one set back would hold every retry for the step too.
    // The first pass after a start does not know the step: the stored rows tell how far back at least.
    if (lastPassMs_ && nowMs < *lastPassMs_)
        repository_.moveRetriesBack(std::string(kEmailPrefix), *lastPassMs_ - nowMs, nowMs, kLongestWaitMs);
    else if (!lastPassMs_)
        repository_.settleRetriesAfterStart(std::string(kEmailPrefix), nowMs, kLongestWaitMs);
    // Set after the correction above, which needs the old value, and before the early return
    // below, so that passes with nothing to send also keep the reference time current.
    lastPassMs_ = nowMs;
    // No row of this kind waits anywhere: nothing to fold or send.
    if (!repository_.anyPendingDeliveries(std::string(kEmailPrefix)))
        return;
    repository_.summarizeOutages(rigId, std::string(kEmailPrefix), nowMs);
    // E-mail rows only: the webhook backlog never takes their places.
    const json rows = repository_.dueDeliveries(rigId, nowMs, std::string(kEmailPrefix), kEmailPassRows);
    // The loop goes on only past rows that are skipped; the first row that fails authorization or
    // gets an answer ends the pass.
    for (const json& row : rows) {
        if (!row.at("destinationId").get<std::string>().starts_with(kEmailPrefix))
            continue;
        json document = row.at("document");
        std::string status = "pending";
        std::int64_t nextMs = nowMs + kQueryIntervalMs;
        const auto authorization = credentials_.current();
        // The rule's owner was stored with the row, so an alert is not sent under another
        // account's token after the authorization changed. The row fails without a request, and
        // the next row waits for the next pass.
        if (!authorization || !authorization->enabled ||
            authorization->subject != document.value("owner", std::string())) {
            document["message"] = kNotAuthorized;
            repository_.updateDelivery(rigId, row, "failed", nextMs, document);
            return;
        }
        // Must come before the request, as the notification is read from the document afterwards.
        // When it returns false nothing is sent for this row and the next one gets its turn.
        if (!repository_.freezeDelivery(rigId, row, document))
            continue;
        // A reference into the document. The keys added to the document below do not invalidate
        // it, because the library keeps object members in a std::map.
        const json& notification = document.at("notification");
        const EmailDeliveryResponse response =
            call(document.value("accepted", false), authorization->token, notification);

        // Changes only the local status and document; the single updateDelivery at the end of the
        // loop body stores them.
        auto fail = [&](const char* message) {
            status = "failed";
            document["message"] = message;
        };
        // The delay is taken from the count before this failure: the first failure in a row waits
        // deliveryRetryDelayMs(0) and stores 1. Past the limit, fail replaces both the status and
        // the message just set.
        auto retry = [&](const char* message) {
            document["outage"] = true;
            const std::int64_t failures = document.value("failures", std::int64_t{0});
            document["failures"] = std::min(failures, kFailureCountCap) + 1;
            document["message"] = message;
            nextMs = nowMs + deliveryRetryDelayMs(failures);
            if (failures > kMaxRetriedFailures)
                fail(kRepeated);
        };
        if (response.status == 401 || response.status == 403) {
            fail(kPermission);
        } else if (response.status == 0 || response.status == 429 || response.status >= 500) {
            retry(kBusyService);
            // Must follow retry, which sets nextMs from the back-off; this can only lengthen it.
            if (response.status == 429)
                nextMs = std::max(nextMs, nowMs + kRateLimitedDelayMs);
        } else if (response.status != 200 && response.status != 202) {
            // Other answers, such as 400 or 404, fail at once: they do not count as an outage and
            // are not retried automatically.
            fail(kRejected);
        } else if (!confirms(response, notification.at("deliveryId"))) {
            retry(kUnconfirmed);
        } else {
            // A confirmed answer ends an outage, and its end is recorded before the flag is
            // cleared. If the reported status turns out to be unknown, retry below sets the flag
            // again.
            if (document.value("outage", false))
                document["outageUntil"] = nowMs;
            document["outage"] = false;
            const std::string reported = serviceStatus(response.body);
            if (reported == "sent") {
                status = "sent";
                document["message"] = kSent;
            } else if (reported == "suppressed") {
                fail(kSuppressed);
            } else if (reported == "failed") {
                fail(kServiceFailed);
            } else if (reported == "queued" || reported == "pending") {
                // Only failures in a row count towards the limit, so a confirmed queue state
                // starts the count afresh.
                document["failures"] = 0;
                // Reads the flag before it is set below, so the start of the day's limit is
                // stamped once and later queries do not move it. From then on the send function is
                // told that the service already has this e-mail.
                if (!document.value("accepted", false))
                    document["acceptedAt"] = nowMs;
                document["accepted"] = true;
                document["message"] = kQueued;
                // Accepted at 1000000, the row fails at the first query from 87400000 on. A
                // document without "acceptedAt" gives a difference of 0 and stays pending.
                if (nowMs - document.value("acceptedAt", nowMs) >= kQueuedLimitMs)
                    fail(kQueuedTooLong);
            } else {
                retry(kUnknownStatus);
            }
        }
        repository_.updateDelivery(rigId, row, status, nextMs, document);
        return;
    }
}

json EmailDeliveryWorker::test(const std::string& rigId, const std::string& ownerSubject,
                               const std::string& deliveryId, std::int64_t nowMs) {
    // A request thread does not wait behind a pass that may be in the middle of a slow request; it
    // gets an answer to try again.
    std::unique_lock pass(passMutex_, std::try_to_lock);
    if (!pass.owns_lock())
        return {{"accepted", false}, {"message", "KorvSet is already delivering email. Please try the test again shortly."}};
    // An empty owner is refused without reading the credential store, so it cannot match an
    // authorization with an empty subject.
    const auto authorization = ownerSubject.empty() ? std::nullopt : credentials_.current();
    if (!authorization || !authorization->enabled || authorization->subject != ownerSubject)
        return {{"accepted", false},
                {"message", "Reconnect email alerts to your verified account before sending a test."}};
    // A test time from the future (the wall clock was set back) counts as a test made now.
    if (lastTestMs_)
        lastTestMs_ = std::min(*lastTestMs_, nowMs);
    if (lastTestMs_ && nowMs - *lastTestMs_ < kEmailTestIntervalMs)
        return {{"accepted", false}, {"message", "Wait one minute before sending another test email."}};
    const json notification = {
        {"version", 1},
        {"deliveryId", deliveryId},
        {"rigName", email::label(repository_.rigName(rigId))},
        {"ruleName", "Email delivery test"},
        {"dateTime", repository_.dateTime(rigId)},
        {"severity", "info"},
        {"event", "test"},
        {"occurredAt", email::timestamp(nowMs)},
        {"summary", "This is a test of email notifications from KorvSet. No alert condition was triggered."}};
    // Recorded before the request, so a test that fails or gets no reply also uses up the minute,
    // while the refusals above do not.
    lastTestMs_ = nowMs;
    const EmailDeliveryResponse response = call(false, authorization->token, notification);
    // A confirmed "failed" or unknown status matches none of the cases here or the error codes
    // below, and ends in the unconfirmed message.
    if (confirms(response, deliveryId)) {
        const std::string reported = serviceStatus(response.body);
        if (reported == "sent")
            return {{"accepted", true},
                    {"message", "The email provider accepted the test. Check your inbox and spam folder."}};
        if (reported == "queued" || reported == "pending")
            return {{"accepted", true},
                    {"message", "The email service queued the test. Check your inbox and spam folder shortly."}};
        if (reported == "suppressed")
            return {{"accepted", false}, {"message", kSuppressed}};
    }
    if (response.status == 400)
        return {{"accepted", false},
                {"message", "The test email was not sent because the email service rejected the message. Update "
                            "KorvSet, or contact support if this continues."}};
    if (response.status == 401 || response.status == 403)
        return {{"accepted", false},
                {"message", "The test email was not sent. Reconnect email alerts to your verified account, then "
                            "try again."}};
    // Also covers status 0: the request may have reached the service although its reply was lost,
    // so the message does not claim that nothing was sent.
    return {{"accepted", false},
            {"message", "The email service did not confirm the test. It may still arrive. Check your connection and "
                        "email authorization before trying again."}};
}

} // namespace ks::alerts

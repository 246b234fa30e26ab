#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foundation/JsonValue.h"

// The e-mail side of alert delivery: the server hands each notification to the e-mail web service with the
// installation's authorization token and follows it until the service reports it sent. One request per
// pass (the service sees a single stream), queued e-mails are queried every five minutes and fail after a
// day, retryable failures back off as webhooks do (by failures in a row). A pass reads e-mail rows only, so a
// webhook backlog never delays them; one earlier than the pass before (the wall clock was set back) first
// moves the stored retry times back by the step, and a test spacing from the future counts as now.
//
// Errors: repository and credential-store errors end the pass; the service's answers and the send
// function's errors never do. The token is never written to a document, a message or a log.
//
// Threads and locks: `tick` on the "alert-email-delivery" task, `test` on request threads; the pass lock
// is held for a whole pass or test (a test never waits). Requests run on the calling thread.
namespace ks::alerts {

class AlertRepository;
class EmailCredentialStore;

struct EmailDeliveryResponse {
    std::int32_t status = 0;         // 0: no reply
    JsonValue body;                  // null: none, or not JSON
};

inline constexpr std::int64_t kEmailPassRows = 100;
inline constexpr std::int64_t kEmailTestIntervalMs = 60000;

class EmailDeliveryWorker {
public:
    // (already accepted, token, notification) → the service's answer.
    using SendFunction = std::function<EmailDeliveryResponse(bool, const std::string&, const nlohmann::json&)>;

    EmailDeliveryWorker(AlertRepository& repository, EmailCredentialStore& credentials, SendFunction send);

    void tick(const std::string& rigId, std::int64_t nowMs);
    // {"accepted", "message"}.
    nlohmann::json test(const std::string& rigId, const std::string& ownerSubject, const std::string& deliveryId,
                        std::int64_t nowMs);

private:
    EmailDeliveryResponse call(bool accepted, const std::string& token, const nlohmann::json& notification);

    AlertRepository& repository_;
    EmailCredentialStore& credentials_;
    SendFunction send_;
    // Held for a whole pass or test (a test never waits for it); taken after the monitor's mutex, before
    // the credential store's and the repository's mutexes.
    std::mutex passMutex_;
    std::optional<std::int64_t> lastTestMs_;  // under passMutex_
    std::optional<std::int64_t> lastPassMs_;  // wall time of the previous pass; under passMutex_
};

} // namespace ks::alerts

/*
 * Sends periodic heartbeats for the listed rigs and keeps the latest outcome of each. A tick picks
 * the rigs that are due or whose settings changed, starts one thread per send, joins them all and
 * then forgets rigs that are no longer listed. Each send looks up its destination, builds the
 * payload and records a status that request threads can read. The maps are shared between these
 * threads, so each access to them is made under the mutex.
 */
#include "alerts/HeartbeatWorker.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <future>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "alerts/AlertRepository.h"
#include "alerts/ParallelSends.h"
#include "alerts/WebhookStore.h"

using json = nlohmann::json;

namespace ks::alerts {

namespace {

// The interval of a heartbeat setting in ms; the store only keeps positive intervals, so anything else
// is a setting of the wrong form.
std::int64_t heartbeatIntervalMs(const json& config) {
    const json& seconds = config.at("intervalSeconds");
    // A floating-point value such as 60.0 is refused too, not rounded.
    if (!seconds.is_number_integer())
        throw std::invalid_argument("Invalid heartbeat interval");
    const std::int64_t value = seconds.get<std::int64_t>();
    // The upper bound keeps the multiplication by 1000 from overflowing and the result within half
    // the range. An unsigned number too large for 64 signed bits turns negative in the conversion
    // and is refused here as well.
    if (value <= 0 || value > std::numeric_limits<std::int64_t>::max() / 1000 / 2)
        throw std::invalid_argument("Invalid heartbeat interval");
    return value * 1000;
}

// Needs b to be zero or more, otherwise the subtraction itself could overflow; the callers pass a
// checked, positive interval.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

} // namespace

HeartbeatWorker::HeartbeatWorker(AlertRepository& repository, WebhookStore& destinations, SendFunction send)
    : repository_(repository), destinations_(destinations), send_(std::move(send)) {}

void HeartbeatWorker::tick(const std::string& openRigId, const std::string& installId, bool healthy,
                           std::int64_t nowMs, std::int64_t scheduleMs) {
    const json entries = repository_.heartbeats();
    std::set<std::string> seen;
    std::vector<std::future<void>> started;
    std::exception_ptr failure;
    try {
        for (const json& entry : entries) {
            const std::string rigId = entry.at("rigId").get<std::string>();
            const json& config = entry.at("config");
            const std::int64_t intervalMs = heartbeatIntervalMs(config);
            // The value is dropped: the read raises an error for a missing or non-text id before
            // the rig is scheduled or a thread is started.
            config.at("destinationId").get<std::string>();
            seen.insert(rigId);
            {
                std::lock_guard lock(mutex_);
                const auto due = nextDue_.find(rigId);
                const auto last = lastConfig_.find(rigId);
                // A wall clock set back leaves a due time further away than one interval: it never waits longer.
                if (due != nextDue_.end() && due->second > saturatingAdd(scheduleMs, intervalMs))
                    due->second = saturatingAdd(scheduleMs, intervalMs);
                // A rig seen for the first time or with changed settings falls through and is sent
                // now. A due time equal to scheduleMs counts as due.
                if (last != lastConfig_.end() && last->second == config && due != nextDue_.end() &&
                    due->second > scheduleMs)
                    continue;
                lastConfig_[rigId] = config;
                // Set before the send, so a refused heartbeat waits a full interval too. It counts
                // from this pass, not from the old due time: due at 60000 but reached at 75000,
                // the next is due at 135000, and missed ones are not made up.
                nextDue_[rigId] = saturatingAdd(scheduleMs, intervalMs);
            }
            // Everything is captured by value, since the loop's variables are gone or changed
            // while the thread runs. The worker itself stays valid because the pass joins its
            // sends.
            started.push_back(std::async(std::launch::async, [this, rigId, config, openRigId, installId, healthy, nowMs] {
                send(rigId, config, openRigId, installId, healthy, nowMs);
            }));
        }
    } catch (...) {
        // Held back until the sends already started have been joined. The rigs after the failing
        // entry are not reached in this pass.
        failure = std::current_exception();
    }
    // An error leaves the function here, before the clean-up. This matters because the seen set
    // may then be incomplete: rigs not reached would lose their due times and be sent early in the
    // next pass.
    joinSends(started, failure);
    std::lock_guard lock(mutex_);
    std::erase_if(nextDue_, [&](const auto& item) { return !seen.contains(item.first); });
    std::erase_if(lastConfig_, [&](const auto& item) { return !seen.contains(item.first); });
    std::erase_if(statuses_, [&](const auto& item) { return !seen.contains(item.first); });
}

void HeartbeatWorker::send(const std::string& rigId, const json& config, const std::string& openRigId,
                           const std::string& installId, bool healthy, std::int64_t nowMs) {
    // Settings without a revision expect revision 0.
    const std::int64_t expectedRevision =
        config.contains("destinationRevision") ? config.at("destinationRevision").get<std::int64_t>() : 0;
    std::optional<WebhookDestination> destination;
    // Only unreadable settings are absorbed; other store errors leave through the future and reach
    // tick.
    try {
        destination = destinations_.get(rigId, config.at("destinationId").get<std::string>());
    } catch (const StoredWebhookUnreadable&) {
        // Settings that cannot be read (a lost key) count as an unavailable destination until saved again.
    }
    bool accepted = false;
    const char* message = kHeartbeatDestinationChanged;
    // The revision must match the one saved with the heartbeat, so a destination edited since then
    // gets nothing until the heartbeat settings are saved again.
    if (destination && destination->enabled && destination->revision == expectedRevision) {
        // The health flag describes the open rig alone, so the others report "inactive" whatever
        // its value.
        const char* status = rigId != openRigId ? "inactive" : healthy ? "active" : "unavailable";
        const json maintenance = repository_.maintenance(rigId);
        const json payload = {
            {"version", 1},
            {"event", "heartbeat"},
            {"deliveryId", "heartbeat_" + rigId + "_" + std::to_string(nowMs)},
            {"occurredAt", nowMs},
            {"dateTime", repository_.dateTime(rigId)},
            {"installId", installId},
            {"rig", {{"id", rigId}, {"name", repository_.rigName(rigId)}}},
            {"monitoring",
             {{"status", status},
              {"notificationsMuted", maintenance.at("until").get<std::int64_t>() > nowMs},
              {"until", maintenance.at("until")}}}};
        WebhookResult result;
        // Covers only the sender, so an error while building the payload above still ends the send
        // and leaves the earlier status in place.
        try {
            result = send_(*destination, payload, nowMs);
        } catch (...) {
            result = WebhookResult{};
        }
        accepted = result.status >= 200 && result.status <= 299;
        message = accepted ? kHeartbeatAccepted : result.blocked ? kHeartbeatProtectedAddress : kHeartbeatNotAccepted;
    }
    // Taken after the request, so a slow receiver blocks neither status nor the other sends.
    std::lock_guard lock(mutex_);
    statuses_[rigId] = json{{"accepted", accepted}, {"lastAttemptAt", nowMs}, {"message", message}};
}

json HeartbeatWorker::status(const std::string& rigId) const {
    std::lock_guard lock(mutex_);
    const auto found = statuses_.find(rigId);
    if (found == statuses_.end())
        return json{{"message", kHeartbeatNoneSent}};
    // The result is copied while the lock is held, so a send that replaces the entry later cannot
    // affect it.
    return found->second.get();
}

} // namespace ks::alerts

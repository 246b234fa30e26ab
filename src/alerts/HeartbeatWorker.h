#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "alerts/WebhookDestination.h"
#include "alerts/WebhookSend.h"
#include "foundation/JsonValue.h"

// The heartbeats of every rig with an enabled heartbeat, open or not: when each one is due (a changed
// setting sends at once), the message ("monitoring" says whether the open rig's monitoring works), the
// send through the webhook sender and the outcome per rig, which the alert overview shows.
//
// Errors: a store error while reading a destination or building a message ends that send without a status
// change and is raised by `tick` after every send of the pass finished (the pass then forgets nothing);
// malformed heartbeat settings end the pass with the JSON library's error. A throwing sender is an outcome
// that was not accepted.
//
// Threads and locks: `tick` on the "alert-heartbeat" task, `status` on request threads. The sends of a pass
// run on their own threads (at most one per rig, at most 32 rigs) and are joined before `tick` returns. The
// mutex guards the three maps and is never held during a request or a store read.
namespace ks::alerts {

class AlertRepository;
class WebhookStore;

inline constexpr const char* kHeartbeatAccepted = "The receiver accepted the latest heartbeat.";
inline constexpr const char* kHeartbeatNotAccepted =
    "The receiver did not accept the heartbeat. Check the destination and connection. The next heartbeat will "
    "contain current status.";
inline constexpr const char* kHeartbeatProtectedAddress =
    "This destination resolves to a protected address. Choose a reachable webhook receiver.";
inline constexpr const char* kHeartbeatDestinationChanged =
    "The heartbeat destination changed or is unavailable. Save the heartbeat settings again after checking the "
    "destination.";
inline constexpr const char* kHeartbeatNoneSent = "No heartbeat has been sent since KorvSet started.";

class HeartbeatWorker {
public:
    using SendFunction = std::function<WebhookResult(const WebhookDestination&, const nlohmann::json&, std::int64_t)>;

    HeartbeatWorker(AlertRepository& repository, WebhookStore& destinations, SendFunction send);

    // One pass at `nowMs` (UTC): every listed rig whose heartbeat is due (or whose settings changed) is
    // sent; rigs no longer listed are forgotten. A due time more than one interval ahead (the wall clock
    // was set back) is brought to one interval from now.
    void tick(const std::string& openRigId, const std::string& installId, bool healthy, std::int64_t nowMs) {
        tick(openRigId, installId, healthy, nowMs, nowMs);
    }
    // The same, with the due times kept on `scheduleMs`, a monotonic reading in ms: time in which that
    // reading stood still (the demo's pause) brings no heartbeat nearer. `nowMs` stamps what is sent.
    void tick(const std::string& openRigId, const std::string& installId, bool healthy, std::int64_t nowMs,
              std::int64_t scheduleMs);
    // {"accepted", "lastAttemptAt", "message"}, or {"message": kHeartbeatNoneSent}.
    nlohmann::json status(const std::string& rigId) const;

private:
    void send(const std::string& rigId, const nlohmann::json& config, const std::string& openRigId,
              const std::string& installId, bool healthy, std::int64_t nowMs);

    AlertRepository& repository_;
    WebhookStore& destinations_;
    SendFunction send_;
    // Guards the due times, settings and statuses; never held during a send or a store read.
    mutable std::mutex mutex_;
    std::map<std::string, std::int64_t> nextDue_;
    std::map<std::string, JsonValue> lastConfig_;
    std::map<std::string, JsonValue> statuses_;
};

} // namespace ks::alerts

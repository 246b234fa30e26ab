#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "alerts/AlertMonitor.h"
#include "alerts/AlertRepository.h"
#include "alerts/DeviceReadings.h"
#include "alerts/EmailCredentialStore.h"
#include "alerts/EmailDeliveryWorker.h"
#include "alerts/HeartbeatWorker.h"
#include "alerts/InstallationHttp.h"
#include "alerts/MonitoringFrame.h"
#include "alerts/WebhookStore.h"
#include "alerts/WebhookWorker.h"
#include "foundation/PeriodicTask.h"
#include "foundation/SessionContext.h"
#include "foundation/TickErrorLog.h"
#include "http/HttpServer.h"

class Rideduvez;

// The alert part of the HTTP server, one per process: the alert store over the server's store, the
// monitor, the private stores, the web-service transport, the webhook, e-mail and heartbeat workers and
// the five tasks that drive them ("alert-monitor" 1 s; "alert-email-revocation" 60 s; "alert-email-delivery",
// "alert-webhooks" and "alert-heartbeat" 5 s). It keeps the latest monitoring frame of the open rig, built
// from the live network document after every refresh, and once a second samples device readings into a
// copy of it (the working frame of an earlier pass refilled from it) and hands it to the monitor.
//
// Times: `now` is whole ms of the process time source's monotonic reading since construction (the
// monitor's observation time), `wallTime` its wall reading in UTC ms (stored times, readings, workers).
//
// Errors: construction raises the error of the member that failed (repository, a private store that
// refuses its file) with no task started. A private folder or the key folder that is a symbolic link
// raises nothing: both private stores are unavailable, one warning names the folder, the webhook, e-mail
// and heartbeat tasks do nothing, and the routes that need them answer 409 with that text; the rest serves. A task body that keeps failing logs at once, then at
// most once a minute with the number of passes it kept quiet about.
//
// Stop: `stop` first cancels every exchange in flight (webhook and heartbeat sends, e-mail and revocation
// requests; new ones fail at once until `start`), then stops the tasks in their order, so it returns
// within about a second. A cancelled delivery counts as no reply: it stays pending and is retried.
//
// Threads: the five task threads, and the HTTP server's threads for `updateNetwork`, the routes and the
// accessors. `networkMutex_` guards the stored frame, its rig and time and the latest completed monitor
// pass; it is held only to copy, move or read them. The readings state is the monitor thread's alone.
namespace ks::alerts {

class AlertHttpService : public ks::http::IAlertService {
public:
    using RigProvider = std::function<std::string()>;
    using SessionSource = std::function<SessionContext::Snapshot()>;
    using ReadingsFunction = DeviceReadings::ReadingsFunction;

    // A frame older than this, or a monitor pass longer ago, is not healthy monitoring.
    static constexpr std::int64_t kHealthyWithinMs = 30000;
    static constexpr std::int64_t kPurgeIntervalMs = 60000;

    // `privateFolder` is "alert-private" and `keyFolder` "alert-keys", both beside the database file.
    AlertHttpService(Rideduvez& store, const std::filesystem::path& privateFolder,
                     const std::filesystem::path& keyFolder, RigProvider rigProvider, ReadingsFunction readings,
                     bool requireSessionUser);
    ~AlertHttpService() override;
    AlertHttpService(const AlertHttpService&) = delete;
    AlertHttpService& operator=(const AlertHttpService&) = delete;

    void start() override;
    void stop() override;
    // Keeps the stored frame, with its samples restamped, while the document gives the same frame as the
    // one it was built from (sameNetworkFrameInputs): the refresh hands one over every second, mostly unchanged.
    // The document the frame was built from, handed over again, is that at once.
    void updateNetwork(const std::string& rigId, const nlohmann::json& liveNetwork) override;
    void updateNetwork(const std::string& rigId, const std::shared_ptr<const nlohmann::json>& liveNetwork) override;
    // How many network frames updateNetwork built (not counting those it kept).
    std::uint64_t networkFrameBuilds() const;
    // How many monitor passes refilled their working frame whole (not counting those that brought back only
    // what was written into it since its refill from the same stored frame).
    std::uint64_t wholeRefills() const;
    // The name of a device of `rigId` (target id, the stable id) in the latest network frame; empty when
    // the frame is of another rig or does not know it.
    std::string deviceName(const std::string& rigId, const std::string& target) const;
    // The first of `ids` (in order) that names no device of `rigId` (a device is named by its stable id,
    // or by its id when it has none) in the latest network frame; nothing when all do, or when no
    // available frame of the rig is held (nothing to judge by yet).
    std::optional<std::string> unknownDevice(const std::string& rigId, const std::set<std::string>& ids) const;
    // The monitor reads the rig again on its next pass (open incidents are in the store); the receivers of
    // an incident that vanished with the replaced rows hear that it ended.
    void reloadRig() override;
    void registerRoutes(web::HttpApp& app, ks::http::HttpServer& server) override;

    std::int64_t now() const;
    static std::int64_t wallTime();

    // The bodies of the tasks (public so that tests drive them on their own clock). `monitorPass` is the
    // "alert-monitor" task's body: `tick` with its failures logged through the task's error log.
    void monitorPass();
    void tick();
    void heartbeatPass();
    // The delivery tasks' bodies: the open rig's due rows and those of every other rig.
    void webhookPass();
    void emailPass();
    bool monitoringHealthy(const std::string& rigId);

    // The e-mail web service.
    InstallationHttpResponse emailRequest(InstallationHttpMethod method, const std::string& token);
    EmailDeliveryResponse sendEmail(bool statusQuery, const std::string& token, const nlohmann::json& payload);
    void retryEmailRevocation();
    std::string emailOwner() const;
    nlohmann::json emailAuthorizationState() const;

    // What the routes reach.
    AlertRepository& repository() { return repository_; }
    AlertMonitor& monitor() { return monitor_; }
    WebhookStore& webhookStore() { return webhookStore_; }
    WebhookWorker& webhookWorker() { return webhookWorker_; }
    EmailDeliveryWorker& emailWorker() { return emailWorker_; }
    EmailCredentialStore& emailCredentials() { return emailCredentials_; }
    HeartbeatWorker& heartbeatWorker() { return heartbeatWorker_; }
    std::string openRig() const { return rigProvider_(); }
    bool requireSessionUser() const { return requireSessionUser_; }
    // The session the routes and the e-mail owner read: the process's session context unless a test or
    // the HTTP harness sets another source (before start).
    void setSessionSource(SessionSource source) { sessionSource_ = std::move(source); }
    SessionContext::Snapshot session() const {
        return sessionSource_ ? sessionSource_() : SessionContext::currentSession().snapshot();
    }
    // The reply of GET "/api/server/alerts" for the open rig (AlertRoutes.cpp): the kept text itself while
    // nothing it was built from changed, shared, never copied.
    std::shared_ptr<const std::string> overviewText(const std::string& rigId);

private:
    // Runs one task body; its failures go to the task's own error log.
    static void guarded(TickErrorLog& errors, const std::function<void()>& body);
    // `pass(rig, wall time)` for the open rig (maybe "") and each other rig with due rows of the prefix.
    void deliverEveryRig(TickErrorLog& errors, const std::string& destinationPrefix,
                         const std::function<void(const std::string&, std::int64_t)>& pass);
    // The service stops, or the server quits while an alert request of this thread waits for an exchange
    // (the request's stop token, set for its steps in AlertRoutes.cpp).
    bool stopping() const { return stopping_.load() || requestStopped(); }
    static bool requestStopped();
    WebhookResult sendWebhookUnlessStopped(const WebhookDestination& destination, const nlohmann::json& payload,
                                           std::int64_t nowMs) const;

    // The overview's text as last built, with what it was built from: an overview polled while nothing
    // changed is sent again without being built.
    struct OverviewText;
    std::mutex overviewMutex_;  // guards overviewText_; a leaf, held only to swap the pointer
    std::shared_ptr<const OverviewText> overviewText_;  // under overviewMutex_
    std::mutex overviewBuildMutex_;  // held while one request builds the text; only leaves inside

    AlertRepository repository_;
    AlertMonitor monitor_;
    RigProvider rigProvider_;
    bool requireSessionUser_;
    SessionSource sessionSource_;
    std::int64_t startedAtUs_;
    std::atomic<bool> stopping_{false};

    // Guards the stored frame, its rig and time and the latest completed monitor pass; held only to copy,
    // move or read them, never while the monitor, the store or a provider runs; a leaf.
    mutable std::mutex networkMutex_;
    std::string networkRigId_;
    MonitoringFrame networkFrame_;
    std::int64_t networkUpdatedAt_ = 0;
    std::uint64_t networkFrameBuilds_ = 0;
    std::uint64_t wholeRefills_ = 0;
    std::mutex networkUpdateMutex_;                    // taken before networkMutex_
    std::shared_ptr<const nlohmann::json> networkDocument_;  // under networkUpdateMutex_: the stored frame's source
    std::string monitorPassRig_;          // rig of the latest completed monitor pass
    std::int64_t monitorPassAt_ = 0;      // its observation time
    std::mutex passMutex_;  // one monitor pass at a time, held for all of it: before the monitor's mutex and networkMutex_
    std::int64_t lastPurgeAt_ = -kPurgeIntervalMs;  // under passMutex_
    MonitoringFrame spareFrame_;  // under passMutex_: an earlier pass's working frame, refilled by the next

    TickErrorLog monitorErrors_{"Alert task failed", "alert-monitor"};
    TickErrorLog revocationErrors_{"Alert task failed", "alert-email-revocation"};
    TickErrorLog emailErrors_{"Alert task failed", "alert-email-delivery"};
    TickErrorLog webhookErrors_{"Alert task failed", "alert-webhooks"};
    TickErrorLog heartbeatErrors_{"Alert task failed", "alert-heartbeat"};

    PeriodicTask monitorTask_;
    EmailCredentialStore emailCredentials_;
    InstallationHttpTransport transport_;
    PeriodicTask revocationTask_;
    EmailDeliveryWorker emailWorker_;
    PeriodicTask emailTask_;
    WebhookStore webhookStore_;
    WebhookWorker webhookWorker_;
    PeriodicTask webhookTask_;
    HeartbeatWorker heartbeatWorker_;
    PeriodicTask heartbeatTask_;
    DeviceReadings readings_;
};

} // namespace ks::alerts

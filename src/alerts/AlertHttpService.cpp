#include "alerts/AlertHttpService.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>
#include <utility>

#include "alerts/WebhookSend.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/SessionContext.h"
#include "foundation/StringFunctions.h"

using json = nlohmann::json;

namespace ks::alerts {

namespace {

constexpr std::chrono::milliseconds kMonitorPeriod{1000};
constexpr std::chrono::milliseconds kRevocationPeriod{60000};
constexpr std::chrono::milliseconds kDeliveryPeriod{5000};

std::int64_t monotonicUs() { return NXSystemTimeInterface::current().getMonotonicTimeInMicroseconds(); }

PeriodicTask::Config every(std::chrono::milliseconds period) { return PeriodicTask::Config{period}; }

} // namespace

AlertHttpService::AlertHttpService(Rideduvez& store, const std::filesystem::path& privateFolder,
                                   const std::filesystem::path& keyFolder, RigProvider rigProvider,
                                   ReadingsFunction readings, bool requireSessionUser)
    : repository_(store),
      monitor_(repository_, [] { return StringFunctions::generateRandomId(); }, &webhookWorker_),
      rigProvider_(std::move(rigProvider)),
      requireSessionUser_(requireSessionUser),
      startedAtUs_(monotonicUs()),
      monitorTask_([this] { monitorPass(); }, every(kMonitorPeriod), "alert-monitor"),
      emailCredentials_(privateFolder, keyFolder),
      transport_([this] { return stopping(); }),
      revocationTask_([this] { guarded(revocationErrors_, [this] { retryEmailRevocation(); }); },
                      every(kRevocationPeriod), "alert-email-revocation"),
      emailWorker_(repository_, emailCredentials_,
                   [this](bool statusQuery, const std::string& token, const json& payload) {
                       return sendEmail(statusQuery, token, payload);
                   }),
      emailTask_([this] {
                     // Rows wait while the private folders are refused: nothing can be sent without them.
                     if (!emailCredentials_.unavailable())
                         emailPass();
                 },
                 every(kDeliveryPeriod), "alert-email-delivery"),
      webhookStore_(repository_, privateFolder, keyFolder),
      webhookWorker_(repository_, webhookStore_,
                     [this](const WebhookDestination& destination, const json& payload, std::int64_t nowMs) {
                         return sendWebhookUnlessStopped(destination, payload, nowMs);
                     },
                     [this] { return stopping(); }),
      webhookTask_([this] {
                       if (!webhookStore_.unavailable())
                           webhookPass();
                   },
                   every(kDeliveryPeriod), "alert-webhooks"),
      heartbeatWorker_(repository_, webhookStore_,
                       [this](const WebhookDestination& destination, const json& payload, std::int64_t nowMs) {
                           return sendWebhookUnlessStopped(destination, payload, nowMs);
                       }),
      heartbeatTask_([this] {
                         if (!webhookStore_.unavailable())
                             guarded(heartbeatErrors_, [this] { heartbeatPass(); });
                     },
                     every(kDeliveryPeriod),
                     "alert-heartbeat"),
      readings_(repository_, [this] { return rigProvider_(); }, std::move(readings)) {
    networkFrame_.available = false;
    // Both private stores refuse the same folders: one warning says which.
    const auto& refused = webhookStore_.unavailable() ? webhookStore_.unavailable() : emailCredentials_.unavailable();
    if (refused) {
        NXLOG_WARNING().kv("folder", refused->folder().string()).message(refused->what());
    }
}

AlertHttpService::~AlertHttpService() { stop(); }

void AlertHttpService::start() {
    stopping_.store(false);
    monitorTask_.start();
    revocationTask_.start();
    emailTask_.start();
    webhookTask_.start();
    heartbeatTask_.start();
}

void AlertHttpService::stop() {
    // Exchanges in flight end within their next stop check (100 ms) instead of their own limits.
    stopping_.store(true);
    monitorTask_.stop();
    revocationTask_.stop();
    emailTask_.stop();
    webhookTask_.stop();
    heartbeatTask_.stop();
}

std::int64_t AlertHttpService::now() const { return (monotonicUs() - startedAtUs_) / 1000; }

std::int64_t AlertHttpService::wallTime() {
    return NXSystemTimeInterface::current().getCurrentTimeInMicroseconds() / 1000;
}

void AlertHttpService::guarded(TickErrorLog& errors, const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        errors.report(error.what(), std::chrono::microseconds(monotonicUs()));
    } catch (...) {
        errors.report("Unknown error", std::chrono::microseconds(monotonicUs()));
    }
}

WebhookResult AlertHttpService::sendWebhookUnlessStopped(const WebhookDestination& destination, const json& payload,
                                                         std::int64_t nowMs) const {
    if (stopping())
        return {};
    return sendWebhook(destination, payload, nowMs, [this] { return stopping(); });
}

void AlertHttpService::deliverEveryRig(TickErrorLog& errors, const std::string& destinationPrefix,
                                       const std::function<void(const std::string&, std::int64_t)>& pass) {
    // The open rig first, then every other rig with due rows: a notification queued just before its rig
    // closed (or the program quit) must not wait until that rig is opened again. A failing rig stops no other.
    const std::string open = rigProvider_();
    const std::int64_t at = wallTime();
    guarded(errors, [&] { pass(open, at); });
    std::vector<std::string> others;
    guarded(errors, [&] { others = repository_.rigsWithDueDeliveries(destinationPrefix, at); });
    for (const std::string& rig : others)
        if (rig != open && !stopping())
            guarded(errors, [&] { pass(rig, at); });
}

void AlertHttpService::webhookPass() {
    deliverEveryRig(webhookErrors_, "webhook:",
                    [this](const std::string& rig, std::int64_t at) { webhookWorker_.tick(rig, at); });
}

void AlertHttpService::emailPass() {
    deliverEveryRig(emailErrors_, "email:", [this](const std::string& rig, std::int64_t at) {
        if (!rig.empty())
            emailWorker_.tick(rig, at);
    });
}

void AlertHttpService::monitorPass() { guarded(monitorErrors_, [this] { tick(); }); }

void AlertHttpService::tick() {
    // One pass at a time: the monitor task runs it, and a caller may run one of its own meanwhile.
    const std::lock_guard pass(passMutex_);
    const std::int64_t observedAt = now();
    const std::string rigId = rigProvider_();
    if (rigId.empty()) {
        monitor_.pause(observedAt);
        readings_.clear();
        spareFrame_ = MonitoringFrame();
        MonitoringFrame dropped;
        {
            std::lock_guard lock(networkMutex_);
            std::swap(dropped, networkFrame_);
            networkFrame_.available = false;
            networkRigId_.clear();
        }
        return;
    }
    // The working frame of an earlier pass, refilled from the stored one: only what changed since is copied,
    // and from the same stored frame only what this service's readings and monitor wrote into it since.
    // A rig whose live data has not arrived yet is evaluated on an unavailable frame.
    MonitoringFrame frame = std::exchange(spareFrame_, MonitoringFrame());
    bool stored = false;
    {
        std::lock_guard lock(networkMutex_);
        if (networkRigId_ == rigId) {
            if (refillFrame(frame, networkFrame_))
                ++wholeRefills_;
            stored = true;
        }
    }
    if (!stored) {
        frame = MonitoringFrame();
        frame.available = false;
    }
    if (!readings_.collect(rigId, frame, observedAt, wallTime()))
        return;
    // Another rig opened while the readings were collected: this frame must never be judged as its.
    if (rigProvider_() != rigId)
        return;
    spareFrame_ = monitor_.tick(rigId, std::move(frame), observedAt, wallTime());
    {
        std::lock_guard lock(networkMutex_);
        monitorPassRig_ = rigId;
        monitorPassAt_ = observedAt;
    }
    if (observedAt - lastPurgeAt_ >= kPurgeIntervalMs) {
        repository_.purgeHistory(rigId, wallTime());
        lastPurgeAt_ = observedAt;
    }
}

void AlertHttpService::reloadRig() { monitor_.reload(); }

void AlertHttpService::updateNetwork(const std::string& rigId, const json& liveNetwork) {
    if (rigId.empty() || !liveNetwork.is_object() || !liveNetwork.contains("data"))
        return;
    updateNetwork(rigId, std::make_shared<const json>(liveNetwork));
}

void AlertHttpService::updateNetwork(const std::string& rigId, const std::shared_ptr<const json>& liveNetwork) {
    if (rigId.empty() || !liveNetwork || !liveNetwork->is_object() || !liveNetwork->contains("data"))
        return;
    // One update at a time, each against the document the stored frame was built from (never changed: it
    // is shared as const).
    const std::lock_guard update(networkUpdateMutex_);
    const std::int64_t observedAt = now();
    if (networkDocument_ &&
        (networkDocument_ == liveNetwork || sameNetworkFrameInputs(*networkDocument_, *liveNetwork))) {
        std::lock_guard lock(networkMutex_);
        // The stored frame is the one built from the kept document unless a closed rig dropped it (that
        // clears its rig).
        if (networkRigId_ == rigId) {
            restampNetworkFrame(networkFrame_, observedAt);
            networkUpdatedAt_ = now();
            return;
        }
    }
    networkDocument_.reset();
    MonitoringFrame frame = networkMonitoringFrame(*liveNetwork, observedAt);
    {
        std::lock_guard lock(networkMutex_);
        std::swap(networkFrame_, frame);
        networkRigId_ = rigId;
        networkUpdatedAt_ = now();
        // The build names the frame: a working frame refilled from it brings back only what was written since.
        networkFrame_.writes.source = ++networkFrameBuilds_;
    }
    networkDocument_ = liveNetwork;
    // The previous frame is freed here, outside the lock.
}

std::uint64_t AlertHttpService::networkFrameBuilds() const {
    std::lock_guard lock(networkMutex_);
    return networkFrameBuilds_;
}

std::uint64_t AlertHttpService::wholeRefills() const {
    std::lock_guard lock(networkMutex_);
    return wholeRefills_;
}

std::string AlertHttpService::deviceName(const std::string& rigId, const std::string& target) const {
    std::lock_guard lock(networkMutex_);
    if (rigId != networkRigId_)
        return {};
    const auto found = networkFrame_.targetNames.find(target);
    return found == networkFrame_.targetNames.end() ? std::string() : found->second;
}

std::optional<std::string> AlertHttpService::unknownDevice(const std::string& rigId,
                                                          const std::set<std::string>& ids) const {
    std::lock_guard lock(networkMutex_);
    if (rigId != networkRigId_ || !networkFrame_.available)
        return std::nullopt;
    for (const std::string& id : ids)
        if (!networkFrame_.targets.contains(id))
            return id;
    return std::nullopt;
}

bool AlertHttpService::monitoringHealthy(const std::string& rigId) {
    if (rigId.empty())
        return false;
    {
        const std::int64_t at = now();
        std::lock_guard lock(networkMutex_);
        if (rigId != networkRigId_ || !networkFrame_.available || at - networkUpdatedAt_ > kHealthyWithinMs)
            return false;
        // A monitor that fails every pass keeps its last rule states; without a recent pass they are stale.
        if (monitorPassRig_ != rigId || at - monitorPassAt_ > kHealthyWithinMs)
            return false;
    }
    // Only the rule states count here: the store's kept rule rows, no incident or setting read.
    const json state = monitor_.state(
        rigId, json{{"rules", *repository_.ruleRows(rigId)}, {"incidents", json::array()}, {"retentionDays", 0}});
    const auto rules = state.find("rules");
    if (rules == state.end() || !rules->is_array())
        return false;
    for (const json& rule : *rules)
        if (rule.value("state", "") == "unknown")
            return false;
    return true;
}

void AlertHttpService::heartbeatPass() {
    const std::string rigId = rigProvider_();
    const bool healthy = monitoringHealthy(rigId);
    const std::string installId = SessionContext::currentSession().installId();
    heartbeatWorker_.tick(rigId, installId, healthy, wallTime(), now());
}

InstallationHttpResponse AlertHttpService::emailRequest(InstallationHttpMethod method, const std::string& token) {
    return installationRequest(transport_, resolveInstallationServiceBaseUrls(), method, "/api/alerts/credential",
                               token);
}

EmailDeliveryResponse AlertHttpService::sendEmail(bool statusQuery, const std::string& token, const json& payload) {
    return sendEmailRequest(transport_, resolveInstallationServiceBaseUrls(), statusQuery, token, payload);
}

void AlertHttpService::retryEmailRevocation() {
    const std::optional<EmailCredential> stored = emailCredentials_.current();
    if (!stored || stored->enabled)
        return;
    const InstallationHttpResponse response = emailRequest(InstallationHttpMethod::Delete, stored->token);
    // 401: the token is no longer valid anyway. Another authorization saved meanwhile is kept.
    if (response.ok && ((response.status >= 200 && response.status <= 299) || response.status == 401))
        emailCredentials_.clearIfToken(stored->token);
}

std::string AlertHttpService::emailOwner() const {
    if (requireSessionUser_)
        return session().userId;
    const std::optional<EmailCredential> stored = emailCredentials_.brief();
    return stored ? stored->subject : std::string();
}

json AlertHttpService::emailAuthorizationState() const {
    const std::optional<EmailCredential> stored = emailCredentials_.brief();
    const std::string owner = emailOwner();
    if (stored && !owner.empty() && stored->subject == owner)
        return {{"enabled", stored->enabled}, {"email", stored->email}, {"revocationPending", !stored->enabled}};
    return {{"enabled", false}, {"revocationPending", false}};
}

} // namespace ks::alerts

// The twenty alert routes under "/api/server/alerts": their table, the handling they share (open rig,
// "rigId", session user, body, one failure mapping) and the steps of each.
#include "alerts/AlertHttpService.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "alerts/AlertRule.h"
#include "alerts/EmailIntents.h"
#include "alerts/SignalCatalogue.h"
#include "alerts/WebhookMessage.h"
#include "db/RigDateTime.h"
#include "foundation/BoundedJson.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "http/ApiResponse.h"
#include "http/RouteBodies.h"
#include "http/RouteTables.h"
#include "web/HttpApp.h"

namespace ks::alerts {

// (ks::json, the bounded parser's namespace, would hide a using-declaration outside this namespace.)
using json = nlohmann::json;

namespace {

thread_local const std::stop_token* tlsRequestStop = nullptr;

// Restores the thread's earlier mark when the request's steps end, however they end.
class RequestStopScope {
public:
    explicit RequestStopScope(const std::stop_token* stop) : previous_(tlsRequestStop) { tlsRequestStop = stop; }
    ~RequestStopScope() { tlsRequestStop = previous_; }
    RequestStopScope(const RequestStopScope&) = delete;
    RequestStopScope& operator=(const RequestStopScope&) = delete;

private:
    const std::stop_token* previous_;
};

} // namespace

bool AlertHttpService::requestStopped() { return tlsRequestStop != nullptr && tlsRequestStop->stop_requested(); }

namespace {

// Largest body the alert routes read; one byte more still reaches parseBody (and gets its 400), anything
// larger is refused with 413 before it is read.
constexpr std::size_t kAlertBodyBytes = 131072;
constexpr std::uint64_t kAlertRouteBodyBytes = kAlertBodyBytes + 1;
constexpr std::int64_t kHistoryPageSize = 100;
constexpr const char* kDateTimePath = "/api/server/alerts/date-time";
constexpr const char* kEmailAuthorizationPath = "/api/server/alerts/email-authorization";
constexpr const char* kBuiltInRuleId = "monitoring-unavailable";
constexpr const char* kMonitoringUnavailableSignal = "monitoring.unavailable";

// The wording of the replies: the date-time route speaks of the rig's date and time.
struct Wording {
    const char* noRig;
    const char* otherRig;
    const char* signIn;
    const char* invalid;
    const char* failed;
};
constexpr Wording kAlertWording{
    "Open a Rig to manage alerts.", "The open Rig changed. Reopen the Alert Center and try again.",
    "Sign in to manage alerts.", "The alert settings are not valid. Check the conditions and try again.",
    "KorvSet could not update the alerts. Please try again."};
constexpr Wording kDateTimeWording{
    "Open a Rig to set its date and time.", "The open Rig changed. Reload the Rig settings and try again.",
    "Sign in to change the Rig's date and time.",
    "The date and time settings are not valid. Choose a timezone from the list and try again.",
    "KorvSet could not read or save the Rig's date and time. Please try again."};
constexpr const char* kUndecodable = "The alert settings could not be read. Check your entries and try again.";
constexpr const char* kInvalidCursor = "The alert history position is not valid. Reload the history and try again.";

// A history "before" that is no sequence: a refusal of the page asked for, not of any setting.
class InvalidAlertCursor : public std::invalid_argument {
public:
    InvalidAlertCursor() : std::invalid_argument("Invalid alert cursor") {}
};

// What one request's own steps see.
struct AlertCall {
    AlertHttpService& service;
    const web::HttpRequest& request;
    const std::string& rigId;
    const std::vector<std::string>& params;
    const std::string& param(std::size_t index) const {
        static const std::string none;
        return index < params.size() ? params[index] : none;
    }
};
// The reply's text, shared so that a kept reply (the overview) is sent without a copy.
using ReplyText = std::shared_ptr<const std::string>;
using AlertSteps = std::function<ReplyText(const AlertCall&)>;

// A reply document as text. Serialised inside the request's guarded region: text that is not UTF-8 is a
// failure like any other.
std::string replyText(const json& document) { return document.dump(-1, ' ', false, json::error_handler_t::strict); }

// The steps of a route that answers one JSON document.
template <json (*Steps)(const AlertCall&)>
ReplyText documentSteps(const AlertCall& call) {
    return std::make_shared<const std::string>(replyText(Steps(call)));
}

// The body as one strict JSON document (64 levels): "Alert request too large" beyond the limit without
// parsing; the JSON library's errors, or JsonBodyTooDeep, otherwise.
json parseBody(const web::HttpRequest& request) {
    const std::string& body = request.body();
    if (body.size() > kAlertBodyBytes)
        throw std::invalid_argument("Alert request too large");
    return ks::http::parseStrictBody(body);
}

// A JSON integer (signed or unsigned kind) within [low, high]; 1.0, "1" and values beyond the range are
// `refusal`, never wrapped.
std::int64_t integerIn(const json& value, std::int64_t low, std::int64_t high, const char* refusal) {
    const std::optional<std::int64_t> number = ks::json::wholeNumberIn(value, low, high);
    if (!number)
        throw std::invalid_argument(refusal);
    return *number;
}

std::int64_t toInt64(const json& value, const char* refusal) {
    return integerIn(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                     refusal);
}

// "before" of the history: decimal digits after at most one minus sign, the whole text, within 64 bits,
// not negative; absent or empty is 0.
std::int64_t historyCursor(const std::string& text) {
    if (text.empty())
        return 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const char* digits = *first == '-' ? first + 1 : first;
    if (digits == last || *digits < '0' || *digits > '9')
        throw InvalidAlertCursor();
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || value < 0)
        throw InvalidAlertCursor();
    return value;
}

const json& catalogue() {
    static const json signals = signalCatalogue();
    return signals;
}

// The e-mail authorization must exist, be enabled and belong to the current owner.
std::string authorizedEmailOwner(AlertHttpService& service, const char* refusal) {
    const std::optional<EmailCredential> stored = service.emailCredentials().brief();
    const std::string owner = service.emailOwner();
    if (!stored || !stored->enabled || owner.empty() || stored->subject != owner)
        throw std::invalid_argument(refusal);
    return owner;
}

// ---- the routes' own steps -----------------------------------------------------------------------------

json putHeartbeat(const AlertCall& call) {
    const json body = parseBody(call.request);
    json document = {{"enabled", body.at("enabled").get<bool>()},
                     {"intervalSeconds", body.at("intervalSeconds")},
                     {"destinationId", body.at("destinationId").get<std::string>()}};
    if (document["enabled"].get<bool>()) {
        const auto destination =
            call.service.webhookStore().get(call.rigId, document["destinationId"].get<std::string>());
        if (!destination || !destination->enabled)
            throw std::invalid_argument("Select an enabled heartbeat destination");
        document["destinationRevision"] = destination->revision;
    }
    call.service.repository().setHeartbeat(call.rigId, document);
    return call.service.repository().heartbeat(call.rigId);
}

json putMaintenance(const AlertCall& call) {
    const json body = parseBody(call.request);
    const auto minutes =
        static_cast<int>(integerIn(body.at("minutes"), 0, 1440, "Maintenance must be between zero and 1440 minutes"));
    call.service.repository().setMaintenance(call.rigId, minutes, AlertHttpService::wallTime(),
                                             call.service.session().userId);
    return call.service.repository().maintenance(call.rigId);
}

json putEmailAuthorization(const AlertCall& call) {
    AlertHttpService& service = call.service;
    const std::string userId = service.session().userId;
    if (service.requireSessionUser() && userId.empty())
        throw std::invalid_argument("A signed-in account is required for email authorization");
    // A token that cannot be stored is never sent to the web service.
    if (const auto& refused = service.emailCredentials().unavailable())
        throw *refused;
    const json body = parseBody(call.request);
    const std::string credential = body.at("credential").get<std::string>();
    const std::string prefix = std::string(kEmailTokenPrefix) + ".";
    if (credential.size() != kEmailTokenBytes || !credential.starts_with(prefix))
        throw std::invalid_argument("Invalid email authorization format");
    const InstallationHttpResponse answer = service.emailRequest(InstallationHttpMethod::Get, credential);
    if (!answer.ok || answer.status != 200)
        throw std::runtime_error("Email authorization verification failed");
    const json identity = ks::http::parseStrictBody(answer.body);
    const bool demo = !service.requireSessionUser();
    if (!acceptsEmailIdentity(identity, SessionContext::currentSession().installId(), userId, demo))
        throw std::invalid_argument("Email authorization owner mismatch");
    // The user may have changed while the web service answered: never store it for someone else.
    if (service.requireSessionUser() && service.session().userId != userId)
        throw std::invalid_argument("Email authorization owner mismatch");
    EmailCredential stored;
    stored.token = credential;
    stored.subject = identity.at("subject").get<std::string>();
    stored.email = identity.at("email").get<std::string>();
    stored.enabled = true;
    service.emailCredentials().save(stored);
    return service.emailAuthorizationState();
}

json deleteEmailAuthorization(const AlertCall& call) {
    call.service.emailCredentials().disable(call.service.emailOwner());
    call.service.retryEmailRevocation();
    return call.service.emailAuthorizationState();
}

json emailTest(const AlertCall& call) {
    const std::string owner = call.service.emailOwner();
    const std::string deliveryId = "test_" + StringFunctions::generateRandomId();
    return call.service.emailWorker().test(call.rigId, owner, deliveryId, AlertHttpService::wallTime());
}

json markRead(const AlertCall& call) {
    const json body = parseBody(call.request);
    const std::int64_t sequence = toInt64(body.at("throughSequence"), "Alert read position must be an integer");
    const std::string userId = call.service.session().userId;
    call.service.repository().markRead(call.rigId, userId, sequence);
    return call.service.repository().readState(call.rigId, userId);
}

json history(const AlertCall& call) {
    const std::int64_t cursor = historyCursor(call.request.getParameter("before"));
    return call.service.repository().history(call.rigId, cursor, kHistoryPageSize);
}

json saveRule(const AlertCall& call) {
    AlertHttpService& service = call.service;
    const std::string& ruleId = call.param(0);
    json body = parseBody(call.request);
    const std::int64_t revision = toInt64(body.at("revision"), "Alert revision must be an integer");
    json& rule = body.at("rule");
    if (rule.is_object() && rule.contains("email")) {
        json& email = rule["email"];
        if (!email.is_object())
            throw std::invalid_argument("Invalid email settings");
        // A client never names the owner itself.
        email.erase("owner");
        const auto enabled = email.find("enabled");
        if (enabled != email.end() && enabled->get<bool>())
            email["owner"] = authorizedEmailOwner(service, "Email must be authorized by the signed-in account");
    }
    if (ruleId == kBuiltInRuleId) {
        const RuleDefinition parsed = parseRule(rule);
        if (parsed.expression.op != ExpressionOp::Compare ||
            parsed.expression.predicate.signal != kMonitoringUnavailableSignal)
            throw std::invalid_argument("Monitoring unavailable rule has a fixed source");
    }
    const RuleDefinition definition = parseRule(rule);
    // The scope names devices by their stable id, as the monitor's targets are: a live record's "id" would
    // leave every listed target "missing".
    for (const std::set<std::string>* listed : {&definition.scope.devices, &definition.scope.excluded})
        if (const std::optional<std::string> unknown = service.unknownDevice(call.rigId, *listed))
            throw std::invalid_argument("The rule scope names \"" + *unknown +
                                        "\", which is no stableId of a device of this rig");
    if (const auto webhooks = rule.find("webhooks"); webhooks != rule.end() && webhooks->is_array())
        for (const json& selection : *webhooks)
            if (!service.webhookStore().brief(call.rigId, selection.at("id").get<std::string>()))
                throw std::invalid_argument("Unknown webhook destination");
    const bool saved = service.repository().putRule(call.rigId, ruleId, rule, revision, AlertHttpService::wallTime());
    return {{"saved", saved},
            {"message", saved ? "Alert rule saved." : "This rule changed. Reload it before saving again."}};
}

json deleteRule(const AlertCall& call) {
    const json body = parseBody(call.request);
    const std::int64_t revision = toInt64(body.at("revision"), "Alert revision must be an integer");
    const bool deleted = call.service.monitor().removeRule(call.rigId, call.param(0), revision, call.service.now(),
                                                           AlertHttpService::wallTime());
    return {{"deleted", deleted},
            {"message", deleted ? "Alert rule deleted."
                                : "This rule changed or cannot be deleted. Reload the rules and try again."}};
}

json retryEmailDelivery(const AlertCall& call) {
    const std::string owner = authorizedEmailOwner(call.service, "Email must be authorized before retrying");
    return {{"retried", call.service.repository().retryDelivery(call.rigId, call.param(0), owner)}};
}

json dateTime(const AlertCall& call) {
    AlertRepository& repository = call.service.repository();
    if (call.request.method() == web::HttpMethod::Put)
        repository.setDateTime(call.rigId, parseBody(call.request));
    json reply = {{"settings", repository.dateTime(call.rigId)}, {"timeZones", ks::rigTimeZones()}};
    reply["sampleAt"] = AlertHttpService::wallTime();
    return reply;
}

json webhookPreview(const AlertCall& call) {
    const json body = parseBody(call.request);
    const std::string format = body.at("format").get<std::string>();
    const std::string event = body.at("event").get<std::string>();
    AlertRepository& repository = call.service.repository();
    const std::string rigName = repository.rigName(call.rigId);
    const json& rule = body.at("rule");
    return previewWebhookMessage(format, event, rigName, rule, repository.dateTime(call.rigId),
                                 AlertHttpService::wallTime(),
                                 [&](const std::string& target) { return call.service.deviceName(call.rigId, target); });
}

json getWebhook(const AlertCall& call) {
    const auto destination = call.service.webhookStore().get(call.rigId, call.param(0));
    if (!destination)
        throw std::invalid_argument("Unknown webhook destination");
    return {{"url", destination->url},
            {"revision", destination->revision},
            {"topic", destination->topic},
            {"recipient", destination->recipient},
            {"zabbixItemId", destination->zabbixItemId}};
}

json putWebhook(const AlertCall& call) {
    const json body = parseBody(call.request);
    return {{"saved", call.service.webhookStore().save(call.rigId, call.param(0), body)}};
}

json deleteWebhook(const AlertCall& call) {
    const json body = parseBody(call.request);
    const std::int64_t revision = toInt64(body.at("revision"), "Invalid destination revision");
    return {{"removed", call.service.webhookStore().remove(call.rigId, call.param(0), revision)}};
}

json webhookTest(const AlertCall& call) {
    return call.service.webhookWorker().test(call.rigId, call.param(0), AlertHttpService::wallTime());
}

json retryWebhookDelivery(const AlertCall& call) {
    return {{"retried", call.service.repository().retryWebhook(call.rigId, call.param(1), call.param(0))}};
}

json putSettings(const AlertCall& call) {
    const json body = parseBody(call.request);
    const auto days = static_cast<int>(integerIn(body.at("retentionDays"), 1, 3650, "Invalid alert retention days"));
    call.service.repository().setRetentionDays(call.rigId, days);
    return {{"retentionDays", call.service.repository().retentionDays(call.rigId)}};
}

json acknowledgeIncident(const AlertCall& call) {
    const std::string userId = call.service.session().userId;
    const bool acknowledged = call.service.monitor().acknowledge(call.rigId, call.param(0), userId,
                                                                 call.service.now(), AlertHttpService::wallTime());
    return {{"acknowledged", acknowledged}};
}

ReplyText overviewSteps(const AlertCall& call) { return call.service.overviewText(call.rigId); }

// ---- the common handling -------------------------------------------------------------------------------

// Failures on these paths carry credentials, signing secrets or receiver addresses: their log lines hold a
// fixed detail, never the exception's text.
bool isPrivatePath(const std::string& path) {
    return path == kEmailAuthorizationPath || path.find("/webhooks") != std::string::npos;
}

void answerFailure(web::ResponseCallback&& reply, std::exception_ptr error, const Wording& wording,
                   bool privatePath) {
    const auto detail = [privatePath](const char* fixed, const char* own) { return privatePath ? fixed : own; };
    try {
        std::rethrow_exception(error);
    } catch (const ks::http::JsonBodyTooDeep& e) {
        // Deeper than the server parses: the body could not be read, like any malformed JSON.
        NXLOG_WARNING()
            .errorMessage(detail("Email authorization could not be decoded", e.what()))
            .message("Alert request could not be decoded");
        response::msg(std::move(reply), 400, kUndecodable);
    } catch (const AlertFolderUnavailable& e) {
        // Logged once when the service started; the reply names the folder to repair (a 5xx reply would
        // carry only the fixed failure text).
        response::msg(std::move(reply), 409, e.what());
    } catch (const std::invalid_argument& e) {
        NXLOG_WARNING()
            .errorMessage(detail("Email authorization validation failed", e.what()))
            .message("Alert request validation failed");
        // The fixed sentence, and beside it the refusal's own text (fixed words naming the value refused,
        // never a value the caller sent, except a scope's device id that names no device: at most 128
        // bytes of valid UTF-8, as the parser took it).
        const bool cursor = dynamic_cast<const InvalidAlertCursor*>(&e) != nullptr;
        response::json(std::move(reply), 400,
                       json{{"message", cursor ? kInvalidCursor : wording.invalid}, {"status", 400},
                            {"detail", StringFunctions::utf8Safe(e.what())}});
    } catch (const json::exception& e) {
        NXLOG_WARNING()
            .errorMessage(detail("Email authorization could not be decoded", e.what()))
            .message("Alert request could not be decoded");
        response::msg(std::move(reply), 400, kUndecodable);
    } catch (const std::exception& e) {
        NXLOG_ERROR()
            .errorMessage(detail("Email authorization request failed", e.what()))
            .message("Alert request failed");
        response::msg(std::move(reply), 500, wording.failed);
    } catch (...) {
        NXLOG_ERROR()
            .errorMessage(detail("Email authorization request failed", "Unknown error"))
            .message("Alert request failed");
        response::msg(std::move(reply), 500, wording.failed);
    }
}

// Steps 1 to 6 of every alert route, on the request's worker. `reads` gives the open rig (rig()), whether
// the request may go on without a signed-in user (signedIn()) and the reply text (text(request, rigId)),
// each read when the steps reach it.
template <class Reads>
void answerAlertRequest(const web::HttpRequest& request, web::ResponseCallback&& reply, Reads& reads) {
    const std::string& path = request.path();
    const Wording& wording = path == kDateTimePath ? kDateTimeWording : kAlertWording;
    const bool privatePath = isPrivatePath(path);
    try {
        const std::string rigId = reads.rig();
        if (rigId.empty())
            return response::msg(std::move(reply), 409, wording.noRig);
        const std::string& claimed = request.getParameter("rigId");
        if (!claimed.empty() && claimed != rigId)
            return response::msg(std::move(reply), 409, wording.otherRig);
        if (!reads.signedIn())
            return response::msg(std::move(reply), 403, wording.signIn);
        ReplyText text = reads.text(request, rigId);
        auto answer = web::HttpResponse::newSharedTextResponse(std::move(text), 200,
                                                               std::string(web::HttpResponse::kJsonContentType));
        reply(answer);
    } catch (...) {
        answerFailure(std::move(reply), std::current_exception(), wording, privatePath);
    }
}

bool signedInOrNotRequired(AlertHttpService& service) {
    return !service.requireSessionUser() || hasSessionUser(service.session());
}

// One request's own reading of everything.
struct RequestReads {
    AlertHttpService& service;
    const AlertSteps& steps;
    std::string rig() { return service.openRig(); }
    bool signedIn() { return signedInOrNotRequired(service); }
    ReplyText text(const web::HttpRequest& request, const std::string& rigId) {
        return steps(AlertCall{service, request, rigId, request.routeParameters()});
    }
};

// A value read once for several requests: on first use, its failure kept and raised again for every later
// use.
template <class T>
class ReadOnce {
public:
    template <class Read>
    const T& get(Read&& read) {
        if (error_)
            std::rethrow_exception(error_);
        if (!value_) {
            try {
                value_.emplace(read());
            } catch (...) {
                error_ = std::current_exception();
                throw;
            }
        }
        return *value_;
    }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

// The overview requests of one batch read the open rig, the session and the overview once, for all of them:
// every one of them arrived before the batch's task began, so each is answered as of that one reading, as
// it would have been on its own at that moment. The overview depends on nothing of the request but the rig.
class BatchReads {
public:
    explicit BatchReads(AlertHttpService& service) : service_(service) {}
    std::string rig() {
        return rig_.get([this] { return service_.openRig(); });
    }
    bool signedIn() {
        return signedIn_.get([this] { return signedInOrNotRequired(service_); });
    }
    ReplyText text(const web::HttpRequest&, const std::string& rigId) {
        return text_.get([&] { return service_.overviewText(rigId); });
    }

private:
    AlertHttpService& service_;
    ReadOnce<std::string> rig_;
    ReadOnce<bool> signedIn_;
    ReadOnce<ReplyText> text_;
};

// Overview requests waiting for a worker. A client polls the overview, often from several windows, and
// each request costs about as much to check as to send: the requests that arrive while one task waits for
// a worker are answered together by it, at the cost of one check, and take one place in the pool between
// them. The I/O thread only adds a request (handing the task to the pool when none waits); the task takes
// every request added until it begins.
class OverviewBatch {
public:
    struct Waiting {
        web::HttpRequestPtr request;
        web::ResponseCallback reply;
    };
    // As many requests as the pool's alert kind would take on their own; beyond, a request goes on its own
    // (and gets "server_busy" from a full pool as before).
    static constexpr std::size_t kMaxWaiting =
        ks::http::HttpServer::kAlertsWorkers + ks::http::HttpServer::kAlertsQueue;

    enum class Joined { Queued, NeedsTask, Full };
    // Full leaves `reply` as it was.
    Joined join(const web::HttpRequestPtr& request, web::ResponseCallback& reply) {
        const std::lock_guard guard(mutex_);
        if (waiting_.size() >= kMaxWaiting)
            return Joined::Full;
        waiting_.push_back({request, std::move(reply)});
        return std::exchange(taskWaiting_, true) ? Joined::Queued : Joined::NeedsTask;
    }
    // Every request added so far; the next request needs a task of its own.
    std::vector<Waiting> take() {
        std::vector<Waiting> taken;
        const std::lock_guard guard(mutex_);
        taken.swap(waiting_);
        taskWaiting_ = false;
        return taken;
    }

private:
    std::mutex mutex_;  // a leaf, held only to add or take
    std::vector<Waiting> waiting_;
    bool taskWaiting_ = false;
};

void answerOverviewBatch(AlertHttpService& service, std::vector<OverviewBatch::Waiting> batch) {
    BatchReads reads(service);
    for (OverviewBatch::Waiting& waiting : batch)
        answerAlertRequest(*waiting.request, std::move(waiting.reply), reads);
}

// A refusal of the pool (full, or the server quits) for every request of the batch, each its own copy.
void refuseOverviewBatch(std::vector<OverviewBatch::Waiting> batch, const web::HttpResponsePtr& refusal) {
    for (OverviewBatch::Waiting& waiting : batch)
        waiting.reply(refusal ? std::make_shared<web::HttpResponse>(*refusal) : refusal);
}

struct AlertRoute {
    std::vector<web::HttpMethod> methods;
    const char* path;
    ks::http::BlockingKind kind;
    AlertSteps steps;
    bool noStore = false;
    bool batched = false;  // the overview: answered in batches (OverviewBatch)
};

std::vector<AlertRoute> alertRoutes() {
    using M = web::HttpMethod;
    using K = ks::http::BlockingKind;
    // In the order of the route table the client knows.
    return {
        {{M::Get}, "/api/server/alerts", K::Alerts, overviewSteps, false, true},
        {{M::Put}, "/api/server/alerts/heartbeat", K::Alerts, documentSteps<putHeartbeat>},
        {{M::Put}, "/api/server/alerts/maintenance", K::Alerts, documentSteps<putMaintenance>},
        {{M::Put}, kEmailAuthorizationPath, K::AlertSends, documentSteps<putEmailAuthorization>},
        {{M::Delete}, kEmailAuthorizationPath, K::AlertSends, documentSteps<deleteEmailAuthorization>},
        {{M::Post}, "/api/server/alerts/email-test", K::AlertSends, documentSteps<emailTest>},
        {{M::Post}, "/api/server/alerts/read", K::Alerts, documentSteps<markRead>},
        {{M::Get}, "/api/server/alerts/history", K::Alerts, documentSteps<history>},
        {{M::Put}, "^/api/server/alerts/rules/([^/]+)$", K::Alerts, documentSteps<saveRule>},
        {{M::Post}, "^/api/server/alerts/rules/([^/]+)/delete$", K::Alerts, documentSteps<deleteRule>},
        {{M::Post}, "^/api/server/alerts/deliveries/([^/]+)/retry$", K::Alerts, documentSteps<retryEmailDelivery>},
        {{M::Get, M::Put}, kDateTimePath, K::Alerts, documentSteps<dateTime>},
        {{M::Post}, "/api/server/alerts/webhook-preview", K::Alerts, documentSteps<webhookPreview>},
        {{M::Get}, "^/api/server/alerts/webhooks/([^/]+)$", K::Alerts, documentSteps<getWebhook>, true},
        {{M::Put}, "^/api/server/alerts/webhooks/([^/]+)$", K::Alerts, documentSteps<putWebhook>},
        {{M::Delete}, "^/api/server/alerts/webhooks/([^/]+)$", K::Alerts, documentSteps<deleteWebhook>},
        {{M::Post}, "^/api/server/alerts/webhooks/([^/]+)/test$", K::AlertSends, documentSteps<webhookTest>},
        {{M::Post}, "^/api/server/alerts/webhooks/([^/]+)/deliveries/([^/]+)/retry$", K::Alerts,
         documentSteps<retryWebhookDelivery>},
        {{M::Put}, "/api/server/alerts/settings", K::Alerts, documentSteps<putSettings>},
        {{M::Post}, "^/api/server/alerts/incidents/([^/]+)/acknowledge$", K::Alerts, documentSteps<acknowledgeIncident>},
    };
}

} // namespace

void AlertHttpService::registerRoutes(web::HttpApp& app, ks::http::HttpServer& server) {
    for (AlertRoute& route : alertRoutes()) {
        auto steps = std::make_shared<const AlertSteps>(std::move(route.steps));
        const ks::http::BlockingKind kind = route.kind;
        const bool noStore = route.noStore;
        auto single = [this, &server, steps, kind](const web::HttpRequestPtr& request, web::ResponseCallback&& reply) {
            server.runBlocking(kind, std::move(reply),
                               [this, request, steps](std::stop_token stop, web::ResponseCallback answer) {
                                   RequestStopScope scope(&stop);
                                   RequestReads reads{*this, *steps};
                                   answerAlertRequest(*request, std::move(answer), reads);
                               });
        };
        web::HttpHandler handler;
        if (route.batched) {
            auto batch = std::make_shared<OverviewBatch>();
            handler = [this, &server, kind, batch, single](const web::HttpRequestPtr& request,
                                                           web::ResponseCallback&& callback) {
                web::ResponseCallback reply = std::move(callback);
                const OverviewBatch::Joined joined = batch->join(request, reply);
                if (joined == OverviewBatch::Joined::Full)
                    return single(request, std::move(reply));
                if (joined == OverviewBatch::Joined::Queued)
                    return;
                server.runBlocking(
                    kind, [batch](const web::HttpResponsePtr& refusal) { refuseOverviewBatch(batch->take(), refusal); },
                    [this, batch](std::stop_token stop, web::ResponseCallback) {
                        RequestStopScope scope(&stop);
                        answerOverviewBatch(*this, batch->take());
                    });
            };
        } else {
            handler = [single, noStore](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                web::ResponseCallback reply = std::move(callback);
                // Every answer of a private detail read, refusals and "server_busy" included, stays out of caches.
                if (noStore)
                    reply = [inner = std::move(reply)](const web::HttpResponsePtr& response) {
                        response->setHeader("Cache-Control", "no-store");
                        inner(response);
                    };
                single(request, std::move(reply));
            };
        }
        web::RouteOptions options;
        options.maxBodyBytes = kAlertRouteBodyBytes;
        if (route.path[0] == '^')
            app.registerRegexHandler(route.path, route.methods, std::move(handler), options);
        else
            app.registerHandler(route.path, route.methods, std::move(handler), options);
    }
}

// What the overview was built from: when all of it is unchanged, so is the text.
struct AlertHttpService::OverviewText {
    std::string rigId;
    std::string userId;
    std::shared_ptr<const json> stored;  // the store's rows; a new document whenever the store changed
    std::uint64_t passSerial = 0;
    json heartbeatDelivery;
    bool maintenanceActive = false;
    json emailAuthorization;
    json webhooks;
    std::string installId;
    std::shared_ptr<const std::string> text;  // shared with the responses that send it

    bool sameInputs(const OverviewText& other) const {
        return rigId == other.rigId && userId == other.userId && stored == other.stored &&
               passSerial == other.passSerial && maintenanceActive == other.maintenanceActive &&
               installId == other.installId && heartbeatDelivery == other.heartbeatDelivery &&
               emailAuthorization == other.emailAuthorization && webhooks == other.webhooks;
    }
};

std::shared_ptr<const std::string> AlertHttpService::overviewText(const std::string& rigId) {
    auto built = std::make_shared<OverviewText>();
    OverviewText& in = *built;
    in.rigId = rigId;
    in.userId = session().userId;
    // The store's rows in one read, kept by the store until it changes; the monitor adds its latest tick
    // (its serial read first, so a newer pass only makes the next request build again).
    in.stored = repository_.overview(rigId, in.userId);
    in.passSerial = monitor_.passSerial();
    in.heartbeatDelivery = heartbeatWorker_.status(rigId);
    const json& stored = *in.stored;
    in.maintenanceActive = stored.at("maintenance").at("until").get<std::int64_t>() > wallTime();
    in.emailAuthorization = emailAuthorizationState();
    in.webhooks = webhookStore_.list(rigId, stored.at("webhookNamespace").get<std::string>());
    in.installId = SessionContext::currentSession().installId();
    const auto kept = [&]() -> std::shared_ptr<const OverviewText> {
        std::shared_ptr<const OverviewText> last;
        {
            const std::lock_guard guard(overviewMutex_);
            last = overviewText_;
        }
        return last && last->sameInputs(in) ? last : nullptr;
    };
    if (const auto last = kept())
        return last->text;
    // One build at a time: the requests that found the same change wait for it instead of each building it.
    const std::lock_guard building(overviewBuildMutex_);
    if (const auto last = kept())
        return last->text;

    json document = monitor_.state(rigId, stored);
    document["signals"] = catalogue();
    json heartbeat = stored.at("heartbeat");
    heartbeat["delivery"] = in.heartbeatDelivery;
    document["heartbeat"] = std::move(heartbeat);
    document["dateTime"] = stored.at("dateTime");
    json maintenance = stored.at("maintenance");
    maintenance["active"] = in.maintenanceActive;
    document["maintenance"] = std::move(maintenance);
    document["emailAuthorization"] = in.emailAuthorization;
    document["deliveries"] = stored.at("deliveries");
    document["webhooks"] = in.webhooks;
    document["webhookDeliveries"] = stored.at("webhookDeliveries");
    document["installId"] = in.installId;
    document.update(stored.at("readState"));
    in.text = std::make_shared<const std::string>(replyText(document));
    std::shared_ptr<const std::string> text = in.text;
    std::shared_ptr<const OverviewText> published = std::move(built);
    {
        const std::lock_guard guard(overviewMutex_);
        overviewText_.swap(published);
    }
    return text;  // the replaced inputs are freed here, outside the lock (their text once no response sends it)
}

} // namespace ks::alerts

/*
 * Answers WebSocket envelopes about the network: subscriptions go to the store and, for DMX
 * topics, to the monitor, while requests go through `offload` to the blocking runner and end in
 * one of the `...Ws` members. Those members call the service and send the result or an error
 * through the session. The live snapshot has its own path: a cached text is sent at once,
 * otherwise readers queue in `liveWaiters_` and a single job writes one text for the whole queue.
 * The monitor pointer and the waiter queue are shared between threads, each behind its own mutex.
 * Replies go out after those locks are released.
 */
#include "ws/NetworkWsNX.h"

#include "api/NetworkApiNX.h"
#include "foundation/NXLogging.h"
#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "ws/DmxUniverseMonitor.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsEnvelope.h"
#include "ws/WsErrors.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

using json = nlohmann::json;
namespace model = org::openapitools::server::model;

namespace ks::ws {
using namespace errors;
// Here too: inside ks, the plain name would find the namespace ks::json.
using json = nlohmann::json;

model::LiveDataResponse NetworkApiNXWsService::getNetworkLiveData() { return service_.getNetworkLiveData(); }
std::shared_ptr<const std::string> NetworkApiNXWsService::getNetworkLiveText() { return service_.getNetworkLiveText(); }

std::shared_ptr<const std::string> NetworkApiNXWsService::cachedNetworkLiveText() {
    return service_.cachedNetworkLiveText();
}

// The default for a service without a ready text: the record is converted and dumped at each call.
// nlohmann's `dump` throws for a string that is not UTF-8; `answerLiveWaiters` turns that into an
// error reply for its readers.
std::shared_ptr<const std::string> INetworkWsService::getNetworkLiveText() {
    return std::make_shared<const std::string>(json(getNetworkLiveData()).dump());
}

// Null means "nothing cached", so a service that does not override this sends `liveSnapshot` down
// the worker path.
std::shared_ptr<const std::string> INetworkWsService::cachedNetworkLiveText() { return nullptr; }
model::MessageStatusResponse NetworkApiNXWsService::networkRediscoverPost(const model::FasterDiscoveryRequest& request) {
    return service_.networkRediscoverPost(request);
}
model::MessageStatusResponse NetworkApiNXWsService::networkStopDiscoveryPost() {
    return service_.networkStopDiscoveryPost();
}
model::MessageStatusResponse NetworkApiNXWsService::networkResetPost() { return service_.networkResetPost(); }
model::MessageStatusResponse NetworkApiNXWsService::networkReorderDevices(const model::EditDeviceOrder& order,
                                                                          const std::string& requestId) {
    return service_.networkReorderDevices(order, requestId);
}

namespace {

void sendError(const std::shared_ptr<WsSession>& session, const std::string& id, const std::string& op,
               std::string_view code, std::string_view message) {
    session->sendText(ws_helpers::buildError(id, op, code, message));
}

// Runs one operation member's body: a standard exception becomes INTERNAL_ERROR with its text (replaced on
// the wire by the generic sentence), anything else INTERNAL_ERROR "Unknown error".
template <typename Body, typename OnError>
void guarded(const std::shared_ptr<WsSession>& session, const std::string& id, const std::string& op, Body body,
             OnError onError) {
    try {
        body();
    } catch (const std::exception& e) {
        // Called before the reply, so a failure is logged before the client hears of it. Both
        // calls stand outside the try: an exception from either of them leaves `guarded`.
        onError(&e);
        sendError(session, id, op, kInternalError, e.what());
    } catch (...) {
        onError(nullptr);
        sendError(session, id, op, kInternalError, "Unknown error");
    }
}

// `e` is null when something other than a standard exception was thrown. A null `unknownMessage`
// then means that no line is written.
void logFailure(const char* event, const std::string& requestId, const std::exception* e, const char* message,
                const char* unknownMessage) {
    if (e) {
        NXLOG_WARNING()
            .event(event)
            .requestId(requestId)
            .status(ks::logging::Status::failed)
            .errorMessage(e->what())
            .message(message);
    } else if (unknownMessage) {
        NXLOG_WARNING().event(event).requestId(requestId).status(ks::logging::Status::failed).message(unknownMessage);
    }
}

} // namespace

// `runBlocking` may be empty: `submitOther` then runs each job on the calling thread.
NetworkWsNX::NetworkWsNX(INetworkWsService& service, BlockingRunner runBlocking)
    : service_(service), runBlocking_(std::move(runBlocking)) {}

// Null takes the monitor away. A DMX topic subscribed after that is acknowledged on the store's
// word alone, as `subscribe` has no monitor to ask.
void NetworkWsNX::setDmxUniverseMonitor(std::shared_ptr<DmxUniverseMonitor> monitor) {
    std::shared_ptr<DmxUniverseMonitor> previous;
    {
        std::lock_guard lock(monitorMutex_);
        previous = std::exchange(monitor_, std::move(monitor));
    }
    // The previous monitor may be destroyed here, outside the lock.
}

// Returns a shared copy, so the monitor stays alive for a caller that is still using it when
// `setDmxUniverseMonitor` puts another in its place.
std::shared_ptr<DmxUniverseMonitor> NetworkWsNX::currentDmxUniverseMonitor() const {
    std::lock_guard lock(monitorMutex_);
    return monitor_;
}

// Only the monitor is told here. Live waiters of the closed session stay queued, and their shared
// pointer keeps the session object alive until the writer takes them.
void NetworkWsNX::handleSessionClosed(const std::string& sessionId) {
    if (const std::shared_ptr<DmxUniverseMonitor> monitor = currentDmxUniverseMonitor()) monitor->forgetSession(sessionId);
}

void NetworkWsNX::handleEnvelope(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                                 IWsSubscriptionStore& store) {
    if (!session || !session->isOpen()) return;
    if (envelope.type == "subscribe") {
        subscribe(session, envelope, store);
    } else if (envelope.type == "unsubscribe") {
        // The topic is not checked first: the acknowledgement also goes out for one that the
        // session never held.
        store.unsubscribe(envelope.op, session->id());
        session->sendText(ws_helpers::buildAck(envelope.id, envelope.op, "unsubscribe"));
    } else if (envelope.type == "request") {
        request(session, envelope);
    } else {
        sendError(session, envelope.id, envelope.op, kBadType, kBadTypeMessage);
    }
}

// The order matters: the store entry comes first, then the monitor's consent, then the
// acknowledgement, then the first data. A topic the monitor refuses is taken out of the store
// again, so the client never sees an acknowledgement for it.
void NetworkWsNX::subscribe(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope,
                            IWsSubscriptionStore& store) {
    const std::string& topic = envelope.op;
    const std::string& sessionId = session->id();
    // Only topics something publishes: an acknowledged subscription that never delivers misleads.
    const bool known = topic == "network/live" || topic == "notifications/live" ||
                       topic == DmxUniverseMonitor::kOverviewTopic ||
                       topic.starts_with(DmxUniverseMonitor::kUniversePrefix);
    if (!known) {
        sendError(session, envelope.id, topic, kBadSubscription, "Unknown subscription topic");
        return;
    }
    // The entry is made before the first snapshot is read. A live push that misses this session
    // was therefore read earlier than its first reply, and no state falls between the two.
    if (!store.subscribe(topic, sessionId)) {
        sendError(session, envelope.id, topic, kBadSubscription, "Invalid or excessive subscription");
        return;
    }
    // One copy serves both the universe check and the overview below, so a monitor exchanged
    // meanwhile does not split this subscription between two of them.
    const std::shared_ptr<DmxUniverseMonitor> monitor = currentDmxUniverseMonitor();
    if (monitor && monitor->isDmxUniverseOp(topic)) {
        std::string code;
        std::string message;
        try {
            const auto result = monitor->ensureMonitoringForSubscription(topic, sessionId, session->client());
            if (!result.ok) {
                // An empty `code` is the sign of success below, so a refusal without a code needs
                // this default; otherwise it would be acknowledged.
                code = result.code.empty() ? std::string(kBadSubscription) : result.code;
                message = result.message.empty() ? "Failed to monitor DMX universe" : result.message;
            }
        } catch (const std::exception& e) {
            code = kBadSubscription;
            message = e.what();
        } catch (...) {
            code = kBadSubscription;
            message = "Failed to monitor DMX universe";
        }
        if (!code.empty()) {
            store.unsubscribe(topic, sessionId);
            session->sendText(ws_helpers::buildPlainError(envelope.id, topic, code, message));
            return;
        }
    }
    session->sendText(ws_helpers::buildAck(envelope.id, topic, "subscribe"));
    // The subscribe's own id is reused for this first reply. It matters for the groups: the
    // publisher pushes them only when they change, so a new subscriber gets the current ones here.
    // If the snapshot fails or is refused, the client gets an error after the acknowledgement and
    // the subscription stays.
    if (topic == "network/live") {
        liveSnapshot(session, envelope.id);
    } else if (monitor && monitor->isDmxOverviewOp(topic)) {
        monitor->notifyOverviewSubscribed();
        session->sendText(monitor->buildOverviewEnvelope());
    }
}

void NetworkWsNX::request(const std::shared_ptr<WsSession>& session, const WsEnvelope& envelope) {
    const json payload = ws_helpers::parsePayload(envelope);
    // Log lines written on this thread carry the session and request ids until the function
    // returns. Jobs on another thread do not inherit this; `submitOther` gives them their own
    // copy.
    NXLogging::LogContext context;
    context.sessionId = session->id();
    context.requestId = ws_helpers::sessionRequestId(session->id(), envelope.id);
    const NXLogging::ScopedContext scoped(context);
    const std::string& op = envelope.op;
    const std::string& id = envelope.id;
    try {
        if (op == "network/live") {
            liveSnapshot(session, id);
        } else if (op == "network/rediscover") {
            // A payload that is missing, not an object or `{}` leaves the request at its defaults
            // and is not an error.
            model::FasterDiscoveryRequest request;
            if (payload.is_object() && !payload.empty())
                request = ws_helpers::readRecord<model::FasterDiscoveryRequest>(payload);
            // The session and the values are captured by copy because the job may run after the
            // envelope is gone. `this` is captured as a plain pointer, so the handler must outlive
            // its queued jobs.
            offload(session, id, op, [this, session, id, request] { networkRediscoverPostWs(session, id, request); });
        } else if (op == "network/stop-discovery") {
            offload(session, id, op, [this, session, id] { networkStopDiscoveryPostWs(session, id); });
        } else if (op == "network/reset") {
            offload(session, id, op, [this, session, id] { networkResetPostWs(session, id); });
        } else if (op == "network/reorder") {
            // Both forms are taken: `{"editDeviceOrder": {...}}` and the bare order object. The
            // `contains` test is needed, since `[]` with an absent key on a const json is
            // undefined behaviour.
            const json& source = payload.is_object() && payload.contains("editDeviceOrder") ? payload["editDeviceOrder"] : payload;
            // Read here and not in the job, so a malformed order is answered with `kBadPayload`
            // and takes no slot of the pool.
            const auto order = ws_helpers::readRecord<model::EditDeviceOrder>(source);
            offload(session, id, op, [this, session, id, order] { networkReorderDevicesWs(session, id, order); });
        } else {
            NXLOG_WARNING()
                .event("ws.payload.inbound")
                .requestId(id)
                .kv("op", op)
                .message("WS network: operation not implemented");
            sendError(session, id, op, kNotImplemented, "Request routing is not wired yet for this operation");
        }
    } catch (const std::exception& e) {
        // What lands here is mainly a payload that `readRecord` rejects. Failures of the service
        // are caught inside the jobs by `guarded` and reported as `kInternalError`.
        NXLOG_WARNING()
            .event("ws.payload.inbound")
            .requestId(id)
            .kv("op", op)
            .errorMessage(e.what())
            .message("WS network: bad payload");
        sendError(session, id, op, kBadPayload, e.what());
    }
}

// Returns false when the runner refuses the job; the caller then owes the client an answer.
// Without a runner the job has already finished when this returns true.
bool NetworkWsNX::submitOther(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                              std::function<void()> job) {
    if (!runBlocking_) {
        job();
        return true;
    }
    NXLogging::LogContext context;
    context.sessionId = session->id();
    context.requestId = ws_helpers::sessionRequestId(session->id(), requestId);
    return runBlocking_(BlockingKind::Other, [context, job = std::move(job)] {
        const NXLogging::ScopedContext scoped(context);
        job();
    });
}

void NetworkWsNX::offload(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                          const std::string& op, std::function<void()> job) {
    if (!submitOther(session, requestId, std::move(job))) sendError(session, requestId, op, kServerBusy, kServerBusyMessage);
}

// Three outcomes: a cached text is sent on this thread, a reader over a limit is told the server
// is busy, and the others wait for the shared writer.
void NetworkWsNX::liveSnapshot(const std::shared_ptr<WsSession>& session, const std::string& requestId) {
    std::shared_ptr<const std::string> cached;
    try {
        cached = service_.cachedNetworkLiveText();
    } catch (...) {
        // Taken as a miss: the worker builds the snapshot and reports its failure.
    }
    if (cached) {
        guarded(
            session, requestId, "network/live",
            [&] { session->sendText(ws_helpers::wrapEnvelope(requestId, "network/live", *cached, "response")); },
            [](const std::exception*) {});
        return;
    }
    // One worker writes the text for every reader that comes while it does: a burst of subscriptions
    // after a refresh takes one slot of the pool, not one each.
    bool busy = false;
    {
        std::lock_guard lock(liveWaitersMutex_);
        const auto held = std::count_if(liveWaiters_.begin(), liveWaiters_.end(),
                                        [&](const LiveWaiter& waiter) { return waiter.session == session; });
        // The second limit keeps one session that repeats its request from filling the queue for
        // the others.
        if (liveWaiters_.size() >= kMaxLiveWaiters || static_cast<std::size_t>(held) >= kMaxLiveWaitersPerSession) {
            busy = true;
        } else {
            liveWaiters_.push_back({session, requestId});
            // Safe to leave to the queued writer: `takeLiveWaiters` clears the flag and empties
            // the list under the same lock, so a set flag means the list is still to be taken. For
            // example, A queues the writer, B and C only join, the writer takes all three, and D
            // then queues a new one.
            if (liveWriterQueued_) return;
            liveWriterQueued_ = true;
        }
    }
    if (busy) {
        sendError(session, requestId, "network/live", kServerBusy, kServerBusyMessage);
        return;
    }
    // Must run after the lock is released: without a runner `answerLiveWaiters` runs right here
    // and takes the same mutex.
    if (!submitOther(session, requestId, [this] { answerLiveWaiters(); })) {
        // Others may have joined since the flag was set, relying on this job, so the whole list is
        // told. Taking it also clears the flag, and the next reader tries the pool again.
        for (const LiveWaiter& waiter : takeLiveWaiters())
            sendError(waiter.session, waiter.requestId, "network/live", kServerBusy, kServerBusyMessage);
    }
}

std::vector<NetworkWsNX::LiveWaiter> NetworkWsNX::takeLiveWaiters() {
    std::lock_guard lock(liveWaitersMutex_);
    liveWriterQueued_ = false;
    return std::exchange(liveWaiters_, {});
}

void NetworkWsNX::answerLiveWaiters() {
    std::shared_ptr<const std::string> text;
    std::string failure;
    try {
        text = service_.getNetworkLiveText();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown error";
    }
    // Taken after the text: a reader that came while it was written is answered with it.
    for (const LiveWaiter& waiter : takeLiveWaiters()) {
        if (!text) {
            sendError(waiter.session, waiter.requestId, "network/live", kInternalError, failure);
            continue;
        }
        // Guarded one by one, so that an exception while answering one waiter becomes that
        // waiter's error and the loop goes on. The text is shared; only the envelope with the
        // request id is made for each.
        guarded(
            waiter.session, waiter.requestId, "network/live",
            [&] {
                waiter.session->sendText(ws_helpers::wrapEnvelope(waiter.requestId, "network/live", *text, "response"));
            },
            [](const std::exception*) {});
    }
}

// Builds the text on the calling thread, without looking at the cached one or joining the waiters.
void NetworkWsNX::networkLiveGetWs(const std::shared_ptr<WsSession>& session, const std::string& requestId) {
    guarded(
        session, requestId, "network/live",
        [&] {
            const std::shared_ptr<const std::string> text = service_.getNetworkLiveText();
            session->sendText(ws_helpers::wrapEnvelope(requestId, "network/live", *text, "response"));
        },
        [](const std::exception*) {});
}

void NetworkWsNX::networkRediscoverPostWs(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                                          const model::FasterDiscoveryRequest& request) {
    guarded(
        session, requestId, "network/rediscover",
        [&] {
            // The service's record becomes JSON inside the guarded body, so a failing conversion
            // is also logged and answered.
            const json result = service_.networkRediscoverPost(request);
            session->sendText(ws_helpers::buildResponse(requestId, "network/rediscover", result));
        },
        [&](const std::exception* e) {
            logFailure("api.network.rediscover", requestId, e, "WS network/rediscover: error",
                       "WS network/rediscover: unknown error");
        });
}

void NetworkWsNX::networkStopDiscoveryPostWs(const std::shared_ptr<WsSession>& session, const std::string& requestId) {
    guarded(
        session, requestId, "network/stop-discovery",
        [&] {
            const json result = service_.networkStopDiscoveryPost();
            session->sendText(ws_helpers::buildResponse(requestId, "network/stop-discovery", result));
        },
        [](const std::exception*) {});
}

void NetworkWsNX::networkResetPostWs(const std::shared_ptr<WsSession>& session, const std::string& requestId) {
    guarded(
        session, requestId, "network/reset",
        [&] {
            const json result = service_.networkResetPost();
            session->sendText(ws_helpers::buildResponse(requestId, "network/reset", result));
        },
        [&](const std::exception* e) {
            logFailure("api.network.reset", requestId, e, "WS network/reset: error", "WS network/reset: unknown error");
        });
}

void NetworkWsNX::networkReorderDevicesWs(const std::shared_ptr<WsSession>& session, const std::string& requestId,
                                          const model::EditDeviceOrder& order) {
    guarded(
        session, requestId, "network/reorder",
        [&] {
            const json result = service_.networkReorderDevices(order, requestId);
            session->sendText(ws_helpers::buildResponse(requestId, "network/reorder", result));
        },
        [&](const std::exception* e) {
            // With null as the last argument, an exception of a non-standard type is answered with
            // "Unknown error" but not logged.
            logFailure("api.device.chain_reorder", requestId, e, "WS network/reorder: error", nullptr);
        });
}

} // namespace ks::ws

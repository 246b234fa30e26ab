/*
 * Stands in for the outer ends of the WebSocket code, so a test can drive that code in one process
 * and read afterwards what it produced. Sessions and the broadcaster append outgoing text under a
 * mutex and hand out copies, which lets a worker thread write while the test thread reads.
 * sendEnvelope drives a handler and returns just the replies that call added. The handler, the
 * controller and the provider run hooks on the caller's thread. The controller's and the
 * provider's hooks are plain fields without a lock, so set them while no other thread is calling
 * in.
 */
#pragma once
// Fakes for the WebSocket side's tests: sessions, a recording broadcaster, handlers, the network
// controller and the live provider.
#include "api/INetworkLiveProvider.h"
#include "controllers/INetworkController.h"
#include "rest/UIDevice.h"
#include "rest/model/DeviceSummary.h"
#include "rest/model/HostNetworkInterface.h"
#include "rest/model/LiveData.h"
#include "rest/model/LiveDataResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/Port.h"
#include "rest/model/RdmDeviceChain.h"
#include "ws/IWsHandler.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsEnvelope.h"
#include "ws/WsErrors.h"
#include "ws/WsHelpers.h"
#include "ws/WsSession.h"
#include "support/IdleNetworkController.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace wstest {

using nlohmann::json;
namespace model = org::openapitools::server::model;

// The answer of a service that did what it was asked.
inline model::MessageStatusResponse okStatus(const std::string& message) {
    return json{{"status", "ok"}, {"message", message}}.get<model::MessageStatusResponse>();
}

class FakeSession final : public ks::ws::WsSession {
public:
    explicit FakeSession(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    void sendText(const std::string& text) override {
        std::lock_guard lock(mutex_);
        // Recorded whatever isOpen() says, so a test that closes a session still sees any text
        // sent to it afterwards.
        sent_.push_back(text);
    }
    bool isOpen() const override { return open_; }
    void setOpen(bool open) { open_ = open; }
    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Needs at least one sent text, since back() of an empty vector is undefined. The copy that
    // sent() returns lives until the end of the statement, so the reference stays valid during the
    // parse.
    json last() const { return json::parse(sent().back()); }
    void clear() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    std::string id_;
    std::atomic<bool> open_{true};
    mutable std::mutex mutex_;
    std::vector<std::string> sent_;
};

// Hands one envelope to `handler` for `session` and returns what the handler sent back, parsed, in order.
inline json sendEnvelope(ks::ws::IWsHandler& handler, const std::shared_ptr<FakeSession>& session,
                         ks::ws::IWsSubscriptionStore& store, const std::string& type, const std::string& op,
                         const std::string& payload, const std::string& id) {
    ks::ws::WsEnvelope envelope;
    envelope.id = id;
    envelope.type = type;
    envelope.op = op;
    envelope.payload = payload;
    // Marks where this call's replies begin: with two texts already sent and one reply, the loop
    // below starts at index 2 and returns an array of one. Replies sent from another thread after
    // handleEnvelope returned are not waited for.
    const size_t before = session->sent().size();
    handler.handleEnvelope(session, envelope, store);
    json out = json::array();
    const auto sent = session->sent();
    for (size_t i = before; i < sent.size(); ++i) out.push_back(json::parse(sent[i]));
    return out;
}

class RecordingBroadcaster final : public ks::ws::IWsBroadcaster {
public:
    struct Push {
        std::vector<std::string> sessions;
        std::string text;
        std::string latestKey; // publishLatestToSessions' key; empty: publishToSessions
    };
    void publishToSessions(const std::vector<std::string>& ids, const std::string& text) override {
        std::lock_guard lock(mutex_);
        pushes_.push_back({ids, text, {}});
    }
    void publishLatestToSessions(const std::vector<std::string>& ids, const std::string& key,
                                 const std::shared_ptr<const std::string>& text) override {
        std::lock_guard lock(mutex_);
        pushes_.push_back({ids, *text, key});
    }
    // Recorded as a push of its own text; `sharedTexts` keeps the shared pointers in order.
    void publishSharedToSessions(const std::vector<std::string>& ids,
                                 const std::shared_ptr<const std::string>& text) override {
        std::lock_guard lock(mutex_);
        pushes_.push_back({ids, *text, {}});
        // Kept as pointers, so a test can tell one buffer shared by two pushes from two buffers
        // with equal text.
        sharedTexts_.push_back(text);
    }
    std::vector<std::shared_ptr<const std::string>> sharedTexts() const {
        std::lock_guard lock(mutex_);
        return sharedTexts_;
    }
    std::vector<Push> pushes() const {
        std::lock_guard lock(mutex_);
        return pushes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        // Both lists go under one lock, so no reader finds the pushes gone and their shared texts
        // still there.
        pushes_.clear();
        sharedTexts_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Push> pushes_;
    std::vector<std::shared_ptr<const std::string>> sharedTexts_;
};

// A handler that acks subscriptions through the store, answers requests with its name, throws for ops
// ending in "/throw", and records every call.
class FakeHandler final : public ks::ws::IWsHandler {
public:
    explicit FakeHandler(std::string name) : name_(std::move(name)) {}
    void handleEnvelope(const std::shared_ptr<ks::ws::WsSession>& session, const ks::ws::WsEnvelope& envelope,
                        ks::ws::IWsSubscriptionStore& store) override {
        std::function<void(const ks::ws::WsEnvelope&)> hook;
        {
            std::lock_guard lock(mutex_);
            ops_.push_back(envelope.op);
            // Copied under the lock and called after it is released: a hook that calls ops() or
            // setOnRequest() would otherwise lock the same non-recursive mutex twice, and a hook
            // that blocks would hold up ops().
            hook = onRequest_;
        }
        // Runs for each envelope type, before the throw and before the reply, so a hook can look
        // at or delay the state ahead of either.
        if (hook)
            hook(envelope);
        if (envelope.op.ends_with("/throw"))
            throw std::runtime_error("handler detail 42");
        if (envelope.type == "subscribe") {
            // The store decides: a topic it refuses, such as an empty one, is answered with the
            // bad-subscription error in place of an ack.
            session->sendText(store.subscribe(envelope.op, session->id())
                                  ? ws_helpers::buildAck(envelope.id, envelope.op, "subscribe")
                                  : ws_helpers::buildError(envelope.id, envelope.op, ks::ws::errors::kBadSubscription,
                                                           ks::ws::errors::kBadSubscriptionMessage));
            return;
        }
        if (envelope.type == "unsubscribe") {
            store.unsubscribe(envelope.op, session->id());
            session->sendText(ws_helpers::buildAck(envelope.id, envelope.op, "unsubscribe"));
            return;
        }
        session->sendText(ws_helpers::buildResponse(envelope.id, envelope.op, json{{"handler", name_}}));
    }
    void handleSessionClosed(const std::string& sessionId) override {
        std::lock_guard lock(mutex_);
        // Recorded before the throw, so closed() shows the call even when the cleanup fails.
        closed_.push_back(sessionId);
        if (throwOnClose)
            throw std::runtime_error("cleanup failed");
    }
    std::vector<std::string> ops() const {
        std::lock_guard lock(mutex_);
        return ops_;
    }
    std::vector<std::string> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::atomic<bool> throwOnClose{false};
    void setOnRequest(std::function<void(const ks::ws::WsEnvelope&)> hook) {
        std::lock_guard lock(mutex_);
        onRequest_ = std::move(hook);
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::vector<std::string> ops_, closed_;
    std::function<void(const ks::ws::WsEnvelope&)> onRequest_;
};

class FakeNetworkController final : public korvtest::IdleNetworkController {
public:
    ServerStatusType getServerStatus() const override {
        ++statusCalls;
        return status.load();
    }
    void refreshNetwork() override {
        ++refreshCalls;
        // The call is counted before the hook runs, so a refresh whose hook throws still shows in
        // refreshCalls.
        if (onRefresh)
            onRefresh();
    }

    std::atomic<ServerStatusType> status{ServerStatusType::STARTING};
    mutable std::atomic<int> statusCalls{0};
    std::atomic<int> refreshCalls{0};
    std::function<void()> onRefresh;
};

// Built as JSON over default-constructed models, so members not set here keep the model's
// defaults, and converted to the model at the end. Zero devices gives an empty list.
inline model::LiveDataResponse makeLiveRecord(int devices)
{
    json data = model::LiveData();
    data["devices"] = json::array();
    data["disconnected"] = json::array();
    const json blank = model::DeviceSummary();
    json port = model::Port();
    port["index"] = 1;
    port["target"] = "U1";
    for (int n = 0; n < devices; ++n) {
        json device = blank;
        device["id"] = "dev-" + std::to_string(n);
        device["deviceName"] = "Wash " + std::to_string(n);
        // Keeps the last part of the address within 1 to 250: n = 0 gives 1, n = 249 gives 250 and
        // n = 250 starts again at 1. Beyond 250 devices the addresses repeat while the ids stay
        // distinct.
        device["ipAddress"] = "10.0.0." + std::to_string(n % 250 + 1);
        device["nodeType"] = "Controller";
        device["ports"] = json::array({port});
        data["devices"].push_back(std::move(device));
    }
    return json{{"data", data}, {"status", "RUNNING"}, {"sessionId", "s-1"}}.get<model::LiveDataResponse>();
}

// Serves N devices; throws on the call numbers listed in throwOnCall (1-based, counted per reset()).
class FakeLiveProvider final : public INetworkLiveProvider {
public:
    explicit FakeLiveProvider(int devices) : record_(makeLiveRecord(devices)) {}
    model::LiveDataResponse getNetworkLiveData() override {
        // The new count, so the first call is number 1. A test starts the numbering again by
        // storing 0 in calls.
        const int call = ++calls;
        // Zero means no call fails, as call numbers begin at 1. The throw comes before onCall, so
        // the hook does not run for the failing call.
        if (throwOnCall != 0 && call == throwOnCall)
            throw std::runtime_error("provider failed");
        if (onCall)
            onCall();
        return record_;
    }
    // The record of the next calls: `devices` devices.
    void replace(int devices) { record_ = makeLiveRecord(devices); }
    std::atomic<int> calls{0};
    int throwOnCall = 0;
    std::function<void()> onCall;

private:
    model::LiveDataResponse record_;
};

} // namespace wstest

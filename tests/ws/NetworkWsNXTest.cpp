// The network WebSocket handler: the request table, subscriptions and the DMX coupling, first snapshots.
#include "WsTestSupport.h"

#include "rest/model/EditDeviceOrder.h"
#include "rest/model/FasterDiscoveryRequest.h"
#include "rest/model/MessageStatusResponse.h"
#include "ws/DmxUniverseMonitor.h"
#include "ws/NetworkWsNX.h"
#include "ws/WsSubscriptionStore.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace wstest;

// Stands in for the service behind the handler. Each method adds a short text to calls, with the
// arguments that matter written into it, so a test can compare what was called, in which order and
// with what.
class FakeNetworkService final : public ks::ws::INetworkWsService {
public:
    // Always answers with one device. A reply with two devices therefore did not come from here.
    model::LiveDataResponse getNetworkLiveData() override {
        calls.push_back("live");
        return makeLiveRecord(1);
    }
    // Returns null until a test sets cached, which sends the handler on to getNetworkLiveData. The
    // lookup is recorded as well, so tests that count service calls first take "cached" out of the
    // list.
    std::shared_ptr<const std::string> cachedNetworkLiveText() override {
        calls.push_back("cached");
        return cached;
    }
    // Writes both flags into the record: clearDevices true and passive protocols false gives
    // "rediscover:clear:active".
    model::MessageStatusResponse networkRediscoverPost(const model::FasterDiscoveryRequest& request) override {
        calls.push_back(std::string("rediscover:") + (request.isClearDevices() ? "clear" : "keep") + ":" +
                        (request.isIncludePassiveProtocols() ? "passive" : "active"));
        if (throwText) throw std::runtime_error(throwText);
        return okStatus("Faster discovery started");
    }
    model::MessageStatusResponse networkStopDiscoveryPost() override {
        calls.push_back("stop");
        return okStatus("Faster discovery interrupted");
    }
    // The call is recorded before the throw, so a failing reset still leaves its trace in calls.
    model::MessageStatusResponse networkResetPost() override {
        calls.push_back("reset");
        if (throwText) throw std::runtime_error(throwText);
        return okStatus("Database reset");
    }
    // Records the number of entries and the request id, which shows that the envelope's id reaches
    // the service: "reorder:0:r1".
    model::MessageStatusResponse networkReorderDevices(const model::EditDeviceOrder& order,
                                                       const std::string& requestId) override {
        calls.push_back("reorder:" + std::to_string(order.getData().size()) + ":" + requestId);
        return okStatus("Reordering successful");
    }
    std::vector<std::string> calls;
    // Not owned, so it is meant for string literals. Null means no failure; of the methods here,
    // rediscover and reset look at it.
    const char* throwText = nullptr;
    std::shared_ptr<const std::string> cached;  // a written text of the current snapshot
};

// A tap controller that delivers no frames. It accepts or refuses a connection according to
// refuse, which lets a test choose whether attaching a universe works.
class NullTaps final : public IUniverseTapController {
public:
    bool connectUniverseOutput(UniverseAddress, UniverseGraphNode*) override { return !refuse; }
    void disconnectUniverseOutput(UniverseAddress, UniverseGraphNode*) override {}
    bool refuse = false;
};

// The handler here is built without a worker function, so it answers within the call and send can
// return the replies directly. Tests that need a worker build their own handler.
class NetworkWsTest : public ::testing::Test {
protected:
    // Passes one envelope through the handler and returns the replies to it as a json array, in
    // the order they were sent.
    json send(const std::string& type, const std::string& op, const std::string& payload = "", const std::string& id = "r1") {
        return wstest::sendEnvelope(handler, session, store, type, op, payload, id);
    }

    FakeNetworkService service;
    // Built from service, which must therefore stay declared above it: members are constructed in
    // order of declaration and destroyed in reverse.
    ks::ws::NetworkWsNX handler{service};
    ks::ws::WsSubscriptionStore store;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>("ws-1");
};

// Sends each accepted request and checks which service call it leads to and that the reply carries
// the request's id and op.
TEST_F(NetworkWsTest, RequestTable) {
    struct Case {
        std::string op;
        std::string payload;
        std::string call;
        std::string message;
    };
    // For rediscover, a missing payload or one that is not an object, such as [] or 5, counts as
    // both flags being false. Reorder takes its data either inside editDeviceOrder or at the top
    // level.
    const Case cases[] = {
        {"network/rediscover", "", "rediscover:keep:active", "Faster discovery started"},
        {"network/rediscover", "[]", "rediscover:keep:active", "Faster discovery started"},
        {"network/rediscover", "5", "rediscover:keep:active", "Faster discovery started"},
        {"network/rediscover", R"({"clearDevices":true,"includePassiveProtocols":true})", "rediscover:clear:passive",
         "Faster discovery started"},
        {"network/stop-discovery", "", "stop", "Faster discovery interrupted"},
        {"network/reset", "", "reset", "Database reset"},
        {"network/reorder", R"({"editDeviceOrder":{"data":[]}})", "reorder:0:r1", "Reordering successful"},
        {"network/reorder", R"({"data":[]})", "reorder:0:r1", "Reordering successful"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.payload);
        // The list is emptied for each case, so the comparison below also fails on a second,
        // unwanted call.
        service.calls.clear();
        const json out = send("request", c.op, c.payload);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(service.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(out[0]["type"], "response");
        EXPECT_EQ(out[0]["id"], "r1");
        EXPECT_EQ(out[0]["op"], c.op);
        EXPECT_EQ(out[0]["payload"]["message"], c.message);
    }
    json live = send("request", "network/live");
    EXPECT_EQ(live[0]["payload"]["data"]["devices"][0]["id"], "dev-0");
}

// Envelopes that must be refused with a code, without reaching the service or leaving a
// subscription behind.
TEST_F(NetworkWsTest, Refusals) {
    struct Case {
        std::string type;
        std::string op;
        std::string payload;
        std::string code;
        std::string message; // checked when set
    };
    // Types are case-sensitive, so "Request" is a bad type. A wrong field type is refused and not
    // converted: the text "yes" does not pass for a boolean. The overview can be subscribed to but
    // not requested.
    const Case cases[] = {
        {"Request", "network/live", "", "BAD_TYPE", ""},
        {"Subscribe", "network/live", "", "BAD_TYPE", ""},
        {"request", "network/rediscover", R"({"clearDevices":"yes"})", "BAD_PAYLOAD", "clearDevices must be boolean, but is string"},
        {"request", "network/reorder", "", "BAD_PAYLOAD", ""},
        {"request", "network/reorder", R"({"data":"x"})", "BAD_PAYLOAD", "data must be array, but is string"},
        {"request", "network/reorder", R"({"data":[{"artnetDeviceId":"a","portIndex":1,"rdmDeviceIds":"b"}]})", "BAD_PAYLOAD",
         "Invalid data: type must be array, but is string"},
        {"request", "network/dmx-overview", "", "NOT_IMPLEMENTED", ""},
        {"request", "notifications/live", "", "NOT_IMPLEMENTED", ""},
        // Only topics something publishes are acknowledged.
        {"subscribe", "network/anything", "", "BAD_SUBSCRIPTION", "Unknown subscription topic"},
        {"subscribe", "network/live/extra", "", "BAD_SUBSCRIPTION", "Unknown subscription topic"},
        {"subscribe", "notifications/other", "", "BAD_SUBSCRIPTION", "Unknown subscription topic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.op + " " + c.payload);
        const json out = send(c.type, c.op, c.payload);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], "error");
        EXPECT_EQ(out[0]["payload"]["code"], c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(out[0]["payload"]["message"], c.message);
        }
        // A refused subscribe must not stay in the store, or the session would count as a
        // subscriber of a topic it was told it does not have.
        EXPECT_TRUE(store.snapshotSubscribers(c.op).empty());
    }
    EXPECT_TRUE(service.calls.empty()) << "refused requests call nothing";
    // Here the request is valid and the service itself fails. The client gets a general code,
    // without the exception's text.
    service.throwText = "No active Rig to reset";
    const json failed = send("request", "network/reset");
    EXPECT_EQ(failed[0]["payload"]["code"], "INTERNAL_ERROR");
    EXPECT_EQ(failed[0]["payload"]["message"].get<std::string>().find("No active Rig"), std::string::npos)
        << "the internal text stays in the log";

    // A closed session gets no reply, not even an error.
    session->setOpen(false);
    EXPECT_TRUE(send("request", "network/live").empty());
}

// Follows what comes after an acknowledgement: nothing for notifications, a snapshot for the live
// data, and for the DMX topics whatever the monitor has, if one is set.
TEST_F(NetworkWsTest, SubscriptionsAndFirstSnapshots) {
    json out = send("subscribe", "notifications/live");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["payload"], json({{"ack", "subscribe"}}));
    EXPECT_EQ(send("subscribe", "notifications/live").size(), 1u) << "a second subscription is acknowledged again";

    out = send("subscribe", "network/live", "", "sub-7");
    // The acknowledgement comes first. The snapshot then arrives as a response under the
    // subscribe's own id, so the client can match it to its call.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["type"], "response");
    EXPECT_EQ(out[1]["id"], "sub-7");
    EXPECT_EQ(out[1]["op"], "network/live");

    EXPECT_EQ(send("subscribe", "network/dmx-overview").size(), 1u) << "no monitor: only the acknowledgement";
    // Unsubscribing from a topic the session does not hold is acknowledged too, and not treated as
    // an error.
    out = send("unsubscribe", "network/never");
    EXPECT_EQ(out[0]["payload"], json({{"ack", "unsubscribe"}}));

    // With a monitor: the overview snapshot follows the acknowledgement; a refused universe leaves nothing.
    NullTaps taps;
    FakeLiveProvider live(0);
    RecordingBroadcaster broadcaster;
    // The monitor gets the same store that send passes to the handler, so it sees the
    // subscriptions the handler makes. It also works with the fakes declared just above, which is
    // why it is stopped at the end, while they still exist.
    auto monitor = std::make_shared<DmxUniverseMonitor>(live, taps, store, broadcaster);
    handler.setDmxUniverseMonitor(monitor);
    out = send("subscribe", "network/dmx-overview");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["op"], "network/dmx-overview");
    // The overview's first snapshot is an event, unlike the one for network/live, which is a
    // response.
    EXPECT_EQ(out[1]["type"], "event");

    out = send("subscribe", "network/dmx-universe/sacn/1");
    // No frame has arrived for this universe, so the acknowledgement is the whole answer.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["payload"], json({{"ack", "subscribe"}}));
    EXPECT_TRUE(monitor->hasMonitoringForSubscription("network/dmx-universe/sacn/1"));

    // Two different refusals: sACN 0 fails on its number while taps are accepted, and Art-Net 9 is
    // a valid topic whose tap is refused. In both cases the error replaces the acknowledgement and
    // does not follow it.
    for (const char* topic : {"network/dmx-universe/sacn/0", "network/dmx-universe/artnet/9"}) {
        SCOPED_TRACE(topic);
        taps.refuse = std::string(topic).ends_with("/9");
        out = send("subscribe", topic);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], "error");
        EXPECT_EQ(out[0]["payload"]["code"], taps.refuse ? "ATTACH_FAILED" : "BAD_SUBSCRIPTION");
        EXPECT_TRUE(store.snapshotSubscribers(topic).empty());
    }
    monitor->stop();
}

// Runs each operation twice, once with a worker that takes the job and once with one that refuses
// it, then checks the cases that need no worker.
TEST_F(NetworkWsTest, BlockingOperationsLeaveTheIoThreadOrAnswerBusy) {
    std::vector<std::function<void()>> queued;
    bool full = false;
    // The worker here is just a list. A job is kept until the test runs it, so a service call seen
    // before that was made on the calling thread. Returning false tells the handler that the job
    // was not taken.
    ks::ws::NetworkWsNX pooled(service, [&](ks::ws::BlockingKind kind, std::function<void()> job) {
        EXPECT_EQ(kind, ks::ws::BlockingKind::Other);
        if (full) return false;
        queued.push_back(std::move(job));
        return true;
    });
    // Returns the messages sent during the call itself. What a job sends later is not included and
    // is read through session->last().
    auto handle = [&](const std::string& type, const std::string& op, const std::string& payload) {
        ks::ws::WsEnvelope envelope;
        envelope.id = "r9";
        envelope.type = type;
        envelope.op = op;
        envelope.payload = payload;
        const std::size_t before = session->sent().size();
        pooled.handleEnvelope(session, envelope, store);
        std::vector<json> out;
        for (std::size_t i = before; i < session->sent().size(); ++i)
            out.push_back(json::parse(session->sent()[i]));
        return out;
    };
    // Each waits for a lock a refresh pass holds (the tick lock, the network mutex) or for the store.
    struct Case {
        std::string type;
        std::string op;
        std::string payload;
        std::string call;
    };
    const Case cases[] = {
        {"request", "network/reset", "", "reset"},
        {"request", "network/reorder", R"({"editDeviceOrder":{"data":[]}})", "reorder:0:r9"},
        {"request", "network/rediscover", R"({"clearDevices":true})", "rediscover:clear:active"},
        {"request", "network/rediscover", R"({"clearDevices":false})", "rediscover:keep:active"},
        {"request", "network/rediscover", "", "rediscover:keep:active"},
        {"request", "network/stop-discovery", "", "stop"},
        {"request", "network/live", "", "live"},
        {"subscribe", "network/live", "", "live"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + " " + c.op + " " + c.payload);
        full = false;
        queued.clear();
        service.calls.clear();
        std::vector<json> out = handle(c.type, c.op, c.payload);
        // On the I/O thread: a subscription's acknowledgement only.
        ASSERT_EQ(out.size(), c.type == "subscribe" ? 1u : 0u);
        if (!out.empty()) {
            EXPECT_EQ(out[0]["payload"], json({{"ack", "subscribe"}}));
        }
        // For network/live the cached text is looked up first, on the calling thread; it is null
        // here, so a job is queued. std::erase removes the entry and returns how many there were,
        // which checks the lookup and clears it for the next line.
        EXPECT_EQ(std::erase(service.calls, "cached"), c.op == "network/live" ? 1u : 0u);
        EXPECT_TRUE(service.calls.empty()) << "the service is called on the worker";
        ASSERT_EQ(queued.size(), 1u);
        queued[0]();
        EXPECT_EQ(service.calls, std::vector<std::string>{c.call});
        EXPECT_EQ(session->last()["type"], "response");
        EXPECT_EQ(session->last()["op"], c.op);
        EXPECT_EQ(session->last()["id"], "r9");

        // Same envelope again, now with the worker refusing. A subscribe is acknowledged before
        // the refusal, so its busy answer is the last of two messages; a request gets that answer
        // alone.
        full = true;
        service.calls.clear();
        out = handle(c.type, c.op, c.payload);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back()["payload"]["code"], "SERVER_BUSY");
        EXPECT_EQ(out.back()["op"], c.op);
        std::erase(service.calls, "cached");
        EXPECT_TRUE(service.calls.empty());
        // Drops the subscription made by the subscribe case, so it does not carry over into what
        // follows.
        store.unsubscribe(c.op, session->id());
    }

    // A current cached snapshot whose text is written is answered at once, requested or as the first push.
    full = false;
    queued.clear();
    // The cached text has two devices while the service's own record has one, so the size check
    // below shows which of them was sent.
    service.cached = std::make_shared<const std::string>(json(makeLiveRecord(2)).dump());
    for (const char* type : {"request", "subscribe"}) {
        SCOPED_TRACE(type);
        service.calls.clear();
        const std::vector<json> out = handle(type, "network/live", "");
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back()["type"], "response");
        EXPECT_EQ(out.back()["payload"]["data"]["devices"].size(), 2u);
        EXPECT_EQ(service.calls, std::vector<std::string>{"cached"});
    }
    EXPECT_TRUE(queued.empty());

    // A payload that does not read is refused at once, without a worker.
    const std::vector<json> out = handle("request", "network/reorder", R"({"editDeviceOrder":{"data":7}})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["payload"]["code"], "BAD_PAYLOAD");
    EXPECT_TRUE(queued.empty());
}

// While the snapshot's text is not written, one worker writes it for every reader that comes meanwhile,
// each answered under its own id; a reader beyond its session's share, or of a refused worker, is busy.
TEST_F(NetworkWsTest, ReadersOfAnUnwrittenLiveTextShareOneWorker) {
    std::vector<std::function<void()>> queued;
    bool full = false;
    ks::ws::NetworkWsNX pooled(service, [&](ks::ws::BlockingKind, std::function<void()> job) {
        if (full) return false;
        queued.push_back(std::move(job));
        return true;
    });
    auto handle = [&](const std::shared_ptr<FakeSession>& from, const std::string& type, const std::string& id) {
        ks::ws::WsEnvelope envelope;
        envelope.id = id;
        envelope.type = type;
        envelope.op = "network/live";
        pooled.handleEnvelope(from, envelope, store);
    };
    // A second session shows that waiting readers are shared across sessions, and not just within
    // one.
    const auto second = std::make_shared<FakeSession>("ws-2");
    handle(session, "request", "a");
    handle(second, "subscribe", "b");
    handle(session, "request", "c");
    ASSERT_EQ(queued.size(), 1u) << "one worker for the readers of one text";
    std::erase(service.calls, "cached");
    EXPECT_TRUE(service.calls.empty());
    // Running the single job answers all three readers with one call to the service.
    queued[0]();
    EXPECT_EQ(service.calls, std::vector<std::string>{"live"});
    // The indexes below subtract up to 2 from an unsigned size, which would wrap around if fewer
    // messages had been sent.
    ASSERT_GE(session->sent().size(), 2u);
    // The first session has its replies in the order it asked, "a" before "c". The second was
    // acknowledged earlier, so its reply "b" is its last message.
    for (const auto& [from, index, id] : {std::tuple{session, session->sent().size() - 2, "a"},
                                          std::tuple{session, session->sent().size() - 1, "c"},
                                          std::tuple{second, second->sent().size() - 1, "b"}}) {
        const json reply = json::parse(from->sent()[index]);
        EXPECT_EQ(reply["type"], "response");
        EXPECT_EQ(reply["id"], id);
        EXPECT_EQ(reply["payload"]["data"]["devices"].size(), 1u);
    }

    // Answered: the next reader queues a worker of its own. A session holds a few waiting readers at most.
    queued.clear();
    // Nine requests against a limit of eight waiting readers for a session: r0 to r7 wait for one
    // job, and r8 is told at once that the server is busy.
    for (int i = 0; i < 9; ++i) handle(session, "request", "r" + std::to_string(i));
    EXPECT_EQ(queued.size(), 1u);
    EXPECT_EQ(session->last()["id"], "r8");
    EXPECT_EQ(session->last()["payload"]["code"], "SERVER_BUSY");
    // Counted after the busy answer to r8, so the difference is just the eight replies the job
    // sends.
    const std::size_t before = session->sent().size();
    queued[0]();
    EXPECT_EQ(session->sent().size(), before + 8);

    // A refused worker: every reader waiting for it is answered busy, and the next one may queue again.
    queued.clear();
    full = true;
    handle(second, "request", "d");
    EXPECT_EQ(second->last()["id"], "d");
    EXPECT_EQ(second->last()["payload"]["code"], "SERVER_BUSY");
    full = false;
    // If "d" were still listed as waiting, "e" would join it and no job would be queued. One job
    // in the list shows that the refusal cleared the waiting readers.
    handle(second, "request", "e");
    EXPECT_EQ(queued.size(), 1u);
}

} // namespace

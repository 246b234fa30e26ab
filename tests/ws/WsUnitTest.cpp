// The WebSocket side without sockets: envelopes and reply builders, the subscription store, the router,
// the payload logger and single passes of the publishers (fakes, manual clock).
#include "WsTestSupport.h"

#include <sys/syscall.h>

#include "foundation/BoundedJson.h"
#include "support/Eventually.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rest/model/DeviceGroup.h"
#include "ws/NetworkLivePublisher.h"
#include "ws/ServerStatusPublisher.h"
#include "ws/WsPayloadLogger.h"
#include "ws/WsRouter.h"
#include "ws/PeriodicWorker.h"
#include "ws/WsSubscriptionStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <thread>

using namespace wstest;
using ks::ws::WsEnvelope;

namespace {

// Looks for the needle anywhere in the raw line, not just in its message, and keeps the log's
// order. A line that matches has to be JSON, or the parse throws and the test fails.
std::vector<json> linesWith(const CapturedLog& log, const std::string& needle)
{
    std::vector<json> out;
    for (const auto& line : log.lines())
        if (line.find(needle) != std::string::npos)
            out.push_back(json::parse(line));
    return out;
}

// ---- envelopes and builders ----

TEST(WsEnvelope, NotAnEnvelope)
{
    // In turn: values that are no object, missing members, a type that is no string, then text
    // outside strict JSON (a trailing comma, a comment, a second value after the first, nothing at
    // all, a cut-off literal). None may be half accepted.
    for (const char* text : {"[]", "\"x\"", "{}", R"({"type":"request"})", R"({"op":"a","type":1})",
                             R"({"op":"a","type":"request",})", R"({"op":"a",/*c*/"type":"request"})",
                             R"({"op":"a","type":"request"}{"op":"a","type":"request"})", "", "nul"})
        EXPECT_FALSE(ks::ws::detail::parseEnvelope(text)) << text;
    // 65 levels of nesting is not an envelope; 64 is.
    const std::string deep = R"({"op":"a","type":"request","payload":)" + std::string(63, '[') + std::string(63, ']') + "}";
    // The envelope object is itself the first level, so 63 arrays inside it make 64.
    EXPECT_TRUE(ks::ws::detail::parseEnvelope(deep));
    const std::string deeper = R"({"op":"a","type":"request","payload":)" + std::string(64, '[') + std::string(64, ']') + "}";
    EXPECT_FALSE(ks::ws::detail::parseEnvelope(deeper));
    // About a million open brackets, 1,048,576 in all. The depth limit has to stop the parse
    // early; one nested call per bracket could use up the stack.
    EXPECT_FALSE(ks::ws::detail::parseEnvelope(std::string(1 << 20, '[')));
}

TEST(WsEnvelope, Fields)
{
    auto e = ks::ws::detail::parseEnvelope(R"({"type":"request","op":"x/y"})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "");
    // An absent payload is the empty string, while an explicit null further down is the text
    // "null", so a handler can tell the two apart.
    EXPECT_EQ(e->payload, "");
    EXPECT_EQ(json::parse(ws_helpers::buildAck(e->id, e->op, "request"))["id"], "");
    // An id that is no text is no envelope: the reply could not carry it back.
    for (const char* id : {"7", "{\"k\":1}", "[\"a\"]", "true"})
        EXPECT_FALSE(ks::ws::detail::parseEnvelope(std::string(R"({"type":"request","op":"x","id":)") + id + "}")) << id;
    e = ks::ws::detail::parseEnvelope(R"({"id":null,"type":"request","op":"x","payload": { "b" : 1, "a" : "é" }})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "");
    // The payload is kept as text written anew: the spaces are gone, "a" comes before "b", and the
    // accented letter stays as it is and is not escaped.
    EXPECT_EQ(e->payload, "{\"a\":\"é\",\"b\":1}");
    // Type and op must be present as strings, but empty ones pass here; turning down an op nobody
    // serves is left to the router.
    e = ks::ws::detail::parseEnvelope(R"({"id":"r1","type":"","op":"","payload":null})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "r1");
    EXPECT_EQ(e->payload, "null");
    EXPECT_TRUE(ws_helpers::parsePayload(*e).is_null());
    // Empty and malformed payload texts both read as an empty object, so a handler can look up
    // members without handling a parse error. A null payload stays null, as the line above shows.
    EXPECT_EQ(ws_helpers::parsePayload(WsEnvelope{"", "", "", ""}), json::object());
    EXPECT_EQ(ws_helpers::parsePayload(WsEnvelope{"", "", "", "{bad"}), json::object());
}

TEST(WsHelpers, InternalErrorSentenceAndLog)
{
    // Has to exist before buildError is called, because the record is written while the reply is
    // built.
    CapturedLog log;
    const auto reply = json::parse(ws_helpers::buildError("r9", "server/x", "INTERNAL_ERROR", "db locked"));
    const std::string sentence = reply["payload"]["message"];
    // The length is checked apart from the constant: an edit to the constant's wording would still
    // pass the comparison below, but a change of length fails here.
    EXPECT_EQ(sentence.size(), 107u);
    EXPECT_EQ(sentence, ks::ws::errors::kInternalErrorMessage);
    // The caller's text "db locked" goes to the log record alone; the client gets the fixed
    // sentence and no details.
    EXPECT_FALSE(reply["payload"].contains("details"));
    const auto lines = linesWith(log, "WebSocket request failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["request_id"], "r9");
    EXPECT_EQ(lines[0]["error_message"], "db locked");
    EXPECT_EQ(lines[0]["metadata"]["op"], "server/x");
    // Other codes keep their message and log nothing; details only when not null.
    const auto other = json::parse(ws_helpers::buildError("", "o", "BAD_PAYLOAD", "m", json{{"k", 1}}));
    EXPECT_EQ(other["payload"], (json{{"code", "BAD_PAYLOAD"}, {"message", "m"}, {"details", {{"k", 1}}}}));
    // Still the one line from the first reply, so BAD_PAYLOAD added none.
    EXPECT_EQ(linesWith(log, "WebSocket request failed").size(), 1u);
    // Members in name order, id present and empty for events.
    EXPECT_EQ(ws_helpers::buildEvent("t", json{{"b", 1}, {"a", 2}}),
              R"({"id":"","op":"t","payload":{"a":2,"b":1},"type":"event"})");
}

TEST(WsHelpers, CommandResult)
{
    struct Case {
        json result;
        std::string type, code, message;
    };
    // Status 403 becomes FORBIDDEN, a missing status gives COMMAND_FAILED with a stock message,
    // and 409, which has no name of its own, is passed on as the code. A result that is no object,
    // like the array, counts as a success.
    const std::vector<Case> cases = {
        {{{"type", "error"}, {"status", "403"}, {"message", "Not in rig"}}, "error", "FORBIDDEN", "Not in rig"},
        {{{"type", "error"}}, "error", "COMMAND_FAILED", "Command failed"},
        {{{"type", "error"}, {"status", "409"}, {"message", "Paused"}}, "error", "409", "Paused"},
        {{{"type", "success"}, {"status", "200"}}, "response", "", ""},
        {json::array(), "response", "", ""},
    };
    for (const auto& c : cases) {
        const auto reply = json::parse(ws_helpers::buildCommandResult("r", "device/x", c.result));
        EXPECT_EQ(reply["type"], c.type) << c.result;
        if (c.type == "error") {
            EXPECT_EQ(reply["payload"]["code"], c.code);
            EXPECT_EQ(reply["payload"]["message"], c.message);
        } else {
            // A successful result goes back whole, its own "type" and "status" members included;
            // the envelope's type is a separate member.
            EXPECT_EQ(reply["payload"], c.result);
        }
    }
}

// ---- subscription store ----

TEST(WsSubscriptionStore, Limits)
{
    ks::ws::WsSubscriptionStore store;
    // 256 characters is the longest topic accepted. It also takes the first of this session's 128
    // places, which the loop below counts on by starting at 1.
    EXPECT_TRUE(store.subscribe(std::string(256, 't'), "ws-1"));
    EXPECT_FALSE(store.subscribe(std::string(257, 't'), "ws-1"));
    EXPECT_FALSE(store.subscribe("", "ws-1"));
    EXPECT_FALSE(store.subscribe("a", ""));
    for (int i = 1; i < 128; ++i)
        ASSERT_TRUE(store.subscribe("topic/" + std::to_string(i), "ws-1")) << i;
    // The long topic and topics 1 to 127 make 128, so one more is refused. The next two checks
    // show that a topic already held needs no new place, and that the allowance belongs to the
    // session and not to the store.
    EXPECT_FALSE(store.subscribe("topic/129", "ws-1"));
    EXPECT_TRUE(store.subscribe("topic/5", "ws-1")); // re-subscribe at the limit
    EXPECT_TRUE(store.subscribe("topic/129", "ws-2"));
}

TEST(WsSubscriptionStore, SnapshotUnsubscribeRemove)
{
    ks::ws::WsSubscriptionStore store;
    for (const char* t : {"a", "b", "c"})
        store.subscribe(t, "ws-1");
    store.subscribe("a", "ws-2");
    auto a = store.snapshotSubscribers("a");
    // Sorted because the test does not rely on the order in which a snapshot lists its sessions.
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, (std::vector<std::string>{"ws-1", "ws-2"}));
    // Dropping a topic that was never held and removing an unknown session must both leave the
    // store as it was; the snapshots below would show a side effect.
    store.unsubscribe("never", "ws-1");
    store.removeSession("ws-unknown");
    store.removeSession("ws-1");
    EXPECT_EQ(store.snapshotSubscribers("a"), std::vector<std::string>{"ws-2"});
    EXPECT_TRUE(store.snapshotSubscribers("b").empty());
    store.unsubscribe("a", "ws-2");
    EXPECT_TRUE(store.snapshotSubscribers("a").empty());
    // A session that was removed starts with a full allowance again.
    ks::ws::WsSubscriptionStore small(ks::ws::WsSubscriptionStore::Config{256, 1});
    // With an allowance of one topic, "y" is refused while "x" is held and accepted once
    // unsubscribe has given the place back.
    EXPECT_TRUE(small.subscribe("x", "s"));
    EXPECT_FALSE(small.subscribe("y", "s"));
    small.unsubscribe("x", "s");
    EXPECT_TRUE(small.subscribe("y", "s"));
}

// The subscriber-set mark moves with every change of a topic's set and with nothing else; a topic without
// subscribers has none, and one that comes back gets a mark it never had. The store-wide mark moves with
// every change of any set, a topic's going included.
TEST(WsSubscriptionStore, MarksMoveWithEachChangeOfTheSubscribers)
{
    ks::ws::WsSubscriptionStore store;
    enum class Do { Subscribe, Unsubscribe, Remove };
    struct Step {
        Do action;
        const char* topic;
        const char* session;
        bool moves;    // the mark of "a"
        bool movesAll; // the store-wide mark
    };
    // Each step builds on the ones before, so their order matters. The subscribers of "a" go from
    // ws-1 to ws-1 and ws-2, back to ws-1, up to both again, down to ws-1, to none, and finally to
    // ws-1 once more.
    const Step steps[] = {
        {Do::Subscribe, "a", "ws-1", true, true},    {Do::Subscribe, "a", "ws-1", false, false}, // already held
        {Do::Subscribe, "b", "ws-1", false, true},   {Do::Subscribe, "a", "ws-2", true, true},
        {Do::Unsubscribe, "a", "ws-3", false, false}, {Do::Unsubscribe, "b", "ws-1", false, true}, // "b" gone
        {Do::Remove, "", "ws-3", false, false},      {Do::Remove, "", "ws-2", true, true},
        {Do::Subscribe, "c", "ws-4", false, true},   {Do::Remove, "", "ws-4", false, true}, // "c" gone
        {Do::Subscribe, "a", "ws-2", true, true},    {Do::Unsubscribe, "a", "ws-2", true, true},
        {Do::Unsubscribe, "a", "ws-1", true, true},  {Do::Subscribe, "a", "ws-1", true, true}, // gone, and back
    };
    // Zero is the mark of a topic without subscribers, which is what "a" has in a new store.
    std::vector<std::uint64_t> seen{0};
    std::uint64_t all = store.subscriptionsMark();
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.topic) + " " + step.session);
        if (step.action == Do::Subscribe)
            ASSERT_TRUE(store.subscribe(step.topic, step.session));
        else if (step.action == Do::Unsubscribe)
            store.unsubscribe(step.topic, step.session);
        else
            store.removeSession(step.session);
        const std::uint64_t mark = store.subscribersMark("a");
        EXPECT_EQ(mark == 0, store.snapshotSubscribers("a").empty());
        if (step.moves) {
            // Zero may come up again, but any other mark has to be new. If a topic that emptied
            // and came back got an old mark, a reader comparing it with the one it remembered
            // would miss the change.
            EXPECT_TRUE(mark == 0 || std::find(seen.begin(), seen.end(), mark) == seen.end()) << mark;
        } else {
            EXPECT_EQ(mark, seen.back());
        }
        seen.push_back(mark);
        const std::uint64_t nowAll = store.subscriptionsMark();
        // The store-wide mark has to grow, which is stricter than the mark of one topic, where
        // being different is enough.
        if (step.movesAll)
            EXPECT_GT(nowAll, all);
        else
            EXPECT_EQ(nowAll, all);
        all = nowAll;
    }
}

// A listener hears of every subscribe the store accepts (a repeated one included), of nothing else, and
// of nothing once it has stopped watching.
TEST(WsSubscriptionStore, TellsItsListenersOfEveryAcceptedSubscribe)
{
    // One topic per session, so the subscribe of "b" by ws-1 below is refused and gives a rejected
    // call to watch.
    ks::ws::WsSubscriptionStore store(ks::ws::WsSubscriptionStore::Config{256, 1});
    std::vector<std::string> told;
    // The list is filled and read without a lock, which works because the listener is called on
    // the subscribing thread, before subscribe returns.
    const int token = store.watchSubscriptions([&](const std::string& topic) { told.push_back(topic); });
    ASSERT_NE(token, 0);
    EXPECT_TRUE(store.subscribe("a", "ws-1"));
    EXPECT_TRUE(store.subscribe("a", "ws-1"));
    EXPECT_FALSE(store.subscribe("b", "ws-1")); // over the session's allowance
    EXPECT_FALSE(store.subscribe("", "ws-2"));
    store.unsubscribe("a", "ws-1");
    EXPECT_TRUE(store.subscribe("b", "ws-2"));
    store.unwatchSubscriptions(token);
    EXPECT_TRUE(store.subscribe("c", "ws-3"));
    // Two for "a", as the repeat counts, and one for "b" from ws-2. The refused calls, the
    // unsubscribe and the subscribe to "c" after unwatching leave nothing.
    EXPECT_EQ(told, (std::vector<std::string>{"a", "a", "b"}));
}

// ---- periodic worker ----

// A paced pass with nothing to do waits for a wake (or its own longer wait); a wake keeps the pace: the
// next pass comes a whole interval after the last, not at once and not when the long wait ends.
TEST(PeriodicWorker, AWakeEndsAPacedWaitAtThePace)
{
    using Wait = ks::ws::detail::PeriodicWorker::Wait;
    // An empty Wait sleeps until woken. Ten minutes is far beyond the 30 seconds allowed for the
    // second pass below, so a worker that slept through the wake could not pass by reaching the
    // end of its wait.
    const std::pair<const char*, Wait> cases[] = {{"until woken", std::nullopt}, {"a long wait", Wait{std::chrono::minutes(10)}}};
    for (const auto& [name, wait] : cases) {
        ks::ws::detail::PeriodicWorker worker;
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> passes;
        const auto count = [&] {
            std::lock_guard lock(mutex);
            return passes.size();
        };
        // The first argument is the least time from one pass to the next; what the pass returns
        // says how long to wait with nothing to do. The lambda captures its own copy of wait,
        // which is a structured binding of the loop.
        worker.startPaced(
            std::chrono::milliseconds(200),
            [&, wait = wait] {
                std::lock_guard lock(mutex);
                passes.push_back(std::chrono::steady_clock::now());
                return wait;
            },
            "paced-worker");
        ASSERT_TRUE(korvtest::eventually([&] { return count() == 1; })) << name;
        // Looked at in the unbounded case alone: a ten-minute wait has a timeout, so it would not
        // show up as an untimed futex wait.
        if (!wait) {
            std::vector<std::string> call;
            EXPECT_TRUE(korvtest::eventually(
                [&] { return korvtest::inUntimedFutexWait(call = korvtest::blockedIn("paced-worker")); }))
                << name << ": the worker is in " << testing::PrintToString(call);
        }
        worker.wake();
        ASSERT_TRUE(korvtest::eventually([&] { return count() == 2; }, std::chrono::seconds(30))) << name;
        // Comes before the lock is taken: a pass needs the same mutex to finish, so a stop that
        // waits for the pass would hang with the mutex held here.
        worker.stop();
        std::lock_guard lock(mutex);
        // The pace counts from the start of a pass, a little before the pass noted its time.
        EXPECT_GE(passes[1] - passes[0], std::chrono::milliseconds(150)) << name;
    }
}

// A long pass does not stretch the period: the next starts an interval after the long one started, not an
// interval after it ended. The first pass is held for most of the interval (until the clock says so: the
// event waited for is that time); the next then follows its end within a small part of an interval (about
// 200 ms here), where a pace from the end of the pass would wait the whole interval (2 s) after it: the check
// sits at half an interval, far from both.
TEST(PeriodicWorker, ALongPassDoesNotStretchThePeriod)
{
    ks::ws::detail::PeriodicWorker worker;
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> starts;
    std::chrono::steady_clock::time_point firstEnd;
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return starts.size();
    };
    const std::chrono::milliseconds interval(2000);
    worker.start(
        interval,
        [&] {
            // Taken before the lock, so waiting for the mutex does not shift the recorded start.
            const auto start = std::chrono::steady_clock::now();
            bool first = false;
            {
                std::lock_guard lock(mutex);
                starts.push_back(start);
                first = starts.size() == 1;
            }
            if (first) {
                // Holds the first pass until 2000 * 9 / 10 = 1800 ms have gone by. ASSERT_TRUE can
                // stand here because the lambda returns void; a failure leaves the lambda and not
                // the test.
                ASSERT_TRUE(korvtest::eventually(
                    [&] { return std::chrono::steady_clock::now() - start >= interval * 9 / 10; }));
                std::lock_guard lock(mutex);
                firstEnd = std::chrono::steady_clock::now();
            }
        },
        "long-pass");
    ASSERT_TRUE(korvtest::eventually([&] { return count() >= 2; }, std::chrono::seconds(30)));
    worker.stop();
    std::lock_guard lock(mutex);
    EXPECT_LT(starts[1] - firstEnd, interval / 2)
        << "the second pass started " << (starts[1] - firstEnd) / std::chrono::milliseconds(1)
        << " ms after the first ended";
}

// Without subscribers the status thread has nothing to look at: it sleeps until a subscribe to its topic,
// pushes to the subscriber, and sleeps again once the last one has gone.
TEST(ServerStatusPublisher, WithoutSubscribersItsThreadSleepsUntilASubscribe)
{
    FakeNetworkController controller;
    ks::ws::WsSubscriptionStore store;
    RecordingBroadcaster broadcaster;
    // Declared after the three objects it refers to, so it is destroyed first.
    ks::ws::ServerStatusPublisher publisher(controller, store, broadcaster, {20});
    publisher.start();
    std::vector<std::string> call;
    const auto asleep = [&] { return korvtest::inUntimedFutexWait(call = korvtest::blockedIn("ws-status")); };
    // The thread has to be asleep before anyone subscribes; otherwise the push below could come
    // from a pass already under way and would not show that the subscribe woke it.
    EXPECT_TRUE(korvtest::eventually(asleep)) << "the status thread is in " << testing::PrintToString(call);
    // A subscribe to another topic must bring no status push; a stray one would break the count of
    // one below.
    store.subscribe("other/topic", "ws-1");
    store.subscribe("server/status", "ws-1");
    EXPECT_TRUE(korvtest::eventually([&] { return broadcaster.pushes().size() == 1; }));
    // Leaves the topic without subscribers again, so the thread has to go back to a wait without a
    // timeout and not keep polling.
    store.removeSession("ws-1");
    EXPECT_TRUE(korvtest::eventually(asleep)) << "the status thread is in " << testing::PrintToString(call);
    publisher.stop();
    EXPECT_EQ(broadcaster.pushes().size(), 1u);
}

// ---- router ----

struct RouterCase {
    const char* op;
    const char* type;
    int runtime; // -1: no check, 0: check false, 1: check true
    const char* expect; // handler name or error code
};

TEST(WsRouter, GateAndDispatch)
{
    // With the runtime inactive, server ops pass except the dashboard ones. An unknown prefix is
    // UNKNOWN_OP even then, while a device op is stopped by the gate before the absent device
    // handler matters. A prefix counts with its slash and its case: "network/" is routed,
    // "network", "networkx/live" and "Server/config" are not.
    const std::vector<RouterCase> cases = {
        {"server/config", "request", 0, "server"},
        {"server/status", "subscribe", 0, "server"},
        {"server/auth/offline-login", "request", 0, "server"},
        {"network/live", "request", 0, "runtime_inactive"},
        {"notifications/live", "subscribe", 0, "runtime_inactive"},
        {"device/identify", "request", 0, "runtime_inactive"},
        {"server/dashboard/workspace/get", "request", 0, "runtime_inactive"},
        {"Server/config", "request", 0, "UNKNOWN_OP"},
        {"session/logs", "request", 0, "UNKNOWN_OP"},
        {"", "request", 0, "UNKNOWN_OP"},
        {"notifications/live", "subscribe", 1, "network"},
        {"network/", "request", 1, "network"},
        {"networkx/live", "request", 1, "UNKNOWN_OP"},
        {"network", "request", 1, "UNKNOWN_OP"},
        {"device/identify", "request", 1, "UNKNOWN_OP"}, // no device handler
        {"server/dashboard/workspace/get", "request", -1, "server"},
        {"network/live", "request", -1, "network"},
    };
    auto network = std::make_shared<FakeHandler>("network");
    auto server = std::make_shared<FakeHandler>("server");
    ks::ws::WsSubscriptionStore store;
    for (const auto& c : cases) {
        ks::ws::WsRouter::RuntimeActiveCheck check;
        // For runtime -1 the check stays an empty function, which the router takes as active:
        // "network/live" then reaches its handler.
        if (c.runtime >= 0)
            check = [v = c.runtime == 1] { return v; };
        ks::ws::WsRouter router(network, nullptr, server, check);
        auto session = std::make_shared<FakeSession>("ws-1");
        router.route(session, WsEnvelope{"id-1", c.type, c.op, ""}, store);
        ASSERT_EQ(session->sent().size(), 1u) << c.op;
        const auto reply = session->last();
        EXPECT_EQ(reply["id"], "id-1");
        EXPECT_EQ(reply["op"], c.op);
        // Reduces each kind of reply to one word: the code of an error, the handler's name from a
        // response, or "ack", since an ack's payload has no "handler" member.
        const std::string got = reply["type"] == "error" ? reply["payload"]["code"].get<std::string>()
                                                          : reply["payload"].value("handler", std::string("ack"));
        // The table names the handler, but an ack does not, so a subscribe row such as
        // "notifications/live" with the runtime active expects "ack". Error codes are compared as
        // they stand.
        const std::string expect = std::string(c.expect) == "server" || std::string(c.expect) == "network"
                                       ? (std::string(c.type) == "request" ? c.expect : "ack")
                                       : c.expect;
        EXPECT_EQ(got, expect) << c.op << " runtime " << c.runtime;
        if (std::string(c.expect) == "runtime_inactive") {
            EXPECT_EQ(reply["payload"]["message"], "Open a Rig before using this feature.");
        }
    }
    // A closed session gets nothing and reaches no handler.
    ks::ws::WsRouter router(network, nullptr, server, {});
    auto closed = std::make_shared<FakeSession>("ws-2");
    closed->setOpen(false);
    // The handler has already recorded ops from the table above, so the check compares with this
    // count and not with zero.
    const auto before = server->ops().size();
    router.route(closed, WsEnvelope{"", "request", "server/config", ""}, store);
    EXPECT_TRUE(closed->sent().empty());
    EXPECT_EQ(server->ops().size(), before);
}

TEST(WsRouter, CleanupThatThrowsLetsOthersRun)
{
    CapturedLog log;
    auto network = std::make_shared<FakeHandler>("network");
    auto device = std::make_shared<FakeHandler>("device");
    auto server = std::make_shared<FakeHandler>("server");
    // The device handler is passed between the other two, and both of those are checked below, so
    // a router that gave up at the first exception would leave at least one of them uncalled.
    device->throwOnClose = true;
    ks::ws::WsRouter router(network, device, server, {});
    EXPECT_NO_THROW(router.handleSessionClosed("ws-7"));
    EXPECT_EQ(network->closed(), std::vector<std::string>{"ws-7"});
    EXPECT_EQ(server->closed(), std::vector<std::string>{"ws-7"});
    const auto lines = linesWith(log, "WS session cleanup failed");
    // One record, naming the session and the exception's text; the two cleanups that worked log no
    // failure.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["session_id"], "ws-7");
    EXPECT_EQ(lines[0]["error_message"], "cleanup failed");
}

// ---- payload logger ----

TEST(WsPayloadLogger, SecretNames)
{
    // Case does not matter, and the secret word may end a longer name, as in "newPassword" or
    // "user_password".
    for (const char* name : {"password", "Password", "PASSPHRASE", "newPassword", "clientSecret", "accessToken",
                             "offlineTicket", "registrationProof", "pin", "pinNumber", "k0Hex", "signingKey",
                             "k0KeyHex", "user_password"})
        EXPECT_TRUE(ks::ws::WsPayloadLogger::isSecretName(name)) << name;
    // Near misses that have to stay readable in the log: "mapping" and "pinned" contain "pin"
    // without being one, "keys" and "proofs" are plurals, and "passwordHint" goes on after the
    // secret word.
    for (const char* name : {"mapping", "email", "deviceId", "keys", "pinned", "proofs", "name", "passwordHint"})
        EXPECT_FALSE(ks::ws::WsPayloadLogger::isSecretName(name)) << name;
}

TEST(WsPayloadLogger, Redaction)
{
    struct Case {
        std::string in, out;
    };
    // Whatever the value's type, the mask is a string: the number 1234 and the whole object under
    // "token" both become "***", and the brace inside "x}" does not end that object early. Names
    // are compared after decoding, so an escaped "w" does not hide "password", while the output
    // keeps the input's spelling and spaces. A secret word used as a value or an array element
    // stays.
    const std::vector<Case> cases = {
        {R"({"email":"a@b","password":"hunter2"})", R"({"email":"a@b","password":"***"})"},
        {R"({"payload":{"signet":{"k0Hex" : "00ff","nested":[{"Pin":1234}]}}})",
         R"({"payload":{"signet":{"k0Hex" : "***","nested":[{"Pin":"***"}]}}})"},
        {R"({"token":{"a":[1,"x}"]},"b":"token"})", R"({"token":"***","b":"token"})"},
        {R"({"pass\u0077ord":"x","mapping":"ok"})", R"({"pass\u0077ord":"***","mapping":"ok"})"},
        // Text that does not parse is masked with the same names.
        {R"({"offlineTicket":"abc", "x": )", R"({"offlineTicket":"***", "x": )"},
        {R"({"password":"unterminated)", R"({"password":"***")"},
        {R"(["password","value"])", R"(["password","value"])"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ks::ws::WsPayloadLogger::redactSecrets(c.in), c.out) << c.in;
}

TEST(WsPayloadLogger, PrepareAndThin)
{
    // Not handed to the logger, yet advance() below moves the time it goes by, so the clock has to
    // exist while the logger is used.
    NXManualSystemTime clock(0, 1'000'000);
    ks::ws::WsPayloadLogger logger({true, 30000, 10});
    auto p = logger.preparePayload("0123456789");
    EXPECT_FALSE(p.truncated);
    // Eleven bytes against a limit of ten: the first ten are kept and totalBytes still reports
    // eleven. The ten-byte text above fits exactly and is not cut.
    p = logger.preparePayload("0123456789A");
    EXPECT_TRUE(p.truncated);
    EXPECT_EQ(p.text, "0123456789");
    EXPECT_EQ(p.totalBytes, 11u);
    EXPECT_EQ(p.loggedBytes, 10u);

    // Each direction and op pair is thinned on its own, so logging universe 1 does not silence
    // universe 2.
    for (const char* op : {"network/live", "network/dmx-overview", "network/dmx-universe/artnet/1",
                           "network/dmx-universe/artnet/2"}) {
        EXPECT_TRUE(logger.shouldLogForOp("out", op)) << op;
        EXPECT_FALSE(logger.shouldLogForOp("out", op)) << op;
        EXPECT_TRUE(logger.shouldLogForOp("in", op)) << op; // each direction on its own
    }
    // An op outside these streams is logged each time, even twice at the same moment.
    EXPECT_TRUE(logger.shouldLogForOp("out", "server/status"));
    EXPECT_TRUE(logger.shouldLogForOp("out", "server/status"));
    // One millisecond short of the 30,000 is still refused. That refusal must not restart the
    // interval, or the single millisecond added next would not be enough.
    clock.advance(std::chrono::milliseconds(29999));
    EXPECT_FALSE(logger.shouldLogForOp("out", "network/live"));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(logger.shouldLogForOp("out", "network/live"));
}

TEST(WsPayloadLogger, ThrottleMapStaysBoundedUnderDistinctOps)
{
    NXManualSystemTime clock(0, 1'000'000);
    ks::ws::WsPayloadLogger logger({true, 30000, 10});
    constexpr auto bound = ks::ws::WsPayloadLogger::kMaxThrottleKeys;
    EXPECT_TRUE(logger.shouldLogForOp("out", "network/live"));
    const std::string tail(1000, 'x');
    // Each op is new, so each is logged, and there are twice as many as the map may hold. The long
    // tail makes each key over a thousand characters.
    for (std::size_t n = 0; n < 2 * bound; ++n)
        EXPECT_TRUE(logger.shouldLogForOp("in", "network/dmx-universe/" + std::to_string(n) + "-" + tail)) << n;
    EXPECT_LE(logger.throttleKeyCount(), bound);

    // The streams a client has no hand in are thinned as before.
    EXPECT_FALSE(logger.shouldLogForOp("out", "network/live"));
    // After the flood a new outbound stream still gets an entry: its first line is logged and its
    // second held back. The check just above shows that the entry for "network/live", made before
    // the flood, was not pushed out.
    EXPECT_TRUE(logger.shouldLogForOp("out", "network/dmx-universe/artnet/1"));
    EXPECT_FALSE(logger.shouldLogForOp("out", "network/dmx-universe/artnet/1"));
    clock.advance(std::chrono::milliseconds(30000));
    EXPECT_TRUE(logger.shouldLogForOp("out", "network/live"));
    EXPECT_FALSE(logger.shouldLogForOp("out", "network/live"));
    EXPECT_LE(logger.throttleKeyCount(), bound);
}

TEST(WsPayloadLogger, OutboundRecordFields)
{
    CapturedLog log(NXLogging::LogLevel::debug);
    ks::ws::WsPayloadLogger logger;
    // For a group the record names the first session and gives the size, here ws-3 and 2. An
    // event's envelope id is empty, so the request id comes from the payload.
    logger.logOutbound({"ws-3", "ws-4"},
                       ws_helpers::buildEvent("device/update/completed", json{{"requestId", "q1"}, {"deviceId", "d1"}}));
    // No sessions, so no session_id in the record. The envelope's own id "r5" wins over the
    // payload's requestId.
    logger.logOutbound({}, ws_helpers::buildResponse("r5", "x", json{{"requestId", "ignored"}}));
    const auto lines = linesWith(log, "ws.payload.outbound");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["session_id"], "ws-3");
    EXPECT_EQ(lines[0]["group_size"], 2);
    EXPECT_EQ(lines[0]["request_id"], "q1");
    EXPECT_EQ(lines[0]["device_id"], "d1");
    EXPECT_EQ(lines[0]["payload_truncated"], false);
    EXPECT_FALSE(lines[0].contains("message"));
    EXPECT_FALSE(lines[1].contains("session_id"));
    EXPECT_EQ(lines[1]["request_id"], "r5");
    EXPECT_FALSE(lines[1].contains("device_id"));
}

// ---- publishers ----

TEST(ServerStatusPublisher, PushesOnChange)
{
    FakeNetworkController controller;
    ks::ws::WsSubscriptionStore store;
    RecordingBroadcaster broadcaster;
    ks::ws::ServerStatusPublisher publisher(controller, store, broadcaster);
    publisher.publishIfNeeded();
    EXPECT_EQ(controller.statusCalls, 0); // not asked without subscribers
    EXPECT_TRUE(broadcaster.pushes().empty());

    store.subscribe("server/status", "ws-1");
    // Two passes but one push: the second finds the same status and the same subscriptions.
    publisher.publishIfNeeded();
    publisher.publishIfNeeded();
    ASSERT_EQ(broadcaster.pushes().size(), 1u);
    EXPECT_EQ(broadcaster.pushes()[0].text, R"({"id":"","op":"server/status","payload":{"status":"STARTING"},"type":"response"})");

    store.subscribe("server/status", "ws-2"); // a new subscriber: both get it again
    publisher.publishIfNeeded();
    ASSERT_EQ(broadcaster.pushes().size(), 2u);
    EXPECT_EQ(broadcaster.pushes()[1].sessions.size(), 2u);

    controller.status = ServerStatusType::RUNNING;
    publisher.publishIfNeeded();
    ASSERT_EQ(broadcaster.pushes().size(), 3u);
    EXPECT_EQ(json::parse(broadcaster.pushes()[2].text)["payload"]["status"], "RUNNING");

    store.removeSession("ws-1");
    store.removeSession("ws-2");
    // This pass is the one that sees the topic empty. The status is RUNNING before and after, so
    // the push to the next subscriber comes from the new subscription and not from a change.
    publisher.publishIfNeeded();
    store.subscribe("server/status", "ws-1"); // after the last left, the next always gets a push
    publisher.publishIfNeeded();
    EXPECT_EQ(broadcaster.pushes().size(), 4u);

    // The value 9 has no name among the first four rows and falls back to RUNNING.
    for (auto [status, wire] : std::vector<std::pair<int, const char*>>{{0, "IDLE"}, {1, "STARTING"}, {2, "RESETTING"}, {3, "RUNNING"}, {9, "RUNNING"}})
        EXPECT_STREQ(ks::ws::ServerStatusPublisher::statusToWireValue(static_cast<ServerStatusType>(status)), wire);
}

// Within one pass a session leaves and comes back: the list reads as before, yet the new subscription
// is owed the status.
TEST(ServerStatusPublisher, EverySubscriptionGetsTheStatusEvenWhenTheListLooksUnchanged)
{
    struct Case {
        const char* name;
        std::vector<std::string> before; // subscribed and pushed to
        std::function<void(ks::ws::WsSubscriptionStore&)> betweenPasses;
    };
    // After each of these changes the list of sessions equals the one pushed to before, so
    // comparing lists would find nothing. In the last case the topic's mark does not move either;
    // the store's listeners are what hear of a repeated subscribe.
    const std::vector<Case> cases = {
        {"the only subscriber unsubscribes and subscribes again", {"ws-1"},
         [](auto& store) {
             store.unsubscribe("server/status", "ws-1");
             store.subscribe("server/status", "ws-1");
         }},
        {"one of two leaves by closing; its id comes back", {"ws-1", "ws-2"},
         [](auto& store) {
             store.removeSession("ws-2");
             store.subscribe("server/status", "ws-2");
         }},
        {"a subscriber subscribes once more", {"ws-1"}, [](auto& store) { store.subscribe("server/status", "ws-1"); }},
    };
    for (const auto& c : cases) {
        // New objects for each case, so the push counts start from zero and no remembered status
        // carries over.
        FakeNetworkController controller;
        ks::ws::WsSubscriptionStore store;
        RecordingBroadcaster broadcaster;
        ks::ws::ServerStatusPublisher publisher(controller, store, broadcaster);
        for (const auto& id : c.before)
            store.subscribe("server/status", id);
        publisher.publishIfNeeded();
        ASSERT_EQ(broadcaster.pushes().size(), 1u) << c.name;
        c.betweenPasses(store);
        publisher.publishIfNeeded();
        ASSERT_EQ(broadcaster.pushes().size(), 2u) << c.name;
        EXPECT_EQ(json::parse(broadcaster.pushes()[1].text)["payload"]["status"], "STARTING") << c.name;
        publisher.publishIfNeeded(); // and once only
        EXPECT_EQ(broadcaster.pushes().size(), 2u) << c.name;
    }
}

TEST(NotificationPublisher, OnlyToSubscribers)
{
    ks::ws::WsSubscriptionStore store;
    RecordingBroadcaster broadcaster;
    ks::ws::NotificationPublisher publisher(store, broadcaster);
    // Sent to nobody and not kept: after the subscribe below there is one push, for the second
    // call, and none for this one.
    publisher.publishInfo("Rig reset");
    EXPECT_TRUE(broadcaster.pushes().empty());
    store.subscribe("notifications/live", "ws-1");
    publisher.publishInfo("Rig reset");
    ASSERT_EQ(broadcaster.pushes().size(), 1u);
    EXPECT_EQ(broadcaster.pushes()[0].text, R"({"id":"","op":"notifications/live","payload":{"message":"Rig reset"},"type":"event"})");
}

// The periodic push carries the record without its groups; the groups go as the event "network/groups"
// to the same subscribers when they differ from the last pushed (and again for the next rig), never in
// every push.
TEST(NetworkLivePublisher, GroupsArePushedApartWhenTheyChange)
{
    class GroupsProvider final : public INetworkLiveProvider {
    public:
        model::LiveDataResponse getNetworkLiveData() override
        {
            // Edited as JSON and converted back on each call, so a change of name shows in the
            // next pass. This is the one read overridden here, and the pushes still carry its
            // groups, so the base class's other reads draw on it.
            json record = makeLiveRecord(2);
            json group = model::DeviceGroup();
            group["id"] = "g-1";
            group["name"] = name;
            group["deviceIds"] = json::array({"dev-0"});
            record["data"]["groups"] = json::array({group});
            return record.get<model::LiveDataResponse>();
        }
        std::string name = "Front";
    } provider;
    ks::ws::WsSubscriptionStore store;
    RecordingBroadcaster broadcaster;
    bool active = true;
    ks::ws::NetworkLivePublisher publisher(provider, store, broadcaster, {}, [&] { return active; });
    store.subscribe("network/live", "ws-1");
    // Returns the ops pushed since the last call and clears them, so each check below covers just
    // the passes run in between. Reading and clearing are two steps, which is fine as the passes
    // run on this thread.
    const auto ops = [&] {
        std::vector<std::string> out;
        for (const auto& push : broadcaster.pushes())
            out.push_back(json::parse(push.text)["op"]);
        broadcaster.clear();
        return out;
    };
    publisher.runPass();
    const auto first = broadcaster.pushes();
    ASSERT_EQ(first.size(), 2u);
    json whole = provider.getNetworkLiveData();
    const json groups = whole["data"]["groups"];
    // The expected push is the provider's record with the groups taken out; the same groups are
    // then expected in the event.
    whole["data"].erase("groups");
    EXPECT_EQ(json::parse(first[0].text)["payload"], whole);
    const json event = json::parse(first[1].text);
    EXPECT_EQ(event, (json{{"id", ""}, {"type", "event"}, {"op", "network/groups"}, {"payload", {{"groups", groups}}}}));
    EXPECT_EQ(first[1].sessions, std::vector<std::string>{"ws-1"});
    // Each a snapshot that takes the place of the subscriber's unsent one of its op.
    EXPECT_EQ(first[0].latestKey, "network/live");
    EXPECT_EQ(first[1].latestKey, "network/groups");
    broadcaster.clear();

    publisher.runPass();
    EXPECT_EQ(ops(), std::vector<std::string>{"network/live"});
    // The new name sends the groups once; the second pass after it finds them already pushed and
    // sends the live record alone.
    provider.name = "Front left";
    publisher.runPass();
    publisher.runPass();
    EXPECT_EQ(ops(), (std::vector<std::string>{"network/live", "network/groups", "network/live"}));
    // The pass while inactive pushes nothing but makes the publisher forget the groups it sent, so
    // they go out again afterwards although they have not changed.
    active = false;
    publisher.runPass();
    active = true;
    publisher.runPass();
    EXPECT_EQ(ops(), (std::vector<std::string>{"network/live", "network/groups"}));
}

TEST(NetworkLivePublisher, PassesSummaryAndSlowLines)
{
    NXManualSystemTime clock(0, 5'000'000);
    CapturedLog log;
    FakeLiveProvider provider(3);
    ks::ws::WsSubscriptionStore store;
    RecordingBroadcaster broadcaster;
    bool active = false;
    ks::ws::NetworkLivePublisher publisher(provider, store, broadcaster, {}, [&] { return active; });

    publisher.runPass(); // paused: provider not asked
    EXPECT_EQ(provider.calls, 0);
    active = true;
    publisher.runPass(); // no subscribers: only the summary
    EXPECT_TRUE(broadcaster.pushes().empty());
    auto summaries = linesWith(log, "ws.network.snapshot");
    ASSERT_EQ(summaries.size(), 1u);
    // Parsed a second time because the record's payload member is a string that holds JSON.
    const auto summary = json::parse(summaries[0]["payload"].get<std::string>());
    ASSERT_EQ(summary["devices"].size(), 3u);
    const json& entry = summary["devices"][1];
    EXPECT_EQ(entry["id"], "dev-1");
    EXPECT_EQ(entry["deviceName"], "Wash 1");
    EXPECT_EQ(entry["ipAddress"], "10.0.0.2");
    EXPECT_EQ(entry["ports"], (json{{{"index", 1}, {"target", "U1"}}}));
    // The six members compared by name below, and the ports.
    EXPECT_EQ(entry.size(), 7u);
    EXPECT_EQ(summary["disconnected"], json::array());
    // Each member as the record's text has it.
    const json text = json::parse(*provider.getNetworkLiveText())["data"]["devices"][1];
    for (const char* name : {"id", "deviceName", "modelDescription", "connectionStatus", "ipAddress", "nodeType"})
        EXPECT_EQ(entry[name], text[name]) << name;
    EXPECT_EQ(entry["nodeType"], "Controller");

    store.subscribe("network/live", "ws-1");
    // Two passes give two pushes although nothing changed: the live record goes out on each pass
    // with a subscriber. The summary does not repeat, as the manual clock has not moved.
    publisher.runPass();
    publisher.runPass();
    ASSERT_EQ(broadcaster.pushes().size(), 2u);
    EXPECT_EQ(linesWith(log, "ws.network.snapshot").size(), 1u);
    const auto push = json::parse(broadcaster.pushes()[0].text);
    EXPECT_EQ(push["id"], "");
    EXPECT_EQ(push["type"], "response");
    EXPECT_EQ(push["payload"]["data"]["devices"].size(), 3u);
    std::string direct;
    writeJsonText(direct, provider.getNetworkLiveData());
    // Compared as text, so the push has to match the record's own writing byte for byte and not
    // just in meaning.
    EXPECT_EQ(broadcaster.pushes()[0].text, ks::ws::NetworkLivePublisher::buildNetworkLiveEnvelope(direct));
    // Text that is no JSON becomes a null payload, so the envelope around it still parses.
    EXPECT_EQ(json::parse(ks::ws::NetworkLivePublisher::buildNetworkLiveEnvelope("{x"))["payload"], nullptr);

    // 30 s later: the summary again. The provider fails on its second call of the pass (the summary's).
    clock.advance(std::chrono::seconds(30));
    // Starts the call numbers again, so that 1 is the push's read and 2 the summary's in the pass
    // that follows.
    provider.calls = 0;
    provider.throwOnCall = 2;
    publisher.runPass();
    EXPECT_EQ(broadcaster.pushes().size(), 3u); // the push went out
    EXPECT_EQ(linesWith(log, "network snapshot build error").size(), 1u);
    provider.throwOnCall = 0;

    // A pass that takes 500 ms is reported.
    provider.onCall = [&] { clock.advance(std::chrono::milliseconds(500)); };
    // The hook moves the manual clock during the provider's read, so the pass measures 500 ms
    // without any real waiting.
    publisher.runPass();
    const auto slow = linesWith(log, "publishSnapshot was slow");
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0]["metadata"]["durationMs"], "500");
    EXPECT_EQ(linesWith(log, "network/live publish begin").size(), 2u);
    // Without this, each later read would move the clock by another 500 ms and blur the 30-second
    // steps below.
    provider.onCall = nullptr;

    // Every 30 s, but only a network that changed since the last summary logged is logged again; a rig
    // opened again logs its first summary whatever it holds.
    clock.advance(std::chrono::seconds(30));
    // The summary is due but the three devices are the same, so the count stays at one.
    publisher.runPass();
    EXPECT_EQ(linesWith(log, "ws.network.snapshot").size(), 1u);
    provider.replace(4);
    publisher.runPass(); // not due yet
    clock.advance(std::chrono::seconds(30));
    publisher.runPass();
    summaries = linesWith(log, "ws.network.snapshot");
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(json::parse(summaries[1]["payload"].get<std::string>())["devices"].size(), 4u);
    // An inactive pass ends the rig as far as the summary goes: the same four devices are logged
    // again once it is active, which makes three.
    active = false;
    publisher.runPass();
    active = true;
    clock.advance(std::chrono::seconds(30));
    publisher.runPass();
    EXPECT_EQ(linesWith(log, "ws.network.snapshot").size(), 3u);
}

// A large rig's summary stays out of the default log whole: the info record holds, within its bound, the
// entries that are new or changed since the last summary logged, and the counts.
TEST(NetworkLivePublisher, LargeSummaryLogsWhatChangedWithinItsBound)
{
    NXManualSystemTime clock(0, 5'000'000);
    CapturedLog log(NXLogging::LogLevel::debug);  // the default level: the whole summary is a verbose line
    FakeLiveProvider provider(100);
    ks::ws::WsSubscriptionStore store;
    RecordingBroadcaster broadcaster;
    // An empty activity check counts as active, so the passes run.
    ks::ws::NetworkLivePublisher publisher(provider, store, broadcaster, {}, {});
    const auto payloads = [&] {
        std::vector<json> out;
        for (const json& line : linesWith(log, "ws.network.snapshot")) {
            // EXPECT checks work in this lambda, while an ASSERT would not compile, because the
            // lambda returns a value.
            EXPECT_EQ(line["level"], "INFO");
            const std::string text = line["payload"].get<std::string>();
            EXPECT_LE(text.size(), ks::ws::NetworkLivePublisher::kSummaryLogBytes);
            out.push_back(json::parse(text));
        }
        return out;
    };

    publisher.runPass();
    auto summaries = payloads();
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["deviceCount"], 100);
    EXPECT_EQ(summaries[0]["disconnectedCount"], 0);
    ASSERT_GT(summaries[0]["devices"].size(), 0u);
    EXPECT_EQ(summaries[0]["devices"][0]["id"], "dev-0");
    EXPECT_GT(summaries[0]["omitted"].get<std::size_t>(), 0u);
    // Each device is either listed or counted as omitted, so the two add up to 100; the checks
    // above make sure that neither part is empty.
    EXPECT_EQ(summaries[0]["devices"].size() + summaries[0]["omitted"].get<std::size_t>(), 100u);

    // One device more: the next summary names it alone; an unchanged network is not logged again.
    provider.replace(101);
    clock.advance(std::chrono::seconds(30));
    publisher.runPass();
    clock.advance(std::chrono::seconds(30));
    publisher.runPass();
    summaries = payloads();
    ASSERT_EQ(summaries.size(), 2u);
    // The single entry is at index 100, the 101st device. Devices the first record left out for
    // lack of room count as known and are not listed later, so omitted is 0.
    EXPECT_EQ(summaries[1], (json{{"deviceCount", 101},
                                  {"disconnectedCount", 0},
                                  {"devices", json::array({json::parse(ks::ws::NetworkLivePublisher::buildSummaryPayload(
                                                               provider.getNetworkLiveData()))["devices"][100]})},
                                  {"disconnected", json::array()},
                                  {"omitted", 0}}));
}

// However long a summary takes (a flood of thousands of devices on a loaded server), a subscriber's
// pushes keep coming meanwhile: here the summary's read of the record is held until the pushes went on.
TEST(NetworkLivePublisher, PushesKeepTheirPaceWhileASummaryIsBuilt)
{
    class HeldSummaryProvider final : public INetworkLiveProvider {
    public:
        model::LiveDataResponse getNetworkLiveData() override { return record_; }
        // The summary's read.
        std::shared_ptr<const model::LiveDataResponse> getNetworkLiveRecord() override
        {
            std::unique_lock lock(mutex_);
            held_ = true;
            // The wait gives up the mutex, so held() can answer meanwhile. Testing the flag covers
            // a wake without cause and a release that came before the wait.
            released_.wait(lock, [this] { return release_; });
            return std::make_shared<const model::LiveDataResponse>(record_);
        }
        // The push's read.
        LivePushTexts getNetworkLivePushTexts() override
        {
            auto text = std::make_shared<std::string>();
            writeJsonText(*text, record_);
            // The second text is the groups, an empty list. This read takes no lock and waits for
            // nothing, so the pushes can go on while the summary's read is held.
            return {std::move(text), std::make_shared<const std::string>("[]")};
        }
        bool held()
        {
            std::lock_guard lock(mutex_);
            return held_;
        }
        void release()
        {
            {
                // The flag is set under the mutex so the waiting read cannot miss it; the lock
                // ends before the notify, so the woken thread can take it straight away.
                std::lock_guard lock(mutex_);
                release_ = true;
            }
            released_.notify_all();
        }

    private:
        // Const, so the push's read and the summary's read can use it from two threads without the
        // lock.
        const model::LiveDataResponse record_ = makeLiveRecord(3);
        std::mutex mutex_;
        std::condition_variable released_;
        bool held_ = false;
        bool release_ = false;
    } provider;
    ks::ws::WsSubscriptionStore store;
    RecordingBroadcaster broadcaster;
    store.subscribe("network/live", "ws-1");
    ks::ws::NetworkLivePublisher publisher(provider, store, broadcaster, {5, 30000, 500}, [] { return true; });
    publisher.start();
    // Counting starts once the summary is inside its read. Pushes made before that would not show
    // that the two run independently.
    ASSERT_TRUE(korvtest::eventually([&] { return provider.held(); }));
    const std::size_t before = broadcaster.pushes().size();
    EXPECT_TRUE(korvtest::eventually([&] { return broadcaster.pushes().size() >= before + 5; }))
        << broadcaster.pushes().size() - before << " pushes while the summary was built";
    // Has to come before stop(): the summary's read waits for this flag, and a stop that waits for
    // that read would never return.
    provider.release();
    publisher.stop();
}

TEST(NetworkRefreshScheduler, ErrorsCallbackAndSlowLine)
{
    NXManualSystemTime clock(0, 1'000'000);
    CapturedLog log;
    FakeNetworkController controller;
    int callbacks = 0;
    bool active = true;
    ks::ws::NetworkRefreshScheduler scheduler(controller, {}, [&] { ++callbacks; }, [&] { return active; });
    scheduler.runPass();
    EXPECT_EQ(callbacks, 1);
    controller.onRefresh = [] { throw std::runtime_error("model busy"); };
    // The exception must not leave runPass; it becomes one log line, and the callback is left out
    // because the refresh did not finish.
    scheduler.runPass();
    EXPECT_EQ(callbacks, 1); // skipped after a failed refresh
    EXPECT_EQ(linesWith(log, "network-refresh: refresh error").size(), 1u);
    active = false;
    scheduler.runPass();
    // The good refresh and the failed one, which the fake counts before its hook throws. The
    // inactive pass adds none.
    EXPECT_EQ(controller.refreshCalls, 2);
    active = true;
    // One millisecond under the limit logs nothing, while exactly 2000 ms below counts as slow.
    // The hook moves the manual clock, so neither pass takes that long.
    controller.onRefresh = [&] { clock.advance(std::chrono::milliseconds(1999)); };
    scheduler.runPass();
    EXPECT_TRUE(linesWith(log, "refreshNetwork was slow").empty());
    controller.onRefresh = [&] { clock.advance(std::chrono::milliseconds(2000)); };
    scheduler.runPass();
    EXPECT_EQ(linesWith(log, "refreshNetwork was slow").size(), 1u);
}

TEST(Publishers, StopAfterCurrentPassAndTwice)
{
    FakeNetworkController controller;
    std::atomic<bool> inPass{false};
    std::atomic<bool> release{false};
    controller.onRefresh = [&] {
        inPass = true;
        // Keeps the refresh, and so the pass, running until the releaser sets the flag.
        while (!release)
            std::this_thread::yield();
    };
    ks::ws::NetworkRefreshScheduler scheduler(controller, {5});
    scheduler.start();
    scheduler.start(); // a second start does nothing
    // Without this wait stop() could come before the first pass had begun, and there would be no
    // pass for it to wait for.
    while (!inPass)
        std::this_thread::yield();
    // A thread of its own, because this one is blocked in stop() until the flag is set. The 50 ms
    // give stop() time to begin while the pass is still held.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release = true;
    });
    scheduler.stop(); // waits for the pass
    // Had stop() returned without waiting for the pass, it would be back well before the 50 ms
    // were over and the flag would still be false.
    EXPECT_TRUE(release);
    releaser.join();
    // Read after the first stop, so an equal count after the second one shows that it started no
    // pass.
    const int calls = controller.refreshCalls;
    scheduler.stop();
    EXPECT_EQ(controller.refreshCalls, calls);
}

} // namespace

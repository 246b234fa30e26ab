// The rig runtime routes over the real rig runtime service (a fake runtime bundle), beside the rig routes.
#include "RigTestSupport.h"
#include "foundation/StringFunctions.h"
#include "http/RouteBodies.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "http/RigRuntimeRoutes.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkManagers.h"
#include "runtime/RigRuntimeService.h"
#include "runtime/RigUniverseScope.h"
#include "runtime/RuntimeTestSupport.h"

namespace {

using namespace rigtest;
using namespace std::chrono_literals;

// Runs the real RigRuntimeService over a fake factory, so tests steer starts through the factory's
// flags and count them in factory.calls. The order of the members matters: each is built from
// those above it, and they are destroyed in reverse, so the service goes before the parts it
// refers to.
class RigRuntimeRoutesTest : public RigServerTest {
protected:
    rttest::FakeFactory factory;
    KorvSetRuntimeHost host{factory.factory()};
    LazyNetworkManagers managers{host};
    LazyDeviceController device{host};
    RigUniverseScope scope;
    // Shared with the route handlers, which keep it alive for as long as they exist. The callback
    // passed here does nothing.
    std::shared_ptr<RigRuntimeService> runtime = std::make_shared<RigRuntimeService>(
        host, managers, device, scope, repository, [] {}, RigRuntimeService::kDefaultDiscoveryWindow);

    void configure(ks::http::HttpServer& http) override {
        // Registers both route groups on one server, so a test can see how a running runtime
        // affects the rig routes.
        http.setRouteHandlers(ks::http::RouteGroup::RigRuntime, ks::http::makeRigRuntimeRouteHandlers(http, runtime));
        // The rig routes as the bootstrap builds them: idle and open rig from the runtime.
        rigs = std::make_shared<RigService>(repository, [this] { return runtime->isIdle(); },
                                            [this] { return runtime->activeRigId(); });
        ks::http::RigRouteOptions options;
        options.store = [this]() -> Rideduvez& { return *store; };
        http.setRouteHandlers(ks::http::RouteGroup::Rigs, ks::http::makeRigRouteHandlers(http, rigs, options));
    }
    void TearDown() override {
        // The handlers hold the service: they go before the runtime parts it refers to.
        server.stop();
        server.server.reset();
        host.stop("test");
    }
    // Posts a start request and returns the parsed reply. The status check is not fatal, so the
    // body still reaches the caller, and a failure prints the raw reply.
    json start(const json& request, int status = 200) {
        const auto reply = call("POST", "/api/rig/runtime", request.dump());
        EXPECT_EQ(reply.status, status) << reply.body;
        return body(reply);
    }
};

TEST_F(RigRuntimeRoutesTest, WithoutASessionUserEveryRouteIsForbidden) {
    const json forbidden = error("forbidden", "A session user is required");
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/rig/runtime"},
             {"POST", "/api/rig/runtime"},
             {"DELETE", "/api/rig/runtime"},
             {"POST", "/api/rig/discovery"},
             {"GET", "/api/rig/discovery/universes"}}) {
        SCOPED_TRACE(method + " " + path);
        // The POSTs carry valid JSON because the start route refuses a body it cannot parse before
        // it looks at the session; an empty body would give 400 instead of 403.
        const auto reply = call(method, path, method == "POST" ? R"({"mode":"discover"})" : "");
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(body(reply), forbidden);
    }
    // Only a body that is not JSON is refused first.
    EXPECT_EQ(body(call("POST", "/api/rig/runtime", "{"))["code"], "invalid_request");
    // No refused request may get as far as building a runtime.
    EXPECT_EQ(factory.calls, 0);
}

TEST_F(RigRuntimeRoutesTest, StartBodiesAreCheckedBeforeAnythingStarts) {
    session().setGuest(true);
    // Some rows fix details that are easy to change by accident. The mode is case-sensitive, so
    // "Discover" is refused. In discover mode the mere presence of rigId counts, even as null. An
    // extra field gets a message about unsupported fields in discover mode, but "mode is required"
    // in active mode.
    const struct {
        std::string body;
        std::string message;  // empty: the parser's text
    } cases[] = {
        {"", ""},
        {R"({"mode":"discover",})", ""},
        {std::string(65, '[') + std::string(65, ']'), "The request body nests JSON deeper than 64 levels"},
        {"[]", "mode is required"},
        {R"({"mode":1})", "mode is required"},
        {R"({"mode":"active","rigId":"x","extra":1})", "mode is required"},
        {R"({"mode":"discover","extra":1})", "request contains unsupported fields"},
        {R"({"mode":"Discover"})", "mode must be discover or active"},
        {R"({"mode":"discover","rigId":null})", "rigId is not allowed in discover mode"},
        {R"({"mode":"active"})", "rigId is required for active mode"},
        {R"({"mode":"active","rigId":7})", "rigId is required for active mode"},
        {R"({"mode":"active","rigId":""})", "rigId is required for active mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        const auto reply = call("POST", "/api/rig/runtime", c.body);
        EXPECT_EQ(reply.status, 400);
        const json answer = body(reply);
        EXPECT_EQ(answer["code"], "invalid_request");
        if (!c.message.empty()) {
            EXPECT_EQ(answer["message"], c.message);
        }
    }
    // This body is well formed, so it gets past the checks above and fails on the rig lookup,
    // still before the factory is called.
    const json unknown = start({{"mode", "active"}, {"rigId", "nope"}}, 404);
    // The service's text serves as both code and message, unlike the rig routes, which answer "Rig
    // not found".
    EXPECT_EQ(unknown, error("rig_not_found", "rig_not_found"));
    EXPECT_EQ(factory.calls, 0);
}

TEST_F(RigRuntimeRoutesTest, DiscoverThenOpenARigThenStop) {
    session().setGuest(true);
    auto reply = call("GET", "/api/rig/runtime");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(body(reply)["runtimeState"], "idle");
    EXPECT_EQ(call("POST", "/api/rig/discovery").status, 409);  // no runtime yet
    EXPECT_EQ(body(call("POST", "/api/rig/discovery"))["code"], "runtime_busy");

    json state = start({{"mode", "discover"}});
    EXPECT_EQ(state["runtimeState"], "running");
    EXPECT_EQ(state["mode"], "discover");
    // The entire state must be equal, not just the mode, and the count on the next line shows that
    // no second runtime was built.
    EXPECT_EQ(start({{"mode", "discover"}}), state);  // the same start again restarts nothing
    EXPECT_EQ(factory.calls, 1);
    reply = call("GET", "/api/rig/discovery/universes");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "[]");
    // The discovery route does not read its body: this one is not JSON and is still accepted.
    reply = call("POST", "/api/rig/discovery", "ignored");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body(reply)["discoveryState"], "running");

    // Rigs cannot change while a runtime runs.
    reply = call("POST", "/api/rigs", R"({"name":"A","scopeMode":"all","selectedUniverses":[]})");
    EXPECT_EQ(body(reply), error("runtime_busy", "Stop the runtime before creating a Rig"));

    // The runtime has to stop before the rigs are made, because creating is refused while it runs,
    // as just shown.
    EXPECT_EQ(call("DELETE", "/api/rig/runtime").status, 200);
    const std::string a = createRig("A");
    const std::string b = createRig("B");
    state = start({{"mode", "active"}, {"rigId", a}});
    EXPECT_EQ(state["activeRigId"], a);
    EXPECT_EQ(state["mode"], "active");
    // An active start also records its rig in the session, which is where the archive and
    // cloud-sync routes look for the open rig.
    EXPECT_EQ(session().rigId(), a);
    // The universe list belongs to discover mode; with a rig open the route refuses instead of
    // returning an empty list.
    reply = call("GET", "/api/rig/discovery/universes");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(body(reply), error("runtime_busy", "runtime_busy"));

    // The open rig stays; another one goes.
    EXPECT_EQ(call("DELETE", "/api/rigs/" + a).status, 409);
    EXPECT_EQ(call("DELETE", "/api/rigs/" + b).status, 200);
    reply = call("DELETE", "/api/rig/runtime");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body(reply)["runtimeState"], "idle");
    // The same delete was refused before the stop. The rig service also refuses a rig that only
    // the session names, so the stop has to clear it there too.
    EXPECT_EQ(call("DELETE", "/api/rigs/" + a).status, 200);
    // Stopping when nothing runs.
    EXPECT_EQ(body(call("DELETE", "/api/rig/runtime"))["runtimeState"], "idle");
}

TEST_F(RigRuntimeRoutesTest, FailedStartsAndThePlatformLock) {
    session().setUser("u1", "", "");
    // Makes the factory throw during the start. The client gets a fixed message, and the state
    // returns to idle but keeps the error for later reads.
    factory.throwNext = true;
    EXPECT_EQ(start({{"mode", "discover"}}, 500), error("runtime_start_failed", "Runtime startup failed"));
    factory.throwNext = false;
    const json state = body(call("GET", "/api/rig/runtime"));
    EXPECT_EQ(state["runtimeState"], "idle");
    EXPECT_EQ(state["error"], "Runtime startup failed");

    // Discovery that fails to begin in discover mode: the runtime keeps running.
    factory.failStartDiscovery = true;
    // Here the start itself succeeds with 200: only discoveryState reports the failure, next to an
    // error member.
    const json discover = start({{"mode", "discover"}});
    EXPECT_EQ(discover["runtimeState"], "running");
    EXPECT_EQ(discover["discoveryState"], "failed");
    EXPECT_TRUE(discover.contains("error"));

    // Locked while a discover runtime is running. Without the lock, the same start again would be
    // answered with 200 and change nothing, so the 409 shows that the lock is checked first.
    runtime->lockRuntimeToPlatform();
    const std::string text = "This KorvSet runs its venue itself. It cannot be started or stopped from here.";
    EXPECT_EQ(start({{"mode", "discover"}}, 409), error(text, text));
    auto reply = call("DELETE", "/api/rig/runtime");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(body(reply), error(text, text));
    // The lock covers starting and stopping; reading the state still works.
    EXPECT_EQ(call("GET", "/api/rig/runtime").status, 200);
}

// A start builds a runtime (held here until the reads are done); reads are answered meanwhile.
TEST_F(RigRuntimeRoutesTest, ReadsAreAnsweredWhileAStartRuns) {
    session().setGuest(true);
    factory.hold = true;
    auto starting = std::async(std::launch::async, [&] { return call("POST", "/api/rig/runtime", R"({"mode":"discover"})"); });
    // Once the factory has been called, the start is held inside it, so the reads below really
    // overlap with it.
    ASSERT_TRUE(korvtest::eventually([&] { return factory.calls == 1; }, 10s));
    const auto reply = call("GET", "/api/rig/runtime");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(call("GET", "/api/rigs").status, 200);
    // Checked before the hold is lifted: the start must still be unanswered after both reads.
    EXPECT_EQ(starting.wait_for(0ms), std::future_status::timeout);
    // Has to come before get(), which would otherwise wait for a start that cannot finish.
    factory.hold = false;
    EXPECT_EQ(starting.get().status, 200);
}

TEST(RigRuntimeErrorMapping, EachExceptionGetsItsReply) {
    // Wraps the exception and catches the reply in a local variable. The reply is used right after
    // the call, so the mapper must respond before it returns. The auto parameter keeps the exact
    // exception type, on which the mapping depends.
    const auto mapped = [](auto exception) {
        web::HttpResponsePtr reply;
        ks::http::respondRigRuntimeFailure([&](const web::HttpResponsePtr& r) { reply = r; },
                                           std::make_exception_ptr(exception));
        return std::make_pair(reply->status(), json::parse(reply->body()));
    };
    using P = std::pair<int, json>;
    EXPECT_EQ(mapped(RigRuntimeForbiddenError("A session user is required")),
              P(403, error("forbidden", "A session user is required")));
    EXPECT_EQ(mapped(RigRuntimeNotFoundError("rig_not_found")), P(404, error("rig_not_found", "rig_not_found")));
    EXPECT_EQ(mapped(RigRuntimeConflictError("runtime_busy")), P(409, error("runtime_busy", "runtime_busy")));
    EXPECT_EQ(mapped(RigRuntimeStartFailedError("Runtime startup failed")),
              P(500, error("runtime_start_failed", "Runtime startup failed")));
    EXPECT_EQ(mapped(std::invalid_argument("mode is required")), P(400, error("invalid_request", "mode is required")));
    // Provokes a genuine JSON type error by reading a number as a string, so the mapper gets what
    // the library really throws. It has to map to 400, like an invalid argument.
    json number = 5;
    try {
        (void)number.get<std::string>();
    } catch (const json::exception& e) {
        // Makes sure the library's text is valid UTF-8 already, so that the comparison below is
        // not upset by replaced bytes.
        EXPECT_EQ(StringFunctions::utf8Safe(e.what()), e.what());
        const auto [status, answer] = [&] {
            web::HttpResponsePtr reply;
            ks::http::respondRigRuntimeFailure([&](const web::HttpResponsePtr& r) { reply = r; }, std::current_exception());
            return std::make_pair(reply->status(), json::parse(reply->body()));
        }();
        EXPECT_EQ(status, 400);
        EXPECT_EQ(answer, error("invalid_request", e.what()));
    }
    // The text of an unexpected exception is not passed on: the client sees a fixed message. An
    // invalid_argument does pass its text on, with each byte that is not UTF-8 replaced, so "\xff"
    // becomes the three bytes EF BF BD.
    EXPECT_EQ(mapped(std::runtime_error("disk gone \xff")), P(500, error("rig_request_failed", "Rig runtime request failed")));
    // Text that is not UTF-8 still gives a reply.
    EXPECT_EQ(mapped(std::invalid_argument("bad \xff")), P(400, error("invalid_request", "bad \xEF\xBF\xBD")));
}

// As with the rig routes, a null service gives no handlers, and the path answers 404.
TEST(RigRuntimeRouteHandlers, NoServiceNoRoutes) {
    httptest::ServerFixture server;
    server.start([](ks::http::HttpServer& http) {
        EXPECT_TRUE(ks::http::makeRigRuntimeRouteHandlers(http, nullptr).empty());
    }, false);
    EXPECT_EQ(httptest::request(server.port, "GET", "/api/rig/runtime").status, 404);
}

} // namespace

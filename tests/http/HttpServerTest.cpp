// The HTTP server over fakes on loopback: hooks, gate, Host/Origin, route groups, runtime control, static
// client, limits and the bind failure.
#include "http/HttpServerTestSupport.h"

#include "foundation/CapturedLog.h"
#include "foundation/WorkerPool.h"
#include "web/HttpApp.h"

#include <sys/socket.h>

using namespace httptest;

namespace {

const std::string kAllowHeaders = "Content-Type, Authorization, Content-Disposition, X-User-Id";
const std::string kExpose = "Content-Disposition, X-Korv-Archive-Sha256";
// Compared with parsed replies, so the order of the keys does not matter.
json apiNotFound(const std::string& method, const std::string& path) {
    return {{"code", "not_found"}, {"message", "There is no API route for " + method + " " + path + "."}};
}
const json kApi500 = {{"code", "server_error"},
                      {"message", "The KorvSet server is not available. Please retry. If the problem continues, restart KorvSet."}};
// Compared as text, so the gate's reply must match to the byte, key order included.
const std::string kGateBody = R"({"code":"runtime_inactive","message":"Open a Rig before using this feature."})";

// The checks sit in a helper, so a failure reports the same line for all callers; the extra text
// tells which request it was.
void expectCors(const webtest::RawClient::Response& r, const std::string& what) {
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << what;
    EXPECT_EQ(r.header("access-control-expose-headers"), kExpose) << what;
}

// Pairs of neighbours show where an entry is a prefix and where it is exact. "/api/rigs" also
// admits what follows "/api/rigs/" but not "/api/rigsx". "/api/rig/runtime" is refused with a
// trailing slash, while "/api/server/auth/" is refused without one.
TEST(HttpServerGate, BootstrapListIsExactAndCaseSensitive) {
    struct Case {
        const char* path;
        bool allowed;
    };
    const Case cases[] = {
        {"/api/rigs", true},
        {"/api/rigs/", true},
        {"/api/rigs/abc/archive", true},
        {"/api/rigsx", false},
        {"/api/Rigs", false},
        {"/api/rig/runtime", true},
        {"/api/rig/runtime/", false},
        {"/api/rig/discovery", true},
        {"/api/rig/discovery/universes", true},
        {"/api/rig/discovery/universes/", false},
        {"/api/server/config", true},
        {"/api/server/session/logs", true},
        {"/api/server/session/user", true},
        {"/api/server/session", false},
        {"/api/server/auth/", true},
        {"/api/server/auth/offline-login", true},
        {"/api/server/auth", false},
        {"/api/server/state", true},
        {"/api/server/pause", true},
        {"/api/server/resume", true},
        {"/api/server/reset", true},
        {"/api/demo/state", true},
        {"/api/demo/start", true},
        {"/api/demo/stop", true},
        {"/api/demo/", false},
        {"/api/server/telemetry/", true},
        {"/api/server/telemetry/consent", true},
        {"/api/server/telemetry", false},
        {"/api/network/live", false},
        {"/api/rigs/../network/live", true}, // the router sees it as is: no gated route matches it
    };
    // Called on the class, so the list is checked without a server running.
    for (const auto& c : cases)
        EXPECT_EQ(HttpServer::isRuntimeBootstrapHttpAllowed(c.path), c.allowed) << c.path;
}

class HttpServerTest : public ::testing::Test {
protected:
    // Not started by the fixture: a test first sets the state and handlers it needs and then calls
    // start().
    ServerFixture f;
};

TEST_F(HttpServerTest, PreflightAnswersEveryPathWithTheCorsHeaders) {
    f.start();
    // A gated path, two paths outside the API and a POST route are mixed here. All get the same
    // empty 200, so a preflight is answered before the gate and the route lookup have a say.
    for (const char* path : {"/api/network/live", "/nothing/here", "/", "/api/server/pause"}) {
        const auto r = request(f.port, "OPTIONS", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_TRUE(r.body.empty()) << path;
        EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(r.header("access-control-allow-headers"), kAllowHeaders);
        expectCors(r, path);
    }
}

TEST_F(HttpServerTest, GateRefusesApiPathsOffItsListOnly) {
    f.start();
    // No rig is active, as this test leaves f.active alone. The unknown path gets 503 and not 404,
    // which shows that the gate decides before routes are looked up.
    for (const char* path : {"/api/network/live", "/api/rig/runtime/", "/api/rigsx", "/api/unknown/thing"}) {
        const auto r = f.get(path);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.body, kGateBody) << path;
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        expectCors(r, path);
    }
    // On the list but without a route: the error handler's 404.
    for (const char* path : {"/api/rigs", "/api/demo/state", "/api/server/config"}) {
        const auto r = f.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(json::parse(r.body), apiNotFound("GET", path)) << path;
    }
    // Never gated.
    EXPECT_EQ(f.get("/").status, 302);
    EXPECT_EQ(f.get("/client/x").status, 200);
    // A plain GET without upgrade headers; the test fixes just that the gate is not what answers
    // it.
    EXPECT_NE(f.get("/ws").status, 503);
    EXPECT_EQ(f.get("/api").status, 404);
    EXPECT_TRUE(f.get("/api").body.empty()); // "/api" is not an API path
    // Runtime control is reachable without a rig.
    EXPECT_EQ(request(f.port, "POST", "/api/server/pause").status, 501);
}

TEST_F(HttpServerTest, WithoutARuntimeCheckNothingIsGated) {
    // The second argument starts the server without a runtime check. The first two paths got 503
    // in the test above; here they reach the route lookup and get its 404.
    f.start({}, false);
    for (const char* path : {"/api/network/live", "/api/rigsx", "/api/unknown"}) {
        const auto r = f.get(path);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(json::parse(r.body), apiNotFound("GET", path)) << path;
    }
}

TEST_F(HttpServerTest, ErrorHandlerBodiesOnlyUnderApi) {
    RouteRecorder recorder;
    // With an active rig the gate lets the unknown path through to the error handler.
    f.active = true;
    f.start([&](HttpServer& s) {
        auto demo = recorder.handlersFor(RouteGroup::Demo);
        // Index 0 is the handler of GET /api/demo/state. The others keep the recorder's handlers,
        // because a group with an empty handler is not registered at all.
        demo[0] = [](const web::HttpRequestPtr&, web::ResponseCallback&&) { throw std::runtime_error("secret detail"); };
        s.setRouteHandlers(RouteGroup::Demo, demo);
    });
    auto r = f.get("/api/unknown");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body), apiNotFound("GET", "/api/unknown"));
    expectCors(r, "404");
    r = f.get("/api/demo/state");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), kApi500);
    // The text of the exception must stay out of the reply.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    // Outside the API an error has no body, but it still carries the CORS headers.
    r = f.get("/elsewhere");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    expectCors(r, "plain 404");
    r = request(f.port, "POST", "/");
    EXPECT_EQ(r.status, 405);
    EXPECT_TRUE(r.body.empty());
}

// Each status of the framework's own replies says what happened; only a fault of the server asks for a retry.
TEST_F(HttpServerTest, FrameworkErrorsSayWhatHappened) {
    f.active = true;
    RouteRecorder recorder;
    f.start([&](HttpServer& s) { s.setRouteHandlers(RouteGroup::Demo, recorder.handlersFor(RouteGroup::Demo)); });
    struct Case {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers;
        int status;
        json body;
        std::string allow;
    };
    // The 405 names the accepted method twice, in its message and in the Allow header; the other
    // rows expect that header to be missing, which reads as an empty string. In the last row the
    // key is "host" in lower case: the map treats it as different from "Host", so it is sent
    // beside the usual header and makes two.
    const Case cases[] = {
        {"GET", "/api/nope", {}, 404, apiNotFound("GET", "/api/nope"), ""},
        {"PUT", "/api/demo/start", {}, 405,
         {{"code", "method_not_allowed"}, {"message", "PUT is not allowed on /api/demo/start; it accepts POST."}}, "POST"},
        {"GET", "/api/demo/state", {{"Origin", "http://evil.example"}}, 403,
         {{"code", "origin_not_allowed"},
          {"message", "This server does not accept requests from the origin \"http://evil.example\" (add it to "
                      "server.http.allowed_origins to allow it)."}},
         ""},
        {"GET", "/api/demo/state", {{"Host", "evil.example"}}, 403,
         {{"code", "host_not_allowed"},
          {"message", "This server does not answer requests for the host \"evil.example\" (add it to "
                      "server.http.allowed_hosts to allow it)."}},
         ""},
        // RFC 9112 section 3.2: a second Host, even a friendly one, is a bad request.
        {"GET", "/api/demo/state", {{"host", "evil.example"}}, 400,
         {{"code", "bad_request"}, {"message", "The request could not be read: more than one Host header."}}, ""},
    };
    for (const auto& c : cases) {
        const auto r = request(f.port, c.method, c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(json::parse(r.body, nullptr, false), c.body) << c.method << " " << c.path;
        EXPECT_EQ(r.header("allow"), c.allow) << c.method << " " << c.path;
    }
    // Over the route's body limit, declared up front: the limit is named.
    webtest::RawClient client(f.port);
    // Declares 8 << 20 = 8388608 bytes plus one and sends none of them. The reply must therefore
    // come from the header alone, without waiting for a body.
    client.send("POST /api/demo/start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string((8 << 20) + 1) +
                "\r\n\r\n");
    const auto tooLarge = client.readResponse();
    // Asserted because the optional is dereferenced below.
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->status, 413);
    EXPECT_EQ(json::parse(tooLarge->body, nullptr, false),
              json({{"code", "body_too_large"}, {"message", "The request body is larger than this route's limit of 8 MiB."}}));
}

TEST_F(HttpServerTest, RouteGroupsRegisterTheirTables) {
    RouteRecorder recorder;
    f.active = true;
    f.start([&](HttpServer& s) {
        s.setRouteHandlers(RouteGroup::RigRuntime, recorder.handlersFor(RouteGroup::RigRuntime));
        s.setRouteHandlers(RouteGroup::Rigs, recorder.handlersFor(RouteGroup::Rigs));
        s.setRouteHandlers(RouteGroup::NetworkSets, recorder.handlersFor(RouteGroup::NetworkSets));
        auto incomplete = recorder.handlersFor(RouteGroup::Demo);
        incomplete[2] = nullptr; // no service behind it: the group is left out
        s.setRouteHandlers(RouteGroup::Demo, incomplete);
    });
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* route;
    };
    // The expected text is the group, the index of the handler and the captured parameters, as in
    // "rigs#3(abc)". Several rows check which of two matching routes wins: "/api/sets/discovery"
    // would also fit the pattern that gives "sets#3(op-1)" but must reach handler 2. Rows with a
    // null route expect an error and check the status alone.
    const Case cases[] = {
        {"GET", "/api/rig/runtime", 200, "rig-runtime#0"},
        {"DELETE", "/api/rig/runtime", 200, "rig-runtime#2"},
        {"POST", "/api/rig/discovery/universes", 405, nullptr},
        {"GET", "/api/rigs", 200, "rigs#0"},
        {"POST", "/api/rigs", 200, "rigs#1"},
        {"PUT", "/api/rigs/abc", 200, "rigs#3(abc)"},
        {"PATCH", "/api/rigs/abc", 405, nullptr},
        {"GET", "/api/rigs/abc/def", 404, nullptr},
        {"GET", "/api/rigs/r1/archive", 200, "rigs#5(r1)"},
        {"POST", "/api/rigs/r1/cloud-reset-ack", 200, "rigs#7(r1)"},
        {"GET", "/api/sets/operations/op-1", 200, "sets#14(op-1)"},
        {"GET", "/api/sets/op-1", 200, "sets#3(op-1)"},
        {"POST", "/api/sets/op-1", 200, "sets#4(op-1)"},
        {"POST", "/api/sets/s1/mvr/apply/review", 200, "sets#9(s1)"},
        {"POST", "/api/sets/s1/mvr/apply", 200, "sets#10(s1)"},
        {"GET", "/api/sets/discovery", 200, "sets#2"},
        {"GET", "/api/demo/state", 404, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = request(f.port, c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        if (c.route) {
            const auto body = json::parse(r.body);
            EXPECT_EQ(body["route"].get<std::string>() + body["params"].get<std::string>(), c.route) << c.path;
        }
    }
    // Fixed paths are listed as they are and paths with parameters as their regular expression.
    // The demo group was left out, so it must not be listed either.
    const auto routes = f.server->routeListing();
    EXPECT_NE(std::find(routes.begin(), routes.end(), "GET /ws"), routes.end());
    EXPECT_NE(std::find(routes.begin(), routes.end(), "GET ^/api/sets/operations/([^/]+)$"), routes.end());
    EXPECT_EQ(std::find(routes.begin(), routes.end(), "GET /api/demo/state"), routes.end());
}

// Without handlers the four routes still exist and say that they are not supported, so a client
// can tell this from a wrong path, which gets 404. They are on the gate's list, so no rig is
// needed.
TEST_F(HttpServerTest, RuntimeControlUnsetAnswers501) {
    f.start();
    const std::string body = R"({"code":"not_implemented","message":"This server does not support runtime control"})";
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/server/state"}, {"POST", "/api/server/pause"}, {"POST", "/api/server/resume"},
             {"POST", "/api/server/reset"}}) {
        const auto r = request(f.port, method, path);
        EXPECT_EQ(r.status, 501) << path;
        EXPECT_EQ(r.body, body) << path;
    }
}

TEST_F(HttpServerTest, RuntimeControlCallsItsHandlers) {
    // Atomic because the handlers run on the server's threads while the test sets and reads from
    // its own.
    std::atomic<bool> paused{false}, resetting{false}, failState{false};
    // The other three handlers return this too. Resetting wins over paused, and with failState set
    // each of them throws.
    const auto state = [&] {
        if (failState)
            throw std::runtime_error("venue exploded");
        return json{{"paused", paused.load()}, {"state", resetting ? "resetting" : (paused ? "paused" : "running")}};
    };
    f.start([&](HttpServer& s) {
        ks::RuntimeControlHandlers handlers;
        handlers.state = state;
        handlers.pause = [&] {
            paused = true;
            return state();
        };
        handlers.resume = [&] {
            paused = false;
            return state();
        };
        // exchange() returns the old value. The first reset finds false, so it is accepted and
        // answered with 202; the second finds true, is not accepted and gets 409. Both carry the
        // state as their body.
        handlers.reset = [&] {
            const bool accepted = !resetting.exchange(true);
            return std::make_pair(state(), accepted);
        };
        s.setRuntimeControls(handlers);
    });
    // The handler takes no arguments, so a body sent along changes nothing.
    auto r = request(f.port, "POST", "/api/server/pause", {{"Content-Type", "application/json"}}, R"({"x":1})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"paused":true,"state":"paused"})");
    // Pausing twice is no error: the second reply equals the first.
    EXPECT_EQ(request(f.port, "POST", "/api/server/pause").body, r.body);
    EXPECT_EQ(request(f.port, "POST", "/api/server/resume").body, R"({"paused":false,"state":"running"})");
    r = request(f.port, "POST", "/api/server/reset");
    EXPECT_EQ(r.status, 202);
    r = request(f.port, "POST", "/api/server/reset");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.body)["state"], "resetting");
    EXPECT_EQ(request(f.port, "GET", "/api/server/state").status, 200);
    failState = true;
    r = f.get("/api/server/state");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body),
              (json{{"code", "runtime_control_failed"},
                    {"message", "The KorvSet server could not complete the request. Please retry. If the problem "
                                "continues, restart KorvSet."}}));
    EXPECT_EQ(r.body.find("exploded"), std::string::npos);
    // The reset handler builds its answer with state(), so its failure takes the same way to a
    // 500.
    EXPECT_EQ(request(f.port, "POST", "/api/server/reset").status, 500);
}

TEST_F(HttpServerTest, StaticClientAndSpaFallback) {
    f.start();
    auto r = f.get("/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/client");
    expectCors(r, "302");
    // None of these has a file extension in its last segment, so each gets the index page for the
    // client's own router. In "docs-1.2/page" the dot belongs to a directory, and in "name."
    // nothing follows it.
    for (const char* path : {"/client/", "/client/devices/42", "/client/docs-1.2/page", "/client/name."}) {
        r = f.get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, "<html>index</html>") << path;
        EXPECT_NE(r.header("content-type").find("text/html"), std::string::npos) << path;
    }
    // This name looks like it has an extension and the file exists, so it is served.
    // "missing.2024" further down has no file and gets a 404 instead of the index page.
    r = f.get("/client/report.2024");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "report");
    r = f.get("/client/assets/app.js");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "console.log(1)");
    expectCors(r, "static file");
    EXPECT_EQ(f.get("/client/assets/missing.js").status, 404);
    EXPECT_EQ(f.get("/client/missing.2024").status, 404);
    EXPECT_EQ(f.get("/client").status, 200);
    EXPECT_EQ(request(f.port, "POST", "/client/devices").status, 405);
    // The encoded slashes would lead out of the public directory once decoded. Dividing by 100
    // accepts all 4xx statuses, so the test does not fix which one is used.
    EXPECT_EQ(f.get("/client/..%2f..%2fetc/passwd.txt").status / 100, 4);
}

// Without the client's files "/" answers at once, plainly, and the start says nothing about a client;
// once they are put in place "/" sends a browser to them.
TEST_F(HttpServerTest, WithoutClientFilesTheRootAnswersPlainlyAndNoClientIsAnnounced) {
    // Removed before the start, because the start is when a client would be announced.
    std::filesystem::remove(f.publicDir.path() / "index.html");
    std::vector<std::string> startLines;
    {
        // The capture covers the start alone, and the lines are copied out before it ends.
        CapturedLog log(NXLogging::LogLevel::info);
        f.start();
        startLines = log.lines();
    }
    auto r = f.get("/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("location"), "");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find("No client is installed"), std::string::npos) << r.body;
    // Without this the loop below would pass on an empty log.
    EXPECT_FALSE(startLines.empty());
    for (const std::string& line : startLines) {
        std::string lower = line;
        // The parameter is an unsigned char because tolower() is undefined for negative values,
        // which a plain char may hold.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        EXPECT_EQ(lower.find("client"), std::string::npos) << line;
        EXPECT_EQ(lower.find("static file"), std::string::npos) << line;
    }

    // The server keeps running: the file is looked for again at the request, so no restart is
    // needed for the redirect.
    std::ofstream(f.publicDir.path() / "index.html") << "<html>index</html>";
    r = f.get("/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/client");
}

TEST_F(HttpServerTest, HostAndOriginAreChecked) {
    f.start();
    const std::map<std::string, std::string> foreignHost{{"Host", "attacker.example"}};
    EXPECT_EQ(f.get("/api/server/config", foreignHost).status, 403);
    EXPECT_EQ(f.get("/client/assets/app.js", foreignHost).status, 403);
    // A complete handshake. The three copies below each change a single header, so a different
    // status can be traced to that header.
    const std::map<std::string, std::string> upgrade{{"Upgrade", "websocket"},
                                                     {"Connection", "Upgrade"},
                                                     {"Sec-WebSocket-Version", "13"},
                                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto hostile = upgrade;
    hostile["Host"] = "attacker.example";
    EXPECT_EQ(f.get("/ws", hostile).status, 403);
    auto hostileOrigin = upgrade;
    hostileOrigin["Origin"] = "http://attacker.example";
    EXPECT_EQ(f.get("/ws", hostileOrigin).status, 403);
    auto friendly = upgrade;
    friendly["Origin"] = "http://localhost:5173";
    EXPECT_EQ(f.get("/ws", friendly).status, 101);

    auto r = request(f.port, "POST", "/api/server/pause", {{"Origin", "http://attacker.example"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json::parse(r.body)["code"], "origin_not_allowed");
    expectCors(r, "403");
    // The origin is checked before the preflight answer, which would otherwise be a 200.
    EXPECT_EQ(request(f.port, "OPTIONS", "/api/server/pause", {{"Origin", "http://attacker.example"}}).status, 403);
    // Browsers send the word null for pages without an origin of their own, such as sandboxed
    // frames; it is not treated like a missing header.
    EXPECT_EQ(request(f.port, "POST", "/api/server/pause", {{"Origin", "null"}}).status, 403);
    // Here 501 is the good result: the request was let through and reached the runtime control
    // route, which has no handlers in this test. The loopback names are accepted on different
    // ports.
    for (const char* origin : {"http://localhost:5173", "http://127.0.0.1:9", "http://[::1]:3000", "https://app.example.com"})
        EXPECT_EQ(request(f.port, "POST", "/api/server/pause", {{"Origin", origin}}).status, 501) << origin;
    // A request without an Origin header, as curl sends it, is let through.
    EXPECT_EQ(request(f.port, "POST", "/api/server/pause").status, 501);
    EXPECT_EQ(f.get("/client/", {{"Host", "korvset.local:3080"}}).status, 200);
}

TEST_F(HttpServerTest, DeepJsonAndOversizedBodies) {
    f.active = true;
    f.start([](HttpServer& s) {
        RouteRecorder unused;
        // Three handlers, one for each demo route; a table with a gap would not be registered.
        ks::http::RouteHandlerSet demo(3);
        for (auto& h : demo)
            h = [](const web::HttpRequestPtr& request, web::ResponseCallback&& callback) {
                // Null means that the body gave no JSON. The handler turns that into a reply, so
                // the test can see from outside what a route is handed.
                const json* body = request->jsonObject();
                callback(web::HttpResponse::newJsonResponse(json{{"json", body != nullptr}}));
            };
        s.setRouteHandlers(RouteGroup::Demo, demo);
    });
    // A million characters of well-formed but extremely deep JSON. It fits into the body limit, so
    // the depth alone must make it count as no JSON; the request itself still succeeds.
    const std::string deep = std::string(500000, '[') + std::string(500000, ']');
    auto r = request(f.port, "POST", "/api/demo/start", {{"Content-Type", "application/json"}}, deep);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"json":false})");
    r = request(f.port, "POST", "/api/demo/start", {{"Content-Type", "application/json"}}, R"({"takeOver":true})");
    EXPECT_EQ(r.body, R"({"json":true})");

    // One byte over the limit is refused, and exactly the limit is accepted further down, so the
    // limit itself is still allowed.
    const std::string big(HttpServer::kDefaultMaxBodyBytes + 1, 'x');
    r = request(f.port, "POST", "/api/demo/start", {{"Content-Type", "application/json"}}, big);
    EXPECT_EQ(r.status, 413);
    const std::string fits(HttpServer::kDefaultMaxBodyBytes, ' ');
    EXPECT_EQ(request(f.port, "POST", "/api/demo/start", {}, fits).status, 200);
}

TEST(HttpServerBind, TakenPortIsReportedAndNothingIsServed) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() below tells which.
    // The socket stays open and listening, which keeps the port taken while the server tries it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto taken = ntohs(addr.sin_port);

    wstest::FakeNetworkController controller;
    HttpServer::Services services;
    services.liveProvider = std::make_shared<wstest::FakeLiveProvider>(0);
    HttpServer server(services, controller, {}, {}, {});
    bool served = false;
    server.setOnServing([&](std::uint16_t) { served = true; });
    // A run() that managed to bind would go on serving, so a quick return is part of what is
    // checked.
    const korvtest::Stopwatch watch;
    const auto result = server.run(taken, "127.0.0.1", 4);
    EXPECT_LT(watch.elapsed(), korvtest::kAtOnce);
    ASSERT_FALSE(result);
    // The message has to name both the port and the address, so that the user can see what is in
    // use.
    EXPECT_NE(result.error().find(std::to_string(taken)), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("127.0.0.1"), std::string::npos);
    // The callback is what sets this, so false means that the server never reported itself as
    // serving.
    EXPECT_FALSE(served);
    ::close(fd);
}

// The braces build a server and destroy it at once without running it, so the counter shows what
// the constructor alone does. No check refreshes once, a check that says false adds nothing, and
// one that says true brings the count to 2.
TEST(HttpServerWarmCache, EmptyCheckWarmsTheCacheAFalseOneDoesNot) {
    wstest::FakeNetworkController controller;
    std::atomic<int> refreshes{0};
    HttpServer::Services services;
    services.liveProvider = std::make_shared<wstest::FakeLiveProvider>(0);
    services.refreshNetworkLiveData = [&] {
        ++refreshes;
        return std::make_shared<const json>(json::object());
    };
    { HttpServer s(services, controller, {}, {}, {}); }
    EXPECT_EQ(refreshes, 1);
    { HttpServer s(services, controller, {}, [] { return false; }, {}); }
    EXPECT_EQ(refreshes, 1);
    { HttpServer s(services, controller, {}, [] { return true; }, {}); }
    EXPECT_EQ(refreshes, 2);
    // A refresh that throws must not escape from the constructor: a cold cache is no reason to
    // fail the start.
    services.refreshNetworkLiveData = []() -> std::shared_ptr<const json> { throw std::runtime_error("no snapshot yet"); };
    EXPECT_NO_THROW({ HttpServer s(services, controller, {}, {}, {}); });
}

class FakeAlertService final : public ks::http::IAlertService {
public:
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void reloadRig() override {}
    // May be called on a server thread while the test reads the list, hence the lock. The snapshot
    // is kept as text.
    void updateNetwork(const std::string& rigId, const json& liveNetwork) override {
        std::lock_guard lock(mutex);
        updates.emplace_back(rigId, liveNetwork.dump());
    }
    void registerRoutes(web::HttpApp& app, ks::http::HttpServer&) override {
        // Registered by the service itself, so a 200 on this path shows that the server let it add
        // its routes.
        app.registerHandler("/api/server/alerts", {web::HttpMethod::Get},
                            [](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
                                cb(web::HttpResponse::newJsonResponse(json::array()));
                            });
    }
    std::atomic<int> starts{0}, stops{0};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> updates;
};

TEST_F(HttpServerTest, AlertServiceNeverReceivesAnotherRigsNetwork) {
    auto alerts = std::make_shared<FakeAlertService>();
    ks::http::AlertServiceParams seen;
    f.active = true;
    f.rig = "rig-a";
    // Counted because the rig must change at one certain refresh; the count of 2 skips the one
    // made before the server has started.
    std::atomic<int> refreshesSeen{0};
    f.onLiveRefresh = [&] {
        // The first refresh after start switches the rig while it runs.
        if (++refreshesSeen == 2) {
            // The rig's name is shared with the server's threads, so it is changed under the
            // fixture's lock.
            std::lock_guard lock(f.rigMutex);
            f.rig = "rig-b";
        }
    };
    f.start([&](HttpServer& s) {
        s.setAlertsRequireSessionUser(false);
        // Keeps a copy of the parameters for the checks below and hands out the fake that the test
        // holds as well.
        s.setAlertServiceFactory([&](ks::http::AlertServiceParams params) {
            seen = params;
            return alerts;
        });
    });
    EXPECT_EQ(alerts->starts, 1);
    EXPECT_FALSE(seen.requireSessionUser);
    // Both ways of asking for the current rig must agree.
    EXPECT_EQ(seen.rigProvider(), f.server->alertRig());
    EXPECT_EQ(f.get("/api/server/alerts").status, 200);
    // Polls every 50 ms for up to 10 seconds. The lock is given up before the sleep, or
    // updateNetwork() could hardly get in. Running out of time is not reported here but by the
    // assertion below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(alerts->mutex);
            if (!alerts->updates.empty())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Stopped before the list is judged, so that no update arrives during the check.
    f.stop();
    // At least one, so stopping the service more than once is accepted.
    EXPECT_GE(alerts->stops, 1);
    std::lock_guard lock(alerts->mutex);
    // The loop below would pass on an empty list, so one delivered update is required first.
    ASSERT_FALSE(alerts->updates.empty());
    for (const auto& [rig, snapshot] : alerts->updates)
        EXPECT_EQ(rig, "rig-b"); // the refresh that saw rig-a finish as rig-b was dropped
}

} // namespace

// The alert routes over the real alert service behind a real HTTP server (in process, on loopback): the
// common handling, each route's edge cases, the worker pool, and the e-mail path against the test e-mail
// service. The clock is manual, so maintenance windows and the monitor's delays are exact.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "DeliveryTestSupport.h"
#include "alerts/AlertHttpService.h"
#include "foundation/NXSystemTimeInterface.h"
#include "http/ApiResponse.h"
#include "http/HttpServerTestSupport.h"
#include "runtime/SessionTestSupport.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"
#include "net/testbed/NetTestbed.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ks::alerts::AlertHttpService;
using Response = webtest::RawClient::Response;

// In milliseconds, as the routes report times; the clock below takes microseconds, hence the
// factor 1000 wherever it is set.
constexpr std::int64_t kRouteWallStartMs = 1714566600000LL;
// The tests tell this text from kUnreadable, though both come with status 400. A rule save with
// "revision": "2" gets this one, while a save with no "revision" at all gets kUnreadable.
constexpr const char* kInvalid = "The alert settings are not valid. Check the conditions and try again.";
constexpr const char* kUnreadable = "The alert settings could not be read. Check your entries and try again.";
constexpr const char* kInvalidCursor = "The alert history position is not valid. Reload the history and try again.";
constexpr const char* kDateTimeInvalid =
    "The date and time settings are not valid. Choose a timezone from the list and try again.";
constexpr const char* kRouteToken = "ksalert.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
// Distinctive text, so that finding it in a reply or in the log can only mean the secret got
// there. PATH1 in the URL below serves the same purpose for the receiver's address.
constexpr const char* kRouteSecret = "route-SECRET-51f3";

// Every route of the table: method, path (ids filled in), whether it reads a body.
struct RouteCase {
    const char* method;
    const char* path;
};
// CommonHandlingOfEveryRoute runs the sign-in and open-rig checks over this table, so a new route
// is covered by them once it is listed here.
const std::vector<RouteCase> kEveryAlertRoute = {
    {"GET", "/api/server/alerts"},
    {"PUT", "/api/server/alerts/heartbeat"},
    {"PUT", "/api/server/alerts/maintenance"},
    {"PUT", "/api/server/alerts/email-authorization"},
    {"DELETE", "/api/server/alerts/email-authorization"},
    {"POST", "/api/server/alerts/email-test"},
    {"POST", "/api/server/alerts/read"},
    {"GET", "/api/server/alerts/history"},
    {"PUT", "/api/server/alerts/rules/r1"},
    {"POST", "/api/server/alerts/rules/r1/delete"},
    {"POST", "/api/server/alerts/deliveries/t1/retry"},
    {"GET", "/api/server/alerts/date-time"},
    {"PUT", "/api/server/alerts/date-time"},
    {"POST", "/api/server/alerts/webhook-preview"},
    {"GET", "/api/server/alerts/webhooks/h1"},
    {"PUT", "/api/server/alerts/webhooks/h1"},
    {"DELETE", "/api/server/alerts/webhooks/h1"},
    {"POST", "/api/server/alerts/webhooks/h1/test"},
    {"POST", "/api/server/alerts/webhooks/h1/deliveries/t1/retry"},
    {"PUT", "/api/server/alerts/settings"},
    {"POST", "/api/server/alerts/incidents/i1/acknowledge"},
};

// `revision` is the one the client believes is stored, 0 for a new destination. The first save
// makes revision 1, so changing it takes hookBody(1).
json hookBody(std::int64_t revision, bool enabled = true, const std::string& url = "https://hooks.example.net/in/PATH1") {
    return {{"revision", revision}, {"name", "Ops"},   {"url", url},         {"auth", "hmac"},
            {"secret", kRouteSecret}, {"enabled", enabled}, {"format", "generic"}, {"allowInsecure", true}};
}

class AlertRoutesTest : public ::testing::Test {
protected:
    // Opens the store from root_, so root_ has to be declared before store_. The rig is inserted
    // before the server starts, as the routes work on rig-1 from the first request.
    AlertRoutesTest() : store_(root_.open()) {
        StoreLock lock = store_->lock();
        store_->database().exec("INSERT INTO rigs (id, name) VALUES ('rig-1', 'Main')");
    }
    ~AlertRoutesTest() override {
        // The server's callbacks use this object, so it is stopped before any member goes. The
        // variable is then cleared so that a later test in the same process does not reach for
        // this test's e-mail service.
        server_.stop();
        ::unsetenv("KORVSET_WEBSERVICE_URL");
    }

    // Nothing runs until a test calls this, so stored rows, links and environment variables that
    // the service should meet at its start are set up before it. The flag goes to the server and
    // comes back to the factory in `params`.
    void start(bool requireSessionUser = true) {
        // Set without rigMutex because the server has not been started yet; later changes of the
        // rig go through openRig().
        server_.active = true;
        server_.rig = "rig-1";
        // online_ is read on each call, so switching it takes the device offline without a
        // restart. It is atomic because the test changes it while the server is running.
        server_.liveDocument = [this] { return alerttest::liveWithDeviceA(online_.load()); };
        server_.start([this, requireSessionUser](ks::http::HttpServer& server) {
            server.setAlertsRequireSessionUser(requireSessionUser);
            server.setAlertServiceFactory([this](ks::http::AlertServiceParams params) {
                // The two folders lie beside the database under "data"; AlertRoutesLinkedFolder
                // puts a symbolic link in the place of one of them before this runs.
                auto service = std::make_shared<AlertHttpService>(
                    *store_, root_.root() / "data" / "alert-private", root_.root() / "data" / "alert-keys",
                    std::move(params.rigProvider), std::move(params.readings), params.requireSessionUser);
                service->setSessionSource([this] {
                    // The requests of a running server ask for the session while the test may be
                    // in signIn(), so a copy is returned under the mutex.
                    std::lock_guard lock(sessionMutex_);
                    return session_;
                });
                // A borrowed pointer: the server holds the shared one. The tests use service_
                // after start() and before server_.stop().
                service_ = service.get();
                return service;
            });
        });
    }
    // An empty id without the guest flag means nobody is signed in. The session is reset first, so
    // the guest flag of an earlier call does not survive. The next request sees the change without
    // a restart.
    void signIn(const std::string& userId, bool guest = false) {
        std::lock_guard lock(sessionMutex_);
        session_ = {};
        session_.userId = userId;
        session_.guest = guest;
    }
    // An empty name closes the rig.
    void openRig(const std::string& rig) {
        std::lock_guard lock(server_.rigMutex);
        server_.rig = rig;
    }

    Response call(const std::string& method, const std::string& path, const std::string& body = {}) {
        return httptest::request(server_.port, method, path, {}, body, std::chrono::milliseconds(30000));
    }
    // Without this overload a string literal as body would be ambiguous, since it converts equally
    // well to std::string and to json.
    Response call(const std::string& method, const std::string& path, const char* body) {
        return call(method, path, std::string(body));
    }
    Response call(const std::string& method, const std::string& path, const json& body) {
        return call(method, path, body.dump());
    }
    // The reply's JSON body (status checked).
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) {
        // A null body sends the request with no body at all, not with the text "null".
        const Response reply = body.is_null() ? call(method, path) : call(method, path, body);
        EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
        // Text that is not JSON gives a discarded value here instead of an exception, after the
        // status check above has reported the reply.
        return json::parse(reply.body, nullptr, false);
    }
    // {"message", "status"} of a refusal.
    static std::string messageOf(const Response& reply) {
        const json body = json::parse(reply.body, nullptr, false);
        // An empty string for a reply that is no JSON object, so the comparison with an expected
        // message fails and shows the reply beside it.
        return body.is_object() ? body.value("message", "") : "";
    }
    void expectRefused(const std::string& method, const std::string& path, const std::string& body, int status,
                       const std::string& message) {
        // Compares the whole message, not a part of it. The failure text shows at most 80
        // characters of the body, as one test sends bodies of over 100 KB.
        const Response reply = call(method, path, body);
        EXPECT_EQ(reply.status, status) << method << " " << path << " " << body.substr(0, 80) << ": " << reply.body;
        EXPECT_EQ(messageOf(reply), message) << method << " " << path << " " << body.substr(0, 80);
    }
    // Moves the manual clock alone. The waits of eventually() and the request timeouts run on real
    // time.
    void advance(std::int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }
    // A per-device "offline" rule on device "a", opened at once once the device is offline.
    void putOfflineRule(const std::string& id = "offline") {
        json rule = alerttest::offlineRule();
        rule["perDevice"] = true;
        rule["scope"] = {{"devices", {"a"}}};
        ASSERT_EQ(ok("PUT", "/api/server/alerts/rules/" + id, {{"revision", 0}, {"rule", rule}})["saved"], true);
    }
    // Takes device "a" offline and runs monitor passes until the overview lists an incident.
    json openIncident() {
        online_ = false;
        // Two more refreshes are awaited because one that was under way at the switch may still
        // carry the online state. A monitor pass on that reading would see nothing wrong.
        const int seen = server_.liveRefreshes.load();
        EXPECT_TRUE(korvtest::eventually([&] { return server_.liveRefreshes.load() >= seen + 2; },
                                         std::chrono::seconds(20)));
        json incidents;
        EXPECT_TRUE(korvtest::eventually(
            [&] {
                // Each attempt moves the clock on by 11 seconds, and the number of attempts
                // varies. After openIncident() a test can no longer rely on the exact time.
                advance(11000);  // past the discovery grace after the rig was opened
                service_->tick();
                incidents = ok("GET", "/api/server/alerts")["incidents"];
                return !incidents.empty();
            },
            std::chrono::seconds(20)));
        // JSON null when no incident opened in time, so callers can check is_object() before they
        // use the id.
        return incidents.empty() ? json() : incidents[0];
    }

    // Declared first, so the time is manual before the store and the server are made and stays so
    // until they are gone.
    NXManualSystemTime clock_{kRouteWallStartMs * 1000, 1000000};
    dbtest::StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
    httptest::ServerFixture server_;
    AlertHttpService* service_ = nullptr;
    std::atomic<bool> online_{true};
    std::mutex sessionMutex_;
    // Tests that do not call signIn() run as "user-1", who is no guest.
    SessionContext::Snapshot session_ = [] {
        SessionContext::Snapshot signedIn;
        signedIn.userId = "user-1";
        return signedIn;
    }();
};

TEST_F(AlertRoutesTest, CommonHandlingOfEveryRoute) {
    start();
    // Only the listed methods answer.
    for (const auto& [method, path] : std::vector<RouteCase>{{"POST", "/api/server/alerts"},
                                                             {"GET", "/api/server/alerts/heartbeat"},
                                                             {"DELETE", "/api/server/alerts/date-time"},
                                                             {"GET", "/api/server/alerts/email-test"},
                                                             {"GET", "/api/server/alerts/rules/r1"},
                                                             {"POST", "/api/server/alerts/webhooks/h1"},
                                                             {"GET", "/api/server/alerts/webhooks/h1/test"},
                                                             {"PUT", "/api/server/alerts/incidents/i1/acknowledge"}})
        EXPECT_EQ(call(method, path).status, 405) << method << " " << path;

    // The checks are taken in the order a request meets them: who is signed in, whether "rigId"
    // matches the open rig, then whether a rig is open. The body "{}" lacks the fields most routes
    // need, so a 403 or 409 shows that the shared check answered before the route did.
    for (const auto& [method, path] : kEveryAlertRoute) {
        const std::string where = std::string(method) + " " + path;
        // The date and time route shares the checks but words its refusals for the Rig settings,
        // so its expected texts are picked apart from the others.
        const bool dateTime = std::string(path) == "/api/server/alerts/date-time";
        // Nobody signed in: 403 on every route, GET included, before anything else is read.
        signIn("");
        expectRefused(method, path, "{}", 403,
                      dateTime ? "Sign in to change the Rig's date and time." : "Sign in to manage alerts.");
        // A guest passes the check (what follows is the route's own answer).
        signIn("", true);
        // The route's own answer differs from route to route, a 400 for many with this body. The
        // test therefore rules out just the two statuses of the shared checks.
        const Response guest = call(method, path, "{}");
        EXPECT_NE(guest.status, 403) << where << ": " << guest.body;
        EXPECT_NE(guest.status, 409) << where << ": " << guest.body;
        signIn("user-1");
        // "rigId" naming another rig; an empty one passes.
        expectRefused(method, std::string(path) + "?rigId=rig-2", "{}", 409,
                      dateTime ? "The open Rig changed. Reload the Rig settings and try again."
                               : "The open Rig changed. Reopen the Alert Center and try again.");
        // An empty "rigId" counts as no claim, and the open rig's own name as a correct one.
        EXPECT_NE(call(method, std::string(path) + "?rigId=", "{}").status, 409) << where;
        EXPECT_NE(call(method, std::string(path) + "?rigId=rig-1", "{}").status, 409) << where;
        // No rig open (the gate let the request through).
        openRig("");
        expectRefused(method, path, "{}", 409,
                      dateTime ? "Open a Rig to set its date and time." : "Open a Rig to manage alerts.");
        // Reopened for the next route in the table, whose guest request would otherwise be
        // answered 409.
        openRig("rig-1");
    }
}

TEST_F(AlertRoutesTest, WithoutTheSessionUserRequirementNobodyPasses) {
    // With the requirement off, a read and a write both pass though nobody is signed in.
    start(false);
    signIn("");
    EXPECT_EQ(call("GET", "/api/server/alerts").status, 200);
    EXPECT_EQ(call("PUT", "/api/server/alerts/settings", json{{"retentionDays", 7}}).status, 200);
}

TEST_F(AlertRoutesTest, BodiesAreBoundedStrictAndDecoded) {
    start();
    // A valid body padded with spaces to an exact size.
    const auto padded = [](std::size_t size) {
        // The opening is 19 characters, so for 131072 it is followed by 131072 - 19 - 1 = 131052
        // spaces and the closing brace. The value stays valid JSON, which leaves the size as the
        // one thing that can be refused.
        std::string body = R"({"retentionDays": 9)";
        body.append(size - body.size() - 1, ' ');
        return body + "}";
    };
    // 131072 bytes is the last size accepted. One byte more is read as an invalid setting with
    // status 400, while 200000 bytes meet a different bound and get 413.
    EXPECT_EQ(call("PUT", "/api/server/alerts/settings", padded(131072)).status, 200);
    expectRefused("PUT", "/api/server/alerts/settings", padded(131073), 400, kInvalid);
    EXPECT_EQ(call("PUT", "/api/server/alerts/settings", padded(200000)).status, 413);

    // Well-formed JSON, nested 65 arrays deep. It gets the same text as input that is no JSON.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    // The list mixes input that does not parse with input that parses but lacks a field or holds
    // one of the wrong type. A comment after the object counts as the former, "enabled": "yes" as
    // the latter.
    const std::vector<std::pair<std::string, std::string>> undecodable = {
        {"/api/server/alerts/settings", "not json"},
        {"/api/server/alerts/settings", deep},
        {"/api/server/alerts/settings", ""},
        {"/api/server/alerts/settings", "{}"},
        {"/api/server/alerts/settings", R"({"retentionDays": 9} // note)"},
        {"/api/server/alerts/heartbeat", R"({"enabled": "yes", "intervalSeconds": 60, "destinationId": ""})"},
        {"/api/server/alerts/heartbeat", R"({"enabled": false, "intervalSeconds": 60, "destinationId": 5})"},
        {"/api/server/alerts/date-time", "[1,"},
    };
    for (const auto& [path, body] : undecodable)
        expectRefused("PUT", path, body, 400, kUnreadable);
}

TEST_F(AlertRoutesTest, AStoreFailureIsAServerErrorWithTheAlertTextOnlyInTheLog) {
    // Capturing starts before the service does, so lines from its start are in the text as well.
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    start();
    {
        StoreLock lock = store_->lock();
        // Makes SQLite itself fail a write to `settings` while the rest of the store keeps
        // working. The lock ends with the block, before the request that needs the store.
        store_->database().exec("CREATE TRIGGER refuse_settings BEFORE INSERT ON settings "
                                "BEGIN SELECT RAISE(ABORT, 'settings disk failed'); END");
    }
    const Response failed = call("PUT", "/api/server/alerts/settings", json{{"retentionDays", 9}});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(messageOf(failed), response::kServerFailureMessage);
    // The exception's text is kept out of the reply; further down the same text is looked for in
    // the log, where it belongs.
    EXPECT_EQ(failed.body.find("settings disk failed"), std::string::npos);
    // A failure on a private path logs a fixed detail, never the exception's text.
    EXPECT_EQ(call("PUT", "/api/server/alerts/webhooks/bad%20id", hookBody(0)).status, 400);
    // The server is stopped before the log is read, so no request can still be adding lines while
    // they are counted.
    server_.stop();
    const std::string text = log.finish();
    const auto failures = rttest::linesWith(text, "Alert request failed");
    ASSERT_EQ(failures.size(), 1u) << text;
    EXPECT_NE(failures[0].find("settings disk failed"), std::string::npos) << failures[0];
    const auto refusals = rttest::linesWith(text, "Alert request validation failed");
    ASSERT_EQ(refusals.size(), 1u) << text;
    // The refused request was a webhook save, but its log line carries the fixed e-mail wording:
    // the private routes share one text in place of the exception's own.
    EXPECT_NE(refusals[0].find("Email authorization validation failed"), std::string::npos) << refusals[0];
    EXPECT_EQ(text.find(kRouteSecret), std::string::npos);
    EXPECT_EQ(text.find("PATH1"), std::string::npos);
}

TEST_F(AlertRoutesTest, OverviewOfAnUnconfiguredRigAndTheMaintenanceEdge) {
    start();
    // A rig on which nothing was set still gets a complete overview: defaults for the settings and
    // empty arrays, not missing keys, for the lists.
    const json overview = ok("GET", "/api/server/alerts");
    EXPECT_EQ(overview["incidents"], json::array());
    EXPECT_EQ(overview["retentionDays"], 30);
    // The whole object is compared, so a field added to the heartbeat or its delivery status has
    // to be added here too.
    EXPECT_EQ(overview["heartbeat"],
              json({{"enabled", false},
                    {"intervalSeconds", 60},
                    {"destinationId", ""},
                    {"delivery", {{"message", "No heartbeat has been sent since KorvSet started."}}}}));
    EXPECT_EQ(overview["maintenance"],
              json({{"generation", 0}, {"until", 0}, {"changes", json::array()}, {"active", false}}));
    for (const char* key : {"deliveries", "webhooks", "webhookDeliveries"})
        EXPECT_EQ(overview[key], json::array()) << key;
    EXPECT_EQ(overview["latestSequence"], 0);
    EXPECT_EQ(overview["unreadCount"], 0);
    EXPECT_EQ(overview["emailAuthorization"], json({{"enabled", false}, {"revocationPending", false}}));
    EXPECT_TRUE(overview["signals"].is_array() && !overview["signals"].empty());

    const json window = ok("PUT", "/api/server/alerts/maintenance", {{"minutes", 10}});
    const std::int64_t until = window["until"].get<std::int64_t>();
    // 10 minutes are 10 * 60000 = 600000 ms, counted from the manual clock's start.
    EXPECT_EQ(until, kRouteWallStartMs + 600000);
    // The end is exclusive: one millisecond before `until` the window is active, and at `until` it
    // no longer is.
    clock_.setCurrentTimeInMicroseconds((until - 1) * 1000);
    EXPECT_EQ(ok("GET", "/api/server/alerts")["maintenance"]["active"], true);
    clock_.setCurrentTimeInMicroseconds(until * 1000);
    EXPECT_EQ(ok("GET", "/api/server/alerts")["maintenance"]["active"], false);
    clock_.setCurrentTimeInMicroseconds((until + 1) * 1000);
    EXPECT_EQ(ok("GET", "/api/server/alerts")["maintenance"]["active"], false);
}

// Overview requests that pile up while the store is held are answered together once it is free (more of them
// than the alert kind would take alone, so some also go on their own): each exactly as a lone request, its
// own "rigId" claim judged for it alone.
TEST_F(AlertRoutesTest, OverviewRequestsWaitingTogetherAreEachAnsweredAsAlone) {
    start();
    putOfflineRule();
    // Once a monitor pass has evaluated every stored rule (the "offline" rule as saved among them) the overview
    // stays the same, as the clock stands still. A rule row carries "conditionState" only when the latest pass
    // evaluated that revision; the built-in rules are evaluated before the test's own rule is.
    std::string alone;
    // The reply is kept as text because the later replies are compared with it byte for byte. That
    // a rule named "offline" is listed is checked first, since all_of alone would accept an empty
    // list.
    ASSERT_TRUE(korvtest::eventually([&] {
        alone = call("GET", "/api/server/alerts").body;
        const json rules = json::parse(alone, nullptr, false).value("rules", json::array());
        const bool offlineListed = std::any_of(rules.begin(), rules.end(), [](const json& row) {
            return row.value("id", std::string()) == "offline";
        });
        return offlineListed && std::all_of(rules.begin(), rules.end(), [](const json& row) {
            return row.contains("conditionState");
        });
    }, std::chrono::seconds(20))) << alone;
    // One and a half times the number of requests the alert workers and their queue hold together.
    constexpr std::size_t kRequests = 3 * (ks::http::HttpServer::kAlertsWorkers + ks::http::HttpServer::kAlertsQueue) / 2;
    // Claims go round in threes: none, the open rig, another rig. Request 5 therefore claims rig-2
    // (5 % 3 = 2) and must get 409 even when it is answered together with requests that get 200.
    const auto claimFor = [](std::size_t i) { return std::vector<std::string>{"", "?rigId=rig-1", "?rigId=rig-2"}[i % 3]; };
    std::vector<std::future<Response>> replies;
    std::atomic<std::size_t> sending{0};
    {
        // The lock is held for this block alone. The replies are collected after it, because
        // waiting for them while holding the store would leave the requests unanswered.
        StoreLock held = store_->lock();
        for (std::size_t i = 0; i < kRequests; ++i)
            replies.push_back(std::async(std::launch::async, [&, i] {
                // Counted just before the request is sent, so the full count means that the
                // clients are running, not that their requests have arrived.
                ++sending;
                return call("GET", "/api/server/alerts" + claimFor(i));
            }));
        // The store is freed once every client is sending: the requests that reached the server wait for it.
        EXPECT_TRUE(korvtest::eventually([&] { return sending.load() == kRequests; }, std::chrono::seconds(20)));
    }
    for (std::size_t i = 0; i < kRequests; ++i) {
        const Response reply = replies[i].get();
        if (claimFor(i) == "?rigId=rig-2") {
            EXPECT_EQ(reply.status, 409) << i << ": " << reply.body;
            EXPECT_EQ(messageOf(reply), "The open Rig changed. Reopen the Alert Center and try again.") << i;
        } else {
            EXPECT_EQ(reply.status, 200) << i;
            EXPECT_EQ(reply.body, alone) << i;
        }
    }
    // A change made after they were answered shows in the next overview.
    ASSERT_EQ(ok("PUT", "/api/server/alerts/settings", {{"retentionDays", 9}})["retentionDays"], 9);
    EXPECT_EQ(ok("GET", "/api/server/alerts")["retentionDays"], 9);
}

TEST_F(AlertRoutesTest, HeartbeatNeedsAnEnabledDestinationAndAnIntervalInRange) {
    start();
    // Saved disabled as revision 1. The heartbeat is refused until the destination is enabled by
    // the second save, which makes revision 2, the number the stored heartbeat then carries.
    ASSERT_EQ(ok("PUT", "/api/server/alerts/webhooks/hook-1", hookBody(0, false))["saved"], true);
    const json enabled = {{"enabled", true}, {"intervalSeconds", 60}, {"destinationId", "hook-1"}, {"extra", 1}};
    expectRefused("PUT", "/api/server/alerts/heartbeat", enabled.dump(), 400, kInvalid);
    ASSERT_EQ(ok("PUT", "/api/server/alerts/webhooks/hook-1", hookBody(1, true))["saved"], true);
    const json stored = ok("PUT", "/api/server/alerts/heartbeat", enabled);
    EXPECT_EQ(stored,
              json({{"enabled", true}, {"intervalSeconds", 60}, {"destinationId", "hook-1"}, {"destinationRevision", 2}}));

    const json off = ok("PUT", "/api/server/alerts/heartbeat",
                        {{"enabled", false}, {"intervalSeconds", 60}, {"destinationId", ""}});
    // With the heartbeat off no destination is needed, and the reply has no "destinationRevision".
    EXPECT_EQ(off, json({{"enabled", false}, {"intervalSeconds", 60}, {"destinationId", ""}}));
    // The range is 30 to 3600 seconds with both ends accepted. 60.0 is dumped as "60.0" and so
    // arrives as a floating-point number, which is refused although its value would fit.
    for (const auto& [interval, status] : std::vector<std::pair<json, int>>{
             {29, 400}, {30, 200}, {3600, 200}, {3601, 400}, {60.0, 400}, {"60", 400}}) {
        const json body = {{"enabled", false}, {"intervalSeconds", interval}, {"destinationId", ""}};
        EXPECT_EQ(call("PUT", "/api/server/alerts/heartbeat", body).status, status) << interval;
    }
}

TEST_F(AlertRoutesTest, MaintenanceMinutesAndSettingsRetention) {
    start();
    // Ending maintenance when none is running changes nothing, so the generation stays 0.
    const json noWindow = ok("PUT", "/api/server/alerts/maintenance", {{"minutes", 0}});
    EXPECT_EQ(noWindow["generation"], 0);
    // 1440 minutes is the longest window: 1440 * 60000 = 86400000 ms. The unknown field "note" is
    // ignored.
    const json day = ok("PUT", "/api/server/alerts/maintenance", {{"minutes", 1440}, {"note", "x"}});
    EXPECT_EQ(day["until"], kRouteWallStartMs + 86400000);
    // 18446744073709551616 is 2^64. Reduced to 64 bits it would become 0, a valid value, so the
    // refusal shows that nothing is cut to size.
    for (const char* minutes : {"1441", "-1", "30.0", "\"30\"", "true", "null", "18446744073709551616"})
        expectRefused("PUT", "/api/server/alerts/maintenance", std::string(R"({"minutes": )") + minutes + "}", 400,
                      kInvalid);
    // The day's window is still the stored one, so none of the refused values changed it.
    EXPECT_EQ(ok("GET", "/api/server/alerts")["maintenance"]["until"], kRouteWallStartMs + 86400000);

    // Both ends of the range are accepted, and the reply holds the known field without the extra
    // one.
    for (const int days : {1, 3650})
        EXPECT_EQ(ok("PUT", "/api/server/alerts/settings", {{"retentionDays", days}, {"other", 1}}),
                  json({{"retentionDays", days}}));
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would be 1 and pass, so it has to be judged at
    // full width.
    for (const char* days : {"0", "3651", "-5", "30.0", "\"30\"", "4294967297"})
        expectRefused("PUT", "/api/server/alerts/settings", std::string(R"({"retentionDays": )") + days + "}", 400,
                      kInvalid);
    expectRefused("PUT", "/api/server/alerts/settings", "{}", 400, kUnreadable);
    EXPECT_EQ(ok("GET", "/api/server/alerts")["retentionDays"], 3650);
}

TEST_F(AlertRoutesTest, HistoryCursorIsExact) {
    start();
    // A missing, an empty and a zero cursor are all accepted, as is the largest signed 64-bit
    // value.
    for (const char* before : {"", "?before=", "?before=0", "?before=9223372036854775807", "?before=1"})
        EXPECT_EQ(ok("GET", std::string("/api/server/alerts/history") + before), json::array()) << before;
    // After decoding, %2B1 is "+1" and the %20 forms have a space on one side, all of which a
    // lenient number parser might take. 9223372036854775808 is one more than a signed 64-bit value
    // can hold.
    for (const char* before : {"-1", "%2B1", "%201", "1%20", "1x", "abc", "-", "9223372036854775808", "0x10", "1.0"})
        expectRefused("GET", std::string("/api/server/alerts/history?before=") + before, "", 400, kInvalidCursor);
    // The read position: only integers, never beyond the newest sequence.
    EXPECT_EQ(ok("POST", "/api/server/alerts/read", {{"throughSequence", 0}}),
              json({{"latestSequence", 0}, {"unreadCount", 0}}));
    // The history is empty, so its newest sequence is 0 and even the integer 1 lies beyond it.
    for (const char* sequence : {"1", "5.0", "\"5\"", "-1"})
        expectRefused("POST", "/api/server/alerts/read", std::string(R"({"throughSequence": )") + sequence + "}",
                      400, kInvalid);
}

TEST_F(AlertRoutesTest, RefusalsNameTheValueBesideTheFixedSentence) {
    start();
    // `message` defaults to the general sentence, so only the two cursor cases name their own.
    struct Case {
        std::string method, path, body, detail, message = kInvalid;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/server/alerts/history?before=-1", "", "Invalid alert cursor", kInvalidCursor},
        {"GET", "/api/server/alerts/history?before=1x", "", "Invalid alert cursor", kInvalidCursor},
        {"PUT", "/api/server/alerts/maintenance", R"({"minutes":1441})", "Maintenance must be between zero and 1440 minutes"},
        {"PUT", "/api/server/alerts/settings", R"({"retentionDays":0})", "Invalid alert retention days"},
        {"POST", "/api/server/alerts/read", R"({"throughSequence":"5"})", "Alert read position must be an integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const Response reply = call(c.method, c.path, c.body);
        EXPECT_EQ(reply.status, 400);
        // The whole reply is compared: the fixed sentence for the user, the status, and a detail
        // that says which value was wrong.
        EXPECT_EQ(json::parse(reply.body, nullptr, false),
                  json({{"message", c.message}, {"status", 400}, {"detail", c.detail}}));
    }
}

// A scope names devices by their stable id: an entry that names no device of the open rig is refused by
// name, before anything is stored.
TEST_F(AlertRoutesTest, ScopeDevicesAreStableIdsOfTheRig) {
    start();
    // The devices become known from the live readings, which arrive a little after the start.
    // Until then "a" itself would not be recognised, and the refusal could name the wrong entry.
    ASSERT_TRUE(korvtest::eventually([&] { return service_->deviceName("rig-1", "a") == "A"; }, std::chrono::seconds(20)));
    for (const char* key : {"devices", "excluded"}) {
        json rule = alerttest::offlineRule();
        // For "excluded" the scope covers all devices except those listed; for "devices" it is the
        // list alone. Both hold the valid "a" beside an unknown id, and the detail must name the
        // unknown one.
        rule["scope"] = {{"all", std::string(key) == "excluded"}, {key, {"a", "dev-live-7"}}};
        SCOPED_TRACE(key);
        const Response reply = call("PUT", "/api/server/alerts/rules/r1", json{{"revision", 0}, {"rule", rule}});
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(json::parse(reply.body, nullptr, false),
                  json({{"message", kInvalid},
                        {"status", 400},
                        {"detail", "The rule scope names \"dev-live-7\", which is no stableId of a device of this rig"}}));
    }
    // Looks for the id in the compact form that dump() writes. The save below, accepted at
    // revision 0, confirms that no "r1" was stored.
    EXPECT_EQ(service_->repository().rules("rig-1").dump().find(R"("id":"r1")"), std::string::npos);
    json rule = alerttest::offlineRule();
    rule["scope"] = {{"devices", {"a"}}};
    EXPECT_EQ(ok("PUT", "/api/server/alerts/rules/r1", {{"revision", 0}, {"rule", rule}})["saved"], true);
}

TEST_F(AlertRoutesTest, IncidentsAreAcknowledgedOnceAndReadPositionsFollowTheHistory) {
    start();
    putOfflineRule();
    const json incident = openIncident();
    ASSERT_TRUE(incident.is_object());
    const std::string id = incident["id"].get<std::string>();
    const std::string path = "/api/server/alerts/incidents/" + id + "/acknowledge";
    // The first acknowledgement counts. The second, by another user, is answered with false and
    // leaves "user-1" as the one recorded. An unknown incident gets the same false with status
    // 200.
    EXPECT_EQ(ok("POST", path), json({{"acknowledged", true}}));
    signIn("user-2");
    EXPECT_EQ(ok("POST", path), json({{"acknowledged", false}}));
    EXPECT_EQ(ok("POST", "/api/server/alerts/incidents/nothing/acknowledge"), json({{"acknowledged", false}}));
    const json listed = ok("GET", "/api/server/alerts")["incidents"][0]["incident"];
    EXPECT_EQ(listed.value("acknowledgedBy", ""), "user-1") << listed.dump();
    EXPECT_TRUE(listed.contains("acknowledgedAt")) << listed.dump();

    const json history = ok("GET", "/api/server/alerts/history");
    // At least the opening and the acknowledgement are there, with the newest entry first.
    ASSERT_GE(history.size(), 2u);
    EXPECT_EQ(history[0]["kind"], "acknowledged");
    const std::int64_t latest = history[0]["sequence"].get<std::int64_t>();
    // The cursor is exclusive: asking before the newest sequence leaves out exactly that one
    // entry.
    EXPECT_EQ(ok("GET", "/api/server/alerts/history?before=" + std::to_string(latest)).size(), history.size() - 1);
    // Each user has a position of their own; a lower one never moves it back.
    EXPECT_EQ(ok("POST", "/api/server/alerts/read", {{"throughSequence", latest}})["unreadCount"], 0);
    // Had the position moved back to 1, the entries after it would count as unread again.
    EXPECT_EQ(ok("POST", "/api/server/alerts/read", {{"throughSequence", 1}})["unreadCount"], 0);
    signIn("user-1");
    // user-1 has read nothing, so the unread count equals the newest sequence; that relies on
    // sequences running from 1 without gaps.
    EXPECT_EQ(ok("GET", "/api/server/alerts")["unreadCount"], latest);
    expectRefused("POST", "/api/server/alerts/read", json{{"throughSequence", latest + 1}}.dump(), 400, kInvalid);
}

TEST_F(AlertRoutesTest, RuleRevisionsAndTheBuiltInRule) {
    start();
    service_->tick();  // stores the built-in rule
    const json rule = alerttest::offlineRule();
    const std::string path = "/api/server/alerts/rules/r1";
    // A save names the revision it was based on, 0 for a new rule, and a successful one raises it
    // by one. A save based on an older revision is an ordinary reply with "saved" false, not an
    // error status.
    EXPECT_EQ(ok("PUT", path, {{"revision", 0}, {"rule", rule}}),
              json({{"saved", true}, {"message", "Alert rule saved."}}));
    EXPECT_EQ(ok("PUT", path, {{"revision", 0}, {"rule", rule}}),
              json({{"saved", false}, {"message", "This rule changed. Reload it before saving again."}}));
    EXPECT_EQ(ok("PUT", path, {{"revision", 1}, {"rule", rule}})["saved"], true);
    EXPECT_EQ(ok("PUT", path, {{"revision", 1}, {"rule", rule}})["saved"], false);
    expectRefused("PUT", path, json{{"revision", 2.0}, {"rule", rule}}.dump(), 400, kInvalid);
    expectRefused("PUT", path, json{{"revision", "2"}, {"rule", rule}}.dump(), 400, kInvalid);
    // A missing "revision" or "rule" makes the body unreadable, whereas the wrongly typed
    // revisions above are invalid values.
    expectRefused("PUT", path, json{{"rule", rule}}.dump(), 400, kUnreadable);
    expectRefused("PUT", path, json{{"revision", 2}}.dump(), 400, kUnreadable);
    json unknownHook = rule;
    // The braces build an array holding one object, {"id": "gone"}. A rule may not name a webhook
    // destination that does not exist.
    unknownHook["webhooks"] = {{{"id", "gone"}}};
    expectRefused("PUT", path, json{{"revision", 2}, {"rule", unknownHook}}.dump(), 400, kInvalid);

    // The built-in rule keeps its condition; its name may change; it is never deleted.
    const std::string builtIn = "/api/server/alerts/rules/monitoring-unavailable";
    json fixed = ks::alerts::builtInRuleDocument();
    fixed["name"] = "Monitoring is down";
    // The tick above stored the built-in rule at revision 1, so the rename is based on 1 and
    // leaves it at 2.
    EXPECT_EQ(ok("PUT", builtIn, {{"revision", 1}, {"rule", fixed}})["saved"], true);
    json moved = fixed;
    // Keeps the new name, which was just accepted, so that the changed condition is the sole
    // reason left for a refusal.
    moved["expression"] = alerttest::compareNode();
    expectRefused("PUT", builtIn, json{{"revision", 2}, {"rule", moved}}.dump(), 400, kInvalid);
    // Covers 0, an outdated revision and the current one. For an ordinary rule revision 0 gets
    // status 400, as the next check shows; for the built-in rule even that is answered with
    // "deleted" false.
    for (const int revision : {0, 1, 2})
        EXPECT_EQ(ok("POST", builtIn + "/delete", {{"revision", revision}})["deleted"], false);

    expectRefused("POST", path + "/delete", json{{"revision", 0}}.dump(), 400, kInvalid);
    expectRefused("POST", path + "/delete", json{{"revision", 1.0}}.dump(), 400, kInvalid);
    // The rule is at revision 2, since the refused saves in between did not raise it; deleting at
    // 1 is therefore out of date.
    EXPECT_EQ(ok("POST", path + "/delete", {{"revision", 1}}),
              json({{"deleted", false},
                    {"message", "This rule changed or cannot be deleted. Reload the rules and try again."}}));
    EXPECT_EQ(ok("POST", path + "/delete", {{"revision", 2}}),
              json({{"deleted", true}, {"message", "Alert rule deleted."}}));
}

TEST_F(AlertRoutesTest, ARuleIdThatIsNotUtf8IsRefusedAndOneStoredEarlierStopsNothing) {
    start();
    const auto listedRules = [&] {
        const json overview = ok("GET", "/api/server/alerts");
        std::vector<std::string> ids;
        for (const json& row : overview.value("rules", json::array()))
            ids.push_back(row.value("id", ""));
        return ids;
    };
    json rule = alerttest::offlineRule();
    rule["perDevice"] = true;
    rule["scope"] = {{"devices", {"a"}}};
    // %FF can occur nowhere in UTF-8, and %C3 begins a two-byte character whose second byte is
    // absent. The rule itself is valid, so the id is what gets refused.
    expectRefused("PUT", "/api/server/alerts/rules/%FF", json{{"revision", 0}, {"rule", rule}}.dump(), 400, kInvalid);
    expectRefused("PUT", "/api/server/alerts/rules/r%C3", json{{"revision", 0}, {"rule", rule}}.dump(), 400, kInvalid);
    service_->tick();  // stores the built-in rule
    // Just the built-in rule is listed, so neither refused save left a row behind.
    EXPECT_EQ(listedRules(), std::vector<std::string>{"monitoring-unavailable"});

    // A rule saved under such an id before they were refused, and a later one: the overview answers and
    // the monitor opens the later rule's incident.
    {
        StoreLock lock = store_->lock();
        // Written by SQL because the route refuses such an id. The cast turns the single byte FF
        // into a text value, which SQLite stores without checking its encoding.
        store_->database().exec("INSERT INTO alert_rules (rigId,id,revision,document,updated_at) VALUES "
                                "('rig-1',CAST(X'FF' AS TEXT),1,'" + rule.dump() + "',0)");
    }
    putOfflineRule("later");
    const json incident = openIncident();
    // The row under the bad id holds the same kind of rule for the same device, yet the incident
    // that opens belongs to "later".
    EXPECT_EQ(incident.value("ruleId", ""), "later") << incident;
    // The bad id is left out of the list, and the other rules are still shown.
    EXPECT_EQ(listedRules(), (std::vector<std::string>{"later", "monitoring-unavailable"}));
}

// Each private folder of alert delivery a symbolic link: the service starts and the rest serves, webhook
// and e-mail alerts refuse with the one message naming the folder, and nothing is made through the link.
class AlertRoutesLinkedFolder : public AlertRoutesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AlertRoutesLinkedFolder, RefusesWebhooksAndEmailAndServesTheRest) {
    const fs::path target = root_.root() / "elsewhere";
    fs::create_directories(target);
    // The link has to exist before start(), because the service is given its two folders when it
    // is made.
    fs::create_directory_symlink(target, root_.root() / "data" / GetParam());
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    start();
    const std::string why = std::string("Webhook and e-mail alerts are unavailable: the folder \"") + GetParam() +
                            "\" beside the database is a symbolic link. Replace it with a folder and restart KorvSet.";

    // The list of webhooks is empty instead of failing the overview, and below a rule can still be
    // saved and its incident opened.
    EXPECT_EQ(ok("GET", "/api/server/alerts")["webhooks"], json::array());
    putOfflineRule();
    EXPECT_EQ(openIncident().value("ruleId", ""), "offline");
    // Saving and testing a webhook, and authorizing and revoking e-mail, get the same explanation
    // with status 409.
    expectRefused("PUT", "/api/server/alerts/webhooks/h1", hookBody(0).dump(), 409, why);
    expectRefused("POST", "/api/server/alerts/webhooks/h1/test", "", 409, why);
    expectRefused("PUT", "/api/server/alerts/email-authorization", json{{"credential", kRouteToken}}.dump(), 409, why);
    expectRefused("DELETE", "/api/server/alerts/email-authorization", "", 409, why);
    server_.stop();
    // The link's target was created empty and must still be empty, after the refused saves too.
    EXPECT_TRUE(fs::is_empty(target));
    const std::string text = log.finish();
    // The log writes the folder's quotation mark escaped, hence the backslash in the text searched
    // for. One line is expected although four requests were refused.
    EXPECT_EQ(rttest::linesWith(text, std::string(GetParam()) + "\\\" beside the database is a symbolic link").size(), 1u)
        << text;
}

INSTANTIATE_TEST_SUITE_P(EachFolder, AlertRoutesLinkedFolder, ::testing::Values("alert-private", "alert-keys"));

TEST_F(AlertRoutesTest, EmailOwnerOfARule) {
    start();
    // The offline rule with its "email" field set to whatever a case needs, valid or not.
    const auto withEmail = [](const json& email) {
        json rule = alerttest::offlineRule();
        rule["email"] = email;
        return rule;
    };
    // Off: stored without any owner the client sent.
    EXPECT_EQ(ok("PUT", "/api/server/alerts/rules/r1",
                 {{"revision", 0}, {"rule", withEmail({{"enabled", false}, {"owner", "someone"}})}})["saved"],
              true);
    const json stored = service_->repository().rules("rig-1");
    bool found = false;
    for (const json& row : stored)
        if (row.value("id", "") == "r1") {
            // Records that the row was seen, as the check for the owner would pass unnoticed if
            // the rule were missing.
            found = true;
            EXPECT_FALSE(row.dump().find("someone") != std::string::npos) << row.dump();
        }
    EXPECT_TRUE(found) << stored.dump();
    expectRefused("PUT", "/api/server/alerts/rules/r2", json{{"revision", 0}, {"rule", withEmail("on")}}.dump(), 400,
                  kInvalid);
    expectRefused("PUT", "/api/server/alerts/rules/r2",
                  json{{"revision", 0}, {"rule", withEmail({{"enabled", "yes"}})}}.dump(), 400, kUnreadable);

    // Asks for e-mail with someone else as owner. This same body is sent under different accounts
    // and authorization states below, so the outcome depends on those alone.
    const json on = {{"revision", 0}, {"rule", withEmail({{"enabled", true}, {"owner", "someone"}})}};
    expectRefused("PUT", "/api/server/alerts/rules/r2", on.dump(), 400, kInvalid);  // nothing authorized
    // Puts the authorization for user-1 in place directly, so this test needs no e-mail service.
    service_->emailCredentials().save({kRouteToken, "user-1", "ops@example.net", true});
    signIn("user-2");
    expectRefused("PUT", "/api/server/alerts/rules/r2", on.dump(), 400, kInvalid);  // another account
    expectRefused("POST", "/api/server/alerts/deliveries/t1/retry", "", 400, kInvalid);
    signIn("user-1");
    EXPECT_EQ(ok("PUT", "/api/server/alerts/rules/r2", on)["saved"], true);
    // The owner stored is the signed-in account, not the "someone" in the request.
    EXPECT_NE(service_->repository().rules("rig-1").dump().find(R"("owner":"user-1")"), std::string::npos);
    // The right account may ask for a retry; there is no delivery "t1", so nothing is retried and
    // the status is still 200. With the authorization disabled below, the same request is refused.
    EXPECT_EQ(ok("POST", "/api/server/alerts/deliveries/t1/retry"), json({{"retried", false}}));
    service_->emailCredentials().disable("user-1");
    expectRefused("PUT", "/api/server/alerts/rules/r3", on.dump(), 400, kInvalid);
    expectRefused("POST", "/api/server/alerts/deliveries/t1/retry", "", 400, kInvalid);
}

TEST_F(AlertRoutesTest, DateTimeAndPreview) {
    start();
    const json first = ok("GET", "/api/server/alerts/date-time");
    EXPECT_EQ(first["settings"]["dateFormat"], "european");
    EXPECT_EQ(first["settings"]["hourCycle"], "24");
    EXPECT_EQ(first["timeZones"][0], "UTC");
    // The sample time comes from the manual clock, so it can be compared exactly.
    EXPECT_EQ(first["sampleAt"], kRouteWallStartMs);
    const json utc = {{"timeZone", "UTC"}, {"dateFormat", "iso"}, {"hourCycle", "12"}};
    EXPECT_EQ(ok("PUT", "/api/server/alerts/date-time", utc)["settings"], utc);
    // Unlike the maintenance and retention routes, this one refuses an unknown field. The hour
    // cycle is a string, so the number 24 is refused as well.
    json fourth = utc;
    fourth["extra"] = "x";
    json numeric = utc;
    numeric["hourCycle"] = 24;
    json unknownZone = utc;
    unknownZone["timeZone"] = "Mars/Olympus";
    for (const json& refused : {fourth, numeric, unknownZone})
        expectRefused("PUT", "/api/server/alerts/date-time", refused.dump(), 400, kDateTimeInvalid);
    // The settings are as the accepted save left them, so the three refusals stored nothing.
    EXPECT_EQ(ok("GET", "/api/server/alerts/date-time")["settings"], utc);

    const json rule = {{"name", "Offline"}, {"severity", "critical"}};
    // Six events in nine formats make 54 previews, so a format that cannot render one of the
    // events shows up here.
    for (const char* event : {"opened", "resolved", "updated", "test", "summary", "heartbeat"})
        for (const char* format :
             {"generic", "slack", "mattermost", "discord", "ntfy", "pushover", "zabbix", "google-chat", "teams"}) {
            const json preview =
                ok("POST", "/api/server/alerts/webhook-preview", {{"format", format}, {"event", event}, {"rule", rule}});
            EXPECT_EQ(preview["rigName"], "Main");
            EXPECT_EQ(preview["event"], event);
            EXPECT_TRUE(preview["text"].is_string());
        }
    // Each body has one fault: an unknown event, an unknown format, or a text of 2001 characters.
    const std::vector<json> refused = {{{"format", "generic"}, {"event", "bogus"}, {"rule", rule}},
                                       {{"format", "bogus"}, {"event", "opened"}, {"rule", rule}},
                                       {{"format", "generic"},
                                        {"event", "opened"},
                                        {"rule", {{"notificationText", std::string(2001, 'x')}}}}};
    for (const json& body : refused)
        expectRefused("POST", "/api/server/alerts/webhook-preview", body.dump(), 400, kInvalid);
    expectRefused("POST", "/api/server/alerts/webhook-preview", R"({"format": "generic", "event": "opened"})", 400,
                  kUnreadable);

    // A one-device rule's preview names that device as the open rig's network shows it.
    const json oneDevice = {{"name", "Offline"}, {"grouping", "perDevice"}, {"scope", {{"devices", {"a"}}}}};
    std::string text;
    EXPECT_TRUE(korvtest::eventually(
        [&] {
            // Repeated until the live readings have arrived, as the device's name "A" is not known
            // before that. The last text is printed if it does not come.
            text = ok("POST", "/api/server/alerts/webhook-preview",
                      {{"format", "generic"}, {"event", "opened"}, {"rule", oneDevice}})["text"];
            return text.find("\nAffected: A") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << text;
}

TEST_F(AlertRoutesTest, WebhookDestinationRoutes) {
    start();
    const std::string path = "/api/server/alerts/webhooks/hook-1";
    // The details reply holds the receiver's URL, which may itself grant access, so it must not be
    // cached. The header is checked on the refusals with 400 and 409 too.
    const auto noStore = [](const Response& reply) { return reply.header("cache-control") == "no-store"; };
    const Response unknown = call("GET", path);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_TRUE(noStore(unknown));
    EXPECT_EQ(ok("PUT", path, hookBody(0)), json({{"saved", true}}));
    const Response details = call("GET", path);
    EXPECT_TRUE(noStore(details));
    // Compares the whole object, so neither the secret nor any other additional field can slip
    // into the details unnoticed.
    EXPECT_EQ(json::parse(details.body), json({{"url", "https://hooks.example.net/in/PATH1"},
                                               {"revision", 1},
                                               {"topic", ""},
                                               {"recipient", ""},
                                               {"zabbixItemId", ""}}));
    EXPECT_EQ(details.body.find(kRouteSecret), std::string::npos);
    EXPECT_EQ(ok("GET", "/api/server/alerts").dump().find(kRouteSecret), std::string::npos);
    // An empty secret keeps the stored one; a used revision and a revision of another type are not saved.
    json kept = hookBody(1);
    kept["secret"] = "";
    kept["name"] = "Ops 2";
    EXPECT_EQ(ok("PUT", path, kept), json({{"saved", true}}));
    // Read from the store, as the replies do not show the secret. The save with an empty one kept
    // the earlier value and changed the name.
    EXPECT_EQ(service_->webhookStore().get("rig-1", "hook-1")->secret, kRouteSecret);
    EXPECT_EQ(ok("PUT", path, hookBody(1)), json({{"saved", false}}));
    // The two routes differ on a revision of the wrong type: a save is answered with "saved"
    // false, a removal with status 400.
    for (const json& revision : {json(2.0), json("2")}) {
        json body = hookBody(0);
        body["revision"] = revision;
        EXPECT_EQ(ok("PUT", path, body), json({{"saved", false}}));
        expectRefused("DELETE", path, json{{"revision", revision}}.dump(), 400, kInvalid);
    }
    json noRevision = hookBody(0);
    noRevision.erase("revision");
    expectRefused("PUT", path, noRevision.dump(), 400, kUnreadable);
    expectRefused("DELETE", path, "", 400, kUnreadable);
    // Two saves went through, so the current revision is 2. Repeating the removal is harmless and
    // answers false.
    EXPECT_EQ(ok("DELETE", path, {{"revision", 2}}), json({{"removed", true}}));
    EXPECT_EQ(ok("DELETE", path, {{"revision", 2}}), json({{"removed", false}}));
    EXPECT_EQ(call("GET", path).status, 400);
    // The same body got status 400 while the destination existed. Now the id of a removed
    // destination is refused first, so the missing revision is not reached and the id cannot be
    // used again.
    EXPECT_EQ(ok("PUT", path, noRevision), json({{"saved", false}}));  // removed: refused before the revision
    openRig("");
    const Response noRig = call("GET", path);
    EXPECT_EQ(noRig.status, 409);
    EXPECT_TRUE(noStore(noRig));
}

TEST_F(AlertRoutesTest, WebhookTestSpacingAndDeliveryRetry) {
    start();
    // A delivery pass may hold the worker for a moment: a test is then declined as busy and tried again.
    const auto test = [this](const std::string& path) {
        constexpr const char* kBusy =
            "KorvSet is already delivering webhooks. Please try the test again in a few seconds.";
        Response reply;
        // Repeats the request while the reply is the busy message; any other message, or a status
        // other than 200, ends the wait and is returned for the test to judge.
        EXPECT_TRUE(korvtest::eventually([&] {
            reply = call("POST", path);
            return reply.status != 200 || json::parse(reply.body, nullptr, false).value("message", "") != kBusy;
        }, std::chrono::seconds(20)));
        return reply;
    };
    // A receiver on a protected address: the send is refused at once, and still counts for the spacing.
    const std::string path = "/api/server/alerts/webhooks/hook-1";
    constexpr const char* kTooSoon = "Wait a few seconds before sending another test.";
    ASSERT_EQ(ok("PUT", path, hookBody(0, true, "http://127.0.0.1:9/in/PATH2"))["saved"], true);
    const json first = json::parse(test(path + "/test").body);
    EXPECT_EQ(first["accepted"], false);
    // The first test may fail for the address but not for the spacing, which shows that no earlier
    // test is being counted.
    EXPECT_NE(first["message"], kTooSoon) << first.dump();
    EXPECT_EQ(json::parse(test(path + "/test").body), json({{"accepted", false}, {"message", kTooSoon}}));
    // The spacing follows the manual clock, so ten seconds pass here without waiting.
    advance(10000);
    EXPECT_NE(json::parse(test(path + "/test").body)["message"], kTooSoon);
    ASSERT_EQ(ok("PUT", path, hookBody(1, false, "http://127.0.0.1:9/in/PATH2"))["saved"], true);
    // The previous test was sent at this same clock time, yet hook-1 is refused with 400 and not
    // with the spacing message: a disabled destination is turned away first. An unknown one gets
    // the same answer.
    for (const std::string& refused : {path + "/test", std::string("/api/server/alerts/webhooks/none/test")}) {
        const Response reply = test(refused);
        EXPECT_EQ(reply.status, 400) << refused;
        EXPECT_EQ(messageOf(reply), kInvalid) << refused;
    }
    EXPECT_EQ(ok("POST", path + "/deliveries/t1/retry"), json({{"retried", false}}));
    // The destination and the transition change places in the path. There is no such delivery
    // either way, so the answer is false and not an error.
    EXPECT_EQ(ok("POST", "/api/server/alerts/webhooks/t1/deliveries/hook-1/retry"), json({{"retried", false}}));
}

// A listener that accepts connections into its backlog and never answers: an e-mail service that stalls.
class StalledListener {
public:
    StalledListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the system pick a free one; getsockname() below reads
        // which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The steps depend on each other in this order, and the first failure skips the rest. The
        // system completes connections up to the backlog without accept(), so a client connects,
        // sends its request and then waits for a reply.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listener failed");
        port_ = ntohs(address.sin_port);
    }
    ~StalledListener() { ::close(fd_); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(AlertRoutesTest, TheSendKindFillsWithoutHoldingTheOtherRoutesAndAQuitEndsIt) {
    // Listening before the variable is set and the server started, so the service finds this
    // address from its first request on.
    StalledListener stalled;
    ::setenv("KORVSET_WEBSERVICE_URL", stalled.base().c_str(), 1);
    start();
    const json body = {{"credential", kRouteToken}};
    // Two run and four wait behind them (each would take the exchange's 10 s).
    std::vector<std::future<Response>> held;
    // Exactly as many requests as the workers and the queue of this kind can hold, so one more has
    // to be turned away.
    for (std::size_t i = 0; i < ks::http::HttpServer::kAlertSendsWorkers + ks::http::HttpServer::kAlertSendsQueue; ++i)
        held.push_back(std::async(std::launch::async,
                                  [&] { return call("PUT", "/api/server/alerts/email-authorization", body); }));
    // A probe that gets no answer at once has found a place in the kind (it stays there, stalled).
    ASSERT_TRUE(korvtest::eventually([&] {
        // The held requests start at different moments, so the probe is repeated until 503 shows
        // the kind is full. One second is far less than the 10 s a stalled exchange takes.
        return httptest::request(server_.port, "PUT", "/api/server/alerts/email-authorization", {}, body.dump(),
                                 std::chrono::milliseconds(1000))
                   .status == 503;
    }, std::chrono::seconds(20)));
    // The overview is served by another kind, whose workers are free.
    EXPECT_EQ(call("GET", "/api/server/alerts").status, 200);

    // At the quit the running ones are cancelled and the waiting ones answered: all end well before the
    // three rounds of 10 s they would take otherwise.
    const auto quitAt = std::chrono::steady_clock::now();
    server_.stop();
    for (auto& reply : held) {
        const Response answer = reply.get();
        EXPECT_NE(answer.status, 200) << answer.body;
    }
    // Six requests, two at a time, would take three rounds of 10 s, so less than 20 s is possible
    // only if they were cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - quitAt, std::chrono::seconds(20)) << "cancelled at the quit, not after the 30 s of three rounds";
}

// A program of tests/tools on this host, its output to `log`.
korvtest::Process spawnRouteTool(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sends the error output to where standard output already goes, so it has to come after the
    // redirection above.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which outlive the call. The cast is needed for
    // the signature; posix_spawnp() does not change the arguments.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // The argument list ends at a null pointer.
    args.push_back(nullptr);
    pid_t pid = -1;
    // Looks the program up in PATH and returns an error number directly. The file actions are
    // released right after, before the result is judged, so a failed start frees them too.
    const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return korvtest::Process(pid);
}

// The e-mail path against the test e-mail service on loopback.
class AlertEmailRoutesTest : public AlertRoutesTest {
protected:
    void SetUp() override {
        // Without python3 the test cannot run its e-mail service, so that is settled before a
        // folder or a process is made.
        if (const std::string reason = korvtest::missingProgram({"python3"}); !reason.empty())
            KORV_NEEDS_PEER(reason);
        dir_ = korvtest::makeSharedTempDir("korv-alert-routes");
        ASSERT_FALSE(dir_.empty());
        // Must equal the "installId" in the identity given to the test service below.
        SessionContext::currentSession().setInstallId("inst");
        const std::vector<std::string> args = {
            "python3", std::string(KORV_SOURCE_DIR) + "/tests/tools/email-service", "--log", dir_ / "email.jsonl",
            "--ready", dir_ / "email.ready", "--control", dir_ / "email.control", "--token", kRouteToken, "--send", "queued",
            "--identity", R"({"installId":"inst","subject":"user-1","email":"ops@example.net"})"};
        service_process_ = spawnRouteTool(args, dir_ / "email.log");
        // The file appears when the service is ready, and its text is the port that goes into the
        // address. Tests call start() after this, so the alert service sees the address from its
        // start.
        ASSERT_TRUE(korvtest::eventually([&] { return fs::exists(dir_ / "email.ready"); }, std::chrono::seconds(20)));
        ::setenv("KORVSET_WEBSERVICE_URL", ("http://127.0.0.1:" + korvtest::readText(dir_ / "email.ready")).c_str(), 1);
    }
    void TearDown() override {
        // The server stops first, so no request is under way when the e-mail service ends; the
        // folder both logs lie in goes last. If SetUp gave up early, dir_ is empty and there is no
        // folder to finish.
        server_.stop();
        service_process_ = {};
        if (!dir_.empty())
            korvtest::finishTempDir(dir_, HasFailure(), "AlertEmailRoutesTest");
    }
    void script(const json& modes) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before it is renamed. The rename replaces the control file in one step, and the service
        // cannot read a half-written one.
        std::ofstream(dir_ / "email.control.tmp") << modes.dump();
        fs::rename(dir_ / "email.control.tmp", dir_ / "email.control");
    }

    fs::path dir_;
    korvtest::Process service_process_;
};

TEST_F(AlertEmailRoutesTest, AuthorizationTestAndRevocation) {
    rttest::CapturedLog log(NXLogging::LogLevel::info);
    start();
    const std::string path = "/api/server/alerts/email-authorization";
    // Has the right form but is not the token the test service was started with, so its refusal
    // can come from the service alone.
    const std::string other = std::string("ksalert.") + std::string(43, 'C');
    // Three malformed credentials: one cut to 50 characters, one with a character too many, one
    // with the wrong prefix. They get 400, whereas the well-formed one the service turns down ends
    // in 500.
    for (const std::string& credential : {std::string(kRouteToken).substr(0, 50), std::string(kRouteToken) + "B",
                                          "ksalerx." + std::string(43, 'B')})
        expectRefused("PUT", path, json{{"credential", credential}}.dump(), 400, kInvalid);
    EXPECT_EQ(call("PUT", path, json{{"credential", other}}).status, 500);  // the service refuses it
    signIn("", true);
    // The token is genuine from here on and belongs to user-1, so a guest and another account are
    // refused for who they are.
    expectRefused("PUT", path, json{{"credential", kRouteToken}}.dump(), 400, kInvalid);
    signIn("user-2");
    expectRefused("PUT", path, json{{"credential", kRouteToken}}.dump(), 400, kInvalid);  // another subject
    signIn("user-1");
    const Response stored = call("PUT", path, json{{"credential", kRouteToken}});
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(json::parse(stored.body), json({{"enabled", true}, {"email", "ops@example.net"}, {"revocationPending", false}}));
    EXPECT_EQ(stored.body.find("ksalert"), std::string::npos);

    const json test = ok("POST", "/api/server/alerts/email-test");
    EXPECT_EQ(test["accepted"], true) << test.dump() << korvtest::readText(dir_ / "email.jsonl");
    // The clock has not moved since the first test, so the second falls into the same minute.
    EXPECT_EQ(ok("POST", "/api/server/alerts/email-test")["accepted"], false);  // one a minute

    // A rule with e-mail on is stored with its owner; a delivery the service refuses fails and is retried.
    script({{"send", "400"}});
    json rule = alerttest::offlineRule();
    rule["perDevice"] = true;
    rule["scope"] = {{"devices", {"a"}}};
    rule["email"] = {{"enabled", true}};
    ASSERT_EQ(ok("PUT", "/api/server/alerts/rules/mail", {{"revision", 0}, {"rule", rule}})["saved"], true);
    EXPECT_NE(service_->repository().rules("rig-1").dump().find(R"("owner":"user-1")"), std::string::npos);
    ASSERT_TRUE(openIncident().is_object());
    std::string failed;
    EXPECT_TRUE(korvtest::eventually([&] {
        const json overview = ok("GET", "/api/server/alerts");
        // Looks for a delivery in status "failed" and keeps its id for the retry requests. The
        // overview is asked again until the sending has been tried.
        for (const json& delivery : overview["deliveries"])
            if (delivery.value("status", "") == "failed")
                failed = delivery.value("id", "");
        return !failed.empty();
    }, std::chrono::seconds(30)));
    // The first retry takes the delivery out of its failed state, so the second finds nothing to
    // retry.
    EXPECT_EQ(ok("POST", "/api/server/alerts/deliveries/" + failed + "/retry"), json({{"retried", true}}));
    EXPECT_EQ(ok("POST", "/api/server/alerts/deliveries/" + failed + "/retry"), json({{"retried", false}}));
    signIn("user-2");
    // Another account is refused outright, before the state of the delivery matters.
    expectRefused("POST", "/api/server/alerts/deliveries/" + failed + "/retry", "", 400, kInvalid);
    signIn("user-1");

    // With the service failing, revoking still switches e-mail off at once. The address stays and
    // "revocationPending" records that the service has not confirmed yet.
    script({{"all", "500"}});
    EXPECT_EQ(ok("DELETE", path), json({{"enabled", false}, {"email", "ops@example.net"}, {"revocationPending", true}}));
    script({{"all", ""}});
    // With the service answering again, repeating the request completes the revocation and the
    // address is gone. A further one changes nothing.
    EXPECT_EQ(ok("DELETE", path), json({{"enabled", false}, {"revocationPending", false}}));
    EXPECT_EQ(ok("DELETE", path), json({{"enabled", false}, {"revocationPending", false}}));
    server_.stop();
    const std::string text = log.finish();
    // Neither the accepted nor the refused credential may reach the log, while the failed request
    // itself has to leave a line there.
    EXPECT_EQ(text.find(kRouteToken), std::string::npos);
    EXPECT_EQ(text.find(other), std::string::npos);
    EXPECT_FALSE(rttest::linesWith(text, "Email authorization request failed").empty()) << text;
}

} // namespace

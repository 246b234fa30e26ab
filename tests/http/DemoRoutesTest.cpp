// The demo routes over a scripted demo lifecycle service, served by a real HttpServer.
#include "HttpServerTestSupport.h"
#include "http/DemoLifecycle.h"
#include "support/Eventually.h"

#include <condition_variable>
#include <future>

namespace {

using namespace std::chrono_literals;
using httptest::json;

// Records what the routes asked; a start can be held until the test lets it go, and any call can throw.
class ScriptedDemoService final : public ks::IDemoLifecycleService {
public:
    json state() override {
        ++stateCalls;
        return json{{"state", "stopped"}, {"supported", true}};
    }
    // The argument is recorded before the wait, so a held start is already visible to the test.
    // While blocked, wait() gives the mutex up, which lets stop() and the test take it meanwhile.
    json start(bool takeOver) override {
        {
            std::unique_lock lock(mutex);
            takeOvers.push_back(takeOver);
            ++startsRunning;
            released.wait(lock, [this] { return !holdStarts; });
            --startsRunning;
        }
        // Thrown after the lock scope has closed and the call was recorded; a null pointer lets
        // the start succeed.
        if (failure)
            std::rethrow_exception(failure);
        return json{{"state", "running"}, {"supported", true}, {"instance", 1}};
    }
    json stop(const std::string& reason) override {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
        return json{{"state", "stopped"}, {"supported", true}};
    }
    // The flag changes under the mutex its waiters check it under, so a start cannot read the old
    // value and then miss the wakeup. With no start held this does nothing noticeable.
    void release() {
        {
            std::lock_guard lock(mutex);
            holdStarts = false;
        }
        released.notify_all();
    }

    std::mutex mutex;
    std::condition_variable released;
    bool holdStarts = false;
    int startsRunning = 0;
    std::vector<bool> takeOvers;
    std::vector<std::string> reasons;
    // Atomic because state() takes no lock.
    std::atomic<int> stateCalls{0};
    std::exception_ptr failure;
};

class DemoRoutesTest : public ::testing::Test {
protected:
    std::shared_ptr<ScriptedDemoService> demo = std::make_shared<ScriptedDemoService>();
    httptest::ServerFixture server;

    void SetUp() override {
        server.start([this](ks::http::HttpServer& http) { http.setDemoLifecycleService(demo); });
    }
    // The release comes first so that no start is still held in the service when the server is
    // stopped.
    void TearDown() override {
        demo->release();
        server.stop();
    }
    webtest::RawClient::Response post(const std::string& path, const std::string& body = {},
                                      std::map<std::string, std::string> headers = {}) {
        // An empty body goes out without a Content-Type, so the "" rows below test a request that
        // has neither.
        if (!body.empty())
            headers["Content-Type"] = "application/json";
        return httptest::request(server.port, "POST", path, headers, body);
    }
};

} // namespace

TEST_F(DemoRoutesTest, BodiesAreReadLeniently) {
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    // Just the JSON boolean true asks for a takeover. The string "true", the number 1, broken JSON
    // and 65 nested arrays all count as false, and each still gets a 200.
    const std::vector<std::pair<std::string, bool>> starts = {
        {"", false},         {"{", false},          {"[true]", false},  {deep, false},
        {R"({"takeOver":true})", true}, {R"({"takeOver":"true"})", false}, {R"({"takeOver":1})", false},
    };
    for (const auto& [body, takeOver] : starts) {
        const auto reply = post("/api/demo/start", body);
        EXPECT_EQ(reply.status, 200) << body;
        EXPECT_EQ(json::parse(reply.body)["state"], "running");
    }
    // One known reason passes through; another word, an array holding the known one, and text that
    // is not JSON reach the service as an empty string.
    const std::vector<std::pair<std::string, std::string>> stops = {
        {"", ""}, {R"({"reason":"ended-elsewhere"})", "ended-elsewhere"}, {R"({"reason":"bored"})", ""},
        {R"({"reason":["ended-elsewhere"]})", ""}, {"not json", ""},
    };
    for (const auto& [body, reason] : stops)
        EXPECT_EQ(post("/api/demo/stop", body).status, 200) << body;
    // The requests ran one after another, so comparing whole lists also checks the number of calls
    // and their order: seven starts and five stops.
    std::lock_guard lock(demo->mutex);
    std::vector<bool> expectedTakeOvers;
    for (const auto& start : starts)
        expectedTakeOvers.push_back(start.second);
    EXPECT_EQ(demo->takeOvers, expectedTakeOvers);
    std::vector<std::string> expectedReasons;
    for (const auto& stop : stops)
        expectedReasons.push_back(stop.second);
    EXPECT_EQ(demo->reasons, expectedReasons);
}

TEST_F(DemoRoutesTest, ServiceErrorsBecomeTheirStatuses) {
    // The three demo errors hand their own message to the client. The last row does not: "disk on
    // fire" must be replaced by a fixed text.
    const struct {
        std::exception_ptr error;
        int status;
        json body;
    } cases[] = {
        {std::make_exception_ptr(ks::DemoUnsupportedError("Demo mode is not available for this installation")), 503,
         {{"code", "demo_unsupported"}, {"message", "Demo mode is not available for this installation"}}},
        {std::make_exception_ptr(ks::DemoConflictError("Demo startup was cancelled")), 409,
         {{"code", "demo_transition_in_progress"}, {"message", "Demo startup was cancelled"}}},
        {std::make_exception_ptr(ks::DemoStartFailedError("Demo server did not become ready")), 500,
         {{"code", "demo_start_failed"}, {"message", "Demo server did not become ready"}}},
        {std::make_exception_ptr(std::runtime_error("disk on fire")), 500,
         {{"code", "demo_request_failed"}, {"message", "Demo lifecycle request failed"}}},
    };
    for (const auto& c : cases) {
        demo->failure = c.error;
        const auto reply = post("/api/demo/start");
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // With false as third argument parse() returns a discarded value instead of throwing, so a
        // reply that is not JSON fails the comparison.
        EXPECT_EQ(json::parse(reply.body, nullptr, false), c.body);
    }
}

TEST_F(DemoRoutesTest, StateAndStopAnswerWhileAStartRuns) {
    demo->holdStarts = true;
    auto starting = std::async(std::launch::async, [this] { return post("/api/demo/start"); });
    // Waits until the start is inside the service. Otherwise the two requests below might be
    // answered before it arrived and prove nothing.
    ASSERT_TRUE(korvtest::eventually([this] {
        std::lock_guard lock(demo->mutex);
        return demo->startsRunning == 1;
    }, 20s));
    const auto state = httptest::request(server.port, "GET", "/api/demo/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_EQ(json::parse(state.body)["state"], "stopped");
    EXPECT_EQ(post("/api/demo/stop").status, 200) << "the second demo worker takes the stop";
    // A zero wait just polls: timeout means that the start is still unanswered after both other
    // replies.
    EXPECT_EQ(starting.wait_for(0s), std::future_status::timeout);
    demo->release();
    EXPECT_EQ(starting.get().status, 200);
}

TEST_F(DemoRoutesTest, ForeignOriginStartsNothing) {
    const auto reply = post("/api/demo/start", {}, {{"Origin", "http://attacker.example"}});
    EXPECT_EQ(reply.status, 403);
    const auto foreignHost = post("/api/demo/start", {}, {{"Host", "attacker.example"}});
    EXPECT_EQ(foreignHost.status, 403);
    // The 403s alone would not show that the service was left alone; start() records its argument
    // first, so an empty list does.
    std::lock_guard lock(demo->mutex);
    EXPECT_TRUE(demo->takeOvers.empty());
}

TEST(DemoRoutesWithoutService, RoutesDoNotExist) {
    httptest::ServerFixture server;
    server.start();
    EXPECT_EQ(httptest::request(server.port, "GET", "/api/demo/state").status, 404);
    EXPECT_EQ(httptest::request(server.port, "POST", "/api/demo/start").status, 404);
}

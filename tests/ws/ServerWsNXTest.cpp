// The server WebSocket handler: the operation table, wrapped and bare payloads, the interface event, the
// quiet firmware-session snapshot, and the blocking operations on the worker pool.
#include "WsTestSupport.h"

#include "../api/NullDeviceController.h"
#include "api/DeviceApiErrors.h"
#include "api/ServerApiNXBase.h"
#include "api/auth/OfflineAuth.h"
#include "rest/model/FirmwareUpdateBatchStartRequest.h"
#include "rest/model/FirmwareUpdateBatchStartResponse.h"
#include "rest/model/MessageStatusResponse.h"
#include "rest/model/NetworkInterfaceSetEnabledRequest.h"
#include "rest/model/OfflineAccountRegistration.h"
#include "rest/model/OfflineAccountRegistrationResponse.h"
#include "rest/model/OfflineLoginRequest.h"
#include "rest/model/OfflineResumeRequest.h"
#include "rest/model/OfflineSessionResponse.h"
#include "rest/model/ServerAuthState.h"
#include "rest/model/SessionUserUpdate.h"
#include "ws/ServerWsNX.h"
#include "ws/WsSubscriptionStore.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <map>
#include <stdexcept>

namespace {

using namespace wstest;

std::string wrap(const char* member, const json& record) { return json{{member, record}}.dump(); }

class FakeServerService final : public ks::core::ServerApiNXBase {
public:
    model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(const model::OfflineAccountRegistration&) override {
        calls.push_back("offline-account");
        return {};
    }
    model::OfflineSessionResponse serverAuthOfflineLoginPost(const model::OfflineLoginRequest&) override {
        calls.push_back("offline-login");
        if (throwText) throw std::runtime_error(throwText);
        return {};
    }
    model::OfflineSessionResponse serverAuthOfflineResumePost(const model::OfflineResumeRequest&) override {
        calls.push_back("offline-resume");
        return {};
    }
    model::ServerAuthState serverAuthStateGet() override {
        calls.push_back("auth-state");
        return {};
    }
    json serverConfigGet() override {
        calls.push_back("config");
        return json{{"port", 8080}};
    }
    model::MessageStatusResponse serverInterfacesIndexEnabledPut(int index, const model::NetworkInterfaceSetEnabledRequest& body) override {
        calls.push_back("interface:" + std::to_string(index) + ":" + (body.isEnabled() ? "on" : "off"));
        if (index == 424242) throw ks::core::NetworkInterfaceNotFoundError("Network interface not found");
        return okStatus("Interface updated");
    }
    model::FirmwareUpdateBatchStartResponse serverKaldorFirmwareUpdateBatchPost(const model::FirmwareUpdateBatchStartRequest& body) override {
        calls.push_back("batch:" + json(body).dump());
        return {};
    }
    model::MessageStatusResponse serverSettingsPost(std::map<std::string, json> patch) override {
        calls.push_back("settings:" + json(patch).dump());
        return okStatus("Settings saved");
    }
    std::string sessionLogsGet() override {
        calls.push_back("logs");
        return "/var/log/korvset/session.log";
    }
    model::SessionUserUpdate sessionUserGet() override {
        calls.push_back("user-get");
        return {};
    }
    model::MessageStatusResponse sessionUserPost(const model::SessionUserUpdate&) override {
        calls.push_back("user-post");
        return okStatus("Session user set");
    }
    std::vector<std::string> calls;
    const char* throwText = nullptr;
};

class QuietController final : public NullDeviceController {
public:
    QuietFirmwareUpdateSessionSnapshot getQuietFirmwareUpdateSessionSnapshot() const override { return snapshot; }
    bool abortQuietFirmwareUpdateSession(const std::string& sessionId) override {
        return snapshot.active && sessionId == snapshot.sessionId;
    }
    QuietFirmwareUpdateSessionSnapshot snapshot;
};

class ServerWsTest : public ::testing::Test {
protected:
    json send(const std::string& type, const std::string& op, const std::string& payload = "") {
        return wstest::sendEnvelope(*handler, session, store, type, op, payload, "r1");
    }

    FakeServerService service;
    QuietController controller;
    json written;
    std::unique_ptr<ks::ws::ServerWsNX> handler = std::make_unique<ks::ws::ServerWsNX>(
        service, controller, [] { return json{{"workspace", 1}}; },
        [this](const json& body) {
            written = body;
            return json{{"saved", true}};
        },
        [] { return json{{"client", true}}; }, ks::ws::BlockingRunner{}, [] { return json{{"models", json::array()}}; });
    ks::ws::WsSubscriptionStore store;
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>("ws-1");
};

TEST_F(ServerWsTest, OperationTable) {
    struct Case {
        std::string op;
        std::string payload;
        std::string call; // empty: no service call
        json expected;    // a member of the reply payload to compare, or null
    };
    const Case cases[] = {
        {"server/config", "", "config", json{{"port", 8080}}},
        {"server/session/user/get", "", "user-get", nullptr},
        {"server/session/user/post", wrap("sessionUserUpdate", json(model::SessionUserUpdate())), "user-post", nullptr},
        {"server/auth/state", "", "auth-state", nullptr},
        {"server/auth/offline-account", wrap("registration", json(model::OfflineAccountRegistration())), "offline-account", nullptr},
        {"server/auth/offline-login", wrap("request", json(model::OfflineLoginRequest())), "offline-login", nullptr},
        {"server/auth/offline-resume", wrap("request", json(model::OfflineResumeRequest())), "offline-resume", nullptr},
        {"server/settings", R"({"settingsPatch":{"a":1}})", R"(settings:{"a":1})", nullptr},
        {"server/settings", R"({"a":1})", R"(settings:{"a":1})", nullptr},
        {"server/settings/client/get", "", "", json{{"client", true}}},
        {"server/dashboard/workspace/get", "", "", json{{"workspace", 1}}},
        {"server/dashboard/workspace/put", R"({"layout":[1]})", "", json{{"saved", true}}},
        {"server/kaldor/firmware-update-batch", R"({"firmwareUpdateBatchStartRequest":{"deviceIds":[]}})",
         R"(batch:{"deviceIds":[]})", nullptr},
        {"server/kaldor/firmware-update-batch", R"({"deviceIds":[]})", R"(batch:{"deviceIds":[]})", nullptr},
        {"server/firmware-update-session/abort", R"({"sessionId":"other"})", "", json{{"aborted", false}}},
        {"server/session/logs", "", "logs", json{{"path", "/var/log/korvset/session.log"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op + " " + c.payload);
        service.calls.clear();
        const json out = send("request", c.op, c.payload);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], "response");
        EXPECT_EQ(out[0]["op"], c.op);
        EXPECT_EQ(out[0]["id"], "r1");
        if (c.call.empty()) {
            EXPECT_TRUE(service.calls.empty());
        } else {
            EXPECT_EQ(service.calls, std::vector<std::string>{c.call});
        }
        if (!c.expected.is_null()) {
            EXPECT_EQ(out[0]["payload"], c.expected);
        }
    }
    EXPECT_EQ(written, json({{"layout", {1}}}));
    const json catalog = send("request", "server/kaldor/firmware-catalog");
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0]["op"], "server/kaldor/firmware-catalog");
    EXPECT_EQ(catalog[0]["payload"], json({{"models", json::array()}}));
}

TEST_F(ServerWsTest, InterfaceEventComesBeforeTheResponse) {
    json out = send("request", "server/interfaces/set-enabled", R"({"index":2,"enabled":true})");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["type"], "event");
    EXPECT_EQ(out[0]["op"], "server/interfaces/update/completed");
    EXPECT_EQ(out[0]["payload"],
              json({{"requestId", "r1"}, {"index", 2}, {"enabled", true}, {"result", "success"}, {"message", "Interface updated"}}));
    EXPECT_EQ(out[1]["type"], "response");
    EXPECT_EQ(service.calls, std::vector<std::string>{"interface:2:on"});

    // Refused as the REST route refuses its path, before the service is called: nothing wraps (4294967303
    // is not 7) or truncates (7.9 is not 7).
    const struct {
        const char* payload;
        const char* message;
    } refusals[] = {
        {R"({"index":4294967303,"enabled":true})", "Network interface index must be an integer"},
        {R"({"index":7.9,"enabled":true})", "Network interface index must be an integer"},
        {R"({"index":1e20,"enabled":true})", "Network interface index must be an integer"},
        {R"({"index":"7","enabled":true})", "Network interface index must be an integer"},
        {R"({"enabled":true})", "Network interface index must be an integer"},
        {R"({"index":-1,"enabled":true})", "Network interface index must be >= 0"},
        {R"({"index":2,"enabled":1})", "enabled must be a boolean"},
        {R"({"index":2})", "enabled must be a boolean"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.payload);
        service.calls.clear();
        out = send("request", "server/interfaces/set-enabled", refusal.payload);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["type"], "error");
        EXPECT_EQ(out[0]["payload"], json({{"code", "BAD_PAYLOAD"}, {"message", refusal.message}}));
        EXPECT_TRUE(service.calls.empty());
    }
    // An index that names no interface: the client's mistake, as the REST twin's 404.
    out = send("request", "server/interfaces/set-enabled", R"({"index":424242,"enabled":true})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["payload"], json({{"code", "NOT_FOUND"}, {"message", "Network interface not found"}}));
}

TEST_F(ServerWsTest, RefusalsAndErrorsThatReachTheServer) {
    for (const auto& [type, op, code] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"Subscribe", "server/status", "BAD_TYPE"},
             {"request", "server/status", "UNKNOWN_OP"},
             {"request", "server/bogus", "UNKNOWN_OP"}}) {
        SCOPED_TRACE(type + " " + op);
        const json out = send(type, op);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["payload"]["code"], code);
    }
    EXPECT_EQ(send("request", "server/bogus")[0]["payload"]["message"], "Unknown server WS operation");
    // Payloads the client must mend: BAD_PAYLOAD with the member named, and nothing called.
    const std::pair<std::string, std::string> badPayloads[] = {
        {R"({"name":"x"})", "sessionUserUpdate is required"},
        {R"({"sessionUserUpdate":{"id":5}})", "id must be string, but is number"},
    };
    for (const auto& [payload, message] : badPayloads) {
        const json out = send("request", "server/session/user/post", payload);
        ASSERT_EQ(out.size(), 1u) << payload;
        EXPECT_EQ(out[0]["payload"], json({{"code", "BAD_PAYLOAD"}, {"message", message}})) << payload;
    }
    for (const char* patch : {"[1]", R"("str")", R"({"settingsPatch":[1,2]})"}) {
        const json out = send("request", "server/settings", patch);
        ASSERT_EQ(out.size(), 1u) << patch;
        EXPECT_EQ(out[0]["payload"], json({{"code", "BAD_PAYLOAD"}, {"message", "settingsPatch must be an object"}})) << patch;
    }
    EXPECT_TRUE(service.calls.empty());

    ks::ws::ServerWsNX bare(service, controller, {}, {}, {});
    ks::ws::WsEnvelope envelope;
    envelope.type = "request";
    envelope.op = "server/settings/client/get";
    EXPECT_THROW(bare.handleEnvelope(session, envelope, store), std::runtime_error);
}

TEST_F(ServerWsTest, SubscriptionsAndQuietSessionSnapshot) {
    json out = send("subscribe", "server/status");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["payload"], json({{"ack", "subscribe"}}));
    out = send("subscribe", "server/bogus");
    ASSERT_EQ(out.size(), 1u) << "any server topic is stored and acknowledged";

    out = send("subscribe", "server/firmware-update-session");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["type"], "event");
    EXPECT_EQ(out[1]["payload"].dump(), R"({"active":false,"items":[],"progress":0,"sessionId":""})");

    controller.snapshot.active = true;
    controller.snapshot.sessionId = "fw-1";
    controller.snapshot.items.push_back({"dev-1", "req-1", "kaldor", "upload", "sending", "", "fw.bin", "", 40});
    EXPECT_EQ(send("request", "server/firmware-update-session/abort", R"({"sessionId":"fw-1"})")[0]["payload"],
              json({{"aborted", true}}));
    const json item = ks::ws::ServerWsNX::quietSessionJson(controller)["items"][0];
    EXPECT_EQ(item["firmwareFilename"], "fw.bin");
    EXPECT_EQ(item["progress"], 40);
    out = send("unsubscribe", "server/never");
    EXPECT_EQ(out[0]["payload"], json({{"ack", "unsubscribe"}}));
}

// Each blocking operation runs on the workers of its kind: sign-ins never hold the workers that start and
// stop the rig, nor the other way round.
TEST_F(ServerWsTest, BlockingOperationsRunOnTheWorkersOfTheirKind) {
    using Kind = ks::ws::BlockingKind;
    std::vector<std::pair<Kind, std::function<void()>>> queued;
    bool full = false;
    ks::ws::ServerWsNX pooled(
        service, controller, [] { return json{{"workspace", 1}}; }, [](const json&) { return json{{"saved", true}}; },
        [] { return json{{"client", true}}; }, [&](Kind kind, std::function<void()> job) {
            if (full) return false;
            queued.emplace_back(kind, std::move(job));
            return true;
        });
    const struct {
        std::string op, payload;
        Kind kind;
    } cases[] = {
        {"server/auth/offline-account", wrap("registration", json(model::OfflineAccountRegistration())), Kind::SignIn},
        {"server/auth/offline-login", wrap("request", json(model::OfflineLoginRequest())), Kind::SignIn},
        {"server/auth/offline-resume", wrap("request", json(model::OfflineResumeRequest())), Kind::SignIn},
        {"server/session/user/post", wrap("sessionUserUpdate", json(model::SessionUserUpdate())), Kind::Other},
        {"server/settings", R"({"settingsPatch":{"a":1}})", Kind::Other},
        {"server/interfaces/set-enabled", R"({"index":2,"enabled":true})", Kind::Other},
        {"server/config", "", Kind::Store},
        {"server/auth/state", "", Kind::Store},
        {"server/settings/client/get", "", Kind::Store},
        {"server/dashboard/workspace/get", "", Kind::Store},
        {"server/dashboard/workspace/put", R"({"layout":[1]})", Kind::Store},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        queued.clear();
        session->clear();
        ks::ws::WsEnvelope envelope;
        envelope.id = "r5";
        envelope.type = "request";
        envelope.op = c.op;
        envelope.payload = c.payload;
        pooled.handleEnvelope(session, envelope, store);
        EXPECT_TRUE(session->sent().empty()) << "nothing answered on the I/O thread";
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].first, c.kind);
        queued[0].second();
        EXPECT_EQ(session->last()["type"], "response");
        EXPECT_EQ(session->last()["id"], "r5");
        full = true;
        pooled.handleEnvelope(session, envelope, store);
        EXPECT_EQ(session->last()["payload"]["code"], "SERVER_BUSY");
        full = false;
    }

    // A failure on the worker is answered from there as the WebSocket server answers it.
    queued.clear();
    service.throwText = "bad password";
    ks::ws::WsEnvelope login;
    login.id = "r6";
    login.type = "request";
    login.op = "server/auth/offline-login";
    login.payload = wrap("request", json(model::OfflineLoginRequest()));
    pooled.handleEnvelope(session, login, store);
    ASSERT_EQ(queued.size(), 1u);
    queued[0].second();
    EXPECT_EQ(session->last()["payload"]["code"], "INTERNAL_ERROR");
    EXPECT_EQ(session->last()["id"], "r6");
}

// What the client must mend is answered as such on the workers too; INTERNAL_ERROR is for server faults.
TEST_F(ServerWsTest, OffloadedRefusalsKeepTheirCodeAndText) {
    std::function<void()> job;
    std::exception_ptr thrown;
    ks::ws::ServerWsNX pooled(
        service, controller, [] { return json::object(); },
        [&](const json&) -> json {
            std::rethrow_exception(thrown);
        },
        [] { return json::object(); },
        [&](ks::ws::BlockingKind, std::function<void()> queued) {
            job = std::move(queued);
            return true;
        });
    const struct {
        std::exception_ptr error;
        json payload;
    } cases[] = {
        {std::make_exception_ptr(std::invalid_argument("expectedRevision and workspace are required")),
         {{"code", "BAD_PAYLOAD"}, {"message", "expectedRevision and workspace are required"}}},
        {std::make_exception_ptr(ks::core::DeviceNotFoundError("Device not found: d9")),
         {{"code", "NOT_FOUND"}, {"message", "Device not found: d9"}}},
        {std::make_exception_ptr(ks::core::DeviceForbiddenError("Device is in read-only mode")),
         {{"code", "FORBIDDEN"}, {"message", "Device is in read-only mode"}}},
        {std::make_exception_ptr(ks::auth::OfflineAuthError("invalid_credentials", "Wrong password")),
         {{"code", "invalid_credentials"}, {"message", "Wrong password"}}},
        {std::make_exception_ptr(std::runtime_error("disk I/O error")),
         {{"code", "INTERNAL_ERROR"}, {"message", std::string(ks::ws::errors::kRequestFailedMessage)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        thrown = c.error;
        job = nullptr;
        ks::ws::WsEnvelope envelope;
        envelope.id = "r7";
        envelope.type = "request";
        envelope.op = "server/dashboard/workspace/put";
        envelope.payload = R"({"layout":[1]})";
        pooled.handleEnvelope(session, envelope, store);
        ASSERT_TRUE(job);
        job();
        EXPECT_EQ(session->last()["type"], "error");
        EXPECT_EQ(session->last()["id"], "r7");
        EXPECT_EQ(session->last()["payload"], c.payload);
    }

    // Inline: a member of the wrong type is the client's mistake, not a failure that reaches the server.
    const json out = send("request", "server/firmware-update-session/abort", R"({"sessionId":7})");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["payload"], json({{"code", "BAD_PAYLOAD"}, {"message", "sessionId must be string, but is number"}}));
}

} // namespace

// The server WebSocket handler: the operation table, wrapped and bare payloads, the interface event, the
// quiet firmware-session snapshot, and the blocking operations on the worker pool.
#include "WsTestSupport.h"

#include "../api/NullDeviceController.h"
#include "api/ServerApiNXBase.h"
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

#include <map>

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

    service.calls.clear();
    EXPECT_THROW(send("request", "server/interfaces/set-enabled", R"({"index":2,"enabled":1})"), std::exception);
    EXPECT_TRUE(service.calls.empty());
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
    try {
        send("request", "server/session/user/post", R"({"name":"x"})");
        FAIL() << "expected the missing member to throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "sessionUserUpdate is required");
    }
    EXPECT_TRUE(service.calls.empty());
    EXPECT_THROW(send("request", "server/settings", "[1]"), std::exception);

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

TEST_F(ServerWsTest, SignInRunsOnThePoolAndAnswersFailuresThere) {
    std::vector<std::function<void()>> queued;
    bool full = false;
    ks::ws::ServerWsNX pooled(service, controller, {}, {}, {}, [&](std::function<void()> job) {
        if (full) return false;
        queued.push_back(std::move(job));
        return true;
    });
    ks::ws::WsEnvelope envelope;
    envelope.id = "r5";
    envelope.type = "request";
    envelope.op = "server/auth/offline-login";
    envelope.payload = wrap("request", json(model::OfflineLoginRequest()));
    service.throwText = "bad password";
    pooled.handleEnvelope(session, envelope, store);
    EXPECT_TRUE(session->sent().empty());
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();
    EXPECT_EQ(session->last()["payload"]["code"], "INTERNAL_ERROR");
    EXPECT_EQ(session->last()["id"], "r5");
    full = true;
    pooled.handleEnvelope(session, envelope, store);
    EXPECT_EQ(session->last()["payload"]["code"], "SERVER_BUSY");

    // The settings patch (a passphrase costs a PBKDF2) runs there too.
    full = false;
    service.throwText = nullptr;
    envelope.op = "server/settings";
    envelope.payload = R"({"settingsPatch":{"a":1}})";
    const std::size_t sent = session->sent().size();
    pooled.handleEnvelope(session, envelope, store);
    EXPECT_EQ(session->sent().size(), sent);
    ASSERT_EQ(queued.size(), 2u);
    queued[1]();
    EXPECT_EQ(session->last()["type"], "response");
    EXPECT_EQ(session->last()["op"], "server/settings");
}

} // namespace

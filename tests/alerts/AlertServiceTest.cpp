#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "DeliveryTestSupport.h"
#include "alerts/AlertHttpService.h"
#include "alerts/InstallationHttp.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/testbed/NetTestbed.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ks::alerts::AlertHttpService;
using ks::alerts::InstallationHttpMethod;

constexpr const char* kSvcReceiverIp = "10.201.72.2";
constexpr const char* kSvcHmacSecret = "hmac-SECRET-9c0d";
constexpr const char* kSvcToken = "ksalert.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::int64_t kSvcWallStartUs = 1714566600000LL * 1000;

// One live network document with device "a" connected or not.
json svcLive(bool online) {
    return {{"data",
             {{"devices", json::array({{{"id", "a"},
                                        {"stableId", "a"},
                                        {"deviceName", "A"},
                                        {"connectionStatus", online ? "connected" : "disconnected"}}})},
              {"disconnected", json::array()},
              {"groups", json::array()}}}};
}

// The web services and receivers of these tests: the alert side in namespace "svc" (the e-mail services
// on its loopback), a webhook receiver in "rcv" at 10.201.72.2:8080. Everything the service sends runs
// on threads inside "svc".
class SvcBed {
public:
    explicit SvcBed(const fs::path& dir) : dir_(dir) {
        bed_ = std::make_unique<korvtest::NetTestbed>();
        svc_ = &bed_->addNamespace("svc");
        rcv_ = &bed_->addNamespace("rcv");
        bed_->connect(*svc_, *rcv_, 72);
        launch(*rcv_, "receiver", "webhook-receiver",
               {"--bind", kSvcReceiverIp, "--port", "8080", "--secret", kSvcHmacSecret});
    }

    // An e-mail service on the alert side's loopback; its base address.
    std::string emailService(const std::string& name, std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--control", dir_ / (name + ".control"), "--token", kSvcToken, "--identity",
                                 R"({"installId":"inst","subject":"user-1","email":"ops@example.net"})"});
        launch(*svc_, name, "email-service", args);
        return "http://127.0.0.1:" + korvtest::readText(dir_ / (name + ".ready"));
    }
    void script(const std::string& name, const json& modes) {
        std::ofstream(dir_ / (name + ".control.tmp")) << modes.dump();
        fs::rename(dir_ / (name + ".control.tmp"), dir_ / (name + ".control"));
    }
    std::vector<json> logged(const std::string& name) const { return alerttest::toolLog(dir_, name); }
    const korvtest::NetNamespace& svc() const { return *svc_; }

private:
    void launch(const korvtest::NetNamespace& where, const std::string& name, const std::string& tool,
                const std::vector<std::string>& args) {
        processes_.push_back(alerttest::launchTool(where, dir_, name, tool, args));
    }

    fs::path dir_;
    std::unique_ptr<korvtest::NetTestbed> bed_;
    korvtest::NetNamespace* svc_ = nullptr;
    korvtest::NetNamespace* rcv_ = nullptr;
    std::vector<korvtest::Process> processes_;
};

std::string svcNeedsBed() {
    if (std::string reason = korvtest::NetTestbed::skipReason(); !reason.empty())
        return reason;
    return korvtest::missingProgram({"python3"});
}

// --- The e-mail web-service requests on the real clock (their 10 s limit is real time).
class InstallationHttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = svcNeedsBed(); !reason.empty())
            KORV_NEEDS_PEER(reason);
        dir_ = korvtest::makeSharedTempDir("korv-email");
        ASSERT_FALSE(dir_.empty());
        bed_ = std::make_unique<SvcBed>(dir_);
    }
    void TearDown() override {
        bed_.reset();
        if (!dir_.empty())
            korvtest::finishTempDir(dir_, HasFailure(), "InstallationHttpTest");
    }

    ks::alerts::InstallationHttpResponse request(const std::vector<std::string>& bases, InstallationHttpMethod method,
                                                 const std::string& token = kSvcToken) {
        ks::alerts::InstallationHttpResponse response;
        bed_->svc().run([&] {
            response = ks::alerts::installationRequest(transport_, bases, method, "/api/alerts/credential", token);
        });
        return response;
    }
    ks::alerts::EmailDeliveryResponse email(const std::vector<std::string>& bases, bool query, const json& payload) {
        ks::alerts::EmailDeliveryResponse response;
        bed_->svc().run([&] { response = ks::alerts::sendEmailRequest(transport_, bases, query, kSvcToken, payload); });
        return response;
    }

    fs::path dir_;
    std::unique_ptr<SvcBed> bed_;
    ks::alerts::InstallationHttpTransport transport_;
};

TEST_F(InstallationHttpTest, EveryRequestCarriesTheToken) {
    const std::string base = bed_->emailService("primary", {"--send", "queued", "--query", "sent"});
    const auto verified = request({base}, InstallationHttpMethod::Get);
    EXPECT_TRUE(verified.ok);
    EXPECT_EQ(verified.status, 200);
    EXPECT_EQ(json::parse(verified.body).at("subject"), "user-1");
    EXPECT_EQ(request({base}, InstallationHttpMethod::Get, "ksalert.other").status, 401);

    const auto sent = email({base}, false, {{"deliveryId", "d/1"}, {"rigName", "Main"}});
    EXPECT_EQ(sent.status, 202);
    EXPECT_EQ(sent.body->at("status"), "queued");
    const auto queried = email({base}, true, {{"deliveryId", "d/1"}});
    EXPECT_EQ(queried.status, 200);
    EXPECT_EQ(queried.body->at("status"), "sent");
    EXPECT_EQ(request({base}, InstallationHttpMethod::Delete).status, 200);

    const auto lines = bed_->logged("primary");
    ASSERT_EQ(lines.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected = {{"GET", "/api/alerts/credential"},
                                                                       {"GET", "/api/alerts/credential"},
                                                                       {"POST", "/api/alerts/email"},
                                                                       {"GET", "/api/alerts/email/d%2F1"},
                                                                       {"DELETE", "/api/alerts/credential"}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("method"), expected[i].first);
        EXPECT_EQ(lines[i].at("target"), expected[i].second);
        EXPECT_EQ(lines[i].at("headers").value("Authorization", ""),
                  std::string("Bearer ") + (i == 1 ? "ksalert.other" : kSvcToken));
    }
    EXPECT_EQ(lines[2].at("headers").value("Content-Type", ""), "application/json");
    EXPECT_EQ(json::parse(lines[2].at("body").get<std::string>()).at("rigName"), "Main");
    // A status query without a text id fails before anything is sent.
    EXPECT_THROW(email({base}, true, {{"deliveryId", 5}}), json::type_error);
}

TEST_F(InstallationHttpTest, OnlyASilentBaseLetsTheNextOneAnswer) {
    const std::string stalled = bed_->emailService("stalled", {"--all", "stall"});
    const std::string missing = bed_->emailService("missing", {"--all", "404"});
    const std::string failing = bed_->emailService("failing", {"--all", "500"});
    const std::string unused = bed_->emailService("unused");

    const auto start = std::chrono::steady_clock::now();
    const auto late = request({stalled, missing}, InstallationHttpMethod::Get);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(late.ok);
    EXPECT_EQ(late.status, 404);
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_LT(waited, std::chrono::seconds(30));

    const auto final = request({failing, unused}, InstallationHttpMethod::Get);
    EXPECT_EQ(final.status, 500);
    EXPECT_TRUE(bed_->logged("unused").empty());

    // No base, or only refused ones: no reply, and nothing leaves; each refused value warns once.
    CapturedLog log(NXLogging::LogLevel::warning);
    EXPECT_FALSE(request({}, InstallationHttpMethod::Get).ok);
    const std::string plainRemote = std::string("http://") + kSvcReceiverIp + ":8080";
    EXPECT_FALSE(request({plainRemote}, InstallationHttpMethod::Get).ok);
    EXPECT_FALSE(request({plainRemote, "ftp://x"}, InstallationHttpMethod::Get).ok);
    EXPECT_FALSE(request({plainRemote}, InstallationHttpMethod::Delete).ok);
    EXPECT_TRUE(bed_->logged("receiver").empty());
    EXPECT_EQ(korvtest::linesWith(log, "E-mail web service address skipped"), 2u);
    EXPECT_EQ(korvtest::linesWith(log, plainRemote), 1u);
    EXPECT_EQ(korvtest::linesWith(log, kSvcToken), 0u);

    // Bodies that are empty or not JSON are null.
    const std::string odd = bed_->emailService("odd", {"--send", "empty"});
    EXPECT_EQ(email({odd}, false, {{"deliveryId", "d"}}).status, 200);
    EXPECT_TRUE(email({odd}, false, {{"deliveryId", "d"}}).body->is_null());
    bed_->script("odd", {{"send", "text"}});
    EXPECT_TRUE(email({odd}, false, {{"deliveryId", "d"}}).body->is_null());
    EXPECT_EQ(email({}, false, {{"deliveryId", "d"}}).status, 0);
}

// --- The service itself, on a manual clock; its task bodies are driven by the tests unless started.
class AlertServiceTest : public alerttest::DeliveryStoreFixture {
protected:
    void SetUp() override {
        if (NXSystemTimeInterface::getInstance() != &clock_)
            GTEST_SKIP() << "another time source is registered";
    }
    void TearDown() override {
        service_.reset();
        bed_.reset();
        ::unsetenv("KORVSET_WEBSERVICE_URL");
        if (!dir_.empty())
            korvtest::finishTempDir(dir_, HasFailure(), "AlertServiceTest");
    }

    void withBed() {
        dir_ = korvtest::makeSharedTempDir("korv-alertsvc");
        ASSERT_FALSE(dir_.empty());
        bed_ = std::make_unique<SvcBed>(dir_);
    }
    // Runs on a thread inside the alert side's namespace when there is a bed.
    void inSvc(const std::function<void()>& fn) {
        if (bed_)
            bed_->svc().run(fn);
        else
            fn();
    }
    void makeService(bool requireSessionUser = true, AlertHttpService::ReadingsFunction readings = nullptr) {
        inSvc([&] {
            service_ = std::make_unique<AlertHttpService>(
                *store_, privateFolder(), keyFolder(),
                [this] {
                    std::lock_guard lock(rigMutex_);
                    return rig_;
                },
                std::move(readings), requireSessionUser);
        });
    }
    void openRig(const std::string& rig) {
        std::lock_guard lock(rigMutex_);
        rig_ = rig;
    }
    void advance(std::int64_t ms) { clock_.advance(std::chrono::milliseconds(ms)); }
    // The state entry of one rule of `rig` as the monitor reports it.
    json ruleState(const std::string& rig, const std::string& ruleId) {
        const json state = service_->monitor().state(rig);
        for (const json& rule : state.at("rules"))
            if (rule.at("id") == ruleId)
                return rule;
        ADD_FAILURE() << "no rule " << ruleId;
        return json();
    }
    // A resolved incident of rig-1 last changed long before any retention period.
    void oldIncident(const std::string& id) {
        sql("INSERT INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) VALUES ('rig-1', '" + id +
            "', 'gone', 0, 1, '{}')");
    }
    bool incidentKept(const std::string& id) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT COUNT(*) FROM alert_incidents WHERE id=?");
        query.bind(1, id);
        query.executeStep();
        return query.getColumn(0).getInt64() > 0;
    }

    NXManualSystemTime clock_{kSvcWallStartUs, 1000000};
    fs::path dir_;
    std::unique_ptr<SvcBed> bed_;
    std::mutex rigMutex_;
    std::string rig_ = "rig-1";
    std::unique_ptr<AlertHttpService> service_;
};

TEST_F(AlertServiceTest, HealthyOnlyWithAFreshFrameOfTheOpenRigAndARecentPass) {
    makeService();
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));  // nothing arrived yet
    service_->updateNetwork("rig-1", svcLive(true));
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));  // no monitor pass yet
    service_->tick();
    EXPECT_TRUE(service_->monitoringHealthy("rig-1"));   // no rules of its own: healthy
    EXPECT_FALSE(service_->monitoringHealthy(""));
    EXPECT_FALSE(service_->monitoringHealthy("rig-2"));

    // The frame ages past 30 s while the monitor keeps running on it.
    advance(30000);
    service_->tick();
    EXPECT_TRUE(service_->monitoringHealthy("rig-1"));
    advance(1);
    service_->tick();
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));

    // A fresh frame but no completed pass within 30 s (a monitor that fails every pass).
    service_->updateNetwork("rig-1", svcLive(true));
    EXPECT_TRUE(service_->monitoringHealthy("rig-1"));
    advance(30001);
    service_->updateNetwork("rig-1", svcLive(true));
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));
    service_->tick();
    EXPECT_TRUE(service_->monitoringHealthy("rig-1"));

    // An unavailable frame, a frame of another rig.
    service_->updateNetwork("rig-1", json{{"data", nullptr}});
    service_->tick();
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));
    service_->updateNetwork("rig-2", svcLive(true));
    service_->tick();
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));

    // Input without "data", or for no rig, changes nothing.
    service_->updateNetwork("rig-1", svcLive(true));
    service_->tick();
    ASSERT_TRUE(service_->monitoringHealthy("rig-1"));
    service_->updateNetwork("rig-1", json{{"nodata", 1}});
    service_->updateNetwork("", json{{"data", nullptr}});
    service_->updateNetwork("rig-1", json::array());
    EXPECT_TRUE(service_->monitoringHealthy("rig-1"));

    // A rule that cannot be judged ("unknown") is not healthy monitoring.
    json unjudged = alerttest::offlineRule();
    unjudged["scope"] = {{"devices", {"nowhere"}}};
    ASSERT_TRUE(repository_.putRule("rig-1", "unjudged", unjudged, 0, AlertHttpService::wallTime()));
    service_->tick();
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));
}

// The refresh hands over a document every second, mostly unchanged: the stored frame is kept, its samples
// stamped with each hand-over's time, and built again once anything the frame reads differs.
TEST_F(AlertServiceTest, AnUnchangedNetworkKeepsItsFrameWithFreshSamples) {
    makeService();
    json rule = alerttest::offlineRule();
    rule["expression"]["maxAgeMs"] = 5000;
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", rule, 0, AlertHttpService::wallTime()));
    // What the frame does not read: a sighting's age, the settings.
    const auto document = [](bool online, std::int64_t sightingAgeMs) {
        json live = svcLive(online);
        live["data"]["metadata"] = {
            {"externalControllers", {{"hasAny", true}, {"artNet", {{"lastSeenMsAgo", sightingAgeMs}}}}},
            {"discovery", {{"isDiscovering", false}, {"startupDurationSeconds", 60}}}};
        live["data"]["settings"] = {{"age", sightingAgeMs}};
        return live;
    };
    const auto pass = [&](const json& live) {
        service_->updateNetwork("rig-1", live);
        service_->tick();
        return ruleState("rig-1", "offline").at("conditionState").get<std::string>();
    };

    EXPECT_EQ(pass(document(false, 0)), "triggered");
    ASSERT_EQ(service_->networkFrameBuilds(), 1u);
    // Three times the rule's sample age: a kept frame whose samples were not restamped would be stale.
    for (std::int64_t age = 4000; age <= 16000; age += 4000) {
        advance(4000);
        EXPECT_EQ(pass(document(false, age)), "triggered") << age;
    }
    EXPECT_EQ(service_->networkFrameBuilds(), 1u);

    // Each change of what the frame reads builds it again, once.
    json grouped = document(false, 0);
    grouped["data"]["groups"] = json::array({{{"id", "g"}, {"deviceIds", {"a"}}}});
    json discovering = grouped;
    discovering["data"]["metadata"]["discovery"]["isDiscovering"] = true;
    json noController = discovering;
    noController["data"]["metadata"]["externalControllers"]["hasAny"] = false;
    json failing = noController;
    failing["data"]["metadata"]["protocolErrors"] = json::array({{{"id", "e"}}});
    json online = failing;
    online["data"]["devices"][0]["connectionStatus"] = "connected";
    const std::pair<const char*, json> changes[] = {
        {"a group", grouped},         {"discovery", discovering},   {"no controller", noController},
        {"an error", failing},        {"device a online", online},  {"no data", json{{"data", nullptr}}},
    };
    std::uint64_t builds = 1;
    for (const auto& [what, live] : changes) {
        advance(1000);
        service_->updateNetwork("rig-1", live);
        service_->updateNetwork("rig-1", live);
        EXPECT_EQ(service_->networkFrameBuilds(), ++builds) << what;
    }
    advance(1000);
    EXPECT_EQ(pass(online), "normal");

    // A closed rig drops its frame: the same document afterwards is built afresh, also the very document
    // the dropped frame was built from.
    openRig("");
    service_->tick();
    openRig("rig-1");
    builds = service_->networkFrameBuilds();
    EXPECT_EQ(pass(online), "normal");
    EXPECT_EQ(service_->networkFrameBuilds(), builds + 1);
    const auto shared = std::make_shared<const json>(online);
    for (int handOver = 0; handOver < 2; ++handOver)
        service_->updateNetwork("rig-1", shared);
    EXPECT_EQ(service_->networkFrameBuilds(), builds + 1) << "the same inputs, then the same document";
    for (const std::uint64_t built : {builds + 2, builds + 3}) {
        openRig("");
        service_->tick();
        openRig("rig-1");
        service_->updateNetwork("rig-1", shared);
        service_->updateNetwork("rig-1", shared);
        EXPECT_EQ(service_->networkFrameBuilds(), built);
    }
    advance(1000);
    service_->tick();
    EXPECT_EQ(ruleState("rig-1", "offline").at("conditionState").get<std::string>(), "normal");
}

TEST_F(AlertServiceTest, ClosingTheRigDropsItsFrameAndAnotherRigNeverSeesIt) {
    makeService();
    service_->updateNetwork("rig-1", svcLive(true));
    service_->tick();
    ASSERT_TRUE(service_->monitoringHealthy("rig-1"));
    openRig("");
    service_->tick();
    openRig("rig-1");
    service_->tick();
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));  // the stored frame was dropped

    // Rig A's frame is never evaluated for rig B: B's rule sees an unavailable frame and cannot be judged.
    ASSERT_TRUE(repository_.putRule("rig-2", "offline", alerttest::offlineRule(), 0, AlertHttpService::wallTime()));
    service_->updateNetwork("rig-1", svcLive(false));
    openRig("rig-2");
    service_->tick();
    const json state = service_->monitor().state("rig-2");
    bool seen = false;
    for (const json& rule : state.at("rules"))
        if (rule.at("id") == "offline") {
            seen = true;
            EXPECT_EQ(rule.at("state"), "unknown") << rule.dump();
        }
    EXPECT_TRUE(seen) << state.dump();
}

TEST_F(AlertServiceTest, EmailAuthorizationRevocationAndState) {
    withBed();
    const std::string base = bed_->emailService("email", {"--all", "401"});
    ::setenv("KORVSET_WEBSERVICE_URL", base.c_str(), 1);
    makeService(true);
    auto& credentials = service_->emailCredentials();
    credentials.save({kSvcToken, "user-1", "ops@example.net", true});
    // Without a signed-in user (the session user is required) nothing is reported.
    EXPECT_EQ(service_->emailAuthorizationState(), json({{"enabled", false}, {"revocationPending", false}}));
    EXPECT_EQ(service_->emailOwner(), "");

    makeService(false);
    EXPECT_EQ(service_->emailOwner(), "user-1");
    EXPECT_EQ(service_->emailAuthorizationState(),
              json({{"enabled", true}, {"email", "ops@example.net"}, {"revocationPending", false}}));
    inSvc([&] { service_->retryEmailRevocation(); });
    EXPECT_TRUE(bed_->logged("email").empty());  // an enabled authorization is not revoked

    service_->emailCredentials().disable("user-1");
    bed_->script("email", {{"all", "500"}});
    inSvc([&] { service_->retryEmailRevocation(); });
    EXPECT_EQ(service_->emailAuthorizationState(),
              json({{"enabled", false}, {"email", "ops@example.net"}, {"revocationPending", true}}));
    bed_->script("email", {{"all", "401"}});
    inSvc([&] { service_->retryEmailRevocation(); });
    EXPECT_FALSE(service_->emailCredentials().current());
    const auto lines = bed_->logged("email");
    ASSERT_EQ(lines.size(), 2u);
    for (const json& line : lines) {
        EXPECT_EQ(line.at("method"), "DELETE");
        EXPECT_EQ(line.at("headers").value("Authorization", ""), std::string("Bearer ") + kSvcToken);
    }
}

TEST_F(AlertServiceTest, AnOfflineDeviceReachesTheReceiverSignedAndResolves) {
    withBed();
    makeService();
    auto& webhooks = service_->webhookStore();
    json destination = alerttest::webhookBody(0, std::string("http://") + kSvcReceiverIp + ":8080/hook");
    destination["allowInsecure"] = true;
    destination["auth"] = "hmac";
    destination["secret"] = kSvcHmacSecret;
    ASSERT_TRUE(webhooks.save("rig-1", "ops", destination));
    json rule = alerttest::offlineRule();
    rule["triggerDelayMs"] = 2000;
    rule["webhooks"] = json::array({{{"id", "ops"}}});
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", rule, 0, AlertHttpService::wallTime()));

    auto pass = [&](bool online) {
        service_->updateNetwork("rig-1", svcLive(online));
        service_->tick();
    };
    auto deliveries = [&] {
        inSvc([&] { service_->webhookWorker().tick("rig-1", AlertHttpService::wallTime()); });
        std::vector<std::string> events;
        for (const json& line : bed_->logged("receiver")) {
            EXPECT_EQ(line.at("signatureVerified"), true) << line.dump();
            events.push_back(json::parse(line.at("body").get<std::string>()).at("event"));
        }
        return events;
    };
    pass(true);
    pass(false);
    advance(1000);
    pass(false);
    EXPECT_TRUE(deliveries().empty());  // still within the trigger delay
    advance(1000);
    pass(false);
    EXPECT_EQ(deliveries(), std::vector<std::string>({"opened"}));
    const json rows = repository_.webhookDeliveries("rig-1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("status"), "sent");

    advance(5000);
    pass(true);
    EXPECT_EQ(deliveries(), std::vector<std::string>({"opened", "resolved"}));
}

TEST_F(AlertServiceTest, DueRowsOfARigThatIsNotOpenAreDelivered) {
    withBed();
    makeService();
    json destination = alerttest::webhookBody(0, std::string("http://") + kSvcReceiverIp + ":8080/hook");
    destination["allowInsecure"] = true;
    ASSERT_TRUE(service_->webhookStore().save("rig-1", "ops", destination));
    json rule = alerttest::offlineRule();
    rule["webhooks"] = json::array({{{"id", "ops"}}});
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", rule, 0, AlertHttpService::wallTime()));
    service_->updateNetwork("rig-1", svcLive(false));
    service_->tick();  // "opened" queued, then the rig closes before the next delivery pass
    openRig("");
    inSvc([&] { service_->webhookPass(); });
    std::vector<std::string> events;
    for (const json& line : bed_->logged("receiver"))
        events.push_back(json::parse(line.at("body").get<std::string>()).at("event"));
    EXPECT_EQ(events, std::vector<std::string>({"opened"}));
    ASSERT_EQ(repository_.webhookDeliveries("rig-1").size(), 1u);
    EXPECT_EQ(repository_.webhookDeliveries("rig-1")[0].at("status"), "sent");
}

TEST_F(AlertServiceTest, StopCancelsStalledSendsAndStartsOnce) {
    withBed();
    const std::string base = bed_->emailService("email", {"--all", "stall"});
    ::setenv("KORVSET_WEBSERVICE_URL", base.c_str(), 1);
    makeService(false);
    // A disabled authorization: the revocation task asks the stalled service at once.
    service_->emailCredentials().save({kSvcToken, "user-1", "ops@example.net", true});
    service_->emailCredentials().disable("user-1");
    // A heartbeat to a receiver path that never answers.
    json destination = alerttest::webhookBody(0, std::string("http://") + kSvcReceiverIp + ":8080/reply/stall");
    destination["allowInsecure"] = true;
    ASSERT_TRUE(service_->webhookStore().save("rig-1", "hb", destination));
    const std::int64_t revision = service_->webhookStore().get("rig-1", "hb")->revision;
    for (int cycle = 0; cycle < 2; ++cycle) {
        // A changed setting sends at once on the first pass after start.
        repository_.setHeartbeat("rig-1", {{"enabled", true},
                                           {"intervalSeconds", 60 + cycle * 30},
                                           {"destinationId", "hb"},
                                           {"destinationRevision", revision}});
        inSvc([&] {
            service_->start();
            service_->start();
        });
        ASSERT_TRUE(korvtest::eventually([&] { return bed_->logged("email").size() >= std::size_t(cycle + 1) &&
                                                      bed_->logged("receiver").size() >= std::size_t(cycle + 1); },
                                         std::chrono::seconds(20), std::chrono::milliseconds(20)));
        const auto start = std::chrono::steady_clock::now();
        service_->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        service_->updateNetwork("rig-1", svcLive(true));  // still works while stopped
    }
    // The cancelled revocation stays pending.
    EXPECT_TRUE(service_->emailCredentials().current());
}

TEST_F(AlertServiceTest, TheTaskThreadsCarryTheirNames) {
    makeService();
    openRig("");
    service_->start();
    const auto names = [] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            std::string name = korvtest::readText(entry.path() / "comm");
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            found.insert(name);
        }
        return found;
    };
    const std::vector<std::string> expected = {"alert-monitor", "alert-email-rev", "alert-email-del", "alert-webhooks",
                                               "alert-heartbeat"};
    EXPECT_TRUE(korvtest::eventually(
        [&] {
            const auto found = names();
            return std::all_of(expected.begin(), expected.end(), [&](const std::string& n) { return found.contains(n); });
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20)));
    service_->stop();
}

TEST_F(AlertServiceTest, FirstPassJudgesAnUnavailableFrameAndPurgesThenOncePerMinute) {
    makeService();
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, AlertHttpService::wallTime()));
    oldIncident("before-first-pass");
    service_->tick();  // no network data has arrived yet
    const json first = ruleState("rig-1", "offline");
    EXPECT_EQ(first.at("state"), "unknown") << first.dump();
    EXPECT_EQ(first.at("conditionState"), "unknown") << first.dump();
    EXPECT_FALSE(incidentKept("before-first-pass"));

    // Passes 59999 ms after the purge leave the history alone; the one 60000 ms after it purges again.
    oldIncident("later");
    advance(30000);
    service_->tick();
    advance(29999);
    service_->tick();
    EXPECT_TRUE(incidentKept("later"));
    advance(1);
    service_->tick();
    EXPECT_FALSE(incidentKept("later"));
    oldIncident("last");
    advance(59999);
    service_->tick();
    EXPECT_TRUE(incidentKept("last"));
}

// Passes over unchanged rules read neither the rules nor the maintenance window from the store (the
// readings plan and the monitor share one kept read); a rule written or deleted is judged by the very
// next pass.
TEST_F(AlertServiceTest, PassesReadTheRulesAgainOnlyAfterAWrite) {
    std::atomic<int> asked{0};
    makeService(true, [&](const std::string&, const std::string&, const std::set<std::string>&) {
        ++asked;
        return json::array();
    });
    json warning = alerttest::offlineRule();
    warning["expression"] = alerttest::compareNode("device.warning");
    ASSERT_TRUE(repository_.putRule("rig-1", "warning", warning, 0, AlertHttpService::wallTime()));
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, AlertHttpService::wallTime()));
    json live = svcLive(true);
    live["data"]["devices"][0]["rdmUid"] = "7ff7:00000001";
    service_->updateNetwork("rig-1", live);
    service_->tick();
    service_->tick();
    const std::uint64_t misses = service_->repository().keptReadMisses();
    const int asks = asked.load();
    for (int pass = 0; pass < 3; ++pass) {
        advance(1000);
        service_->tick();
    }
    EXPECT_EQ(service_->repository().keptReadMisses(), misses);
    EXPECT_EQ(asked.load(), asks + 3);  // the readings are still collected every pass

    // A state with "conditionState" is that of a pass that saw the row's revision.
    json renamed = alerttest::offlineRule();
    renamed["name"] = "Renamed";
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", renamed, 1, AlertHttpService::wallTime()));
    EXPECT_FALSE(ruleState("rig-1", "offline").contains("conditionState"));
    service_->tick();
    const json changed = ruleState("rig-1", "offline");
    EXPECT_EQ(changed.at("revision"), 2) << changed.dump();
    EXPECT_EQ(changed.at("conditionState"), "normal") << changed.dump();

    json disabled = warning;
    disabled["enabled"] = false;
    ASSERT_TRUE(repository_.putRule("rig-1", "warning", disabled, 1, AlertHttpService::wallTime()));
    const int beforeDisabled = asked.load();
    service_->tick();
    EXPECT_EQ(asked.load(), beforeDisabled);  // no enabled rule asks for device readings any more

    ASSERT_TRUE(repository_.deleteRule("rig-1", "offline", 2));
    service_->tick();
    const json state = service_->monitor().state("rig-1");  // kept: the loop reads into it
    for (const json& rule : state.at("rules"))
        EXPECT_NE(rule.at("id"), "offline");
    EXPECT_GT(service_->repository().keptReadMisses(), misses);
}

// A pass works on the frame of an earlier one refilled from the stored frame: what changed since is seen, a
// reading no longer answered among it.
TEST_F(AlertServiceTest, EachPassSeesWhatChangedSinceThePreviousOne) {
    std::atomic<bool> warns{true};
    makeService(true, [&](const std::string&, const std::string&, const std::set<std::string>&) {
        if (!warns.load())
            return json::array();
        return json::array({{{"signal", "device.warning"}, {"value", true}, {"sampledAt", AlertHttpService::wallTime()}}});
    });
    json warning = alerttest::offlineRule();
    warning["expression"] = alerttest::compareNode("device.warning");
    ASSERT_TRUE(repository_.putRule("rig-1", "warning", warning, 0, AlertHttpService::wallTime()));
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, AlertHttpService::wallTime()));
    const auto network = [](bool online) {
        json live = svcLive(online);
        live["data"]["devices"][0]["rdmUid"] = "7ff7:00000001";
        return live;
    };
    const auto pass = [&] {
        advance(1000);
        service_->tick();
        return std::pair{ruleState("rig-1", "warning").at("conditionState").get<std::string>(),
                         ruleState("rig-1", "offline").at("conditionState").get<std::string>()};
    };
    using States = std::pair<std::string, std::string>;
    service_->updateNetwork("rig-1", network(true));
    EXPECT_EQ(pass(), (States{"triggered", "normal"}));
    EXPECT_EQ(pass(), (States{"triggered", "normal"}));
    warns = false;
    EXPECT_EQ(pass(), (States{"unknown", "normal"}));
    warns = true;
    EXPECT_EQ(pass(), (States{"triggered", "normal"}));
    // An offline device is not asked: it contributes its offline state, so the warning rule holds false.
    service_->updateNetwork("rig-1", network(false));
    EXPECT_EQ(pass(), (States{"normal", "triggered"}));
    service_->updateNetwork("rig-1", network(true));
    EXPECT_EQ(pass(), (States{"triggered", "normal"}));
}

// The refresh hands over the very document it handed last while nothing in it changed: the working frame is
// then not refilled whole, and each kind of change still gives the next passes the results of a whole refill.
// Each row runs three passes, so that both working frames the monitor alternates between see the change.
TEST_F(AlertServiceTest, AnUnchangedHandOverRefillsNothingAndEveryChangeReachesTheNextPasses) {
    std::mutex answerMutex;
    bool warns = true;
    makeService(true, [&](const std::string&, const std::string&, const std::set<std::string>&) {
        std::lock_guard lock(answerMutex);
        if (!warns)
            return json::array();
        return json::array({{{"signal", "device.warning"}, {"value", true}, {"sampledAt", AlertHttpService::wallTime()}}});
    });
    json warning = alerttest::offlineRule();
    warning["expression"] = alerttest::compareNode("device.warning");
    json offline = alerttest::offlineRule();
    offline["expression"]["maxAgeMs"] = 5000;  // samples not brought to the handed-over time go stale
    ASSERT_TRUE(repository_.putRule("rig-1", "warning", warning, 0, AlertHttpService::wallTime()));
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", offline, 0, AlertHttpService::wallTime()));

    const auto device = [](const std::string& id, const std::string& name) {
        return json{{"id", id}, {"stableId", id}, {"deviceName", name}, {"rdmUid", "7ff7:0000000" + id.substr(0, 1)},
                    {"connectionStatus", "connected"}};
    };
    const auto document = [](json devices) {
        return std::make_shared<const json>(
            json{{"data", {{"devices", std::move(devices)}, {"disconnected", json::array()}, {"groups", json::array()}}}});
    };
    std::shared_ptr<const json> handed = document(json::array({device("a", "A")}));
    const auto setWarns = [&](bool value) {
        std::lock_guard lock(answerMutex);
        warns = value;
    };
    const auto putWarning = [&](const json& expression, std::int64_t revision) {
        json rule = warning;
        rule["expression"] = expression;
        ASSERT_TRUE(repository_.putRule("rig-1", "warning", rule, revision, AlertHttpService::wallTime()));
    };
    const json bothOnA = {{"warning", {"triggered", {{"a", "triggered"}}}}, {"offline", {"normal", {{"a", "normal"}}}}};
    const json bothOnAB = {{"warning", {"triggered", {{"a", "triggered"}, {"b", "triggered"}}}},
                           {"offline", {"normal", {{"a", "normal"}, {"b", "normal"}}}}};
    struct Row {
        const char* label;
        std::function<void()> change;
        json expected;            // rule id -> [conditionState, targets]
        std::uint64_t wholeRefills;  // over the row's three passes
    };
    const std::vector<Row> rows = {
        {"the first hand-over", [] {}, bothOnA, 2},
        {"the same document again", [] {}, bothOnA, 0},
        {"a reading that wrote into the working frame stops",
         [&] { setWarns(false); },
         {{"warning", {"unknown", {{"a", "unknown"}}}}, {"offline", {"normal", {{"a", "normal"}}}}},
         0},
        {"the reading comes back", [&] { setWarns(true); }, bothOnA, 0},
        {"a new document of the same devices", [&] { handed = document(json::array({device("a", "A")})); }, bothOnA, 0},
        {"a device added", [&] { handed = document(json::array({device("a", "A"), device("b", "B")})); }, bothOnAB, 2},
        {"a device renamed", [&] { handed = document(json::array({device("a", "A"), device("b", "B2")})); }, bothOnAB, 2},
        {"a device removed", [&] { handed = document(json::array({device("a", "A")})); }, bothOnA, 2},
        {"a rule no longer reading the device",
         [&] { putWarning(alerttest::compareNode("device.offline"), 1); },
         {{"warning", {"normal", {{"a", "normal"}}}}, {"offline", {"normal", {{"a", "normal"}}}}},
         0},
        {"the rule reading it again", [&] { putWarning(alerttest::compareNode("device.warning"), 2); }, bothOnA, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        row.change();
        const std::uint64_t before = service_->wholeRefills();
        for (int pass = 0; pass < 3; ++pass) {
            advance(2000);
            service_->updateNetwork("rig-1", handed);
            service_->tick();
            for (const auto& [id, expected] : row.expected.items()) {
                const json state = ruleState("rig-1", id);
                EXPECT_EQ(state.value("conditionState", ""), expected[0].get<std::string>()) << "pass " << pass << ": " << state.dump();
                EXPECT_EQ(state.at("targets"), expected[1]) << "pass " << pass << ": " << state.dump();
            }
        }
        EXPECT_EQ(service_->wholeRefills() - before, row.wholeRefills);
    }
}

// The monitor voids the samples of disconnected devices while discovery may still find them after a rig
// switch; once that grace is over, the same document handed over again gives their samples back.
TEST_F(AlertServiceTest, TheDiscoveryGraceEndsOnAnUnchangedHandOver) {
    makeService();
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, AlertHttpService::wallTime()));
    json live = svcLive(true);
    live["data"]["disconnected"] = json::array({{{"id", "b"}, {"stableId", "b"}, {"deviceName", "B"}}});
    live["data"]["metadata"] = {{"discovery", {{"isDiscovering", false}}}};
    const auto handed = std::make_shared<const json>(live);
    for (int pass = 0; pass < 8; ++pass) {
        service_->updateNetwork("rig-1", handed);
        service_->tick();
        const json state = ruleState("rig-1", "offline");
        // Ten seconds of grace from the first pass of the rig.
        EXPECT_EQ(state.at("targets").value("b", ""), pass < 5 ? "unknown" : "triggered") << pass << ": " << state.dump();
        advance(2000);
    }
    EXPECT_EQ(service_->networkFrameBuilds(), 1u);
}

TEST_F(AlertServiceTest, ARigSwitchedWhileReadingsAreCollectedSkipsThePass) {
    // One planned device: the switch comes after the last ask, so only the service's own check sees it.
    std::atomic<int> asked{0};
    makeService(true, [&](const std::string&, const std::string&, const std::set<std::string>&) {
        ++asked;
        openRig("rig-2");
        return json::array();
    });
    json warning = alerttest::offlineRule();
    warning["expression"] = alerttest::compareNode("device.warning");
    ASSERT_TRUE(repository_.putRule("rig-1", "warning", warning, 0, AlertHttpService::wallTime()));
    json live = svcLive(true);
    live["data"]["devices"][0]["rdmUid"] = "7ff7:00000001";
    service_->updateNetwork("rig-1", live);
    service_->tick();
    EXPECT_EQ(asked.load(), 1);
    // No monitor pass completed for rig-1: its rules have no state of a pass, and monitoring is not healthy.
    const json skipped = ruleState("rig-1", "warning");
    EXPECT_EQ(skipped.at("state"), "unknown") << skipped.dump();
    EXPECT_FALSE(skipped.contains("conditionState")) << skipped.dump();
    openRig("rig-1");
    EXPECT_FALSE(service_->monitoringHealthy("rig-1"));
}

TEST_F(AlertServiceTest, AFailingMonitorLogsOncePerMinuteAndItsHeartbeatSaysUnavailable) {
    if (const std::string reason = svcNeedsBed(); !reason.empty())
        KORV_NEEDS_PEER(reason);
    withBed();
    makeService();
    json destination = alerttest::webhookBody(0, std::string("http://") + kSvcReceiverIp + ":8080/hook");
    destination["allowInsecure"] = true;
    ASSERT_TRUE(service_->webhookStore().save("rig-1", "hb", destination));
    const auto heartbeat = [&](int interval) {
        repository_.setHeartbeat("rig-1", {{"enabled", true},
                                           {"intervalSeconds", interval},
                                           {"destinationId", "hb"},
                                           {"destinationRevision", service_->webhookStore().get("rig-1", "hb")->revision}});
        inSvc([&] { service_->heartbeatPass(); });
        const auto lines = bed_->logged("receiver");
        return lines.empty() ? json() : json::parse(lines.back().at("body").get<std::string>()).at("monitoring").at("status");
    };
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, AlertHttpService::wallTime()));
    service_->updateNetwork("rig-1", svcLive(true));
    service_->monitorPass();
    EXPECT_EQ(heartbeat(60), "active");

    // A stored rule the parser refuses: every pass fails, while the frames stay fresh.
    sql("UPDATE alert_rules SET document='{\"version\":1}' WHERE id='offline'");
    CapturedLog log(NXLogging::LogLevel::error);
    for (int second = 1; second <= 121; ++second) {
        advance(1000);
        service_->updateNetwork("rig-1", svcLive(true));
        service_->monitorPass();
    }
    std::vector<json> failures;
    for (const std::string& line : log.lines())
        if (line.find("Alert task failed") != std::string::npos)
            failures.push_back(json::parse(line));
    ASSERT_EQ(failures.size(), 3u);  // at once, then 60 s and 120 s later
    for (std::size_t i = 0; i < failures.size(); ++i) {
        EXPECT_EQ(failures[i].at("metadata").at("task"), "alert-monitor") << failures[i].dump();
        EXPECT_FALSE(failures[i].value("error_message", "").empty()) << failures[i].dump();
        EXPECT_EQ(failures[i].at("metadata").at("suppressed"), i == 0 ? "0" : "59") << failures[i].dump();
    }
    // The last completed pass is 121 s old: the rule states it left are stale.
    EXPECT_EQ(heartbeat(90), "unavailable");
}

} // namespace

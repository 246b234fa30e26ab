// The gateway command runner over the production HTTP client against tests/tools/gateway-recorder.py on
// 127.0.0.1: the real coordinator and gateway manager, the gateway added at the recorder's port. Each
// path answers from a scenario in turn (401, 404, 500, a connection closed without a reply, a reply
// held back within or beyond the request time-out), and the recorder's log shows what reached the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CommandTestSupport.h"
#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandRunner.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/GatewayRecorder.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"

namespace {

using json = nlohmann::json;
using kaldor::HttpResult;
using RecorderSettingsUpdate = org::openapitools::server::model::KaldorDeviceSettingsUpdate;
using RecorderIpUpdate = org::openapitools::server::model::KaldorIpConfigUpdate;
using namespace std::chrono_literals;

constexpr const char* kRecorderGateway = "127.0.0.1";
const std::string kRunnerRecorderFixtures = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures";

// Scenario answers of gateway-recorder.py.
json replyWith(int status, const std::string& body = "OK", int delayMs = 0) {
    return json{{"status", status}, {"body", body}, {"delay_ms", delayMs}};
}
json connectionClosed() { return json{{"status", 200}, {"body", ""}, {"close_after_bytes", 0}}; }
// A gateway page in its envelope.
std::string gatewayPage(const json& data) { return json{{"code", 200}, {"data", data}}.dump(); }

// The gateway manager as the runner's gateway adapter, recording the in-flight marks it was given.
struct MarkingKaldorGateway : kaldor::IKaldorGateway {
    explicit MarkingKaldorGateway(kaldor::KaldorManager& m) : manager(m) {}
    void clearPollTime(const std::string& ip, kaldor::KaldorEndpoint e) override { manager.clearPollTime(ip, e); }
    void clearAllPollTimes(const std::string& ip) override { manager.clearAllPollTimes(ip); }
    void suppressPolling(const std::string& ip, std::chrono::milliseconds d) override {
        manager.suppressPolling(ip, d);
    }
    std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) override {
        marks.push_back(true);
        return manager.markCommandInFlight(ip, limit);
    }
    void releaseCommandMark(std::uint64_t mark) override {
        marks.push_back(false);
        manager.releaseCommandMark(mark);
    }
    kaldor::KaldorManager& manager;
    std::vector<bool> marks;
};

class KaldorRunnerRecorderTest : public ::testing::Test,
                                 protected commandtest::GatewayRunnerStage {
protected:
    void SetUp() override {
        previousFactory = kaldor::getHttpClientFactory();
        kaldor::setHttpClientFactory(&kaldor::createKaldorHttpClient);
        dir = korvtest::makeSharedTempDir("kaldor-runner-recorder");
        ASSERT_FALSE(dir.empty());
        manager.setRequestTimeout(6000ms);
    }
    void TearDown() override {
        recorder.reset();
        resolved.kaldorDevice.reset();
        kaldor::setHttpClientFactory(previousFactory);
        korvtest::finishTempDir(dir, HasFailure(), "gateway runner against the recorder");
    }

    // Starts the recorder with `scenario` and adds it as a gateway with a unified device of its own.
    void start(const json& scenario) {
        std::ofstream(dir + "/scenario.json") << scenario.dump();
        recorder = std::make_unique<kaldor_test::GatewayRecorder>(dir, kRunnerRecorderFixtures, "",
                                                                  dir + "/scenario.json");
        const std::uint16_t port = recorder->waitForPort();
        ASSERT_NE(port, 0) << korvtest::readText(dir + "/recorder.out");
        gateway = manager.addDevice(kRecorderGateway, port, "");
        ASSERT_TRUE(gateway);
        info = manager.findMutableDeviceInfo(kRecorderGateway);
        ASSERT_NE(info, nullptr);
        UUIDv4 uuid{};
        uuid[0] = 0x52;
        uuid[15] = 0x0C;
        UnifiedDevice device;
        device.setUuid(uuid);
        device.addDevice(UnifiedDevice::KALDOR, info);
        ASSERT_TRUE(devices.addDevice(device));
        resolved.unifiedDevice = devices.findDeviceByUuid(uuid);
        resolved.deviceId = resolved.unifiedDevice->getIdAsString();
        resolved.networkManagers = &network;
        resolved.kaldorDevice = gateway;
    }
    // Delivers the gateway's completions (as the manager's tick does) until `count` verdicts are in.
    bool verdicts(size_t count) {
        return korvtest::eventually([&] {
            manager.processHttpCallbacks();
            return observer.completed.size() >= count;
        }, 30s);
    }
    const CommandCheckResult& verdict(size_t index) { return observer.completed.at(index).second; }
    // The requests the recorder saw at `path`, in order.
    std::vector<json> requestsTo(const std::string& path) {
        std::vector<json> out;
        for (const std::string& line : recorder->lines()) {
            const json entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("path", "") == path) out.push_back(entry);
        }
        return out;
    }

    kaldor::HttpClientFactory previousFactory = nullptr;
    std::string dir;
    std::unique_ptr<kaldor_test::GatewayRecorder> recorder;
    kaldor::KaldorManager manager;
    MarkingKaldorGateway gatewayAdapter{manager};
    KaldorCommandRunner runner{gatewayAdapter, coordinator};
    std::shared_ptr<kaldor::KaldorDevice> gateway;
    kaldor::KaldorDeviceInfo* info = nullptr;
    ResolvedDevice resolved;
};

// Three attempts while the connection closes unanswered (two retries logged with what is left), one
// against 401, and a reply held back well within the time-out, then read back as on.
TEST_F(KaldorRunnerRecorderTest, IdentifyRetriesAUnreachableGatewayOnly) {
    start({{"/set_identify", {connectionClosed(), connectionClosed(), connectionClosed(), replyWith(401),
                              replyWith(200, "OK", 500)}},
           {"/Identify.json", {replyWith(200, gatewayPage({{"IdentifyStatus", 2}}))}}});
    const kaldor_test::CapturedLog log(dir + "/runner.log", NXLogging::LogLevel::debug);

    ASSERT_TRUE(runner.identify(resolved, 1, std::string("req-unreachable"), {}).has_value());
    ASSERT_TRUE(verdicts(1));
    EXPECT_EQ(requestsTo("/set_identify").size(), 3u);
    EXPECT_EQ(verdict(0).status, CommandCheckStatus::Failure);
    EXPECT_EQ(verdict(0).message, "Identify failed: Unable to reach the device");

    ASSERT_TRUE(runner.identify(resolved, 1, std::nullopt, {}).has_value());
    ASSERT_TRUE(verdicts(2));
    EXPECT_EQ(requestsTo("/set_identify").size(), 4u);
    EXPECT_EQ(verdict(1).message, "Identify failed: Authentication required");

    ASSERT_TRUE(runner.identify(resolved, 1, std::nullopt, {}).has_value());
    ASSERT_TRUE(verdicts(3));
    EXPECT_EQ(verdict(2).status, CommandCheckStatus::Success) << verdict(2).message;
    EXPECT_EQ(verdict(2).message, "KALDOR identify verified");
    const auto posts = requestsTo("/set_identify");
    ASSERT_EQ(posts.size(), 5u);
    EXPECT_EQ(posts.back()["form"], json::parse(R"([["IdentifyStatus","2"],["EndFlag","1"]])"));
    ASSERT_TRUE(info->identifyState);
    EXPECT_EQ(info->identifyState->status, 2);

    std::vector<std::string> retries;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.find("Kaldor identify attempt failed, retrying") != std::string::npos) retries.push_back(line);
    ASSERT_EQ(retries.size(), 2u) << log.text();
    EXPECT_NE(retries[0].find("\"retriesLeft\":\"2\""), std::string::npos) << retries[0];
    EXPECT_NE(retries[1].find("\"retriesLeft\":\"1\""), std::string::npos) << retries[1];
    EXPECT_NE(retries[0].find("req-unreachable"), std::string::npos) << retries[0];
}

// The manager reads the page before the writes; then the write's own answer (500, 404), then the
// read-back's (404, closed unanswered, held back past the request time-out, the page after the write).
// The transport counts a post answered 404 as a gateway error (only a read's 404 names a missing page),
// and reports a time-out as unreachable, so the late read-back gets the unreachable verdict. Out-of-range
// values, before all that, reach the wire not at all.
TEST_F(KaldorRunnerRecorderTest, SettingsVerdictsByWriteAndReadBackAnswer) {
    const std::string before = gatewayPage({{"DeviceName", "Old name"}, {"DeviceType", "KALDOR TZ12"},
                                            {"DisplayBrightness", 8}, {"UniverseMode", 1}});
    const std::string after = gatewayPage({{"DeviceName", "Stage left"}, {"DeviceType", "KALDOR TZ12"},
                                           {"DisplayBrightness", 3}, {"UniverseMode", 1}});
    start({{"/save_setting", {replyWith(500), replyWith(404), replyWith(200)}},
           {"/Setting.json", {replyWith(200, before), replyWith(404, ""), connectionClosed(),
                              replyWith(200, after, 6000), replyWith(200, after)}}});
    // The gateway's page as the manager reads it before any write (its tick, demanded once).
    manager.requestEndpoints(kRecorderGateway, {kaldor::KaldorEndpoint::settings},
                             kaldor::EndpointDemandPriority::normal);
    ASSERT_TRUE(korvtest::eventually([&] {
        manager.tick();
        return info->settings.has_value();
    }, 30s));
    manager.releaseEndpoints(kRecorderGateway, {kaldor::KaldorEndpoint::settings},
                             kaldor::EndpointDemandPriority::normal);
    EXPECT_EQ(info->settings->deviceName, "Old name");
    using Spoil = std::function<void(RecorderSettingsUpdate&)>;
    for (const Spoil& bad : {Spoil([](auto& u) { u.setDisplayBrightness(300); }),
                             Spoil([](auto& u) { u.setDeviceId(70000); }), Spoil([](auto& u) { u.setDeviceId(-1); })}) {
        RecorderSettingsUpdate update;
        update.setDeviceName("Stage left");
        bad(update);
        const auto refused = runner.setSettings(resolved, update, std::nullopt);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(std::get<DeviceError>(refused.error()).kind, DeviceError::InvalidParameter);
    }

    struct Case {
        CommandCheckStatus status;
        const char* message;
        uint32_t timeoutMs;
    };
    const Case cases[] = {
        {CommandCheckStatus::Failure, "Settings update failed: Device internal error", 6000},
        {CommandCheckStatus::Failure, "Settings update failed: Device internal error", 6000},
        {CommandCheckStatus::Failure, "Verification failed: Endpoint not found (device may not support this feature)",
         6000},
        {CommandCheckStatus::PartialSuccess,
         "Update sent, but verification could not be completed because the device was temporarily unreachable", 6000},
        {CommandCheckStatus::PartialSuccess,
         "Update sent, but verification could not be completed because the device was temporarily unreachable", 1000},
        {CommandCheckStatus::Success, "Update successful", 6000},
    };
    RecorderSettingsUpdate update;
    update.setDeviceName("Stage left");
    update.setDisplayBrightness(3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].message);
        gateway->setTimeout(cases[i].timeoutMs);
        ASSERT_TRUE(runner.setSettings(resolved, update, std::nullopt).has_value());
        ASSERT_TRUE(verdicts(i + 1));
        EXPECT_EQ(verdict(i).status, cases[i].status);
        EXPECT_EQ(verdict(i).message, cases[i].message);
    }
    ASSERT_TRUE(info->settings);  // the read-back's page replaced the one read before
    EXPECT_EQ(info->settings->deviceName, "Stage left");
    EXPECT_EQ(info->settings->displayBrightness, 3);
    EXPECT_EQ(json(verdict(5).actual).value("displayBrightness", 0), 3);
    // One post per accepted write, no read-back after a failed one.
    const auto posts = requestsTo("/save_setting");
    ASSERT_EQ(posts.size(), std::size(cases));
    EXPECT_EQ(requestsTo("/Setting.json").size(), 5u);
    bool named = false;
    for (const auto& pair : posts.back()["form"]) named |= pair == json::array({"DeviceName", "Stage left"});
    EXPECT_TRUE(named) << posts.back().dump();
}

// Every answer of the IP write: the verdict, whether the move is reported, and the in-flight mark set
// and cleared around each. 500 taken over by another transport leaves the command to the coordinator.
// Unusable static addresses never reach the wire.
TEST_F(KaldorRunnerRecorderTest, IpConfigurationVerdictsByAnswer) {
    start({{"/save_info", {replyWith(200), connectionClosed(), replyWith(401), replyWith(500), replyWith(500),
                           replyWith(200, "OK", 500)}}});
    const std::string unreachable =
        "Update sent, but verification could not be completed because the device was temporarily unreachable";
    struct Case {
        std::optional<bool> takenOver;
        std::optional<CommandCheckStatus> status;  // none: the runner leaves it to the time-out
        std::string message;
        int moved;
    };
    const Case cases[] = {
        {std::nullopt, CommandCheckStatus::Success, "Update successful", 1},
        {std::nullopt, CommandCheckStatus::PartialSuccess, unreachable, 1},
        {std::nullopt, CommandCheckStatus::Failure, "IP configuration update failed: Authentication required", 0},
        {false, CommandCheckStatus::Failure, "IP configuration update failed: Device internal error", 0},
        {true, std::nullopt, "", 0},
        {std::nullopt, CommandCheckStatus::Success, "Update successful", 1},  // held back, well within
    };
    {
        const TickLock lock = network.lockTickExecution();
        info->ipConfig = kaldor::IpConfig{"192.168.1.20", "255.255.255.0", "192.168.1.1", false};
    }
    RecorderIpUpdate badAddress, multicast, badMask, badGateway;
    badAddress.setIpAddress("0.0.0.0");
    multicast.setIpAddress("224.0.0.1");
    badMask.setSubnetMask("255.0.255.0");
    badGateway.setGateway("10.0.0.1");  // outside the cached subnet
    for (const RecorderIpUpdate* bad : {&badAddress, &multicast, &badMask, &badGateway}) {
        const auto refused = runner.setIpConfig(resolved, *bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(std::get<DeviceError>(refused.error()).kind, DeviceError::InvalidParameter);
    }
    EXPECT_TRUE(gatewayAdapter.marks.empty());

    size_t verdictsSoFar = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        int moved = 0;
        int handedOver = 0;
        KaldorCallbacks callbacks;
        callbacks.onIpChanged = [&](const std::string&, const std::string& oldIp, const std::string& newIp,
                                    UnifiedDevice* device) {
            ++moved;
            EXPECT_EQ(oldIp, kRecorderGateway);
            EXPECT_EQ(newIp, "192.168.1.21");
            EXPECT_EQ(device, resolved.unifiedDevice);
        };
        if (c.takenOver) {
            callbacks.onIpConfigHttpFailure = [&, answer = *c.takenOver](const std::string&, const RecorderIpUpdate&,
                                                                        HttpResult result) {
                ++handedOver;
                EXPECT_EQ(result, HttpResult::GatewayError);
                return answer;
            };
        }
        runner.setCallbacks(callbacks);
        gatewayAdapter.marks.clear();
        RecorderIpUpdate update;
        update.setIpAddress("192.168.1.21");
        ASSERT_TRUE(runner.setIpConfig(resolved, update).has_value());
        EXPECT_EQ(gatewayAdapter.marks, std::vector<bool>{true});
        ASSERT_TRUE(korvtest::eventually([&] {
            manager.processHttpCallbacks();
            return gatewayAdapter.marks.size() == 2;
        }, 30s));
        EXPECT_EQ(gatewayAdapter.marks, (std::vector<bool>{true, false}));
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(handedOver, c.takenOver ? 1 : 0);
        if (c.status) {
            ASSERT_EQ(observer.completed.size(), ++verdictsSoFar);
            EXPECT_EQ(observer.completed.back().second.status, *c.status);
            EXPECT_EQ(observer.completed.back().second.message, c.message);
            if (c.moved) {
                EXPECT_EQ(json(observer.completed.back().second.actual), json("192.168.1.21"));
            }
        } else {
            EXPECT_EQ(observer.completed.size(), verdictsSoFar);
            // It holds the gateway's turn until then: the next write waits for its time-out.
            const TickLock lock = network.lockTickExecution();
            clocks.advanceMs(10000);
            coordinator.tick();
            ASSERT_EQ(observer.completed.size(), ++verdictsSoFar);
            EXPECT_EQ(observer.completed.back().second.status, CommandCheckStatus::Timeout);
        }
    }
    const auto posts = requestsTo("/save_info");
    ASSERT_EQ(posts.size(), std::size(cases));
    bool addressed = false;
    for (const auto& pair : posts.front()["form"]) addressed |= pair[1].get<std::string>().find("192") == 0;
    EXPECT_TRUE(addressed) << posts.front().dump();
}

// Reboot and factory reset (posts: 404 is a gateway error) count every failure as one, a held-back
// acceptance as success; only an accepted factory reset reports the reset.
TEST_F(KaldorRunnerRecorderTest, RebootAndFactoryResetByAnswer) {
    start({{"/Reboot_Device", {replyWith(404), connectionClosed(), replyWith(200, "OK", 500)}},
           {"/Reset_Default", {replyWith(500), replyWith(401), replyWith(200)}}});
    int resets = 0;
    runner.setCallbacks(commandtest::resetCountingCallbacks(resets, resolved.deviceId));
    struct Case {
        bool reboot;
        CommandCheckStatus status;
        std::string text;  // the message of a failure, the actual value of a success
    };
    const Case cases[] = {
        {true, CommandCheckStatus::Failure, "Reboot command failed: Device internal error"},
        {true, CommandCheckStatus::Failure, "Reboot command failed: Unable to reach the device"},
        {true, CommandCheckStatus::Success, "Device rebooted successfully"},
        {false, CommandCheckStatus::Failure, "Factory reset command failed: Device internal error"},
        {false, CommandCheckStatus::Failure, "Factory reset command failed: Authentication required"},
        {false, CommandCheckStatus::Success, "Device factory reset successfully"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        const auto result = c.reboot ? runner.rebootDevice(resolved, std::nullopt)
                                     : runner.factoryResetDevice(resolved, std::nullopt);
        ASSERT_TRUE(result.has_value());
        ASSERT_TRUE(verdicts(i + 1));
        EXPECT_EQ(verdict(i).status, c.status);
        if (c.status == CommandCheckStatus::Success) {
            EXPECT_EQ(json(verdict(i).actual), json(c.text));
        } else {
            EXPECT_EQ(verdict(i).message, c.text);
        }
        EXPECT_EQ(resets, i == 5 ? 1 : 0);
    }
    EXPECT_EQ(requestsTo("/Reboot_Device").size(), 3u);
    EXPECT_EQ(requestsTo("/Reset_Default").size(), 3u);
}

}  // namespace

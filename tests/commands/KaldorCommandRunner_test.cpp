// The gateway command runner against scripted gateway clients: the real coordinator, a device object
// whose exchanges the test answers, and the unified device found again by id in every step.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "CommandTestSupport.h"
#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandOutcomes.h"
#include "commands/KaldorCommandRunner.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXLogging.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorEndpoint.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDevice.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "support/NullNetworkManagers.h"
#include "support/FilesAndWaits.h"
#include "support/ScriptedGatewayClient.h"

namespace {

using json = nlohmann::json;
using kaldor::HttpResult;
using SettingsUpdate = org::openapitools::server::model::KaldorDeviceSettingsUpdate;
using IpUpdate = org::openapitools::server::model::KaldorIpConfigUpdate;

constexpr const char* kGatewayUrl = "http://127.0.0.1";

// What the runner asked of the gateway manager, as "clear:<ip>:<section>" and "inflight:<ip>:<0|1>".
struct RecordingKaldorGateway : kaldor::IKaldorGateway {
    std::vector<std::string> calls;
    void clearPollTime(const std::string& ip, kaldor::KaldorEndpoint e) override {
        calls.push_back("clear:" + ip + ":" + std::to_string(int(e)));
    }
    void clearAllPollTimes(const std::string& ip) override { calls.push_back("clearAll:" + ip); }
    void suppressPolling(const std::string& ip, std::chrono::milliseconds) override { calls.push_back("suppress:" + ip); }
    void setCommandInFlight(const std::string& ip, bool on) override {
        calls.push_back("inflight:" + ip + ":" + (on ? "1" : "0"));
    }
};

// The scripted wire outlives the coordinator, whose pending commands keep the gateway's scripted client.
struct KaldorRunnerWire {
    korvtest::ManagerWire wire;
};

class KaldorRunnerTest : public ::testing::Test,
                         protected KaldorRunnerWire,
                         protected commandtest::GatewayRunnerStage {
protected:
    void SetUp() override {
        previousFactory = kaldor::getHttpClientFactory();
        korvtest::gManagerWire = &wire;
        kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
        gateway = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", 80, "");
        UUIDv4 uuid{};
        uuid[0] = 0x4B;
        uuid[15] = 0x07;
        UnifiedDevice device;
        device.setUuid(uuid);
        device.addDevice(UnifiedDevice::KALDOR, &info);
        device.addDevice(UnifiedDevice::RDM, &rdm);
        ASSERT_TRUE(devices.addDevice(device));
        resolved.unifiedDevice = devices.findDeviceByUuid(uuid);
        resolved.deviceId = resolved.unifiedDevice->getIdAsString();
        resolved.networkManagers = &network;
        resolved.kaldorDevice = gateway;
    }
    void TearDown() override {
        gateway.reset();
        resolved.kaldorDevice.reset();
        kaldor::setHttpClientFactory(previousFactory);
        korvtest::gManagerWire = nullptr;
    }

    // Runs the completions the gateway has ready, and those their steps queue in turn.
    void pump() {
        for (int round = 0; round < 8; ++round) gateway->processPendingCallbacks();
    }
    // Answers the oldest unanswered exchange whose URL holds `part`, then runs what follows.
    void answer(const std::string& part, HttpResult result, std::string body = {}) {
        for (size_t i = 0; i < wire.exchanges.size(); ++i) {
            if (!wire.exchanges[i].answered && wire.exchanges[i].url.find(part) != std::string::npos) {
                wire.answer(i, result, std::move(body));
                pump();
                return;
            }
        }
        ADD_FAILURE() << "no open exchange for " << part;
    }
    void serve(const std::string& path, HttpResult result, const std::string& body = {}) {
        wire.serve(std::string(kGatewayUrl) + path, result, body);
    }
    // The read-back of one section for a waiting command of its own; its verdict.
    CommandCheckResult verifySection(kaldor::KaldorEndpoint section, const json& expected) {
        Command c;
        c.requestId = "req-readback";
        c.deviceId = resolved.deviceId;
        c.timeout = 10000;
        c.send = [] { return std::expected<void, CommandError>(); };
        c.completion = std::make_unique<NoopCompletion>();
        EXPECT_TRUE(coordinator.submit(std::move(c)).has_value());
        const size_t before = observer.completed.size();
        runner.verifySectionUpdate(section, {resolved.deviceId, "req-readback", &network}, gateway, expected);
        pump();
        EXPECT_EQ(observer.completed.size(), before + 1);
        return lastVerdict();
    }
    const CommandCheckResult& lastVerdict() {
        static const CommandCheckResult none;
        return observer.completed.empty() ? none : observer.completed.back().second;
    }
    std::string requestIdOf(const CommandResult& result) {
        EXPECT_TRUE(result.has_value());
        return result ? commandResultRequestId(*result) : std::string();
    }

    kaldor::HttpClientFactory previousFactory = nullptr;
    RecordingKaldorGateway gatewayAdapter;
    KaldorCommandRunner runner{gatewayAdapter, coordinator};
    kaldor::KaldorDeviceInfo info;
    RdmDevice rdm{RdmUid(0x4B44, 1)};
    std::shared_ptr<kaldor::KaldorDevice> gateway;
    ResolvedDevice resolved;
};

TEST(KaldorCommandOutcomes, MessagesAndFetchFailureVerdicts) {
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(0), "Settings update"), "Success");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(1), "Identify"), "Identify failed: Unable to reach the device");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(2), ""), " failed: Device response timeout");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(4), "DMX merge update"),
              "DMX merge update failed: Endpoint not found (device may not support this feature)");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(5), "X"), "X failed: Authentication required");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(9), "Reboot command"), "Reboot command failed: Unknown error");
    EXPECT_EQ(httpResultToErrorMessage(HttpResult(-1), "Reboot command"), "Reboot command failed: Unknown error");

    const json expected = {{"deviceName", "A"}};
    const CommandCheckResult unreachable = verificationFetchFailureResult(HttpResult(1), expected);
    EXPECT_EQ(unreachable.status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(json(unreachable.actual), expected);
    EXPECT_EQ(json(unreachable.expected), expected);
    EXPECT_EQ(verificationFetchFailureResult(HttpResult(2), expected).message,
              "Update sent, but verification timed out while the device was applying changes");
    const CommandCheckResult broken = verificationFetchFailureResult(HttpResult(6), expected);
    EXPECT_EQ(broken.status, CommandCheckStatus::Failure);
    EXPECT_TRUE(json(broken.actual).is_null());
    EXPECT_EQ(broken.message, "Verification failed: Device internal error");
}

TEST(KaldorCommandOutcomes, MatchingRules) {
    enum Rule { Full, Prefix, ByKey };
    struct Case {
        Rule rule;
        const char* expected;
        const char* actual;
        bool matches;
    };
    const Case cases[] = {
        {Full, R"({"universe":1})", R"({"universe":1.0,"label":"x"})", true},
        {Full, R"({"universe":1})", R"({"universe":"1"})", false},
        {Full, R"({"universe":1})", R"({"Universe":1})", false},
        {Full, R"({"label":null})", R"({})", false},
        {Full, R"({"label":null})", R"({"label":5})", true},
        {Full, "null", "5", true},
        {Full, "null", R"("x")", true},
        {Full, "null", "[1]", true},
        {Full, "null", "null", true},
        {Full, "{}", R"({"a":1})", true},
        {Full, "{}", "[]", false},
        {Full, "{}", "1", false},
        {Full, "true", "1", false},
        {Full, "[1,2]", "[1,2,3]", false},
        {Full, "[]", "[]", true},
        {Full, "-1", "4294967295", false},
        {Prefix, "[1,2]", "[1,2,3]", true},
        {Prefix, R"([{},{"mode":2}])", R"([{"mode":0},{"mode":2},{"mode":7}])", true},
        {Prefix, R"([null,null,{"mode":1}])", R"([{"mode":1},{"mode":1}])", false},
        {Prefix, "[]", "[]", true},
        {Prefix, R"({"mode":1})", R"([{"mode":1}])", false},
        {ByKey, R"([{"index":2,"value":1}])", R"([{"index":1,"value":0},{"index":2,"value":1}])", true},
        {ByKey, R"([{"index":2,"value":1}])", R"([{"index":2,"value":0},{"index":2,"value":1}])", false},
        {ByKey, R"([{"value":1}])", R"([{"index":2,"value":1}])", false},
        {ByKey, R"([{}, null])", R"([])", true},
        {ByKey, R"([{"index":3}])", R"([5, {"index":3}])", true},
    };
    for (const Case& c : cases) {
        const json expected = json::parse(c.expected);
        const json actual = json::parse(c.actual);
        bool got = false;
        switch (c.rule) {
        case Full: got = KaldorJsonMatcher::jsonMatchesExpected(expected, actual); break;
        case Prefix: got = KaldorJsonMatcher::jsonMatchesExpectedSparseArrayPrefix(expected, actual); break;
        case ByKey: got = KaldorJsonMatcher::jsonMatchesExpectedSparseArrayByKey(expected, actual, "index"); break;
        }
        EXPECT_EQ(got, c.matches) << "rule " << int(c.rule) << ": " << c.expected << " vs " << c.actual;
    }
}

TEST_F(KaldorRunnerTest, WithoutGatewayHandleNothingIsSubmitted) {
    resolved.kaldorDevice.reset();
    const std::vector<CommandResult> results = {
        runner.identify(resolved, 1, std::nullopt, {}),
        runner.setSettings(resolved, SettingsUpdate(), std::nullopt),
        runner.setIpConfig(resolved, IpUpdate()),
        runner.rebootDevice(resolved, std::nullopt),
        runner.factoryResetDevice(resolved, std::nullopt),
    };
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::Unsupported);
    }
    EXPECT_TRUE(observer.started.empty());
    EXPECT_TRUE(wire.exchanges.empty());
}

TEST_F(KaldorRunnerTest, IdentifyVerifiedAndMirroredIntoEveryRecord) {
    serve("/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    std::optional<CommandCheckResult> seenByCaller;
    const auto result = runner.identify(resolved, 1, std::string("req-identify"),
                                        [&](const CommandCheckResult& r) { seenByCaller = r; });
    EXPECT_EQ(requestIdOf(result), "req-identify");
    ASSERT_EQ(wire.count("/set_identify"), 1u);
    EXPECT_EQ(wire.exchanges[0].form.front(), (std::pair<std::string, std::string>{"IdentifyStatus", "2"}));
    answer("/set_identify", HttpResult::Success);
    ASSERT_TRUE(seenByCaller);
    EXPECT_EQ(seenByCaller->status, CommandCheckStatus::Success);
    EXPECT_EQ(seenByCaller->message, "KALDOR identify verified");
    ASSERT_TRUE(info.identifyState);
    EXPECT_EQ(info.identifyState->status, 2);
    EXPECT_EQ(rdm.identify, 1);

    // Off, read back as still on: the gateway's word is mirrored and the verdict says so.
    runner.identify(resolved, 0, std::nullopt, {});
    answer("/set_identify", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(lastVerdict().message, "Identify state not confirmed after set");
    EXPECT_EQ(rdm.identify, 1);
}

TEST_F(KaldorRunnerTest, IdentifyRetriesOnlyUnreachableAndTimeout) {
    const auto logPath = std::filesystem::temp_directory_path() / ("kaldor-runner-" + std::to_string(::getpid()) + ".log");
    NXLogging::Config config;
    config.level = NXLogging::LogLevel::debug;
    config.console = false;
    config.filePath = logPath.c_str();
    NXLogging::init(config);

    runner.identify(resolved, 1, std::string("req-retry"), {});
    for (int attempt = 0; attempt < 3; ++attempt) answer("/set_identify", HttpResult::Unreachable);
    EXPECT_EQ(wire.count("/set_identify"), 3u);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Failure);
    EXPECT_EQ(lastVerdict().message, "Identify failed: Unable to reach the device");
    EXPECT_FALSE(info.identifyState);  // a failed write mirrors nothing

    runner.identify(resolved, 1, std::nullopt, {});
    answer("/set_identify", HttpResult::AuthenticationRequired);
    EXPECT_EQ(wire.count("/set_identify"), 4u);
    EXPECT_EQ(lastVerdict().message, "Identify failed: Authentication required");

    // Written, but the read-back timed out: assumed applied.
    serve("/Identify.json", HttpResult::Timeout);
    runner.identify(resolved, 1, std::nullopt, {});
    answer("/set_identify", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(lastVerdict().message, "KALDOR identify triggered (unverified)");
    EXPECT_EQ(info.identifyState->status, 2);

    NXLogging::shutdown();
    std::ifstream in(logPath);
    std::vector<std::string> retries;
    for (std::string line; std::getline(in, line);)
        if (line.find("Kaldor identify attempt failed, retrying") != std::string::npos) retries.push_back(line);
    std::filesystem::remove(logPath);
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_NE(retries[0].find("\"retriesLeft\":\"2\""), std::string::npos) << retries[0];
    EXPECT_NE(retries[1].find("\"retriesLeft\":\"1\""), std::string::npos) << retries[1];
    EXPECT_NE(retries[0].find("req-retry"), std::string::npos);
}

TEST_F(KaldorRunnerTest, SettingsWriteReadBackAndStore) {
    kaldor::DeviceSettings cached;
    cached.deviceName = "Old";
    cached.deviceType = "KALDOR TZ12";
    info.settings = cached;
    SettingsUpdate update;
    update.setDeviceName("Stage left");
    update.setDisplayBrightness(3);
    update.setPinNumber(4321);  // not this model's: not sent, not compared

    kaldor::DeviceSettings after = cached;
    after.deviceName = "Stage left";
    after.displayBrightness = 3;
    serve("/Setting.json", HttpResult::Success, json(after).dump());
    const std::string id = requestIdOf(runner.setSettings(resolved, update, std::string("req-set")));
    EXPECT_EQ(id, "req-set");
    ASSERT_EQ(wire.count("/save_setting"), 1u);
    for (const auto& [name, value] : wire.exchanges[0].form) EXPECT_NE(name, "PinNum");
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(gatewayAdapter.calls, std::vector<std::string>{"clear:127.0.0.1:2"});
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << lastVerdict().message;
    EXPECT_EQ(lastVerdict().message, "Update successful");
    EXPECT_EQ(json(lastVerdict().actual).value("deviceName", ""), "Stage left");
    ASSERT_TRUE(info.settings);
    EXPECT_EQ(info.settings->deviceName, "Stage left");
    EXPECT_EQ(info.settings->displayBrightness, 3);

    // The gateway kept another brightness: a partial success carrying both sides.
    update.setDisplayBrightness(4);
    runner.setSettings(resolved, update, std::nullopt);
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(lastVerdict().message, "Settings verification mismatch after update");
    EXPECT_EQ(json(lastVerdict().expected).value("displayBrightness", 0), 4);
}

TEST_F(KaldorRunnerTest, SettingsVerdictsByWriteAndReadBackResult) {
    struct Case {
        HttpResult write;
        HttpResult read;
        CommandCheckStatus status;
        const char* message;
    };
    const Case cases[] = {
        {HttpResult::Timeout, HttpResult::Success, CommandCheckStatus::Failure,
         "Settings update failed: Device response timeout"},
        {HttpResult::Success, HttpResult::Unreachable, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification could not be completed because the device was temporarily unreachable"},
        {HttpResult::Success, HttpResult::Timeout, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification timed out while the device was applying changes"},
        {HttpResult::Success, HttpResult::NotFound, CommandCheckStatus::Failure,
         "Verification failed: Endpoint not found (device may not support this feature)"},
    };
    SettingsUpdate update;
    update.setDeviceName("Stage left");
    for (const Case& c : cases) {
        serve("/Setting.json", c.read);
        runner.setSettings(resolved, update, std::nullopt);
        answer("/save_setting", c.write);
        EXPECT_EQ(lastVerdict().status, c.status) << c.message;
        EXPECT_EQ(lastVerdict().message, c.message);
        EXPECT_FALSE(info.settings);  // nothing read, nothing stored
    }
    EXPECT_EQ(wire.count("/Setting.json"), 3u);  // no read-back after a failed write
}

TEST_F(KaldorRunnerTest, OutOfRangeValuesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::function<void(SettingsUpdate&)> set;
    };
    const Case cases[] = {
        {"brightness 300", [](SettingsUpdate& u) { u.setDisplayBrightness(300); }},
        {"device id 70000", [](SettingsUpdate& u) { u.setDeviceId(70000); }},
        {"device id -1", [](SettingsUpdate& u) { u.setDeviceId(-1); }},
    };
    for (const Case& c : cases) {
        SettingsUpdate update;
        update.setDeviceName("fine");
        c.set(update);
        const auto result = runner.setSettings(resolved, update, std::nullopt);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter) << c.what;
    }
    EXPECT_TRUE(wire.exchanges.empty());
    EXPECT_TRUE(observer.started.empty());
}

TEST_F(KaldorRunnerTest, PinIsSentToTheModelThatKeepsOneAndComparedThere) {
    kaldor::DeviceSettings cached;
    cached.deviceType = "KALDOR TQ10";
    info.settings = cached;
    SettingsUpdate update;
    update.setPinNumber(4321);
    kaldor::DeviceSettings after = cached;
    after.pinNumber = 1234;  // the gateway kept another PIN
    serve("/Setting.json", HttpResult::Success, json(after).dump());
    runner.setSettings(resolved, update, std::nullopt);
    ASSERT_EQ(wire.count("/save_setting"), 1u);
    bool sent = false;
    for (const auto& [name, value] : wire.exchanges[0].form) sent |= name == "PinNum" && value == "4321";
    EXPECT_TRUE(sent);
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
}

TEST_F(KaldorRunnerTest, IpConfigurationVerdictsAndInFlightMark) {
    info.ipConfig = kaldor::IpConfig{"192.168.1.20", "255.255.255.0", "", false};
    struct Case {
        HttpResult result;
        std::optional<bool> takenOver;  // what onIpConfigHttpFailure answers (none: not installed)
        std::optional<CommandCheckStatus> status;  // none: no verdict from the runner
        const char* message;
        int ipChanged;
    };
    const Case cases[] = {
        {HttpResult::Success, std::nullopt, CommandCheckStatus::Success, "Update successful", 1},
        {HttpResult::Unreachable, std::nullopt, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification could not be completed because the device was temporarily unreachable", 1},
        {HttpResult::Timeout, std::nullopt, CommandCheckStatus::PartialSuccess,
         "Update sent, but verification timed out while the device was applying changes", 1},
        {HttpResult::AuthenticationRequired, std::nullopt, CommandCheckStatus::Failure,
         "IP configuration update failed: Authentication required", 0},
        {HttpResult::GatewayError, false, CommandCheckStatus::Failure,
         "IP configuration update failed: Device internal error", 0},
        {HttpResult::GatewayError, true, std::nullopt, "", 0},
    };
    for (const Case& c : cases) {
        int ipChanged = 0;
        int failures = 0;
        KaldorCallbacks callbacks;
        callbacks.onIpChanged = [&](const std::string& id, const std::string& oldIp, const std::string& newIp,
                                    UnifiedDevice* device) {
            ++ipChanged;
            EXPECT_EQ(id, resolved.deviceId);
            EXPECT_EQ(oldIp, "127.0.0.1");
            EXPECT_EQ(newIp, "192.168.1.21");
            EXPECT_EQ(device, resolved.unifiedDevice);
        };
        if (c.takenOver) {
            callbacks.onIpConfigHttpFailure = [&, answer = *c.takenOver](const std::string&, const IpUpdate&,
                                                                        HttpResult) {
                ++failures;
                return answer;
            };
        }
        runner.setCallbacks(callbacks);
        gatewayAdapter.calls.clear();
        const size_t verdictsBefore = observer.completed.size();
        IpUpdate update;
        update.setIpAddress("192.168.1.21");
        requestIdOf(runner.setIpConfig(resolved, update));
        EXPECT_EQ(gatewayAdapter.calls, std::vector<std::string>{"inflight:127.0.0.1:1"});
        answer("/save_info", c.result);
        ASSERT_EQ(gatewayAdapter.calls.size(), 2u) << c.message;
        EXPECT_EQ(gatewayAdapter.calls.back(), "inflight:127.0.0.1:0") << c.message;
        EXPECT_EQ(ipChanged, c.ipChanged) << c.message;
        EXPECT_EQ(failures, c.takenOver ? 1 : 0);
        if (c.status) {
            ASSERT_EQ(observer.completed.size(), verdictsBefore + 1) << c.message;
            EXPECT_EQ(lastVerdict().status, *c.status);
            EXPECT_EQ(lastVerdict().message, c.message);
            if (c.ipChanged) {
                EXPECT_EQ(json(lastVerdict().actual), json("192.168.1.21"));
            }
        } else {
            EXPECT_EQ(observer.completed.size(), verdictsBefore);  // left to the time-out
        }
    }
}

TEST_F(KaldorRunnerTest, UnusableStaticAddressesAreRefused) {
    info.ipConfig = kaldor::IpConfig{"192.168.1.20", "255.255.255.0", "192.168.1.1", false};
    struct Case {
        const char* ip;
        const char* mask;
        const char* gateway;
    };
    const Case cases[] = {
        {"0.0.0.0", nullptr, nullptr},
        {"224.0.0.1", nullptr, nullptr},
        {nullptr, "255.0.255.0", nullptr},
        {nullptr, nullptr, "10.0.0.1"},
        {"not an address", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        IpUpdate update;
        if (c.ip) update.setIpAddress(c.ip);
        if (c.mask) update.setSubnetMask(c.mask);
        if (c.gateway) update.setGateway(c.gateway);
        const auto result = runner.setIpConfig(resolved, update);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter);
    }
    IpUpdate dhcp;  // a switch to DHCP needs no address
    dhcp.setIsDhcp(true);
    dhcp.setIpAddress("0.0.0.0");
    EXPECT_TRUE(runner.setIpConfig(resolved, dhcp).has_value());
    EXPECT_EQ(wire.count("/save_info"), 1u);
}

TEST_F(KaldorRunnerTest, RebootAndFactoryResetVerdicts) {
    int resets = 0;
    runner.setCallbacks(commandtest::resetCountingCallbacks(resets, resolved.deviceId));

    runner.rebootDevice(resolved, std::nullopt);
    answer("/Reboot_Device", HttpResult::Unreachable);
    EXPECT_EQ(lastVerdict().message, "Reboot command failed: Unable to reach the device");
    runner.rebootDevice(resolved, std::nullopt);
    answer("/Reboot_Device", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(json(lastVerdict().actual), json("Device rebooted successfully"));

    runner.factoryResetDevice(resolved, std::nullopt);
    answer("/Reset_Default", HttpResult::Timeout);
    EXPECT_EQ(lastVerdict().message, "Factory reset command failed: Device response timeout");
    EXPECT_EQ(resets, 0);
    runner.factoryResetDevice(resolved, std::nullopt);
    answer("/Reset_Default", HttpResult::Success);
    EXPECT_EQ(json(lastVerdict().actual), json("Device factory reset successfully"));
    EXPECT_EQ(resets, 1);
}

TEST_F(KaldorRunnerTest, DeviceDeletedMidCommandStillGetsItsVerdict) {
    serve("/Setting.json", HttpResult::Success, json(kaldor::DeviceSettings{}).dump());
    SettingsUpdate update;
    update.setDisplayBrightness(5);
    runner.setSettings(resolved, update, std::nullopt);
    serve("/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    runner.identify(resolved, 1, std::nullopt, {});
    ASSERT_TRUE(devices.deleteDevice(nullptr, resolved.unifiedDevice));
    resolved.unifiedDevice = nullptr;
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_FALSE(info.settings);  // the store was skipped
    answer("/set_identify", HttpResult::Success);
    EXPECT_EQ(lastVerdict().message, "KALDOR identify verified");
    EXPECT_FALSE(info.identifyState);
    EXPECT_EQ(observer.completed.size(), 2u);
}

// Output ports show the output source's protocol and universe: the read-back reads the source first, so a
// source changed on the gateway reads as a mismatch; with UniverseMode 0 the universe is shown one higher
// unless the protocol is 2 (none). A failed source read keeps the cached source.
TEST_F(KaldorRunnerTest, OutputPortsReadTheSourceFirst) {
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    serve("/OutputPorts.json", HttpResult::Success, korvtest::readText(pages + "OutputPorts.json"));
    kaldor::DeviceSettings numbering;
    numbering.universeMode = 0;
    info.settings = numbering;
    const auto verify = [this](const json& expected) {
        return verifySection(kaldor::KaldorEndpoint::outputPorts, expected);
    };
    struct Case {
        int protocol;
        int shownUniverse;
    };
    for (const Case c : {Case{0, 43}, Case{1, 43}, Case{2, 42}}) {
        serve("/OutputSource.json", HttpResult::Success,
              R"({"code":200,"data":{"ptProtocol":)" + std::to_string(c.protocol) + R"(,"ptUniverse":42}})");
        const json expected = json::array({json{{"protocol", c.protocol}, {"universe", c.shownUniverse}}});
        const CommandCheckResult verdict = verify(expected);
        EXPECT_EQ(verdict.status, CommandCheckStatus::Success) << c.protocol << " " << json(verdict.actual).dump();
    }
    // The gateway moved its source to another universe: the request for the old one reads as a mismatch.
    serve("/OutputSource.json", HttpResult::Success, R"({"code":200,"data":{"ptProtocol":2,"ptUniverse":7}})");
    EXPECT_EQ(verify(json::array({json{{"universe", 42}}})).status, CommandCheckStatus::PartialSuccess);
    // The source unreadable: the cached one (universe 7) still shows, and the ports are read.
    serve("/OutputSource.json", HttpResult::Unreachable);
    EXPECT_EQ(verify(json::array({json{{"universe", 7}}})).status, CommandCheckStatus::Success);
    ASSERT_TRUE(info.outputSource);
    EXPECT_EQ(info.outputSource->universe, 7);
}

// Four request threads issue writes, each under the tick lock as the device controller takes it, while
// the tick thread answers the gateway and runs the completions: every command ends with its verdict.
TEST_F(KaldorRunnerTest, WritesFromManyThreadsWhileTheTickDeliversReplies) {
    held = TickLock();  // the threads below take it in turn
    serve("/Setting.json", HttpResult::Success, json(kaldor::DeviceSettings{}).dump());
    serve("/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::atomic<int> submitted{0};
    std::vector<std::thread> requesters;
    for (int t = 0; t < kThreads; ++t) {
        requesters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const TickLock lock = network.lockTickExecution();
                SettingsUpdate update;
                update.setDisplayBrightness(5);
                const bool ok = (t % 2 == 0) ? runner.setSettings(resolved, update, std::nullopt).has_value()
                                             : runner.identify(resolved, 1, std::nullopt, {}).has_value();
                if (ok) ++submitted;
            }
        });
    }
    std::thread tick([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < limit) {
            {
                const TickLock lock = network.lockTickExecution();
                for (size_t i = 0; i < wire.exchanges.size(); ++i)
                    if (!wire.exchanges[i].answered) wire.answer(i, HttpResult::Success);
                pump();
                if (observer.completed.size() == size_t(kThreads * kPerThread)) return;
            }
            std::this_thread::yield();  // let the requesters in between two ticks
        }
    });
    for (auto& requester : requesters) requester.join();
    tick.join();
    held = network.lockTickExecution();
    EXPECT_EQ(submitted.load(), kThreads * kPerThread);
    ASSERT_EQ(observer.completed.size(), size_t(kThreads * kPerThread));
    for (const auto& [commandId, verdict] : observer.completed)
        EXPECT_EQ(verdict.status, CommandCheckStatus::Success) << verdict.message;
}

// The value with its first scalar changed: what a gateway that kept another value would report.
json withOneValueChanged(json value) {
    if (value.is_array()) {
        for (auto& element : value)
            if (!element.is_null()) {
                element = withOneValueChanged(element);
                return value;
            }
        return value;
    }
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (member.is_number() || member.is_string() || member.is_boolean()) {
                if (member.is_boolean()) member = !member.get<bool>();
                else if (member.is_string()) member = member.get<std::string>() + "x";
                else member = member.get<double>() + 7;
                return value;
            }
        }
    }
    return value;
}

TEST_F(KaldorRunnerTest, EveryReadBackMemberMatchesAndMismatches) {
    using E = kaldor::KaldorEndpoint;
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    for (const char* page : {"Setting.json", "DMXPorts.json", "DMXPortsGet.json", "DMXInputab.json",
                             "DMXInputMerger.json", "NetPortsSet.json", "NetQosSet.json", "NetVlanSet.json",
                             "NetIgmpSet.json", "Cues.json", "UserPresets.json", "RemoteInputs.json",
                             "RemoteInputsSetting.json", "OutputSource.json", "OutputPorts.json", "EmergencyKey.json"})
        serve(std::string("/") + page, HttpResult::Success, korvtest::readText(pages + page));
    // The settings read first name the model that keeps its inputs on the other page.
    serve("/DMXInputAB.json", HttpResult::Success, korvtest::readText(pages + "DMXInputAB_TQ10.json"));
    struct Case {
        E section;
        const char* name;
        const char* fetch;  // the page the read-back asks for
    };
    const Case cases[] = {
        {E::settings, "settings", "/Setting.json"},
        {E::dmxPorts, "DMX ports", "/DMXPorts.json"},
        {E::dmxInputs, "DMX inputs", "/DMXInputAB.json"},
        {E::dmxMerge, "DMX merge", "/DMXInputMerger.json"},
        {E::networkPorts, "network ports", "/NetPortsSet.json"},
        {E::networkQoS, "network QoS", "/NetQosSet.json"},
        {E::networkVlans, "network VLANs", "/NetVlanSet.json"},
        {E::networkIgmp, "network IGMP", "/NetIgmpSet.json"},
        {E::cues, "cues", "/Cues.json"},
        {E::userPresets, "user presets", "/UserPresets.json"},
        {E::remoteInputs, "remote inputs", "/RemoteInputs.json"},
        {E::remoteInputSettings, "remote input settings", "/RemoteInputsSetting.json"},
        {E::outputPorts, "output ports", "/OutputPorts.json"},
        {E::emergencyCue, "emergency cue", "/EmergencyKey.json"},
    };
    const auto verify = [this](E section, const json& expected) { return verifySection(section, expected); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t fetchesBefore = wire.count(c.fetch);
        // What the gateway holds, as the client records show it.
        json shown;
        if (c.section == E::cues) {
            const CommandCheckResult first = verify(c.section, json{{"cueNumber", 1}});
            EXPECT_EQ(first.status, CommandCheckStatus::Success) << first.message;
            shown = json(first.actual);
        } else if (c.section == E::userPresets) {
            shown = json{{"presetIndex", 1}};
        } else {
            const CommandCheckResult first = verify(c.section, nullptr);
            shown = json(first.actual);
            if (c.section == E::networkVlans) {
                EXPECT_EQ(first.status, CommandCheckStatus::PartialSuccess);  // a VLAN write names its idx
                ASSERT_TRUE(shown.is_array() && !shown.empty()) << shown.dump();
                shown = shown[0];
            } else {
                EXPECT_EQ(first.status, CommandCheckStatus::Success) << first.message;
            }
        }
        ASSERT_FALSE(shown.is_null());
        const CommandCheckResult same = verify(c.section, shown);
        EXPECT_GT(wire.count(c.fetch), fetchesBefore);
        EXPECT_EQ(same.status, CommandCheckStatus::Success) << shown.dump() << " / " << json(same.actual).dump();
        EXPECT_EQ(same.message, "Update successful");
        json other = withOneValueChanged(shown);
        if (c.section == E::userPresets) other["name"] = "no such preset name";
        ASSERT_NE(other, shown);
        const CommandCheckResult changed = verify(c.section, other);
        EXPECT_EQ(changed.status, CommandCheckStatus::PartialSuccess) << other.dump();
        EXPECT_NE(changed.message.find("verification mismatch after update"), std::string::npos) << changed.message;
    }
    EXPECT_TRUE(info.settings && info.dmxPorts && info.dmxInputs && info.dmxMerge && info.networkPorts &&
                info.qosConfig && info.vlanConfigs && info.igmpConfig && info.cues && info.userPresets &&
                info.remoteInputs && info.remoteInputSettings && info.outputSource && info.outputPorts &&
                info.emergencyCue);
}

}  // namespace

// The gateway command runner against scripted gateway clients: the real coordinator, a device object
// whose exchanges the test answers, and the unified device found again by id in every step.
#include <map>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "CommandTestSupport.h"
#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandOutcomes.h"
#include "commands/KaldorCommandRunner.h"
#include "commands/KaldorUploadFile.h"
#include "kaldor/KaldorRestConversion.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/LogInit.h"
#include "foundation/NXLogging.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorEndpoint.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDevice.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorDmxInputUpdate.h"
#include "rest/model/KaldorDmxMergeUpdate.h"
#include "rest/model/KaldorRemoteInputUpdate.h"
#include "rest/model/KaldorRemoteInputSettingsUpdate.h"
#include "rest/model/KaldorOutputPortUpdate.h"
#include "rest/model/KaldorEmergencyCueUpdate.h"
#include "rest/model/KaldorNetworkPort.h"
#include "rest/model/KaldorNetworkQoS.h"
#include "rest/model/KaldorNetworkVlan.h"
#include "rest/model/KaldorNetworkIgmp.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorRunCue.h"
#include "rest/model/KaldorSaveCue.h"
#include "rest/model/KaldorLoadUserPreset.h"
#include "rest/model/KaldorLoadFactoryPreset.h"
#include "rest/model/KaldorSaveUserPreset.h"
#include "support/NullNetworkManagers.h"
#include "support/FilesAndWaits.h"
#include "support/ScriptedGatewayClient.h"
#include "../kaldor/GatewayRecorder.h"
#include "http/DeviceHttpNX.h"
#include "support/Eventually.h"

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
    std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) override {
        calls.push_back("inflight:" + ip + ":1");
        markIps[++lastMark] = ip;
        limits.push_back(limit);
        return lastMark;
    }
    // A release names the address its mark was given for.
    void releaseCommandMark(std::uint64_t mark) override { calls.push_back("inflight:" + markIps[mark] + ":0"); }
    std::map<std::uint64_t, std::string> markIps;
    std::uint64_t lastMark = 0;
    std::vector<std::chrono::milliseconds> limits;
    // Not the device's own default: what an upload's long limit must return to.
    std::chrono::milliseconds requestTimeout() const override { return std::chrono::milliseconds(32000); }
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
        runner.verifySectionUpdate(section, {resolved.deviceId, "req-readback", &network, {}}, gateway, expected);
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
    // The activity entry's two values in one vocabulary, the API's: the previous value as the client
    // record names it, with the PIN under the name the log masks.
    ASSERT_FALSE(observer.values.empty());
    const auto& [previous, asked] = observer.values.back();
    EXPECT_EQ(previous.value("deviceName", ""), "Old") << previous.dump();
    for (const auto& [key, value] : asked.items()) EXPECT_TRUE(previous.contains(key)) << key << " " << previous.dump();
    EXPECT_FALSE(previous.contains("DeviceName") || previous.contains("PinNum")) << previous.dump();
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

// Settings the record has not read yet: the write reads them first, and its verdict reports what the
// gateway then served as the previous value (the activity entry's "from"), never the defaults.
TEST_F(KaldorRunnerTest, SettingsWriteOverUnreadSettingsReportsWhatTheGatewayServed) {
    info.settings.reset();
    kaldor::DeviceSettings served;
    served.deviceName = "Served";
    served.deviceType = "KALDOR TZ12";
    served.displayBrightness = 5;
    serve("/Setting.json", HttpResult::Success, json(served).dump());
    SettingsUpdate update;
    update.setDisplayBrightness(5);
    runner.setSettings(resolved, update, std::nullopt);
    pump();
    ASSERT_EQ(wire.count("/Setting.json"), 1u) << "read before the write";
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << lastVerdict().message;
    ASSERT_TRUE(lastVerdict().previous);
    const json previous = *lastVerdict().previous;
    EXPECT_EQ(previous.value("deviceName", ""), "Served") << previous.dump();
    EXPECT_EQ(previous.value("displayBrightness", 0), 5) << previous.dump();
    EXPECT_FALSE(previous.contains("tk8")) << previous.dump();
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
    kaldor::DeviceSettings known;
    known.deviceName = "Known";
    info.settings = known;
    for (const Case& c : cases) {
        serve("/Setting.json", c.read);
        runner.setSettings(resolved, update, std::nullopt);
        answer("/save_setting", c.write);
        EXPECT_EQ(lastVerdict().status, c.status) << c.message;
        EXPECT_EQ(lastVerdict().message, c.message);
        EXPECT_EQ(info.settings->deviceName, "Known");  // nothing read, nothing stored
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
    kaldor::DeviceSettings known;
    known.deviceName = "Known";
    info.settings = known;
    SettingsUpdate update;
    update.setDisplayBrightness(5);
    runner.setSettings(resolved, update, std::nullopt);
    serve("/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    runner.identify(resolved, 1, std::nullopt, {});
    ASSERT_TRUE(devices.deleteDevice(nullptr, resolved.unifiedDevice));
    resolved.unifiedDevice = nullptr;
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(info.settings->deviceName, "Known");  // the store was skipped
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

// A cue option read back without its cue (a number the gateway does not list, or no number at all) is a
// mismatch whose actual value is null, the same on both paths, never an empty object.
TEST_F(KaldorRunnerTest, ACueReadBackWithoutItsCueIsAMismatchWithANullActual) {
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    serve("/Cues.json", HttpResult::Success, korvtest::readText(pages + "Cues.json"));
    for (const json& expected : {json{{"cueNumber", 99}, {"fadeTime", 3}}, json{{"fadeTime", 3}}}) {
        SCOPED_TRACE(expected.dump());
        const CommandCheckResult verdict = verifySection(kaldor::KaldorEndpoint::cues, expected);
        EXPECT_EQ(verdict.status, CommandCheckStatus::PartialSuccess);
        EXPECT_EQ(verdict.message, "Cue verification mismatch after update");
        EXPECT_TRUE(json(verdict.actual).is_null()) << json(verdict.actual).dump();
        EXPECT_EQ(json(verdict.expected), expected);
    }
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

// --- the section writes, actions and uploads

namespace model = org::openapitools::server::model;

template <class T>
T recordOf(const char* text) {
    return json::parse(text).get<T>();
}
template <class T>
std::vector<T> listOf(const char* text) {
    return json::parse(text).get<std::vector<T>>();
}

bool formHas(const kaldor::IHttpClient::FormFields& form, const std::string& name, const std::string& value) {
    for (const auto& [k, v] : form)
        if (k == name && v == value) return true;
    return false;
}
bool formNames(const kaldor::IHttpClient::FormFields& form, const std::string& name) {
    for (const auto& [k, v] : form)
        if (k == name) return true;
    return false;
}

// One post the write must make: its path, pairs it carries, and names it must leave out.
struct ExpectedPost {
    const char* path;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> absent = {};
};

// The form table and what its cases arrange.
class KaldorFormTables : public KaldorRunnerTest {
protected:
    // Every section a write lays itself over as read from a gateway that lists nothing and holds the
    // start values: the forms show the records' defaults, and no write reads first.
    void knownWithStartValues() {
        info = kaldor::KaldorDeviceInfo{};
        info.settings = kaldor::DeviceSettings{};
        info.dmxPorts = std::vector<kaldor::DmxPort>{};
        info.dmxInputs = std::vector<kaldor::DmxInput>{};
        info.dmxMerge = kaldor::DmxMerge{};
        info.cues = std::vector<kaldor::Cue>{};
        info.remoteInputs = std::vector<kaldor::RemoteInput>{};
        info.remoteInputSettings = kaldor::RemoteInputSettings{};
        info.outputSource = kaldor::OutputSource{0, 0};
        info.outputPorts = std::vector<kaldor::OutputPort>{};
        info.emergencyCue = kaldor::EmergencyCue{};
    }
    void offsetOne() {
        kaldor::DeviceSettings settings;
        settings.universeMode = 0;
        info.settings = settings;
    }
    void model(const char* type) {
        kaldor::DeviceSettings settings = info.settings.value_or(kaldor::DeviceSettings{});
        settings.deviceType = type;
        info.settings = settings;
    }
    static kaldor::NetworkVlan vlan(int32_t id, const char* name) {
        kaldor::NetworkVlan v;
        v.vlanId = id;
        v.name = name;
        return v;
    }
    // Every operation's posts, in order, with the pairs they must carry: one table for the scripted
    // wire and for the recording gateway.
    struct FormCase {
        const char* name;
        std::function<void()> arrange;
        std::function<CommandResult()> act;
        std::vector<ExpectedPost> posts;
    };
    static kaldor::DmxPort cachedPort(int protocol) {
        kaldor::DmxPort p;
        p.protocol = uint8_t(protocol);
        p.priority = 77;
        return p;
    }
    std::vector<FormCase> formCases() {
        using P = std::vector<std::pair<std::string, std::string>>;
        return {
            {"port universes per protocol, two changed ports in turn",
             [&] {
                 offsetOne();
                 info.dmxPorts = std::vector<kaldor::DmxPort>{cachedPort(0), cachedPort(1), cachedPort(2)};
             },
             [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":5},{"universe":5},{"universe":5,"protocol":1}])")); },
             {{"/save_dmx_port", P{{"idx", "1"}, {"ptUniverse", "4"}, {"ptPriority", "77"}}},
              {"/save_dmx_port", P{{"idx", "2"}, {"ptUniverse", "5"}}},
              {"/save_dmx_port", P{{"idx", "3"}, {"ptUniverse", "5"}, {"ptProtocol", "1"}}}}},
            {"an unlisted port starts from the start values",
             [] {},
             [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{},{"label":"B"}])")); },
             {{"/save_dmx_port", P{{"idx", "2"}, {"ptLabel", "B"}, {"ptPriority", "100"}, {"ptRangeTo", "512"},
                                    {"ptResendProtocol", "2"}, {"ptEmergencyLevel", "255"}, {"ptUniverse", "1"}}}}},
            {"an input keeps its priority and is numbered position + 1",
             [&] {
                 offsetOne();
                 kaldor::DmxInput input;
                 input.priority = 42;
                 input.universe = 3;
                 info.dmxInputs = std::vector<kaldor::DmxInput>{input};
             },
             [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{"source":2}])")); },
             {{"/save_dmx_port", P{{"idx", "1"}, {"ptPriority", "42"}, {"ptMode", "2"}, {"ptUniverse", "3"}}}}},
            {"an unlisted input under the offset",
             [&] { offsetOne(); },
             [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{},{"label":"x"}])")); },
             {{"/save_dmx_port", P{{"idx", "2"}, {"ptPriority", "100"}, {"ptUniverse", "0"}, {"ptMergeUniverse", "0"}}}}},
            {"a merger with its start values",
             [] {},
             [&] { return runner.setDmxMerge(resolved, recordOf<model::KaldorDmxMergeUpdate>(R"({"mergeMode":1})")); },
             {{"/save_dmx_port", P{{"idx", "3"}, {"MergerMode", "1"}, {"MergerOffsetAddr", "1"}, {"MergerRangeTo", "512"}}}}},
            {"an output port alone, portIndex 2",
             [] {},
             [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{},{"mode":2}])")); },
             {{"/save_dmx_port", P{{"idx", "2"}, {"ptMode", "2"}, {"ptLimitLevel", "100"}}}}},
            {"the output source before its port",
             [&] {
                 offsetOne();
                 info.outputSource = kaldor::OutputSource{0, 9};
             },
             [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"universe":1}])")); },
             {{"/save_output_source", P{{"ptProtocol", "0"}, {"ptUniverse", "0"}}}, {"/save_dmx_port", P{{"idx", "1"}}}}},
            {"a send-level model's remote input: one action field",
             [&] { info.deviceType = "KALDOR TW3305R"; },
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"actionEvent":3,"actionSendLevel":7}])")); },
             {{"/save_input", P{{"rmActionEvent", "3"}, {"rmActSendLevel", "7"}}, {"rmActSendValue", "rmActPresetNum"}}}},
            {"another model's remote input: three action fields",
             [] {},
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"actionSendValue":9}])")); },
             {{"/save_input", P{{"rmActSendValue", "9"}, {"rmActPresetNum", "0"}, {"rmActUserPresetNum", "0"}}, {"rmActSendLevel"}}}},
            {"VLAN by idx 3",
             [] {},
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"idx":3,"ptNetVlanId":30,"ptNetVlanName":"c","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":1})")); },
             {{"/save_network_port", P{{"idx", "3"}, {"ptNetVlanId", "30"}}}}},
            {"VLAN by id before an earlier name",
             [&] { info.vlanConfigs = std::vector<kaldor::NetworkVlan>{vlan(1, "stage"), vlan(2, "b"), vlan(3, "c"), vlan(40, "d")}; },
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"ptNetVlanId":40,"ptNetVlanName":"stage","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0})")); },
             {{"/save_network_port", P{{"idx", "4"}}}}},
            {"VLAN by name",
             [&] { info.vlanConfigs = std::vector<kaldor::NetworkVlan>{vlan(1, "stage"), vlan(2, "foh")}; },
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"ptNetVlanId":99,"ptNetVlanName":"foh","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0})")); },
             {{"/save_network_port", P{{"idx", "2"}, {"ptNetVlanId", "99"}}}}},
            {"VLAN without a match goes without idx",
             [&] { info.vlanConfigs = std::vector<kaldor::NetworkVlan>{vlan(1, "stage")}; },
             [&] { return runner.setNetworkVlan(resolved, recordOf<model::KaldorNetworkVlan>(R"({"ptNetVlanId":99,"ptNetVlanName":"x","ptNetVlanColor":1,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0})")); },
             {{"/save_network_port", P{{"ptNetVlanId", "99"}}, {"idx"}}}},
            {"IGMP without auto-configuration",
             [] {},
             [&] { return runner.setNetworkIgmp(resolved, recordOf<model::KaldorNetworkIgmp>(R"({"ptNetQueryInterval":125,"ptNetQueryMaxResponse":10,"ptNetQueryLastInterval":1,"ptNetQueryLastCount":2,"ptNetQueryVersion":2,"ptNetQueryIP":"10.0.0.1","ptNetIgmpSuppressEn":1})")); },
             {{"/save_network_port", P{{"ptNetQueryInterval", "125"}}, {"ptNetIgmpAutoConfig"}}}},
            {"two switch ports",
             [] {},
             [&] { return runner.setNetworkPorts(resolved, listOf<model::KaldorNetworkPort>(R"([{"ptNetPortActive":1,"ptNetPortName":"a","ptNetPortRate":2,"ptNetPortDuplex":1,"ptNetVlanTag":0,"ptNetPseSupply":0,"ptNetPseMode":0,"ptNetPseMaxWatt":30}])")); },
             {{"/save_network_port", P{{"idx", "1"}, {"ptNetPortRate", "2"}, {"ptNetPseMaxWatt", "30"}}}}},
            {"cue 5",
             [] {},
             [&] { return runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":5})")); },
             {{"/run_cues", P{{"RunCue", "5"}, {"CuesResendEth", "0"}}}}},
            {"factory preset by the TQ10 model",
             [&] { model("KALDOR TQ10"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":2,"universeA":4,"universeB":5})")); },
             {{"/save_preset_kaldor", P{{"idx", "2"}, {"universeA", "4"}, {"universeB", "5"}}}}},
            {"the TZ12's sixteenth factory preset",
             [&] { model("KALDOR TZ12"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":15,"startUniverse":1,"universe2":2,"universe3":3})")); },
             {{"/save_preset_kaldor", P{{"idx", "15"}, {"universe", "1"}, {"universe2", "2"}, {"universe3", "3"}}}}},
            {"the TZ12's preset 14 is a plain load",
             [&] { model("KALDOR TZ12"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":14,"startUniverse":6,"universe2":2})")); },
             {{"/save_preset_kaldor", P{{"idx", "14"}, {"universe", "6"}}, {"universe2"}}}},
            {"an unknown model's factory preset",
             [&] { model("OTHER"); },
             [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":3,"universeA":4})")); },
             {{"/save_preset_kaldor", P{{"idx", "3"}, {"universe", "0"}}, {"universeA"}}}},
            {"user preset 1 loads as 100",
             [] {},
             [&] { return runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":1})")); },
             {{"/load_preset_kaldor", P{{"PresetNum", "100"}, {"PresetWithIP", "1"}}}}},
            {"user preset 1 saves as 101",
             [] {},
             [&] { return runner.saveUserPreset(resolved, recordOf<model::KaldorSaveUserPreset>(R"({"presetIndex":1,"name":"Show"})")); },
             {{"/save_user_preset", P{{"idx", "101"}, {"name", "Show"}}}}},
            {"cue option",
             [] {},
             [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":4,"fadeTime":3})")); },
             {{"/edit_cues", P{{"idx", "4"}, {"fadeTime", "3"}, {"Name", ""}}}}},
            {"a remote input laid over the cached one of its index",
             [&] {
                 kaldor::RemoteInput known;
                 known.index = 1;
                 known.triggerSource = 2;
                 known.sourcePort = 1;
                 known.sourceArtNetUniverse = 9;
                 known.sourceUniverse = 9;
                 info.remoteInputs = std::vector<kaldor::RemoteInput>{kaldor::RemoteInput{}, known};
             },
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":1,"actionEvent":4}])")); },
             {{"/save_input", P{{"idx", "2"}, {"rmActionEvent", "4"}, {"rmTriggerSource", "2"}, {"rmSourcePort", "1"}, {"rmSourceArtNetUniverse", "9"}}}}},
            {"an unlisted remote input, its universe under the offset",
             [&] { offsetOne(); },
             [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"sourceUniverse":10}])")); },
             {{"/save_input", P{{"idx", "1"}, {"rmTriggerSource", "0"}, {"rmSourceArtNetUniverse", "9"}}}}},
            {"a cue option keeps the cached cue's name",
             [&] {
                 kaldor::Cue known;
                 known.index = 4;
                 known.name = "Intro";
                 known.fadeTime = 7;
                 info.cues = std::vector<kaldor::Cue>{known};
             },
             [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":4,"holdTime":2})")); },
             {{"/edit_cues", P{{"idx", "4"}, {"Name", "Intro"}, {"fadeTime", "7"}, {"holdTime", "2"}}}}},
            {"an emergency cue laid over the cached one",
             [&] { info.emergencyCue = kaldor::EmergencyCue{3, 0, 200, 4, 5}; },
             [&] { return runner.setEmergencyCue(resolved, recordOf<model::KaldorEmergencyCueUpdate>(R"({"action":1})")); },
             {{"/save_emergency_key", P{{"stEmergencyAction", "1"}, {"ptEmergencyCueNum", "3"}, {"ptEmergencySendValue", "200"}, {"ptEmergencyHoldTime", "5"}}}}},
            {"save cue",
             [] {},
             [&] { return runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":8})")); },
             {{"/save_cues", P{{"CueNum", "8"}}}}},
            {"cue settings",
             [] {},
             [&] { return runner.saveCueSettings(resolved, recordOf<model::KaldorCueSettings>(R"({"fadeOffTime":2})")); },
             {{"/run_cues", P{{"CuesFadeOffTime", "2"}, {"CuesResendPri", "0"}, {"CuesResendEth", "0"}}}}},
            {"an emergency cue with its start values",
             [] {},
             [&] { return runner.setEmergencyCue(resolved, recordOf<model::KaldorEmergencyCueUpdate>(R"({"action":1})")); },
             {{"/save_emergency_key", P{{"stEmergencyAction", "1"}, {"ptEmergencyCueNum", "0"}, {"ptEmergencyHoldTime", "0"}}}}},
            {"remote input settings",
             [] {},
             [&] { return runner.setRemoteInputSettings(resolved, recordOf<model::KaldorRemoteInputSettingsUpdate>(R"({"inputPriority":9})")); },
             {{"/save_input", P{{"rmInputPriority", "9"}}}}},
            {"emergency cue test",
             [] {},
             [&] { return runner.testEmergencyCue(resolved); },
             {{"/save_emergency_key", P{{"ptEmergencyTest", "1"}}}}},
        };
    }
};

class KaldorWriteTest : public KaldorFormTables {
protected:
    // Unanswered posts, oldest first.
    std::vector<size_t> openPosts() const {
        std::vector<size_t> open;
        for (size_t i = 0; i < wire.exchanges.size(); ++i)
            if (!wire.exchanges[i].answered && !wire.exchanges[i].form.empty()) open.push_back(i);
        return open;
    }
    // Every exchange still open answered with `result` (reads included) until nothing is left.
    void drain(HttpResult result = HttpResult::Unreachable) {
        for (int round = 0; round < 16; ++round) {
            bool any = false;
            for (size_t i = 0; i < wire.exchanges.size(); ++i)
                if (!wire.exchanges[i].answered) {
                    wire.answer(i, result);
                    any = true;
                }
            pump();
            if (!any) return;
        }
    }
    // The posts the write made, one at a time (each answered with Success before the next may come).
    void expectPosts(const std::string& name, const std::vector<ExpectedPost>& posts) {
        for (const ExpectedPost& post : posts) {
            const auto open = openPosts();
            ASSERT_EQ(open.size(), 1u) << name << ": one post at a time, waiting for " << post.path;
            const auto& exchange = wire.exchanges[open[0]];
            EXPECT_NE(exchange.url.find(post.path), std::string::npos) << name << ": " << exchange.url;
            for (const auto& [k, v] : post.pairs) EXPECT_TRUE(formHas(exchange.form, k, v)) << name << ": " << k << "=" << v;
            for (const auto& k : post.absent) EXPECT_FALSE(formNames(exchange.form, k)) << name << ": " << k;
            wire.answer(open[0], HttpResult::Success);
            pump();
        }
        EXPECT_TRUE(openPosts().empty()) << name << ": more posts than expected";
        drain();
    }
};

TEST_F(KaldorWriteTest, EveryOperationPostsItsForms) {
    for (const FormCase& c : formCases()) {
        SCOPED_TRACE(c.name);
        knownWithStartValues();
        c.arrange();
        EXPECT_TRUE(c.act().has_value());
        expectPosts(c.name, c.posts);
    }
}

// Each section write against the gateway's pages: a failed write, a read-back that fails (unreachable,
// timed out, not found), a request the gateway then holds and one it does not.
TEST_F(KaldorWriteTest, EverySectionWriteHasItsVerdicts) {
    using E = kaldor::KaldorEndpoint;
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    const std::vector<std::pair<const char*, const char*>> served = {
        {"/DMXPorts.json", "DMXPorts.json"}, {"/DMXPortsGet.json", "DMXPortsGet.json"},
        {"/DMXInputab.json", "DMXInputab.json"}, {"/DMXInputMerger.json", "DMXInputMerger.json"},
        {"/NetPortsSet.json", "NetPortsSet.json"}, {"/NetQosSet.json", "NetQosSet.json"},
        {"/NetVlanSet.json", "NetVlanSet.json"}, {"/NetIgmpSet.json", "NetIgmpSet.json"}, {"/Cues.json", "Cues.json"},
        {"/UserPresets.json", "UserPresets.json"}, {"/RemoteInputs.json", "RemoteInputs.json"},
        {"/RemoteInputsSetting.json", "RemoteInputsSetting.json"}, {"/OutputSource.json", "OutputSource.json"},
        {"/OutputPorts.json", "OutputPorts.json"}, {"/EmergencyKey.json", "EmergencyKey.json"}};
    const auto serveAll = [&] {
        for (const auto& [path, file] : served) serve(path, HttpResult::Success, korvtest::readText(pages + file));
        // Read before the writes that number universes: no offset, so the pages show as the requests name them.
        serve("/Setting.json", HttpResult::Success, R"({"code":200,"data":{"UniverseMode":1}})");
    };
    // What a client asks for, from what the read-back shows of the gateway's page.
    const auto first = [](const json& shown) { return shown.is_array() ? shown.at(0) : shown; };
    const auto without = [](json record, std::initializer_list<const char*> keys) {
        for (const char* key : keys) record.erase(key);
        return record;
    };
    struct Case {
        E section;
        const char* page;
        const char* action;
        std::function<json(const json& shown)> request;
        std::function<CommandResult(const json& request)> act;
    };
    const Case cases[] = {
        {E::dmxPorts, "/DMXPorts.json", "DMX ports update",
         [&](const json& shown) { return json::array({without(first(shown), {"status", "deviceCount"})}); },
         [&](const json& r) { return runner.setDmxPorts(resolved, r.get<std::vector<model::KaldorDmxPortUpdate>>()); }},
        {E::dmxInputs, "/DMXInputab.json", "DMX inputs update",
         [&](const json& shown) { return json::array({first(shown)}); },
         [&](const json& r) { return runner.setDmxInputs(resolved, r.get<std::vector<model::KaldorDmxInputUpdate>>()); }},
        {E::dmxMerge, "/DMXInputMerger.json", "DMX merge update", first,
         [&](const json& r) { return runner.setDmxMerge(resolved, r.get<model::KaldorDmxMergeUpdate>()); }},
        {E::networkPorts, "/NetPortsSet.json", "Network ports update",
         [&](const json& shown) { return json::array({first(shown)}); },
         [&](const json& r) { return runner.setNetworkPorts(resolved, r.get<std::vector<model::KaldorNetworkPort>>()); }},
        {E::networkQoS, "/NetQosSet.json", "Network QoS update", first,
         [&](const json& r) { return runner.setNetworkQoS(resolved, r.get<model::KaldorNetworkQoS>()); }},
        {E::networkVlans, "/NetVlanSet.json", "Network VLAN update", first,
         [&](const json& r) { return runner.setNetworkVlan(resolved, r.get<model::KaldorNetworkVlan>()); }},
        {E::networkIgmp, "/NetIgmpSet.json", "Network IGMP update", first,
         [&](const json& r) { return runner.setNetworkIgmp(resolved, r.get<model::KaldorNetworkIgmp>()); }},
        {E::remoteInputs, "/RemoteInputs.json", "Remote inputs update",
         [&](const json& shown) { return json::array({shown.at(1)}); },
         [&](const json& r) { return runner.setRemoteInputs(resolved, r.get<std::vector<model::KaldorRemoteInputUpdate>>()); }},
        {E::remoteInputSettings, "/RemoteInputsSetting.json", "Remote input settings update", first,
         [&](const json& r) {
             return runner.setRemoteInputSettings(resolved, r.get<model::KaldorRemoteInputSettingsUpdate>());
         }},
        {E::outputPorts, "/OutputPorts.json", "output ports update",
         [&](const json& shown) { return json::array({without(first(shown), {"protocol", "universe"})}); },
         [&](const json& r) { return runner.setOutputPorts(resolved, r.get<std::vector<model::KaldorOutputPortUpdate>>()); }},
        {E::emergencyCue, "/EmergencyKey.json", "Emergency cue update", first,
         [&](const json& r) { return runner.setEmergencyCue(resolved, r.get<model::KaldorEmergencyCueUpdate>()); }},
        {E::cues, "/Cues.json", "Update cue option", first,
         [&](const json& r) { return runner.setCueOption(resolved, r.get<model::KaldorCueOption>()); }},
        {E::userPresets, "/UserPresets.json", "Save user preset",
         [&](const json& shown) { return json{{"presetIndex", first(shown)["index"]}, {"name", first(shown)["name"]}}; },
         [&](const json& r) { return runner.saveUserPreset(resolved, r.get<model::KaldorSaveUserPreset>()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // Submitted, and what it reads first delivered (as the tick delivers it).
        const auto act = [&](const json& request) {
            CommandResult result = c.act(request);
            pump();
            return result;
        };
        info = kaldor::KaldorDeviceInfo{};
        serveAll();
        const CommandCheckResult read = verifySection(c.section, c.section == E::cues ? json{{"cueNumber", 1}} : json());
        const json request = c.request(json(read.actual));
        info = kaldor::KaldorDeviceInfo{};  // the write works from nothing cached, as after a restart

        ASSERT_TRUE(act(request).has_value()) << request.dump();
        while (!openPosts().empty()) answer("/", HttpResult::Timeout);
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Failure);
        EXPECT_EQ(lastVerdict().message, std::string(c.action) + " failed: Device response timeout");

        for (const HttpResult readFailure : {HttpResult::Unreachable, HttpResult::Timeout, HttpResult::NotFound}) {
            serve(c.page, readFailure);
            ASSERT_TRUE(act(request).has_value());
            while (!openPosts().empty()) wire.answer(openPosts()[0], HttpResult::Success), pump();
            EXPECT_EQ(lastVerdict().status, readFailure == HttpResult::NotFound ? CommandCheckStatus::Failure
                                                                                 : CommandCheckStatus::PartialSuccess)
                << int(readFailure) << " " << lastVerdict().message;
            serveAll();
        }

        const size_t clears = std::count(gatewayAdapter.calls.begin(), gatewayAdapter.calls.end(),
                                         "clear:127.0.0.1:" + std::to_string(int(c.section)));
        ASSERT_TRUE(act(request).has_value());
        while (!openPosts().empty()) wire.answer(openPosts()[0], HttpResult::Success), pump();
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << request.dump() << " / "
                                                                     << json(lastVerdict().actual).dump();
        EXPECT_EQ(std::count(gatewayAdapter.calls.begin(), gatewayAdapter.calls.end(),
                             "clear:127.0.0.1:" + std::to_string(int(c.section))),
                  clears + 1);

        json other = withOneValueChanged(request);
        if (c.section == E::userPresets) other["name"] = "no such preset name";
        ASSERT_TRUE(act(other).has_value()) << other.dump();
        while (!openPosts().empty()) wire.answer(openPosts()[0], HttpResult::Success), pump();
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess) << other.dump();
        EXPECT_NE(lastVerdict().message.find("verification mismatch after update"), std::string::npos)
            << lastVerdict().message;
        drain();
    }
}

// A write to a section the server has not read (nothing cached, as after a restart) reads what it lays
// its request over first: against a gateway serving values unlike the records' start values, every value
// the request does not name is posted as served, in the very form a write over the sections read
// beforehand posts (the PIN of the model whose form carries one, the universe offset and the model's
// preset form included). When that read fails, nothing is posted and the command fails with its reason.
TEST_F(KaldorWriteTest, WritesOverUnreadSectionsPostTheGatewaysOwnValues) {
    using E = kaldor::KaldorEndpoint;
    const std::string pages = std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures/";
    // A model with its PIN on the settings page and UniverseMode 0 (client universes one higher).
    const std::vector<std::pair<const char*, const char*>> served = {
        {"/Setting.json", "Setting.json"}, {"/DMXPorts.json", "DMXPorts.json"}, {"/DMXPortsGet.json", "DMXPortsGet.json"},
        {"/DMXInputAB.json", "DMXInputAB_TQ10.json"}, {"/DMXInputMerger.json", "DMXInputMerger.json"},
        {"/Cues.json", "Cues.json"}, {"/RemoteInputs.json", "RemoteInputs.json"},
        {"/RemoteInputsSetting.json", "RemoteInputsSetting.json"}, {"/OutputSource.json", "OutputSource.json"},
        {"/OutputPorts.json", "OutputPorts.json"}, {"/EmergencyKey.json", "EmergencyKey.json"}};
    const auto serveAll = [&] {
        for (const auto& [path, file] : served) serve(path, HttpResult::Success, korvtest::readText(pages + file));
    };
    // The gateway's sections as read before a write, in the record.
    const auto readEverySection = [&] {
        info = kaldor::KaldorDeviceInfo{};
        for (const E section : {E::settings, E::dmxPorts, E::dmxInputs, E::dmxMerge, E::cues, E::remoteInputs,
                                E::remoteInputSettings, E::outputPorts, E::emergencyCue})
            (void)verifySection(section, json());
        ASSERT_TRUE(info.settings && info.settings->deviceType == "KALDOR TQ10" && info.dmxInputs && info.cues &&
                    info.outputSource && info.outputPorts);
    };
    using Posts = std::vector<std::pair<std::string, kaldor::IHttpClient::FormFields>>;
    // The write's posts, each answered in turn, what it reads delivered as the tick delivers it.
    const auto postsOf = [&](const std::function<CommandResult()>& act) {
        Posts posts;
        EXPECT_TRUE(act().has_value());
        pump();
        for (auto open = openPosts(); !open.empty(); open = openPosts()) {
            posts.emplace_back(wire.exchanges[open[0]].url, wire.exchanges[open[0]].form);
            wire.answer(open[0], HttpResult::Success);
            pump();
        }
        drain();
        return posts;
    };
    struct Case {
        const char* name;
        const char* failingPage;  // a page the write reads first
        const char* failedRead;
        std::function<CommandResult()> act;
    };
    const Case cases[] = {
        {"settings", "/Setting.json", "Settings read",
         [&] { return runner.setSettings(resolved, recordOf<SettingsUpdate>(R"({"deviceName":"Renamed"})"), std::nullopt); }},
        {"DMX ports", "/DMXPorts.json", "DMX ports read",
         [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":5}])")); }},
        {"DMX ports under the offset", "/Setting.json", "Settings read",
         [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":5}])")); }},
        {"DMX inputs", "/DMXInputAB.json", "DMX inputs read",
         [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{"universe":5}])")); }},
        {"DMX merge", "/DMXInputMerger.json", "DMX merge read",
         [&] { return runner.setDmxMerge(resolved, recordOf<model::KaldorDmxMergeUpdate>(R"({"mergeMode":1})")); }},
        {"remote inputs", "/RemoteInputs.json", "Remote inputs read",
         [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":1,"actionEvent":4}])")); }},
        {"remote input settings", "/RemoteInputsSetting.json", "Remote input settings read",
         [&] { return runner.setRemoteInputSettings(resolved, recordOf<model::KaldorRemoteInputSettingsUpdate>(R"({"inputPriority":9})")); }},
        {"output source and port", "/OutputSource.json", "Output ports read",
         [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"universe":5}])")); }},
        {"output port", "/OutputPorts.json", "Output ports read",
         [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"mode":2}])")); }},
        {"emergency cue", "/EmergencyKey.json", "Emergency cue read",
         [&] { return runner.setEmergencyCue(resolved, recordOf<model::KaldorEmergencyCueUpdate>(R"({"action":1})")); }},
        {"cue option", "/Cues.json", "Cues read",
         [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":1,"holdTime":3})")); }},
        {"factory preset", "/Setting.json", "Settings read",
         [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":2,"startUniverse":3,"universeA":4,"universeB":5})")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serveAll();
        readEverySection();
        const Posts overRead = postsOf(c.act);
        ASSERT_FALSE(overRead.empty());

        info = kaldor::KaldorDeviceInfo{};
        EXPECT_EQ(postsOf(c.act), overRead);

        info = kaldor::KaldorDeviceInfo{};
        serve(c.failingPage, HttpResult::Unreachable);
        EXPECT_TRUE(postsOf(c.act).empty());
        EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Failure);
        EXPECT_EQ(lastVerdict().message, std::string(c.failedRead) + " failed: Unable to reach the device");
    }
}

TEST_F(KaldorWriteTest, ChainsSourcesAndUnconfirmedAnswers) {
    knownWithStartValues();  // nothing to read before the writes
    // The second of two ports fails: the command ends with its text and nothing is read back.
    runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"mode":1},{"mode":2}])"));
    wire.answer(openPosts().at(0), HttpResult::Success);
    pump();
    wire.answer(openPosts().at(0), HttpResult::AuthenticationRequired);
    pump();
    EXPECT_EQ(lastVerdict().message, "DMX ports update failed: Authentication required");
    EXPECT_EQ(wire.count("/DMXPorts.json"), 0u);
    EXPECT_TRUE(gatewayAdapter.calls.empty());

    // A failed source write ends the command before the port.
    runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"protocol":1,"mode":1}])"));
    answer("/save_output_source", HttpResult::NotFound);
    EXPECT_EQ(wire.count("/save_dmx_port"), 2u);
    EXPECT_NE(lastVerdict().message.find("output source update failed"), std::string::npos) << lastVerdict().message;

    // A changed source reads back as written.
    serve("/OutputSource.json", HttpResult::Success, R"({"code":200,"data":{"ptProtocol":1,"ptUniverse":12}})");
    serve("/OutputPorts.json", HttpResult::Success, R"({"code":200,"data":[{"ptMode":1}]})");
    runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"protocol":1,"universe":12,"mode":1}])"));
    answer("/save_output_source", HttpResult::Success);
    answer("/save_dmx_port", HttpResult::Success);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success) << json(lastVerdict().actual).dump();

    // Not confirmed is not Success.
    runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":2})"));
    answer("/save_cues", HttpResult::Timeout);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(lastVerdict().message, "Cue save sent; device confirmation was not available");
    EXPECT_EQ(gatewayAdapter.calls.back(), "clear:127.0.0.1:" + std::to_string(int(kaldor::KaldorEndpoint::cues)));
    runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":2})"));
    answer("/save_cues", HttpResult::NotFound);
    EXPECT_EQ(lastVerdict().message, "Save cue failed: Endpoint not found (device may not support this feature)");

    int lost = 0;
    KaldorCallbacks callbacks;
    callbacks.onPresetConnectionLost = [&](const std::string& id, const std::string& ip, UnifiedDevice* device) {
        ++lost;
        EXPECT_EQ(id, resolved.deviceId);
        EXPECT_EQ(ip, "127.0.0.1");
        EXPECT_EQ(device, resolved.unifiedDevice);
    };
    runner.setCallbacks(callbacks);
    runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":3})"));
    answer("/load_preset_kaldor", HttpResult::Unreachable);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(json(lastVerdict().actual), json("User preset 3 applied (device reconnecting)"));
    runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":3})"));
    answer("/load_preset_kaldor", HttpResult::Timeout);
    EXPECT_EQ(lastVerdict().message, "Load user preset failed: Device response timeout");
    gatewayAdapter.calls.clear();
    runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":0})"));
    answer("/save_preset_kaldor", HttpResult::Success);
    EXPECT_EQ(json(lastVerdict().actual), json("Factory preset 0 loaded"));
    EXPECT_EQ(gatewayAdapter.calls, std::vector<std::string>{"clearAll:127.0.0.1"});
    EXPECT_EQ(lost, 1);

    // The busy mark spans the exchange of the cue actions.
    gatewayAdapter.calls.clear();
    runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":5})"));
    answer("/run_cues", HttpResult::Success);
    EXPECT_EQ(gatewayAdapter.calls, (std::vector<std::string>{"inflight:127.0.0.1:1", "inflight:127.0.0.1:0"}));
    EXPECT_EQ(json(lastVerdict().actual), json("Cue 5 started"));
    runner.testEmergencyCue(resolved);
    answer("/save_emergency_key", HttpResult::Success);
    EXPECT_EQ(lastVerdict().message, "Emergency cue test triggered");
}

TEST_F(KaldorWriteTest, ValuesOutsideTheirGatewayFieldSendNothing) {
    const std::vector<std::pair<const char*, std::function<CommandResult()>>> cases = {
        {"cue 70000", [&] { return runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":70000})")); }},
        {"saved cue 70000", [&] { return runner.saveCue(resolved, recordOf<model::KaldorSaveCue>(R"({"cueNumber":70000})")); }},
        {"cue option 70000", [&] { return runner.setCueOption(resolved, recordOf<model::KaldorCueOption>(R"({"cueNumber":70000})")); }},
        {"user preset 65437", [&] { return runner.loadUserPreset(resolved, recordOf<model::KaldorLoadUserPreset>(R"({"presetNumber":65437})")); }},
        {"saved user preset 65436", [&] { return runner.saveUserPreset(resolved, recordOf<model::KaldorSaveUserPreset>(R"({"presetIndex":65436,"name":"x"})")); }},
        {"port rate 258", [&] { return runner.setNetworkPorts(resolved, listOf<model::KaldorNetworkPort>(R"([{"ptNetPortActive":1,"ptNetPortName":"a","ptNetPortRate":258,"ptNetPortDuplex":1,"ptNetVlanTag":0,"ptNetPseSupply":0,"ptNetPseMode":0,"ptNetPseMaxWatt":30}])")); }},
        {"DMX universe 65536", [&] { return runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>(R"([{"universe":65536}])")); }},
        {"DMX input mode 256", [&] { return runner.setDmxInputs(resolved, listOf<model::KaldorDmxInputUpdate>(R"([{"source":256}])")); }},
        {"remote input without index", [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"actionEvent":1}])")); }},
        {"remote input event -1", [&] { return runner.setRemoteInputs(resolved, listOf<model::KaldorRemoteInputUpdate>(R"([{"index":0,"actionEvent":-1}])")); }},
        {"two changed output ports", [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{"mode":1},{"mode":2}])")); }},
        {"no output port", [&] { return runner.setOutputPorts(resolved, {}); }},
        {"two empty output ports", [&] { return runner.setOutputPorts(resolved, listOf<model::KaldorOutputPortUpdate>(R"([{},{}])")); }},
        {"factory universe 70000", [&] { return runner.loadFactoryPreset(resolved, recordOf<model::KaldorLoadFactoryPreset>(R"({"presetIndex":1,"startUniverse":70000})")); }},
    };
    for (const auto& [name, act] : cases) {
        const auto result = act();
        ASSERT_FALSE(result.has_value()) << name;
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter) << name;
    }
    EXPECT_TRUE(wire.exchanges.empty());
    EXPECT_TRUE(observer.started.empty());

    // Nothing to change: done at once, inside the submission, nothing posted.
    EXPECT_TRUE(runner.setDmxPorts(resolved, listOf<model::KaldorDmxPortUpdate>("[{},{}]")).has_value());
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(lastVerdict().status, CommandCheckStatus::Success);
    EXPECT_EQ(lastVerdict().message, "Update successful");
    EXPECT_TRUE(wire.exchanges.empty());
    EXPECT_TRUE(gatewayAdapter.calls.empty());
}

// A gateway object without an HTTP client answers inside the send step; the verdict still arrives
// (not the coordinator's time-out).
TEST_F(KaldorWriteTest, AnswersInsideTheSendStepStillEndTheCommand) {
    kaldor::setHttpClientFactory([]() -> std::unique_ptr<kaldor::IHttpClient> { return nullptr; });
    resolved.kaldorDevice = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", 80, "");
    ASSERT_FALSE(resolved.kaldorDevice->hasClient());
    knownWithStartValues();  // the writes post at once
    runner.setDmxMerge(resolved, recordOf<model::KaldorDmxMergeUpdate>(R"({"mergeMode":1})"));
    EXPECT_EQ(lastVerdict().message, "DMX merge update failed: Device internal error");
    runner.runCue(resolved, recordOf<model::KaldorRunCue>(R"({"cueNumber":1})"));
    EXPECT_EQ(lastVerdict().message, "Run cue failed: Device internal error");
    runner.uploadFirmware(resolved, std::vector<uint8_t>{1, 2}, "fw.bin", std::nullopt);
    EXPECT_EQ(lastVerdict().message, "Firmware upload failed: Device internal error");
    SettingsUpdate update;
    update.setDisplayBrightness(2);
    runner.setSettings(resolved, update, std::nullopt);
    EXPECT_EQ(lastVerdict().message, "Settings update failed: Device internal error");
    EXPECT_EQ(observer.completed.size(), 4u);
}

TEST_F(KaldorWriteTest, WithoutGatewayHandleNoOperationSubmits) {
    resolved.kaldorDevice.reset();
    const std::vector<CommandResult> results = {
        runner.setDmxPorts(resolved, {}),
        runner.setDmxInputs(resolved, {}),
        runner.setDmxMerge(resolved, {}),
        runner.setRemoteInputs(resolved, {}),
        runner.setRemoteInputSettings(resolved, {}),
        runner.setOutputPorts(resolved, {}),
        runner.setEmergencyCue(resolved, {}),
        runner.setNetworkPorts(resolved, {}),
        runner.setNetworkQoS(resolved, {}),
        runner.setNetworkVlan(resolved, {}),
        runner.setNetworkIgmp(resolved, {}),
        runner.runCue(resolved, {}),
        runner.saveCueSettings(resolved, {}),
        runner.saveCue(resolved, {}),
        runner.setCueOption(resolved, {}),
        runner.loadUserPreset(resolved, {}),
        runner.loadFactoryPreset(resolved, {}),
        runner.saveUserPreset(resolved, {}),
        runner.testEmergencyCue(resolved),
        runner.uploadFirmware(resolved, std::vector<uint8_t>{1}, "fw.bin", std::nullopt),
        runner.uploadWebInterface(resolved, nullptr, std::nullopt),
    };
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::Unsupported);
    }
    EXPECT_TRUE(observer.started.empty());
}

TEST(KaldorModelHelpers, AnyFieldSet) {
    EXPECT_FALSE(ks::kaldor_model::hasAnyFieldSet(model::KaldorDmxPortUpdate()));
    EXPECT_FALSE(ks::kaldor_model::hasAnyFieldSet(model::KaldorDmxInputUpdate()));
    EXPECT_TRUE(ks::kaldor_model::hasAnyFieldSet(recordOf<model::KaldorDmxPortUpdate>(R"({"label":""})")));
    EXPECT_TRUE(ks::kaldor_model::hasAnyFieldSet(recordOf<model::KaldorDmxPortUpdate>(R"({"emergencyLevel":0})")));
    EXPECT_TRUE(ks::kaldor_model::hasAnyFieldSet(recordOf<model::KaldorDmxInputUpdate>(R"({"rangeTo":0})")));
}

TEST_F(KaldorWriteTest, UnusableImagesAreRefused) {
    const std::string dir = korvtest::makeSharedTempDir("kaldor-images");
    ASSERT_FALSE(dir.empty());
    const auto made = [&](const std::string& name, uint64_t size) {
        std::ofstream(dir + "/" + name).close();
        std::filesystem::resize_file(dir + "/" + name, size);
        return std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{dir + "/" + name, name, size});
    };
    std::filesystem::create_directory(dir + "/folder");
    const std::vector<std::pair<const char*, std::shared_ptr<const ks::core::KaldorUploadFile>>> files = {
        {"no file", nullptr},
        {"missing", std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{dir + "/gone", "gone", 10})},
        {"a directory", std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{dir + "/folder", "folder", 10})},
        {"empty", made("empty.bin", 0)},
        {"another size than recorded",
         std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{made("short.bin", 10)->path, "short.bin", 11})},
        {"no name", std::make_shared<const ks::core::KaldorUploadFile>(ks::core::KaldorUploadFile{made("noname.bin", 10)->path, "", 10})},
        {"over 1 GiB", made("huge.bin", KaldorCommandRunner::kMaxFileImage + 1)},
    };
    for (const auto& [name, file] : files) {
        for (const bool firmware : {true, false}) {
            const auto result = firmware ? runner.uploadFirmware(resolved, file, std::nullopt)
                                         : runner.uploadWebInterface(resolved, file, std::nullopt);
            ASSERT_FALSE(result.has_value()) << name;
            EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter) << name;
        }
    }
    for (const size_t size : {size_t(0), size_t(KaldorCommandRunner::kMaxBytesImage + 1)}) {
        const std::vector<uint8_t> image(size, 0x5A);
        const auto result = runner.uploadWebInterface(resolved, image, "web.bin", std::nullopt);
        ASSERT_FALSE(result.has_value()) << size;
        EXPECT_EQ(std::get<DeviceError>(result.error()).kind, DeviceError::InvalidParameter);
    }
    EXPECT_TRUE(observer.started.empty());
    korvtest::finishTempDir(dir, HasFailure(), "kaldor images");
}

// The uploads over the production transport, against the recording gateway.
class KaldorUploadTest : public KaldorFormTables {
protected:
    struct Accepted {
        DevicePropertyType type;
        std::string requestId;
        HttpResult result;
        std::string fileName;
    };
    void SetUp() override {
        KaldorRunnerTest::SetUp();
        kaldor::setHttpClientFactory(&kaldor::createKaldorHttpClient);  // the production client from here on
        dir = korvtest::makeSharedTempDir("kaldor-upload");
        ASSERT_FALSE(dir.empty());
        KaldorCallbacks callbacks;
        callbacks.onUploadAccepted = [this](const std::string& id, DevicePropertyType type, const std::string& requestId,
                                            const std::string&, HttpResult result, const std::string& fileName) {
            EXPECT_EQ(id, resolved.deviceId);
            accepted.push_back({type, requestId, result, fileName});
        };
        callbacks.onUploadProgress = [this](const std::string&, uint64_t sent, uint64_t total) {
            progress = {sent, total};
            ++progressCalls;
        };
        runner.setCallbacks(callbacks);
    }
    void TearDown() override {
        gateway.reset();
        resolved.kaldorDevice.reset();
        recorder.reset();
        if (!dir.empty()) korvtest::finishTempDir(dir, HasFailure(), "kaldor upload");
        KaldorRunnerTest::TearDown();
    }
    void aimAt(uint16_t port) {
        gateway = std::make_shared<kaldor::KaldorDevice>("127.0.0.1", port, "");
        resolved.kaldorDevice = gateway;
    }
    // The recorder with its scenario; the gateway object aimed at it.
    void startRecorder(const json& scenario) {
        std::ofstream(dir + "/scenario.json") << scenario.dump();
        recorder = std::make_unique<kaldor_test::GatewayRecorder>(
            dir, std::string(KORV_SOURCE_DIR) + "/tests/kaldor/fixtures", "", dir + "/scenario.json");
        const uint16_t port = recorder->waitForPort();
        ASSERT_NE(port, 0) << korvtest::readText(dir + "/recorder.out");
        aimAt(port);
    }
    // A sparse file of `size` bytes (a marker at its start), spooled as the upload route spools it.
    std::shared_ptr<const ks::core::KaldorUploadFile> spooled(const std::string& name, uint64_t size) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << "KALDOR-IMAGE";
        std::filesystem::resize_file(path, size);
        return ks::http::detail::makeSpoolUploadFile(path, name, size);
    }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return korvtest::eventually(
            [&] {
                pump();
                return condition();
            },
            timeout);
    }

    std::string dir;
    std::unique_ptr<kaldor_test::GatewayRecorder> recorder;
    std::vector<Accepted> accepted;
    std::pair<uint64_t, uint64_t> progress;
    int progressCalls = 0;
};

TEST_F(KaldorUploadTest, FileStreamedWholeThenTheUsualTimeLimit) {
    startRecorder({{"/Setting.json", json::array({{{"delay_ms", 6000}, {"body", R"({"code":200,"data":{"DeviceName":"Slow"}})"}}})}});
    constexpr uint64_t kSize = uint64_t(64) << 20;
    auto file = spooled("firmware.bin", kSize);
    const std::string path = file->path.string();
    const std::string sha = korvtest::runCommand({"sha256sum", path}).output.substr(0, 64);
    const auto result = runner.uploadFirmware(resolved, std::move(file), std::string("req-fw"));
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(waitUntil([&] { return !accepted.empty(); }));
    EXPECT_EQ(accepted[0].type, DevicePropertyType::KaldorFirmwareUpdate);
    EXPECT_EQ(accepted[0].requestId, "req-fw");
    EXPECT_EQ(accepted[0].result, HttpResult::Success);
    EXPECT_EQ(accepted[0].fileName, "firmware.bin");
    EXPECT_EQ(progress, (std::pair<uint64_t, uint64_t>{progress.second, progress.second}));
    EXPECT_GE(progress.second, kSize);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(path); })) << "the spooled file stayed";
    EXPECT_TRUE(observer.completed.empty());  // left to the device controller

    bool found = false;
    for (const std::string& line : recorder->lines()) {
        const json entry = json::parse(line);
        if (entry["path"] != "/upload.cgi") continue;
        found = true;
        ASSERT_EQ(entry["parts"].size(), 2u) << line;
        EXPECT_EQ(entry["parts"][0]["filename"], "firmware.bin");
        EXPECT_EQ(entry["parts"][0]["size"], kSize);
        EXPECT_EQ(entry["parts"][0]["sha256"], sha);
    }
    EXPECT_TRUE(found);

    // Back to the manager's limit, not a fixed one: a read the gateway answers after 6 s still succeeds.
    EXPECT_EQ(gateway->timeout(), 32000u);
    std::optional<HttpResult> read;
    gateway->getSettings([&](HttpResult r, const kaldor::DeviceSettings&) { read = r; });
    ASSERT_TRUE(waitUntil([&] { return read.has_value(); }, std::chrono::seconds(40)));
    EXPECT_EQ(*read, HttpResult::Success);
}

TEST_F(KaldorUploadTest, GatewayClosingAfterOrDuringTheBody) {
    startRecorder({{"/upload.cgi", json::array({{{"close_after_bytes", 0}}, {{"close_after_body_bytes", 1 << 20}}})}});
    // After the whole body: the gateway may be applying the image.
    auto whole = spooled("web-whole.bin", uint64_t(4) << 20);
    const std::string wholePath = whole->path.string();
    ASSERT_TRUE(runner.uploadWebInterface(resolved, std::move(whole), std::nullopt).has_value());
    ASSERT_TRUE(waitUntil([&] { return !accepted.empty(); }));
    EXPECT_EQ(accepted[0].type, DevicePropertyType::KaldorWebInterfaceUpdate);
    EXPECT_EQ(accepted[0].result, HttpResult::Timeout);
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(wholePath); }));

    // In the middle of the body: a failure, passed to the caller's completion too. The recorder reads
    // through a small buffer, so the client is still sending when the close comes as long as the rest of
    // the body exceeds what the client's own send buffer may grow to.
    std::optional<CommandCheckResult> seen;
    uint64_t sendBufferLimit = 0;
    {
        uint64_t least = 0, initial = 0;
        std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> least >> initial >> sendBufferLimit;
    }
    const std::vector<uint8_t> image(std::max<size_t>(size_t(8) << 20, (size_t(2) << 20) + 2 * sendBufferLimit), 0x42);
    ASSERT_TRUE(runner.uploadFirmware(resolved, image, "fw.bin", std::nullopt,
                                      [&](const CommandCheckResult& verdict) { seen = verdict; })
                    .has_value());
    ASSERT_TRUE(waitUntil([&] { return seen.has_value() || accepted.size() > 1; }));
    ASSERT_TRUE(seen.has_value()) << "the cut body was taken as delivered: " << progress.first << "/" << progress.second;
    EXPECT_EQ(seen->status, CommandCheckStatus::Failure);
    EXPECT_EQ(seen->message, "Firmware upload failed: Unable to reach the device");
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_EQ(gateway->timeout(), 32000u);
}

TEST_F(KaldorUploadTest, CancelledMidUploadReleasesTheSpooledFile) {
    // A gateway that takes the connection and never reads: the body stalls once the buffers are full.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    aimAt(ntohs(address.sin_port));

    auto file = spooled("stalled.bin", uint64_t(64) << 20);
    const std::string path = file->path.string();
    ASSERT_TRUE(runner.uploadFirmware(resolved, std::move(file), std::nullopt).has_value());
    ASSERT_TRUE(waitUntil([&] { return progressCalls > 0; })) << "no progress before the stall";
    EXPECT_LT(progress.first, progress.second);
    // The gateway removed: its work is cancelled with it, and nothing answers any more.
    gateway->cancelAll();
    gateway.reset();
    resolved.kaldorDevice.reset();
    EXPECT_TRUE(korvtest::eventually([&] { return !std::filesystem::exists(path); })) << "the spooled file stayed";
    EXPECT_TRUE(accepted.empty());
    EXPECT_TRUE(observer.completed.empty()) << lastVerdict().message << " after " << progress.first << "/" << progress.second;
    ::close(listener);
}

// The same table against the recording gateway over the production client: the forms as Python's own
// parser reads them, in order.
TEST_F(KaldorUploadTest, FormsAsTheGatewayParsesThem) {
    startRecorder(json::object());
    size_t seen = 0;
    for (const FormCase& c : formCases()) {
        SCOPED_TRACE(c.name);
        knownWithStartValues();
        c.arrange();
        const size_t verdicts = observer.completed.size();
        ASSERT_TRUE(c.act().has_value());
        ASSERT_TRUE(waitUntil([&] { return observer.completed.size() > verdicts; })) << c.name;
        std::vector<json> posts;
        const auto lines = recorder->lines();
        for (; seen < lines.size(); ++seen) {
            const json entry = json::parse(lines[seen]);
            if (entry["method"] == "POST") posts.push_back(entry);
        }
        ASSERT_EQ(posts.size(), c.posts.size()) << c.name;
        for (size_t i = 0; i < posts.size(); ++i) {
            const ExpectedPost& expected = c.posts[i];
            EXPECT_EQ(posts[i]["path"], expected.path) << c.name;
            kaldor::IHttpClient::FormFields form;
            for (const json& pair : posts[i]["form"]) form.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
            for (const auto& [k, v] : expected.pairs) EXPECT_TRUE(formHas(form, k, v)) << c.name << ": " << k << "=" << v;
            for (const auto& k : expected.absent) EXPECT_FALSE(formNames(form, k)) << c.name << ": " << k;
        }
    }
}

}  // namespace

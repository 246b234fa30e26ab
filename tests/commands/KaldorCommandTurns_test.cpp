// The gateway runner's commands among themselves: each gets its own verdict, one gateway's commands run
// in turn, and no exchange of a command outlives its limit. The real coordinator on the process time
// source (a manual one here), scripted gateway clients and unified devices found again by id.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/CapturedLog.h"
#include "CommandTestSupport.h"
#include "commands/CommandCoordinator.h"
#include "commands/KaldorCommandRunner.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "support/ScriptedGatewayClient.h"

namespace {

using json = nlohmann::json;
using kaldor::HttpResult;
using SettingsUpdate = org::openapitools::server::model::KaldorDeviceSettingsUpdate;

struct QuietGatewayAdapter : kaldor::IKaldorGateway {
    void clearPollTime(const std::string&, kaldor::KaldorEndpoint) override {}
    void clearAllPollTimes(const std::string&) override {}
    void suppressPolling(const std::string&, std::chrono::milliseconds) override {}
    std::uint64_t markCommandInFlight(const std::string&, std::chrono::milliseconds) override { return 1; }
    void releaseCommandMark(std::uint64_t) override {}
};

class KaldorCommandTurnsTest : public ::testing::Test {
protected:
    struct Gateway {
        std::string ip;
        kaldor::KaldorDeviceInfo info;
        std::shared_ptr<kaldor::KaldorDevice> device;
        ResolvedDevice resolved;
    };

    void SetUp() override {
        previousFactory = kaldor::getHttpClientFactory();
        korvtest::gManagerWire = &wire;
        kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
        network.devices = &devices;
        coordinator.addObserver(&observer);
    }
    void TearDown() override {
        for (Gateway& g : gateways) {
            g.device.reset();
            g.resolved.kaldorDevice.reset();
        }
        kaldor::setHttpClientFactory(previousFactory);
        korvtest::gManagerWire = nullptr;
    }

    Gateway& addGateway(const std::string& ip, uint8_t n) {
        Gateway& g = gateways.emplace_back();
        g.ip = ip;
        g.device = std::make_shared<kaldor::KaldorDevice>(ip, 80, "");
        kaldor::DeviceSettings settings;
        settings.deviceName = "Old";
        settings.displayBrightness = 1;
        g.info.settings = settings;
        UUIDv4 uuid{};
        uuid[0] = 0x4B;
        uuid[15] = n;
        UnifiedDevice device;
        device.setUuid(uuid);
        device.addDevice(UnifiedDevice::KALDOR, &g.info);
        EXPECT_TRUE(devices.addDevice(device));
        g.resolved.unifiedDevice = devices.findDeviceByUuid(uuid);
        g.resolved.deviceId = g.resolved.unifiedDevice->getIdAsString();
        g.resolved.networkManagers = &network;
        g.resolved.kaldorDevice = g.device;
        return g;
    }
    void pump() {
        for (int round = 0; round < 8; ++round)
            for (Gateway& g : gateways) g.device->processPendingCallbacks();
    }
    // Answers the oldest open exchange whose URL holds `part`, then runs what follows.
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
    std::string settingsBody(const std::string& name, int brightness) {
        kaldor::DeviceSettings settings;
        settings.deviceName = name;
        settings.displayBrightness = uint8_t(brightness);
        return json(settings).dump();
    }
    std::string formValue(const korvtest::ManagerWire::Exchange& exchange, const std::string& name) {
        for (const auto& [key, value] : exchange.form)
            if (key == name) return value;
        return "(absent)";
    }
    const korvtest::ManagerWire::Exchange& nth(const std::string& part, size_t n) {
        for (const auto& exchange : wire.exchanges)
            if (exchange.url.find(part) != std::string::npos && n-- == 0) return exchange;
        static const korvtest::ManagerWire::Exchange none;
        ADD_FAILURE() << "no exchange " << part;
        return none;
    }
    int64_t nowUs() const { return time.getMonotonicTimeInMicroseconds(); }
    void advance(std::chrono::milliseconds step) { time.advance(step); }

    NXManualSystemTime time{1'700'000'000'000'000, 5'000'000'000};
    kaldor::HttpClientFactory previousFactory = nullptr;
    // The wire outlives the coordinator, whose pending commands keep the gateways' scripted clients.
    korvtest::ManagerWire wire;
    UnifiedDeviceManager devices{16};
    commandtest::GatewayRunnerNetwork network;
    TickLock held = network.lockTickExecution();
    commandtest::RecordingObserver observer;
    CommandCoordinator coordinator{&network.mutex};  // the process time source's readings
    QuietGatewayAdapter adapter;
    KaldorCommandRunner runner{adapter, coordinator};
    std::deque<Gateway> gateways;
};

// Two clients that both number their requests from 1, each writing to its own gateway: each command gets
// its own verdict, none waits for the coordinator's time-out.
TEST_F(KaldorCommandTurnsTest, CommandsThatShareARequestIdEachGetTheirVerdict) {
    Gateway& left = addGateway("127.0.0.1", 1);
    Gateway& right = addGateway("127.0.0.2", 2);
    wire.serve("http://127.0.0.1/Setting.json", HttpResult::Success, settingsBody("Stage left", 1));
    wire.serve("http://127.0.0.2/Identify.json", HttpResult::Success, R"({"IdentifyStatus":2})");
    SettingsUpdate update;
    update.setDeviceName("Stage left");
    std::optional<CommandCheckResult> identified;
    ASSERT_TRUE(runner.setSettings(left.resolved, update, std::string("1")).has_value());
    ASSERT_TRUE(runner.identify(right.resolved, 1, std::string("1"), [&](const CommandCheckResult& r) {
                          identified = r;
                      }).has_value());
    answer("127.0.0.2/set_identify", HttpResult::Success);
    answer("127.0.0.1/save_setting", HttpResult::Success);
    ASSERT_EQ(observer.completed.size(), 2u) << "a verdict went astray";
    for (const auto& [id, verdict] : observer.completed)
        EXPECT_EQ(verdict.status, CommandCheckStatus::Success) << verdict.message;
    ASSERT_TRUE(identified);
    EXPECT_EQ(identified->message, "KALDOR identify verified");
    EXPECT_EQ(left.info.settings->deviceName, "Stage left");
}

// Two writes to one gateway back to back: the second is posted only after the first's read-back, and
// over what the first changed; commands past the gateway's queue cap are refused as busy.
TEST_F(KaldorCommandTurnsTest, OneGatewaysCommandsRunInTurnUnderTheQueueCap) {
    Gateway& g = addGateway("127.0.0.1", 1);
    SettingsUpdate rename;
    rename.setDeviceName("Stage left");
    SettingsUpdate dim;
    dim.setDisplayBrightness(4);
    ASSERT_TRUE(runner.setSettings(g.resolved, rename, std::nullopt).has_value());
    ASSERT_TRUE(runner.setSettings(g.resolved, dim, std::nullopt).has_value());
    EXPECT_EQ(wire.count("/save_setting"), 1u) << "the second write must wait for the first";
    answer("/save_setting", HttpResult::Success);
    EXPECT_EQ(wire.count("/Setting.json"), 1u);
    EXPECT_EQ(wire.count("/save_setting"), 1u) << "not before the first's read-back";
    answer("/Setting.json", HttpResult::Success, settingsBody("Stage left", 1));
    ASSERT_EQ(observer.completed.size(), 1u);
    EXPECT_EQ(observer.completed[0].second.status, CommandCheckStatus::Success);
    ASSERT_EQ(wire.count("/save_setting"), 2u);
    const auto& second = nth("/save_setting", 1);
    EXPECT_EQ(formValue(second, "DeviceName"), "Stage left") << "the second write keeps the first's change";
    EXPECT_EQ(formValue(second, "DisplayBrightness"), "4");

    // The second is out; its gateway's queue takes the cap, not one more.
    for (size_t i = 0; i < CommandCoordinator::kQueuedCommandsPerKeyLimit; ++i)
        ASSERT_TRUE(runner.testEmergencyCue(g.resolved).has_value()) << i;
    const CommandResult past = runner.testEmergencyCue(g.resolved);
    ASSERT_FALSE(past.has_value());
    const auto* busy = std::get_if<DeviceError>(&past.error());
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->kind, DeviceError::RequestPending);
    // Another gateway is not held up by this one's queue.
    Gateway& other = addGateway("127.0.0.2", 2);
    EXPECT_TRUE(runner.testEmergencyCue(other.resolved).has_value());
    EXPECT_EQ(wire.count("127.0.0.2/"), 1u);
    EXPECT_EQ(wire.count("127.0.0.1/save_emergency_key"), 0u);
}

// A gateway that answers late or never: every exchange of a command is made under the command's limit,
// and none starts after it, so a late answer brings no retry or read-back after the command ended.
TEST_F(KaldorCommandTurnsTest, NoExchangeOutlivesItsCommandsLimit) {
    Gateway& g = addGateway("127.0.0.1", 1);
    struct Case {
        const char* name;
        std::function<CommandResult()> submit;
        const char* sent;      // the exchange the command starts with
        int64_t limitMs;       // the command's limit
        HttpResult late;       // what that exchange ends with after the limit
        const char* followUp;  // what a live command would send next
    };
    SettingsUpdate rename;
    rename.setDeviceName("Stage left");
    const Case cases[] = {
        {"identify, gateway silent", [&] { return runner.identify(g.resolved, 1, std::nullopt, {}); },
         "/set_identify", 20000, HttpResult::Unreachable, "/set_identify"},
        {"settings write answered late", [&] { return runner.setSettings(g.resolved, rename, std::nullopt); },
         "/save_setting", 10000, HttpResult::Success, "/Setting.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t completedBefore = observer.completed.size();
        const size_t sentBefore = wire.count(c.sent);
        const size_t followUpsBefore = wire.count(c.followUp);
        const int64_t start = nowUs();
        ASSERT_TRUE(c.submit().has_value());
        ASSERT_EQ(wire.count(c.sent), sentBefore + 1);
        const auto& exchange = nth(c.sent, sentBefore);
        ASSERT_TRUE(exchange.deadlineUs) << "made without its command's limit";
        EXPECT_LE(*exchange.deadlineUs, start + c.limitMs * 1000);
        EXPECT_GT(*exchange.deadlineUs, start);

        advance(std::chrono::milliseconds(c.limitMs));
        coordinator.tick();
        ASSERT_EQ(observer.completed.size(), completedBefore + 1);
        EXPECT_EQ(observer.completed.back().second.status, CommandCheckStatus::Timeout);
        EXPECT_EQ(observer.completed.back().second.message, "Command timed out");

        CapturedLog log;
        answer(c.sent, c.late);
        EXPECT_EQ(wire.count(c.followUp), followUpsBefore + (std::string(c.followUp) == c.sent ? 1u : 0u))
            << "sent after its command ended";
        EXPECT_EQ(observer.completed.size(), completedBefore + 1);
        // Nothing was sent after the limit: nothing is logged as a gateway failure or a retry.
        for (const std::string& line : log.lines()) {
            EXPECT_EQ(line.find("retrying"), std::string::npos) << line;
            EXPECT_EQ(line.find("Unable to reach the device"), std::string::npos) << line;
        }
    }
}

}  // namespace

// The bootstrap's closures and the runtime factory's parts that need no network: notices, the two probes (the port probe
// against a port that a python3 process holds), the progress publisher, the timing clamps, the settings the
// runtime applies and the tick error throttle.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include "db/SettingsRepository.h"
#include "foundation/NXConfig.h"
#include "foundation/SessionContext.h"
#include "net/NXX86NetworkLinkManager.h"
#include "server/BootstrapHooks.h"
#include "server/ProgramRun.h"
#include "server/RuntimeFactory.h"
#include "support/Eventually.h"
#include "ws/IWsSubscriptionStore.h"
#include "ws/WsSession.h"

extern char** environ;

using namespace std::chrono_literals;
using nlohmann::json;

TEST(NetworkAccessNotices, OneNoticeAtMostBlockedFirst) {
    struct Case {
        bool blocked;
        bool unreachable;
        network_access::HostPlatform platform;
        const char* key;  // null: no notice
        const char* message;
    } cases[] = {
        {false, false, network_access::HostPlatform::Linux, nullptr, nullptr},
        {true, false, network_access::HostPlatform::Linux, "network-access:blocked",
         "The system firewall is refusing this app's traffic to devices on your network. Allow UDP ports 6454, 5568, "
         "5569 and 5683 for KorvSet, then restart it."},
        {true, true, network_access::HostPlatform::Linux, "network-access:blocked", nullptr},
        {false, true, network_access::HostPlatform::Linux, "network-access:unreachable",
         "This computer has no connection to the network some of your devices are on. Check that the network "
         "adapter and its cable are plugged in."},
        {true, true, network_access::HostPlatform::MacOS, "network-access:blocked",
         network_access::kMacOSBlockedMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocked) + std::to_string(c.unreachable));
        const auto notices = network_access::buildNotices({c.blocked, c.unreachable}, c.platform, "2026-01-02T03:04:05Z");
        if (!c.key) {
            EXPECT_TRUE(notices.empty());
            continue;
        }
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].id, c.key);
        EXPECT_EQ(notices[0].protocol, "system");
        EXPECT_EQ(notices[0].timestamp, "2026-01-02T03:04:05Z");
        if (c.message) {
            EXPECT_EQ(notices[0].message, c.message);
        }
    }
}

namespace {

// A python3 process that listens on 127.0.0.1:<port> until it is killed.
class PythonListener {
public:
    explicit PythonListener(std::uint16_t port) {
        const std::string script = "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                                   "s.bind(('127.0.0.1'," + std::to_string(port) + "))\ns.listen(1)\nprint('ready',flush=True)\ntime.sleep(60)\n";
        std::vector<std::string> args{"python3", "-c", script};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~PythonListener() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

} // namespace

TEST(HttpPortConflictProbe, FollowsAPortThatPython3Holds) {
    const std::uint16_t port = test::freeTcpPort();
    ks::server::HttpPortConflictProbe probe(IPv4::tryParse("127.0.0.1"), port, {});
    probe();
    EXPECT_FALSE(probe.lastResult()) << "a free port is no conflict";

    PythonListener python(port);
    ASSERT_TRUE(python.started());
    EXPECT_TRUE(korvtest::eventually([&] {
        probe();
        return probe.lastResult();
    }, 20s, 50ms)) << "another process listening on the port is found";

    python.stop();
    EXPECT_TRUE(korvtest::eventually([&] {
        probe();
        return !probe.lastResult();
    }, 20s, 50ms)) << "the conflict clears once that process is gone";
}

TEST(HttpPortConflictProbe, AddressThatIsNotIPv4IsNeverProbed) {
    int calls = 0;
    ks::server::HttpPortConflictProbe probe(IPv4::tryParse("localhost"), 3080, {}, [&](IPv4, std::uint16_t) {
        ++calls;
        return true;
    });
    probe();
    probe();
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(probe.lastResult());
}

TEST(NetworkAccessProbe, OnlyAChangeIsReported) {
    SendFailureSnapshot current;
    int reads = 0;
    ks::server::NetworkAccessProbe probe({}, network_access::HostPlatform::Linux, [&] {
        ++reads;
        return current;
    });
    // Without a network service the probe only reads and logs; it never throws.
    probe();
    current.localNetworkBlocked = true;
    probe();
    probe();
    EXPECT_EQ(reads, 3);
}

namespace {

class RecordingStore final : public ks::ws::IWsSubscriptionStore {
public:
    std::map<std::string, std::vector<std::string>> topics;
    bool subscribe(const std::string& topic, const std::string& session) override {
        topics[topic].push_back(session);
        return true;
    }
    void unsubscribe(const std::string&, const std::string&) override {}
    void removeSession(const std::string&) override {}
    std::vector<std::string> snapshotSubscribers(const std::string& topic) override {
        auto it = topics.find(topic);
        return it == topics.end() ? std::vector<std::string>{} : it->second;
    }
    std::uint64_t latestSubscription(const std::string& topic) override {
        auto it = topics.find(topic);
        return it == topics.end() ? 0 : it->second.size();
    }
};

class RecordingBroadcaster final : public ks::ws::IWsBroadcaster {
public:
    std::vector<std::pair<std::vector<std::string>, std::string>> sent;
    void publishToSessions(const std::vector<std::string>& sessions, const std::string& text) override {
        sent.emplace_back(sessions, text);
    }
};

} // namespace

TEST(FtcProgressPublisher, OnlySubscribedDevicesGetTheEvent) {
    auto store = std::make_shared<RecordingStore>();
    auto broadcaster = std::make_shared<RecordingBroadcaster>();
    store->topics["device/rdm-ftc/progress/dev-1"] = {"ws-1", "ws-2"};
    const auto publish = ks::server::makeFtcProgressPublisher(store, broadcaster);

    publish(json{{"bytes", 10}});                            // no device id
    publish(json{{"deviceId", ""}, {"bytes", 10}});          // empty device id
    publish(json{{"deviceId", "dev-2"}, {"bytes", 10}});     // nobody subscribed
    publish(json{{"deviceId", "dev-1"}, {"bytes", 10}, {"label", "Zürich"}});
    ASSERT_EQ(broadcaster->sent.size(), 1u);
    EXPECT_EQ(broadcaster->sent[0].first, (std::vector<std::string>{"ws-1", "ws-2"}));
    const json envelope = json::parse(broadcaster->sent[0].second);
    EXPECT_EQ(envelope, (json{{"id", ""},
                              {"type", "event"},
                              {"op", "device/rdm-ftc/progress/dev-1"},
                              {"payload", {{"deviceId", "dev-1"}, {"bytes", 10}, {"label", "Zürich"}}}}));
    EXPECT_NE(broadcaster->sent[0].second.find("Zürich"), std::string::npos) << "non-ASCII text kept as it is";
}

TEST(SessionActor, EndsWithTheColonWithoutAUser) {
    const std::string actor = ks::server::sessionActorText();
    EXPECT_EQ(actor, SessionContext::currentSession().sessionId() + ":");
}

TEST(RuntimeTiming, TickIntervalAndRunningDelayAreClamped) {
    struct Case {
        int configured, tick, running;
    } cases[] = {{-1, 10, 200}, {0, 10, 200}, {1, 1, 1}, {10, 10, 10}, {999, 999, 999},
                 {1000, 1000, 1000}, {5000, 1000, 5000}, {9999, 1000, 9999}, {20000, 1000, 10000}};
    for (const Case& c : cases) {
        EXPECT_EQ(ks::server::effectiveTickIntervalMs(c.configured), c.tick) << c.configured;
        EXPECT_EQ(ks::server::effectiveRunningDelayMs(c.configured), c.running) << c.configured;
    }
}

TEST(RuntimeSettings, EmptyDocumentGivesTheDefaults) {
    json document = json::object();
    const auto settings = ks::server::readRuntimeSettings(document, false);
    EXPECT_FALSE(settings.pendingInterfacesMoved);
    EXPECT_FALSE(settings.disabledInterfaceNames);
    EXPECT_FALSE(settings.sensorPollingInterval);
    EXPECT_FALSE(settings.sensorPollingAllowedInPassiveTransport);
    ASSERT_EQ(settings.protocolModes.size(), 5u);
    for (const auto& [protocol, mode] : settings.protocolModes) {
        EXPECT_EQ(mode, protocol == UnifiedDevice::SIGNET ? ProtocolMode::Passive : ProtocolMode::Active) << int(protocol);
    }
    EXPECT_EQ(document, json::object()) << "nothing to move, nothing changed";
}

TEST(RuntimeSettings, PendingInterfacesMoveAndModesAndPolling) {
    json document = json::parse(R"({"server": {
        "networkInterfaces": {"pendingDisabledInterfaceNames": ["eth1", "eth0", "eth1"], "disabledInterfaceNames": ["old"]},
        "protocols": {"artnet": {"mode": "passive"}, "signet": {"mode": "disabled"}, "kaldor": {"enabled": false}},
        "sensorPolling": {"mode": "interval", "intervalSeconds": 900, "allowPassiveTransport": true}}})");
    const auto settings = ks::server::readRuntimeSettings(document, false);
    EXPECT_TRUE(settings.pendingInterfacesMoved);
    ASSERT_TRUE(settings.disabledInterfaceNames);
    EXPECT_EQ(*settings.disabledInterfaceNames, (std::vector<std::string>{"eth0", "eth1"}));
    EXPECT_FALSE(document["server"]["networkInterfaces"].contains("pendingDisabledInterfaceNames"));
    EXPECT_EQ(document["server"]["networkInterfaces"]["disabledInterfaceNames"], json::parse(R"(["eth0","eth1"])"));
    const std::map<int, ProtocolMode> modes(settings.protocolModes.begin(), settings.protocolModes.end());
    EXPECT_EQ(modes.at(UnifiedDevice::ARTNET), ProtocolMode::Passive);
    EXPECT_EQ(modes.at(UnifiedDevice::RDM), ProtocolMode::Active);
    EXPECT_EQ(modes.at(UnifiedDevice::KALDOR), ProtocolMode::Disabled);
    EXPECT_EQ(modes.at(UnifiedDevice::SIGNET), ProtocolMode::Disabled);
    EXPECT_EQ(settings.sensorPollingInterval, std::chrono::seconds(900));
    EXPECT_EQ(settings.sensorPollingAllowedInPassiveTransport, true);
}

TEST(RuntimeSettings, OnlyTheFourPollingIntervalsApply) {
    for (const auto& [seconds, applies] : std::vector<std::pair<json, bool>>{
             {10, true}, {60, true}, {900, true}, {1800, true}, {30, false}, {0, false}, {-60, false}, {3600, false}}) {
        json document = {{"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", seconds}}}}}};
        const auto settings = ks::server::readRuntimeSettings(document, true);
        EXPECT_EQ(settings.sensorPollingInterval.has_value(), applies) << seconds.dump();
    }
    // A value that is not an integer counts as missing: the default of 60 s.
    json mistyped = {{"server", {{"sensorPolling", {{"mode", "interval"}, {"intervalSeconds", "900"}}}}}};
    EXPECT_EQ(ks::server::readRuntimeSettings(mistyped, true).sensorPollingInterval, std::chrono::seconds(60));
    json onDemand = {{"server", {{"sensorPolling", {{"mode", "on_demand"}, {"intervalSeconds", 900}}}}}};
    EXPECT_FALSE(ks::server::readRuntimeSettings(onDemand, true).sensorPollingInterval);
}

TEST(TickErrorLog, AtMostOneLinePerMinuteWithTheSuppressedCount) {
    ks::TickErrorLog log;
    const std::chrono::microseconds t0 = 1h;
    EXPECT_TRUE(log.report("boom", t0));
    EXPECT_FALSE(log.report("boom", t0 + 10ms));
    EXPECT_FALSE(log.report("boom", t0 + 59s));
    EXPECT_EQ(log.suppressed(), 2u);
    EXPECT_TRUE(log.report("boom", t0 + 60s));
    EXPECT_EQ(log.suppressed(), 0u);
}

namespace {

class MemorySettings final : public ISettingsRepository {
public:
    std::optional<json> stored;
    int saves = 0;
    bool failLoads = false;  // a database error
    bool save(SettingsField, const json& value) override {
        stored = value;
        ++saves;
        return true;
    }
    bool load(SettingsField, std::optional<json>& out) const override {
        if (failLoads) return false;
        out = stored;
        return true;
    }
};

} // namespace

TEST(RuntimeFactory, ProvidersThatReturnNothingFailTheStartWithTheirText) {
    ServerPlatformProviders providers;
    MemorySettings settings;
    settings.stored = json::parse(R"({"server": {"networkInterfaces": {"pendingDisabledInterfaceNames": ["eth9"]}}})");
    ServerBootstrapOptions options;
    auto context = std::make_shared<ks::server::RuntimeFactoryContext>();
    context->providers = &providers;
    context->settings = &settings;
    context->options = &options;
    context->config = NXConfig::instance();
    const auto factory = ks::server::makeRuntimeFactory(context);

    const auto failure = [&]() -> std::string {
        try {
            factory();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no exception";
    };
    providers.createNetworkLinkManager = [] { return std::shared_ptr<NXX86NetworkLinkManager>(); };
    EXPECT_EQ(failure(), "Network-link-manager provider returned null");
    EXPECT_EQ(settings.saves, 0) << "nothing was loaded or saved yet";

    providers.createNetworkLinkManager = [] { return std::make_shared<NXX86NetworkLinkManager>(); };
    providers.createController = [](const ServerBootstrapOptions&, NXConfig&, const AcnCid&) {
        return std::shared_ptr<NXController>();
    };
    EXPECT_EQ(failure(), "Controller provider returned null");
    // The pending interface list was moved and saved, and the Sig-Net start-up pass saved its identity,
    // before the controller was asked for.
    EXPECT_EQ(settings.saves, 2);
    EXPECT_TRUE((*settings.stored)["server"]["protocols"]["signet"].contains("managerTuidHex"));
    EXPECT_EQ((*settings.stored)["server"]["networkInterfaces"],
              json::parse(R"({"disabledInterfaceNames": ["eth9"]})"));

    EXPECT_THROW(ks::server::makeRuntimeFactory(std::make_shared<ks::server::RuntimeFactoryContext>()),
                 std::invalid_argument);
}

TEST(RuntimeFactory, SettingsThatCannotBeReadFailTheStartAndAreNotWritten) {
    ServerPlatformProviders providers;
    providers.createNetworkLinkManager = [] { return std::make_shared<NXX86NetworkLinkManager>(); };
    providers.createController = [](const ServerBootstrapOptions&, NXConfig&, const AcnCid&) {
        return std::shared_ptr<NXController>();
    };
    MemorySettings settings;
    const json stored = json::parse(R"({"server": {"networkInterfaces": {"disabledInterfaceNames": ["eth9"]}}})");
    settings.stored = stored;
    settings.failLoads = true;
    ServerBootstrapOptions options;
    auto context = std::make_shared<ks::server::RuntimeFactoryContext>();
    context->providers = &providers;
    context->settings = &settings;
    context->options = &options;
    context->config = NXConfig::instance();
    const auto factory = ks::server::makeRuntimeFactory(context);

    std::string failure = "no exception";
    try {
        factory();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    EXPECT_NE(failure.find("settings could not be read"), std::string::npos) << failure;
    // Neither defaults nor a new Sig-Net identity replaced the stored document.
    EXPECT_EQ(settings.saves, 0);
    EXPECT_EQ(settings.stored, stored);
}

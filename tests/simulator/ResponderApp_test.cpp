// The simulated device in its hosted form: a manual clock, a link manager over one fixed link and sockets
// that record what is sent, the embedded default configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetNodeManager.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetTestSupport.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "foundation/CapturedLog.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "net/NXX86NetworkLink.h"
#include "net/NXX86NetworkLinkManager.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/RdmCommandLog.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"
#include "simulator/ScriptExecutor.h"
#include "simulator/SensorSimulation.h"
#include "simulator/SimulatorTestSupport.h"
#include "simulator/HostedDeviceSupport.h"
#include "support/Eventually.h"

namespace fs = std::filesystem;
using namespace simtest;
using artnettest::FakeSocketFactory;
using artnettest::FakeUdpSocket;
using artnettest::ip;

namespace {

using simtest::defaultConfig;
using simtest::kController;
using simtest::kControllerIp;

class HostedDevice : public simtest::HostedDeviceTest {};

TEST_F(HostedDevice, PlatformPartsAreRequired) {
    ResponderPlatform empty;
    try {
        ResponderApp device(defaultConfig(), empty);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "ResponderPlatform.networkLinkManager must not be null");
    }
    empty.networkLinkManager = &links;
    EXPECT_THROW(ResponderApp(defaultConfig(), empty), std::invalid_argument);

    ResponderPlatform full;
    full.networkLinkManager = &links;
    full.udpFactory = &factory;
    full.clock = &time;
    ResponderApp device(defaultConfig(), full);
    std::ostringstream out;
    EXPECT_TRUE(device.init(out)) << out.str();
}

TEST_F(HostedDevice, FixturesAnswerOverArtRdmWithTheirOwnData) {
    start(defaultConfig());
    ASSERT_GE(app->fixtures().size(), 2u);
    EXPECT_EQ(app->fixtures()[0]->port, 1);
    ASSERT_EQ(app->fixtureIndex().count(kFixture2), 1u);

    auto replies = exchange(rdmRequest(kFixture2, kController, 3, 0x20, 0x0082));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(replies[0].data() + 24), replies[0][23]), "Sim Fixture 2");
    EXPECT_EQ(replies[0][15], 3);
    EXPECT_TRUE(checksumGood(replies[0]));

    replies = exchange(rdmRequest(kFixture1, kController, 4, 0x20, 0x0082));  // DEVICE_LABEL disabled here
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][16], 0x02);
    EXPECT_EQ(u16(replies[0], 24), 0x0000);

    // Broadcast reaches every responder and is never answered; an unknown UID gets nothing.
    EXPECT_TRUE(exchange(rdmRequest(RdmUid{0xFFFF, 0xFFFFFFFF}, kController, 5, 0x30, 0x1000, {1})).empty());
    EXPECT_EQ(app->rootDevice().getLocalDevice().identify, 1);
    EXPECT_EQ(app->fixtures()[1]->deviceInfo.getLocalDevice().identify, 1);
    EXPECT_TRUE(exchange(rdmRequest(RdmUid{0x1234, 1}, kController, 6, 0x20, 0x0082)).empty());

    // Truncated, oversized and foreign ArtRdm: no answer, no crash.
    artnet->clearSent();
    auto truncated = rdmRequest(kFixture2, kController, 7, 0x20, 0x0082);
    const ArtRdmMembers packet(0, 0, std::span<const uint8_t>(truncated).subspan(1));
    auto bytes = artnettest::wire(packet);
    for (size_t cut : {bytes.size() - 1, size_t(30), size_t(26)})
        artnet->deliver(std::span<const uint8_t>(bytes.data(), cut), kControllerIp);
    bytes[25] = 250;  // message length beyond the datagram
    artnet->deliver(bytes, kControllerIp);
    app->tickOnce();
    EXPECT_TRUE(artnet->sentWithOpCode(artnet::OpRdm).empty());
}

// A controller polls every few seconds per field and fixture: the line each command writes is for
// debugging only, so the device's log at info keeps nothing of routine traffic.
TEST_F(HostedDevice, EachCommandIsLoggedAtDebugOnly) {
    start(defaultConfig());
    for (const auto level : {NXLogging::LogLevel::info, NXLogging::LogLevel::debug}) {
        CapturedLog log(level);
        ASSERT_EQ(exchange(rdmRequest(kFixture2, kController, 3, 0x20, 0x0082)).size(), 1u);
        EXPECT_EQ(korvtest::linesWith(log, "RDM over Art-Net: from"), level == NXLogging::LogLevel::debug ? 1u : 0u)
            << int(level);
    }
}

TEST_F(HostedDevice, FailureRulesAndTheCommandLog) {
    start(defaultConfig());
    app->failureInjector().inject({"rdm:0x0082", ResponderFailureInjector::Mode::no_response, 0, 1, 0});
    EXPECT_TRUE(exchange(rdmRequest(kFixture2, kController, 1, 0x20, 0x0082)).empty());
    const auto logged = lastRdmCommands();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().target, "Sim Fixture 2 (" + responder::uidKey(kFixture2) + ")");
    EXPECT_EQ(logged.back().port, 1);
    EXPECT_EQ(logged.back().commandClass, "GET");
    EXPECT_EQ(exchange(rdmRequest(kFixture2, kController, 2, 0x20, 0x0082)).size(), 1u);

    // ack_no_change: a GET leaves it; the SET gets an ACK without data and changes nothing.
    app->failureInjector().inject({"rdm:0x00F0", ResponderFailureInjector::Mode::ack_no_change, 0, 1, 0});
    EXPECT_EQ(exchange(rdmRequest(kFixture2, kController, 3, 0x20, 0x00F0)).size(), 1u);
    auto replies = exchange(rdmRequest(kFixture2, kController, 4, 0x30, 0x00F0, {0, 100}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][2], 24);
    EXPECT_EQ(replies[0][20], 0x31);
    EXPECT_TRUE(checksumGood(replies[0]));
    EXPECT_EQ(app->fixtures()[1]->deviceInfo.getLocalDevice().dmxStartAddress, 9);

    // no_response_after_state: the change is made, nothing is sent.
    app->failureInjector().inject({"rdm:0x00F0", ResponderFailureInjector::Mode::no_response_after_state, 0, 1, 0});
    EXPECT_TRUE(exchange(rdmRequest(kFixture2, kController, 5, 0x30, 0x00F0, {0, 100})).empty());
    EXPECT_EQ(app->fixtures()[1]->deviceInfo.getLocalDevice().dmxStartAddress, 100);
}

TEST_F(HostedDevice, QueuedLabelThroughQueuedMessage) {
    start(defaultConfig([](nlohmann::json& d) {
        d["protocols"]["rdm"]["queued_messages"] = nlohmann::json::array({{{"pid", "DEVICE_LABEL"}, {"delay_ms", 1500}}});
    }));
    auto replies = exchange(rdmRequest(kFixture2, kController, 10, 0x20, 0x0082));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0][16], 0x01);
    EXPECT_EQ(u16(replies[0], 24), 15);
    time.advance(std::chrono::milliseconds(1500));
    replies = exchange(rdmRequest(kFixture2, kController, 11, 0x20, 0x0020, {0x04}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(u16(replies[0], 21), 0x0082);
    EXPECT_EQ(replies[0][15], 11);
    EXPECT_TRUE(checksumGood(replies[0]));
}

TEST_F(HostedDevice, ArtIpProgWritesTheRequestFileOrReverts) {
    start(defaultConfig());
    ArtIpProgMembers program;
    program.setCommand(ArtIpProgMembers::kCommandProgram | ArtIpProgMembers::kCommandIp | ArtIpProgMembers::kCommandMask);
    program.setProgIp(ip("10.0.0.77"));
    program.setProgSm(ip("255.255.0.0"));
    artnet->deliver(artnettest::wire(program), kControllerIp);
    std::ifstream in(dir / "ip");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "10.0.0.77\n255.255.0.0\n");
    const auto* interface = app->rootDevice().getLocalDevice().interfaces.findEntry(1);
    ASSERT_TRUE(interface);
    EXPECT_EQ(interface->second.address, ip("10.0.0.77").value);
    EXPECT_EQ(interface->second.prefixLength, 16);
    EXPECT_EQ(lastRdmCommands().back().commandClass, "ArtIPProg");

    // The request file cannot be written: node and interface 1 stay where they were.
    fs::create_directories(dir / "ip-blocked" / "x");
    app.reset();
    factory.sockets.clear();
    auto config = defaultConfig();
    start(config);
    const_cast<ResponderConfig&>(app->config()).integration.ip_request_file_path = (dir / "ip-blocked").string();
    artnet->deliver(artnettest::wire(program), kControllerIp);
    EXPECT_EQ(app->artNetInfoManager()->getLocalDevice().networkIp, ip("10.0.0.2"));
    EXPECT_EQ(app->artNetInfoManager()->getLocalDevice().networkMask, ip("255.255.255.0"));
    interface = app->rootDevice().getLocalDevice().interfaces.findEntry(1);
    EXPECT_EQ(interface->second.address, ip("10.0.0.2").value);
    EXPECT_EQ(interface->second.prefixLength, 24);
}

// An Art-Net IP change moves the device's link where the host lets the device apply addresses (as the RDM
// and gateway changes do), and only there.
TEST_F(HostedDevice, ArtIpProgMovesTheLinkWhereTheHostAppliesAddresses) {
    ArtIpProgMembers program;
    program.setCommand(ArtIpProgMembers::kCommandProgram | ArtIpProgMembers::kCommandIp | ArtIpProgMembers::kCommandMask);
    program.setProgIp(ip("10.0.0.77"));
    program.setProgSm(ip("255.255.0.0"));
    struct Case {
        bool applyToLink;
        const char* linkIp;
        const char* linkMask;
    };
    // The link outlives each device: the case that leaves it alone goes first.
    for (const Case& c : {Case{false, "10.0.0.2", "255.255.255.0"}, Case{true, "10.0.0.77", "255.255.0.0"}}) {
        SCOPED_TRACE(c.applyToLink ? "applied to the link" : "request file only");
        auto config = defaultConfig();
        config.integration.apply_ip_to_link = c.applyToLink;
        app.reset();
        factory.sockets.clear();
        start(std::move(config));
        artnet->deliver(artnettest::wire(program), kControllerIp);
        EXPECT_EQ(app->artNetInfoManager()->getLocalDevice().networkIp, ip("10.0.0.77"));
        const auto link = links.getNetworkLinks().front();
        EXPECT_EQ(link->getIpAddress(), ip(c.linkIp));
        EXPECT_EQ(link->getSubnetMask(), ip(c.linkMask));
    }
}

// The device's own clock is its own (hosted devices make one too): a process holding a device beside
// other components keeps its time source, whatever the device's form, while the device lives and after.
TEST(DeviceOwnClock, LeavesTheProcessTimeSourceAlone) {
    const NXSystemTimeInterface* before = &NXSystemTimeInterface::current();
    auto device = std::make_unique<ResponderApp>(defaultConfig());
    EXPECT_EQ(&NXSystemTimeInterface::current(), before);
    device.reset();
    EXPECT_EQ(&NXSystemTimeInterface::current(), before);
}

TEST_F(HostedDevice, ProcessWideRegistriesStayUntouched) {
    start(defaultConfig());
    const IPv4 source = ip("10.0.0.66");
    artnet->deliver(artnettest::wire(ArtPollMembers()), source);
    const std::vector<uint8_t> levels(512, 7);
    artnet->deliver(artnettest::wire(ArtDmxMembers(1, 0, 0x0005, levels)), source);
    ArtAddressMembers address;
    address.setSwOutByte(0, 3);
    address.setSwOutByteChangeRequested(0, true);
    artnet->deliver(artnettest::wire(address), source);

    EXPECT_FALSE(ExternalControllerMonitor::instance().isKnownArtNetController(source, std::chrono::seconds(60)));
    EXPECT_TRUE(app->controllerMonitor().isKnownArtNetController(source, std::chrono::seconds(60)));
    EXPECT_TRUE(ObservedDmxUniverseMonitor::instance().snapshot(60).artNet.empty());
    EXPECT_EQ(app->universeMonitor().snapshot(60).artNet.size(), 1u);
    EXPECT_EQ(app->config().artnet.ports[0].universe, 3);  // ArtAddress went through the Port-Address hook
}

// A configuration whose device has no simulated sensor that moves (the fixtures' included).
ResponderConfig configWithoutMovingSensors(ResponderConfig config) {
    config.tick_interval_ms = 10;
    config.rdm.sensors.clear();
    for (auto& port : config.artnet.ports)
        for (auto& fixture : port.rdm_devices) fixture.sensors.clear();
    return config;
}

// The plan a pass leaves on the manual clock: each kind of work is due exactly when it can act (a pass a
// microsecond early changes nothing, the pass at the due time acts), so no reply or time-out leaves later
// than a pass every tick interval would send it; work from another thread is due at once and wakes the
// host's thread; a device with nothing waiting plans nothing.
TEST_F(HostedDevice, EachKindOfWorkIsDueWhenItCanAct) {
    ResponderConfig config = configWithoutMovingSensors(defaultConfig());
    config.wire.enabled = true;
    config.integration.reboot_gap_ms = 200;
    std::atomic<int> wakes{0};
    platform.tickHookDueUs = [] { return std::optional<int64_t>(); };
    platform.tickWake = [&wakes] { ++wakes; };
    start(config);
    const auto now = [this] { return time.getMonotonicTimeInMicroseconds(); };
    // What the start left (the node's first announcement) goes at its time; then nothing is planned.
    for (int pass = 0; pass < 20 && app->nextTickDueUs(); ++pass) {
        time.advance(std::chrono::microseconds(std::max<int64_t>(0, *app->nextTickDueUs() - now())));
        app->tickOnce();
    }
    EXPECT_EQ(app->nextTickDueUs(), std::nullopt);

    const IPv4 moved = IPv4::fromOctets(10, 0, 0, 77);
    struct Case {
        const char* what;
        std::function<void()> give;
        std::function<bool()> acted;
        bool atOnce;
    };
    const Case cases[] = {
        {"a pass asked from another thread", [&] { std::thread([&] { app->requestTick(); }).join(); },
         [] { return true; }, true},
        {"an RDM reply on the modelled wire",
         [&] {
             const auto request = rdmRequest(kFixture2, kController, 3, 0x20, 0x0082);
             artnet->deliver(artnettest::wire(ArtRdmMembers(0, 0, std::span<const uint8_t>(request).subspan(1))),
                             kControllerIp);
         },
         [&] { return !artnet->sentWithOpCode(artnet::OpRdm).empty(); }, false},
        {"the end of a reboot",
         [&] {
             app->beginReboot("test");
             app->tickOnce();  // the pass it asks for
         },
         [&] { return !app->isRebooting(); }, false},
        {"the node's ArtPollReply", [&] { artnet->deliver(artnettest::wire(ArtPollMembers()), kControllerIp); },
         [&] { return !artnet->sentWithOpCode(artnet::OpPollReply).empty(); }, false},
        {"a gateway's address change",
         [&] {
             std::thread([&] { EXPECT_TRUE(app->requestKaldorIpConfig(moved, IPv4::fromOctets(255, 255, 255, 0))); })
                 .join();
         },
         [&] { return app->artNetInfoManager()->getLocalDevice().networkIp == moved; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        artnet->clearSent();
        const int before = wakes.load();
        c.give();
        const std::optional<int64_t> due = app->nextTickDueUs();
        ASSERT_TRUE(due);
        if (c.atOnce) {
            EXPECT_EQ(*due, now());
            EXPECT_GT(wakes.load(), before) << "the host's thread is woken";
        } else {
            ASSERT_GT(*due, now());
            time.advance(std::chrono::microseconds(*due - 1 - now()));
            app->tickOnce();
            EXPECT_FALSE(c.acted()) << "a pass 1 us early";
            EXPECT_EQ(app->nextTickDueUs(), due) << "the plan holds";
            time.advance(std::chrono::microseconds(1));
        }
        // The pass at the due time and those it leaves due at once (the wire hands its reply to the node).
        app->tickOnce();
        for (int pass = 0; pass < 5 && app->nextTickDueUs().value_or(INT64_MAX) <= now(); ++pass)
            app->tickOnce();
        EXPECT_TRUE(c.acted()) << "at the due time";
    }
}

// A moving sensor is planned at its next change on the tick-interval grid: read at every point of that
// grid, passes at the planned times only show the values a pass at every point would have written.
TEST_F(HostedDevice, ASensorIsPlannedAtItsNextChangeOnTheTickGrid) {
    using SensorConfig = ResponderConfig::RdmDeviceConfig::SensorConfig;
    ResponderConfig config = configWithoutMovingSensors(defaultConfig());
    SensorConfig saw;
    saw.number = 0;
    saw.range_min = -200;
    saw.range_max = 1200;
    saw.simulation_type = ResponderConfig::RdmDeviceConfig::SensorSimulationType::saw;
    saw.offset = 300.0;
    saw.amplitude = 20.0;
    saw.period_ms = 3000;
    SensorConfig sine = saw;
    sine.number = 1;
    sine.simulation_type = ResponderConfig::RdmDeviceConfig::SensorSimulationType::sine;
    sine.amplitude = 40.0;
    sine.period_ms = 7000;
    config.rdm.sensors = {saw, sine};
    platform.tickHookDueUs = [] { return std::optional<int64_t>(); };
    start(config);
    const int64_t startUs = time.getMonotonicTimeInMicroseconds();
    const auto present = [this](uint8_t number) {
        std::lock_guard lock(app->devicesMutex());
        return app->rootDevice().getLocalDevice().sensors.findEntry(number)->second.presentValue;
    };
    app->tickOnce();
    bool planned = false;
    for (int64_t pointMs = 0; pointMs <= 8000; pointMs += 10) {
        time.advance(std::chrono::microseconds(startUs + pointMs * 1000 - time.getMonotonicTimeInMicroseconds()));
        const std::optional<int64_t> due = app->nextTickDueUs();
        ASSERT_TRUE(due);
        if (*due <= time.getMonotonicTimeInMicroseconds()) {
            app->tickOnce();
            planned = true;
        }
        EXPECT_EQ(present(0), evaluateSensorSimulationValue(saw, pointMs)) << pointMs;
        EXPECT_EQ(present(1), evaluateSensorSimulationValue(sine, pointMs)) << pointMs;
    }
    EXPECT_TRUE(planned);
}

TEST_F(HostedDevice, TickHookRunsFirstAndNotWhilePaused) {
    start(defaultConfig());
    app->tickOnce();
    EXPECT_EQ(hookCalls, 1);
    app->setPaused(true);
    app->tickOnce();
    EXPECT_EQ(hookCalls, 1);
    app->setPaused(false);
    std::thread runner([&] { app->run(); });
    ASSERT_TRUE(korvtest::eventually([&] { return hookCalls >= 3; }, std::chrono::seconds(10)));
    app->setPaused(true);
    const int paused = hookCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a window in which no new pass may start
    EXPECT_LE(hookCalls, paused + 1) << "only a pass already under way may end";
    app->setPaused(false);
    app->requestStop();
    runner.join();
    app->shutdown();  // twice is harmless
    EXPECT_EQ(app->artNetNode(), nullptr);
}

TEST_F(HostedDevice, NoRdmNoFixtures) {
    start(defaultConfig([](nlohmann::json& d) { d["protocols"]["rdm"]["enabled"] = false; }));
    EXPECT_TRUE(app->fixtures().empty());
    EXPECT_TRUE(exchange(rdmRequest(kRoot, kController, 1, 0x20, 0x0082)).empty());
}

TEST_F(HostedDevice, ResetDeviceRunsTheShutdownScriptOncePerBurst) {
    const fs::path script = dir / "shutdown.sh";
    std::ofstream(script) << "echo run >> '" << (dir / "marker").string() << "'\nsleep 0.3\n";
    auto config = defaultConfig();
    config.integration.shutdown_script_path = script.string();
    start(std::move(config));
    for (int i = 0; i < 10; ++i) exchange(rdmRequest(kRoot, kController, uint8_t(i), 0x30, 0x1001, {0x01}));
    EXPECT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(10)));
    std::ifstream in(dir / "marker");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "run\n");
}

// A device whose host has no scripts to run (the demo venue) takes an empty script path as a script that
// succeeded: a reset or factory reset is acknowledged. Anywhere else an empty path stays a failure.
TEST_F(HostedDevice, EmptyScriptPathsCountAsDoneOnlyWhereTheHostSaysSo) {
    struct Case {
        bool unconfiguredSucceed;
        uint16_t pid;
        std::vector<uint8_t> data;
        uint8_t responseType;  // 0x00 ACK, 0x02 NACK
    };
    const Case cases[] = {
        {true, 0x1001, {0x01}, 0x00},  // RESET_DEVICE, warm
        {true, 0x0090, {0x01}, 0x00},  // FACTORY_DEFAULTS
        {false, 0x1001, {0x01}, 0x02},
        {false, 0x0090, {0x01}, 0x02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + (c.unconfiguredSucceed ? " counted as done" : " empty is a failure"));
        auto config = defaultConfig();
        config.integration.shutdown_script_path.clear();
        config.integration.factory_reset_script_path.clear();
        config.integration.unconfigured_scripts_succeed = c.unconfiguredSucceed;
        app.reset();
        factory.sockets.clear();
        start(std::move(config));
        const auto replies = exchange(rdmRequest(kRoot, kController, 1, 0x30, c.pid, c.data));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0][16], c.responseType);
    }
}

}  // namespace

namespace {

// Sockets whose port another program holds.
class ConflictingSocketFactory : public FakeSocketFactory {
public:
    class Socket : public FakeUdpSocket {
    public:
        bool refreshPortConflict() override { return true; }
    };
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<Socket>());
        return *sockets.back();
    }
};

TEST_F(HostedDevice, PortConflictsListOnlyEnabledProtocols) {
    ConflictingSocketFactory conflicting;
    platform.udpFactory = &conflicting;
    platform.networkLinkManager = &links;
    platform.networkLink = links.getNetworkLinks().front();
    platform.socketMode = 1;
    platform.clock = &time;
    {
        ResponderApp device(defaultConfig(), platform);
        std::ostringstream out;
        ASSERT_TRUE(device.init(out)) << out.str();
        EXPECT_EQ(device.computePortConflicts(),
                  (std::vector<PortConflictInfo>{{"artnet", 6454}, {"llrp", 5569}}));
    }
    conflicting.sockets.clear();
    ResponderApp device(defaultConfig([](nlohmann::json& d) { d["protocols"]["llrp"]["enabled"] = false; }), platform);
    std::ostringstream out;
    ASSERT_TRUE(device.init(out)) << out.str();
    EXPECT_EQ(device.computePortConflicts(), (std::vector<PortConflictInfo>{{"artnet", 6454}}));
}

TEST_F(HostedDevice, RootDeviceHooks) {
    auto config = defaultConfig();
    config.ftc.directory = (dir / "ftc").string();
    config.ftc.files.resize(2);
    config.ftc.files[0].file_id = 1;
    config.ftc.files[0].commit_accept = false;
    config.ftc.files[0].run_software_update_on_commit = false;
    config.ftc.files[1].file_id = 2;
    config.ftc.files[1].path = "two.bin";
    config.ftc.files[1].writable = false;
    config.ftc.files[1].run_software_update_on_commit = false;
    config.ftc.files.push_back({});
    config.ftc.files[2].file_id = 3;
    config.ftc.files[2].path = "sub/three.bin";
    const fs::path update = dir / "update.sh";
    std::ofstream(update) << "echo \"$1\" > '" << (dir / "updated").string() << "'\n";
    config.integration.software_update_script_path = update.string();
    start(std::move(config));
    RdmDeviceInfoManager& root = app->rootDevice();

    // E1.37-2 apply: prefix 33 refused, prefix 0 writes mask 0.0.0.0 and advertises it.
    E137_2::Interface interface;
    interface.id = 1;
    interface.prefixLength = 33;
    interface.address = ip("10.0.0.9").value;
    EXPECT_FALSE(root.interfaceApplyCallback(1, interface));
    EXPECT_FALSE(fs::exists(dir / "ip"));
    interface.prefixLength = 0;
    EXPECT_TRUE(root.interfaceApplyCallback(1, interface));
    std::ifstream in(dir / "ip");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "10.0.0.9\n0.0.0.0\n");
    EXPECT_EQ(app->artNetInfoManager()->getLocalDevice().networkIp, ip("10.0.0.9"));

    // Interface configuration: interface 2 changes nothing; the advertised address again writes no file.
    fs::remove(dir / "ip");
    interface.address = ip("10.0.0.10").value;
    root.interfaceChangedCallback(2, interface);
    EXPECT_EQ(app->artNetInfoManager()->getLocalDevice().networkIp, ip("10.0.0.9"));
    interface.address = ip("10.0.0.9").value;
    root.interfaceChangedCallback(1, interface);
    EXPECT_FALSE(fs::exists(dir / "ip"));

    // FTC commit: writable but not accepted gives validation failed (13); not writable, accepted: 127.
    const std::vector<uint8_t> data{1, 2, 3};
    auto& callbacks = root.getLocalDevice().callbacks;
    auto result = callbacks.commitUpload(1, data, 0);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.validationFailed);
    result = callbacks.commitUpload(2, data, 0);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.validationFailed);
    EXPECT_FALSE(callbacks.commitUpload(9, data, 0).success);
    std::vector<uint8_t> download;
    EXPECT_FALSE(callbacks.readDownload(2, download));  // not stored yet
    EXPECT_TRUE(callbacks.acceptUpload(1, 10, 0, {}));
    EXPECT_FALSE(callbacks.acceptUpload(2, 10, 0, {}));
    EXPECT_FALSE(callbacks.acceptUpload(1, 0, 0, {}));

    // A stored commit runs the update script with the stored file and announces the new size.
    EXPECT_TRUE(callbacks.commitUpload(3, data, 0).success);
    const fs::path stored = dir / "ftc" / "sub" / "three.bin";
    EXPECT_EQ(fs::file_size(stored), 3u);
    EXPECT_TRUE(korvtest::eventually([&] { return app->scriptExecutor().runningCount() == 0; },
                                     std::chrono::seconds(10), std::chrono::milliseconds(10)));
    std::ifstream updated(dir / "updated");
    std::string argument;
    std::getline(updated, argument);
    EXPECT_EQ(argument, stored.string());
    for (const auto& file : root.getLocalDevice().files) {
        if (file.fileId == 3) {
            EXPECT_EQ(file.size, 3u);
        }
    }
    EXPECT_TRUE(callbacks.readDownload(3, download));
    EXPECT_EQ(download, data);
}

}  // namespace

// The venue runtime: the fleet of simulated devices (start, offline link, pause, reset, refusals, a shutdown
// amid a reset), the generators' frames as the devices read them, and the paths devices write under.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo/DemoNetworkLink.h"
#include "DemoRuntimeTestSupport.h"
#include "demo/DemoRuntime.h"
#include "demo/DemoUdpSocket.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "foundation/TickWake.h"
#include "net/NXX86NetworkLinkManager.h"
#include "simulator/ResponderApp.h"
#include "foundation/CapturedLog.h"
#include "simulator/SimulatorTestSupport.h"
#include "support/Eventually.h"

using demo_runtime_test::baseScene;
using demo_runtime_test::generator;
using demo_runtime_test::TempDir;
using ks::demo::DemoRuntime;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json device(const std::string& id, const std::string& ip, const std::string& mac, uint32_t deviceId) {
    return json{{"id", id},
                {"ip", ip},
                {"mac", mac},
                {"responderConfig",
                 {{"device",
                   {{"rdm", {{"uid", {{"manufacturer", 0x7FF0}, {"device_id", deviceId}, {"mode", "absolute"}}}}},
                    {"artnet", {{"ports", json::array()}}}}}}}};
}

// The addresses that Art-Net datagrams of one OpCode (its high byte; the low one is 0 for those asked
// here) came from to a server socket of the venue.
class Answers {
public:
    template <class Socket>
    Answers(Socket& socket, uint8_t opCodeHigh) {
        socket.registerCallback([this, opCodeHigh](ConnectionInfo& from, std::span<const uint8_t> data) {
            if (data.size() < 10 || data[8] != 0x00 || data[9] != opCodeHigh) return;
            std::lock_guard lock(mutex_);
            from_.insert(from.sourceIp.value);
        });
    }
    // Whether `count` addresses answered, the server's sockets pumped meanwhile.
    bool cameFrom(DemoRuntime& runtime, size_t count) {
        return korvtest::eventually(
            [&] {
                runtime.serverUdpFactory().pumpAll();
                std::lock_guard lock(mutex_);
                return from_.size() == count;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(5));
    }

private:
    std::mutex mutex_;
    std::set<uint32_t> from_;
};

}  // namespace

TEST(VenueRuntime, ParseIp) {
    EXPECT_EQ(DemoRuntime::parseIp("10.42.0.7"), 0x0A2A0007u);
    EXPECT_EQ(DemoRuntime::parseIp("10.42.0.7:80"), 0x0A2A0007u);  // the rest after the fourth number is ignored
    for (const char* bad : {"", "10.42.0", "10.42.0.256", "a.b.c.d", "10..0.1"}) {
        try {
            DemoRuntime::parseIp(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), std::string("Invalid demo IPv4 address: ") + bad);
        }
    }
}

TEST(VenueRuntime, LinkManagerOnceWithOnlyTheServerLink) {
    TempDir dir;
    json scene = baseScene();
    scene["devices"].push_back(device("dev-a", "10.42.0.10", "0a:00:00:00:00:10", 1));
    DemoRuntime runtime(scene, dir.path);
    auto manager = runtime.createLinkManager();
    ASSERT_EQ(manager->getNetworkLinks().size(), 1u);
    EXPECT_EQ(manager->getNetworkLinks()[0]->getIpAddress(), IPv4::fromOctets(10, 42, 0, 1));
    try {
        runtime.createLinkManager();
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Demo link manager already transferred to server");
    }
    EXPECT_EQ(runtime.deviceLinks()[0]->getInterfaceIndex(), 2u);
    EXPECT_EQ(runtime.stateJson()["connectedCount"], 0);
    EXPECT_EQ(runtime.stateJson()["state"], "starting");
    runtime.shutdown();
}

TEST(VenueRuntime, FleetOfflinePauseResetAndShutdown) {
    TempDir dir;
    ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
    json scene = baseScene();
    scene["devices"].push_back(device("dev-a", "10.42.0.10", "0a:00:00:00:00:10", 1));
    scene["devices"].push_back(device("dev-b", "10.42.0.11", "0a:00:00:00:00:11", 2));
    scene["network"]["offlineDeviceId"] = "dev-b";
    DemoRuntime runtime(scene, dir.path);
    auto manager = runtime.createLinkManager();

    // A device that moved its address gets the scene's back, and its ip-request file goes.
    runtime.deviceLinks()[0]->setIpAddress(IPv4::fromOctets(10, 42, 0, 99));
    fs::create_directories(dir.path / "responders" / "dev-a");
    { std::ofstream(dir.path / "responders" / "dev-a" / "ip-request") << "10.42.0.99\n"; }
    runtime.startFleet();
    EXPECT_EQ(runtime.deviceLinks()[0]->getIpAddress(), IPv4::fromOctets(10, 42, 0, 10));
    EXPECT_FALSE(fs::exists(dir.path / "responders" / "dev-a" / "ip-request"));
    json state = runtime.stateJson();
    EXPECT_EQ(state["state"], "running");
    EXPECT_EQ(state["responderCount"], 2);
    EXPECT_EQ(state["connectedCount"], 1);

    runtime.withResponderForHost("10.42.0.11", [](ResponderApp* app) {
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(app->config().integration.ip_request_file_path.find("responders/dev-b/ip-request") ==
                      std::string::npos,
                  false);
        EXPECT_NE(app->config().ftc.directory.find("responders/dev-b/updates"), std::string::npos);
        EXPECT_FALSE(app->config().web.enabled);
        ASSERT_EQ(app->config().rdm.sensors.size(), 1u);
    });
    runtime.withResponderForHost("10.42.0.11:80", [](ResponderApp* app) { EXPECT_EQ(app, nullptr); });

    runtime.pause();
    runtime.pause();
    EXPECT_EQ(runtime.stateJson()["state"], "paused");
    runtime.resume();
    EXPECT_EQ(runtime.stateJson()["state"], "running");
    EXPECT_FALSE(runtime.paused());

    auto waitSettled = [&] {
        EXPECT_TRUE(korvtest::eventually([&] { return runtime.state() != DemoRuntime::State::resetting; },
                                         std::chrono::seconds(20), std::chrono::milliseconds(10)));
    };
    // The reset waits in its hook until the second request was refused (a two-device fleet can otherwise
    // restart before the second call).
    std::promise<void> release;
    runtime.setResetHook([released = release.get_future().share()] { released.wait(); });
    const bool first = runtime.beginReset();
    const bool second = runtime.beginReset();
    release.set_value();
    ASSERT_TRUE(first);
    EXPECT_FALSE(second) << "one reset at a time";
    waitSettled();
    EXPECT_EQ(runtime.stateJson()["state"], "running");
    EXPECT_EQ(runtime.runningDeviceCount(), 2u);

    runtime.pause();
    ASSERT_TRUE(runtime.beginReset());
    waitSettled();
    EXPECT_EQ(runtime.stateJson()["state"], "paused") << "a reset begun while paused ends paused";
    runtime.withResponderForHost("10.42.0.10", [](ResponderApp* app) {
        ASSERT_NE(app, nullptr);
        EXPECT_TRUE(app->isPaused()) << "devices of a paused venue start paused";
    });
    runtime.resume();

    runtime.shutdown();
    EXPECT_FALSE(runtime.beginReset());
    runtime.waitWhilePaused();
    EXPECT_EQ(runtime.runningDeviceCount(), 0u);
    ::unsetenv("KORVRESPONDER_STATE_DIR");
}

TEST(VenueRuntime, ABadResponderConfigStopsTheStartAndAFailedResetKeepsTheText) {
    TempDir dir;
    json scene = baseScene();
    scene["devices"].push_back(device("dev-a", "10.42.0.10", "0a:00:00:00:00:10", 1));
    scene["devices"].push_back(device("dev-bad", "10.42.0.11", "0a:00:00:00:00:11", 2));
    scene["devices"][1]["responderConfig"]["device"]["artnet"]["ports"] = json::array({json{{"rdm_devices", json::array({1})}}});
    scene["devices"][1]["responderConfig"]["app"] = {{"tick_interval_ms", "fast"}};
    scene["devices"][1]["responderConfig"]["device"]["rdm"]["uid"]["manufacturer"] = 0x1FFFF;
    DemoRuntime runtime(scene, dir.path);
    auto manager = runtime.createLinkManager();
    try {
        runtime.startFleet();
        ADD_FAILURE() << "the start should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Invalid responder config for dev-bad: ", 0), 0u) << error.what();
    }
    // The device built before the bad one is neither counted nor routed to.
    const auto noneStarted = [&] {
        EXPECT_EQ(runtime.runningDeviceCount(), 0u);
        EXPECT_EQ(runtime.stateJson()["connectedCount"], 0);
        bool routed = false;
        runtime.withResponderForHost("10.42.0.10", [&](ResponderApp* app) { routed = app != nullptr; });
        EXPECT_FALSE(routed);
    };
    noneStarted();
    ASSERT_TRUE(runtime.beginReset());
    EXPECT_TRUE(korvtest::eventually([&] { return runtime.state() != DemoRuntime::State::resetting; },
                                     std::chrono::seconds(20), std::chrono::milliseconds(10)));
    json state = runtime.stateJson();
    EXPECT_EQ(state["state"], "failed");
    EXPECT_TRUE(state["paused"].get<bool>());
    EXPECT_EQ(state["failureMessage"].get<std::string>().rfind("Invalid responder config for dev-bad", 0), 0u);
    noneStarted();
    runtime.shutdown();
}

namespace {

// Holds a reset at one moment until the test lets it go, and records the steps the reset reaches. Shared
// with the runtime's hooks, which may still be called as the runtime goes.
struct ResetGate {
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<bool> open{false};
    std::mutex mutex;
    std::vector<DemoRuntime::ResetStep> steps;

    void hold() {
        if (held.exchange(true)) return;
        reached.set_value();
        released.wait();
    }
    void letGo() {
        if (!open.exchange(true)) release.set_value();
    }
    size_t stepCount() {
        std::lock_guard lock(mutex);
        return steps.size();
    }
};

// Lets the reset go however the case ends, before the shutdown and the runtime are waited for.
struct LetGoOnExit {
    std::shared_ptr<ResetGate> gate;
    ~LetGoOnExit() { gate->letGo(); }
};

}  // namespace

// A pause or resume that arrives while a reset runs is the state the reset ends in: the last one asked
// for, with "state" and "paused" agreeing, whatever the venue was before the reset.
TEST(VenueRuntime, AResetEndsInThePauseStateLastAskedFor) {
    using Step = DemoRuntime::ResetStep;
    enum class Ask { pause, resume };
    struct Case {
        const char* name;
        bool pausedBefore;
        std::vector<Ask> during;
        bool pausedAfter;
        Step heldAt = Step::resetHook;  // begun: before the reset's own pause
    };
    const std::vector<Case> cases = {
        {"paused, resumed during the reset", true, {Ask::resume}, false},
        {"running, paused during the reset", false, {Ask::pause}, true},
        {"running, paused as the reset begins", false, {Ask::pause}, true, Step::begun},
        {"paused, resumed as the reset begins", true, {Ask::resume}, false, Step::begun},
        {"paused, resumed and paused again", true, {Ask::resume, Ask::pause}, true},
        {"running, paused and resumed again", false, {Ask::pause, Ask::resume}, false},
        {"paused, nothing asked", true, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
        json scene = baseScene();
        scene["devices"].push_back(device("dev-a", "10.42.0.10", "0a:00:00:00:00:10", 1));
        auto runtime = std::make_unique<DemoRuntime>(scene, dir.path);
        auto manager = runtime->createLinkManager();
        runtime->startFleet();
        if (c.pausedBefore) runtime->pause();
        const auto gate = std::make_shared<ResetGate>();
        const LetGoOnExit letGoOnExit{gate};
        if (c.heldAt == Step::resetHook)
            runtime->setResetHook([gate] { gate->hold(); });
        else
            runtime->setResetStepHook([gate, heldAt = c.heldAt](Step step) {
                if (step == heldAt) gate->hold();
            });
        ASSERT_TRUE(runtime->beginReset());
        ASSERT_EQ(gate->reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        for (const Ask ask : c.during) {
            if (ask == Ask::pause)
                runtime->pause();
            else
                runtime->resume();
        }
        gate->letGo();
        ASSERT_TRUE(korvtest::eventually([&] { return runtime->state() != DemoRuntime::State::resetting; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(10)));
        const json state = runtime->stateJson();
        EXPECT_EQ(state["state"], c.pausedAfter ? "paused" : "running");
        EXPECT_EQ(state["paused"], c.pausedAfter);
        runtime->shutdown();
        runtime.reset();
        ::unsetenv("KORVRESPONDER_STATE_DIR");
    }
}

// A shutdown at any moment of a reset (as the reset thread begins, while the reset hook runs, while the
// fleet start builds its devices) returns once the step in progress has, and the reset takes no step after
// it: no rediscovery, no device built or started. The runtime then goes with no thread left to join.
TEST(VenueRuntime, AShutdownDuringAResetEndsItAtItsNextStep) {
    using Step = DemoRuntime::ResetStep;
    struct Case {
        const char* name;
        Step holdAt;  // resetHook: the reset hook itself holds, as the re-seed would run
    };
    const std::vector<Case> cases = {
        {"as the reset thread begins", Step::begun},
        {"inside the reset hook", Step::resetHook},
        {"during the fleet start", Step::deviceBuilt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
        json scene = baseScene();
        scene["devices"].push_back(device("dev-a", "10.42.0.10", "0a:00:00:00:00:10", 1));
        scene["devices"].push_back(device("dev-b", "10.42.0.11", "0a:00:00:00:00:11", 2));
        auto runtime = std::make_unique<DemoRuntime>(scene, dir.path);
        auto manager = runtime->createLinkManager();
        runtime->startFleet();
        ASSERT_EQ(runtime->runningDeviceCount(), 2u);

        std::atomic<pid_t> shutdownThread{0};
        std::future<void> shutdown;
        const auto gate = std::make_shared<ResetGate>();
        const LetGoOnExit letGoOnExit{gate};
        runtime->setResetStepHook([gate, holdAt = c.holdAt](Step step) {
            {
                std::lock_guard lock(gate->mutex);
                gate->steps.push_back(step);
            }
            if (step == holdAt && step != Step::resetHook) gate->hold();
        });
        if (c.holdAt == Step::resetHook) runtime->setResetHook([gate] { gate->hold(); });

        ASSERT_TRUE(runtime->beginReset());
        ASSERT_EQ(gate->reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        shutdown = std::async(std::launch::async, [&] {
            shutdownThread.store(::gettid());
            runtime->shutdown();
        });
        ASSERT_TRUE(korvtest::eventually([&] {
            return runtime->stopRequested() && shutdownThread.load() != 0 && korvtest::threadIsSleeping(shutdownThread.load());
        }, std::chrono::seconds(60)));
        EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the shutdown waits for the step in progress";
        const size_t stepsHeld = gate->stepCount();
        EXPECT_FALSE(runtime->beginReset()) << "no reset starts once a shutdown began";
        gate->letGo();
        ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        shutdown.get();
        EXPECT_EQ(gate->stepCount(), stepsHeld) << "the reset went on after the shutdown";
        EXPECT_EQ(runtime->runningDeviceCount(), 0u);
        runtime->startFleet();
        EXPECT_EQ(runtime->runningDeviceCount(), 0u) << "no device starts after a shutdown";
        EXPECT_EQ(gate->stepCount(), stepsHeld);
        runtime.reset();  // a thread left joinable would end the program here
        ::unsetenv("KORVRESPONDER_STATE_DIR");
    }
}

// A reset asked for as the shutdown begins either never starts or ends with it: no device runs after the
// shutdown and the runtime goes with no thread left to join. The shutdown follows the request at offsets
// from none to 100 µs, so that it meets the request before, inside and after its check.
TEST(VenueRuntime, AResetAskedForAsTheShutdownBeginsEndsWithIt) {
    TempDir dir;
    ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
    json scene = baseScene();
    scene["devices"].push_back(device("dev-a", "10.42.0.10", "0a:00:00:00:00:10", 1));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto runtime = std::make_unique<DemoRuntime>(scene, dir.path);
        auto manager = runtime->createLinkManager();
        runtime->startFleet();
        std::atomic<bool> asking{false};
        std::thread request([&] {
            asking.store(true);
            runtime->beginReset();
        });
        while (!asking.load()) std::this_thread::yield();
        const auto offset = std::chrono::steady_clock::now() + std::chrono::microseconds(5 * round);
        while (std::chrono::steady_clock::now() < offset) {
        }
        runtime->shutdown();
        request.join();
        EXPECT_EQ(runtime->runningDeviceCount(), 0u);
        runtime.reset();
    }
    ::unsetenv("KORVRESPONDER_STATE_DIR");
}

#include "controller/NXController.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "devicemodel/TickMutex.h"

namespace {

json chainEntry(uint32_t deviceId, const std::string& label) {
    return json{{"uid", {{"manufacturer", 0x7FF0}, {"device_id", deviceId}}},
                {"device_label", label},
                {"dmx_footprint", 4},
                {"dmx_start_address", 1}};
}

std::string labelOf(const RdmLabel& label) {
    return std::string(label.begin(), std::find(label.begin(), label.end(), '\0'));
}

}  // namespace

// One device with two chains and the server's controller on the fabric: the controller finds the root and
// every chain device with its label, as it would on a real network.
TEST(VenueRuntime, ControllerFindsOneDeviceWithTwoChains) {
    TempDir dir;
    ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
    json scene = baseScene();
    json node = device("pit", "10.42.0.10", "0a:00:00:00:00:10", 0x100);
    node["responderConfig"]["device"]["rdm"]["device_label"] = "Pit Node";
    node["responderConfig"]["device"]["names"] = {{"long", "Orchestra Pit Node"}, {"short", "Pit"}};
    node["responderConfig"]["device"]["artnet"]["ports"] = json::array(
        {json{{"direction", "output"}, {"rdm_devices", json::array({chainEntry(0x101, "Pit Wash 1"), chainEntry(0x102, "Pit Wash 2")})}},
         json{{"direction", "output"}, {"rdm_devices", json::array({chainEntry(0x111, "Pit Spot 1")})}}});
    scene["devices"].push_back(node);
    DemoRuntime runtime(scene, dir.path);
    auto links = runtime.createLinkManager();
    AcnCid cid;
    cid.bytes.fill(0x5A);
    std::unique_ptr<NXController> controller = runtime.createController(cid);

    std::atomic<bool> stop{false};
    std::thread tick([&] {
        while (!stop.load()) {
            runtime.waitWhilePaused();
            try {
                runtime.pumpNetwork();
                controller->tick();
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const std::map<uint32_t, std::string> expected = {
        {0x100, "Pit Node"}, {0x101, "Pit Wash 1"}, {0x102, "Pit Wash 2"}, {0x111, "Pit Spot 1"}};
    std::map<uint32_t, std::string> found;
    for (int i = 0; i < 300 && found != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const TickLock lock = controller->lockTickExecution();
        found.clear();
        for (const auto& [uid, remote] : controller->getRdmDeviceInfoManager()->getRemoteDevices())
            if (uid.manufacturerId == 0x7FF0 && expected.contains(uid.deviceId) && !labelOf(remote.deviceLabel).empty())
                found[uid.deviceId] = labelOf(remote.deviceLabel);
    }
    stop.store(true);
    tick.join();
    EXPECT_EQ(found, expected);
    runtime.shutdown();
    controller.reset();
    links.reset();
    ::unsetenv("KORVRESPONDER_STATE_DIR");
}

#include "artnet/ArtNetPackets.h"

// An ArtIpProg to a venue device writes its request file under the device's own folder and moves its link;
// the next fleet start gives the link the scene's address back and deletes the file.
TEST(VenueRuntime, ArtIpProgWritesUnderTheDeviceFolder) {
    TempDir dir;
    ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
    json scene = baseScene();
    scene["devices"].push_back(device("dev-a", "10.42.0.10", "0a:00:00:00:00:10", 1));
    DemoRuntime runtime(scene, dir.path);
    auto links = runtime.createLinkManager();
    runtime.startFleet();
    auto& socket = runtime.serverUdpFactory().createSocket();
    socket.open(6454);
    ArtIpProgMembers program;
    program.setCommand(ArtIpProgMembers::kCommandProgram | ArtIpProgMembers::kCommandIp | ArtIpProgMembers::kCommandMask);
    program.setProgIp(IPv4::fromOctets(10, 42, 0, 77));
    program.setProgSm(IPv4::fromOctets(255, 255, 255, 0));
    socket.sendPacket(IPv4::fromOctets(10, 42, 0, 10), 6454,
                      std::span<const uint8_t>(program.bytes.data(), program.wireLength()), runtime.serverLink());
    const fs::path request = dir.path / "responders" / "dev-a" / "ip-request";
    ASSERT_TRUE(korvtest::eventually([&] { return fs::exists(request); }, std::chrono::seconds(10), std::chrono::milliseconds(10)));
    std::ifstream in(request);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "10.42.0.77");
    // Nothing but the device folders and the simulator's state folder appear under the root.
    for (const auto& entry : fs::directory_iterator(dir.path))
        EXPECT_TRUE(entry.path().filename() == "responders" || entry.path().filename() == "state") << entry.path();
    runtime.startFleet();
    EXPECT_FALSE(fs::exists(request));
    EXPECT_EQ(runtime.deviceLinks()[0]->getIpAddress(), IPv4::fromOctets(10, 42, 0, 10));
    runtime.shutdown();
    ::unsetenv("KORVRESPONDER_STATE_DIR");
}

// A hosted device logs at the level of its own configuration, whatever the process logs: with the
// server at debug, a device left at its default (info) writes no line for each command it answers, and
// one configured for debug does.
TEST(VenueRuntime, AHostedDeviceLogsAtItsOwnLevel) {
    TempDir dir;
    ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
    CapturedLog log(NXLogging::LogLevel::debug);
    json scene = baseScene();
    scene["devices"].push_back(device("dev-10", "10.42.0.10", "0a:00:00:00:00:10", 10));
    json chatty = device("dev-11", "10.42.0.11", "0a:00:00:00:00:11", 11);
    chatty["responderConfig"]["logging"]["level"] = "debug";
    scene["devices"].push_back(chatty);
    DemoRuntime runtime(scene, dir.path);
    auto links = runtime.createLinkManager();
    runtime.startFleet();
    auto& socket = runtime.serverUdpFactory().createSocket();
    socket.open(6454);
    Answers answers(socket, 0x83);  // ArtRdm
    for (const uint32_t last : {10u, 11u}) {
        const auto rdm = simtest::rdmRequest(RdmUid{0x7FF0, last}, RdmUid{0x7FF0, 0x7F000001}, 1, 0x20, 0x0060);
        const ArtRdmMembers packet(0, 0, std::span<const uint8_t>(rdm).subspan(1));
        socket.sendPacket(IPv4::fromOctets(10, 42, 0, uint8_t(last)), 6454,
                          std::span<const uint8_t>(packet.bytes.data(), packet.wireLength()), runtime.serverLink());
    }
    EXPECT_TRUE(answers.cameFrom(runtime, 2)) << "both devices answer";
    EXPECT_EQ(korvtest::linesWith(log, "RDM over Art-Net: from"), 1u);
    runtime.shutdown();
    ::unsetenv("KORVRESPONDER_STATE_DIR");
}

// The generators' Art-Net DMX reaches a device only on the universes of its own ports, each pass, and
// follows a port that an ArtAddress moves.
// The fleet's thread sleeps until one of its devices has work: with nothing planned (no sensor to move,
// no time-out, nothing queued) it waits for a wake alone; a broadcast wakes it for every device it reaches,
// each answers, and the thread goes back to sleep.
TEST(VenueRuntime, TheFleetThreadSleepsUntilADatagramWakesItsDevices) {
    TempDir dir;
    ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
    json scene = baseScene();
    for (const char* last : {"10", "11"}) {
        json quiet = device(std::string("dev-") + last, std::string("10.42.0.") + last,
                            std::string("0a:00:00:00:00:") + last, uint32_t(std::stoi(last)));
        quiet["responderConfig"]["protocols"]["rdm"]["enabled"] = false;
        quiet["responderConfig"]["protocols"]["signet"]["enabled"] = false;
        scene["devices"].push_back(quiet);
    }
    DemoRuntime runtime(scene, dir.path);
    auto links = runtime.createLinkManager();
    runtime.startFleet();
    const auto sleepsUntilWoken = [] { return korvtest::inUntimedFutexWait(korvtest::blockedIn("demo-devices")); };
    // What the start planned (the nodes' first announcements) goes first.
    ASSERT_TRUE(korvtest::eventually(sleepsUntilWoken, std::chrono::seconds(20), std::chrono::milliseconds(5)));

    auto& socket = runtime.serverUdpFactory().createSocket();
    socket.open(6454);
    Answers answers(socket, 0x21);  // ArtPollReply
    const ArtPollMembers poll;
    socket.sendPacket(IPv4::fromOctets(10, 42, 0, 255), 6454,
                      std::span<const uint8_t>(poll.bytes.data(), poll.wireLength()), runtime.serverLink());
    EXPECT_TRUE(answers.cameFrom(runtime, 2)) << "both devices answer";
    EXPECT_TRUE(korvtest::eventually(sleepsUntilWoken, std::chrono::seconds(20), std::chrono::milliseconds(5)));
    runtime.shutdown();
    ::unsetenv("KORVRESPONDER_STATE_DIR");
}

TEST(VenueRuntime, DevicesReadTheGeneratorsOfTheirOwnUniversesOnly) {
    TempDir dir;
    ::setenv("KORVRESPONDER_STATE_DIR", (dir.path / "state").c_str(), 1);
    json scene = baseScene();
    // Universe 7, nobody's, goes first in every pass: a device that has read its own frame of a pass has
    // had the 7 of that pass before it.
    for (const int universe : {7, 6, 5})
        scene["dmxGenerators"].push_back(generator("artnet", universe, "10.42.0.20" + std::to_string(universe),
                                                   {{"type", "constant"}, {"value", universe}}));
    const std::map<std::string, uint16_t> own = {{"10.42.0.10", 5}, {"10.42.0.11", 6}};
    for (const auto& [ip, universe] : own) {
        json node = device("dev-" + ip.substr(ip.size() - 2), ip, "0a:00:00:00:00:" + ip.substr(ip.size() - 2),
                           universe);
        node["responderConfig"]["device"]["artnet"]["ports"] =
            json::array({json{{"universe", universe}, {"direction", "output"}}});
        scene["devices"].push_back(node);
    }
    demo::ManualSteadyTimeSource steady;
    DemoRuntime runtime(scene, dir.path, steady, 1'700'000'000'000'000);
    auto links = runtime.createLinkManager();
    runtime.startFleet();

    const auto seen = [&](const std::string& host) {
        std::vector<uint16_t> universes;
        runtime.withResponderForHost(host, [&](ResponderApp* app) {
            if (!app) return;
            for (const auto& state : app->universeMonitor().snapshot(3600).artNet) universes.push_back(state.universe);
        });
        std::sort(universes.begin(), universes.end());
        return universes;
    };
    const auto forget = [&] {
        for (const auto& [host, universe] : own)
            runtime.withResponderForHost(host, [](ResponderApp* app) { app->universeMonitor().clearObservations(); });
    };
    const auto pass = [&] {
        steady.advance(std::chrono::milliseconds(50));
        runtime.pumpNetwork();
    };
    const auto hasOwn = [&](const std::string& host, uint16_t universe) {
        const std::vector<uint16_t> universes = seen(host);
        return std::find(universes.begin(), universes.end(), universe) != universes.end();
    };
    const auto everyoneHasOwn = [&] {
        for (const auto& [host, universe] : own)
            if (!hasOwn(host, universe)) return false;
        return true;
    };

    pass();
    ASSERT_TRUE(korvtest::eventually(everyoneHasOwn, std::chrono::seconds(20), std::chrono::milliseconds(5)));
    // What was left of the first pass and the second pass up to each device's own frame.
    for (int round = 0; round < 2; ++round) {
        forget();
        pass();
        ASSERT_TRUE(korvtest::eventually(everyoneHasOwn, std::chrono::seconds(20), std::chrono::milliseconds(5)));
        for (const auto& [host, universe] : own) EXPECT_EQ(seen(host), std::vector<uint16_t>{universe}) << host;
    }

    auto& socket = runtime.serverUdpFactory().createSocket();
    socket.open(6454);
    ArtAddressMembers address;
    address.setSwOutByte(0, 7);
    address.setSwOutByteChangeRequested(0, true);
    socket.sendPacket(IPv4::fromOctets(10, 42, 0, 10), 6454,
                      std::span<const uint8_t>(address.bytes.data(), address.wireLength()), runtime.serverLink());
    forget();
    EXPECT_TRUE(korvtest::eventually(
        [&] {
            pass();
            return hasOwn("10.42.0.10", 7);
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5)))
        << "the moved port reads its new universe";
    runtime.shutdown();
    ::unsetenv("KORVRESPONDER_STATE_DIR");
}

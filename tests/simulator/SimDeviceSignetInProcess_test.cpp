// A stand-alone simulated device with its Sig-Net node and the server's Sig-Net protocol manager in one
// process, each in a namespace of its own on one segment: the device's run thread and socket threads, the
// manager's receive thread and tick thread, and the test's thread queueing RDM and reading both sides, all
// at once. This program also runs under ThreadSanitizer, which checks them together.
//
// The process's one link manager is the device's. The manager needs none: as the server hands it its
// shared dispatcher, the test hands it one over a socket opened inside the manager's namespace, whose
// multicast goes out on the namespace's route (as on a host with a default route).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimulatorTestSupport.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/BoostUdpSocket.h"
#include "net/testbed/NetTestbed.h"
#include "signet/Dispatcher.h"
#include "signet/KeyDerivation.h"
#include "signet/NodeReceiver.h"
#include "signet/Tid.h"
#include "signet/manager/ProtocolManager.h"
#include "simulator/DefaultConfigDocument.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderIntegrationFiles.h"
#include "simulator/SimulatedRdmDevice.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

namespace {

using korvtest::NetNamespace;
using korvtest::NetTestbed;
using korvtest::readText;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInProcessK0 = "6B6B0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789AB";
// Far beyond each event's time (the manager listens 10.5 s before its first poll) on a busy machine
// under ThreadSanitizer.
constexpr auto kInProcessWait = 60s;
const signet::Tuid kInProcessManagerTuid{0x7F, 0xF7, 0x00, 0x00, 0x00, 0xE5};

// What the manager reported, written on its tick thread under the harness lock.
struct InProcessManagerSeen {
    std::vector<signet::DiscoveryUpdate> discoveries;
    std::vector<signet::RdmTodUpdate> tods;
    std::vector<signet::RdmResponseUpdate> responses;
    std::vector<std::pair<bool, std::string>> setResults;
};

// The server's Sig-Net protocol manager over a socket of the manager's namespace, ticked every 10 ms
// under one lock as the controller ticks it under its tick mutex.
class InProcessSignetManager {
public:
    InProcessSignetManager(const NetNamespace& side, const NXSystemTimeInterface& time, const signet::Key32& k0) {
        {
            const auto inside = side.enter();
            socket_.open(signet::SIGNET_UDP_PORT);
        }
        signet::ManagerConfig config;
        config.managerTuid = kInProcessManagerTuid;
        config.manufacturerCode = 0x7FF7;
        config.scope = "local";
        config.securityMode = signet::SecurityMode::Secure;
        config.roleCapability = 12;
        config.deviceLabel = "KorvSet";
        config.modelName = "KorvSet";
        std::vector<signet::DiscoveryKeySet> keySets(1);
        keySets[0].id = "default";
        keySets[0].name = "Default";
        keySets[0].k0.assign(k0);
        signet::Key32 derived{};
        signet::derive_role_key(k0, signet::KeyRole::ManagerGlobal, derived);
        keySets[0].managerGlobalKey.assign(derived);
        signet::derive_role_key(k0, signet::KeyRole::Citizen, derived);
        keySets[0].citizenKey.assign(derived);

        manager_ = std::make_unique<signet::ProtocolManager>(time, nullptr,
                                                             std::make_shared<signet::Dispatcher>(&socket_));
        manager_->setManagerConfig(config);
        manager_->setKeySets(std::move(keySets));
        manager_->setUnifiedDeviceManager(&devices_);
        devices_.registerProtocolManager(manager_.get());
        manager_->setDiscoveryObserver([this](const signet::DiscoveryUpdate& u) { seen_.discoveries.push_back(u); });
        manager_->setRdmTodCallback([this](const signet::RdmTodUpdate& u) { seen_.tods.push_back(u); });
        manager_->setRdmResponseCallback([this](const signet::RdmResponseUpdate& u) { seen_.responses.push_back(u); });
        tick_ = std::thread([this] {
            while (!stop_) {
                {
                    const std::lock_guard lock(mutex_);
                    manager_->tick();
                }
                std::this_thread::sleep_for(10ms);  // the tick's period, not a wait for an event
            }
        });
    }
    ~InProcessSignetManager() {
        stop_ = true;
        tick_.join();
        manager_->setMode(ProtocolMode::Disabled);
        // The socket stops receiving before the dispatcher the manager holds goes.
        socket_.close();
        manager_.reset();
    }
    InProcessSignetManager(const InProcessSignetManager&) = delete;
    InProcessSignetManager& operator=(const InProcessSignetManager&) = delete;

    // Runs `fn` under the tick lock.
    template <typename F>
    auto with(F fn) {
        const std::lock_guard lock(mutex_);
        return fn(*manager_, seen_);
    }
    bool waitUntil(const std::function<bool(signet::ProtocolManager&, InProcessManagerSeen&)>& condition) {
        return korvtest::waitFor([&] { return with(condition); }, kInProcessWait, 20ms);
    }
    // Command threads reach these without the tick lock.
    signet::ProtocolManager& unlocked() { return *manager_; }

private:
    BoostUdpSocket socket_;
    UnifiedDeviceManager devices_;
    std::unique_ptr<signet::ProtocolManager> manager_;
    std::mutex mutex_;
    InProcessManagerSeen seen_;
    std::atomic<bool> stop_{false};
    std::thread tick_;
};

class SimDeviceSignetInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = NetTestbed::skipReason(); !reason.empty()) KORV_NEEDS_PEER(reason);
        dir = korvtest::makeSharedTempDir("sim-signet-inprocess");
        ASSERT_FALSE(dir.empty());
        bed = std::make_unique<NetTestbed>();
        deviceSide = &bed->addNamespace("sgid");
        managerSide = &bed->addNamespace("sgim");
        link = bed->connectToHub(*deviceSide, *managerSide, 94);
        const auto route = managerSide->ip({"route", "add", "224.0.0.0/4", "dev", link.interfaceB});
        ASSERT_EQ(route.exitCode, 0) << route.output;
    }
    void TearDown() override {
        stopDevice();
        bed.reset();
        korvtest::finishTempDir(dir, HasFailure(), "in-process Sig-Net device and manager");
    }

    // The device (secure, the K0 in its configuration) in its namespace: init there, and its run thread
    // started there.
    void startDevice() {
        json d = json::parse(responder::defaultConfigDocument());
        d["web"]["enabled"] = false;
        d["network"]["interface"]["name"] = link.interfaceA;
        d["protocols"]["signet"] = {{"enabled", true}, {"security_mode", "secure"}};
        d["device"]["signet"]["k0_hex"] = kInProcessK0;
        d["device"]["signet"]["device_label"] = "Sim Node";
        configPath = dir + "/device.json";
        std::ofstream(configPath) << d.dump(2);
        std::ostringstream errors;
        auto config = ResponderConfig::loadFromJson(d, configPath, errors);
        ASSERT_TRUE(config) << errors.str();
        // Set before any of the device's threads runs, cleared after they ended (stopDevice).
        ::setenv("KORVRESPONDER_STATE_DIR", (dir + "/state").c_str(), 1);
        const auto inside = deviceSide->enter();
        app = std::make_unique<ResponderApp>(std::move(*config));
        std::ostringstream out;
        ASSERT_TRUE(app->init(out)) << out.str();
        runner = std::thread([this] { app->run(); });
    }
    void stopDevice() {
        if (app) app->requestStop();
        if (runner.joinable()) runner.join();
        app.reset();
        ::unsetenv("KORVRESPONDER_STATE_DIR");
    }

    // The process's time source, as the server's: made before any thread starts, gone after all ended.
    NXLinuxSystemTime processTime;
    std::string dir;
    std::string configPath;
    std::unique_ptr<NetTestbed> bed;
    NetNamespace* deviceSide = nullptr;
    NetNamespace* managerSide = nullptr;
    korvtest::VethLink link;
    std::unique_ptr<ResponderApp> app;
    std::thread runner;
};

TEST_F(SimDeviceSignetInProcess, ManagerDiscoversSetsAndRoutesRdmToTheRunningDevice) {
    signet::Key32 k0{};
    ASSERT_TRUE(ResponderIntegrationFiles::parseHexBytes(kInProcessK0, k0));
    ASSERT_NO_FATAL_FAILURE(startDevice());
    RdmUid root;
    {
        const std::lock_guard lock(app->devicesMutex());
        root = app->rootDevice().getLocalDevice().uid;
    }
    const signet::RdmUidBytes rootBytes = root.toWire();
    // With no TUID configured the node's TUID is the root UID.
    const signet::Tuid tuid{rootBytes[0], rootBytes[1], rootBytes[2], rootBytes[3], rootBytes[4], rootBytes[5]};

    InProcessSignetManager manager(*managerSide, processTime, k0);
    // Discovered, authenticated, with its endpoint and (as first reported, before the SET below) its label.
    std::string firstLabel;
    ASSERT_TRUE(manager.waitUntil([&](signet::ProtocolManager&, InProcessManagerSeen& seen) {
        bool endpoint = false;
        for (const auto& update : seen.discoveries) {
            if (update.node.tuid != tuid) continue;
            endpoint = endpoint || (update.node.endpoint == 1 && update.node.authenticated);
            if (firstLabel.empty()) firstLabel = update.node.deviceLabel;
        }
        return endpoint && !firstLabel.empty();
    }));
    EXPECT_EQ(firstLabel, "Sim Node");

    // A label SET, confirmed, reaches the node the device's run thread ticks.
    ASSERT_TRUE(manager.with([&](signet::ProtocolManager& m, InProcessManagerSeen& seen) {
        std::vector<signet::ManagerCommandTlv> tlvs{{signet::TID_RT_DEVICE_LABEL, {0x00, 'D', 'e', 's', 'k'}}};
        return m.sendManagerSet(tuid, 0, std::move(tlvs), signet::UnauthenticatedLevelProtocolConfirmation::NotConfirmed,
                                [&seen](bool success, const std::string& message, std::span<const signet::ManagerCommandTlv>) {
                                    seen.setResults.emplace_back(success, message);
                                });
    }));
    ASSERT_TRUE(manager.waitUntil([](signet::ProtocolManager&, InProcessManagerSeen& seen) { return !seen.setResults.empty(); }));
    manager.with([](signet::ProtocolManager&, InProcessManagerSeen& seen) {
        EXPECT_TRUE(seen.setResults.front().first) << seen.setResults.front().second;
    });
    {
        const std::lock_guard lock(app->deviceLock());
        ASSERT_NE(app->signetReceiver(), nullptr);
        EXPECT_EQ(app->signetReceiver()->root.deviceLabel, "Desk");
    }
    {
        // The node's root is the device's RDM root: the label is its RDM label too.
        const std::lock_guard lock(app->devicesMutex());
        EXPECT_EQ(rdmLabelText(app->rootDevice().getLocalDevice().deviceLabel), "Desk");
    }
    EXPECT_TRUE(korvtest::waitFor(
        [&] { return readText(configPath + ".signet-session").find("\"device_label\": \"Desk\"") != std::string::npos; },
        kInProcessWait, 50ms))
        << readText(configPath + ".signet-session");

    // The TOD lists the root alone; a GET of its label, queued from this thread as a command thread
    // would, comes back through the node's RDM gateway.
    ASSERT_TRUE(manager.waitUntil([](signet::ProtocolManager&, InProcessManagerSeen& seen) { return !seen.tods.empty(); }));
    manager.with([&](signet::ProtocolManager&, InProcessManagerSeen& seen) {
        ASSERT_EQ(seen.tods.back().uids.size(), 1u);
        EXPECT_EQ(seen.tods.back().uids.front(), rootBytes);
    });
    signet::ProtocolManager& commands = manager.unlocked();
    ASSERT_TRUE(korvtest::waitFor([&] { return commands.routeOf(rootBytes) && commands.rdmFifoAvailable(rootBytes); },
                                  kInProcessWait, 20ms));
    const RdmUid source{0x7FF7, 0x000000E5};
    ASSERT_TRUE(commands.queueRdmCommand(rootBytes, simtest::rdmRequest(root, source, 1, 0x20, 0x0082), 0x6001, 10000));
    ASSERT_TRUE(manager.waitUntil([](signet::ProtocolManager&, InProcessManagerSeen& seen) { return !seen.responses.empty(); }));
    manager.with([&](signet::ProtocolManager&, InProcessManagerSeen& seen) {
        ASSERT_FALSE(seen.responses.front().responses.empty());
        const std::vector<uint8_t>& response = seen.responses.front().responses.front();
        ASSERT_GE(response.size(), 26u);
        EXPECT_TRUE(simtest::checksumGood(response));
        EXPECT_EQ(response[16], 0x00) << "not an ACK";
        EXPECT_EQ(response[20], 0x21);
        EXPECT_EQ(simtest::u16(response, 21), 0x0082);
        ASSERT_GE(response.size(), 24u + response[23]);
        EXPECT_EQ(std::string(response.begin() + 24, response.begin() + 24 + response[23]), "Desk") << "the label over RDM";
    });

    // The device stops (its sockets close) while the manager still polls it, and the manager's time-out
    // takes the node offline.
    stopDevice();
    EXPECT_TRUE(manager.waitUntil([&](signet::ProtocolManager& m, InProcessManagerSeen&) {
        signet::ManagerService* service = m.service();
        const auto node = service ? service->manager().findDiscoveredNode(tuid) : std::nullopt;
        return node && node->state != signet::NODE_STATE_ONLINE;
    }));
}

}  // namespace

#include "devicemodel/ProtocolManagerRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "devicemodel/UnifiedDeviceManager.h"

namespace {

struct RecordingManager : IUnifiedDeviceProtocolManager {
    RecordingManager(int id, std::string name, std::vector<std::string>& calls)
        : id(id), name(std::move(name)), calls(calls) {}
    ProtocolManagerId protocolId() const override { return static_cast<ProtocolManagerId>(id); }
    std::string getProtocolName() const override { return name; }
    void removeTimeoutedDevices(std::chrono::microseconds now) override {
        calls.push_back("timeout " + name + " " + std::to_string(now.count()));
    }
    void setMode(ProtocolMode value) override { current = value; }
    ProtocolMode mode() const override { return current; }
    void clearRemoteDevices() override { calls.push_back("clear " + name); }

    int id;
    std::string name;
    std::vector<std::string>& calls;
    ProtocolMode current = ProtocolMode::Active;
};

TEST(ProtocolManagerRegistry, FilesManagersByProtocolInRegistrationOrder) {
    std::vector<std::string> calls;
    RecordingManager llrpController(2, "llrp-controller", calls);
    RecordingManager llrpResponder(2, "llrp-responder", calls);
    RecordingManager rdm(1, "rdm", calls);
    RecordingManager odd(9, "odd", calls);  // unknown id: filed under ARTNET

    ProtocolManagerRegistry registry;
    registry.removeTimeoutedDevices(std::chrono::microseconds(1));  // empty: nothing
    registry.registerManager(nullptr);
    registry.registerManager(&llrpController);
    registry.registerManager(&odd);
    registry.registerManager(&llrpResponder);
    registry.registerManager(&rdm);
    EXPECT_EQ(registry.managers().size(), 4u);
    EXPECT_EQ(registry.managers().findEntry(UnifiedDevice::ARTNET)->second, &odd);

    registry.clearRemoteDevices();
    registry.removeTimeoutedDevices(std::chrono::microseconds(5));
    EXPECT_EQ(calls, (std::vector<std::string>{"clear rdm", "clear odd", "clear llrp-controller", "clear llrp-responder",
                                               "timeout rdm 5", "timeout odd 5", "timeout llrp-controller 5",
                                               "timeout llrp-responder 5"}));

    // The unified device manager forwards its time-outs.
    calls.clear();
    UnifiedDeviceManager manager(10);
    manager.registerProtocolManager(&rdm);
    manager.checkDevicesForTimeouts(std::chrono::microseconds(7));
    EXPECT_EQ(calls, (std::vector<std::string>{"timeout rdm 7"}));

    // The link queries default to nothing.
    EXPECT_TRUE(rdm.getDeviceRelationships().empty());
    EXPECT_FALSE(rdm.canProvideChildrenFor("RDM", "x"));
    EXPECT_TRUE(rdm.getChildrenFor("RDM", "x").empty());
}

TEST(ProtocolManagerRegistry, KeysOfEveryId) {
    const std::pair<int, UnifiedDevice::Protocol> cases[] = {
        {0, UnifiedDevice::ARTNET}, {1, UnifiedDevice::RDM},    {2, UnifiedDevice::LLRP},
        {3, UnifiedDevice::SACN},   {4, UnifiedDevice::RDMNET}, {5, UnifiedDevice::KALDOR},
        {6, UnifiedDevice::SIGNET}, {7, UnifiedDevice::ARTNET}, {-1, UnifiedDevice::ARTNET},
    };
    for (const auto& [id, key] : cases)
        EXPECT_EQ(ProtocolManagerRegistry::keyFor(static_cast<ProtocolManagerId>(id)), key) << id;
}

}  // namespace

namespace {

// The tick's time-out pass and a late registration run at the same time: the pass reads the registry
// under the manager's lock (clean under ThreadSanitizer) and reaches every manager registered before it.
TEST(ProtocolManagerRegistry, TimeoutPassesRaceRegistrationSafely) {
    struct CountingManager : IUnifiedDeviceProtocolManager {
        explicit CountingManager(std::atomic<int>& count) : count(count) {}
        ProtocolManagerId protocolId() const override { return static_cast<ProtocolManagerId>(1); }
        std::string getProtocolName() const override { return "rdm"; }
        void removeTimeoutedDevices(std::chrono::microseconds) override { ++count; }
        void setMode(ProtocolMode) override {}
        ProtocolMode mode() const override { return ProtocolMode::Active; }
        void clearRemoteDevices() override {}
        std::atomic<int>& count;
    };
    std::atomic<int> count{0};
    std::vector<std::unique_ptr<CountingManager>> managers;
    for (int i = 0; i < 8; ++i) managers.push_back(std::make_unique<CountingManager>(count));
    UnifiedDeviceManager manager(10);
    manager.registerProtocolManager(managers[0].get());
    std::atomic<bool> stop{false};
    std::thread tick([&] {
        while (!stop) manager.checkDevicesForTimeouts(std::chrono::microseconds(1));
    });
    for (size_t i = 1; i < managers.size(); ++i) {
        manager.registerProtocolManager(managers[i].get());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    tick.join();
    count = 0;
    manager.checkDevicesForTimeouts(std::chrono::microseconds(2));
    EXPECT_EQ(count.load(), 8);
}

}  // namespace

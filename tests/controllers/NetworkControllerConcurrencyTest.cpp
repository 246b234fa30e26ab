// A refresh thread, four readers (lists, lookups, snapshots, progress), a tick thread calling in like the
// device controller, reorders and rediscoveries at once. Meant for the ThreadSanitizer build; in the
// plain build it checks that nothing deadlocks and that every snapshot is consistent.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controllers/NetworkControllerTestSupport.h"
#include "rest/model/RdmDeviceChain.h"
#include "support/Eventually.h"

using namespace nctest;
using namespace std::chrono_literals;

TEST(NetworkControllerConcurrency, RefreshReadersReorderAndRediscovery) {
    FakeManagers managers;
    Parts parts;
    RigScope rig("rig-1");
    auto controller = std::make_shared<NetworkController>(managers, std::nullopt, makeDependencies(managers, parts));

    // Each pass connects a rotating set of 40 devices out of 60 (some appear, some leave).
    std::atomic<int> pass{0};
    parts.updater->setEveryPass([&pass](IDeviceRegistry& registry) {
        const int n = pass++;
        for (int i = 0; i < 60; ++i) {
            const std::string id = "dev-" + std::to_string(i);
            const bool wanted = (i + n) % 3 != 0;
            if (wanted && !registry.containsDevice(id))
                registry.addDevice(makeDevice(id, "1a2b:" + std::to_string(i + 1), "stable-" + std::to_string(i)));
            else if (!wanted && registry.containsDevice(id))
                registry.removeDevice(id);
        }
    });
    parts.chains->reorderChanges = true;

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) controller->refreshNetwork();
    });
    threads.emplace_back([&] {
        while (!stop) {
            reads += long(controller->getConnectedDevices().size() + controller->getDisconnectedDevices().size());
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            const auto device = controller->getDevicePtr("dev-" + std::to_string(i % 60));
            const auto byStable = controller->getDeviceByStableId("STABLE-" + std::to_string(i % 60));
            if (device) reads += long(device->getId().size());
            if (byStable) reads += long(byStable->getId().size());
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const auto snapshot = controller->getDeviceListSnapshot();
            for (const auto& device : snapshot->connected) ASSERT_NE(device, nullptr);
            std::set<std::string> seen;
            for (const auto& device : snapshot->connected) ASSERT_TRUE(seen.insert(device->getId()).second);
            reads += long(snapshot->connected.size());
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const DiscoveryProgress progress = controller->getDiscoveryProgress();
            reads += long(progress.identifyingDeviceIds.size());
            (void)controller->getServerStatus();
        }
    });
    // The device controller's calls from inside the controller tick.
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            TickLock tick = managers.lockTickExecution();
            const std::string id = "dev-" + std::to_string(i % 60);
            (void)controller->getDevicePtr(id);
            if (i % 7 == 0) controller->invalidateCachedDeviceData(id, DeviceCacheInvalidation::LiveStateOnly);
            if (i % 11 == 0) controller->removeDevice(id);
            controller->printStatus();
            tick = TickLock();
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            controller->reorderDevices({}, "req-" + std::to_string(i));
            if (i % 5 == 0) controller->rediscoverNetwork();
            controller->saveServerState(SaveReason::USER);
            std::this_thread::sleep_for(5ms);
        }
    });

    // At least 1.5 s of it, and until every kind of work has come round a few times.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(korvtest::eventually([&] { return parts.updater->passes.load() > 5 && reads.load() > 0; }, 30s));
    stop = true;
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(managers.pauses.load(), managers.resumes.load());
    EXPECT_EQ(controller->getServerStatus(), ServerStatusType::RUNNING);
    EXPECT_NE(parts.registry->getDevice("controller"), nullptr);
}

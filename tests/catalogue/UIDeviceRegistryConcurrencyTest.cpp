// Readers that hold and read devices while a writer publishes new versions, invalidates, removes and
// re-adds them. Run under ThreadSanitizer (make test-tsan); every build checks that no reader ever sees
// a device that mixes two versions.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/UIDevicePool.h"
#include "catalogue/UIDeviceRegistry.h"

namespace {

constexpr int kReaders = 8;
constexpr int kDevices = 4;
constexpr int kWriterRounds = 400;

std::string idOf(int n) { return "device-" + std::to_string(n); }

// Each version sets two fields to the same counter; a reader seeing them differ saw a torn device.
std::shared_ptr<UIDevice> version(int n, int counter) {
    auto d = std::make_shared<UIDevice>(idOf(n));
    d->setRdmUid("7ff7:" + std::to_string(n));
    d->setPosition(counter);
    d->setDmxUniverse(counter);
    d->setDeviceName("v" + std::to_string(counter));
    d->setConnectionStatus("connected");
    return d;
}

bool consistent(const UIDevice& d) {
    return d.getPosition() == d.getDmxUniverse() && d.getDeviceName() == "v" + std::to_string(d.getPosition());
}

}  // namespace

TEST(UIDeviceRegistryConcurrency, ReadersNeverSeeAMixedDevice) {
    UIDeviceRegistry registry;
    for (int n = 0; n < kDevices; ++n)
        registry.addDevice(version(n, 0));

    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::atomic<long> reads{0};
    std::atomic<int> readersStarted{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            std::vector<IDeviceRegistry::DevicePtr> held;  // kept across writer rounds
            long local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const int n = static_cast<int>(local % kDevices);
                if (auto d = registry.getDevice(idOf(n))) {
                    if (!consistent(*d))
                        ++torn;
                    if (held.size() < 32)
                        held.push_back(d);
                    else
                        held[static_cast<size_t>(local) % held.size()] = d;
                }
                for (const auto& d : held)
                    if (!consistent(*d))
                        ++torn;
                if (t % 2 == 0) {
                    for (const auto& d : registry.getAllDevices())
                        if (!consistent(*d))
                            ++torn;
                    (void)registry.findDeviceByRdmUid("7ff7:" + std::to_string(n));
                } else {
                    for (const UIDevice& d : registry.getDisconnectedDevices())
                        if (!consistent(d))
                            ++torn;
                    (void)registry.containsDevice(idOf(n));
                    (void)registry.deviceCount();
                }
                if (++local == 1)
                    ++readersStarted;
            }
            reads += local;
        });
    }

    // The writer starts once every reader has read: on a busy machine a writer that ran first would
    // finish before any read and check nothing.
    while (readersStarted.load() < kReaders)
        std::this_thread::yield();
    int counter = 0;
    for (int round = 0; round < kWriterRounds; ++round) {
        const int n = round % kDevices;
        ++counter;
        registry.updateDevice(idOf(n), [counter](UIDevice& d) {
            d.setPosition(counter);
            d.setDeviceName("v" + std::to_string(counter));
            d.setDmxUniverse(counter);
        });
        registry.replaceDevice(version(n, ++counter));
        registry.invalidateCachedDeviceData(idOf(n), round % 2 ? DeviceCacheInvalidation::IncludePorts
                                                               : DeviceCacheInvalidation::LiveStateOnly);
        registry.removeDevice(idOf(n));
        registry.startDiscovery();
        registry.addDevice(version(n, ++counter));
        if (round % 100 == 99) {
            registry.clearAll();
            for (int k = 0; k < kDevices; ++k)
                registry.addDevice(version(k, ++counter));
        }
    }
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(registry.deviceCount(), static_cast<size_t>(kDevices));
}

// Copies released on reader threads while the writer takes new ones from the pool: every copy a reader
// holds stays one whole version, whichever storage it was assigned over.
TEST(UIDevicePoolConcurrency, CopiesReleasedOnOtherThreadsStayWhole) {
    UIDeviceRegistry registry;
    const auto pool = UIDevicePool::create();
    pool->setLimit(16);
    registry.addDevice(version(0, 0));

    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            std::vector<IDeviceRegistry::DevicePtr> held;
            long local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (auto d = registry.getDevice(idOf(0))) {
                    if (held.size() < 8) held.push_back(d);
                    else held[static_cast<size_t>(local) % held.size()] = d;
                }
                for (const auto& d : held)
                    if (!consistent(*d)) ++torn;
                ++local;
            }
        });
    }
    for (int counter = 1; counter <= 2000; ++counter) {
        const auto current = registry.getDevice(idOf(0));
        ASSERT_TRUE(current);
        auto next = pool->copyOf(*current);
        next->setPosition(counter);
        next->setDmxUniverse(counter);
        next->setDeviceName("v" + std::to_string(counter));
        ASSERT_TRUE(registry.replaceDeviceIfCurrent(current, next));
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
}

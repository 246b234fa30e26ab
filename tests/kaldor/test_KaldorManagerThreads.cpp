// The gateway manager shared by threads, on the production client against a loopback server: passes on a
// tick thread while one thread removes, clears, moves and merges gateways and another reads the KALDOR
// records of the unified devices (both under the tick lock), and four threads change demand. Built under
// ThreadSanitizer too. Also: a gateway removed in the middle of a read is freed with its worker threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KaldorTestSupport.h"
#include "TestHttpServer.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorManager.h"
#include "support/Eventually.h"

namespace kaldor {
namespace {

using namespace std::chrono_literals;

// The loopback server answers every request with this one reply, so all four addresses in the
// thread test report the same MAC address.
const char* const kThreadGatewayIndex =
    R"({"code":200,"data":{"FirmwareVer":"V1","WebVer":"W1","MACAddress":"02:00:00:00:00:0A","RDMUID":"","OnTime":"1"}})";

// Installs the production HTTP client factory for the length of one test and puts back the one it
// found. Each test declares it first, so it is destroyed last, after the manager that uses the
// client.
class ManagerThreadsFactory {
public:
    // The old factory is read in the initializer list, before the body replaces it; the other way
    // round the destructor would restore the wrong one.
    ManagerThreadsFactory() : previous_(getHttpClientFactory()) { setHttpClientFactory(&createKaldorHttpClient); }
    ~ManagerThreadsFactory() { setHttpClientFactory(previous_); }

private:
    HttpClientFactory previous_;
};

TEST(KaldorManagerThreads, PassesMutationsRecordReadersAndDemandTogether) {
    ManagerThreadsFactory factory;
    kaldor_test::TestHttpServer server(kaldor_test::respond(200, kThreadGatewayIndex));
    TickMutex tickMutex;
    // Declared outside the manager's block so that it outlives the manager and can be searched for
    // leftover records afterwards.
    UnifiedDeviceManager devices(1000);
    {
        KaldorManager manager;
        manager.setTickMutex(&tickMutex);
        manager.setUnifiedDeviceManager(&devices);
        manager.setRequestTimeout(2000ms);
        manager.setEndpointRefreshIntervals({{KaldorEndpoint::index, 1s}});
        const std::vector<std::string> ips = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
        {
            const std::lock_guard lock(tickMutex);
            for (const std::string& ip : ips) manager.addDevice(ip, server.port(), "");
        }
        std::atomic<bool> stop{false};
        std::atomic<int> passes{0};
        std::vector<std::thread> threads;
        // The tick thread holds the lock for the pass alone and sleeps without it, which gives the
        // mutating and reading threads their turn.
        threads.emplace_back([&] {
            while (!stop.load()) {
                {
                    const std::lock_guard lock(tickMutex);
                    manager.tick();
                }
                ++passes;
                std::this_thread::sleep_for(2ms);
            }
        });
        threads.emplace_back([&] {
            // Four addresses and five cases have no common factor, so over 20 rounds each case
            // meets each neighbouring pair. Round 7, for example, takes a = ips[3] and b = ips[0],
            // and 7 % 5 = 2 merges them.
            for (int round = 0; !stop.load(); ++round) {
                std::this_thread::sleep_for(1ms);  // the tick mutex is not fair: leave the tick thread room
                const std::lock_guard lock(tickMutex);
                const std::string& a = ips[std::size_t(round) % ips.size()];
                const std::string& b = ips[std::size_t(round + 1) % ips.size()];
                switch (round % 5) {
                case 0: manager.removeDevice(a); break;
                case 1: manager.moveDevice(a, b); break;
                case 2: manager.mergeTrackedDeviceState(a, b); break;
                // Clears in one of three turns of this case: rounds 3, 18, 33 and so on.
                case 3: if (round % 15 == 3) manager.clear(); break;
                default: break;
                }
                // Puts back whatever the step above took away, under the same lock, so the next
                // pass has gateways to work on again.
                for (const std::string& ip : ips)
                    if (!manager.hasDevice(ip)) manager.addDevice(ip, server.port(), "");
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(1ms);
                const std::lock_guard lock(tickMutex);
                devices.visitDevices([](const UnifiedDevice& device) {
                    // The cast gives null for a device that has no KALDOR record, and such a
                    // device is passed over.
                    if (const auto* record = dynamic_cast<const KaldorDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::KALDOR))) {
                        // The volatile targets keep the compiler from dropping these reads, so
                        // ThreadSanitizer can see them race with a write.
                        volatile std::size_t touched = record->macAddress.size() + record->firmwareVersion.size();
                        (void)touched;
                        volatile int state = record->state;
                        (void)state;
                    }
                    return true;
                });
            }
        });
        // These threads take no tick lock, so the demand calls run against passes and mutations.
        // On ips[0], thread 0 arrives in even rounds with normal priority and thread 1 in odd
        // rounds with active, so both priorities meet on one gateway. Each request is released
        // with the same arguments, which leaves no demand behind when the loop stops.
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const std::vector<KaldorEndpoint> sections = {KaldorEndpoint(1 + t), KaldorEndpoint::cues};
                for (int round = 0; !stop.load(); ++round) {
                    const std::string& ip = ips[std::size_t(round + t) % ips.size()];
                    const auto priority = round % 2 ? EndpointDemandPriority::active : EndpointDemandPriority::normal;
                    manager.requestEndpoints(ip, sections, priority);
                    manager.releaseEndpoints(ip, sections, priority);
                }
            });
        }
        // Far from both a hang and a busy two-core machine under ThreadSanitizer.
        const bool ran = korvtest::eventually([&] { return passes.load() >= 100; }, 120s);
        // The wait's result is only checked after the joins: leaving the test early would destroy
        // joinable threads, which ends the whole process.
        stop.store(true);
        for (std::thread& thread : threads) thread.join();
        EXPECT_TRUE(ran);
        const std::lock_guard lock(tickMutex);
        manager.clear();
    }
    devices.visitDevices([](const UnifiedDevice& device) {
        EXPECT_EQ(device.getDeviceInfo(UnifiedDevice::KALDOR), nullptr) << "no record outlives its manager";
        return true;
    });
}

// Holds a read open on the server, removes the gateway and expects its device to be gone by the
// time the removal returns, with no waiting.
TEST(KaldorManagerThreads, AGatewayRemovedMidReadIsFreed) {
    ManagerThreadsFactory factory;
    std::atomic<int> held{0};
    // Reads the request and never answers, until the client goes away.
    kaldor_test::TestHttpServer server([&held](kaldor_test::Connection& connection) {
        kaldor_test::RecordedRequest request;
        if (!connection.readRequest(request)) return;
        // Counted once the whole request has arrived, so a count of 1 means that the client is now
        // waiting for its answer.
        ++held;
        connection.waitForClose();
    });
    KaldorManager manager;
    // Only a weak pointer is kept. A shared one held here would keep the device alive and the
    // check after the removal could not pass.
    std::weak_ptr<KaldorDevice> weak = manager.addDevice("127.0.0.1", server.port(), "");
    ASSERT_FALSE(weak.expired());
    manager.tick();
    ASSERT_TRUE(korvtest::eventually([&] { return held.load() == 1; }, 30s));
    EXPECT_TRUE(manager.isRequestInFlight("127.0.0.1"));
    ASSERT_TRUE(manager.removeDevice("127.0.0.1"));
    EXPECT_TRUE(weak.expired()) << "the device and its worker threads went with its entry";
    // One more pass after the removal, to show that the manager copes with a read whose gateway is
    // gone.
    manager.tick();
}

}  // namespace
}  // namespace kaldor

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "SessionTestSupport.h"
#include "rdm/RdmResponse.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkManagers.h"

namespace {

thread_local int lastCallbackId = -1;

// Ids of the RDM callbacks a runtime received, in order.
std::vector<int> callbackIds(const rttest::FakeNetworkManagers& managers) {
    std::vector<int> ids;
    const RdmResponseDetails details{};
    for (auto& callback : managers.rdmCallbacksCopy()) {
        lastCallbackId = -1;
        callback(details);
        ids.push_back(lastCallbackId);
    }
    return ids;
}

void expectUnavailable(const KorvSetRuntimeUnavailableError& error, std::atomic<int>& failures) {
    if (std::string(error.what()) != "KorvSet runtime is starting") failures.fetch_add(1);
}

}  // namespace

// Eight request threads make nested facade calls and hold facade tick locks while another thread starts
// and stops the runtime 1,000 times; one of them keeps registering RDM callbacks.
TEST(RuntimeStress, NestedCallsAndTickLocksAcrossStartStopCycles) {
    rttest::SessionScope session;
    rttest::FakeFactory factory;
    KorvSetRuntimeHost host{factory.factory()};
    LazyNetworkManagers managers{host};
    LazyDeviceController device{host};
    device.setFirmwareUpdateSessionChangedCallback([](const std::string&) {});

    constexpr int kCycles = 1000;
    constexpr int kWorkers = 8;
    std::atomic<bool> done{false};
    std::atomic<int> completedAdds{0};
    std::atomic<int> wrongErrors{0};
    std::atomic<long> forwarded{0};
    std::atomic<long> refused{0};
    // Per runtime start: how many callbacks had been added before its callbacks were applied.
    std::vector<int> addedBeforeApply;

    std::vector<std::thread> workers;
    // Should a thread fail to start, or a step throw, the test reports it: the workers already running are
    // stopped and joined on the way out instead of ending the program.
    struct StopAndJoin {
        std::atomic<bool>& done;
        std::vector<std::thread>& threads;
        ~StopAndJoin() {
            done = true;
            for (auto& thread : threads)
                if (thread.joinable()) thread.join();
        }
    } stopAndJoin{done, workers};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            int iteration = 0;
            while (!done) {
                ++iteration;
                try {
                    if (w == 0 && iteration % 20 == 0 && completedAdds < 400) {
                        const int id = completedAdds.load();
                        managers.addRdmResponseCallback([id](const RdmResponseDetails&) { lastCallbackId = id; });
                        completedAdds.fetch_add(1);
                    } else if (iteration % 2 == 0) {
                        // Nested: a scope, then facade calls that reuse it.
                        std::shared_ptr<void> scope = host.acquireScope();
                        managers.isKaldorEnabled();
                        managers.setKaldorEnabled(true);
                        forwarded.fetch_add(1);
                    } else {
                        TickLock lock = managers.lockTickExecution();
                        managers.isPausedForReset();
                        std::this_thread::yield();
                        forwarded.fetch_add(1);
                    }
                } catch (const KorvSetRuntimeUnavailableError& error) {
                    expectUnavailable(error, wrongErrors);
                    refused.fetch_add(1);
                }
                // Requests arrive, they do not spin: leave the cores to the cycling thread now and then.
                if (iteration % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        host.ensureStarted();
        addedBeforeApply.push_back(completedAdds.load());
        managers.applyCallbacksIfReady();
        device.applyCallbackIfReady();
        std::this_thread::yield();
        host.stop("test");
    }
    done = true;
    for (auto& worker : workers) worker.join();

    // A last runtime after every registration: it receives each callback once.
    host.ensureStarted();
    managers.applyCallbacksIfReady();
    device.applyCallbackIfReady();
    const auto finalIds = callbackIds(*factory.last()->managers);
    host.stop("test");

    EXPECT_EQ(wrongErrors, 0);
    EXPECT_GT(forwarded, 0);
    const auto records = factory.records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kCycles + 1));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& record = records[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(record->monitorStops, 1);
        EXPECT_EQ(record->commandShutdowns, 1);
        EXPECT_EQ(record->device->count("clearFirmwareUpdateSessionChangedCallback"), 1);
        EXPECT_EQ(record->device->count("setFirmwareUpdateSessionChangedCallback"), 1);
        EXPECT_TRUE(record->destroyed);
        EXPECT_EQ(record->managers->callsAfterTeardown, 0);
        const auto ids = callbackIds(*record->managers);
        const std::set<int> unique(ids.begin(), ids.end());
        EXPECT_EQ(unique.size(), ids.size()) << "a callback reached this runtime twice";
        if (i < addedBeforeApply.size()) {
            for (int id = 0; id < addedBeforeApply[i]; ++id) EXPECT_TRUE(unique.contains(id)) << id;
        }
    }
    const std::set<int> finalUnique(finalIds.begin(), finalIds.end());
    EXPECT_EQ(finalIds.size(), static_cast<std::size_t>(completedAdds.load()));
    EXPECT_EQ(finalUnique.size(), finalIds.size());
    RecordProperty("forwarded", std::to_string(forwarded.load()));
    RecordProperty("refused", std::to_string(refused.load()));
}

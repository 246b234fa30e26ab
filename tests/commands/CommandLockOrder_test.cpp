// The lock order of command execution: tick lock, then the coordinator's lock. A fall-back chain whose
// first attempt ends inside a reply hook, inside tick() or in a failed send starts its second attempt,
// which reads the resolved device through the owner-aware tick lock, without taking the tick mutex
// twice; and the same under load from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CommandTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "commands/TransportFallbackChain.h"
#include "llrp/ResolvedDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "support/NullNetworkManagers.h"

using namespace commandtest;
using S = CommandCheckStatus;

namespace {

const RdmUid kUid(0x7FF7, 0x42);

// The load test casts i % 3 to this enum, so it relies on exactly three values numbered from 0.
enum class FirstAttemptEnds { InReplyHook, InTick, InFailedSend };

// Turns the first poll reply handed to the command into a failure, which makes the chain move on
// to its second attempt from inside the reply hook.
struct FailOnPollReply : CommandCompletionPolicy {
    std::optional<CommandCheckResult> onArtPollReply(const ArtPollReplyMembers&) override {
        return CommandCheckResult::failure("state unchanged");
    }
};

// Succeeds on the first tick that reaches it, whatever time has elapsed, so the RDM attempt needs
// no peer and no answer.
struct SucceedOnTick : CommandCompletionPolicy {
    std::optional<CommandCheckResult> onTick(std::chrono::microseconds) override {
        return CommandCheckResult::success(nullptr, "ok");
    }
};

// Counts whole requests, not attempts: a chain that fails over Art-Net and succeeds over RDM adds
// one to each counter. The counters are atomic because the load test's loops poll them while other
// threads complete requests.
struct CountingObserver : ICommandObserver {
    std::atomic<int> requests{0}, succeeded{0};
    void onStarted(const Command&) override {}
    void onCompleted(const Command&, const CommandCheckResult&) override {}
    void onRequestCompleted(const RequestCompletionResult& r) override {
        ++requests;
        // Either status counts, so the tests do not depend on which of the two a chain reports
        // when its first attempt failed.
        if (r.status == RequestCompletionResult::PartiallySucceeded || r.status == RequestCompletionResult::Succeeded)
            ++succeeded;
    }
};

struct World {
    NullNetworkManagers network;
    RdmDeviceInfoManager rdmStore{16};
    // Takes the address of the mutex inside network, so network has to stay declared above it:
    // members are built in declaration order and destroyed in reverse.
    CommandCoordinator coordinator{&network.mutex};
    CountingObserver observer;
    std::atomic<int> rdmReads{0};

    World() {
        // The second attempt looks this UID up through the resolved device. Without the entry it
        // would end with DeviceNotFound and rdmReads would stay at 0.
        rdmStore.getOrCreateRemoteDevice(kUid, false);
        coordinator.addObserver(&observer);
    }

    // Takes the tick lock itself and releases it on return; both tests call it before they lock.
    ResolvedDevice resolve() {
        ResolvedDevice device;
        device.networkManagers = &network;
        device.rdmStore = &rdmStore;
        const TickLock lock = network.lockTickExecution();
        device.setRdmHandle(rdmStore, kUid);
        return device;
    }

    // Art-Net first, RDM second; the RDM attempt reads the resolved device as a runner does.
    CommandResult runChain(const ResolvedDevice& device, IPv4 node, const std::string& requestId, FirstAttemptEnds how) {
        const std::string key = "node-" + std::to_string(node.value);
        // Captures by value because the second attempt can start on another thread after runChain
        // has returned and its arguments are gone. Only this is a pointer, so the World must
        // outlive its chains.
        TransportAttempt artNet{"ARTNET", [=, this](const RequestId& id, std::function<void(const CommandCheckResult&)> done) {
                                    Command c;
                                    c.requestId = id;
                                    c.deviceId = device.deviceId;
                                    c.artNetTarget = node;
                                    c.dispatchKey = key;
                                    // A timeout of 0 lets the next tick end the attempt; 60'000 is
                                    // long enough that the reply or the failed send ends it
                                    // instead.
                                    c.timeout = how == FirstAttemptEnds::InTick ? 0 : 60'000;
                                    // Nothing is transmitted: the result alone picks the road, an
                                    // error for InFailedSend and success for the other two.
                                    c.send = [how]() -> std::expected<void, CommandError> {
                                        if (how == FirstAttemptEnds::InFailedSend)
                                            return std::unexpected(CommandError(ArtNetError{ArtNetError::SendFailed}));
                                        return {};
                                    };
                                    c.completion = std::make_unique<FailOnPollReply>();
                                    c.onComplete = std::move(done);
                                    return coordinator.submit(std::move(c));
                                }};
        TransportAttempt rdm{"ART_RDM", [=, this](const RequestId& id, std::function<void(const CommandCheckResult&)> done) {
                                 // Takes the tick lock through the owner-aware source: an empty lock here.
                                 if (!device.copyRdmDevice()) return CommandResult(std::unexpected(CommandError(DeviceError{DeviceError::DeviceNotFound})));
                                 // Reached only once the device was copied, so this counts second
                                 // attempts that really read it.
                                 ++rdmReads;
                                 Command c;
                                 c.requestId = id;
                                 c.deviceId = device.deviceId;
                                 c.rdmUid = kUid;
                                 c.dispatchKey = key;
                                 c.timeout = 60'000;
                                 c.send = [] { return std::expected<void, CommandError>(); };
                                 c.completion = std::make_unique<SucceedOnTick>();
                                 c.onComplete = std::move(done);
                                 return coordinator.submit(std::move(c));
                             }};
        TransportChainOptions options;
        options.label = "Identify";
        return runTransportFallbackChain(coordinator, device.deviceId, requestId, {artNet, rdm}, options);
    }

    // Both callers hold the tick lock here. Only the address is filled in, equal to the
    // artNetTarget of the waiting command.
    void deliverPollReply(IPv4 node) {
        ArtPollReplyMembers reply;
        reply.setIpAddress(node);
        coordinator.onArtPollReply(reply);
    }
};

}  // namespace

TEST(CommandLockOrder, SecondAttemptReadsTheResolvedDeviceOnEveryRoad) {
    // Each road gets a fresh World, so the expected counts below are 1 every time.
    for (auto how : {FirstAttemptEnds::InReplyHook, FirstAttemptEnds::InTick, FirstAttemptEnds::InFailedSend}) {
        World world;
        const ResolvedDevice device = world.resolve();
        const IPv4 node = IPv4::fromOctets(10, 0, 0, 7);
        {
            // An HTTP thread: the runner takes the tick lock first.
            const TickLock lock = world.network.lockTickExecution();
            // Must be true for InFailedSend as well: a first attempt that could not send does not
            // fail the chain.
            ASSERT_TRUE(world.runChain(device, node, "req", how));
        }
        // The block above has released the tick lock by now. Were it still held, this thread would
        // wait for it while join() waits for the thread.
        std::thread receiver([&] {
            // A receive path or the tick thread: holds the tick lock while the coordinator runs.
            const TickLock lock = world.network.lockTickExecution();
            // Shows that this thread took the mutex itself, unlike a nested request by the owner,
            // which gets an empty lock.
            ASSERT_TRUE(lock.owns_lock());
            if (how == FirstAttemptEnds::InReplyHook) world.deliverPollReply(node);
            // InTick needs both ticks: the first expires the Art-Net attempt and starts the RDM
            // one, the second lets that succeed.
            world.coordinator.tick();  // the timeout road, or nothing
            world.coordinator.tick();  // the RDM attempt succeeds
        });
        receiver.join();
        EXPECT_EQ(world.rdmReads.load(), 1);
        EXPECT_EQ(world.observer.requests.load(), 1);
        EXPECT_EQ(world.observer.succeeded.load(), 1);
        EXPECT_EQ(world.coordinator.activeCount(), 0u);
    }
}

TEST(CommandLockOrder, ManySubmittersOneReplyThreadOneTickThread) {
    World world;
    constexpr int kSubmitters = 8, kChains = 100;
    std::atomic<int> submittersDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
        threads.emplace_back([&, t] {
            const ResolvedDevice device = world.resolve();
            const IPv4 node = IPv4::fromOctets(10, 0, 1, uint8_t(t + 1));
            for (int i = 0; i < kChains; ++i) {
                const TickLock lock = world.network.lockTickExecution();
                // Over 100 chains this gives 34 reply-hook, 33 tick and 33 failed-send endings per
                // submitter.
                const auto how = FirstAttemptEnds(i % 3);
                EXPECT_TRUE(world.runChain(device, node, "t" + std::to_string(t) + "-" + std::to_string(i), how));
            }
            ++submittersDone;
        });
    }
    std::thread replies([&] {
        // Waits for completed requests rather than for submittersDone, since chains can still be
        // open after the last submit and need further replies and ticks.
        while (world.observer.requests.load() < kSubmitters * kChains) {
            for (int t = 0; t < kSubmitters; ++t) {
                // Locked anew for each reply, so submitters and the ticker can get in between two
                // deliveries.
                const TickLock lock = world.network.lockTickExecution();
                world.deliverPollReply(IPv4::fromOctets(10, 0, 1, uint8_t(t + 1)));
            }
            std::this_thread::yield();
        }
    });
    std::thread ticker([&] {
        while (world.observer.requests.load() < kSubmitters * kChains) {
            {
                // The inner block drops the lock before the yield, which gives the other threads a
                // chance to take it.
                const TickLock lock = world.network.lockTickExecution();
                world.coordinator.tick();
            }
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) thread.join();
    replies.join();
    ticker.join();
    EXPECT_EQ(submittersDone.load(), kSubmitters);
    EXPECT_EQ(world.observer.requests.load(), kSubmitters * kChains);
    EXPECT_EQ(world.observer.succeeded.load(), kSubmitters * kChains);
    // Equal to the request count, 8 * 100 = 800, because the Art-Net attempt fails on all three
    // roads and each chain therefore reads the device once.
    EXPECT_EQ(world.rdmReads.load(), kSubmitters * kChains);
    const TickLock lock = world.network.lockTickExecution();
    // The counters above can be right while state is left behind, so the coordinator must also
    // hold no active command, queued command or request group.
    EXPECT_EQ(world.coordinator.activeCount(), 0u);
    EXPECT_EQ(world.coordinator.queuedCount(), 0u);
    EXPECT_EQ(world.coordinator.requestGroupCount(), 0u);
}

// A device operation over the runtime host's lazy facades holds the rig it resolved the device in until it
// answers. An RDM file transfer: a close of that rig ends it within one wait slice ("The Rig was closed"),
// the stop waits for no network deadline, and no exchange reaches the rig opened after. A read: the
// close waits for it, so the resolved device's objects outlive it.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../runtime/SessionTestSupport.h"
#include "DeviceApiTestSupport.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"
#include "runtime/KorvSetRuntimeHost.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkManagers.h"
#include "support/Eventually.h"

using namespace api_test;

namespace {

constexpr uint16_t kInitiatePid = 0x1200;

uint16_t requestPid(const std::vector<uint8_t>& p) { return uint16_t((p[21] << 8) | p[22]); }

// Each rig gets its own network managers and device controller over one responder. Only weak
// references are kept: a closed rig's objects are freed, as the real teardown frees them.
// Runs a hook, once armed, at the next tick lock asked of it: the read test closes the rig there, after
// the device was resolved and before its model is read.
class HookedNetworkManagers : public FakeNetworkManagers {
public:
    TickLock lockTickExecution() override {
        if (armed && armed->exchange(false) && hook) hook();
        return FakeNetworkManagers::lockTickExecution();
    }
    std::atomic<bool>* armed = nullptr;
    std::function<void()> hook;
};

class FtcRigs {
public:
    std::function<std::vector<uint8_t>(std::span<const uint8_t>)> responder;
    std::function<void()> atTickLock;
    std::atomic<bool> armed{false};

    KorvSetRuntimeHost::Factory factory() {
        return [this] {
            auto network = std::make_shared<HookedNetworkManagers>();
            network->armed = &armed;
            network->hook = atTickLock;
            network->responder = [this](std::span<const uint8_t> request) { return responder(request); };
            auto controller = std::make_shared<FakeDeviceController>(*network);
            controller->addDevice(kDeviceId, {.rdm = true, .artNetTod = true});
            auto services = std::make_shared<KorvSetRuntimeServices>();
            services->networkManagers = network;
            services->deviceController = controller;
            const std::lock_guard lock(mutex_);
            networks_.push_back(network);
            return services;
        };
    }
    // Packets sent through rig `index` (0 first), while it runs.
    size_t sentThrough(size_t index) {
        const std::lock_guard lock(mutex_);
        auto network = index < networks_.size() ? networks_[index].lock() : nullptr;
        return network ? network->sentCount() : 0;
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<FakeNetworkManagers>> networks_;
};

struct CloseCase {
    const char* name;
    bool upload;  // a validation delay of the client; else a download whose initiate answers ACK_TIMER
};

TEST(DeviceApiRigClose, AReopenInsideATransferWaitEndsTheTransferAtItsNextSlice) {
    for (const CloseCase& c : {CloseCase{"ACK_TIMER wait", false}, CloseCase{"validation delay", true}}) {
        SCOPED_TRACE(c.name);
        rttest::SessionScope session;
        FtcDevice device;
        device.files[1] = std::vector<uint8_t>(100, 9);
        device.store.getLocalDevice().timing.validationDelayMs = 5000;
        FtcRigs rigs;
        rigs.responder = [&](std::span<const uint8_t> request) -> std::vector<uint8_t> {
            const std::vector<uint8_t> r(request.begin(), request.end());
            if (!c.upload && requestPid(r) == kInitiatePid && r[20] == 0x30)
                return makeResponse(kDeviceUid, r[15], 1, 0x31, kInitiatePid, std::vector<uint8_t>{0xFF, 0xFF});
            return device.answer(request);
        };
        KorvSetRuntimeHost host{rigs.factory()};
        LazyNetworkManagers managers{host};
        LazyDeviceController controller{host};
        DeviceApiNX api{controller, nullptr, &managers, nullptr};
        api.setRuntimeScope([&host] { return host.acquireScope(); });
        SteppingTime time;
        time.step = 100'000;
        api.setTimeSource(&time);
        host.ensureStarted();
        managers.applyCallbacksIfReady();

        std::atomic<int> slices{0};
        std::atomic<int> slicesAtStop{-1};
        std::thread reopen;
        api.setFtcSleeper([&](std::chrono::milliseconds) {
            if (++slices != 2) return;
            reopen = std::thread([&] {
                host.stop("test");
                host.ensureStarted();
            });
            // The stop has begun: it took the rig out (and may wait for this transfer).
            EXPECT_TRUE(korvtest::eventually([&] { return host.generation() > 1 || !host.isRuntimeAvailable(); },
                                             korvtest::kAtOnce));
            slicesAtStop = slices.load();
        });

        if (c.upload) {
            EXPECT_THROW(api.deviceDeviceIdRdmFtcFileUploadPost(kDeviceId, 1, std::vector<uint8_t>(50, 3)),
                         ks::core::RigClosedError);
        } else {
            std::string name;
            EXPECT_THROW(api.deviceDeviceIdRdmFtcFileDownloadGet(kDeviceId, 1, {}, name), ks::core::RigClosedError);
        }
        ASSERT_TRUE(reopen.joinable());
        reopen.join();
        // The transfer's waits run on the stepping clock and the sleeper returns at once, so "at once" is in the
        // slices: none is slept after the stop began (a transfer that missed the close sleeps out its deadline).
        EXPECT_EQ(slices.load(), slicesAtStop.load());
        managers.applyCallbacksIfReady();
        EXPECT_TRUE(host.isRuntimeAvailable());
        EXPECT_EQ(rigs.sentThrough(1), 0u);  // the rig opened after saw no exchange
        EXPECT_EQ(api.deviceDeviceIdRdmFtcCancelPost(kDeviceId), nlohmann::json({{"cancelRequested", false}}));
        host.stop("test");
    }
}

TEST(DeviceApiRigClose, AStopWaitsForADeviceReadThatResolvedInItsRig) {
    rttest::SessionScope session;
    FtcRigs rigs;
    rigs.responder = [](std::span<const uint8_t>) { return std::vector<uint8_t>{}; };
    KorvSetRuntimeHost host{rigs.factory()};
    LazyNetworkManagers managers{host};
    LazyDeviceController controller{host};
    DeviceApiNX api{controller, nullptr, &managers, nullptr};
    std::atomic<bool> stopDone{false};
    // Whether the stop had ended when the operation's last scope went: the read's own, at its reply.
    std::atomic<bool> stopDoneAtRelease{false};
    api.setRuntimeScope([&host, &stopDone, &stopDoneAtRelease]() -> std::shared_ptr<void> {
        std::shared_ptr<void> scope = host.acquireScope();
        if (!scope) return nullptr;
        void* held = scope.get();
        return std::shared_ptr<void>(held, [scope = std::move(scope), &stopDone, &stopDoneAtRelease](void*) mutable {
            stopDoneAtRelease = stopDone.load();
            scope.reset();
        });
    });

    std::atomic<pid_t> stopTid{0};
    std::thread stopper;
    rigs.atTickLock = [&] {
        stopper = std::thread([&] {
            stopTid = pid_t(::syscall(SYS_gettid));
            host.stop("test");
            stopDone = true;
        });
        // The stop has ended, or it waits for this operation.
        EXPECT_TRUE(korvtest::eventually(
            [&] {
                return stopDone.load() || (!host.isRuntimeAvailable() && stopTid.load() != 0 &&
                                           korvtest::threadIsSleeping(stopTid.load()));
            },
            korvtest::kAtOnce));
    };
    host.ensureStarted();
    rigs.armed = true;

    EXPECT_NO_THROW(api.deviceDeviceIdCuesGet(kDeviceId));  // reads the device model of the rig it resolved in
    ASSERT_TRUE(stopper.joinable());
    stopper.join();
    // Read at the reply, before its scope is given back: the stop, which waits for it, cannot have ended.
    EXPECT_FALSE(stopDoneAtRelease.load());
}

} // namespace

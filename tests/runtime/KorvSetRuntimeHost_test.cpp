#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "RuntimeTestSupport.h"
#include "SessionTestSupport.h"

using namespace std::chrono_literals;
using rttest::FakeFactory;
using State = KorvSetRuntimeHost::State;

namespace {

class RuntimeHostTest : public ::testing::Test {
protected:
    rttest::SessionScope session;
    FakeFactory factory;
    KorvSetRuntimeHost host{factory.factory()};

    void TearDown() override { host.stop("test"); }
};

using korvtest::eventually;

}  // namespace

TEST_F(RuntimeHostTest, StartsOnceAndReturnsTheRunningBundle) {
    EXPECT_EQ(host.state(), State::Idle);
    EXPECT_EQ(host.generation(), 0u);
    auto first = host.ensureStarted();
    auto second = host.ensureStarted();
    EXPECT_EQ(first, second);
    EXPECT_EQ(factory.calls, 1);
    EXPECT_EQ(host.generation(), 1u);
    EXPECT_TRUE(host.isRuntimeAvailable());
    EXPECT_EQ(host.runtime(), first);
}

TEST_F(RuntimeHostTest, ConcurrentStartsShareOneFactoryCall) {
    factory.delayMs = 100;
    auto a = std::async(std::launch::async, [&] { return host.ensureStarted(); });
    auto b = std::async(std::launch::async, [&] { return host.ensureStarted(); });
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(factory.calls, 1);
    EXPECT_EQ(host.generation(), 1u);
}

TEST_F(RuntimeHostTest, AFailedStartIsRecordedSharedWithWaitersAndRetried) {
    factory.throwNext = true;
    factory.hold = true;
    auto first = std::async(std::launch::async, [&] {
        try {
            host.ensureStarted();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("started");
    });
    ASSERT_TRUE(eventually([&] { return factory.calls == 1; }));
    // A second caller waits for the start in progress; the start fails once it is waiting.
    std::atomic<pid_t> waiterThread{0};
    auto waiter = std::async(std::launch::async, [&] {
        waiterThread = ::gettid();
        return host.ensureStarted();
    });
    ASSERT_TRUE(eventually([&] { return waiterThread != 0 && korvtest::threadIsSleeping(waiterThread); }));
    factory.hold = false;
    EXPECT_EQ(first.get(), "Controller provider returned null");
    try {
        waiter.get();
        ADD_FAILURE() << "the waiter got a bundle";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Controller provider returned null");
    }
    EXPECT_EQ(factory.calls, 1);
    EXPECT_EQ(host.state(), State::Failed);
    EXPECT_FALSE(host.isRuntimeAvailable());
    EXPECT_EQ(host.lastErrorMessage(), "Controller provider returned null");
    EXPECT_THROW(host.requireRuntime(), KorvSetRuntimeUnavailableError);

    factory.throwNext = false;
    EXPECT_NE(host.ensureStarted(), nullptr);
    EXPECT_EQ(host.lastErrorMessage(), "");
    EXPECT_EQ(host.generation(), 1u);
}

TEST_F(RuntimeHostTest, ANonStandardFailureReadsAsRuntimeStartupFailed) {
    factory.throwNonStandard = true;
    EXPECT_THROW(host.ensureStarted(), int);
    EXPECT_EQ(host.lastErrorMessage(), "Runtime startup failed");
    // A stop of a failed host only clears the error.
    host.stop("test");
    EXPECT_EQ(host.state(), State::Idle);
    EXPECT_EQ(host.lastErrorMessage(), "");
}

TEST_F(RuntimeHostTest, AHostWithoutFactoryFailsWithBadFunctionCall) {
    KorvSetRuntimeHost empty{KorvSetRuntimeHost::Factory{}};
    EXPECT_THROW(empty.ensureStarted(), std::bad_function_call);
    EXPECT_EQ(empty.state(), State::Failed);
    EXPECT_FALSE(empty.lastErrorMessage().empty());
}

TEST_F(RuntimeHostTest, AFactoryThatReturnsNullLeavesRunningWithoutABundle) {
    factory.returnNull = true;
    EXPECT_EQ(host.ensureStarted(), nullptr);
    EXPECT_EQ(host.state(), State::Running);
    EXPECT_FALSE(host.isRuntimeAvailable());
    EXPECT_FALSE(host.acquire());
    EXPECT_EQ(host.acquireScope(), nullptr);
    EXPECT_THROW(host.requireAcquire(), KorvSetRuntimeUnavailableError);
    host.stop("test");
    EXPECT_EQ(host.state(), State::Idle);
}

TEST_F(RuntimeHostTest, StopOnAnIdleHostChangesNothing) {
    host.stop("test");
    EXPECT_EQ(host.state(), State::Idle);
    EXPECT_EQ(host.generation(), 0u);
    EXPECT_EQ(factory.calls, 0);
}

TEST_F(RuntimeHostTest, StopWaitsForAHandleInFlightAndRefusesNewOnes) {
    host.ensureStarted();
    auto record = factory.last();
    std::promise<void> release;
    std::promise<void> held;
    std::thread request([&] {
        RuntimeHandle handle = host.acquire();
        ASSERT_TRUE(handle);
        EXPECT_TRUE(handle.ownsLock());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { host.stop("test"); });

    // The monitor is stopped and the tick thread joined while the request still runs.
    ASSERT_TRUE(eventually([&] { return record->monitorStops == 1; }));
    ASSERT_TRUE(eventually([&] { return host.state() == State::Stopping; }));
    // The monitor stops before the tick thread is joined: wait for the thread itself to end.
    ASSERT_TRUE(eventually([&] { return record->managers->tickThreadEnded.load(); }));
    const int ticks = record->managers->ticks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(record->managers->ticks, ticks);
    EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(record->device->count("clearFirmwareUpdateSessionChangedCallback"), 0);
    // Later requests get nothing, and never wait.
    EXPECT_FALSE(host.acquire());
    EXPECT_THROW(host.requireAcquire(), KorvSetRuntimeUnavailableError);

    release.set_value();
    request.join();
    stopping.get();
    EXPECT_EQ(host.state(), State::Idle);
    EXPECT_EQ(host.generation(), 1u);
    EXPECT_EQ(record->device->count("clearFirmwareUpdateSessionChangedCallback"), 1);
    EXPECT_EQ(record->managers->count("clearPollers"), 1);
    EXPECT_EQ(record->commandShutdowns, 1);
    EXPECT_TRUE(record->destroyed);

    host.ensureStarted();
    EXPECT_EQ(host.generation(), 2u);
    EXPECT_EQ(factory.calls, 2);
}

TEST_F(RuntimeHostTest, AStaleBundleGrantsNoHandleEvenWhenItsPointerIsKept) {
    auto bundle = host.ensureStarted();
    host.stop("test");
    RuntimeHandle handle(bundle, false);
    EXPECT_FALSE(handle);
    EXPECT_THROW(RuntimeHandle(bundle, true), KorvSetRuntimeUnavailableError);
}

TEST_F(RuntimeHostTest, NestedHandlesReuseTheOuterLock) {
    host.ensureStarted();
    {
        RuntimeHandle outer = host.acquire();
        ASSERT_TRUE(outer.ownsLock());
        EXPECT_TRUE(RuntimeHandle::currentThreadHoldsRuntime());
        {
            RuntimeHandle inner = host.requireAcquire();
            EXPECT_TRUE(inner);
            EXPECT_FALSE(inner.ownsLock());
            RuntimeHandle moved = std::move(inner);
            EXPECT_FALSE(inner);
            EXPECT_TRUE(moved);
        }
        EXPECT_TRUE(RuntimeHandle::currentThreadHoldsRuntime());
    }
    EXPECT_FALSE(RuntimeHandle::currentThreadHoldsRuntime());
}

TEST_F(RuntimeHostTest, AHandleOnAnotherBundleLocksItWithoutMarking) {
    auto other = factory.make();
    host.ensureStarted();
    {
        RuntimeHandle old(other, true);
        ASSERT_TRUE(old.ownsLock());
        {
            RuntimeHandle current = host.acquire();
            EXPECT_TRUE(current.ownsLock());
        }
        // The record still names the first bundle.
        EXPECT_TRUE(RuntimeHandle::currentThreadHoldsRuntime());
        RuntimeHandle nested(other, true);
        EXPECT_FALSE(nested.ownsLock());
    }
    EXPECT_FALSE(RuntimeHandle::currentThreadHoldsRuntime());
    other->stop();
}

TEST_F(RuntimeHostTest, AScopeKeepsTheBundleUntilItsLastCopyIsDropped) {
    EXPECT_EQ(host.acquireScope(), nullptr);
    host.ensureStarted();
    auto record = factory.last();
    std::promise<void> held;
    std::promise<void> dropped;
    std::thread request([&] {
        std::shared_ptr<void> scope = host.acquireScope();
        ASSERT_NE(scope, nullptr);
        std::shared_ptr<void> copy = scope;
        scope.reset();
        held.set_value();
        dropped.get_future().wait();
    });
    held.get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { host.stop("test"); });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout);
    EXPECT_FALSE(record->destroyed);
    dropped.set_value();
    request.join();
    stopping.get();
    EXPECT_TRUE(record->destroyed);
}

TEST_F(RuntimeHostTest, StartOrStopOnAThreadThatHoldsTheRuntimeIsRefused) {
    host.ensureStarted();
    auto scope = host.acquireScope();
    EXPECT_THROW(host.stop("test"), std::logic_error);
    EXPECT_THROW(host.ensureStarted(), std::logic_error);
    EXPECT_EQ(host.state(), State::Running);
    scope.reset();
    host.stop("test");
    EXPECT_EQ(host.state(), State::Idle);
}

TEST_F(RuntimeHostTest, TheTeardownRunsOnceAndSavesStateOnlyForAnOpenRig) {
    auto bundle = host.ensureStarted();
    auto record = factory.last();
    bundle->stop();
    bundle->stop();
    bundle.reset();
    host.stop("test");
    EXPECT_EQ(record->monitorStops, 1);
    EXPECT_EQ(record->commandShutdowns, 1);
    EXPECT_EQ(record->stateSaves, 0);

    SessionContext::currentSession().setRigId("rig-a");
    host.ensureStarted();
    record = factory.last();
    host.stop("test");
    EXPECT_EQ(record->stateSaves, 1);
    EXPECT_EQ(record->managers->count("setDiscoveryWindowFinishedCallback"), 1);
    EXPECT_FALSE(record->managers->hasWindowCallback());
}

TEST_F(RuntimeHostTest, AFailingTeardownStepIsLoggedOnceAndTheNextStepsRun) {
    SessionContext::currentSession().setRigId("rig-a");
    host.ensureStarted();
    auto record = factory.last();
    record->throwOnTeardown = true;
    record->managers->throwOnTeardown = true;
    record->device->throwOnTeardown = true;
    rttest::CapturedLog log(NXLogging::LogLevel::error);
    host.stop("test");
    const std::string text = log.finish();
    for (const char* label : {"dmxUniverseMonitor.stop", "networkManagers.clearDiscoveryWindowFinishedCallback",
                              "networkManagers.stopDiscoveryWindow", "networkManagers.clearPollers",
                              "deviceController.clearFirmwareUpdateSessionChangedCallback", "commands.shutdown",
                              "networkController.saveServerState"}) {
        const std::string needle = std::string("\"step\":\"") + label + "\"";
        const auto first = text.find(needle);
        ASSERT_NE(first, std::string::npos) << label << "\n" << text;
        EXPECT_EQ(text.find(needle, first + 1), std::string::npos) << label;
    }
    EXPECT_NE(text.find("KorvSet runtime cleanup step failed"), std::string::npos);
    EXPECT_NE(text.find("save failed"), std::string::npos);
    EXPECT_EQ(record->commandShutdowns, 1);
    EXPECT_EQ(record->stateSaves, 1);
    EXPECT_TRUE(record->destroyed);
    EXPECT_EQ(host.state(), State::Idle);
}

// A caller that waited out another thread's start shares what that start left, and nothing a stop left
// in between: the bundle of Running, the start's own error of Failed, else "KorvSet runtime is starting".
TEST(RuntimeHostWaiter, SharesOnlyTheOutcomeOfTheStartItWaitedFor) {
    const auto bundle = std::make_shared<KorvSetRuntimeServices>();
    const std::exception_ptr startError = std::make_exception_ptr(std::runtime_error("no controller"));
    struct Case {
        const char* name;
        State woken;
        std::exception_ptr error;
        const char* expected;  // "bundle", or the text of the exception
    };
    const Case cases[] = {
        {"the start ran", State::Running, nullptr, "bundle"},
        {"the start failed", State::Failed, startError, "no controller"},
        {"a stop cleared the failure", State::Failed, nullptr, "KorvSet runtime is starting"},
        {"a stop ran in between", State::Idle, nullptr, "KorvSet runtime is starting"},
        {"a stop is running", State::Stopping, nullptr, "KorvSet runtime is starting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string outcome;
        try {
            outcome = KorvSetRuntimeHost::sharedStartOutcome(c.woken, bundle, c.error) == bundle ? "bundle" : "other";
        } catch (const KorvSetRuntimeUnavailableError& e) {
            outcome = e.what();
        } catch (const std::runtime_error& e) {
            outcome = std::string(e.what()) == "no controller" ? e.what() : "wrong error";
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

// The per-thread records count a handle where it was taken; a scope dropped on another thread is a bug
// that a debug build stops at. An optimised build has no such check: there the misuse would only leave
// the taking thread's record counting a handle (the teardown's stop is then refused), so the case is
// a debug build's.
#ifndef NDEBUG
TEST_F(RuntimeHostTest, AScopeReleasedOnAnotherThreadIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    host.ensureStarted();
    EXPECT_DEBUG_DEATH(
        {
            std::shared_ptr<void> scope = host.acquireScope();
            std::thread([moved = std::move(scope)]() mutable { moved.reset(); }).join();
        },
        "released on the thread that took it");
}
#endif

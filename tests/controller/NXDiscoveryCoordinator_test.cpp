/*
 * Drives a discovery coordinator with fake protocol managers and a hand-moved clock, checking the
 * modes it pushes to them while a discovery window opens, moves, ends or is stopped. Ending takes
 * two steps: tick or stopDiscoveryWindow returns true under the caller's control, then the caller
 * runs the finished callback, which the tests count. Deadlines are exact because time passes only
 * through clock.advance. The last test replaces the callback and reads modes from other threads
 * while windows end.
 */
#include "controller/NXDiscoveryCoordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ControllerTestSupport.h"
#include "foundation/CapturedLog.h"

using namespace controllertest;

namespace {

// Keeps the last mode pushed to it, so a test can read what the coordinator applied. Each fake
// reports the same protocolId, so the tests tell managers apart by the key used at registration.
class FakeManager : public IProtocolManager {
public:
    FakeManager(std::string name, ProtocolMode initial) : name_(std::move(name)), mode_(initial) {}
    ProtocolManagerId protocolId() const override { return ProtocolManagerId::ArtNet; }
    std::string getProtocolName() const override { return name_; }
    void removeTimeoutedDevices(std::chrono::microseconds) override {}
    void setMode(ProtocolMode mode) override {
        mode_ = mode;
        // Counts pushes that leave the mode unchanged too, which mode() alone could not show.
        ++setModeCalls;
    }
    ProtocolMode mode() const override { return mode_; }
    void clearRemoteDevices() override {}

    int setModeCalls = 0;

private:
    std::string name_;
    ProtocolMode mode_;
};

using P = UnifiedDevice::Protocol;
constexpr auto A = ProtocolMode::Active;
constexpr auto Pa = ProtocolMode::Passive;
constexpr auto D = ProtocolMode::Disabled;

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        coordinator.registerProtocolManager(P::RDM, &rdm);
        coordinator.registerProtocolManager(P::ARTNET, &artnet);
        coordinator.registerProtocolManager(P::LLRP, &llrp);
        coordinator.registerProtocolManager(P::KALDOR, &kaldor);
        coordinator.setDiscoveryWindowFinishedCallback([this] {
            // The caller released its lock before running the callback.
            EXPECT_TRUE(tickMutex.try_lock());
            tickMutex.unlock();
            ++finished;
        });
    }
    // Applied modes in the order RDM, Art-Net, LLRP, Kaldor; the expected lists below follow it.
    std::vector<ProtocolMode> modes() const { return {rdm.mode(), artnet.mode(), llrp.mode(), kaldor.mode()}; }
    // What the controller does in its tick: the coordinator under the tick mutex, the callback after it.
    bool controllerTick() {
        // Carries the result out of the locked scope, so the callback can run after the unlock.
        bool ended = false;
        {
            std::lock_guard lock(tickMutex);
            ended = coordinator.tick(clock.now());
        }
        if (ended) coordinator.runWindowFinishedCallback();
        return ended;
    }

    // Declared before the coordinator, which holds its address, so it is built first and destroyed
    // last.
    TestClock clock;
    NXDiscoveryCoordinator coordinator{&clock};
    // One active, one disabled and two passive managers: a promoting window should change just the
    // passive pair.
    FakeManager rdm{"RDM", A}, artnet{"Art-Net", Pa}, llrp{"LLRP", D}, kaldor{"Kaldor", Pa};
    std::mutex tickMutex;
    int finished = 0;
};

TEST_F(CoordinatorTest, PromotingWindowDrivesEveryEnabledProtocolActiveAndRestoresAtTheDeadline) {
    EXPECT_EQ(modes(), (std::vector{A, Pa, D, Pa}));
    coordinator.startDiscoveryWindow(5s, true);
    EXPECT_TRUE(coordinator.discoveryWindowOpen());
    EXPECT_EQ(modes(), (std::vector{A, A, D, A}));  // a window never re-enables a disabled protocol

    clock.advance(5s - 1us);
    EXPECT_FALSE(controllerTick());
    EXPECT_EQ(modes(), (std::vector{A, A, D, A}));
    clock.advance(1us);  // exactly the deadline
    EXPECT_TRUE(controllerTick());
    EXPECT_EQ(modes(), (std::vector{A, Pa, D, Pa}));
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(coordinator.discoveryWindowOpen());
    clock.advance(10s);
    EXPECT_FALSE(controllerTick());
    EXPECT_EQ(finished, 1);
}

TEST_F(CoordinatorTest, StopRestoresAndReportsOnceAndOnlyForAnOpenWindow) {
    CapturedLog log;
    EXPECT_FALSE(coordinator.stopDiscoveryWindow());  // nothing open: no effect
    // The clock never moves in this test, so only the stop call can end this window.
    coordinator.startDiscoveryWindow(60s, true);
    // A configured mode set during a promoting window: disabled at once, passive at the end.
    coordinator.setProtocolMode(P::RDM, Pa);
    coordinator.setProtocolMode(P::ARTNET, D);
    EXPECT_EQ(modes(), (std::vector{A, D, D, A}));
    EXPECT_TRUE(coordinator.stopDiscoveryWindow());
    coordinator.runWindowFinishedCallback();
    // Restores what is configured now, not what applied at the start: RDM began Active and ends
    // Passive.
    EXPECT_EQ(modes(), (std::vector{Pa, D, D, Pa}));
    EXPECT_FALSE(coordinator.stopDiscoveryWindow());
    EXPECT_EQ(finished, 1);
    const auto lines = log.lines();
    // Of the three stop calls, only the one that found an open window may log this line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("discovery window interrupted, restoring configured protocol modes") !=
                                       std::string::npos;
                            }),
              1);
}

TEST_F(CoordinatorTest, NonPromotingWindowKeepsModesAndStillEnds) {
    CapturedLog log;
    // Registration may already have pushed a mode, so the check compares against this baseline.
    const int callsBefore = artnet.setModeCalls;
    coordinator.startDiscoveryWindow(1900ms, false);
    EXPECT_EQ(modes(), (std::vector{A, Pa, D, Pa}));
    EXPECT_GT(artnet.setModeCalls, callsBefore);  // pushed again, unchanged
    clock.advance(2s);
    EXPECT_TRUE(controllerTick());
    EXPECT_EQ(finished, 1);
    const auto lines = log.lines();
    const auto start = withEvent(lines, "controller.discovery.all_active_start");
    // ASSERT rather than EXPECT, since start[0] below needs an element.
    ASSERT_EQ(start.size(), 1u);
    // 1900 ms is logged in whole seconds, cut to 1 and not rounded to 2.
    EXPECT_EQ(field(start[0], "durationS"), "1");
    EXPECT_EQ(field(start[0], "promotePassive"), "0");
    EXPECT_EQ(countEvent(lines, "controller.discovery.all_active_end"), 1u);
}

TEST_F(CoordinatorTest, RestartingAnOpenWindowMovesItsDeadlineWithoutEndingIt) {
    coordinator.startDiscoveryWindow(10s, true);
    clock.advance(1s);
    coordinator.startDiscoveryWindow(2s, true);  // now ends at 3 s
    EXPECT_EQ(finished, 0);
    // The clock now reads 3 s less 1 us, so the window must still be open.
    clock.advance(2s - 1us);
    EXPECT_FALSE(controllerTick());
    clock.advance(1us);
    EXPECT_TRUE(controllerTick());
    EXPECT_EQ(finished, 1);
}

TEST_F(CoordinatorTest, OutOfRangeDurationsNeitherWrapNorLinger) {
    // Adding this to the current time would overflow a signed count; a deadline wrapped into the
    // past would end the window at the next tick.
    coordinator.startDiscoveryWindow(std::chrono::nanoseconds::max(), true);
    clock.advance(std::chrono::hours(24 * 365));
    EXPECT_FALSE(controllerTick());
    EXPECT_TRUE(coordinator.discoveryWindowOpen());
    // Replaces the window still open from above. The clock stays put, so a deadline already past
    // is enough to end it.
    coordinator.startDiscoveryWindow(-5s, true);  // ends at the next tick
    EXPECT_TRUE(controllerTick());
}

TEST_F(CoordinatorTest, RegistrationTakesTheManagersModeAndUnknownProtocolsReadActive) {
    FakeManager signet{"Sig-Net", Pa};
    coordinator.setProtocolMode(P::SIGNET, D);  // before registration
    EXPECT_EQ(coordinator.configuredMode(P::SIGNET), D);
    coordinator.registerProtocolManager(P::SIGNET, &signet);
    // The manager's Passive replaces the Disabled that was stored before it registered.
    EXPECT_EQ(coordinator.configuredMode(P::SIGNET), Pa);
    EXPECT_EQ(coordinator.protocolManager(P::SIGNET), &signet);
    // A null manager is accepted, and the protocol then reads like an unregistered one: no
    // manager, mode Active.
    coordinator.registerProtocolManager(P::SACN, nullptr);
    EXPECT_EQ(coordinator.protocolManager(P::SACN), nullptr);
    EXPECT_EQ(coordinator.protocolMode(P::SACN), A);
    EXPECT_EQ(coordinator.configuredMode(P::SACN), A);
    EXPECT_EQ(coordinator.resolvedMode(P::LLRP), D);
}

// Run under TSan (make test-tsan): the rig runtime replaces the callback from its own thread while
// windows end on the tick thread.
TEST_F(CoordinatorTest, ReplacingTheCallbackWhileWindowsEndIsSafe) {
    std::atomic<int> runs{0};
    std::atomic<bool> done{false};
    std::thread replacer([&] {
        for (int i = 0; !done.load(); ++i) {
            auto token = std::make_shared<int>(i);  // captured state that dies with the old callback
            // Reads the token so that a run touches the captured state. Since i counts up from
            // zero, a run adds 1.
            coordinator.setDiscoveryWindowFinishedCallback([token, &runs] { runs += *token >= 0 ? 1 : 0; });
        }
    });
    std::thread reader([&] {
        while (!done.load()) (void)coordinator.discoveryWindowOpen(), (void)coordinator.resolvedMode(P::ARTNET);
    });
    int windows = 0;
    for (; windows < 2000; ++windows) {
        {
            // Start and tick share this mutex, while the replacer and reader threads call the
            // coordinator without it.
            std::lock_guard lock(tickMutex);
            // Even windows promote and odd ones do not, 1000 of each.
            coordinator.startDiscoveryWindow(1us, windows % 2 == 0);
        }
        clock.advance(1us);
        EXPECT_TRUE(controllerTick());
    }
    done = true;
    replacer.join();
    reader.join();
    // The fixture's callback counts in finished until the first replacement, later ones in runs: 3
    // and 1997 would make 2000. The plain int suffices for finished, as callbacks run on this
    // thread through controllerTick.
    EXPECT_EQ(runs.load() + finished, windows);  // exactly one callback per window, whichever was stored
}

}  // namespace

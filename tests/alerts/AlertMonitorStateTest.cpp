// The alert monitor's rule states as the overview shows them, over a real store.
#include "AlertMonitorTestSupport.h"

namespace {

using namespace alertmonitortest;

// The state report renders the latest completed pass: it never waits for a tick in progress, whose
// transitions may wait on the store and the webhook side.
TEST_F(AlertMonitorStore, StateDoesNotWaitForARunningTick) {
    ASSERT_TRUE(repository_.putRule("rig-1", "offline", alerttest::offlineRule(), 0, 0));
    std::promise<void> entered;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocking{false};
    int ids = 0;
    AlertMonitor monitor(
        repository_,
        [&] {
            if (blocking.exchange(false)) {
                entered.set_value();
                released.wait();
            }
            return "id-" + std::to_string(++ids);
        },
        nullptr);
    monitor.tick("rig-1", frame(false, "Spot 1", 1000), 1000, kWall);
    blocking = true;
    std::thread ticking([&] { monitor.tick("rig-1", frame(true, "Spot 1", 2000), 2000, kWall + 1000); });
    entered.get_future().wait();  // the opening's identity: inside the tick, under the monitor's mutex
    auto reading = std::async(std::launch::async, [&] { return monitor.state("rig-1"); });
    const bool answered = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ticking.join();
    ASSERT_TRUE(answered) << "the state report waited for the tick";
    EXPECT_EQ(reading.get()["rules"][1]["state"], "normal");  // the completed pass
    EXPECT_EQ(monitor.state("rig-1")["rules"][1]["state"], "triggered");
}

TEST_F(AlertMonitorStore, StateOfAnInactiveRigFallsBackToTheStoredRows) {
    json disabled = alerttest::offlineRule();
    disabled["enabled"] = false;
    ASSERT_TRUE(repository_.putRule("rig-1", "a", alerttest::offlineRule(), 0, 0));
    ASSERT_TRUE(repository_.putRule("rig-1", "b", disabled, 0, 0));
    AlertMonitor monitor(repository_, counter(), nullptr);
    const json state = monitor.state("rig-1");
    ASSERT_EQ(state["rules"].size(), 2u);
    EXPECT_EQ(state["rules"][0]["state"], "unknown");
    EXPECT_EQ(state["rules"][1]["state"], "disabled");
    for (const json& rule : state["rules"]) {
        EXPECT_EQ(rule["targets"], json::object());
        EXPECT_FALSE(rule.contains("conditionState"));
    }
    EXPECT_EQ(state["incidents"], json::array());
    EXPECT_EQ(state["retentionDays"], 30);
}

// A rule over every device says how many of them it can judge; one that can judge none (the only device
// that gives the reading is offline) watches nothing and does not read "normal".
TEST_F(AlertMonitorStore, ARuleThatCanJudgeNoneOfItsDevicesSaysSo) {
    using W = Warning;
    struct Case {
        const char* label;
        std::vector<std::pair<Warning, Warning>> steps;  // devices "a" and "b", one pass each
        const char* state;
        int judged;
    };
    const std::vector<Case> cases = {
        {"the one device with the reading offline, the other without it", {{W::Offline, W::Unsupported}}, "unjudged", 0},
        {"both devices offline", {{W::Offline, W::Offline}}, "unjudged", 0},
        {"one offline, one normal", {{W::Offline, W::Off}}, "normal", 1},
        {"the device back and normal", {{W::Off, W::Unsupported}}, "normal", 1},
        {"a stale reading", {{W::Stale, W::Unsupported}}, "unknown", 0},
        {"in warning", {{W::On, W::Unsupported}}, "triggered", 1},
        {"in warning, then offline: its incident stays open", {{W::On, W::Unsupported}, {W::Offline, W::Unsupported}},
         "triggered", 0},
    };
    for (const char* grouping : {"combined", "perDevice"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(grouping) + ": " + c.label);
            onlyRule("warning", warningRule(grouping));
            AlertMonitor monitor(repository_, counter(), nullptr);
            tickWarnings(monitor, c.steps);
            const json state = monitor.state("rig-1");
            json rule;
            for (const json& row : state["rules"])
                if (row["id"] == "warning")
                    rule = row;
            EXPECT_EQ(rule["state"], std::string(c.state));
            EXPECT_EQ(rule["judgedTargets"], c.judged);
        }
    }
}

} // namespace

/*
 * Feeds an IncidentTracker hand-written observations and acknowledgements with explicit times, and
 * checks the transition each call returns and the state it leaves. The table test replays whole
 * timelines against a fresh tracker per row, covering how the trigger and recovery delays start,
 * restart and run out. The remaining tests use short call sequences for what survives a
 * resolution, repeated acknowledgement, restoring an active incident and rejected arguments. Times
 * passed to one tracker must not decrease, since it throws on an earlier one, so the order of
 * calls in a test matters.
 */
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/IncidentTracker.h"

namespace {

using namespace ks::alerts;

using Kind = std::optional<TransitionKind>;

// One observation. Steps are replayed in list order, so `at` must not decrease within a timeline.
struct TimelineStep {
    std::int64_t at;
    Truth truth;
    std::map<std::string, Truth> targets;
    // An empty value means the observation must report no transition.
    Kind expected;
    std::set<std::string> targetsAfter;  // checked when the step expects a transition
};

struct Timeline {
    const char* label;
    std::int64_t triggerDelay;
    std::int64_t recoveryDelay;
    std::vector<TimelineStep> steps;
};

// `truth` every `step` ms from `from` up to and including `to`; a transition only at `opensAt`.
std::vector<TimelineStep> repeated(Truth truth, std::int64_t from, std::int64_t to, std::int64_t step, Kind atEnd) {
    std::vector<TimelineStep> steps;
    // `atEnd` lands only on a step that hits `to` exactly, so the span must be a whole multiple of
    // `step`: 0 to 2500 by 1000 would stop at 2000 and never expect it. The waiting steps also
    // carry {"a"} as their target set, which is not compared because they expect no transition.
    for (std::int64_t at = from; at <= to; at += step)
        steps.push_back({at, truth, {{"a", truth}}, at == to ? atEnd : std::nullopt, {"a"}});
    return steps;
}

// Keeps the parts in the order given, so the caller must pass them in time order.
std::vector<TimelineStep> joinedSteps(std::initializer_list<std::vector<TimelineStep>> parts) {
    std::vector<TimelineStep> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

constexpr Truth kT = Truth::True;
constexpr Truth kF = Truth::False;
constexpr Truth kU = Truth::Unknown;

TEST(IncidentTrackerTimeline, TableOfTimelines) {
    // A wait counts from the first observation of its run and ends when the elapsed time reaches
    // the delay. With trigger 30000, Unknown at 10000 discards the run begun at 0; the new one
    // starts at 11000 and opens at 41000. With recovery 5000, False at 1000 is still pending at
    // 5999 and resolves at 6000. Target changes wait likewise: `b` turns True at 3000 and joins at
    // 5000, while `a`, merely Unknown, stays. A different proposal starts its wait anew, but
    // Unknown during a pending proposal does not.
    const std::vector<Timeline> timelines = {
        {"trigger 30000 opens at 30000", 30000, 0, repeated(kT, 0, 30000, 1000, TransitionKind::Opened)},
        {"unknown restarts the trigger wait", 30000, 0, joinedSteps({
            repeated(kT, 0, 9000, 1000, std::nullopt),
            {{10000, kU, {{"a", kU}}, std::nullopt, {}}},
            repeated(kT, 11000, 40000, 1000, std::nullopt),
            {{41000, kT, {{"a", kT}}, TransitionKind::Opened, {"a"}}}})},
        {"false while inactive ends the run", 2000, 0, {
            {0, kT, {{"a", kT}}, std::nullopt, {}},
            {1000, kF, {{"a", kF}}, std::nullopt, {}},
            {2000, kT, {{"a", kT}}, std::nullopt, {}},
            {4000, kT, {{"a", kT}}, TransitionKind::Opened, {"a"}}}},
        {"trigger 0 opens at once", 0, 0, {{5, kT, {{"a", kT}}, TransitionKind::Opened, {"a"}}}},
        {"recovery 5000", 0, 5000, {
            {0, kT, {{"a", kT}}, TransitionKind::Opened, {"a"}},
            {1000, kF, {{"a", kF}}, std::nullopt, {}},
            {5999, kF, {{"a", kF}}, std::nullopt, {}},
            {6000, kF, {{"a", kF}}, TransitionKind::Resolved, {"a"}}}},
        {"true cancels a pending resolution", 0, 5000, {
            {0, kT, {{"a", kT}}, TransitionKind::Opened, {"a"}},
            {1000, kF, {{"a", kF}}, std::nullopt, {}},
            {3000, kT, {{"a", kT}}, std::nullopt, {}},
            {4000, kF, {{"a", kF}}, std::nullopt, {}},
            {8999, kF, {{"a", kF}}, std::nullopt, {}},
            {9000, kF, {{"a", kF}}, TransitionKind::Resolved, {"a"}}}},
        {"targets join after the trigger delay and leave after the recovery delay", 2000, 3000, {
            {0, kT, {{"a", kT}, {"b", kU}}, std::nullopt, {}},
            {2000, kT, {{"a", kT}, {"b", kU}}, TransitionKind::Opened, {"a"}},
            {3000, kT, {{"a", kU}, {"b", kT}, {"c", kF}}, std::nullopt, {}},
            {4000, kT, {{"a", kU}, {"b", kT}, {"c", kF}}, std::nullopt, {}},
            {5000, kT, {{"a", kU}, {"b", kT}, {"c", kF}}, TransitionKind::Updated, {"a", "b"}},
            {6000, kT, {{"a", kF}, {"b", kT}}, std::nullopt, {}},
            {8999, kT, {{"a", kF}, {"b", kT}}, std::nullopt, {}},
            {9000, kT, {{"a", kF}, {"b", kT}}, TransitionKind::Updated, {"b"}}}},
        {"a changed proposal restarts its wait", 2000, 2000, {
            {0, kT, {{"a", kT}}, std::nullopt, {}},
            {2000, kT, {{"a", kT}}, TransitionKind::Opened, {"a"}},
            {3000, kT, {{"a", kT}, {"b", kT}}, std::nullopt, {}},
            {4000, kT, {{"a", kT}, {"c", kT}}, std::nullopt, {}},
            {5000, kT, {{"a", kT}, {"c", kT}}, std::nullopt, {}},
            {6000, kT, {{"a", kT}, {"c", kT}}, TransitionKind::Updated, {"a", "c"}}}},
        {"unknown keeps a pending proposal's start", 2000, 2000, {
            {0, kT, {{"a", kT}}, std::nullopt, {}},
            {2000, kT, {{"a", kT}}, TransitionKind::Opened, {"a"}},
            {3000, kT, {{"a", kT}, {"b", kT}}, std::nullopt, {}},
            {4000, kU, {{"a", kU}, {"b", kU}}, std::nullopt, {}},
            {5000, kT, {{"a", kT}, {"b", kT}}, TransitionKind::Updated, {"a", "b"}}}},
        {"a proposal back to the current set is dropped", 0, 2000, {
            {0, kT, {{"a", kT}, {"b", kT}}, TransitionKind::Opened, {"a", "b"}},
            {1000, kT, {{"a", kT}, {"b", kF}}, std::nullopt, {}},
            {2000, kT, {{"a", kT}, {"b", kT}}, std::nullopt, {}},
            {3000, kT, {{"a", kT}, {"b", kF}}, std::nullopt, {}},
            {5000, kT, {{"a", kT}, {"b", kF}}, TransitionKind::Updated, {"a"}}}},
    };
    for (const Timeline& timeline : timelines) {
        SCOPED_TRACE(timeline.label);
        // A new tracker for each row, so neither a pending wait nor the last seen time carries
        // over and every timeline can start near 0.
        IncidentTracker tracker(timeline.triggerDelay, timeline.recoveryDelay);
        for (const TimelineStep& step : timeline.steps) {
            SCOPED_TRACE(testing::Message() << "at " << step.at);
            const Kind result = tracker.observe(Evaluation{step.truth, step.targets}, step.at);
            EXPECT_EQ(result, step.expected);
            // Target sets are compared only at transitions; quiet steps may leave theirs empty.
            if (step.expected) {
                EXPECT_EQ(tracker.state.targets, step.targetsAfter);
            }
        }
    }
}

TEST(IncidentTrackerState, ResolvedKeepsTheEndedIncidentUntilTheNextOpening) {
    // With both delays 0 every change of truth takes effect in the observation that brings it.
    IncidentTracker tracker(0, 0);
    ASSERT_EQ(tracker.observe({kT, {{"a", kT}}}, 100), TransitionKind::Opened);
    ASSERT_EQ(tracker.acknowledge(150, std::string("ann")), TransitionKind::Acknowledged);
    ASSERT_EQ(tracker.observe({kF, {{"a", kF}}}, 200), TransitionKind::Resolved);
    // Resolution clears only the active flag: opening time, acknowledgement and targets stay
    // readable.
    EXPECT_FALSE(tracker.state.active);
    EXPECT_EQ(tracker.state.openedAt, 100);
    EXPECT_EQ(tracker.state.resolvedAt, 200);
    EXPECT_EQ(tracker.state.acknowledgedBy, "ann");
    EXPECT_EQ(tracker.state.targets, (std::set<std::string>{"a"}));
    // The next opening replaces the ended incident as a whole. Anything left from it, such as the
    // name "ann", would wrongly describe the new one.
    ASSERT_EQ(tracker.observe({kT, {{"b", kT}}}, 300), TransitionKind::Opened);
    EXPECT_EQ(tracker.state.openedAt, 300);
    EXPECT_FALSE(tracker.state.resolvedAt);
    EXPECT_FALSE(tracker.state.acknowledgedAt);
    EXPECT_FALSE(tracker.state.acknowledgedBy);
    EXPECT_EQ(tracker.state.targets, (std::set<std::string>{"b"}));
}

TEST(IncidentTrackerState, Acknowledgements) {
    IncidentTracker tracker(0, 0);
    EXPECT_EQ(tracker.acknowledge(10, std::string("ann")), std::nullopt);  // nothing active
    ASSERT_EQ(tracker.observe({kT, {{"a", kT}}}, 20), TransitionKind::Opened);
    // An empty name still acknowledges and records the time, but is stored as no name at all.
    EXPECT_EQ(tracker.acknowledge(30, std::string()), TransitionKind::Acknowledged);
    EXPECT_EQ(tracker.state.acknowledgedAt, 30);
    EXPECT_FALSE(tracker.state.acknowledgedBy);
    // The first acknowledgement wins: the second returns nothing, and the time stays 30 instead of
    // moving to 40.
    EXPECT_EQ(tracker.acknowledge(40, std::string("ann")), std::nullopt);
    EXPECT_EQ(tracker.state.acknowledgedAt, 30);
}

TEST(IncidentTrackerState, TimeMustNotGoBackwards) {
    IncidentTracker tracker(1000, 0);
    ASSERT_EQ(tracker.observe({kT, {{"a", kT}}}, 0), std::nullopt);
    // Nothing is active yet, so this acknowledges nothing, but it still advances the tracker's
    // clock to 500. That is why 499 is refused below.
    tracker.acknowledge(500, std::nullopt);
    const IncidentTracker before = tracker;
    for (const std::int64_t at : {std::int64_t{499}, std::int64_t{-1}}) {
        try {
            tracker.observe({kT, {{"a", kT}}}, at);
            // Reached only if observe did not throw.
            ADD_FAILURE() << at;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Incident time must be monotonic");
        }
    }
    EXPECT_THROW(tracker.acknowledge(10, std::nullopt), std::invalid_argument);
    EXPECT_THROW(tracker.checkTime(10), std::invalid_argument);
    // A rejected call must leave the tracker as it was, or the wait started at 0 would be lost.
    EXPECT_EQ(tracker.lastObservedAt, before.lastObservedAt);
    EXPECT_EQ(tracker.pendingSince, before.pendingSince);
    EXPECT_NO_THROW(tracker.observe({kT, {{"a", kT}}}, 500));  // the same time again
    // Opens because the wait still counts from 0: 1000 - 0 reaches the delay of 1000.
    EXPECT_EQ(tracker.observe({kT, {{"a", kT}}}, 1000), TransitionKind::Opened);
}

TEST(IncidentTrackerState, RestoreAndConstruction) {
    IncidentTracker restored(0, 0);
    // The arguments are the targets, whether the incident was acknowledged, and the time. The
    // opening time stays unset, and an acknowledged incident takes 700 as its acknowledgement
    // time.
    restored.restoreActive({"a", "b"}, true, 700);
    EXPECT_TRUE(restored.state.active);
    EXPECT_FALSE(restored.state.openedAt);
    EXPECT_EQ(restored.state.acknowledgedAt, 700);
    EXPECT_FALSE(restored.state.acknowledgedBy);
    EXPECT_EQ(restored.state.targets, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(restored.acknowledge(800, std::string("x")), std::nullopt);
    try {
        // The tracker is already in use, so even an empty target set is refused.
        restored.restoreActive({}, false, 900);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        // std::invalid_argument derives from std::logic_error, so the text is what tells this
        // failure from a bad time.
        EXPECT_STREQ(e.what(), "Incident restoration requires a fresh tracker");
    }

    IncidentTracker unacknowledged(0, 0);
    unacknowledged.restoreActive({"a"}, false, 0);
    EXPECT_FALSE(unacknowledged.state.acknowledgedAt);
    EXPECT_EQ(unacknowledged.acknowledge(0, std::string("ann")), TransitionKind::Acknowledged);

    IncidentTracker seen(0, 0);
    // This leaves nothing active, yet one observation is enough to make the tracker no longer
    // fresh. Time 10 is later than 5, so the time is not the reason for the throw.
    seen.observe({kF, {}}, 5);
    EXPECT_THROW(seen.restoreActive({"a"}, false, 10), std::logic_error);
    IncidentTracker negative(0, 0);
    EXPECT_THROW(negative.restoreActive({"a"}, false, -1), std::invalid_argument);
    // The time is checked before anything is stored.
    EXPECT_FALSE(negative.state.active);

    // One negative delay at a time, so each argument is shown to be checked by itself; 0 is valid
    // for both.
    const std::pair<std::int64_t, std::int64_t> invalidDelays[] = {{-1, 0}, {0, -1}};
    for (const auto& [trigger, recovery] : invalidDelays) {
        try {
            IncidentTracker invalid(trigger, recovery);
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Alert delays cannot be negative");
        }
    }
}

} // namespace

/*
 * Drives a CommandCoordinator on manual clocks through the life of its commands: submission,
 * waiting behind a dispatch key, sending, replies, timeouts, completion and shutdown. The tests
 * build commands with makeCommand, replace single call outs or the completion policy, and then
 * move time with advanceMs followed by tick, since a deadline takes effect only when the
 * coordinator is called. Results are read from the recording observer, which keeps started and
 * completed commands apart from the finished requests they belong to. Several tests call back into
 * the coordinator from an observer or a callback, so re-entrant calls are part of the behaviour
 * fixed here.
 */
#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "devicemodel/DevicePropertyType.h"
#include "foundation/CapturedLog.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

using namespace commandtest;
using S = CommandCheckStatus;

TEST(CommandModel, NamesMessagesAndMatcher) {
    // The casts pin the numbers as well as the names: 35 still has a name, and 36 gives "unknown"
    // instead of a null pointer. The status value 5 below is out of range in the same way.
    EXPECT_STREQ(devicePropertyTypeToString(DevicePropertyType(35)), "kaldorWebInterfaceUpdate");
    EXPECT_STREQ(devicePropertyTypeToString(DevicePropertyType(36)), "unknown");
    EXPECT_STREQ(devicePropertyTypeToString(DevicePropertyType(4)), "dmxAddress");
    EXPECT_STREQ(commandStatusName(CommandCheckStatus(5)), "Unknown");
    EXPECT_STREQ(commandStatusName(S::PartialSuccess), "PartialSuccess");
    const auto match = commandExactMatcher();
    const nlohmann::json object = {{"a", 1}};
    auto same = match(object, object);
    EXPECT_TRUE(same.matched);
    EXPECT_FALSE(same.truncated);
    EXPECT_TRUE(same.message.empty());
    EXPECT_EQ(same.actual, object);
    // On a mismatch, actual holds the second argument, the value that was found, and not the
    // expected one.
    auto other = match("x", "y");
    EXPECT_FALSE(other.matched);
    EXPECT_EQ(other.actual, "y");
}

TEST(CommandCoordinator, RefusesBadInputBeforeSendingAnything) {
    CoordinatorFixture f;
    int sends = 0;
    Command noSend = makeCommand("a");
    noSend.send = nullptr;
    Command moved = makeCommand("b");
    Command taker = std::move(moved);  // `moved` has no policy now
    (void)taker;
    Command counted = makeCommand("c");
    counted.send = [&] { ++sends; return std::expected<void, CommandError>(); };

    // A command without a send, one without a policy and an empty batch are all refused with the
    // same error. The checks after them show that a refusal leaves no trace: nothing sent, no
    // observer told and no request group left open.
    EXPECT_EQ(f.coordinator.submit(std::move(noSend)).error(), CommandError(DeviceError{DeviceError::InvalidParameter}));
    EXPECT_EQ(f.coordinator.submit(std::move(moved)).error(), CommandError(DeviceError{DeviceError::InvalidParameter}));
    EXPECT_EQ(f.coordinator.submitBatch({}).error(), CommandError(DeviceError{DeviceError::InvalidParameter}));
    EXPECT_EQ(sends, 0);
    EXPECT_TRUE(f.observer.started.empty());
    EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);

    ASSERT_TRUE(f.coordinator.submit(std::move(counted)));
    // The first "c" is still active, so its id is taken. The error is RequestPending and not
    // InvalidParameter, because the command itself is well formed.
    EXPECT_EQ(f.coordinator.submit(makeCommand("c")).error(), CommandError(DeviceError{DeviceError::RequestPending}));
    EXPECT_EQ(sends, 1);
}

TEST(CommandCoordinator, DispatchKeyRunsCommandsOneAtATimeInOrder) {
    CoordinatorFixture f;
    CapturedLog log(NXLogging::LogLevel::debug);
    // All three share node-1, so only a starts and the other two wait in the order they were
    // submitted.
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(f.coordinator.submit(makeCommand(id, {}, "node-1")));
    EXPECT_EQ(f.observer.started, std::vector<std::string>{"a"});
    EXPECT_EQ(f.coordinator.queuedCount(), 2u);
    // The queued command is neither offered replies nor timed out before it starts.
    f.clocks.advanceMs(5000);
    f.coordinator.tick();  // a times out; b starts now
    EXPECT_EQ(f.observer.started, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.observer.completed.size(), 1u);
    // The start time is taken when b leaves the queue, not when it was submitted. Otherwise the
    // time spent waiting would count against its own timeout.
    EXPECT_GT(f.observer.startedAt[1], f.observer.startedAt[0]);
    // Submitting with a queued command's id is refused.
    EXPECT_EQ(f.coordinator.submit(makeCommand("c", {}, "node-1")).error(),
              CommandError(DeviceError{DeviceError::RequestPending}));
    ASSERT_TRUE(f.coordinator.completeById("b", verdict(S::Success)));
    EXPECT_EQ(f.observer.started.back(), "c");
    ASSERT_TRUE(f.coordinator.completeById("c", verdict(S::Success)));
    EXPECT_FALSE(f.coordinator.isDispatchKeyBusy("node-1"));

    // The logged depth is the number of commands already waiting, without the new one: b finds 0
    // ahead of it and c finds 1. The refused second "c" must not add a message of its own.
    int depth0 = 0, depth1 = 0;
    for (const auto& line : log.lines()) {
        if (line.find("Command queued: dispatch key busy") == std::string::npos) continue;
        if (line.find("\"queueDepth\":\"0\"") != std::string::npos) ++depth0;
        if (line.find("\"queueDepth\":\"1\"") != std::string::npos) ++depth1;
    }
    EXPECT_EQ(depth0, 1);
    EXPECT_EQ(depth1, 1);
}

// However its commands are dispatched (no key, as Art-Net sends them; a key each; keys shared with a
// queue), a device holds at most the limit of commands waiting or running; one past it is refused, once
// logged, other devices go on, and an ended command makes room for one.
TEST(CommandCoordinator, CommandsPerDeviceAreCappedWhateverTheirKey) {
    using CC = CommandCoordinator;
    using Key = std::optional<std::string>;
    const CommandError pending = CommandError(DeviceError{DeviceError::RequestPending});
    struct Case {
        const char* name;
        std::function<Key(size_t)> keyOf;
    };
    // In the last case odd indexes have no key and even ones share port-0, port-2 and so on up to
    // port-198. That makes 100 keys, with 0, 200 and 400 all on port-0, so running and queued
    // commands count towards the limit together.
    const Case cases[] = {
        {"no dispatch key", [](size_t) { return Key(); }},
        {"a key of its own each", [](size_t i) { return Key("k" + std::to_string(i)); }},
        {"keyless and queued behind shared keys",
         [](size_t i) { return i % 2 ? Key() : Key("port-" + std::to_string(i % 200)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        // Each index gives its own command id and its own request id, so a wrongly accepted
        // command would show up as an extra request group. The 100 second timeout keeps the
        // commands alive until the clock is moved on purpose at the end.
        auto command = [&](size_t i, Key key, std::string device = "dev-1") {
            Command cmd = makeCommand("c" + std::to_string(i), "r" + std::to_string(i), std::move(key), 100'000);
            cmd.deviceId = std::move(device);
            return cmd;
        };
        auto refused = [&](Command cmd) {
            const CommandResult result = f.coordinator.submit(std::move(cmd));
            return !result && result.error() == pending;
        };
        for (size_t i = 0; i < CC::kCommandsPerDeviceLimit; ++i) ASSERT_TRUE(f.coordinator.submit(command(i, c.keyOf(i)))) << i;
        EXPECT_EQ(f.coordinator.deviceCommandCount("dev-1"), CC::kCommandsPerDeviceLimit);
        {
            // The capture starts after the device is full, so it sees just the three refusals
            // below, which together may log one warning.
            CapturedLog log;
            const size_t groups = f.coordinator.requestGroupCount();
            EXPECT_TRUE(refused(command(90'000, Key())));
            // The refusals cover no key, the key the first command used, and a key nobody holds. A
            // free key does not help, because the limit belongs to the device.
            EXPECT_TRUE(refused(command(90'001, c.keyOf(0))));
            EXPECT_TRUE(refused(command(90'002, Key("fresh-key"))));
            EXPECT_EQ(f.coordinator.requestGroupCount(), groups);
            EXPECT_EQ(korvtest::linesWith(log, "Refusing commands: too many commands for the device"), 1u);
        }
        ASSERT_TRUE(f.coordinator.submit(command(90'003, Key(), "dev-2")));
        // c1 is running and not queued in all three cases: it has no key in the first and third,
        // and k1 to itself in the second. Ending it frees one place, so the next command is
        // accepted and the one after that is refused.
        ASSERT_TRUE(f.coordinator.completeById("c1", verdict(S::Success)));
        EXPECT_TRUE(f.coordinator.submit(command(90'004, Key())));
        EXPECT_TRUE(refused(command(90'005, Key())));
        // Every command ends at its deadline, running or waiting: the device holds none afterwards.
        f.clocks.advanceMs(200'000);
        // A single pass has to end both kinds: the running commands are past their 100 seconds,
        // and the waiting ones are past the queue's wait limit. A count that missed one of these
        // exits would stay above zero and slowly lock the device out.
        f.coordinator.tick();
        EXPECT_EQ(f.coordinator.deviceCommandCount("dev-1"), 0u);
        EXPECT_EQ(f.coordinator.deviceCommandCount("dev-2"), 0u);
        EXPECT_EQ(f.coordinator.activeCount(), 0u);
    }
}

// Commands waiting behind a busy dispatch key: a bounded queue, a wait that ends at its own deadline on
// the monotonic reading, and an id index that follows every transition. Each step acts on the coordinator
// (on a manual clock), then the ids it must and must not hold are checked, with any further check.
TEST(CommandCoordinator, DispatchQueueCapWaitDeadlineAndIdIndex) {
    using CC = CommandCoordinator;
    constexpr int64_t kWait = CC::kQueuedCommandWaitLimitMs;
    constexpr int64_t kOutlastsWait = 2 * kWait;  // an active command that is still running when waits end
    const CommandError pending = CommandError(DeviceError{DeviceError::RequestPending});
    // One action and the state it must leave behind. The id lists are checked after each step and
    // not just at the end, so an id that leaks or disappears is pinned to the transition that
    // caused it.
    struct Step {
        const char* what;
        std::function<void(CoordinatorFixture&)> act;
        std::vector<std::string> known;    // queued, starting or active afterwards
        std::vector<std::string> unknown;  // ended, refused or dropped
        // Optional: an empty function is skipped by the loop at the end.
        std::function<void(CoordinatorFixture&)> check = {};
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The helpers return lambdas that capture by value, since the arguments are gone by the time
    // the step runs. A failed ASSERT inside one leaves only that lambda, so the remaining steps
    // still run.
    auto submit = [](std::string id, int64_t timeoutMs = 1000, std::string key = "k") {
        return [=](CoordinatorFixture& f) { ASSERT_TRUE(f.coordinator.submit(makeCommand(id, "r-" + id, key, timeoutMs))); };
    };
    auto complete = [](std::string id) {
        return [=](CoordinatorFixture& f) { ASSERT_TRUE(f.coordinator.completeById(id, verdict(S::Success))); };
    };
    // Moving the clock does nothing by itself; the tick after it is what applies the deadlines.
    auto waitAndTick = [](int64_t ms) {
        return [=](CoordinatorFixture& f) {
            f.clocks.advanceMs(ms);
            f.coordinator.tick();
        };
    };
    // Builds a check on the verdict a command ended with. The ASSERT on the iterator has to come
    // before the dereferences, because an id that never completed gives end().
    auto endedWith = [](std::string id, S status, std::string message) {
        return [=](CoordinatorFixture& f) {
            auto it = std::find_if(f.observer.completed.begin(), f.observer.completed.end(),
                                   [&](const auto& c) { return c.first == id; });
            ASSERT_NE(it, f.observer.completed.end()) << id;
            EXPECT_EQ(it->second.status, status);
            EXPECT_EQ(it->second.message, message);
        };
    };
    const std::vector<Case> cases = {
        {"a queued command starts when its key is released",
         {{"a runs", submit("a"), {"a"}, {}},
          {"b waits", submit("b"), {"a", "b"}, {}, [](CoordinatorFixture& f) { EXPECT_EQ(f.coordinator.queuedCount(), 1u); }},
          {"a ends, b starts", complete("a"), {"b"}, {"a"},
           [](CoordinatorFixture& f) { EXPECT_EQ(f.observer.started.back(), "b"); }},
          {"b ends", complete("b"), {}, {"a", "b"},
           [](CoordinatorFixture& f) { EXPECT_FALSE(f.coordinator.isDispatchKeyBusy("k")); }}}},
        {"a queued command times out at the end of its own wait, unsent",
         {{"a runs past every wait", submit("a", kOutlastsWait), {"a"}, {}},
          {"b waits", [](CoordinatorFixture& f) {
               Command b = makeCommand("b", "r-b", "k");
               b.timeoutMessage = "Node did not answer";
               // If b were sent after all, the throw would turn its verdict into a failure, and
               // the check for a timeout with b's own message would catch it.
               b.send = []() -> std::expected<void, CommandError> { throw std::logic_error("a timed-out wait sent"); };
               ASSERT_TRUE(f.coordinator.submit(std::move(b)));
           }, {"a", "b"}, {}},
          {"1 ms before the end of the wait", waitAndTick(kWait - 1), {"a", "b"}, {}},
          {"the wait ends", waitAndTick(1), {"a"}, {"b"},
           [=](CoordinatorFixture& f) {
               // The deadline that ended b is the queue's, but the text is b's own timeoutMessage.
               // Users see the same wording whether the command timed out waiting or running.
               endedWith("b", S::Timeout, "Node did not answer")(f);
               // Reported as started and ended, so its request completes like any timed-out one.
               EXPECT_EQ(f.observer.started, (std::vector<std::string>{"a", "b"}));
               // Only r-b is finished here. The command a is still running, so it keeps the key
               // and its own request stays open.
               ASSERT_EQ(f.observer.requests.size(), 1u);
               EXPECT_EQ(f.observer.requests[0].requestId, "r-b");
               EXPECT_EQ(f.observer.requests[0].status, RequestCompletionResult::TimedOut);
               EXPECT_EQ(f.observer.requests[0].message, "Node did not answer");
               EXPECT_TRUE(f.coordinator.isDispatchKeyBusy("k"));
               EXPECT_EQ(f.coordinator.queuedCount(), 0u);
           }}}},
        {"a release skips the commands whose wait is over",
         {{"a runs", submit("a", kOutlastsWait), {"a"}, {}},
          {"b waits", submit("b"), {"a", "b"}, {}},
          {"c waits, later", [](CoordinatorFixture& f) {
               // This sets the two waits 10 ms apart: b's ends at kWait and c's at kWait + 10.
               f.clocks.advanceMs(10);
               ASSERT_TRUE(f.coordinator.submit(makeCommand("c", "r-c", "k")));
           }, {"a", "b", "c"}, {}},
          {"b's wait is over, no tick yet; a ends", [](CoordinatorFixture& f) {
               // The clock now stands at 10 + (kWait - 10) = kWait, so b's wait is just over and c
               // has 10 ms left. Without a tick in between, the release itself has to find b
               // expired, end it and go on to c.
               f.clocks.advanceMs(kWait - 10);
               ASSERT_TRUE(f.coordinator.completeById("a", verdict(S::Success)));
           }, {"c"}, {"a", "b"},
           [=](CoordinatorFixture& f) {
               endedWith("b", S::Timeout, "Command timed out")(f);
               EXPECT_EQ(f.observer.started.back(), "c");
           }}}},
        {"a full queue refuses, and takes again once one starts",
         {{"a runs, the queue fills", [](CoordinatorFixture& f) {
               ASSERT_TRUE(f.coordinator.submit(makeCommand("a", "r-a", "k")));
               // With a running, this fills every waiting place. The step then expects q511 to be
               // known, which needs a limit of at least 512.
               for (size_t i = 0; i < CC::kQueuedCommandsPerKeyLimit; ++i)
                   ASSERT_TRUE(f.coordinator.submit(makeCommand("q" + std::to_string(i), "r-q", "k")));
           }, {"a", "q0", "q511"}, {}},
          {"one more is refused", [=](CoordinatorFixture& f) {
               CapturedLog log;
               // The group count is taken first because a refused command must not leave a group
               // for r-over behind. Such a group would have no command to end it and would never
               // be reported.
               const size_t groups = f.coordinator.requestGroupCount();
               EXPECT_EQ(f.coordinator.submit(makeCommand("over", "r-over", "k")).error(), pending);
               // The second refusal is there for the log check: a full queue warns once, not once
               // for each refused command.
               EXPECT_EQ(f.coordinator.submit(makeCommand("over-2", "r-over", "k")).error(), pending);
               EXPECT_EQ(f.coordinator.requestGroupCount(), groups);  // nothing counted for it
               EXPECT_EQ(korvtest::linesWith(log, "Refusing commands: dispatch key queue full"), 1u);
           }, {"a", "q511"}, {"over", "over-2"},
           [](CoordinatorFixture& f) {
               EXPECT_EQ(f.coordinator.queuedCount(), CC::kQueuedCommandsPerKeyLimit);
               // Other keys are not limited by this one.
               ASSERT_TRUE(f.coordinator.submit(makeCommand("elsewhere", "r-e", "other-key")));
           }},
          {"a ends, q0 starts, room for one", complete("a"), {"q0", "q511"}, {"a"},
           [=](CoordinatorFixture& f) {
               // q0 has moved from waiting to running, which frees one place. "over" takes it
               // under the id that was refused before, and "over-2" finds the queue full again.
               EXPECT_TRUE(f.coordinator.submit(makeCommand("over", "r-over", "k")));
               EXPECT_EQ(f.coordinator.submit(makeCommand("over-2", "r-over", "k")).error(), pending);
           }}}},
        {"a batch queues behind its own first command",
         {{"x and y in one request", [](CoordinatorFixture& f) {
               std::vector<Command> batch;
               // x holds the key beyond y's wait. y has no request id of its own and joins
               // r-batch, so the request stays open after y times out and is reported when x ends.
               batch.push_back(makeCommand("x", "r-batch", "k", kOutlastsWait));
               batch.push_back(makeCommand("y", {}, "k"));
               ASSERT_TRUE(f.coordinator.submitBatch(std::move(batch)));
           }, {"x", "y"}, {}},
          {"y's wait ends", waitAndTick(kWait), {"x"}, {"y"}, endedWith("y", S::Timeout, "Command timed out")},
          {"x ends", complete("x"), {}, {"x", "y"},
           [](CoordinatorFixture& f) {
               ASSERT_EQ(f.observer.requests.size(), 1u);  // the request, once both have ended
               EXPECT_EQ(f.observer.requests[0].requestId, "r-batch");
           }}}},
        {"a queued command whose send fails releases its key to the next",
         {{"a runs", submit("a"), {"a"}, {}},
          {"b waits, its send will fail", [](CoordinatorFixture& f) {
               Command b = makeCommand("b", "r-b", "k");
               // b fails at the moment it is started from the queue, inside the call that
               // completed a. The key must pass straight on to c in that same call, or c would be
               // stuck behind a command that no longer exists.
               b.send = [] { return std::expected<void, CommandError>(std::unexpect, RdmError{RdmError::SendFailed}); };
               ASSERT_TRUE(f.coordinator.submit(std::move(b)));
           }, {"a", "b"}, {}},
          {"c waits", submit("c"), {"a", "b", "c"}, {}},
          {"a ends: b fails, c starts", complete("a"), {"c"}, {"a", "b"},
           endedWith("b", S::Failure, "Failed to send RDM command")}}},
        {"shutdown drops queued and active ids",
         {{"a runs", submit("a"), {"a"}, {}},
          {"b waits", submit("b"), {"a", "b"}, {}},
          {"shutdown", [](CoordinatorFixture& f) { f.coordinator.shutdown(); }, {}, {"a", "b"}}}},
    };
    // Each case runs on a new fixture. Within a step the order is act, then the ids, then the
    // extra check, and the steps build on one another, so they cannot be reordered.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.what);
            step.act(f);
            for (const auto& id : step.known) EXPECT_TRUE(f.coordinator.hasCommandId(id)) << id;
            for (const auto& id : step.unknown) EXPECT_FALSE(f.coordinator.hasCommandId(id)) << id;
            if (step.check) step.check(f);
        }
    }
}

// While a command starts (its observers and send run), its id is taken: a call out cannot submit a twin.
TEST(CommandCoordinator, StartingCommandIdIsTaken) {
    CoordinatorFixture f;
    // Calls back into the coordinator while a command is being started. The base method runs first
    // so the start is still recorded, and coordinator must be set before the observer is added,
    // because onStarted dereferences it.
    struct TwinSubmitter : RecordingObserver {
        CommandCoordinator* coordinator = nullptr;
        std::vector<bool> known;
        std::vector<CommandResult> twins;
        void onStarted(const Command& c) override {
            RecordingObserver::onStarted(c);
            known.push_back(coordinator->hasCommandId(c.commandId));
            twins.push_back(coordinator->submit(makeCommand(c.commandId, "twin")));
        }
    } twinSubmitter;
    twinSubmitter.coordinator = &f.coordinator;
    f.coordinator.addObserver(&twinSubmitter);
    ASSERT_TRUE(f.coordinator.submit(makeCommand("a", "r", "k")));
    ASSERT_TRUE(f.coordinator.submit(makeCommand("b", "r2", "k")));
    // a was started directly by submit, while b is started here by the release of the key. Both
    // paths must hold the id during the call out, hence two entries in known and two refused
    // twins.
    ASSERT_TRUE(f.coordinator.completeById("a", verdict(S::Success)));  // b starts from the queue
    EXPECT_EQ(twinSubmitter.known, (std::vector<bool>{true, true}));
    ASSERT_EQ(twinSubmitter.twins.size(), 2u);
    for (const auto& twin : twinSubmitter.twins)
        EXPECT_EQ(twin.error(), CommandError(DeviceError{DeviceError::RequestPending}));
    // The refused twins had the same ids, so this also shows that a refusal does not remove the
    // entry of the real command.
    EXPECT_TRUE(f.coordinator.hasCommandId("b"));
    EXPECT_FALSE(f.coordinator.hasCommandId("a"));
}

TEST(CommandCoordinator, TimeoutAtTheDeadlineWithItsMessage) {
    CoordinatorFixture f;
    Command c = makeCommand("a", "r", {}, 1000);
    c.timeoutMessage = "Node did not answer";
    ASSERT_TRUE(f.coordinator.submit(std::move(c)));
    // A timeout of 0 does not mean "no timeout", and it does not end the command inside submit
    // either. The command stays active until the first tick.
    ASSERT_TRUE(f.coordinator.submit(makeCommand("zero", "r0", {}, 0)));
    // At 999 ms only "zero" may end. One more millisecond brings the clock to exactly 1000, and
    // the deadline itself already counts as timed out.
    f.clocks.advanceMs(999);
    f.coordinator.tick();
    ASSERT_EQ(f.observer.completed.size(), 1u);  // timeout 0 ends at the first tick
    EXPECT_EQ(f.observer.completed[0].second.message, "Command timed out");
    f.clocks.advanceMs(1);
    f.coordinator.tick();
    ASSERT_EQ(f.observer.completed.size(), 2u);
    EXPECT_EQ(f.observer.completed[1].second.status, S::Timeout);
    EXPECT_EQ(f.observer.completed[1].second.message, "Node did not answer");
    ASSERT_EQ(f.observer.requests.size(), 2u);
    // Requests are recorded in the order they finish, so index 0 is r0 and index 1 is r. The
    // request takes over the timeout message of its command.
    EXPECT_EQ(f.observer.requests[1].status, RequestCompletionResult::TimedOut);
    EXPECT_EQ(f.observer.requests[1].message, "Node did not answer");
    EXPECT_EQ(f.coordinator.activeCount(), 0u);
}

TEST(CommandCoordinator, PolicyTickReceivesTheMonotonicReading) {
    CoordinatorFixture f;
    std::chrono::microseconds seen{};
    Command c = makeCommand("a");
    auto policy = std::make_unique<ScriptedPolicy>();
    // Keeps the reading the policy was given and ends the command in the same call, which proves
    // that the hook ran in this tick.
    policy->tickHook = [&](std::chrono::microseconds now) {
        seen = now;
        return std::optional(verdict(S::Success));
    };
    c.completion = std::move(policy);
    ASSERT_TRUE(f.coordinator.submit(std::move(c)));
    f.clocks.wallMicros -= 3'600'000'000;  // the wall clock jumps back an hour: schedules do not care
    f.coordinator.tick();
    // The policy gets microseconds and the fixture counts nanoseconds, hence the division. A
    // reading from the wall clock would be off after the jump back.
    EXPECT_EQ(seen.count(), f.clocks.steadyNanos / 1000);
    EXPECT_EQ(f.observer.completed.at(0).second.status, S::Success);
}

// An id may name a command, or a request that has exactly one active command. For r2 the answer
// changes as its commands end: it is refused while b and c are both active, and accepted once only
// c is left.
TEST(CommandCoordinator, CompleteByCommandOrRequestId) {
    CoordinatorFixture f;
    ASSERT_TRUE(f.coordinator.submit(makeCommand("a", "r1")));
    ASSERT_TRUE(f.coordinator.submit(makeCommand("b", "r2")));
    ASSERT_TRUE(f.coordinator.submit(makeCommand("c", "r2")));
    EXPECT_FALSE(f.coordinator.completeById("nothing", verdict(S::Success)));
    EXPECT_FALSE(f.coordinator.completeById("r2", verdict(S::Success)));  // two active commands
    EXPECT_TRUE(f.coordinator.completeById("r1", verdict(S::Success)));    // the only one of r1
    EXPECT_TRUE(f.coordinator.completeById("b", verdict(S::Success)));
    EXPECT_TRUE(f.coordinator.completeById("r2", verdict(S::Success)));    // c is now the only one
    EXPECT_EQ(f.coordinator.activeCount(), 0u);
    ASSERT_EQ(f.observer.requests.size(), 2u);  // r2 reported once, after both ended
    EXPECT_EQ(f.observer.requests[1].requestId, "r2");
}

// The policy may settle a command as soon as it is sent. No answer and KeepWaiting both leave it
// active, and any final verdict ends it before submit returns.
TEST(CommandCoordinator, OnStartVerdicts) {
    struct Case {
        std::optional<S> answer;
        size_t active;
        size_t completed;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 1, 0}, {S::KeepWaiting, 1, 0}, {S::Success, 0, 1},
                                           {S::Failure, 0, 1}}) {
        CoordinatorFixture f;
        Command command = makeCommand("a", "r", "k");
        auto policy = std::make_unique<ScriptedPolicy>();
        policy->start = [&] { return c.answer ? std::optional(verdict(*c.answer)) : std::nullopt; };
        command.completion = std::move(policy);
        auto result = f.coordinator.submit(std::move(command));
        // submit succeeds even when the verdict is Failure. Its result tells whether the command
        // was accepted and sent, and the verdict goes to the observers.
        ASSERT_TRUE(result);
        EXPECT_EQ(commandResultRequestId(*result), "r");
        EXPECT_EQ(f.coordinator.activeCount(), c.active);
        EXPECT_EQ(f.observer.completed.size(), c.completed);
        // The key has to follow the command: held while it is active, and free again if it ended
        // during its own start.
        EXPECT_EQ(f.coordinator.isDispatchKeyBusy("k"), c.active == 1);
    }
}

TEST(CommandCoordinator, SendErrorReachesObserversCallbackAndCaller) {
    CoordinatorFixture f;
    std::vector<std::string> order;
    // Writes into the same list as the callback and the caller below, so the three can be compared
    // in one sequence.
    struct Ordered : RecordingObserver {
        std::vector<std::string>* order;
        void onCompleted(const Command& c, const CommandCheckResult& r) override {
            order->push_back("observer");
            RecordingObserver::onCompleted(c, r);
        }
    } ordered;
    ordered.order = &order;
    f.coordinator.addObserver(&ordered);
    Command c = makeCommand("a", "r", "k");
    c.send = [] { return std::expected<void, CommandError>(std::unexpect, RdmError{RdmError::SendFailed}); };
    c.onComplete = [&](const CommandCheckResult& r) {
        order.push_back("callback");
        EXPECT_EQ(r.status, S::Failure);
        EXPECT_EQ(r.message, "Failed to send RDM command");
    };
    // Runs a whole command on "k" first, so the key has been used and released. The command c then
    // starts inside submit, where a failed send can be returned to the caller directly.
    ASSERT_TRUE(f.coordinator.submit(makeCommand("queued", "q", "k")));
    ASSERT_TRUE(f.coordinator.completeById("queued", verdict(S::Success)));
    // Completing the command above also pushed "observer"; without this the sequence checked below
    // would begin with that entry.
    order.clear();
    auto result = f.coordinator.submit(std::move(c));
    order.push_back("returned");
    EXPECT_EQ(result.error(), CommandError(RdmError{RdmError::SendFailed}));
    // The caller hears of the error last. By then the observers and the callback have already run,
    // so a caller that also reports the error would report it twice.
    EXPECT_EQ(order, (std::vector<std::string>{"observer", "callback", "returned"}));
    // Index 0 is request q from the warm-up command, and index 1 is the failed one.
    ASSERT_EQ(f.observer.requests.size(), 2u);
    EXPECT_EQ(f.observer.requests[1].status, RequestCompletionResult::Failed);
    EXPECT_EQ(f.observer.requests[1].message, "Failed to send RDM command");
    EXPECT_FALSE(f.coordinator.isDispatchKeyBusy("k"));
}

TEST(CommandCoordinator, ReplyHooksOfferRepliesToTheirCandidatesOnly) {
    CoordinatorFixture f;
    const IPv4 node = IPv4::fromOctets(10, 0, 0, 5);
    int polled = 0;
    // The policies accept any reply they are offered, so a command that ends was a candidate and
    // one that stays active was not offered the reply. Each command gets its own request id from
    // the counter.
    auto pollCommand = [&](std::string id, std::optional<uint8_t> bind, IPv4 target) {
        Command c = makeCommand(std::move(id), "r-" + std::to_string(polled++), {});
        c.artNetTarget = target;
        c.bindIndex = bind;
        auto policy = std::make_unique<ScriptedPolicy>();
        policy->poll = [] { return std::optional(verdict(S::Success)); };
        policy->ipProg = [] { return std::optional(verdict(S::Success)); };
        c.completion = std::move(policy);
        return c;
    };
    ASSERT_TRUE(f.coordinator.submit(pollCommand("any-bind", std::nullopt, node)));
    ASSERT_TRUE(f.coordinator.submit(pollCommand("bind-1", 1, node)));
    ASSERT_TRUE(f.coordinator.submit(pollCommand("bind-2", 2, node)));
    ASSERT_TRUE(f.coordinator.submit(pollCommand("other-node", std::nullopt, IPv4::fromOctets(10, 0, 0, 6))));
    ArtPollReplyMembers reply;
    reply.setIpAddress(node);
    reply.setBindIndex(1);
    f.coordinator.onArtPollReply(reply);  // one reply ends two commands
    EXPECT_EQ(f.observer.completed.size(), 2u);
    EXPECT_EQ(f.coordinator.activeCount(), 2u);
    // The sender's address is enough here, so "bind-2" ends as well and only "other-node" is left.
    f.coordinator.onArtIpProgReply(ArtIpProgReplyMembers(), node);  // bind index not looked at
    EXPECT_EQ(f.coordinator.activeCount(), 1u);

    // RDM: the source UID of the response picks the command.
    Command rdm = makeCommand("rdm", "r-rdm");
    rdm.rdmUid = RdmUid(0x7FF7, 0x01020304);
    auto policy = std::make_unique<ScriptedPolicy>();
    policy->rdm = [] { return std::optional(verdict(S::Success)); };
    rdm.completion = std::move(policy);
    ASSERT_TRUE(f.coordinator.submit(std::move(rdm)));
    // The source UID is in bytes 9 to 14: 7F F7, then 01 02 03 05, which differs from the
    // command's UID in the last byte only. The length byte says 24, and two checksum bytes bring
    // the frame to 26.
    std::array<uint8_t, 26> frame{0xCC, 0x01, 24, 0, 0, 0, 0, 0, 0, 0x7F, 0xF7, 0x01, 0x02, 0x03, 0x05};
    RdmResponseDetails details;
    details.packet = RdmPacketMembers::over(frame.data());
    f.coordinator.onRdmResponse(details);  // another device id
    // "other-node" and "rdm" are both still active.
    EXPECT_EQ(f.coordinator.activeCount(), 2u);
    // Changing the buffer is enough, because the packet in details reads from frame and is not a
    // copy of it. The source UID now equals the command's.
    frame[14] = 0x04;
    f.coordinator.onRdmResponse(details);
    EXPECT_EQ(f.coordinator.activeCount(), 1u);
    f.coordinator.onRdmResponse(RdmResponseDetails{});  // no packet: no candidate
}

TEST(CommandCoordinator, FollowUpSubmittedInAPassWaitsForThePassToEnd) {
    CoordinatorFixture f;
    int followUpTicks = 0;
    // With a timeout of 0 the first tick ends this command, so its callback runs in the middle of
    // the coordinator's pass over the active commands.
    Command first = makeCommand("first", "r", "k", 0);
    first.onComplete = [&](const CommandCheckResult&) {
        // The follow-up uses the same request id and the same key. The id keeps the request open
        // across both commands, and the key keeps the follow-up out of the running pass.
        Command next = makeCommand("next", "r", "k", 0);
        auto policy = std::make_unique<ScriptedPolicy>();
        policy->tickHook = [&](std::chrono::microseconds) {
            ++followUpTicks;
            return std::nullopt;
        };
        next.completion = std::move(policy);
        // The key stays busy until the pass ends: the follow-up is queued, not visited by this pass.
        EXPECT_TRUE(f.coordinator.submit(std::move(next)));
        EXPECT_EQ(f.coordinator.queuedCount(), 1u);
    };
    ASSERT_TRUE(f.coordinator.submit(std::move(first)));
    f.coordinator.tick();
    // The follow-up has started by the end of this tick but has not been ticked. If the pass
    // visited commands added while it runs, a chain of zero timeouts could go on inside a single
    // tick.
    EXPECT_EQ(followUpTicks, 0);
    EXPECT_EQ(f.observer.started.back(), "next");
    EXPECT_TRUE(f.observer.requests.empty());  // the group waits for the follow-up
    f.coordinator.tick();
    // Its timeout of 0 has already run out, yet the policy is asked once before the timeout ends
    // the command. The request is then reported once for both commands.
    EXPECT_EQ(followUpTicks, 1);
    ASSERT_EQ(f.observer.requests.size(), 1u);
}

TEST(CommandCoordinator, RequestGroupOutcomes) {
    using R = RequestCompletionResult;
    struct Case {
        const char* name;
        std::vector<CommandCheckResult> verdicts;  // in the order the commands end
        R::Status status;
        std::string message;
    };
    // The order of the verdicts matters for timeouts. A timeout followed by a success counts as a
    // retry that worked and gives Succeeded, but a success followed by a timeout gives
    // PartiallySucceeded with the timeout's message. A failure is not forgiven by a later success
    // and passes its message on.
    const std::vector<Case> cases = {
        {"single success", {verdict(S::Success)}, R::Succeeded, "Request completed successfully"},
        {"single failure", {verdict(S::Failure, "boom")}, R::Failed, "boom"},
        {"failure without message", {verdict(S::Failure)}, R::Failed, "Request failed"},
        {"keep waiting only", {verdict(S::KeepWaiting)}, R::Succeeded, "Request completed successfully"},
        {"partial", {verdict(S::PartialSuccess, "half")}, R::PartiallySucceeded, "Request partially succeeded"},
        {"chain: timeout then success", {verdict(S::Timeout, "t"), verdict(S::Success)}, R::Succeeded,
         "Request completed successfully"},
        {"chain: failure then success", {verdict(S::Failure, "f"), verdict(S::Success)}, R::PartiallySucceeded, "f"},
        // Two-step change: the first step succeeded, the second timed out. Not a success.
        {"two-step: success then timeout", {verdict(S::Success), verdict(S::Timeout, "static write timed out")},
         R::PartiallySucceeded, "static write timed out"},
        {"timeouts only", {verdict(S::Timeout), verdict(S::Timeout)}, R::TimedOut, "Request timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        // Holding the group open while the commands are added keeps them in one request.
        f.coordinator.openRequestGroup("req");
        for (size_t i = 0; i < c.verdicts.size(); ++i)
            ASSERT_TRUE(f.coordinator.submit(makeCommand("c" + std::to_string(i), "req")));
        // Closing does not report the request while its commands are still running. The report
        // comes with the last completion below.
        f.coordinator.closeRequestGroup("req");
        for (size_t i = 0; i < c.verdicts.size(); ++i)
            ASSERT_TRUE(f.coordinator.completeById("c" + std::to_string(i), c.verdicts[i]));
        ASSERT_EQ(f.observer.requests.size(), 1u);
        EXPECT_EQ(f.observer.requests[0].status, c.status);
        EXPECT_EQ(f.observer.requests[0].message, c.message);
        EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);
    }
}

TEST(CommandCoordinator, BatchStoppedMidwayIsReportedForWhatRan) {
    CoordinatorFixture f;
    std::vector<Command> batch;
    batch.push_back(makeCommand("a", "batch"));
    batch.push_back(makeCommand("b"));
    // The batch stops at b. By then a has been sent and cannot be taken back, and c is never
    // submitted.
    batch.back().send = nullptr;  // refused
    batch.push_back(makeCommand("c"));
    auto result = f.coordinator.submitBatch(std::move(batch));
    // The caller gets an error although a is still running, so an error from a batch does not mean
    // that nothing happened.
    EXPECT_EQ(result.error(), CommandError(DeviceError{DeviceError::InvalidParameter}));
    EXPECT_EQ(f.observer.started, std::vector<std::string>{"a"});
    ASSERT_TRUE(f.coordinator.completeById("a", verdict(S::Success)));
    // The request is reported for a alone. If the group stayed open for b and c, it would never
    // finish.
    ASSERT_EQ(f.observer.requests.size(), 1u);
    EXPECT_EQ(f.observer.requests[0].requestId, "batch");
    EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);

    // A batch whose first command is refused leaves no group behind.
    std::vector<Command> refused;
    refused.push_back(makeCommand("x", "batch-2"));
    // Without a policy the first command is already refused, so no command exists that could end
    // the group later.
    refused.back().completion.reset();
    EXPECT_FALSE(f.coordinator.submitBatch(std::move(refused)));
    EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);

    // A whole batch shares one request id and is reported once.
    std::vector<Command> whole;
    // Neither command names a request, so they share one id that the coordinator supplies. The
    // caller learns it from the result, and it must equal the id reported at the end.
    whole.push_back(makeCommand("p"));
    whole.push_back(makeCommand("q"));
    auto ok = f.coordinator.submitBatch(std::move(whole));
    ASSERT_TRUE(ok);
    ASSERT_TRUE(f.coordinator.completeById("p", verdict(S::Success)));
    ASSERT_TRUE(f.coordinator.completeById("q", verdict(S::Success)));
    // Index 0 is the earlier "batch" request. After p has ended nothing is reported yet; the one
    // entry for this batch comes with q.
    ASSERT_EQ(f.observer.requests.size(), 2u);
    EXPECT_EQ(f.observer.requests[1].requestId, commandResultRequestId(*ok));
}

// A group that never had a command is removed on closing without a report, since there is no
// outcome to tell.
TEST(CommandCoordinator, ClosedEmptyGroupIsErased) {
    CoordinatorFixture f;
    f.coordinator.openRequestGroup("r");
    f.coordinator.closeRequestGroup("r");
    EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);
    EXPECT_TRUE(f.observer.requests.empty());
}

TEST(CommandCoordinator, ThrowingCallOutsLeaveNoKeyBusy) {
    CapturedLog log;
    // One call out made to throw, and the verdict the command must still end with. Except for
    // onComplete, a throw counts as a failure of the command.
    struct Case {
        const char* name;
        std::function<void(Command&)> breakIt;
        S expected;  // the verdict the command ends with
    };
    const std::vector<Case> cases = {
        {"send", [](Command& c) { c.send = []() -> std::expected<void, CommandError> { throw std::runtime_error("x"); }; },
         S::Failure},
        {"afterSend", [](Command& c) { c.afterSend = [](Command&) { throw std::runtime_error("x"); }; }, S::Failure},
        {"onStart", [](Command& c) {
             auto p = std::make_unique<ScriptedPolicy>();
             p->start = []() -> std::optional<CommandCheckResult> { throw std::runtime_error("x"); };
             c.completion = std::move(p);
         }, S::Failure},
        {"onTick", [](Command& c) {
             auto p = std::make_unique<ScriptedPolicy>();
             p->tickHook = [](std::chrono::microseconds) -> std::optional<CommandCheckResult> {
                 throw std::runtime_error("x");
             };
             c.completion = std::move(p);
         }, S::Failure},
        {"onComplete", [](Command& c) {
             // The timeout of 0 ends the command at the first tick, which is what calls
             // onComplete. The verdict is already settled by then, so the throw in the callback
             // leaves it at Timeout.
             c.timeout = 0;
             c.onComplete = [](const CommandCheckResult&) { throw std::runtime_error("x"); };
         }, S::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        // The fixture's own observer throws in every case, on top of the call out under test. The
        // second observer is added after it and so shows whether one bad observer cuts off the
        // others.
        f.observer.throwing = true;
        RecordingObserver second;  // still told after the first one threw
        f.coordinator.addObserver(&second);
        Command command = makeCommand("a", "r", "k");
        c.breakIt(command);
        (void)f.coordinator.submit(std::move(command));
        // b shares the key with a. Its submit must be accepted whether a has already ended or
        // still holds the key and b has to wait.
        ASSERT_TRUE(f.coordinator.submit(makeCommand("b", "r2", "k", 0)));
        f.coordinator.tick();
        ASSERT_FALSE(second.completed.empty());
        EXPECT_EQ(second.completed[0].second.status, c.expected);
        // The second pass is for the cases where a ends only in the first one. There b starts from
        // the queue at the end of that pass and can time out in the next at the earliest.
        f.coordinator.tick();
        EXPECT_EQ(f.coordinator.activeCount(), 0u);
        EXPECT_EQ(f.coordinator.queuedCount(), 0u);
        EXPECT_FALSE(f.coordinator.isDispatchKeyBusy("k"));
        EXPECT_EQ(second.requests.size(), 2u);
        EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);
    }
    // The capture was opened before the loop, so this looks through the messages of all the cases
    // together.
    bool logged = false;
    for (const auto& line : log.lines()) logged |= line.find("Command call out threw") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Shutdown ends commands without a verdict: onCompleted is not called, for running and waiting
// commands alike. Code that waits for a completion must not rely on getting one after a shutdown.
TEST(CommandCoordinator, ShutdownDropsEverythingSilently) {
    CoordinatorFixture f;
    ASSERT_TRUE(f.coordinator.submit(makeCommand("a", "r", "k")));
    ASSERT_TRUE(f.coordinator.submit(makeCommand("b", "r", "k")));
    f.coordinator.shutdown();
    EXPECT_EQ(f.coordinator.activeCount(), 0u);
    EXPECT_EQ(f.coordinator.queuedCount(), 0u);
    EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);
    EXPECT_TRUE(f.observer.completed.empty());
    // After a shutdown, submit and submitBatch answer ScheduleFailed, which a caller can tell
    // apart from a bad command or a busy id.
    EXPECT_EQ(f.coordinator.submit(makeCommand("c")).error(), CommandError(DeviceError{DeviceError::ScheduleFailed}));
    std::vector<Command> batch;
    batch.push_back(makeCommand("d"));
    EXPECT_EQ(f.coordinator.submitBatch(std::move(batch)).error(), CommandError(DeviceError{DeviceError::ScheduleFailed}));
    // Opening a group after the shutdown is ignored, and a late tick is harmless, so a timer that
    // fires once more does no damage.
    f.coordinator.openRequestGroup("x");
    EXPECT_EQ(f.coordinator.requestGroupCount(), 0u);
    f.coordinator.tick();
}

TEST(CommandCoordinator, ShutdownFromACallOutDuringAPass) {
    CoordinatorFixture f;
    // The ids double as keys, so a, b and c all run at once. The next command waits behind key
    // "a", and every timeout is 0, so the tick below finds all three due in one pass.
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(f.coordinator.submit(makeCommand(id, id, std::string(id), 0)));
    ASSERT_TRUE(f.coordinator.submit(makeCommand("queued", "q", "a", 0)));
    // Shuts the coordinator down from inside its own pass, while the command that has just ended
    // is still passed by reference. The read of deviceId after the shutdown fails if the command
    // was destroyed with the rest.
    struct StopOnFirstEnd : RecordingObserver {
        CommandCoordinator* coordinator = nullptr;
        void onCompleted(const Command& c, const CommandCheckResult& r) override {
            RecordingObserver::onCompleted(c, r);
            coordinator->shutdown();
            EXPECT_EQ(c.deviceId, "dev-1");  // the command is still alive after the shutdown
        }
    } stopper;
    stopper.coordinator = &f.coordinator;
    f.coordinator.addObserver(&stopper);
    f.clocks.advanceMs(1);
    f.coordinator.tick();
    // The pass has to notice the shutdown and stop. The other two commands were due as well but
    // end without a verdict, and key "a" must not start the command behind it.
    EXPECT_EQ(stopper.completed.size(), 1u);  // the rest vanished silently
    EXPECT_EQ(f.coordinator.activeCount(), 0u);
    EXPECT_EQ(f.coordinator.queuedCount(), 0u);
    EXPECT_EQ(f.observer.started.size(), 3u);  // the queued command never started
}

TEST(CommandCoordinator, CommandLogContextWhileItSendsAndCompletes) {
    CoordinatorFixture f;
    CapturedLog log;
    Command c = makeCommand("a", "req-ctx");
    // The call outs log without naming the command. The request id, event and device id have to
    // come from a log context that the coordinator sets around them.
    c.send = [] {
        NXLOG_INFO().message("sending now");
        return std::expected<void, CommandError>();
    };
    c.onComplete = [](const CommandCheckResult&) { NXLOG_INFO().message("completing now"); };
    ASSERT_TRUE(f.coordinator.submit(std::move(c)));
    ASSERT_TRUE(f.coordinator.completeById("a", verdict(S::Success)));
    NXLOG_INFO().message("afterwards");
    int withContext = 0;
    for (const auto& line : log.lines()) {
        // All three fields have to be on the same line, so a context that is only partly set does
        // not count.
        const bool tagged = line.find("\"request_id\":\"req-ctx\"") != std::string::npos &&
                            line.find("\"event\":\"api.device.identify\"") != std::string::npos &&
                            line.find("\"device_id\":\"dev-1\"") != std::string::npos;
        // This line is logged after the calls have returned. Tags on it would mean that the
        // context outlived the command and marks unrelated messages.
        if (line.find("afterwards") != std::string::npos) { EXPECT_FALSE(tagged); }
        else if (tagged) ++withContext;
    }
    // One line comes from the send and one from the completion. Another captured line with the
    // full context would break this count too.
    EXPECT_EQ(withContext, 2);
}

#ifndef NDEBUG
// Built only without NDEBUG, because the standard assert does nothing in release builds and the
// call would then not die.
TEST(CommandCoordinatorDeathTest, EntryWithoutTheTickLockAsserts) {
    // In this style the child process runs the test again from the start instead of continuing
    // after a fork, which is the more reliable choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TickMutex tickMutex;
    CommandCoordinator coordinator(&tickMutex);
    // tickMutex is never locked here, which is the mistake the assertion must catch. The empty
    // pattern accepts any error output, so only the death itself is checked.
    EXPECT_DEATH(coordinator.tick(), "");
}
#endif

/*
 * Drives a property update tracker through its observer callbacks on clocks moved by hand, then
 * checks the records, published events, activity entries and audit lines that result. Most tests
 * report commands as started and completed and then report the end of their request; a record
 * stays open until that last report or until a timeout pass closes it. The tests call the timeout
 * and clean-up passes themselves after moving the clock, so limits are checked to the millisecond
 * without sleeping. Some tests put a real coordinator in front of the tracker to check what it
 * tells its observers, and when.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "CommandTestSupport.h"
#include "catalogue/IDeviceActivityLogger.h"
#include "catalogue/UIDeviceRegistry.h"
#include "commands/CommandAuditLog.h"
#include "commands/IDeviceUpdateEventPublisher.h"
#include "commands/PropertyUpdateTracker.h"
#include "foundation/CapturedLog.h"

namespace {

using namespace commandtest;
using nlohmann::json;
using S = CommandCheckStatus;
using P = DevicePropertyType;

using Activity = RecordingActivityLogger;
using Publisher = RecordingUpdatePublisher;

// A tracker on the test clocks, with a recording publisher.
struct TrackerFixture {
    // Members are built in declaration order: the clocks, registry and activity logger must exist
    // before the tracker that is given them, and they are destroyed after it.
    Clocks clocks;
    UIDeviceRegistry registry;
    Activity activity;
    PropertyUpdateTracker tracker{
        registry, activity,
        [this] { return PropertyUpdateTracker::WallTime(std::chrono::microseconds(clocks.wallMicros)); },
        [this] {
            return PropertyUpdateTracker::SteadyTime(std::chrono::nanoseconds(clocks.steadyNanos));
        }};
    // Held here as well as handed to the tracker, so that a test can read what was published. It
    // is built after the tracker, which is why it is attached in the constructor body.
    std::shared_ptr<Publisher> publisher = std::make_shared<Publisher>();
    TrackerFixture() { tracker.setEventPublisher(publisher); }

    // A command as the coordinator hands it to observers: started now, deadline after `timeoutMs`.
    Command started(const std::string& requestId, P property, json expected = nullptr, int64_t timeoutMs = 1000) {
        // The steady time is part of the command id, so commands of one request get different ids
        // once the clock has moved between them. Two made at the same instant share an id.
        Command c = makeCommand("c-" + requestId + std::to_string(clocks.steadyNanos), requestId, {}, timeoutMs);
        c.propertyType = property;
        c.expectedValue = std::move(expected);
        c.startedAt = clocks.wallMicros;
        c.startedAtSteady = clocks.steadyNanos;
        // Milliseconds to nanoseconds: a timeout of 1000 puts the deadline 1,000,000,000 ns after
        // the start. `startedAt` above is in microseconds instead.
        c.deadlineSteady = c.startedAtSteady + timeoutMs * 1'000'000;
        return c;
    }
};

// One request has one record, however many commands it starts. The first start fixes the property
// and publishes the event; later starts can only move the start time back.
TEST(PropertyUpdateTracker, FirstCommandPublishesStartedAndEarlierStartMovesBack) {
    TrackerFixture f;
    Command first = f.started("r", P::DmxAddress);
    f.tracker.onStarted(first);
    f.clocks.advanceMs(500);
    Command later = f.started("r", P::Identify);
    f.tracker.onStarted(later);
    // Handed over last but started first: 2 ms before `first` on both clocks, which is 2000 µs of
    // wall time and 2,000,000 ns of steady time.
    Command earlier = f.started("r", P::Identify);
    earlier.startedAt = first.startedAt - 2000;
    earlier.startedAtSteady = first.startedAtSteady - 2'000'000;
    f.tracker.onStarted(earlier);
    EXPECT_EQ(f.publisher->seen, (std::vector<std::string>{"started:r"}));
    auto records = f.tracker.getUpdatesForDevice("dev-1");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].property, P::DmxAddress);
    EXPECT_EQ(records[0].event, "api.device.property_change");
    EXPECT_EQ(records[0].phase, "started");
    EXPECT_EQ(records[0].startedAt.time_since_epoch().count(), first.startedAt - 2000);
    // The steady start moved back too: 10 s after the first start minus 2 ms is past the limit.
    f.clocks.advanceMs(10000 - 500 - 2);
    // The clock now stands 500 + 9498 = 9998 ms after the first start, which is 10,000 ms after
    // the moved one. Measured from the first start the record would still be open.
    f.tracker.timeoutPendingUpdates(10);
    EXPECT_TRUE(f.tracker.getCompletedUpdates().size() == 1u);
}

TEST(PropertyUpdateTracker, TimeLimitsPerProperty) {
    struct Case {
        P property;
        int limitSeconds;
    } cases[] = {{P::Identify, 15}, {P::IpConfig, 20}, {P::IpMode, 20}, {P::KaldorFirmwareUpdate, 420},
                 {P::KaldorWebInterfaceUpdate, 420}, {P::DmxAddress, 10}, {P::RdmResetDevice, 10}};
    for (const auto& c : cases) {
        TrackerFixture f;
        // The command's own timeout is only 100 ms, so its deadline plus the 5 s of grace ends
        // before the smallest limit here and the property's limit alone decides.
        f.tracker.onStarted(f.started("r", c.property, nullptr, 100));
        // One millisecond short of the limit nothing may end, and exactly on it the record must.
        // For Identify that is 14,999 ms and then 15,000 ms. The 10 given to the timeout pass does
        // not shorten the longer limits.
        f.clocks.advanceMs(c.limitSeconds * 1000 - 1);
        f.tracker.timeoutPendingUpdates(10);
        EXPECT_TRUE(f.tracker.getCompletedUpdates().empty()) << devicePropertyTypeToString(c.property);
        f.clocks.advanceMs(1);
        f.tracker.timeoutPendingUpdates(10);
        EXPECT_EQ(f.tracker.getCompletedUpdates().size(), 1u) << devicePropertyTypeToString(c.property);
    }
}

// The lines of the audit log file, once the log has written what it was given.
std::vector<std::string> auditLines(CommandAuditLog& audit, const std::filesystem::path& path) {
    // Lines are written apart from the call that hands them over, so reading the file without
    // draining first could miss the newest ones.
    audit.drain();
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(PropertyUpdateTracker, TimedOutUpdateEndsWithoutFieldsAndWithOneAuditLine) {
    TrackerFixture f;
    // The process id keeps test runs in parallel processes from sharing a file. A leftover of the
    // same name is removed first, because the tests count lines.
    const auto path = std::filesystem::temp_directory_path() / ("tracker-audit-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path);
    CommandAuditLog audit(path);
    f.tracker.auditLog = &audit;
    Command c = f.started("r", P::Identify, true, 100);
    f.tracker.onStarted(c);
    // A failed command does not end the request, as another transport may still follow. The record
    // therefore stays open with the failure noted, until the timeout pass closes it.
    f.tracker.onCompleted(c, CommandCheckResult{S::Failure, nullptr, nullptr, "no answer"});
    f.clocks.advanceMs(15000);
    f.tracker.timeoutPendingUpdates(10);
    auto done = f.tracker.getCompletedUpdates();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, UpdateResult::Timeout);
    EXPECT_EQ(done[0].message, "Update timed out");
    // The command expected `true`, yet no field is listed: a timeout says nothing about which
    // values were applied.
    EXPECT_TRUE(done[0].fields.empty());
    EXPECT_EQ(done[0].phase, "completed");
    auto failed = f.activity.of<UserActionFailedEvent>();
    ASSERT_EQ(failed.size(), 2u);  // the failed command, then the timed-out update
    EXPECT_EQ(failed[1].action, "Identify timed out");
    EXPECT_EQ(failed[1].outcome, "timeout");
    EXPECT_EQ(f.publisher->seen.back(), "completed:timeout");
    ASSERT_EQ(auditLines(audit, path).size(), 1u);
    EXPECT_NE(auditLines(audit, path)[0].find("timeout"), std::string::npos) << auditLines(audit, path)[0];

    // The late verdict of the request changes nothing, and writes no second line.
    CapturedLog log;
    // The record is already closed as timed out, so this success must neither change its result
    // nor add to the audit log.
    f.tracker.onRequestCompleted({"r", RequestCompletionResult::Succeeded, ""});
    EXPECT_EQ(f.tracker.getCompletedUpdates()[0].result, UpdateResult::Timeout);
    EXPECT_EQ(auditLines(audit, path).size(), 1u);
    std::filesystem::remove(path);
}

TEST(PropertyUpdateTracker, OwnDeadlineOfALongCommandHoldsTheTimeoutBack) {
    // A 60 s Sig-Net SET: the 10 s table limit must not report it "timeout" while it may still succeed.
    TrackerFixture f;
    // The 60 s timeout gives the command a deadline far beyond the property's 10 s limit. The
    // later of the two decides when the update ends.
    Command c = f.started("r", P::DmxAddress, 10, 60000);
    f.tracker.onStarted(c);
    f.clocks.advanceMs(30000);
    f.tracker.timeoutPendingUpdates(10);
    EXPECT_TRUE(f.tracker.getCompletedUpdates().empty());
    // Success of the command fills in the record, but it counts as completed only once the
    // request's end is reported on the next line.
    f.tracker.onCompleted(c, CommandCheckResult{S::Success, 10, nullptr, ""});
    f.tracker.onRequestCompleted({"r", RequestCompletionResult::Succeeded, ""});
    ASSERT_EQ(f.tracker.getCompletedUpdates().size(), 1u);
    EXPECT_EQ(f.tracker.getCompletedUpdates()[0].result, UpdateResult::Success);

    // Never answered: timed out 5 s after its own deadline.
    Command silent = f.started("s", P::DmxAddress, 10, 60000);
    f.tracker.onStarted(silent);
    // 60,000 ms of timeout plus 5000 ms of grace is 65,000 ms, so at 64,999 ms only the first
    // request is listed. That one is still there because no clean-up has run.
    f.clocks.advanceMs(64999);
    f.tracker.timeoutPendingUpdates(10);
    EXPECT_EQ(f.tracker.getCompletedUpdates().size(), 1u);
    f.clocks.advanceMs(1);
    f.tracker.timeoutPendingUpdates(10);
    EXPECT_EQ(f.tracker.getCompletedUpdates().size(), 2u);
}

TEST(PropertyUpdateTracker, ACommandQueuedBehindABusyKeyHoldsTheTimeoutBack) {
    // The first transport failed; the next waits for its dispatch key (up to 60 s) past the 10 s limit.
    TrackerFixture f;
    const auto path = std::filesystem::temp_directory_path() / ("tracker-queued-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path);
    CommandAuditLog audit(path);
    f.tracker.auditLog = &audit;
    Command first = f.started("r", P::Identify, true, 1000);
    f.tracker.onStarted(first);
    f.tracker.onCompleted(first, CommandCheckResult{S::Failure, nullptr, nullptr, "no answer"});
    // Nothing of this command has been sent yet. Its deadline is how long it may wait in the
    // queue, and reporting it as queued must be enough to keep the record open.
    Command queued = f.started("r", P::Identify, true, 60000);
    f.tracker.onQueued(queued);
    // 20 s is past Identify's 15 s limit and past the first command's deadline with its grace, so
    // only the queued command can hold the timeout back.
    f.clocks.advanceMs(20000);
    f.tracker.timeoutPendingUpdates(10);
    EXPECT_TRUE(f.tracker.getCompletedUpdates().empty()) << "timed out while its command was queued";

    Command next = f.started("r", P::Identify, true, 1000);
    f.tracker.onStarted(next);
    f.tracker.onCompleted(next, CommandCheckResult{S::Success, true, true, ""});
    f.tracker.onRequestCompleted({"r", RequestCompletionResult::Succeeded, ""});
    ASSERT_EQ(f.tracker.getCompletedUpdates().size(), 1u);
    EXPECT_EQ(f.tracker.getCompletedUpdates()[0].result, UpdateResult::Success);
    ASSERT_EQ(auditLines(audit, path).size(), 1u);
    // The audit line carries the verdict of the whole request: the transport that failed earlier
    // leaves no trace in the result and no line of its own.
    EXPECT_NE(auditLines(audit, path)[0].find("succeeded"), std::string::npos) << auditLines(audit, path)[0];
    std::filesystem::remove(path);

    // The coordinator tells its observers of a queued command with its wait deadline.
    CoordinatorFixture c;
    // Notes the deadline of each command reported as queued. The other callbacks are empty because
    // the interface requires them but this check does not.
    struct QueuedDeadlines : ICommandObserver {
        std::vector<int64_t> deadlines;
        void onStarted(const Command&) override {}
        void onQueued(const Command& command) override { deadlines.push_back(command.deadlineSteady); }
        void onCompleted(const Command&, const CommandCheckResult&) override {}
        void onRequestCompleted(const RequestCompletionResult&) override {}
    } queuedSeen;
    c.coordinator.addObserver(&queuedSeen);
    auto holding = std::make_unique<ScriptedPolicy>();
    // An empty answer means no verdict yet, so this command stays active and keeps the key
    // "port-1" busy for the next one.
    holding->tickHook = [](std::chrono::microseconds) -> std::optional<CommandCheckResult> { return std::nullopt; };
    Command busy = makeCommand("busy", "other", std::string("port-1"), 60000);
    busy.completion = std::move(holding);
    ASSERT_TRUE(c.coordinator.submit(std::move(busy)));
    ASSERT_TRUE(c.coordinator.submit(makeCommand("waiting", "req-1", std::string("port-1"), 1000)));
    // The deadline reported is the coordinator's wait limit counted from now, not the waiting
    // command's own 1000 ms. The clock has not moved since the submit, so the sum is exact.
    EXPECT_EQ(queuedSeen.deadlines,
              (std::vector<int64_t>{c.clocks.steadyNanos + CommandCoordinator::kQueuedCommandWaitLimitMs * 1'000'000}));
}

TEST(PropertyUpdateTracker, CollectFieldsPaths) {
    struct Case {
        // The expected value leads the walk: a name missing from the actual value fails, as "z"
        // does. Nested objects join names with a dot ("b.c") and arrays of equal length get an
        // index ("list[1]"). Where the shapes differ, the whole field fails under its own name, so
        // {"x": 1} against 7 gives "o", not "o.x".
        json expected, actual;
        std::vector<FieldUpdate> fields;
    } cases[] = {
        {{{"a", 1}, {"b", {{"c", 2}}}}, {{"a", 1}, {"b", {{"c", 3}}}},
         {{"a", UpdateResult::Success, {}}, {"b.c", UpdateResult::Failure, {}}}},
        {{{"a", 1}, {"z", 2}}, {{"a", 1}}, {{"a", UpdateResult::Success, {}}, {"z", UpdateResult::Failure, {}}}},
        {json::array({1, 2}), json::array({1, 2, 3}), {}},
        {{{"list", json::array({1, 2})}}, {{"list", json::array({1, 2, 3})}}, {{"list", UpdateResult::Failure, {}}}},
        {{{"list", json::array({1, 2})}}, {{"list", json::array({1, 5})}},
         {{"list[0]", UpdateResult::Success, {}}, {"list[1]", UpdateResult::Failure, {}}}},
        {{{"a", 1}}, "text", {}},
        {{{"o", {{"x", 1}}}}, {{"o", 7}}, {{"o", UpdateResult::Failure, {}}}},
    };
    for (const auto& c : cases) {
        std::vector<FieldUpdate> fields;
        // The empty path stands for the root, so first-level names come out bare. A mismatch at
        // the root itself has no name to report and yields no field, as with the two bare arrays
        // of different length.
        PropertyUpdateTracker::collectFields(c.expected, c.actual, "", fields);
        EXPECT_EQ(fields, c.fields) << c.expected.dump() << " vs " << c.actual.dump();
    }

    // A single value is named after the property and compared as JSON.
    TrackerFixture f;
    Command c = f.started("r", P::DmxAddress, 5);
    f.tracker.onStarted(c);
    // The number 5 was asked for and the string "5" came back. They are different JSON values, so
    // the field fails although the command succeeded.
    f.tracker.onCompleted(c, CommandCheckResult{S::Success, "5", nullptr, ""});
    auto records = f.tracker.getUpdatesForDevice("dev-1");
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0], (FieldUpdate{"dmxAddress", UpdateResult::Failure, {}}));
}

// The tick that ends requests never waits for the audit log's disk: with the sink blocked on the first
// line, the tick returns; the lines follow in the requests' order once the sink goes on.
TEST(PropertyUpdateTracker, ABlockingAuditSinkDoesNotDelayATick) {
    // Guards `released`, `entered` and `written`, which the sink and the test thread share.
    std::mutex sinkMutex;
    std::condition_variable sinkChanged;
    bool released = false;
    bool entered = false;
    std::vector<std::string> written;
    CommandAuditLog audit([&](std::string_view line) {
        std::unique_lock lock(sinkMutex);
        entered = true;
        // Tells the test that the first line has reached the sink, before the sink blocks.
        sinkChanged.notify_all();
        // Waiting gives up the mutex, so the test can take it to set `released`. Once that is set,
        // the second and third lines pass here without blocking.
        sinkChanged.wait(lock, [&] { return released; });
        written.emplace_back(line);
        return true;
    });
    Clocks clocks;
    UIDeviceRegistry registry;
    Activity activity;
    PropertyUpdateTracker tracker{
        registry, activity, [&] { return PropertyUpdateTracker::WallTime(std::chrono::microseconds(clocks.wallMicros)); },
        [&] { return PropertyUpdateTracker::SteadyTime(std::chrono::nanoseconds(clocks.steadyNanos)); }};
    tracker.auditLog = &audit;
    TickMutex tickMutex;
    CommandCoordinator coordinator{&tickMutex, [&] { return clocks.wallMicros; }, [&] { return clocks.steadyNanos; }};
    coordinator.addObserver(&tracker);

    std::promise<void> ticked;
    std::future<void> tickDone = ticked.get_future();
    // The requests run on their own thread so that a tick stuck behind the sink shows up as an
    // expired wait below instead of hanging the test.
    std::thread tickThread([&] {
        TickLock lock(tickMutex);
        for (const std::string id : {"r1", "r2", "r3"}) {
            Command c = makeCommand("c-" + id, id, {}, 1000);
            c.propertyType = P::Identify;
            EXPECT_TRUE(coordinator.submit(std::move(c)));
        }
        // The requests end in this order on the tick thread, then a tick runs.
        for (const std::string id : {"r1", "r2", "r3"}) EXPECT_TRUE(coordinator.completeById("c-" + id, verdict(S::Success)));
        coordinator.tick();
        ticked.set_value();
    });
    // The outcome is kept and checked only after the join. Leaving the test with the thread still
    // joinable would end the whole process.
    const bool tickReturned = tickDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
        std::unique_lock lock(sinkMutex);
        // An expectation and not an assertion, because the release and the join below have to run
        // even if the sink was never entered.
        EXPECT_TRUE(sinkChanged.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
        // Set under the mutex, so the change cannot fall between the sink's check of the flag and
        // its going to sleep, where the notification would be lost.
        released = true;
    }
    sinkChanged.notify_all();
    tickThread.join();
    EXPECT_TRUE(tickReturned) << "the tick waited for the audit sink";
    // The tick returning does not mean that the lines are written, so `written` is complete only
    // after this.
    audit.drain();
    coordinator.removeObserver(&tracker);
    std::lock_guard lock(sinkMutex);
    ASSERT_EQ(written.size(), 3u);
    for (std::size_t i = 0; i < written.size(); ++i)
        EXPECT_NE(written[i].find("\"request_id\":\"r" + std::to_string(i + 1) + "\""), std::string::npos) << written[i];
}

// A partial success names why the rest was not applied on each field it left out: an address written
// without its gateway lists ip and subnetMask as done and gateway as not, with the reason.
TEST(PropertyUpdateTracker, FieldsLeftOutOfAPartialSuccessCarryItsReason) {
    TrackerFixture f;
    const json expected = {{"ip", "10.42.0.50"}, {"subnetMask", "255.255.255.0"}, {"gateway", "10.42.0.254"}};
    Command c = f.started("g", P::IpConfig, expected);
    f.tracker.onStarted(c);
    // Only two of the three expected fields are in the applied value. The missing gateway fails,
    // and the message of the partial result goes to that field alone.
    f.tracker.onCompleted(c, CommandCheckResult::partial(expected, {{"ip", "10.42.0.50"}, {"subnetMask", "255.255.255.0"}},
                                                         "Default gateway not applied: the device does not list "
                                                         "IPV4_DEFAULT_ROUTE"));
    const auto fields = f.tracker.getUpdatesForDevice("dev-1").at(0).fields;
    ASSERT_EQ(fields.size(), 3u);
    for (const FieldUpdate& field : fields) {
        SCOPED_TRACE(field.name);
        const bool gateway = field.name == "gateway";
        EXPECT_EQ(field.result, gateway ? UpdateResult::Failure : UpdateResult::Success);
        EXPECT_EQ(field.message,
                  gateway ? "Default gateway not applied: the device does not list IPV4_DEFAULT_ROUTE" : "");
    }
}

TEST(PropertyUpdateTracker, MessagesAuditLineAndCleanup) {
    TrackerFixture f;
    const auto path = std::filesystem::temp_directory_path() / ("tracker-audit2-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(path);
    CommandAuditLog audit(path);
    f.tracker.auditLog = &audit;

    Command a = f.started("r", P::DmxAddress, 10);
    Command b = f.started("r", P::DmxAddress, 10);
    f.tracker.onStarted(a);
    f.tracker.onStarted(b);
    f.tracker.onCompleted(a, CommandCheckResult{S::Failure, nullptr, nullptr, "first"});
    f.tracker.onCompleted(b, CommandCheckResult{S::Timeout, nullptr, nullptr, "second"});
    // Both commands failed, and the record keeps the message of the first failure until the
    // request itself ends.
    EXPECT_EQ(f.tracker.getUpdatesForDevice("dev-1")[0].message, "first");
    f.tracker.publishProgress("r", "accepted", "queued");
    f.clocks.advanceMs(1234);
    // A message that comes with the request's end replaces the one noted from the commands, here
    // "first".
    f.tracker.onRequestCompleted({"r", RequestCompletionResult::Failed, "Request failed"});
    auto done = f.tracker.getCompletedUpdates();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].message, "Request failed");
    EXPECT_EQ(done[0].result, UpdateResult::Failure);
    EXPECT_EQ(f.publisher->seen, (std::vector<std::string>{"started:r", "progress:accepted", "completed:failure"}));

    audit.drain();
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    const json entry = json::parse(line);
    EXPECT_EQ(entry["result"], "failed");
    EXPECT_EQ(entry["event"], "api.device.property_change");
    EXPECT_EQ(entry["property"], "dmxAddress");
    EXPECT_EQ(entry["request_id"], "r");
    // Counted from the start of the request to its end, which is exactly how far the clock was
    // moved in between.
    EXPECT_EQ(entry["duration_ms"], 1234);
    EXPECT_EQ(entry["error_message"], "Request failed");
    // Two failed commands and a progress report still make a single line, since only the end of
    // the request is logged.
    EXPECT_FALSE(std::getline(in, line));

    // An empty end message on a record without message gives "Request completed".
    f.tracker.onStarted(f.started("q", P::DmxAddress));
    f.tracker.onRequestCompleted({"q", RequestCompletionResult::Succeeded, ""});
    for (const auto& s : f.tracker.getCompletedUpdates()) {
        if (s.requestId == "q") {
            EXPECT_EQ(s.message, "Request completed");
        }
    }

    // Completed records stay readable until a clean-up at least 5 s after their end.
    f.clocks.advanceMs(4999);
    // Both requests ended at the same clock reading, so they expire together: at 4999 ms both are
    // kept, and at 5000 ms both are gone.
    f.tracker.cleanupExpired(5);
    EXPECT_EQ(f.tracker.getCompletedUpdates().size(), 2u);
    f.clocks.advanceMs(1);
    f.tracker.cleanupExpired(5);
    EXPECT_TRUE(f.tracker.getCompletedUpdates().empty());
    std::filesystem::remove(path);
}

TEST(PropertyUpdateTracker, OutcomeEvents) {
    struct Case {
        // What the device reports, and whether that counts as identifying. Numbers count when they
        // are not zero, 0.5 included. Of the strings, "1", "2" and "true" count while "on" and "0"
        // do not, and an object never does.
        json actual;
        bool on;
    } identify[] = {{true, true}, {false, false}, {0, false}, {2, true}, {0.5, true}, {"1", true}, {"2", true},
                    {"true", true}, {"on", false}, {"0", false}, {json::object(), false}};
    for (const auto& c : identify) {
        TrackerFixture f;
        Command cmd = f.started("r", P::Identify, true);
        f.tracker.onStarted(cmd);
        // The verdict is success and the expected value is `true` in each case, so the event can
        // only take its state from the actual value.
        f.tracker.onCompleted(cmd, CommandCheckResult{S::Success, c.actual, nullptr, ""});
        auto events = f.activity.of<IdentificationChangedEvent>();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].identifying, c.on) << c.actual.dump();
    }

    TrackerFixture f;
    // The completion brings no actual value, so the cue number in the event has to come from the
    // expected one.
    Command cue = f.started("r", P::KaldorRunCue, {{"cueNumber", 7}});
    f.tracker.onStarted(cue);
    f.tracker.onCompleted(cue, CommandCheckResult{S::Success, nullptr, nullptr, ""});
    ASSERT_EQ(f.activity.of<CueRunEvent>().size(), 1u);
    EXPECT_EQ(f.activity.of<CueRunEvent>()[0].cueNumber, 7);

    Command dmx = f.started("d", P::DmxAddress, 10);
    dmx.previousValue = 1;
    f.tracker.onStarted(dmx);
    f.tracker.onCompleted(dmx, CommandCheckResult{S::Success, 10, nullptr, ""});
    auto changes = f.activity.of<PropertyChangedEvent>();
    // Only the address change is listed: the cue run before it gave its own kind of event and no
    // property change.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].previousValue, 1);
    EXPECT_EQ(changes[0].newValue, 10);
    EXPECT_EQ(changes[0].requestId, "d");

    // A command of a request the tracker never saw start changes nothing.
    Command stray = f.started("never", P::DmxAddress, 3);
    f.tracker.onCompleted(stray, CommandCheckResult{S::Failure, nullptr, nullptr, "x"});
    EXPECT_TRUE(f.activity.of<UserActionFailedEvent>().empty());
}

TEST(PropertyUpdateTracker, FirstObserverOfTheCoordinatorUnderAManualClock) {
    CoordinatorFixture c;
    UIDeviceRegistry registry;
    Activity activity;
    PropertyUpdateTracker tracker{
        registry, activity,
        [&] { return PropertyUpdateTracker::WallTime(std::chrono::microseconds(c.clocks.wallMicros)); },
        [&] { return PropertyUpdateTracker::SteadyTime(std::chrono::nanoseconds(c.clocks.steadyNanos)); }};
    auto publisher = std::make_shared<Publisher>();
    tracker.setEventPublisher(publisher);
    // The tracker must hear of everything before the device controller: build a coordinator with it first.
    CommandCoordinator coordinator{&c.tickMutex, [&] { return c.clocks.wallMicros; },
                                   [&] { return c.clocks.steadyNanos; }};
    coordinator.addObserver(&tracker);
    coordinator.addObserver(&c.observer);

    auto policy = std::make_unique<ScriptedPolicy>();
    // Taken before the policy is moved into the command, because the unique pointer is empty
    // afterwards.
    ScriptedPolicy* script = policy.get();
    bool answered = false;
    // The hook reads `answered` by reference on each tick, so the test decides when the device
    // replies; until then the command stays open.
    script->tickHook = [&](std::chrono::microseconds) -> std::optional<CommandCheckResult> {
        if (!answered) return std::nullopt;
        return CommandCheckResult{S::Success, 10, nullptr, ""};
    };
    Command cmd = makeCommand("set-1", "req-1", {}, 60000);
    cmd.propertyType = P::DmxAddress;
    cmd.previousValue = 1;
    cmd.expectedValue = 10;
    cmd.completion = std::move(policy);
    ASSERT_TRUE(coordinator.submit(std::move(cmd)));
    // 30 s passes the 10 s limit and many clean-ups, and the update must survive both: its 60 s
    // deadline holds the timeout back, and clean-up leaves open records alone.
    for (int second = 1; second <= 30; ++second) {
        c.clocks.advanceMs(1000);
        coordinator.tick();
        tracker.timeoutPendingUpdates(10);
        tracker.cleanupExpired(5);
    }
    // One tick is enough: the policy gives its verdict, the command and its request end, and the
    // tracker publishes the completion, all within the next call.
    answered = true;
    coordinator.tick();
    EXPECT_EQ(publisher->seen, (std::vector<std::string>{"started:req-1", "completed:success"}));
    EXPECT_EQ(publisher->last.result, UpdateResult::Success);
    ASSERT_EQ(activity.of<PropertyChangedEvent>().size(), 1u);
    EXPECT_EQ(activity.of<PropertyChangedEvent>()[0].newValue, 10);
}

}  // namespace

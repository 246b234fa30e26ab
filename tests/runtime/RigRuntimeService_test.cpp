/*
 * Drives the runtime service through starts, stops, discovery windows and refusals, with a fake
 * factory in place of real network managers. The service shares one host with the lazy managers
 * and the lazy device controller, and the factory's latest record shows what was called, saved or
 * destroyed. Results are read from the state document, and side effects from the session context,
 * the universe scope, the rigs table and a counter of live data resets. A start in discover mode
 * needs no rig, while active mode opens a stored one.
 */
#include <cstdio>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RuntimeTestSupport.h"
#include "SessionTestSupport.h"
#include "db/RigRepository.h"
#include "db/StoreTestSupport.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "runtime/LazyDeviceController.h"
#include "runtime/LazyNetworkManagers.h"
#include "runtime/RigRuntimeService.h"
#include "runtime/RigUniverseScope.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Reads through a separate process, so a value counts only once it is committed. Trailing line
// ends are removed, which makes a NULL or empty column compare equal to "". The SQL is placed in
// shell double quotes and so may hold single quotes but no bare double ones.
std::string sqliteCli(const std::string& database, const std::string& sql) {
    const std::string command = "sqlite3 '" + database + "' \"" + sql + "\"";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The members depend on those above them: the host takes its factory from the fake, the managers
// and the device wrap the host, and the service is built on all of them. Keep the order when
// adding one.
class RigRuntimeServiceTest : public ::testing::Test {
protected:
    rttest::SessionScope session;
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    RigRepository rigs{*store};
    rttest::FakeFactory factory;
    KorvSetRuntimeHost host{factory.factory()};
    LazyNetworkManagers managers{host};
    LazyDeviceController device{host};
    RigUniverseScope scope;
    // Declared before the service, whose callback increments it through the captured fixture
    // pointer.
    std::atomic<int> liveDataResets{0};
    RigRuntimeService service{host, managers, device, scope, rigs, [this] { liveDataResets.fetch_add(1); },
                              RigRuntimeService::kDefaultDiscoveryWindow};

    // Stops whatever a test left running while the members the runtime uses still exist.
    void TearDown() override { host.stop("test"); }

    // Returns the new rig's id. The universe list matters for mode "selected"; the tests pass an
    // empty one with "all".
    std::string createRig(const std::string& name, const std::string& mode, std::vector<std::int32_t> universes) {
        return (*rigs.create(name, mode, universes))["id"].get<std::string>();
    }
};

}  // namespace

TEST_F(RigRuntimeServiceTest, DiscoverRunsToCompleteWithTheGenerationOneHigher) {
    // A start without a body means discover mode, as the equal document from the explicit body
    // below confirms.
    const json started = service.start();
    EXPECT_EQ(started["runtimeState"], "running");
    EXPECT_EQ(started["discoveryState"], "running");
    EXPECT_EQ(started["mode"], "discover");
    EXPECT_TRUE(started["activeRigId"].is_null());
    EXPECT_FALSE(started.contains("error"));
    auto record = factory.last();
    EXPECT_EQ(record->managers->lastWindow, 40s);
    EXPECT_FALSE(record->managers->lastPromotePassive);
    EXPECT_EQ(liveDataResets, 1);

    // The same start again: same document, nothing restarted.
    EXPECT_EQ(service.start(json{{"mode", "discover"}}), started);
    EXPECT_EQ(factory.calls, 1);

    // Plays the end of the discovery window. Nothing waits for the 40 seconds; the service hears
    // of it through the callback it gave the managers.
    record->managers->finishWindow();
    const json done = service.state();
    EXPECT_EQ(done["discoveryState"], "complete");
    EXPECT_EQ(done["generation"].get<std::uint64_t>(), started["generation"].get<std::uint64_t>() + 1);
    // A running discover session is neither idle nor active: active is true only while a rig is
    // open.
    EXPECT_TRUE(service.isIdle() == false);
    EXPECT_FALSE(service.isActive());
}

TEST_F(RigRuntimeServiceTest, ActiveStartStopsDiscoverAndStampsTheRig) {
    const std::string rigA = createRig("Stage A", "selected", {3, 7});
    // Discover runs first so that the active start has something to replace. The second factory
    // call shows that a new runtime is built rather than the old one switched over.
    service.start();
    auto discover = factory.last();
    const json started = service.start(json{{"mode", "active"}, {"rigId", rigA}});
    EXPECT_TRUE(discover->destroyed);
    EXPECT_EQ(factory.calls, 2);
    EXPECT_EQ(started["mode"], "active");
    EXPECT_EQ(started["activeRigId"], rigA);
    EXPECT_EQ(service.activeRigId(), rigA);
    EXPECT_TRUE(service.isActive());
    EXPECT_EQ(SessionContext::currentSession().rigId(), rigA);
    const auto snapshot = scope.snapshot();
    EXPECT_TRUE(snapshot.assigned);
    EXPECT_FALSE(snapshot.allUniverses);
    // The scope holds exactly the rig's own selection, so 7 is included and its neighbour 8 is
    // not.
    EXPECT_EQ(snapshot.selectedUniverses, (std::set<std::uint16_t>{3, 7}));
    EXPECT_TRUE(snapshot.includes(7));
    EXPECT_FALSE(snapshot.includes(8));
    const std::string opened = sqliteCli(root.databaseFile().string(), "SELECT last_opened_at FROM rigs WHERE id='" + rigA + "'");
    // Twenty characters is a UTC time in whole seconds, such as 2026-01-02T03:04:05Z; fractions or
    // a numeric offset would change the length or the last character.
    EXPECT_EQ(opened.size(), 20u) << opened;
    EXPECT_EQ(opened.back(), 'Z');

    // The stop saves the open rig's state, then forgets the rig.
    auto active = factory.last();
    // The record is fetched before the stop so that its save count can be read afterwards.
    const json stopped = service.stop();
    EXPECT_EQ(active->stateSaves, 1);
    EXPECT_EQ(stopped["runtimeState"], "idle");
    EXPECT_TRUE(stopped["activeRigId"].is_null());
    EXPECT_EQ(SessionContext::currentSession().rigId(), "");
    EXPECT_FALSE(scope.snapshot().assigned);
    EXPECT_TRUE(service.isIdle());
}

// A start that is refused (an unknown rig) changes nothing of the running show, whichever mode it runs
// in; a start that goes ahead stops the earlier runtime and says why.
TEST_F(RigRuntimeServiceTest, AnUnknownRigLeavesTheRunningRuntimeAsItWas) {
    const std::string rigA = createRig("Stage A", "all", {});
    // The first pass has discover mode running. The second replaces it with an open rig, so the
    // refusal is tried against both.
    for (const json& running : {json{{"mode", "discover"}}, json{{"mode", "active"}, {"rigId", rigA}}}) {
        SCOPED_TRACE(running.dump());
        service.start(running);
        // Capture begins after the start, because the second pass's start itself stops the
        // discover runtime and would log the very message that must be absent below.
        rttest::CapturedLog log(NXLogging::LogLevel::info);
        const auto record = factory.last();
        const json before = service.state();
        // Copied before the refused start: the counter has already moved through the starts, so
        // only the difference matters.
        const int resets = liveDataResets;
        EXPECT_THROW(service.start(json{{"mode", "active"}, {"rigId", "no-such-rig"}}), RigRuntimeNotFoundError);
        EXPECT_FALSE(record->destroyed);
        EXPECT_EQ(service.state(), before);
        // For the discover body there is no rigId and the default "" is expected; for the active
        // body the open rig must still be set.
        EXPECT_EQ(SessionContext::currentSession().rigId(), running.value("rigId", ""));
        EXPECT_EQ(liveDataResets, resets);
        const std::string text = log.finish();
        EXPECT_EQ(text.find("Stopping KorvSet runtime"), std::string::npos) << text;
    }

    rttest::CapturedLog log(NXLogging::LogLevel::info);
    // The last pass left the rig open, so this start stops it for one reason and the stop below
    // ends the discover runtime for another. That gives two lines per message, in this order.
    service.start();
    service.stop();
    const std::string text = log.finish();
    for (const char* message : {"Stopping KorvSet runtime", "KorvSet runtime stopped"}) {
        const std::vector<std::string> lines = rttest::linesWith(text, message);
        ASSERT_EQ(lines.size(), 2u) << text;
        EXPECT_NE(lines[0].find(R"("reason":"opening discover mode")"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(R"("reason":"stop requested by a client")"), std::string::npos) << lines[1];
    }
}

// The factory throws after the request was found valid. The service has to end as if nothing were
// open, with no session rig and no scope, yet keep the error in the state document so that a
// client can read it later.
TEST_F(RigRuntimeServiceTest, AFailingFactoryGivesIdleWithRuntimeStartupFailed) {
    const std::string rigA = createRig("Stage A", "all", {});
    factory.throwNext = true;
    EXPECT_THROW(service.start(json{{"mode", "active"}, {"rigId", rigA}}), RigRuntimeStartFailedError);
    const json state = service.state();
    EXPECT_EQ(state["runtimeState"], "idle");
    EXPECT_EQ(state["discoveryState"], "idle");
    EXPECT_EQ(state["error"], "Runtime startup failed");
    EXPECT_TRUE(state["mode"].is_null());
    EXPECT_EQ(SessionContext::currentSession().rigId(), "");
    EXPECT_FALSE(scope.snapshot().assigned);
    // At least one reset, not an exact number: the test leaves open how often a failed start
    // clears live data.
    EXPECT_GE(liveDataResets, 1);
    // The rig was never stamped.
    EXPECT_EQ(sqliteCli(root.databaseFile().string(), "SELECT last_opened_at FROM rigs WHERE id='" + rigA + "'"), "");
}

// The same failure has two outcomes. Discover mode keeps its runtime and can retry, while an
// active start gives up and throws.
TEST_F(RigRuntimeServiceTest, DiscoveryStartFailures) {
    // The flag stays set for the whole test, so the first start, the retry and the active start
    // all meet it.
    factory.failStartDiscovery = true;
    // Discover mode: the runtime keeps running, the document reports the failure.
    const json failed = service.start();
    EXPECT_EQ(failed["runtimeState"], "running");
    EXPECT_EQ(failed["discoveryState"], "failed");
    EXPECT_EQ(failed["error"], "window refused");
    // A retry that fails again is recorded, never thrown.
    const json retried = service.retryDiscovery();
    EXPECT_EQ(retried["discoveryState"], "failed");
    // Even a retry that fails moves the generation on, so a client can tell the new failure from
    // the old one.
    EXPECT_GT(retried["generation"].get<std::uint64_t>(), failed["generation"].get<std::uint64_t>());

    // Active mode: the runtime is stopped (saving the rig's state) and the start fails.
    const std::string rigA = createRig("Stage A", "all", {});
    EXPECT_THROW(service.start(json{{"mode", "active"}, {"rigId", rigA}}), RigRuntimeStartFailedError);
    auto active = factory.last();
    EXPECT_TRUE(active->destroyed);
    // The rig was already open when discovery failed, so its state is saved once on the way down.
    EXPECT_EQ(active->stateSaves, 1);
    EXPECT_TRUE(service.isIdle());
    EXPECT_EQ(service.state()["error"], "Runtime startup failed");
    EXPECT_EQ(SessionContext::currentSession().rigId(), "");
}

TEST_F(RigRuntimeServiceTest, AStaleWindowReportChangesNothing) {
    service.start();
    auto record = factory.last();
    // Copied while the first window is still open, so that it can be fired later as a report
    // arriving too late.
    auto firstWindow = record->managers->windowCallbackCopy();
    record->managers->finishWindow();
    EXPECT_EQ(service.state()["discoveryState"], "complete");
    const json retried = service.retryDiscovery();
    EXPECT_EQ(retried["discoveryState"], "running");
    // By now the second window is running. Were the old callback taken for the current one, the
    // state would change to complete.
    firstWindow();
    EXPECT_EQ(service.state(), retried);
    // While a window runs a retry starts none.
    EXPECT_EQ(service.retryDiscovery(), retried);
    // One window from the start and one from the first retry; the second retry added none.
    EXPECT_EQ(record->managers->count("startDiscoveryWindow"), 2);
}

TEST_F(RigRuntimeServiceTest, StartBodyChecks) {
    // The cases pin which message wins when several could apply. The mode is judged first:
    // "Discover" fails on its letter case alone. A body of three fields gets "mode is required"
    // even with a valid mode, while mode plus one unknown field is reported as unsupported. The
    // rules for rigId come last, and an empty string counts as missing.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "mode is required"},
        {json{{"rigId", "x"}}, "mode is required"},
        {json{{"mode", 1}}, "mode is required"},
        {json{{"mode", "discover"}, {"rigId", "x"}, {"extra", 1}}, "mode is required"},
        {json{{"mode", "Discover"}}, "mode must be discover or active"},
        {json{{"mode", "discover"}, {"extra", 1}}, "request contains unsupported fields"},
        {json{{"mode", "discover"}, {"rigId", "x"}}, "rigId is not allowed in discover mode"},
        {json{{"mode", "active"}}, "rigId is required for active mode"},
        {json{{"mode", "active"}, {"rigId", ""}}, "rigId is required for active mode"},
        {json{{"mode", "active"}, {"rigId", 5}}, "rigId is required for active mode"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body.dump());
        // Caught by hand because the text is compared too, and EXPECT_THROW checks only the type.
        try {
            service.start(body);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // Every body was refused before a runtime was built or live data was cleared.
    EXPECT_EQ(factory.calls, 0);
    EXPECT_EQ(liveDataResets, 0);
}

TEST_F(RigRuntimeServiceTest, ThePlatformLockRefusesStartAndStopOnly) {
    service.lockRuntimeToPlatform();
    const std::string message = "This KorvSet runs its venue itself. It cannot be started or stopped from here.";
    try {
        service.start();
        ADD_FAILURE();
    } catch (const RigRuntimeConflictError& e) {
        EXPECT_EQ(e.what(), message);
    }
    EXPECT_THROW(service.stop(), RigRuntimeConflictError);
    EXPECT_NO_THROW(service.state());
    // The platform starts the runtime itself; the shutdown helper still stops it.
    host.ensureStarted();
    // The host was started behind the service's back, so the service reports the host's real
    // condition and not only its own starts.
    EXPECT_EQ(service.state()["runtimeState"], "running");
    EXPECT_EQ(service.shutdownForSession()["runtimeState"], "idle");
}

TEST_F(RigRuntimeServiceTest, EveryClientOperationNeedsASessionUser) {
    SessionContext::resetForTesting();  // no user, not a guest
    EXPECT_THROW(service.start(), RigRuntimeForbiddenError);
    EXPECT_THROW(service.stop(), RigRuntimeForbiddenError);
    EXPECT_THROW(service.state(), RigRuntimeForbiddenError);
    EXPECT_THROW(service.retryDiscovery(), RigRuntimeForbiddenError);
    EXPECT_THROW(service.discoveryUniverses(), RigRuntimeForbiddenError);
    EXPECT_EQ(factory.calls, 0);
    // A guest passes the check without a user id.
    SessionContext::currentSession().setGuest(true);
    EXPECT_NO_THROW(service.state());
}

TEST_F(RigRuntimeServiceTest, DiscoveryUniversesInDiscoverModeOnly) {
    EXPECT_THROW(service.discoveryUniverses(), RigRuntimeConflictError);
    service.start();
    // The monitor is a single instance for the whole process, so observations from elsewhere in
    // the run would show up in the exact list expected below.
    auto& monitor = ObservedDmxUniverseMonitor::instance();
    const IPv4 source = IPv4::fromOctets(10, 99, 0, 7);
    const IPv4 local = IPv4::fromOctets(0, 0, 0, 0);
    // Universe 5 is seen on both protocols and must come back as one entry naming both. Universe 9
    // is listed although it was observed with 24 instead of 512. The Art-Net sighting of 0x7FFF
    // must not be listed at all.
    monitor.observeArtNetUniverse(5, 512, source, local);
    monitor.observeSacnUniverse(5, 512, source, local);
    monitor.observeArtNetUniverse(0x7FFF, 512, source, local);
    monitor.observeSacnUniverse(9, 24, source, local);
    EXPECT_EQ(service.discoveryUniverses(), json::parse(R"([{"protocols":["artnet","sacn"],"universeId":5},
                                                            {"protocols":["sacn"],"universeId":9}])"));
    const std::string rigA = createRig("Stage A", "all", {});
    service.start(json{{"mode", "active"}, {"rigId", rigA}});
    EXPECT_THROW(service.discoveryUniverses(), RigRuntimeConflictError);
    // A rig in mode "all" accepts universes nobody listed, here 40000.
    EXPECT_TRUE(scope.snapshot().includes(40000));
}

TEST_F(RigRuntimeServiceTest, ShutdownHelpers) {
    service.start();
    // Returns whether it shut the runtime down: true for discover mode, false for an open rig,
    // which keeps running. The unconditional helper below stops that one as well.
    EXPECT_TRUE(service.shutdownIfInactiveForSession());
    EXPECT_TRUE(service.isIdle());
    const std::string rigA = createRig("Stage A", "all", {});
    service.start(json{{"mode", "active"}, {"rigId", rigA}});
    EXPECT_FALSE(service.shutdownIfInactiveForSession());
    EXPECT_TRUE(service.isActive());
    const json stopped = service.shutdownForSession();
    EXPECT_EQ(stopped["runtimeState"], "idle");
    EXPECT_TRUE(stopped["mode"].is_null());
    EXPECT_TRUE(service.isIdle());
}

// Nothing was running, so the stop is accepted but the generation stays: it marks real changes
// only. A retry is refused, as there is no runtime to open a window on.
TEST_F(RigRuntimeServiceTest, StopOnAnIdleServiceKeepsTheGeneration) {
    const json before = service.state();
    const json stopped = service.stop();
    EXPECT_EQ(stopped["generation"], before["generation"]);
    EXPECT_EQ(stopped["discoveryState"], "idle");
    EXPECT_THROW(service.retryDiscovery(), RigRuntimeConflictError);
}

TEST_F(RigRuntimeServiceTest, WithoutARepositoryOnlyDiscoverOpens) {
    // Built without the repository argument, on the same host as the fixture's service. Without
    // stored rigs to look in, any rig id is reported as not found.
    RigRuntimeService bare{host, managers, device, scope, [] {}, 1s};
    EXPECT_THROW(bare.start(json{{"mode", "active"}, {"rigId", "x"}}), RigRuntimeNotFoundError);
    EXPECT_EQ(bare.start()["mode"], "discover");
    // Stopped while this local service still exists; TearDown stops the shared host only after it
    // is gone.
    bare.stop();
}

// A runtime the platform starts itself runs the session's rig: its scope is assigned as a start of that
// rig assigns it; no session rig, or one that is not stored, changes nothing.
TEST_F(RigRuntimeServiceTest, SessionRigScopeForAPlatformRuntime) {
    const std::string all = createRig("Venue", "all", {});
    const std::string some = createRig("Stage", "selected", {3, 7});
    // The selection is compared only where a scope is assigned, and it stays empty for a rig that
    // takes all universes.
    struct Case {
        std::string rigId;
        bool assigned;
        bool allUniverses;
        std::set<std::uint16_t> selected;
    };
    for (const Case& c : std::vector<Case>{{"", false, false, {}},
                                           {"no-such-rig", false, false, {}},
                                           {all, true, true, {}},
                                           {some, true, false, {3, 7}}}) {
        SCOPED_TRACE(c.rigId);
        // Cleared for each case, so that an assignment left by an earlier one can't pass for a new
        // one.
        scope.clear();
        SessionContext::currentSession().setRigId(c.rigId);
        EXPECT_EQ(service.assignSessionRigScope(), c.assigned);
        const auto snapshot = scope.snapshot();
        EXPECT_EQ(snapshot.assigned, c.assigned);
        if (!c.assigned) continue;
        EXPECT_EQ(snapshot.allUniverses, c.allUniverses);
        EXPECT_EQ(snapshot.selectedUniverses, c.selected);
    }
    // Assigning the scope builds no runtime; that is left to the host.
    EXPECT_EQ(factory.calls, 0);
}

// The "last opened" stamp only orders the rig list: a store that refuses it (busy, full) leaves the show
// that started running.
TEST_F(RigRuntimeServiceTest, AFailedLastOpenedStampLeavesTheStartStanding) {
    const std::string rigA = createRig("Stage A", "all", {});
    // The trigger aborts only updates of last_opened_at, so the start meets one failing statement
    // and nothing else. It is added after the rig exists, from a separate process, and lives in
    // the database file, so the service's own connection obeys it.
    sqliteCli(root.databaseFile().string(), "CREATE TRIGGER refuse_stamp BEFORE UPDATE OF last_opened_at ON rigs "
                                            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    json started;
    ASSERT_NO_THROW(started = service.start(json{{"mode", "active"}, {"rigId", rigA}}));
    EXPECT_EQ(started["runtimeState"], "running");
    EXPECT_EQ(started["activeRigId"], rigA);
    EXPECT_FALSE(started.contains("error"));
    EXPECT_TRUE(service.isActive());
    EXPECT_EQ(SessionContext::currentSession().rigId(), rigA);
    EXPECT_FALSE(factory.last()->destroyed);
    // The empty stamp proves that the trigger really refused the update. Without this check the
    // test would also pass if the write had gone through.
    EXPECT_EQ(sqliteCli(root.databaseFile().string(), "SELECT last_opened_at FROM rigs WHERE id='" + rigA + "'"), "");
}

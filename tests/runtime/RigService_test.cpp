/*
 * Drives a RigService over a real repository and store, opened afresh for each test, and checks
 * what a client would get: the returned JSON, or the code, message and status of a RigApiError.
 * The fixture gives the service two callbacks that read plain members, so a test changes whether
 * the runtime is idle or which rig is open by assigning to them. The last two tests reach below
 * the service: one caps the size of the database so that writes fail, the other gates sensor
 * inserts to fix their order against a delete.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "SessionTestSupport.h"
#include "db/Rideduvez.h"
#include "db/RigRepository.h"
#include "db/SensorHistoryRepository.h"
#include "db/SensorHistorySampler.h"
#include "db/StoreTestSupport.h"
#include "runtime/RigService.h"

using nlohmann::json;

namespace {

// Members are built top to bottom and destroyed in reverse, so their order matters: the repository
// is built on the store, and the service on the repository and, through its callbacks, on idle and
// activeRig.
class RigServiceTest : public ::testing::Test {
protected:
    dbtest::StoreRoot root;
    std::unique_ptr<Rideduvez> store = root.open();
    RigRepository rigs{*store};
    bool idle = true;
    std::string activeRig;
    // The lambdas capture this rather than the values, so an assignment to idle or activeRig in a
    // test is what the callbacks return from then on.
    RigService service{rigs, [this] { return idle; }, [this] { return activeRig; }};

    // Compares all three parts of the error without ending the test on a mismatch. An exception of
    // another type is not caught here and fails the test through GoogleTest.
    static void expectError(const std::function<void()>& call, const std::string& code, const std::string& message,
                            int status) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const RigApiError& e) {
            EXPECT_EQ(e.code, code);
            EXPECT_EQ(e.what(), message);
            EXPECT_EQ(e.status, status);
        }
    }
};

// Takes json instead of strings so that a test can pass a wrong type, such as 5 for the name. A
// braced list in a call becomes a JSON array: {1.5} arrives as [1.5].
json body(const json& name, const json& scopeMode, const json& universes) {
    return json{{"name", name}, {"scopeMode", scopeMode}, {"selectedUniverses", universes}};
}

}  // namespace

TEST_F(RigServiceTest, BodyChecks) {
    struct Case {
        json body;
        std::string code;
        std::string message;
    };
    const std::string required = "name, scopeMode, and selectedUniverses are required";
    // The values near 2^32 would both narrow to the valid ID 1: 4294967297 - 4294967296 = 1 and
    // -4294967295 + 4294967296 = 1. The largest unsigned 64-bit value would turn into -1 as a
    // signed one. In [3, "x", -1] the type message is expected, not the range message.
    const std::vector<Case> cases = {
        {json::array(), "invalid_rig", required},
        {json{{"name", "A"}, {"scopeMode", "all"}}, "invalid_rig", required},
        {json{{"name", "A"}, {"scopeMode", "all"}, {"selectedUniverses", json::object()}}, "invalid_rig", required},
        {body(5, "all", json::array()), "invalid_rig", required},
        {body(" \t\n\v\f\r ", "all", json::array()), "invalid_rig", "Rig name must not be empty"},
        {body("A", "selected", {1.5}), "invalid_universe", "Universe IDs must be integers"},
        {body("A", "selected", {"7"}), "invalid_universe", "Universe IDs must be integers"},
        {body("A", "selected", {true}), "invalid_universe", "Universe IDs must be integers"},
        {body("A", "selected", {nullptr}), "invalid_universe", "Universe IDs must be integers"},
        {body("A", "selected", {-1}), "invalid_universe", "Universe ID must be between 0 and 63999"},
        {body("A", "selected", {64000}), "invalid_universe", "Universe ID must be between 0 and 63999"},
        // Not read as 1 through a 32-bit narrowing.
        {body("A", "selected", {4294967297LL}), "invalid_universe", "Universe ID must be between 0 and 63999"},
        {body("A", "selected", {std::uint64_t{18446744073709551615ULL}}), "invalid_universe",
         "Universe ID must be between 0 and 63999"},
        {body("A", "selected", {-4294967295LL}), "invalid_universe", "Universe ID must be between 0 and 63999"},
        {body("A", "selected", {3, "x", -1}), "invalid_universe", "Universe IDs must be integers"},
        {body("A", "all", {1}), "invalid_rig", "All-universe Rigs must have an empty selection"},
        {body("A", "selected", json::array()), "invalid_rig", "Select at least one universe"},
        {body("A", "All", json::array()), "invalid_rig", "scopeMode must be all or selected"},
    };
    for (const auto& c : cases) {
        // The dumped body identifies the failing row, since all rows run through the same
        // expectations.
        SCOPED_TRACE(c.body.dump());
        expectError([&] { service.create(c.body); }, c.code, c.message, 400);
    }
    // A refused body must leave no row behind.
    EXPECT_TRUE(service.list().empty());
}

TEST_F(RigServiceTest, CreateNormalisesAndUpdateReplaces) {
    // Padding, a duplicate, unsorted IDs and both ends of the range in one request: 5, 3, 5, 0,
    // 63999 must come back as 0, 3, 5, 63999.
    const json created = service.create(body("  Main stage \t", "selected", {5, 3, 5, 0, 63999}));
    EXPECT_EQ(created["name"], "Main stage");
    EXPECT_EQ(created["selectedUniverses"], json({0, 3, 5, 63999}));
    const std::string id = created["id"];
    EXPECT_EQ(service.get(id), created);

    const json updated = service.update(id, body("Main", "all", json::array()));
    EXPECT_EQ(updated["name"], "Main");
    EXPECT_EQ(updated["scopeMode"], "all");
    // Still one rig, so the update changed the existing row and did not add a second.
    EXPECT_EQ(service.list().size(), 1u);
}

TEST_F(RigServiceTest, RepositoryOutcomesAndRuntimeRules) {
    const std::string a = service.create(body("A", "all", json::array()))["id"];
    const std::string b = service.create(body("B", "all", json::array()))["id"];
    expectError([&] { service.create(body("A", "all", json::array())); }, "rig_name_conflict",
                "A Rig with this name already exists", 409);
    expectError([&] { service.update(b, body("A", "all", json::array())); }, "rig_name_conflict",
                "A Rig with this name already exists", 409);
    expectError([&] { service.get("missing"); }, "rig_not_found", "Rig not found", 404);
    // A missing rig comes before the body checks.
    expectError([&] { service.update("missing", json::array()); }, "rig_not_found", "Rig not found", 404);
    expectError([&] { service.remove("missing"); }, "rig_not_found", "Rig not found", 404);

    // A running runtime refuses create and update before anything else.
    idle = false;
    // With an idle runtime this array would be answered with invalid_rig, so runtime_busy shows
    // that the idle check runs before the body checks.
    expectError([&] { service.create(json::array()); }, "runtime_busy", "Stop the runtime before creating a Rig", 409);
    expectError([&] { service.update("missing", json::array()); }, "runtime_busy",
                "Stop the runtime before editing a Rig", 409);
    // The open rig cannot be deleted; another one can, even while the runtime runs.
    activeRig = a;
    expectError([&] { service.remove(a); }, "runtime_busy", "The active Rig cannot be deleted", 409);
    // idle is still false here: deletion depends on which rig is open, not on whether the runtime
    // runs.
    EXPECT_NO_THROW(service.remove(b));
    // While activeRig still names this rig, its removal below would be refused.
    activeRig.clear();
    idle = true;
    EXPECT_NO_THROW(service.remove(a));
    EXPECT_TRUE(service.list().empty());
}

TEST_F(RigServiceTest, AnEmptyIdIsNeverTakenForTheOpenRig) {
    // activeRig is empty in this test, which means that no rig is open. A bare comparison of the
    // two IDs would match and answer 409 instead of 404.
    expectError([&] { service.remove(""); }, "rig_not_found", "Rig not found", 404);
}

// A full disk: the client gets the fixed 500 answer and the log says what the store said.
TEST_F(RigServiceTest, AStoreFailureIsLoggedWithTheStoresOwnText) {
    // Created before the size cap, so that the update has a row to work on and fails in the write,
    // not with rig_not_found.
    const std::string a = service.create(body("A", "all", json::array()))["id"];
    {
        const auto lock = store->lock();
        // With the limit set to the present page count the database cannot grow: at 12 pages, a
        // write that needs a 13th fails with SQLite's "full" error.
        const std::int64_t pages = store->database().execAndGet("PRAGMA page_count").getInt64();
        store->database().exec("PRAGMA max_page_count = " + std::to_string(pages));
    }
    // Every universe selected: a row far larger than the pages left (names are capped at 255 bytes).
    json everyUniverse = json::array();
    for (int universe = 0; universe <= 63999; ++universe)
        everyUniverse.push_back(universe);
    for (const auto& [operation, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"create", [&] { service.create(body("B", "selected", everyUniverse)); }},
             {"update", [&] { service.update(a, body("A", "selected", everyUniverse)); }}}) {
        SCOPED_TRACE(operation);
        // A new capture for each operation, so the single line expected below belongs to this call
        // alone.
        rttest::CapturedLog log(NXLogging::LogLevel::error);
        expectError(call, "rig_request_failed", "Rig request failed", 500);
        const std::vector<std::string> lines = rttest::linesWith(log.finish(), "Rig " + operation + " request failed");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("database or disk is full"), std::string::npos) << lines[0];
    }
}

// Sensor rows still queued for a closed rig are written before its delete, which then removes them with the
// rest of its data: none of them is written after it. The queued rows wait for a gate that the delete opens
// once it has run, or the step before the delete opens when it runs (as the server's writes the queue).
TEST_F(RigServiceTest, SensorRowsQueuedForADeletedRigAreNotWrittenAfterItsDelete) {
    // Holds insert calls back until openGate has run, then forwards them. The gate does not close
    // again, so later inserts pass straight through and a second openGate changes nothing.
    struct GatedHistory : ISensorHistoryRepository {
        explicit GatedHistory(ISensorHistoryRepository& inner) : inner(inner) {}
        ISensorHistoryRepository& inner;
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        void openGate() {
            std::lock_guard lock(mutex);
            open = true;
            opened.notify_all();
        }
        bool insert(const std::string& rigId, const SensorSample& sample) override {
            std::unique_lock lock(mutex);
            // The wait gives up the mutex, which lets openGate take it. The predicate covers a
            // gate that was opened before the insert arrived.
            opened.wait(lock, [&] { return open; });
            return inner.insert(rigId, sample);
        }
    };
    // Forwards to the real repository, but opens the gate once the delete has run. Without a step
    // before the delete, the queued rows would then be written after it and the final count would
    // not be 0.
    struct DeleteThenOpen : IRigRepository {
        DeleteThenOpen(IRigRepository& inner, GatedHistory& gate) : inner(inner), gate(gate) {}
        IRigRepository& inner;
        GatedHistory& gate;
        json list() const override { return inner.list(); }
        std::optional<json> load(const std::string& id) const override { return inner.load(id); }
        std::optional<json> create(const std::string& name, const std::string& scopeMode,
                                   const std::vector<std::int32_t>& universes) const override {
            return inner.create(name, scopeMode, universes);
        }
        bool update(const std::string& id, const std::string& name, const std::string& scopeMode,
                    const std::vector<std::int32_t>& universes) const override {
            return inner.update(id, name, scopeMode, universes);
        }
        bool remove(const std::string& id) const override {
            const bool removed = inner.remove(id);
            gate.openGate();
            return removed;
        }
        bool markOpened(const std::string& id, const std::string& openedAt) const override {
            return inner.markOpened(id, openedAt);
        }
    };
    SensorHistoryRepository history(*store);
    GatedHistory gated(history);
    DeleteThenOpen gatedRigs(rigs, gated);
    // Idle and with no open rig, so neither runtime rule can refuse the delete.
    RigService deleting(gatedRigs, [] { return true; }, [] { return std::string(); });
    const std::string id = deleting.create(body("Closed", "all", json::array()))["id"];

    SensorHistorySampler sampler(gated, std::chrono::milliseconds(1000), [&] { return id; });
    deleting.setBeforeRemove([&] {
        // The gate has to open before the flush, because queued inserts block until it does.
        gated.openGate();
        sampler.flush();
    });
    const SensorHistorySampler::WallTime t0(std::chrono::seconds(1'700'000'000));
    // The samples lie 0, 2, 4 and 6 seconds after t0, further apart than the 1000 ms given to the
    // sampler.
    for (int i = 0; i < 4; ++i) sampler.observe("dev-1", 0, double(i), i, t0 + std::chrono::seconds(2 * i));

    deleting.remove(id);
    // Pushes out whatever is still queued, so that a late row would be in the table before it is
    // counted.
    sampler.flush();
    // Counts in the table itself. The query yields one row even when nothing matches, so
    // executeStep must return true.
    SQLite::Statement rows(store->database(), "SELECT count(*) FROM sensor_history WHERE rigId = ?");
    rows.bind(1, id);
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getInt(), 0);
}

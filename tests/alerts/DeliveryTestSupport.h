/*
 * Gives alert delivery tests a migrated store whose outbox rows they can write and read back, a
 * send function they can script, and a launcher for Python helper tools. A test queues rows, runs
 * deliveries through the sender, and then compares the recorded calls with what the rows say
 * afterwards. Sends may run on several threads while the test thread steers them, so the sender's
 * whole state sits behind one mutex and one condition variable. Each database helper takes the
 * store lock for its own duration.
 */
#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>
#include <filesystem>
#include <sstream>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/AlertRepository.h"
#include "alerts/WebhookSend.h"
#include "alerts/WebhookStore.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"
#include "net/testbed/NetTestbed.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"

// Shared by the alert delivery tests: the real store and repository on a temporary root with two rigs,
// the private folders beside the database, and direct access to the outbox.
namespace alerttest {

// One outbox row as outbox() reads it. The document is parsed, so tests compare JSON values and
// not text.
struct OutboxRow {
    std::string status;
    std::int64_t attempts = 0;
    std::int64_t nextAttemptAt = 0;
    nlohmann::json document;
};

class DeliveryStoreFixture : public ::testing::Test {
protected:
    DeliveryStoreFixture() : store_(root_.open()), repository_(*store_) {
        sql("INSERT INTO rigs (id, name) VALUES ('rig-1', 'Main'), ('rig-2', 'Side')");
    }

    // Only works out the path; neither folder is created here.
    std::filesystem::path privateFolder() const { return root_.databaseFile().parent_path() / "alert-private"; }
    std::filesystem::path keyFolder() const { return root_.databaseFile().parent_path() / "alert-keys"; }

    void sql(const std::string& statement) {
        StoreLock lock = store_->lock();
        store_->database().exec(statement);
    }

    // A pending row as the monitor queues it.
    void queue(const std::string& rig, const std::string& transition, const std::string& destination,
               std::int64_t created, const nlohmann::json& document, std::int64_t attempts = 0,
               std::int64_t next = 0) {
        StoreLock lock = store_->lock();
        SQLite::Statement insert(store_->database(),
                                 "INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, "
                                 "attempts, next_attempt_at, document) VALUES (?, ?, ?, ?, ?, ?, ?)");
        // Bind indexes follow the column list, where attempts and next_attempt_at come before the
        // document, not the parameter order of this function. The status column is not listed, so
        // the row gets the table's default for it.
        insert.bind(1, rig);
        insert.bind(2, transition);
        insert.bind(3, destination);
        insert.bind(4, created);
        insert.bind(5, attempts);
        insert.bind(6, next);
        insert.bind(7, document.dump());
        insert.exec();
    }

    OutboxRow outbox(const std::string& rig, const std::string& transition, const std::string& destination) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(),
                                "SELECT status, attempts, next_attempt_at, document FROM alert_outbox WHERE rigId=? "
                                "AND transition_id=? AND destination_id=?");
        query.bind(1, rig);
        query.bind(2, transition);
        query.bind(3, destination);
        // An EXPECT does not leave the function: with no matching row the failure is recorded, and
        // getColumn below then throws.
        EXPECT_TRUE(query.executeStep()) << transition << " " << destination;
        return {query.getColumn(0).getString(), query.getColumn(1).getInt64(), query.getColumn(2).getInt64(),
                nlohmann::json::parse(query.getColumn(3).getString())};
    }

    // Order matters: the store is opened on the root and the repository refers to the store, so
    // construction runs downwards and destruction upwards.
    dbtest::StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
    ks::alerts::AlertRepository repository_;
};

// A valid body for WebhookStore::save, to vary.
inline nlohmann::json webhookBody(std::int64_t revision = 0, const std::string& url = "https://hooks.example.net/in") {
    return {{"revision", revision}, {"name", "Ops"}, {"url", url}, {"auth", "none"}, {"format", "generic"}};
}

// The send function of the tests: records every call, answers per destination, can hold a send until released.
class ScriptedSender {
public:
    // Counts itself in, waits while a hold is on, counts itself out, then throws or answers.
    ks::alerts::WebhookResult operator()(const ks::alerts::WebhookDestination& destination, const nlohmann::json& payload, std::int64_t now) {
        std::unique_lock lock(mutex_);
        calls_.push_back({destination.id, payload, now});
        ++inFlight_;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
        // Wakes awaitInFlight(), which shares this condition variable. It has to come before the
        // wait, or the test would never learn of a held send.
        changed_.notify_all();
        // Passes at once without a hold. With one, waiting gives up the mutex, so further sends
        // can enter and be counted.
        changed_.wait(lock, [&] { return !holding_; });
        // Counted down before the throw below, so a failing destination does not stay in flight
        // forever.
        --inFlight_;
        // Both maps are read after the wait, so an answer or raise set while a send is held still
        // applies to it.
        if (throws_.count(destination.id) != 0)
            throw std::runtime_error("send failed");
        const auto it = results_.find(destination.id);
        return it == results_.end() ? ks::alerts::WebhookResult{200, false} : it->second;
    }

    struct Call {
        std::string destination;
        nlohmann::json payload;
        std::int64_t now;
    };

    // Stays in force for later calls until replaced; raise() for the same destination wins over
    // it.
    void answer(const std::string& destination, ks::alerts::WebhookResult result) {
        std::lock_guard lock(mutex_);
        results_[destination] = result;
    }
    void raise(const std::string& destination) {
        std::lock_guard lock(mutex_);
        throws_[destination] = true;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    // Waits without a time limit until that many sends are inside at the same moment. Call hold()
    // first, since sends that are not held may leave before this thread wakes.
    void awaitInFlight(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inFlight_ >= count; });
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The highest number of simultaneous sends so far: three held together leave 3 here even after
    // release() and clear().
    int maxInFlight() {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }
    // Forgets the recorded calls only; answers, raises, the hold and the counters stay.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    // Makes the sender impossible to copy, so it has to be passed by reference.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::map<std::string, ks::alerts::WebhookResult> results_;
    std::map<std::string, bool> throws_;
    bool holding_ = false;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
};

// A test tool of tests/tools (python3) started in `where` with "--log <dir>/<name>.jsonl" and "--ready
// <dir>/<name>.ready" before `args`, its output in <dir>/<name>.log; returns once it listens (a failure
// when it does not within 20 s).
inline korvtest::Process launchTool(const korvtest::NetNamespace& where, const std::filesystem::path& dir,
                                    const std::string& name, const std::string& tool,
                                    const std::vector<std::string>& args) {
    std::vector<std::string> argv{"python3", std::string(KORV_SOURCE_DIR) + "/tests/tools/" + tool, "--log",
                                  dir / (name + ".jsonl"), "--ready", dir / (name + ".ready")};
    argv.insert(argv.end(), args.begin(), args.end());
    korvtest::Process process = where.spawn(argv, {}, {}, dir / (name + ".log"));
    // The wait ends as soon as the ready file exists, so a second tool started in the same folder
    // needs a name of its own. A timeout records a failure with the tool's output and still
    // returns the process.
    EXPECT_TRUE(korvtest::eventually([&] { return std::filesystem::exists(dir / (name + ".ready")); },
                                     std::chrono::seconds(20), std::chrono::milliseconds(20)))
        << name << ": " << korvtest::readText(dir / (name + ".log"));
    return process;
}

// The JSON lines a tool logged so far.
inline std::vector<nlohmann::json> toolLog(const std::filesystem::path& dir, const std::string& name) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(korvtest::readText(dir / (name + ".jsonl")));
    // Blank lines are skipped, but an entry the tool has only half written makes the parser throw.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

} // namespace alerttest

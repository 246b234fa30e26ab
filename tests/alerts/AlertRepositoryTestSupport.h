/*
 * Seeds alert rows for the repository tests and reads them back, partly through the repository and
 * partly with plain SQL on the same store. Transitions, Outbox and Purge each extend the Settings
 * fixture, which extends Rules; Lists extends Outbox and Summaries extends Purge. Seeding by SQL
 * lets a test set states and times directly, without the steps that would normally lead to them.
 * The helpers that read with their own statement take the store's lock first, and columns a helper
 * does not name are left to the schema's defaults.
 */
#pragma once
// The fixtures of the AlertRepository tests (AlertRepository*Test.cpp), one a concern, each building on
// the one before it.
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/AlertRepository.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"

// A named namespace: the tests of each file must find the same fixture classes.
namespace alertrepositorytest {

using nlohmann::json;
using ks::alerts::AlertRepository;

class AlertRepositoryRules : public alerttest::AlertStoreTest {
protected:
    // Gives the store a second rig, so a test can hold rows of two rigs at once and see that an
    // operation on one leaves the other's alone.
    AlertRepositoryRules() { sql("INSERT INTO rigs (id, name) VALUES ('rig-2', 'Side')"); }

    // Gives JSON null when the rig has no rule with this id, so a test can check for absence
    // without an exception.
    json ruleRow(const std::string& rig, const std::string& id) {
        for (const json& row : repository_.rules(rig))
            if (row["id"] == id)
                return row;
        return nullptr;
    }
};

// The offline rule with its condition swapped; its other fields stay as offlineRule() sets them.
inline json configurationRule() {
    json document = alerttest::offlineRule();
    document["expression"] = alerttest::compareNode("configuration.changed");
    return document;
}

class AlertRepositorySettings : public AlertRepositoryRules {
protected:
    // Returns the transition id it was given, so a call can stand where the id is needed. The
    // destination and creation time are fixed; rows of one rig differ by their transition.
    std::string outboxRow(const std::string& rig, const std::string& transition, const std::string& status, const json& document) {
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, document) VALUES ('" + rig +
            "', '" + transition + "', 'webhook:w', 1, '" + status + "', '" + document.dump() + "')");
        return transition;
    }
    // Counts the whole table, across rigs. A table name cannot be a bound parameter in SQLite, so
    // it is joined into the statement text.
    std::int64_t count(const std::string& table) {
        // Declared before the statement, so it is released after the statement has been finalized.
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT COUNT(*) FROM " + table);
        query.executeStep();
        return query.getColumn(0).getInt64();
    }
    std::pair<std::string, json> outbox(const std::string& rig, const std::string& transition) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT status, document FROM alert_outbox WHERE rigId=? AND transition_id=?");
        query.bind(1, rig);
        query.bind(2, transition);
        // The query does not name a destination: with several rows for one transition, the first
        // one SQLite returns is used. A missing row fails the expectation, and reading a column
        // then throws and ends the test.
        EXPECT_TRUE(query.executeStep());
        return {query.getColumn(0).getString(), json::parse(query.getColumn(1).getString())};
    }
};

constexpr std::int64_t kSettingsNow = 1714566600000;

class AlertRepositoryTransitions : public AlertRepositorySettings {
protected:
    AlertRepositoryTransitions() {
        // Stores the rule that record() names by default. EXPECT is used because an ASSERT cannot
        // return from a constructor.
        EXPECT_TRUE(repository_.putRule("rig-1", "rule", alerttest::offlineRule(), 0, 0));
    }

    static json incidentDoc(bool active, const std::string& note = "") {
        return {{"active", active}, {"ruleName", "Offline"}, {"note", note}};
    }
    // One destination of each sort, told apart by the prefix of its id, with payloads that differ
    // so a mix-up would show.
    static std::vector<ks::alerts::DeliveryIntent> twoIntents() {
        return {{"webhook:w1", json{{"payload", 1}}}, {"email:user-7", json{{"notification", 2}}}};
    }
    bool record(const std::string& transition, const std::string& incident, const std::string& kind, bool active,
                std::int64_t at = 100, std::vector<ks::alerts::DeliveryIntent> intents = {},
                const std::string& rule = "rule") {
        // The rig is fixed and the incident document follows from `active` alone, so a test spells
        // out just what changes between transitions.
        return repository_.recordTransition("rig-1", transition, incident, rule, kind, incidentDoc(active), at, intents);
    }
};

// Turns a refusal into its text, so a test can compare one string for both outcomes. Exceptions of
// other types pass through and fail the test.
inline std::string refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

class AlertRepositoryOutbox : public AlertRepositorySettings {
protected:
    void row(const std::string& transition, const std::string& destination, std::int64_t created, std::int64_t next,
             const json& document, const std::string& rig = "rig-1") {
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, next_attempt_at, document) VALUES ('" +
            rig + "', '" + transition + "', '" + destination + "', " + std::to_string(created) + ", " + std::to_string(next) +
            ", '" + document.dump() + "')");
    }
    // Lists what is due as "transition/destination", in the order the repository gives it, for
    // example "t1/webhook:w". It asks for rig-1, so a row() written for another rig must not
    // appear.
    std::vector<std::string> due(std::int64_t now) {
        std::vector<std::string> keys;
        for (const json& handle : repository_.pendingDeliveries("rig-1", now, 500))
            keys.push_back(handle["transitionId"].get<std::string>() + "/" + handle["destinationId"].get<std::string>());
        return keys;
    }
};

// 24 * 60 * 60 * 1000 milliseconds.
constexpr std::int64_t kDayMs = 86400000;

class AlertRepositoryPurge : public AlertRepositorySettings {
protected:
    // A resolved incident with one transition and, for each status given, one outbox row.
    void incident(const std::string& id, std::int64_t updatedAt, const std::vector<std::pair<std::string, std::int64_t>>& rows = {},
                  int active = 0, const json& rowDocument = json::object()) {
        sql("INSERT INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) VALUES ('rig-1', '" + id + "', 'r', " +
            std::to_string(active) + ", " + std::to_string(updatedAt) + ", '{}')");
        sql("INSERT INTO alert_transitions (rigId, id, incident_id, occurred_at, kind, document) VALUES ('rig-1', 't-" + id +
            "', '" + id + "', " + std::to_string(updatedAt) + ", 'resolved', '{}')");
        // Numbers the destinations so that one transition can carry several rows: incident("i1",
        // 5, {{"a", 0}, {"b", 9}}) leaves t-i1 with webhook:d0 in status "a" and webhook:d1 in
        // status "b".
        int n = 0;
        for (const auto& [status, next] : rows)
            sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, next_attempt_at, document) "
                "VALUES ('rig-1', 't-" + id + "', 'webhook:d" + std::to_string(n++) + "', 1, '" + status + "', " +
                std::to_string(next) + ", '" + rowDocument.dump() + "')");
    }
    // A set, so a comparison does not depend on the order in which SQLite returns the rows.
    std::set<std::string> incidents() {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(), "SELECT id FROM alert_incidents");
        std::set<std::string> ids;
        while (query.executeStep())
            ids.insert(query.getColumn(0).getString());
        return ids;
    }
};

class AlertRepositoryLists : public AlertRepositoryOutbox {
protected:
    void statusRow(const std::string& transition, const std::string& destination, std::int64_t created,
                   const std::string& status, const json& document) {
        // Attempts and next attempt are fixed at 3 and 77, so a test of a list can recognise them
        // in its output.
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, status, attempts, next_attempt_at, "
            "document) VALUES ('rig-1', '" + transition + "', '" + destination + "', " + std::to_string(created) + ", '" +
            status + "', 3, 77, '" + document.dump() + "')");
    }
};

class AlertRepositorySummaries : public AlertRepositoryPurge {
protected:
    // An incident in one of its states and one queued row for `destination`.
    void queued(const std::string& transition, const std::string& incidentId, const std::string& destination, std::int64_t created,
                const json& document, const std::string& reason = "recovered", int active = 0, std::int64_t resolvedAt = 50) {
        // Several queued rows may belong to one incident: the first call creates it and later ones
        // leave it as it is. A different reason, active flag or time passed for the same incident
        // id therefore has no effect.
        sql("INSERT OR IGNORE INTO alert_incidents (rigId, id, rule_id, active, updated_at, document) VALUES ('rig-1', '" + incidentId +
            "', 'r', " + std::to_string(active) + ", " + std::to_string(resolvedAt) + ", '" +
            json{{"resolutionReason", reason}}.dump() + "')");
        sql("INSERT INTO alert_transitions (rigId, id, incident_id, occurred_at, kind, document) VALUES ('rig-1', '" + transition +
            "', '" + incidentId + "', " + std::to_string(created) + ", 'opened', '{}')");
        sql("INSERT INTO alert_outbox (rigId, transition_id, destination_id, created_at, document) VALUES ('rig-1', '" + transition +
            "', '" + destination + "', " + std::to_string(created) + ", '" + document.dump() + "')");
    }
    static json webhookDoc(int revision) {
        return {{"revision", revision}, {"payload", {{"event", "opened"}, {"incident", {{"x", 1}}}, {"incidentId", "i"}, {"ruleId", "r"}}}};
    }
};

} // namespace alertrepositorytest

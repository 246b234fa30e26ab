#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "alerts/AlertRepository.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"

// Shared by the alerts tests: a minimal valid rule document to vary, and a store with one rig.
namespace alerttest {

// A fresh store (real migrations) holding the rig "rig-1" ("Main"), with the alert repository over it.
class AlertStoreTest : public ::testing::Test {
protected:
    AlertStoreTest() : store_(root_.open()), repository_(*store_) {
        sql("INSERT INTO rigs (id, name) VALUES ('rig-1', 'Main')");
    }

    void sql(const std::string& statement) {
        StoreLock lock = store_->lock();
        store_->database().exec(statement);
    }
    // The first column of the first row of `query`.
    std::int64_t scalar(const std::string& query) {
        StoreLock lock = store_->lock();
        SQLite::Statement statement(store_->database(), query);
        statement.executeStep();
        return statement.getColumn(0).getInt64();
    }

    dbtest::StoreRoot root_;
    std::unique_ptr<Rideduvez> store_;
    ks::alerts::AlertRepository repository_;
};

inline nlohmann::json offlineRule() {
    return nlohmann::json::parse(R"({
        "version": 1,
        "name": "Offline",
        "expression": {"op": "compare", "signal": "device.offline", "comparison": "eq", "value": true},
        "scope": {"all": true}
    })");
}

// A live network document with the one device "a", connected or not.
inline nlohmann::json liveWithDeviceA(bool online) {
    return {{"data",
             {{"devices", nlohmann::json::array({{{"id", "a"},
                                                  {"stableId", "a"},
                                                  {"deviceName", "A"},
                                                  {"connectionStatus", online ? "connected" : "disconnected"}}})},
              {"disconnected", nlohmann::json::array()},
              {"groups", nlohmann::json::array()}}}};
}

inline nlohmann::json compareNode(const std::string& signal = "device.offline") {
    return {{"op", "compare"}, {"signal", signal}, {"comparison", "eq"}, {"value", true}};
}

} // namespace alerttest

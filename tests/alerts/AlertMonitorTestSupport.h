#pragma once
// The alert monitor tests' fixture (AlertMonitorTest.cpp, AlertMonitorStateTest.cpp): the monitor over a
// real store with one rig.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/AlertMonitor.h"
#include "alerts/AlertRepository.h"
#include "alerts/IWebhookIntents.h"
#include "alerts/MonitoringFrame.h"
#include "db/DatabaseResetRepository.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"

// A named namespace: the tests of each file must find the same fixture class.
namespace alertmonitortest {

using nlohmann::json;
using ks::alerts::AlertMonitor;
using ks::alerts::AlertRepository;
using ks::alerts::TargetSet;

constexpr std::int64_t kWall = 1700000000000;

class AlertMonitorStore : public alerttest::AlertStoreTest {
protected:
    // One device, offline or not, named as given.
    static ks::alerts::MonitoringFrame frame(bool offline, const std::string& name = "Spot 1", std::int64_t at = 0) {
        const json live{{"data",
                         {{"devices", {{{"id", "dev-1"}, {"stableId", "rdm:7FF7:00000001"}, {"deviceName", name},
                                        {"connectionStatus", offline ? "disconnected" : "connected"}}}}}}};
        return ks::alerts::networkMonitoringFrame(live, at);
    }

    // How a device stands for a "device.warning" rule: its reading on or off (fresh, or stale: 10 s old),
    // offline (no reading, as the readings collector leaves it), or not able to give the reading at all.
    enum class Warning { On, Off, Stale, Offline, Unsupported };

    // Devices "a" and "b", each as given, observed at `at`.
    static ks::alerts::MonitoringFrame warningFrame(Warning a, Warning b, std::int64_t at) {
        json devices = json::array();
        for (const auto& [id, warning] : {std::pair{"a", a}, std::pair{"b", b}})
            devices.push_back({{"id", id}, {"stableId", id}, {"deviceName", std::string("Spot ") + id},
                               {"connectionStatus", warning == Warning::Offline ? "disconnected" : "connected"}});
        ks::alerts::MonitoringFrame frame = ks::alerts::networkMonitoringFrame(json{{"data", {{"devices", devices}}}}, at);
        TargetSet& supported = frame.signalTargets["device.warning"];
        for (const auto& [id, warning] : {std::pair{"a", a}, std::pair{"b", b}}) {
            if (warning == Warning::Unsupported)
                continue;
            supported.insert(id);
            if (warning != Warning::Offline)
                frame.samples[id]["device.warning"] =
                    ks::alerts::Sample{warning == Warning::On, warning == Warning::Stale ? at - 10000 : at};
        }
        return frame;
    }

    // One pass a second from 1 s on, over devices "a" and "b" as each step has them.
    static void tickWarnings(AlertMonitor& monitor, const std::vector<std::pair<Warning, Warning>>& steps) {
        std::int64_t now = 1000;
        for (const auto& [a, b] : steps) {
            monitor.tick("rig-1", warningFrame(a, b, now), now, kWall + now);
            now += 1000;
        }
    }

    // The rig's alert rows emptied, then `document` stored as the rule `id`.
    void onlyRule(const std::string& id, const json& document) {
        sql("DELETE FROM alert_outbox; DELETE FROM alert_transitions; DELETE FROM alert_incidents; "
            "DELETE FROM alert_rules");
        ASSERT_TRUE(repository_.putRule("rig-1", id, document, 0, kWall));
    }

    // The notifications of `event` queued so far, in order, as "<destination> <reason>".
    std::vector<std::string> outboxEvents(const char* event) {
        StoreLock lock = store_->lock();
        SQLite::Statement query(store_->database(),
                                "SELECT destination_id, json_extract(document,'$.reason') FROM alert_outbox WHERE "
                                "json_extract(document,'$.event')=? ORDER BY created_at, rowid");
        query.bind(1, event);
        std::vector<std::string> rows;
        while (query.executeStep())
            rows.push_back(query.getColumn(0).getString() + " " + query.getColumn(1).getString());
        return rows;
    }

    std::function<std::string()> counter() {
        return [this] { return "id-" + std::to_string(++ids_); };
    }

    int ids_ = 0;
};

// "device.warning" on every device, readings up to 5 s old, no delays, told to the webhook destination "ops".
inline json warningRule(const char* grouping) {
    return {{"version", 1},
            {"name", "Warning"},
            {"grouping", grouping},
            {"scope", {{"all", true}}},
            {"expression",
             {{"op", "compare"}, {"signal", "device.warning"}, {"comparison", "eq"}, {"value", true}, {"maxAgeMs", 5000}}},
            {"webhooks", json::array({{{"id", "ops"}}})}};
}

inline json perDeviceOffline() {
    json rule = alerttest::offlineRule();
    rule["grouping"] = "perDevice";
    return rule;
}

} // namespace alertmonitortest

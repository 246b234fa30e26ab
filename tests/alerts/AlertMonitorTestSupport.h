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

    std::function<std::string()> counter() {
        return [this] { return "id-" + std::to_string(++ids_); };
    }

    int ids_ = 0;
};

inline json perDeviceOffline() {
    json rule = alerttest::offlineRule();
    rule["grouping"] = "perDevice";
    return rule;
}

} // namespace alertmonitortest

/*
 * Checks how device readings reach a monitoring frame: which signals a target is asked for, how
 * the answers become samples, and how a collector spreads the asking over passes. The first tests
 * call the functions directly on a small frame. The later ones keep one DeviceReadings over
 * several passes, since its place in the device list and its cache must survive between them, with
 * rules in a real store and a callback playing the devices. Sample times are moved from the wall
 * clock to the observation clock by their age, so both clocks are passed in together.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AlertTestSupport.h"
#include "alerts/AlertRepository.h"
#include "alerts/AlertRule.h"
#include "alerts/DeviceReadings.h"
#include "alerts/MonitoringFrame.h"
#include "db/Rideduvez.h"
#include "db/StoreTestSupport.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"

namespace {

using nlohmann::json;
using ks::alerts::DeviceReadings;
using ks::alerts::MonitoringFrame;

// In milliseconds, and also the time the monitor has been running: a reading older than this was
// taken before the start and gives no sample.
constexpr std::int64_t kUptime = 50000;                // observation time of the passes
// In milliseconds too; the time source further down takes microseconds, hence its factor of 1000.
constexpr std::int64_t kWallNow = 1700000000000;       // wall time of the passes

// `count` RDM devices "dev-NN" ("rdm:NN" targets), none offline unless listed.
MonitoringFrame devicesFrame(int count, const std::set<int>& offline = {}) {
    json devices = json::array();
    for (int i = 0; i < count; ++i) {
        // Padded to two digits, so up to 100 devices sort as text in numeric order: 5 gives dev-05
        // and rdm:05.
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        devices.push_back({{"id", "dev-" + n}, {"stableId", "rdm:" + n}, {"rdmUid", "7ff7:000000" + n},
                           {"connectionStatus", offline.contains(i) ? "disconnected" : "connected"}});
    }
    return ks::alerts::networkMonitoringFrame({{"data", {{"devices", devices}}}}, kUptime);
}

// Puts each expression into an otherwise valid enabled rule and numbers the rows r0, r1 and so on,
// in the shape requestedReadings() takes.
json ruleRows(const std::vector<json>& expressions) {
    json rows = json::array();
    int index = 0;
    for (const json& expression : expressions) {
        json rule = alerttest::offlineRule();
        rule["expression"] = expression;
        rows.push_back({{"id", "r" + std::to_string(index++)}, {"revision", 1}, {"rule", rule}});
    }
    return rows;
}

// The sensor number becomes part of the signal name, so sensorNode(3) is asked for as
// sensor.value:3.
json sensorNode(int sensor) {
    json node = alerttest::compareNode("sensor.value");
    node["sensorId"] = sensor;
    node["comparison"] = "gt";
    node["value"] = 40;
    return node;
}

TEST(DeviceReadingsPlan, SignalsTargetsAndSensorCounts) {
    MonitoringFrame frame = devicesFrame(3);
    // Sensors are numbered from 0: a count of 3 means sensors 0 to 2, so rdm:00 has no sensor 3,
    // while rdm:01 with a count of 4 does.
    frame.sensorCounts = {{"rdm:00", 3}, {"rdm:01", 4}};  // rdm:02 has no count and is asked
    // A signal already known to be unsupported is not asked for again, which leaves rdm:01 with
    // the sensor only.
    frame.unsupportedSignals["device.warning"] = {"rdm:01"};
    json disabled = alerttest::offlineRule();
    disabled["enabled"] = false;
    disabled["expression"] = alerttest::compareNode("device.error");
    json rows = ruleRows({sensorNode(3), alerttest::compareNode("device.warning"), alerttest::compareNode()});
    rows.push_back({{"id", "off"}, {"revision", 1}, {"rule", disabled}});

    // The frame is output as well as input: the call also fills signalTargets, checked below.
    const ks::alerts::ReadingsPlan plan = ks::alerts::requestedReadings(rows, frame);
    // The third rule's device.offline is in no entry, because it is not a signal the devices are
    // asked for.
    EXPECT_EQ(plan, (ks::alerts::ReadingsPlan{{"rdm:00", {"device.warning"}},
                                              {"rdm:01", {"sensor.value:3"}},
                                              {"rdm:02", {"device.warning", "sensor.value:3"}}}));
    EXPECT_EQ(frame.signalTargets.at("sensor.value:3"), (ks::alerts::TargetSet{"rdm:01", "rdm:02"}));
    EXPECT_EQ(frame.signalTargets.at("device.warning"), (ks::alerts::TargetSet{"rdm:00", "rdm:02"}));
    EXPECT_FALSE(frame.signalTargets.contains("device.error"));  // only enabled rules

    // A rule that needs nothing from the devices gives a plan without targets, not targets with
    // empty signal sets.
    MonitoringFrame none = devicesFrame(3);
    EXPECT_TRUE(ks::alerts::requestedReadings(ruleRows({alerttest::compareNode()}), none).empty());
}

TEST(DeviceReadingsSamples, EntriesBecomeSamplesOnTheMonitorClock) {
    MonitoringFrame frame = devicesFrame(1);
    const json entries = json::array({
        {{"signal", "device.warning"}, {"value", true}, {"sampledAt", kWallNow - 2000}},
        {{"signal", "sensor.value:1"}, {"value", 41.5}, {"sampledAt", kWallNow}},
        {{"signal", "sensor.value:2"}, {"unsupported", true}},
        {{"signal", "sensor.value:3"}, {"value", "hot"}, {"sampledAt", kWallNow}},
        {{"signal", "sensor.value:4"}, {"value", 1}, {"sampledAt", kWallNow + 1}},             // future
        {{"signal", "sensor.value:5"}, {"value", 1}, {"sampledAt", kWallNow - kUptime - 1}},   // before the start
        {{"signal", "sensor.value:6"}, {"value", std::numeric_limits<double>::infinity()}, {"sampledAt", kWallNow}},
        {{"signal", "sensor.value:7"}, {"value", 1}, {"sampledAt", std::numeric_limits<std::int64_t>::min()}},
        {{"signal", "configuration.changed:60"}, {"value", false}, {"sampledAt", kWallNow},
         {"changedAt", {{"at", kWallNow - 5000}, {"sequence", 7}}}},
    });
    // Counts the device for sensor 2 beforehand, so the unsupported answer can be seen to take it
    // out again.
    frame.signalTargets["sensor.value:2"] = {"rdm:00"};
    ks::alerts::addDeviceReadings(frame, "rdm:00", entries, kUptime, kWallNow);

    const auto& samples = frame.samples.at("rdm:00");
    // The age carries over: 2000 ms before the wall time becomes 50000 - 2000 = 48000 on the
    // observation clock.
    EXPECT_EQ(samples.at("device.warning").at, kUptime - 2000);
    EXPECT_EQ(std::get<bool>(*samples.at("device.warning").value), true);
    EXPECT_EQ(std::get<double>(*samples.at("sensor.value:1").value), 41.5);
    // Sensor 7 carries the lowest 64-bit time; subtracting that from the wall time directly would
    // overflow.
    for (const char* none : {"sensor.value:2", "sensor.value:3", "sensor.value:4", "sensor.value:5", "sensor.value:6",
                             "sensor.value:7"})
        EXPECT_FALSE(samples.contains(none)) << none;
    // A bad value or time gives no sample, yet the device still counts as a target of the signal.
    // Only an explicit unsupported answer removes it.
    for (const char* counted : {"sensor.value:3", "sensor.value:4", "sensor.value:5", "sensor.value:6"})
        EXPECT_TRUE(frame.signalTargets.at(counted).contains("rdm:00")) << counted;
    EXPECT_FALSE(frame.signalTargets.at("sensor.value:2").contains("rdm:00"));
    EXPECT_TRUE(frame.unsupportedSignals.at("sensor.value:2").contains("rdm:00"));
    // Unlike the sample times, the time of the change stays on the wall clock.
    EXPECT_EQ(frame.configurationChangedAt.at("rdm:00"), kWallNow - 5000);
    EXPECT_EQ(frame.configurationSequence.at("rdm:00"), 7);
    EXPECT_EQ(samples.at("configuration.changed:60").at, kUptime);

    // Called directly, an entry without a signal throws. The passes below show collect() dropping
    // such an entry and keeping its neighbours.
    EXPECT_THROW(ks::alerts::addDeviceReadings(frame, "rdm:00", json::array({{{"value", 1}}}), kUptime, kWallNow),
                 json::exception);
}

// A time source whose monotonic time stood still over one wall-clock window (a paused demo venue).
class PausedWindowTime final : public NXManualSystemTime {
public:
    // Takes the paused window in microseconds of wall time and starts the manual clock at its end.
    PausedWindowTime(std::int64_t fromUs, std::int64_t toUs) : NXManualSystemTime(toUs), from_(fromUs), to_(toUs) {}
    // The wall span minus its share of the window. From 63 s ago until now, with a pause from 61 s
    // to 1 s ago, this gives 63 - 60 = 3 s.
    std::int64_t monotonicSpanBetween(std::int64_t fromWallMicros, std::int64_t toWallMicros) const override {
        const std::int64_t overlap = std::min(to_, toWallMicros) - std::max(from_, fromWallMicros);
        // A span that misses the window has a negative overlap; without the lower limit of 0 it
        // would come out longer than the wall span.
        return toWallMicros - fromWallMicros - std::max<std::int64_t>(overlap, 0);
    }

private:
    std::int64_t from_;
    std::int64_t to_;
};

TEST(DeviceReadingsSamples, TimeTheSourceStoodStillAgesNoReading) {
    // Sampled 2 s before a pause of 60 s that ended 1 s ago: 3 s old, and younger than the service, whose
    // own time stood still too.
    const PausedWindowTime time((kWallNow - 61000) * 1000, (kWallNow - 1000) * 1000);
    // Constructing the source must have made it the current one, as addDeviceReadings() is given
    // no clock of its own.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &time);
    MonitoringFrame frame = devicesFrame(1);
    const json entries = json::array({
        {{"signal", "device.warning"}, {"value", true}, {"sampledAt", kWallNow - 63000}},
        {{"signal", "device.error"}, {"value", true}, {"sampledAt", kWallNow - kUptime - 60000 - 1}},  // before the start
    });
    ks::alerts::addDeviceReadings(frame, "rdm:00", entries, kUptime, kWallNow);
    const auto& samples = frame.samples.at("rdm:00");
    // 63000 ms of wall time less the 60000 ms pause leaves an age of 3000 ms.
    EXPECT_EQ(samples.at("device.warning").at, kUptime - 3000);
    // 110001 ms of wall time less the pause is 50001 ms, one more than the 50000 ms the monitor
    // has run.
    EXPECT_FALSE(samples.contains("device.error"));
}

// Tests the form of an entry only. A sampledAt of 1 passes, although it lies far before the start;
// whether a time is plausible is decided when the sample is made. The time beyond 64 bits is a
// whole number too, but does not fit a signed value.
TEST(DeviceReadingsSamples, UsableEntries) {
    const struct {
        const char* label;
        json entry;
        bool usable;
    } cases[] = {
        {"plain", {{"signal", "device.error"}, {"value", false}, {"sampledAt", 1}}, true},
        {"unsupported needs nothing else", {{"signal", "device.error"}, {"unsupported", true}}, true},
        {"not an object", json::array(), false},
        {"no signal", {{"value", false}, {"sampledAt", 1}}, false},
        {"signal not text", {{"signal", 3}, {"value", false}, {"sampledAt", 1}}, false},
        {"unsupported not a bool", {{"signal", "device.error"}, {"unsupported", 1}, {"value", false}, {"sampledAt", 1}}, false},
        {"no time", {{"signal", "device.error"}, {"value", false}}, false},
        {"time not whole", {{"signal", "device.error"}, {"value", false}, {"sampledAt", 1.5}}, false},
        {"time beyond 64 bits", {{"signal", "device.error"}, {"value", false}, {"sampledAt", 18446744073709551615ULL}}, false},
        {"no value", {{"signal", "device.error"}, {"sampledAt", 1}}, false},
        {"configuration without change", {{"signal", "configuration.changed:60"}, {"value", false}, {"sampledAt", 1}}, false},
        {"configuration change without sequence",
         {{"signal", "configuration.changed:60"}, {"value", false}, {"sampledAt", 1}, {"changedAt", {{"at", 0}}}}, false},
        {"configuration change",
         {{"signal", "configuration.changed:60"}, {"value", false}, {"sampledAt", 1}, {"changedAt", {{"at", 0}, {"sequence", 0}}}},
         true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ks::alerts::usableReadingEntry(c.entry), c.usable) << c.label;
}

// Rules live in the real store, while the devices are a callback that notes whom it was asked
// about.
class DeviceReadingsPasses : public alerttest::AlertStoreTest {
protected:

    void putRule(const std::string& id, const json& expression) {
        json rule = alerttest::offlineRule();
        rule["expression"] = expression;
        // This ASSERT leaves only the helper; the test body carries on after a failure.
        ASSERT_TRUE(repository_.putRule("rig-1", id, rule, 0, 0));
    }

    // The callback keeps a pointer to the fixture, so the result must not outlive the test. It
    // answers true for every requested name, stamped kWallNow whichever pass asks.
    DeviceReadings readings() {
        return DeviceReadings(
            repository_, [] { return std::string("rig-1"); },
            [this](const std::string& rigId, const std::string& device, const std::set<std::string>& names) -> json {
                // Noted before the throw, so the failing dev-13 counts as asked.
                asked_.push_back(device);
                EXPECT_EQ(rigId, "rig-1");
                if (device == "dev-13")
                    throw std::runtime_error("device does not answer");
                json entries = json::array();
                for (const std::string& name : names)
                    entries.push_back({{"signal", name}, {"value", true}, {"sampledAt", kWallNow}});
                entries.push_back({{"value", "no signal"}});  // dropped, the others stay
                return entries;
            });
    }

    // In the order of asking; tests empty it between passes to see each pass alone.
    std::vector<std::string> asked_;
};

TEST_F(DeviceReadingsPasses, FortyDevicesOverTwoPasses) {
    CapturedLog log;
    putRule("warning", alerttest::compareNode("device.warning"));
    DeviceReadings state = readings();
    // Counts the targets holding a warning sample, whether it was fetched in this pass or kept
    // from an earlier one.
    const auto warned = [](const MonitoringFrame& frame) {
        int count = 0;
        for (const auto& [target, samples] : frame.samples)
            count += samples.contains("device.warning") ? 1 : 0;
        return count;
    };

    MonitoringFrame first = devicesFrame(40, {5});
    ASSERT_TRUE(state.collect("rig-1", first, kUptime, kWallNow));
    ASSERT_EQ(asked_.size(), 31u);  // 32 visited, the offline dev-05 not asked
    EXPECT_EQ(asked_.front(), "dev-00");
    EXPECT_EQ(asked_.back(), "dev-31");
    EXPECT_EQ(warned(first), 30);  // dev-13 failed and has no entry
    EXPECT_TRUE(first.samples.at("rdm:00").contains("device.warning"));
    // The failing device and every answer's unreadable entry are reported.
    std::size_t warnings = 0;
    for (const std::string& line : log.lines())
        warnings += line.find("Alert source could not be sampled") != std::string::npos ? 1 : 0;
    // 30 answers with one bad entry each, plus the exception of dev-13.
    EXPECT_EQ(warnings, 31u);

    asked_.clear();
    MonitoringFrame second = devicesFrame(40, {5});
    ASSERT_TRUE(state.collect("rig-1", second, kUptime + 1000, kWallNow + 1000));
    // A pass goes on where the last one stopped and wraps around: 8 devices left over and 24 from
    // the front make 32 visits, less the offline one.
    ASSERT_EQ(asked_.size(), 31u);  // dev-32 … dev-39, then dev-00 … dev-23 without dev-05
    EXPECT_EQ(asked_.front(), "dev-32");
    EXPECT_EQ(asked_[8], "dev-00");
    EXPECT_EQ(asked_.back(), "dev-23");
    // 40 less dev-05 and dev-13. The devices dev-24 to dev-31 were not visited this time, so their
    // samples can only come from the first pass.
    EXPECT_EQ(warned(second), 38);  // every device but the offline and the failing one, from the cache
}

// With R passes to a round, one second apart, and answers a round late, the reading held just
// before the next visit is 2R - 1 seconds old: 29 s for R = 15, but 31 s for R = 16. At the 32
// visits of the small rig a round of 1000 devices would take 32 passes, so the visits per pass
// have to grow with the rig.
TEST_F(DeviceReadingsPasses, ALargeRigsReadingsNeverGoStale) {
    putRule("warning", alerttest::compareNode("device.warning"));  // the default maxAgeMs, 30 s
    constexpr int kDevices = 1000;
    // Far above any age that occurs here, so no reading falls before the start, and usable as the
    // age of a missing one.
    constexpr std::int64_t kStart = 10000000;  // observation time of the first pass
    json devices = json::array();
    for (int i = 0; i < kDevices; ++i)
        devices.push_back({{"id", "dev-" + std::to_string(i)}, {"stableId", "rdm:" + std::to_string(i)},
                           {"rdmUid", "7ff7:" + std::to_string(10000000 + i)}, {"connectionStatus", "connected"}});
    const MonitoringFrame live = ks::alerts::networkMonitoringFrame({{"data", {{"devices", devices}}}}, kStart);

    // Every device answers at once, but a visit fetches the answer to the visit before it (sampled then).
    std::map<std::string, std::int64_t> previousVisit;
    std::int64_t wall = kWallNow;
    DeviceReadings state(
        repository_, [] { return std::string("rig-1"); },
        [&](const std::string&, const std::string& device, const std::set<std::string>&) {
            json entries = json::array();
            // The first visit finds nothing and returns an empty list, so a device has no reading
            // before its second visit.
            if (const auto previous = previousVisit.find(device); previous != previousVisit.end())
                entries.push_back({{"signal", "device.warning"}, {"value", false}, {"sampledAt", previous->second}});
            previousVisit[device] = wall;
            return entries;
        });
    // Passes a second on a manual clock; from the twentieth on every device must hold a reading younger
    // than the rule's limit (asked twice by then), every pass.
    std::size_t stale = 0;
    std::int64_t oldest = 0;
    for (int pass = 0; pass < 40; ++pass) {
        const std::int64_t observed = kStart + pass * 1000;
        wall = kWallNow + pass * 1000;
        // A new copy for each pass, so older samples can reach the frame only through the
        // collector's cache.
        MonitoringFrame frame = live;
        ASSERT_TRUE(state.collect("rig-1", frame, observed, wall));
        if (pass < 20)
            continue;
        for (const std::string& target : frame.rdmTargets) {
            const auto samples = frame.samples.find(target);
            const bool held = samples != frame.samples.end() && samples->second.contains("device.warning");
            // A missing reading gets an age of 10000 s and so counts as stale instead of going
            // unnoticed.
            const std::int64_t age = held ? observed - samples->second.at("device.warning").at : kStart;
            oldest = std::max(oldest, age);
            // An age equal to the limit is already stale.
            stale += age >= ks::alerts::kDefaultMaxAgeMs ? 1 : 0;
        }
    }
    // One check for the 20 passes of 1000 devices, with the worst age in the message, instead of
    // up to 20000 separate failures.
    EXPECT_EQ(stale, 0u) << "oldest reading " << oldest << " ms";
}

TEST_F(DeviceReadingsPasses, EmptyPlanAsksNobodyAndEmptiesTheCache) {
    putRule("warning", alerttest::compareNode("device.warning"));
    DeviceReadings state = readings();
    MonitoringFrame first = devicesFrame(2);
    ASSERT_TRUE(state.collect("rig-1", first, kUptime, kWallNow));
    ASSERT_EQ(asked_.size(), 2u);
    ASSERT_TRUE(repository_.deleteRule("rig-1", "warning", 1));
    asked_.clear();
    // Runs at the same clock values as the first pass, so the cached reading would still be fresh:
    // its absence below is not a matter of age.
    MonitoringFrame second = devicesFrame(2);
    ASSERT_TRUE(state.collect("rig-1", second, kUptime, kWallNow));
    EXPECT_TRUE(asked_.empty());
    EXPECT_FALSE(second.samples.at("rdm:00").contains("device.warning"));
}

TEST_F(DeviceReadingsPasses, OfflineDevicesGetOnlyTheirConfigurationEntries) {
    json configuration = alerttest::compareNode("configuration.changed");
    // The window becomes part of the signal name, here configuration.changed:60.
    configuration["windowSeconds"] = 60;
    putRule("changed", configuration);
    putRule("warning", alerttest::compareNode("device.warning"));
    // One event a second old and one a single millisecond past the last day of 86400000 ms.
    sql("INSERT INTO alert_configuration_events (rigId, device_id, occurred_at) VALUES ('rig-1', 'dev-01', " +
        std::to_string(kWallNow - 1000) + "), ('rig-1', 'dev-01', " + std::to_string(kWallNow - 86400001) + ")");
    DeviceReadings state = readings();
    MonitoringFrame frame = devicesFrame(2, {1});
    ASSERT_TRUE(state.collect("rig-1", frame, kUptime, kWallNow));
    EXPECT_EQ(asked_, std::vector<std::string>{"dev-00"});
    const auto& offline = frame.samples.at("rdm:01");
    EXPECT_FALSE(offline.contains("device.warning"));
    // Configuration entries come from the event table and not from the device, so being offline
    // does not prevent them.
    EXPECT_TRUE(offline.contains("configuration.changed:60"));
    EXPECT_EQ(frame.configurationChangedAt.at("rdm:01"), kWallNow - 1000);
    EXPECT_EQ(frame.configurationSequence.at("rdm:01"), 1);
    EXPECT_EQ(frame.configurationChangedAt.at("rdm:00"), 0);  // none within the last day
}

TEST_F(DeviceReadingsPasses, RigClosedMidPassLeavesTheFrameAlone) {
    putRule("warning", alerttest::compareNode("device.warning"));
    std::string rig = "rig-1";
    // The rig is looked up through a function, so the collector can see it change while a pass is
    // running.
    DeviceReadings state(
        repository_, [&] { return rig; },
        [&](const std::string&, const std::string& device, const std::set<std::string>&) {
            asked_.push_back(device);
            rig.clear();  // the rig closes while the first device answers
            return json::array({{{"signal", "device.warning"}, {"value", true}, {"sampledAt", kWallNow}}});
        });
    MonitoringFrame frame = devicesFrame(3);
    // After the first answer the rig no longer matches, so collect() gives up, returns false and
    // leaves the other two devices unasked.
    EXPECT_FALSE(state.collect("rig-1", frame, kUptime, kWallNow));
    EXPECT_EQ(asked_.size(), 1u);
    // The answer that did arrive must not appear either: an abandoned pass adds no reading at all.
    for (const auto& [target, samples] : frame.samples)
        EXPECT_FALSE(samples.contains("device.warning")) << target;
}

} // namespace

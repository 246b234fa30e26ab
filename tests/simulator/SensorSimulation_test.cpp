/*
 * Checks how RDM sensor entries are parsed from JSON, how a value follows from the parsed settings
 * and an elapsed time, and how those values reach the live sensor table. The value cases turn one
 * entry into a SensorConfig with parseOne and ask evaluateSensorSimulationValue for chosen
 * milliseconds; time is an argument, so nothing has to wait. The table test runs
 * updateRdmSensorSimulationValues twice on one table, because the lowest and highest values build
 * up between calls.
 */
#include "simulator/SensorSimulation.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "rdm/RdmDeviceInfoManager.h"

using nlohmann::json;
using SensorConfig = ResponderConfig::RdmDeviceConfig::SensorConfig;
using Type = ResponderConfig::RdmDeviceConfig::SensorSimulationType;

namespace {

// Wraps the entry in an array because the parser takes the whole sensor list. The stream must stay
// empty too, so an entry that parses but writes a message fails here.
SensorConfig parseOne(const json& entry) {
    std::ostringstream err;
    auto sensors = parseSensorConfigs(json::array({entry}), err);
    EXPECT_TRUE(sensors) << err.str();
    EXPECT_EQ(err.str(), "");
    // A failed EXPECT does not leave the function, so a default SensorConfig is returned when
    // there is no result and the caller's own checks still run.
    return sensors ? sensors->front() : SensorConfig{};
}

struct Sample {
    int64_t ms;
    int16_t value;
};

void expectSamples(const SensorConfig& sensor, std::initializer_list<Sample> samples) {
    for (const auto& s : samples)
        EXPECT_EQ(evaluateSensorSimulationValue(sensor, s.ms), s.value) << "at " << s.ms << " ms";
}

}  // namespace

TEST(SensorSimulation, WorkedExamples) {
    const auto sine = parseOne(json::parse(R"({"range_min":-200,"range_max":850,"present_value":300,
        "simulation":{"type":"sine","offset":300,"amplitude":40,"period_ms":60000}})"));
    EXPECT_EQ(sine.simulation_type, Type::sine);
    // 7500 ms is an eighth of the period: 300 + 40 * sin(45 degrees) = 328.28, which gives 328. A
    // quarter gives 340, three quarters 260, and the full period is back at 300.
    expectSamples(sine, {{0, 300}, {7500, 328}, {15000, 340}, {45000, 260}, {60000, 300}});

    // The type name is matched without regard to case. The ramp starts at 300 - 40 = 260 and
    // climbs 80 over the period, so a quarter of it gives 260 + 20 = 280.
    const auto saw = parseOne(json::parse(R"({"range_min":-200,"range_max":850,
        "simulation":{"type":"SAWTOOTH","offset":300,"amplitude":40,"period_ms":1000}})"));
    expectSamples(saw, {{0, 260}, {250, 280}});

    // The points are listed out of order and no period is given: the parser sorts them by time and
    // takes the last time, 3000, as the period.
    json series = json::parse(R"({"simulation":{"type":"series","repeat":true,
        "points":[{"time_ms":3000,"value":0},{"time_ms":0,"value":10},{"time_ms":1000,"value":20}]}})");
    const auto linear = parseOne(series);
    EXPECT_EQ(linear.period_ms, 3000u);
    ASSERT_EQ(linear.points.size(), 3u);
    EXPECT_EQ(linear.points.front().time_ms, 0u);
    // At 2000 ms the value is halfway from 20 down to 0, so 10. At 3000 ms the repeating series
    // wraps to time 0 and gives the first point's 10, not the last point's 0.
    expectSamples(linear, {{500, 15}, {2000, 10}, {3000, 10}});

    series["simulation"]["interpolation"] = "Step";
    // Step holds the latest point reached: 10 until 1000 ms, then 20 until the next point.
    expectSamples(parseOne(series), {{500, 10}, {2000, 20}});
}

TEST(SensorSimulation, WaveformEdges) {
    // A tangent crossing its pole gives the end of the range on the side of the huge value.
    auto tangent = parseOne(json::parse(R"({"range_min":-100,"range_max":200,
        "simulation":{"type":"tan","offset":0,"amplitude":10,"period_ms":1000}})"));
    EXPECT_EQ(evaluateSensorSimulationValue(tangent, 0), 0);
    // 249 ms is 89.64 degrees, where 10 * tan is about 1590 and is cut to the maximum 200. At 251
    // ms the sign has flipped and the minimum -100 applies.
    EXPECT_EQ(evaluateSensorSimulationValue(tangent, 249), 200);
    EXPECT_EQ(evaluateSensorSimulationValue(tangent, 251), -100);

    // Negative elapsed time behaves as 0.
    EXPECT_EQ(evaluateSensorSimulationValue(tangent, -5000), 0);

    // A series without repeat stays at its last point after the period.
    auto once = parseOne(json::parse(R"({"simulation":{"type":"time_series","repeat":false,
        "points":[{"time_ms":0,"value":10},{"time_ms":1000,"value":20}]}})"));
    expectSamples(once, {{500, 15}, {1000, 20}, {1500, 20}, {100000, 20}});

    // Out-of-range present value: kept without a simulation, clamped by a constant without `value`.
    auto plain = parseOne(json::parse(R"({"range_min":0,"range_max":100,"present_value":150})"));
    EXPECT_EQ(evaluateSensorSimulationValue(plain, 1234), 150);
    auto constant = parseOne(json::parse(R"({"range_min":0,"range_max":100,"present_value":150,
        "simulation":{"type":"Static"}})"));
    EXPECT_EQ(evaluateSensorSimulationValue(constant, 0), 100);

    // One point: its value; linear values between points are clamped into the range, step values not.
    auto single = parseOne(json::parse(R"({"simulation":{"type":"json","points":[{"time_ms":5,"value":-7}]}})"));
    EXPECT_EQ(evaluateSensorSimulationValue(single, 1000), -7);

    // A saw with a negative phase still rises from offset - amplitude.
    auto saw = parseOne(json::parse(R"({"simulation":{"type":"saw","offset":50,"amplitude":50,
        "period_ms":1000,"phase_degrees":-90}})"));
    // A phase of -90 degrees is a quarter period back, wrapped to three quarters: 0 + 100 * 0.75 =
    // 75. At 250 ms the wrapped phase reaches 0 and the ramp starts again from 0.
    expectSamples(saw, {{0, 75}, {250, 0}, {500, 25}});
}

TEST(SensorSimulation, Defaults) {
    auto sensors = [] {
        std::ostringstream err;
        return *parseSensorConfigs(json::parse(R"([{}, {"present_value": 42, "number": 7, "type": "temperature",
            "unit": 5, "prefix": "milli"}])"), err);
    }();
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors[0].number, 0);
    EXPECT_EQ(sensors[0].unit, 1);
    EXPECT_EQ(sensors[0].range_min, -100);
    EXPECT_EQ(sensors[0].range_max, 200);
    EXPECT_EQ(sensors[0].description, "Sensor");
    EXPECT_EQ(sensors[0].recorded_supported, 3);
    EXPECT_EQ(sensors[0].simulation_type, Type::none);
    EXPECT_EQ(sensors[1].number, 7);
    // Names are accepted in place of numbers: "temperature" becomes 0 and "milli" becomes 3, while
    // the unit is given here as a plain number.
    EXPECT_EQ(sensors[1].type, 0);
    EXPECT_EQ(sensors[1].unit, 5);
    EXPECT_EQ(sensors[1].prefix, 3);
    EXPECT_EQ(sensors[1].lowest_detected_value, 42);
    EXPECT_EQ(sensors[1].highest_detected_value, 42);
    EXPECT_EQ(sensors[1].recorded_value, 42);

    // Two entries without number get 0 and 1; wrong kinds keep their defaults and write nothing.
    std::ostringstream err;
    auto lenient = parseSensorConfigs(json::parse(R"([{"range_min":"x","description":5,"recorded_supported":257},
        {"present_value": 70000, "simulation": {"type":"sine","amplitude":"big","period_ms":2.9e10}}])"), err);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ((*lenient)[0].number, 0);
    EXPECT_EQ((*lenient)[1].number, 1);
    EXPECT_EQ((*lenient)[0].range_min, -100);
    EXPECT_EQ((*lenient)[0].description, "Sensor");
    // 257 is a number, so the default 3 does not replace it; only its low byte is kept, 257 - 256
    // = 1.
    EXPECT_EQ((*lenient)[0].recorded_supported, 1);
    // Values that are too large stop at the limit of their type: 70000 becomes 32767, and the
    // period of 2.9e10 becomes the largest 32-bit unsigned value. The unreadable amplitude stays
    // 0, and the absent offset takes the already limited present value.
    EXPECT_EQ((*lenient)[1].present_value, 32767);
    EXPECT_EQ((*lenient)[1].amplitude, 0.0);
    EXPECT_EQ((*lenient)[1].offset, 32767.0);
    EXPECT_EQ((*lenient)[1].period_ms, 4294967295u);
}

TEST(SensorSimulation, ParseErrors) {
    json many = json::array();
    for (int i = 0; i < 33; ++i)
        many.push_back(json::object());
    const std::string longText(33, 'x');
    // Messages are compared whole, with their newline, so a failing document must produce exactly
    // one line. In the duplicate case 256 is reduced to its low byte 0 and collides with the
    // explicit 0. A type of 1.0 is refused because it is a floating-point number, although its
    // value is whole.
    const struct {
        json sensors;
        const char* message;
    } cases[] = {
        {json::object(), "Invalid RDM sensors (expected array)\n"},
        {many, "Invalid RDM sensors (maximum is 32)\n"},
        {json::array({1}), "Invalid RDM sensor entry (expected object)\n"},
        {json::parse(R"([{"number":256},{"number":0}])"), "Duplicate RDM sensor number\n"},
        {json::parse(R"([{"type":300}])"), "Invalid RDM sensor type\n"},
        {json::parse(R"([{"type":"warmth"}])"), "Invalid RDM sensor type\n"},
        {json::parse(R"([{"type":1.0}])"), "Invalid RDM sensor type\n"},
        {json::parse(R"([{"unit":-1}])"), "Invalid RDM sensor unit\n"},
        {json::parse(R"([{"prefix":"KILOS"}])"), "Invalid RDM sensor prefix\n"},
        {json::parse(R"([{"range_min":10,"range_max":9}])"), "Invalid RDM sensor range\n"},
        {json::array({{{"description", longText}}}), "Invalid RDM sensor description (maximum is 32 characters)\n"},
        {json::parse(R"([{"simulation":[]}])"), "Invalid sensor simulation (expected object with type)\n"},
        {json::parse(R"([{"simulation":{}}])"), "Invalid sensor simulation (expected object with type)\n"},
        {json::parse(R"([{"simulation":{"type":3}}])"), "Invalid sensor simulation type\n"},
        {json::parse(R"([{"simulation":{"type":"square"}}])"), "Invalid sensor simulation type\n"},
        {json::parse(R"([{"simulation":{"type":"sine","interpolation":"cubic"}}])"), "Invalid sensor series interpolation\n"},
        {json::parse(R"([{"simulation":{"type":"saw","period_ms":0}}])"), "Invalid sensor simulation period_ms (must be > 0)\n"},
        {json::parse(R"([{"simulation":{"type":"series","period_ms":0,"points":[{"time_ms":0,"value":1}]}}])"),
         "Invalid sensor simulation period_ms (must be > 0)\n"},
        {json::parse(R"([{"simulation":{"type":"series","points":[]}}])"), "Invalid sensor series simulation points\n"},
        {json::parse(R"([{"simulation":{"type":"series","points":[{"time_ms":0}]}}])"), "Invalid sensor series point\n"},
        {json::parse(R"([{"simulation":{"type":"series","points":[{"time_ms":5,"value":1},{"time_ms":5,"value":2}]}}])"),
         "Duplicate sensor series time_ms\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        EXPECT_FALSE(parseSensorConfigs(c.sensors, err)) << c.sensors.dump();
        EXPECT_EQ(err.str(), c.message) << c.sensors.dump();
    }
    // A series whose period_ms is absent (and only its points) is fine; a linear "linear-" spelling too.
    std::ostringstream err;
    EXPECT_TRUE(parseSensorConfigs(json::parse(R"([{"simulation":{"type":"constant","interpolation":"linear"}}])"), err));
    EXPECT_EQ(err.str(), "");
}

TEST(SensorSimulation, UpdatesTheRdmSensorTable) {
    RdmDeviceInfoManager info(16);
    auto& table = info.getLocalDevice().sensors;
    SensorDefinition definition;
    definition.presentValue = 300;
    definition.lowestValue = 300;
    definition.highestValue = 300;
    definition.recordedValue = 123;
    table.insert(0, definition);

    ResponderConfig::RdmDeviceConfig rdm;
    // The entry has no number, so it gets its index 0, which is the key the definition was
    // inserted under.
    rdm.sensors.push_back(parseOne(json::parse(R"({"range_min":-200,"range_max":850,"present_value":300,
        "simulation":{"type":"sine","offset":300,"amplitude":40,"period_ms":60000}})")));
    auto other = rdm.sensors.front();
    other.number = 9;  // no table entry: skipped
    rdm.sensors.push_back(other);

    updateRdmSensorSimulationValues(info, rdm, 15000);
    auto* entry = table.findEntry(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->second.presentValue, 340);
    EXPECT_EQ(entry->second.highestValue, 340);
    EXPECT_EQ(entry->second.lowestValue, 300);
    // The second call starts from what the first one stored: the value drops to 260 and takes the
    // minimum with it, while the maximum stays at 340 and the recorded value is untouched.
    updateRdmSensorSimulationValues(info, rdm, 45000);
    EXPECT_EQ(entry->second.presentValue, 260);
    EXPECT_EQ(entry->second.lowestValue, 260);
    EXPECT_EQ(entry->second.highestValue, 340);
    EXPECT_EQ(entry->second.recordedValue, 123);
    EXPECT_EQ(table.size(), 1u);
}

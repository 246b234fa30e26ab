// DMX waveforms of the venue's generators and the venue node sensor.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "demo/DmxWaveform.h"
#include "demo/VenueNodeSensor.h"
#include "simulator/SensorSimulation.h"

using nlohmann::json;
using namespace ks::demo;

namespace {

// Each row checks one waveform at one time in ms. Levels are rounded and held to 0..255, and keys
// left out fall back to defaults, so an empty object gives 0.
TEST(DmxWaveformTest, Levels) {
    // With a period of 1000 ms, 250 ms is a quarter turn: 128 + 100 * 1 = 228. At 750 ms the sine
    // is -1, which gives 28.
    const json sine = {{"type", "sine"}, {"offset", 128}, {"amplitude", 100}, {"periodMs", 1000}};
    const json saw = {{"type", "saw"}, {"offset", 0}, {"amplitude", 255}, {"periodSeconds", 2}};
    struct Case {
        const char* name;
        json waveform;
        int64_t t;
        int level;
    };
    // A period of 0 or less overrides even the type: the constant with value 99 gives its offset,
    // 7. The row with both period keys tells them apart by value: 250 of 500 ms is half of 100, so
    // 50, while 10 seconds would give 2.5.
    const std::vector<Case> cases = {
        {"empty", json::object(), 0, 0},
        {"empty later", json::object(), 123456, 0},
        {"constant above range", {{"type", "constant"}, {"value", 300}}, 0, 255},
        {"constant below range", {{"type", "constant"}, {"value", -3}}, 0, 0},
        {"constant defaults to offset", {{"offset", 42}}, 10, 42},
        {"sine at 0", sine, 0, 128},
        {"sine at 250", sine, 250, 228},
        {"sine at 750", sine, 750, 28},
        {"sine one period later", sine, 1250, 228},
        {"negative time counts as 0", sine, -250, 128},
        {"saw at 0", saw, 0, 0},
        {"saw at 1000 (127.5 rounds up)", saw, 1000, 128},
        {"period 0 gives the offset", {{"type", "constant"}, {"value", 99}, {"offset", 7}, {"periodMs", 0}}, 10, 7},
        {"negative period gives the offset", {{"type", "sine"}, {"offset", 9}, {"amplitude", 50}, {"periodMs", -5}}, 3, 9},
        {"periodMs wins over periodSeconds",
         {{"type", "saw"}, {"amplitude", 100}, {"periodMs", 500}, {"periodSeconds", 10}}, 250, 50},
        {"Sine with a capital S is constant", {{"type", "Sine"}, {"offset", 128}, {"amplitude", 100}}, 250, 128},
        // Below 1 ms the period counts as 1 ms: the phase stays 0.
        {"period of half a millisecond", {{"type", "saw"}, {"offset", 10}, {"amplitude", 100}, {"periodMs", 0.5}}, 7, 10},
    };
    for (const Case& test : cases) {
        // Slot 0 of a frame has no phase shift, so it must equal the single level for the same
        // time.
        EXPECT_EQ(int(evaluateDmxWaveform(test.waveform, test.t)), test.level) << test.name;
        EXPECT_EQ(int(evaluateDmxFrame(test.waveform, test.t)[0]), test.level) << test.name;
    }
    // The raw waveform keeps its fraction, 255 * 1000 / 2000 = 127.5. Rounding and clamping belong
    // to the DMX functions.
    EXPECT_DOUBLE_EQ(evaluateWaveform(saw, 1000), 127.5);
}

TEST(DmxWaveformTest, FrameSamplesOnePeriodAcrossTheSlots) {
    const json sine = {{"type", "sine"}, {"offset", 128}, {"amplitude", 100}, {"periodMs", 1000}};
    const auto frame = evaluateDmxFrame(sine, 0);
    // Slot i is sampled i/512 of a period ahead. Slot 128 is a quarter period ahead, the same as
    // slot 0 at 250 ms, and slot 384 is three quarters ahead, at the low point 28.
    EXPECT_EQ(frame[128], evaluateDmxFrame(sine, 250)[0]);
    EXPECT_EQ(frame[128], 228);
    EXPECT_EQ(frame[384], 28);
    // Without a period there is no phase to spread over the slots, so the whole frame holds the
    // offset.
    const auto flat = evaluateDmxFrame({{"type", "sine"}, {"offset", 60}, {"amplitude", 50}, {"periodMs", 0}}, 100);
    for (uint8_t level : flat) EXPECT_EQ(level, 60);
}

// The table gives evaluateDmxFrame's frames: whole and fractional periods, each kind, a period below
// 1 ms, none, one beyond the table, and times before 0, inside and far past the first period.
TEST(DmxWaveformTest, TableGivesTheEvaluatedFrames) {
    const std::vector<json> waveforms = {
        {{"type", "sine"}, {"offset", 128}, {"amplitude", 100}, {"periodMs", 8000}},
        {{"type", "saw"}, {"offset", 0}, {"amplitude", 255}, {"periodSeconds", 12}},
        {{"type", "sine"}, {"offset", 90}, {"amplitude", 60}, {"periodMs", 1234.75}},
        {{"type", "saw"}, {"offset", 20}, {"amplitude", 200}, {"periodMs", 333.3}},
        {{"type", "saw"}, {"offset", 10}, {"amplitude", 100}, {"periodMs", 0.5}},
        {{"type", "sine"}, {"offset", 60}, {"amplitude", 50}, {"periodMs", 0}},
        {{"type", "constant"}, {"value", 77}, {"periodMs", 900}},
        {{"type", "sine"}, {"offset", 128}, {"amplitude", 127}, {"periodSeconds", 3600}},
        json::object(),
    };
    for (const json& waveform : waveforms) {
        // One table serves all the times below, so its frames must not depend on which time was
        // asked for first.
        const DmxFrameTable table(waveform);
        // 7999 and 8000 lie on either side of the wrap of the 8000 ms sine. The last time is 40
        // days and 13 ms, about 3.46 billion, more than a signed 32-bit integer holds, so the
        // product is computed in 64 bits.
        for (int64_t t : {int64_t(-5000), int64_t(-1), int64_t(0), int64_t(1), int64_t(617), int64_t(7999),
                          int64_t(8000), int64_t(123457), int64_t(86'400'000) * 40 + 13})
            EXPECT_EQ(table.frame(t), evaluateDmxFrame(waveform, t)) << waveform.dump() << " at " << t;
    }
}

TEST(VenueNodeSensorTest, SensorOfEachDevice) {
    using Type = ResponderConfig::RdmDeviceConfig::SensorSimulationType;
    // Values are in tenths of a degree, so 720 is 72.0 °C. The present value starts at the offset.
    const auto warning = venueNodeSensor(3);
    EXPECT_EQ(warning.description, "Temperature Warning");
    EXPECT_EQ(warning.offset, 720);
    EXPECT_EQ(warning.simulation_type, Type::sine);
    EXPECT_EQ(warning.present_value, 720);

    const auto fourth = venueNodeSensor(4);
    EXPECT_EQ(fourth.description, "Temperature");
    EXPECT_EQ(fourth.offset, 243);
    EXPECT_EQ(fourth.amplitude, 12);
    EXPECT_EQ(fourth.simulation_type, Type::saw);
    EXPECT_EQ(fourth.period_ms, 157000u);
    // The lowest value expected of this saw is its offset, 243, and not 243 - 12 = 231 as for a
    // swing to both sides.
    EXPECT_EQ(fourth.lowest_detected_value, 243);

    const auto first = venueNodeSensor(0);
    EXPECT_EQ(first.number, 0);
    EXPECT_EQ(first.type, 0);
    EXPECT_EQ(first.unit, 1);
    EXPECT_EQ(first.prefix, 1);
    // In tenths of a degree the range runs from -20.0 to 120.0 °C, and the normal maximum is 50.0
    // °C.
    EXPECT_EQ(first.range_min, -200);
    EXPECT_EQ(first.range_max, 1200);
    EXPECT_EQ(first.normal_max, 500);
    EXPECT_EQ(first.recorded_supported, 3);
    EXPECT_EQ(first.period_ms, 97000u);
    EXPECT_TRUE(first.repeat);
    EXPECT_TRUE(first.interpolation);
    // The simulator evaluates it: device 0 swings about 21.5 °C by 1.2 °C.
    EXPECT_EQ(evaluateSensorSimulationValue(first, 0), 215);
    // A quarter of the 97000 ms period is the peak of the sine: 215 + 12 = 227.
    EXPECT_EQ(evaluateSensorSimulationValue(first, 97000 / 4), 227);
    // The conversion keeps both the sign and the tenth, which an integer division would lose.
    EXPECT_DOUBLE_EQ(venueNodeSensorCelsius(-15), -1.5);
    EXPECT_DOUBLE_EQ(venueNodeSensorCelsius(evaluateSensorSimulationValue(first, 0)), 21.5);
}

}  // namespace

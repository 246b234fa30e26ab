/*
 * Derives a simulated device's temperature sensor from its scene index alone, so the same index
 * gives the same waveform, and converts raw tenths to degrees.
 */
#include "demo/VenueNodeSensor.h"

namespace ks::demo {

namespace {

constexpr size_t kWarningDeviceIndex = 3;

}  // namespace

ResponderConfig::RdmDeviceConfig::SensorConfig venueNodeSensor(size_t index) {
    using SensorConfig = ResponderConfig::RdmDeviceConfig::SensorConfig;
    SensorConfig sensor;
    const bool warning = index == kWarningDeviceIndex;
    sensor.number = 0;
    sensor.type = 0;    // temperature
    sensor.unit = 1;    // degrees Celsius
    sensor.prefix = 1;  // deci: tenths of a degree
    sensor.range_min = -200;
    sensor.range_max = 1200;
    sensor.normal_min = 0;
    sensor.normal_max = 500;
    sensor.recorded_supported = 3;
    sensor.description = warning ? "Temperature Warning" : "Temperature";
    sensor.simulation_type = index % 3 == 1 ? ResponderConfig::RdmDeviceConfig::SensorSimulationType::saw
                                            : ResponderConfig::RdmDeviceConfig::SensorSimulationType::sine;
    // Device 3 gets offset 720, already above normal_max of 500, and amplitude 12 + 4 * 3 = 24.
    // Device 4 gets 215 + 28 = 243 and amplitude 12, because the amplitude step repeats after four
    // devices.
    sensor.offset = warning ? 720.0 : 215.0 + 7.0 * double(index);
    sensor.amplitude = 12.0 + 4.0 * double(index % 4);
    sensor.period_ms = uint32_t(97000 + 15000 * index);
    sensor.simulation_value = 0;
    sensor.phase_degrees = 0.0;
    sensor.points.clear();
    sensor.repeat = true;
    sensor.interpolation = true;  // linear
    // The present, lowest, highest and recorded values share one start, the offset without its
    // fraction; int16_t holds it up to index 4650.
    const auto start = int16_t(sensor.offset);
    sensor.present_value = start;
    sensor.lowest_detected_value = start;
    sensor.highest_detected_value = start;
    sensor.recorded_value = start;
    return sensor;
}

double venueNodeSensorCelsius(int16_t raw) { return double(raw) / 10.0; }

}  // namespace ks::demo

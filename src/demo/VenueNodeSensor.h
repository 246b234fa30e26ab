#pragma once
#include <cstddef>
#include <cstdint>

#include "simulator/ResponderConfig.h"

// The one temperature sensor every simulated venue device carries (tenths of a degree Celsius). The demo
// installs it into each device's configuration and seeds the matching history from the same waveform.
namespace ks::demo {

// The sensor of the venue device with zero-based scene index `index`. Device 3 runs hot ("Temperature
// Warning", about 72 °C, above its normal range); the others swing about 21.5 °C plus 0.7 °C per index.
ResponderConfig::RdmDeviceConfig::SensorConfig venueNodeSensor(size_t index);

// A raw value in tenths of a degree, in degrees.
double venueNodeSensorCelsius(int16_t raw);

}  // namespace ks::demo

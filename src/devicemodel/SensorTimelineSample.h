#pragma once
#include <cstdint>

// One reading of an RDM sensor as the background poller keeps it (in memory only, a short timeline per
// device and sensor). The raw values are the sensor's signed 16-bit readings as the device sent them.
struct SensorTimelineSample {
    int64_t timestamp = 0;  // wall-clock time of the reading, microseconds since the epoch
    double value = 0;       // present value scaled by the sensor's unit prefix
    int16_t rawValue = 0;
    int16_t lowestDetectedValue = 0;
    int16_t highestDetectedValue = 0;
    int16_t recordedValue = 0;
};

#include "simulator/SensorSimulation.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <ostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rdm/RdmDeviceInfoManager.h"
#include "simulator/ConfigReaders.h"

using nlohmann::json;
using SensorConfig = ResponderConfig::RdmDeviceConfig::SensorConfig;
using SensorSeriesPoint = ResponderConfig::RdmDeviceConfig::SensorSeriesPoint;
using SensorSimulationType = ResponderConfig::RdmDeviceConfig::SensorSimulationType;

namespace {

constexpr size_t kMaxSensors = 32;          // E1.20 sensor numbers a device offers here
constexpr size_t kMaxDescriptionBytes = 32;  // SENSOR_DEFINITION description field

struct NamedValue {
    std::string_view name;
    uint8_t value;
};

// E1.20 sensor types, units and prefixes by name (without their SENS_, UNITS_ and PREFIX_ beginnings).
constexpr NamedValue kSensorTypes[] = {
    {"TEMPERATURE", 0x00}, {"VOLTAGE", 0x01}, {"CURRENT", 0x02}, {"FREQUENCY", 0x03}, {"RESISTANCE", 0x04},
    {"POWER", 0x05}, {"MASS", 0x06}, {"LENGTH", 0x07}, {"AREA", 0x08}, {"VOLUME", 0x09}, {"DENSITY", 0x0A},
    {"VELOCITY", 0x0B}, {"ACCELERATION", 0x0C}, {"FORCE", 0x0D}, {"ENERGY", 0x0E}, {"PRESSURE", 0x0F},
    {"TIME", 0x10}, {"ANGLE", 0x11}, {"POSITION_X", 0x12}, {"POSITION_Y", 0x13}, {"POSITION_Z", 0x14},
    {"ANGULAR_VELOCITY", 0x15}, {"LUMINOUS_INTENSITY", 0x16}, {"LUMINOUS_FLUX", 0x17}, {"ILLUMINANCE", 0x18},
    {"CHROMINANCE_RED", 0x19}, {"CHROMINANCE_GREEN", 0x1A}, {"CHROMINANCE_BLUE", 0x1B}, {"CONTACTS", 0x1C},
    {"MEMORY", 0x1D}, {"ITEMS", 0x1E}, {"HUMIDITY", 0x1F}, {"COUNTER_16BIT", 0x20}, {"OTHER", 0x7F},
};

constexpr NamedValue kSensorUnits[] = {
    {"NONE", 0x00}, {"CENTIGRADE", 0x01}, {"VOLTS_DC", 0x02}, {"VOLTS_AC_PEAK", 0x03}, {"VOLTS_AC_RMS", 0x04},
    {"AMPERE_DC", 0x05}, {"AMPERE_AC_PEAK", 0x06}, {"AMPERE_AC_RMS", 0x07}, {"HERTZ", 0x08}, {"OHM", 0x09},
    {"WATT", 0x0A}, {"KILOGRAM", 0x0B}, {"METERS", 0x0C}, {"METERS_SQUARED", 0x0D}, {"METERS_CUBED", 0x0E},
    {"KILOGRAMMES_PER_METER_CUBED", 0x0F}, {"METERS_PER_SECOND", 0x10}, {"METERS_PER_SECOND_SQUARED", 0x11},
    {"NEWTON", 0x12}, {"JOULE", 0x13}, {"SI_PASCAL", 0x14}, {"SECOND", 0x15}, {"DEGREE", 0x16},
    {"STERADIAN", 0x17}, {"CANDELA", 0x18}, {"LUMEN", 0x19}, {"LUX", 0x1A}, {"IRE", 0x1B}, {"BYTE", 0x1C},
};

constexpr NamedValue kSensorPrefixes[] = {
    {"NONE", 0x00}, {"DECI", 0x01}, {"CENTI", 0x02}, {"MILLI", 0x03}, {"MICRO", 0x04}, {"NANO", 0x05},
    {"PICO", 0x06}, {"FEMPTO", 0x07}, {"ATTO", 0x08}, {"ZEPTO", 0x09}, {"YOCTO", 0x0A}, {"DECA", 0x11},
    {"HECTO", 0x12}, {"KILO", 0x13}, {"MEGA", 0x14}, {"GIGA", 0x15}, {"TERRA", 0x16}, {"PETA", 0x17},
    {"EXA", 0x18}, {"ZETTA", 0x19}, {"YOTTA", 0x1A},
};

std::string upperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

// An integer 0..255 as is, or a table name in any case; nothing for anything else.
template <size_t N>
std::optional<uint8_t> readNamedByte(const json& value, const NamedValue (&table)[N]) {
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        return n <= 255 ? std::optional<uint8_t>(uint8_t(n)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return n >= 0 && n <= 255 ? std::optional<uint8_t>(uint8_t(n)) : std::nullopt;
    }
    if (value.is_string()) {
        const std::string name = upperCase(value.get_ref<const std::string&>());
        for (const auto& entry : table)
            if (entry.name == name)
                return entry.value;
    }
    return std::nullopt;
}

// The waveform value mapped into the sensor's range: +inf and NaN give the top, -inf the bottom, other
// values are rounded half away from zero and clamped.
int16_t fit(const SensorConfig& sensor, double v) {
    if (std::isnan(v) || v == std::numeric_limits<double>::infinity())
        return sensor.range_max;
    if (v == -std::numeric_limits<double>::infinity())
        return sensor.range_min;
    if (v <= sensor.range_min)
        return sensor.range_min;
    if (v >= sensor.range_max)
        return sensor.range_max;
    const double r = std::round(v);
    return int16_t(std::clamp<double>(r, sensor.range_min, sensor.range_max));
}

// Position within the period, in periods, shifted by the phase: phase/360 + (t mod p)/p.
double periodPosition(const SensorConfig& sensor, int64_t t) {
    const int64_t p = sensor.period_ms == 0 ? 1 : int64_t(sensor.period_ms);
    return sensor.phase_degrees / 360.0 + double(t % p) / double(p);
}

int16_t evaluateSeries(const SensorConfig& sensor, int64_t t) {
    const auto& points = sensor.points;
    if (points.empty())
        return sensor.present_value;
    if (points.size() == 1)
        return points.front().value;
    const int64_t period = sensor.period_ms == 0 ? int64_t(points.back().time_ms) : int64_t(sensor.period_ms);
    const int64_t tau = (sensor.repeat && period > 0) ? t % period : std::min(t, period);
    auto it = std::lower_bound(points.begin(), points.end(), tau,
                               [](const SensorSeriesPoint& p, int64_t time) { return int64_t(p.time_ms) < time; });
    if (it == points.begin())
        return it->value;
    if (it == points.end())
        return points.back().value;
    if (int64_t(it->time_ms) == tau)
        return it->value;
    const auto& before = *(it - 1);
    if (!sensor.interpolation)
        return before.value;
    const double ta = before.time_ms, tb = it->time_ms;
    const double a = before.value, b = it->value;
    return fit(sensor, a + (b - a) * (double(tau) - ta) / (tb - ta));
}

}  // namespace

std::optional<SensorConfig> parseSensorSimulation(const json& simulation, const SensorConfig& sensor, std::ostream& err) {
    using namespace responder;
    if (!simulation.is_object() || !simulation.contains("type")) {
        err << "Invalid sensor simulation (expected object with type)\n";
        return std::nullopt;
    }
    const json& typeValue = *simulation.find("type");
    if (!typeValue.is_string()) {
        err << "Invalid sensor simulation type\n";
        return std::nullopt;
    }
    SensorConfig out = sensor;
    const std::string type = upperCase(typeValue.get_ref<const std::string&>());
    if (type == "STATIC" || type == "CONSTANT")
        out.simulation_type = SensorSimulationType::constant;
    else if (type == "SERIES" || type == "TIME_SERIES" || type == "JSON")
        out.simulation_type = SensorSimulationType::series;
    else if (type == "SIN" || type == "SINE")
        out.simulation_type = SensorSimulationType::sine;
    else if (type == "TAN" || type == "TANGENT")
        out.simulation_type = SensorSimulationType::tangent;
    else if (type == "SAW" || type == "SAWTOOTH")
        out.simulation_type = SensorSimulationType::saw;
    else {
        err << "Invalid sensor simulation type\n";
        return std::nullopt;
    }

    out.simulation_value = getInt16Key(simulation, "value", sensor.present_value);
    out.offset = getDoubleKey(simulation, "offset", sensor.present_value);
    out.amplitude = getDoubleKey(simulation, "amplitude", 0.0);
    const bool periodPresent = simulation.contains("period_ms");
    out.period_ms = getUInt32Key(simulation, "period_ms", 1000);
    out.phase_degrees = getDoubleKey(simulation, "phase_degrees", 0.0);
    out.repeat = getBoolKey(simulation, "repeat", true);

    if (auto it = simulation.find("interpolation"); it != simulation.end() && it->is_string()) {
        const std::string mode = normalizePidName(it->get_ref<const std::string&>());
        if (mode == "STEP")
            out.interpolation = false;
        else if (mode == "LINEAR")
            out.interpolation = true;
        else {
            err << "Invalid sensor series interpolation\n";
            return std::nullopt;
        }
    }

    const bool periodic = out.simulation_type == SensorSimulationType::sine ||
                          out.simulation_type == SensorSimulationType::tangent ||
                          out.simulation_type == SensorSimulationType::saw;
    if (out.period_ms == 0 && (periodic || (out.simulation_type == SensorSimulationType::series && periodPresent))) {
        err << "Invalid sensor simulation period_ms (must be > 0)\n";
        return std::nullopt;
    }

    if (out.simulation_type == SensorSimulationType::series) {
        auto points = simulation.find("points");
        if (points == simulation.end() || !points->is_array() || points->empty()) {
            err << "Invalid sensor series simulation points\n";
            return std::nullopt;
        }
        out.points.clear();
        out.points.reserve(points->size());
        for (const json& point : *points) {
            if (!point.is_object() || !point.contains("time_ms") || !point.contains("value")) {
                err << "Invalid sensor series point\n";
                return std::nullopt;
            }
            out.points.push_back({getUInt32Key(point, "time_ms", 0), getInt16Key(point, "value", sensor.present_value)});
        }
        std::stable_sort(out.points.begin(), out.points.end(),
                         [](const SensorSeriesPoint& a, const SensorSeriesPoint& b) { return a.time_ms < b.time_ms; });
        for (size_t i = 1; i < out.points.size(); ++i) {
            if (out.points[i].time_ms == out.points[i - 1].time_ms) {
                err << "Duplicate sensor series time_ms\n";
                return std::nullopt;
            }
        }
        if (!periodPresent)
            out.period_ms = out.points.back().time_ms;
    }
    return out;
}

std::optional<std::vector<SensorConfig>> parseSensorConfigs(const json& sensors, std::ostream& err) {
    using namespace responder;
    if (!sensors.is_array()) {
        err << "Invalid RDM sensors (expected array)\n";
        return std::nullopt;
    }
    if (sensors.size() > kMaxSensors) {
        err << "Invalid RDM sensors (maximum is " << kMaxSensors << ")\n";
        return std::nullopt;
    }
    std::vector<SensorConfig> out;
    out.reserve(sensors.size());
    for (size_t index = 0; index < sensors.size(); ++index) {
        const json& entry = sensors[index];
        if (!entry.is_object()) {
            err << "Invalid RDM sensor entry (expected object)\n";
            return std::nullopt;
        }
        SensorConfig sensor;
        sensor.number = uint8_t(getUInt32Key(entry, "number", uint32_t(index)));
        for (const auto& earlier : out) {
            if (earlier.number == sensor.number) {
                err << "Duplicate RDM sensor number\n";
                return std::nullopt;
            }
        }
        if (auto it = entry.find("type"); it != entry.end()) {
            auto v = readNamedByte(*it, kSensorTypes);
            if (!v) {
                err << "Invalid RDM sensor type\n";
                return std::nullopt;
            }
            sensor.type = *v;
        }
        if (auto it = entry.find("unit"); it != entry.end()) {
            auto v = readNamedByte(*it, kSensorUnits);
            if (!v) {
                err << "Invalid RDM sensor unit\n";
                return std::nullopt;
            }
            sensor.unit = *v;
        }
        if (auto it = entry.find("prefix"); it != entry.end()) {
            auto v = readNamedByte(*it, kSensorPrefixes);
            if (!v) {
                err << "Invalid RDM sensor prefix\n";
                return std::nullopt;
            }
            sensor.prefix = *v;
        }
        sensor.range_min = getInt16Key(entry, "range_min", sensor.range_min);
        sensor.range_max = getInt16Key(entry, "range_max", sensor.range_max);
        sensor.normal_min = getInt16Key(entry, "normal_min", sensor.normal_min);
        sensor.normal_max = getInt16Key(entry, "normal_max", sensor.normal_max);
        sensor.recorded_supported = uint8_t(getUInt32Key(entry, "recorded_supported", sensor.recorded_supported));
        sensor.description = getStringKey(entry, "description", sensor.description);
        sensor.present_value = getInt16Key(entry, "present_value", sensor.present_value);
        sensor.lowest_detected_value = getInt16Key(entry, "lowest_detected_value", sensor.present_value);
        sensor.highest_detected_value = getInt16Key(entry, "highest_detected_value", sensor.present_value);
        sensor.recorded_value = getInt16Key(entry, "recorded_value", sensor.present_value);
        sensor.simulation_value = sensor.present_value;
        sensor.offset = sensor.present_value;
        if (sensor.range_max < sensor.range_min) {
            err << "Invalid RDM sensor range\n";
            return std::nullopt;
        }
        if (sensor.description.size() > kMaxDescriptionBytes) {
            err << "Invalid RDM sensor description (maximum is 32 characters)\n";
            return std::nullopt;
        }
        if (auto it = entry.find("simulation"); it != entry.end()) {
            auto simulated = parseSensorSimulation(*it, sensor, err);
            if (!simulated)
                return std::nullopt;
            sensor = std::move(*simulated);
        }
        out.push_back(std::move(sensor));
    }
    return out;
}

int16_t evaluateSensorSimulationValue(const SensorConfig& sensor, int64_t elapsedMs) {
    const int64_t t = elapsedMs < 0 ? 0 : elapsedMs;
    switch (sensor.simulation_type) {
    case SensorSimulationType::constant:
        return std::clamp(sensor.simulation_value, sensor.range_min, std::max(sensor.range_min, sensor.range_max));
    case SensorSimulationType::sine:
    case SensorSimulationType::tangent: {
        const double angle = 2.0 * std::numbers::pi * periodPosition(sensor, t);
        const double wave = sensor.simulation_type == SensorSimulationType::sine ? std::sin(angle) : std::tan(angle);
        return fit(sensor, sensor.offset + sensor.amplitude * wave);
    }
    case SensorSimulationType::saw: {
        const double x = periodPosition(sensor, t);
        double f = std::fmod(x, 1.0);
        if (f < 0)
            f += 1.0;
        return fit(sensor, f * 2.0 * sensor.amplitude + (sensor.offset - sensor.amplitude));
    }
    case SensorSimulationType::series:
        return evaluateSeries(sensor, t);
    case SensorSimulationType::none:
    default:
        return sensor.present_value;
    }
}

void updateRdmSensorSimulationValues(RdmDeviceInfoManager& deviceInfo, const ResponderConfig::RdmDeviceConfig& rdmConfig,
                                     int64_t elapsedMs) {
    auto& table = deviceInfo.getLocalDevice().sensors;
    for (const auto& sensor : rdmConfig.sensors) {
        auto* entry = table.findEntry(sensor.number);
        if (!entry)
            continue;
        const int16_t value = evaluateSensorSimulationValue(sensor, elapsedMs);
        auto& definition = entry->second;
        definition.presentValue = value;
        definition.lowestValue = std::min(definition.lowestValue, value);
        definition.highestValue = std::max(definition.highestValue, value);
    }
}

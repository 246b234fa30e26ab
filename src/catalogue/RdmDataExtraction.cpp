#include "catalogue/RdmDataExtraction.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "catalogue/UIDeviceFactory.h"
#include "devicemodel/NameTables.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/DeviceMacAddress.h"
#include "foundation/StringFunctions.h"
#include "rdm/RdmDevice.h"

using org::openapitools::server::model::DeviceNetworkInterface;
using org::openapitools::server::model::DmxPersonality;
using org::openapitools::server::model::NodeType;
using org::openapitools::server::model::Sensor;
using org::openapitools::server::model::SlotInfo;

namespace {

// StringFunctions::spanToStr of a fixed-width label. Nearly every label is plain ASCII up to its NUL
// padding: that prefix (trimmed) is what spanToStr gives, found without validating the padding or
// copying the field twice. Anything else takes spanToStr itself.
template <size_t N>
std::string labelText(const std::array<char, N>& label) {
    size_t end = 0;
    for (; end < N; ++end) {
        const auto c = static_cast<unsigned char>(label[end]);
        if (c < 32 || c == 127)
            break;
        if (c >= 0x80)
            return StringFunctions::spanToStr(std::span<const char>(label.data(), label.size()));
    }
    while (end > 0 && label[end - 1] == ' ')
        --end;
    return std::string(label.data(), end);
}

std::string dotted(uint32_t address) { return StringFunctions::ipToStr(IPv4{address}); }

// The REST interface id is a signed 32-bit integer: a larger E1.37-2 id cannot be shown or addressed
// through it.
constexpr uint32_t kMaxRestInterfaceId = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

constexpr std::array<const char*, 33> kSensorTypes = {
    "Temperature", "Voltage",  "Current",  "Frequency",      "Resistance",         "Power",
    "Mass",        "Length",   "Area",     "Volume",         "Density",            "Velocity",
    "Acceleration", "Force",   "Energy",   "Pressure",       "Time",               "Angle",
    "Position X",  "Position Y", "Position Z", "Angular Velocity", "Luminous Intensity", "Luminous Flux",
    "Illuminance", "Chrominance Red", "Chrominance Green", "Chrominance Blue", "Contacts", "Memory",
    "Items",       "Humidity", "Counter"};

struct UnitName {
    const char* label;
    const char* display;
};
constexpr std::array<UnitName, 29> kUnits = {{
    {"None", ""},
    {"Celsius", "\xC2\xB0" "C"},
    {"Volts DC", "V"},
    {"Volts AC Peak", "V"},
    {"Volts AC RMS", "V"},
    {"Ampere DC", "A"},
    {"Ampere AC Peak", "A"},
    {"Ampere AC RMS", "A"},
    {"Hertz", "Hz"},
    {"Ohm", "ohm"},
    {"Watt", "W"},
    {"Kilogram", "kg"},
    {"Meters", "m"},
    {"Square meters", "m2"},
    {"Cubic meters", "m3"},
    {"Kilograms per cubic meter", "kg/m3"},
    {"Meters per second", "m/s"},
    {"Meters per second squared", "m/s2"},
    {"Newton", "N"},
    {"Joule", "J"},
    {"Pascal", "Pa"},
    {"Second", "s"},
    {"Degree", "deg"},
    {"Steradian", "sr"},
    {"Candela", "cd"},
    {"Lumen", "lm"},
    {"Lux", "lx"},
    {"IRE", "IRE"},
    {"Byte", "B"},
}};

// Prefix codes 1-10 and 17-26, with the power of ten each stands for (E1.20 table A-16).
struct PrefixName {
    const char* label;
    int exponent;
};
constexpr std::array<PrefixName, 10> kSmallPrefixes = {{{"Deci", -1},
                                                        {"Centi", -2},
                                                        {"Milli", -3},
                                                        {"Micro", -6},
                                                        {"Nano", -9},
                                                        {"Pico", -12},
                                                        {"Femto", -15},
                                                        {"Atto", -18},
                                                        {"Zepto", -21},
                                                        {"Yocto", -24}}};
constexpr std::array<PrefixName, 10> kLargePrefixes = {{{"Deca", 1},
                                                        {"Hecto", 2},
                                                        {"Kilo", 3},
                                                        {"Mega", 6},
                                                        {"Giga", 9},
                                                        {"Tera", 12},
                                                        {"Peta", 15},
                                                        {"Exa", 18},
                                                        {"Zetta", 21},
                                                        {"Yotta", 24}}};

const PrefixName* findPrefix(uint8_t prefix) {
    if (prefix >= 1 && prefix <= 10)
        return &kSmallPrefixes[prefix - 1];
    if (prefix >= 17 && prefix <= 26)
        return &kLargePrefixes[prefix - 17];
    return nullptr;
}

// A raw reading with its prefix applied. Small prefixes divide by the power of ten rather than multiply
// by its inverse, so 1234 milli reads as exactly the double nearest 1.234.
struct Scale {
    double divisor = 1.0;
    double multiplier = 1.0;
    double operator()(int16_t raw) const { return raw * multiplier / divisor; }
};

Scale scaleOf(uint8_t prefix) {
    const double f = rdm::sensorPrefixFactor(prefix);
    // Prefix p + 16 is the large prefix of the same magnitude (milli 3 and kilo 19).
    return f < 1.0 ? Scale{rdm::sensorPrefixFactor(static_cast<uint8_t>(prefix + 16)), 1.0} : Scale{1.0, f};
}

void fillSensor(Sensor& sensor, uint8_t number, const SensorDefinition& s) {
    const Scale f = scaleOf(s.prefix);
    sensor.setId(number);
    sensor.setDescription(labelText(s.description));
    sensor.setType(s.type);
    sensor.setUnit(s.unit);
    sensor.setPrefix(s.prefix);
    sensor.setTypeLabel(rdm::sensorTypeLabel(s.type));
    sensor.setUnitLabel(rdm::sensorUnitLabel(s.unit));
    sensor.setPrefixLabel(rdm::sensorPrefixLabel(s.prefix));
    sensor.setDisplayUnit(rdm::sensorDisplayUnit(s.unit));
    // Before its first SENSOR_VALUE the sensor has no reading: the value fields hold 0 and the status
    // says "unread", never a judgement of that 0.
    const double present = s.valueValid ? f(s.presentValue) : 0.0;
    sensor.setCurrentValue(present);
    sensor.setRawCurrentValue(s.valueValid ? s.presentValue : 0);
    sensor.setRangeMin(f(s.rangeMin));
    sensor.setRangeMax(f(s.rangeMax));
    const double normalMin = f(s.normalMin);
    const double normalMax = f(s.normalMax);
    sensor.setNormalMin(normalMin);
    sensor.setNormalMax(normalMax);
    const bool recorded = (s.recordedValueSupport & 0x01) != 0;
    const bool detectedRange = (s.recordedValueSupport & 0x02) != 0;
    if (detectedRange && s.valueValid) {
        sensor.setLowestDetectedValue(f(s.lowestValue));
        sensor.setHighestDetectedValue(f(s.highestValue));
    }
    if (recorded && s.valueValid)
        sensor.setRecordedValue(f(s.recordedValue));
    sensor.setSupportsRecordedValue(recorded);
    sensor.setSupportsDetectedRange(detectedRange);
    if (!s.valueValid)
        sensor.setStatus("unread");
    else
        sensor.setStatus(present < normalMin || present > normalMax ? "warning" : "normal");
}

void fillInterface(DeviceNetworkInterface& nic, uint32_t id, const E137_2::Interface& i) {
    nic.setInterfaceId(static_cast<int32_t>(id));
    nic.setInterfaceType(i.hardwareType == 1 ? "Ethernet" : "Unknown");
    nic.setLabel(labelText(i.label));
    nic.setMacAddress(StringFunctions::macToStr(i.macAddress));
    if (i.address != 0)
        nic.setIpAddress(dotted(i.address));
    if (i.prefixLength != 0)
        nic.setSubnetMask(StringFunctions::ipToStr(StringFunctions::maskBitsToIp(i.prefixLength)));
    if (i.defaultRoute != 0)
        nic.setGateway(dotted(i.defaultRoute));
    if (i.dhcp == 0)
        nic.setIpConfig("static");
    else if (i.dhcp == 1)
        nic.setIpConfig("dhcp");
    else if (i.zeroconf != 0)
        nic.setIpConfig("zeroconf");
}

void extractInterfaces(const RdmDevice& r, ProtocolData& out) {
    if (r.interfaces.empty())
        return;
    std::vector<DeviceNetworkInterface> list;
    list.reserve(r.interfaces.size());
    for (const auto& [id, entry] : r.interfaces) {
        if (id <= kMaxRestInterfaceId)
            fillInterface(list.emplace_back(), id, entry);
    }
    const auto& [firstId, first] = *r.interfaces.begin();
    out.networkInterfaces = std::move(list);
    if (firstId <= kMaxRestInterfaceId)
        out.primaryInterfaceId = firstId;
    if (first.address != 0)
        out.ipAddress = dotted(first.address);
    if (first.prefixLength != 0)
        out.subnetMask = StringFunctions::ipToStr(StringFunctions::maskBitsToIp(first.prefixLength));
    if (first.defaultRoute != 0)
        out.defaultGateway = dotted(first.defaultRoute);
    if (auto mac = DeviceMacAddress::normalize(StringFunctions::macToStr(first.macAddress)))
        out.macAddress = std::move(*mac);
    if (first.dhcp == 0)
        out.ipConfig = "static";
    else if (first.dhcp == 1)
        out.ipConfig = "dhcp";
    else if (first.zeroconf != 0)
        out.ipConfig = "zeroconf";
}

}  // namespace

namespace rdm {

double sensorPrefixFactor(uint8_t prefix) {
    static const auto powers = [] {
        std::array<double, 256> table{};
        table.fill(1.0);
        for (int code = 0; code < 256; ++code) {
            if (const PrefixName* p = findPrefix(static_cast<uint8_t>(code))) {
                double f = 1.0;
                for (int e = 0; e < std::abs(p->exponent); ++e)
                    f *= 10.0;
                table[code] = p->exponent < 0 ? 1.0 / f : f;
            }
        }
        return table;
    }();
    return powers[prefix];
}

std::string sensorTypeLabel(uint8_t type) {
    if (type < kSensorTypes.size())
        return kSensorTypes[type];
    if (type == 0x7F)
        return "Other";
    if (type >= 0x80)
        return "Manufacturer-specific";
    return "Unknown";
}

std::string sensorUnitLabel(uint8_t unit) {
    if (unit < kUnits.size())
        return kUnits[unit].label;
    return unit >= 0x80 ? "Manufacturer-specific" : "Unknown";
}

std::string sensorDisplayUnit(uint8_t unit) { return unit < kUnits.size() ? kUnits[unit].display : ""; }

std::string sensorPrefixLabel(uint8_t prefix) {
    if (prefix == 0)
        return "None";
    if (const PrefixName* p = findPrefix(prefix))
        return p->label;
    return "Unknown";
}

}  // namespace rdm

std::vector<std::string> UIDeviceFactory::buildProductDetailsLabels(const std::vector<uint16_t>& productDetailIds) {
    std::vector<std::string> labels;
    labels.reserve(productDetailIds.size());
    for (uint16_t id : productDetailIds)
        labels.push_back(rdm::getRdmProductDetailName(id));
    return labels;
}

std::vector<std::string> UIDeviceFactory::buildLanguageCapabilitiesLabels(const std::vector<RdmLanguageCode>& codes) {
    std::vector<std::string> labels;
    labels.reserve(codes.size());
    for (const RdmLanguageCode& code : codes)
        labels.push_back(StringFunctions::sanitize_utf8(std::string(code.data(), code.size())));
    return labels;
}

ProtocolData extractRdmData(const UnifiedDevice& device) {
    if (!device.supportsProtocol(UnifiedDevice::Protocol::RDM))
        return {};
    const auto* record = dynamic_cast<const RdmDevice*>(device.getDeviceInfo(UnifiedDevice::Protocol::RDM));
    if (record == nullptr)
        return {};
    return extractRdmData(*record, device.supportsProtocol(UnifiedDevice::Protocol::ARTNET));
}


std::string manufacturerText(uint16_t estaId, const std::string& reportedLabel) {
    if (auto name = EstaManId::registeredName(estaId))
        return StringFunctions::sanitize_utf8(*name);
    std::string label = StringFunctions::sanitize_utf8(reportedLabel);
    const auto blank = [](unsigned char c) { return c <= ' ' || c == 127; };
    while (!label.empty() && blank(static_cast<unsigned char>(label.back())))
        label.pop_back();
    size_t start = 0;
    while (start < label.size() && blank(static_cast<unsigned char>(label[start])))
        ++start;
    label.erase(0, start);
    // A label that only repeats the unknown text names no maker either.
    if (!label.empty() && !EstaManId::isUnknownText(label))
        return label;
    return EstaManId::to_string(estaId);
}

ProtocolData extractRdmData(const RdmDevice& r, bool seenOverArtNet) {
    ProtocolData out;

    // Identity and labels.
    if (r.identify != 0)
        out.identifying = true;
    out.rdmUid = StringFunctions::rdmUidToStr(r.uid);
    if (std::string label = labelText(r.deviceLabel); !label.empty())
        out.rdmDeviceLabel = std::move(label);
    if (r.dmxStartAddress >= 1 && r.dmxStartAddress <= 512)
        out.dmxAddress = r.dmxStartAddress;
    if (r.deviceModelId != 0)
        out.modelId = std::to_string(r.deviceModelId);
    out.manufacturerLabel = manufacturerText(r.uid.manufacturerId, labelText(r.manufacturerLabel));
    out.softwareLabel = labelText(r.softwareVersionLabel);
    if (std::string model = labelText(r.deviceModelDescription); !model.empty())
        out.modelDescription = std::move(model);

    // Current personality.
    const uint8_t current = r.currentPersonality;
    if (current >= 1 && current <= r.personalityCount)
        out.dmxPersonalityLabel = labelText(r.personalities[static_cast<uint8_t>(current - 1)].description);
    out.dmxPersonalityIndex = current;
    out.dmxPersonalityCount = r.personalityCount;
    out.dmxFootprint = r.dmxFootprint;

    // Personalities the device described; undescribed ones leave gaps in the indexes.
    std::vector<DmxPersonality> personalities;
    personalities.reserve(r.personalityCount);
    for (unsigned i = 0; i < r.personalityCount; ++i) {
        const PersonalityDetails& details = r.personalities[static_cast<uint8_t>(i)];
        std::string label = labelText(details.description);
        if (details.footprint == 0 && label.empty())
            continue;
        DmxPersonality& p = personalities.emplace_back();
        p.setIndex(static_cast<int32_t>(i + 1));
        p.setLabel(label);
        p.setDmxFootprint(details.footprint);
    }
    if (!personalities.empty())
        out.dmxPersonalities = std::move(personalities);

    // Slots: the record's table (every slot of a SLOT_INFO answer, joined from its parts).
    if (r.slotCount != 0) {
        std::vector<SlotInfo> slots;
        slots.reserve(r.usedSlotCount());
        for (size_t i = 0; i < r.usedSlotCount(); ++i) {
            const SlotDetails& s = r.slots[i];
            SlotInfo& slot = slots.emplace_back();
            slot.setSlotOffset(s.offset);
            slot.setSlotType(s.type);
            slot.setSlotLabelId(s.labelId);
            slot.setDefaultValue(s.defaultValue);
            if (std::string description = labelText(s.description); !description.empty())
                slot.setDescription(description);
        }
        if (!slots.empty())
            out.slots = std::move(slots);
    }

    out.subDeviceCount = r.subDeviceCount;
    out.sensorCount = r.sensorCount;

    // Sensors, by number.
    if (!r.sensors.empty()) {
        std::vector<Sensor> sensors;
        sensors.reserve(r.sensors.size());
        for (const auto& [number, definition] : r.sensors) {
            fillSensor(sensors.emplace_back(), number, definition);
            if (definition.definitionValid && definition.valueValid)
                out.sampledSensorIds.push_back(number);
        }
        // The table is keyed by sensor number, so the list is in id order already.
        out.sensors = std::move(sensors);
    }

    // Product data.
    out.productCategory = rdm::getRdmProductCategoryName(r.productCategory);
    out.bootSoftwareVersion = labelText(r.bootSoftwareVersionLabel);
    out.factoryDefaults = r.factoryDefaults;
    out.productDetails = UIDeviceFactory::buildProductDetailsLabels(r.productDetailIds);
    out.availableLanguages = UIDeviceFactory::buildLanguageCapabilitiesLabels(r.languageCapabilities);

    // Power data.
    if (r.deviceHours != 0)
        out.deviceHours = r.deviceHours;
    if (r.lampHours != 0)
        out.lampHours = r.lampHours;
    if (r.lampStrikes != 0)
        out.lampStrikes = r.lampStrikes;
    if (r.devicePowerCycles != 0)
        out.devicePowerCycles = r.devicePowerCycles;
    out.lampState = r.lampState;
    out.lampOnMode = r.lampOnMode;

    if (!seenOverArtNet) {
        NodeType fixture;
        fixture.setValue(NodeType::eNodeType::FIXTURE);
        out.nodeType = fixture;
    }

    extractInterfaces(r, out);
    return out;
}

#include "simulator/SimulatedRdmDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "simulator/RdmDeviceSettings.h"
#include "simulator/SensorSimulation.h"

namespace responder {

namespace {

std::string cut(const std::string& text, size_t limit) { return text.substr(0, std::min(text.size(), limit)); }

template <size_t N>
void copyText(std::array<char, N>& field, const std::string& text, size_t limit) {
    field.fill(0);
    const std::string part = cut(text, std::min(limit, N));
    std::memcpy(field.data(), part.data(), part.size());
}

}  // namespace

std::vector<rdm::RDMParameterID> toParameterIds(const std::vector<std::string>& names) {
    std::vector<rdm::RDMParameterID> pids;
    for (const std::string& name : names)
        for (const KnownPid& known : knownPids())
            if (known.name == name) {
                pids.push_back(rdm::RDMParameterID(known.pid));
                break;
            }
    return pids;
}

std::optional<uint8_t> subnetPrefixBitsFromMask(IPv4 mask) {
    const uint32_t value = mask.value;
    const uint32_t inverted = ~value;
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // ones not contiguous from the top
    uint8_t bits = 0;
    for (uint32_t v = value; v & 0x80000000u; v <<= 1) ++bits;
    return bits;
}

IPv4 maskFromPrefix(uint8_t prefix) {
    if (prefix == 0) return IPv4{0};
    if (prefix >= 32) return IPv4{0xFFFFFFFFu};
    return IPv4{0xFFFFFFFFu << (32 - prefix)};
}

std::string uidKey(const RdmUid& uid) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%08X", unsigned(uid.manufacturerId), unsigned(uid.deviceId));
    return text;
}

std::optional<uint16_t> toggleableRdmPidByName(std::string_view name) {
    for (const KnownPid& known : knownPids())
        if (known.toggleable && known.name == name) return known.pid;
    return std::nullopt;
}

nlohmann::json parameterIdsToJson(const std::vector<rdm::RDMParameterID>& pids) {
    nlohmann::json names = nlohmann::json::array();
    for (const rdm::RDMParameterID pid : pids) {
        std::string name;
        for (const KnownPid& known : knownPids())
            if (known.pid == uint16_t(pid)) {
                name = std::string(known.name);
                break;
            }
        names.push_back(name.empty() ? rdm::getRdmParameterIdName(pid) : name);
    }
    return names;
}

void applyRdmDeviceConfig(RdmDeviceInfoManager& manager, const ResponderConfig::RdmDeviceConfig& rdm) {
    RdmDevice& device = manager.getLocalDevice();
    device.uid = rdm.uid;
    device.deviceModelId = rdm.model_id;
    device.productCategory = rdm.product_category;
    device.softwareVersionId = rdm.software_version;
    copyText(device.manufacturerLabel, rdm.manufacturer_label, 31);
    copyText(device.deviceLabel, rdm.device_label, 31);
    copyText(device.deviceModelDescription, rdm.model_description, 31);
    copyText(device.softwareVersionLabel, rdm.software_version_label, 31);
    device.identify = rdm.identify_state;
    device.productDetailIds = rdm.product_details;
    device.dmxFootprint = rdm.dmx_footprint;
    device.dmxStartAddress = rdm.dmx_start_address;
    device.personalityCount = rdm.personality_count;
    device.currentPersonality = rdm.current_personality;
    device.personalities.clear();
    for (size_t i = 0; i < rdm.personality_count && i < rdm.personalities.size(); ++i) {
        PersonalityDetails& details = device.personalities.getOrInsert(uint8_t(i));
        details.footprint = rdm.personalities[i].dmx_footprint;
        copyText(details.description, rdm.personalities[i].label, 31);
    }
    device.sensors.clear();
    for (const auto& sensor : rdm.sensors) {
        SensorDefinition definition;
        definition.type = sensor.type;
        definition.unit = sensor.unit;
        definition.prefix = sensor.prefix;
        definition.rangeMin = sensor.range_min;
        definition.rangeMax = sensor.range_max;
        definition.normalMin = sensor.normal_min;
        definition.normalMax = sensor.normal_max;
        definition.recordedValueSupport = sensor.recorded_supported;
        copyText(definition.description, sensor.description, 32);
        const int16_t present = evaluateSensorSimulationValue(sensor, 0);
        definition.presentValue = present;
        definition.lowestValue = std::min(present, sensor.lowest_detected_value);
        definition.highestValue = std::max(present, sensor.highest_detected_value);
        definition.recordedValue = sensor.recorded_value;
        definition.definitionValid = true;
        definition.valueValid = true;
        device.sensors.insert(sensor.number, definition);
    }
    device.sensorCount = uint8_t(std::min<size_t>(rdm.sensors.size(), 32));
    device.files.clear();
    device.timing = E137_4::TransferTiming{};
}

std::string rdmFtcPath(const ResponderConfig& config, const ResponderConfig::RdmFtcFileConfig& file) {
    if (config.ftc.directory.empty()) return file.path;
    return (std::filesystem::path(config.ftc.directory) / file.path).string();
}

std::vector<E137_4::FileDescriptor> buildFtcFileDescriptors(const ResponderConfig& config) {
    std::vector<E137_4::FileDescriptor> files;
    for (const auto& entry : config.ftc.files) {
        E137_4::FileDescriptor file;
        file.fileId = entry.file_id;
        uint32_t capabilities = entry.capabilities ? *entry.capabilities : (entry.writable ? 0x80003Fu : 0x800032u);
        if (entry.download_key_required) {
            capabilities |= 0x40;
            const size_t length = std::min<size_t>(entry.download_key.size(), file.downloadKey.size());
            std::memcpy(file.downloadKey.data(), entry.download_key.data(), length);
            file.downloadKeyLength = uint8_t(length);
        }
        file.capabilities = capabilities;
        copyText(file.description, entry.description.empty() ? std::string("Software update") : entry.description, 31);
        copyText(file.suffix, entry.suffix.empty() ? std::string("bin") : entry.suffix, 5);
        std::error_code error;
        const auto size = std::filesystem::file_size(rdmFtcPath(config, entry), error);
        file.size = error ? 0 : uint32_t(std::min<uintmax_t>(size, 0xFFFFFFFFu));
        file.downloadAvailable = entry.download_available;
        file.uploadCompatible = entry.upload_compatible;
        file.validationAccept = entry.validation_accept;
        file.commitAccept = entry.commit_accept;
        file.writeProtected = entry.write_protected;
        file.corruptFirstDownloadPacket = entry.corrupt_first_download_packet;
        files.push_back(file);
    }
    return files;
}

}  // namespace responder

#include "simulator/RdmDeviceSettings.h"

#include <algorithm>
#include <filesystem>
#include <ostream>

#include <nlohmann/json.hpp>

#include "simulator/ConfigReaders.h"
#include "simulator/SensorSimulation.h"

namespace responder {

using nlohmann::json;
using RdmDeviceConfig = ResponderConfig::RdmDeviceConfig;
using PersonalityConfig = RdmDeviceConfig::PersonalityConfig;

namespace {

constexpr KnownPid kKnownPids[] = {
    {"QUEUED_MESSAGE", 0x0020, true},
    {"SUPPORTED_PARAMETERS", 0x0050, true},
    {"DEVICE_INFO", 0x0060, true},
    {"PRODUCT_DETAIL_ID_LIST", 0x0070, false},
    {"DEVICE_MODEL_DESCRIPTION", 0x0080, true},
    {"MANUFACTURER_LABEL", 0x0081, true},
    {"DEVICE_LABEL", 0x0082, true},
    {"FACTORY_DEFAULTS", 0x0090, false},
    {"SOFTWARE_VERSION_LABEL", 0x00C0, true},
    {"BOOT_SOFTWARE_VERSION_ID", 0x00C1, false},
    {"BOOT_SOFTWARE_VERSION_LABEL", 0x00C2, false},
    {"DMX_PERSONALITY", 0x00E0, true},
    {"DMX_PERSONALITY_DESCRIPTION", 0x00E1, false},
    {"DMX_START_ADDRESS", 0x00F0, true},
    {"SLOT_INFO", 0x0120, false},
    {"SLOT_DESCRIPTION", 0x0121, false},
    {"DEFAULT_SLOT_VALUE", 0x0122, false},
    {"IDENTIFY_DEVICE", 0x1000, true},
    {"RESET_DEVICE", 0x1001, false},
    {"IPV4_CURRENT_ADDRESS", 0x0705, false},
    {"SENSOR_DEFINITION", 0x0200, true},
    {"SENSOR_VALUE", 0x0201, true},
    {"RECORD_SENSORS", 0x0202, true},
    {"FTC_INITIATE", 0x1200, true},
    {"FTC_TRANSFER_UPLOAD", 0x1201, true},
    {"FTC_COMMIT", 0x1202, true},
    {"FTC_CANCEL", 0x1203, true},
    {"FTC_FILELIST", 0x1204, true},
    {"FTC_TRANSFER_DOWNLOAD", 0x1205, true},
};

constexpr size_t kMaxProductDetails = 115;        // what one PRODUCT_DETAIL_ID_LIST response can carry
constexpr uint8_t kMaxUploadBlockSize = 224;      // FTC_TRANSFER_UPLOAD data bytes per request
constexpr uint8_t kMaxDownloadBlockSize = 223;    // FTC_TRANSFER_DOWNLOAD data bytes per response
constexpr uint32_t kMaxInitialDelayMs = 4194304;  // largest delay the initiate response can express
constexpr size_t kMaxDownloadKeyBytes = 16;

const KnownPid* findKnownPid(std::string_view normalized) {
    for (const auto& known : kKnownPids)
        if (known.name == normalized)
            return &known;
    return nullptr;
}

const json* settingsMember(const json& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A relative path without any ".." component.
bool staysInsideDirectory(const std::string& text) {
    if (text.empty())
        return false;
    const std::filesystem::path path(text);
    if (path.has_root_directory() || path.has_root_name())
        return false;
    for (const auto& part : path)
        if (part == "..")
            return false;
    return true;
}

}  // namespace

std::span<const KnownPid> knownPids() { return kKnownPids; }

bool isValidRdmUid(const RdmUid& uid) {
    if (uid.manufacturerId == 0 && uid.deviceId == 0)
        return false;
    return !(uid.manufacturerId == 0xFFFF && uid.deviceId == 0xFFFFFFFF);
}

std::optional<uint16_t> parseRdmPid(const json& value) {
    if (value.is_number_unsigned())
        return uint16_t(value.get<uint64_t>());
    if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        return n < 0 ? std::nullopt : std::optional<uint16_t>(uint16_t(n));
    }
    if (value.is_string()) {
        if (const KnownPid* known = findKnownPid(normalizePidName(value.get_ref<const std::string&>())))
            return known->pid;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> parseDisabledPids(const json& value, std::ostream& errors) {
    if (!value.is_array()) {
        errors << "disabled_pids must be an array of PID names\n";
        return std::nullopt;
    }
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_string()) {
            errors << "disabled_pids entries must be strings\n";
            return std::nullopt;
        }
        const std::string& text = element.get_ref<const std::string&>();
        const KnownPid* known = findKnownPid(normalizePidName(text));
        if (!known || !known->toggleable) {
            errors << "Unknown or non-toggleable PID in disabled_pids: " << text << "\n";
            return std::nullopt;
        }
        names.emplace_back(known->name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::optional<std::vector<uint16_t>> parseProductDetails(const json& value, std::ostream& errors) {
    if (!value.is_array()) {
        errors << "Invalid RDM product_details (expected array of E1.20 product detail ids)\n";
        return std::nullopt;
    }
    std::vector<uint16_t> details;
    details.reserve(std::min(value.size(), kMaxProductDetails + 1));
    for (const json& element : value) {
        const bool fits = (element.is_number_unsigned() && element.get<uint64_t>() <= 65535) ||
                          (element.is_number_integer() && !element.is_number_unsigned() &&
                           element.get<int64_t>() >= 0 && element.get<int64_t>() <= 65535);
        if (!fits) {
            errors << "Invalid RDM product_details entry (expected 0..65535)\n";
            return std::nullopt;
        }
        details.push_back(uint16_t(element.get<int64_t>()));
    }
    if (details.size() > kMaxProductDetails) {
        errors << "Too many RDM product_details (max 115)\n";
        return std::nullopt;
    }
    return details;
}

std::optional<std::vector<PersonalityConfig>> parsePersonalityConfigs(const json& value, uint8_t count,
                                                                      std::ostream& errors) {
    if (!value.is_array()) {
        errors << "Invalid RDM personalities (expected array)\n";
        return std::nullopt;
    }
    if (value.size() != count) {
        errors << "RDM personalities length must match personality_count\n";
        return std::nullopt;
    }
    std::vector<PersonalityConfig> out;
    out.reserve(count);
    for (const json& element : value) {
        if (!element.is_object()) {
            errors << "Invalid RDM personality entry (expected object)\n";
            return std::nullopt;
        }
        out.push_back({uint16_t(getUInt32Key(element, "dmx_footprint", 0)), getStringKey(element, "label", "")});
    }
    return out;
}

std::vector<PersonalityConfig> synthesizePersonalities(uint8_t count, uint16_t footprint) {
    std::vector<PersonalityConfig> out;
    out.reserve(count);
    for (unsigned n = 1; n <= count; ++n)
        out.push_back({footprint, "Personality " + std::to_string(n)});
    return out;
}

std::optional<RdmDeviceConfig> parseRdmDeviceConfigObject(const json& entry, const RdmDeviceConfig& templateDevice,
                                                         std::ostream& errors) {
    if (!entry.is_object()) {
        errors << "Invalid port rdm_devices entry (expected object)\n";
        return std::nullopt;
    }
    RdmDeviceConfig device = templateDevice;
    if (const json* uid = settingsMember(entry, "uid"); uid && uid->is_object()) {
        device.uid.manufacturerId = uint16_t(getUInt32Key(*uid, "manufacturer", device.uid.manufacturerId));
        device.uid.deviceId = getUInt32Key(*uid, "device_id", device.uid.deviceId);
    }
    device.model_id = uint16_t(getUInt32Key(entry, "model_id", device.model_id));
    device.product_category = uint16_t(getUInt32Key(entry, "product_category", device.product_category));
    device.software_version = getUInt32Key(entry, "software_version", device.software_version);
    device.manufacturer_label = getStringKey(entry, "manufacturer_label", device.manufacturer_label);
    device.device_label = getStringKey(entry, "device_label", device.device_label);
    device.model_description = getStringKey(entry, "model_description", device.model_description);
    device.software_version_label = getStringKey(entry, "software_version_label", device.software_version_label);
    device.dmx_footprint = uint16_t(getUInt32Key(entry, "dmx_footprint", device.dmx_footprint));
    device.dmx_start_address = uint16_t(getUInt32Key(entry, "dmx_start_address", device.dmx_start_address));
    device.personality_count = uint8_t(getUInt32Key(entry, "personality_count", device.personality_count));
    device.current_personality = uint8_t(getUInt32Key(entry, "current_personality", device.current_personality));
    // A fixture starts with identify off unless its own entry turns it on: the root node's identify state
    // is the node's own, and a fixture that blinks from power-on is a fault a user would chase.
    device.identify_state = getBoolKey(entry, "identify", false) ? 1 : 0;

    if (const json* details = settingsMember(entry, "product_details")) {
        auto parsed = parseProductDetails(*details, errors);
        if (!parsed)
            return std::nullopt;
        device.product_details = std::move(*parsed);
    }
    if (const json* sensors = settingsMember(entry, "sensors")) {
        auto parsed = parseSensorConfigs(*sensors, errors);
        if (!parsed)
            return std::nullopt;
        device.sensors = std::move(*parsed);
    }
    if (const json* disabled = settingsMember(entry, "disabled_pids")) {
        auto parsed = parseDisabledPids(*disabled, errors);
        if (!parsed)
            return std::nullopt;
        device.disabled_pids = std::move(*parsed);
        device.hasOwnDisabledPids = true;
    }
    if (!isValidRdmUid(device.uid)) {
        errors << "Invalid RDM uid in port rdm_devices entry\n";
        return std::nullopt;
    }
    if (device.personality_count == 0) {
        errors << "Invalid personality_count (must be >= 1)\n";
        return std::nullopt;
    }
    if (device.current_personality < 1 || device.current_personality > device.personality_count) {
        errors << "Invalid current_personality (must be within 1..personality_count)\n";
        return std::nullopt;
    }
    if (const json* personalities = settingsMember(entry, "personalities")) {
        auto parsed = parsePersonalityConfigs(*personalities, device.personality_count, errors);
        if (!parsed)
            return std::nullopt;
        device.personalities = std::move(*parsed);
    } else {
        device.personalities = synthesizePersonalities(device.personality_count, device.dmx_footprint);
    }
    return device;
}

std::optional<ResponderConfig::RdmFtcConfig> parseRdmFtcConfig(const json& value,
                                                              const ResponderConfig::RdmFtcConfig& current,
                                                              std::ostream& errors) {
    if (!value.is_object()) {
        errors << "Invalid protocols.rdm.ftc (expected object)\n";
        return std::nullopt;
    }
    ResponderConfig::RdmFtcConfig ftc = current;
    ftc.directory = getStringKey(value, "directory", ftc.directory);

    if (const json* timing = settingsMember(value, "timing")) {
        if (!timing->is_object()) {
            errors << "Invalid protocols.rdm.ftc.timing (expected object)\n";
            return std::nullopt;
        }
        ftc.upload_block_size = uint8_t(getUInt32Key(*timing, "upload_block_size", ftc.upload_block_size));
        ftc.download_block_size = uint8_t(getUInt32Key(*timing, "download_block_size", ftc.download_block_size));
        ftc.initial_delay_ms = getUInt32Key(*timing, "initial_delay_ms", ftc.initial_delay_ms);
        ftc.inter_packet_delay_ms = uint16_t(getUInt32Key(*timing, "inter_packet_delay_ms", ftc.inter_packet_delay_ms));
        ftc.accumulated_byte_count = getUInt32Key(*timing, "accumulated_byte_count", ftc.accumulated_byte_count);
        ftc.accumulated_byte_delay_ms =
            uint16_t(getUInt32Key(*timing, "accumulated_byte_delay_ms", ftc.accumulated_byte_delay_ms));
        ftc.validation_delay_ms = uint16_t(getUInt32Key(*timing, "validation_delay_ms", ftc.validation_delay_ms));
        ftc.max_inter_packet_delay_ms =
            uint16_t(getUInt32Key(*timing, "max_inter_packet_delay_ms", ftc.max_inter_packet_delay_ms));
        if (ftc.upload_block_size < 1 || ftc.upload_block_size > kMaxUploadBlockSize) {
            errors << "Invalid protocols.rdm.ftc.timing.upload_block_size (valid range: 1..224)\n";
            return std::nullopt;
        }
        if (ftc.download_block_size < 1 || ftc.download_block_size > kMaxDownloadBlockSize) {
            errors << "Invalid protocols.rdm.ftc.timing.download_block_size (valid range: 1..223)\n";
            return std::nullopt;
        }
        if (ftc.initial_delay_ms > kMaxInitialDelayMs) {
            errors << "Invalid protocols.rdm.ftc.timing.initial_delay_ms (valid range: 0..4194304)\n";
            return std::nullopt;
        }
    }

    if (const json* files = settingsMember(value, "files")) {
        if (!files->is_array()) {
            errors << "Invalid protocols.rdm.ftc.files (expected array)\n";
            return std::nullopt;
        }
        ftc.files.clear();
        for (const json& element : *files) {
            if (!element.is_object()) {
                errors << "Invalid protocols.rdm.ftc.files entry (expected object)\n";
                return std::nullopt;
            }
            ResponderConfig::RdmFtcFileConfig file;
            file.file_id = uint8_t(getUInt32Key(element, "file_id", file.file_id));
            file.path = getStringKey(element, "path", file.path);
            file.description = getStringKey(element, "description", file.description);
            file.suffix = getStringKey(element, "suffix", file.suffix);
            file.writable = getBoolKey(element, "writable", file.writable);
            file.run_software_update_on_commit =
                getBoolKey(element, "run_software_update_on_commit", file.run_software_update_on_commit);
            if (element.contains("capabilities"))
                file.capabilities = getUInt32Key(element, "capabilities", 0);
            file.download_available = getBoolKey(element, "download_available", file.download_available);
            file.upload_compatible = getBoolKey(element, "upload_compatible", file.upload_compatible);
            file.validation_accept = getBoolKey(element, "validation_accept", file.validation_accept);
            file.commit_accept = getBoolKey(element, "commit_accept", file.commit_accept);
            file.write_protected = getBoolKey(element, "write_protected", file.write_protected);
            file.download_key_required = getBoolKey(element, "download_key_required", file.download_key_required);
            file.download_key = getStringKey(element, "download_key", file.download_key);
            file.corrupt_first_download_packet =
                getBoolKey(element, "corrupt_first_download_packet", file.corrupt_first_download_packet);

            if (file.file_id == 0 || file.file_id == 255) {
                errors << "Invalid protocols.rdm.ftc.files file_id (valid range: 1..254)\n";
                return std::nullopt;
            }
            for (const auto& earlier : ftc.files) {
                if (earlier.file_id == file.file_id) {
                    errors << "Duplicate protocols.rdm.ftc.files file_id: " << unsigned(file.file_id) << "\n";
                    return std::nullopt;
                }
            }
            if (!staysInsideDirectory(file.path)) {
                errors << "Invalid protocols.rdm.ftc.files path: " << file.path
                       << " (must be relative and stay inside directory)\n";
                return std::nullopt;
            }
            if (file.download_key.size() > kMaxDownloadKeyBytes) {
                errors << "Invalid protocols.rdm.ftc.files download_key (maximum is 16 bytes)\n";
                return std::nullopt;
            }
            if (file.download_key_required && file.download_key.empty()) {
                errors << "Invalid protocols.rdm.ftc.files download_key_required (download_key must be set)\n";
                return std::nullopt;
            }
            ftc.files.push_back(std::move(file));
        }
        if (ftc.files.empty()) {
            errors << "Invalid protocols.rdm.ftc.files (at least one file is required)\n";
            return std::nullopt;
        }
    }
    return ftc;
}

}  // namespace responder

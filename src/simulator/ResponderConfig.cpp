#include "simulator/ResponderConfig.h"

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devicemodel/UnifiedDeviceId.h"
#include "foundation/NXConfig.h"
#include "simulator/ConfigReaders.h"
#include "simulator/RdmDeviceSettings.h"
#include "simulator/SensorSimulation.h"

using nlohmann::json;
using namespace responder;

namespace {

constexpr uint32_t kMaxPortAddress = 32767;  // 15-bit Art-Net Port-Address
constexpr uint32_t kMaxSubUniverse = 15;     // a universe within net/subnet
constexpr uint16_t kSignetUniverseMax = 63999;  // Sig-Net universes are 1..63999

uint16_t clampPort(int32_t value) { return uint16_t(value < 1 ? 1 : value > 65535 ? 65535 : value); }

// The root device's settings (everything of device.rdm but the UID and its mode), the disabled-PID lists
// and the queued-message rules, with their checks.
bool readRootDevice(const json& doc, ResponderConfig& config, std::ostream& errors) {
    auto& rdm = config.rdm;
    rdm.model_id = getUInt16(doc, "device.rdm.model_id", rdm.model_id);
    rdm.product_category = getUInt16(doc, "device.rdm.product_category", rdm.product_category);
    rdm.software_version = getUInt32(doc, "device.rdm.software_version", rdm.software_version);
    rdm.manufacturer_label = getString(doc, "device.rdm.manufacturer_label", rdm.manufacturer_label);
    rdm.device_label = getString(doc, "device.rdm.device_label", rdm.device_label);
    rdm.model_description = getString(doc, "device.rdm.model_description", rdm.model_description);
    rdm.software_version_label = getString(doc, "device.rdm.software_version_label", rdm.software_version_label);
    rdm.dmx_footprint = getUInt16(doc, "device.rdm.dmx_footprint", rdm.dmx_footprint);
    rdm.dmx_start_address = getUInt16(doc, "device.rdm.dmx_start_address", rdm.dmx_start_address);
    rdm.personality_count = getUInt8(doc, "device.rdm.personality_count", rdm.personality_count);
    rdm.current_personality = getUInt8(doc, "device.rdm.current_personality", rdm.current_personality);
    rdm.identify_state = getUInt8(doc, "device.rdm.identify_state", rdm.identify_state);

    if (const json* value = findDotPath(doc, "device.rdm.disabled_pids")) {
        auto parsed = parseDisabledPids(*value, errors);
        if (!parsed)
            return false;
        rdm.disabled_pids = std::move(*parsed);
    }
    if (const json* value = findDotPath(doc, "device.rdm_defaults.disabled_pids")) {
        auto parsed = parseDisabledPids(*value, errors);
        if (!parsed)
            return false;
        config.rdmDefaultsDisabledPids = std::move(*parsed);
    }
    if (const json* value = findDotPath(doc, "device.rdm.product_details")) {
        auto parsed = parseProductDetails(*value, errors);
        if (!parsed)
            return false;
        rdm.product_details = std::move(*parsed);
    }
    if (const json* value = findDotPath(doc, "device.rdm.sensors")) {
        auto parsed = parseSensorConfigs(*value, errors);
        if (!parsed)
            return false;
        rdm.sensors = std::move(*parsed);
    }
    if (const json* value = findDotPath(doc, "device.rdm.personalities")) {
        auto parsed = parsePersonalityConfigs(*value, rdm.personality_count, errors);
        if (!parsed)
            return false;
        rdm.personalities = std::move(*parsed);
    } else {
        rdm.personalities = synthesizePersonalities(rdm.personality_count, rdm.dmx_footprint);
    }

    if (const json* rules = findDotPath(doc, "protocols.rdm.queued_messages")) {
        if (!rules->is_array()) {
            errors << "Invalid protocols.rdm.queued_messages (expected array)\n";
            return false;
        }
        config.queued_messages.clear();
        for (const json& rule : *rules) {
            if (!rule.is_object() || !rule.contains("pid")) {
                errors << "Invalid protocols.rdm.queued_messages entry (expected object with pid)\n";
                return false;
            }
            auto pid = parseRdmPid(*rule.find("pid"));
            if (!pid) {
                errors << "Invalid protocols.rdm.queued_messages pid\n";
                return false;
            }
            if (*pid == 0x0020) {
                errors << "protocols.rdm.queued_messages cannot delay QUEUED_MESSAGE\n";
                return false;
            }
            const uint32_t delay = getUInt32Key(rule, "delay_ms", 0);
            if (delay == 0) {
                errors << "Invalid protocols.rdm.queued_messages delay_ms (must be > 0)\n";
                return false;
            }
            config.queued_messages.push_back({*pid, delay});
        }
    }

    if (!isValidRdmUid(rdm.uid)) {
        errors << "Invalid device.rdm.uid\n";
        return false;
    }
    if (rdm.personality_count == 0) {
        errors << "Invalid device.rdm.personality_count (supported range: 1..255)\n";
        return false;
    }
    if (rdm.current_personality < 1 || rdm.current_personality > rdm.personality_count) {
        errors << "Invalid device.rdm.current_personality (must be within 1..personality_count)\n";
        return false;
    }
    return true;
}

// A port's universe as an unsigned 32-bit value: integers wrap (-1 is 4294967295), floats follow the
// number rule.
uint32_t universeValue(const json& value) {
    if (value.is_number_unsigned())
        return uint32_t(value.get<uint64_t>());
    if (value.is_number_integer())
        return uint32_t(uint64_t(value.get<int64_t>()));
    return numberRule32(value).value_or(0);
}

bool readPorts(const json& doc, ResponderConfig& config, std::ostream& errors) {
    const json* ports = findDotPath(doc, "device.artnet.ports");
    if (!ports || !ports->is_array() || ports->empty())
        return true;
    config.artnet.ports.clear();

    ResponderConfig::RdmDeviceConfig templateDevice = config.rdm;
    templateDevice.sensors.clear();
    templateDevice.disabled_pids = config.rdmDefaultsDisabledPids;
    templateDevice.hasOwnDisabledPids = false;

    std::set<RdmUid> uids{config.rdm.uid};
    for (const json& element : *ports) {
        if (!element.is_object())
            continue;
        ResponderConfig::ArtNetPortConfig port;
        if (auto it = element.find("universe"); it != element.end() && it->is_number()) {
            const uint32_t universe = universeValue(*it);
            if (universe > kMaxPortAddress) {
                errors << "Art-Net port universe " << universe << " exceeds the 15-bit Port-Address range (0-32767)\n";
                return false;
            }
            if (universe > kMaxSubUniverse && (config.artnet.net != 0 || config.artnet.subnet != 0)) {
                errors << "Art-Net port universe " << universe
                       << " is a full Port-Address and cannot be combined with device.artnet.net/subnet; use 0-15 or "
                          "drop net/subnet\n";
                return false;
            }
            port.universe = uint16_t(universe);
        }
        if (auto it = element.find("direction"); it != element.end() && it->is_string())
            port.direction = it->get<std::string>();
        if (auto it = element.find("rdm_devices"); it != element.end() && it->is_array()) {
            for (const json& entry : *it) {
                auto device = parseRdmDeviceConfigObject(entry, templateDevice, errors);
                if (!device)
                    return false;
                if (!uids.insert(device->uid).second) {
                    errors << "Duplicate RDM UID in configuration: " << device->uid.toString() << "\n";
                    return false;
                }
                port.rdm_devices.push_back(std::move(*device));
            }
        }
        config.artnet.ports.push_back(std::move(port));
    }
    if (config.artnet.ports.empty())
        config.artnet.ports.emplace_back();
    return true;
}

void readSignetIdentity(const json& doc, ResponderConfig& config) {
    auto& s = config.signet;
    s.scope = getString(doc, "device.signet.scope", s.scope);
    s.manufacturer_code = getUInt16(doc, "device.signet.manufacturer_code", config.rdm.uid.manufacturerId);
    s.product_variant_id = getUInt16(doc, "device.signet.product_variant_id", config.rdm.model_id);
    s.tuid_hex = getString(doc, "device.signet.tuid_hex", "");
    s.k0_hex = getString(doc, "device.signet.k0_hex", getString(doc, "device.signet.root_key_hex", ""));
    s.manager_global_key_hex = getString(doc, "device.signet.manager_global_key_hex", "");
    s.manager_local_key_hex = getString(doc, "device.signet.manager_local_key_hex", "");
    s.sender_key_hex = getString(doc, "device.signet.sender_key_hex", "");
    s.citizen_key_hex = getString(doc, "device.signet.citizen_key_hex", "");
    s.firmware_version_id = getUInt32(doc, "device.signet.firmware_version_id", config.artnet.firmware_version);
    s.firmware_version = getString(doc, "device.signet.firmware_version", "");
    s.protocol_version = getUInt8(doc, "device.signet.protocol_version", s.protocol_version);
    s.device_label = getString(doc, "device.signet.device_label", "");
    s.model_name = getString(doc, "device.signet.model_name", "");
    s.endpoint_universe = getUInt16(doc, "device.signet.endpoint_universe", s.endpoint_universe);
    s.endpoint_label = getString(doc, "device.signet.endpoint_label", "");
    s.session_state_path = getString(doc, "device.signet.session_state_path", config.configPath + ".signet-session");
    s.credential_store_path =
        getString(doc, "device.signet.credential_store_path", config.configPath + ".signet-credentials");
}

void fillIdentityGaps(ResponderConfig& config) {
    auto& k = config.kaldor;
    const auto& rdm = config.rdm;
    if (k.device_name.empty())
        k.device_name = rdm.device_label;
    if (k.device_type.empty())
        k.device_type = rdm.model_description;
    if (k.firmware_version.empty())
        k.firmware_version = rdm.software_version_label;
    if (k.web_version.empty())
        k.web_version = k.firmware_version;
    if (k.boot_version.empty())
        k.boot_version = k.firmware_version;

    auto& s = config.signet;
    if (s.tuid_hex.empty()) {
        s.tuid_hex = rdmUidToHex(rdm.uid);
        config.signetTuidFromRdmUid = true;
    }
    if (s.firmware_version.empty())
        s.firmware_version = rdm.software_version_label;
    if (s.device_label.empty())
        s.device_label = rdm.device_label;
    if (s.model_name.empty())
        s.model_name = rdm.model_description;
    // Sig-Net universes are 1..63999: 0 (no universe given) takes the first Art-Net port's Port-Address
    // where that is one, else universe 1, so the node never announces a universe no one can join.
    if (s.endpoint_universe == 0 && !config.artnet.ports.empty())
        s.endpoint_universe = config.artnet.ports.front().universe;
    if (s.endpoint_universe == 0 || s.endpoint_universe > kSignetUniverseMax) s.endpoint_universe = 1;
    if (s.endpoint_label.empty())
        s.endpoint_label = s.device_label.empty() ? std::string("KorvResponder Output") : s.device_label + " Output";
}

bool checkSignet(const json& doc, const ResponderConfig& config, std::ostream& errors) {
    const auto& s = config.signet;
    if (s.scope.empty()) {
        errors << "device.signet.scope must not be empty when SigNet is enabled\n";
        return false;
    }
    if (!isHexStringOfLength(s.tuid_hex, 12)) {
        errors << "Invalid device.signet.tuid_hex, expected 12 hex chars\n";
        return false;
    }
    if (config.protocols.rdm.enabled && normalizeConfigToken(s.tuid_hex) != rdmUidToHex(config.rdm.uid)) {
        errors << "device.signet.tuid_hex must match device.rdm.uid when RDM is enabled\n";
        return false;
    }
    const std::string mode = getString(doc, "protocols.signet.security_mode", "secure");
    if (mode != "secure" && mode != "open") {
        errors << "Invalid protocols.signet.security_mode, expected secure or open\n";
        return false;
    }
    const struct {
        const char* name;
        const std::string& value;
    } derived[] = {
        {"manager_global_key_hex", s.manager_global_key_hex},
        {"manager_local_key_hex", s.manager_local_key_hex},
        {"sender_key_hex", s.sender_key_hex},
        {"citizen_key_hex", s.citizen_key_hex},
    };
    if (!s.securityModeOpen) {
        if (!s.k0_hex.empty() && !isHexStringOfLength(s.k0_hex, 64)) {
            errors << "Invalid device.signet.k0_hex, expected 64 hex chars\n";
            return false;
        }
        size_t present = 0;
        for (const auto& key : derived)
            present += key.value.empty() ? 0 : 1;
        if (!s.k0_hex.empty() && present > 0) {
            errors << "device.signet must contain K0 onboarding material or derived keys, not both\n";
            return false;
        }
        if (present != 0 && present != 4) {
            errors << "device.signet must contain all four derived Sig-Net keys\n";
            return false;
        }
    }
    for (const auto& key : derived) {
        if (!key.value.empty() && !isHexStringOfLength(key.value, 64)) {
            errors << "Invalid device.signet." << key.name << ", expected 64 hex chars\n";
            return false;
        }
    }
    if (s.protocol_version == 0) {
        errors << "Invalid device.signet.protocol_version, expected >= 1\n";
        return false;
    }
    return true;
}

}  // namespace

std::optional<NXLogging::LogLevel> ResponderConfig::parseLogLevel(const std::string& text) {
    static constexpr const char* kNames[] = {"verbose", "debug", "info", "warning", "error", "fatal", "none"};
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    for (int i = 0; i < 7; ++i)
        if (lower == kNames[i])
            return NXLogging::LogLevel(i);
    return std::nullopt;
}

const char* ResponderConfig::logLevelName(NXLogging::LogLevel level) {
    static constexpr const char* kNames[] = {"verbose", "debug", "info", "warning", "error", "fatal"};
    const auto value = static_cast<int32_t>(level);
    return value >= 0 && value <= 5 ? kNames[value] : "none";
}

NXLogging::LogLevel ResponderConfig::resolveLogLevel(NXLogging::LogLevel base,
                                                     std::optional<NXLogging::LogLevel> override) {
    return override.value_or(base);
}

std::optional<ResponderConfig> ResponderConfig::loadFromJson(const json& doc, const std::string& configPath,
                                                             std::ostream& errors) {
    ResponderConfig c;
    c.configPath = configPath;

    c.tick_interval_ms = std::max<int32_t>(0, getInt(doc, "app.tick_interval_ms", c.tick_interval_ms));

    const std::string levelText = getString(doc, "logging.level", logLevelName(c.level));
    auto level = parseLogLevel(levelText);
    if (!level) {
        errors << "Invalid logging.level: " << levelText
               << " (expected verbose, debug, info, warning, error, fatal, or none)\n";
        return std::nullopt;
    }
    c.level = *level;

    c.protocols.artnet.enabled = getBool(doc, "protocols.artnet.enabled", c.protocols.artnet.enabled);
    c.protocols.artnet.rdm_filter_enabled =
        getBool(doc, "protocols.artnet.rdm.filter_enabled", c.protocols.artnet.rdm_filter_enabled);
    c.protocols.llrp.enabled = getBool(doc, "protocols.llrp.enabled", c.protocols.llrp.enabled);
    c.protocols.llrp.responder_enabled =
        getBool(doc, "protocols.llrp.responder.enabled", c.protocols.llrp.responder_enabled);
    c.protocols.rdm.enabled = getBool(doc, "protocols.rdm.enabled", c.protocols.rdm.enabled);
    c.kaldor.enabled = getBool(doc, "protocols.kaldor.enabled", c.kaldor.enabled);
    c.signet.enabled = getBool(doc, "protocols.signet.enabled", c.signet.enabled);

    if (const json* mode = findDotPath(doc, "protocols.signet.security_mode"); mode && mode->is_string())
        c.signet.securityModeOpen = mode->get_ref<const std::string&>() == "open";

    c.kaldor.bind_address = getString(doc, "protocols.kaldor.bind_address", c.kaldor.bind_address);
    c.kaldor.http_port = clampPort(getInt(doc, "protocols.kaldor.http_port", c.kaldor.http_port));

    c.web.enabled = getBool(doc, "web.enabled", c.web.enabled);
    c.failure_injection_enabled = getBool(doc, "web.failure_injection_enabled", c.failure_injection_enabled);
    c.web.bind_address = getString(doc, "web.bind_address", c.web.bind_address);
    c.web.port = clampPort(getInt(doc, "web.port", c.web.port));

    c.network.name = getString(doc, "network.interface.name", "");
    c.network.ip = getString(doc, "network.interface.ip", "");

    c.artnet.esta_man_id = getUInt16(doc, "device.artnet.esta_man_id", c.artnet.esta_man_id);
    c.artnet.oem_id = getUInt16(doc, "device.artnet.oem_id", c.artnet.oem_id);
    c.artnet.firmware_version = getUInt16(doc, "device.artnet.firmware_version", c.artnet.firmware_version);
    c.artnet.net = getUInt8(doc, "device.artnet.net", c.artnet.net);
    c.artnet.subnet = getUInt8(doc, "device.artnet.subnet", c.artnet.subnet);
    c.artnet.short_name = getString(doc, "device.names.short", c.artnet.short_name);
    c.artnet.long_name = getString(doc, "device.names.long", c.artnet.long_name);
    c.artnet.acn_output_priority = getUInt8(doc, "device.artnet.acn_output_priority", c.artnet.acn_output_priority);

    c.rdm.uid.manufacturerId = getUInt16(doc, "device.rdm.uid.manufacturer", c.rdm.uid.manufacturerId);
    c.rdm.uid.deviceId = getUInt32(doc, "device.rdm.uid.device_id", c.rdm.uid.deviceId);

    const std::string modeText = getString(doc, "device.rdm.uid.mode", "absolute");
    const std::string mode = normalizeConfigToken(modeText);
    if (mode == "absolute")
        c.uidMode = RdmUidMode::absolute;
    else if (mode == "dynamic")
        c.uidMode = RdmUidMode::dynamic;
    else if (mode == "persistent")
        c.uidMode = RdmUidMode::persistent;
    else {
        errors << "Invalid device.rdm.uid.mode: " << modeText << " (expected 'absolute', 'dynamic', or 'persistent')\n";
        return std::nullopt;
    }

    if (!readRootDevice(doc, c, errors))
        return std::nullopt;
    if (!readPorts(doc, c, errors))
        return std::nullopt;

    c.component_type = getUInt8(doc, "device.llrp.component_type", c.component_type);
    c.cid = getString(doc, "device.llrp.cid", "");

    c.kaldor.device_id = getUInt16(doc, "device.kaldor.device_id", c.kaldor.device_id);
    c.kaldor.device_name = getString(doc, "device.kaldor.device_name", "");
    c.kaldor.device_type = getString(doc, "device.kaldor.device_type", "");
    c.kaldor.firmware_version = getString(doc, "device.kaldor.firmware_version", "");
    c.kaldor.web_version = getString(doc, "device.kaldor.web_version", "");
    c.kaldor.boot_version = getString(doc, "device.kaldor.boot_version", "");
    const struct {
        const char* key;
        uint32_t most;
        uint16_t& count;
    } gatewayCounts[] = {
        {"device.kaldor.dmx_inputs", 2, c.kaldor.dmx_inputs},
        {"device.kaldor.output_ports", 64, c.kaldor.output_ports},
        {"device.kaldor.remote_inputs", 16, c.kaldor.remote_inputs},
        {"device.kaldor.switch_ports", 8, c.kaldor.switch_ports},
    };
    for (const auto& entry : gatewayCounts) {
        const uint32_t count = getUInt32(doc, entry.key, 0);
        if (count > entry.most) {
            errors << "Invalid " << entry.key << ": " << count << " (a gateway has at most " << entry.most << ")\n";
            return std::nullopt;
        }
        entry.count = uint16_t(count);
    }

    readSignetIdentity(doc, c);
    fillIdentityGaps(c);

    auto& integration = c.integration;
    integration.ip_request_file_path = getString(doc, "integration.ip_request_file_path", integration.ip_request_file_path);
    integration.factory_reset_script_path =
        getString(doc, "integration.factory_reset_script_path", integration.factory_reset_script_path);
    integration.shutdown_script_path = getString(doc, "integration.shutdown_script_path", integration.shutdown_script_path);
    integration.software_update_script_path =
        getString(doc, "integration.software_update_script_path", integration.software_update_script_path);
    integration.software_extraction_path =
        getString(doc, "integration.software_extraction_path", integration.software_extraction_path);
    integration.apply_ip_to_link = getBool(doc, "integration.apply_ip_to_link", integration.apply_ip_to_link);
    integration.reboot_gap_ms = std::max<int32_t>(0, getInt(doc, "integration.reboot_gap_ms", integration.reboot_gap_ms));

    c.ftc.directory = integration.software_extraction_path.empty() ? std::string("/opt/nolvar/ftc")
                                                                   : integration.software_extraction_path;
    if (const json* ftc = findDotPath(doc, "protocols.rdm.ftc")) {
        auto parsed = parseRdmFtcConfig(*ftc, c.ftc, errors);
        if (!parsed)
            return std::nullopt;
        c.ftc = std::move(*parsed);
    }

    auto& wire = c.wire;
    wire.enabled = getBool(doc, "simulation.wire.enabled", wire.enabled);
    wire.baud = getUInt32(doc, "simulation.wire.baud", wire.baud);
    wire.bits_per_slot = getUInt32(doc, "simulation.wire.bits_per_slot", wire.bits_per_slot);
    wire.break_us = getUInt32(doc, "simulation.wire.break_us", wire.break_us);
    wire.mab_us = getUInt32(doc, "simulation.wire.mab_us", wire.mab_us);
    wire.responder_turnaround_us = getUInt32(doc, "simulation.wire.responder_turnaround_us", wire.responder_turnaround_us);
    wire.queue_limit = getUInt32(doc, "simulation.wire.queue_limit", wire.queue_limit);
    const std::string policyText = getString(doc, "simulation.wire.collision_policy", "discard_new");

    // Final checks.
    auto policy = parseWireCollisionPolicy(policyText);
    if (!policy) {
        errors << "Invalid simulation.wire.collision_policy: " << policyText
               << " (expected 'discard_new', 'queue_new', or 'corrupt_current')\n";
        return std::nullopt;
    }
    wire.collision_policy = *policy;
    if (wire.enabled) {
        if (wire.baud == 0) {
            errors << "Invalid simulation.wire.baud (must be > 0)\n";
            return std::nullopt;
        }
        if (wire.bits_per_slot == 0) {
            errors << "Invalid simulation.wire.bits_per_slot (must be > 0)\n";
            return std::nullopt;
        }
        if (wire.collision_policy == WireCollisionPolicy::queue_new && wire.queue_limit == 0) {
            errors << "Invalid simulation.wire.queue_limit (must be > 0 when collision_policy is queue_new)\n";
            return std::nullopt;
        }
    }

    if (c.cid.empty()) {
        // No configured CID: a new one at every load.
        c.llrpCid = AcnCid(randomUuid());
    } else if (auto bytes = parseCidString(c.cid)) {
        c.llrpCid = AcnCid(*bytes);
    } else {
        errors << "Invalid device.llrp.cid format, expected 32 hex chars (UUID format accepted)\n";
        return std::nullopt;
    }

    if (!c.network.ip.empty() && parseIpv4OrZero(c.network.ip) == 0) {
        errors << "Invalid network.interface.ip: " << c.network.ip << "\n";
        return std::nullopt;
    }
    const std::string maskText = getString(doc, "network.interface.advertised_mask", "");
    c.network.advertised_mask = parseIpv4OrZero(maskText);
    if (!maskText.empty() && c.network.advertised_mask == 0) {
        errors << "Invalid network.interface.advertised_mask: " << maskText << "\n";
        return std::nullopt;
    }

    if (c.web.enabled && !isValidBindAddress(c.web.bind_address)) {
        errors << "Invalid web.bind_address: " << c.web.bind_address << "\n";
        return std::nullopt;
    }
    if (c.kaldor.enabled) {
        if (!isValidBindAddress(c.kaldor.bind_address)) {
            errors << "Invalid protocols.kaldor.bind_address: " << c.kaldor.bind_address << "\n";
            return std::nullopt;
        }
        if (c.web.enabled && c.web.bind_address == c.kaldor.bind_address && c.web.port == c.kaldor.http_port) {
            errors << "web and Kaldor HTTP listeners cannot use the same bind_address/port combination\n";
            return std::nullopt;
        }
    }
    if (c.signet.enabled && !checkSignet(doc, c, errors))
        return std::nullopt;
    return c;
}

std::optional<ResponderConfig> ResponderConfig::loadFromNxConfig(const std::string& path, std::ostream& errors) {
    // The configuration service also reports success; only a failure line reaches `errors`.
    std::ostringstream report;
    NXConfig* service = NXConfig::instance();
    if (!service->loadFromFile(path, report)) {
        std::string line = report.str();
        if (line.empty() || line.back() != '\n')
            line.push_back('\n');
        errors << line;
        return std::nullopt;
    }
    return loadFromJson(service->getFullConfig(), path, errors);
}

bool ResponderConfig::webAndKaldorListenersOverlap() const {
    if (!web.enabled || !kaldor.enabled || web.port != kaldor.http_port) return false;
    // A wildcard listener holds the port on every address: the other could never bind it.
    auto wildcard = [](const std::string& address) { return address == "0.0.0.0" || address == "::"; };
    return web.bind_address == kaldor.bind_address || wildcard(web.bind_address) || wildcard(kaldor.bind_address);
}

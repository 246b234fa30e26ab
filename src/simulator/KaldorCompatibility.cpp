#include "simulator/KaldorCompatibility.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "foundation/NXSystemTimeInterface.h"
#include "simulator/KaldorCompatibilityInternal.h"

namespace {

using namespace responder::kaldor_detail;

constexpr const char* kJsonType = "application/json; charset=utf-8";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decodeFormComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The merger is the DMX form's third entry.
constexpr uint32_t kMergerIdx = 3;
constexpr std::size_t kMaxVlans = 8;

// The remote input page: every key the client reads (the record has no writer of its own).
nlohmann::json remoteInputPage(const kaldor::RemoteInput& input) {
    return {{"rmActionEvent", input.actionEvent},
            {"rmActCueNum", input.actionCueNum},
            {"rmActCueMode", input.actionCueMode},
            {"rmActPresetNum", input.actionPresetNum},
            {"rmActUserPresetNum", input.actionUserPresetNum},
            {"rmActSendValue", input.actionSendValue},
            {"rmActSendLevel", input.actionSendLevel},
            {"rmTriggerSource", input.triggerSource},
            {"rmSourcePortNum", input.sourcePortNum},
            {"rmSourcePort", input.sourcePort},
            {"rmSourceaddress", input.sourceAddress},
            {"rmSourceArtNetUniverse", input.sourceArtNetUniverse},
            {"rmSourcesACNUniverse", input.sourceSacnUniverse}};
}

template <class Record>
nlohmann::json listPage(const std::vector<Record>& records) {
    nlohmann::json page = nlohmann::json::array();
    for (const Record& record : records) page.push_back(record);
    return page;
}

}  // namespace

KaldorCompatibility::KaldorCompatibility(const ResponderConfig& config, Hooks hooks, NXSystemTimeInterface* clock)
    : enabled_(config.kaldor.enabled),
      hooks_(std::move(hooks)),
      clock_(clock),
      startTimeUs_(clock ? clock->getMonotonicTimeInMicroseconds() : 0) {
    ipConfig_.isDhcp = false;
    initializeFromConfig(config);
}

KaldorCompatibility::KaldorCompatibility(const ResponderConfig& config)
    : KaldorCompatibility(config, Hooks{}, nullptr) {}

void KaldorCompatibility::initializeFromConfig(const ResponderConfig& config) {
    std::lock_guard lock(mutex_);
    firmwareVersion_ = config.kaldor.firmware_version;
    webVersion_ = config.kaldor.web_version;
    bootVersion_ = config.kaldor.boot_version;
    rdmUid_ = config.rdm.uid;
    settings_.deviceName = config.kaldor.device_name;
    settings_.deviceType = config.kaldor.device_type;
    settings_.deviceId = config.kaldor.device_id;
    settings_.globalRdmMode = config.protocols.rdm.enabled ? 1 : 0;
    dmxPorts_.clear();
    for (const auto& entry : config.artnet.ports) {
        kaldor::DmxPort port;
        port.universe = entry.universe;
        std::string direction = entry.direction;
        for (char& c : direction) c = char(std::tolower(static_cast<unsigned char>(c)));
        port.mode = direction == "input" ? 1 : 2;
        port.rdm = config.protocols.rdm.enabled ? 1 : 0;
        port.status = kaldor::DmxPortStatus{};  // unknown: the emulation has no live port status
        dmxPorts_.push_back(port);
    }
    dmxInputs_.assign(config.kaldor.dmx_inputs, kaldor::DmxInput{});
    outputPorts_.assign(config.kaldor.output_ports, kaldor::OutputPort{});
    remoteInputs_.assign(config.kaldor.remote_inputs, kaldor::RemoteInput{});
    for (std::size_t i = 0; i < remoteInputs_.size(); ++i) remoteInputs_[i].index = uint16_t(i);
    networkPorts_.clear();
    for (uint16_t i = 0; i < config.kaldor.switch_ports; ++i) {
        kaldor::NetworkPort port;
        port.active = 1;
        port.name = "Port " + std::to_string(i + 1);
        networkPorts_.push_back(port);
    }
    vlans_.clear();
    if (!networkPorts_.empty()) {
        kaldor::NetworkVlan vlan;
        vlan.vlanId = 1;
        vlan.name = "default";
        vlans_.push_back(vlan);
    }
    igmp_ = kaldor::NetworkIgmp{};
    igmp_.autoConfig = 1;
    merge_ = kaldor::DmxMerge{};
}

void KaldorCompatibility::setNetworkState(IPv4 ip, IPv4 mask, const MacAddress& mac) {
    std::lock_guard lock(mutex_);
    ipConfig_.ipAddress = ipToString(ip);
    ipConfig_.subnetMask = ipToString(mask);
    ipConfig_.isDhcp = false;
    macText_ = mac.toString();
}

void KaldorCompatibility::setDeviceName(const std::string& name) {
    std::lock_guard lock(mutex_);
    settings_.deviceName = name;
}

std::string KaldorCompatibility::deviceName() const {
    std::lock_guard lock(mutex_);
    return settings_.deviceName;
}

void KaldorCompatibility::restoreFactorySettings(const ResponderConfig& config) {
    {
        std::lock_guard lock(mutex_);
        identifyActive_ = false;
        settings_ = kaldor::DeviceSettings{};
        cues_.clear();
        cueSettings_ = kaldor::CueSettings{};
        runningCue_.clear();
        userPresets_.clear();
        emergencyCue_ = kaldor::EmergencyCue{};
        outputSource_ = kaldor::OutputSource{};
        remoteInputSettings_ = kaldor::RemoteInputSettings{};
        qos_ = kaldor::NetworkQoS{};
        lastError_.clear();
    }
    initializeFromConfig(config);
}

void KaldorCompatibility::resetIdentify() {
    std::lock_guard lock(mutex_);
    identifyActive_ = false;
}

std::string KaldorCompatibility::ipToString(IPv4 ip) { return ip.toString(); }

std::string KaldorCompatibility::rdmUidToString(RdmUid uid) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%08X", unsigned(uid.manufacturerId), unsigned(uid.deviceId));
    return text;
}

std::string KaldorCompatibility::formatOnTime(int64_t seconds) {
    if (seconds >= 3600) return std::to_string(seconds / 3600) + "h";
    if (seconds < 60) return std::to_string(seconds) + "s";
    return std::to_string(seconds / 60) + "m";
}

std::unordered_map<std::string, std::string> KaldorCompatibility::parseFormFields(std::string_view body) {
    std::unordered_map<std::string, std::string> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        if (!piece.empty()) {
            const size_t eq = piece.find('=');
            const std::string_view key = piece.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            fields[decodeFormComponent(key)] = decodeFormComponent(value);
        }
        start = end + 1;
    }
    return fields;
}

std::optional<IPv4> KaldorCompatibility::parseZeroFilledIpv4(std::string_view text) {
    uint8_t octets[4] = {};
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        unsigned value = 0;
        size_t digits = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            if (++digits > 3) return std::nullopt;
            value = value * 10 + unsigned(text[at] - '0');
            ++at;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        octets[i] = uint8_t(value);
    }
    if (at != text.size()) return std::nullopt;
    return IPv4::fromOctets(octets[0], octets[1], octets[2], octets[3]);
}

KaldorCompatibility::Response KaldorCompatibility::makeJsonResponse(const nlohmann::json& document) {
    return Response{200, document.dump(), kJsonType, {}};
}

KaldorCompatibility::Response KaldorCompatibility::makeTextResponse(uint16_t status, std::string body,
                                                                    std::string contentType) {
    return Response{status, std::move(body), std::move(contentType), {}};
}

std::optional<KaldorCompatibility::Response> KaldorCompatibility::handleRequest(const std::string& method,
                                                                                const std::string& path,
                                                                                const std::string& /*contentType*/,
                                                                                const std::string& body,
                                                                                const std::string& /*peer*/) {
    if (!enabled_) return std::nullopt;
    if (auto overridden = checkOverride(path)) return overridden;
    return handleRoutes(method, path, body);
}

std::optional<KaldorCompatibility::Response> KaldorCompatibility::checkOverride(const std::string& path) {
    if (!enabled_ || !hooks_.requestOverride || path.size() <= 1) return std::nullopt;
    return hooks_.requestOverride(path.substr(1));
}

std::optional<KaldorCompatibility::Response> KaldorCompatibility::handleRoutes(const std::string& method,
                                                                               const std::string& path,
                                                                               const std::string& body) {
    if (!enabled_) return std::nullopt;
    if (method == "GET") {
        if (path == "/index.json") return handleIndex();
        if (path == "/Setting.json") return handleSettings();
        if (path == "/Status.json") return handleStatus();
        if (path == "/IP.json") return handleIpConfig();
        if (path == "/DMXPorts.json") return handleDmxPorts();
        if (path == "/DMXInputab.json") return handleDmxInputs();
        // The gateway client reads the merger page under the second spelling.
        if (path == "/DMXInputmerger.json" || path == "/DMXInputMerger.json") return handleDmxMerge();
        if (path == "/Identify.json") return handleGetIdentify();
        if (path == "/Cues.json" || path == "/CuesSetting.json" || path == "/CuesStatus.json")
            return handleCuePages(path);
        if (path == "/UserPresets.json") return handleUserPresets();
        // The emulated model has no factory presets of its own to list.
        if (path == "/Presets.json") return makeJsonResponse(nlohmann::json::array());
        if (path == "/EmergencyKey.json") return handleEmergencyCue();
        return handleModelPages(path);
    }
    if (method == "POST") {
        if (path == "/save_info") return handleSaveInfo(body);
        if (path == "/save_setting") return handleSaveSetting(body);
        if (path == "/Reboot_Device") return handleReboot();
        if (path == "/Reset_Default") return handleFactoryReset();
        if (path == "/set_identify") return handleSetIdentify(body);
        if (path == "/save_dmx_port") return handleSaveDmxPort(body);
        if (path == "/run_cues") return handleRunCues(body);
        if (path == "/save_cues") return handleSaveCue(body);
        if (path == "/edit_cues") return handleEditCue(body);
        if (path == "/save_user_preset") return handleSaveUserPreset(body);
        if (path == "/load_preset_kaldor") return handleLoadUserPreset(body);
        if (path == "/save_preset_kaldor") return handleLoadFactoryPreset(body);
        if (path == "/save_emergency_key") return handleSaveEmergencyCue(body);
        if (path == "/save_output_source") return handleSaveOutputSource(body);
        if (path == "/save_input") return handleSaveInput(body);
        if (path == "/save_network_port") return handleSaveNetworkPort(body);
    }
    return std::nullopt;
}

int64_t KaldorCompatibility::elapsedSeconds() const {
    if (!clock_) return 0;
    const int64_t elapsed = clock_->getMonotonicTimeInMicroseconds() - startTimeUs_;
    return elapsed > 0 ? elapsed / 1'000'000 : 0;
}

KaldorCompatibility::Response KaldorCompatibility::handleIndex() {
    std::lock_guard lock(mutex_);
    kaldor::DeviceIndex index;
    index.firmwareVersion = firmwareVersion_;
    index.bootVersion = bootVersion_;
    index.webVersion = webVersion_;
    index.macAddress = macText_;
    index.rdmUid = rdmUidToString(rdmUid_);
    index.onTime = formatOnTime(elapsedSeconds());
    return makeJsonResponse(nlohmann::json(index));
}

KaldorCompatibility::Response KaldorCompatibility::handleSettings() {
    std::lock_guard lock(mutex_);
    return makeJsonResponse(nlohmann::json(settings_));
}

KaldorCompatibility::Response KaldorCompatibility::handleStatus() {
    std::lock_guard lock(mutex_);
    nlohmann::json status = nlohmann::json::object();
    status["lastError"] = lastError_;
    status["online"] = true;
    status["uptime"] = uint64_t(elapsedSeconds());
    return makeJsonResponse(status);
}

KaldorCompatibility::Response KaldorCompatibility::handleIpConfig() {
    std::lock_guard lock(mutex_);
    return makeJsonResponse(nlohmann::json(ipConfig_));
}

KaldorCompatibility::Response KaldorCompatibility::handleDmxPorts() {
    std::lock_guard lock(mutex_);
    nlohmann::json ports = nlohmann::json::array();
    for (const auto& port : dmxPorts_) ports.push_back(port);
    return makeJsonResponse(ports);
}

KaldorCompatibility::Response KaldorCompatibility::handleDmxInputs() {
    std::lock_guard lock(mutex_);
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& input : dmxInputs_) inputs.push_back(input);
    return makeJsonResponse(inputs);
}

KaldorCompatibility::Response KaldorCompatibility::handleDmxMerge() {
    std::lock_guard lock(mutex_);
    return makeJsonResponse(nlohmann::json(merge_));
}

KaldorCompatibility::Response KaldorCompatibility::handleGetIdentify() {
    std::lock_guard lock(mutex_);
    // The key is spelled as the gateway client reads it.
    nlohmann::json identify = nlohmann::json::object();
    identify["IdentifyStatus"] = identifyActive_ ? 2 : 0;
    return makeJsonResponse(identify);
}

KaldorCompatibility::Response KaldorCompatibility::handleSaveInfo(const std::string& body) {
    const auto form = parseFormFields(body);
    if (const auto mode = form.find("addressmode"); mode != form.end() && mode->second == "0") {
        std::lock_guard lock(mutex_);
        lastError_ = "DHCP mode is not supported";
        return text(400, "DHCP mode is not supported\n");
    }
    auto readAddress = [&form](const char* key) -> IPv4 {
        const auto it = form.find(key);
        if (it == form.end() || it->second.empty()) return IPv4{};
        return parseZeroFilledIpv4(it->second).value_or(IPv4{});
    };
    const IPv4 ip = readAddress("ipaddress");
    const IPv4 mask = readAddress("netmask");
    if (ip.value == 0 || mask.value == 0) {
        std::lock_guard lock(mutex_);
        lastError_ = "Invalid IP configuration";
        return text(400, "Invalid IP configuration\n");
    }
    if (hooks_.applyIpConfig && !hooks_.applyIpConfig(ip, mask)) {
        std::lock_guard lock(mutex_);
        lastError_ = "IP configuration apply failed";
        return text(500, "Failed to apply IP configuration\n");
    }
    std::lock_guard lock(mutex_);
    ipConfig_.ipAddress = ipToString(ip);
    ipConfig_.subnetMask = ipToString(mask);
    ipConfig_.isDhcp = false;
    lastError_.clear();
    return ok();
}

KaldorCompatibility::Response KaldorCompatibility::handleSaveSetting(const std::string& body) {
    const auto form = parseFormFields(body);
    // A name that is not UTF-8 could not be written into the settings page again: refused whole.
    for (const char* key : {"DeviceName", "DeviceType"}) {
        const auto it = form.find(key);
        if (it != form.end() && !utf8::is_valid(it->second.begin(), it->second.end()))
            return text(400, "Invalid text value\n");
    }
    std::unique_lock lock(mutex_);
    // Laid over a copy: a number the gateway cannot hold refuses the whole form.
    kaldor::DeviceSettings updated = settings_;
    if (const auto it = form.find("DeviceName"); it != form.end()) updated.deviceName = it->second;
    if (const auto it = form.find("DeviceType"); it != form.end()) updated.deviceType = it->second;
    const bool fits = updateNumber(form, "DeviceID", updated.deviceId) &&
                      updateNumber(form, "DisplayTimeout", updated.displayTimeout) &&
                      updateNumber(form, "DisplayBrightness", updated.displayBrightness) &&
                      updateNumber(form, "LEDBrightness", updated.ledBrightness) &&
                      updateNumber(form, "HomeScreenMode", updated.homeScreenMode) &&
                      updateNumber(form, "GlobalRDMmode", updated.globalRdmMode) &&
                      updateNumber(form, "PINMode", updated.pinMode) &&
                      updateNumber(form, "PinNum", updated.pinNumber) &&
                      updateNumber(form, "UniverseMode", updated.universeMode) &&
                      updateNumber(form, "signallossmode", updated.signalLossMode) &&
                      updateNumber(form, "signallossHoldtime", updated.signalLossHoldTime) &&
                      updateNumber(form, "signallossCueNUM", updated.signalLossCueNumber) &&
                      updateNumber(form, "signallossfadetime", updated.signalLossFadeTime) &&
                      updateNumber(form, "startupmode", updated.startupMode) &&
                      updateNumber(form, "startupCueNUM", updated.startupCueNumber);
    if (!fits) return text(400, kInvalidNumber);
    const bool renamed = updated.deviceName != settings_.deviceName;
    const std::string name = updated.deviceName;
    settings_ = std::move(updated);
    lastError_.clear();
    lock.unlock();
    if (renamed && hooks_.setDeviceName) hooks_.setDeviceName(name);
    return ok();
}

KaldorCompatibility::Response KaldorCompatibility::handleReboot() {
    if (hooks_.reboot && !hooks_.reboot()) return text(500, "Failed to execute reboot action\n");
    return ok();
}

KaldorCompatibility::Response KaldorCompatibility::handleFactoryReset() {
    if (hooks_.factoryReset && !hooks_.factoryReset()) return text(500, "Failed to execute factory reset action\n");
    return ok();
}

KaldorCompatibility::Response KaldorCompatibility::handleSetIdentify(const std::string& body) {
    const auto form = parseFormFields(body);
    const auto it = form.find("IdentifyStatus");
    if (it == form.end()) return text(400, "Missing IdentifyStatus field\n");
    const char* begin = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return makeTextResponse(400, "Invalid IdentifyStatus value\n", kTextType);
    const bool on = value != 0;
    {
        std::lock_guard lock(mutex_);
        identifyActive_ = on;
    }
    if (hooks_.setIdentify && !hooks_.setIdentify(on)) return text(500, "Failed to apply identify state\n");
    return ok();
}

// One DMX form for four records: the merger's carries the "Merger" keys (and idx 3), an output's its DMX
// address, an input's the merge protocol only inputs have, anything else names a port. idx counts from 1.
KaldorCompatibility::Response KaldorCompatibility::handleSaveDmxPort(const std::string& body) {
    const auto form = parseFormFields(body);
    const auto idx = entryNumber(form, "idx");
    if (!idx) return text(400, "Missing or invalid idx\n");
    bool merger = false;
    for (const auto& field : form) merger |= field.first.rfind("Merger", 0) == 0;
    std::unique_lock lock(mutex_);
    const char* refused = nullptr;
    if (merger) {
        if (*idx != kMergerIdx) return text(400, "Invalid merger index\n");
        refused = layForm(form, merge_);
    } else if (form.contains("ptDMXAddress")) {
        if (*idx == 0 || *idx > outputPorts_.size()) return text(400, "Invalid output index\n");
        refused = layForm(form, outputPorts_[*idx - 1]);
    } else if (form.contains("ptMergeProtocol")) {
        if (*idx == 0 || *idx > dmxInputs_.size()) return text(400, "Invalid input index\n");
        kaldor::DmxInput& input = dmxInputs_[*idx - 1];
        const uint8_t source = input.source;  // read from the page, never written to it: kept
        refused = layForm(form, input);
        input.source = source;
    } else {
        if (*idx == 0 || *idx > dmxPorts_.size()) return text(400, "Invalid port index\n");
        const std::size_t position = *idx - 1;
        kaldor::DmxPort port = dmxPorts_[position];
        refused = layForm(form, port);
        if (refused) return text(400, refused);
        port.status = dmxPorts_[position].status;  // not on the page: kept
        // The port is the Art-Net node's port too: its universe changes on both faces or on neither.
        if (port.universe != dmxPorts_[position].universe && hooks_.setPortUniverse) {
            lock.unlock();
            if (!hooks_.setPortUniverse(position, port.universe)) return text(400, "Invalid universe\n");
            lock.lock();
            if (position >= dmxPorts_.size()) return text(400, "Invalid port index\n");
        }
        dmxPorts_[position] = port;
    }
    return refused ? text(400, refused) : ok();
}

void KaldorCompatibility::setPortUniverse(std::size_t position, uint16_t universe) {
    std::lock_guard lock(mutex_);
    if (position < dmxPorts_.size()) dmxPorts_[position].universe = universe;
}

// The pages of the outputs, the remote inputs and the switch: only a model that has them serves them.
std::optional<KaldorCompatibility::Response> KaldorCompatibility::handleModelPages(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (!outputPorts_.empty()) {
        if (path == "/OutputSource.json") return makeJsonResponse(nlohmann::json(outputSource_));
        if (path == "/OutputPorts.json") return makeJsonResponse(listPage(outputPorts_));
    }
    if (!remoteInputs_.empty()) {
        if (path == "/RemoteInputs.json") {
            nlohmann::json page = nlohmann::json::array();
            for (const auto& input : remoteInputs_) page.push_back(remoteInputPage(input));
            return makeJsonResponse(page);
        }
        if (path == "/RemoteInputsSetting.json") return makeJsonResponse(nlohmann::json(remoteInputSettings_));
    }
    if (!networkPorts_.empty()) {
        if (path == "/NetPortsSet.json") return makeJsonResponse(listPage(networkPorts_));
        if (path == "/NetPortsGet.json") {
            std::vector<kaldor::NetworkPortStatus> statuses;
            for (const auto& port : networkPorts_) {
                kaldor::NetworkPortStatus status;
                status.enabled = port.active;
                status.rate = port.rate;
                status.duplex = port.duplex;
                statuses.push_back(status);
            }
            return makeJsonResponse(listPage(statuses));
        }
        if (path == "/NetQosSet.json") return makeJsonResponse(nlohmann::json(qos_));
        if (path == "/NetVlanSet.json") return makeJsonResponse(listPage(vlans_));
        if (path == "/NetIgmpSet.json" || path == "/NetIgmpDefault.json") return makeJsonResponse(nlohmann::json(igmp_));
        if (path == "/NetIgmpGroupGet.json") return makeJsonResponse(nlohmann::json::array());
    }
    return std::nullopt;
}

std::optional<KaldorCompatibility::Response> KaldorCompatibility::handleSaveOutputSource(const std::string& body) {
    const auto form = parseFormFields(body);
    std::lock_guard lock(mutex_);
    if (outputPorts_.empty()) return std::nullopt;  // a model without them
    const char* refused = layForm(form, outputSource_);
    return refused ? text(400, refused) : ok();
}

// The remote inputs' form: one input by idx (from 1), or without one the inputs' priority.
std::optional<KaldorCompatibility::Response> KaldorCompatibility::handleSaveInput(const std::string& body) {
    const auto form = parseFormFields(body);
    std::lock_guard lock(mutex_);
    if (remoteInputs_.empty()) return std::nullopt;  // a model without them
    if (!form.contains("idx")) {
        const char* refused = layForm(form, remoteInputSettings_);
        return refused ? text(400, refused) : ok();
    }
    const auto idx = entryNumber(form, "idx");
    if (!idx || *idx == 0 || *idx > remoteInputs_.size()) return text(400, "Invalid input index\n");
    kaldor::RemoteInput& input = remoteInputs_[*idx - 1];
    const uint16_t index = input.index;
    const char* refused = layForm(form, input, &remoteInputPage);
    input.index = index;
    return refused ? text(400, refused) : ok();
}

// The switch's one form: a VLAN (by idx, or without one a new VLAN), the QoS, the IGMP settings, or a
// port by idx (from 1).
std::optional<KaldorCompatibility::Response> KaldorCompatibility::handleSaveNetworkPort(const std::string& body) {
    const auto form = parseFormFields(body);
    std::lock_guard lock(mutex_);
    if (networkPorts_.empty()) return std::nullopt;  // a model without them
    const char* refused = nullptr;
    if (form.contains("ptNetVlanId")) {
        kaldor::NetworkVlan vlan;
        kaldor::NetworkVlan* target = &vlan;
        if (form.contains("idx")) {
            const auto idx = entryNumber(form, "idx");
            if (!idx || *idx == 0 || *idx > vlans_.size()) return text(400, "Invalid VLAN index\n");
            target = &vlans_[*idx - 1];
        } else if (vlans_.size() >= kMaxVlans) {
            return text(400, "No room for another VLAN\n");
        }
        refused = layForm(form, *target);
        target->index.reset();
        if (!refused && target == &vlan) vlans_.push_back(vlan);
    } else if (form.contains("ptNetQosMode")) {
        refused = layForm(form, qos_);
    } else if (form.contains("ptNetQueryInterval") || form.contains("ptNetIgmpSuppressEn")) {
        refused = layForm(form, igmp_);
    } else {
        const auto idx = entryNumber(form, "idx");
        if (!idx || *idx == 0 || *idx > networkPorts_.size()) return text(400, "Invalid port index\n");
        refused = layForm(form, networkPorts_[*idx - 1]);
    }
    return refused ? text(400, refused) : ok();
}

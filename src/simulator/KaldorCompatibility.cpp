#include "simulator/KaldorCompatibility.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "foundation/NXSystemTimeInterface.h"

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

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

KaldorCompatibility::Response ok() { return KaldorCompatibility::makeTextResponse(200, "OK\n", kTextType); }

KaldorCompatibility::Response text(uint16_t status, const char* body) {
    return KaldorCompatibility::makeTextResponse(status, body, kTextType);
}

// The standard unsigned conversion (blanks and a sign accepted, stops at the first non-digit), kept
// modulo 2^16 as the gateway stores it. False when absent, empty or without digits.
bool tryParseUInt16(const std::unordered_map<std::string, std::string>& form, const char* key, uint16_t& out) {
    const auto it = form.find(key);
    if (it == form.end() || it->second.empty()) return false;
    const char* begin = it->second.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin) return false;
    out = uint16_t(value);
    return true;
}

void updateU8(const std::unordered_map<std::string, std::string>& form, const char* key, uint8_t& field) {
    uint16_t value = 0;
    if (tryParseUInt16(form, key, value)) field = uint8_t(value);
}

void updateU16(const std::unordered_map<std::string, std::string>& form, const char* key, uint16_t& field) {
    uint16_t value = 0;
    if (tryParseUInt16(form, key, value)) field = value;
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
    dmxInputs_.clear();
    merge_ = kaldor::DmxMerge{};
}

void KaldorCompatibility::setNetworkState(IPv4 ip, IPv4 mask, const MacAddress& mac) {
    std::lock_guard lock(mutex_);
    ipConfig_.ipAddress = ipToString(ip);
    ipConfig_.subnetMask = ipToString(mask);
    ipConfig_.isDhcp = false;
    macText_ = mac.toString();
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
        return std::nullopt;
    }
    if (method == "POST") {
        if (path == "/save_info") return handleSaveInfo(body);
        if (path == "/save_setting") return handleSaveSetting(body);
        if (path == "/Reboot_Device") return handleReboot();
        if (path == "/Reset_Default") return handleFactoryReset();
        if (path == "/set_identify") return handleSetIdentify(body);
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
    std::lock_guard lock(mutex_);
    if (const auto it = form.find("DeviceName"); it != form.end()) settings_.deviceName = it->second;
    if (const auto it = form.find("DeviceType"); it != form.end()) settings_.deviceType = it->second;
    updateU16(form, "DeviceID", settings_.deviceId);
    updateU8(form, "DisplayTimeout", settings_.displayTimeout);
    updateU8(form, "DisplayBrightness", settings_.displayBrightness);
    updateU8(form, "LEDBrightness", settings_.ledBrightness);
    updateU8(form, "HomeScreenMode", settings_.homeScreenMode);
    updateU8(form, "GlobalRDMmode", settings_.globalRdmMode);
    updateU8(form, "PINMode", settings_.pinMode);
    updateU16(form, "PinNum", settings_.pinNumber);
    updateU8(form, "UniverseMode", settings_.universeMode);
    updateU8(form, "signallossmode", settings_.signalLossMode);
    updateU16(form, "signallossHoldtime", settings_.signalLossHoldTime);
    updateU16(form, "signallossCueNUM", settings_.signalLossCueNumber);
    updateU16(form, "signallossfadetime", settings_.signalLossFadeTime);
    updateU8(form, "startupmode", settings_.startupMode);
    updateU16(form, "startupCueNUM", settings_.startupCueNumber);
    lastError_.clear();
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

#include "foundation/NXConfig.h"

#include "foundation/BoundedJson.h"

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "foundation/NXLogging.h"

namespace {

using json = nlohmann::json;

void copyText(char (&buffer)[NXConfig::kCaptureTextSize], const char* text) {
    const size_t length = text ? strnlen(text, NXConfig::kCaptureTextSize - 1) : 0;
    if (length) std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

int positiveOr(int value, int fallback) { return value > 0 ? value : fallback; }

}  // namespace

NXConfig::NXConfig() : document_(std::make_unique<json>()) {}

NXConfig::~NXConfig() = default;

NXConfig* NXConfig::instance() {
    // Never destroyed: threads that outlive main (detached watchers, loggers) may still read settings.
    static NXConfig* const config = new NXConfig();
    return config;
}

const char* NXConfig::kaldorRefreshTargetSuffix(KaldorRefreshTarget target) {
    static constexpr const char* kSuffixes[] = {
        "index",        "ipConfig",          "settings",           "dmxPorts",    "dmxInputs",
        "dmxMerge",     "networkPorts",      "networkPortStatus",  "networkQoS",  "networkVlans",
        "networkIgmp",  "networkIgmpGroups", "networkDefaultIgmp", "cues",        "cueSettings",
        "cueStatus",    "presets",           "userPresets",        "remoteInputs", "remoteInputSettings",
        "emergencyCue", "outputPorts"};
    const auto index = static_cast<int>(target);
    if (index < 0 || index >= static_cast<int>(std::size(kSuffixes))) return nullptr;
    return kSuffixes[index];
}

bool NXConfig::loadFromFile(const std::string& path, std::ostream& report) {
    std::lock_guard lock(mutex_);
    // Only regular files: a directory, FIFO or device (/dev/zero) would fail late or never end.
    std::error_code error;
    std::ifstream in;
    if (std::filesystem::is_regular_file(path, error)) in.open(path, std::ios::in | std::ios::binary);
    if (!in.is_open() || !in.good()) {
        report << "Configuration file not found: " << path << std::endl;
        return false;
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        report << "Configuration file not found: " << path << std::endl;
        return false;
    }
    return installLocked(text, path, report);
}

bool NXConfig::loadFromFile(const std::string& path) { return loadFromFile(path, std::cout); }

bool NXConfig::loadFromString(std::string_view text, const std::string& sourceName, std::ostream& report) {
    std::lock_guard lock(mutex_);
    return installLocked(text, sourceName, report);
}

bool NXConfig::installLocked(std::string_view text, const std::string& sourceName, std::ostream& report) {
    if (ks::json::nestingDepth(text, kMaxNestingDepth) > static_cast<std::size_t>(kMaxNestingDepth)) {
        report << "Failed to parse configuration file: nesting deeper than " << kMaxNestingDepth << " levels"
               << std::endl;
        return false;
    }
    json parsed;
    try {
        parsed = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        report << "Failed to parse configuration file: " << e.what() << std::endl;
        return false;
    }
    *document_ = std::move(parsed);
    filePath_ = sourceName;
    nonPositiveWarned_.clear();  // a new document warns about its own values
    changeVersion_.fetch_add(1, std::memory_order_release);
    report << "Configuration loaded successfully from: " << sourceName << std::endl;
    return true;
}

const nlohmann::json* NXConfig::find(std::string_view key) const {
    const json* current = document_.get();
    if (current->is_null()) return nullptr;
    while (true) {
        const size_t dot = key.find('.');
        const std::string_view segment = key.substr(0, dot);
        if (!current->is_object()) return nullptr;
        const auto& members = current->get_ref<const json::object_t&>();
        const auto member = members.find(segment);  // transparent comparator: no copy of the key
        if (member == members.end()) return nullptr;
        current = &member->second;
        if (dot == std::string_view::npos) return current;
        key.remove_prefix(dot + 1);
    }
}

nlohmann::json NXConfig::getFullConfig() const {
    std::lock_guard lock(mutex_);
    return *document_;
}

nlohmann::json NXConfig::getValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const json* value = find(key);
    return value ? *value : json();
}

std::string NXConfig::getFilePath() const {
    std::lock_guard lock(mutex_);
    return filePath_;
}

std::string NXConfig::svalue(const std::string& key, const std::string& defaultValue) const {
    std::lock_guard lock(mutex_);
    const json* value = find(key);
    if (!value || !value->is_string()) return defaultValue;
    return value->get_ref<const json::string_t&>();
}

int NXConfig::ivalue(const std::string& key, int defaultValue) const {
    std::lock_guard lock(mutex_);
    const json* value = find(key);
    if (!value || !value->is_number_integer()) return defaultValue;
    // Integers outside the range of int give the default rather than a wrapped value.
    if (value->is_number_unsigned()) {
        const auto number = value->get<json::number_unsigned_t>();
        return number <= static_cast<json::number_unsigned_t>(INT_MAX) ? static_cast<int>(number) : defaultValue;
    }
    const auto number = value->get<json::number_integer_t>();
    return number >= INT_MIN && number <= INT_MAX ? static_cast<int>(number) : defaultValue;
}

double NXConfig::fvalue(const std::string& key, double defaultValue) const {
    std::lock_guard lock(mutex_);
    const json* value = find(key);
    if (!value || !value->is_number()) return defaultValue;
    return value->get<double>();
}

bool NXConfig::bvalue(const std::string& key, bool defaultValue) const {
    std::lock_guard lock(mutex_);
    const json* value = find(key);
    if (!value || !value->is_boolean()) return defaultValue;
    return value->get<bool>();
}

bool NXConfig::hasKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const json* value = find(key);
    return value && !value->is_null();
}

// Packet capture. The log lines are written after the lock is released, so a sink can never wait on it.

void NXConfig::setPacketCaptureEnabled(bool enabled) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (enabled == captureEnabled_) return;
        captureEnabled_ = enabled;
        line = std::string("Packet capture ") + (enabled ? "enabled" : "disabled") + " with path: " + capturePath_;
    }
    NXLogging::logPlain(NXLogging::LogLevel::info, line);
}

bool NXConfig::isPacketCaptureEnabled() const { return captureEnabled_.load(std::memory_order_relaxed); }

void NXConfig::setPacketCapturePath(const char* path) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        copyText(capturePath_, path);
        line = std::string("Packet capture path set to: ") + capturePath_;
    }
    NXLogging::logPlain(NXLogging::LogLevel::info, line);
}

const char* NXConfig::getPacketCapturePath() const {
    std::lock_guard lock(mutex_);
    return capturePath_;
}

void NXConfig::setPacketCaptureSessionId(const char* sessionId) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        copyText(captureSessionId_, sessionId);
        line = std::string("Packet capture session ID set to: ") + captureSessionId_;
    }
    NXLogging::logPlain(NXLogging::LogLevel::info, line);
}

const char* NXConfig::getPacketCaptureSessionId() const {
    std::lock_guard lock(mutex_);
    return captureSessionId_;
}

void NXConfig::configurePacketCapture(bool enabled, const char* path) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (path) copyText(capturePath_, path);
        captureEnabled_ = enabled;
        line = std::string("Packet capture configured: ") + (enabled ? "enabled" : "disabled") +
               ", path: " + capturePath_;
    }
    NXLogging::logPlain(NXLogging::LogLevel::info, line);
}

void NXConfig::configurePacketCapture(bool enabled, const char* path, const char* sessionId) {
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (path) copyText(capturePath_, path);
        if (sessionId) copyText(captureSessionId_, sessionId);
        captureEnabled_ = enabled;
        line = std::string("Packet capture configured: ") + (enabled ? "enabled" : "disabled") +
               ", path: " + capturePath_ + ", session: " + captureSessionId_;
    }
    NXLogging::logPlain(NXLogging::LogLevel::info, line);
}

// Settings.

bool NXConfig::protocolLlrpEnabled() const { return bvalue("protocols.llrp.enabled", true); }
bool NXConfig::protocolLlrpResponderEnabled() const { return bvalue("protocols.llrp.responder.enabled", false); }
bool NXConfig::protocolLlrpProbeRequestEnabled() const { return bvalue("protocols.llrp.proberequest.enabled", true); }
int NXConfig::protocolLlrpProbeRequestIntervalMs() const {
    return ivalue("protocols.llrp.proberequest.interval_ms", 15000);
}
int NXConfig::protocolLlrpTimeoutMs() const { return ivalue("protocols.llrp.timeout_ms", 20000); }
bool NXConfig::protocolRdmQueriesEnabled() const { return bvalue("protocols.rdm.queries_enabled", true); }
int NXConfig::protocolRdmTimeoutMs() const { return ivalue("protocols.rdm.timeout_ms", 32000); }
int NXConfig::protocolRdmPollingRequestTimeoutMs() const {
    return positiveOr(ivalue("protocols.rdm.polling.request_timeout_ms", 2000), 2000);
}
bool NXConfig::protocolRdmPollingPidEnabled(const std::string& pid, bool defaultValue) const {
    return bvalue("protocols.rdm.polling.pids." + pid + ".enabled", defaultValue);
}
std::string NXConfig::protocolRdmPollingPidType(const std::string& pid, const std::string& defaultValue) const {
    return svalue("protocols.rdm.polling.pids." + pid + ".type", defaultValue);
}
int NXConfig::protocolRdmPollingPidIntervalS(const std::string& pid, int defaultValue) const {
    return positiveOr(ivalue("protocols.rdm.polling.pids." + pid + ".interval_s", defaultValue), defaultValue);
}
bool NXConfig::protocolArtNetTodRequestEnabled() const { return bvalue("protocols.artnet.todrequest.enabled", true); }
bool NXConfig::protocolArtNetTodControlAtcFlushEnabled() const {
    return bvalue("protocols.artnet.todcontrol.atc_flush.enabled", true);
}
bool NXConfig::protocolArtNetTodControlAtcInconEnabled() const {
    return bvalue("protocols.artnet.todcontrol.atc_incon.enabled", true);
}
int NXConfig::positiveOrWarn(const char* key, int defaultValue) const {
    const int value = ivalue(key, defaultValue);
    if (value > 0) return value;
    {
        // One warning per key and loaded document: the getters are read on every protocol pass.
        std::lock_guard lock(mutex_);
        auto [it, inserted] = nonPositiveWarned_.try_emplace(key, value);
        if (!inserted && it->second == value) return defaultValue;
        it->second = value;
    }
    NXLogging::logPlain(NXLogging::LogLevel::warning, std::string(key) + " is " + std::to_string(value) +
                                                          ", but must be above 0: using the default " +
                                                          std::to_string(defaultValue));
    return defaultValue;
}
int NXConfig::protocolArtNetTimeoutMs() const { return positiveOrWarn("protocols.artnet.timeout_ms", 16000); }
int NXConfig::protocolArtNetTodTimeoutMs() const { return positiveOrWarn("protocols.artnet.tod_timeout_ms", 65000); }
int NXConfig::protocolArtNetMinPacketDelayPerIpMs() const {
    return ivalue("protocols.artnet.min_packet_delay_per_ip_ms", 15);
}
bool NXConfig::protocolArtNetEnabled() const { return bvalue("protocols.artnet.enabled", true); }
bool NXConfig::protocolArtNetRdmFilterEnabled() const { return bvalue("protocols.artnet.rdm.filter_enabled", false); }
bool NXConfig::protocolArtNetArtPollEnabled() const { return bvalue("protocols.artnet.artpoll.enabled", true); }
int NXConfig::protocolArtNetArtPollIntervalMs() const {
    return positiveOrWarn("protocols.artnet.artpoll.interval_ms", 2900);
}
int NXConfig::protocolKaldorTimeoutMs() const { return ivalue("protocols.kaldor.timeout_ms", 32000); }
int NXConfig::protocolKaldorDefaultRefreshIntervalS() const {
    return ivalue("protocols.kaldor.default_refresh_interval_s", 30);
}
int NXConfig::protocolKaldorActiveRefreshIntervalS() const {
    return ivalue("protocols.kaldor.active_refresh_interval_s", 3);
}
int NXConfig::protocolKaldorRefreshIntervalS(KaldorRefreshTarget target) const {
    const int fallback = protocolKaldorDefaultRefreshIntervalS();
    const char* suffix = kaldorRefreshTargetSuffix(target);
    if (!suffix) return fallback;
    return ivalue(std::string("protocols.kaldor.refresh_interval_s.") + suffix, fallback);
}
std::string NXConfig::protocolPresentationColor(const std::string& protocol) const {
    return svalue("protocols." + protocol + ".color", "#008800");
}
int NXConfig::protocolPresentationOrder(const std::string& protocol, int defaultValue) const {
    return ivalue("protocols." + protocol + ".order", defaultValue);
}
bool NXConfig::halUsbCoapProbeAllComPorts() const { return bvalue("hal.usbcoap.probe_all_com_ports", false); }
bool NXConfig::serverVenueCentralMode() const { return bvalue("server.venue_central_mode", false); }
int NXConfig::serverTickIntervalMs() const { return positiveOr(ivalue("server.tick_interval_ms", 10), 10); }
int NXConfig::serverProtocolTickMaxDurationMs() const {
    return positiveOr(ivalue("server.protocol_tick_max_duration_ms", 4), 4);
}
int NXConfig::serverRunningDelayMs() const { return positiveOr(ivalue("server.running_delay_ms", 200), 200); }
int NXConfig::serverPacketCaptureWindowS() const {
    return positiveOr(ivalue("server.packet_capture_window_s", 900), 900);
}
std::string NXConfig::serverLoggingLevel() const { return svalue("server.logging.level", "debug"); }
int NXConfig::serverUsbCoapScanIntervalMs() const {
    return positiveOr(ivalue("server.usb_coap_scan_interval_ms", 1000), 1000);
}
std::string NXConfig::serverDeviceProfilesPath() const {
    return svalue("server.device_profiles.path", "data/profiles/device_profiles.json");
}
bool NXConfig::serverWsPayloadEnabled() const { return bvalue("server.logging.ws_payload.enabled", true); }
int NXConfig::serverWsPayloadNetworkLiveIntervalMs() const {
    return positiveOr(ivalue("server.logging.ws_payload.network_live_interval_ms", 30000), 30000);
}
int NXConfig::serverWsPayloadMaxPayloadBytes() const {
    return positiveOr(ivalue("server.logging.ws_payload.max_payload_bytes", 65536), 65536);
}

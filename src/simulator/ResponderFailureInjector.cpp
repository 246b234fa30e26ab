#include "simulator/ResponderFailureInjector.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/BoundedJson.h"

namespace {

constexpr std::array<const char*, 7> kModeNames{"no_response",  "no_response_after_state", "nack", "http_error",
                                                "http_timeout", "ack_no_change",           "delayed_change"};

const std::unordered_map<std::string_view, uint16_t>& pidNames() {
    static const std::unordered_map<std::string_view, uint16_t> names{
        {"SUPPORTED_PARAMETERS", 0x0050}, {"DEVICE_INFO", 0x0060},        {"MANUFACTURER_LABEL", 0x0081},
        {"DEVICE_LABEL", 0x0082},         {"SOFTWARE_VERSION_LABEL", 0x00C0}, {"DMX_PERSONALITY", 0x00E0},
        {"DMX_START_ADDRESS", 0x00F0},    {"IDENTIFY_DEVICE", 0x1000},    {"RESET_DEVICE", 0x1001},
        {"POWER_STATE", 0x1010},          {"FTC_INITIATE", 0x1200},       {"FTC_TRANSFER_UPLOAD", 0x1201},
        {"FTC_COMMIT", 0x1202},           {"FTC_CANCEL", 0x1203},         {"FTC_FILELIST", 0x1204},
        {"FTC_TRANSFER_DOWNLOAD", 0x1205},
    };
    return names;
}

// A non-negative integer member as an unsigned 32-bit number; anything else leaves `value`.
void readUnsigned(const nlohmann::json& object, const char* key, uint32_t& value) {
    const auto it = object.find(key);
    if (it == object.end()) return;
    if (it->is_number_unsigned()) value = uint32_t(it->get<uint64_t>());
    else if (it->is_number_integer() && it->get<int64_t>() >= 0) value = uint32_t(it->get<int64_t>());
}

}  // namespace

void ResponderFailureInjector::inject(Rule rule) {
    std::lock_guard lock(mutex_);
    for (Rule& existing : rules_)
        if (existing.target == rule.target) {
            existing = std::move(rule);
            return;
        }
    rules_.push_back(std::move(rule));
}

std::optional<ResponderFailureInjector::Mode> ResponderFailureInjector::peek(std::string_view target) const {
    std::lock_guard lock(mutex_);
    for (const Rule& rule : rules_)
        if (rule.target == target) return rule.mode;
    return std::nullopt;
}

std::optional<ResponderFailureInjector::Rule> ResponderFailureInjector::checkAndConsume(std::string_view target) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->target != target) continue;
        Rule copy = *it;
        if (it->count <= 1) rules_.erase(it);
        else --it->count;
        return copy;
    }
    return std::nullopt;
}

void ResponderFailureInjector::clearAll() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

size_t ResponderFailureInjector::size() const {
    std::lock_guard lock(mutex_);
    return rules_.size();
}

std::optional<ResponderFailureInjector::Mode> ResponderFailureInjector::parseMode(std::string_view text) {
    for (size_t i = 0; i < kModeNames.size(); ++i)
        if (text == kModeNames[i]) return Mode(i);
    return std::nullopt;
}

const char* ResponderFailureInjector::modeName(Mode mode) {
    const size_t index = size_t(mode);
    return index < kModeNames.size() ? kModeNames[index] : "unknown";
}

std::string ResponderFailureInjector::rdmTarget(uint16_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "rdm:0x%04X", unsigned(pid));
    return text;
}

std::string ResponderFailureInjector::normalizeRdmTarget(std::string_view target) {
    if (!target.starts_with("rdm:")) return std::string(target);
    const std::string_view rest = target.substr(4);
    if (rest.starts_with("0x") || rest.starts_with("0X")) return std::string(target);
    const auto& names = pidNames();
    const auto it = names.find(rest);
    return it == names.end() ? std::string(target) : rdmTarget(it->second);
}

std::variant<ResponderFailureInjector::Rule, std::string> ResponderFailureInjector::parseFromJson(std::string_view body) {
    nlohmann::json document;
    if (!ks::json::parseBounded(body, document)) return std::string("Invalid JSON body");
    if (!document.is_object() || !document.contains("target") || !document["target"].is_string() ||
        !document.contains("mode") || !document["mode"].is_string())
        return std::string("Required string fields: target, mode");
    const auto mode = parseMode(document["mode"].get_ref<const std::string&>());
    if (!mode)
        return std::string(
            "Invalid mode; expected no_response|no_response_after_state|nack|http_error|http_timeout|ack_no_change|"
            "delayed_change");
    Rule rule;
    rule.target = normalizeRdmTarget(document["target"].get_ref<const std::string&>());
    rule.mode = *mode;
    uint32_t reason = 0;
    readUnsigned(document, "nack_reason", reason);
    rule.nack_reason = uint8_t(reason);
    readUnsigned(document, "count", rule.count);
    if (rule.count == 0) rule.count = 1;
    readUnsigned(document, "delay_ms", rule.delay_ms);
    return rule;
}

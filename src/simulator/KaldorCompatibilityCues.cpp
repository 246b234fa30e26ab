#include "simulator/KaldorCompatibility.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <utf8.h>

#include "simulator/KaldorCompatibilityInternal.h"

// The gateway's show store: the cues (their settings and the running cue), the user presets, the
// factory preset load and the emergency cue, with their pages and forms.

namespace {

using namespace responder::kaldor_detail;

// The emulation's stores: the gateway lists cue n and user preset n at position n - 1.
constexpr std::size_t kMaxCues = 999;
constexpr std::size_t kMaxUserPresets = 99;
// User preset n is saved as n + 100 and loaded as n + 99.
constexpr uint32_t kUserPresetSaveOffset = 100;
constexpr uint32_t kUserPresetLoadOffset = 99;

}  // namespace

KaldorCompatibility::Response KaldorCompatibility::handleCuePages(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path == "/Cues.json") {
        nlohmann::json cues = nlohmann::json::array();
        for (const auto& cue : cues_) cues.push_back(cue);
        return makeJsonResponse(cues);
    }
    if (path == "/CuesSetting.json") {
        nlohmann::json settings = nlohmann::json::object();
        settings["CuesFadeOffTime"] = cueSettings_.fadeOffTime;
        settings["CuesResendEth"] = cueSettings_.resendEthernet ? 1 : 0;
        settings["CuesResendPri"] = cueSettings_.resendPriority;
        return makeJsonResponse(settings);
    }
    nlohmann::json status = nlohmann::json::object();
    status["CueRunningName"] = runningCue_;
    return makeJsonResponse(status);
}

// Runs a stored cue ("RunCue"), or without one saves the cue settings.
KaldorCompatibility::Response KaldorCompatibility::handleRunCues(const std::string& body) {
    const auto form = parseFormFields(body);
    std::lock_guard lock(mutex_);
    kaldor::CueSettings settings = cueSettings_;
    uint8_t resend = settings.resendEthernet ? 1 : 0;
    std::optional<std::string> running;
    if (form.contains("RunCue")) {
        const auto number = entryNumber(form, "RunCue");
        if (!number || *number == 0 || *number > cues_.size()) return text(400, "Unknown cue\n");
        running = cues_[*number - 1].name;
    } else if (!updateNumber(form, "CuesFadeOffTime", settings.fadeOffTime) ||
               !updateNumber(form, "CuesResendPri", settings.resendPriority)) {
        return text(400, kInvalidNumber);
    }
    if (!updateNumber(form, "CuesResendEth", resend) || resend > 1) return text(400, kInvalidNumber);
    settings.resendEthernet = resend != 0;
    cueSettings_ = settings;
    if (running) runningCue_ = *running;
    return ok();
}

// Stores the present output as cue "CueNum"; a new cue is named after its number.
KaldorCompatibility::Response KaldorCompatibility::handleSaveCue(const std::string& body) {
    const auto form = parseFormFields(body);
    const auto number = entryNumber(form, "CueNum");
    if (!number || *number == 0 || *number > kMaxCues) return text(400, "Invalid cue number\n");
    std::lock_guard lock(mutex_);
    while (cues_.size() < *number) {
        kaldor::Cue cue;
        cue.index = uint16_t(cues_.size() + 1);
        cues_.push_back(cue);
    }
    kaldor::Cue& cue = cues_[*number - 1];
    if (cue.name.empty()) cue.name = "Cue " + std::to_string(*number);
    return ok();
}

KaldorCompatibility::Response KaldorCompatibility::handleEditCue(const std::string& body) {
    const auto form = parseFormFields(body);
    const auto number = entryNumber(form, "idx");
    std::lock_guard lock(mutex_);
    if (!number || *number == 0 || *number > cues_.size()) return text(400, "Unknown cue\n");
    kaldor::Cue& cue = cues_[*number - 1];
    const uint16_t index = cue.index;
    // "idx" names the cue; the cue keeps its number.
    FormFields fields = form;
    fields.erase("idx");
    const char* refused = layForm(fields, cue);
    cue.index = index;
    return refused ? text(400, refused) : ok();
}

KaldorCompatibility::Response KaldorCompatibility::handleUserPresets() {
    std::lock_guard lock(mutex_);
    nlohmann::json presets = nlohmann::json::array();
    for (const auto& preset : userPresets_) presets.push_back(preset);
    return makeJsonResponse(presets);
}

KaldorCompatibility::Response KaldorCompatibility::handleSaveUserPreset(const std::string& body) {
    const auto form = parseFormFields(body);
    const auto idx = entryNumber(form, "idx");
    if (!idx || *idx <= kUserPresetSaveOffset || *idx - kUserPresetSaveOffset > kMaxUserPresets)
        return text(400, "Invalid preset index\n");
    const auto name = form.find("name");
    const std::string presetName = name == form.end() ? std::string() : name->second;
    if (!utf8::is_valid(presetName.begin(), presetName.end())) return text(400, "Invalid text value\n");
    const uint32_t number = *idx - kUserPresetSaveOffset;
    std::lock_guard lock(mutex_);
    while (userPresets_.size() < number) {
        kaldor::UserPreset preset;
        preset.index = uint8_t(userPresets_.size() + 1);
        userPresets_.push_back(preset);
    }
    userPresets_[number - 1].name = presetName;
    return ok();
}

// Loads a saved user preset; the emulation keeps its address whatever "PresetWithIP" says.
KaldorCompatibility::Response KaldorCompatibility::handleLoadUserPreset(const std::string& body) {
    const auto form = parseFormFields(body);
    const auto number = entryNumber(form, "PresetNum");
    std::lock_guard lock(mutex_);
    if (!number || *number <= kUserPresetLoadOffset || *number - kUserPresetLoadOffset > userPresets_.size())
        return text(400, "Unknown preset\n");
    return ok();
}

// A factory preset load: the emulation takes any preset number and changes nothing.
KaldorCompatibility::Response KaldorCompatibility::handleLoadFactoryPreset(const std::string& body) {
    const auto form = parseFormFields(body);
    if (!entryNumber(form, "PresetNum")) return text(400, "Missing or invalid PresetNum\n");
    return ok();
}

KaldorCompatibility::Response KaldorCompatibility::handleEmergencyCue() {
    std::lock_guard lock(mutex_);
    return makeJsonResponse(nlohmann::json(emergencyCue_));
}

// The emergency cue's settings, or with "ptEmergencyTest" a test run that changes nothing.
KaldorCompatibility::Response KaldorCompatibility::handleSaveEmergencyCue(const std::string& body) {
    const auto form = parseFormFields(body);
    if (form.contains("ptEmergencyTest")) return ok();
    std::lock_guard lock(mutex_);
    const char* refused = layForm(form, emergencyCue_);
    return refused ? text(400, refused) : ok();
}

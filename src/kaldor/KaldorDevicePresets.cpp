// The gateway device's factory and user presets and its remote inputs.
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorJsonParser.h"

namespace kaldor {

namespace {

// User presets sit above the factory ones in the gateway's preset numbering.
constexpr std::uint32_t kUserPresetLoadOffset = 99;
constexpr std::uint32_t kUserPresetSaveOffset = 100;
constexpr std::uint32_t kUserPresetListFirstIdx = 101;
constexpr std::uint32_t kMaxPresetNumber = 65535;

constexpr const char* kFactoryPresetPath = "/save_preset_kaldor";
constexpr const char* kUserPresetPath = "/save_user_preset";
constexpr const char* kInputPath = "/save_input";

} // namespace

void KaldorDevice::getPresets(const ReadCallback<std::vector<KaldorPreset>>& callback) const {
    getJson<std::vector<KaldorPreset>>("/Presets.json", &KaldorJsonParser::parseKaldorPresets, callback);
}

void KaldorDevice::getUserPresets(const ReadCallback<std::vector<UserPreset>>& callback) const {
    getJson<std::vector<UserPreset>>("/UserPresets.json", &KaldorJsonParser::parseUserPresets, callback);
}

void KaldorDevice::loadFactoryPreset(std::uint16_t presetIndex, std::uint16_t universe,
                                     const ResultCallback& callback) const {
    const std::string index = std::to_string(presetIndex);
    postForm(kFactoryPresetPath,
             FormData{{"idx", index}, {"universe", std::to_string(universe)}, {"PresetNum", index}, {"EndFlag", "1"}},
             callback, std::string());
}

void KaldorDevice::loadFactoryPresetTQ10(std::uint16_t presetIndex, std::uint16_t universeA, std::uint16_t universeB,
                                         const ResultCallback& callback) const {
    const std::string index = std::to_string(presetIndex);
    postForm(kFactoryPresetPath,
             FormData{{"idx", index},
                      {"universeA", std::to_string(universeA)},
                      {"universeB", std::to_string(universeB)},
                      {"PresetNum", index},
                      {"EndFlag", "1"}},
             callback, std::string());
}

void KaldorDevice::loadFactoryPresetTZ12Preset16(std::uint16_t presetIndex, std::uint16_t universe,
                                                 std::uint16_t universe2, std::uint16_t universe3,
                                                 const ResultCallback& callback) const {
    const std::string index = std::to_string(presetIndex);
    postForm(kFactoryPresetPath,
             FormData{{"idx", index},
                      {"universe", std::to_string(universe)},
                      {"universe2", std::to_string(universe2)},
                      {"universe3", std::to_string(universe3)},
                      {"PresetNum", index},
                      {"EndFlag", "1"}},
             callback, std::string());
}

void KaldorDevice::loadUserPreset(std::uint16_t presetNumber, bool withIp, const ResultCallback& callback) const {
    const std::uint32_t number = presetNumber + kUserPresetLoadOffset;
    if (client_ && number > kMaxPresetNumber) {
        refuse([callback] { callback(HttpResult::InternalError); });
        return;
    }
    postForm("/load_preset_kaldor",
             FormData{{"PresetWithIP", withIp ? "1" : "0"}, {"PresetNum", std::to_string(number)}, {"EndFlag", "1"}},
             callback, std::string());
}

void KaldorDevice::saveUserPreset(std::uint16_t presetNumber, const std::string& name,
                                  const ResultCallback& callback) const {
    const std::uint32_t idx = presetNumber + kUserPresetSaveOffset;
    if (client_ && idx > kMaxPresetNumber) {
        refuse([callback] { callback(HttpResult::InternalError); });
        return;
    }
    postForm(kUserPresetPath, FormData{{"idx", std::to_string(idx)}, {"name", name}, {"EndFlag", "1"}}, callback,
             std::string());
}

void KaldorDevice::setPresets(const std::vector<KaldorPreset>& presets, const ResultCallback& callback) const {
    std::vector<FormData> forms;
    forms.reserve(presets.size());
    for (std::size_t i = 0; i < presets.size(); ++i) {
        FormData form = buildConfigFormData(presets[i]);
        form.insert(form.begin(), {"idx", std::to_string(static_cast<std::uint64_t>(i) + 1)});
        forms.push_back(std::move(form));
    }
    postList(kFactoryPresetPath, forms, callback);
}

void KaldorDevice::setUserPresets(const std::vector<UserPreset>& presets, const ResultCallback& callback) const {
    if (client_ && presets.size() > kMaxPresetNumber - kUserPresetListFirstIdx + 1) {
        refuse([callback] { callback(HttpResult::InternalError); });
        return;
    }
    std::vector<FormData> forms;
    forms.reserve(presets.size());
    for (std::size_t i = 0; i < presets.size(); ++i) {
        FormData form = buildConfigFormData(presets[i]);
        form.insert(form.begin(), {"idx", std::to_string(kUserPresetListFirstIdx + i)});
        forms.push_back(std::move(form));
    }
    postList(kUserPresetPath, forms, callback);
}

// --- remote inputs

void KaldorDevice::getRemoteInputs(const ReadCallback<std::vector<RemoteInput>>& callback) const {
    getJson<std::vector<RemoteInput>>("/RemoteInputs.json", &KaldorJsonParser::parseRemoteInputs, callback);
}

void KaldorDevice::setRemoteInputs(const std::vector<RemoteInput>& inputs, const ResultCallback& callback) const {
    std::vector<FormData> forms;
    forms.reserve(inputs.size());
    for (const RemoteInput& input : inputs) {
        FormData form;
        form.reserve(13);
        form.emplace_back("idx", std::to_string(std::uint32_t{input.index} + 1));
        form.emplace_back("rmActionEvent", std::to_string(input.actionEvent));
        form.emplace_back("rmActCueNum", std::to_string(input.actionCueNum));
        form.emplace_back("rmActCueMode", std::to_string(input.actionCueMode));
        if (input.usesSendLevel) {
            form.emplace_back("rmActSendLevel", std::to_string(input.actionSendLevel));
        } else {
            form.emplace_back("rmActSendValue", std::to_string(input.actionSendValue));
            form.emplace_back("rmActPresetNum", std::to_string(input.actionPresetNum));
            form.emplace_back("rmActUserPresetNum", std::to_string(input.actionUserPresetNum));
        }
        form.emplace_back("rmTriggerSource", std::to_string(input.triggerSource));
        form.emplace_back("rmSourcePort", std::to_string(input.sourcePort));
        form.emplace_back("rmSourceaddress", std::to_string(input.sourceAddress));
        form.emplace_back("rmSourceArtNetUniverse", std::to_string(input.sourceArtNetUniverse));
        form.emplace_back("rmSourcesACNUniverse", std::to_string(input.sourceSacnUniverse));
        form.emplace_back("EndFlag", "1");
        forms.push_back(std::move(form));
    }
    postList(kInputPath, forms, callback);
}

void KaldorDevice::getRemoteInputSettings(const ReadCallback<RemoteInputSettings>& callback) const {
    getJson<RemoteInputSettings>("/RemoteInputsSetting.json", &KaldorJsonParser::parseRemoteInputSettings, callback);
}

void KaldorDevice::setRemoteInputSettings(const RemoteInputSettings& settings, const ResultCallback& callback) const {
    postForm(kInputPath, buildConfigFormData(settings), callback, std::string());
}

} // namespace kaldor

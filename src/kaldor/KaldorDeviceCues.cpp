// The gateway device's output, cue and emergency-cue pages and forms.
#include <nlohmann/json.hpp>

#include "foundation/NXLogging.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorJsonParser.h"

namespace kaldor {

// --- output source and output ports

void KaldorDevice::getOutputSource(const ReadCallback<OutputSource>& callback) const {
    getJson<OutputSource>("/OutputSource.json", &KaldorJsonParser::parseOutputSource, callback);
}

void KaldorDevice::setOutputSource(const OutputSource& source, const ResultCallback& callback) const {
    postForm("/save_output_source", buildConfigFormData(source), callback, std::string());
}

void KaldorDevice::getOutputPorts(const ReadCallback<std::vector<OutputPort>>& callback) const {
    getJson<std::vector<OutputPort>>("/OutputPorts.json", &KaldorJsonParser::parseOutputPorts, callback);
}

void KaldorDevice::setOutputPort(std::uint64_t position, const OutputPort& port, const ResultCallback& callback) const {
    if (client_ && position == UINT64_MAX) { // position + 1 would wrap to another port
        refuse([callback] { callback(HttpResult::InternalError); });
        return;
    }
    FormData form = buildConfigFormData(port);
    form.insert(form.begin(), {"idx", std::to_string(position + 1)});
    postForm("/save_dmx_port", form, callback, std::string());
}

// --- cues

void KaldorDevice::getCues(const ReadCallback<std::vector<Cue>>& callback) const {
    getJson<std::vector<Cue>>("/Cues.json", &KaldorJsonParser::parseCues, callback);
}

void KaldorDevice::setCues(const std::vector<Cue>& cues, const ResultCallback& callback) const {
    if (!client_) {
        callback(HttpResult::InternalError);
        return;
    }
    std::string text;
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const Cue& cue : cues)
            list.push_back(cue); // to_json: the five keys in byte order, no DMX levels
        text = list.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        // A name that is not UTF-8: the gateway would store a broken list. The caller may be the tick
        // thread, so the refusal comes back through the callback, never as an exception.
        NXLOG_WARNING().event("protocol.kaldor.http_post").kv("endpoint", "/Cues.json").errorMessage(e.what())
            .message("Kaldor cue list refused: a cue name is not valid UTF-8");
        refuse([callback] { callback(HttpResult::InternalError); });
        return;
    }
    postJson("/Cues.json", text, callback);
}

void KaldorDevice::runCue(std::uint16_t cueNumber, bool resendEthernet, const ResultCallback& callback) const {
    postForm("/run_cues",
             FormData{{"CuesResendEth", resendEthernet ? "1" : "0"}, {"RunCue", std::to_string(cueNumber)}, {"EndFlag", "1"}},
             callback, std::string());
}

void KaldorDevice::saveCueSettings(bool resendEthernet, std::uint16_t fadeOffTime, std::uint16_t resendPriority,
                                   const ResultCallback& callback) const {
    postForm("/run_cues",
             FormData{{"CuesResendEth", resendEthernet ? "1" : "0"},
                      {"CuesFadeOffTime", std::to_string(fadeOffTime)},
                      {"CuesResendPri", std::to_string(resendPriority)},
                      {"EndFlag", "1"}},
             callback, std::string());
}

void KaldorDevice::getCueSettings(const ReadCallback<CueSettings>& callback) const {
    getJson<CueSettings>("/CuesSetting.json", &KaldorJsonParser::parseCueSettings, callback);
}

void KaldorDevice::getCueStatus(const ReadCallback<CueStatus>& callback) const {
    getJson<CueStatus>("/CuesStatus.json", &KaldorJsonParser::parseCueStatus, callback);
}

void KaldorDevice::saveCueNumber(std::uint16_t cueNumber, const ResultCallback& callback) const {
    postForm("/save_cues", FormData{{"CueNum", std::to_string(cueNumber)}, {"EndFlag", "1"}}, callback, std::string());
}

void KaldorDevice::editCue(const Cue& cue, const ResultCallback& callback) const {
    FormData form = buildConfigFormData(cue);
    removeKeyInFormData(form, "idx");
    form.insert(form.begin(), {"idx", std::to_string(cue.index)});
    postForm("/edit_cues", form, callback, std::string());
}

// --- emergency cue

void KaldorDevice::getEmergencyCue(const ReadCallback<EmergencyCue>& callback) const {
    getJson<EmergencyCue>("/EmergencyKey.json", &KaldorJsonParser::parseEmergencyCue, callback);
}

void KaldorDevice::setEmergencyCue(const EmergencyCue& cue, const ResultCallback& callback) const {
    postForm("/save_emergency_key", buildConfigFormData(cue), callback, std::string());
}

void KaldorDevice::testEmergencyCue(const ResultCallback& callback) const {
    postForm("/save_emergency_key", FormData{{"ptEmergencyTest", "1"}, {"EndFlag", "1"}}, callback, std::string());
}

} // namespace kaldor

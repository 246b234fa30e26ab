#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// Records of the cue, preset, remote-input and emergency pages. The rules of KaldorRecords.h apply.
//
// The name rule (Cue, KaldorPreset, UserPreset): "name" when it is a string, else "Name" when it is a
// string, else empty; never a failure. The `index` fields are not read: the list parsers number the
// elements by their position in the page's array.
namespace kaldor {

// One cue of "/Cues.json".
struct Cue {
    std::uint16_t index = 0;    // position + 1; written as "idx"
    std::string name;           // name rule; written as "Name"
    std::uint16_t fadeTime = 0; // "fadeTime"
    std::uint16_t holdTime = 0; // "holdTime"
    std::uint16_t linkCue = 0;  // "linkCue"
    std::array<std::uint8_t, 512> dmxData{}; // "dmxdata": one number, applied to all 512 levels; not written
};

// The cue settings page "/CuesSetting.json". No writer.
struct CueSettings {
    bool resendEthernet = false;      // "CuesResendEth" != 0
    std::uint16_t fadeOffTime = 0;    // "CuesFadeOffTime"
    std::uint16_t resendPriority = 0; // "CuesResendPri"
};

// The cue status page "/CuesStatus.json". No writer.
struct CueStatus {
    std::string runningCueName; // "CueRunningName"
};

// One factory preset of "/Presets.json". Written as "name" and, when not empty, "addressMode".
struct KaldorPreset {
    std::uint8_t index = 0;         // position (first is 0); 8 bits, wraps after 255
    std::string name;               // name rule
    std::uint16_t universeA = 0;    // "universeA"
    std::uint16_t universeB = 0;    // "universeB"
    std::uint16_t universe2 = 0;    // "universe2"
    std::uint16_t universe3 = 0;    // "universe3"
    std::uint8_t hidden = 1;        // "hidden"
    std::string addressMode;        // "ip"
    std::vector<std::uint8_t> extraBytes; // kept by other parts of the system; neither read nor written
};

// One user preset of "/UserPresets.json". Written as "name" only.
struct UserPreset {
    std::uint8_t index = 0;  // position + 1; 8 bits, wraps after 255
    std::uint8_t owner = 0;  // "Owner" when an integer, else "owner" when an integer, else 0
    std::string name;        // name rule
    std::vector<std::uint8_t> extraBytes;
};

// One remote input of "/RemoteInputs.json". No writer: the gateway device posts its own form.
struct RemoteInput {
    std::uint16_t index = 0;               // position (first is 0)
    std::uint8_t actionEvent = 0;          // "rmActionEvent"
    std::uint16_t actionCueNum = 0;        // "rmActCueNum"
    std::uint8_t actionCueMode = 0;        // "rmActCueMode"
    std::uint16_t actionPresetNum = 0;     // "rmActPresetNum"
    std::uint16_t actionUserPresetNum = 0; // "rmActUserPresetNum"
    std::uint16_t actionSendValue = 0;     // "rmActSendValue"
    std::uint16_t actionSendLevel = 0;     // "rmActSendLevel"
    std::uint8_t triggerSource = 0;        // "rmTriggerSource"
    std::uint8_t sourcePortNum = 0;        // "rmSourcePortNum"
    std::uint8_t sourcePort = 0;           // "rmSourcePort"
    std::uint16_t sourceAddress = 0;       // "rmSourceaddress", else "rmSourceAddress"
    std::uint16_t sourceArtNetUniverse = 0; // "rmSourceArtNetUniverse", else the common universe
    std::uint16_t sourceSacnUniverse = 0;   // "rmSourcesACNUniverse", else the common universe
    std::uint16_t sourceUniverse = 0;       // "rmSourceUniverse" when not 0, else sourceArtNetUniverse
    bool usesSendLevel = false; // set by the record's users: post the send level instead of the send value
};

// The remote input settings page "/RemoteInputsSetting.json".
struct RemoteInputSettings {
    std::uint8_t inputPriority = 0; // "rmInputPriority"
};

// The emergency key page "/EmergencyKey.json"; all fields written as signed integers.
struct EmergencyCue {
    std::int32_t cueNumber = 0;   // "ptEmergencyCueNum"
    std::int32_t action = 0;      // "stEmergencyAction"
    std::int32_t sendValue = 0;   // "ptEmergencySendValue"
    std::int32_t fadeOffTime = 0; // "ptEmergencyFadeOffTime"
    std::int32_t holdTime = 0;    // "ptEmergencyHoldTime"
};

void from_json(const nlohmann::json& j, Cue& value);
void from_json(const nlohmann::json& j, CueSettings& value);
void from_json(const nlohmann::json& j, CueStatus& value);
void from_json(const nlohmann::json& j, KaldorPreset& value);
void from_json(const nlohmann::json& j, UserPreset& value);
void from_json(const nlohmann::json& j, RemoteInput& value);
void from_json(const nlohmann::json& j, RemoteInputSettings& value);
void from_json(const nlohmann::json& j, EmergencyCue& value);

void to_json(nlohmann::json& j, const Cue& value);
void to_json(nlohmann::json& j, const KaldorPreset& value);
void to_json(nlohmann::json& j, const UserPreset& value);
void to_json(nlohmann::json& j, const RemoteInputSettings& value);
void to_json(nlohmann::json& j, const EmergencyCue& value);

} // namespace kaldor

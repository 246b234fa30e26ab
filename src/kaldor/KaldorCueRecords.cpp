/*
 * Turns the JSON of the gateway's cue, preset, remote-input and emergency pages into records, and
 * some of those records back into JSON. nlohmann's conversions find the from_json and to_json
 * overloads by argument type, so nothing here has to be registered. Readers fill the members that
 * have a JSON key and leave index untouched, which the list parsers number afterwards. Writers
 * build a fresh object that KaldorDevice::buildConfigFormData flattens into a form, so a key
 * spelled here becomes the field name posted to the gateway.
 */
#include "kaldor/KaldorCueRecords.h"

#include <limits>

#include "kaldor/KaldorJsonRead.h"

namespace kaldor {

using json_read::readNumber;
using json_read::readText;
using nlohmann::json;

namespace {

// "name" when it is a string, else "Name" when it is a string, else empty.
std::string nameOf(const json& j) {
    // The type test sits inside the loop, so a "name" holding a number does not end the search:
    // with "name": 5 and "Name": "Intro" the result is "Intro".
    for (const char* key : {"name", "Name"}) {
        const auto it = j.find(key);
        if (it != j.end() && it->is_string())
            return it->get<std::string>();
    }
    return {};
}

} // namespace

void from_json(const json& j, Cue& value) {
    json_read::requireObject(j);
    value.name = nameOf(j);
    readNumber<std::uint16_t>(j, "fadeTime", value.fadeTime, 0);
    readNumber<std::uint16_t>(j, "holdTime", value.holdTime, 0);
    readNumber<std::uint16_t>(j, "linkCue", value.linkCue, 0);
    std::uint8_t level = 0;
    readNumber<std::uint8_t>(j, "dmxdata", level, 0);
    value.dmxData.fill(level);
}

void to_json(json& j, const Cue& value) {
    j = json::object();
    j["Name"] = value.name;
    j["fadeTime"] = value.fadeTime;
    j["holdTime"] = value.holdTime;
    // The index is written but never read back, so whoever builds a Cue for writing must have set
    // it.
    j["idx"] = value.index;
    j["linkCue"] = value.linkCue;
}

void from_json(const json& j, CueSettings& value) {
    // Read at 64 bits and compared with zero afterwards, so that a value such as 256 still counts
    // as true instead of being out of range for a small type.
    std::int64_t resend = 0;
    readNumber<std::int64_t>(j, "CuesResendEth", resend, 0);
    value.resendEthernet = resend != 0;
    readNumber<std::uint16_t>(j, "CuesFadeOffTime", value.fadeOffTime, 0);
    readNumber<std::uint16_t>(j, "CuesResendPri", value.resendPriority, 0);
}

void from_json(const json& j, CueStatus& value) { readText(j, "CueRunningName", value.runningCueName); }

void from_json(const json& j, KaldorPreset& value) {
    json_read::requireObject(j);
    value.name = nameOf(j);
    readNumber<std::uint16_t>(j, "universeA", value.universeA, 0);
    readNumber<std::uint16_t>(j, "universeB", value.universeB, 0);
    readNumber<std::uint16_t>(j, "universe2", value.universe2, 0);
    readNumber<std::uint16_t>(j, "universe3", value.universe3, 0);
    readNumber<std::uint8_t>(j, "hidden", value.hidden, 1);
    readText(j, "ip", value.addressMode);
}

// The address mode is read from "ip" but written as "addressMode", so the output does not feed
// this reader again. Leaving out an empty one keeps the field off the posted form altogether.
void to_json(json& j, const KaldorPreset& value) {
    j = json::object();
    j["name"] = value.name;
    if (!value.addressMode.empty())
        j["addressMode"] = value.addressMode;
}

void from_json(const json& j, UserPreset& value) {
    json_read::requireObject(j);
    value.name = nameOf(j);
    // Reset first, because the loop may end without finding a usable owner and the record may be a
    // reused one.
    value.owner = 0;
    // Only integer members count; anything else, or an integer beyond 8 bits, is passed over.
    for (const char* key : {"Owner", "owner"}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer())
            continue;
        // An out-of-range "Owner" does not settle the matter: with "Owner": 300 and "owner": 7 the
        // first is warned about and the second gives 7.
        const std::optional<std::int64_t> n = json_read::numberValue(*it);
        if (n && *n >= 0 && *n <= 255) {
            value.owner = static_cast<std::uint8_t>(*n);
            break;
        }
        json_read::warnOutOfRange(key, *it, 0);
    }
}

void to_json(json& j, const UserPreset& value) {
    j = json::object();
    j["name"] = value.name;
}

void from_json(const json& j, RemoteInput& value) {
    readNumber<std::uint8_t>(j, "rmActionEvent", value.actionEvent, 0);
    readNumber<std::uint16_t>(j, "rmActCueNum", value.actionCueNum, 0);
    readNumber<std::uint8_t>(j, "rmActCueMode", value.actionCueMode, 0);
    readNumber<std::uint16_t>(j, "rmActPresetNum", value.actionPresetNum, 0);
    readNumber<std::uint16_t>(j, "rmActUserPresetNum", value.actionUserPresetNum, 0);
    readNumber<std::uint16_t>(j, "rmActSendValue", value.actionSendValue, 0);
    readNumber<std::uint16_t>(j, "rmActSendLevel", value.actionSendLevel, 0);
    readNumber<std::uint8_t>(j, "rmTriggerSource", value.triggerSource, 0);
    readNumber<std::uint8_t>(j, "rmSourcePortNum", value.sourcePortNum, 0);
    readNumber<std::uint8_t>(j, "rmSourcePort", value.sourcePort, 0);
    // Two spellings of one key are chained: the value under "rmSourceAddress" becomes the fallback
    // for "rmSourceaddress", which wins when both are present.
    std::uint16_t address = 0;
    readNumber<std::uint16_t>(j, "rmSourceAddress", address, 0);
    readNumber<std::uint16_t>(j, "rmSourceaddress", value.sourceAddress, address);
    // The common universe is the fallback for both protocols. With common 4, no Art-Net key and
    // sACN 10, the record holds Art-Net 4, sACN 10 and source universe 4; with common 0 and
    // Art-Net 7, the source universe becomes 7.
    std::uint16_t common = 0;
    readNumber<std::uint16_t>(j, "rmSourceUniverse", common, 0);
    readNumber<std::uint16_t>(j, "rmSourceArtNetUniverse", value.sourceArtNetUniverse, common);
    readNumber<std::uint16_t>(j, "rmSourcesACNUniverse", value.sourceSacnUniverse, common);
    value.sourceUniverse = common != 0 ? common : value.sourceArtNetUniverse;
}

// The one table drives reading and writing, so a row added here takes effect in both directions
// under the same key.
const json_read::Field<RemoteInputSettings> kRemoteInputSettingsFields[] = {
    {"rmInputPriority", &RemoteInputSettings::inputPriority, 0},
};

void from_json(const json& j, RemoteInputSettings& value) { json_read::readFields(j, value, kRemoteInputSettingsFields); }

void to_json(json& j, const RemoteInputSettings& value) {
    json_read::writeFields(j, value, kRemoteInputSettingsFields);
}

const json_read::Field<EmergencyCue> kEmergencyCueFields[] = {
    {"ptEmergencyCueNum", &EmergencyCue::cueNumber, 0},
    {"stEmergencyAction", &EmergencyCue::action, 0},
    {"ptEmergencySendValue", &EmergencyCue::sendValue, 0},
    {"ptEmergencyFadeOffTime", &EmergencyCue::fadeOffTime, 0},
    {"ptEmergencyHoldTime", &EmergencyCue::holdTime, 0},
};

void from_json(const json& j, EmergencyCue& value) { json_read::readFields(j, value, kEmergencyCueFields); }

void to_json(json& j, const EmergencyCue& value) { json_read::writeFields(j, value, kEmergencyCueFields); }

} // namespace kaldor

// The Kaldor gateway records: keys and their spellings, set flags, partial reads, the library's errors
// and the exact validation texts and paths. The generated round-trip tests cover every record's
// to_json/from_json/== pattern; these tables cover what each record's own rules add.
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rest/model/Device.h"
#include "rest/model/DeviceDetails.h"
#include "rest/model/KaldorCue.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorCueStatus.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorDmxInput.h"
#include "rest/model/KaldorDmxInputUpdate.h"
#include "rest/model/KaldorDmxMerge.h"
#include "rest/model/KaldorDmxMergeUpdate.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorEmergencyCue.h"
#include "rest/model/KaldorEmergencyCueUpdate.h"
#include "rest/model/KaldorInfo.h"
#include "rest/model/KaldorIpConfig.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "rest/model/KaldorLoadFactoryPreset.h"
#include "rest/model/KaldorLoadUserPreset.h"
#include "rest/model/KaldorNetworkIgmp.h"
#include "rest/model/KaldorNetworkIgmpGroup.h"
#include "rest/model/KaldorNetworkPort.h"
#include "rest/model/KaldorNetworkPortStatus.h"
#include "rest/model/KaldorNetworkQoS.h"
#include "rest/model/KaldorNetworkVlan.h"
#include "rest/model/KaldorOutputPort.h"
#include "rest/model/KaldorOutputPortUpdate.h"
#include "rest/model/KaldorPreset.h"
#include "rest/model/KaldorRemoteInput.h"
#include "rest/model/KaldorRemoteInputSettings.h"
#include "rest/model/KaldorRemoteInputSettingsUpdate.h"
#include "rest/model/KaldorRemoteInputUpdate.h"
#include "rest/model/KaldorRunCue.h"
#include "rest/model/KaldorSaveCue.h"
#include "rest/model/KaldorSaveUserPreset.h"
#include "rest/model/KaldorSummary.h"
#include "rest/model/KaldorTK8NetworkConfig.h"
#include "rest/model/KaldorUserPreset.h"
#include "rest/model/UpdateKaldorProperty.h"
#include "rest/model/_device__deviceId__cues_get_200_response.h"

namespace {

using nlohmann::json;
namespace model = org::openapitools::server::model;

// What one record does with one JSON input: what it writes after the read (also after a failed one),
// the library's error text, and its validate messages under a prefix.
struct Outcome {
    std::string written;
    // Stays empty when the read succeeds. Otherwise it holds the library's full text, of which
    // runCases() looks for a fragment.
    std::string error;
    std::string messages;
    bool valid = true;
};

using Codec = std::function<Outcome(const json&, const std::string&)>;

// Hides the record type behind one common signature, so that a table of cases can pick a record by
// name. The steps are fixed: default record, read, write, validate.
template <class R>
Codec codec() {
    return [](const json& input, const std::string& prefix) {
        Outcome outcome;
        // Starts from the defaults, so whatever a failed read never reached shows its default
        // value in the output.
        R record;
        try {
            // Reads into an existing record rather than through get<R>(), which would lose the
            // partly filled record when the read throws. Only the library's exceptions are caught;
            // another kind escapes and fails the test.
            from_json(input, record);
        } catch (const json::exception& e) {
            outcome.error = e.what();
        }
        // Runs after a failed read as well, to show what was stored before the throw. The library
        // keeps object keys sorted, so the text is compact and in key order, whatever the order of
        // the input.
        outcome.written = json(record).dump();
        std::stringstream msg;
        // Validation also follows a failed read. A cue option read from {} fails on its missing
        // number and then reports the default number 0 as below the minimum.
        outcome.valid = record.validate(msg, prefix);
        outcome.messages = msg.str();
        return outcome;
    };
}

// Maps the names used in the cases to their codecs. Built on the first call and kept for the run,
// so the reference stays valid. A new record needs a row here before a case can name it.
const std::map<std::string, Codec>& codecs() {
    static const std::map<std::string, Codec> table = {
        {"KaldorInfo", codec<model::KaldorInfo>()},
        {"KaldorSummary", codec<model::KaldorSummary>()},
        {"CueList", codec<model::_device__deviceId__cues_get_200_response>()},
        {"KaldorDeviceSettings", codec<model::KaldorDeviceSettings>()},
        {"KaldorDeviceSettingsUpdate", codec<model::KaldorDeviceSettingsUpdate>()},
        {"KaldorIpConfig", codec<model::KaldorIpConfig>()},
        {"KaldorIpConfigUpdate", codec<model::KaldorIpConfigUpdate>()},
        {"KaldorDmxPort", codec<model::KaldorDmxPort>()},
        {"KaldorDmxPortUpdate", codec<model::KaldorDmxPortUpdate>()},
        {"KaldorOutputPort", codec<model::KaldorOutputPort>()},
        {"KaldorOutputPortUpdate", codec<model::KaldorOutputPortUpdate>()},
        {"KaldorDmxInput", codec<model::KaldorDmxInput>()},
        {"KaldorDmxInputUpdate", codec<model::KaldorDmxInputUpdate>()},
        {"KaldorDmxMerge", codec<model::KaldorDmxMerge>()},
        {"KaldorDmxMergeUpdate", codec<model::KaldorDmxMergeUpdate>()},
        {"KaldorRemoteInput", codec<model::KaldorRemoteInput>()},
        {"KaldorRemoteInputUpdate", codec<model::KaldorRemoteInputUpdate>()},
        {"KaldorRemoteInputSettings", codec<model::KaldorRemoteInputSettings>()},
        {"KaldorRemoteInputSettingsUpdate", codec<model::KaldorRemoteInputSettingsUpdate>()},
        {"KaldorCue", codec<model::KaldorCue>()},
        {"KaldorCueSettings", codec<model::KaldorCueSettings>()},
        {"KaldorCueStatus", codec<model::KaldorCueStatus>()},
        {"KaldorCueOption", codec<model::KaldorCueOption>()},
        {"KaldorRunCue", codec<model::KaldorRunCue>()},
        {"KaldorSaveCue", codec<model::KaldorSaveCue>()},
        {"KaldorEmergencyCue", codec<model::KaldorEmergencyCue>()},
        {"KaldorEmergencyCueUpdate", codec<model::KaldorEmergencyCueUpdate>()},
        {"KaldorPreset", codec<model::KaldorPreset>()},
        {"KaldorUserPreset", codec<model::KaldorUserPreset>()},
        {"KaldorLoadFactoryPreset", codec<model::KaldorLoadFactoryPreset>()},
        {"KaldorLoadUserPreset", codec<model::KaldorLoadUserPreset>()},
        {"KaldorSaveUserPreset", codec<model::KaldorSaveUserPreset>()},
        {"KaldorTK8NetworkConfig", codec<model::KaldorTK8NetworkConfig>()},
        {"KaldorNetworkQoS", codec<model::KaldorNetworkQoS>()},
        {"KaldorNetworkVlan", codec<model::KaldorNetworkVlan>()},
        {"KaldorNetworkPort", codec<model::KaldorNetworkPort>()},
        {"KaldorNetworkPortStatus", codec<model::KaldorNetworkPortStatus>()},
        {"KaldorNetworkIgmp", codec<model::KaldorNetworkIgmp>()},
        {"KaldorNetworkIgmpGroup", codec<model::KaldorNetworkIgmpGroup>()},
        {"UpdateKaldorProperty", codec<model::UpdateKaldorProperty>()},
    };
    return table;
}

// One case: `written` is the record's JSON after reading `input` (after a failed read too); `error` the
// end of the library's message ("" when the read succeeds); `messages` the validate text under `prefix`.
struct Case {
    std::string what;
    std::string schema;
    // Must be well-formed JSON, since it is parsed outside the codec's try block. Bare values such
    // as null or 5 are well-formed.
    std::string input;
    // Compared character by character with a compact dump, so it needs sorted keys and no spaces.
    std::string written;
    std::string error;
    std::string messages;
    // Last and defaulted, so a row may leave it out. The messages then begin with the record's own
    // class name.
    std::string prefix = {};
};

// Runs the rows in order and compares all results of each, so one row can show several differences
// at once.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + " (" + c.schema + ")");
        const auto found = codecs().find(c.schema);
        // A misspelled record name stops the whole table here, before the iterator is used. The
        // remaining rows do not run.
        ASSERT_NE(found, codecs().end());
        const auto outcome = found->second(json::parse(c.input), c.prefix);
        EXPECT_EQ(outcome.written, c.written);
        // Success needs its own branch: find() with an empty string matches any text, so an
        // unexpected error would pass the check below.
        if (c.error.empty()) {
            EXPECT_EQ(outcome.error, "");
        } else {
            // Only a fragment is looked for, because the library puts its exception name and
            // number in front of the message.
            EXPECT_NE(outcome.error.find(c.error), std::string::npos) << "error: " << outcome.error;
        }
        EXPECT_EQ(outcome.messages, c.messages);
        // The return value and the text have to agree: a record is valid exactly when it wrote no
        // message.
        EXPECT_EQ(outcome.valid, c.messages.empty());
    }
}

// A JSON list of `count` DMX levels, all 10, with `patch` applied by index.
std::string levels(int count, const std::map<int, int>& patch = {}) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        // Indexes in the patch beyond the list are never looked up. levels(3, {{1, -1}}) gives
        // [10,-1,10].
        const auto it = patch.find(i);
        list.push_back(it != patch.end() ? it->second : 10);
    }
    // Compact text, so the same string can be placed in an input and in the expected output.
    return list.dump();
}

// Shared by the rows where text stands in place of a number; the value itself is not part of the
// message.
const std::string kTypeNumberString = "type must be number, but is string";
// Starts at the colon because the path before it differs from row to row.
const std::string kAtLeast512 = ": must have at least 512 elements;";
// A settings object with its keys in no sorted order. Tests that expect it back pass it through
// parse and dump first. The pin number 4711 is looked up again in the device test at the end.
const std::string kSettingsJson =
    R"({"deviceName":"FOH","deviceType":"KALDOR TQ10","deviceId":1,"displayTimeout":2,"displayBrightness":3,)"
    R"("ledBrightness":4,"homeScreenMode":1,"globalRdmMode":0,"pinMode":1,"pinNumber":4711,"universeMode":0,)"
    R"("artNetSyncMaster":0,"sacnSyncMaster":1,"signalLossMode":2,"signalLossHoldTime":3,"signalLossCueNumber":4,)"
    R"("signalLossFadeTime":5,"startupMode":1,"startupCueNumber":6,"tk8":{}})";

TEST(KaldorRecords, GatewayAggregateAndSummary) {
    // One level short of the required 512: a cue that reads without error but fails validation.
    const std::string cue511 = R"({"dmxData":)" + levels(511) + "}";
    // For input that should come back unchanged: parsing and dumping sorts the keys and drops the
    // spaces. The text below with userPresets first is therefore expected with cues first.
    const auto same = [](const std::string& text) { return json::parse(text).dump(); };
    const std::string cues511 = R"({"cues": [)" + cue511 + "]}";
    // Owner 1 is within the limit and owner 2 is not, so the expected path has to name index 1 of
    // the user presets.
    const std::string cueAndPresets = R"({"userPresets": [{"owner": 1}, {"owner": 2}], "cues": [)" + cue511 + "]}";
    // Lists are validated element by element, and the path names the list twice, as in
    // cues[0].cues. Messages follow each other with no separator but their own semicolon. The
    // single section with a fade-off time of -1 yields no message. A string in place of an object
    // fails for settings, which fetch required keys with at(), but gives a default record for
    // ipConfig, where a missing key is simply skipped.
    runCases({
        {"empty aggregate", "KaldorInfo", "{}", "{}", "", ""},
        {"only cues", "KaldorInfo", R"({"cues": []})", R"({"cues":[]})", "", ""},
        {"null list", "KaldorInfo", R"({"dmxPorts": null})", "{}", "type must be array, but is null", ""},
        {"object list", "KaldorInfo", R"({"dmxPorts": {}})", "{}", "type must be array, but is object", ""},
        {"511 levels", "KaldorInfo", cues511, same(cues511), "", "KaldorInfo.cues[0].cues.dmxData" + kAtLeast512},
        {"511 levels under a prefix", "KaldorInfo", cues511, same(cues511), "", "Gw.cues[0].cues.dmxData" + kAtLeast512, "Gw"},
        {"cue then user preset, no separator", "KaldorInfo", cueAndPresets, same(cueAndPresets), "",
         "KaldorInfo.cues[0].cues.dmxData" + kAtLeast512 +
             "KaldorInfo.userPresets[1].userPresets.owner: must be less than or equal to 1;"},
        {"single sections are not validated", "KaldorInfo", R"({"cueSettings": {"fadeOffTime": -1}})",
         R"({"cueSettings":{"fadeOffTime":-1}})", "", ""},
        {"settings need their required keys", "KaldorInfo", R"({"settings": "FOH", "ipConfig": {}})", "{}",
         "cannot use at() with string", ""},
        {"a string section without required keys is a default record", "KaldorInfo", R"({"ipConfig": "x", "cueStatus": 3})",
         R"({"cueStatus":{},"ipConfig":{}})", "", ""},
        {"cue list reply", "CueList", cues511, same(cues511), "",
         "_device__deviceId__cues_get_200_response.cues[0].cues.dmxData" + kAtLeast512},
        {"empty cue list reply", "CueList", "{}", "{}", "", ""},
        {"summary http port 0", "KaldorSummary", R"({"httpPort": 0})", R"({"httpPort":0})", "", ""},
        {"summary without rules", "KaldorSummary", R"({"httpPort": -1, "status": "odd"})", R"({"httpPort":-1,"status":"odd"})", "", ""},
    });
}

// Contrasts records that have required keys with update records that have none, and shows that
// neither kind checks ranges or address text.
TEST(KaldorRecords, SettingsAndIpConfiguration) {
    // A missing key is accepted where it is optional, but a key holding null is a type error.
    // Required strings are written even when the read failed, hence the two empty names. The
    // device number 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits; it is refused and
    // the key stays unset.
    runCases({
        {"settings need name and type", "KaldorDeviceSettings", "{}", R"({"deviceName":"","deviceType":""})",
         "key 'deviceName' not found", ""},
        {"settings from null", "KaldorDeviceSettings", "null", R"({"deviceName":"","deviceType":""})",
         "cannot use at() with null", ""},
        {"update from null", "KaldorDeviceSettingsUpdate", "null", "{}", "", ""},
        {"ip from a number", "KaldorIpConfig", "5", "{}", "", ""},
        {"ip update from an array", "KaldorIpConfigUpdate", "[1]", "{}", "", ""},
        {"every key into the update", "KaldorDeviceSettingsUpdate", kSettingsJson, json::parse(kSettingsJson).dump(), "", ""},
        {"name only", "KaldorDeviceSettingsUpdate", R"({"deviceName": "x"})", R"({"deviceName":"x"})", "", ""},
        {"wrong type stops the read", "KaldorDeviceSettings",
         R"({"deviceName":"a","deviceType":"b","deviceId":1,"displayBrightness":"x","ledBrightness":3})",
         R"({"deviceId":1,"deviceName":"a","deviceType":"b"})", "type must be number, but is string", ""},
        {"null key", "KaldorDeviceSettingsUpdate", R"({"pinMode": null})", "{}", "type must be number, but is null", ""},
        {"too large for 32 bits", "KaldorDeviceSettingsUpdate", R"({"deviceId": 4294967297})", "{}",
         "type_error.302", ""},
        {"tk8 that is no object", "KaldorDeviceSettingsUpdate", R"({"tk8": "x"})", R"({"tk8":{}})", "", ""},
        {"dhcp only", "KaldorIpConfigUpdate", R"({"isDhcp": true})", R"({"isDhcp":true})", "", ""},
        {"out-of-range values pass", "KaldorDeviceSettings",
         R"({"deviceName":"","deviceType":"","displayBrightness":-1,"signalLossCueNumber":100000})",
         R"({"deviceName":"","deviceType":"","displayBrightness":-1,"signalLossCueNumber":100000})", "", ""},
        {"any address text", "KaldorIpConfig", R"({"ipAddress": "no address"})", R"({"ipAddress":"no address"})", "", ""},
    });
}

TEST(KaldorRecords, DmxAndOutputPorts) {
    // Every key of the port record once, as the one source for both the input and the expected
    // text. As a json value it dumps with sorted keys, just as the record does.
    const json fullPort = {{"label", "A"},         {"universe", 1},      {"mode", 2},          {"sendValue", 3},
                           {"cueResend", 1},       {"protocol", 0},      {"framerate", 4},     {"rdm", 1},
                           {"mergeMode", 1},       {"mergeUniverse", 2}, {"resendUniverse", 3}, {"resendProtocol", 2},
                           {"clonePort", 0},       {"priority", 100},    {"signalLossAct", 0}, {"rangeFrom", 1},
                           {"rangeTo", 512},       {"offsetAddr", 1},    {"source", 0},        {"emergencyMode", 0},
                           {"emergencyLevel", 255}, {"status", 1},       {"deviceCount", 4}};
    json fullUpdate = fullPort;
    // The update record does not have these two keys. Reading a full port into it ignores them
    // without an error, so they are missing from the expected output.
    fullUpdate.erase("status");
    fullUpdate.erase("deviceCount");
    // An unknown key is dropped in silence, so a wrong spelling shows up as {} and not as an
    // error. Ports spell their key framerate, all in lower case. The number 2.0 is accepted as
    // whole and written back as 2, while 2.9 is refused. In the row with the text universe, the
    // label was stored before the throw and survives.
    runCases({
        {"mode 0 only", "KaldorDmxPort", R"({"mode": 0})", R"({"mode":0})", "", ""},
        {"frameRate is not the port's key", "KaldorDmxPort", R"({"frameRate": 4})", "{}", "", ""},
        {"framerate in lower case", "KaldorDmxPortUpdate", R"({"framerate": 4})", R"({"framerate":4})", "", ""},
        {"a full port into the update", "KaldorDmxPortUpdate", fullPort.dump(), fullUpdate.dump(), "", ""},
        {"a full port", "KaldorDmxPort", fullPort.dump(), fullPort.dump(), "", ""},
        // Integer members take whole numbers only: a fraction or a boolean is refused, never cut or converted.
        {"fraction", "KaldorDmxPort", R"({"universe": 2.9})", "{}", "type must be a whole number, but is 2.9", ""},
        {"boolean", "KaldorDmxPort", R"({"rdm": true})", "{}", "type must be number, but is boolean", ""},
        {"whole float", "KaldorDmxPort", R"({"universe": 2.0, "rdm": 1})", R"({"rdm":1,"universe":2})", "", ""},
        {"text universe", "KaldorDmxPort", R"({"label": "A", "universe": "3"})", R"({"label":"A"})", kTypeNumberString, ""},
        {"no range checks", "KaldorDmxPort", R"({"mode": -5, "universe": 70000, "emergencyLevel": 1000})",
         R"({"emergencyLevel":1000,"mode":-5,"universe":70000})", "", ""},
        {"output port", "KaldorOutputPort", R"({"protocol": 1, "universe": 43, "curveMode": 3})",
         R"({"curveMode":3,"protocol":1,"universe":43})", "", ""},
        {"output port update, number label", "KaldorOutputPortUpdate", R"({"dmxAddress": "1"})", "{}", kTypeNumberString, ""},
    });
}

// The counterpart of the port test: inputs and the merger spell the key frameRate with a capital
// R, and each of the two has its own name for the merge setting.
TEST(KaldorRecords, DmxInputsAndMerger) {
    // When both spellings are given, the merger takes 2 from frameRate and ignores the other. A
    // range from 600 to 1 passes, since neither the bounds nor their order is checked.
    runCases({
        {"framerate is not the input's key", "KaldorDmxInput", R"({"framerate": 4})", "{}", "", ""},
        {"frameRate", "KaldorDmxInputUpdate", R"({"frameRate": 4})", R"({"frameRate":4})", "", ""},
        {"merger frameRate", "KaldorDmxMerge", R"({"framerate": 1, "frameRate": 2})", R"({"frameRate":2})", "", ""},
        {"mergeMode is the merger's key", "KaldorDmxInput", R"({"mergeMode": 1})", "{}", "", ""},
        {"merge", "KaldorDmxInput", R"({"merge": 1})", R"({"merge":1})", "", ""},
        {"merger backup time only", "KaldorDmxMergeUpdate", R"({"backupTime": 30})", R"({"backupTime":30})", "", ""},
        {"no range checks", "KaldorDmxMerge", R"({"rangeFrom": 600, "rangeTo": 1, "backupTime": -1})",
         R"({"backupTime":-1,"rangeFrom":600,"rangeTo":1})", "", ""},
        {"fraction", "KaldorDmxInput", R"({"offsetAddr": 12.7})", "{}", "type must be a whole number, but is 12.7", ""},
        {"false", "KaldorDmxInput", R"({"rdm": false})", "{}", "type must be number, but is boolean", ""},
        {"number label", "KaldorDmxInput", R"({"label": 5})", "{}", "type must be string, but is number", ""},
    });
}

TEST(KaldorRecords, RemoteInputs) {
    // The row with the text action shows that the record's own order decides what is read before a
    // failure. The library sorts actionCueNum ahead of index, yet index is stored and the cue
    // number is not. The priority row shows that 0 counts as a set value and is written.
    runCases({
        {"default update", "KaldorRemoteInputUpdate", "{}", "{}", "", ""},
        {"two keys", "KaldorRemoteInputUpdate", R"({"index": 3, "triggerSource": 1})", R"({"index":3,"triggerSource":1})", "", ""},
        {"no range checks", "KaldorRemoteInput", R"({"sourceAddress": -5, "sourceUniverse": 70000})",
         R"({"sourceAddress":-5,"sourceUniverse":70000})", "", ""},
        {"text action stops the read", "KaldorRemoteInput", R"({"index": 1, "actionEvent": "x", "actionCueNum": 2})",
         R"({"index":1})", kTypeNumberString, ""},
        {"settings unset", "KaldorRemoteInputSettings", "{}", "{}", "", ""},
        {"settings 0", "KaldorRemoteInputSettingsUpdate", R"({"inputPriority": 0})", R"({"inputPriority":0})", "", ""},
    });
}

TEST(KaldorRecords, CuesAndEmergencyCue) {
    // Exactly at the limit for a cue name; the rows add one letter to go over it.
    const std::string twelve = "abcdefghijkl";
    // Name limits count UTF-8 bytes: seven two-byte letters are 14 bytes and exceed the limit of
    // 12.
    const std::string sevenTwoByte = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    // Builds compact text with a single key, so the same call serves as input and as expected
    // output.
    const auto cue = [](const std::string& dmx) { return R"({"dmxData":)" + dmx + "}"; };
    // Validation reports and changes nothing: levels of -1 or 256 are still written as read. The
    // element count is tested first and then each element, so 511 levels with 300 at index 3 give
    // two messages in that order. A list that was never set is not checked, but a set and empty
    // one is too short. Messages come in the record's order, with the name before linkCue, not in
    // sorted order.
    runCases({
        {"512 levels", "KaldorCue", cue(levels(512)), cue(levels(512)), "", ""},
        {"511 levels", "KaldorCue", cue(levels(511)), cue(levels(511)), "", "KaldorCue.dmxData" + kAtLeast512},
        {"513 levels", "KaldorCue", cue(levels(513)), cue(levels(513)), "", "KaldorCue.dmxData: must have at most 512 elements;"},
        {"empty levels", "KaldorCue", cue("[]"), cue("[]"), "", "KaldorCue.dmxData" + kAtLeast512},
        {"no levels, no check", "KaldorCue", R"({"idx": -1, "fadeTime": -3})", R"({"fadeTime":-3,"idx":-1})", "", ""},
        {"level -1 at 7", "KaldorCue", cue(levels(512, {{7, -1}})), cue(levels(512, {{7, -1}})), "",
         "KaldorCue.dmxData[7]: must be greater than or equal to 0;"},
        {"level 256", "KaldorCue", cue(levels(512, {{0, 256}})), cue(levels(512, {{0, 256}})), "",
         "KaldorCue.dmxData[0]: must be less than or equal to 255;"},
        {"count first, then the element", "KaldorCue", cue(levels(511, {{3, 300}})), cue(levels(511, {{3, 300}})), "",
         "KaldorCue.dmxData" + kAtLeast512 + "KaldorCue.dmxData[3]: must be less than or equal to 255;"},
        {"text level", "KaldorCue", R"({"name": "A", "dmxData": ["1"]})", R"({"name":"A"})", kTypeNumberString, ""},
        {"name of 12 bytes", "KaldorCueOption", R"({"cueNumber": 1, "name": ")" + twelve + "\"}",
         R"({"cueNumber":1,"name":")" + twelve + "\"}", "", ""},
        {"name of 13 bytes", "KaldorCueOption", R"({"cueNumber": 1, "name": ")" + twelve + "m\"}",
         R"({"cueNumber":1,"name":")" + twelve + "m\"}", "", "KaldorCueOption.name: must be at most 12 characters long;"},
        {"seven characters in 14 bytes", "KaldorCueOption", R"({"cueNumber": 1, "name": ")" + sevenTwoByte + "\"}",
         json::parse(R"({"cueNumber": 1, "name": ")" + sevenTwoByte + "\"}").dump(), "",
         "KaldorCueOption.name: must be at most 12 characters long;"},
        {"three faults in key order", "KaldorCueOption", R"({"cueNumber": 0, "linkCue": -1, "name": ")" + twelve + "m\"}",
         R"({"cueNumber":0,"linkCue":-1,"name":")" + twelve + "m\"}", "",
         "KaldorCueOption.cueNumber: must be greater than or equal to 1;"
         "KaldorCueOption.name: must be at most 12 characters long;"
         "KaldorCueOption.linkCue: must be greater than or equal to 0;"},
        {"cue option without number", "KaldorCueOption", "{}", R"({"cueNumber":0})", "key 'cueNumber' not found",
         "KaldorCueOption.cueNumber: must be greater than or equal to 1;"},
        {"settings fade-off 0", "KaldorCueSettings", R"({"fadeOffTime": 0})", R"({"fadeOffTime":0})", "", ""},
        {"settings fade-off -1", "KaldorCueSettings", R"({"fadeOffTime": -1, "resendPriority": -2})",
         R"({"fadeOffTime":-1,"resendPriority":-2})", "",
         "KaldorCueSettings.fadeOffTime: must be greater than or equal to 0;"
         "KaldorCueSettings.resendPriority: must be greater than or equal to 0;"},
        {"run cue without number", "KaldorRunCue", R"({"resendEthernet": true})", R"({"cueNumber":0})",
         "key 'cueNumber' not found", "KaldorRunCue.cueNumber: must be greater than or equal to 1;"},
        {"run cue 2", "KaldorRunCue", R"({"cueNumber": 2})", R"({"cueNumber":2})", "", ""},
        {"save cue 0", "KaldorSaveCue", R"({"cueNumber": 0})", R"({"cueNumber":0})", "",
         "KaldorSaveCue.cueNumber: must be greater than or equal to 1;"},
        {"status never fails", "KaldorCueStatus", R"({"runningCueName": ""})", R"({"runningCueName":""})", "", ""},
        {"emergency action only", "KaldorEmergencyCueUpdate", R"({"action": -1})", R"({"action":-1})", "", ""},
        {"emergency without rules", "KaldorEmergencyCue", R"({"cueNumber": -4, "holdTime": 100000})",
         R"({"cueNumber":-4,"holdTime":100000})", "", ""},
    });
}

TEST(KaldorRecords, Presets) {
    // Exactly at the limit of 32 bytes; one more letter in the row after it goes over.
    const std::string name32(32, 'n');
    // Twenty letters of two bytes each: 40 bytes, over the limit although there are fewer than 32
    // letters.
    const std::string twoByte20 = [] {
        std::string s;
        for (int i = 0; i < 20; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    // Numbers are not accepted for booleans: presetWithIp of 1 is refused, and the preset number
    // read before it is kept. The user preset numbers tested here start at 1, while a factory
    // index may be 0. An owner must be 0 or 1, but only when it is set. A save without a name
    // fails to read, yet validates, because the empty name breaks no length limit.
    runCases({
        {"load user preset, number only", "KaldorLoadUserPreset", R"({"presetNumber": 3})", R"({"presetNumber":3})", "", ""},
        {"presetWithIp as a number", "KaldorLoadUserPreset", R"({"presetNumber": 3, "presetWithIp": 1})", R"({"presetNumber":3})",
         "type must be boolean, but is number", ""},
        {"presetWithIp false", "KaldorLoadUserPreset", R"({"presetNumber": 1, "presetWithIp": false})",
         R"({"presetNumber":1,"presetWithIp":false})", "", ""},
        {"preset number 0", "KaldorLoadUserPreset", R"({"presetNumber": 0})", R"({"presetNumber":0})", "",
         "KaldorLoadUserPreset.presetNumber: must be greater than or equal to 1;"},
        {"name of 32 bytes", "KaldorSaveUserPreset", R"({"presetIndex": 1, "name": ")" + name32 + "\"}",
         R"({"name":")" + name32 + R"(","presetIndex":1})", "", ""},
        {"name of 33 bytes", "KaldorSaveUserPreset", R"({"presetIndex": 1, "name": ")" + name32 + "x\"}",
         R"({"name":")" + name32 + R"(x","presetIndex":1})", "", "KaldorSaveUserPreset.name: must be at most 32 characters long;"},
        {"20 characters in 40 bytes and index 0", "KaldorSaveUserPreset", R"({"presetIndex": 0, "name": ")" + twoByte20 + "\"}",
         json::parse(R"({"presetIndex": 0, "name": ")" + twoByte20 + "\"}").dump(), "",
         "KaldorSaveUserPreset.presetIndex: must be greater than or equal to 1;"
         "KaldorSaveUserPreset.name: must be at most 32 characters long;"},
        {"save without name", "KaldorSaveUserPreset", R"({"presetIndex": 2})", R"({"name":"","presetIndex":2})",
         "key 'name' not found", ""},
        {"factory universe -1", "KaldorLoadFactoryPreset", R"({"presetIndex": 0, "universeA": -1})",
         R"({"presetIndex":0,"universeA":-1})", "", "KaldorLoadFactoryPreset.universeA: must be greater than or equal to 0;"},
        {"factory index -1 and universe3 -1", "KaldorLoadFactoryPreset", R"({"presetIndex": -1, "universe3": -1})",
         R"({"presetIndex":-1,"universe3":-1})", "",
         "KaldorLoadFactoryPreset.presetIndex: must be greater than or equal to 0;"
         "KaldorLoadFactoryPreset.universe3: must be greater than or equal to 0;"},
        {"owner -1", "KaldorUserPreset", R"({"owner": -1})", R"({"owner":-1})", "", "KaldorUserPreset.owner: must be greater than or equal to 0;"},
        {"owner 5", "KaldorUserPreset", R"({"owner": 5})", R"({"owner":5})", "", "KaldorUserPreset.owner: must be less than or equal to 1;"},
        {"owner unset", "KaldorUserPreset", R"({"name": "x"})", R"({"name":"x"})", "", ""},
        {"factory preset never fails", "KaldorPreset", R"({"index": -1, "hidden": 7, "addressMode": "2.X.X.X"})",
         R"({"addressMode":"2.X.X.X","hidden":7,"index":-1})", "", ""},
    });
}

TEST(KaldorRecords, SwitchNetwork) {
    // The inside of an object, without braces and without the query address, so that one row can
    // test the missing key and another can add it.
    const std::string igmp =
        R"("ptNetQueryInterval":125,"ptNetQueryMaxResponse":10,"ptNetQueryLastInterval":1,"ptNetQueryLastCount":2,)"
        R"("ptNetQueryVersion":2,"ptNetIgmpSuppressEn":0)";
    // A failure inside a nested record leaves the outer key unset: the configuration comes back as
    // {}, with no half-read IGMP section. Read on its own, a record with required keys writes them
    // regardless, so the port shows 0 for the missing watts. In the status row the read stops at
    // the number given for the allowed watts, so both watt texts stay empty even though the second
    // was valid.
    runCases({
        {"default config", "KaldorTK8NetworkConfig", "{}", "{}", "", ""},
        {"ports set and empty", "KaldorTK8NetworkConfig", R"({"ports": []})", R"({"ports":[]})", "", ""},
        {"IGMP without its address", "KaldorTK8NetworkConfig", "{\"igmpConfig\": {" + igmp + "}}", "{}",
         "key 'ptNetQueryIP' not found", ""},
        {"IGMP without auto configuration", "KaldorNetworkIgmp", "{" + igmp + R"(,"ptNetQueryIP":"0.0.0.0"})",
         "{\"ptNetIgmpSuppressEn\":0,\"ptNetQueryIP\":\"0.0.0.0\",\"ptNetQueryInterval\":125,\"ptNetQueryLastCount\":2,"
         "\"ptNetQueryLastInterval\":1,\"ptNetQueryMaxResponse\":10,\"ptNetQueryVersion\":2}",
         "", ""},
        {"port without its watts", "KaldorNetworkPort",
         R"({"ptNetPortActive":1,"ptNetPortName":"U","ptNetPortRate":0,"ptNetPortDuplex":1,"ptNetVlanTag":0,"ptNetPseSupply":0,"ptNetPseMode":0})",
         R"({"ptNetPortActive":1,"ptNetPortDuplex":1,"ptNetPortName":"U","ptNetPortRate":0,"ptNetPseMaxWatt":0,"ptNetPseMode":0,"ptNetPseSupply":0,"ptNetVlanTag":0})",
         "key 'ptNetPseMaxWatt' not found", ""},
        {"group without ports", "KaldorNetworkIgmpGroup", R"({"gtGroupIp":"239.0.0.1","gtGroupVID":1,"gtGroupPort":5})",
         R"({"gtGroupIp":"239.0.0.1","gtGroupPort":5,"gtGroupVID":1})", "", ""},
        {"VLAN idx 0", "KaldorNetworkVlan",
         R"({"idx":0,"ptNetVlanId":1,"ptNetVlanName":"L","ptNetVlanColor":0,"ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpEndIP":"","ptNetDhcpSubMask":"","ptNetDhcpGateWay":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0})",
         R"({"idx":0,"ptNetDhcpEndIP":"","ptNetDhcpGateWay":"","ptNetDhcpServerEn":0,"ptNetDhcpStartIP":"","ptNetDhcpSubMask":"","ptNetIgmpQueryEn":0,"ptNetIgmpSnoopEn":0,"ptNetVlanColor":0,"ptNetVlanId":1,"ptNetVlanName":"L"})",
         "", ""},
        {"QoS needs its mode", "KaldorNetworkQoS", "{}", R"({"ptNetQosMode":0})", "key 'ptNetQosMode' not found", ""},
        {"status power as text", "KaldorNetworkPortStatus",
         R"({"gtNetPortEn":1,"gtNetPortRate":1000,"gtNetPortDuplex":1,"gtNetPseEn":0,"gtNetPseMode":0,"gtNetPseAllowWatts":0,"gtNetPseWatts":"0"})",
         R"({"gtNetPortDuplex":1,"gtNetPortEn":1,"gtNetPortRate":1000,"gtNetPseAllowWatts":"","gtNetPseEn":0,"gtNetPseMode":0,"gtNetPseWatts":""})",
         "type must be string, but is number", ""},
    });
}

TEST(KaldorRecords, PropertyUpdateRequest) {
    // Breaks two rules of the cue option, the minimum number and the name length, and still has to
    // pass as part of an update request.
    const std::string longName = R"({"cueOption": {"cueNumber": 0, "name": "far longer than twelve"}})";
    // The request accepts more than one slot, and its validation does not go into them: a save
    // with cue number 0 passes. Slots are read one after another, and the first failure ends the
    // read. With a faulty runCue, dmxMerge is kept, while saveUserPreset and testEmergencyCue are
    // never looked at. A false flag or an empty list still counts as set and is written.
    runCases({
        {"no slot", "UpdateKaldorProperty", "{}", "{}", "", ""},
        {"test false is set", "UpdateKaldorProperty", R"({"testEmergencyCue": false})", R"({"testEmergencyCue":false})", "", ""},
        {"empty list slot", "UpdateKaldorProperty", R"({"dmxPorts": []})", R"({"dmxPorts":[]})", "", ""},
        {"two slots pass validate", "UpdateKaldorProperty", R"({"runCue": {"cueNumber": 1}, "saveCue": {"cueNumber": 0}})",
         R"({"runCue":{"cueNumber":1},"saveCue":{"cueNumber":0}})", "", ""},
        {"action limits are not applied here", "UpdateKaldorProperty", longName, json::parse(longName).dump(), "", ""},
        {"a string ip configuration is a default record", "UpdateKaldorProperty", R"({"ipConfig": "10.0.0.1"})",
         R"({"ipConfig":{}})", "", ""},
        {"a string run cue fails", "UpdateKaldorProperty", R"({"runCue": "1"})", "{}", "cannot use at() with string", ""},
        {"earlier slots kept, later ones not read", "UpdateKaldorProperty",
         R"({"dmxMerge": {"mergeMode": 2}, "runCue": "1", "saveUserPreset": {"presetIndex": 1, "name": "x"}, "testEmergencyCue": true})",
         R"({"dmxMerge":{"mergeMode":2}})", "cannot use at() with string", ""},
        {"test as a number", "UpdateKaldorProperty", R"({"testEmergencyCue": 1})", "{}", "type must be boolean, but is number", ""},
        {"network port list needs every key", "UpdateKaldorProperty", R"({"networkPorts": [{}]})", "{}",
         "key 'ptNetPortActive' not found", ""},
    });
}

// The accessors the pattern names, where a name is easy to get wrong.
TEST(KaldorRecords, AccessorsAndSetFlags) {
    model::KaldorLoadUserPreset load;
    EXPECT_FALSE(load.presetWithIpIsSet());
    EXPECT_TRUE(load.isPresetWithIp()) << "unset, but true";
    // The preset number is required and so is written even at its default. The optional flag is
    // left out while unset, although its getter returns true.
    EXPECT_EQ(json(load).dump(), R"({"presetNumber":0})");
    // Both records return true for the flag and differ only in whether it was set, so the
    // comparison has to take the set state into account.
    model::KaldorLoadUserPreset loadTrue;
    loadTrue.setPresetWithIp(true);
    EXPECT_NE(load, loadTrue);

    model::KaldorIpConfigUpdate ip;
    ip.setIsDhcp(true);
    EXPECT_TRUE(ip.isIsDhcp());
    EXPECT_TRUE(ip.isDhcpIsSet());
    // Clears the set state alone. The getter keeps returning the old value, so a caller has to ask
    // isDhcpIsSet() before relying on it, and the writer leaves the key out.
    ip.unsetIsDhcp();
    EXPECT_TRUE(ip.isIsDhcp()) << "unset keeps the value";
    EXPECT_EQ(json(ip).dump(), "{}");

    model::KaldorDeviceSettings a;
    model::KaldorDeviceSettings b;
    // Zero is also the default, so the set state is the only difference between the two records.
    a.setDeviceId(0);
    EXPECT_NE(a, b) << "set to 0 is not unset";
    // Setting and then unsetting leaves the value 0 behind but must not leave the key in the
    // output.
    a.setDisplayTimeout(0);
    a.unsetDisplayTimeout();
    EXPECT_EQ(a.getDisplayTimeout(), 0);
    EXPECT_FALSE(json(a).contains("displayTimeout"));

    // An unset list that holds elements is still written, but compares as unset and is not validated.
    model::KaldorInfo info;
    model::KaldorDmxPort port;
    port.setMode(1);
    // Two elements, so the size check below can tell a kept list from one that was cleared.
    info.setDmxPorts({port, port});
    info.unsetDmxPorts();
    EXPECT_EQ(json(info).at("dmxPorts").size(), 2u);
    // Equal to an empty record even though the list still holds two ports: contents do not count
    // while the list is unset.
    EXPECT_EQ(info, model::KaldorInfo{});
    model::KaldorCue badCue;
    // A single level is far below the required 512, so this cue would produce a message if the
    // list were validated.
    badCue.setDmxData({1});
    info.setCues({badCue});
    info.unsetCues();
    std::stringstream msg;
    // Passes only because unsetCues() takes the list out of validation, while the faulty cue is
    // still stored in it.
    EXPECT_TRUE(info.validate(msg));

    model::KaldorTK8NetworkConfig setEmpty;
    // Stores no element but marks the list as set, which is what makes the record differ from a
    // default one.
    setEmpty.setPorts({});
    EXPECT_NE(setEmpty, model::KaldorTK8NetworkConfig{}) << "set-and-empty is not unset-and-empty";

    model::UpdateKaldorProperty update;
    // A request to switch the test off has to differ from a request that does not mention it, so
    // false must count as set.
    update.setTestEmergencyCue(false);
    EXPECT_TRUE(update.testEmergencyCueIsSet());
    EXPECT_FALSE(update.isTestEmergencyCue());
}

// A Device and a DeviceDetails carrying a full KaldorInfo read back to equal records, through to_json and
// through the direct text writer.
TEST(KaldorRecords, DeviceRecordsCarryTheWholeGateway) {
    // The brace depth matters: the library turns a brace list into an object when each element is
    // a pair starting with a string, and into an array otherwise. The extra pair of braces around
    // a port, cue or preset makes a list of one object; without it the section would be a plain
    // object.
    const json gateway = {
        {"settings", json::parse(kSettingsJson)},
        {"dmxPorts", {{{"label", "A"}, {"universe", 1}, {"status", -1}, {"deviceCount", -1}}}},
        {"outputPorts", {{{"protocol", 0}, {"universe", 0}, {"curveMode", 1}}}},
        {"dmxInputs", {{{"label", "In"}, {"source", 2}, {"frameRate", 3}, {"merge", 1}}}},
        {"dmxMerge", {{"mergeMode", 5}, {"frameRate", 4}}},
        {"ipConfig", {{"ipAddress", "10.0.1.20"}, {"isDhcp", false}}},
        {"cues", {{{"idx", 1}, {"name", "Walk-in"}, {"dmxData", json::parse(levels(512))}}}},
        {"cueSettings", {{"resendEthernet", true}, {"fadeOffTime", 15}}},
        {"cueStatus", {{"runningCueName", "Preshow"}}},
        {"presets", {{{"index", 0}, {"name", "Default"}, {"addressMode", "2.X.X.X"}}}},
        {"userPresets", {{{"index", 1}, {"owner", 0}, {"name", "Festival"}}}},
        {"remoteInputs", {{{"index", 0}, {"sourceArtNetUniverse", 6}}}},
        {"remoteInputSettings", {{"inputPriority", 150}}},
        {"emergencyCue", {{"cueNumber", 3}, {"action", -1}}},
    };
    model::KaldorInfo info;
    from_json(gateway, info);
    // Compared as JSON values, so key order plays no part. A key that is lost, added or changed on
    // the way through the record fails here.
    EXPECT_EQ(json(info), gateway);

    model::DeviceDetails details;
    details.setId("d");
    details.setKaldorInfo(info);
    std::string detailsText;
    // Writes the text directly, and the next check requires it to match the library's dump byte
    // for byte, including key order and number format.
    writeJsonText(detailsText, details);
    EXPECT_EQ(detailsText, json(details).dump());
    model::DeviceDetails detailsBack;
    // Reads back the direct writer's text, so the comparison below covers the writer and the
    // reader together.
    from_json(json::parse(detailsText), detailsBack);
    EXPECT_EQ(detailsBack, details);
    // Follows one value through each level of nesting, from the settings text at the top of these
    // tests to the record that was read back.
    EXPECT_EQ(detailsBack.getKaldorInfo().getSettings().getPinNumber(), 4711);

    // Lists the device's keys in full, because the output has to equal this object exactly. The
    // personality index is written 0.0 on purpose: as values 0 and 0.0 compare equal, but they
    // dump as different text, and the text is compared below.
    json deviceJson = {{"id", "d"}, {"rdmUid", ""}, {"deviceName", "FOH"}, {"rdmDeviceLabel", ""}, {"artnetLongName", "FOH"},
                       {"ipConfig", "static"}, {"dhcpCapable", true}, {"ipAddress", "10.0.1.20"}, {"subnetMask", "255.0.0.0"},
                       {"dmxUniverse", 0}, {"macAddress", ""}, {"identifying", false}, {"readOnly", false}, {"position", 0},
                       {"modelDescription", ""}, {"modelId", ""}, {"manufacturerLabel", ""}, {"dmxPersonalityLabel", ""},
                       {"dmxPersonalityIndex", 0.0}, {"softwareLabel", ""}, {"productDetails", json::array()},
                       {"availableLanguages", json::array()}, {"factoryDefaults", false}, {"nodeType", "Node"},
                       {"ports", json::array()}, {"networkInterfaces", json::array()}, {"connectionStatus", "connected"},
                       {"protocols", json::array()}, {"lastSeen", ""}, {"lastPolled", ""}, {"updates", json::array()},
                       {"isKaldor", true}, {"wrongSubnet", false}, {"kaldorInfo", gateway}};
    model::Device device;
    from_json(deviceJson, device);
    // First the record against the source object, then the direct writer against the dump of the
    // same object, so a failure tells which of the two paths differs.
    EXPECT_EQ(json(device), deviceJson);
    std::string deviceText;
    writeJsonText(deviceText, device);
    EXPECT_EQ(deviceText, deviceJson.dump());
    model::Device deviceBack;
    from_json(json::parse(deviceText), deviceBack);
    // Record equality also compares set states, so a key that came back with the right value but
    // unset would be noticed.
    EXPECT_EQ(deviceBack, device);
}

} // namespace

#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// Records of the gateway's device-level and DMX-level JSON pages, with their readers (from_json) and
// writers (to_json). Rules shared by every gateway record (also KaldorNetworkRecords.h and
// KaldorCueRecords.h):
// - Plain value types; a default-constructed record holds the gateway's new-record values.
// - Keys are read and written exactly as the gateway spells them ("signallossHoldtime", "ptFramerate").
// - Written objects keep their members in ascending byte-wise key order (nlohmann::json's map), and the
//   gateway device builds its form posts in that order.
// - Numeric fields read a boolean as 0/1, an integer as itself and a number with a fraction truncated
//   toward zero; null, strings, arrays and objects fail the read with the JSON library's type_error
//   ("type must be number, but is …"). A value outside the field's range is not narrowed: the field
//   keeps its missing-key value and a warning is logged, so one stray value does not fail a page.
// - Text fields must be strings ("type must be string, but is …" otherwise). A reader given anything
//   but an object fails with "cannot use value() with …".
// - A failing reader stops at that field; callers discard the record (the page parsers return nothing).
// - Writers emit unsigned fields as unsigned JSON integers, signed ones as signed, texts as strings.
namespace kaldor {

// The identity page "/index.json".
struct DeviceIndex {
    std::string firmwareVersion; // "FirmwareVer"
    std::string bootVersion;     // "BootVer"
    std::string webVersion;      // "WebVer", else "DisplayVer"; written as "WebVer"
    std::string macAddress;      // "MACAddress"
    std::string rdmUid;          // "RDMUID"
    std::string onTime;          // "OnTime"
};

// The device settings page "/Setting.json". `deviceType` names the model ("KALDOR TQ10").
struct DeviceSettings {
    std::string deviceName;             // "DeviceName"
    std::string deviceType;             // "DeviceType"
    std::uint16_t deviceId = 0;         // "DeviceID"
    std::uint8_t displayTimeout = 1;    // "DisplayTimeout"
    std::uint8_t displayBrightness = 5; // "DisplayBrightness"
    std::uint8_t ledBrightness = 6;     // "LEDBrightness"
    std::uint8_t homeScreenMode = 1;    // "HomeScreenMode"
    std::uint8_t globalRdmMode = 1;     // "GlobalRDMmode"
    std::uint8_t pinMode = 1;           // "PINMode"
    std::uint16_t pinNumber = 0;        // "PinNum" (a secret: never logged)
    std::uint8_t universeMode = 1;      // "UniverseMode"
    std::uint8_t artNetSyncMaster = 0;  // "ArtNetSyncMaster"
    std::uint8_t sacnSyncMaster = 0;    // "sACNSyncMaster"
    std::uint8_t signalLossMode = 0;    // "signallossmode"
    std::uint16_t signalLossHoldTime = 0; // "signallossHoldtime"
    std::uint16_t signalLossCueNumber = 0; // "signallossCueNUM"
    std::uint16_t signalLossFadeTime = 5;  // "signallossfadetime"
    std::uint8_t startupMode = 0;          // "startupmode"
    std::uint16_t startupCueNumber = 1;    // "startupCueNUM"
};

// The IP page "/IP.json". Address texts are stored after stripLeadingZeros.
struct IpConfig {
    std::string ipAddress;  // "ipaddress"
    std::string subnetMask; // "netmask"
    std::string gateway;    // "gateway"
    bool isDhcp = false;    // "addressmode" 0 (or missing) reads as DHCP; written as 0, or 3 for static
};

// The identify page "/Identify.json". Read tolerantly (never fails); no writer.
struct IdentifyState {
    std::uint8_t status = 0; // "IdentifyStatus": a number or a decimal string; anything else 0
};

// Live status of one DMX port ("/DMXPortsGet.json"). Read with jsonIntValue (never fails); no writer.
struct DmxPortStatus {
    std::int32_t portStatus = -1;  // "gtPortStatus"
    std::int32_t deviceCount = -1; // "gtPortDeviceCount"
};

// One port of "/DMXPorts.json". A missing universe reads as 0 although a new record has 1.
struct DmxPort {
    std::string label;                 // "ptLabel"
    std::uint16_t universe = 1;        // "ptUniverse" (missing: 0)
    std::uint8_t mode = 0;             // "ptMode"
    std::uint16_t sendValue = 255;     // "ptSendValue"
    std::uint8_t cueResend = 1;        // "ptCueResend"
    std::uint8_t protocol = 0;         // "ptProtocol"
    std::uint8_t framerate = 0;        // "ptFramerate"
    std::uint8_t rdm = 0;              // "ptRDM"
    std::uint8_t mergeMode = 0;        // "ptMergeMode"
    std::uint16_t mergeUniverse = 1;   // "ptMergeUniverse" (missing: 0)
    std::uint16_t resendUniverse = 1;  // "ptResendUniverse" (missing: 0)
    std::uint8_t resendProtocol = 2;   // "ptResendProtocol"
    std::uint8_t clonePort = 0;        // "ptClonePort"
    std::uint16_t priority = 100;      // "ptPriority"
    std::uint8_t signalLossAct = 0;    // "ptSignallossAct"
    std::uint16_t rangeFrom = 1;       // "ptRangeFrom"
    std::uint16_t rangeTo = 512;       // "ptRangeTo"
    std::uint16_t offsetAddr = 1;      // "ptOffsetAddr"
    std::uint8_t source = 0;           // "ptSource"
    std::uint8_t emergencyMode = 0;    // "ptEmergencyMode"
    std::uint8_t emergencyLevel = 255; // "ptEmergencyLevel"
    DmxPortStatus status;              // not in the port's JSON: filled from the status page by position
};

// One input of "/DMXInputab.json" (and of the TQ10's "/DMXInputAB.json").
struct DmxInput {
    std::string label;               // "ptLabel"
    std::uint8_t mode = 0;           // "ptMode"
    std::uint16_t priority = 100;    // "ptPriority"
    std::uint8_t signalLossAct = 0;  // "ptSignallossAct"
    std::uint8_t source = 0;         // "ptSource" (read, never written)
    std::uint16_t sendValue = 255;   // "ptSendValue" (missing: 0)
    std::uint16_t universe = 1;      // "ptUniverse" (missing: 0)
    std::uint8_t protocol = 0;       // "ptProtocol"
    std::uint8_t frameRate = 0;      // "ptFramerate"
    std::uint8_t rdm = 0;            // "ptRDM"
    std::uint8_t mergeMode = 0;      // "ptMergeMode"
    std::uint16_t mergeUniverse = 1; // "ptMergeUniverse" (missing: 0)
    std::uint8_t mergeProtocol = 0;  // "ptMergeProtocol"
    std::uint16_t offsetAddr = 1;    // "ptOffsetAddr"
    std::uint16_t rangeFrom = 1;     // "ptRangeFrom"
    std::uint16_t rangeTo = 512;     // "ptRangeTo"
};

// The input merger page "/DMXInputMerger.json".
struct DmxMerge {
    std::uint8_t mergeMode = 0;     // "MergerMode"
    std::uint16_t backupTime = 0;   // "MergerBackupTime"
    std::uint16_t restoreTime = 0;  // "MergerRestoreTime"
    std::uint8_t frameRate = 0;     // "MergerFrameRate"
    std::uint16_t offsetAddr = 1;   // "MergerOffsetAddr"
    std::uint16_t rangeFrom = 1;    // "MergerRangeFrom"
    std::uint16_t rangeTo = 512;    // "MergerRangeTo"
};

// The output source page "/OutputSource.json".
struct OutputSource {
    std::uint8_t protocol = 0;  // "ptProtocol"
    std::uint16_t universe = 0; // "ptUniverse"
};

// One port of "/OutputPorts.json". Its send value is 8 bits wide.
struct OutputPort {
    std::uint8_t mode = 0;           // "ptMode"
    std::uint8_t sendValue = 0;      // "ptSendValue"
    std::uint16_t dmxAddress = 1;    // "ptDMXAddress"
    std::uint8_t defaultLevel = 0;   // "ptDefaultLevel"
    std::uint8_t limitLevel = 100;   // "ptLimitLevel"
    std::uint8_t emergencyMode = 0;  // "ptEmergencyMode"
    std::uint8_t emergencyLevel = 0; // "ptEmergencyLevel"
    std::uint8_t curveMode = 0;      // "ptCurveMode"
};

void from_json(const nlohmann::json& j, DeviceIndex& value);
void from_json(const nlohmann::json& j, DeviceSettings& value);
void from_json(const nlohmann::json& j, IpConfig& value);
void from_json(const nlohmann::json& j, IdentifyState& value);
void from_json(const nlohmann::json& j, DmxPortStatus& value);
void from_json(const nlohmann::json& j, DmxPort& value);
void from_json(const nlohmann::json& j, DmxInput& value);
void from_json(const nlohmann::json& j, DmxMerge& value);
void from_json(const nlohmann::json& j, OutputSource& value);
void from_json(const nlohmann::json& j, OutputPort& value);

void to_json(nlohmann::json& j, const DeviceIndex& value);
void to_json(nlohmann::json& j, const DeviceSettings& value);
void to_json(nlohmann::json& j, const IpConfig& value);
void to_json(nlohmann::json& j, const DmxPort& value);
void to_json(nlohmann::json& j, const DmxInput& value);
void to_json(nlohmann::json& j, const DmxMerge& value);
void to_json(nlohmann::json& j, const OutputSource& value);
void to_json(nlohmann::json& j, const OutputPort& value);

// Tolerant integer read of member `key` of `j`; never fails. Missing, null, boolean, object or array
// (and any `j` that is not an object) give `fallback`; a number gives its value (a fraction truncated);
// a string is read like strtol (leading blanks and a sign, then digits: "42", " 7x", "007"). A value
// outside the 32-bit range, or a string without a leading number, gives `fallback`.
int jsonIntValue(const nlohmann::json& j, const char* key, int fallback);

// A dotted address with each number segment normalised ("192.168.001.010" -> "192.168.1.10"): every
// segment that begins with a 32-bit decimal number (strtol rules) becomes that number; other segments
// stay; one trailing dot is dropped. Never fails.
std::string stripLeadingZeros(std::string_view text);

} // namespace kaldor

#include "kaldor/KaldorRecords.h"

#include "kaldor/KaldorJsonRead.h"

namespace kaldor {

using json_read::readNumber;
using json_read::readText;
using nlohmann::json;

void from_json(const json& j, DeviceIndex& value) {
    readText(j, "FirmwareVer", value.firmwareVersion);
    readText(j, "BootVer", value.bootVersion);
    std::string displayVersion;
    readText(j, "DisplayVer", displayVersion);
    readText(j, "WebVer", value.webVersion, displayVersion);
    readText(j, "MACAddress", value.macAddress);
    readText(j, "RDMUID", value.rdmUid);
    readText(j, "OnTime", value.onTime);
}

void to_json(json& j, const DeviceIndex& value) {
    j = json::object();
    j["BootVer"] = value.bootVersion;
    j["FirmwareVer"] = value.firmwareVersion;
    j["MACAddress"] = value.macAddress;
    j["OnTime"] = value.onTime;
    j["RDMUID"] = value.rdmUid;
    j["WebVer"] = value.webVersion;
}

void from_json(const json& j, DeviceSettings& value) {
    readText(j, "DeviceName", value.deviceName);
    readText(j, "DeviceType", value.deviceType);
    readNumber<std::uint16_t>(j, "DeviceID", value.deviceId, 0);
    readNumber<std::uint8_t>(j, "DisplayTimeout", value.displayTimeout, 1);
    readNumber<std::uint8_t>(j, "DisplayBrightness", value.displayBrightness, 5);
    readNumber<std::uint8_t>(j, "LEDBrightness", value.ledBrightness, 6);
    readNumber<std::uint8_t>(j, "HomeScreenMode", value.homeScreenMode, 1);
    readNumber<std::uint8_t>(j, "GlobalRDMmode", value.globalRdmMode, 1);
    readNumber<std::uint8_t>(j, "PINMode", value.pinMode, 1);
    readNumber<std::uint16_t>(j, "PinNum", value.pinNumber, 0);
    readNumber<std::uint8_t>(j, "UniverseMode", value.universeMode, 1);
    readNumber<std::uint8_t>(j, "ArtNetSyncMaster", value.artNetSyncMaster, 0);
    readNumber<std::uint8_t>(j, "sACNSyncMaster", value.sacnSyncMaster, 0);
    readNumber<std::uint8_t>(j, "signallossmode", value.signalLossMode, 0);
    readNumber<std::uint16_t>(j, "signallossHoldtime", value.signalLossHoldTime, 0);
    readNumber<std::uint16_t>(j, "signallossCueNUM", value.signalLossCueNumber, 0);
    readNumber<std::uint16_t>(j, "signallossfadetime", value.signalLossFadeTime, 5);
    readNumber<std::uint8_t>(j, "startupmode", value.startupMode, 0);
    readNumber<std::uint16_t>(j, "startupCueNUM", value.startupCueNumber, 1);
}

void to_json(json& j, const DeviceSettings& value) {
    j = json::object();
    j["ArtNetSyncMaster"] = value.artNetSyncMaster;
    j["DeviceID"] = value.deviceId;
    j["DeviceName"] = value.deviceName;
    j["DeviceType"] = value.deviceType;
    j["DisplayBrightness"] = value.displayBrightness;
    j["DisplayTimeout"] = value.displayTimeout;
    j["GlobalRDMmode"] = value.globalRdmMode;
    j["HomeScreenMode"] = value.homeScreenMode;
    j["LEDBrightness"] = value.ledBrightness;
    j["PINMode"] = value.pinMode;
    j["PinNum"] = value.pinNumber;
    j["UniverseMode"] = value.universeMode;
    j["sACNSyncMaster"] = value.sacnSyncMaster;
    j["signallossCueNUM"] = value.signalLossCueNumber;
    j["signallossHoldtime"] = value.signalLossHoldTime;
    j["signallossfadetime"] = value.signalLossFadeTime;
    j["signallossmode"] = value.signalLossMode;
    j["startupCueNUM"] = value.startupCueNumber;
    j["startupmode"] = value.startupMode;
}

void from_json(const json& j, IpConfig& value) {
    std::string text;
    readText(j, "ipaddress", text);
    value.ipAddress = stripLeadingZeros(text);
    readText(j, "netmask", text);
    value.subnetMask = stripLeadingZeros(text);
    readText(j, "gateway", text);
    value.gateway = stripLeadingZeros(text);
    std::int32_t mode = 0;
    readNumber<std::int32_t>(j, "addressmode", mode, 0);
    value.isDhcp = mode == 0;
}

void to_json(json& j, const IpConfig& value) {
    j = json::object();
    j["addressmode"] = static_cast<std::int32_t>(value.isDhcp ? 0 : 3);
    j["gateway"] = value.gateway;
    j["ipaddress"] = value.ipAddress;
    j["netmask"] = value.subnetMask;
}

void from_json(const json& j, IdentifyState& value) {
    long long status = 0;
    if (j.is_object()) {
        const auto it = j.find("IdentifyStatus");
        if (it != j.end()) {
            if (it->is_number()) {
                status = json_read::numberValue(*it).value_or(-1);
            } else if (it->is_string()) {
                // A string holding a number counts; jsonIntValue gives 0 for anything else.
                status = jsonIntValue(j, "IdentifyStatus", 0);
            }
        }
    }
    if (status < 0 || status > 255) {
        json_read::warnOutOfRange("IdentifyStatus", j.is_object() ? j.at("IdentifyStatus") : j, 0);
        status = 0;
    }
    value.status = static_cast<std::uint8_t>(status);
}

void from_json(const json& j, DmxPortStatus& value) {
    value.portStatus = jsonIntValue(j, "gtPortStatus", -1);
    value.deviceCount = jsonIntValue(j, "gtPortDeviceCount", -1);
}

void from_json(const json& j, DmxPort& value) {
    readText(j, "ptLabel", value.label);
    readNumber<std::uint16_t>(j, "ptUniverse", value.universe, 0);
    readNumber<std::uint8_t>(j, "ptMode", value.mode, 0);
    readNumber<std::uint16_t>(j, "ptSendValue", value.sendValue, 255);
    readNumber<std::uint8_t>(j, "ptCueResend", value.cueResend, 1);
    readNumber<std::uint8_t>(j, "ptProtocol", value.protocol, 0);
    readNumber<std::uint8_t>(j, "ptFramerate", value.framerate, 0);
    readNumber<std::uint8_t>(j, "ptRDM", value.rdm, 0);
    readNumber<std::uint8_t>(j, "ptMergeMode", value.mergeMode, 0);
    readNumber<std::uint16_t>(j, "ptMergeUniverse", value.mergeUniverse, 0);
    readNumber<std::uint16_t>(j, "ptResendUniverse", value.resendUniverse, 0);
    readNumber<std::uint8_t>(j, "ptResendProtocol", value.resendProtocol, 2);
    readNumber<std::uint8_t>(j, "ptClonePort", value.clonePort, 0);
    readNumber<std::uint16_t>(j, "ptPriority", value.priority, 100);
    readNumber<std::uint8_t>(j, "ptSignallossAct", value.signalLossAct, 0);
    readNumber<std::uint16_t>(j, "ptRangeFrom", value.rangeFrom, 1);
    readNumber<std::uint16_t>(j, "ptRangeTo", value.rangeTo, 512);
    readNumber<std::uint16_t>(j, "ptOffsetAddr", value.offsetAddr, 1);
    readNumber<std::uint8_t>(j, "ptSource", value.source, 0);
    readNumber<std::uint8_t>(j, "ptEmergencyMode", value.emergencyMode, 0);
    readNumber<std::uint8_t>(j, "ptEmergencyLevel", value.emergencyLevel, 255);
}

void to_json(json& j, const DmxPort& value) {
    j = json::object();
    j["ptClonePort"] = value.clonePort;
    j["ptCueResend"] = value.cueResend;
    j["ptEmergencyLevel"] = value.emergencyLevel;
    j["ptEmergencyMode"] = value.emergencyMode;
    j["ptFramerate"] = value.framerate;
    j["ptLabel"] = value.label;
    j["ptMergeMode"] = value.mergeMode;
    j["ptMergeUniverse"] = value.mergeUniverse;
    j["ptMode"] = value.mode;
    j["ptOffsetAddr"] = value.offsetAddr;
    j["ptPriority"] = value.priority;
    j["ptProtocol"] = value.protocol;
    j["ptRDM"] = value.rdm;
    j["ptRangeFrom"] = value.rangeFrom;
    j["ptRangeTo"] = value.rangeTo;
    j["ptResendProtocol"] = value.resendProtocol;
    j["ptResendUniverse"] = value.resendUniverse;
    j["ptSendValue"] = value.sendValue;
    j["ptSignallossAct"] = value.signalLossAct;
    j["ptSource"] = value.source;
    j["ptUniverse"] = value.universe;
}

void from_json(const json& j, DmxInput& value) {
    readText(j, "ptLabel", value.label);
    readNumber<std::uint8_t>(j, "ptMode", value.mode, 0);
    readNumber<std::uint16_t>(j, "ptPriority", value.priority, 100);
    readNumber<std::uint8_t>(j, "ptSignallossAct", value.signalLossAct, 0);
    readNumber<std::uint8_t>(j, "ptSource", value.source, 0);
    readNumber<std::uint16_t>(j, "ptSendValue", value.sendValue, 0);
    readNumber<std::uint16_t>(j, "ptUniverse", value.universe, 0);
    readNumber<std::uint8_t>(j, "ptProtocol", value.protocol, 0);
    readNumber<std::uint8_t>(j, "ptFramerate", value.frameRate, 0);
    readNumber<std::uint8_t>(j, "ptRDM", value.rdm, 0);
    readNumber<std::uint8_t>(j, "ptMergeMode", value.mergeMode, 0);
    readNumber<std::uint16_t>(j, "ptMergeUniverse", value.mergeUniverse, 0);
    readNumber<std::uint8_t>(j, "ptMergeProtocol", value.mergeProtocol, 0);
    readNumber<std::uint16_t>(j, "ptOffsetAddr", value.offsetAddr, 1);
    readNumber<std::uint16_t>(j, "ptRangeFrom", value.rangeFrom, 1);
    readNumber<std::uint16_t>(j, "ptRangeTo", value.rangeTo, 512);
}

void to_json(json& j, const DmxInput& value) {
    j = json::object();
    j["ptFramerate"] = value.frameRate;
    j["ptLabel"] = value.label;
    j["ptMergeMode"] = value.mergeMode;
    j["ptMergeProtocol"] = value.mergeProtocol;
    j["ptMergeUniverse"] = value.mergeUniverse;
    j["ptMode"] = value.mode;
    j["ptOffsetAddr"] = value.offsetAddr;
    j["ptPriority"] = value.priority;
    j["ptProtocol"] = value.protocol;
    j["ptRDM"] = value.rdm;
    j["ptRangeFrom"] = value.rangeFrom;
    j["ptRangeTo"] = value.rangeTo;
    j["ptSendValue"] = value.sendValue;
    j["ptSignallossAct"] = value.signalLossAct;
    j["ptUniverse"] = value.universe;
}

void from_json(const json& j, DmxMerge& value) {
    readNumber<std::uint8_t>(j, "MergerMode", value.mergeMode, 0);
    readNumber<std::uint16_t>(j, "MergerBackupTime", value.backupTime, 0);
    readNumber<std::uint16_t>(j, "MergerRestoreTime", value.restoreTime, 0);
    readNumber<std::uint8_t>(j, "MergerFrameRate", value.frameRate, 0);
    readNumber<std::uint16_t>(j, "MergerOffsetAddr", value.offsetAddr, 1);
    readNumber<std::uint16_t>(j, "MergerRangeFrom", value.rangeFrom, 1);
    readNumber<std::uint16_t>(j, "MergerRangeTo", value.rangeTo, 512);
}

void to_json(json& j, const DmxMerge& value) {
    j = json::object();
    j["MergerBackupTime"] = value.backupTime;
    j["MergerFrameRate"] = value.frameRate;
    j["MergerMode"] = value.mergeMode;
    j["MergerOffsetAddr"] = value.offsetAddr;
    j["MergerRangeFrom"] = value.rangeFrom;
    j["MergerRangeTo"] = value.rangeTo;
    j["MergerRestoreTime"] = value.restoreTime;
}

void from_json(const json& j, OutputSource& value) {
    readNumber<std::uint8_t>(j, "ptProtocol", value.protocol, 0);
    readNumber<std::uint16_t>(j, "ptUniverse", value.universe, 0);
}

void to_json(json& j, const OutputSource& value) {
    j = json::object();
    j["ptProtocol"] = value.protocol;
    j["ptUniverse"] = value.universe;
}

void from_json(const json& j, OutputPort& value) {
    readNumber<std::uint8_t>(j, "ptMode", value.mode, 0);
    readNumber<std::uint8_t>(j, "ptSendValue", value.sendValue, 0);
    readNumber<std::uint16_t>(j, "ptDMXAddress", value.dmxAddress, 1);
    readNumber<std::uint8_t>(j, "ptDefaultLevel", value.defaultLevel, 0);
    readNumber<std::uint8_t>(j, "ptLimitLevel", value.limitLevel, 100);
    readNumber<std::uint8_t>(j, "ptEmergencyMode", value.emergencyMode, 0);
    readNumber<std::uint8_t>(j, "ptEmergencyLevel", value.emergencyLevel, 0);
    readNumber<std::uint8_t>(j, "ptCurveMode", value.curveMode, 0);
}

void to_json(json& j, const OutputPort& value) {
    j = json::object();
    j["ptCurveMode"] = value.curveMode;
    j["ptDMXAddress"] = value.dmxAddress;
    j["ptDefaultLevel"] = value.defaultLevel;
    j["ptEmergencyLevel"] = value.emergencyLevel;
    j["ptEmergencyMode"] = value.emergencyMode;
    j["ptLimitLevel"] = value.limitLevel;
    j["ptMode"] = value.mode;
    j["ptSendValue"] = value.sendValue;
}

} // namespace kaldor

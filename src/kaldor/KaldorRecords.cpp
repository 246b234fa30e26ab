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

const json_read::Field<DeviceSettings> kDeviceSettingsFields[] = {
    {"DeviceName", &DeviceSettings::deviceName},
    {"DeviceType", &DeviceSettings::deviceType},
    {"DeviceID", &DeviceSettings::deviceId, 0},
    {"DisplayTimeout", &DeviceSettings::displayTimeout, 1},
    {"DisplayBrightness", &DeviceSettings::displayBrightness, 5},
    {"LEDBrightness", &DeviceSettings::ledBrightness, 6},
    {"HomeScreenMode", &DeviceSettings::homeScreenMode, 1},
    {"GlobalRDMmode", &DeviceSettings::globalRdmMode, 1},
    {"PINMode", &DeviceSettings::pinMode, 1},
    {"PinNum", &DeviceSettings::pinNumber, 0},
    {"UniverseMode", &DeviceSettings::universeMode, 1},
    {"ArtNetSyncMaster", &DeviceSettings::artNetSyncMaster, 0},
    {"sACNSyncMaster", &DeviceSettings::sacnSyncMaster, 0},
    {"signallossmode", &DeviceSettings::signalLossMode, 0},
    {"signallossHoldtime", &DeviceSettings::signalLossHoldTime, 0},
    {"signallossCueNUM", &DeviceSettings::signalLossCueNumber, 0},
    {"signallossfadetime", &DeviceSettings::signalLossFadeTime, 5},
    {"startupmode", &DeviceSettings::startupMode, 0},
    {"startupCueNUM", &DeviceSettings::startupCueNumber, 1},
};

void from_json(const json& j, DeviceSettings& value) { json_read::readFields(j, value, kDeviceSettingsFields); }

void to_json(json& j, const DeviceSettings& value) { json_read::writeFields(j, value, kDeviceSettingsFields); }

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

const json_read::Field<DmxPort> kDmxPortFields[] = {
    {"ptLabel", &DmxPort::label},
    {"ptUniverse", &DmxPort::universe, 0},
    {"ptMode", &DmxPort::mode, 0},
    {"ptSendValue", &DmxPort::sendValue, 255},
    {"ptCueResend", &DmxPort::cueResend, 1},
    {"ptProtocol", &DmxPort::protocol, 0},
    {"ptFramerate", &DmxPort::framerate, 0},
    {"ptRDM", &DmxPort::rdm, 0},
    {"ptMergeMode", &DmxPort::mergeMode, 0},
    {"ptMergeUniverse", &DmxPort::mergeUniverse, 0},
    {"ptResendUniverse", &DmxPort::resendUniverse, 0},
    {"ptResendProtocol", &DmxPort::resendProtocol, 2},
    {"ptClonePort", &DmxPort::clonePort, 0},
    {"ptPriority", &DmxPort::priority, 100},
    {"ptSignallossAct", &DmxPort::signalLossAct, 0},
    {"ptRangeFrom", &DmxPort::rangeFrom, 1},
    {"ptRangeTo", &DmxPort::rangeTo, 512},
    {"ptOffsetAddr", &DmxPort::offsetAddr, 1},
    {"ptSource", &DmxPort::source, 0},
    {"ptEmergencyMode", &DmxPort::emergencyMode, 0},
    {"ptEmergencyLevel", &DmxPort::emergencyLevel, 255},
};

void from_json(const json& j, DmxPort& value) { json_read::readFields(j, value, kDmxPortFields); }

void to_json(json& j, const DmxPort& value) { json_read::writeFields(j, value, kDmxPortFields); }

const json_read::Field<DmxInput> kDmxInputFields[] = {
    {"ptLabel", &DmxInput::label},
    {"ptMode", &DmxInput::mode, 0},
    {"ptPriority", &DmxInput::priority, 100},
    {"ptSignallossAct", &DmxInput::signalLossAct, 0},
    {"ptSource", &DmxInput::source, 0, false},
    {"ptSendValue", &DmxInput::sendValue, 0},
    {"ptUniverse", &DmxInput::universe, 0},
    {"ptProtocol", &DmxInput::protocol, 0},
    {"ptFramerate", &DmxInput::frameRate, 0},
    {"ptRDM", &DmxInput::rdm, 0},
    {"ptMergeMode", &DmxInput::mergeMode, 0},
    {"ptMergeUniverse", &DmxInput::mergeUniverse, 0},
    {"ptMergeProtocol", &DmxInput::mergeProtocol, 0},
    {"ptOffsetAddr", &DmxInput::offsetAddr, 1},
    {"ptRangeFrom", &DmxInput::rangeFrom, 1},
    {"ptRangeTo", &DmxInput::rangeTo, 512},
};

void from_json(const json& j, DmxInput& value) { json_read::readFields(j, value, kDmxInputFields); }

void to_json(json& j, const DmxInput& value) { json_read::writeFields(j, value, kDmxInputFields); }

const json_read::Field<DmxMerge> kDmxMergeFields[] = {
    {"MergerMode", &DmxMerge::mergeMode, 0},
    {"MergerBackupTime", &DmxMerge::backupTime, 0},
    {"MergerRestoreTime", &DmxMerge::restoreTime, 0},
    {"MergerFrameRate", &DmxMerge::frameRate, 0},
    {"MergerOffsetAddr", &DmxMerge::offsetAddr, 1},
    {"MergerRangeFrom", &DmxMerge::rangeFrom, 1},
    {"MergerRangeTo", &DmxMerge::rangeTo, 512},
};

void from_json(const json& j, DmxMerge& value) { json_read::readFields(j, value, kDmxMergeFields); }

void to_json(json& j, const DmxMerge& value) { json_read::writeFields(j, value, kDmxMergeFields); }

const json_read::Field<OutputSource> kOutputSourceFields[] = {
    {"ptProtocol", &OutputSource::protocol, 0},
    {"ptUniverse", &OutputSource::universe, 0},
};

void from_json(const json& j, OutputSource& value) { json_read::readFields(j, value, kOutputSourceFields); }

void to_json(json& j, const OutputSource& value) { json_read::writeFields(j, value, kOutputSourceFields); }

const json_read::Field<OutputPort> kOutputPortFields[] = {
    {"ptMode", &OutputPort::mode, 0},
    {"ptSendValue", &OutputPort::sendValue, 0},
    {"ptDMXAddress", &OutputPort::dmxAddress, 1},
    {"ptDefaultLevel", &OutputPort::defaultLevel, 0},
    {"ptLimitLevel", &OutputPort::limitLevel, 100},
    {"ptEmergencyMode", &OutputPort::emergencyMode, 0},
    {"ptEmergencyLevel", &OutputPort::emergencyLevel, 0},
    {"ptCurveMode", &OutputPort::curveMode, 0},
};

void from_json(const json& j, OutputPort& value) { json_read::readFields(j, value, kOutputPortFields); }

void to_json(json& j, const OutputPort& value) { json_read::writeFields(j, value, kOutputPortFields); }

} // namespace kaldor

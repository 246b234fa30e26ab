#include "kaldor/KaldorRestConversion.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/NXLogging.h"
#include "rest/model/KaldorCue.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorCueStatus.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDmxInput.h"
#include "rest/model/KaldorDmxMerge.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorEmergencyCue.h"
#include "rest/model/KaldorInfo.h"
#include "rest/model/KaldorIpConfig.h"
#include "rest/model/KaldorOutputPort.h"
#include "rest/model/KaldorPreset.h"
#include "rest/model/KaldorRemoteInput.h"
#include "rest/model/KaldorRemoteInputSettings.h"
#include "rest/model/KaldorTK8NetworkConfig.h"
#include "rest/model/KaldorUserPreset.h"

namespace kaldor {

namespace {

using nlohmann::json;

constexpr std::uint8_t kProtocolSacn = 1;    // "ptProtocol" of DMX ports and inputs
constexpr std::uint8_t kOutputProtocolNone = 2; // "ptProtocol" of the output source

// Reads one switch area (the gateway record's own JSON under the REST key) into the configuration, or
// leaves the configuration as it was when the REST record cannot hold a value.
void addSwitchArea(rest::KaldorTK8NetworkConfig& config, const char* key, json area) {
    json wrapper = json::object();
    wrapper.emplace(key, std::move(area));
    rest::KaldorTK8NetworkConfig trial = config;
    try {
        from_json(wrapper, trial);
    } catch (const json::exception& e) {
        NXLOG_WARNING()
            .event("protocol.kaldor.switch_area")
            .kv("area", key)
            .errorMessage(e.what())
            .message("Kaldor switch area left out: a value does not fit its record");
        return;
    }
    config = std::move(trial);
}

template <class Gateway, class Rest, class... Args>
std::vector<Rest> convertList(const std::vector<Gateway>& list, const Args&... args) {
    std::vector<Rest> out;
    out.reserve(list.size());
    for (const auto& element : list)
        out.push_back(toRest(element, args...));
    return out;
}

} // namespace

bool universeBaseApplies(const DeviceSettings* settings) {
    return settings != nullptr && settings->universeMode == 0;
}

std::int32_t shownUniverse(std::uint16_t universe, bool addBase) {
    return addBase ? static_cast<std::uint16_t>(universe + 1U) : universe;
}

rest::KaldorDeviceSettings toRest(const DeviceSettings& settings, const SwitchAreas& areas) {
    rest::KaldorDeviceSettings out;
    out.setDeviceName(settings.deviceName);
    out.setDeviceType(settings.deviceType);
    out.setDeviceId(settings.deviceId);
    out.setDisplayTimeout(settings.displayTimeout);
    out.setDisplayBrightness(settings.displayBrightness);
    out.setLedBrightness(settings.ledBrightness);
    out.setHomeScreenMode(settings.homeScreenMode);
    out.setGlobalRdmMode(settings.globalRdmMode);
    out.setPinMode(settings.pinMode);
    out.setPinNumber(settings.pinNumber);
    out.setUniverseMode(settings.universeMode);
    out.setArtNetSyncMaster(settings.artNetSyncMaster);
    out.setSacnSyncMaster(settings.sacnSyncMaster);
    out.setSignalLossMode(settings.signalLossMode);
    out.setSignalLossHoldTime(settings.signalLossHoldTime);
    out.setSignalLossCueNumber(settings.signalLossCueNumber);
    out.setSignalLossFadeTime(settings.signalLossFadeTime);
    out.setStartupMode(settings.startupMode);
    out.setStartupCueNumber(settings.startupCueNumber);

    rest::KaldorTK8NetworkConfig tk8;
    if (areas.qos != nullptr)
        addSwitchArea(tk8, "qosConfig", *areas.qos);
    if (areas.vlans != nullptr)
        addSwitchArea(tk8, "vlanConfigs", *areas.vlans);
    if (areas.ports != nullptr)
        addSwitchArea(tk8, "ports", *areas.ports);
    if (areas.igmp != nullptr)
        addSwitchArea(tk8, "igmpConfig", *areas.igmp);
    if (areas.igmpGroups != nullptr)
        addSwitchArea(tk8, "igmpGroups", *areas.igmpGroups);
    if (areas.igmpDefault != nullptr)
        addSwitchArea(tk8, "igmpDefaultConfig", *areas.igmpDefault);
    if (areas.portStatus != nullptr)
        addSwitchArea(tk8, "portStatus", *areas.portStatus);
    out.setTk8(tk8);
    return out;
}

rest::KaldorDmxPort toRest(const DmxPort& port, bool universeBase) {
    const bool mainBase = universeBase && port.protocol != kProtocolSacn;
    const bool resendBase = universeBase && port.resendProtocol != kProtocolSacn;
    rest::KaldorDmxPort out;
    out.setLabel(port.label);
    out.setUniverse(shownUniverse(port.universe, mainBase));
    out.setMode(port.mode);
    out.setSendValue(port.sendValue);
    out.setCueResend(port.cueResend);
    out.setProtocol(port.protocol);
    out.setFramerate(port.framerate);
    out.setRdm(port.rdm);
    out.setMergeMode(port.mergeMode);
    out.setMergeUniverse(shownUniverse(port.mergeUniverse, mainBase));
    out.setResendUniverse(shownUniverse(port.resendUniverse, resendBase));
    out.setResendProtocol(port.resendProtocol);
    out.setClonePort(port.clonePort);
    out.setPriority(port.priority);
    out.setSignalLossAct(port.signalLossAct);
    out.setRangeFrom(port.rangeFrom);
    out.setRangeTo(port.rangeTo);
    out.setOffsetAddr(port.offsetAddr);
    out.setSource(port.source);
    out.setEmergencyMode(port.emergencyMode);
    out.setEmergencyLevel(port.emergencyLevel);
    out.setStatus(port.status.portStatus);
    out.setDeviceCount(port.status.deviceCount);
    return out;
}

rest::KaldorDmxInput toRest(const DmxInput& input, bool universeBase) {
    rest::KaldorDmxInput out;
    out.setLabel(input.label);
    out.setSignalLossAct(input.signalLossAct);
    out.setSource(input.source != 0 ? input.source : input.mode);
    out.setSendValue(input.sendValue);
    out.setUniverse(shownUniverse(input.universe, universeBase && input.protocol != kProtocolSacn));
    out.setProtocol(input.protocol);
    out.setFrameRate(input.frameRate);
    out.setRdm(input.rdm);
    out.setMerge(input.mergeMode);
    out.setMergeUniverse(shownUniverse(input.mergeUniverse, universeBase && input.mergeProtocol != kProtocolSacn));
    out.setMergeProtocol(input.mergeProtocol);
    out.setOffsetAddr(input.offsetAddr);
    out.setRangeFrom(input.rangeFrom);
    out.setRangeTo(input.rangeTo);
    return out;
}

rest::KaldorDmxMerge toRest(const DmxMerge& merge) {
    rest::KaldorDmxMerge out;
    out.setMergeMode(merge.mergeMode);
    out.setBackupTime(merge.backupTime);
    out.setRestoreTime(merge.restoreTime);
    out.setFrameRate(merge.frameRate);
    out.setOffsetAddr(merge.offsetAddr);
    out.setRangeFrom(merge.rangeFrom);
    out.setRangeTo(merge.rangeTo);
    return out;
}

rest::KaldorIpConfig toRest(const IpConfig& ipConfig) {
    rest::KaldorIpConfig out;
    out.setIpAddress(ipConfig.ipAddress);
    out.setSubnetMask(ipConfig.subnetMask);
    out.setGateway(ipConfig.gateway);
    out.setIsDhcp(ipConfig.isDhcp);
    return out;
}

rest::KaldorCue toRest(const Cue& cue) {
    rest::KaldorCue out;
    out.setIdx(cue.index);
    out.setName(cue.name);
    out.setFadeTime(cue.fadeTime);
    out.setHoldTime(cue.holdTime);
    out.setLinkCue(cue.linkCue);
    out.setDmxData(std::vector<std::int32_t>(cue.dmxData.begin(), cue.dmxData.end()));
    return out;
}

rest::KaldorPreset toRest(const KaldorPreset& preset) {
    rest::KaldorPreset out;
    out.setIndex(preset.index);
    out.setName(preset.name);
    out.setUniverseA(preset.universeA);
    out.setUniverseB(preset.universeB);
    out.setHidden(preset.hidden);
    out.setUniverse2(preset.universe2);
    out.setUniverse3(preset.universe3);
    if (!preset.addressMode.empty())
        out.setAddressMode(preset.addressMode);
    return out;
}

rest::KaldorUserPreset toRest(const UserPreset& preset) {
    rest::KaldorUserPreset out;
    out.setIndex(preset.index);
    out.setOwner(preset.owner);
    out.setName(preset.name);
    return out;
}

rest::KaldorRemoteInput toRest(const RemoteInput& input, bool universeBase) {
    // Both fall-backs from the values as read, so that neither feeds the other.
    const std::uint16_t artNet = input.sourceArtNetUniverse != 0 ? input.sourceArtNetUniverse : input.sourceUniverse;
    const std::uint16_t generic = input.sourceUniverse != 0 ? input.sourceUniverse : input.sourceArtNetUniverse;
    rest::KaldorRemoteInput out;
    out.setIndex(input.index);
    out.setActionEvent(input.actionEvent);
    out.setActionCueNum(input.actionCueNum);
    out.setActionCueMode(input.actionCueMode);
    out.setActionPresetNum(input.actionPresetNum);
    out.setActionUserPresetNum(input.actionUserPresetNum);
    out.setActionSendValue(input.actionSendValue);
    out.setActionSendLevel(input.actionSendLevel);
    out.setTriggerSource(input.triggerSource);
    out.setSourcePortNum(input.sourcePortNum);
    out.setSourcePort(input.sourcePort);
    out.setSourceAddress(input.sourceAddress);
    out.setSourceArtNetUniverse(shownUniverse(artNet, universeBase));
    out.setSourceSacnUniverse(input.sourceSacnUniverse);
    out.setSourceUniverse(shownUniverse(generic, universeBase));
    return out;
}

rest::KaldorRemoteInputSettings toRest(const RemoteInputSettings& settings) {
    rest::KaldorRemoteInputSettings out;
    out.setInputPriority(settings.inputPriority);
    return out;
}

rest::KaldorCueSettings toRest(const CueSettings& settings) {
    rest::KaldorCueSettings out;
    out.setResendEthernet(settings.resendEthernet);
    out.setFadeOffTime(settings.fadeOffTime);
    out.setResendPriority(settings.resendPriority);
    return out;
}

rest::KaldorCueStatus toRest(const CueStatus& status) {
    rest::KaldorCueStatus out;
    out.setRunningCueName(status.runningCueName);
    return out;
}

rest::KaldorOutputPort toRest(const OutputPort& port, const OutputSource* source, bool universeBase) {
    rest::KaldorOutputPort out;
    if (source != nullptr) {
        out.setProtocol(source->protocol);
        out.setUniverse(shownUniverse(source->universe, universeBase && source->protocol != kOutputProtocolNone));
    } else {
        out.setProtocol(0);
        out.setUniverse(0);
    }
    out.setMode(port.mode);
    out.setSendValue(port.sendValue);
    out.setDmxAddress(port.dmxAddress);
    out.setDefaultLevel(port.defaultLevel);
    out.setLimitLevel(port.limitLevel);
    out.setEmergencyMode(port.emergencyMode);
    out.setEmergencyLevel(port.emergencyLevel);
    out.setCurveMode(port.curveMode);
    return out;
}

rest::KaldorEmergencyCue toRest(const EmergencyCue& cue) {
    rest::KaldorEmergencyCue out;
    out.setCueNumber(cue.cueNumber);
    out.setAction(cue.action);
    out.setSendValue(cue.sendValue);
    out.setFadeOffTime(cue.fadeOffTime);
    out.setHoldTime(cue.holdTime);
    return out;
}

rest::KaldorInfo toRest(const GatewaySections& s) {
    const bool base = universeBaseApplies(s.settings);
    rest::KaldorInfo info;
    if (s.settings != nullptr)
        info.setSettings(toRest(*s.settings, s.switchAreas));
    if (s.dmxPorts != nullptr)
        info.setDmxPorts(convertList<DmxPort, rest::KaldorDmxPort>(*s.dmxPorts, base));
    if (s.outputPorts != nullptr)
        info.setOutputPorts(convertList<OutputPort, rest::KaldorOutputPort>(*s.outputPorts, s.outputSource, base));
    if (s.dmxInputs != nullptr)
        info.setDmxInputs(convertList<DmxInput, rest::KaldorDmxInput>(*s.dmxInputs, base));
    if (s.dmxMerge != nullptr)
        info.setDmxMerge(toRest(*s.dmxMerge));
    if (s.ipConfig != nullptr)
        info.setIpConfig(toRest(*s.ipConfig));
    if (s.cues != nullptr)
        info.setCues(convertList<Cue, rest::KaldorCue>(*s.cues));
    if (s.cueSettings != nullptr)
        info.setCueSettings(toRest(*s.cueSettings));
    if (s.cueStatus != nullptr)
        info.setCueStatus(toRest(*s.cueStatus));
    if (s.presets != nullptr)
        info.setPresets(convertList<KaldorPreset, rest::KaldorPreset>(*s.presets));
    if (s.userPresets != nullptr)
        info.setUserPresets(convertList<UserPreset, rest::KaldorUserPreset>(*s.userPresets));
    if (s.remoteInputs != nullptr)
        info.setRemoteInputs(convertList<RemoteInput, rest::KaldorRemoteInput>(*s.remoteInputs, base));
    if (s.remoteInputSettings != nullptr)
        info.setRemoteInputSettings(toRest(*s.remoteInputSettings));
    if (s.emergencyCue != nullptr)
        info.setEmergencyCue(toRest(*s.emergencyCue));
    return info;
}

} // namespace kaldor

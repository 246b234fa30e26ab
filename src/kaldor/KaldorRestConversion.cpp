/*
 * Turns gateway records into the REST objects that clients receive. Plain values run through
 * compile-time tables that pair a gateway member with a REST setter, and the toRest overloads then
 * fill in by hand what needs a rule, such as a universe, a fall-back or a widened list. The toRest
 * for GatewaySections is the top of the path: it works out the universe base once from the
 * settings and hands it down to the lists whose universes depend on it. Switch areas take another
 * road, as JSON read into a tk8 object inside the settings. No state is kept between calls.
 */
#include "kaldor/KaldorRestConversion.h"

#include "kaldor/KaldorDeviceInfo.h"

#include <string>
#include <tuple>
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
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorDmxInputUpdate.h"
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

// Also compared with a port's resend protocol and an input's merge protocol. A universe under this
// code is shown as read, without the base.
constexpr std::uint8_t kProtocolSacn = 1;    // "ptProtocol" of DMX ports and inputs
// The only code that exempts the output source from the base. Its protocol 1 does not, unlike a
// DMX port's, so the two constants cannot stand in for each other.
constexpr std::uint8_t kOutputProtocolNone = 2; // "ptProtocol" of the output source

// Reads one switch area (the gateway record's own JSON under the REST key) into the configuration, or
// leaves the configuration as it was when the REST record cannot hold a value.
void addSwitchArea(rest::KaldorTK8NetworkConfig& config, const char* key, json area) {
    // An object with this one key, so that the REST record's own reader can be used for a single
    // area and a failure concerns that area alone.
    json wrapper = json::object();
    wrapper.emplace(key, std::move(area));
    // Starting from a copy carries along the areas that earlier calls added, and an exception
    // halfway through the read spoils only the copy.
    rest::KaldorTK8NetworkConfig trial = config;
    try {
        from_json(wrapper, trial);
    } catch (const json::exception& e) {
        // Covers the JSON library's exceptions, such as a wrong type or a missing key. Other
        // exceptions pass on to the caller.
        NXLOG_WARNING()
            .event("protocol.kaldor.switch_area")
            .kv("area", key)
            .errorMessage(e.what())
            .message("Kaldor switch area left out: a value does not fit its record");
        return;
    }
    // Reached only after a complete read, so config gains the whole area or nothing of it.
    config = std::move(trial);
}

// One plain field: the gateway record's member and the REST record's setter that takes its value as it
// is (fields that are shown differently, such as universes, are set by hand).
template <class Record, class Value, class Rest, class Param>
struct FieldPair {
    // Value and the setter's Param are separate types, so a setter may take a const reference or a
    // wider integer than the member holds. The ordinary implicit conversion happens at the call.
    Value Record::*member;
    void (Rest::*set)(Param);
};
// Lets the tables write FieldPair{member, setter} without naming four types; before C++20 an
// aggregate gets no such deduction by itself. Param is deduced from the setter's address, so a
// setter listed in a table must have a single overload.
template <class Record, class Value, class Rest, class Param>
FieldPair(Value Record::*, void (Rest::*)(Param)) -> FieldPair<Record, Value, Rest, Param>;

// Unpacks the table and calls one setter per pair, from left to right in table order. A pair for
// the wrong record or REST class does not compile, but a field missing from a table goes
// unnoticed, so a new plain field needs its own entry.
template <class Record, class Rest, class... Pairs>
void copyFields(const Record& in, Rest& out, const std::tuple<Pairs...>& table) {
    std::apply([&](const auto&... pair) { ((out.*pair.set)(in.*pair.member), ...); }, table);
}

// universeMode is copied as the gateway's code, although the same value also decides whether
// universes are shifted. The tk8 part has no entry because toRest builds it from the switch areas.
constexpr std::tuple kRestDeviceSettingsFields{
    FieldPair{&DeviceSettings::deviceName, &rest::KaldorDeviceSettings::setDeviceName},
    FieldPair{&DeviceSettings::deviceType, &rest::KaldorDeviceSettings::setDeviceType},
    FieldPair{&DeviceSettings::deviceId, &rest::KaldorDeviceSettings::setDeviceId},
    FieldPair{&DeviceSettings::displayTimeout, &rest::KaldorDeviceSettings::setDisplayTimeout},
    FieldPair{&DeviceSettings::displayBrightness, &rest::KaldorDeviceSettings::setDisplayBrightness},
    FieldPair{&DeviceSettings::ledBrightness, &rest::KaldorDeviceSettings::setLedBrightness},
    FieldPair{&DeviceSettings::homeScreenMode, &rest::KaldorDeviceSettings::setHomeScreenMode},
    FieldPair{&DeviceSettings::globalRdmMode, &rest::KaldorDeviceSettings::setGlobalRdmMode},
    FieldPair{&DeviceSettings::pinMode, &rest::KaldorDeviceSettings::setPinMode},
    FieldPair{&DeviceSettings::pinNumber, &rest::KaldorDeviceSettings::setPinNumber},
    FieldPair{&DeviceSettings::universeMode, &rest::KaldorDeviceSettings::setUniverseMode},
    FieldPair{&DeviceSettings::artNetSyncMaster, &rest::KaldorDeviceSettings::setArtNetSyncMaster},
    FieldPair{&DeviceSettings::sacnSyncMaster, &rest::KaldorDeviceSettings::setSacnSyncMaster},
    FieldPair{&DeviceSettings::signalLossMode, &rest::KaldorDeviceSettings::setSignalLossMode},
    FieldPair{&DeviceSettings::signalLossHoldTime, &rest::KaldorDeviceSettings::setSignalLossHoldTime},
    FieldPair{&DeviceSettings::signalLossCueNumber, &rest::KaldorDeviceSettings::setSignalLossCueNumber},
    FieldPair{&DeviceSettings::signalLossFadeTime, &rest::KaldorDeviceSettings::setSignalLossFadeTime},
    FieldPair{&DeviceSettings::startupMode, &rest::KaldorDeviceSettings::setStartupMode},
    FieldPair{&DeviceSettings::startupCueNumber, &rest::KaldorDeviceSettings::setStartupCueNumber},
};

// The three universes and the two status values are absent because toRest sets them: the universes
// may need the base, and the status pair sits in a nested record.
constexpr std::tuple kRestDmxPortFields{
    FieldPair{&DmxPort::label, &rest::KaldorDmxPort::setLabel},
    FieldPair{&DmxPort::mode, &rest::KaldorDmxPort::setMode},
    FieldPair{&DmxPort::sendValue, &rest::KaldorDmxPort::setSendValue},
    FieldPair{&DmxPort::cueResend, &rest::KaldorDmxPort::setCueResend},
    FieldPair{&DmxPort::protocol, &rest::KaldorDmxPort::setProtocol},
    FieldPair{&DmxPort::framerate, &rest::KaldorDmxPort::setFramerate},
    FieldPair{&DmxPort::rdm, &rest::KaldorDmxPort::setRdm},
    FieldPair{&DmxPort::mergeMode, &rest::KaldorDmxPort::setMergeMode},
    FieldPair{&DmxPort::resendProtocol, &rest::KaldorDmxPort::setResendProtocol},
    FieldPair{&DmxPort::clonePort, &rest::KaldorDmxPort::setClonePort},
    FieldPair{&DmxPort::priority, &rest::KaldorDmxPort::setPriority},
    FieldPair{&DmxPort::signalLossAct, &rest::KaldorDmxPort::setSignalLossAct},
    FieldPair{&DmxPort::rangeFrom, &rest::KaldorDmxPort::setRangeFrom},
    FieldPair{&DmxPort::rangeTo, &rest::KaldorDmxPort::setRangeTo},
    FieldPair{&DmxPort::offsetAddr, &rest::KaldorDmxPort::setOffsetAddr},
    FieldPair{&DmxPort::source, &rest::KaldorDmxPort::setSource},
    FieldPair{&DmxPort::emergencyMode, &rest::KaldorDmxPort::setEmergencyMode},
    FieldPair{&DmxPort::emergencyLevel, &rest::KaldorDmxPort::setEmergencyLevel},
};

// The input's mergeMode goes to a setter called setMerge. Source and both universes are left to
// toRest, since source has a fall-back and the universes may need the base.
constexpr std::tuple kRestDmxInputFields{
    FieldPair{&DmxInput::label, &rest::KaldorDmxInput::setLabel},
    FieldPair{&DmxInput::signalLossAct, &rest::KaldorDmxInput::setSignalLossAct},
    FieldPair{&DmxInput::sendValue, &rest::KaldorDmxInput::setSendValue},
    FieldPair{&DmxInput::protocol, &rest::KaldorDmxInput::setProtocol},
    FieldPair{&DmxInput::frameRate, &rest::KaldorDmxInput::setFrameRate},
    FieldPair{&DmxInput::rdm, &rest::KaldorDmxInput::setRdm},
    FieldPair{&DmxInput::mergeMode, &rest::KaldorDmxInput::setMerge},
    FieldPair{&DmxInput::mergeProtocol, &rest::KaldorDmxInput::setMergeProtocol},
    FieldPair{&DmxInput::offsetAddr, &rest::KaldorDmxInput::setOffsetAddr},
    FieldPair{&DmxInput::rangeFrom, &rest::KaldorDmxInput::setRangeFrom},
    FieldPair{&DmxInput::rangeTo, &rest::KaldorDmxInput::setRangeTo},
};

// The merge record has no universe here, so its toRest needs no base.
constexpr std::tuple kRestDmxMergeFields{
    FieldPair{&DmxMerge::mergeMode, &rest::KaldorDmxMerge::setMergeMode},
    FieldPair{&DmxMerge::backupTime, &rest::KaldorDmxMerge::setBackupTime},
    FieldPair{&DmxMerge::restoreTime, &rest::KaldorDmxMerge::setRestoreTime},
    FieldPair{&DmxMerge::frameRate, &rest::KaldorDmxMerge::setFrameRate},
    FieldPair{&DmxMerge::offsetAddr, &rest::KaldorDmxMerge::setOffsetAddr},
    FieldPair{&DmxMerge::rangeFrom, &rest::KaldorDmxMerge::setRangeFrom},
    FieldPair{&DmxMerge::rangeTo, &rest::KaldorDmxMerge::setRangeTo},
};

constexpr std::tuple kIpConfigFields{
    FieldPair{&IpConfig::ipAddress, &rest::KaldorIpConfig::setIpAddress},
    FieldPair{&IpConfig::subnetMask, &rest::KaldorIpConfig::setSubnetMask},
    FieldPair{&IpConfig::gateway, &rest::KaldorIpConfig::setGateway},
    FieldPair{&IpConfig::isDhcp, &rest::KaldorIpConfig::setIsDhcp},
};

// dmxData is missing because its levels must be widened to 32-bit integers first, which toRest
// does.
constexpr std::tuple kCueFields{
    FieldPair{&Cue::index, &rest::KaldorCue::setIdx},
    FieldPair{&Cue::name, &rest::KaldorCue::setName},
    FieldPair{&Cue::fadeTime, &rest::KaldorCue::setFadeTime},
    FieldPair{&Cue::holdTime, &rest::KaldorCue::setHoldTime},
    FieldPair{&Cue::linkCue, &rest::KaldorCue::setLinkCue},
};

// The preset universes count as plain fields: they are copied as read, without the base that port
// and input universes may get. addressMode is left to toRest because it is set only when it holds
// text.
constexpr std::tuple kPresetFields{
    FieldPair{&KaldorPreset::index, &rest::KaldorPreset::setIndex},
    FieldPair{&KaldorPreset::name, &rest::KaldorPreset::setName},
    FieldPair{&KaldorPreset::universeA, &rest::KaldorPreset::setUniverseA},
    FieldPair{&KaldorPreset::universeB, &rest::KaldorPreset::setUniverseB},
    FieldPair{&KaldorPreset::hidden, &rest::KaldorPreset::setHidden},
    FieldPair{&KaldorPreset::universe2, &rest::KaldorPreset::setUniverse2},
    FieldPair{&KaldorPreset::universe3, &rest::KaldorPreset::setUniverse3},
};

constexpr std::tuple kUserPresetFields{
    FieldPair{&UserPreset::index, &rest::KaldorUserPreset::setIndex},
    FieldPair{&UserPreset::owner, &rest::KaldorUserPreset::setOwner},
    FieldPair{&UserPreset::name, &rest::KaldorUserPreset::setName},
};

// The sACN universe is plain and keeps the gateway's number. The Art-Net and generic universes are
// set in toRest, where each can stand in for the other.
constexpr std::tuple kRemoteInputFields{
    FieldPair{&RemoteInput::index, &rest::KaldorRemoteInput::setIndex},
    FieldPair{&RemoteInput::actionEvent, &rest::KaldorRemoteInput::setActionEvent},
    FieldPair{&RemoteInput::actionCueNum, &rest::KaldorRemoteInput::setActionCueNum},
    FieldPair{&RemoteInput::actionCueMode, &rest::KaldorRemoteInput::setActionCueMode},
    FieldPair{&RemoteInput::actionPresetNum, &rest::KaldorRemoteInput::setActionPresetNum},
    FieldPair{&RemoteInput::actionUserPresetNum, &rest::KaldorRemoteInput::setActionUserPresetNum},
    FieldPair{&RemoteInput::actionSendValue, &rest::KaldorRemoteInput::setActionSendValue},
    FieldPair{&RemoteInput::actionSendLevel, &rest::KaldorRemoteInput::setActionSendLevel},
    FieldPair{&RemoteInput::triggerSource, &rest::KaldorRemoteInput::setTriggerSource},
    FieldPair{&RemoteInput::sourcePortNum, &rest::KaldorRemoteInput::setSourcePortNum},
    FieldPair{&RemoteInput::sourcePort, &rest::KaldorRemoteInput::setSourcePort},
    FieldPair{&RemoteInput::sourceAddress, &rest::KaldorRemoteInput::setSourceAddress},
    FieldPair{&RemoteInput::sourceSacnUniverse, &rest::KaldorRemoteInput::setSourceSacnUniverse},
};

constexpr std::tuple kCueSettingsFields{
    FieldPair{&CueSettings::resendEthernet, &rest::KaldorCueSettings::setResendEthernet},
    FieldPair{&CueSettings::fadeOffTime, &rest::KaldorCueSettings::setFadeOffTime},
    FieldPair{&CueSettings::resendPriority, &rest::KaldorCueSettings::setResendPriority},
};

// Protocol and universe have no entry because they do not belong to the port record; toRest takes
// them from the gateway's output source.
constexpr std::tuple kRestOutputPortFields{
    FieldPair{&OutputPort::mode, &rest::KaldorOutputPort::setMode},
    FieldPair{&OutputPort::sendValue, &rest::KaldorOutputPort::setSendValue},
    FieldPair{&OutputPort::dmxAddress, &rest::KaldorOutputPort::setDmxAddress},
    FieldPair{&OutputPort::defaultLevel, &rest::KaldorOutputPort::setDefaultLevel},
    FieldPair{&OutputPort::limitLevel, &rest::KaldorOutputPort::setLimitLevel},
    FieldPair{&OutputPort::emergencyMode, &rest::KaldorOutputPort::setEmergencyMode},
    FieldPair{&OutputPort::emergencyLevel, &rest::KaldorOutputPort::setEmergencyLevel},
    FieldPair{&OutputPort::curveMode, &rest::KaldorOutputPort::setCurveMode},
};

constexpr std::tuple kRestEmergencyCueFields{
    FieldPair{&EmergencyCue::cueNumber, &rest::KaldorEmergencyCue::setCueNumber},
    FieldPair{&EmergencyCue::action, &rest::KaldorEmergencyCue::setAction},
    FieldPair{&EmergencyCue::sendValue, &rest::KaldorEmergencyCue::setSendValue},
    FieldPair{&EmergencyCue::fadeOffTime, &rest::KaldorEmergencyCue::setFadeOffTime},
    FieldPair{&EmergencyCue::holdTime, &rest::KaldorEmergencyCue::setHoldTime},
};

// Gateway can be deduced from the list, but Rest appears only in the return type, so callers must
// name it. The extra arguments go unchanged to the toRest of each element, and their types help to
// pick the overload: DmxPort needs a bool, OutputPort a source pointer and a bool.
template <class Gateway, class Rest, class... Args>
std::vector<Rest> convertList(const std::vector<Gateway>& list, const Args&... args) {
    std::vector<Rest> out;
    out.reserve(list.size());
    // Keeps the gateway's order. An empty list gives an empty list, which the caller still sets,
    // so clients can tell it from a section that was not read.
    for (const auto& element : list)
        out.push_back(toRest(element, args...));
    return out;
}

} // namespace

// Takes the address of the value held inside info, without a copy. The result is usable only while
// info lives and its areas are neither reset nor replaced.
SwitchAreas switchAreasOf(const KaldorDeviceInfo& info) {
    SwitchAreas areas;
    areas.qos = info.qosConfig ? &*info.qosConfig : nullptr;
    areas.vlans = info.vlanConfigs ? &*info.vlanConfigs : nullptr;
    areas.ports = info.networkPorts ? &*info.networkPorts : nullptr;
    areas.igmp = info.igmpConfig ? &*info.igmpConfig : nullptr;
    areas.igmpGroups = info.igmpGroups ? &*info.igmpGroups : nullptr;
    areas.igmpDefault = info.igmpDefaultConfig ? &*info.igmpDefaultConfig : nullptr;
    areas.portStatus = info.networkPortStatus ? &*info.networkPortStatus : nullptr;
    return areas;
}

// Unknown settings count as no base, so universes are shown as read until the settings are known.
// With universeMode 0 a gateway universe 0 is shown as 1; with another mode it stays 0.
bool universeBaseApplies(const DeviceSettings* settings) {
    return settings != nullptr && settings->universeMode == 0;
}

std::int32_t shownUniverse(std::uint16_t universe, bool addBase) {
    // The sum is made in unsigned int, where 65535 + 1 is 65536; the cast back to 16 bits makes it
    // 0. Other values simply rise by one, 511 to 512. The result is never negative.
    return addBase ? static_cast<std::uint16_t>(universe + 1U) : universe;
}

// Copies the plain settings, then collects the known switch areas in one tk8 object.
rest::KaldorDeviceSettings toRest(const DeviceSettings& settings, const SwitchAreas& areas) {
    rest::KaldorDeviceSettings out;
    copyFields(settings, out, kRestDeviceSettingsFields);

    // Handed to each addSwitchArea call in turn, so it gathers the areas that fit. One that does
    // not fit is dropped without losing those before or after it.
    rest::KaldorTK8NetworkConfig tk8;
    // Passing the record as a json argument converts it with the gateway's own JSON keys. The
    // quoted key must be the REST record's name for the area, as it decides which field the reader
    // fills.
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
    // The default uses the same record type as igmpConfig, so only the key tells them apart.
    if (areas.igmpDefault != nullptr)
        addSwitchArea(tk8, "igmpDefaultConfig", *areas.igmpDefault);
    if (areas.portStatus != nullptr)
        addSwitchArea(tk8, "portStatus", *areas.portStatus);
    // Set even when no area was added, so a client finds a tk8 object whenever it finds settings.
    out.setTk8(tk8);
    return out;
}

rest::KaldorDmxPort toRest(const DmxPort& port, bool universeBase) {
    // Universe and merge universe share the port's main protocol, while the resend universe
    // follows its own. With the base on, protocol 1, resend protocol 0 and both universes 5, the
    // client sees universe 5 and resend universe 6.
    const bool mainBase = universeBase && port.protocol != kProtocolSacn;
    const bool resendBase = universeBase && port.resendProtocol != kProtocolSacn;
    rest::KaldorDmxPort out;
    copyFields(port, out, kRestDmxPortFields);
    out.setUniverse(shownUniverse(port.universe, mainBase));
    out.setMergeUniverse(shownUniverse(port.mergeUniverse, mainBase));
    out.setResendUniverse(shownUniverse(port.resendUniverse, resendBase));
    out.setStatus(port.status.portStatus);
    out.setDeviceCount(port.status.deviceCount);
    return out;
}

rest::KaldorDmxInput toRest(const DmxInput& input, bool universeBase) {
    rest::KaldorDmxInput out;
    copyFields(input, out, kRestDmxInputFields);
    // A source of 0 counts as not given, and mode takes its place: source 0 with mode 3 is shown
    // as 3, source 2 with mode 3 as 2.
    out.setSource(input.source != 0 ? input.source : input.mode);
    out.setUniverse(shownUniverse(input.universe, universeBase && input.protocol != kProtocolSacn));
    // Unlike a port, an input has a separate protocol for its merge universe, so one of the two
    // may be shifted while the other is not.
    out.setMergeUniverse(shownUniverse(input.mergeUniverse, universeBase && input.mergeProtocol != kProtocolSacn));
    return out;
}

rest::KaldorDmxMerge toRest(const DmxMerge& merge) {
    rest::KaldorDmxMerge out;
    copyFields(merge, out, kRestDmxMergeFields);
    return out;
}

rest::KaldorIpConfig toRest(const IpConfig& ipConfig) {
    rest::KaldorIpConfig out;
    copyFields(ipConfig, out, kIpConfigFields);
    return out;
}

rest::KaldorCue toRest(const Cue& cue) {
    rest::KaldorCue out;
    copyFields(cue, out, kCueFields);
    // The iterator pair converts level by level into the wider integer type, keeping channel order
    // and length. The vectors differ in element type, so a plain assignment would not compile.
    out.setDmxData(std::vector<std::int32_t>(cue.dmxData.begin(), cue.dmxData.end()));
    return out;
}

rest::KaldorPreset toRest(const KaldorPreset& preset) {
    rest::KaldorPreset out;
    copyFields(preset, out, kPresetFields);
    // With no text the field stays unset, which a client can tell apart from an address mode that
    // was reported.
    if (!preset.addressMode.empty())
        out.setAddressMode(preset.addressMode);
    return out;
}

rest::KaldorUserPreset toRest(const UserPreset& preset) {
    rest::KaldorUserPreset out;
    copyFields(preset, out, kUserPresetFields);
    return out;
}

rest::KaldorRemoteInput toRest(const RemoteInput& input, bool universeBase) {
    // Both fall-backs from the values as read, so that neither feeds the other.
    const std::uint16_t artNet = input.sourceArtNetUniverse != 0 ? input.sourceArtNetUniverse : input.sourceUniverse;
    // With Art-Net 0 and generic 7 both become 7, and the base shows both as 8. When both are read
    // as 0 no fall-back helps, and the base shows them as 1.
    const std::uint16_t generic = input.sourceUniverse != 0 ? input.sourceUniverse : input.sourceArtNetUniverse;
    rest::KaldorRemoteInput out;
    copyFields(input, out, kRemoteInputFields);
    // No protocol is tested here, so the base alone decides, even for an input whose trigger is
    // something else.
    out.setSourceArtNetUniverse(shownUniverse(artNet, universeBase));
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
    copyFields(settings, out, kCueSettingsFields);
    return out;
}

rest::KaldorCueStatus toRest(const CueStatus& status) {
    rest::KaldorCueStatus out;
    out.setRunningCueName(status.runningCueName);
    return out;
}

// The output source is one per gateway, so the ports of one list show the same protocol and
// universe, while mode, address and levels are their own.
rest::KaldorOutputPort toRest(const OutputPort& port, const OutputSource* source, bool universeBase) {
    rest::KaldorOutputPort out;
    copyFields(port, out, kRestOutputPortFields);
    if (source != nullptr) {
        out.setProtocol(source->protocol);
        out.setUniverse(shownUniverse(source->universe, universeBase && source->protocol != kOutputProtocolNone));
    } else {
        // Explicit zeros rather than unset fields, and no base: an unknown source shows universe
        // 0, where a known source with universe 0 and the base on shows 1.
        out.setProtocol(0);
        out.setUniverse(0);
    }
    return out;
}

rest::KaldorEmergencyCue toRest(const EmergencyCue& cue) {
    rest::KaldorEmergencyCue out;
    copyFields(cue, out, kRestEmergencyCueFields);
    return out;
}

// Each section is converted only when its pointer is set, and the pointers are independent of one
// another except for the settings and the output source.
rest::KaldorInfo toRest(const GatewaySections& s) {
    // Computed once for the whole record, so its ports, inputs, outputs and remote inputs cannot
    // end up with different numbering.
    const bool base = universeBaseApplies(s.settings);
    rest::KaldorInfo info;
    // Switch areas travel inside the settings, so known areas do not appear while the settings
    // themselves are null.
    if (s.settings != nullptr)
        info.setSettings(toRest(*s.settings, s.switchAreas));
    if (s.dmxPorts != nullptr)
        info.setDmxPorts(convertList<DmxPort, rest::KaldorDmxPort>(*s.dmxPorts, base));
    // The output source is shown only through the ports: without a port list it has no place in
    // the result, and with a list but no source each port gets zeros.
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

namespace ks::kaldor_model {

// The records write only their set fields: an empty object is an update that sets nothing.
bool hasAnyFieldSet(const org::openapitools::server::model::KaldorDmxPortUpdate& update) {
    // Counts keys, not values, so a field set to 0 or to an empty text still makes this true. Keep
    // the parentheses: with braces the library may build a one-element array around the record,
    // which is not empty.
    return !nlohmann::json(update).empty();
}

bool hasAnyFieldSet(const org::openapitools::server::model::KaldorDmxInputUpdate& update) {
    return !nlohmann::json(update).empty();
}

} // namespace ks::kaldor_model

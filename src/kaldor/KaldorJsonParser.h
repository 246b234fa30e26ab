#pragma once
#include <optional>
#include <string>
#include <vector>

#include "kaldor/KaldorCueRecords.h"
#include "kaldor/KaldorNetworkRecords.h"
#include "kaldor/KaldorRecords.h"

namespace kaldor {

// One parser per gateway page: body text in, record (or list) out. A parser never throws: any failure
// (not JSON, nested deeper than 64 levels, an envelope code other than 200, a member of the wrong kind)
// is logged at error level with the event "protocol.kaldor.http_get" and gives an empty result. Partial
// lists are never returned.
//
// The reply envelope: {"code": 200, "data": document} hands on "data" (any kind, null included); an
// object with "code" 200 and no "data", an object without "code" and any non-object are the document
// themselves; another code fails with "Kaldor API response code <code>", a code that is not a number
// with the library's type error. Bodies must be strict JSON (no comments).
//
// Object pages read the payload into a new record. Strict lists need an array (each element a new
// record; one bad element fails the page). Lenient lists (cues, presets, user presets, remote inputs)
// take a non-array as an empty list and number their elements by position.
// Stateless; any thread.
class KaldorJsonParser {
public:
    static std::optional<DeviceIndex> parseIndex(const std::string& body);             // "/index.json"
    static std::optional<DeviceSettings> parseSettings(const std::string& body);       // "/Setting.json"
    static std::optional<std::vector<DmxPort>> parseDmxPorts(const std::string& body); // "/DMXPorts.json"
    // "/DMXPortsGet.json"; logs its failures as a plain line.
    static std::optional<std::vector<DmxPortStatus>> parseDmxPortStatus(const std::string& body);
    static std::optional<OutputSource> parseOutputSource(const std::string& body);           // "/OutputSource.json"
    static std::optional<std::vector<OutputPort>> parseOutputPorts(const std::string& body); // "/OutputPorts.json"
    static std::optional<std::vector<DmxInput>> parseDmxInputs(const std::string& body);     // "/DMXInputab.json"
    static std::optional<std::vector<DmxInput>> parseDmxInputsTQ10(const std::string& body); // "/DMXInputAB.json"
    static std::optional<DmxMerge> parseDmxMerge(const std::string& body);                   // "/DMXInputMerger.json"
    static std::optional<IpConfig> parseIpConfig(const std::string& body);                   // "/IP.json"
    static std::optional<std::vector<Cue>> parseCues(const std::string& body);               // "/Cues.json"
    static std::optional<std::vector<KaldorPreset>> parseKaldorPresets(const std::string& body); // "/Presets.json"
    static std::optional<std::vector<UserPreset>> parseUserPresets(const std::string& body); // "/UserPresets.json"
    static std::optional<CueSettings> parseCueSettings(const std::string& body);             // "/CuesSetting.json"
    static std::optional<CueStatus> parseCueStatus(const std::string& body);                 // "/CuesStatus.json"
    static std::optional<IdentifyState> parseIdentify(const std::string& body);              // "/Identify.json"
    static std::optional<std::vector<RemoteInput>> parseRemoteInputs(const std::string& body); // "/RemoteInputs.json"
    static std::optional<RemoteInputSettings> parseRemoteInputSettings(const std::string& body); // "/RemoteInputsSetting.json"
    static std::optional<EmergencyCue> parseEmergencyCue(const std::string& body);           // "/EmergencyKey.json"
    static std::optional<std::vector<NetworkPort>> parseNetworkPorts(const std::string& body); // "/NetPortsSet.json"
    static std::optional<std::vector<NetworkPortStatus>> parseNetworkPortStatus(const std::string& body); // "/NetPortsGet.json"
    static std::optional<std::vector<NetworkVlan>> parseNetworkVlans(const std::string& body); // "/NetVlanSet.json"
    static std::optional<std::vector<NetworkIgmpGroup>> parseNetworkIgmpGroups(const std::string& body); // "/NetIgmpGroupGet.json"
    static std::optional<NetworkQoS> parseNetworkQoS(const std::string& body);               // "/NetQosSet.json"
    static std::optional<NetworkIgmp> parseNetworkIgmp(const std::string& body); // "/NetIgmpSet.json", "/NetIgmpDefault.json"
    static std::optional<std::vector<NetworkIgmp>> parseNetworkIgmps(const std::string& body);
};

} // namespace kaldor

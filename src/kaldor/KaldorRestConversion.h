#pragma once
#include <cstdint>
#include <vector>

#include "kaldor/KaldorCueRecords.h"
#include "kaldor/KaldorNetworkRecords.h"
#include "kaldor/KaldorRecords.h"

// The gateway records (as read from the gateway's pages) turned into the REST records that clients see:
// the device presentation, the command runner's read-backs and its previous values all go through
// these functions, so a client sees one numbering whichever path filled a record.
//
// Every field of the REST record is set (the presets' addressMode only when the gateway reports one),
// integers keep the gateway's codes, and the universes follow the universe numbering: when the
// gateway's settings are known and their "UniverseMode" is 0 (the gateway's universe 1 is Art-Net
// 0-0), universes are shown one higher, in 16 bits (65535 shows as 0), under each record's protocol
// condition. Writes subtract the same 1.
//
// The REST records are only declared here; include "rest/model/<Class>.h" for the ones you use.
// Pure functions of their arguments; any thread.
namespace org::openapitools::server::model {
class KaldorCue;
class KaldorCueSettings;
class KaldorCueStatus;
class KaldorDeviceSettings;
class KaldorDmxInput;
class KaldorDmxMerge;
class KaldorDmxPort;
class KaldorDmxPortUpdate;
class KaldorDmxInputUpdate;
class KaldorEmergencyCue;
class KaldorInfo;
class KaldorIpConfig;
class KaldorOutputPort;
class KaldorPreset;
class KaldorRemoteInput;
class KaldorRemoteInputSettings;
class KaldorUserPreset;
} // namespace org::openapitools::server::model

namespace kaldor {

namespace rest = org::openapitools::server::model;

// The TK8 switch areas that are known for a gateway; null for an area never read. Borrowed: the
// pointers must stay valid for the call.
struct SwitchAreas {
    const NetworkQoS* qos = nullptr;
    const std::vector<NetworkVlan>* vlans = nullptr;
    const std::vector<NetworkPort>* ports = nullptr;
    const NetworkIgmp* igmp = nullptr;
    const std::vector<NetworkIgmpGroup>* igmpGroups = nullptr;
    const NetworkIgmp* igmpDefault = nullptr;
    const std::vector<NetworkPortStatus>* portStatus = nullptr;
};

// Every data section known for one gateway; null for a section never read. Borrowed, as above.
struct GatewaySections {
    const DeviceSettings* settings = nullptr;
    SwitchAreas switchAreas;
    const std::vector<DmxPort>* dmxPorts = nullptr;
    const std::vector<DmxInput>* dmxInputs = nullptr;
    const DmxMerge* dmxMerge = nullptr;
    const IpConfig* ipConfig = nullptr;
    const std::vector<Cue>* cues = nullptr;
    const std::vector<KaldorPreset>* presets = nullptr;
    const std::vector<UserPreset>* userPresets = nullptr;
    const std::vector<RemoteInput>* remoteInputs = nullptr;
    const RemoteInputSettings* remoteInputSettings = nullptr;
    const CueSettings* cueSettings = nullptr;
    const CueStatus* cueStatus = nullptr;
    const OutputSource* outputSource = nullptr;
    const std::vector<OutputPort>* outputPorts = nullptr;
    const EmergencyCue* emergencyCue = nullptr;
};

struct KaldorDeviceInfo;

// The switch areas a gateway record holds (borrowed from it).
SwitchAreas switchAreasOf(const KaldorDeviceInfo& info);

// Whether universes are shown one higher: the settings are known and their "UniverseMode" is 0.
bool universeBaseApplies(const DeviceSettings* settings);

// The universe a client sees: one higher in 16 bits when `addBase`, else unchanged.
std::int32_t shownUniverse(std::uint16_t universe, bool addBase);

// The settings with a `tk8` object that carries each known switch area (read through the gateway's own
// JSON keys, which the REST records share); `tk8` is set even when no area is known. An area that the
// REST record cannot hold (a VLAN index beyond 32 bits) is left out with a warning.
rest::KaldorDeviceSettings toRest(const DeviceSettings& settings, const SwitchAreas& switchAreas);
// "universe" and "mergeUniverse" + base unless "ptProtocol" is 1 (sACN); "resendUniverse" + base unless
// "ptResendProtocol" is 1; the port status pair as read (-1 when the status page lacked it).
rest::KaldorDmxPort toRest(const DmxPort& port, bool universeBase);
// "source" is "ptSource", or "ptMode" where "ptSource" is 0; "universe" + base unless "ptProtocol" is 1,
// "mergeUniverse" + base unless "ptMergeProtocol" is 1. "ptPriority" is not shown.
rest::KaldorDmxInput toRest(const DmxInput& input, bool universeBase);
rest::KaldorDmxMerge toRest(const DmxMerge& merge);
rest::KaldorIpConfig toRest(const IpConfig& ipConfig);
// The 512 levels widened to integers, in channel order.
rest::KaldorCue toRest(const Cue& cue);
rest::KaldorPreset toRest(const KaldorPreset& preset);
rest::KaldorUserPreset toRest(const UserPreset& preset);
// The Art-Net universe falls back to the generic one when 0, and the generic one to the Art-Net one
// (the page reader already applies the latter); both + base with no protocol condition. The sACN
// universe is shown as read.
rest::KaldorRemoteInput toRest(const RemoteInput& input, bool universeBase);
rest::KaldorRemoteInputSettings toRest(const RemoteInputSettings& settings);
rest::KaldorCueSettings toRest(const CueSettings& settings);
rest::KaldorCueStatus toRest(const CueStatus& status);
// `source` is the gateway's one output source (null when never read: protocol 0 and universe 0); its
// universe + base unless its protocol is 2 (none).
rest::KaldorOutputPort toRest(const OutputPort& port, const OutputSource* source, bool universeBase);
rest::KaldorEmergencyCue toRest(const EmergencyCue& cue);

// The whole state record: one set section per known section, in the gateway's order for the lists
// (a known empty list is set and empty); unknown sections stay unset.
rest::KaldorInfo toRest(const GatewaySections& sections);

} // namespace kaldor

// Whether a port or input update asks for anything: an element with no field set is skipped by the
// writes (it stands only for its position in the list).
namespace ks::kaldor_model {
bool hasAnyFieldSet(const org::openapitools::server::model::KaldorDmxPortUpdate& update);
bool hasAnyFieldSet(const org::openapitools::server::model::KaldorDmxInputUpdate& update);
} // namespace ks::kaldor_model

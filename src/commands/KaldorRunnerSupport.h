#pragma once
// What the gateway runner's files share: KaldorCommandRunner.cpp (command plumbing, settings, reboot,
// reset), KaldorRunnerIdentify.cpp, KaldorRunnerIpConfig.cpp, KaldorRunnerReadBack.cpp (the read-back
// table of the written sections), KaldorRunnerSections.cpp (the section writes) and KaldorRunnerActions.cpp
// (cues, presets, the emergency-cue test and the uploads). Only they include it.

#include "commands/KaldorCommandRunner.h"

#include <atomic>
#include <filesystem>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "commands/Command.h"
#include "commands/IdentifyReflection.h"
#include "commands/IpSettings.h"
#include "commands/KaldorCommandOutcomes.h"
#include "commands/KaldorUploadFile.h"
#include "commands/PropertyUpdateTracker.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/IPv4.h"
#include "foundation/NXLogging.h"
#include "foundation/StringFunctions.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorEndpoint.h"
#include "kaldor/KaldorRestConversion.h"
#include "llrp/ResolvedDevice.h"
#include "rest/model/KaldorDeviceSettings.h"
#include "rest/model/KaldorDmxInput.h"
#include "rest/model/KaldorDmxMerge.h"
#include "rest/model/KaldorDmxPort.h"
#include "rest/model/KaldorEmergencyCue.h"
#include "rest/model/KaldorOutputPort.h"
#include "rest/model/KaldorRemoteInput.h"
#include "rest/model/KaldorRemoteInputSettings.h"
#include "rest/model/KaldorUserPreset.h"
#include "rest/model/KaldorDeviceSettingsUpdate.h"
#include "rest/model/KaldorIpConfig.h"
#include "rest/model/KaldorIpConfigUpdate.h"
#include "rest/model/KaldorDmxPortUpdate.h"
#include "rest/model/KaldorDmxInputUpdate.h"
#include "rest/model/KaldorDmxMergeUpdate.h"
#include "rest/model/KaldorRemoteInputUpdate.h"
#include "rest/model/KaldorRemoteInputSettingsUpdate.h"
#include "rest/model/KaldorOutputPortUpdate.h"
#include "rest/model/KaldorEmergencyCueUpdate.h"
#include "rest/model/KaldorNetworkPort.h"
#include "rest/model/KaldorNetworkQoS.h"
#include "rest/model/KaldorNetworkVlan.h"
#include "rest/model/KaldorNetworkIgmp.h"
#include "rest/model/KaldorCueOption.h"
#include "rest/model/KaldorCueSettings.h"
#include "rest/model/KaldorRunCue.h"
#include "rest/model/KaldorSaveCue.h"
#include "rest/model/KaldorLoadUserPreset.h"
#include "rest/model/KaldorLoadFactoryPreset.h"
#include "rest/model/KaldorSaveUserPreset.h"

namespace kaldor_runner {

using json = nlohmann::json;
using Target = KaldorCommandRunner::Target;
using kaldor::HttpResult;

inline constexpr const char* kPropertyChange = "api.device.property_change";
inline constexpr const char* kTq10 = "KALDOR TQ10";
inline constexpr int kShortTimeoutSeconds = 10;
inline constexpr int kLongTimeoutSeconds = 20;

const char* operationName(DevicePropertyType type);

Command makeKaldorCommand(const ResolvedDevice& device, DevicePropertyType type, json previous, json expected,
                          int timeoutSeconds, const std::optional<std::string>& requestId);

Command withSendTimeVerdict(Command c);

bool keptDuringSend(const std::string& id, const CommandCheckResult& verdict);

NXLogging::LogContext asyncCallbackContext(const std::string& deviceId, const std::string& requestId,
                                           const char* origin);

Target targetOf(const ResolvedDevice& device, const Command& c);

bool universeBase(const kaldor::KaldorDeviceInfo* info);

org::openapitools::server::model::KaldorNetworkVlan toModelNetworkVlan(const kaldor::NetworkVlan& vlan,
                                                                       std::size_t position);

void logRefusal(const std::string& deviceId, const char* what, const std::string& field);

inline CommandResult refused(DeviceError::Kind kind) { return std::unexpected(CommandError(DeviceError{kind})); }

// The unified device named by the target, found again under the tick lock (owner-aware: the tick thread
// and callers that hold it already pass straight through), with its gateway record (null when it has
// none). False, and `step` not run, when the device is gone.
template <class F>
bool withUnifiedDevice(const Target& target, F&& step) {
    if (!target.managers) return false;
    const auto uuid = StringFunctions::stringToUUID(target.deviceId);
    if (!uuid) return false;
    const TickLock lock = target.managers->lockTickExecution();
    UnifiedDeviceManager* devices = target.managers->unifiedDeviceManager();
    UnifiedDevice* device = devices ? devices->findDeviceByUuid(*uuid) : nullptr;
    if (!device) return false;
    step(*device, dynamic_cast<kaldor::KaldorDeviceInfo*>(device->getDeviceInfo(UnifiedDevice::KALDOR)));
    return true;
}

// The gateway record of the resolved device, read by `read` under the tick lock; `read` gets null when
// the device has no record yet.
template <class F>
void readGatewayRecord(const ResolvedDevice& device, F&& read) {
    TickLock lock;
    if (device.networkManagers) lock = device.networkManagers->lockTickExecution();
    const kaldor::KaldorDeviceInfo* info =
        device.unifiedDevice
            ? dynamic_cast<const kaldor::KaldorDeviceInfo*>(device.unifiedDevice->getDeviceInfo(UnifiedDevice::KALDOR))
            : nullptr;
    read(info);
}

// The gateway sections a write lays its request over, as the gateway record holds them (copied under
// the tick lock when the write is submitted), completed in the send step by reads of the ones the record
// lacks: a write never resets a gateway value the request did not name to a start value.
struct KnownSections {
    std::optional<kaldor::DeviceSettings> settings;
    std::optional<std::vector<kaldor::DmxPort>> dmxPorts;
    std::optional<std::vector<kaldor::DmxInput>> dmxInputs;
    std::optional<kaldor::DmxMerge> dmxMerge;
    std::optional<std::vector<kaldor::Cue>> cues;
    std::optional<std::vector<kaldor::RemoteInput>> remoteInputs;
    std::optional<kaldor::RemoteInputSettings> remoteInputSettings;
    std::optional<kaldor::OutputSource> outputSource;
    std::optional<std::vector<kaldor::OutputPort>> outputPorts;
    std::optional<kaldor::EmergencyCue> emergencyCue;
    std::string recordDeviceType;  // the model the record names of its own (index), else empty

    // The model: the record's own name, else the settings page's.
    std::string deviceType() const {
        return !recordDeviceType.empty() || !settings ? recordDeviceType : settings->deviceType;
    }
    // Whether client universes are one above the gateway's (the settings page decides).
    bool universeBase() const { return kaldor::universeBaseApplies(settings ? &*settings : nullptr); }
    // Whether `section` is known (outputPorts: the output source and the ports both).
    bool holds(kaldor::KaldorEndpoint section) const;
};

// The sections the resolved device's gateway record holds (none without a record), under the tick lock.
KnownSections knownSections(const ResolvedDevice& device);
// The same for the target's device, as its record holds them now: what a send step lays its request over.
KnownSections knownSections(const Target& target);

// Reads, in the order given, each section of `needs` that `known` lacks, from the gateway (held weakly),
// and stores each one read in `known` and in the gateway record (when the device is still there). `done`
// gets Success once every section is known (at once when nothing had to be read), else the first failed
// read's result and its section; nothing is read after a failure.
void readMissingSections(const KaldorCommandRunner::Target& target, const std::weak_ptr<kaldor::KaldorDevice>& gateway,
                         std::shared_ptr<KnownSections> known, std::vector<kaldor::KaldorEndpoint> needs,
                         std::function<void(HttpResult, kaldor::KaldorEndpoint)> done);

// The verdict of a write whose section could not be read first: nothing was posted.
CommandCheckResult sectionReadFailure(HttpResult result, kaldor::KaldorEndpoint section);

// Lays request values into gateway fields. A value that does not fit its field is refused (the first
// such field's name kept) rather than cut to its low bits: a brightness of 300 must not become 44, nor
// a port rate of 258 become 2.
struct FieldLayer {
    std::optional<std::string> bad;
    template <class T>
    void put(const char* name, bool isSet, int64_t value, T& field) {
        if (!isSet || bad) return;
        if (value < int64_t(std::numeric_limits<T>::min()) || value > int64_t(std::numeric_limits<T>::max())) {
            bad = name;
            return;
        }
        field = static_cast<T>(value);
    }
};

template <class Record, class Convert>
json arrayOf(const std::vector<Record>& records, Convert convert) {
    json out = json::array();
    for (const Record& record : records) out.push_back(convert(record));
    return out;
}

// `KALDOR_LAY(layer, update, Name, name, field)`: the update's `name` into `field` when set.
#define KALDOR_LAY(layer, u, Name, name, field) (layer).put(#name, (u).name##IsSet(), (u).get##Name(), field)

}  // namespace kaldor_runner

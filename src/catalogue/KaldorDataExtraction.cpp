#include "catalogue/KaldorDataExtraction.h"

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "catalogue/FirmwareVersionLookup.h"
#include "catalogue/VersionCompare.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/DeviceMacAddress.h"
#include "foundation/NXLogging.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "kaldor/KaldorRestConversion.h"
#include "rest/model/KaldorCue.h"

namespace {

namespace rest = org::openapitools::server::model;

// The areas that failed to convert, by device and area: a failing area is logged once until it converts
// again. A leaf lock; nothing is called while it is held.
class ConversionFailures {
public:
    // True when the failure is new (log it).
    bool failed(std::string_view device, const char* area) {
        std::lock_guard lock(mutex_);
        return failures_.emplace(std::string(device), area).second;
    }
    void converted(std::string_view device, const char* area) {
        std::lock_guard lock(mutex_);
        if (failures_.empty())
            return;
        auto it = failures_.find(std::pair<std::string, std::string>(std::string(device), area));
        if (it != failures_.end())
            failures_.erase(it);
    }

private:
    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> failures_;
};

ConversionFailures& conversionFailures() {
    static ConversionFailures failures;
    return failures;
}

// Runs one area's conversion; a failure leaves the area out and the extraction goes on.
template <class Convert>
void convertArea(std::string_view deviceKey, const char* area, Convert&& convert) {
    try {
        convert();
        conversionFailures().converted(deviceKey, area);
    } catch (const std::exception& e) {
        if (conversionFailures().failed(deviceKey, area)) {
            NXLOG_WARNING()
                .event("catalogue.kaldor.area_skipped")
                .kv("device", deviceKey)
                .kv("area", area)
                .kv("error_message", e.what())
                .message("Gateway data area left out: it does not convert");
        }
    }
}

template <class Out, class In, class Fn>
std::vector<Out> convertList(const std::vector<In>& list, Fn&& fn) {
    std::vector<Out> out;
    out.reserve(list.size());
    for (const auto& item : list)
        out.push_back(fn(item));
    return out;
}

std::string upperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

}  // namespace

bool containsKaldorManufacturerToken(std::string_view text) {
    const std::string upper = upperAscii(text);
    return upper.find("KALDOR") != std::string::npos || upper.find("BRASKEN LIGHTING") != std::string::npos;
}

bool containsKaldorToken(std::string_view text) { return upperAscii(text).find("KALDOR") != std::string::npos; }

KaldorDeviceData extractKaldorData(const kaldor::KaldorDeviceInfo& record, const IFirmwareVersionLookup* firmware,
                                   std::string_view deviceKey) {
    KaldorDeviceData data;
    data.macAddress = DeviceMacAddress::normalize(record.macAddress);
    data.firmwareVersion = record.firmwareVersion;
    data.webVersion = record.webVersion;
    data.onTime = record.onTime;
    data.httpPort = record.httpPort;
    if (!record.apiBasePath.empty())
        data.apiBasePath = record.apiBasePath;

    std::string key = record.model;
    if (key.empty() && record.settings)
        key = record.settings->deviceType;
    if (firmware && !key.empty()) {
        if (auto entry = firmware->findEntry(key)) {
            if (entry->firmwareVersion && !entry->firmwareVersion->empty())
                data.latestFirmwareVersion = entry->firmwareVersion;
            if (entry->webVersion && !entry->webVersion->empty())
                data.latestWebVersion = entry->webVersion;
            const bool firmwareOlder = data.latestFirmwareVersion &&
                                       ks::version::isOlderVersion(*data.firmwareVersion, *data.latestFirmwareVersion);
            const bool webOlder =
                data.latestWebVersion && ks::version::isOlderVersion(*data.webVersion, *data.latestWebVersion);
            data.hasUpgradeAvailable = firmwareOlder || webOlder;
        }
    }

    data.status = record.state == 1 ? "connected" : record.state == 2 ? "disconnected" : "unknown";

    auto& info = data.info;
    const bool base = kaldor::universeBaseApplies(record.settings ? &*record.settings : nullptr);
    if (record.settings)
        convertArea(deviceKey, "settings", [&] {
            info.setSettings(kaldor::toRest(*record.settings, kaldor::switchAreasOf(record)));
        });
    if (record.dmxPorts)
        convertArea(deviceKey, "dmxPorts", [&] {
            info.setDmxPorts(convertList<rest::KaldorDmxPort>(
                *record.dmxPorts, [&](const kaldor::DmxPort& p) { return kaldor::toRest(p, base); }));
        });
    if (record.dmxInputs)
        convertArea(deviceKey, "dmxInputs", [&] {
            info.setDmxInputs(convertList<rest::KaldorDmxInput>(
                *record.dmxInputs, [&](const kaldor::DmxInput& p) { return kaldor::toRest(p, base); }));
        });
    if (record.dmxMerge)
        convertArea(deviceKey, "dmxMerge", [&] { info.setDmxMerge(kaldor::toRest(*record.dmxMerge)); });
    if (record.ipConfig)
        convertArea(deviceKey, "ipConfig", [&] { info.setIpConfig(kaldor::toRest(*record.ipConfig)); });
    if (record.cues)
        convertArea(deviceKey, "cues", [&] {
            info.setCues(convertList<rest::KaldorCue>(*record.cues,
                                                      [](const kaldor::Cue& c) { return kaldor::toRest(c); }));
        });
    if (record.presets)
        convertArea(deviceKey, "presets", [&] {
            info.setPresets(convertList<rest::KaldorPreset>(
                *record.presets, [](const kaldor::KaldorPreset& p) { return kaldor::toRest(p); }));
        });
    if (record.userPresets)
        convertArea(deviceKey, "userPresets", [&] {
            info.setUserPresets(convertList<rest::KaldorUserPreset>(
                *record.userPresets, [](const kaldor::UserPreset& p) { return kaldor::toRest(p); }));
        });
    if (record.remoteInputs)
        convertArea(deviceKey, "remoteInputs", [&] {
            info.setRemoteInputs(convertList<rest::KaldorRemoteInput>(
                *record.remoteInputs, [&](const kaldor::RemoteInput& r) { return kaldor::toRest(r, base); }));
        });
    if (record.remoteInputSettings)
        convertArea(deviceKey, "remoteInputSettings",
                    [&] { info.setRemoteInputSettings(kaldor::toRest(*record.remoteInputSettings)); });
    if (record.cueSettings)
        convertArea(deviceKey, "cueSettings", [&] { info.setCueSettings(kaldor::toRest(*record.cueSettings)); });
    if (record.cueStatus)
        convertArea(deviceKey, "cueStatus", [&] { info.setCueStatus(kaldor::toRest(*record.cueStatus)); });
    if (record.identifyState)
        data.identifying = record.identifyState->status == 2;
    if (record.outputPorts)
        convertArea(deviceKey, "outputPorts", [&] {
            const kaldor::OutputSource* source = record.outputSource ? &*record.outputSource : nullptr;
            info.setOutputPorts(convertList<rest::KaldorOutputPort>(
                *record.outputPorts, [&](const kaldor::OutputPort& p) { return kaldor::toRest(p, source, base); }));
        });
    if (record.emergencyCue)
        convertArea(deviceKey, "emergencyCue", [&] { info.setEmergencyCue(kaldor::toRest(*record.emergencyCue)); });
    return data;
}

std::optional<KaldorDeviceData> extractKaldorData(const UnifiedDevice& device, const IFirmwareVersionLookup* firmware) {
    if (!device.supportsProtocol(UnifiedDevice::KALDOR))
        return std::nullopt;
    const auto* record = dynamic_cast<const kaldor::KaldorDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::KALDOR));
    if (!record)
        return std::nullopt;
    return extractKaldorData(*record, firmware, device.getIdAsString());
}

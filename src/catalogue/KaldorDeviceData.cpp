#include "catalogue/KaldorDeviceData.h"

#include <utility>

namespace {

template <class T>
void take(std::optional<T>& to, std::optional<T>& from) {
    to = std::move(from);
    from.reset();
}

}  // namespace

KaldorDeviceData::KaldorDeviceData(KaldorDeviceData&& other) noexcept { *this = std::move(other); }

KaldorDeviceData& KaldorDeviceData::operator=(KaldorDeviceData&& other) noexcept {
    if (this == &other)
        return *this;
    take(macAddress, other.macAddress);
    take(firmwareVersion, other.firmwareVersion);
    take(webVersion, other.webVersion);
    take(latestFirmwareVersion, other.latestFirmwareVersion);
    take(latestWebVersion, other.latestWebVersion);
    take(hasUpgradeAvailable, other.hasUpgradeAvailable);
    take(onTime, other.onTime);
    take(httpPort, other.httpPort);
    take(apiBasePath, other.apiBasePath);
    take(status, other.status);
    take(identifying, other.identifying);
    take(settings, other.settings);
    take(dmxPorts, other.dmxPorts);
    take(dmxInputs, other.dmxInputs);
    take(dmxMerge, other.dmxMerge);
    take(ipConfig, other.ipConfig);
    take(cues, other.cues);
    take(cueSettings, other.cueSettings);
    take(cueStatus, other.cueStatus);
    take(presets, other.presets);
    take(userPresets, other.userPresets);
    take(remoteInputs, other.remoteInputs);
    take(remoteInputSettings, other.remoteInputSettings);
    take(emergencyCue, other.emergencyCue);
    take(outputPorts, other.outputPorts);
    return *this;
}

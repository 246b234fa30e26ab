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
    info = std::move(other.info);
    other.info = KaldorInfo{};
    return *this;
}

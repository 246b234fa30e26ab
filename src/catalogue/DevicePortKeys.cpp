/*
 * Reduces a device's extracted ports to ordered, distinct keys, so that a list position leads back
 * to a port number and its owner.
 */
#include "catalogue/DevicePortKeys.h"
#include <algorithm>
#include "rest/UIDevice.h"

PortOwner portOwnerOf(const org::openapitools::server::model::Port& raw) {
    // The text the device factory writes for a Sig-Net entry (UnifiedDeviceUtils::protocolToString).
    return raw.getProtocol() == "SigNet" ? PortOwner::Signet : PortOwner::ArtNet;
}

std::vector<DevicePortKey> devicePortKeys(const UIDevice& device) {
    std::vector<DevicePortKey> keys;
    keys.reserve(device.extractedPorts.size());
    for (const auto& raw : device.extractedPorts) keys.push_back({raw.getIndex(), portOwnerOf(raw)});
    std::sort(keys.begin(), keys.end());
    // unique drops only equal neighbours, hence the sort first: ports 2, 1, 1 of one owner become
    // 1, 2.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::optional<DevicePortKey> devicePortKeyAt(const UIDevice& device, std::size_t position) {
    std::vector<DevicePortKey> keys = devicePortKeys(device);
    if (position >= keys.size()) return std::nullopt;
    return keys[position];
}

#include "rest/UIDevice.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

using org::openapitools::server::model::Device;

UIDevice::UIDevice() : UIDevice(std::string{}) {}

UIDevice::UIDevice(const std::string& id) {
    setId(id);
    setReadOnly(false);
}

std::optional<UIDevice::Port> UIDevice::getPortAtIndex(uint16_t index) const {
    for (const Port& port : m_Ports.get()) {
        if (port.getIndex() == index)
            return port;
    }
    return std::nullopt;
}

std::string formatUtcSeconds(UIDevice::WallTime time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text, length);
}

void UIDevice::setLastSeen(WallTime time) { Device::setLastSeen(formatUtcSeconds(time)); }

void UIDevice::setLastPolled(WallTime time) { Device::setLastPolled(formatUtcSeconds(time)); }

nlohmann::json UIDevice::toSummaryJson() const {
    // The detail lists are most of a fixture's JSON: emptied on a copy of the record (cheap next to
    // building their JSON), they are never built only to be erased.
    Device light(*this);
    light.setSlots({});
    light.unsetSlots();
    light.setSensors({});
    light.unsetSensors();
    light.setRdmDeviceMap({});
    light.unsetRdmDeviceMap();
    light.setAvailableLanguages({});
    light.unsetKaldorInfo();
    nlohmann::json j;
    to_json(j, light);
    j["stableId"] = stableId;
    j["problematic"] = problematic;
    if (!problemReason.empty())
        j["problemReason"] = problemReason;
    if (kaldorSummary)
        j["kaldorInfo"] = *kaldorSummary;
    else
        j.erase("kaldorInfo");
    // The detail keys, which views load on demand.
    for (const char* key : {"slots", "rdmDeviceMap", "subDeviceCount", "sensorCount", "sensors", "availableLanguages",
                            "bootSoftwareVersion", "factoryDefaults", "deviceHours", "lampHours", "lampStrikes",
                            "lampState", "lampOnMode", "devicePowerCycles"})
        j.erase(key);
    return j;
}

bool UIDevice::operator==(const UIDevice& other) const {
    return Device::operator==(other) && extractedPorts == other.extractedPorts && stableId == other.stableId &&
           kaldorSummary == other.kaldorSummary && problematic == other.problematic &&
           problemReason == other.problemReason && sharesParentIp == other.sharesParentIp;
}

void to_json(nlohmann::json& j, const UIDevice& device) {
    to_json(j, static_cast<const Device&>(device));
    j["stableId"] = device.stableId;
    j["problematic"] = device.problematic;
    if (!device.problemReason.empty())
        j["problemReason"] = device.problemReason;
}

void from_json(const nlohmann::json& j, UIDevice& device) {
    from_json(j, static_cast<Device&>(device));
    // The own stable id is the one the device JSON carries; the base key of the same name is not kept
    // apart from it.
    device.unsetStableId();
    device.stableId = j.contains("stableId") ? j.at("stableId").get<std::string>() : std::string{};
    device.problematic = j.contains("problematic") ? j.at("problematic").get<bool>() : false;
    device.problemReason = j.contains("problemReason") ? j.at("problemReason").get<std::string>() : std::string{};
}

namespace ks::network {

std::optional<std::string> canonicalStableId(std::string_view stableId, std::string_view rdmUid,
                                             std::string_view macAddress) {
    if (!stableId.empty())
        return std::string(stableId);
    if (!rdmUid.empty())
        return "rdm:" + std::string(rdmUid);
    std::string mac = normalizeMac(macAddress);
    if (!mac.empty())
        return "mac:" + mac;
    return std::nullopt;
}

std::optional<std::string> canonicalStableId(const UIDevice& device) {
    return canonicalStableId(device.stableId, device.getRdmUid(), device.getMacAddress());
}

std::string normalizeMac(std::string_view text) {
    std::string out;
    out.reserve(12);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isxdigit(u))
            out.push_back(static_cast<char>(std::tolower(u)));
    }
    return out;
}

}  // namespace ks::network

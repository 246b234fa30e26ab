/*
 * Carries a device's own members and its two time texts through copying, assignment, comparison
 * and JSON, and picks the key a device is matched by. While a device follows a shared pass time,
 * its base time texts can be out of date, so copies and the JSON writers take the shared text
 * instead. Setters and the JSON reader stop the following before they write, or their values would
 * stay hidden behind the pass time.
 */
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

// A member added to UIDevice is also copied here.
UIDevice::UIDevice(const UIDevice& other)
    : Device(other),
      extractedPorts(other.extractedPorts),
      stableId(other.stableId),
      kaldorSummary(other.kaldorSummary),
      problematic(other.problematic),
      problemReason(other.problemReason),
      sharesParentIp(other.sharesParentIp) {
    // Device(other) copied the base texts, which may be older than the pass time. passTime_ itself
    // stays null here, so later passes do not reach the copy.
    if (other.passTime_) takeTimesOf(other);
}

// The generated base record has no move of its own: a move is a copy.
UIDevice::UIDevice(UIDevice&& other) : UIDevice(static_cast<const UIDevice&>(other)) {}

UIDevice& UIDevice::operator=(const UIDevice& other) {
    // Without this return, a device assigned to itself would lose its pass time at the reset below
    // before the text was taken over.
    if (this == &other) return *this;
    Device::operator=(other);
    extractedPorts = other.extractedPorts;
    stableId = other.stableId;
    kaldorSummary = other.kaldorSummary;
    problematic = other.problematic;
    problemReason = other.problemReason;
    sharesParentIp = other.sharesParentIp;
    // Clears the marks instead of copying them: the assignment of TimesOnlySince ignores its
    // argument.
    timesOnlySince_ = other.timesOnlySince_;
    passTime_.reset();
    if (other.passTime_) takeTimesOf(other);
    return *this;
}

UIDevice& UIDevice::operator=(UIDevice&& other) { return *this = static_cast<const UIDevice&>(other); }

// `other` must follow a pass time, since its pointer is used unchecked. It may be this device
// itself, which is how followPassTime and stopFollowingPassTime call it. One get() serves both
// members, so they cannot come from two passes.
void UIDevice::takeTimesOf(const UIDevice& other) {
    const std::shared_ptr<const std::string> text = other.passTime_->get();
    m_LastSeen = *text;
    m_LastPolled = *text;
}

void UIDevice::followPassTime(std::shared_ptr<const PassTimeText> passTime) {
    passTime_ = std::move(passTime);
    if (passTime_) takeTimesOf(*this);
}

void UIDevice::stopFollowingPassTime() {
    if (!passTime_) return;
    // Must come before the reset: the text is read through passTime_.
    takeTimesOf(*this);
    passTime_.reset();
}

void UIDevice::setLastSeen(const std::string& text) {
    // Writes the pass time into both texts first, so that setting one time leaves the other at
    // what it showed. A device following 10:00 that is given lastSeen 10:05 keeps lastPolled
    // 10:00.
    stopFollowingPassTime();
    Device::setLastSeen(text);
}

void UIDevice::setLastPolled(const std::string& text) {
    stopFollowingPassTime();
    Device::setLastPolled(text);
}

std::optional<UIDevice::Port> UIDevice::getPortAtIndex(uint16_t index) const {
    for (const Port& port : m_Ports.get()) {
        if (port.getIndex() == index)
            return port;
    }
    return std::nullopt;
}

std::string formatUtcSeconds(UIDevice::WallTime time) {
    // floor rounds towards the past, where a duration_cast would round towards zero: half a second
    // before 1970 becomes -1 and prints 1969-12-31T23:59:59Z.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(text, length);
}

void UIDevice::setLastSeen(WallTime time) { setLastSeen(formatUtcSeconds(time)); }

void UIDevice::setLastPolled(WallTime time) { setLastPolled(formatUtcSeconds(time)); }

nlohmann::json UIDevice::toSummaryJson() const {
    // The detail lists are most of a fixture's JSON: emptied on a copy of the record (cheap next to
    // building their JSON), they are never built only to be erased.
    Device light(*this);
    if (passTime_) {
        const std::shared_ptr<const std::string> text = passTime_->get();
        light.setLastSeen(*text);
        light.setLastPolled(*text);
    }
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

// Recurses at most once: the copies follow no pass time, so the second call reaches the member
// comparison. The marks in timesOnlySince_ take no part.
bool UIDevice::operator==(const UIDevice& other) const {
    // The times shown, not the base texts of a device that follows a pass time: compared on copies.
    if (passTime_ || other.passTime_) return UIDevice(*this) == UIDevice(other);
    return Device::operator==(other) && extractedPorts == other.extractedPorts && stableId == other.stableId &&
           kaldorSummary == other.kaldorSummary && problematic == other.problematic &&
           problemReason == other.problemReason && sharesParentIp == other.sharesParentIp;
}

void to_json(nlohmann::json& j, const UIDevice& device) {
    to_json(j, static_cast<const Device&>(device));
    if (device.followsPassTime()) {
        // Read once for both keys: two reads could fall on either side of a set() and give two
        // different times.
        const std::string text = device.getLastSeen();
        j["lastSeen"] = text;
        j["lastPolled"] = text;
    }
    j["stableId"] = device.stableId;
    j["problematic"] = device.problematic;
    if (!device.problemReason.empty())
        j["problemReason"] = device.problemReason;
}

void from_json(const nlohmann::json& j, UIDevice& device) {
    device.stopFollowingPassTime();
    from_json(j, static_cast<Device&>(device));
    // The own stable id is the one the device JSON carries; the base key of the same name is not kept
    // apart from it.
    device.unsetStableId();
    // An absent key resets the member, so a reused device keeps no old value. A key that is
    // present with another type, null included, throws the library's type error.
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
        // The cast keeps bytes above 127 from becoming negative ints, for which isxdigit is
        // undefined. "00:1A-2b" gives "001a2b".
        const auto u = static_cast<unsigned char>(c);
        if (std::isxdigit(u))
            out.push_back(static_cast<char>(std::tolower(u)));
    }
    return out;
}

}  // namespace ks::network

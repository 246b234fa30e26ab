// The values a simulated device keeps across a power cycle: read from the running device, told to its
// host after a pass that changed them, and applied to a configuration before the device is built again.
#include "simulator/ResponderDeviceValues.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "simulator/KaldorCompatibility.h"
#include "simulator/ResponderApp.h"
#include "simulator/ResponderArtNetDeviceInfoManager.h"

using nlohmann::json;

namespace device_values {

constexpr size_t kRdmLabelBytes = 32;
constexpr size_t kShortNameBytes = 17;  // the node keeps 17 characters and the terminating zero
constexpr size_t kLongNameBytes = 63;
constexpr uint16_t kMaxPortAddress = 32767;
// The gateway's settings page holds a name of any length; a kept one is bounded like the file.
constexpr size_t kGatewayNameBytes = 1024;

// FNV-1a, 64 bits: a pass compares the kept values without copying them.
struct Digest {
    uint64_t value = 14695981039346656037ull;
    void add(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size; ++i) value = (value ^ bytes[i]) * 1099511628211ull;
    }
    template <class T>
    void add(const T& field) {
        add(&field, sizeof field);
    }
};

void addRdm(Digest& digest, const RdmDevice& device) {
    digest.add(device.deviceLabel.data(), device.deviceLabel.size());
    digest.add(device.dmxStartAddress);
    digest.add(device.currentPersonality);
}

json rdmValues(const RdmDevice& device) {
    return json{{"device_label", rdmLabelText(device.deviceLabel)},
                {"dmx_start_address", device.dmxStartAddress},
                {"current_personality", device.currentPersonality}};
}

bool fail(std::ostream& errors, const std::string& what) {
    errors << "Invalid saved device values: " << what << "\n";
    return false;
}

// An unsigned integer member no larger than `max`; missing: nothing and true.
bool readNumber(const json& object, const char* key, uint64_t max, std::optional<uint64_t>& out) {
    const auto found = object.find(key);
    if (found == object.end()) return true;
    if (!found->is_number_unsigned() || found->get<uint64_t>() > max) return false;
    out = found->get<uint64_t>();
    return true;
}

bool readText(const json& object, const char* key, size_t maxBytes, std::optional<std::string>& out) {
    const auto found = object.find(key);
    if (found == object.end()) return true;
    if (!found->is_string() || found->get_ref<const std::string&>().size() > maxBytes) return false;
    out = found->get<std::string>();
    return true;
}

bool applyRdm(ResponderConfig::RdmDeviceConfig& device, const json& values, const std::string& name,
              std::ostream& errors) {
    if (!values.is_object()) return fail(errors, name + " is not an object");
    std::optional<std::string> label;
    std::optional<uint64_t> address, personality;
    if (!readText(values, "device_label", kRdmLabelBytes, label))
        return fail(errors, name + " device_label (a text of at most 32 bytes)");
    if (!readNumber(values, "dmx_start_address", 0xFFFF, address))
        return fail(errors, name + " dmx_start_address (0..65535)");
    if (!readNumber(values, "current_personality", 255, personality) ||
        (personality && (*personality == 0 || *personality > device.personality_count)))
        return fail(errors, name + " current_personality (1.." + std::to_string(device.personality_count) + ")");
    if (label) device.device_label = *label;
    if (address) device.dmx_start_address = uint16_t(*address);
    if (personality) device.current_personality = uint8_t(*personality);
    return true;
}

bool applyArtNet(ResponderConfig::ArtNetDeviceConfig& artnet, const json& values, std::ostream& errors) {
    if (!values.is_object()) return fail(errors, "artnet is not an object");
    std::optional<std::string> shortName, longName;
    if (!readText(values, "short_name", kShortNameBytes, shortName))
        return fail(errors, "artnet short_name (a text of at most 17 bytes)");
    if (!readText(values, "long_name", kLongNameBytes, longName))
        return fail(errors, "artnet long_name (a text of at most 63 bytes)");
    if (shortName) artnet.short_name = *shortName;
    if (longName) artnet.long_name = *longName;
    const auto universes = values.find("port_universes");
    if (universes == values.end()) return true;
    if (!universes->is_array()) return fail(errors, "artnet port_universes is not an array");
    // The ports' universes are numbers within net/subnet when those are set, as the configuration has them.
    const uint64_t max = (artnet.net != 0 || artnet.subnet != 0) ? 15 : kMaxPortAddress;
    for (size_t i = 0; i < universes->size() && i < artnet.ports.size(); ++i) {
        const json& universe = (*universes)[i];
        if (!universe.is_number_unsigned() || universe.get<uint64_t>() > max)
            return fail(errors, "artnet port_universes[" + std::to_string(i) + "] (0.." + std::to_string(max) + ")");
        artnet.ports[i].universe = uint16_t(universe.get<uint64_t>());
    }
    return true;
}

std::optional<RdmUid> readUid(const json& fixture) {
    const auto uid = fixture.find("uid");
    if (uid == fixture.end() || !uid->is_object()) return std::nullopt;
    std::optional<uint64_t> manufacturer, deviceId;
    if (!readNumber(*uid, "manufacturer", 0xFFFF, manufacturer) || !readNumber(*uid, "device_id", 0xFFFFFFFF, deviceId) ||
        !manufacturer || !deviceId)
        return std::nullopt;
    return RdmUid{uint16_t(*manufacturer), uint32_t(*deviceId)};
}

}  // namespace device_values

namespace responder {

bool applyDeviceValues(ResponderConfig& config, const json& values, std::ostream& errors) {
    using namespace device_values;
    if (!values.is_object()) return fail(errors, "not an object");
    ResponderConfig changed = config;
    if (const auto artnet = values.find("artnet"); artnet != values.end())
        if (!applyArtNet(changed.artnet, *artnet, errors)) return false;
    if (const auto kaldor = values.find("kaldor"); kaldor != values.end()) {
        if (!kaldor->is_object()) return fail(errors, "kaldor is not an object");
        std::optional<std::string> name;
        if (!readText(*kaldor, "device_name", kGatewayNameBytes, name))
            return fail(errors, "kaldor device_name (a text of at most " + std::to_string(kGatewayNameBytes) + " bytes)");
        if (name) changed.kaldor.device_name = *name;
    }
    if (const auto root = values.find("rdm"); root != values.end())
        if (!applyRdm(changed.rdm, *root, "rdm", errors)) return false;
    if (const auto fixtures = values.find("fixtures"); fixtures != values.end()) {
        if (!fixtures->is_array()) return fail(errors, "fixtures is not an array");
        for (const json& fixture : *fixtures) {
            if (!fixture.is_object()) return fail(errors, "a fixture is not an object");
            const std::optional<RdmUid> uid = readUid(fixture);
            if (!uid) return fail(errors, "a fixture without a uid {manufacturer, device_id}");
            for (auto& port : changed.artnet.ports)
                for (auto& entry : port.rdm_devices)
                    if (entry.uid == *uid && !applyRdm(entry, fixture, "fixture " + uid->toString(), errors))
                        return false;
        }
    }
    config = std::move(changed);
    return true;
}

}  // namespace responder

uint64_t ResponderApp::deviceValuesDigestLocked() const {
    using namespace device_values;
    Digest digest;
    if (artnetManager_) {
        const auto& node = std::as_const(*artnetManager_).getLocalDevice();
        digest.add(node.shortName, sizeof node.shortName);
        digest.add(node.longName, sizeof node.longName);
    }
    for (const auto& port : config_.artnet.ports) digest.add(port.universe);
    if (kaldorPages_ && kaldorPages_->isEnabled()) {
        const std::string name = kaldorPages_->deviceName();
        digest.add(name.data(), name.size());
    }
    addRdm(digest, rootDevice_.getLocalDevice());
    for (const auto& fixture : fixtures_) addRdm(digest, fixture->deviceInfo.getLocalDevice());
    return digest.value;
}

json ResponderApp::deviceValues() {
    using namespace device_values;
    std::lock_guard lock(devicesMutex_);
    json values = json::object();
    if (artnetManager_) {
        const auto& node = artnetManager_->getLocalDevice();
        json universes = json::array();
        for (const auto& port : config_.artnet.ports) universes.push_back(port.universe);
        values["artnet"] = json{{"short_name", node.shortNameText().substr(0, kShortNameBytes)},
                                {"long_name", node.longNameText().substr(0, kLongNameBytes)},
                                {"port_universes", std::move(universes)}};
    }
    if (kaldorPages_ && kaldorPages_->isEnabled()) {
        const std::string name = kaldorPages_->deviceName();
        values["kaldor"] = json{{"device_name", name.substr(0, kGatewayNameBytes)}};
    }
    values["rdm"] = rdmValues(rootDevice_.getLocalDevice());
    json fixtures = json::array();
    // Fixtures by their UID as the configuration writes it, the one applyDeviceValues looks for.
    for (size_t i = 0; i < fixtures_.size() && i < writtenFixtureUids_.size(); ++i) {
        json fixture = rdmValues(fixtures_[i]->deviceInfo.getLocalDevice());
        fixture["uid"] = json{{"manufacturer", writtenFixtureUids_[i].manufacturerId},
                              {"device_id", writtenFixtureUids_[i].deviceId}};
        fixtures.push_back(std::move(fixture));
    }
    values["fixtures"] = std::move(fixtures);
    return values;
}

void ResponderApp::noteDeviceValuesBuilt() {
    if (!deviceValuesHook_) return;
    std::lock_guard lock(devicesMutex_);
    deviceValuesDigest_ = deviceValuesDigestLocked();
}

void ResponderApp::reportDeviceValuesWhenChanged() {
    if (!deviceValuesHook_) return;
    uint64_t digest;
    {
        std::lock_guard lock(devicesMutex_);
        digest = deviceValuesDigestLocked();
    }
    if (deviceValuesDigest_ == digest) return;
    deviceValuesDigest_ = digest;
    deviceValuesHook_(deviceValues());
}

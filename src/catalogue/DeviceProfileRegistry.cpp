#include "catalogue/DeviceProfileRegistry.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "artnet/ArtNetRemoteDeviceInfo.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/AppPaths.h"
#include "foundation/HexDigit.h"
#include "foundation/NXLogging.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/LlrpDeviceInfo.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"

using json = nlohmann::json;

namespace {

constexpr const char* kEvent = "catalogue.device_profiles";

// A signature that cannot be read as its key asks is dropped, never widened to match any device.
struct DropSignature {
    std::string key;
};

void warnDropped(const std::string& profileId, const std::string& key) {
    NXLOG_WARNING()
        .event(kEvent)
        .kv("profile", profileId)
        .kv("key", key)
        .message("DeviceProfileRegistry: signature dropped: its value cannot be read");
}

// A JSON integer that is not negative; nothing for anything else.
std::optional<uint64_t> nonNegativeInteger(const json& value) {
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return uint64_t(value.get<int64_t>());
    return std::nullopt;
}

// An identity number: a decimal or "0x" hexadecimal text, or a JSON integer, that fits T.
template <class T>
std::optional<T> readId(const json& object, const char* key, bool (*parseText)(const std::string&, T&)) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_string()) {
        T value = 0;
        if (!parseText(it->template get_ref<const std::string&>(), value))
            throw DropSignature{key};
        return value;
    }
    if (auto value = nonNegativeInteger(*it); value && *value <= std::numeric_limits<T>::max())
        return T(*value);
    throw DropSignature{key};
}

std::optional<uint16_t> readFirmware(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    auto value = nonNegativeInteger(*it);
    if (!value || *value > 0xFFFF)
        throw DropSignature{key};
    return uint16_t(*value);
}

DeviceProfileRegistry::VersionRule readRule(const json& object, const char* key) {
    DeviceProfileRegistry::VersionRule rule;
    auto it = object.find(key);
    if (it == object.end())
        return rule;
    if (!it->is_object())
        throw DropSignature{key};
    auto part = [&](const char* name, std::optional<std::string>& out) {
        auto p = it->find(name);
        if (p == it->end())
            return;
        if (!p->is_string())
            throw DropSignature{std::string(key) + "." + name};
        out = p->get<std::string>();
    };
    part("equals", rule.equals);
    part("min", rule.min);
    part("max", rule.max);
    return rule;
}

int32_t readPriority(const json& object) {
    auto it = object.find("priority");
    if (it == object.end())
        return 0;
    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            const auto value = it->get<uint64_t>();
            if (value > uint64_t(std::numeric_limits<int32_t>::max()))
                throw DropSignature{"priority"};
            return int32_t(value);
        }
        const auto value = it->get<int64_t>();
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            throw DropSignature{"priority"};
        return int32_t(value);
    }
    if (it->is_number_float()) {
        const double value = std::trunc(it->get<double>());
        if (!(value >= double(std::numeric_limits<int32_t>::min()) && value <= double(std::numeric_limits<int32_t>::max())))
            throw DropSignature{"priority"};
        return int32_t(value);
    }
    throw DropSignature{"priority"};
}

template <class T>
bool parseHexOrDec(const std::string& text, T& out) {
    if (text.empty())
        return false;
    std::string_view digits = text;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    for (char c : digits) {
        const int d = base == 16 ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (d < 0)
            return false;
        value = value * uint64_t(base) + uint64_t(d);
        if (value > std::numeric_limits<T>::max())
            return false;
    }
    out = T(value);
    return true;
}

const RdmDevice* rdmRecordOf(const UnifiedDevice& device, const RdmDeviceInfoManager* rdmDevices) {
    if (const auto* rdm = dynamic_cast<const RdmDevice*>(device.getDeviceInfo(UnifiedDevice::RDM)))
        return rdm;
    if (!rdmDevices)
        return nullptr;
    const auto* llrp = dynamic_cast<const NX::LLRP::LlrpTargetRecord*>(device.getDeviceInfo(UnifiedDevice::LLRP));
    if (!llrp || !llrp->info.rdmLinked || llrp->info.rdmStoreChangeCount != rdmDevices->changeCounter.load())
        return nullptr;
    return rdmDevices->getRemoteDevice(llrp->info.rdmUidSeenOverLlrp);
}

const ArtNetDeviceInfo* profileArtNetRecordOf(const UnifiedDevice& device) {
    const auto* base = device.getDeviceInfo(UnifiedDevice::ARTNET);
    if (const auto* remote = dynamic_cast<const ArtNetRemoteDeviceInfo*>(base))
        return &remote->info;
    return dynamic_cast<const ArtNetDeviceInfo*>(base);
}

bool signatureMatches(const DeviceProfileRegistry::Signature& signature, const UnifiedDevice& device,
                      const RdmDeviceInfoManager* rdmDevices) {
    using Registry = DeviceProfileRegistry;
    switch (signature.type) {
    case Registry::SignatureType::Rdm: {
        const auto* record = rdmRecordOf(device, rdmDevices);
        if (!record || !signature.rdm)
            return false;
        const auto& rule = *signature.rdm;
        if (rule.estaManufacturer != 0 && rule.estaManufacturer != record->uid.manufacturerId)
            return false;
        if (rule.deviceModelId != 0 && rule.deviceModelId != record->deviceModelId)
            return false;
        return Registry::versionMatches(rdmLabelText(record->softwareVersionLabel), rule.software) &&
               Registry::versionMatches(rdmLabelText(record->bootSoftwareVersionLabel), rule.bootSoftware);
    }
    case Registry::SignatureType::ArtNet: {
        const auto* record = profileArtNetRecordOf(device);
        if (!record || !signature.artnet)
            return false;
        const auto& rule = *signature.artnet;
        if (rule.estaManufacturer != 0 && rule.estaManufacturer != record->estaManufacturer)
            return false;
        if (rule.oemCode != 0 && rule.oemCode != record->oemCode)
            return false;
        if (rule.minFirmware && *rule.minFirmware > record->firmwareVersion)
            return false;
        return !rule.maxFirmware || *rule.maxFirmware >= record->firmwareVersion;
    }
    case Registry::SignatureType::Kaldor: {
        const auto* record = dynamic_cast<const kaldor::KaldorDeviceInfo*>(device.getDeviceInfo(UnifiedDevice::KALDOR));
        if (!record || !signature.kaldor)
            return false;
        const auto& rule = *signature.kaldor;
        if (!rule.deviceType.empty() && rule.deviceType != record->effectiveDeviceType())
            return false;
        return Registry::versionMatches(record->firmwareVersion, rule.firmware) &&
               Registry::versionMatches(record->webVersion, rule.web);
    }
    }
    return false;
}

}  // namespace

DeviceProfileRegistry::DeviceProfileRegistry(std::filesystem::path path) : path_(std::move(path)) { loadFile(); }

DeviceProfileRegistry::DeviceProfileRegistry() : DeviceProfileRegistry(AppPaths::deviceProfiles()) {}

DeviceProfileRegistry::~DeviceProfileRegistry() = default;

void DeviceProfileRegistry::reload() { loadFile(); }

void DeviceProfileRegistry::loadFile() {
    const std::string pathText = path_.string();
    std::vector<Profile> loaded;
    std::ifstream in(path_, std::ios::binary);
    if (!in.is_open()) {
        NXLOG_INFO().event(kEvent).kv("path", pathText).message("DeviceProfileRegistry: no device profiles file");
    } else {
        try {
            std::ostringstream text;
            text << in.rdbuf();
            const json document = json::parse(text.str());
            auto profiles = document.is_object() ? document.find("profiles") : document.end();
            if (document.is_object() && profiles != document.end() && profiles->is_array()) {
                for (const auto& element : *profiles)
                    if (auto profile = parseProfile(element))
                        loaded.push_back(std::move(*profile));
                NXLOG_INFO()
                    .event(kEvent)
                    .kv("path", pathText)
                    .kv("count", loaded.size())
                    .message("DeviceProfileRegistry: loaded device profiles");
            } else {
                NXLOG_WARNING()
                    .event(kEvent)
                    .kv("path", pathText)
                    .message("DeviceProfileRegistry: invalid schema (missing 'profiles' array)");
            }
        } catch (const std::exception& e) {
            loaded.clear();
            NXLOG_ERROR()
                .event(kEvent)
                .kv("path", pathText)
                .kv("error_message", e.what())
                .message("DeviceProfileRegistry: failed to load profiles");
        }
    }
    std::unique_lock lock(mutex_);
    profiles_ = std::move(loaded);
}

void DeviceProfileRegistry::loadFromJson(const json& document) {
    std::vector<Profile> loaded;
    if (document.is_object()) {
        auto profiles = document.find("profiles");
        if (profiles != document.end() && profiles->is_array())
            for (const auto& element : *profiles)
                if (auto profile = parseProfile(element))
                    loaded.push_back(std::move(*profile));
    }
    std::unique_lock lock(mutex_);
    profiles_ = std::move(loaded);
}

std::size_t DeviceProfileRegistry::profileCount() const {
    std::shared_lock lock(mutex_);
    return profiles_.size();
}

std::optional<DeviceProfileRouting> DeviceProfileRegistry::match(const UnifiedDevice& device,
                                                                 const RdmDeviceInfoManager* rdmDevices) const {
    std::shared_lock lock(mutex_);
    return matchLocked(device, rdmDevices);
}

std::optional<DeviceProfileRouting> DeviceProfileRegistry::matchLocked(const UnifiedDevice& device,
                                                                       const RdmDeviceInfoManager* rdmDevices) const {
    const DeviceProfileRouting* best = nullptr;
    int32_t bestPriority = std::numeric_limits<int32_t>::min();
    for (const auto& profile : profiles_)
        for (const auto& signature : profile.signatures)
            if (signature.priority > bestPriority && signatureMatches(signature, device, rdmDevices)) {
                best = &profile.routing;
                bestPriority = signature.priority;
            }
    if (!best)
        return std::nullopt;
    return *best;
}

std::optional<DeviceProfileRegistry::Profile> DeviceProfileRegistry::parseProfile(const json& profile) {
    if (!profile.is_object())
        return std::nullopt;
    auto id = profile.find("id");
    if (id == profile.end() || !id->is_string())
        return std::nullopt;
    auto routingJson = profile.find("routing");
    if (routingJson == profile.end())
        return std::nullopt;
    auto routing = parseRouting(*routingJson);
    if (!routing)
        return std::nullopt;
    Profile out;
    out.id = id->get<std::string>();
    out.routing = std::move(*routing);
    auto signatures = profile.find("signatures");
    if (signatures != profile.end() && signatures->is_array())
        for (const auto& element : *signatures)
            if (auto signature = parseSignature(element, out.id))
                out.signatures.push_back(std::move(*signature));
    if (out.signatures.empty())
        return std::nullopt;
    return out;
}

std::optional<DeviceProfileRouting> DeviceProfileRegistry::parseRouting(const json& routing) {
    if (!routing.is_object())
        return std::nullopt;
    auto order = routing.find("rdm_transport_order");
    if (order == routing.end() || !order->is_array())
        return std::nullopt;
    DeviceProfileRouting out;
    for (const auto& entry : *order) {
        if (!entry.is_string())
            continue;
        const auto& name = entry.get_ref<const std::string&>();
        if (name == "ARTNET" || name == "ART_RDM" || name == "ARTNET_RDM")
            out.rdmTransportOrder.push_back(RdmTransport::ArtNet);
        else if (name == "LLRP" || name == "LLRP_RDM")
            out.rdmTransportOrder.push_back(RdmTransport::Llrp);
    }
    if (out.rdmTransportOrder.empty())
        return std::nullopt;
    return out;
}

std::optional<DeviceProfileRegistry::Signature> DeviceProfileRegistry::parseSignature(const json& signature,
                                                                                      const std::string& profileId) {
    if (!signature.is_object())
        return std::nullopt;
    auto type = signature.find("type");
    if (type == signature.end() || !type->is_string())
        return std::nullopt;
    try {
        Signature out;
        out.priority = readPriority(signature);
        const auto& name = type->get_ref<const std::string&>();
        if (name == "rdm") {
            out.type = SignatureType::Rdm;
            RdmSignature rdm;
            rdm.estaManufacturer = readId<uint16_t>(signature, "esta_man", &parseHexOrDecU16).value_or(0);
            rdm.deviceModelId = readId<uint32_t>(signature, "model_id", &parseHexOrDecU32).value_or(0);
            rdm.software = readRule(signature, "software");
            rdm.bootSoftware = readRule(signature, "boot_software");
            out.rdm = std::move(rdm);
        } else if (name == "artnet") {
            out.type = SignatureType::ArtNet;
            ArtNetSignature artnet;
            artnet.estaManufacturer = readId<uint16_t>(signature, "esta_man", &parseHexOrDecU16).value_or(0);
            artnet.oemCode = readId<uint16_t>(signature, "oem_id", &parseHexOrDecU16).value_or(0);
            artnet.minFirmware = readFirmware(signature, "fw_min");
            artnet.maxFirmware = readFirmware(signature, "fw_max");
            out.artnet = artnet;
        } else if (name == "kaldor") {
            out.type = SignatureType::Kaldor;
            KaldorSignature kaldor;
            auto deviceType = signature.find("device_type");
            if (deviceType != signature.end()) {
                if (!deviceType->is_string())
                    throw DropSignature{"device_type"};
                kaldor.deviceType = deviceType->get<std::string>();
            }
            kaldor.firmware = readRule(signature, "firmware");
            kaldor.web = readRule(signature, "web");
            out.kaldor = std::move(kaldor);
        } else {
            return std::nullopt;
        }
        return out;
    } catch (const DropSignature& drop) {
        warnDropped(profileId, drop.key);
        return std::nullopt;
    }
}

bool DeviceProfileRegistry::versionMatches(const std::string& version, const VersionRule& rule) {
    if (rule.equals)
        return version == *rule.equals;
    if (!rule.min && !rule.max)
        return true;
    const auto parts = parseVersionParts(version);
    if (!parts)
        return false;
    if (rule.min) {
        const auto min = parseVersionParts(*rule.min);
        if (!min || compareVersions(*parts, *min) < 0)
            return false;
    }
    if (rule.max) {
        const auto max = parseVersionParts(*rule.max);
        if (!max || compareVersions(*parts, *max) > 0)
            return false;
    }
    return true;
}

std::optional<std::vector<int>> DeviceProfileRegistry::parseVersionParts(const std::string& text) {
    std::vector<int> parts;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < n) {
        while (i < n && !isDigit(text[i]))
            ++i;
        if (i == n)
            break;
        int64_t value = 0;
        while (i < n && isDigit(text[i])) {
            value = value * 10 + (text[i] - '0');
            if (value > std::numeric_limits<int>::max())
                value = std::numeric_limits<int>::max();  // a run longer than any version saturates
            ++i;
        }
        parts.push_back(int(value));
        if (i < n && text[i] == '.') {
            ++i;
        } else {
            while (i < n && text[i] != '.')
                ++i;
            if (i < n)
                ++i;
        }
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

int DeviceProfileRegistry::compareVersions(const std::vector<int>& a, const std::vector<int>& b) {
    const std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int x = i < a.size() ? a[i] : 0;
        const int y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool DeviceProfileRegistry::parseHexOrDecU16(const std::string& text, uint16_t& out) { return parseHexOrDec(text, out); }

bool DeviceProfileRegistry::parseHexOrDecU32(const std::string& text, uint32_t& out) { return parseHexOrDec(text, out); }

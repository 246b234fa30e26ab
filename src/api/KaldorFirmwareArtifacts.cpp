/*
 * Compares dotted versions, turns a catalogue path into an upload record, and copies a gateway's
 * type and versions out of the device model. The functions share no state and signal a negative
 * outcome by false, null or an empty optional.
 */
#include "api/KaldorFirmwareArtifacts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "catalogue/VersionCompare.h"
#include "devicemodel/INetworkManagers.h"
#include "devicemodel/UnifiedDevice.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "foundation/StringFunctions.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "llrp/ResolvedDevice.h"

namespace kaldor_firmware {

bool hasArtifactUpdateAvailable(const std::string& current, const std::string& available) {
    if (available.empty()) return false;
    if (current.empty()) return true;
    // A failed parse becomes an empty list, which the check below turns into false.
    const std::vector<int> a = ks::version::parseDottedVersionParts(current).value_or(std::vector<int>{});
    const std::vector<int> b = ks::version::parseDottedVersionParts(available).value_or(std::vector<int>{});
    if (a.empty() || b.empty()) return false;
    const size_t length = std::max(a.size(), b.size());
    for (size_t i = 0; i < length; ++i) {
        // Missing parts count as 0: "1.2" against "1.2.0" is equal and gives false, while "1.9"
        // against "1.10" is decided by 9 < 10 and gives true.
        const int x = i < a.size() ? a[i] : 0;
        const int y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y;
    }
    return false;
}

std::shared_ptr<const ks::core::KaldorUploadFile> openCatalogueArtifact(const std::string& path) {
    if (path.empty()) return nullptr;
    std::error_code error;
    const std::filesystem::path file(path);
    // The error_code overloads report file system failures without throwing.
    if (!std::filesystem::is_regular_file(file, error) || error) return nullptr;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size == 0 || size > kMaxArtifactBytes) return nullptr;
    auto upload = std::make_shared<ks::core::KaldorUploadFile>();
    upload->path = file;
    upload->filename = file.filename().string();
    upload->size = size;
    return upload;
}

std::optional<GatewayFacts> readGatewayFacts(const ResolvedDevice& device) {
    INetworkManagers* managers = device.networkManagers;
    const std::optional<UUIDv4> uuid = StringFunctions::stringToUUID(device.deviceId);
    if (!device.unifiedDevice || !managers || !uuid) return std::nullopt;
    // Held until the return, whose strings are copied before the lock is released; the raw
    // pointers below must not outlive it.
    const TickLock lock = managers->lockTickExecution();
    UnifiedDeviceManager* manager = managers->unifiedDeviceManager();
    const UnifiedDevice* unified = manager ? manager->findDeviceByUuid(*uuid) : nullptr;
    // The cast yields null for a null or differently typed record, so one check covers every
    // failed lookup.
    const auto* record =
        unified ? dynamic_cast<const kaldor::KaldorDeviceInfo*>(unified->getDeviceInfo(UnifiedDevice::KALDOR)) : nullptr;
    if (!record) return std::nullopt;
    return GatewayFacts{record->effectiveDeviceType(), record->firmwareVersion, record->webVersion};
}

}  // namespace kaldor_firmware

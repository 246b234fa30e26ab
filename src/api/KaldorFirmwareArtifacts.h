#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/KaldorUploadFile.h"

struct ResolvedDevice;

// What the gateway firmware operations (the automatic upgrade of one gateway, the batch) share: the
// version rule, the catalogue images handed on as files, and the gateway facts they read.
namespace kaldor_firmware {

// Largest catalogue image sent to a gateway.
inline constexpr std::uint64_t kMaxArtifactBytes = std::uint64_t(1) << 30;

// True when `available` is newer than `current` (dotted versions, numerically; see
// ks::version::parseDottedVersionParts). An empty available version is never newer; an empty current
// version is always older; a text without numbers on either side gives false.
bool hasArtifactUpdateAvailable(const std::string& current, const std::string& available);

// A catalogue image as an upload file: a regular file of 1 byte to 1 GiB, named by its last path
// component. The record does not own the file (the catalogue does): dropping it leaves the file. Null
// when the file is missing, not regular, empty or too large. The image is never read into memory here;
// the gateway runner streams it from disk.
std::shared_ptr<const ks::core::KaldorUploadFile> openCatalogueArtifact(const std::string& path);

// The gateway facts of a resolved device, read under the tick lock: its device type (the record's own,
// else its settings' "DeviceType") and current versions. Nothing when the device has no gateway record.
struct GatewayFacts {
    std::string deviceType;
    std::string firmwareVersion;
    std::string webVersion;
};
std::optional<GatewayFacts> readGatewayFacts(const ResolvedDevice& device);

}  // namespace kaldor_firmware

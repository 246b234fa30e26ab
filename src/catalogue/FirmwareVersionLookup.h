#pragma once
#include <optional>
#include <string>
#include <string_view>

// The newest firmware and web-interface versions the firmware catalogue holds for a gateway model. The
// catalogue (in `controllers`) implements the lookup; the gateway extraction reads it through the
// process-wide hook of UIDeviceFactory (setFirmwareCatalog). Implementations are read-only once
// installed and may be called from any thread.
struct LatestFirmwareVersions {
    std::optional<std::string> firmwareVersion;  // unset when the entry has no firmware image
    std::optional<std::string> webVersion;       // unset when the entry has no web-interface image
};

class IFirmwareVersionLookup {
public:
    virtual ~IFirmwareVersionLookup() = default;
    // The catalogue entry of a model text ("KALDOR TQ10"); nothing when the catalogue has none.
    virtual std::optional<LatestFirmwareVersions> findEntry(std::string_view model) const = 0;
};

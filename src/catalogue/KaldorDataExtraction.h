#pragma once
#include <optional>
#include <string_view>

#include "catalogue/KaldorDeviceData.h"

class IFirmwareVersionLookup;
class UnifiedDevice;

namespace kaldor {
struct KaldorDeviceInfo;
}

// The gateway section of a snapshot, from the gateway record of a unified device: nothing when the
// device has no KALDOR record. Every area the manager has read is converted to its REST record
// (kaldor::toRest); an area whose conversion fails is left out (one warning per device and area until it
// converts again) and the others are kept. `firmware` (may be null) gives the newest versions of the
// gateway's model. Reads the record in place; the caller holds the locks that keep it unchanged.
std::optional<KaldorDeviceData> extractKaldorData(const UnifiedDevice& device, const IFirmwareVersionLookup* firmware);
// The same for a gateway record itself; `deviceKey` names the device in the warnings.
KaldorDeviceData extractKaldorData(const kaldor::KaldorDeviceInfo& record, const IFirmwareVersionLookup* firmware,
                                   std::string_view deviceKey);

// Whether the upper-cased text holds "KALDOR" or "BRASKEN LIGHTING" anywhere.
bool containsKaldorManufacturerToken(std::string_view text);
// Whether the upper-cased text holds "KALDOR" anywhere.
bool containsKaldorToken(std::string_view text);

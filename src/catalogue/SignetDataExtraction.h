#pragma once
#include <string>
#include <vector>

#include "catalogue/SignetData.h"

class UnifiedDevice;
namespace signet {
class DeviceInfo;
}

namespace ks::device {

// The Sig-Net section of a device snapshot from the unified device's Sig-Net record. Reads the record in
// place (under the tick lock, as the network updater does); no state, nothing sent. Every text the node
// sent is passed through StringFunctions::sanitize_utf8, and every enumerated value outside its table
// prints as "Unknown (n)". Without a Sig-Net record every member is empty.
SignetData extractSignetData(const UnifiedDevice& device);
SignetData extractSignetData(const signet::DeviceInfo& node);

// The texts joined with "/" between neighbours; "" for an empty list.
std::string joinCapabilities(const std::vector<std::string>& names);

}  // namespace ks::device

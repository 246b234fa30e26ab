#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rest/model/NodeType.h"

namespace ks::device {

// What the Sig-Net record of a unified device contributes to its snapshot: values that stand in for
// the client device's name, manufacturer, model, address, model id, software label, universe and node
// type, and the detail lines shown as product details when RDM gives none. Every member is empty when
// the device has no Sig-Net record. A plain movable value.
struct SignetData {
    std::optional<std::string> name;
    std::optional<std::string> manufacturerLabel;
    std::optional<std::string> modelDescription;
    std::optional<std::string> ipAddress;
    std::optional<std::string> modelId;  // "0x{:04X}" of the product variant
    std::optional<std::string> softwareLabel;
    std::optional<uint16_t> dmxUniverse;
    std::optional<std::vector<std::string>> productDetails;
    std::optional<org::openapitools::server::model::NodeType> nodeType;  // Node or Controller

    bool operator==(const SignetData&) const = default;
};

}  // namespace ks::device

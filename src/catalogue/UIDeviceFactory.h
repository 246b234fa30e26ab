#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "rdm/RdmDevice.h"

// Builds the client devices from the unified device model. So far: the label lists of the RDM
// extraction (RdmDataExtraction.h); snapshot extraction and application join it.
class UIDeviceFactory {
public:
    // The E1.20 product detail name of each id, in input order.
    static std::vector<std::string> buildProductDetailsLabels(const std::vector<uint16_t>& productDetailIds);
    // Each two-character language code as its own text, in input order, untranslated. A code that is
    // not two printable UTF-8 characters is cut like every device text (it must never break the JSON).
    static std::vector<std::string> buildLanguageCapabilitiesLabels(const std::vector<RdmLanguageCode>& codes);
};

#include "rdm/RdmDevice.h"

#include <algorithm>
#include <cstring>

std::string rdmLabelText(const RdmLabel& label) {
    const auto* end = std::find(label.begin(), label.end(), '\0');
    return std::string(label.begin(), end);
}

RdmLabel makeRdmLabel(std::string_view text) {
    RdmLabel label{};
    std::memcpy(label.data(), text.data(), std::min(text.size(), label.size()));
    return label;
}

const PersonalityDetails& PersonalityStore::operator[](uint8_t index) const {
    static const PersonalityDetails empty{};
    auto it = entries_.find(index);
    return it == entries_.end() ? empty : it->second;
}

std::string RdmDevice::displayName() const { return rdmLabelText(deviceLabel); }

util::HardwareIdentity RdmDevice::hardwareIdentity() const {
    util::HardwareIdentity identity;
    if (!uid.isEmpty())
        identity.estaManufacturer = uid.manufacturerId;
    return identity;
}

#include "rdm/RdmResponse.h"

std::string RdmResponseDetails::getNackReasonString() const {
    if (packet == nullptr || !packet->isResponse() ||
        packet->portIdOrResponseType != static_cast<uint8_t>(rdm::ResponseType::NACK_REASON))
        return {};
    return rdm::getNackReasonName(nackReason);
}

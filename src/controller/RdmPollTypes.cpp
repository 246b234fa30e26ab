/*
 * Turns the polling enums into fixed text and the wire's response type byte into the poller's own
 * enum, using free functions that keep no state.
 */
#include "controller/RdmPollTypes.h"

const char* transportName(RdmTransport transport) {
    switch (transport) {
    case RdmTransport::ArtNet:
        return "Art-RDM";
    case RdmTransport::Llrp:
        return "LLRP";
    case RdmTransport::SigNet:
        return "Sig-Net";
    }
    // Reached by a value without a case above; the switch has no default, so a compiler can warn
    // when a new enumerator is forgotten.
    return "Unknown";
}

const char* fieldTypeName(FieldType type) { return type == FieldType::Static ? "static" : "dynamic"; }

const char* fieldPriorityName(FieldPriority priority) {
    return priority == FieldPriority::Discovery ? "discovery" : "normal";
}

ResponseType responseTypeFromWire(uint8_t responseType) {
    switch (static_cast<rdm::ResponseType>(responseType)) {
    case rdm::ResponseType::ACK_TIMER:
        return ResponseType::AckTimer;
    case rdm::ResponseType::ACK_OVERFLOW:
        return ResponseType::AckOverflow;
    case rdm::ResponseType::NACK_REASON:
        return ResponseType::Nack;
    default:
        return ResponseType::Ack;  // ACK, and anything a device should not send
    }
}

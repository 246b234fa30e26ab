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
    return "Unknown";
}

const char* fieldTypeName(FieldType type) { return type == FieldType::Static ? "static" : "dynamic"; }

const char* fieldPriorityName(FieldPriority priority) {
    return priority == FieldPriority::Discovery ? "discovery" : "normal";
}

#include "llrp/LlrpHandler.h"

#include "foundation/NXLogging.h"
#include "llrp/LlrpLayer.h"

namespace NX::LLRP {

void LlrpHandler::refusePdu(const LlrpLayer& layer, const ConnectionInfo& source, PduError error) const {
    NXLOG_WARNING()
        .event("protocol.llrp.probe")
        .kv("srcIp", source.sourceIp)
        .kv("len", layer.size())
        .kv("vector", layer.vector())
        .kv("reason", pduErrorText(error))
        .message("LLRP: dropping malformed PDU");
}

}  // namespace NX::LLRP

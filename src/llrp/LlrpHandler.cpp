#include "llrp/LlrpHandler.h"

#include "foundation/NXLogging.h"
#include "foundation/WarningThrottle.h"
#include "llrp/LlrpLayer.h"

namespace NX::LLRP {

void LlrpHandler::refusePdu(const LlrpLayer& layer, const ConnectionInfo& source, PduError error) const {
    uint64_t held = 0;
    if (!NXLogging::isEnabled(NXLogging::LogLevel::warning) ||
        !TrafficLog::allow("llrp.malformed_pdu", (uint64_t(source.sourceIp.value) << 8) | uint8_t(error), &held))
        return;
    NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
    line.level(NXLogging::LogLevel::warning)
        .event("protocol.llrp.probe")
        .kv("srcIp", source.sourceIp)
        .kv("len", layer.size())
        .kv("vector", layer.vector())
        .kv("reason", pduErrorText(error));
    TrafficLog::addSuppressed(line, held).message(TrafficLog::withSuppressed("LLRP: dropping malformed PDU", held));
}

}  // namespace NX::LLRP

#include "llrp/LlrpDispatcher.h"

#include "foundation/NXLogging.h"
#include "foundation/WarningThrottle.h"
#include "llrp/LlrpLayer.h"

namespace NX::LLRP {

namespace {

// Each kind of drop passes the traffic throttle per sender (the text names the kind).
void logDrop(const char* text, const ConnectionInfo& source, size_t length, size_t expected = 0) {
    uint64_t held = 0;
    if (!NXLogging::isEnabled(NXLogging::LogLevel::warning) || !TrafficLog::allow(text, source.sourceIp.value, &held))
        return;
    NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
    line.level(NXLogging::LogLevel::warning).event("protocol.llrp.probe").kv("srcIp", source.sourceIp).kv("len", length);
    if (expected) line.kv("expected", expected);
    TrafficLog::addSuppressed(line, held).message(TrafficLog::withSuppressed(text, held));
}

}  // namespace

void LlrpDispatcherBase::handleBuffer(std::span<const uint8_t> datagram, const ConnectionInfo& source,
                                      ILlrpScheduler& scheduler) const {
    const TrafficLog::SourceScope logSource(source.sourceIp.value);
    const RootLayerResult root = checkRootLayer(datagram);
    switch (root.check) {
    case RootLayerCheck::TooShort: logDrop("LLRP: dropping too-short packet", source, datagram.size()); return;
    case RootLayerCheck::InvalidRoot: logDrop("LLRP: dropping invalid root layer", source, datagram.size()); return;
    case RootLayerCheck::Truncated:
        logDrop("LLRP: dropping truncated packet", source, datagram.size(), root.expected);
        return;
    case RootLayerCheck::Valid: break;
    }
    const auto layer = LlrpLayer::over(datagram.first(root.expected));
    if (!layer) return;
    if (LlrpHandler* handler = findHandler(layer->vector())) handler->handle(&*layer, source, scheduler);
}

LlrpHandler* LlrpDispatcherBase::findHandler(uint32_t vector) const {
    const LlrpHandlerEntry* entry = map_.find(vector);
    return entry ? entry->second : nullptr;
}

}  // namespace NX::LLRP

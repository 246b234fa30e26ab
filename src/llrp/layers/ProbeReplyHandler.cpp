#include "llrp/layers/ProbeReplyHandler.h"

#include "artnet/IStatisticsReporter.h"
#include "foundation/NXLogging.h"
#include "foundation/NXSystemTimeInterface.h"
#include "foundation/WarningThrottle.h"
#include "llrp/ILlrpDiscoveryObserver.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/layers/ProbeReplyLayer.h"

namespace NX::LLRP {

ProbeReplyHandler::ProbeReplyHandler(LlrpDeviceManager& targets, const NXSystemTimeInterface* time)
    : LlrpHandler(VECTOR_LLRP_PROBE_REPLY), targets_(targets), time_(time) {}

void ProbeReplyHandler::handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& /*scheduler*/) {
    if (!layer) return;
    if (reporter_) reporter_->recordDetectionReceived("LLRP");
    const auto reply = parseProbeReply(*layer);
    if (!reply) {
        refusePdu(*layer, source, reply.error());
        return;
    }
    const RdmUid uid = reply->uid;
    if (uid.isEmpty() || uid.isBroadcast()) {
        uint64_t held = 0;
        if (NXLogging::isEnabled(NXLogging::LogLevel::warning) &&
            TrafficLog::allow("llrp.invalid_uid", source.sourceIp.value, &held)) {
            NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
            line.level(NXLogging::LogLevel::warning).event("protocol.llrp.probe").kv("srcIp", source.sourceIp).kv("uid", uid);
            TrafficLog::addSuppressed(line, held)
                .message(TrafficLog::withSuppressed("LLRP: dropping probe reply with invalid UID", held));
        }
        return;
    }

    const bool isNew = targets_.getRemoteDevice(uid) == nullptr;
    LlrpTargetRecord* record = targets_.addRemoteDevice(uid, source.sourceIp);
    if (!record) {
        uint64_t held = 0;
        if (NXLogging::isEnabled(NXLogging::LogLevel::warning) &&
            TrafficLog::allow("llrp.target_not_added", source.sourceIp.value, &held)) {
            NXLogging::LogBuilder line(__FILE__, __func__, __LINE__);
            line.level(NXLogging::LogLevel::warning).event("protocol.llrp.device_found").kv("srcIp", source.sourceIp).kv("uid", uid);
            TrafficLog::addSuppressed(line, held)
                .message(TrafficLog::withSuppressed("LLRP: could not add new device to manager", held));
        }
        return;
    }
    const int64_t now = (time_ ? *time_ : NXSystemTimeInterface::current()).getMonotonicTimeInMicroseconds();
    LlrpRemoteDeviceInfo& info = record->info;
    info.uid = uid;
    info.hardwareAddress = reply->hardwareAddress;
    info.componentType = reply->componentType;
    info.cid = layer->senderCid();
    info.ipv4 = source.sourceIp;
    info.link = source.link;
    record->connection = source;
    record->link = source.link;
    targets_.markSeen(uid, now);
    record->noteChanged();

    bool repaired = false;
    if (observer_) repaired = observer_->onProbeReply(uid, *record);
    if ((isNew || repaired) && targets_.onDeviceFound) targets_.onDeviceFound(uid);
}

}  // namespace NX::LLRP

#include "llrp/layers/ProbeRequestHandler.h"

#include "llrp/ILlrpScheduler.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "llrp/layers/ProbeRequestLayer.h"

namespace NX::LLRP {

ProbeRequestHandler::ProbeRequestHandler(LlrpDeviceManager& targets)
    : LlrpHandler(VECTOR_LLRP_PROBE_REQUEST), targets_(targets) {}

void ProbeRequestHandler::handle(const LlrpLayer* layer, const ConnectionInfo& source, ILlrpScheduler& scheduler) {
    if (!layer) return;
    const auto request = parseProbeRequest(*layer);
    if (!request) {
        refusePdu(*layer, source, request.error());
        return;
    }
    const uint32_t transaction = layer->transactionNumber();
    if (onProbeRequest) onProbeRequest(source, transaction);

    const LlrpLocalDeviceInfo& local = targets_.getLocalDevice();
    if (!request->covers(local.uid)) return;
    if ((request->filter & kFilterClientTcpInactive) && local.clientConnectionActive) return;
    if ((request->filter & kFilterBrokersOnly) && !local.broker) return;
    if (request->listsKnownUid(local.uid)) return;
    if (local.ipv4.value != 0 && local.ipv4 == source.sourceIp) return;
    const AcnCid requester = layer->senderCid();
    if (local.cid.isValid() && requester == local.cid) return;

    const LlrpDatagram reply =
        buildProbeReply(local.cid, requester, transaction, ProbeReply{local.uid, local.hardwareAddress, local.componentType});
    scheduler.sendResponse(reply.bytes.data(), uint16_t(reply.size));
}

}  // namespace NX::LLRP

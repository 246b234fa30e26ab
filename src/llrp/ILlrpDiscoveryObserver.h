#pragma once
#include "foundation/AcnCid.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/RdmUid.h"
#include "llrp/LlrpDeviceInfo.h"

class RdmDevice;

namespace NX::LLRP {

// Told of what LLRP discovers; the unified-device bridge implements it. Called on socket receive threads
// under the manager's serialisation (the tick mutex in the server).
class ILlrpDiscoveryObserver {
public:
    virtual ~ILlrpDiscoveryObserver() = default;
    // After every probe reply; true when the observer created or repaired the target's unified device.
    virtual bool onProbeReply(const RdmUid& uid, LlrpTargetRecord& record) = 0;
    // An RDM response over LLRP that the RDM controller manager accepted: source UID, datagram source,
    // the RDM device record of that UID and the datagram's sender CID.
    virtual void onRdmResponse(const RdmUid& uid, const ConnectionInfo& source, RdmDevice& rdmDevice,
                               const AcnCid& cid) = 0;
};

}  // namespace NX::LLRP

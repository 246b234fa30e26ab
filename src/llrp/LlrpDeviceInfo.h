#pragma once
#include <cstdint>

#include "devicemodel/DeviceInfoBase.h"
#include "devicemodel/RemoteDeviceData.h"
#include "foundation/AcnCid.h"
#include "foundation/ConnectionInfo.h"
#include "foundation/IPv4.h"
#include "foundation/MacAddress.h"
#include "foundation/RdmUid.h"

namespace NX::LLRP {

// This component as an LLRP target, and the identity with which it sends as a manager. Its owner fills it
// before LLRP starts (the CID is generated once per installation and kept; all zero is invalid).
struct LlrpLocalDeviceInfo : util::DeviceInfoBase {
    RdmUid uid;                   // answered in probe replies, compared with the probe bounds
    MacAddress hardwareAddress;   // sent in probe replies
    uint8_t componentType = 0;    // sent in probe replies
    IPv4 ipv4;                    // own address: probe requests from it are not answered (0: not set)
    AcnCid cid;                   // sender CID of every datagram
    bool clientConnectionActive = false;  // with filter 0x0001, a target with this set does not answer
    bool broker = false;                  // with filter 0x0002, only a target with this set answers
};

// One LLRP target as the manager knows it. Of util::DeviceInfoBase: `state` 1 on every probe reply, 2
// once timed out; `lastSeen` the monotonic time (microseconds of the process time source) of the last
// probe reply; `link` the host link of the last probe reply.
struct LlrpRemoteDeviceInfo : util::DeviceInfoBase {
    RdmUid uid;
    MacAddress hardwareAddress;
    uint8_t componentType = 0;
    IPv4 ipv4;  // source address of the last probe reply
    AcnCid cid;  // sender CID of the last probe reply
    // Written by the unified-device bridge from RDM responses over LLRP.
    bool identify = false;
    RdmUid rdmUidSeenOverLlrp;
    uint32_t rdmStoreChangeCount = 0;
    bool rdmLinked = false;
};

// The target record: the LLRP record and the connection of the last probe reply. A unified device
// carries a pointer to it; the table keeps it at a fixed address until the table is cleared. The record's
// own util::DeviceInfoBase fields mirror those of `info`.
using LlrpTargetRecord = util::RemoteDeviceData<LlrpRemoteDeviceInfo, ConnectionInfo>;

}  // namespace NX::LLRP

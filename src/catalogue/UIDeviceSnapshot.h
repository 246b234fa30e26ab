#pragma once
#include <optional>
#include <string>
#include <vector>

#include "catalogue/KaldorDeviceData.h"
#include "catalogue/ProtocolData.h"
#include "catalogue/SignetData.h"
#include "devicemodel/UnifiedDevice.h"
#include "foundation/IPv4.h"
#include "rest/model/Port.h"
#include "rest/model/ProtocolStatus.h"

class NXNetworkLinkInterface;

// Everything one refresh takes from one unified device (identity, protocol states, ports, the Art-Net,
// RDM, LLRP, Sig-Net and gateway sections) before it is applied to the client device. Extraction runs
// under the tick lock; application runs after it is released, so a snapshot owns copies of everything it
// holds. Default: every optional unset, texts and lists empty, flags false, ipv4 0, networkLink null.
struct UIDeviceSnapshot {
    std::string stableId;
    std::vector<UnifiedDevice::Protocol> protocols;  // each once, ascending
    bool limitedRdm = false;  // reachable over LLRP but not over Art-Net
    bool problematic = false;
    std::string problemReason;
    std::string connectionStatus;  // "connected", "limited" or "disconnected"
    bool timedOut = false;         // no protocol record connected and at least one timed out (state 2)
    std::vector<org::openapitools::server::model::ProtocolStatus> protocolStatuses;  // sorted by name
    std::vector<org::openapitools::server::model::Port> ports;  // ascending port number
    ProtocolData artNet;
    ProtocolData rdm;
    ProtocolData llrp;
    ks::device::SignetData signet;
    std::optional<KaldorDeviceData> kaldor;
    IPv4 ipv4;
    std::string ipAddress;  // empty when ipv4 is 0
    bool sharesParentIp = false;
    // The host link the device was seen through (LLRP, Art-Net, Kaldor, RDM, Sig-Net record, first that
    // has one). Not owned; valid while the link manager keeps the link.
    NXNetworkLinkInterface* networkLink = nullptr;

    friend bool operator==(const UIDeviceSnapshot&, const UIDeviceSnapshot&) = default;
};

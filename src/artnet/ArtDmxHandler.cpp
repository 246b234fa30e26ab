#include "artnet/ArtDmxHandler.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetInput.h"
#include "artnet/ArtNetLog.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "dmx/UniverseManager.h"
#include "net/NXNetworkLinkInterface.h"
#include "net/NXNetworkLinkManagerInterface.h"

namespace {

bool isHostAddress(IPv4 source) {
    NXNetworkLinkManagerInterface* links = NXNetworkLinkManagerInterface::instance();
    if (!links) return false;
    for (NXNetworkLinkInterface* link : links->snapshotNetworkLinks())
        if (link && link->getIpAddress() == source) return true;
    return false;
}

}  // namespace

void ArtDmxHandler::handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                           const ArtNetConnectionInfo& info, ArtNetScheduler&) {
    if (!ArtDmxView::isValid(packet)) return;
    const ArtDmxView dmx(packet);
    const uint16_t portAddress = dmx.portAddress();
    const uint16_t length = dmx.dataLength();
    const IPv4 source = info.sourceIp;
    const IPv4 local = info.link ? info.link->getIpAddress() : IPv4{};

    ObservedDmxUniverseMonitor& observed = universeMonitor ? *universeMonitor : ObservedDmxUniverseMonitor::instance();
    observed.observeArtNetUniverse(portAddress, length, source, local);

    if (source.value != 0 && source.octet(0) != 127 && source != local && !isHostAddress(source)) {
        ExternalControllerMonitor& controllers =
            controllerMonitor ? *controllerMonitor : ExternalControllerMonitor::instance();
        if (!controllers.isKnownArtNetController(source, std::chrono::seconds(kKnownControllerWindowSeconds)))
            deviceInfo.sourceOnlyArtNetDeviceObserved(source, info, kSourceOnlyReason);
    }

    if (!deviceInfo.feedsUniverseGraph()) return;
    UniverseManager* manager = UniverseManager::instance();
    if (!manager) {
        ARTNET_LOG_WARNING("ArtDmxHandler::handle: No UniverseManager (yet)");
        return;
    }
    auto* input = dynamic_cast<ArtNetInput*>(manager->getUniverseOwner(UniverseAddress::artNet(portAddress)));
    if (!input) return;

    if (NXLogging::isEnabled(NXLogging::LogLevel::verbose)) {
        std::string dump;
        for (size_t i = 0; i < std::min<size_t>(length, 10); ++i) fmt::format_to(std::back_inserter(dump), "{:02x} ", dmx.data()[i]);
        NXLogging::logPlain(NXLogging::LogLevel::verbose,
                            fmt::format("ArtDmxHandler::handle UniAddr {} (ArtNet net={} subUni={} uni={}), physical "
                                        "port {}, length {}, data (first 10B): {}",
                                        portAddress, dmx.net(), dmx.subUni(), portAddress, dmx.physical(), length, dump));
    }
    input->inputUniverse(length, dmx.data(), source, dmx.sequence(), 0);
}

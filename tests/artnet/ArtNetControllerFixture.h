#pragma once
// A whole controller side on a manual clock: the controller manager over a fake socket and one fake host
// link (10.0.0.1/24), with a unified device manager and an RDM store. Datagrams are delivered through the
// socket's receive callback, so they take the path real ones take (link filter, dispatcher, handlers,
// remote device manager, bridge).
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ArtNetControllerTestSupport.h"
#include "ArtNetTestSupport.h"
#include "artnet/ArtNetControllerManager.h"
#include "devicemodel/ExternalControllerMonitor.h"
#include "devicemodel/TickMutex.h"
#include "devicemodel/UnifiedDeviceManager.h"
#include "dmx/ObservedDmxUniverseMonitor.h"
#include "rdm/RdmDeviceInfoManager.h"

namespace artnetctl {

class ControllerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        link = links.addLink("10.0.0.1", "255.255.255.0");
        controller.pollHandler.controllerMonitor = &controllers;
        controller.dmxHandler.controllerMonitor = &controllers;
        controller.dmxHandler.universeMonitor = &observed;
        controller.setTickMutex(&tick);
        controller.setRdmStore(&rdm);
        controller.setUnifiedDeviceManager(&udm);
        controller.init();
        socket = factory.last();
        ASSERT_NE(socket, nullptr);
        udm.registerProtocolManager(&controller);
    }
    void TearDown() override { controller.setUnifiedDeviceManager(nullptr); }

    static ArtNetDeviceInfo controllerInfo() {
        ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
        info.networkIp = ip("10.0.0.1");
        info.networkMask = ip("255.255.255.0");
        info.networkBroadcastIp = ip("10.0.0.255");
        info.macAddress = MacAddress(0x02, 0x00, 0x00, 0x00, 0x00, 0x01);
        return info;
    }

    void deliver(const std::vector<uint8_t>& bytes, const char* source) {
        socket->deliver(bytes, ip(source), ip("10.0.0.1"), link);
    }
    void reply(const PageSpec& spec, const char* source = nullptr) {
        deliver(bytesOf(pollReply(spec)), source ? source : spec.ip);
    }
    void tod(const char* source, const TodSpec& spec) { deliver(todData(spec), source); }

    UnifiedDevice* node(const char* address) {
        ArtNetUnifiedDeviceHelper* helper = controller.getBridge().helper();
        return helper ? helper->findArtNetDeviceByIp(ip(address)) : nullptr;
    }
    // The RDM UIDs of the children at one port of a device.
    std::set<RdmUid> childrenAt(const UnifiedDevice* device, PortNumber port) const {
        std::set<RdmUid> uids;
        auto [first, last] = device->getPorts().equal_range(port);
        for (auto it = first; it != last; ++it)
            if (it->second.hasValidTarget()) uids.insert(it->second.getTargetDevice()->getId().getRdmUid());
        return uids;
    }
    size_t rootChildren() { return udm.getRootDevice().getChildCount(); }

    NXManualSystemTime time{0, 1'000'000};
    artnettest::FakeLinkManager links;
    NXNetworkLinkInterface* link = nullptr;
    artnettest::FakeSocketFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    artnettest::FakeUdpSocket* socket = nullptr;
    TickMutex tick;
    UnifiedDeviceManager udm{1000};
    RdmDeviceInfoManager rdm{1000};
    ArtNetDeviceInfoManager local{controllerInfo()};
    ArtNetControllerManager controller{local, time, sockets};
    ExternalControllerMonitor controllers{&time, [] { return std::vector<IPv4>{}; }};
    ObservedDmxUniverseMonitor observed{&time};
};

}  // namespace artnetctl

// The device controller's gateway operations seen from the Art-Net side: a write through either face of
// a Kaldor gateway makes the other face read again at once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/CommandCoordinator.h"
#include "controllers/DeviceControllerFixture.h"
#include "kaldor/IKaldorManager.h"
#include "support/NullKaldorManager.h"

using namespace dctest;

namespace {

const IPv4 kPageGatewayIp = IPv4::fromOctets(10, 0, 0, 5);
const IPv4 kPlainNodeIp = IPv4::fromOctets(10, 0, 0, 77);
const IPv4 kHttpOnlyGatewayIp = IPv4::fromOctets(10, 0, 0, 78);

}  // namespace

// An Art-Net write to a Kaldor gateway has its verdict: the gateway's own pages of ports and settings are
// read again, and the write completes once they were (the refresh's `done`), so its completion finds
// both faces agreeing. A node that is no gateway is done at once and asks nothing of the gateway runner.
TEST(DeviceControllerKaldorGateway, AnArtNetWriteToAGatewayReadsItsGatewayPagesBeforeItCompletes) {
    korvtest::NullKaldorManager gateways;
    Rig rig;
    rig.managers.gateways = &gateways;
    rig.managers.kaldorEnabled = true;
    KaldorRunnerFake kaldorRunner;
    DeviceController controller(rig.managers, rig.network, rig.profiles, rig.coordinator, rig.tracker, rig.tracker,
                                rig.artNetRunner, rig.rdmRunner, &kaldorRunner, 480s, [&rig] { return rig.now; });
    const std::string gateway = rig.add(Rig::DeviceSpec{}.n(1).ip(kPageGatewayIp).artNetRecord(true).artNetNode(true).gatewayRecord(true));
    const std::string node = rig.add(Rig::DeviceSpec{}.n(2).ip(kPlainNodeIp).artNetRecord(true).artNetNode(true));
    ASSERT_TRUE(rig.artNetRunner.otherFaceRefresh);
    int gatewayDone = 0;
    int nodeDone = 0;
    {
        const TickLock lock = rig.tickLock();  // as the coordinator calls it
        rig.artNetRunner.otherFaceRefresh(gateway, [&] { ++gatewayDone; });
        rig.artNetRunner.otherFaceRefresh(node, [&] { ++nodeDone; });
    }
    EXPECT_EQ(nodeDone, 1);
    EXPECT_EQ(gatewayDone, 0) << "done before the gateway's pages were read";
    const std::string dmxPorts = std::to_string(int(kaldor::KaldorEndpoint::dmxPorts));
    const std::string settings = std::to_string(int(kaldor::KaldorEndpoint::settings));
    EXPECT_EQ(kaldorRunner.sectionReads, (std::vector<std::string>{gateway + " " + dmxPorts + "," + settings}));
    ASSERT_EQ(kaldorRunner.sectionReadsDone.size(), 1u);
    kaldorRunner.sectionReadsDone[0]();
    EXPECT_EQ(gatewayDone, 1);
}

// A write on a gateway's own page that can change its Art-Net face has its verdict: the gateway runner has
// the controller ask the gateway's Art-Net node with an ArtPoll of its own (and completes the write once
// it answered, so the face follows before the completion, not at the next periodic poll). A gateway
// without an Art-Net face is not asked, and the runner completes at once.
TEST(DeviceControllerKaldorGateway, AGatewayPageWriteAsksItsArtNetNodeBeforeItCompletes) {
    Rig rig;
    KaldorRunnerFake kaldorRunner;
    DeviceController controller(rig.managers, rig.network, rig.profiles, rig.coordinator, rig.tracker, rig.tracker,
                                rig.artNetRunner, rig.rdmRunner, &kaldorRunner, 480s, [&rig] { return rig.now; });
    const std::string gateway =
        rig.add(Rig::DeviceSpec{}.n(1).ip(kPageGatewayIp).artNetRecord(true).artNetNode(true).gatewayRecord(true));
    const std::string httpOnly = rig.add(Rig::DeviceSpec{}.n(2).ip(kHttpOnlyGatewayIp).gatewayRecord(true));
    ASSERT_TRUE(kaldorRunner.callbacks.askArtNetFace);
    {
        const TickLock lock = rig.tickLock();  // as the coordinator calls it
        EXPECT_TRUE(kaldorRunner.callbacks.askArtNetFace(gateway, "req-0"));
        EXPECT_FALSE(kaldorRunner.callbacks.askArtNetFace(httpOnly, "req-1"));
    }
    EXPECT_EQ(rig.managers.artPolls, (std::vector<std::pair<IPv4, std::string>>{{kPageGatewayIp, "req-0"}}));
}

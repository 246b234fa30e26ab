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

// A write on a gateway's own page ends (whatever its verdict): the gateway's Art-Net node is asked with an
// ArtPoll of its own as the command ends, so its Art-Net face follows at once, not at the next periodic
// poll. Writes that leave the Art-Net face alone, a gateway without one and an upload ask nothing.
TEST(DeviceControllerKaldorGateway, AGatewayPageWriteAsksItsArtNetNodeAtOnce) {
    Rig rig;
    const std::string gateway =
        rig.add(Rig::DeviceSpec{}.n(1).ip(kPageGatewayIp).artNetRecord(true).artNetNode(true).gatewayRecord(true));
    const std::string httpOnly = rig.add(Rig::DeviceSpec{}.n(2).ip(kHttpOnlyGatewayIp).gatewayRecord(true));
    using T = DevicePropertyType;
    struct Row {
        std::string device;
        T type;
        CommandCheckStatus verdict;
        std::vector<std::pair<IPv4, std::string>> asked;
    };
    const std::vector<Row> rows = {
        {gateway, T::KaldorDmxPorts, CommandCheckStatus::Success, {{kPageGatewayIp, "req-0"}}},
        {gateway, T::KaldorSettings, CommandCheckStatus::Failure, {{kPageGatewayIp, "req-1"}}},
        {gateway, T::KaldorLoadUserPreset, CommandCheckStatus::PartialSuccess, {{kPageGatewayIp, "req-2"}}},
        {gateway, T::KaldorNetworkVlan, CommandCheckStatus::Success, {}},
        {gateway, T::KaldorFirmwareUpdate, CommandCheckStatus::Success, {}},
        {httpOnly, T::KaldorDmxPorts, CommandCheckStatus::Success, {}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE("row " + std::to_string(i));
        rig.managers.artPolls.clear();
        std::string commandId;
        {
            const TickLock lock = rig.tickLock();  // the gateway runner submits and ends under it
            // As the gateway runner builds its commands: one at a time per gateway.
            Command command;
            command.requestId = "req-" + std::to_string(i);
            command.commandId = commandId = "gateway-write-" + std::to_string(i);
            command.deviceId = row.device;
            command.dispatchKey = "kaldor:" + row.device;
            command.propertyType = row.type;
            command.timeout = 10000;
            command.send = [] { return std::expected<void, CommandError>(); };
            command.completion = std::make_unique<NoopCompletion>();
            ASSERT_TRUE(rig.coordinator.submit(std::move(command)).has_value());
        }
        EXPECT_TRUE(rig.managers.artPolls.empty()) << "asked before the write ended";
        ASSERT_TRUE(rig.finish(commandId, row.verdict));
        EXPECT_EQ(rig.managers.artPolls, row.asked);
    }
}

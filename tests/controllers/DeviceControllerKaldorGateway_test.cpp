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

// An Art-Net write to a Kaldor gateway ends (whatever its verdict): the gateway's own page of ports and
// settings is read at the next pass instead of its scheduled refresh, so the two faces agree within
// seconds. A node that is no gateway asks nothing of the gateway manager.
TEST(DeviceControllerKaldorGateway, AnArtNetWriteToAGatewayReadsItsGatewayPageAgain) {
    struct Sections : korvtest::NullKaldorManager {
        std::vector<std::pair<std::string, kaldor::KaldorEndpoint>> cleared;
        void clearPollTime(const std::string& ip, kaldor::KaldorEndpoint endpoint) override {
            cleared.emplace_back(ip, endpoint);
        }
    } sections;
    Rig rig;
    rig.managers.gateways = &sections;
    rig.managers.kaldorEnabled = true;
    const std::string gateway = rig.add(Rig::DeviceSpec{}.n(1).ip(kPageGatewayIp).artNetRecord(true).artNetNode(true).gatewayRecord(true));
    const std::string node = rig.add(Rig::DeviceSpec{}.n(2).ip(kPlainNodeIp).artNetRecord(true).artNetNode(true));
    ASSERT_TRUE(rig.artNetRunner.onNodeWritten);
    {
        const TickLock lock = rig.tickLock();  // as the coordinator calls it
        rig.artNetRunner.onNodeWritten(gateway);
        rig.artNetRunner.onNodeWritten(node);
    }
    using E = kaldor::KaldorEndpoint;
    EXPECT_EQ(sections.cleared, (std::vector<std::pair<std::string, E>>{{kPageGatewayIp.toString(), E::dmxPorts},
                                                                         {kPageGatewayIp.toString(), E::settings}}));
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

/*
 * Runs the firmware batch endpoint against a fake device controller and a small catalogue written
 * to a temporary directory. One request mixes good, repeated, malformed, unsuitable, read-only and
 * unknown ids, and later requests change the installed versions, the options or the catalogue.
 * outcomeOf() flattens the reply into strings so that whole lists can be compared, order included,
 * while batchRefusal() covers requests that are turned down as a whole.
 */
#include "ServerApiNXTestSupport.h"

namespace {

struct BatchOutcome {
    std::vector<std::string> accepted;
    std::vector<std::string> skipped;   // "id reason"
    std::vector<std::string> rejected;  // "id reason message"
};

BatchOutcome outcomeOf(const FirmwareUpdateBatchStartResponse& response) {
    BatchOutcome outcome;
    for (const auto& item : response.getAccepted()) outcome.accepted.push_back(item.getDeviceId());
    for (const auto& item : response.getSkipped()) outcome.skipped.push_back(item.getDeviceId() + " " + item.getReason());
    for (const auto& item : response.getRejected())
        outcome.rejected.push_back(item.getDeviceId() + " " + item.getReason() + " " + item.getMessage());
    return outcome;
}

// "accepted" means that the request did not throw. It says nothing about the ids, which may all
// have ended up in the rejected list of the reply.
std::string batchRefusal(ServerApiNX& api, const std::vector<std::string>& ids) {
    FirmwareUpdateBatchStartRequest request;
    request.setDeviceIds(ids);
    try {
        api.serverKaldorFirmwareUpdateBatchPost(request);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

}  // namespace

// The batch: each id lands in one list; a batch updates nothing a single request could not.
TEST_F(ServerApiTest, FirmwareUpdateBatch) {
    korvtest::PrivateTempDir dir;
    std::ofstream(dir.path() / "g8.bin", std::ios::binary) << std::string(100, 'f');
    std::ofstream(dir.path() / "w8.bin", std::ios::binary) << std::string(50, 'w');
    std::ofstream(dir.path() / "config.json") << R"([{"DeviceType": "Gate 8", "FirmwareFile": "g8.bin",
        "FirmwareVersion": "1.2", "WebImageFile": "w8.bin", "WebImageVersion": "3"}])";
    FirmwareCatalog catalog((dir.path() / "config.json").string());
    ASSERT_TRUE(catalog.load().loaded);
    korvtest::FakeNetworkManagers network;
    korvtest::FakeDeviceController gateways(network);
    // The catalogue goes in as a plain pointer. It is declared before batchApi, as are the network
    // and the gateways, so all three are destroyed after the object that uses them.
    ServerApiNX batchApi(settings, links, managers, controller, gateways, &catalog, nullptr, nullptr, nullptr, nullptr,
                         nullptr);
    const std::string gate = korvtest::kDeviceId;
    const std::string dimmer = korvtest::kOtherId;
    const std::string locked = "00000000-0000-0000-0000-0000000000bb";
    const std::string unknown = "00000000-0000-0000-0000-0000000000aa";
    gateways.addDevice(gate, {.gateway = true, .gatewayRecord = true});
    gateways.addDevice(dimmer, {.rdm = true});
    gateways.addDevice(locked, {.gateway = true, .gatewayRecord = true, .readOnly = true});
    {
        // The gateway's details are edited under the tick lock, and the inner scope releases it
        // before the request is made. Firmware 1.1 is behind the catalogue's 1.2, while web
        // version 3 is already current.
        const TickLock lock = network.lockTickExecution();
        gateways.gatewayInfo.deviceType = "gate-8";
        gateways.gatewayInfo.firmwareVersion = "1.1";
        gateways.gatewayInfo.webVersion = "3";
    }

    FirmwareUpdateBatchStartRequest request;
    // The gateway is listed twice: both entries count towards the total of 6, but it is accepted
    // once. The rejected entries follow the order of the request.
    request.setDeviceIds({gate, gate, "abc", dimmer, locked, unknown});
    FirmwareUpdateBatchStartResponse response = batchApi.serverKaldorFirmwareUpdateBatchPost(request);
    EXPECT_EQ(response.getTotalRequested(), 6);
    EXPECT_FALSE(response.getBatchId().empty());
    BatchOutcome outcome = outcomeOf(response);
    EXPECT_EQ(outcome.accepted, std::vector<std::string>{gate});
    // The web interface was current, yet both images go out in one call, because the firmware was
    // outdated.
    EXPECT_EQ(gateways.ops().back(), "kaldorUploadFirmwareAndWebQuiet");
    EXPECT_EQ(outcome.rejected, (std::vector<std::string>{
                                    "abc invalid_uuid Invalid uuid",
                                    dimmer + " not_kaldor Device does not support Kaldor firmware update",
                                    locked + " read_only Device is in read-only mode",
                                    unknown + " device_not_found Device not found",
                                }));

    // Current firmware and web interface: skipped, unless every gateway is asked for (web alone then).
    {
        const TickLock lock = network.lockTickExecution();
        gateways.gatewayInfo.firmwareVersion = "1.2";
    }
    request.setDeviceIds({gate});
    outcome = outcomeOf(batchApi.serverKaldorFirmwareUpdateBatchPost(request));
    EXPECT_EQ(outcome.skipped, std::vector<std::string>{gate + " up_to_date"});
    request.setOnlyIfOutdated(false);
    // Only the upload of the web interface alone is scripted to fail, so the rejection also proves
    // that this call was the one chosen.
    gateways.scripted["kaldorUploadWebInterfaceQuiet"] = {korvtest::fail(DeviceError{DeviceError::UpdateInProgress})};
    outcome = outcomeOf(batchApi.serverKaldorFirmwareUpdateBatchPost(request));
    EXPECT_EQ(outcome.rejected,
              std::vector<std::string>{gate + " scheduling_failed Device communication is paused for a firmware update"});

    // Request-wide refusals.
    EXPECT_EQ(batchRefusal(batchApi, {}), "At least one deviceId is required");
    // The limit counts entries before repeats are dropped: 1001 copies of one id are too many.
    // Exactly 1000 pass, even when each is malformed.
    EXPECT_EQ(batchRefusal(batchApi, std::vector<std::string>(1001, gate)), "At most 1000 deviceIds are allowed");
    EXPECT_EQ(batchRefusal(batchApi, std::vector<std::string>(1000, "abc")), "accepted");
    // Without a gateway candidate the catalogue is not asked, so its absence is no refusal.
    ServerApiNX noCatalogue(settings, links, managers, controller, gateways, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr);
    EXPECT_EQ(batchRefusal(noCatalogue, {dimmer}), "accepted");
    EXPECT_EQ(batchRefusal(noCatalogue, {gate}), "Firmware catalog is unavailable");
    // Quiet mode refuses the whole request with the text that a single device's failed scheduling
    // gave above.
    gateways.quietMode = true;
    EXPECT_EQ(batchRefusal(batchApi, {gate}), "Device communication is paused for a firmware update");
}

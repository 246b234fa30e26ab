// A quiet gateway upload through the device controller, the real gateway runner and the production HTTP
// client against tests/tools/gateway-recorder.py on 127.0.0.1: the gateway falls silent after the last
// byte of the image (accepted: it may be applying it), then its status page reports the upload failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/KaldorCommandRunner.h"
#include "controllers/DeviceControllerFixture.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/GatewayRecorder.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "support/Eventually.h"
#include "support/FilesAndWaits.h"

using namespace dctest;

namespace {

// The gateway manager as the runner's gateway adapter.
struct RecorderGatewayAdapter : kaldor::IKaldorGateway {
    explicit RecorderGatewayAdapter(kaldor::KaldorManager& m) : manager(m) {}
    void clearPollTime(const std::string& ip, kaldor::KaldorEndpoint e) override { manager.clearPollTime(ip, e); }
    void clearAllPollTimes(const std::string& ip) override { manager.clearAllPollTimes(ip); }
    void suppressPolling(const std::string& ip, std::chrono::milliseconds d) override { manager.suppressPolling(ip, d); }
    std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) override {
        return manager.markCommandInFlight(ip, limit);
    }
    void releaseCommandMark(std::uint64_t mark) override { manager.releaseCommandMark(mark); }
    // Held by reference and not owned: the fixture declares the rig first, so the manager is built
    // before this adapter and destroyed after it.
    kaldor::KaldorManager& manager;
};

// The members build up in their order of declaration: the rig, the adapter on its gateway manager,
// the runner on that adapter. The controller comes later, in start(), because it takes a pointer
// to the runner and reads the rig's clock. Two clocks are in play: the controller sees rig.now,
// which stands still until the test moves it, while the transfer and the recorder run in real
// time.
class GatewayUploadRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        kaldor::setHttpClientFactory(&kaldor::createKaldorHttpClient);
        dir = korvtest::makeSharedTempDir("gateway-upload-recorder");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // The controller goes first, while the runner it points to and the recorder at the other
        // end still exist; the recorder is gone before its directory is handed over.
        controller.reset();
        recorder.reset();
        kaldor::setHttpClientFactory(previousFactory);
        korvtest::finishTempDir(dir, HasFailure(), "gateway upload against the recorder");
    }
    // The recorder with `scenario`, a gateway device at its port and the controller over the real runner.
    void start(const nlohmann::json& scenario) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the recorder is given its path.
        std::ofstream(dir + "/scenario.json") << scenario.dump();
        recorder = std::make_unique<kaldor_test::GatewayRecorder>(dir, KORV_SOURCE_DIR "/tests/kaldor/fixtures", "",
                                                                  dir + "/scenario.json");
        const std::uint16_t port = recorder->waitForPort();
        ASSERT_NE(port, 0) << korvtest::readText(dir + "/recorder.out");
        gatewayId = rig.add(Rig::DeviceSpec{}.n(1).ip(IPv4::fromOctets(127, 0, 0, 1)).gatewayRecord(true));
        // The same address as the device record, with the recorder's port added: resolveDevice()
        // has to join the two, which the last assertion here checks.
        ASSERT_TRUE(rig.gateways->addDevice("127.0.0.1", port, ""));
        controller = std::make_unique<DeviceController>(rig.managers, rig.network, rig.profiles, rig.coordinator,
                                                        rig.tracker, rig.tracker, rig.artNetRunner, rig.rdmRunner,
                                                        &runner, std::chrono::seconds(480), [this] { return rig.now; });
        ASSERT_TRUE(controller->resolveDevice(gatewayId).kaldorDevice);
    }
    // The manager's tick step: the gateway's answers delivered under the tick lock.
    void pump() {
        const TickLock lock = rig.tickLock();
        rig.gateways->processHttpCallbacks();
    }
    FirmwareUpdateSessionSnapshot session() { return controller->getFirmwareUpdateSessionSnapshot(gatewayId); }
    std::vector<nlohmann::json> requestsTo(const std::string& prefix) {
        std::vector<nlohmann::json> out;
        for (const std::string& line : recorder->lines()) {
            // Parsing without exceptions turns a malformed or half-written line into a discarded
            // value, which is not an object and is skipped.
            const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("path", "").starts_with(prefix)) out.push_back(entry);
        }
        return out;
    }

    // Read while the fixture is constructed, before SetUp() replaces the factory, so TearDown()
    // can put back what was there.
    kaldor::HttpClientFactory previousFactory = kaldor::getHttpClientFactory();
    std::string dir;
    std::unique_ptr<kaldor_test::GatewayRecorder> recorder;
    Rig rig{100000, true};
    RecorderGatewayAdapter adapter{*rig.gateways};
    KaldorCommandRunner runner{adapter, rig.coordinator};
    std::unique_ptr<DeviceController> controller;
    std::string gatewayId;
};

}  // namespace

TEST_F(GatewayUploadRecorderTest, SilenceAfterTheLastByteThenAFailedUploadFlag) {
    start({{"/upload.cgi", nlohmann::json::array({{{"close_after_bytes", 0}}})},
           {"/updatetips.html", nlohmann::json::array({{{"status", 200}, {"body", "<h1>Update Tips</h1>"}}})},
           {"/upload_info*", nlohmann::json::array({{{"status", 200}, {"body", "<p>upload_data=1</p>\n<p>d_fwuploadflag=2</p>\n"}}})}});
    const std::string image = dir + "/fw.bin";
    // Closed by the end of the statement, so the whole image is on disk before the upload starts.
    // The size set by hand below has to match these 524288 bytes.
    std::ofstream(image, std::ios::binary) << std::string(512 * 1024, 'f');
    auto file = std::make_shared<ks::core::KaldorUploadFile>();
    file->path = image;
    file->filename = "fw.bin";
    file->size = 512 * 1024;
    const CommandResult result = controller->kaldorUploadFirmwareQuiet(controller->resolveDevice(gatewayId), file);
    // Gives up the test's own reference, so the upload has to live on what the controller and the
    // runner hold.
    file.reset();
    ASSERT_TRUE(result.has_value()) << getErrorMessage(result.error());
    EXPECT_TRUE(controller->isUpdateQuietModeActive());

    // The whole image reaches the gateway, which closes without a word: accepted, waiting for the device.
    ASSERT_TRUE(korvtest::eventually([&] {
        // Just the gateway's answers are delivered here: controller->tick() is not called, so the
        // acceptance comes from the transfer's callback. The 60 s are real time; rig.now does not
        // move.
        pump();
        return session().stage == "accepted";
    }, std::chrono::seconds(60)))
        << session().message;
    EXPECT_EQ(session().message,
              DeviceController::uploadAcceptedMessage(DeviceController::UploadConfirmationKind::Firmware, true));
    const auto uploads = requestsTo("/upload.cgi");
    // Exactly one: a silent gateway does not make the client send the image again.
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_FALSE(uploads[0]["parts"].empty()) << uploads[0].dump();
    EXPECT_EQ(uploads[0]["parts"][0]["filename"], "fw.bin");
    EXPECT_EQ(uploads[0]["parts"][0]["size"], 512 * 1024);

    // The first status poll at once; its failure flag holds until 10 s after the acceptance, then stands.
    controller->tick();
    ASSERT_TRUE(korvtest::eventually([&] {
        pump();
        return !requestsTo("/upload_info").empty();
    }, std::chrono::seconds(30)));
    // Moves the manual clock onto the 10 s boundary, which already counts as past the hold. The
    // loop below then pumps before it ticks, since the status page may have been requested but its
    // answer not yet delivered.
    rig.now += std::chrono::seconds(10);
    ASSERT_TRUE(korvtest::eventually([&] {
        pump();
        controller->tick();
        return session().stage == "completed";
    }, std::chrono::seconds(30)))
        << session().message;
    EXPECT_EQ(session().result, "failure");
    EXPECT_EQ(session().message, "Firmware update failed according to the device upload status.");
    EXPECT_FALSE(controller->isUpdateQuietModeActive());
    EXPECT_EQ(controller->pendingUploadConfirmationCount(), 0u);
}

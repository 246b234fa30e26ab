/*
 * Drives gateway uploads through the device controller without a network: a fake runner takes the
 * uploads, a scripted wire plays the gateway, and time moves when a test moves it. An upload opens
 * a session, accept() plays the gateway's acceptance, and further ticks compare versions and read
 * the status page until a verdict closes the session. Quiet uploads also hold a shared pause of
 * the other traffic, which has to end with them. One test uses the real runner over a client
 * without workers instead, and two more run the controller from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controllers/DeviceControllerFixture.h"
#include "foundation/CapturedLog.h"
#include "commands/KaldorCommandRunner.h"
#include "kaldor/AsyncKaldorHttpClient.h"
#include "kaldor/HttpResult.h"
#include "kaldor/IHttpClient.h"
#include "kaldor/IKaldorGateway.h"
#include "kaldor/KaldorDevice.h"
#include "kaldor/KaldorDeviceInfo.h"
#include "rest/model/KaldorRunCue.h"
#include "../support/ScriptedGatewayClient.h"

// Gateway uploads in the device controller: registration, acceptance, the confirmation pass with its
// polls, the upgrade's web start, the firmware-update sessions and the quiet update mode, on a manual
// clock with a scripted gateway wire.

using namespace dctest;
using Kind = DeviceController::UploadConfirmationKind;
using Flag = DeviceController::UploadStatusFlag;

namespace {

// The address addGateway() gives gateway 1: the last octet is n + 4, here 1 + 4 = 5.
const IPv4 kGatewayIp = IPv4::fromOctets(10, 0, 0, 5);

// A rig with the gateway manager over a scripted wire, and a controller with a gateway runner whose
// uploads are real commands.
struct UploadRig {
    // Declared before the rig and so destroyed after it, because the rig's gateway traffic runs
    // over it.
    korvtest::ManagerWire wire;
    kaldor::HttpClientFactory previousFactory = kaldor::getHttpClientFactory();
    Rig rig{100000, true};
    KaldorRunnerFake runner;
    std::vector<std::string> observed;
    // The session callback can fire on a service thread and on the tick thread, so the list is
    // guarded here and handed out as a copy.
    std::mutex observedMutex;
    std::unique_ptr<DeviceController> controller;

    UploadRig() {
        // The wire pointer and the client factory are process-wide, so one rig may exist at a
        // time, and both are set before addGateway() makes the first gateway entry.
        korvtest::gManagerWire = &wire;
        kaldor::setHttpClientFactory(&korvtest::makeManagerWireClient);
        runner.uploads = &rig.submitter;
        controller = std::make_unique<DeviceController>(rig.managers, rig.network, rig.profiles, rig.coordinator,
                                                        rig.tracker, rig.tracker, rig.artNetRunner, rig.rdmRunner,
                                                        &runner, std::chrono::seconds(480), [this] { return rig.now; });
        controller->setFirmwareUpdateSessionChangedCallback([this](const std::string& id) {
            const std::lock_guard lock(observedMutex);
            observed.push_back(id);
        });
    }
    ~UploadRig() {
        // The controller's clock and callback read and write members of this rig, so it goes
        // before anything else is taken down.
        controller.reset();
        kaldor::setHttpClientFactory(previousFactory);
        korvtest::gManagerWire = nullptr;
    }

    // A gateway with versions; its manager entry is made by the transport repair.
    std::string addGateway(uint8_t n, const std::string& firmware, const std::string& web) {
        const std::string id = rig.add(Rig::DeviceSpec{}.n(n).ip(IPv4::fromOctets(10, 0, 0, n + 4)).gatewayRecord(true));
        setVersions(n, firmware, web);
        EXPECT_TRUE(controller->ensureKaldorTransport(id).kaldorDevice);
        return id;
    }
    kaldor::KaldorDeviceInfo& record(uint8_t n) {
        // Dereferences without a check: device `n` must have been added with a gateway record.
        // Callers hold the tick lock while they use the reference, as the tick shares the record.
        return *dynamic_cast<kaldor::KaldorDeviceInfo*>(rig.unified.findDeviceByUuid(uuidOf(n))->getDeviceInfo(UnifiedDevice::KALDOR));
    }
    void setVersions(uint8_t n, const std::string& firmware, const std::string& web) {
        const TickLock lock = rig.tickLock();
        record(n).firmwareVersion = firmware;
        record(n).webVersion = web;
    }
    void gatewayAnswered(uint8_t n) {
        const TickLock lock = rig.tickLock();
        // Microseconds of the manual clock, plus one: the reply then lies strictly after something
        // stamped at the same reading of the clock.
        record(n).lastHttpSuccess =
            std::chrono::duration_cast<std::chrono::microseconds>(rig.now.time_since_epoch()).count() + 1;
    }
    ResolvedDevice resolve(const std::string& id) { return controller->resolveDevice(id); }

    // The gateway accepts the last upload (runner callback, on the tick thread).
    void accept(const std::string& id, DevicePropertyType type, kaldor::HttpResult result = kaldor::HttpResult::Success) {
        const TickLock lock = rig.tickLock();
        // The request and the command are those of the newest upload, whichever device `id` names;
        // the partial-success test therefore accepts its first upload before it starts the second.
        controller->handleUploadAccepted(id, type, runner.uploadRequestIds.back(), rig.submitter.lastCommand(), result);
    }
    void advance(std::chrono::seconds by) {
        // One tick per call however long the step: a jump of 29 s is one pass at the later time,
        // and a step of 0 s is a plain tick. The coordinator's own clock, rig.steadyNanos, stays
        // where it is.
        rig.now += by;
        controller->tick();
    }
    // Answers the open status poll of gateway `n`: the tips page, then the upload-information page.
    void answerPoll(uint8_t n, const std::string& uploadInfo) {
        const std::string base = "http://" + IPv4::fromOctets(10, 0, 0, n + 4).toString();
        // Two rounds because the poll is a chain: the information page is asked for after the tips
        // page has been answered and its callback has run. Round one answers the tips and delivers
        // them, round two finds the request that followed.
        for (size_t round = 0; round < 2; ++round) {
            for (size_t i = 0; i < wire.exchanges.size(); ++i) {
                const auto& exchange = wire.exchanges[i];
                if (exchange.answered || exchange.url.rfind(base, 0) != 0) continue;
                if (exchange.url.find("/updatetips.html") != std::string::npos)
                    wire.answer(i, kaldor::HttpResult::Success, "tips");
                else if (exchange.url.find("/upload_info") != std::string::npos)
                    wire.answer(i, kaldor::HttpResult::Success, uploadInfo);
            }
            const TickLock lock = rig.tickLock();
            rig.gateways->getDeviceShared(IPv4::fromOctets(10, 0, 0, n + 4).toString())->processPendingCallbacks();
        }
    }
    std::vector<std::string> observations() {
        const std::lock_guard lock(observedMutex);
        return observed;
    }
};

std::shared_ptr<const ks::core::KaldorUploadFile> spooled(const std::string& name) {
    auto file = std::make_shared<ks::core::KaldorUploadFile>();
    file->path = "/nonexistent/" + name;
    file->filename = name;
    file->size = 100;
    return file;
}

// Dereferences the result, so it may be called on a successful one alone.
const std::string& requestOf(const CommandResult& result) { return commandResultRequestId(*result); }

}  // namespace

TEST(GatewayUploadTexts, FlagsMessagesPhasesAndResults) {
    struct FlagCase {
        const char* page;
        Kind kind;
        Flag flag;
    };
    // The page counts for nothing without upload_data=1. With it, a single kind looks at its own
    // flag, where 1 is success, 2 is failure and no flag is pending. An upgrade looks at both: one
    // failure decides it, and success needs both, so firmware 1 alone stays pending. A kind
    // outside the enum gives Unknown even on a good page.
    const FlagCase flags[] = {
        {"d_fwuploadflag=1", Kind::Firmware, Flag::Unknown},  // no upload_data=1
        {"upload_data=1", Kind::Firmware, Flag::Pending},
        {"upload_data=1&d_fwuploadflag=1", Kind::Firmware, Flag::Success},
        {"upload_data=1&d_fwuploadflag=2", Kind::Firmware, Flag::Failure},
        {"upload_data=1&d_webuploadflag=2&d_webuploadflag=1", Kind::Web, Flag::Success},  // success tested first
        {"upload_data=1&d_fwuploadflag=1&d_webuploadflag=2", Kind::Upgrade, Flag::Failure},
        {"upload_data=1&d_fwuploadflag=1", Kind::Upgrade, Flag::Pending},
        {"upload_data=1&d_fwuploadflag=1&d_webuploadflag=1", Kind::Upgrade, Flag::Success},
        {"upload_data=1&d_fwuploadflag=1", static_cast<Kind>(9), Flag::Unknown},
    };
    for (const FlagCase& c : flags)
        EXPECT_EQ(DeviceController::parseUploadStatusFlag(c.page, c.kind), c.flag) << c.page;

    // The second argument says whether the gateway fell silent during the transfer; true adds the
    // sentence about it.
    EXPECT_EQ(DeviceController::uploadAcceptedMessage(Kind::Web, true),
              "Web interface file accepted by device. The device stopped responding during upload. Waiting up to 180s "
              "for confirmation because the update may already be applying.");
    EXPECT_EQ(DeviceController::uploadAcceptedMessage(static_cast<Kind>(9), false),
              "Update accepted by device. Waiting up to 180s for the device to restart and confirm the update.");
    // The two flags are firmware confirmed and web confirmed, in that order. They matter for an
    // upgrade; a firmware upload gets its timeout text even with the first flag set.
    EXPECT_EQ(DeviceController::uploadConfirmationPartialMessage(Kind::Upgrade, true, false),
              "Firmware update was confirmed, but the web interface update could not be confirmed.");
    EXPECT_EQ(DeviceController::uploadConfirmationPartialMessage(Kind::Upgrade, false, true),
              "Web interface update was confirmed, but the firmware update could not be confirmed.");
    EXPECT_EQ(DeviceController::uploadConfirmationPartialMessage(Kind::Firmware, true, false),
              DeviceController::uploadConfirmationTimeoutMessage(Kind::Firmware));

    struct PhaseCase {
        const char* stage;
        const char* message;
        const char* phase;
    };
    // The phase is read out of the message text, since the stage alone is ambiguous: "accepted"
    // leads to settling, web_confirming or confirming depending on the wording. Rewording one of
    // these messages can therefore change the phase that is reported.
    const PhaseCase phases[] = {
        {"accepted", "Firmware update confirmed. Waiting for device to settle before starting web interface upload.",
         "settling"},
        {"uploading", "Firmware update confirmed. Starting web interface upload.", "web_uploading"},
        {"accepted", "Web interface file accepted by device.", "web_confirming"},
        {"accepted", "Firmware file accepted by device.", "confirming"},
        {"completed", "Firmware update confirmed.", "completed"},
        {"uploading", "Uploading update to device.", "uploading"},
    };
    for (const PhaseCase& c : phases)
        EXPECT_EQ(DeviceController::firmwareUpdatePhaseFromMessage(c.stage, c.message), c.phase) << c.message;
    // An out-of-range result reads as failure, so it cannot pass for an update that worked.
    EXPECT_STREQ(DeviceController::updateResultToString(static_cast<DeviceController::UpdateResult>(7)), "failure");
    EXPECT_STREQ(DeviceController::updateResultToString(DeviceController::UpdateResult::PartialSuccess), "partial_success");
}

// A plain upload: the session follows it from registration to the verdict that a version change gives.
TEST(GatewayUploadConfirmation, AVersionChangeConfirmsAPlainFirmwareUpload) {
    UploadRig u;
    const std::string id = u.addGateway(1, "1.0", "2.0");
    const CommandResult result = u.controller->kaldorUploadFirmware(u.resolve(id), {1, 2, 3}, "fw.bin");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(u.controller->isUpdateQuietModeActive());
    auto snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.stage, "uploading");
    EXPECT_EQ(snapshot.message, "Uploading update to device.");
    EXPECT_EQ(snapshot.ipAddress, "-");  // waiting for the gateway

    // The transfer fills the first 70 percent: 50 of 100 bytes give 50 * 70 / 100 = 35. More bytes
    // than the total are capped at 70, and a total of 0 leaves the progress as it was.
    u.controller->handleUploadProgress(requestOf(result), 50, 100);
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).progress, 35);
    u.controller->handleUploadProgress(requestOf(result), 500, 100);
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).progress, 70);
    u.controller->handleUploadProgress(requestOf(result), 10, 0);
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).progress, 70);

    u.accept(id, DevicePropertyType::KaldorFirmwareUpdate);
    snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.stage, "accepted");
    EXPECT_EQ(snapshot.phase, "confirming");
    // Acceptance moves the progress past the transfer's share to 75; the rest is for the
    // confirmation.
    EXPECT_EQ(snapshot.progress, 75);
    EXPECT_TRUE(u.controller->hasActiveUploadConfirmation(id));
    EXPECT_FALSE(u.controller->requestKaldorEndpoints(id, {kaldor::KaldorEndpoint::settings},
                                                      kaldor::EndpointDemandPriority::normal));
    // Acceptance of a firmware image forgets what the gateway said before.
    {
        const TickLock lock = u.rig.tickLock();
        EXPECT_EQ(u.record(1).firmwareVersion, "");
        EXPECT_EQ(u.record(1).state, 2);
    }

    // The gateway comes back with the same firmware, padded: no change; then with a new one.
    u.setVersions(1, " 1.0\n", "2.0");
    u.advance(std::chrono::seconds(1));
    EXPECT_EQ(u.controller->pendingUploadConfirmationCount(), 1u);
    u.setVersions(1, "1.1", "2.0");
    u.advance(std::chrono::seconds(1));
    EXPECT_EQ(u.controller->pendingUploadConfirmationCount(), 0u);
    snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.stage, "completed");
    EXPECT_EQ(snapshot.result, "success");
    EXPECT_EQ(snapshot.message, "Firmware update confirmed.");
    EXPECT_EQ(snapshot.phase, "rebooting");  // no reply since acceptance yet
    EXPECT_FALSE(u.controller->hasActiveUploadConfirmation(id));

    // The session stays while the gateway has not answered (90 s at most), then 15 s more.
    u.advance(std::chrono::seconds(60));
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).stage, "completed");
    u.gatewayAnswered(1);
    u.advance(std::chrono::seconds(1));
    snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.phase, "completed");
    EXPECT_EQ(snapshot.firmwareVersion, "1.1");
    u.advance(std::chrono::seconds(15));
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).stage, "idle");
    const auto seen = u.observations();
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), id);
}

// A quiet upload whose gateway still shows an old failure flag: no verdict in the first 10 s; then the
// flag stands, the session fails and the quiet session ends with its resume steps.
TEST(GatewayUploadConfirmation, QuietUploadsHoldTheirVerdictAndEndTheQuietSession) {
    UploadRig u;
    const std::string id = u.addGateway(1, "1.0", "2.0");
    const CommandResult result = u.controller->kaldorUploadFirmwareQuiet(u.resolve(id), spooled("fw.bin"));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(u.controller->isUpdateQuietModeActive());
    EXPECT_EQ(u.rig.managers.trafficSteps(), std::vector<std::string>{"pause"});
    auto quiet = u.controller->getQuietFirmwareUpdateSessionSnapshot();
    // No session id was passed, so the quiet session takes the upload's own request id.
    EXPECT_EQ(quiet.sessionId, requestOf(result));
    ASSERT_EQ(quiet.items.size(), 1u);
    EXPECT_EQ(quiet.items[0].firmwareFilename, "fw.bin");

    // A timeout after the transfer counts as acceptance too, with the text for a silent gateway.
    u.accept(id, DevicePropertyType::KaldorFirmwareUpdate, kaldor::HttpResult::Timeout);
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).message,
              DeviceController::uploadAcceptedMessage(Kind::Firmware, true));
    u.advance(std::chrono::seconds(0));  // the first poll starts at once
    // The failure flag is known at 0 s but may be left over from an earlier update, so it has to
    // wait: 5 s is still held, 10 s is enough.
    u.answerPoll(1, "upload_data=1&d_fwuploadflag=2");
    u.advance(std::chrono::seconds(5));
    EXPECT_EQ(u.controller->pendingUploadConfirmationCount(), 1u) << "held";
    u.advance(std::chrono::seconds(5));
    EXPECT_EQ(u.controller->pendingUploadConfirmationCount(), 0u);
    const auto snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.result, "failure");
    EXPECT_EQ(snapshot.message, "Firmware update failed according to the device upload status.");
    EXPECT_FALSE(u.controller->isUpdateQuietModeActive());
    // The order is compared as a whole: one pause, then the four steps of the resume, the last
    // naming the request that the session was known by.
    EXPECT_EQ(u.rig.managers.trafficSteps(),
              (std::vector<std::string>{"pause", "resume", "window 40", "pollers", "refresh " + requestOf(result)}));
    const auto seen = u.observations();
    EXPECT_NE(std::find(seen.begin(), seen.end(), ""), seen.end());
}

TEST(GatewayUploadConfirmation, ConfirmationsRunOutAsPartialSuccess) {
    UploadRig u;
    const std::string still = u.addGateway(1, "1.0", "2.0");
    const std::string moved = u.addGateway(2, "1.0", "2.0");
    const CommandResult first = u.controller->kaldorUploadWebInterface(u.resolve(still), {1}, "web.bin");
    u.accept(still, DevicePropertyType::KaldorWebInterfaceUpdate);
    const CommandResult second = u.controller->kaldorUploadWebInterface(u.resolve(moved), {1}, "web.bin");
    u.accept(moved, DevicePropertyType::KaldorWebInterfaceUpdate);
    ASSERT_TRUE(first && second);

    u.advance(std::chrono::seconds(20));
    // A gateway known to have moved gets 10 s from the move rather than the rest of its 180 s:
    // accepted at 0 s, moved at 20 s, still open at 29 s, given up at 30 s. The other gateway runs
    // on to 30 + 149 = 179 s and ends at 180 s.
    u.controller->noteGatewayMoved(moved);
    u.advance(std::chrono::seconds(9));
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(moved).stage, "accepted");
    u.advance(std::chrono::seconds(1));  // 10 s after the move
    auto snapshot = u.controller->getFirmwareUpdateSessionSnapshot(moved);
    // No proof either way is reported as partial success, not as failure, since the gateway did
    // take the file.
    EXPECT_EQ(snapshot.result, "partial_success");
    EXPECT_EQ(snapshot.message, DeviceController::uploadConfirmationTimeoutMessage(Kind::Web));
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(still).stage, "accepted");
    u.advance(std::chrono::seconds(149));
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(still).stage, "accepted");
    u.advance(std::chrono::seconds(1));  // 180 s after acceptance
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(still).result, "partial_success");
}

// The confirmation's window runs from acceptance, whatever the transfer took: the upload's command,
// whose own limit ran from the start of the transfer, waits for the confirmation's verdict.
TEST(GatewayUploadConfirmation, TheWindowRunsFromAcceptanceWhateverTheTransferTook) {
    struct Case {
        const char* what;
        bool quiet;
        bool comesBack;            // with a new version, at `at`
        std::chrono::seconds at;   // after acceptance
        const char* result;
    };
    // Both cases outlast the command's own 180 s limit set below: 120 + 90 = 210 s and 120 + 180 =
    // 300 s from the start of the transfer.
    const Case cases[] = {
        {"quiet, back 90 s after a 120 s transfer", true, true, std::chrono::seconds(90), "success"},
        {"plain, never back", false, false, std::chrono::seconds(180), "partial_success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadRig u;
        u.rig.submitter.timeoutMs = 180000;
        const std::string id = u.addGateway(1, "1.0", "2.0");
        // The coordinator's clock moves with the controller's.
        const auto advance = [&u](std::chrono::seconds by) {
            // Both clocks have to move together, or the command would not reach its own limit and
            // the case would prove nothing.
            u.rig.steadyNanos += std::chrono::nanoseconds(by).count();
            u.advance(by);
        };
        const CommandResult result = c.quiet ? u.controller->kaldorUploadFirmwareQuiet(u.resolve(id), {1, 2, 3}, "fw.bin")
                                             : u.controller->kaldorUploadFirmware(u.resolve(id), {1, 2, 3}, "fw.bin");
        ASSERT_TRUE(result.has_value());
        advance(std::chrono::seconds(120));
        u.accept(id, DevicePropertyType::KaldorFirmwareUpdate);
        advance(c.at - std::chrono::seconds(1));
        EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).stage, "accepted");
        EXPECT_EQ(u.controller->pendingUploadConfirmationCount(), 1u);
        EXPECT_EQ(u.rig.coordinator.activeCount(), 1u) << "the upload's command is still open";
        if (c.comesBack) u.setVersions(1, "1.1", "2.0");
        advance(std::chrono::seconds(1));
        const auto snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
        EXPECT_EQ(snapshot.stage, "completed");
        EXPECT_EQ(snapshot.result, c.result);
        EXPECT_EQ(u.rig.coordinator.activeCount(), 0u) << "ended by the confirmation's verdict";
    }
}

// The combined update: firmware first, confirmed by its flag; the web image 30 s later under the same
// request; the quiet session ends only with the web half.
TEST(GatewayUploadConfirmation, AnUpgradeSendsTheWebInterfaceAfterTheFirmwareSettles) {
    UploadRig u;
    const std::string id = u.addGateway(1, "1.0", "2.0");
    const CommandResult result =
        u.controller->kaldorUploadFirmwareAndWebQuiet(u.resolve(id), spooled("fw.bin"), spooled("web.bin"), std::nullopt);
    ASSERT_TRUE(result.has_value());
    const std::string request = requestOf(result);
    // Just the firmware goes out; the web file waits until the first half is confirmed.
    EXPECT_EQ(u.runner.calls.back(), "fwFile");
    u.accept(id, DevicePropertyType::KaldorFirmwareUpdate);
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).kind, "firmware");

    // A version change alone does not confirm the first half.
    u.setVersions(1, "1.1", "2.0");
    // 11 s is past the 10 s hold, so what keeps this open is the missing success flag and not the
    // hold. The same tick opens the poll answered next.
    u.advance(std::chrono::seconds(11));
    EXPECT_EQ(u.controller->pendingUploadConfirmationCount(), 1u);
    u.answerPoll(1, "upload_data=1&d_fwuploadflag=1");
    u.advance(std::chrono::seconds(1));
    auto snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.phase, "settling");
    EXPECT_EQ(snapshot.kind, "upgrade");
    EXPECT_TRUE(u.controller->hasActiveUploadConfirmation(id));
    EXPECT_TRUE(u.controller->isUpdateQuietModeActive());

    // The first half was confirmed at 12 s, so at 41 s the web file is still held back and at 42 s
    // it goes.
    u.advance(std::chrono::seconds(29));
    EXPECT_EQ(u.runner.calls.back(), "fwFile");
    u.advance(std::chrono::seconds(1));
    EXPECT_EQ(u.runner.calls.back(), "webFile");
    EXPECT_EQ(u.runner.uploadRequestIds.back(), request);
    EXPECT_EQ(u.runner.uploadFileNames.back(), "web.bin");
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).phase, "web_uploading");

    u.accept(id, DevicePropertyType::KaldorWebInterfaceUpdate);
    snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.kind, "web");
    EXPECT_EQ(snapshot.phase, "web_confirming");
    // For the web half a changed web version is enough, with no status page answered; 11 s again
    // clears the hold.
    u.setVersions(1, "1.1", "2.1");
    u.advance(std::chrono::seconds(11));
    snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.result, "success");
    EXPECT_EQ(snapshot.message, "Web interface update confirmed.");
    EXPECT_FALSE(u.controller->isUpdateQuietModeActive());
}

TEST(GatewayUploadConfirmation, AnUpgradeWhoseGatewayNeverComesBackFailsAtTheWebStartDeadline) {
    UploadRig u;
    const std::string id = u.addGateway(1, "1.0", "2.0");
    const CommandResult result =
        u.controller->kaldorUploadFirmwareAndWebQuiet(u.resolve(id), {1, 2}, "fw.bin", {3}, "web.bin", "batch-1");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(u.controller->getQuietFirmwareUpdateSessionSnapshot().sessionId, "batch-1");
    u.accept(id, DevicePropertyType::KaldorFirmwareUpdate);
    u.advance(std::chrono::seconds(0));
    u.answerPoll(1, "upload_data=1&d_fwuploadflag=1");
    // The flag read at 0 s becomes a verdict at 10 s, where the count for the web start begins.
    u.advance(std::chrono::seconds(10));
    ASSERT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).phase, "settling");
    {
        const TickLock lock = u.rig.tickLock();
        // Takes away the gateway's entry, so the web upload finds nowhere to go when the 30 s
        // settling time is over.
        u.rig.gateways->removeDevice(IPv4::fromOctets(10, 0, 0, 5).toString());
    }
    // The start is put off rather than given up at 30 s: 209 s after the confirmation the session
    // still settles, at 210 s it fails.
    u.advance(std::chrono::seconds(209));
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).phase, "settling");
    u.advance(std::chrono::seconds(1));
    const auto snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.result, "failure");
    EXPECT_EQ(snapshot.message, "Firmware update confirmed, but the web interface upload could not be started because "
                                "the device did not reappear at a reachable address in time.");
    EXPECT_FALSE(u.controller->hasActiveUploadConfirmation(id));
}

TEST(GatewayQuietMode, SessionsJoinRefuseAbortAndTimeOut) {
    UploadRig u;
    const std::string a = u.addGateway(1, "1.0", "2.0");
    const std::string b = u.addGateway(2, "1.0", "2.0");
    DeviceController& c = *u.controller;
    // Both uploads name session S, so the second joins the first instead of being refused.
    ASSERT_TRUE(c.kaldorUploadWebInterfaceQuiet(u.resolve(a), {1}, "a.bin", std::string("S")));
    ASSERT_TRUE(c.kaldorUploadWebInterfaceQuiet(u.resolve(b), spooled("b.bin"), std::string("S")));
    // Beginning the running session again succeeds, and adding a request it already has does too;
    // another id is turned away while S runs.
    EXPECT_TRUE(c.beginQuietUpdateSession("S"));
    EXPECT_FALSE(c.beginQuietUpdateSession("T"));
    EXPECT_TRUE(c.addQuietUpdateRequest("S", u.runner.uploadRequestIds[0]));
    EXPECT_FALSE(c.addQuietUpdateRequest("T", "other"));
    const CommandResult refused = c.kaldorUploadFirmwareQuiet(u.resolve(a), spooled("x.bin"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(std::get<DeviceError>(refused.error()).kind, DeviceError::UpdateInProgress);
    EXPECT_EQ(u.rig.managers.trafficSteps(), std::vector<std::string>{"pause"}) << "one pause for the session";

    u.accept(a, DevicePropertyType::KaldorWebInterfaceUpdate);
    auto quiet = c.getQuietFirmwareUpdateSessionSnapshot();
    ASSERT_EQ(quiet.items.size(), 2u);
    // The mean over the items in whole numbers: (75 + 0) / 2 = 37.
    EXPECT_EQ(quiet.progress, (75 + 0) / 2);

    EXPECT_FALSE(c.abortQuietFirmwareUpdateSession("T"));
    EXPECT_TRUE(c.abortQuietFirmwareUpdateSession("S"));
    // The acceptance and a progress report of a transfer that the abort overtook change nothing.
    u.accept(b, DevicePropertyType::KaldorWebInterfaceUpdate);
    c.handleUploadProgress(u.runner.uploadRequestIds.back(), 50, 100);
    for (const std::string& id : {a, b}) {
        // The late reports above must not reopen a closed session: gateway b would otherwise be
        // back at accepted with 75, or at 35 from the 50 of 100 bytes.
        const auto snapshot = c.getFirmwareUpdateSessionSnapshot(id);
        EXPECT_EQ(snapshot.stage, "completed");
        EXPECT_EQ(snapshot.progress, 100);
        EXPECT_EQ(snapshot.result, "failure");
        EXPECT_EQ(snapshot.message, "Update aborted by user.");
    }
    EXPECT_EQ(c.pendingUploadConfirmationCount(), 0u);
    EXPECT_EQ(u.rig.coordinator.activeCount(), 0u) << "the aborted uploads' commands have their verdicts";
    EXPECT_FALSE(c.isUpdateQuietModeActive());
    EXPECT_EQ(u.rig.managers.trafficSteps().size(), 5u);

    // The watchdog: strictly more than its limit.
    CapturedLog log;
    ASSERT_TRUE(c.kaldorUploadFirmwareQuiet(u.resolve(a), spooled("late.bin")));
    // Nobody accepts this upload, so the watchdog is what can end its session. Its limit is the
    // 480 s given to the constructor: exactly 480 s is still inside, one nanosecond more is out.
    u.advance(std::chrono::seconds(480));
    EXPECT_TRUE(c.isUpdateQuietModeActive());
    u.rig.now += std::chrono::nanoseconds(1);
    c.tick();
    EXPECT_FALSE(c.isUpdateQuietModeActive());
    // Quiet mode could end in another way, so the log line is what shows that the watchdog did it.
    bool forced = false;
    for (const std::string& line : log.lines())
        forced |= line.find("Forced recovery after firmware update session exceeded watchdog timeout") != std::string::npos;
    EXPECT_TRUE(forced);
}

namespace {

// The gateway manager as the real runner's gateway adapter.
struct ManagerGateway : kaldor::IKaldorGateway {
    explicit ManagerGateway(kaldor::KaldorManager& m) : manager(m) {}
    void clearPollTime(const std::string& ip, kaldor::KaldorEndpoint e) override { manager.clearPollTime(ip, e); }
    void clearAllPollTimes(const std::string& ip) override { manager.clearAllPollTimes(ip); }
    void suppressPolling(const std::string& ip, std::chrono::milliseconds d) override { manager.suppressPolling(ip, d); }
    std::uint64_t markCommandInFlight(const std::string& ip, std::chrono::milliseconds limit) override {
        return manager.markCommandInFlight(ip, limit);
    }
    void releaseCommandMark(std::uint64_t mark) override { manager.releaseCommandMark(mark); }
    std::chrono::milliseconds requestTimeout() const override { return manager.requestTimeout(); }
    kaldor::KaldorManager& manager;
};

// Keeps the verdicts of the commands in the order in which they end. The coordinator gets a raw
// pointer to it, so it has to be removed as an observer before it goes out of scope.
struct VerdictLog : ICommandObserver {
    std::vector<std::pair<DevicePropertyType, CommandCheckResult>> verdicts;
    void onStarted(const Command&) override {}
    void onCompleted(const Command& command, const CommandCheckResult& result) override {
        verdicts.emplace_back(command.propertyType, result);
    }
    void onRequestCompleted(const RequestCompletionResult&) override {}
};

}  // namespace

// An abort cancels the gateway's work, and what was queued behind the upload (a cue post that holds the
// gateway's polling off) answers with the cancel: every command of the gateway has its verdict, neither
// the hold nor the upload's long time limit stays, and the next refresh pass reads the gateway. The real
// runner over the production client without workers, so that every exchange stays queued.
TEST(GatewayQuietMode, AnAbortEndsTheGatewaysOtherWork) {
    const kaldor::HttpClientFactory previous = kaldor::getHttpClientFactory();
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer.
    kaldor::setHttpClientFactory(+[]() -> std::unique_ptr<kaldor::IHttpClient> {
        return std::make_unique<kaldor::AsyncKaldorHttpClient>(0);
    });
    {
        // The inner block ends before the factory is put back, so the rig and its gateway clients
        // are gone by then. Inside it the rig comes first, as the adapter, the runner and the
        // controller refer to it.
        Rig rig{100000, true};
        ManagerGateway adapter{*rig.gateways};
        KaldorCommandRunner runner{adapter, rig.coordinator};
        VerdictLog log;
        rig.coordinator.addObserver(&log);
        DeviceController controller(rig.managers, rig.network, rig.profiles, rig.coordinator, rig.tracker, rig.tracker,
                                    rig.artNetRunner, rig.rdmRunner, &runner, std::chrono::seconds(480),
                                    [&rig] { return rig.now; });
        const std::string id = rig.add(Rig::DeviceSpec{}.n(1).ip(kGatewayIp).gatewayRecord(true));
        ASSERT_TRUE(controller.ensureKaldorTransport(id).kaldorDevice);
        const auto gateway = rig.gateways->getDeviceShared(kGatewayIp.toString());
        ASSERT_TRUE(gateway);
        // Steps the gateway manager, not the controller: this is what delivers the clients'
        // answers and starts new polls.
        const auto managerTick = [&rig] {
            const TickLock lock = rig.tickLock();
            rig.gateways->tick();
        };

        const CommandResult upload = controller.kaldorUploadFirmwareQuiet(controller.resolveDevice(id), {1, 2, 3}, "fw.bin");
        ASSERT_TRUE(upload.has_value());
        // The upload widens the gateway's time limit to 120000 ms; the end of the test checks that
        // this is undone.
        EXPECT_EQ(gateway->timeout(), 120000u);
        org::openapitools::server::model::KaldorRunCue cue;
        cue.setCueNumber(3);
        ASSERT_TRUE(controller.kaldorRunCue(controller.resolveDevice(id), cue).has_value());
        managerTick();
        EXPECT_FALSE(rig.gateways->isRequestInFlight(kGatewayIp.toString())) << "the cue holds polling off";
        EXPECT_EQ(rig.coordinator.activeCount(), 2u);

        ASSERT_TRUE(controller.abortQuietFirmwareUpdateSession(requestOf(upload)));
        // One manager tick has to do it all: hand out the cancelled answers, so both commands end,
        // and then read the gateway again now that the hold is gone.
        managerTick();
        EXPECT_EQ(rig.coordinator.activeCount(), 0u);
        ASSERT_EQ(log.verdicts.size(), 2u);
        for (const auto& [type, verdict] : log.verdicts) {
            EXPECT_EQ(verdict.status, CommandCheckStatus::Failure);
            if (type == DevicePropertyType::KaldorFirmwareUpdate) EXPECT_EQ(verdict.message, "Update aborted by user.");
            else EXPECT_EQ(type, DevicePropertyType::KaldorRunCue);
        }
        EXPECT_EQ(gateway->timeout(), uint32_t(rig.gateways->requestTimeout().count()));
        EXPECT_TRUE(rig.gateways->isRequestInFlight(kGatewayIp.toString())) << "the pass read the gateway";
        rig.coordinator.removeObserver(&log);
    }
    kaldor::setHttpClientFactory(previous);
}

// A runner that refuses an upload after registration: the session says why at once, the quiet session ends.
TEST(GatewayQuietMode, ARefusedUploadCompletesItsSessionAsFailure) {
    UploadRig u;
    const std::string id = u.addGateway(1, "1.0", "2.0");
    // Set before the upload, so the refusal comes once the session and the quiet mode already
    // exist, and both have to be brought to an end.
    u.runner.refuseUploads = CommandError(DeviceError{DeviceError::InvalidParameter});
    const CommandResult result =
        u.controller->kaldorUploadFirmwareAndWebQuiet(u.resolve(id), spooled("fw.bin"), spooled("web.bin"), std::nullopt);
    ASSERT_FALSE(result.has_value());
    const auto snapshot = u.controller->getFirmwareUpdateSessionSnapshot(id);
    EXPECT_EQ(snapshot.result, "failure");
    EXPECT_EQ(snapshot.message, getErrorMessage(result.error()));
    EXPECT_FALSE(u.controller->isUpdateQuietModeActive());
    EXPECT_FALSE(u.controller->hasActiveUploadConfirmation(id));
    // A session that failed before the transfer is not kept for a gateway reply: it goes after 15
    // s.
    u.advance(std::chrono::seconds(15));
    EXPECT_EQ(u.controller->getFirmwareUpdateSessionSnapshot(id).stage, "idle");
}

// A quiet session that begins on a service thread while the controller tick ends another one (a request
// failing inside the tick): the pause, the resume steps and the tables are ordered by the tick lock, so
// neither thread waits for the other forever.
TEST(GatewayQuietMode, QuietSessionsBeginAndEndFromBothSidesWithoutDeadlock) {
    UploadRig u;
    const std::string id = u.addGateway(1, "1.0", "2.0");
    std::atomic<bool> stop{false};
    std::thread tick([&] {
        while (!stop.load()) {
            {
                // Inside the tick: the last command fails, its request completes and ends its quiet session.
                const TickLock lock = u.rig.tickLock();
                // Finishing the command under the tick lock is what makes the quiet session end
                // from inside the tick.
                u.rig.finishLast(CommandCheckStatus::Failure, "upload failed");
            }
            std::this_thread::yield();
        }
    });
    // This thread plays the service side. Refusals are expected while the previous session is
    // still open, so the results are dropped; a deadlock would show as a test that hangs.
    for (int i = 0; i < 200; ++i) (void)u.controller->kaldorUploadFirmwareQuiet(u.resolve(id), spooled("fw.bin"));
    stop.store(true);
    tick.join();
    {
        // The last upload may have begun after the tick thread's final pass, so it is finished
        // once more here.
        const TickLock lock = u.rig.tickLock();
        u.rig.finishLast(CommandCheckStatus::Failure, "upload failed");
    }
    EXPECT_FALSE(u.controller->isUpdateQuietModeActive());
}

// Service threads start, follow and abort quiet uploads while the tick accepts them and runs the
// confirmation pass with its polls: the session tables, the quiet session and the pause and resume steps
// are shared by all three threads.
TEST(GatewayUploadConcurrency, UploadsSnapshotsAndAbortsAgainstTheTick) {
    UploadRig u;
    const std::string gateways[] = {u.addGateway(1, "1.0", "2.0"), u.addGateway(2, "1.0", "2.0")};
    // Guards the two lists below and is released before the controller is called, so it is not
    // held together with the tick lock.
    std::mutex handOverMutex;
    std::vector<std::pair<std::string, std::string>> sent;  // device, request: accepted by the tick
    std::vector<std::string> requests;                      // every request, for the progress reports
    std::atomic<bool> stop{false};
    std::thread tick([&] {
        while (!stop.load()) {
            u.controller->tick();
            std::vector<std::pair<std::string, std::string>> accepting;
            {
                const std::lock_guard lock(handOverMutex);
                // Takes over the whole batch at once and leaves an empty list, so an upload is
                // accepted once.
                accepting.swap(sent);
            }
            // handleUploadAccepted() runs under the tick lock, as in accept(); tick() above is
            // called without it.
            const TickLock lock = u.rig.tickLock();
            for (const auto& [id, request] : accepting)
                u.controller->handleUploadAccepted(id, DevicePropertyType::KaldorFirmwareUpdate, request,
                                                   u.rig.submitter.lastCommand(), kaldor::HttpResult::Timeout);
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            for (const std::string& id : gateways) {
                (void)u.controller->getFirmwareUpdateSessionSnapshot(id);
                (void)u.controller->hasActiveUploadConfirmation(id);
            }
            (void)u.controller->getQuietFirmwareUpdateSessionSnapshot();
            (void)u.controller->pendingUploadConfirmationCount();
            std::string request;
            {
                const std::lock_guard lock(handOverMutex);
                if (!requests.empty()) request = requests.back();
            }
            if (!request.empty()) u.controller->handleUploadProgress(request, 10, 100);
            std::this_thread::yield();
        }
    });
    // The uploads alternate between the gateways. Rounds 2, 5, 8 and so on up to 98 abort the
    // quiet session; in between, an upload can be refused because the session of an earlier one is
    // still open.
    for (int i = 0; i < 100; ++i) {
        const std::string& id = gateways[i % 2];
        const CommandResult result = u.controller->kaldorUploadFirmwareQuiet(u.resolve(id), spooled("fw.bin"));
        if (result) {
            const std::lock_guard lock(handOverMutex);
            sent.emplace_back(id, requestOf(result));
            requests.push_back(requestOf(result));
        }
        if (i % 3 == 2) (void)u.controller->abortQuietFirmwareUpdateSession(u.controller->getQuietFirmwareUpdateSessionSnapshot().sessionId);
    }
    stop.store(true);
    // Both threads are gone before the last abort: round 99 can leave a session open, and nothing
    // may accept or start in the meantime.
    tick.join();
    reader.join();
    (void)u.controller->abortQuietFirmwareUpdateSession(u.controller->getQuietFirmwareUpdateSessionSnapshot().sessionId);
    EXPECT_FALSE(u.controller->isUpdateQuietModeActive());
    EXPECT_EQ(u.controller->pendingUploadConfirmationCount(), 0u);
    const std::vector<std::string> steps = u.rig.managers.trafficSteps();
    // However the threads interleaved, the pauses and resumes have to balance; one pause too many
    // would leave the traffic stopped.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "pause"), std::count(steps.begin(), steps.end(), "resume"));
}

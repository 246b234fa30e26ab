// RDM file transfer through the device service: the exchange over a fake transport answered by an
// in-process E1.37-4 responder, ACK_TIMER -> QUEUED_MESSAGE, cancel, the transfer record, the queue cap.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "DeviceApiTestSupport.h"
#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmResponder.h"

using namespace api_test;
using json = nlohmann::json;

namespace {

// RDM parameter IDs, compared with what pidOf reads from a packet.
constexpr uint16_t kFileList = 0x1204;
constexpr uint16_t kInitiate = 0x1200;
constexpr uint16_t kQueuedMessage = 0x0020;

// The parameter ID is big-endian at bytes 21 and 22, so 0x12, 0x04 gives 0x1204. The size is not
// checked; the packet needs at least 23 bytes.
uint16_t pidOf(const std::vector<uint8_t>& p) { return uint16_t((p[21] << 8) | p[22]); }

// Wires the service to a fake clock, a sleeper that records instead of sleeping, and a transport
// answered by device. Tests replace network.responder to change the replies. The network and
// controller are declared before api because it is constructed from them.
class FileTransferTest : public ::testing::Test {
protected:
    FileTransferTest() {
        controller.addDevice(kDeviceId, {.rdm = true, .artNetTod = true});
        api.setTimeSource(&time);
        api.setFtcSleeper([this](std::chrono::milliseconds d) {
            // Stored before the hook runs, so inside onSleep the size of sleeps includes the
            // current slice.
            sleeps.push_back(d);
            if (onSleep) onSleep();
        });
        network.responder = [this](std::span<const uint8_t> request) { return device.answer(request); };
        api.setFtcProgressPublisher([this](const json& event) {
            // Stored before the hook runs, so onProgress can read the current event as
            // events.back().
            events.push_back(event);
            if (onProgress) onProgress();
        });
    }

    FakeNetworkManagers network;
    FakeDeviceController controller{network};
    DeviceApiNX api{controller, nullptr, &network, nullptr};
    SteppingTime time;
    FtcDevice device;
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> onSleep;
    std::vector<json> events;
    std::function<void()> onProgress;
};

TEST_F(FileTransferTest, ListDownloadAndUpload) {
    const json list = api.deviceDeviceIdRdmFtcFilesGet(kDeviceId);
    ASSERT_EQ(list["files"].size(), 2u);
    EXPECT_EQ(list["files"][1]["fileId"], 5);
    EXPECT_EQ(list["files"][1]["description"], "Config backup 2");
    EXPECT_EQ(list["files"][1]["suffix"], "json");
    EXPECT_EQ(list["truncated"], false);

    // One byte more than 65535, so a size kept in 16 bits would come back as 0.
    std::vector<uint8_t> upload(64 * 1024);
    // Wraps at 256: index 36 gives 255 and index 37 gives 6. Neighbouring bytes differ, so data
    // shifted by one byte would fail the comparison.
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = uint8_t(i * 7 + 3);
    const json result = api.deviceDeviceIdRdmFtcFileUploadPost(kDeviceId, 5, upload);
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["fileId"], 5);
    EXPECT_EQ(result["size"], 65536);
    EXPECT_EQ(device.files[5], upload);
    ASSERT_FALSE(events.empty());
    for (const auto& key : {"deviceId", "direction", "fileId", "transferred", "total", "estimatedRemainingMs"})
        EXPECT_TRUE(events.back().contains(key)) << key;
    EXPECT_EQ(events.back()["direction"], "upload");

    std::string name;
    const std::vector<uint8_t> down = api.deviceDeviceIdRdmFtcFileDownloadGet(kDeviceId, 5, {}, name);
    EXPECT_EQ(down, upload);
    EXPECT_EQ(name, "Stage_Left_2-FTCFile5-Config_backup_2-20240305T070809Z.json");
    EXPECT_EQ(events.back()["direction"], "download");
    // Both transfers have ended and left no record, so there is nothing to cancel.
    EXPECT_EQ(api.deviceDeviceIdRdmFtcCancelPost(kDeviceId), json({{"cancelRequested", false}}));
}

TEST_F(FileTransferTest, RefusalsBeforeAnyLockOrPacket) {
    controller.addDevice(kOtherId, {.rdm = true, .readOnly = true});
    EXPECT_THROW(api.requireRdmFtcUploadAuthorized(kOtherId), ks::core::DeviceForbiddenError);
    try {
        // The upload makes the read-only check itself, without relying on the caller to have run
        // requireRdmFtcUploadAuthorized.
        api.deviceDeviceIdRdmFtcFileUploadPost(kOtherId, 1, std::vector<uint8_t>(10, 1));
        FAIL();
    } catch (const ks::core::DeviceForbiddenError& e) {
        EXPECT_STREQ(e.what(), "Device is in read-only mode");
        EXPECT_EQ(ks::core::deviceExceptionHttpStatus(e), 403);
    }
    controller.quietMode = true;
    EXPECT_THROW(api.deviceDeviceIdRdmFtcFileUploadPost(kDeviceId, 1, std::vector<uint8_t>(10, 1)),
                 ks::core::DeviceForbiddenError);
    // Switched off again so that the later refusals come from their own checks and not from quiet
    // mode.
    controller.quietMode = false;
    EXPECT_EQ(network.sentCount(), 0u);

    // The same id is added again with Art-Net but without the rdm flag, so the expected error is
    // now a bad argument, not a forbidden device.
    controller.addDevice(kOtherId, {.artNet = true});
    EXPECT_THROW(api.deviceDeviceIdRdmFtcFilesGet(kOtherId), std::invalid_argument);
    try {
        api.deviceDeviceIdRdmFtcFilesGet("00000000-0000-0000-0000-0000000000aa");
        FAIL();
    } catch (const ks::core::DeviceNotFoundError& e) {
        EXPECT_STREQ(e.what(), "Device not found: 00000000-0000-0000-0000-0000000000aa");
        EXPECT_EQ(ks::core::deviceExceptionHttpStatus(e), 404);
    }
    // A service built without network managers must report an error when asked to transfer, not
    // use the null pointer.
    DeviceApiNX bare{controller, nullptr, nullptr, nullptr};
    EXPECT_THROW(bare.deviceDeviceIdRdmFtcFilesGet(kDeviceId), std::runtime_error);
    EXPECT_EQ(network.sentCount(), 0u);
}

TEST_F(FileTransferTest, AckTimerIsFollowedWithQueuedMessagePolls) {
    // The device queues the first file-list request and announces 65535 x 100 ms; the wait is cut to
    // the client's maximum and slept in slices.
    bool queued = false;
    std::vector<uint8_t> held;
    network.responder = [&](std::span<const uint8_t> request) -> std::vector<uint8_t> {
        const std::vector<uint8_t> r(request.begin(), request.end());
        if (pidOf(r) == kFileList && !queued) {
            queued = true;
            // The real answer is produced now but kept back until the client polls for it.
            held = device.answer(request);
            // Response type 1 is ACK_TIMER and 0x21 is a GET response. The two data bytes are the
            // delay in units of 100 ms, here 65535.
            return makeResponse(kDeviceUid, r[15], 1, 0x21, kFileList, std::vector<uint8_t>{0xFF, 0xFF});
        }
        if (pidOf(r) == kQueuedMessage) {
            EXPECT_EQ(r[24], 4);  // status type STATUS_ERROR
            // The reply answers the held file-list request, not the poll, so the client has to
            // accept a parameter ID other than QUEUED_MESSAGE here.
            return held;
        }
        return device.answer(request);
    };
    const json list = api.deviceDeviceIdRdmFtcFilesGet(kDeviceId);
    EXPECT_EQ(list["files"].size(), 2u);
    const auto maxWait = std::chrono::milliseconds(E137_4::ClientLimits::fromConfig().maxWaitMs);
    std::chrono::milliseconds total{0};
    for (auto s : sleeps) {
        EXPECT_LE(s.count(), 100);
        total += s;
    }
    // The slices must add up to the maximum exactly, so the last one has to be shorter when the
    // maximum is not a multiple of the slice length. No real time passes.
    EXPECT_EQ(total, maxWait);
    size_t polls = 0;
    for (const auto& p : network.sent) polls += pidOf(p) == kQueuedMessage;
    EXPECT_EQ(polls, 1u);
}

TEST_F(FileTransferTest, NineAckTimersInARowGiveNoResponse) {
    time.step = 100'000;  // each clock read moves on 100 ms, so unanswered waits end
    network.responder = [&](std::span<const uint8_t> request) -> std::vector<uint8_t> {
        const std::vector<uint8_t> r(request.begin(), request.end());
        // A reply to a poll carries the parameter ID of the queued message, so polls are answered
        // as the file list they stand for.
        const uint16_t pid = pidOf(r) == kQueuedMessage ? kFileList : pidOf(r);
        return makeResponse(kDeviceUid, r[15], 1, 0x21, pid, std::vector<uint8_t>{0, 0});
    };
    const std::optional<DeviceApiNX::FtcObservedResponse> response =
        api.sendFtcRequest(controller.devices[kDeviceId], kDeviceUid, 0x20, kFileList, {});
    EXPECT_FALSE(response);
    size_t polls = 0;
    for (const auto& p : network.sent) polls += pidOf(p) == kQueuedMessage;
    // The first ACK_TIMER answers the request itself and the other eight answer polls, 1 + 8 = 9;
    // after the ninth the client stops polling.
    EXPECT_EQ(polls, 8u);
    EXPECT_TRUE(sleeps.empty());  // a delay of 0 polls at once
}

TEST_F(FileTransferTest, CancelDuringAnAckTimerWaitEndsAfterTheSlice) {
    time.step = 100'000;
    network.responder = [&](std::span<const uint8_t> request) -> std::vector<uint8_t> {
        const std::vector<uint8_t> r(request.begin(), request.end());
        // Only the SET (0x30) that starts the transfer is delayed; other requests reach the
        // device, so the download gets as far as this wait.
        if (pidOf(r) == kInitiate && r[20] == 0x30) return makeResponse(kDeviceUid, r[15], 1, 0x31, kInitiate, std::vector<uint8_t>{0xFF, 0xFF});
        return device.answer(request);
    };
    device.files[1] = std::vector<uint8_t>(100, 9);
    size_t slicesAtCancel = 0;
    onSleep = [&] {
        if (sleeps.size() == 3) {
            // Joining the thread makes the cancel land before this slice returns, so the count is
            // exact. The sleeper must therefore be called without holding a lock that cancel
            // needs, or the join would never finish.
            std::thread([&] { EXPECT_EQ(api.deviceDeviceIdRdmFtcCancelPost(kDeviceId)["cancelRequested"], true); }).join();
            slicesAtCancel = sleeps.size();
        }
    };
    std::string name;
    EXPECT_THROW(api.deviceDeviceIdRdmFtcFileDownloadGet(kDeviceId, 1, {}, name), std::exception);
    EXPECT_EQ(slicesAtCancel, 3u);
    EXPECT_EQ(sleeps.size(), 3u);  // no slice slept after the cancel
    EXPECT_EQ(api.deviceDeviceIdRdmFtcCancelPost(kDeviceId), json({{"cancelRequested", false}}));
}

TEST_F(FileTransferTest, CancelFromAnotherThreadEndsTheDownload) {
    device.files[1] = std::vector<uint8_t>(20000, 5);
    json cancelReply;
    onProgress = [&] {
        // Progress can be reported again before the transfer stops; this keeps it to one cancel
        // and preserves its reply.
        if (!cancelReply.is_null()) return;
        std::thread([&] { cancelReply = api.deviceDeviceIdRdmFtcCancelPost(kDeviceId); }).join();
    };
    std::string name;
    EXPECT_THROW(api.deviceDeviceIdRdmFtcFileDownloadGet(kDeviceId, 1, {}, name), E137_4::TransferCancelled);
    EXPECT_EQ(cancelReply["cancelRequested"], true);
    EXPECT_TRUE(cancelReply.contains("sessionId"));
    // The record is gone.
    EXPECT_EQ(api.deviceDeviceIdRdmFtcCancelPost(kDeviceId), json({{"cancelRequested", false}}));
}

TEST_F(FileTransferTest, ResponseQueueAndFraming) {
    // One more response than the queue's cap of 64, each from its own UID so the test can tell
    // which one was dropped.
    for (uint32_t i = 0; i < 65; ++i)
        network.deliver(makeResponse(RdmUid(0x1111, i), uint8_t(i), 0, 0x21, kFileList, std::vector<uint8_t>{}));
    EXPECT_EQ(api.ftcQueuedResponseCount(), 64u);
    // The oldest was dropped: UID 0 is no longer there, UID 64 is.
    EXPECT_FALSE(api.waitForFtcResponse(RdmUid(0x1111, 0), std::nullopt, 0x21, kFileList, 0));
    api.clearFtcResponses(RdmUid(0x1111, 64));
    EXPECT_EQ(api.ftcQueuedResponseCount(), 63u);

    // A response shorter than its parameter data length says is ignored.
    std::vector<uint8_t> shortPacket = makeResponse(kDeviceUid, 1, 0, 0x21, kFileList, std::vector<uint8_t>(10, 1));
    // The message length now covers the 24-byte header and 4 data bytes, and with the 2 checksum
    // bytes that is the 30 delivered below. The parameter data length still says 10.
    shortPacket[2] = 24 + 4;
    network.deliver(std::span<const uint8_t>(shortPacket.data(), 30));
    EXPECT_EQ(api.ftcQueuedResponseCount(), 63u);

    // A matching response that is already queued is found; another class, PID or transaction is not.
    network.deliver(makeResponse(kDeviceUid, 7, 0, 0x21, kFileList, std::vector<uint8_t>{}));
    // The last argument is an absolute time in microseconds. The expected misses pass the current
    // time so they give up at once; the hit gets a second of slack.
    const int64_t later = time.getMonotonicTimeInMicroseconds() + 1'000'000;
    EXPECT_FALSE(api.waitForFtcResponse(kDeviceUid, 8, 0x21, kFileList, time.getMonotonicTimeInMicroseconds()));
    EXPECT_FALSE(api.waitForFtcResponse(kDeviceUid, 7, 0x31, kFileList, time.getMonotonicTimeInMicroseconds()));
    EXPECT_TRUE(api.waitForFtcResponse(kDeviceUid, 7, 0x21, kFileList, later));
}

TEST(DownloadFilename, Tokens) {
    using ks::rdm_ftc::makeDownloadFilename;
    // A fixed instant, written in UTC in each expected name, so the result does not depend on the
    // machine's time zone.
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'709'622'489));
    // The space and the # before the 2 collapse into a single underscore.
    EXPECT_EQ(makeDownloadFilename("Stage Left #2", 5, "Config backup 2", "json", t),
              "Stage_Left_2-FTCFile5-Config_backup_2-20240305T070809Z.json");
    // An empty label becomes Device, an empty description becomes File, and an empty suffix leaves
    // out the dot as well.
    EXPECT_EQ(makeDownloadFilename("", 1, "", "", t), "Device-FTCFile1-File-20240305T070809Z");
    // Underscores at the ends are trimmed, and dots inside the suffix are removed, so .tar.gz
    // becomes targz.
    EXPECT_EQ(makeDownloadFilename("__x__", 1, "d", ".tar.gz", t), "x-FTCFile1-d-20240305T070809Z.targz");
    // No character of this suffix survives, so it is treated like an empty one and no trailing dot
    // remains.
    EXPECT_EQ(makeDownloadFilename("a", 255, "d", "!!", t), "a-FTCFile255-d-20240305T070809Z");
}

} // namespace

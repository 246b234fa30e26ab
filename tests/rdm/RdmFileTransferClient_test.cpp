// E137_4::Client against the device side in this process, against injected faults, and against a
// hostile device that tries to hold or exhaust it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "rdm/RdmFileTransferClient.h"
#include "rdm/RdmFileTransferExchange.h"
#include "rdm/RdmFileTransferHandlers.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using E137_4::Client;
using E137_4::ClientResponse;
using E137_4::ResponseStatus;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

using Bytes = std::vector<uint8_t>;
using Answer = std::optional<ClientResponse>;

// Test data that is the same on every run, from a linear congruential generator whose uint32_t
// arithmetic wraps by definition. The byte is taken from bits 16 to 23, because the lowest bits of
// such a generator repeat after a few steps and blocks in the wrong order could then look equal.
// The first x is 3554416254, which gives the byte 0xDC.
Bytes pattern(size_t size) {
    Bytes data(size);
    uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    return data;
}

// One request as the client sent it. The data is a copy, since the exchange gets only a span that
// need not outlive the call.
struct Request {
    RDMCommandClass commandClass;
    RDMParameterID pid;
    Bytes data;

    bool is(RDMCommandClass cc, RDMParameterID p) const { return commandClass == cc && pid == p; }
};

// A device of this process whose committed upload is what it offers for download.
struct LocalDevice : Stack {
    // Filled by a commit and read by a download. Tests may also set it directly to offer a file
    // without an upload.
    Bytes stored;
    // Tells an upload that was committed once from one committed twice or never, which stored
    // alone would not show.
    size_t commits = 0;
    // Calls the responder directly, with no transport between. The initializer uses manager, which
    // is ready because the Stack base is built before this member.
    Client::Exchange exchange = E137_4::responderExchange(manager.responder(), kControllerUid, kDeviceUid);

    LocalDevice() {
        auto& callbacks = local().callbacks;
        // Both callbacks keep this and ignore the file id, so a LocalDevice must not be copied or
        // moved and has one content whatever file is asked for.
        callbacks.commitUpload = [this](uint8_t, std::span<const uint8_t> data, uint16_t) {
            stored.assign(data.begin(), data.end());
            ++commits;
            E137_4::CommitResult result;
            result.success = true;
            return result;
        };
        callbacks.readDownload = [this](uint8_t, std::vector<uint8_t>& out) {
            out = stored;
            return true;
        };
    }
    RdmDevice& local() { return store.getLocalDevice(); }
};

// Wraps an exchange: records every request; `before` may answer in the device's place (an optional
// holding an empty answer is silence), `after` may change the device's answer.
struct FaultyExchange {
    FaultyExchange() = default;
    // Without a device (the default constructor) inner stays empty, and whatever before does not
    // answer is met with silence.
    explicit FaultyExchange(Client::Exchange device) : inner(std::move(device)) {}

    Client::Exchange inner;
    std::vector<Request> requests;
    // Three outcomes: nullopt passes the request on to the device, an optional holding an empty
    // Answer is silence, and one holding a response is that response. In the lambdas below `return
    // Answer{}` and `return std::nullopt` therefore mean opposite things.
    std::function<std::optional<Answer>(const Request&)> before;
    std::function<void(const Request&, Answer&)> after;

    // The returned function points back to this object, so the object has to outlive the client.
    // Hooks may be changed between transfers, since they are looked up on each call.
    Client::Exchange function() {
        return [this](RDMCommandClass cc, RDMParameterID pid, std::span<const uint8_t> data) -> Answer {
            // Recorded before any hook runs, so count() includes requests that were answered by
            // injection or lost.
            requests.push_back({cc, pid, Bytes(data.begin(), data.end())});
            // A reference into the vector, good only until the next push_back. A hook that wants
            // to reach the device has to call the device's own exchange and not this wrapper.
            const Request& request = requests.back();
            // An injected answer is returned at once: the device never sees the request, and after
            // is not called for it.
            if (before)
                if (std::optional<Answer> injected = before(request))
                    return *injected;
            Answer answer = inner ? inner(cc, pid, data) : Answer{};
            // The device has already acted on the request here. A change in after is thus a fault
            // on the way back, with the device's state moved on.
            if (after)
                after(request, answer);
            return answer;
        };
    }
    size_t count(RDMCommandClass cc, RDMParameterID pid) const {
        return std::count_if(requests.begin(), requests.end(), [&](const Request& r) { return r.is(cc, pid); });
    }
};

// A sleeper that records its slices and moves a manual clock instead of sleeping.
struct Sleeps {
    // Starts at 1,000,000 microseconds of monotonic time, the amount elapsedUs() takes off again.
    NXManualSystemTime clock{0, 1'000'000};
    std::vector<int64_t> slices;
    // Runs after the slice has been recorded and the clock moved, so it can decide by the number
    // of slices so far.
    std::function<void()> onSlice;

    // Waits cost no real time, and as the clock moves by exactly the requested duration, deadlines
    // can be tested to the millisecond. The client has to be given this clock as well, otherwise
    // its deadline would not see the sleeps.
    Client::Sleeper function() {
        return [this](std::chrono::milliseconds duration) {
            slices.push_back(duration.count());
            clock.advance(duration);
            if (onSlice)
                onSlice();
        };
    }
    int64_t total() const {
        int64_t sum = 0;
        for (auto s : slices)
            sum += s;
        return sum;
    }
    int64_t elapsedUs() const { return clock.getMonotonicTimeInMicroseconds() - 1'000'000; }
};

// --- Answers a scripted device gives

Answer ack(Bytes data, uint8_t responseType = 0) {
    ClientResponse response;
    response.responseType = responseType;
    response.data = std::move(data);
    return response;
}

// The five bytes every answer below begins with: the status, then a 32-bit value with the high
// byte first. IN_PROGRESS with 30 ends in 0, 0, 0, 30, a wait of 30 ms.
Bytes statusBytes(ResponseStatus status, uint32_t value = 0) {
    Bytes data = {static_cast<uint8_t>(status)};
    E137_4::append32(data, value);
    return data;
}

// Builds the 38 bytes of an initiate answer. The fields fill 28: status and value (5), session,
// file id, a 16-bit field, size (4), capabilities (4), offset (4), block size, initial delay (4)
// and delay between packets (2). The rest is zero.
Bytes initiateAnswer(ResponseStatus status, uint32_t size, uint8_t capabilities, uint8_t blockSize,
                     uint32_t initialDelayMs = 0, uint16_t interPacketDelayMs = 0) {
    Bytes data = statusBytes(status);
    data.push_back(1);  // session
    data.push_back(1);  // file id
    E137_4::append16(data, 0x0100);
    E137_4::append32(data, size);
    E137_4::append32(data, capabilities);
    E137_4::append32(data, 0);  // offset
    data.push_back(blockSize);
    E137_4::append32(data, initialDelayMs);
    E137_4::append16(data, interPacketDelayMs);
    // Pads with 10 zero bytes; an answer of 37 bytes is refused as malformed in the truncation
    // test.
    data.resize(38, 0);
    return data;
}

// Status and value (5), session (1), payload, CRC (2), so 8 bytes without a payload, and the
// payload begins at index 6. The session is normally taken from the request's first byte.
Bytes downloadAnswer(ResponseStatus status, uint8_t session, const Bytes& payload, uint32_t value = 0) {
    Bytes data = statusBytes(status, value);
    data.push_back(session);
    data.insert(data.end(), payload.begin(), payload.end());
    // The CRC is always 0. The scripted devices announce capabilities 0x03, with which the client
    // takes blocks despite it.
    E137_4::append16(data, 0);
    return data;
}

// Nine bytes: status, value and the offset at which the device wants the upload to go on.
Bytes uploadAnswer(ResponseStatus status, uint32_t offset, uint32_t value = 0) {
    Bytes data = statusBytes(status, value);
    E137_4::append32(data, offset);
    return data;
}

// Fifteen bytes, of which only the first five are ever set.
Bytes commitAnswer(ResponseStatus status, uint32_t value = 0) {
    Bytes data = statusBytes(status, value);
    data.resize(15, 0);
    return data;
}

E137_4::ClientLimits defaultLimits() { return E137_4::ClientLimits{}; }

// Runs the call and returns the exception's text, or an empty string if nothing was thrown;
// comparing with "" therefore checks for success. Something not derived from std::exception passes
// through and fails the test.
template <class F>
std::string errorOf(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(RdmFtcMessages, CrcStatusTextsAndPids) {
    const std::string text = "123456789";
    const uint16_t crc = E137_4::crc16({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    Bytes field;
    E137_4::append16(field, crc);
    // 0x4B37 is the well-known check value of CRC-16/MODBUS for the text "123456789".
    EXPECT_EQ(field, (Bytes{0x37, 0x4B}));  // the register 0x4B37, low byte first on the wire
    // No input leaves the start value of the register.
    EXPECT_EQ(E137_4::crc16({}), 0xFFFF);
    Bytes big;
    // Numbers, unlike the CRC register, go out with the high byte first.
    E137_4::append32(big, 0x01020304);
    EXPECT_EQ(big, (Bytes{1, 2, 3, 4}));

    EXPECT_EQ(E137_4::statusMessage(ResponseStatus::REQUEST_COMPLETED), "FTC request completed");
    EXPECT_EQ(E137_4::statusMessage(ResponseStatus::UNRESOLVED_ERROR), "FTC responder reported an unresolved error");
    // 14 and 200 have no text of their own. The status is a byte cast to the enum, so a device can
    // send such values, and the message must name the number.
    EXPECT_EQ(E137_4::statusMessage(static_cast<ResponseStatus>(14)), "Unknown FTC response status 14");
    EXPECT_EQ(E137_4::statusMessage(static_cast<ResponseStatus>(200)), "Unknown FTC response status 200");

    std::set<uint16_t> ftc;
    // The counter is 32 bits wide because a uint16_t never exceeds 0xFFFF and the loop would not
    // end. Going through all values also shows that no PID outside the six is taken for an FTC
    // one.
    for (uint32_t pid = 0; pid <= 0xFFFF; ++pid)
        if (E137_4::isFtcPid(static_cast<RDMParameterID>(pid)))
            ftc.insert(static_cast<uint16_t>(pid));
    EXPECT_EQ(ftc, (std::set<uint16_t>{0x1200, 0x1201, 0x1202, 0x1203, 0x1204, 0x1205}));
}

// 255 is what FTC_CANCEL uses for all sessions, so no transfer may get it as its own id. 600 steps
// pass the end of the range at least twice.
TEST(RdmFtcClient, SessionIdsSkipZeroAnd255) {
    // The counter is shared by all clients in the process, and other tests may have moved it. The
    // check compares neighbours instead of expecting a fixed first id.
    uint8_t previous = Client::nextSessionId();
    for (int i = 0; i < 600; ++i) {
        const uint8_t id = Client::nextSessionId();
        ASSERT_GE(id, 1);
        ASSERT_LE(id, 254);
        EXPECT_EQ(id, previous == 254 ? 1 : previous + 1);
        previous = id;
    }
}

TEST(RdmFtcClient, ConstructionNeedsBothCallables) {
    // An empty std::function would otherwise be found only when called in the middle of a
    // transfer.
    EXPECT_EQ(errorOf([] { Client client(Client::Exchange{}); }), "FTC client exchange callback is required");
    EXPECT_EQ(errorOf([] { Client client([](auto, auto, auto) { return Answer{}; }, Client::Sleeper{}); }),
              "FTC client sleeper callback is required");
    // This exchange never answers. The empty file must be refused before anything is sent, or the
    // error would be a timeout.
    Client client([](auto, auto, auto) { return Answer{}; });
    EXPECT_THROW(client.upload(1, {}), std::invalid_argument);
    EXPECT_EQ(errorOf([&] { client.upload(1, {}); }), "Upload file is empty");
}

// The whole path without faults: the upload goes block by block into the device, the commit puts
// it into stored, and the download reads the same bytes back.
TEST(RdmFtcClient, UploadAndDownloadOneMebibyte) {
    LocalDevice device;
    Sleeps sleeps;
    FaultyExchange wire{device.exchange};
    // Sleeper and deadline share the manual clock in sleeps.
    Client client(wire.function(), sleeps.function(), defaultLimits(), &sleeps.clock);
    const Bytes file = pattern(1024 * 1024);

    std::vector<E137_4::TransferProgress> progress;
    const auto result = client.upload(0, file, [&](const E137_4::TransferProgress& p) { progress.push_back(p); });
    EXPECT_EQ(result.fileId, 1);  // file id 0 is the device's only file
    EXPECT_EQ(result.size, file.size());
    EXPECT_EQ(result.crc16, E137_4::crc16(file));
    EXPECT_EQ(device.commits, 1u);
    EXPECT_TRUE(device.stored == file);
    ASSERT_FALSE(progress.empty());
    // Progress is reported once before the first block, with 0 bytes done.
    EXPECT_EQ(progress.front().transferred, 0u);
    EXPECT_EQ(progress.back().transferred, file.size());
    EXPECT_EQ(progress.back().total, file.size());
    EXPECT_EQ(progress.back().timing.blockSize, 224);
    // 1,048,576 bytes are 4681 full blocks of 224 and a last one of 32, so 4682 packets and none
    // repeated.
    EXPECT_EQ(wire.count(SET, RDMParameterID::FTC_TRANSFER_UPLOAD), (file.size() + 223) / 224);

    progress.clear();
    const Bytes back = client.download(1, {}, [&](const E137_4::TransferProgress& p) { progress.push_back(p); });
    EXPECT_TRUE(back == file);
    EXPECT_EQ(progress.back().transferred, file.size());
    EXPECT_EQ(progress.back().estimatedRemainingMs, 0u);
    // The device offers a file CRC (capability bit 4): it was asked for once.
    EXPECT_EQ(std::count_if(wire.requests.begin(), wire.requests.end(),
                            [](const Request& r) { return r.pid == RDMParameterID::FTC_TRANSFER_DOWNLOAD && r.data[1] == 3; }),
              1);
    EXPECT_TRUE(sleeps.slices.empty());  // the device announced no delays
    EXPECT_EQ(device.local().ftc.state, 6);  // a finished download stays until replaced or cancelled
}

TEST(RdmFtcClient, ListFiles) {
    LocalDevice device;
    // File 3 can only be uploaded, so the client's question for its download details is refused.
    // That must leave the file in the list and not end the listing.
    for (uint8_t id = 1; id <= 7; ++id) {
        auto file = E137_4::FileDescriptor::softwareUpdate();
        file.fileId = id;
        file.size = 1000u * id;
        file.capabilities = id == 3 ? E137_4::kCapUpload : 0x3F;
        device.local().files.push_back(file);
    }
    device.local().timing.downloadBlockSize = 100;
    FaultyExchange wire{device.exchange};
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    const auto list = client.listFiles();
    EXPECT_FALSE(list.truncated);
    ASSERT_EQ(list.files.size(), 7u);
    // A record has 43 bytes; five of them are 215 bytes and fit into one answer, a sixth would
    // need 258.
    EXPECT_EQ(wire.count(GET, RDMParameterID::FTC_FILELIST), 2u);  // 5 records with ACK_OVERFLOW, then 2
    // The list keeps the device's order, so index 1 is file 2 and index 2 is the upload-only file
    // 3.
    EXPECT_EQ(list.files[1].fileId, 2);
    EXPECT_EQ(list.files[1].description, "Software update");
    EXPECT_EQ(list.files[1].suffix, "bin");
    EXPECT_TRUE(list.files[1].writable);
    EXPECT_TRUE(list.files[1].downloadable);
    EXPECT_EQ(list.files[1].downloadSize, 2000u);
    EXPECT_EQ(list.files[1].downloadBlockSize, 100);
    EXPECT_FALSE(list.files[2].downloadable);
    EXPECT_EQ(list.files[2].downloadSize, 0u);  // the query answered DIRECTION_INVALID

    // Record lengths: 86 bytes are two records, 44 are malformed.
    Bytes two(86, 0);
    two[0] = 4;
    two[43] = 5;
    // The lambda reads two by reference, so the resize below changes what the same client gets
    // next. Questions about single files stay unanswered, which does not fail the listing.
    Client scripted([&](RDMCommandClass, RDMParameterID pid, std::span<const uint8_t>) -> Answer {
        return pid == RDMParameterID::FTC_FILELIST ? ack(two) : Answer{};
    });
    EXPECT_EQ(scripted.listFiles().files.size(), 2u);
    // 44 is one record and one byte; the whole answer is refused, the complete record with it.
    two.resize(44);
    EXPECT_EQ(errorOf([&] { scripted.listFiles(); }), "Malformed FTC file list response");

    // A device that always says more follows is read 64 times and the list marked truncated.
    size_t queries = 0;
    // 215 bytes of 0x01 are five identical records, and response type 3 (ACK_OVERFLOW) promises
    // more each time. Repeated records are kept: 64 answers of 5 give 320.
    Client endless([&](RDMCommandClass, RDMParameterID pid, std::span<const uint8_t>) -> Answer {
        ++queries;
        return pid == RDMParameterID::FTC_FILELIST ? ack(Bytes(215, 1), 3) : Answer{};
    });
    const auto truncated = endless.listFiles();
    EXPECT_TRUE(truncated.truncated);
    EXPECT_EQ(truncated.files.size(), 320u);
    // The counter goes up for any PID, so after the 64 list requests no question about a single
    // file was sent.
    EXPECT_EQ(queries, 64u);
}

// Command 2 asks for the last block again. The test shows that one bad block is repaired by it,
// that the number of tries is limited, and that the error names the cause of the last failure.
TEST(RdmFtcClient, CorruptedDownloadPacketsAreAskedAgain) {
    LocalDevice device;
    device.stored = pattern(1000);
    device.local().defaultFile.corruptFirstDownloadPacket = true;  // the device's own fault
    FaultyExchange wire{device.exchange};
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    EXPECT_TRUE(client.download(1, {}) == device.stored);
    auto again = [&] {
        return std::count_if(wire.requests.begin(), wire.requests.end(), [](const Request& r) {
            return r.pid == RDMParameterID::FTC_TRANSFER_DOWNLOAD && r.data[1] == 2;
        });
    };
    // One repeat was enough, as the device spoils only the first packet.
    EXPECT_EQ(again(), 1);

    // Injected: one payload byte flipped on the way, in every answer of the second block.
    device.local().defaultFile.corruptFirstDownloadPacket = false;
    // Cleared so that again() counts from zero for the next transfer.
    wire.requests.clear();
    int blocks = 0;
    // Only command 1 moves the block count on. Once it is 2, that answer and each repeat of it are
    // damaged, while the first block passes. Command 3 is left out, because its answer is the file
    // CRC and not a block.
    wire.after = [&](const Request& r, Answer& answer) {
        if (r.pid == RDMParameterID::FTC_TRANSFER_DOWNLOAD && r.data[1] == 1)
            ++blocks;
        if (r.pid == RDMParameterID::FTC_TRANSFER_DOWNLOAD && r.data[1] != 3 && blocks == 2 && answer)
            answer->data[10] ^= 0x40;
    };
    EXPECT_EQ(errorOf([&] { client.download(1, {}); }), "FTC download packet CRC mismatch");
    EXPECT_EQ(again(), 3);  // after the first try, three more with command 2

    // Silence instead: the same four tries end as a timeout.
    wire.after = nullptr;
    // The initiate still reaches the device, so only the block requests time out.
    wire.before = [](const Request& r) -> std::optional<Answer> {
        if (r.pid == RDMParameterID::FTC_TRANSFER_DOWNLOAD)
            return Answer{};
        return std::nullopt;
    };
    EXPECT_EQ(errorOf([&] { client.download(1, {}); }), "FTC download packet request timed out");
}

// A device may be held by a session that somebody else left behind. The client clears it once with
// a cancel for all sessions; a second BUSY is final, so two controllers cannot go on cancelling
// each other without end.
TEST(RdmFtcClient, BusyDeviceIsCancelledOnceThenRetried) {
    LocalDevice device;
    device.stored = pattern(300);
    FaultyExchange wire{device.exchange};
    int busyAnswers = 1;
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        // The && reaches the decrement only for an initiate, so other requests do not use up the
        // BUSY answers.
        if (r.is(SET, RDMParameterID::FTC_INITIATE) && busyAnswers-- > 0)
            return ack(initiateAnswer(ResponseStatus::BUSY, 0, 0, 0));
        return std::nullopt;
    };
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    EXPECT_TRUE(client.download(1, {}) == device.stored);
    // Guards the indexing below: initiate, cancel, initiate again.
    ASSERT_GE(wire.requests.size(), 3u);
    EXPECT_TRUE(wire.requests[1].is(SET, RDMParameterID::FTC_CANCEL));
    // 255 stands for all sessions; the client cannot know the id of the one in the way.
    EXPECT_EQ(wire.requests[1].data, Bytes{255});
    EXPECT_TRUE(wire.requests[2].is(SET, RDMParameterID::FTC_INITIATE));
    EXPECT_EQ(wire.requests[2].data, wire.requests[0].data);  // the same initiate again

    // With two, the initiate after the cancel is refused as well.
    busyAnswers = 2;
    EXPECT_EQ(errorOf([&] { client.download(1, {}); }),
              "FTC responder is busy with another file transfer; FTC_CANCEL for all responder FTC sessions did not "
              "clear it");

    // BUSY in the middle of a transfer: the client cancels its own session and gives up.
    busyAnswers = 0;
    wire.requests.clear();
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        if (r.is(GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD))
            return ack(downloadAnswer(ResponseStatus::BUSY, r.data[0], {}));
        return std::nullopt;
    };
    EXPECT_EQ(errorOf([&] { client.download(1, {}); }),
              "FTC responder is busy with another file transfer; sent FTC_CANCEL for the active transfer session");
    EXPECT_TRUE(wire.requests.back().is(SET, RDMParameterID::FTC_CANCEL));
    // Byte 0 is the session in both requests. Here the client knows that the session is its own
    // and does not use 255.
    EXPECT_EQ(wire.requests.back().data[0], wire.requests.front().data[0]);
    // The initiate went to the real device and opened a session there, so state 0 shows that the
    // cancel closed it.
    EXPECT_EQ(device.local().ftc.state, 0);
}

// When an answer is lost the client cannot know whether the block arrived. It sends the block
// again and takes OFFSET_REJECTED as success if the device expects just the byte after that block:
// here the repeat at 448 is answered with 448 + 224 = 672.
TEST(RdmFtcClient, LostUploadAnswerIsConfirmedByOffsetRejected) {
    LocalDevice device;
    FaultyExchange wire{device.exchange};
    int blocks = 0;
    wire.after = [&](const Request& r, Answer& answer) {
        // The count goes past 3 afterwards, so only this one answer is lost.
        if (r.is(SET, RDMParameterID::FTC_TRANSFER_UPLOAD) && ++blocks == 3)
            answer.reset();  // the device took the block; its answer got lost
    };
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    const Bytes file = pattern(2000);
    client.upload(1, file);
    EXPECT_TRUE(device.stored == file);
    // The third block went twice: the second time the device answered OFFSET_REJECTED with offset + n.
    EXPECT_EQ(wire.count(SET, RDMParameterID::FTC_TRANSFER_UPLOAD), (2000 + 223) / 224 + 1);
    // Request 0 is the initiate, so the third block is request 3 and its repeat, byte for byte the
    // same, is request 4.
    EXPECT_EQ(wire.requests[3].data, wire.requests[4].data);

    // An offset the client cannot explain ends the upload.
    wire.after = [&](const Request& r, Answer& answer) {
        if (r.is(SET, RDMParameterID::FTC_TRANSFER_UPLOAD))
            answer = ack(uploadAnswer(ResponseStatus::OFFSET_REJECTED, 0, 7));
    };
    EXPECT_EQ(errorOf([&] { client.upload(1, file); }), "FTC transfer offset was rejected");
}

// IN_PROGRESS is no failure: the client waits as long as the answer says and asks again. This is
// played for an upload block, the commit and a download block.
TEST(RdmFtcClient, InProgressAnswersAreWaitedOut) {
    LocalDevice device;
    Sleeps sleeps;
    FaultyExchange wire{device.exchange};
    int uploads = 0;
    int downloads = 0;
    bool commitAsked = false;
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        // The second block request is held up for 40 ms; the device does not see it.
        if (r.is(GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD) && ++downloads == 2)
            return ack(downloadAnswer(ResponseStatus::IN_PROGRESS, r.data[0], {}, 40));
        // Once the commit has been sent, the question for its status is answered here with
        // completion.
        if (r.is(GET, RDMParameterID::FTC_COMMIT) && commitAsked)
            return ack(commitAnswer(ResponseStatus::REQUEST_COMPLETED));
        return std::nullopt;
    };
    wire.after = [&](const Request& r, Answer& answer) {
        // The device has stored the block and only its answer is replaced, so the status question
        // after the wait finds the upload moved on.
        if (r.is(SET, RDMParameterID::FTC_TRANSFER_UPLOAD) && ++uploads == 2)
            answer = ack(uploadAnswer(ResponseStatus::IN_PROGRESS, 0, 30));
        if (r.is(SET, RDMParameterID::FTC_COMMIT)) {
            commitAsked = true;  // committed; the device says it is still busy storing
            answer = ack(commitAnswer(ResponseStatus::IN_PROGRESS, 20));
        }
    };
    // Only waits are collected, as phase, wait and estimated time left; the many "transfer"
    // reports are left out.
    std::vector<std::string> phases;
    Client client(wire.function(), sleeps.function(), defaultLimits(), &sleeps.clock);
    const Bytes file = pattern(1000);
    client.upload(1, file, [&](const E137_4::TransferProgress& p) {
        if (p.phase != "transfer")
            phases.push_back(p.phase + ":" + std::to_string(p.waitMs) + ":" + std::to_string(p.estimatedRemainingMs));
    });
    EXPECT_TRUE(device.stored == file);
    EXPECT_EQ(wire.count(GET, RDMParameterID::FTC_TRANSFER_UPLOAD), 1u);  // the status asked once after the wait
    EXPECT_EQ(phases, (std::vector<std::string>{"status-in-progress:30:30", "commit-in-progress:20:20"}));

    // Drops the 30 and 20 ms waits of the upload, so that only the 40 ms of the download remain.
    sleeps.slices.clear();
    EXPECT_TRUE(client.download(1, {}) == file);
    EXPECT_EQ(sleeps.slices, (std::vector<int64_t>{40}));
    // The request after the wait repeats command 1: no try was used up.
    EXPECT_EQ(std::count_if(wire.requests.begin(), wire.requests.end(),
                            [](const Request& r) { return r.pid == RDMParameterID::FTC_TRANSFER_DOWNLOAD && r.data[1] == 2; }),
              0);
}

TEST(RdmFtcClient, CancelMidTransfer) {
    LocalDevice device;
    FaultyExchange wire{device.exchange};
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    uint32_t seen = 0;
    uint8_t cancelledSession = 0;
    const Bytes file = pattern(100000);
    const auto progress = [&](const E137_4::TransferProgress& p) { seen = p.transferred; };
    // Gets the session id, which the test keeps to compare with the one in FTC_CANCEL. The answer
    // depends on the bytes done, so the stop falls between two blocks: 45 blocks of 224 are 10,080
    // bytes, the first total over 10,000.
    const auto cancel = [&](uint8_t session) {
        cancelledSession = session;
        return seen >= 10000;
    };
    EXPECT_THROW(client.upload(1, file, progress, cancel), E137_4::TransferCancelled);
    EXPECT_TRUE(wire.requests.back().is(SET, RDMParameterID::FTC_CANCEL));
    EXPECT_EQ(wire.requests.back().data, Bytes{cancelledSession});
    EXPECT_EQ(device.local().ftc.state, 0);
    // A cancelled upload must not leave a partial file behind: the commit callback was never
    // called.
    EXPECT_EQ(device.commits, 0u);
    // The whole file would take 447 blocks.
    EXPECT_LT(wire.count(SET, RDMParameterID::FTC_TRANSFER_UPLOAD), 100u);
    EXPECT_EQ(errorOf([&] { client.upload(1, file, progress, cancel); }), "FTC transfer cancelled");
}

// The device asks for an hour. The cancel callback has to be asked between slices and not just
// between requests, or the user would have to sit out the wait.
TEST(RdmFtcClient, CancelDuringALongWaitIsPromptAndSliced) {
    LocalDevice device;
    device.stored = pattern(500);
    Sleeps sleeps;
    FaultyExchange wire{device.exchange};
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        if (r.is(GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD))
            return ack(downloadAnswer(ResponseStatus::IN_PROGRESS, r.data[0], {}, 3'600'000));
        return std::nullopt;
    };
    bool cancelNow = false;
    // Turns true after the third slice, so the transfer ends after 300 ms.
    sleeps.onSlice = [&] { cancelNow = sleeps.slices.size() >= 3; };
    Client client(wire.function(), sleeps.function(), defaultLimits(), &sleeps.clock);
    EXPECT_THROW(client.download(1, {}, {}, [&](uint8_t) { return cancelNow; }), E137_4::TransferCancelled);
    // Exactly three slices: none was slept after the cancel was set.
    EXPECT_EQ(sleeps.slices, (std::vector<int64_t>{100, 100, 100}));
    EXPECT_EQ(device.local().ftc.state, 0);  // FTC_CANCEL reached the device
}

// A cancel while the device still owes the initiate's answer (the exchange gives up on it): the
// transfer ends as cancelled and the device's session is freed, never as a timeout.
TEST(RdmFtcClient, CancelWhileTheInitiateAnswerIsStillOwed) {
    for (const bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        LocalDevice device;
        device.stored = pattern(500);
        bool cancelNow = false;
        FaultyExchange wire{device.exchange};
        wire.before = [&](const Request& r) -> std::optional<Answer> {
            if (!r.is(SET, RDMParameterID::FTC_INITIATE))
                return std::nullopt;
            // The device takes the initiate (its answer queued), the cancel comes while it is awaited.
            device.exchange(r.commandClass, r.pid, r.data);
            cancelNow = true;
            return Answer{};
        };
        Client client(wire.function(), Client::defaultSleep, defaultLimits());
        const auto cancel = [&](uint8_t) { return cancelNow; };
        const std::string error = errorOf([&] {
            if (upload)
                client.upload(1, pattern(100), {}, cancel);
            else
                client.download(1, {}, {}, cancel);
        });
        EXPECT_EQ(error, "FTC transfer cancelled");
        // Silence alone would lead to another try. With the cancel set, no second initiate may go
        // out, as it would open the session again.
        EXPECT_EQ(wire.count(SET, RDMParameterID::FTC_INITIATE), 1u);
        ASSERT_TRUE(wire.requests.back().is(SET, RDMParameterID::FTC_CANCEL));
        // The client never got an answer, so it has to cancel with the id it chose itself and sent
        // as byte 0 of the initiate.
        EXPECT_EQ(wire.requests.back().data, Bytes{wire.requests.front().data.at(0)});
        EXPECT_EQ(device.local().ftc.state, 0);  // the session the device opened is gone again
    }
}

TEST(RdmFtcClient, UploadPacketCrcFailuresAreRetried) {
    LocalDevice device;
    FaultyExchange wire{device.exchange};
    int failures = 2;
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        // The refused blocks do not reach the device, so its offset does not move and the third
        // try fits.
        if (r.is(SET, RDMParameterID::FTC_TRANSFER_UPLOAD) && failures-- > 0)
            return ack(uploadAnswer(ResponseStatus::PACKET_CRC_FAILED, 0));
        return std::nullopt;
    };
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    const Bytes file = pattern(100);
    client.upload(1, file);
    EXPECT_TRUE(device.stored == file);
    // 100 bytes are one block: two refused tries and the accepted one.
    EXPECT_EQ(wire.count(SET, RDMParameterID::FTC_TRANSFER_UPLOAD), 3u);

    // Four refusals use up all tries, the first and three repeats.
    failures = 4;
    EXPECT_EQ(errorOf([&] { client.upload(1, file); }), "FTC packet CRC check failed");
    try {
        // Set again because the run before has counted it down to 0.
        failures = 4;
        client.upload(1, file);
    } catch (const E137_4::DeviceReportedError& e) {
        EXPECT_EQ(e.status(), ResponseStatus::PACKET_CRC_FAILED);
    }
}

TEST(RdmFtcClient, OneByteUploadIsOnePacketOfEightBytes) {
    LocalDevice device;
    FaultyExchange wire{device.exchange};
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    client.upload(1, Bytes{0x5A});
    // ASSERT, because the search below is dereferenced without a check for end().
    ASSERT_EQ(wire.count(SET, RDMParameterID::FTC_TRANSFER_UPLOAD), 1u);
    const auto& packet = *std::find_if(wire.requests.begin(), wire.requests.end(), [](const Request& r) {
        return r.pid == RDMParameterID::FTC_TRANSFER_UPLOAD;
    });
    // Session (1), offset (4), one byte of payload at index 5 and the CRC (2). The last block is
    // sent short and not filled up.
    EXPECT_EQ(packet.data.size(), 8u);
    EXPECT_EQ(packet.data[5], 0x5A);
    EXPECT_EQ(device.stored, Bytes{0x5A});
    // The initiate request carries the size, the first bytes and both CRCs.
    const Bytes& initiate = wire.requests[0].data;
    ASSERT_EQ(initiate.size(), 30u);
    EXPECT_EQ(rdm::readU32(initiate.data() + 6), 1u);
    EXPECT_EQ(initiate[10], 0x5A);
    EXPECT_EQ(rdm::readU16(initiate.data() + 26), E137_4::crc16(Bytes{0x5A}));
    // The last two bytes are the CRC of the 28 before them, the file's CRC at 26 included, so the
    // file CRC has to be written first.
    EXPECT_EQ(rdm::readU16(initiate.data() + 28), E137_4::crc16({initiate.data(), 28}));
}

// A device that accepts the commit and then falls silent must not hold the client for good. The
// commit itself never gets to the real device.
TEST(RdmFtcClient, UnansweredCommitStatusTimesOut) {
    LocalDevice device;
    FaultyExchange wire{device.exchange};
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        if (r.is(SET, RDMParameterID::FTC_COMMIT))
            return ack(commitAnswer(ResponseStatus::IN_PROGRESS, 0));
        if (r.is(GET, RDMParameterID::FTC_COMMIT))
            return Answer{};
        return std::nullopt;
    };
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    EXPECT_EQ(errorOf([&] { client.upload(1, pattern(10)); }), "FTC request timed out");
    // The status question has the same four tries as a block.
    EXPECT_EQ(wire.count(GET, RDMParameterID::FTC_COMMIT), 4u);
}

TEST(RdmFtcClient, NacksAndDeviceStatuses) {
    LocalDevice device;
    FaultyExchange wire{device.exchange};
    Client client(wire.function(), Client::defaultSleep, defaultLimits());
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        if (r.is(SET, RDMParameterID::FTC_INITIATE)) {
            // Response type 2 is a NACK. The message has to name the PID and the reason as text,
            // since a user cannot do much with the number 1.
            ClientResponse nack;
            nack.responseType = 2;
            nack.nackReason = rdm::ResponseNACKReasonCode::FORMAT_ERROR;
            nack.data = {0, 1};
            return nack;
        }
        return std::nullopt;
    };
    EXPECT_EQ(errorOf([&] { client.download(1, {}); }), "FTC request NACK from device for FTC_INITIATE: Format Error");

    // The real device refuses: a wrong key, a file it does not have.
    wire.before = nullptr;
    // The key is checked only because this capability bit is set; the length is kept apart from
    // the bytes.
    device.local().defaultFile.capabilities |= E137_4::kCapDownloadKey;
    device.local().defaultFile.downloadKey = {'k', 'e', 'y'};
    device.local().defaultFile.downloadKeyLength = 3;
    EXPECT_EQ(errorOf([&] { client.download(1, Bytes{'n', 'o'}); }), "FTC download requires a valid key");
    device.stored = pattern(10);
    EXPECT_TRUE(client.download(1, Bytes{'k', 'e', 'y'}) == device.stored);
    // The device offers just its default file, so id 9 is refused by the initiate.
    EXPECT_EQ(errorOf([&] { client.upload(9, pattern(10)); }), "FTC file ID is not supported by the device");
    // An empty text means that nothing was thrown: cancelling all sessions is fine even when none
    // is open.
    EXPECT_EQ(errorOf([&] { client.cancelTransfer(255); }), "");
}

// --- A hostile device

TEST(RdmFtcHostile, HugeSizeIsRefusedAtOnce) {
    FaultyExchange wire;
    wire.before = [](const Request& r) -> std::optional<Answer> {
        if (r.is(SET, RDMParameterID::FTC_INITIATE))
            return ack(initiateAnswer(ResponseStatus::DOWNLOAD_INITIALIZED, 0xFFFFFFFF, 0x23, 223));
        if (r.is(SET, RDMParameterID::FTC_CANCEL))
            return ack(statusBytes(ResponseStatus::REQUEST_COMPLETED));
        return Answer{};
    };
    Sleeps sleeps;
    Client client(wire.function(), sleeps.function(), defaultLimits(), &sleeps.clock);
    try {
        client.download(1, {});
        // Reached only if the download returns normally.
        FAIL() << "no error";
    } catch (const E137_4::TransferLimitExceeded& e) {
        EXPECT_STREQ(e.what(), "FTC download exceeds the size limit");
    }
    // Two requests mean that not a single block was fetched for the refused size.
    EXPECT_EQ(wire.requests.size(), 2u);  // initiate, then FTC_CANCEL of the session
    EXPECT_TRUE(wire.requests[1].is(SET, RDMParameterID::FTC_CANCEL));
}

// Each delay field is set to its highest value. Two limits work together: a single wait is cut to
// 5 seconds, and the transfer as a whole ends after ten minutes however many waits the device asks
// for.
TEST(RdmFtcHostile, HugeWaitsAreCutAndTheDeadlineHolds) {
    FaultyExchange wire;
    wire.before = [](const Request& r) -> std::optional<Answer> {
        if (r.is(SET, RDMParameterID::FTC_INITIATE))
            return ack(initiateAnswer(ResponseStatus::DOWNLOAD_INITIALIZED, 1000, 0x03, 223, 0xFFFFFFFF, 0xFFFF));
        if (r.is(GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD))
            return ack(downloadAnswer(ResponseStatus::IN_PROGRESS, r.data[0], {}, 0xFFFFFFFF));
        // Any other request, a cancel included, is met with silence, and the error is still the
        // deadline and not a timeout.
        return Answer{};
    };
    Sleeps sleeps;
    std::vector<uint32_t> announced;
    Client client(wire.function(), sleeps.function(), defaultLimits(), &sleeps.clock);
    EXPECT_EQ(errorOf([&] {
                  client.download(1, {}, [&](const E137_4::TransferProgress& p) {
                      // A waitMs of 0 is a normal report without a wait.
                      if (p.waitMs)
                          announced.push_back(p.waitMs);
                  });
              }),
              "FTC transfer deadline exceeded");
    // Ten minutes of (manual) time, every wait cut to 5 s and slept in slices of at most 100 ms.
    EXPECT_GE(sleeps.elapsedUs(), 600'000'000);
    // The overrun is at most one slice of 100 ms, so the deadline is also checked within a wait.
    EXPECT_LE(sleeps.elapsedUs(), 600'100'000);
    EXPECT_LE(*std::max_element(sleeps.slices.begin(), sleeps.slices.end()), 100);
    ASSERT_FALSE(announced.empty());
    // The progress shows the wait that was cut to 5000 ms, not the one the device asked for.
    EXPECT_EQ(*std::max_element(announced.begin(), announced.end()), 5000u);
    // 600 seconds in waits of 5 are about 120 requests, with some room for the initiate and the
    // end.
    EXPECT_LE(wire.requests.size(), 130u);
}

// ACK_TIMER tells the client to come back later. It waits and sends the same request again; the
// time is given by the device, so the limit of 5 seconds holds here too.
TEST(RdmFtcHostile, AckTimerIsWaitedOutWithinTheCap) {
    LocalDevice device;
    device.stored = pattern(100);
    FaultyExchange wire{device.exchange};
    bool queued = false;
    wire.before = [&](const Request& r) -> std::optional<Answer> {
        // Only the first initiate is put off; the second goes to the device.
        if (r.is(SET, RDMParameterID::FTC_INITIATE) && !queued) {
            queued = true;
            return ack(Bytes{0xFF, 0xFF}, 1);  // ACK_TIMER: 6553.5 s
        }
        return std::nullopt;
    };
    Sleeps sleeps;
    Client client(wire.function(), sleeps.function(), defaultLimits(), &sleeps.clock);
    EXPECT_TRUE(client.download(1, {}) == device.stored);
    EXPECT_EQ(sleeps.total(), 5000);
    EXPECT_EQ(wire.count(SET, RDMParameterID::FTC_INITIATE), 2u);
}

// Most answers here are a single byte short of their fixed size, the place where a wrong length
// check would read past the end: 37 of 38 for the initiate, 7 of 8 for a download block, 8 of 9
// for an upload block, 14 of 15 for the commit.
TEST(RdmFtcHostile, TruncatedReplies) {
    Bytes shortInitiate = initiateAnswer(ResponseStatus::DOWNLOAD_INITIALIZED, 10, 3, 10);
    shortInitiate.pop_back();
    struct Case {
        const char* what;
        RDMCommandClass commandClass;
        RDMParameterID pid;
        Bytes answer;
        bool upload;
        const char* error;
    };
    const Case cases[] = {
        {"download initiate", SET, RDMParameterID::FTC_INITIATE, shortInitiate, false,
         "Malformed FTC download initiate response"},
        {"upload initiate", SET, RDMParameterID::FTC_INITIATE, Bytes(5, 1), true,
         "Malformed FTC upload initiate response"},
        {"download block", GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD, Bytes(7, 0), false,
         "Malformed FTC download transfer response"},
        {"upload block", SET, RDMParameterID::FTC_TRANSFER_UPLOAD, Bytes(8, 0), true,
         "Malformed FTC upload transfer response"},
        {"commit", SET, RDMParameterID::FTC_COMMIT, Bytes(14, 0), true, "Malformed FTC commit response"},
        {"empty download block", GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD, Bytes{}, false,
         "Malformed FTC download transfer response"},
    };
    for (const Case& c : cases) {
        LocalDevice device;
        device.stored = pattern(10);
        FaultyExchange wire{device.exchange};
        // Only the request named in the row gets the short answer. The real device answers the
        // others, so the transfer really gets as far as the step under test.
        wire.before = [&](const Request& r) -> std::optional<Answer> {
            if (r.is(c.commandClass, c.pid))
                return ack(c.answer);
            return std::nullopt;
        };
        Client client(wire.function(), Client::defaultSleep, defaultLimits());
        EXPECT_EQ(errorOf([&] {
                      if (c.upload)
                          client.upload(1, pattern(10));
                      else
                          client.download(1, {});
                  }),
                  c.error)
            << c.what;
    }
    // A cancel answer of 4 bytes.
    Client cancel([](auto, auto, auto) { return ack(Bytes(4, 0)); }, Client::defaultSleep, defaultLimits());
    // A cancel answer needs the five bytes of status and value.
    EXPECT_EQ(errorOf([&] { cancel.cancelTransfer(255); }), "Malformed FTC cancel response");
}

// With a size of 0 the client has no total to count towards, so the device alone would decide when
// the download is over. Each row leaves another limit to stop it: the number of packets, the time
// or the bytes received.
TEST(RdmFtcHostile, EndlessSizeZeroDownloadEnds) {
    struct Case {
        const char* what;
        uint16_t interPacketDelayMs;
        size_t payload;
        E137_4::ClientLimits limits;
        const char* error;
    };
    E137_4::ClientLimits fewPackets;
    fewPackets.maxPackets = 5000;
    E137_4::ClientLimits fewBytes;
    fewBytes.maxTransferBytes = 1024 * 1024;
    // Empty blocks never reach the byte limit, and without a delay no time passes on the manual
    // clock, so only the packet limit is left. At 100 ms a block, ten minutes are over after about
    // 6000 blocks. Full blocks of 223 bytes cross 1 MiB with the 4703rd.
    const Case cases[] = {
        {"empty blocks, no delay", 0, 0, fewPackets, "FTC transfer exceeds the packet limit"},
        {"empty blocks, 100 ms apart", 100, 0, E137_4::ClientLimits{}, "FTC transfer deadline exceeded"},
        {"full blocks", 0, 223, fewBytes, "FTC download exceeds the size limit"},
    };
    for (const Case& c : cases) {
        FaultyExchange wire;
        wire.before = [&](const Request& r) -> std::optional<Answer> {
            if (r.is(SET, RDMParameterID::FTC_INITIATE))
                return ack(initiateAnswer(ResponseStatus::DOWNLOAD_INITIALIZED, 0, 0x03, 223, 0, c.interPacketDelayMs));
            if (r.is(GET, RDMParameterID::FTC_TRANSFER_DOWNLOAD))
                return ack(downloadAnswer(ResponseStatus::REQUEST_COMPLETED, r.data[0], Bytes(c.payload, 0xEE)));
            if (r.is(SET, RDMParameterID::FTC_CANCEL))
                return ack(statusBytes(ResponseStatus::REQUEST_COMPLETED));
            return Answer{};
        };
        Sleeps sleeps;
        Client client(wire.function(), sleeps.function(), c.limits, &sleeps.clock);
        EXPECT_EQ(errorOf([&] { client.download(1, {}); }), c.error) << c.what;
        EXPECT_LE(sleeps.elapsedUs(), 600'100'000) << c.what;
        // The two extra requests are the initiate and the cancel.
        EXPECT_LE(wire.requests.size(), c.limits.maxPackets + 2) << c.what;
    }
}

// Each answer reports success, so the tries for failed blocks are never used up, but the offset
// stays at 0. Only the packet limit ends the upload; 1000 bytes would need just 5 packets.
TEST(RdmFtcHostile, UploadThatNeverAdvancesEnds) {
    FaultyExchange wire;
    wire.before = [](const Request& r) -> std::optional<Answer> {
        if (r.is(SET, RDMParameterID::FTC_INITIATE))
            return ack(initiateAnswer(ResponseStatus::UPLOAD_INITIALIZED, 0, 0x03, 224));
        if (r.is(SET, RDMParameterID::FTC_TRANSFER_UPLOAD))
            return ack(uploadAnswer(ResponseStatus::REQUEST_COMPLETED, 0));  // always back to 0
        return Answer{};
    };
    E137_4::ClientLimits limits;
    // Lowered to 2000, since no time passes here that could end the transfer in another way.
    limits.maxPackets = 2000;
    Client client(wire.function(), Client::defaultSleep, limits);
    EXPECT_EQ(errorOf([&] { client.upload(1, pattern(1000)); }), "FTC transfer exceeds the packet limit");
}

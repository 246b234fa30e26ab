/*
 * Feeds hand-made RDM frames to both ends of the stack and checks what each does with good,
 * damaged and unknown ones. The responder tests give a request to a Stack and look at the reply
 * buffer; the dispatcher tests give a response to a Controller, whose manager updates the remote
 * device store, may log, and passes details to the registered callback. Damaged frames start as a
 * valid frame with one byte changed, so each one fails for a single reason. Time comes from a
 * manual clock, which makes timestamps and the log limit exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "foundation/CapturedLog.h"
#include "rdm/RdmHandlerTable.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

using korvtest::logged;

// The controller side: a store for the server with a manager that records every callback.
struct Controller {
    // The Stack carries the controller's UID here, while the responder tests build it with its
    // default, the device's UID.
    Stack stack{kControllerUid};
    // seen and errors grow together in the callback, so the same index in both belongs to the same
    // message.
    std::vector<RdmResponseDetails> seen;
    std::vector<int> errors;
    Controller() {
        // The lambda keeps this, so a Controller has to stay where it was built: a copy's callback
        // would still fill the first object. The error is copied out at once because details
        // reaches the response through a pointer, and the ReplyBuffer of a test loop is gone by
        // the time the vectors are checked.
        stack.manager.addRdmResponseCallback([this](const RdmResponseDetails& details) {
            seen.push_back(details);
            errors.push_back(details.response->error);
        });
    }
    // Returns a copy of the response taken after the manager has run, so a test can check the
    // error in the same expression and still look at the bytes in reply. The transport is fixed to
    // Llrp, which the unknown PID test expects to find again in the callback's details.
    RdmResponse receive(std::span<const uint8_t> frame, ReplyBuffer& reply) {
        stack.manager.receivedMessage(frame, reply.response, RdmTransport::Llrp);
        return reply.response;
    }
};

}  // namespace

// A frame without parameter data has L = 24 and is 26 bytes long: the header in bytes 0 to 23, the
// checksum in 24 and 25. Each bad frame breaks one of these facts, and all of them must end
// without an answer but with an error that tells a broken frame from a wrong checksum.
TEST(RdmResponder, DropsMalformedAndBadChecksumRequestsSilently) {
    Stack device;
    const Frame good = makeRequest(RDMCommandClass::GET_COMMAND, 0x0082);
    Frame shortLength = good;
    // Byte 2 is the message length L. 23 is one less than the 24 bytes of a header, so no valid
    // message can have it.
    shortLength[2] = 23;
    Frame badSum = good;
    // Byte 24 is the high byte of the checksum, since this request has no data; the structure
    // stays valid and only the sum is wrong.
    badSum[24] ^= 0xFF;
    // Two data bytes give L = 26, which allows a PDL of 2 and nothing else. A PDL of 200 has to be
    // caught by comparing it with L before a handler gets to see the data.
    Frame pdlMismatch = makeRequest(RDMCommandClass::SET_COMMAND, 0x0082, bytes({'a', 'b'}));
    pdlMismatch[23] = 200;  // would make the handler read far past the message
    // The first case cuts the 26-byte frame to 25, so it lacks one checksum byte.
    const std::pair<Frame, int> cases[] = {
        {Frame(good.begin(), good.begin() + 25), rdm::kMalformed},
        {shortLength, rdm::kMalformed},
        {pdlMismatch, rdm::kMalformed},
        {badSum, rdm::kChecksumMismatch},
    };
    for (const auto& [frame, error] : cases) {
        ReplyBuffer reply;
        EXPECT_FALSE(device.answer(frame, reply));
        EXPECT_FALSE(reply.response.answered);
        EXPECT_EQ(reply.response.error, error);
    }
    ReplyBuffer exact;  // exactly L + 2 bytes with a good checksum
    // The same frame the bad ones were made from is accepted, which shows that the refusals above
    // come from the changed bytes and not from the request itself.
    EXPECT_TRUE(device.answer(good, exact));
    EXPECT_TRUE(exact.isAck());

    ReplyBuffer response;  // responses are never answered
    EXPECT_FALSE(device.answer(makeGetResponse(0x0082, bytes({'x'})), response));
    // A response arriving at the responder is not an error: it is valid RDM, only nothing to
    // answer, so the code stays kValid while answer() returns false.
    EXPECT_EQ(response.response.error, rdm::kValid);

    ReplyBuffer small;  // no room for a reply: nothing is written
    small.response.bufferSize = 100;
    EXPECT_FALSE(device.answer(good, small));
    EXPECT_EQ(small.bytes[0], 0);
}

// A disabled PID has to look just like one the device has never heard of: the same NACK reason and
// no entry in the supported list.
TEST(RdmResponder, UnknownAndDisabledPidsGetUnknownPid) {
    Stack device;
    device.store.setDisabledPids({RDMParameterID::DEVICE_LABEL, RDMParameterID::FTC_FILELIST});
    // Disabled, unknown, and two E1.37-2 PIDs without a handler (INTERFACE_RENEW_DHCP, DNS_DOMAIN_NAME).
    const uint16_t pids[] = {0x0082, 0x1204, 0x0004, 0x0707, 0x070D};
    for (uint16_t pid : pids) {
        // The transaction number 99 is passed in so that the echo in the reply can be told from a
        // default value.
        const Frame request = makeFrame(kControllerUid, kDeviceUid, RDMCommandClass::GET_COMMAND, pid, {}, 0, 99);
        ReplyBuffer reply;
        ASSERT_TRUE(device.answer(request, reply)) << pid;
        EXPECT_TRUE(reply.isNack(ResponseNACKReasonCode::UNKNOWN_PID)) << pid;
        // 24 header bytes, 2 for the NACK reason and 2 for the checksum.
        EXPECT_EQ(reply.replyBytes().size(), 28u);
        // Source and destination are swapped against the request: the device now speaks to the
        // controller.
        EXPECT_EQ(reply.reply().getSource(), kDeviceUid);
        EXPECT_EQ(reply.reply().getDestination(), kControllerUid);
        // 0x21 is GET_COMMAND_RESPONSE, the command class of the request (0x20) plus one.
        EXPECT_EQ(reply.reply().commandClass, 0x21);
        EXPECT_EQ(reply.reply().transactionNumber, 99);
        EXPECT_EQ(reply.reply().getPid(), static_cast<RDMParameterID>(pid));
        EXPECT_TRUE(reply.checksumValid());
    }
    // Disabled PIDs leave the supported list as well; enabling everything restores it in order.
    auto list = device.store.copyLocalSupportedParameters();
    EXPECT_EQ(std::count(list.begin(), list.end(), RDMParameterID::DEVICE_LABEL), 0);
    // setDisabledPids replaces the whole set, so an empty one enables everything again.
    device.store.setDisabledPids({});
    list = device.store.copyLocalSupportedParameters();
    EXPECT_EQ(std::count(list.begin(), list.end(), RDMParameterID::DEVICE_LABEL), 1);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

// The cursor remembers where a file list that needs more than one answer goes on. Any other
// request the responder accepts puts it back to 0, so that a later listing starts at the first
// file; a frame dropped for its checksum must not have this effect.
TEST(RdmResponder, FileListCursorSurvivesOnlyGetFileList) {
    Stack device;
    // With twelve files and five records in an answer, reading from 5 stops at 10 with two files
    // left, so the cursor does not return to 0 by reaching the end.
    device.store.getLocalDevice().files.resize(12);
    // A reference into the store: the test sets the cursor through it and sees what the responder
    // writes.
    auto& cursor = device.store.getLocalDevice().fileListCursor;
    ReplyBuffer reply;
    cursor = 5;
    device.answer(makeRequest(RDMCommandClass::GET_COMMAND, 0x1204), reply);
    EXPECT_EQ(cursor, 10u);  // continued from 5, not from the start
    device.answer(makeRequest(RDMCommandClass::SET_COMMAND, 0x1204), reply);  // NACKed, still resets
    EXPECT_EQ(cursor, 0u);
    cursor = 5;
    device.answer(makeRequest(RDMCommandClass::GET_COMMAND, 0x0004), reply);  // unknown PID
    EXPECT_EQ(cursor, 0u);
    cursor = 5;
    Frame bad = makeRequest(RDMCommandClass::GET_COMMAND, 0x0082);
    // Byte 25 is the low byte of the checksum of this 26-byte frame.
    bad[25] ^= 1;
    device.answer(bad, reply);  // dropped before: untouched
    EXPECT_EQ(cursor, 5u);
}

// Ties the supported list to the handler table. When a PID with a handler is added or removed, the
// number 43 below has to change with it.
TEST(RdmResponder, SupportedParameterListOfAFreshDevice) {
    Stack device;
    const auto list = device.store.copyLocalSupportedParameters();
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // A set drops duplicates, so equal sizes mean that no PID is listed twice.
    EXPECT_EQ(std::set(list.begin(), list.end()).size(), list.size());
    for (auto excluded : {RDMParameterID::DEVICE_INFO, RDMParameterID::SUPPORTED_PARAMETERS,
                          RDMParameterID::IDENTIFY_DEVICE})
        EXPECT_EQ(std::count(list.begin(), list.end(), excluded), 0);
    // Exactly the PIDs that have a handler, less those three and STATUS_MESSAGES (read, never served).
    size_t served = 0;
    // The table also has entries with a null handler, which name a PID that is known but not
    // served; only the others count.
    for (const auto& entry : rdmHandlerMap())
        served += entry.second != nullptr;
    // With 43 PIDs in the list this means 47 entries with a handler.
    EXPECT_EQ(list.size(), served - 4);
    EXPECT_EQ(list.size(), 43u);
    EXPECT_EQ(device.store.getAllSupportedPids(), list);
}

// A frame with a broken structure gives no reliable sender or data, so it must leave no trace
// except the error code and a log line: no callback and no device record.
TEST(RdmDispatcher, MalformedMessagesAreRefusedBeforeAnyCallback) {
    CapturedLog log;
    Controller controller;
    const Frame good = makeGetResponse(0x0082, bytes({'a'}));
    Frame lengthOnly = good;
    lengthOnly[23] = 0;  // PDL disagrees with L
    // The first frame ends inside the 24-byte header, the second lacks the last checksum byte, and
    // the third has its full length but a PDL of 0 although L counts one data byte.
    const Frame cases[] = {Frame(good.begin(), good.begin() + 20), Frame(good.begin(), good.end() - 1), lengthOnly};
    for (const Frame& frame : cases) {
        ReplyBuffer reply;
        EXPECT_EQ(controller.receive(frame, reply).error, rdm::kMalformed);
        EXPECT_FALSE(reply.response.answered);
    }
    EXPECT_TRUE(controller.seen.empty());
    EXPECT_TRUE(controller.stack.store.getRemoteDevices().empty());
    EXPECT_TRUE(logged(log, "Malformed RDM message dropped"));
}

// Unlike a malformed frame, an ACK for an unknown PID is well formed, so the callback still gets
// it. The store stays untouched, and the error is kUnknownPid.
TEST(RdmDispatcher, AckForAPidOutsideTheTable) {
    CapturedLog log;
    Controller controller;
    ReplyBuffer reply;
    const Frame ack = makeGetResponse(0x1234, bytes({1, 2}));
    EXPECT_EQ(controller.receive(ack, reply).error, rdm::kUnknownPid);
    EXPECT_FALSE(reply.response.answered);
    ASSERT_EQ(controller.seen.size(), 1u);
    // 0 because the message was an ACK; the error alone tells that the PID was not found.
    EXPECT_EQ(controller.seen[0].nackReason, 0);
    EXPECT_EQ(controller.seen[0].transport, RdmTransport::Llrp);
    // 4660 is 0x1234 in decimal, and the bracket shows the same two bytes with the low one first.
    // The UIDs are printed in hex without leading zeros.
    EXPECT_TRUE(logged(log, "PID not found for src=1234:ab dst=7ff7:10 Pid=4660 (0x34 12)"));
    EXPECT_TRUE(controller.stack.store.getRemoteDevices().empty());  // not marked as seen
    // The NACK was written (not sent).
    EXPECT_EQ(reply.reply().portIdOrResponseType, 2);
    EXPECT_TRUE(reply.checksumValid());
}

// STATUS_MESSAGES, also what a GET QUEUED_MESSAGE is answered with when nothing is queued: a valid
// message of a known parameter (the device was seen, no "PID not found"); the callbacks get its data.
// The local responder does not offer it and answers NACK UNKNOWN_PID.
TEST(RdmDispatcher, StatusMessagesAnswersAreKnown) {
    CapturedLog log;
    Controller controller;
    // An empty list and one status entry of 9 bytes: sub-device (2), status type (1), message ID
    // (2) and two data values (2 each).
    for (const auto& data : {bytes({}), bytes({0x00, 0x01, 0x02, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00})}) {
        ReplyBuffer reply;
        EXPECT_EQ(controller.receive(makeGetResponse(0x0030, data), reply).error, rdm::kValid);
        EXPECT_FALSE(reply.response.answered);
    }
    EXPECT_EQ(controller.seen.size(), 2u);
    EXPECT_FALSE(logged(log, "PID not found"));
    const RdmDevice* record = controller.stack.store.getRemoteDevice(kDeviceUid);
    ASSERT_NE(record, nullptr);
    // State 1 is set by any valid message, even though the answer has no field in the record to
    // fill.
    EXPECT_EQ(record->state, 1);

    Stack device;
    ReplyBuffer reply;
    ASSERT_TRUE(device.answer(makeRequest(RDMCommandClass::GET_COMMAND, 0x0030, bytes({0x02})), reply));
    EXPECT_EQ(reply.reply().portIdOrResponseType, 2);
    EXPECT_EQ(rdm::readU16(reply.reply().parameterData), uint16_t(ResponseNACKReasonCode::UNKNOWN_PID));
    const auto supported = device.store.getAllSupportedPids();
    EXPECT_EQ(std::count(supported.begin(), supported.end(), RDMParameterID::STATUS_MESSAGES), 0);
}

TEST(RdmDispatcher, NackReasonsAndBadChecksums) {
    CapturedLog log;
    Controller controller;
    ReplyBuffer reply;
    // The last argument 2 makes the frame a NACK. Its two data bytes are read high byte first, so
    // 0x00 0x06 gives reason 6.
    controller.receive(makeFrame(kDeviceUid, kControllerUid, RDMCommandClass::GET_COMMAND_RESPONSE, 0x0082,
                                 bytes({0x00, 0x06}), 2),
                       reply);
    // One byte is too short for a reason. The callback still runs, with reason 0 instead of a
    // value read past the data.
    controller.receive(makeFrame(kDeviceUid, kControllerUid, RDMCommandClass::GET_COMMAND_RESPONSE, 0x0082,
                                 bytes({0x06}), 2),
                       reply);
    ASSERT_EQ(controller.seen.size(), 2u);
    EXPECT_EQ(controller.seen[0].nackReason, 6);
    EXPECT_EQ(controller.seen[1].nackReason, 0);
    // A NACK is valid: the device was seen, but nothing was filed.
    const RdmDevice* record = controller.stack.store.getRemoteDevice(kDeviceUid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, 1);
    // The manual clock still stands at its start of 1,000,000 microseconds, as nothing has
    // advanced it.
    EXPECT_EQ(record->lastSeen, 1'000'000);
    EXPECT_EQ(text(record->deviceLabel), "");

    // Another UID is used because kDeviceUid already has a record; a null lookup for 9:9 proves
    // that a frame with a bad checksum creates none.
    Frame bad = makeGetResponse(0x0082, bytes({'n', 'e', 'w'}), RdmUid(9, 9));
    bad[bad.size() - 1] ^= 1;
    controller.receive(bad, reply);
    // The callback does run for a bad checksum, with the error set. A callback therefore has to
    // check the error before it uses the data.
    EXPECT_EQ(controller.errors.back(), rdm::kChecksumMismatch);
    EXPECT_EQ(controller.stack.store.getRemoteDevice(RdmUid(9, 9)), nullptr);
    EXPECT_TRUE(logged(log, "CRC of incoming packet INVALID: "));
}

// A responder repeating a message we cannot use (an answer for a PID we do not know, a bad checksum, a
// broken frame) writes its line once a minute: the first at once, the next after the interval with how
// many were held back; another responder has its own line.
TEST(RdmDispatcher, TrafficWarningsAreLimitedPerSenderAndKind) {
    Controller controller;
    NXManualSystemTime& time = controller.stack.time;
    // The test advances this clock and expects the log limit to follow, so it must be the instance
    // the whole process uses. If it were not, the 61 seconds would pass unnoticed and the counts
    // below would mislead, hence ASSERT.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &time);
    const RdmUid other(0x4321, 0xCD);
    const auto badSum = [](const RdmUid& source) {
        Frame frame = makeGetResponse(0x0082, bytes({'n'}), source);
        frame[frame.size() - 1] ^= 1;
        return frame;
    };
    const auto broken = [](const RdmUid& source) {
        Frame frame = makeGetResponse(0x0082, bytes({'n'}), source);
        frame[23] = 0;  // PDL disagrees with L
        return frame;
    };
    // Each row has the same fault from two senders. The first three are stopped by the dispatcher;
    // the others are valid frames whose data has a length the PID's handler refuses, such as 3
    // bytes for a list of 2-byte PIDs.
    const struct {
        const char* kind;
        Frame first, second;
        std::string line;
    } cases[] = {
        {"unknown PID", makeGetResponse(0x1234, {}), makeGetResponse(0x1234, {}, other), "PID not found for src="},
        {"bad checksum", badSum(kDeviceUid), badSum(other), "CRC of incoming packet INVALID"},
        {"malformed", broken(kDeviceUid), broken(other), "Malformed RDM message dropped"},
        // Answers a handler cannot use.
        {"short SENSOR_VALUE", makeGetResponse(0x0201, bytes({0})), makeGetResponse(0x0201, bytes({0}), other),
         "SENSOR_VALUE response has invalid length from"},
        {"odd SUPPORTED_PARAMETERS", makeGetResponse(0x0050, bytes({0, 0x82, 0})),
         makeGetResponse(0x0050, bytes({0, 0x82, 0}), other), "Invalid SUPPORTED_PARAMETERS response length"},
        {"short DEVICE_INFO", makeGetResponse(0x0060, bytes({1, 0})), makeGetResponse(0x0060, bytes({1, 0}), other),
         "DEVICE_INFO response too short from"},
        {"bad SLOT_INFO", makeGetResponse(0x0120, bytes({0, 0, 0, 0})),
         makeGetResponse(0x0120, bytes({0, 0, 0, 0}), other), "SLOT_INFO response has invalid length"},
    };
    // All rows share one controller and a clock that is never set back. The device that has just
    // had its line for one kind must get a line for the next kind at the same instant, which shows
    // that the kinds are limited separately.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A new log for each row, so the counts start at zero.
        CapturedLog log;
        const auto receive = [&](const Frame& frame, int times) {
            for (int i = 0; i < times; ++i) {
                ReplyBuffer reply;
                controller.receive(frame, reply);
            }
        };
        // All 100 frames arrive at the same instant: one line is written and 99 are held back, the
        // number the next line has to report.
        receive(c.first, 100);
        EXPECT_EQ(korvtest::linesWith(log, c.line), 1u);
        // One second more than the one-minute interval.
        time.advance(std::chrono::seconds(61));
        receive(c.first, 1);
        EXPECT_EQ(korvtest::linesWith(log, c.line), 2u);
        EXPECT_EQ(korvtest::linesWith(log, "(99 similar warnings suppressed)"), 1u);
        // No time passes before the second sender, so its one line can come only from a limit of
        // its own; the total goes from 2 to 3, not to 102.
        receive(c.second, 100);
        EXPECT_EQ(korvtest::linesWith(log, c.line), 3u);
    }
}

TEST(RdmDispatcher, AckIsFiledAndTheDeviceMarkedSeen) {
    Controller controller;
    // 500 microseconds on top of the start of 1,000,000 give the lastSeen of 1,000,500 checked
    // below, so the time is taken on receipt and not at construction.
    controller.stack.time.advance(std::chrono::microseconds(500));
    ReplyBuffer reply;
    EXPECT_EQ(controller.receive(makeGetResponse(0x0082, bytes({'L', 'a', 'b'})), reply).error, rdm::kValid);
    const RdmDevice* record = controller.stack.store.getRemoteDevice(kDeviceUid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(text(record->deviceLabel), "Lab");
    EXPECT_EQ(record->state, 1);
    EXPECT_EQ(record->lastSeen, 1'000'500);
    EXPECT_FALSE(reply.response.answered);
    // ACK_TIMER and requests from other controllers reach only the callbacks.
    controller.receive(makeFrame(kDeviceUid, kControllerUid, RDMCommandClass::GET_COMMAND_RESPONSE, 0x0082,
                                 bytes({0, 10}), 1),
                       reply);
    EXPECT_EQ(text(record->deviceLabel), "Lab");
    EXPECT_EQ(controller.seen.size(), 2u);
}

// A full store must not cost the application any messages: the callback works without a record,
// and the message counts as valid.
TEST(RdmDispatcher, AtTheStoreCapMessagesStillReachTheCallbacks) {
    NXManualSystemTime time;
    // Room for a single remote device.
    RdmDeviceInfoManager store(1);
    RdmControllerManager manager(store, time);
    int calls = 0;
    manager.addRdmResponseCallback([&](const RdmResponseDetails&) { ++calls; });
    ReplyBuffer reply;
    // Three senders, 5:1 to 5:3. The first takes the only place and keeps it; the later ones are
    // neither stored nor put in its place.
    for (uint32_t i = 1; i <= 3; ++i) {
        manager.receivedMessage(makeGetResponse(0x0401, bytes({0, 0, 0, 7}), RdmUid(5, i)), reply.response,
                                RdmTransport::ArtNet);
        EXPECT_EQ(reply.response.error, rdm::kValid);
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(store.getRemoteDevices().size(), 1u);
    EXPECT_EQ(store.getRemoteDevice(RdmUid(5, 1))->lampHours, 7u);
}

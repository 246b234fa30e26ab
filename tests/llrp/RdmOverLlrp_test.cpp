// RDM carried in LLRP: responses reaching the RDM controller manager and the observer, requests answered
// by the server as a target and by a simulated device, and malformed RDM data.
#include <gtest/gtest.h>

#include <sstream>

#include "LlrpTestSupport.h"
#include "artnet/IStatisticsReporter.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "llrp/ILlrpDiscoveryObserver.h"
#include "llrp/LlrpDeviceManager.h"
#include "llrp/layers/RdmCommandHandler.h"
#include "llrp/layers/RdmCommandLayer.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmResponse.h"

using namespace NX::LLRP;
using namespace llrp_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

// Raw RDM messages are built, wrapped in LLRP datagrams and handed to a handler, and the tests
// then look at what reached the fake scheduler, the log, the RDM store or the observer. One
// fixture drives the handler as the server, whose answers depend on a switch in the process-wide
// configuration; the other drives the responder handler as a simulated device. A reply is read in
// the opposite order: the LLRP layer gives the CIDs and the transaction number, then the RDM
// message is unpacked and its bytes are compared.
const RdmUid kServerUid(0x7FF7, 1);
const RdmUid kDeviceUid(0x1234, 5);
const RdmUid kAllDevices(0xFFFF, 0xFFFFFFFF);
const AcnCid kServerCid = cid(1);
const AcnCid kDeviceCid = cid(2);
const AcnCid kRequesterCid = cid(3);

// Changes the configuration singleton, so the setting outlives the test that made it; the server
// fixture therefore switches it off both before and after each test.
void rdmOverLlrpSetResponderEnabled(bool enabled) {
    std::ostringstream report;
    NXConfig::instance()->loadFromString(
        std::string(R"({"protocols":{"llrp":{"responder":{"enabled":)") + (enabled ? "true" : "false") + "}}}}",
        "test", report);
}

// One RDM message (start code first) of any class, with its checksum.
Bytes rdmMessage(const RdmUid& source, const RdmUid& destination, RDMCommandClass commandClass, RDMParameterID pid,
                 std::span<const uint8_t> data = {}, uint16_t subDevice = 0) {
    // The buffer starts at the largest message size because the length is known only once the
    // request is written; the resize below cuts it to that. Without data a message has 26 bytes:
    // 24 up to the parameter data, then 2 of checksum.
    Bytes message(rdm::kMaxMessageSize);
    rdm::RequestFields fields;
    fields.subDevice = subDevice;
    fields.source = source;
    fields.destination = destination;
    fields.commandClass = commandClass;
    fields.pid = pid;
    fields.data = data;
    fields.transactionNumber = 7;
    message.resize(rdm::writeRequest(message, fields).size());
    // Response classes are the odd values, one above their request (GET_COMMAND is 0x20, its
    // response 0x21), so the low bit tells them apart.
    if (uint8_t(commandClass) & 1) {
        // This byte is the port ID in a request and the response type in a response. Changing it
        // makes the checksum already written stale, which is why the checksum is computed again
        // afterwards.
        message[16] = 0;  // ACK
        RdmPacketMembers::over(message.data())->appendChecksum();
    }
    return message;
}

// The LLRP datagram of an RDM message (its start code dropped).
Bytes llrp(const Bytes& message, const AcnCid& sender, const AcnCid& destination, uint32_t transaction = 0x0A0B0C0D) {
    // The message must hold at least its start code. One consisting of nothing else gives a
    // datagram with empty RDM data, which the malformed-data test relies on.
    return toBytes(buildRdmCommand(sender, destination, transaction, std::span(message).subspan(1)).span());
}

// The RDM message inside a sent LLRP datagram, with its start code.
Bytes rdmOf(const Bytes& datagram) {
    // The datagram must be one that the LLRP layer accepts, since the result of over() is
    // dereferenced at once. The read puts the start code back, so offsets in the returned bytes
    // are those of a complete RDM message.
    RdmMessageBuffer message;
    EXPECT_TRUE(readRdmCommand(*LlrpLayer::over(datagram), message));
    return toBytes(message.span());
}

// Keeps what the handler reports for a response so that a test can compare it afterwards; probe
// replies are declined with false.
class RdmOverLlrpRecordingObserver : public ILlrpDiscoveryObserver {
public:
    bool onProbeReply(const RdmUid&, LlrpTargetRecord&) override { return false; }
    void onRdmResponse(const RdmUid& uid, const ConnectionInfo& source, RdmDevice& device, const AcnCid& cid) override {
        // The device is kept by address, not copied, so a test can check that it is the very
        // record in the store. The pointer is good only while the store keeps that record.
        responses.push_back({uid, source.sourceIp, &device, cid});
    }
    struct Seen {
        RdmUid uid;
        IPv4 source;
        RdmDevice* device;
        AcnCid cid;
    };
    std::vector<Seen> responses;
};

// Notes received unicasts as "protocol/kind" in order of arrival and ignores the other events.
class RdmOverLlrpCountingReporter : public IStatisticsReporter {
public:
    void recordDetectionSent(std::string_view) override {}
    void recordDetectionReceived(std::string_view) override {}
    void recordUnicastSent(std::string_view, std::string_view) override {}
    void recordUnicastReceived(std::string_view protocol, std::string_view kind) override {
        received.push_back(std::string(protocol) + "/" + std::string(kind));
    }
    std::vector<std::string> received;
};

// --- The server's side

class ServerRdmOverLlrp : public ::testing::Test {
protected:
    // The server has one UID in two stores: the RDM store, from which its label is answered, and
    // the LLRP target store, which adds the CID that requests must name. Tests that want answers
    // switch the responder on themselves.
    ServerRdmOverLlrp() {
        rdmOverLlrpSetResponderEnabled(false);
        store.getLocalDevice().uid = kServerUid;
        store.getLocalDevice().deviceLabel = makeRdmLabel("KorvSet server");
        targets.getLocalDevice().uid = kServerUid;
        targets.getLocalDevice().cid = kServerCid;
        handler.setDiscoveryObserver(&observer);
        handler.setStatisticsReporter(&reporter);
    }
    ~ServerRdmOverLlrp() override { rdmOverLlrpSetResponderEnabled(false); }

    void receive(const Bytes& datagram, const char* source = "10.0.0.5") {
        handOver(handler, datagram, from(source), scheduler);
    }

    // Declaration order matters here: the RDM manager is built from the store and the clock, and
    // the handler from the targets and the RDM manager, so each must come after what it uses.
    NXManualSystemTime clock{0, 1'000'000};
    RdmDeviceInfoManager store{100};
    RdmControllerManager rdmManager{store, clock};
    LlrpDeviceManager targets{LlrpLocalDeviceInfo{}, 2000, 10};
    RdmCommandHandler handler{targets, &rdmManager};
    RdmOverLlrpRecordingObserver observer;
    RdmOverLlrpCountingReporter reporter;
    FakeScheduler scheduler;
};

TEST_F(ServerRdmOverLlrp, AResponseReachesTheRdmStoreAndTheObserverWithTheSenderCid) {
    const Bytes label = {'D', 'i', 'm', 'm', 'e', 'r'};
    // The responder is off in this test, and the response is still processed: the switch governs
    // answering requests, not taking in answers.
    receive(llrp(rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL, label),
                 kDeviceCid, kServerCid));
    const RdmDevice* record = store.getRemoteDevice(kDeviceUid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(rdmLabelText(record->deviceLabel), "Dimmer");
    ASSERT_EQ(observer.responses.size(), 1u);
    EXPECT_EQ(observer.responses[0].uid, kDeviceUid);
    EXPECT_EQ(observer.responses[0].source, ip("10.0.0.5"));
    // Same address, not just equal contents: the observer is handed the store's own record,
    // already updated with the label.
    EXPECT_EQ(observer.responses[0].device, record);
    EXPECT_EQ(observer.responses[0].cid, kDeviceCid);
    // A response must not itself be answered, or two peers could keep replying to each other.
    EXPECT_TRUE(scheduler.sent().empty());
    EXPECT_EQ(reporter.received, (std::vector<std::string>{"LLRP/RdmCmd"}));
}

TEST_F(ServerRdmOverLlrp, WithTheResponderOffRequestsAreCheckedAndLoggedButNotAnswered) {
    CapturedLog log(NXLogging::LogLevel::verbose);  // one line per RDM message: verbose
    receive(llrp(rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL),
                 kRequesterCid, kServerCid));
    EXPECT_TRUE(scheduler.sent().empty());
    EXPECT_TRUE(log.contains("protocol.llrp.rdm_request"));
    // The observer hears of responses; a request must not show up there, even though it comes from
    // a UID that could be a device.
    EXPECT_TRUE(observer.responses.empty());
}

TEST_F(ServerRdmOverLlrp, WithTheResponderOnTheServerAnswersForItsOwnUidOnly) {
    rdmOverLlrpSetResponderEnabled(true);
    // STATUS_MESSAGES is a parameter the server does not serve, so the expected answer is a NACK.
    // The transaction number 99 differs from the helper's default, which shows that the reply
    // echoes the request's number.
    receive(llrp(rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND, RDMParameterID::STATUS_MESSAGES),
                 kRequesterCid, kServerCid, 99));
    auto sent = scheduler.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, FakeScheduler::Kind::Response);
    const LlrpLayer layer = *LlrpLayer::over(sent[0].bytes);
    // The CIDs change places in the reply: the server's becomes the sender and the requester's the
    // destination. The RDM UIDs are swapped the same way, as checked further down.
    EXPECT_EQ(layer.senderCid(), kServerCid);
    EXPECT_EQ(layer.destinationCid(), kRequesterCid);
    EXPECT_EQ(layer.transactionNumber(), 99u);
    Bytes reply = rdmOf(sent[0].bytes);
    // Asserted, not just expected, because the lines below lay a structure over these bytes and
    // read fields at fixed positions.
    ASSERT_EQ(rdm::checkMessage(reply), rdm::kValid);
    const RdmPacketMembers& nack = *RdmPacketMembers::over(reply.data());
    EXPECT_EQ(nack.portIdOrResponseType, 2);  // NACK_REASON
    EXPECT_EQ(nack.getCommandClass(), RDMCommandClass::GET_COMMAND_RESPONSE);
    EXPECT_EQ(rdm::readU16(nack.parameterData), 0);  // UNKNOWN_PID
    EXPECT_EQ(nack.getSource(), kServerUid);
    EXPECT_EQ(nack.getDestination(), kDeviceUid);

    // Drops the NACK already recorded, so that the count of one below belongs to the second
    // request alone.
    scheduler.clear();
    receive(llrp(rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL),
                 kRequesterCid, kServerCid));
    sent = scheduler.sent();
    ASSERT_EQ(sent.size(), 1u);
    reply = rdmOf(sent[0].bytes);
    const RdmPacketMembers& ack = *RdmPacketMembers::over(reply.data());
    EXPECT_EQ(ack.portIdOrResponseType, 0);
    EXPECT_EQ(std::string(ack.data().begin(), ack.data().end()), "KorvSet server");

    scheduler.clear();
    // For its UID but in an LLRP PDU to another target's CID: not the server's to answer.
    receive(llrp(rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL),
                 kRequesterCid, kDeviceCid));
    // Right CID but the UID of another device. STATUS_MESSAGES would draw a NACK if the server
    // took the request as its own, so even a refusal would be noticed here.
    receive(llrp(rdmMessage(kDeviceUid, RdmUid(0x7FF7, 2), RDMCommandClass::GET_COMMAND, RDMParameterID::STATUS_MESSAGES),
                 kRequesterCid, kServerCid));
    // Right CID and a parameter the server does answer, but addressed to the broadcast UID, which
    // must stay without a reply. The single check below covers all three requests.
    receive(llrp(rdmMessage(kDeviceUid, kAllDevices, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL),
                 kRequesterCid, kServerCid));
    EXPECT_TRUE(scheduler.sent().empty());
}

TEST_F(ServerRdmOverLlrp, MalformedRdmDataIsDroppedWithAWarning) {
    // With the responder on, silence in the cases below comes from the broken data and not from
    // the switch.
    rdmOverLlrpSetResponderEnabled(true);
    const Bytes good = rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL);
    struct Case {
        const char* what;
        Bytes message;  // with its start code
        const char* warning;
    };
    Bytes badChecksum = good;
    // Flipping one bit changes the stored sum by exactly 1, so it can no longer match the
    // unchanged bytes before it.
    badChecksum[25] ^= 0x01;  // the low checksum byte of the 26-byte message
    Bytes lengthPastData = good;
    // The length field counts the bytes before the checksum, 24 in the good message. A value of 30
    // calls for 32 bytes in all where only 26 are present.
    lengthPastData[2] = 30;
    Bytes lengthTooSmall = good;
    // One less than the 24 bytes that a message without parameter data takes. Both length cases
    // also leave the checksum stale, so the warning they expect shows that the length is checked
    // first.
    lengthTooSmall[2] = 23;
    const std::vector<Case> cases = {
        {"no RDM data", Bytes{0xCC}, "RdmCommandHandler: invalid RDM data length"},
        {"24 bytes of RDM data", Bytes(good.begin(), good.begin() + 25), "RdmCommandHandler: RDM packet too short"},
        {"message length beyond the data", lengthPastData, "RdmCommandHandler: RDM length mismatch"},
        {"message length below 24", lengthTooSmall, "RdmCommandHandler: RDM length mismatch"},
        {"bad checksum", badChecksum, "RdmCommandHandler: invalid RDM CRC"},
    };
    for (const Case& c : cases) {
        // A fresh log for each case, so a warning written by an earlier one cannot satisfy the
        // check. The two length cases share the same text and would otherwise hide each other.
        CapturedLog log;
        receive(llrp(c.message, kRequesterCid, kServerCid));
        EXPECT_TRUE(log.contains(c.warning)) << c.what;
        EXPECT_TRUE(scheduler.sent().empty()) << c.what;
    }
}

// A sender repeating what cannot be used (an answer for a PID nobody handles, a broken message) writes
// each line once a minute: the first at once, the next after the interval with how many were held back;
// another sender has its own line.
TEST_F(ServerRdmOverLlrp, TrafficWarningsAreLimitedPerSenderAndKind) {
    // The limiter's interval passes only if the fixture's manual clock is the process-wide time
    // source. With another clock in place, advancing this one would have no effect on the counts
    // below.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock);
    Bytes badChecksum = rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL);
    badChecksum[25] ^= 0x01;
    const struct {
        const char* kind;
        Bytes datagram;
        const char* line;
    } cases[] = {
        {"answer for an unknown PID",
         llrp(rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID(0x1234)),
              kDeviceCid, kServerCid),
         "RdmCommandHandler: RDM processing error"},
        {"bad checksum", llrp(badChecksum, kDeviceCid, kServerCid), "RdmCommandHandler: invalid RDM CRC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        CapturedLog log;
        // The first of the 100 is written and the other 99 are held back, which is the number the
        // next line must report.
        for (int i = 0; i < 100; ++i) receive(c.datagram);
        EXPECT_EQ(log.count(c.line), 1u);
        // Just past the one-minute interval, so the next datagram is written again.
        clock.advance(std::chrono::seconds(61));
        receive(c.datagram);
        EXPECT_EQ(log.count(c.line), 2u);
        // This is the second of the two lines counted above: the count goes by the beginning of
        // the text and so includes the line with the suffix.
        EXPECT_EQ(log.count(std::string(c.line) + " (99 similar warnings suppressed)"), 1u);
        for (int i = 0; i < 100; ++i) receive(c.datagram, "10.0.0.6");
        EXPECT_EQ(log.count(c.line), 3u);
    }
}

TEST_F(ServerRdmOverLlrp, NothingHappensWithoutAnEnabledRdmManager) {
    const Bytes datagram =
        llrp(rdmMessage(kDeviceUid, kServerUid, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL), kDeviceCid, kServerCid);
    // Two ways of having no usable manager are tried in turn. The mode is set back to Active after
    // the pointer is cleared, so the second datagram is stopped by the missing manager alone.
    rdmManager.setMode(ProtocolMode::Disabled);
    receive(datagram);
    handler.setRdmManager(nullptr);
    rdmManager.setMode(ProtocolMode::Active);
    receive(datagram);
    EXPECT_EQ(store.getRemoteDevice(kDeviceUid), nullptr);
    EXPECT_TRUE(observer.responses.empty());
    // Both datagrams are counted all the same: the statistics do not depend on a manager being
    // there to process the message.
    EXPECT_EQ(reporter.received.size(), 2u);
}

// --- A simulated device

class DeviceRdmOverLlrp : public ::testing::Test {
protected:
    // Unlike the server fixture this one gives the handler its RDM manager through the setter, and
    // it touches no configuration: the device answers without the responder switch being turned
    // on.
    DeviceRdmOverLlrp() {
        store.getLocalDevice().uid = kDeviceUid;
        store.getLocalDevice().deviceLabel = makeRdmLabel("Fixture 5");
        targets.getLocalDevice().uid = kDeviceUid;
        targets.getLocalDevice().cid = kDeviceCid;
        handler.setRdmManager(&rdmManager);
    }

    void receive(const Bytes& message) {
        // The server's CID is the sender, the device's the destination and 1234 the transaction
        // number, which the replies are checked against. A test needing another destination CID
        // must call handOver itself.
        const Bytes datagram = llrp(message, kServerCid, kDeviceCid, 1234);
        handOver(handler, datagram, from("10.0.0.1"), scheduler);
    }
    Bytes get(const RdmUid& destination, RDMParameterID pid) {
        return rdmMessage(kServerUid, destination, RDMCommandClass::GET_COMMAND, pid);
    }

    NXManualSystemTime clock;
    RdmDeviceInfoManager store{10};
    RdmControllerManager rdmManager{store, clock};
    LlrpDeviceManager targets{LlrpLocalDeviceInfo{}, 2000, 0};
    RdmCommandResponderHandler handler{targets};
    FakeScheduler scheduler;
    // One log covers the whole test, so lines from earlier requests stay in it; tests compare line
    // counts or exact endings where that matters.
    CapturedLog log;
};

TEST_F(DeviceRdmOverLlrp, AGetToTheDeviceIsAnsweredToTheResponseGroup) {
    receive(get(kDeviceUid, RDMParameterID::DEVICE_LABEL));
    const auto sent = scheduler.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kResponseGroup);
    const LlrpLayer layer = *LlrpLayer::over(sent[0].bytes);
    EXPECT_EQ(layer.senderCid(), kDeviceCid);
    EXPECT_EQ(layer.destinationCid(), kServerCid);
    EXPECT_EQ(layer.transactionNumber(), 1234u);
    const Bytes reply = rdmOf(sent[0].bytes);
    EXPECT_EQ(rdm::checkMessage(reply), rdm::kValid);
    // Parameter data lies between the 24 bytes before it and the 2 checksum bytes. The 9
    // characters of the label make a reply of 35 bytes.
    EXPECT_EQ(std::string(reply.begin() + 24, reply.end() - 2), "Fixture 5");
    EXPECT_TRUE(log.contains("RDM over LLRP: answered=yes"));
}

TEST_F(DeviceRdmOverLlrp, WhatTheDeviceDoesNotAnswer) {
    receive(get(kAllDevices, RDMParameterID::DEVICE_LABEL));
    EXPECT_TRUE(scheduler.sent().empty());
    EXPECT_TRUE(log.contains("RDM over LLRP: answered=no (broadcast)"));

    // The global broadcast above is logged as not answered, while the three messages below must
    // add no line at all. Comparing the count shows that, whatever the log already holds.
    const size_t before = log.lines().size();
    // The manufacturer part matches the device's own, and yet it gets neither a reply nor a log
    // line.
    receive(get(RdmUid(0x1234, 0xFFFFFFFF), RDMParameterID::DEVICE_LABEL));  // manufacturer broadcast
    receive(get(RdmUid(0x1234, 6), RDMParameterID::DEVICE_LABEL));
    // Correctly addressed, but a response and not a request, so there is nothing for a responder
    // to answer.
    receive(rdmMessage(kServerUid, kDeviceUid, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL));
    EXPECT_TRUE(scheduler.sent().empty());
    EXPECT_EQ(log.lines().size(), before);

    // Malformed RDM data is refused with the same warnings as on the server side.
    const Bytes twentyBytes(21, 0xCC);  // start code + 20 RDM bytes
    receive(twentyBytes);
    EXPECT_TRUE(scheduler.sent().empty());
    EXPECT_TRUE(log.contains("LLRP responder: RDM packet too short"));
}

// A target acts on an RDM command only when the LLRP destination CID is its own or the broadcast CID;
// its responder answers the root and the sub-devices it has, and NACKs SUB_DEVICE_OUT_OF_RANGE for one
// it lacks and for a GET to every sub-device (a SET to every sub-device applies to the device).
TEST_F(DeviceRdmOverLlrp, AnsweredByDestinationCidAndSubDevice) {
    // Sub-devices 1 and 2 exist, so the cases use 2 as the last valid number and 3 as the first
    // one missing.
    store.getLocalDevice().subDeviceCount = 2;
    // Both markers lie outside the 16-bit range of NACK reasons, so one integer field can hold any
    // of the three outcomes without a clash; reason 0 in particular stays distinct from an ACK.
    constexpr int kNone = -1, kAck = 0x10000;
    const Bytes identify = {1};
    struct Case {
        const char* name;
        AcnCid destination;
        RDMCommandClass commandClass;
        uint16_t subDevice;
        int expected;  // kNone, kAck or a NACK reason
    };
    const Case cases[] = {
        {"own CID, root", kDeviceCid, RDMCommandClass::GET_COMMAND, 0, kAck},
        {"another target's CID", kRequesterCid, RDMCommandClass::GET_COMMAND, 0, kNone},
        {"the manager's CID", kServerCid, RDMCommandClass::GET_COMMAND, 0, kNone},
        {"broadcast CID", llrpBroadcastCid(), RDMCommandClass::GET_COMMAND, 0, kAck},
        {"a sub-device it has", kDeviceCid, RDMCommandClass::GET_COMMAND, 2, kAck},
        {"a sub-device it lacks", kDeviceCid, RDMCommandClass::GET_COMMAND, 5, 0x0009},
        {"a SET to a sub-device it lacks", kDeviceCid, RDMCommandClass::SET_COMMAND, 3, 0x0009},
        {"a GET to every sub-device", kDeviceCid, RDMCommandClass::GET_COMMAND, 0xFFFF, 0x0009},
        {"a SET to every sub-device", kDeviceCid, RDMCommandClass::SET_COMMAND, 0xFFFF, kAck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scheduler.clear();
        // The parameter follows the command class: a SET carries the one byte that turns identify
        // on, a GET of the label carries no data.
        const bool set = c.commandClass == RDMCommandClass::SET_COMMAND;
        const Bytes message = rdmMessage(kServerUid, kDeviceUid, c.commandClass,
                                         set ? RDMParameterID::IDENTIFY_DEVICE : RDMParameterID::DEVICE_LABEL,
                                         set ? std::span<const uint8_t>(identify) : std::span<const uint8_t>(), c.subDevice);
        // Goes round the fixture's receive(), which would fix the destination CID to the device's.
        // A broadcast CID is answered here, whereas a broadcast UID in the RDM message is not.
        handOver(handler, llrp(message, kServerCid, c.destination, 1234), from("10.0.0.1"), scheduler);
        const auto sent = scheduler.sent();
        if (c.expected == kNone) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        const Bytes reply = rdmOf(sent[0].bytes);
        ASSERT_EQ(rdm::checkMessage(reply), rdm::kValid);
        const RdmPacketMembers& answer = *RdmPacketMembers::over(reply.data());
        // The reply names the sub-device of the request in refusals as well, and 0xFFFF comes back
        // unchanged for the SET to every sub-device.
        EXPECT_EQ(answer.getSubDevice(), c.subDevice);
        if (c.expected == kAck) {
            EXPECT_EQ(answer.portIdOrResponseType, 0);
        } else {
            EXPECT_EQ(answer.portIdOrResponseType, 2);
            EXPECT_EQ(rdm::readU16(answer.parameterData), c.expected);
        }
    }
}

TEST_F(DeviceRdmOverLlrp, AParameterOutsideTheCapabilityTableIsRefusedWithUnknownPid) {
    receive(get(kDeviceUid, RDMParameterID::STATUS_MESSAGES));
    receive(get(kDeviceUid, RDMParameterID::DMX_START_ADDRESS));  // served over Art-Net, not over LLRP
    const auto sent = scheduler.sent();
    // Being refused is still being answered: both requests must produce a datagram, unlike those
    // for another UID.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& datagram : sent) {
        const Bytes reply = rdmOf(datagram.bytes);
        EXPECT_EQ(rdm::checkMessage(reply), rdm::kValid);
        // Raw offsets of the same two fields: byte 16 is the response type, 2 for a NACK, and
        // bytes 24 and 25 hold the reason, 0 for an unknown PID.
        EXPECT_EQ(reply[16], 2);
        EXPECT_EQ(rdm::readU16(reply.data() + 24), 0);
    }
}

TEST_F(DeviceRdmOverLlrp, TheWireHookDecidesWhetherAndWhenTheResponseGoesOut) {
    std::string key;
    Bytes kept;
    std::function<void(std::span<const uint8_t>)> sendLater;
    bool busy = true;
    // The hook stands between the finished response and the scheduler. Returning false means that
    // the wire is busy and the response is dropped; returning true means that the hook has taken
    // over the sending.
    handler.setResponseWireHandler([&](const std::string& k, std::span<const uint8_t> datagram,
                                       const std::function<void(std::span<const uint8_t>)>& send) {
        key = k;
        if (busy) return false;
        // The span is only a view of the handler's bytes, so a hook that sends later must keep its
        // own copy, together with a copy of the send function.
        kept = toBytes(datagram);
        sendLater = send;
        return true;
    });
    receive(get(kDeviceUid, RDMParameterID::DEVICE_LABEL));
    // The key is built from the device's UID with both parts in decimal: 0x1234 is 4660, followed
    // by device 5.
    EXPECT_EQ(key, "llrp:4660:5");
    EXPECT_TRUE(scheduler.sent().empty());
    EXPECT_TRUE(log.contains("RDM over LLRP: answered=no wire=busy"));

    busy = false;
    receive(get(kDeviceUid, RDMParameterID::DEVICE_LABEL));
    // Accepted by the hook but not sent: nothing may go out until the hook calls the function it
    // was given.
    EXPECT_TRUE(scheduler.sent().empty());
    ASSERT_TRUE(sendLater);
    sendLater(kept);
    ASSERT_EQ(scheduler.sent().size(), 1u);
    EXPECT_EQ(scheduler.sent()[0].bytes, kept);
}

TEST_F(DeviceRdmOverLlrp, ThePreprocessorCanSettleARequest) {
    handler.setRdmPreprocessor([](std::span<const uint8_t> request, RdmResponse& response) {
        // The preprocessor sees the whole message including its start code: 26 bytes for a GET
        // without data.
        EXPECT_EQ(request.size(), 26u);
        response.error = rdm::kMalformed;
        return true;
    });
    receive(get(kDeviceUid, RDMParameterID::DEVICE_LABEL));
    EXPECT_TRUE(scheduler.sent().empty());
    EXPECT_TRUE(log.contains("RDM over LLRP: answered=no (error)"));

    // Replaces the first preprocessor. This one settles the request without an error or a
    // response, which is silent on the wire too but logged differently.
    handler.setRdmPreprocessor([](std::span<const uint8_t>, RdmResponse&) { return true; });
    receive(get(kDeviceUid, RDMParameterID::DEVICE_LABEL));
    // The closing quote is part of the match. Without it the "(error)" line left in the same log
    // by the first request would satisfy the check.
    EXPECT_TRUE(log.contains("\"message\":\"RDM over LLRP: answered=no\""));
}

}  // namespace

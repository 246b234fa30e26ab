/*
 * Feeds RDM messages to the controller's Art-Net device info manager as if nodes had sent them,
 * and checks what is stored, answered, logged or dropped. The fixture wires the manager to an RDM
 * store, a table of remote nodes and a scheduler over fake sockets, all on a manual clock. A
 * response passes a check of its sender before it reaches the store and the callback, while a
 * request for our own UID gets an answer that waits in the scheduler until a send pass runs. Two
 * tests enter elsewhere: one through the Art-Net handler, one through the call for senders known
 * only by their traffic.
 */
#include "controller/NXControllerArtNetDeviceInfoManager.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "ControllerTestSupport.h"
#include "artnet/ArtNetControllerTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetRemoteDeviceManager.h"
#include "artnet/ArtNetRequestHandlers.h"
#include "artnet/ArtNetScheduler.h"
#include "artnet/ArtNetTestSupport.h"
#include "foundation/CapturedLog.h"
#include "net/NXSocketManager.h"
#include "net/SimplePcapWriter.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"
#include "support/FilesAndWaits.h"
#include "support/Peers.h"

using namespace controllertest;
using artnettest::ip;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

using korvtest::shellOutput;

// SetUp gives this UID to the local device, so a message with this destination is for us.
const RdmUid kOwn{0x7FF7, 1};
const RdmUid kFixture{0x7A70, 0x10};  // in the TOD of node 10.0.0.5
const RdmUid kStranger{0x7A70, 0x77};  // in no TOD
const RdmUid kConsole{0x4C41, 0x20};   // another controller

// An RDM message without its start code (as ArtRdm carries it). `portOrType` is the port id of a
// request or the response type of a response.
std::vector<uint8_t> message(const RdmUid& destination, const RdmUid& source, RDMCommandClass commandClass,
                             RDMParameterID pid, std::vector<uint8_t> data = {}, uint8_t portOrType = 0) {
    std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
    const auto written = rdm::writeRequest(buffer, {destination, source, 9, 0, commandClass, pid, data});
    EXPECT_FALSE(written.empty());
    RdmPacketMembers& packet = *RdmPacketMembers::over(buffer.data());
    // Requests and responses share one layout, so a response is built as a request and this byte
    // is overwritten afterwards.
    packet.portIdOrResponseType = portOrType;
    // The checksum covers the byte just changed, so it has to be computed again after the patch.
    packet.appendChecksum();
    // Copying from index 1 drops the start code, while packet.size() counts both the start code
    // and the two checksum bytes.
    return std::vector<uint8_t>(buffer.begin() + 1, buffer.begin() + packet.size());
}

// Members are built in the order they are declared, so the clock, sockets and stores exist before
// the objects that take references to them, and they outlive the manager, which is handed pointers
// to several of them.
class ArtRdmIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // sent() reads the socket the factory made last, so a test that opened another socket
        // would look at the wrong one.
        ASSERT_NE(sockets.openUdpSocket(artnet::kPort), nullptr);
        store.getLocalDevice().uid = kOwn;
        store.getLocalDevice().deviceLabel = makeRdmLabel("KorvSet Server");
        // Counts the messages that get through: accepted responses as well as requests our own
        // responder handles. A dropped message leaves it unchanged.
        rdmManager.addRdmResponseCallback([this](const RdmResponseDetails&) { ++callbacks; });
        remote.setTimeInterface(&clock);
        // The node has to answer a poll before its table of devices is delivered, because
        // ArtTodData from a host that is not a known node is ignored.
        artnetctl::answerPoll(remote, ip("10.0.0.5"));
        const auto tod = artnetctl::todData({.uidTotal = 1, .uids = {kFixture}});
        remote.receivedTodData(ip("10.0.0.5"), nullptr, ArtTodDataView(tod));
        // The sender checks compare against this entry, so without it a response for kFixture
        // would be accepted from anyone and the tests would prove nothing.
        ASSERT_TRUE(remote.hasTodEntryForUid(kFixture));
        manager.setScheduler(&scheduler);
        manager.setRdmManager(&rdmManager);
        manager.setArtNetRemoteDeviceManager(&remote);
        manager.setResetInProgressFlag(&resetInProgress);
    }

    void receive(const std::vector<uint8_t>& rdm, const char* sender) {
        manager.rdmCommandReceived(rdm, ip(sender), universe, nullptr);
    }
    // An answer is only queued when the request comes in, so a send pass has to run before the
    // socket is read.
    std::vector<artnettest::FakeUdpSocket::Sent> sent() {
        scheduler.checkAndSend();
        return factory.last()->sent();
    }

    TestClock clock;
    artnettest::FakeSocketFactory factory;
    NXSocketManager sockets{factory, NXSocketManager::kRawSocketMode};
    ArtNetScheduler scheduler{clock, &sockets};
    RdmDeviceInfoManager store{1000};
    RdmControllerManager rdmManager{store, clock};
    ArtNetRemoteDeviceManager remote;
    // The manager holds the address of this flag, so a test starts or ends the reset pause by
    // plain assignment.
    std::atomic<bool> resetInProgress{false};
    NXControllerArtNetDeviceInfoManager manager{ArtNetDeviceInfo::makeLocal(), &clock};
    // Net 2 with low byte 0x35; an answer must carry the same two values at bytes 21 and 23 of its
    // datagram.
    const ArtNetUniverseAddress universe = artnet::makeUniverseAddress(2, 0x35);
    int callbacks = 0;
};

TEST_F(ArtRdmIntakeTest, PayloadSizesOutsideOneTo256AreRefusedWithOneLine) {
    const auto label = message(kOwn, kStranger, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL,
                               std::vector<uint8_t>(rdm::kMaxParameterDataLength, 'x'));
    // The largest RDM message has 24 bytes up to its data, 231 bytes of data and 2 of checksum,
    // 257 in all; without the start code that leaves 256, the upper limit under test.
    ASSERT_EQ(label.size(), 256u);
    CapturedLog log;
    // One size just below the accepted range and one just above it.
    receive({}, "10.0.0.9");
    receive(std::vector<uint8_t>(257, 0x01), "10.0.0.9");
    EXPECT_EQ(countEvent(log.lines(), "controller.artrdm.invalid_payload"), 2u);
    // The total equals the number of refusals, so a refusal writes its one line and nothing else.
    EXPECT_EQ(log.lines().size(), 2u);
    const auto refused = withEvent(log.lines(), "controller.artrdm.invalid_payload");
    EXPECT_EQ(field(refused[1], "size"), "257");
    EXPECT_EQ(callbacks, 0);
    receive(label, "10.0.0.9");  // the largest message: accepted
    EXPECT_EQ(callbacks, 1);
    EXPECT_NE(store.getRemoteDevice(kStranger), nullptr);
}

TEST_F(ArtRdmIntakeTest, ResponsesAreCheckedAgainstTheNodeThatAdvertisesTheirUid) {
    CapturedLog log;
    const auto response = message(kOwn, kFixture, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL,
                                  {'S', 'p', 'o', 't'});
    // The message itself is valid; it is refused because the table of devices places kFixture at
    // 10.0.0.5.
    receive(response, "10.0.0.6");
    const auto warnings = withEvent(log.lines(), "controller.artrdm.unexpected_sender");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(field(warnings[0], "sender"), "10.0.0.6");
    EXPECT_EQ(field(warnings[0], "expected"), "10.0.0.5");
    EXPECT_EQ(callbacks, 0);
    // The refusal comes before the store is touched, so a wrong sender cannot even create a
    // record.
    EXPECT_EQ(store.getRemoteDevice(kFixture), nullptr);

    // Moves the clock on, so that lastSeen has to come from this arrival and not from the set-up.
    clock.advance(3s);
    receive(response, "10.0.0.5");
    EXPECT_EQ(callbacks, 1);
    const RdmDevice* record = store.getRemoteDevice(kFixture);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->lastSeen, clock.monotonic);
    // State 1 is a responder that is present; a time-out turns it into 2.
    EXPECT_EQ(record->state, 1);
    EXPECT_EQ(rdmLabelText(record->deviceLabel), "Spot");

    // A UID without a TOD entry is accepted from anyone.
    receive(message(kOwn, kStranger, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL), "10.0.0.77");
    EXPECT_EQ(callbacks, 2);
    EXPECT_TRUE(sent().empty());  // responses are never answered
}

// A timed-out responder is revived by any valid answer: a SENSOR_VALUE, or a refusal, stamps the very
// record the device model holds (the store's), not a copy.
TEST_F(ArtRdmIntakeTest, AnyValidAnswerRevivesATimedOutRecordInPlace) {
    receive(message(kOwn, kFixture, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL, {'S'}),
            "10.0.0.5");
    // The pointer is kept through both rounds. Comparing it with a fresh lookup shows that the
    // record was updated in place and not replaced.
    const RdmDevice* held = store.getRemoteDevice(kFixture);
    ASSERT_NE(held, nullptr);
    // The first answer reads sensor 0 with a present value of 21; the second is a refusal,
    // recognised by its response type alone.
    const std::vector<std::vector<uint8_t>> answers = {
        message(kOwn, kFixture, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::SENSOR_VALUE,
                {0, 0, 21, 0, 0, 0, 0, 0, 0}),
        message(kOwn, kFixture, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DMX_START_ADDRESS, {0, 0},
                uint8_t(rdm::ResponseType::NACK_REASON)),
    };
    for (const auto& answer : answers) {
        // One millisecond past the time-out. Advancing the clock changes no state by itself; the
        // check on the next line does that.
        clock.advance(std::chrono::milliseconds(store.timeoutMs + 1));
        store.checkDevicesForTimeouts(std::chrono::microseconds(clock.monotonic));
        ASSERT_EQ(held->state, 2);
        receive(answer, "10.0.0.5");
        EXPECT_EQ(store.getRemoteDevice(kFixture), held);
        EXPECT_EQ(held->state, 1);
        EXPECT_EQ(held->lastSeen, clock.monotonic);
    }
}

TEST_F(ArtRdmIntakeTest, ResetPauseAndDisabledRdmChangeNothing) {
    const auto response = message(kOwn, kFixture, RDMCommandClass::GET_COMMAND_RESPONSE, RDMParameterID::DEVICE_LABEL,
                                  {'S'});
    const auto request = message(kOwn, kConsole, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL);
    CapturedLog log;
    resetInProgress = true;
    receive(response, "10.0.0.5");
    receive(request, "10.0.0.9");
    // Cleared before RDM is disabled, so that the second half tests the protocol mode alone.
    resetInProgress = false;
    rdmManager.setMode(ProtocolMode::Disabled);
    receive(response, "10.0.0.5");
    receive(request, "10.0.0.9");
    // With RDM enabled an empty payload logs a line. The empty log below shows that the mode is
    // tested before the size.
    receive({}, "10.0.0.9");
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(store.getRemoteDevice(kFixture), nullptr);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ArtRdmIntakeTest, RequestsForOtherUidsAreDroppedAndChangeNothing) {
    const auto before = store.getLocalDevice().deviceLabel;
    receive(message(kFixture, kConsole, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL), "10.0.0.9");
    receive(message(kStranger, kConsole, RDMCommandClass::SET_COMMAND, RDMParameterID::DEVICE_LABEL, {'X'}), "10.0.0.9");
    // This is RDM's broadcast address for all devices. Such a SET is dropped like one for a
    // foreign UID, so the local label keeps its value.
    receive(message(RdmUid(0xFFFF, 0xFFFFFFFF), kConsole, RDMCommandClass::SET_COMMAND, RDMParameterID::DEVICE_LABEL,
                    {'X'}), "10.0.0.9");
    EXPECT_EQ(callbacks, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(store.getLocalDevice().deviceLabel, before);
    EXPECT_EQ(store.getRemoteDevice(kConsole), nullptr);
}

TEST_F(ArtRdmIntakeTest, ASetForOurUidChangesOnlyOurRecord) {
    receive(message(kOwn, kConsole, RDMCommandClass::SET_COMMAND, RDMParameterID::DEVICE_LABEL, {'F', 'O', 'H'}),
            "10.0.0.9");
    EXPECT_EQ(rdmLabelText(store.getLocalDevice().deviceLabel), "FOH");
    EXPECT_EQ(store.getRemoteDevice(kConsole), nullptr);  // a request's source is not a device
    // A SET gets a response too, just as a GET does.
    ASSERT_EQ(sent().size(), 1u);
}

// The answer of our own responder, as it leaves on the send pass, decoded by Wireshark.
TEST_F(ArtRdmIntakeTest, ARequestToOurUidIsAnsweredInArtRdm) {
    receive(message(kOwn, kConsole, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL), "10.0.0.9");
    EXPECT_EQ(callbacks, 1);
    const auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    const auto& answer = packets[0];
    EXPECT_EQ(answer.ip, ip("10.0.0.9"));
    // Guards the reads below, the last of which is at index 25.
    ASSERT_GE(answer.data.size(), 26u);
    // The opcode travels low byte first: 0x00 then 0x83 gives 0x8300.
    EXPECT_EQ(answer.data[8] | (answer.data[9] << 8), artnet::OpRdm);
    EXPECT_EQ(answer.data[21], 2);     // Net
    EXPECT_EQ(answer.data[23], 0x35);  // Address
    // The RDM message starts at byte 24 with its sub-start code, because ArtRdm leaves the start
    // code out.
    EXPECT_EQ(answer.data[24], rdm::kSubStartCode);
    // The RDM length counts the start code but not the checksum, so the datagram has 24 + (length
    // - 1) + 2 bytes. With the 14 letters of the label the length is 24 + 14 = 38 and the datagram
    // has 63 bytes.
    EXPECT_EQ(answer.data.size(), 25u + answer.data[25]);

    if (shellOutput("command -v tshark").empty()) KORV_NEEDS_PEER("tshark is not installed: the ArtRdm answer cannot be checked");
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char pattern[] = "/tmp/controller-artrdm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/artrdm.pcap";
    {
        // The writer lives in its own block, so it is destroyed before tshark opens the file.
        SimplePcapWriter writer;
        ASSERT_TRUE(writer.open(path));
        writer.writeUdpPacket(ip("10.0.0.1"), answer.ip, artnet::kPort, artnet::kPort, answer.data, 64,
                              std::chrono::microseconds(1'000'000));
    }
    const std::string fields = shellOutput("tshark -r " + path +
                                   " -d udp.port==6454,artnet -T fields -E separator='|' -e artnet.header.opcode"
                                   " -e rdm.cc -e rdm.pid -e rdm.rt -e rdm.dst -e rdm.src -e rdm.pd.device_label"
                                   " -e rdm.checksum.status -e _ws.malformed 2>/dev/null");
    std::filesystem::remove_all(dir);
    // In order: ArtRdm opcode, GET response, DEVICE_LABEL, ACK, the console as destination, our
    // UID as source, the label, a checksum status of 1 (good), and an empty last field because
    // nothing was malformed.
    EXPECT_EQ(fields, "0x8300|0x21|0x0082|0x00|4c4100000020|7ff700000001|KorvSet Server|1|\n") << fields;
}

// The same request through the Art-Net layer's own ArtRdm handler, as a received datagram takes it.
TEST_F(ArtRdmIntakeTest, TheArtRdmHandlerHandsUsTheMessageWithoutStartCode) {
    const auto request = message(kOwn, kConsole, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL);
    const ArtRdmMembers datagram(universe, request);
    ArtNetConnectionInfo info;
    // The answer goes to this address, which comes from the connection and not from the datagram's
    // contents.
    info.sourceIp = ip("10.0.0.9");
    ArtRdmHandler handler;
    handler.handle(artnettest::wire(datagram), manager, info, scheduler);
    EXPECT_EQ(callbacks, 1);
    const auto packets = sent();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].ip, ip("10.0.0.9"));
    EXPECT_EQ(packets[0].data[24], rdm::kSubStartCode);
}

TEST_F(ArtRdmIntakeTest, SourceOnlySendersGoToTheRemoteTable) {
    ArtNetConnectionInfo info;
    info.sourceIp = ip("10.0.0.44");
    // Without a reason text the sender is not entered in the table; the second call differs only
    // in giving one.
    manager.sourceOnlyArtNetDeviceObserved(ip("10.0.0.44"), info, nullptr);
    EXPECT_FALSE(remote.remoteDeviceExists(ip("10.0.0.44")));
    manager.sourceOnlyArtNetDeviceObserved(ip("10.0.0.44"), info,
                                           "ArtDMX received, but the source did not answer our ArtPoll.");
    EXPECT_TRUE(remote.remoteDeviceExists(ip("10.0.0.44")));
}

}  // namespace

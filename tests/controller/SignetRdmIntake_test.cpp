// RDM frames that arrive in a Sig-Net node's rdm_response: only responses reach the RDM manager.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ControllerTestSupport.h"
#include "foundation/CapturedLog.h"
#include "controller/SignetControllerSupport.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDevice.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"

using controllertest::TestClock;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

namespace {

// Checks the gate between a Sig-Net node's rdm_response and the RDM manager: valid responses pass,
// while requests and damaged frames are dropped without a trace in the store. frame() builds real
// RDM frames, which the tests hand to deliverRdmResponse() directly, without a socket. The effects
// are then read from the return value, the store, the response callbacks and the log.
const RdmUid kIntakeOwn{0x7FF7, 1};
const RdmUid kIntakeFixture{0x7A70, 0x10};  // behind the node
const RdmUid kMadeUp{0x7A70, 0x77};
const IPv4 kIntakeNode = IPv4::fromOctets(10, 0, 0, 20);

// One complete frame, start code included. A response answers a request from `destination` to `source`.
std::vector<uint8_t> frame(const RdmUid& destination, const RdmUid& source, RDMCommandClass commandClass,
                           RDMParameterID pid, std::vector<uint8_t> data, bool response) {
    // A response is made in two steps in this one buffer: first the request it answers, with the
    // two UIDs swapped and no data, then the reply header written over it.
    std::array<uint8_t, rdm::kMaxMessageSize> buffer{};
    const auto written = rdm::writeRequest(buffer, {response ? source : destination, response ? destination : source,
                                                    9, 0, commandClass, pid, response ? std::vector<uint8_t>{} : data});
    EXPECT_FALSE(written.empty());
    RdmPacketMembers* packet = RdmPacketMembers::over(buffer.data());
    if (response) {
        packet = &rdm::writeAckHeader(*packet, buffer.data());
        // An acknowledged SET carries no data back, so `data` is ignored for a SET response.
        if (commandClass != RDMCommandClass::SET_COMMAND) rdm::setReplyData(*packet, data);
    }
    // Must stay last, because the checksum covers the header and data written above.
    packet->appendChecksum();
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + packet->size());
}

// `delivered` is the expected return value and also decides the rest: one callback and a record
// for the fixture if true, neither if false.
struct IntakeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool delivered;
};

TEST(SignetRdmIntake, RequestsInsideAResponseChangeNothingAndResponsesAreHandled) {
    const std::vector<uint8_t> label{'F', 'O', 'H'};
    auto broken = frame(kIntakeOwn, kIntakeFixture, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL, label, true);
    // Flipping all the bits of the last byte always changes it, so the checksum can't match by
    // chance. The rest of the frame stays a valid response.
    broken.back() ^= 0xFF;
    const IntakeCase cases[] = {
        {"a SET to our own UID", frame(kIntakeOwn, kMadeUp, RDMCommandClass::SET_COMMAND, RDMParameterID::DEVICE_LABEL, label, false),
         false},
        {"a SET to everyone",
         frame(RdmUid(0xFFFF, 0xFFFFFFFF), kMadeUp, RDMCommandClass::SET_COMMAND, RDMParameterID::DEVICE_LABEL, label, false),
         false},
        {"a GET to our own UID", frame(kIntakeOwn, kMadeUp, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_INFO, {}, false),
         false},
        {"a response with a broken checksum", broken, false},
        {"a GET response", frame(kIntakeOwn, kIntakeFixture, RDMCommandClass::GET_COMMAND, RDMParameterID::DEVICE_LABEL, label, true),
         true},
    };
    for (const IntakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock, store and manager, so a record made by one case can't
        // satisfy or spoil another.
        TestClock clock;
        RdmDeviceInfoManager store{1000};
        RdmControllerManager rdmManager{store, clock};
        // The store must own the UID that the requests are addressed to. Otherwise they could be
        // ignored as meant for another device, and the test would prove nothing.
        store.getLocalDevice().uid = kIntakeOwn;
        store.getLocalDevice().deviceLabel = makeRdmLabel("KorvSet Server");
        int callbacks = 0;
        rdmManager.addRdmResponseCallback([&](const RdmResponseDetails&) { ++callbacks; });

        EXPECT_EQ(nxcontroller::signet_support::deliverRdmResponse(c.bytes, kIntakeNode, rdmManager), c.delivered);
        // Had the SET been carried out, the local label would now read "FOH".
        EXPECT_EQ(rdmLabelText(store.getLocalDevice().deviceLabel), "KorvSet Server");
        // The sender of a request must not get a record either, or a node could fill the store
        // with made-up UIDs.
        EXPECT_EQ(store.getRemoteDevice(kMadeUp), nullptr);
        EXPECT_EQ(callbacks, c.delivered ? 1 : 0);
        EXPECT_EQ(store.getRemoteDevice(kIntakeFixture) != nullptr, c.delivered) << "a response makes its source's record";
    }
}

TEST(SignetRdmIntake, RequestsInsideResponsesAreWarnedOnceAMinutePerNode) {
    TestClock clock;
    RdmDeviceInfoManager store{1000};
    RdmControllerManager rdmManager{store, clock};
    store.getLocalDevice().uid = kIntakeOwn;
    // A well-formed request with a good checksum, so it is refused for being a request and not for
    // being damaged.
    const auto request = frame(kIntakeOwn, kMadeUp, RDMCommandClass::SET_COMMAND, RDMParameterID::DEVICE_LABEL, {'X'}, false);
    const std::string text = "Ignoring an RDM request a Sig-Net node sent as a response";
    CapturedLog log(NXLogging::LogLevel::warning);
    // The clock stands still during the 500 calls, so they all fall within the same minute. Each
    // one is still refused; only the log line is limited.
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(nxcontroller::signet_support::deliverRdmResponse(request, kIntakeNode, rdmManager));
    EXPECT_EQ(korvtest::linesWith(log, text), 1u) << "a node at frame rate writes one line";
    EXPECT_FALSE(nxcontroller::signet_support::deliverRdmResponse(request, IPv4::fromOctets(10, 0, 0, 21), rdmManager));
    EXPECT_EQ(korvtest::linesWith(log, text), 2u) << "another node still gets its own line";
}

}  // namespace

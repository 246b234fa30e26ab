// The node-side RDM gateway: write protection, ACK_TIMER and ACK_OVERFLOW continuations, busy state.
#include "signet/SignetRdmGateway.h"

#include <gtest/gtest.h>

#include <deque>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmControllerManager.h"
#include "rdm/RdmDeviceInfoManager.h"
#include "rdm/RdmPacket.h"

namespace signet {
namespace {

using namespace std::chrono_literals;
using Frame = std::vector<std::uint8_t>;

const RdmUid CONTROLLER{0x7FF7, 0x10};
const RdmUid RESPONDER{0x7FF7, 0x20};
constexpr std::uint16_t DEVICE_INFO = 0x0060, QUEUED_MESSAGE = 0x0020, IPV4_STATIC_ADDRESS = 0x0706;

// Writes into a buffer of the largest message size and then cuts it to the length really written,
// so the frame ends with its checksum.
Frame request(std::uint8_t commandClass, std::uint16_t pid, std::vector<std::uint8_t> data = {},
              std::uint8_t transaction = 7) {
    Frame frame(rdm::kMaxMessageSize);
    rdm::RequestFields fields;
    fields.source = CONTROLLER;
    fields.destination = RESPONDER;
    fields.commandClass = static_cast<rdm::RDMCommandClass>(commandClass);
    fields.pid = static_cast<rdm::RDMParameterID>(pid);
    fields.data = data;
    fields.transactionNumber = transaction;
    // A sub-device other than 0 lets the tests see that the NACK and the queued-message poll carry
    // it over from the request.
    fields.subDevice = 3;
    frame.resize(rdm::writeRequest(frame, fields).size());
    return frame;
}

// The responder's answer to `to`, of the given response type.
Frame response(const Frame& to, std::uint8_t type, std::vector<std::uint8_t> data = {}) {
    // The reply header is derived from the request, so addresses and transaction number match the
    // frame being answered.
    Frame frame(rdm::kMaxMessageSize);
    auto& reply = rdm::writeAckHeader(*RdmPacketMembers::over(to.data()), frame.data());
    rdm::setReplyData(reply, data);
    // The response type has to be set before the checksum is appended, as the checksum covers it.
    reply.portIdOrResponseType = type;
    reply.appendChecksum();
    frame.resize(reply.size());
    return frame;
}

// Runs the gateway against a scripted responder and a manual clock. Each forwarded frame uses up
// one queued answer, and the callbacks only record what they receive, so a test reads the outcome
// from the vectors and the counter.
class GatewayTest : public ::testing::Test {
protected:
    GatewayTest() : manager(store, time) {
        // The manager's own UID differs from CONTROLLER. A poll sent with CONTROLLER as its source
        // therefore shows that the gateway keeps the original requester's address.
        store.getLocalDevice().uid = RdmUid{0x7FF7, 0x99};
        makeGateway();
    }
    void makeGateway(SignetRdmGateway::Config config = {}) {
        gateway = std::make_unique<SignetRdmGateway>(
            manager, time,
            [this](Bytes frame) -> std::optional<Frame> {
                // The frame is copied before the answer is made, and the answer is built from this
                // copy, so it fits the frame really sent, including a new transaction number.
                forwarded.emplace_back(frame.begin(), frame.end());
                // An empty queue stands for a responder that stays silent.
                if (answers.empty()) return std::nullopt;
                // The function is moved out first because pop_front destroys the element.
                auto make = std::move(answers.front());
                answers.pop_front();
                return make(forwarded.back());
            },
            config);
        gateway->setBusyChanged([this](bool busy) { busyCalls.push_back(busy); });
        gateway->setFlowControlUpdate([this] { ++flowControlUpdates; });
        gateway->setProactiveResponse([this](Bytes frame) {
            // Recorded even when the response is then refused, so the size of proactive counts
            // attempts and not deliveries.
            proactive.emplace_back(frame.begin(), frame.end());
            return acceptProactive;
        });
    }
    // Queues a recipe and not a finished frame, because the request it answers is not known yet.
    void answer(std::uint8_t type, std::vector<std::uint8_t> data = {}) {
        answers.push_back([type, data](const Frame& to) { return response(to, type, data); });
    }
    // Moving the clock alone does nothing: the gateway acts on a due time when tick runs.
    void advance(std::chrono::milliseconds step) {
        time.advance(step);
        gateway->tick();
    }

    NXManualSystemTime time{0, 50'000'000};
    RdmDeviceInfoManager store{100};
    // Declared after time and store because it is constructed with both, and members are
    // initialised in the order of declaration.
    RdmControllerManager manager;
    std::unique_ptr<SignetRdmGateway> gateway;
    std::deque<std::function<Frame(const Frame&)>> answers;
    std::vector<Frame> forwarded;
    std::vector<Frame> proactive;
    std::vector<bool> busyCalls;
    int flowControlUpdates = 0;
    bool acceptProactive = true;
};

// A SET (0x30) of a network parameter is answered by the gateway itself and must not reach the
// responder. A GET of the same parameter is forwarded.
TEST_F(GatewayTest, NetworkSetsAreWriteProtected) {
    const Frame set = request(0x30, IPV4_STATIC_ADDRESS, {10, 0, 0, 5, 24});
    const auto nack = gateway->handleCommand(set);
    ASSERT_TRUE(nack);
    // An RDM message without data takes 26 bytes, and the two-byte NACK reason makes it 28.
    ASSERT_EQ(nack->size(), 28u);
    EXPECT_TRUE(SignetRdmGateway::validPacket(*nack));
    EXPECT_EQ(rdm::checkMessage(*nack), rdm::kValid);
    const auto* reply = RdmPacketMembers::over(nack->data());
    EXPECT_EQ(reply->getDestination(), CONTROLLER);
    EXPECT_EQ(reply->getSource(), RESPONDER);
    EXPECT_EQ(reply->portIdOrResponseType, SignetRdmGateway::RESPONSE_NACK_REASON);
    EXPECT_EQ(reply->commandClass, 0x31);
    EXPECT_EQ(reply->transactionNumber, 7);
    EXPECT_EQ(reply->getSubDevice(), 3);
    // Reason 0x0004 is the RDM code for write protect.
    EXPECT_EQ(rdm::readU16(reply->parameterData), 0x0004);
    EXPECT_TRUE(forwarded.empty());

    answer(SignetRdmGateway::RESPONSE_ACK, {10, 0, 0, 5, 24});
    EXPECT_TRUE(gateway->handleCommand(request(0x20, IPV4_STATIC_ADDRESS)));
    EXPECT_EQ(forwarded.size(), 1u);

    Frame broken = request(0x20, DEVICE_INFO);
    // Flipping one bit of the last byte spoils the checksum. Such a frame is neither forwarded nor
    // answered with a NACK.
    broken.back() ^= 1;
    EXPECT_FALSE(gateway->handleCommand(broken));
    EXPECT_EQ(forwarded.size(), 1u);
}

TEST_F(GatewayTest, AckTimerPollsQueuedMessagesAndPushesTheAnswer) {
    // The delay is a big-endian count of tenths of a second, so {0x00, 0x05} means 500 ms. The
    // checks at 499 and 500 ms stand on both sides of it.
    answer(SignetRdmGateway::RESPONSE_ACK_TIMER, {0x00, 0x05});
    const auto first = gateway->handleCommand(request(0x20, DEVICE_INFO));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[16], SignetRdmGateway::RESPONSE_ACK_TIMER);
    EXPECT_TRUE(gateway->busy());
    EXPECT_EQ(busyCalls, std::vector<bool>{true});

    // Busy: the next command is neither forwarded nor answered.
    EXPECT_FALSE(gateway->handleCommand(request(0x20, DEVICE_INFO)));
    EXPECT_EQ(forwarded.size(), 1u);

    advance(499ms);
    EXPECT_EQ(forwarded.size(), 1u);
    // The answer must be queued before the clock moves, as the poll is sent and answered inside
    // tick.
    answer(SignetRdmGateway::RESPONSE_ACK, {1, 2, 3});
    advance(1ms);
    ASSERT_EQ(forwarded.size(), 2u);
    const auto* queued = RdmPacketMembers::over(forwarded[1].data());
    EXPECT_EQ(rdm::readU16(queued->parameterId), QUEUED_MESSAGE);
    EXPECT_EQ(queued->parameterData[0], 0x04) << "status type error";
    EXPECT_EQ(queued->getSource(), CONTROLLER);
    EXPECT_EQ(queued->getDestination(), RESPONDER);
    EXPECT_EQ(queued->getSubDevice(), 3);
    // The original call has already returned the ACK_TIMER, so the final answer can only leave
    // through the proactive callback.
    ASSERT_EQ(proactive.size(), 1u);
    EXPECT_FALSE(gateway->busy());
    EXPECT_EQ(busyCalls, (std::vector<bool>{true, false}));
    EXPECT_EQ(flowControlUpdates, 0) << "a completed transaction is no flow-control event";
}

TEST_F(GatewayTest, AckTimerWithoutDelayRetriesAfterTheRetryInterval) {
    answer(SignetRdmGateway::RESPONSE_ACK_TIMER);
    gateway->handleCommand(request(0x20, DEVICE_INFO));
    // An ACK_TIMER without data gives no delay, and the poll then goes out after 100 ms.
    advance(99ms);
    EXPECT_EQ(forwarded.size(), 1u);
    advance(1ms);
    EXPECT_EQ(forwarded.size(), 2u);
}

TEST_F(GatewayTest, AckOverflowRepeatsTheGetUntilTheChunkLimit) {
    answer(SignetRdmGateway::RESPONSE_ACK_OVERFLOW, {1});
    gateway->handleCommand(request(0x20, DEVICE_INFO, {}, 7));
    answer(SignetRdmGateway::RESPONSE_ACK_OVERFLOW, {2});
    // The clock stands still here: the next chunk is requested on the next tick without a wait.
    gateway->tick();
    ASSERT_EQ(forwarded.size(), 2u);
    const auto* repeat = RdmPacketMembers::over(forwarded[1].data());
    EXPECT_EQ(rdm::readU16(repeat->parameterId), DEVICE_INFO);
    EXPECT_NE(repeat->transactionNumber, 7) << "a fresh transaction number";
    EXPECT_EQ(proactive.size(), 1u);

    // The bound of 300 only keeps the test from looping forever if the gateway never gives up.
    for (int i = 0; i < 300 && gateway->busy(); ++i) {
        answer(SignetRdmGateway::RESPONSE_ACK_OVERFLOW, {3});
        gateway->tick();
    }
    EXPECT_FALSE(gateway->busy());
    // The first chunk was returned by handleCommand and the others were pushed, so 1 + 254 = 255
    // chunks were passed on.
    EXPECT_EQ(proactive.size(), 254u) << "the 255th overflow ends the transaction";
    EXPECT_EQ(flowControlUpdates, 1);
}

TEST_F(GatewayTest, RefusedFinalResponseIsRetriedUntilTheDeadline) {
    acceptProactive = false;
    answer(SignetRdmGateway::RESPONSE_ACK_TIMER);
    gateway->handleCommand(request(0x20, DEVICE_INFO));
    // More answers than the 20 attempts can use, so the responder never falls silent and only the
    // refusal keeps the transaction open.
    for (int i = 0; i < 40; ++i) answer(SignetRdmGateway::RESPONSE_ACK);
    for (int step = 0; step < 25; ++step) advance(100ms);
    // Attempts at 100, 200, ... ms; the deadline stays at 100 + 2000 ms.
    EXPECT_FALSE(gateway->busy());
    // Attempts run from 100 to 2000 ms in steps of 100, which makes 20. At 2100 ms the deadline
    // ends the transaction without another attempt, and a refusal must not move that deadline.
    EXPECT_EQ(proactive.size(), 20u);
    EXPECT_EQ(flowControlUpdates, 1);
    EXPECT_EQ(busyCalls.back(), false);
}

TEST_F(GatewayTest, DisabledManagerBuildsNoContinuation) {
    manager.setMode(ProtocolMode::Disabled);
    answer(SignetRdmGateway::RESPONSE_ACK_TIMER);
    gateway->handleCommand(request(0x20, DEVICE_INFO));
    // 21 steps reach 2100 ms, the deadline. The one forwarded frame is the original request: no
    // poll follows it, and the transaction still ends by itself.
    for (int step = 0; step < 21; ++step) advance(100ms);
    EXPECT_EQ(forwarded.size(), 1u);
    EXPECT_FALSE(gateway->busy());
    EXPECT_EQ(flowControlUpdates, 1);
}

TEST_F(GatewayTest, HelpersAndFinish) {
    EXPECT_EQ(SignetRdmGateway::ackTimerDelay(response(request(0x20, DEVICE_INFO), 1, {0, 5})), 500);
    EXPECT_FALSE(SignetRdmGateway::ackTimerDelay(response(request(0x20, DEVICE_INFO), 1)));
    // Type 0 is a plain ACK, so the same two data bytes are not taken for a delay.
    EXPECT_FALSE(SignetRdmGateway::ackTimerDelay(response(request(0x20, DEVICE_INFO), 0, {0, 5})));
    // 0x0803 is protected and 0x0804 is not, which fixes the edge between them. The GET below
    // shows that the command class counts too.
    EXPECT_TRUE(SignetRdmGateway::isProtectedNetworkSet(request(0x30, 0x0803)));
    EXPECT_FALSE(SignetRdmGateway::isProtectedNetworkSet(request(0x30, 0x0804)));
    EXPECT_FALSE(SignetRdmGateway::isProtectedNetworkSet(request(0x20, 0x0700)));

    answer(SignetRdmGateway::RESPONSE_ACK_TIMER);
    gateway->handleCommand(request(0x20, DEVICE_INFO));
    gateway->finish(true);
    EXPECT_FALSE(gateway->busy());
    EXPECT_EQ(flowControlUpdates, 1);
    // setBusy(true) reaches the callback, but busy() stays false as no transaction is pending.
    gateway->setBusy(true);
    EXPECT_FALSE(gateway->busy());
    EXPECT_EQ(busyCalls.back(), true);
}

}  // namespace
}  // namespace signet

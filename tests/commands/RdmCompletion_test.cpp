// RDM completion policies: SET acknowledgement, verification GETs with retries, ACK_TIMER and queued
// message polling, on the monotonic clock.
#include <gtest/gtest.h>

#include <array>
#include <tuple>
#include <vector>

#include "commands/RdmCompletion.h"
#include "rdm/RdmResponse.h"

namespace {

using std::chrono::microseconds;
using Pid = rdm::RDMParameterID;

const RdmUid kRdmCompletionUid(0x4D41, 0x0A0B0C0D);
constexpr uint8_t kAck = 0, kAckTimer = 1, kNack = 2, kAckOverflow = 3;
constexpr uint8_t kGet = 0x21, kSet = 0x31;

// One reply in E1.20 layout, kept alive with its details.
struct RdmCompletionReply {
    std::array<uint8_t, 257> bytes{};
    RdmResponse response;
    RdmResponseDetails details;

    RdmCompletionReply(RdmUid from, uint8_t cc, Pid pid, uint8_t type, std::vector<uint8_t> data = {}, uint8_t messageCount = 0,
          RdmTransport transport = RdmTransport::Llrp) {
        bytes[0] = 0xCC;
        bytes[1] = 0x01;
        bytes[2] = uint8_t(24 + data.size());
        bytes[9] = uint8_t(from.manufacturerId >> 8);
        bytes[10] = uint8_t(from.manufacturerId);
        for (int i = 0; i < 4; ++i) bytes[11 + i] = uint8_t(from.deviceId >> (24 - 8 * i));
        bytes[16] = type;
        bytes[17] = messageCount;
        bytes[20] = cc;
        bytes[21] = uint8_t(uint16_t(pid) >> 8);
        bytes[22] = uint8_t(uint16_t(pid));
        bytes[23] = uint8_t(data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + 24);
        details.packet = RdmPacketMembers::over(bytes.data());
        details.response = &response;
        details.transport = transport;
        // As the dispatcher decodes it.
        if (type == kNack && data.size() >= 2) details.nackReason = uint16_t((data[0] << 8) | data[1]);
    }
};

struct RdmGetCompletionTest : ::testing::Test {
    int64_t now = 1'000'000;
    std::vector<std::pair<RdmTransport, int64_t>> gets;  // transport, time sent
    int polls = 0;
    bool pollerWorks = true;
    bool reportSendTime = true;
    std::optional<nlohmann::json> deviceValue;

    RdmGetCompletion make(uint8_t maxGets = 3, RdmGetCompletion::TransportHook poller = {}) {
        if (!poller) poller = [this](RdmTransport) { ++polls; return pollerWorks; };
        return RdmGetCompletion(
            kRdmCompletionUid, Pid::DMX_START_ADDRESS, Pid::DMX_START_ADDRESS, 17, commandExactMatcher(),
            [this](RdmTransport t) {
                gets.emplace_back(t, now);
                return RdmSendTiming{true, reportSendTime ? std::optional<int64_t>(now) : std::nullopt};
            },
            [this] { return deviceValue; }, maxGets, 300, "DMX address did not change", poller, {},
            [this] { return now; });
    }
    std::optional<CommandCheckResult> tick(RdmGetCompletion& p, int64_t advanceMs) {
        now += advanceMs * 1000;
        return p.onTick(microseconds(now));
    }
};

TEST_F(RdmGetCompletionTest, AckThenMatchingReadBackSucceeds) {
    auto policy = make();
    RdmCompletionReply other(RdmUid(1, 2), kSet, Pid::DMX_START_ADDRESS, kAck);
    EXPECT_FALSE(policy.onRdmResponse(other.details));
    RdmResponseDetails empty;
    EXPECT_FALSE(policy.onRdmResponse(empty));
    EXPECT_TRUE(gets.empty());

    RdmCompletionReply ack(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAck);
    EXPECT_FALSE(policy.onRdmResponse(ack.details));
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].first, RdmTransport::Llrp);

    RdmCompletionReply answer(kRdmCompletionUid, kGet, Pid::DMX_START_ADDRESS, kAck, {0, 17});
    EXPECT_FALSE(policy.onRdmResponse(answer.details));  // the record holds no value yet: keep waiting
    deviceValue = 17;
    auto verdict = policy.onRdmResponse(answer.details);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, CommandCheckStatus::Success);
    EXPECT_EQ(verdict->message, "Update successful");
    EXPECT_EQ(verdict->actual, 17);
}

TEST_F(RdmGetCompletionTest, MismatchRetriesIntervalApartAndFailsOnTheLastGet) {
    auto policy = make(3);
    RdmCompletionReply ack(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAck);
    policy.onRdmResponse(ack.details);
    deviceValue = 1;
    RdmCompletionReply answer(kRdmCompletionUid, kGet, Pid::DMX_START_ADDRESS, kAck);
    EXPECT_FALSE(policy.onRdmResponse(answer.details));
    EXPECT_FALSE(tick(policy, 299));
    EXPECT_EQ(gets.size(), 1u);
    EXPECT_FALSE(tick(policy, 1));
    EXPECT_EQ(gets.size(), 2u);
    // A NACK before the last GET keeps it alive.
    RdmCompletionReply nack(kRdmCompletionUid, kGet, Pid::DMX_START_ADDRESS, kNack, {0, 6});
    EXPECT_FALSE(policy.onRdmResponse(nack.details));
    EXPECT_FALSE(tick(policy, 300));
    EXPECT_EQ(gets.size(), 3u);
    auto verdict = policy.onRdmResponse(answer.details);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, CommandCheckStatus::Failure);
    EXPECT_EQ(verdict->message, "DMX address did not change");
    EXPECT_FALSE(tick(policy, 1000));
    EXPECT_EQ(gets.size(), 3u);  // never a fourth
}

TEST_F(RdmGetCompletionTest, WithoutReportedSendTimeTheNextGetWaitsTwoIntervals) {
    reportSendTime = false;
    auto policy = make();
    RdmCompletionReply ack(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAck);
    policy.onRdmResponse(ack.details);
    EXPECT_FALSE(tick(policy, 599));
    EXPECT_EQ(gets.size(), 1u);
    tick(policy, 1);
    EXPECT_EQ(gets.size(), 2u);
}

TEST_F(RdmGetCompletionTest, AckTimerPollsQueuedMessagesUntilTheSetAnswerArrives) {
    auto policy = make();
    RdmCompletionReply timer(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAckTimer, {0, 15});
    EXPECT_FALSE(policy.onRdmResponse(timer.details));
    EXPECT_FALSE(tick(policy, 1499));
    EXPECT_EQ(polls, 0);
    EXPECT_FALSE(tick(policy, 1));
    EXPECT_EQ(polls, 1);
    EXPECT_TRUE(gets.empty());
    // A status message with more queued: poll again at the next tick.
    RdmCompletionReply status(kRdmCompletionUid, kGet, Pid::STATUS_MESSAGES, kAck, {}, 2);
    policy.onRdmResponse(status.details);
    tick(policy, 1);
    EXPECT_EQ(polls, 2);
    RdmCompletionReply queuedAck(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAck);
    EXPECT_FALSE(policy.onRdmResponse(queuedAck.details));
    EXPECT_EQ(gets.size(), 1u);
    tick(policy, 1000);
    EXPECT_EQ(polls, 2);  // polling ended with the answer
}

TEST_F(RdmGetCompletionTest, FailureMessages) {
    {
        auto policy = make();
        RdmCompletionReply bad(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAckTimer, {0, 1, 2});
        EXPECT_EQ(policy.onRdmResponse(bad.details)->message, "Malformed ACK_TIMER response");
    }
    // A refused SET ends with the device's reason, and nothing is read back.
    for (const auto& [data, error, message] :
         {std::tuple{std::vector<uint8_t>{0, 6}, false, "NACK from device (Data Out of Range)"},
          std::tuple{std::vector<uint8_t>{0, 5}, false, "NACK from device (Unsupported Command Class)"},
          std::tuple{std::vector<uint8_t>{}, false, "NACK from device"},
          std::tuple{std::vector<uint8_t>{0, 6}, true, "error response"}}) {
        SCOPED_TRACE(message);
        auto policy = make();
        RdmCompletionReply nack(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kNack, data);
        if (error) nack.response.error = 1;
        auto verdict = policy.onRdmResponse(nack.details);
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->status, CommandCheckStatus::Failure);
        EXPECT_EQ(verdict->message, message);
        EXPECT_FALSE(tick(policy, 1000));
        EXPECT_TRUE(gets.empty());
    }
    {
        auto policy = make();
        pollerWorks = false;
        RdmCompletionReply timer(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAckTimer, {0, 1});
        policy.onRdmResponse(timer.details);
        EXPECT_EQ(tick(policy, 100)->message, "DMX address did not change");
    }
    {
        RdmGetCompletion policy(kRdmCompletionUid, Pid::DMX_START_ADDRESS, Pid::DMX_START_ADDRESS, 1, commandExactMatcher(),
                                [](RdmTransport) { return RdmSendTiming{}; }, {}, 3, 300, "x", {},
                                [](RdmTransport) { return false; }, [this] { return now; });
        RdmCompletionReply ack(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAck);
        EXPECT_EQ(policy.onRdmResponse(ack.details)->message, "Failed to send post-SET apply configuration");
    }
}

TEST_F(RdmGetCompletionTest, TruncatedReadBackIsPartialSuccess) {
    CommandMatcher truncation = [](const nlohmann::json& e, const nlohmann::json& a) {
        return CommandMatchResult{true, a != e, a, a != e ? "Value was truncated by device" : ""};
    };
    RdmGetCompletion policy(kRdmCompletionUid, Pid::DEVICE_LABEL, Pid::DEVICE_LABEL, "a long label", truncation,
                            [](RdmTransport) { return RdmSendTiming{true, 5}; },
                            [] { return std::optional<nlohmann::json>("a long"); }, 3, 300, "x", {}, {},
                            [this] { return now; });
    RdmCompletionReply ack(kRdmCompletionUid, kSet, Pid::DEVICE_LABEL, kAck);
    policy.onRdmResponse(ack.details);
    RdmCompletionReply answer(kRdmCompletionUid, kGet, Pid::DEVICE_LABEL, kAck);
    auto verdict = policy.onRdmResponse(answer.details);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->status, CommandCheckStatus::PartialSuccess);
    EXPECT_EQ(verdict->message, "Value was truncated by device");
}

TEST(RdmAckCompletion, VerdictsOfTheSetReply) {
    int64_t now = 0;
    struct Case {
        uint8_t type;
        bool error;
        CommandCheckStatus status;
        const char* message;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {kAck, false, CommandCheckStatus::Success, "Update successful", {}},
        {kAckOverflow, false, CommandCheckStatus::Success, "Update successful", {}},
        {kNack, false, CommandCheckStatus::Failure, "Reset: NACK from device", {}},
        {kNack, false, CommandCheckStatus::Failure, "Reset: NACK from device (Write Protect)", {0, 4}},
        {kAck, true, CommandCheckStatus::Failure, "Reset: error response", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        RdmAckCompletion policy(kRdmCompletionUid, Pid::RESET_DEVICE, "Reset", "done", {}, [&] { return now; });
        RdmCompletionReply get(kRdmCompletionUid, kGet, Pid::RESET_DEVICE, kAck);
        EXPECT_FALSE(policy.onRdmResponse(get.details));
        RdmCompletionReply reply(kRdmCompletionUid, kSet, Pid::RESET_DEVICE, c.type, c.data);
        if (c.error) reply.response.error = 2;
        auto verdict = policy.onRdmResponse(reply.details);
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->status, c.status);
        EXPECT_EQ(verdict->message, c.message);
    }
}

TEST(RdmAckCompletion, AckTimerPollsThenCompletes) {
    int64_t now = 0;
    int polls = 0;
    RdmAckCompletion policy(kRdmCompletionUid, Pid::DMX_START_ADDRESS, "Address", 5, [&](RdmTransport) { return ++polls < 3; },
                            [&] { return now; });
    RdmCompletionReply timer(kRdmCompletionUid, kSet, Pid::DMX_START_ADDRESS, kAckTimer, {0, 2});
    EXPECT_FALSE(policy.onRdmResponse(timer.details));
    EXPECT_FALSE(policy.onTick(microseconds(199'999)));
    EXPECT_FALSE(policy.onTick(microseconds(200'000)));
    EXPECT_EQ(polls, 1);
    EXPECT_FALSE(policy.onTick(microseconds(499'999)));
    EXPECT_FALSE(policy.onTick(microseconds(500'000)));
    EXPECT_EQ(polls, 2);
    EXPECT_EQ(policy.onTick(microseconds(800'000))->message, "Address: failed to poll queued message");

    RdmAckCompletion noPoller(kRdmCompletionUid, Pid::DMX_START_ADDRESS, "Address", 5, {}, [&] { return now; });
    EXPECT_EQ(noPoller.onRdmResponse(timer.details)->message,
              "Address: ACK_TIMER received but queued message polling is unavailable");
}

}  // namespace

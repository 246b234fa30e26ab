// The Sig-Net receive path (dispatcher) and the one-shot scheduler.
#include "signet/Dispatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "NodeTestSupport.h"
#include "foundation/CapturedLog.h"
#include "foundation/NXSystemTimeInterface.h"
#include "signet/PacketBuilder.h"
#include "signet/Payloads.h"
#include "signet/Scheduler.h"

namespace signet {
namespace {

using test::FakeSocket;

// Looks for a substring, so the tests do not depend on what the logger puts around the text.
bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A datagram of exactly `size` bytes on the sync URI: the frame is written by hand so that the payload
// may exceed what our builders produce.
std::vector<std::uint8_t> sized_datagram(std::size_t size) {
    SecurityOptions security;
    security.mode = SecurityMode::Open;
    security.senderId = make_sender_id(test::NODE_TUID, 1);
    security.hmacLength = 0;
    PacketBuffer frame;
    const std::string uri = build_sync_uri("local");
    const auto segments = split_uri_path(uri);
    // CoAP encodes each option number as a difference from the one before, so the running number
    // starts at 0.
    std::uint16_t previous = 0;
    build_coap_header(frame, 1);
    append_uri_path(frame, segments, previous);
    append_security_options_complete(frame, security);
    // What remains for the TLV value after the frame, one byte of payload marker and four bytes of
    // TLV type and length. With a 100-byte frame, size 1400 leaves 1295, and 100 + 1 + 4 + 1295 =
    // 1400. The options must already be in the frame here, and size must be at least frame.size()
    // + 5, or the unsigned subtraction wraps.
    const std::size_t valueLength = size - frame.size() - 1 - 4;
    PacketBuffer payload;
    encode_tlv(payload, 0x8001, std::vector<std::uint8_t>(valueLength, 0x55));
    append_payload(frame, payload.bytes());
    return frame.vector();
}

// The universe travels in the URI, not in the payload, which is the same eight slots for every
// universe.
BuiltPacket level_packet(std::uint16_t universe) {
    PacketBuffer payload;
    build_dmx_level_payload(payload, std::vector<std::uint8_t>(8, 1));
    return *build_packet(build_level_uri(universe, "local"),
                         PacketParameters{SecurityMode::Open, make_sender_id(test::NODE_TUID, 1), 0, 0, 1},
                         payload.bytes(), {});
}

TEST(SignetDispatcher, DeliversToSubscribersOfTheClassInOrder) {
    FakeSocket socket;
    Dispatcher dispatcher(&socket);
    std::vector<std::string> calls;
    auto a = dispatcher.subscribe({UriClass::Level}, [&](const DispatchContext& c) {
        calls.push_back("a" + std::to_string(*c.uri.universe));
    });
    // Listed under two classes, yet called once per packet, since a packet has one class.
    auto b = dispatcher.subscribe({UriClass::Sync, UriClass::Level}, [&](const DispatchContext&) { calls.push_back("b"); });
    auto other = dispatcher.subscribe({UriClass::Poll}, [&](const DispatchContext&) { calls.push_back("poll"); });
    ASSERT_TRUE(socket.hasCallback()) << "subscribing binds the dispatcher";

    socket.deliver(level_packet(3).datagram);
    // Order of subscription decides the order of calls. The "3" is the universe read back from the
    // URI.
    EXPECT_EQ(calls, (std::vector<std::string>{"a3", "b"}));
}

TEST(SignetDispatcher, SizeLimitAndMalformedDatagrams) {
    FakeSocket socket;
    Dispatcher dispatcher(&socket);
    int delivered = 0;
    auto sub = dispatcher.subscribe({UriClass::Sync}, [&](const DispatchContext&) { ++delivered; });
    // Debug level is needed to see the discards, which stay below info while
    // signedDebugWarningsEnabled is off.
    CapturedLog log(NXLogging::LogLevel::debug);

    socket.deliver(sized_datagram(1400));
    EXPECT_EQ(delivered, 1);
    // One byte over the limit: 1400 is the largest size delivered, and the counter must stay at 1.
    socket.deliver(sized_datagram(1401));
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(any_line_contains(log.lines(), "SigNet: dispatcher discarded oversized packet from 10.0.0.9:5683, bytes=1401"));

    // Ends in the CoAP payload marker 0xFF with no payload after it, which CoAP treats as a format
    // error.
    const std::uint8_t junk[] = {0x50, 0x02, 0, 1, 0xFF};
    socket.deliver(junk);
    EXPECT_TRUE(any_line_contains(log.lines(), "because packet parsing failed, bytes=5"));
}

TEST(SignetDispatcher, MalformedDatagramIsLoggedAtDebugUnlessWarningsAreOn) {
    FakeSocket socket;
    Dispatcher dispatcher(&socket);
    // No listener is added in this test, so the dispatcher has to be bound by hand; elsewhere
    // subscribe() does it.
    dispatcher.bind();
    ASSERT_TRUE(socket.hasCallback());
    const std::uint8_t junk[] = {0x50, 0x02, 0, 1};
    {
        // The inner scope ends this capture before the flag changes, so the second capture starts
        // with no lines of its own.
        CapturedLog log(NXLogging::LogLevel::info);
        socket.deliver(junk);
        EXPECT_TRUE(log.lines().empty());
    }
    // Takes effect on the next datagram, with no new bind. The same bytes now produce a line that
    // passes the info threshold.
    dispatcher.signedDebugWarningsEnabled = true;
    CapturedLog log(NXLogging::LogLevel::info);
    socket.deliver(junk);
    EXPECT_TRUE(any_line_contains(log.lines(), "SigNet: dispatcher discarded packet from 10.0.0.9:5683"));
}

TEST(SignetDispatcher, NonCanonicalTuidIsDeliveredAndWarnedOnlyWhenAsked) {
    FakeSocket socket;
    Dispatcher dispatcher(&socket);
    int delivered = 0;
    auto sub = dispatcher.subscribe({UriClass::Node}, [&](const DispatchContext&) { ++delivered; });
    const std::string uri = "/sig-net/v1/local/node/7ff7a1b2c3d4/1";  // lower-case TUID
    // The URI goes in as written, so the lower-case TUID reaches the receiver, and the warning
    // below must quote it unchanged.
    const auto packet = build_packet(uri, PacketParameters{SecurityMode::Open, make_sender_id(test::NODE_TUID, 1), 0, 0, 1},
                                     {}, {});
    ASSERT_TRUE(packet);
    {
        CapturedLog log(NXLogging::LogLevel::warning);
        socket.deliver(packet->datagram);
        EXPECT_FALSE(any_line_contains(log.lines(), "non-canonical"));
    }
    dispatcher.signedDebugWarningsEnabled = true;
    CapturedLog log(NXLogging::LogLevel::warning);
    socket.deliver(packet->datagram);
    // Both packets arrived: the flag governs the warning, not the delivery.
    EXPECT_EQ(delivered, 2);
    EXPECT_TRUE(any_line_contains(log.lines(), "SigNet: dispatcher accepted non-canonical URI from 10.0.0.9:5683 uri=" + uri));
}

TEST(SignetDispatcher, SubscriptionHandlesMoveAndUnsubscribe) {
    FakeSocket socket;
    Dispatcher dispatcher(&socket);
    int delivered = 0;
    // Declared outside the block so that it outlives the handle it is moved from.
    Dispatcher::Subscription target;
    {
        auto source = dispatcher.subscribe({UriClass::Level}, [&](const DispatchContext&) { ++delivered; });
        target = std::move(source);
        EXPECT_TRUE(source.empty());
    }  // destroying the moved-from handle does nothing
    socket.deliver(level_packet(1).datagram);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(dispatcher.listenerCount(), 1u);

    // The right-hand side runs first, so both listeners are registered for a moment. The
    // assignment then drops the old one, which brings the count back to 1.
    target = dispatcher.subscribe({UriClass::Level}, [&](const DispatchContext&) { delivered += 10; });
    EXPECT_EQ(dispatcher.listenerCount(), 1u) << "move assignment unsubscribes the old listener";
    target.reset();
    EXPECT_EQ(dispatcher.listenerCount(), 0u);

    // An empty callback is not registered at all, and the returned handle says so by being empty.
    auto none = dispatcher.subscribe({UriClass::Level}, Dispatcher::Callback{});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(dispatcher.listenerCount(), 0u);
}

TEST(SignetDispatcher, ListenerMayUnsubscribeDuringDeliveryAndFailuresStayLocal) {
    FakeSocket socket;
    Dispatcher dispatcher(&socket);
    std::vector<std::string> calls;
    // Declared ahead of the first listener, whose lambda captures it by reference, and filled in
    // only afterwards.
    Dispatcher::Subscription second;
    auto first = dispatcher.subscribe({UriClass::Level}, [&](const DispatchContext&) {
        calls.push_back("first");
        second.reset();  // still gets this packet: its callback was copied
        // Thrown after the reset, so one packet tests both rules: the exception is logged and the
        // second listener still runs.
        throw std::runtime_error("listener broke");
    });
    second = dispatcher.subscribe({UriClass::Level}, [&](const DispatchContext&) { calls.push_back("second"); });
    CapturedLog log(NXLogging::LogLevel::error);
    socket.deliver(level_packet(1).datagram);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(any_line_contains(log.lines(), "listener broke"));
    socket.deliver(level_packet(1).datagram);
    // Two calls from the first packet plus one from this one. The second listener is now gone,
    // while the first stays subscribed although it threw.
    EXPECT_EQ(calls.size(), 3u);
}

TEST(SignetScheduler, RunsDueTasksInOrderAndKeepsFutureOnes) {
    NXManualSystemTime time(0, 1'000'000);
    Scheduler scheduler(time);
    std::vector<int> ran;
    // An empty task is refused with id 0 and uses up no number: the next task gets 1.
    EXPECT_EQ(scheduler.addTaskAt(0, {}), 0u);
    // Due exactly at the clock's present value, which counts as due.
    EXPECT_EQ(scheduler.addTaskAt(1'000'000, [&] { ran.push_back(1); }), 1u);
    EXPECT_EQ(scheduler.addTaskAt(1'000'000, [&] { ran.push_back(2); }), 2u);
    scheduler.addTaskAt(1'500'000, [&] {
        ran.push_back(3);
        // Time 0 is long past, but a task added during a round waits for the next one, so the
        // round that runs task 3 returns 2 and not 3.
        scheduler.addTaskAt(0, [&] { ran.push_back(4); });  // runs only at the next round
    });
    scheduler.addTaskAt(1'200'000, [] { throw std::runtime_error("task broke"); });

    EXPECT_EQ(scheduler.checkAndRun(), 2u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // Moves the clock to 1'500'000, which makes the tasks for 1'200'000 and 1'500'000 due
    // together.
    time.advance(std::chrono::microseconds(500'000));
    {
        CapturedLog log(NXLogging::LogLevel::error);
        // The task that throws is counted as run.
        EXPECT_EQ(scheduler.checkAndRun(), 2u) << "a failing task does not stop the others";
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    // The clock has not moved; this round exists only for the task added during the last one.
    EXPECT_EQ(scheduler.checkAndRun(), 1u);
    EXPECT_EQ(ran.back(), 4);
    // The failed task was dropped, not kept for another try.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

}  // namespace
}  // namespace signet

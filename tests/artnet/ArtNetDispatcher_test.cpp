// Dispatch by opcode: the length rules, the padding of short polls and replies, the link filter, and
// every opcode truncated at every length.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetDispatcher.h"
#include "artnet/ArtNetHandler.h"
#include "foundation/NXSystemTimeInterface.h"

using namespace artnettest;

namespace {

// Keeps a copy of each packet that reaches handle(), because the span merely views bytes owned by
// the caller. The counters of the base class also include datagrams dropped for their length, so
// comparing them with packets.size() separates received from handled.
class RecordingHandler : public ArtNetHandler {
public:
    using ArtNetHandler::ArtNetHandler;
    void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager&, const ArtNetConnectionInfo&,
                ArtNetScheduler&) override {
        packets.emplace_back(packet.begin(), packet.end());
    }
    std::vector<std::vector<uint8_t>> packets;
};

// Puts a dispatcher in front of recording handlers, without a socket or a node. Members are built
// from top to bottom, so the clock exists before the scheduler, and the handlers before the table
// that points at them.
class DispatcherTest : public ::testing::Test {
protected:
    // No link is recorded in the connection info. The source can be varied because the warning
    // limit is kept per sender.
    void dispatch(const std::vector<uint8_t>& bytes, const char* source = "10.0.0.5") {
        ArtNetConnectionInfo info;
        info.sourceIp = ip(source);
        info.destinationIp = ip("10.0.0.20");
        dispatcher.handleBuffer(bytes, info);
    }

    NXManualSystemTime time{0, 1};
    ArtNetDeviceInfoManager deviceInfo;
    ArtNetScheduler scheduler{time, nullptr};
    RecordingHandler pollReply{artnet::OpPollReply};
    RecordingHandler rdm{artnet::OpRdm};
    RecordingHandler poll{artnet::OpPoll};
    // Takes 107 to 200 bytes; the other handlers are built with their default limits.
    RecordingHandler address{artnet::OpAddress, 107, 200};
    // The opcodes stand in no numeric order, so the map has to cope with an unsorted table. OpDmx
    // is listed with a null handler, which must be treated like an opcode that is missing. The
    // dispatcher's template argument equals the number of entries.
    std::array<ArtNetHandlerMap::Entry, 5> table{{{artnet::OpAddress, &address},
                                                  {artnet::OpPollReply, &pollReply},
                                                  {artnet::OpRdm, &rdm},
                                                  {artnet::OpPoll, &poll},
                                                  {artnet::OpDmx, nullptr}}};
    ArtNetDispatcher<5> dispatcher{ArtNetHandlerMap(table.data(), table.size()), deviceInfo, scheduler};
};

TEST_F(DispatcherTest, ShortDatagramsAndUnknownOpcodes) {
    CapturedLog log;
    // Nine bytes cannot hold the 8-byte ID and the 2-byte opcode, so there is nothing to report;
    // ten are just enough.
    dispatch(datagram(0x9700, 9));
    EXPECT_TRUE(log.lines().empty());
    dispatch(datagram(0x9700, 10));
    // 0x9700 is 38656 in decimal. The bytes in brackets are in wire order, low byte first, hence
    // 00 97.
    EXPECT_EQ(countContaining(log.lines(),
                              "ArtNetDispatcher::handle: OpCode not found for src=10.0.0.5 dst=10.0.0.20 opCode=38656 "
                              "(0x00 97)"),
              1u);
    dispatch(datagram(artnet::OpDmx, 30));  // listed without handler; the sender's line of the minute is written
    EXPECT_EQ(countContaining(log.lines(), "opCode=20480"), 0u) << "one line a sender, whatever the opcode";
    dispatch(datagram(artnet::OpDmx, 30), "10.0.0.9");
    EXPECT_EQ(countContaining(log.lines(), "opCode=20480 (0x00 50)"), 1u);
    dispatch(datagram(artnet::OpDiagData, 40));  // other nodes' diagnostics: silent
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(DispatcherTest, HandlerLengthLimitsAndCounters) {
    // 106 bytes are one too few and 201 one too many, so only the middle datagram is handed on.
    // All three are counted, because counting does not depend on the length test.
    dispatch(datagram(artnet::OpAddress, 106));
    dispatch(datagram(artnet::OpAddress, 107));
    dispatch(datagram(artnet::OpAddress, 201));
    ASSERT_EQ(address.packets.size(), 1u);
    EXPECT_EQ(address.packetCount.load(), 3u);
    EXPECT_EQ(address.packetCountSinceReset.load(), 3u);
    // The default name is the opcode in hex, without a prefix.
    EXPECT_EQ(address.name(), "6000");
}

TEST_F(DispatcherTest, ArtRdmNeedsItsWholeMessage) {
    CapturedLog log;
    // The message length is in byte 25, so with 25 bytes it cannot be read yet and 26 is the least
    // that can be asked for.
    dispatch(datagram(artnet::OpRdm, 25));
    EXPECT_EQ(countContaining(log.lines(), "Truncated ArtRdm from src=10.0.0.5 len=25 expected>=26"), 1u);
    auto short60 = datagram(artnet::OpRdm, 60);
    // The RDM length counts the start code, which ArtRdm leaves out, but not the two checksum
    // bytes. From offset 24 that makes 24 + (40 - 1) + 2 = 65 bytes, or 25 plus the length byte.
    short60[25] = 40;
    dispatch(short60, "10.0.0.6");  // the same sender's next one within a minute is held back
    EXPECT_EQ(countContaining(log.lines(), "Truncated ArtRdm from src=10.0.0.6 len=60 expected>=65"), 1u);
    EXPECT_TRUE(rdm.packets.empty());

    auto whole = datagram(artnet::OpRdm, 65);
    whole[25] = 40;
    dispatch(whole);
    ASSERT_EQ(rdm.packets.size(), 1u);
    EXPECT_EQ(rdm.packets[0].size(), 65u);
}

TEST_F(DispatcherTest, ShortPollReplyIsHandledZeroPadded) {
    CapturedLog log;
    // Unlike a short ArtRdm, a short reply is still handled after its warning: the 200 bytes
    // received are extended with zeros to 239. The 0xAB filling makes the boundary visible, with
    // byte 199 received and byte 200 padding.
    dispatch(datagram(artnet::OpPollReply, 200, 0xAB));
    EXPECT_EQ(countContaining(log.lines(), "Truncated ArtPollReply from src=10.0.0.5 len=200 expected>=239"), 1u);
    ASSERT_EQ(pollReply.packets.size(), 1u);
    const auto& packet = pollReply.packets[0];
    ASSERT_EQ(packet.size(), 239u);
    EXPECT_EQ(packet[199], 0xAB);
    for (size_t i = 200; i < 239; ++i) EXPECT_EQ(packet[i], 0) << i;
}

TEST_F(DispatcherTest, ShortPollIsHandledZeroPadded) {
    CapturedLog log;
    auto ola = datagram(artnet::OpPoll, 14);  // Art-Net 3: ID, OpCode, ProtVer, TalkToMe, Priority
    ola[12] = 0x02;
    dispatch(ola);
    ASSERT_EQ(poll.packets.size(), 1u);
    // The 14 bytes are padded to 22, so the handler can read the later fields as zero. Nothing is
    // logged, since a short poll is normal for older controllers.
    EXPECT_EQ(poll.packets[0].size(), 22u);
    EXPECT_EQ(poll.packets[0][12], 0x02);
    EXPECT_EQ(poll.packets[0][21], 0);
    EXPECT_TRUE(log.lines().empty());
}

// A sender repeating a datagram we cannot use writes its line once a minute: the first at once, the next
// after the interval with how many were held back; another sender has its own line.
TEST_F(DispatcherTest, TrafficWarningsAreLimitedPerSenderAndKind) {
    // The test moves the warning interval by advancing this clock, so it has to be the registered
    // one.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &time);
    auto shortRdm = datagram(artnet::OpRdm, 60);
    shortRdm[25] = 40;
    const struct {
        const char* kind;
        std::vector<uint8_t> bytes;
        std::string line;
    } cases[] = {
        {"unhandled opcode (timecode)", datagram(0x9700, 19), "OpCode not found for src=10.0.0.5"},
        {"truncated ArtRdm", shortRdm, "Truncated ArtRdm from src=10.0.0.5"},
        {"truncated ArtPollReply", datagram(artnet::OpPollReply, 200), "Truncated ArtPollReply from src=10.0.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // A new log for each case starts the counts at zero. The same sender is used throughout,
        // so the first line of each case also shows that the kinds are limited separately.
        CapturedLog log;
        for (int i = 0; i < 100; ++i) dispatch(c.bytes);
        EXPECT_EQ(countContaining(log.lines(), c.line), 1u);
        EXPECT_EQ(countContaining(log.lines(), "suppressed"), 0u);
        time.advance(std::chrono::seconds(61));
        dispatch(c.bytes);
        EXPECT_EQ(countContaining(log.lines(), c.line), 2u);
        // Of the first 100 datagrams one wrote its line and 99 were held back. The number is
        // reported with the next line that is written, 61 seconds later.
        EXPECT_EQ(countContaining(log.lines(), "(99 similar warnings suppressed)"), 1u);
        std::string other = c.line;
        // Both addresses have eight characters, so the rest of the expected line is unchanged.
        other.replace(other.find("10.0.0.5"), 8, "10.0.0.9");
        for (int i = 0; i < 100; ++i) dispatch(c.bytes, "10.0.0.9");
        EXPECT_EQ(countContaining(log.lines(), other), 1u);
        // Two lines for the first sender and one for the second. The suppressed note is therefore
        // part of a line and not a line of its own.
        EXPECT_EQ(log.lines().size(), 3u);
    }
}

TEST_F(DispatcherTest, RegisteredInstanceIsClearedWithItsDispatcher) {
    {
        // A second dispatcher over the same table. Leaving the block destroys it, and its
        // destructor has to clear the registered pointer, or instance() would return a dead
        // object.
        ArtNetDispatcher<5> other{ArtNetHandlerMap(table.data(), table.size()), deviceInfo, scheduler};
        other.registerInstance();
        dispatcher.unregisterInstance();  // not the registered one: no effect
        EXPECT_EQ(ArtNetDispatcher<5>::instance(), &other);
    }
    EXPECT_EQ(ArtNetDispatcher<5>::instance(), nullptr);
}

class LinkFilterTest : public NodeFixture {};

TEST_F(LinkFilterTest, DatagramsFromOutsideTheEnabledLinksAreDropped) {
    FakeLinkManager links;
    auto* enabled = links.addLink("10.0.0.20", "255.255.255.0");
    auto* disabled = links.addLink("10.7.0.20", "255.255.255.0", false);
    const auto poll = wire(ArtPollMembers());

    socket->deliver(poll, ip("10.0.0.5"), ip("10.0.0.255"));  // no link recorded, source in an enabled subnet
    socket->deliver(poll, ip("10.9.0.5"), ip("10.0.0.255"));  // no link recorded, source elsewhere
    // Where a link is recorded, the link decides: this source lies in the link's own subnet, but
    // the link is disabled.
    socket->deliver(poll, ip("10.7.0.5"), ip("10.7.0.255"), disabled);
    // The opposite case: the source lies outside the subnet, but the datagram came in on an
    // enabled link.
    socket->deliver(poll, ip("10.9.0.6"), ip("10.0.0.255"), enabled);
    // The first and the last datagram got through.
    EXPECT_EQ(node.pollHandler.packetCount.load(), 2u);
}

// Every opcode at every length from 0 to 600 bytes, zero, 0xFF or random filled. What each datagram does
// is checked: under 10 bytes it is dropped uncounted; an opcode the node has no handler for is dropped
// and answered by nothing; every other datagram counts once at its handler, and one shorter than the
// handler takes (ArtRdm: 26 bytes and its message) is answered by nothing. A zero-filled ArtPoll of any
// length is padded and answered.
TEST_F(LinkFilterTest, EveryOpcodeTruncatedAtEveryLengthIsCountedDroppedOrAnswered) {
    // One output, one input and one RDM device, so that requests of several kinds find something
    // to act on.
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeOutput(0x0001), 1);
    deviceInfo.getLocalDevice().addPort(ArtNetPort::makeInput(0x0002), 2);
    node.todGateway.addStaticDevice(1, RdmUid(0x7FF7, 1));
    const std::map<uint16_t, ArtNetHandler*> handlers = {
        {artnet::OpPoll, &node.pollHandler},           {artnet::OpDmx, &node.dmxHandler},
        {artnet::OpSync, &node.syncHandler},           {artnet::OpAddress, &node.addressHandler},
        {artnet::OpInput, &node.inputHandler},         {artnet::OpIpProg, &node.ipProgHandler},
        {artnet::OpRdm, &node.rdmHandler},             {artnet::OpTodRequest, &node.todRequestHandler},
        {artnet::OpTodControl, &node.todControlHandler}};
    const uint16_t opCodes[] = {artnet::OpPoll,       artnet::OpPollReply,   artnet::OpDiagData, artnet::OpDmx,
                                artnet::OpSync,       artnet::OpAddress,     artnet::OpInput,    artnet::OpTodRequest,
                                artnet::OpTodData,    artnet::OpTodControl,  artnet::OpRdm,      artnet::OpIpProg,
                                artnet::OpIpProgReply};
    // Takes all counters at once, so that a datagram counted at a wrong handler also shows up in
    // the comparison.
    const auto counts = [&] {
        std::map<uint16_t, uint32_t> result;
        for (const auto& [opCode, handler] : handlers) result[opCode] = handler->packetCount.load();
        return result;
    };
    // The fixed seed gives the same bytes on each run, so a failing opcode and length can be
    // repeated.
    std::mt19937 random(8);
    for (uint16_t opCode : opCodes) {
        const auto found = handlers.find(opCode);
        ArtNetHandler* handler = found == handlers.end() ? nullptr : found->second;
        for (size_t length = 0; length <= 600; ++length) {
            for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x5A)}) {
                auto bytes = datagram(opCode, length, fill);
                // The random bytes start after the ID and opcode, so the datagram still goes to
                // the handler under test.
                if (fill == 0x5A)
                    for (size_t i = 10; i < length; ++i) bytes[i] = uint8_t(random());
                const auto countsBefore = counts();
                socket->clearSent();  // only this datagram's answers (a growing copy made the walk quadratic)
                socket->deliver(bytes, ip("10.0.0.5"));
                advanceAndTick(std::chrono::milliseconds(1100));  // past the reply delay
                const auto sent = socket->sent();
                const size_t answers = sent.size();
                SCOPED_TRACE(::testing::Message() << "opcode 0x" << std::hex << opCode << std::dec << " length "
                                                  << length << " fill " << int(fill));
                auto expectedCounts = countsBefore;
                if (length >= 10 && handler) ++expectedCounts[opCode];
                ASSERT_EQ(counts(), expectedCounts) << "counted at its own handler only";
                if (length < 10 || !handler) {
                    ASSERT_EQ(answers, 0u) << "dropped";
                    continue;
                }
                bool tooShort = length < handler->minLength();
                // The first condition also guards the access to byte 25. With the 0xFF filling the
                // message needs 255 + 25 = 280 bytes, so 279 is still too short.
                if (opCode == artnet::OpRdm) tooShort = length <= 25 || length < size_t(bytes[25]) + 25;
                if (opCode == artnet::OpPoll) tooShort = false;  // padded to 22 bytes
                if (tooShort) {
                    ASSERT_EQ(answers, 0u) << "too short: dropped";
                }
                // The other fillings put non-zero values into the flags and the remaining fields,
                // so an answer is demanded of the zero-filled poll only.
                if (opCode == artnet::OpPoll && fill == 0x00) {
                    const bool replied = std::any_of(sent.begin(), sent.end(), [](const auto& p) {
                        return p.data.size() >= 10 && artnet::opCodeOf(p.data.data()) == artnet::OpPollReply;
                    });
                    ASSERT_TRUE(replied) << "a poll of any length is answered";
                }
            }
        }
    }
}

}  // namespace

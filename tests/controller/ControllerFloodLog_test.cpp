// What one host's flood of datagrams writes to the log: every kind of datagram, repeated a thousand
// times from one source into the whole controller, writes a few lines, not one a datagram.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "ControllerFakes.h"
#include "artnet/ArtNetControllerTestSupport.h"
#include "artnet/ArtNetPackets.h"
#include "foundation/CapturedLog.h"
#include "llrp/LlrpConstants.h"
#include "llrp/layers/ProbeReplyLayer.h"

using namespace controllertest;

namespace {

const IPv4 kFlooder = IPv4::fromOctets(10, 0, 0, 66);
constexpr int kCopies = 1000;
// The lines one kind may write: one a call site it reaches (a handful), and a second one of each should
// a busy machine take the burst past the throttle's minute.
constexpr size_t kFewLines = 24;

std::vector<uint8_t> artNet(uint16_t opCode, size_t length) {
    std::vector<uint8_t> bytes(length, 0);
    artnet::writeHeader(bytes.data(), opCode);
    return bytes;
}

std::vector<uint8_t> llrpProbeReply(uint32_t i) {
    const auto reply = NX::LLRP::buildProbeReply(
        AcnCid(std::array<uint8_t, 16>{0x10, 0x20, uint8_t(i >> 8), uint8_t(i), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), testCid(), 7,
        NX::LLRP::ProbeReply{RdmUid(0x4444, 0x100 + i), MacAddress(2, 0, 0, 0, 0, 0x42), 0});
    const auto span = reply.span();
    return std::vector<uint8_t>(span.begin(), span.end());
}

TEST(ControllerFloodLog, EachKindOfDatagramFromOneSourceWritesAFewLines) {
    ControllerRig rig;
    const struct {
        const char* kind;
        uint16_t port;
        std::function<std::vector<uint8_t>(int)> datagram;
    } cases[] = {
        {"ArtPollReply whose names change", 6454,
         [](int i) {
             const std::string shortName = "Flood " + std::to_string(i);
             const std::string longName = "Flood node " + std::to_string(i);
             return artnetctl::bytesOf(artnetctl::pollReply(
                 {.ip = "10.0.0.66", .swOut = {1, 2, 3, 4}, .shortName = shortName.c_str(), .longName = longName.c_str()}));
         }},
        {"ArtPollReply whose ports move", 6454,
         [](int i) {
             return artnetctl::bytesOf(artnetctl::pollReply(
                 {.ip = "10.0.0.66", .subNet = uint8_t(i % 16), .swOut = {uint8_t(i % 16)}, .numPorts = uint16_t(1 + i % 4)}));
         }},
        {"ArtTodData listing new UIDs", 6454,
         [](int i) {
             return artnetctl::todData(
                 {.uidTotal = 1, .uids = {RdmUid(0x5555, uint32_t(i))}});
         }},
        {"unknown Art-Net opcode", 6454, [](int i) { return artNet(uint16_t(0x7000 + i % 64), 20); }},
        {"truncated ArtRdm", 6454, [](int) { return artNet(artnet::OpRdm, 24); }},
        {"garbled sACN", 5568,
         [](int i) {
             std::vector<uint8_t> bytes(126, uint8_t(i));
             bytes[0] = 0x00;
             bytes[1] = 0x10;
             return bytes;
         }},
        {"truncated LLRP", NX::LLRP::kLlrpPort, [](int i) { return std::vector<uint8_t>(40 + i % 20, 0x55); }},
        {"LLRP probe replies of new UIDs", NX::LLRP::kLlrpPort, [](int i) { return llrpProbeReply(uint32_t(i)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        FakeUdpSocket* socket = rig.factory.socketFor(c.port);
        ASSERT_NE(socket, nullptr);
        CapturedLog log(NXLogging::LogLevel::debug);  // the shipped level; a fresh throttle for each kind
        for (int i = 0; i < kCopies; ++i) {
            const std::vector<uint8_t> bytes = c.datagram(i);
            socket->deliver(kFlooder, bytes);
        }
        const std::vector<std::string> lines = log.lines();
        EXPECT_LE(lines.size(), kFewLines) << (lines.size() > kFewLines ? lines[kFewLines] : std::string());
    }
}

}  // namespace

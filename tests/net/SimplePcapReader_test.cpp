/*
 * Builds small captures in memory and checks which datagrams SimplePcapReader gets out of them and
 * where it stops. A bad file header makes parseCapture return false. A bad record only ends the
 * reading: the call still returns true, the packets before it are kept and one log line tells why.
 * The last test takes the same path through a file, where open has to succeed before
 * readAllPackets returns anything.
 */
#include "net/SimplePcapReader.h"

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "PcapTestSupport.h"

namespace {

using nettest::kLoopback;
using nettest::kNode;
using nettest::CaptureBuilder;
using nettest::countContaining;

TEST(SimplePcapReader, ReadsDatagramsWithAddressesPortsAndPayload) {
    const auto capture = CaptureBuilder()
                             .udp(1'000'000, kNode, 6454, kLoopback, 6454, {1, 2, 3})
                             .udp(1'500'000, kLoopback, 6454, IPv4::fromOctets(2, 255, 255, 255), 6454, {})
                             .bytes();
    std::vector<PcapPacket> packets;
    ASSERT_TRUE(SimplePcapReader::parseCapture(capture, packets));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].timestamp, 1'000'000);
    EXPECT_EQ(packets[0].sourceAddress, kNode);
    EXPECT_EQ(packets[0].destinationAddress, kLoopback);
    EXPECT_EQ(packets[0].sourcePort, 6454);
    EXPECT_EQ(packets[0].destinationPort, 6454);
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    // A datagram without payload is still a packet, not the end of the capture or a bad record.
    EXPECT_TRUE(packets[1].payload.empty());
    EXPECT_EQ(packets[1].destinationAddress, IPv4::fromOctets(2, 255, 255, 255));
}

TEST(SimplePcapReader, HeaderOptionsAndFramePadding) {
    std::vector<PcapPacket> packets;
    // IPv4 header of 24 bytes: ports at frame offset 38, payload from 46.
    ASSERT_TRUE(SimplePcapReader::parseCapture(CaptureBuilder().udp(0, kNode, 1111, kLoopback, 2222, {9, 8}, 6).bytes(), packets));
    // The 6 passed to the builder is the IPv4 header length in 4-byte words: 14 + 6 * 4 = 38 for
    // the ports, plus 8 for the UDP header = 46. A parser that assumed 20 bytes would read the
    // ports from the options.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].sourcePort, 1111);
    EXPECT_EQ(packets[0].destinationPort, 2222);
    EXPECT_EQ(packets[0].payload, (std::vector<uint8_t>{9, 8}));
    // A 60-byte minimum Ethernet frame with 4 payload bytes: the 14 padding bytes come along.
    ASSERT_TRUE(SimplePcapReader::parseCapture(CaptureBuilder().udp(0, kNode, 1, kLoopback, 2, {1, 2, 3, 4}, 5, 60).bytes(),
                                               packets));
    // Still one, although the vector held a packet before the call: parseCapture replaces its
    // content and does not append.
    ASSERT_EQ(packets.size(), 1u);
    // 60 - 42 header bytes = 18. The payload runs to the end of the captured frame and is not cut
    // to the length in the UDP header.
    EXPECT_EQ(packets[0].payload.size(), 18u);
}

// A damaged capture and what must be left of it. headerAccepted is the return value, and packets
// counts the datagrams read before the damage.
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> capture;
    bool headerAccepted;
    size_t packets;
    const char* logLine;
};

class MalformedCapture : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedCapture, IsRefusedOrEndsWithALogLine) {
    const MalformedCase& c = GetParam();
    // Has to exist before parseCapture runs in order to catch its lines.
    CapturedLog log;
    std::vector<PcapPacket> packets;
    EXPECT_EQ(SimplePcapReader::parseCapture(c.capture, packets), c.headerAccepted);
    EXPECT_EQ(packets.size(), c.packets);
    // Exactly one line: reading ends at the first bad record and does not go on to complain about
    // later ones.
    EXPECT_EQ(countContaining(log.lines(), c.logLine), 1u) << c.logLine;
}

// Only the start matters here: the parser refuses the capture at the magic number.
std::vector<uint8_t> pcapngStart() {
    return {0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0, 0, 0};
}

// The two length cases reach different checks. 2147483647 is over the record cap, while 5000 is
// under it and fails only because 100 bytes follow. ArpAsThirdRecord has a good datagram after the
// ARP frame, yet two packets are expected, since nothing past the bad record is read. Records
// count from 1 in the log lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedCapture,
    ::testing::Values(
        MalformedCase{"HugeCapturedLength",
                      CaptureBuilder().udp(0, kNode, 1, kLoopback, 2, {1}).raw(1, {0, 1, 2}, 0x7FFFFFFF).bytes(), true, 1,
                      "Failed to read packet data: record 2 claims 2147483647 bytes"},
        MalformedCase{"LengthBeyondTheFile",
                      CaptureBuilder().udp(0, kNode, 1, kLoopback, 2, {1}).raw(1, std::vector<uint8_t>(100, 0), 5000).bytes(),
                      true, 1, "more than the file has left"},
        MalformedCase{"TruncatedRecord", CaptureBuilder().udp(0, kNode, 1, kLoopback, 2, {1}).udp(1, kNode, 1, kLoopback, 2, {1, 2, 3}).truncate(2).bytes(),
                      true, 1, "Failed to read packet data"},
        MalformedCase{"ArpAsThirdRecord",
                      CaptureBuilder().udp(0, kNode, 1, kLoopback, 2, {1}).udp(1, kNode, 1, kLoopback, 2, {2}).arp(2).udp(3, kNode, 1, kLoopback, 2, {3}).bytes(),
                      true, 2, "PCAP reading stopped at record 3: not an Ethernet/IPv4/UDP datagram"},
        MalformedCase{"ShortFrame", CaptureBuilder().raw(0, {1, 2, 3}).bytes(), true, 0, "PCAP reading stopped at record 1"},
        MalformedCase{"BigEndian", CaptureBuilder(0xD4C3B2A1).bytes(), false, 0,
                      "PCAP file uses different endianness - byte swapping not implemented"},
        MalformedCase{"Nanoseconds", CaptureBuilder(0xA1B23C4D).bytes(), false, 0, "Invalid PCAP magic number: 0xa1b23c4d"},
        MalformedCase{"Pcapng", pcapngStart(), false, 0, "Invalid PCAP magic number: 0xa0d0d0a"},
        MalformedCase{"ShortHeader", std::vector<uint8_t>{0xD4, 0xC3, 0xB2}, false, 0, "Failed to read PCAP file header"}),
    [](const auto& info) { return std::string(info.param.name); });

// The record-size cap on its own: a record of exactly the cap is read, one byte more is refused, both
// lying wholly inside the file.
TEST(SimplePcapReader, RecordsUpToTheCapAreReadAndOneByteMoreIsRefused) {
    // 262144 bytes, as the message for one byte more shows below.
    constexpr uint32_t kCap = SimplePcapReader::kMaxCapturedLength;
    std::vector<PcapPacket> packets;
    {
        // Each block has its own log, so the counts cover one parse only.
        CapturedLog log;
        // The first frame is padded to exactly the cap. The small datagram after it shows that
        // reading goes on at the right offset.
        const auto capture = CaptureBuilder()
                                 .udp(0, kNode, 1, kLoopback, 2, {1, 2, 3, 4}, 5, kCap)
                                 .udp(1, kNode, 1, kLoopback, 2, {5})
                                 .bytes();
        ASSERT_TRUE(SimplePcapReader::parseCapture(capture, packets));
        ASSERT_EQ(packets.size(), 2u);
        EXPECT_EQ(packets[0].payload.size(), kCap - 42u);  // Ethernet, IPv4 and UDP headers: 42 bytes
        EXPECT_EQ(packets[1].payload, (std::vector<uint8_t>{5}));
        EXPECT_EQ(countContaining(log.lines(), "Failed to read packet data"), 0u);
    }
    {
        CapturedLog log;
        // Record 2 really has kCap + 1 bytes behind it, so the check against the rest of the file
        // cannot be what refuses it. Record 3 is good but is never reached.
        const auto capture = CaptureBuilder()
                                 .udp(0, kNode, 1, kLoopback, 2, {1})
                                 .raw(1, std::vector<uint8_t>(kCap + 1, 0), kCap + 1)
                                 .udp(2, kNode, 1, kLoopback, 2, {3})
                                 .bytes();
        ASSERT_TRUE(SimplePcapReader::parseCapture(capture, packets));
        EXPECT_EQ(packets.size(), 1u);
        EXPECT_EQ(countContaining(log.lines(), "Failed to read packet data: record 2 claims 262145 bytes, more than a "
                                               "capture record may hold"),
                  1u);
    }
}

TEST(SimplePcapReader, FileReading) {
    // Declared first and so destroyed last, after the reader that may still have a file open in
    // it.
    nettest::TempDir dir;
    CapturedLog log;
    SimplePcapReader reader;
    EXPECT_FALSE(reader.open(dir.file("missing.pcap")));
    EXPECT_EQ(countContaining(log.lines(), "Failed to open PCAP file: " + dir.file("missing.pcap")), 1u);
    // Reading after a failed open gives an empty list and a log line, not an exception.
    EXPECT_TRUE(reader.readAllPackets().empty());
    EXPECT_EQ(countContaining(log.lines(), "PCAP file not open"), 1u);

    CaptureBuilder()
        .udp(5, kNode, 6454, kLoopback, 6454, {1})
        .raw(6, std::vector<uint8_t>(64, 0), 1u << 30)  // must not reserve a gigabyte
        .save(dir.file("capture.pcap"));
    // The same reader is used again: a failed open must not spoil the next one.
    ASSERT_TRUE(reader.open(dir.file("capture.pcap")));
    // The second record claims 1073741824 bytes and has 64, so only the datagram before it counts.
    EXPECT_EQ(reader.readAllPackets().size(), 1u);
    const auto lines = log.lines();
    EXPECT_EQ(countContaining(lines, "PCAP header: version 2.4, network type 1"), 1u);
    EXPECT_EQ(countContaining(lines, "Successfully opened PCAP file: "), 1u);
    EXPECT_EQ(countContaining(lines, "Read 1 UDP packets from PCAP file"), 1u);

    // Linux lets a directory be opened for reading and fails only the read, so a check of the open
    // alone would let it through.
    EXPECT_FALSE(reader.open(dir.path()));  // a directory is not a capture
}

}  // namespace

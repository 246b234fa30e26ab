/*
 * Checks packet capture from the bytes of a single record up to sockets that record their traffic
 * while passing it on. Most socket tests switch capture on in the process-wide NXConfig, wrap a
 * fake or real socket, send datagrams through it and parse the resulting file again. Capture has
 * to be configured before a socket is opened, because opening is what names and creates the file.
 * Records are held in memory at first, so a test flushes or closes the capture, or lets its time
 * window end, before it reads the file. The limits on time and bytes are driven by a manual clock
 * and a shared budget.
 */
#include "net/PcapCapturingUdpSocket.h"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "PcapTestSupport.h"
#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "net/BoostUdpSocket.h"
#include "net/NXX86NetworkLink.h"
#include "net/SimplePcapReader.h"
#include "net/testbed/NetTestbed.h"
#include "support/Peers.h"

namespace {

using nettest::kLoopback;
using namespace std::chrono_literals;
using nettest::countContaining;
using nettest::readFile;
using nettest::TempDir;

// Puts the value together byte by byte, so neither the host's byte order nor the pointer's
// alignment matters: 0x08, 0x00 gives 0x0800.
uint16_t read16be(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The ones'-complement sum of an IPv4 header's 16-bit words; 0xFFFF when its checksum is right.
uint16_t onesComplementSum(const uint8_t* header, size_t length) {
    // The 32-bit sum collects the carries, which are then folded back into the low 16 bits:
    // 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF. The stored checksum is summed along with the other
    // words, which is why a correct header gives all ones.
    uint32_t sum = 0;
    // Reads two bytes at a time, so the length must be even.
    for (size_t i = 0; i < length; i += 2) sum += read16be(header + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}

// Capture settings for one test, switched off again afterwards.
class CaptureSettings {
public:
    // Changes settings of the whole process, so it must exist before the sockets it is meant for
    // are opened. Tests declare it after the TempDir and before the socket, so at the end the
    // socket goes first, then capture is switched off, then the directory object goes.
    CaptureSettings(const std::string& directory, const std::string& session) {
        NXConfig::instance()->configurePacketCapture(true, directory.c_str(), session.c_str());
    }
    ~CaptureSettings() { NXConfig::instance()->configurePacketCapture(false, "", ""); }
};

// An inner socket that records what passes through and can play a received datagram.
class InnerSocket : public NXUdpSocket {
public:
    void open(uint16_t port) override { opens.push_back({port, nullptr}); }
    void open(uint16_t port, NXNetworkLinkInterface* link) override { opens.push_back({port, link}); }
    void close() override { ++closes; }
    bool sendPacket(IPv4, uint16_t, std::span<const uint8_t>, NXNetworkLinkInterface*) override {
        ++sends;
        // False unless a test changes it, so the tests can see that the wrapper passes the inner
        // result on and records the datagram even when the send reports failure.
        return sendResult;
    }
    bool sendPacketWithMulticastTtl(IPv4 ip, uint16_t port, std::span<const uint8_t> data, uint8_t ttl,
                                    NXNetworkLinkInterface* link) override {
        lastTtl = ttl;
        // Goes through sendPacket so that `sends` counts both kinds of send.
        return sendPacket(ip, port, data, link);
    }
    void subscribeMulticast(IPv4, NXNetworkLinkInterface*) override { ++joins; }
    void unsubscribeMulticast(IPv4, NXNetworkLinkInterface*) override {}
    // A fixed answer that the wrapper is expected to pass on.
    bool hadPortConflictAtOpen() const override { return true; }
    // Runs the registered callback on the caller's thread before returning, so a test can look at
    // its inbox at once without waiting. Without a callback the datagram is dropped.
    void receive(IPv4 source, uint16_t sourcePort, std::vector<uint8_t> data) {
        ConnectionInfo info;
        info.sourceIp = source;
        info.sourcePort = sourcePort;
        if (callback_) callback_(info, data);
    }

    std::vector<std::pair<uint16_t, NXNetworkLinkInterface*>> opens;
    int closes = 0, sends = 0, joins = 0;
    uint8_t lastTtl = 0;
    bool sendResult = false;
};

// Makes InnerSockets and hands each over to whoever takes it.
class HandingOverFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        // Replaces the socket made before. If nobody took that one it is destroyed here, so a
        // reference from createSocket is good only until the next call unless the socket was
        // taken.
        made_ = std::make_unique<InnerSocket>();
        return *made_;
    }
    std::unique_ptr<NXUdpSocket> takeSocket(NXUdpSocket* socket) override {
        // Only the latest socket that has not been taken can be handed over. After the move made_
        // is null, so asking for the same socket again gives nullptr.
        if (socket != made_.get()) return nullptr;
        return std::move(made_);
    }

private:
    std::unique_ptr<InnerSocket> made_;
};

TEST(SimplePcapWriter, WritesTheDocumentedLayout) {
    TempDir dir;
    SimplePcapWriter writer;
    ASSERT_TRUE(writer.open(dir.file("a.pcap")));
    const std::vector<uint8_t> payload(10, 0xAB);
    writer.writeUdpPacket(IPv4::fromOctets(10, 0, 0, 5), kLoopback, 6454, 6455, payload, 64, 3'000'042us);
    writer.close();
    const auto file = readFile(dir.file("a.pcap"));
    // Global header, record header, then the frame: 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and
    // 10 of payload make 52.
    ASSERT_EQ(file.size(), 24u + 16u + 52u);
    const std::vector<uint8_t> globalHeader{0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0xff, 0xff, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 24), globalHeader);
    uint32_t record[4];
    // Copied out because the file's bytes need not be aligned for 32-bit access. The words are
    // read in host byte order, so the writer is expected to use that order too.
    std::memcpy(record, file.data() + 24, 16);
    // The time 3'000'042us is split into 3 whole seconds and 42 microseconds. The two lengths
    // after it are equal because nothing of the frame was cut off.
    EXPECT_EQ(record[0], 3u);
    EXPECT_EQ(record[1], 42u);
    EXPECT_EQ(record[2], 52u);
    EXPECT_EQ(record[3], 52u);
    // The first record's frame starts at 24 + 16 = 40, and its IPv4 header follows the 14 Ethernet
    // bytes.
    const uint8_t* ip = file.data() + 40 + 14;
    EXPECT_EQ(read16be(file.data() + 40 + 12), 0x0800);
    EXPECT_EQ(ip[0], 0x45);
    // The IPv4 total length is 20 + 8 + 10 = 38. The UDP length checked below leaves out the IPv4
    // header: 8 + 10 = 18.
    EXPECT_EQ(read16be(ip + 2), 38);
    EXPECT_EQ(ip[8], 64);
    EXPECT_EQ(ip[9], 17);
    EXPECT_EQ(onesComplementSum(ip, 20), 0xFFFF);
    const uint8_t* udp = ip + 20;
    EXPECT_EQ(read16be(udp), 6454);
    EXPECT_EQ(read16be(udp + 2), 6455);
    EXPECT_EQ(read16be(udp + 4), 18);
    EXPECT_EQ(read16be(udp + 6), 0);  // no checksum

    SimplePcapWriter::IPv4Header zeroLength;
    // Version 4 with a header length of zero words. There is nothing to sum, and the complement of
    // 0 is 0xFFFF.
    zeroLength.versionAndHeaderLength = 0x40;
    EXPECT_EQ(SimplePcapWriter::calculateIPv4Checksum(zeroLength), 0xFFFF);
}

// Records gather in memory: the file grows in whole records once a bound is reached, and whatever is
// still held when the capture is flushed (by itself or with every writer of the process), reopened or
// closed reaches the file, in order.
TEST(SimplePcapWriter, HeldRecordsReachTheFileWholeAndInOrder) {
    TempDir dir;
    const std::string path = dir.file("held.pcap");
    constexpr size_t kHeader = 24, kRecord = 16 + SimplePcapWriter::kFrameOverhead + 1000;
    // Reads the file anew on each call, so it shows what the writer has written out and not what
    // it still holds.
    const auto parse = [&] {
        std::vector<PcapPacket> packets;
        EXPECT_TRUE(SimplePcapReader::parseCapture(readFile(path), packets));
        return packets;
    };
    // The number n goes into the source port, the time and the payload, so a lost, repeated or
    // swapped record shows up. Payload bytes repeat after 256 records, but the ports do not.
    const auto write = [&](SimplePcapWriter& writer, int first, int count) {
        for (int n = first; n < first + count; ++n) {
            const std::vector<uint8_t> payload(1000, uint8_t(n));
            writer.writeUdpPacket(kLoopback, kLoopback, uint16_t(1000 + n), 5568, payload, 64,
                                  std::chrono::microseconds(1'000'000 + n));
        }
    };
    const auto expectRecords = [&](int count) {
        const auto packets = parse();
        // Guards the indexing below. Inside a lambda the assertion leaves only the lambda, so the
        // remaining endings are still tried.
        ASSERT_EQ(packets.size(), size_t(count));
        for (int n = 0; n < count; ++n) {
            EXPECT_EQ(packets[size_t(n)].sourcePort, 1000 + n);
            EXPECT_EQ(packets[size_t(n)].payload, std::vector<uint8_t>(1000, uint8_t(n)));
        }
    };
    // How each capture ends: records still held must all be there afterwards.
    const std::vector<std::pair<const char*, std::function<void(SimplePcapWriter&)>>> endings{
        {"close", [](SimplePcapWriter& writer) { writer.close(); }},
        {"flush", [](SimplePcapWriter& writer) { writer.flush(); }},
        {"reopen", [&](SimplePcapWriter& writer) { writer.open(dir.file("other.pcap")); }},
        {"destroy", [](SimplePcapWriter&) {}},
        // (after "destroy": a writer gone must be off the process's list that flushAll walks)
        {"flush all", [](SimplePcapWriter&) { SimplePcapWriter::flushAll(); }},
    };
    // Rounds up to the smallest number of records that reaches the size bound. With a bound of 10
    // and records of 4 it would be (10 + 3) / 4 = 3.
    const int bound = int((SimplePcapWriter::kFlushBytes + kRecord - 1) / kRecord);
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        {
            // (on the heap: a stale entry on the process's list must not point at the next case's writer)
            const auto owned = std::make_unique<SimplePcapWriter>();
            SimplePcapWriter& writer = *owned;
            // Each case opens the same path, so this must also empty the file the case before it
            // filled; the size check below would notice if it did not.
            ASSERT_TRUE(writer.open(path));
            write(writer, 0, 1);
            EXPECT_EQ(readFile(path).size(), kHeader) << "one record is held, not written";
            // Past the size bound the held records go out whole; the ones after them wait.
            write(writer, 1, bound + 2);
            // By now bound + 3 records were passed in, numbered 0 to bound + 2, so at least one
            // batch must have gone out.
            const size_t size = readFile(path).size();
            EXPECT_GE(size, kHeader + SimplePcapWriter::kFlushBytes);
            EXPECT_EQ((size - kHeader) % kRecord, 0u) << "whole records only";
            end(writer);
            // The "destroy" ending does nothing by itself, so its records may still be held here
            // and are checked only after the scope.
            if (std::string(name) != "destroy") expectRecords(bound + 3);
        }
        // Checked again once the writer is gone: its destructor must neither lose records nor
        // write them a second time.
        expectRecords(bound + 3);
    }
}

TEST(SimplePcapWriter, UnwritableFileIsReported) {
    CapturedLog log;
    SimplePcapWriter writer;
    EXPECT_FALSE(writer.open("/nonexistent-dir-for-korv/x.pcap"));
    // The log capture is set up before the failing open, so it sees the message, which must appear
    // exactly once.
    EXPECT_EQ(countContaining(log.lines(), "Failed to open PCAP file: /nonexistent-dir-for-korv/x.pcap"), 1u);
    const uint8_t data[] = {1};
    writer.writeUdpPacket(kLoopback, kLoopback, 1, 2, data, 64, {});  // does nothing
}

// The session is joined with a dash, and both vanish when it is empty. A trailing slash on the
// directory is not doubled, and an empty directory leaves the bare file name.
TEST(PcapCapturingUdpSocket, FileNames) {
    const IPv4 link = IPv4::fromOctets(192, 168, 1, 10);
    EXPECT_EQ(PcapCapturingUdpSocket::buildCaptureFilePath("/logs", "korvset_udp", "2026-03-05T07-08-09Z", 6454, nullptr),
              "/logs/korvset_udp-2026-03-05T07-08-09Z_port6454.pcap");
    EXPECT_EQ(PcapCapturingUdpSocket::buildCaptureFilePath("/logs/", "korvset_udp", "2026-03-05T07-08-09Z", 6454, &link),
              "/logs/korvset_udp-2026-03-05T07-08-09Z_port6454_link192.168.1.10.pcap");
    EXPECT_EQ(PcapCapturingUdpSocket::buildCaptureFilePath("", "korvset_udp", "", 6454, nullptr), "korvset_udp_port6454.pcap");
}

TEST(PcapCapturingUdpSocket, RecordsSentAndReceivedDatagrams) {
    TempDir dir;
    CaptureSettings settings(dir.path(), "");
    auto inner = std::make_unique<InnerSocket>();
    // The wrapper takes ownership in the next step. This pointer stays usable as long as the
    // wrapper lives.
    InnerSocket* innerSocket = inner.get();
    PcapCapturingUdpSocket socket(std::move(inner), "korvset_udp");
    nettest::Inbox inbox;
    socket.registerCallback(inbox.callback());
    socket.open(6454);
    EXPECT_EQ(socket.captureFilePath(), dir.file("korvset_udp_port6454.pcap"));

    const uint8_t data[] = {1, 2, 3};
    EXPECT_FALSE(socket.sendPacket(IPv4::fromOctets(2, 255, 255, 255), 6454, data, nullptr));  // recorded anyway
    EXPECT_FALSE(socket.sendPacketWithMulticastTtl(IPv4::fromOctets(239, 255, 0, 1), 5568, data, 4, nullptr));
    EXPECT_EQ(innerSocket->lastTtl, 4);
    innerSocket->receive(IPv4::fromOctets(10, 0, 0, 5), 6454, {7, 7});
    EXPECT_EQ(inbox.items().size(), 1u);
    socket.subscribeMulticast(IPv4::fromOctets(239, 255, 0, 1), nullptr);
    EXPECT_EQ(innerSocket->joins, 1);
    EXPECT_TRUE(socket.hadPortConflictAtOpen());

    // The socket is still open and three small records may all be in memory, so they must be
    // written out before the file is read.
    socket.flushCapture();
    std::vector<PcapPacket> packets;
    ASSERT_TRUE(SimplePcapReader::parseCapture(readFile(socket.captureFilePath()), packets));
    ASSERT_EQ(packets.size(), 3u);
    // No link was given, so loopback stands in for the local address: as the source of sent
    // datagrams and as the destination of received ones, there together with the opened port.
    EXPECT_EQ(packets[0].sourceAddress, kLoopback);
    EXPECT_EQ(packets[0].sourcePort, 6454);
    EXPECT_EQ(packets[0].destinationAddress, IPv4::fromOctets(2, 255, 255, 255));
    EXPECT_EQ(packets[2].sourceAddress, IPv4::fromOctets(10, 0, 0, 5));
    EXPECT_EQ(packets[2].destinationAddress, kLoopback);
    EXPECT_EQ(packets[2].destinationPort, 6454);
    const auto file = readFile(socket.captureFilePath());
    // The first record ends at 24 + 16 + 42 + 3 = 85. Another record header and Ethernet header
    // lead to the second IPv4 header at 115, and its TTL is 8 bytes further on.
    const size_t secondRecordIp = 24 + 16 + 42 + 3 + 16 + 14;
    EXPECT_EQ(file[secondRecordIp + 8], 4);  // the multicast TTL

    // Reopening truncates the file.
    socket.close();
    socket.open(6454);
    // Only the global header is left.
    EXPECT_EQ(readFile(socket.captureFilePath()).size(), 24u);
}

TEST(PcapCapturingUdpSocket, LinkAddressNamesTheFileAndSendsFromIt) {
    TempDir dir;
    CaptureSettings settings(dir.path(), "s1");
    // Declared before the socket that is opened with its address, so that the link outlives the
    // socket.
    NXX86NetworkLink link("eth0");
    link.setIpAddress(IPv4::fromOctets(192, 168, 1, 10));
    link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
    PcapCapturingUdpSocket socket(std::make_unique<InnerSocket>(), "korvset_udp");
    socket.open(6454, &link);
    EXPECT_EQ(socket.captureFilePath(), dir.file("korvset_udp-s1_port6454_link192.168.1.10.pcap"));
    const uint8_t data[] = {1};
    socket.sendPacket(IPv4::fromOctets(192, 168, 1, 20), 6454, data, &link);
    socket.flushCapture();
    std::vector<PcapPacket> packets;
    ASSERT_TRUE(SimplePcapReader::parseCapture(readFile(socket.captureFilePath()), packets));
    ASSERT_EQ(packets.size(), 1u);
    // The sender is the link's address here, not the loopback address used when there is no link.
    EXPECT_EQ(packets[0].sourceAddress, IPv4::fromOctets(192, 168, 1, 10));
}

TEST(PcapCapturingUdpSocket, NoFileForPortZeroOrWhenCaptureIsOff) {
    TempDir dir;
    {
        CaptureSettings settings(dir.path(), "");
        PcapCapturingUdpSocket socket(std::make_unique<InnerSocket>(), "korvset_udp");
        socket.open(0);
        EXPECT_TRUE(socket.captureFilePath().empty());
    }
    // The settings object above is gone, so capture is off for this socket. The check that the
    // directory is empty covers both halves of the test.
    PcapCapturingUdpSocket off(std::make_unique<InnerSocket>(), "korvset_udp");
    off.open(6454);
    EXPECT_TRUE(off.captureFilePath().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A manual clock that counts how often the monotonic time is read.
class CountingClock : public NXManualSystemTime {
public:
    using NXManualSystemTime::NXManualSystemTime;
    int64_t getMonotonicTimeInMicroseconds() const override {
        // Counts and then defers to the manual clock, so time behaves as usual while readings are
        // being counted.
        ++reads;
        return NXManualSystemTime::getMonotonicTimeInMicroseconds();
    }
    // Mutable because the counting method is const.
    mutable std::atomic<int> reads{0};
};

TEST(PcapCapturingUdpSocket, StopsRecordingAfter900Seconds) {
    CountingClock clock(0, 5'000'000);
    // Creating the clock has to make it the process's time source. Otherwise advancing it would
    // not move the capture window and the rest would prove nothing.
    ASSERT_EQ(NXSystemTimeInterface::getInstance(), &clock);
    TempDir dir;
    CaptureSettings settings(dir.path(), "");
    auto inner = std::make_unique<InnerSocket>();
    InnerSocket* innerSocket = inner.get();
    PcapCapturingUdpSocket socket(std::move(inner), "korvset_udp");
    socket.open(6454);
    const uint8_t data[] = {1};
    socket.sendPacket(kLoopback, 1, data, nullptr);
    // One microsecond short of 900 seconds since the open, so the second datagram is still
    // recorded. The next step reaches 900 seconds exactly, which already counts as expired.
    clock.advance(899'999'999us);
    socket.sendPacket(kLoopback, 2, data, nullptr);
    clock.advance(1us);
    EXPECT_TRUE(socket.isCaptureTimeoutExpired());
    socket.sendPacket(kLoopback, 3, data, nullptr);
    // Once the window has ended a datagram, sent or received, costs no clock reading (nor lock).
    const int readsAtClose = clock.reads.load();
    for (int i = 0; i < 50; ++i) {
        socket.sendPacket(kLoopback, 4, data, nullptr);
        innerSocket->receive(nettest::kNode, 4, {1});
    }
    EXPECT_EQ(clock.reads.load(), readsAtClose);
    // Three sends before the loop and 50 in it; the 50 received datagrams do not count as sends.
    EXPECT_EQ(innerSocket->sends, 53);  // the socket goes on working
    std::vector<PcapPacket> packets;  // the end of the window wrote out what was held
    ASSERT_TRUE(SimplePcapReader::parseCapture(readFile(socket.captureFilePath()), packets));
    EXPECT_EQ(packets.size(), 2u);

    // Switching capture off stops recording at once.
    socket.close();
    // Opening again empties the file and starts a new window.
    socket.open(6454);
    NXConfig::instance()->setPacketCaptureEnabled(false);
    socket.sendPacket(kLoopback, 4, data, nullptr);
    NXConfig::instance()->setPacketCaptureEnabled(true);
    socket.sendPacket(kLoopback, 5, data, nullptr);
    socket.flushCapture();
    // The vector still holds two packets from the parse before. The expected size of one relies on
    // parseCapture replacing the contents.
    ASSERT_TRUE(SimplePcapReader::parseCapture(readFile(socket.captureFilePath()), packets));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].destinationPort, 5);

    // The capture opened again closes at its own window's end, and is left alone after it.
    clock.advance(900s);
    // This send finds the window over and closes the capture, so the count taken after it must not
    // rise with the next send.
    socket.sendPacket(kLoopback, 6, data, nullptr);
    const int readsAtSecondClose = clock.reads.load();
    socket.sendPacket(kLoopback, 7, data, nullptr);
    EXPECT_EQ(clock.reads.load(), readsAtSecondClose);
    ASSERT_TRUE(SimplePcapReader::parseCapture(readFile(socket.captureFilePath()), packets));
    EXPECT_EQ(packets.size(), 1u);
}

// The sockets of one factory share one byte budget: a flood into one port fills at most that much of
// the disk, every socket stops recording once it is spent (with one warning), and what was recorded stays
// in the files, whole records only.
TEST(PcapCapturingUdpSocketFactory, SocketsShareOneByteBudget) {
    TempDir dir;
    CaptureSettings settings(dir.path(), "");
    constexpr size_t kPayload = 100;
    constexpr uint64_t kRecord = 16 + SimplePcapWriter::kFrameOverhead + kPayload;
    // An exact multiple of the record size, so the 50th record uses up the budget and the 51st
    // finds no room.
    auto budget = std::make_shared<PcapByteBudget>(50 * kRecord);
    PcapCapturingUdpSocketFactory factory(std::make_unique<HandingOverFactory>(), "korvset_udp", budget);
    NXUdpSocket& first = factory.createSocket();
    NXUdpSocket& second = factory.createSocket();
    first.open(6454);
    second.open(5568);
    CapturedLog log;
    const std::vector<uint8_t> data(kPayload, 0x42);
    for (int i = 0; i < 1000; ++i) first.sendPacket(kLoopback, 6454, data, nullptr);
    second.sendPacket(kLoopback, 5568, data, nullptr);
    // Exactly 50 records are charged: the file headers do not count, nor do the 950 refused
    // datagrams or the one from the second socket.
    EXPECT_EQ(budget->used(), 50 * kRecord);
    EXPECT_EQ(countContaining(log.lines(), "Packet capture stopped"), 1u);
    // Casting the reference throws if the factory did not wrap the socket, which fails the test.
    auto& firstCapture = dynamic_cast<PcapCapturingUdpSocket&>(first);
    auto& secondCapture = dynamic_cast<PcapCapturingUdpSocket&>(second);
    firstCapture.flushCapture();
    secondCapture.flushCapture();
    std::vector<PcapPacket> packets;
    ASSERT_TRUE(SimplePcapReader::parseCapture(readFile(firstCapture.captureFilePath()), packets));
    EXPECT_EQ(packets.size(), 50u);
    ASSERT_TRUE(SimplePcapReader::parseCapture(readFile(secondCapture.captureFilePath()), packets));
    // The second file is still a valid capture with just its header, because it was opened before
    // the budget ran out.
    EXPECT_TRUE(packets.empty());
}

// Does not override takeSocket and goes on owning its sockets, unlike HandingOverFactory. The
// vector may grow without moving the sockets, since it holds only pointers to them.
class KeepingFactory : public UdpSocketFactory {
public:
    bool canCreateSocket() override { return true; }
    NXUdpSocket& createSocket() override {
        sockets.push_back(std::make_unique<InnerSocket>());
        return *sockets.back();
    }
    std::vector<std::unique_ptr<InnerSocket>> sockets;
};

TEST(PcapCapturingUdpSocketFactory, WrapsWhatItCanOwn) {
    PcapCapturingUdpSocketFactory wrapping(std::make_unique<BoostUdpFactory>(), "korvset_udp");
    NXUdpSocket& wrapped = wrapping.createSocket();
    EXPECT_NE(dynamic_cast<PcapCapturingUdpSocket*>(&wrapped), nullptr);
    // The wrapping factory can itself give up a socket, and it must hand over the wrapper and not
    // the socket inside.
    auto taken = wrapping.takeSocket(&wrapped);
    EXPECT_EQ(taken.get(), &wrapped);

    auto keeping = std::make_unique<KeepingFactory>();
    KeepingFactory* inner = keeping.get();
    PcapCapturingUdpSocketFactory overKeeping(std::move(keeping), "korvset_udp");
    NXUdpSocket& plain = overKeeping.createSocket();
    // The inner factory does not give the socket up, so the wrapping one returns it as it is,
    // without capture.
    EXPECT_EQ(&plain, inner->sockets.back().get());
}

// The capturing socket over the host socket, checked by tshark.
TEST(PcapCapturingUdpSocket, CaptureOpensCleanlyInTshark) {
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    TempDir dir;
    CaptureSettings settings(dir.path(), "t1");
    PcapCapturingUdpSocketFactory factory(std::make_unique<BoostUdpFactory>(), "korvset_udp");
    NXUdpSocket& receiver = factory.createSocket();
    nettest::Inbox inbox;
    receiver.registerCallback(inbox.callback());
    BoostUdpSocket probe;  // find a free port for the receiver
    probe.open(0);
    // The receiver needs a real port number in advance, because a socket opened on port 0 gets no
    // capture file.
    const uint16_t port = probe.boundPort();
    probe.close();
    receiver.open(port);
    NXUdpSocket& sender = factory.createSocket();
    sender.open(uint16_t(port + 1));
    // From an empty datagram to the largest UDP payload over IPv4: 65535 - 20 - 8 = 65507.
    const std::vector<size_t> sizes{0, 10, 1400, 65507};
    for (size_t size : sizes) ASSERT_TRUE(sender.sendPacket(kLoopback, port, nettest::bytes(size), nullptr));
    // All datagrams must have come in before the sockets are closed, or the receiver's file would
    // lack some of them.
    ASSERT_EQ(inbox.waitFor(sizes.size()).size(), sizes.size());
    receiver.close();
    sender.close();

    const std::string file = dir.file("korvset_udp-t1_port" + std::to_string(port) + ".pcap");
    ASSERT_TRUE(std::filesystem::exists(file));
    // The IPv4 checksum check is switched on explicitly so that the status field gives a verdict.
    // With -n tshark does not look up names.
    const auto result = korvtest::runCommand({"tshark", "-n", "-r", file, "-o", "ip.check_checksum:TRUE", "-T", "fields",
                                              "-e", "ip.checksum.status", "-e", "udp.checksum.status", "-e", "udp.length",
                                              "-e", "_ws.malformed", "-e", "_ws.expert.severity"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::vector<std::string> rows;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // When run as root, tshark may put a notice into the output, which is not a packet row.
        if (line.rfind("Running as user", 0) == 0 || line.empty()) continue;
        rows.push_back(line);
    }
    ASSERT_EQ(rows.size(), sizes.size()) << result.output;
    // The UDP length includes its 8 header bytes: payloads of 0 and 1400 give 8 and 1408. The two
    // tabs at the end enclose the empty fields for malformed data and expert severity.
    for (size_t i = 0; i < sizes.size(); ++i) {
        // checksum good (1), UDP checksum not present (3), the right length, nothing malformed.
        EXPECT_EQ(rows[i], "1\t3\t" + std::to_string(sizes[i] + 8) + "\t\t") << result.output;
    }
}

}  // namespace

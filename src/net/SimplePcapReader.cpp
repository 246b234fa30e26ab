/*
 * Turns a capture, read from a regular file or from memory, into a list of UDP datagrams. Both
 * sources share one record loop, readRecords, which knows them only through two callables: one
 * fetches an exact number of bytes, the other tells how many are left. The loop hands the bytes of
 * a record to parseFrame and stops at the first that gives no datagram. For a file, open() has to
 * succeed first: it checks the global header and leaves the position at the first record, where
 * readAllPackets() goes on.
 */
#include "net/SimplePcapReader.h"

#include <cstring>
#include <sstream>

#include <sys/stat.h>

#include "foundation/NXLogging.h"

namespace {

using NXLogging::LogLevel;
using NXLogging::logPlain;

constexpr uint32_t kMagic = 0xA1B2C3D4;
constexpr uint32_t kSwappedMagic = 0xD4C3B2A1;
constexpr size_t kGlobalHeaderSize = 24;
constexpr size_t kRecordHeaderSize = 16;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint8_t kProtocolUdp = 17;

uint16_t read16be(const uint8_t* at) { return uint16_t(at[0] << 8 | at[1]); }
// The first byte is widened before its shift: as a plain int, a value of 0x80 or more would reach
// the sign bit. The bytes C0 A8 01 02 give 0xC0A80102.
uint32_t read32be(const uint8_t* at) { return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3]; }
template <class T>
T readNative(const uint8_t* at) {
    T value;
    // Copied instead of cast, because a header field may lie at an address not aligned for T.
    std::memcpy(&value, at, sizeof value);
    return value;
}

bool checkGlobalHeader(const uint8_t* header) {
    // Read in this machine's byte order, so a file from a machine of the other order shows its
    // four bytes reversed and meets kSwappedMagic.
    const uint32_t magic = readNative<uint32_t>(header);
    if (magic == kMagic) {
        logPlain(LogLevel::info, "PCAP header: version " + std::to_string(readNative<uint16_t>(header + 4)) + "." +
                                     std::to_string(readNative<uint16_t>(header + 6)) + ", network type " +
                                     std::to_string(readNative<uint32_t>(header + 20)));
        return true;
    }
    if (magic == kSwappedMagic) {
        logPlain(LogLevel::warning, "PCAP file uses different endianness - byte swapping not implemented");
        return false;
    }
    std::ostringstream text;
    text << "Invalid PCAP magic number: 0x" << std::hex << magic;
    logPlain(LogLevel::error, text.str());
    return false;
}

enum class FrameResult { packet, notUdp };

// One Ethernet frame into `packet`; every offset is checked against the captured length first.
FrameResult parseFrame(std::span<const uint8_t> frame, PcapPacket& packet) {
    // 14 + 20 = 34 bytes keep the fixed offsets below inside the frame; the last one read is byte
    // 33, the end of the destination address.
    if (frame.size() < 34) return FrameResult::notUdp;  // Ethernet + minimal IPv4 header
    if (read16be(frame.data() + 12) != kEtherTypeIPv4) return FrameResult::notUdp;
    // The low four bits count 32-bit words: 0x45 gives 5 x 4 = 20 bytes, 0x46 gives 24, which
    // moves the UDP header from byte 34 to byte 38.
    const size_t ipHeaderLength = size_t(frame[14] & 0x0F) * 4;
    if (frame[23] != kProtocolUdp) return FrameResult::notUdp;
    if (frame.size() < 14 + ipHeaderLength + 8) return FrameResult::notUdp;
    packet.sourceAddress = IPv4{read32be(frame.data() + 26)};
    packet.destinationAddress = IPv4{read32be(frame.data() + 30)};
    const uint8_t* udp = frame.data() + 14 + ipHeaderLength;
    packet.sourcePort = read16be(udp);
    packet.destinationPort = read16be(udp + 2);
    // The end is that of the frame, not the UDP length field: a 60-byte frame with a 20-byte IPv4
    // header gives 60 - 42 = 18 payload bytes.
    packet.payload.assign(udp + 8, frame.data() + frame.size());
    return FrameResult::packet;
}

// Reads records through `read(buffer, count) -> bool` until one ends the reading; `remaining()` tells how
// many bytes the source still holds.
template <class Read, class Remaining>
std::vector<PcapPacket> readRecords(Read&& read, Remaining&& remaining) {
    std::vector<PcapPacket> packets;
    std::vector<uint8_t> data;
    for (size_t record = 1;; ++record) {
        uint8_t header[kRecordHeaderSize];
        if (!read(header, sizeof header)) break;  // the normal end of the file
        const uint32_t seconds = readNative<uint32_t>(header);
        const uint32_t micros = readNative<uint32_t>(header + 4);
        const uint32_t capturedLength = readNative<uint32_t>(header + 8);
        // Checked before the resize, so a corrupt length cannot make it reserve gigabytes.
        // remaining() counts from behind the record header just read; a record that fills the rest
        // exactly is accepted.
        if (capturedLength > SimplePcapReader::kMaxCapturedLength || capturedLength > remaining()) {
            logPlain(LogLevel::error, "Failed to read packet data: record " + std::to_string(record) +
                                          " claims " + std::to_string(capturedLength) + " bytes, more than " +
                                          (capturedLength > SimplePcapReader::kMaxCapturedLength
                                               ? "a capture record may hold"
                                               : "the file has left"));
            break;
        }
        data.resize(capturedLength);
        if (!read(data.data(), capturedLength)) {
            logPlain(LogLevel::error, "Failed to read packet data");
            break;
        }
        PcapPacket packet;
        // Widened before multiplying: in 32 bits the product would overflow from 4295 seconds on.
        packet.timestamp = int64_t(seconds) * 1000000 + int64_t(micros);
        if (parseFrame(data, packet) != FrameResult::packet) {
            logPlain(LogLevel::info, "PCAP reading stopped at record " + std::to_string(record) +
                                         ": not an Ethernet/IPv4/UDP datagram");
            break;
        }
        packets.push_back(std::move(packet));
    }
    logPlain(LogLevel::info, "Read " + std::to_string(packets.size()) + " UDP packets from PCAP file");
    return packets;
}

}  // namespace

SimplePcapReader::~SimplePcapReader() { close(); }

bool SimplePcapReader::open(const std::string& path) {
    // Reopening must release the earlier handle, and a failed open then leaves the reader closed,
    // not on the old file.
    close();
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        logPlain(LogLevel::error, "Failed to open PCAP file: " + path);
        return false;
    }
    struct stat info{};
    if (fstat(fileno(file_), &info) != 0 || !S_ISREG(info.st_mode)) {
        logPlain(LogLevel::error, "Failed to open PCAP file: " + path);
        close();
        return false;
    }
    fileSize_ = uint64_t(info.st_size);
    uint8_t header[kGlobalHeaderSize];
    if (std::fread(header, 1, sizeof header, file_) != sizeof header) {
        logPlain(LogLevel::error, "Failed to read PCAP file header");
        close();
        return false;
    }
    if (!checkGlobalHeader(header)) {
        logPlain(LogLevel::error, "Failed to read PCAP file header");
        close();
        return false;
    }
    logPlain(LogLevel::info, "Successfully opened PCAP file: " + path);
    return true;
}

std::vector<PcapPacket> SimplePcapReader::readAllPackets() {
    if (!file_) {
        logPlain(LogLevel::error, "PCAP file not open");
        return {};
    }
    return readRecords(
        [this](uint8_t* buffer, size_t count) { return std::fread(buffer, 1, count, file_) == count; },
        [this]() -> uint64_t {
            // A failed ftell gives -1, and a file that grew after open() can be read past the size
            // noted there. Both count as nothing left, since the unsigned subtraction would
            // otherwise wrap to a huge number.
            const long position = std::ftell(file_);
            return position < 0 || uint64_t(position) > fileSize_ ? 0 : fileSize_ - uint64_t(position);
        });
}

void SimplePcapReader::close() {
    // fclose must not get a null pointer, and the reset below lets the destructor run after an
    // explicit close().
    if (file_) std::fclose(file_);
    file_ = nullptr;
    fileSize_ = 0;
}

bool SimplePcapReader::parseCapture(std::span<const uint8_t> capture, std::vector<PcapPacket>& packets) {
    if (capture.size() < kGlobalHeaderSize) {
        logPlain(LogLevel::error, "Failed to read PCAP file header");
        return false;
    }
    if (!checkGlobalHeader(capture.data())) return false;
    size_t position = kGlobalHeaderSize;
    // Replaces what the caller's vector held; with a refused header the vector stays untouched.
    packets = readRecords(
        [&](uint8_t* buffer, size_t count) {
            // `position` starts within the capture and moves only after this check, so the
            // subtraction cannot wrap.
            if (capture.size() - position < count) return false;
            // An empty record has no buffer (a null pointer is no valid memcpy argument, even for 0 bytes).
            if (count > 0) std::memcpy(buffer, capture.data() + position, count);
            position += count;
            return true;
        },
        [&]() -> uint64_t { return capture.size() - position; });
    return true;
}

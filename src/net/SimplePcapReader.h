#pragma once
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "foundation/IPv4.h"

// One UDP datagram read from a capture.
struct PcapPacket {
    int64_t timestamp = 0;  // microseconds: seconds x 1000000 + microseconds of the record header
    IPv4 sourceAddress;
    IPv4 destinationAddress;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    // Every captured byte after the UDP header (padding of a short frame included).
    std::vector<uint8_t> payload;
};

// Reads classic libpcap captures in this machine's byte order with microsecond time stamps (what
// SimplePcapWriter writes), of Ethernet frames carrying IPv4 and UDP. Other byte orders, nanosecond
// captures and pcapng are refused at open. Reading stops at the end of the file, at a truncated record,
// at a record longer than the file or than any capture allows, and at the first record that is not an
// Ethernet/IPv4/UDP datagram; the datagrams before it are kept.
//
// Threads: one owner.
class SimplePcapReader {
public:
    // The largest record a capture may hold (libpcap's own limit); anything longer is refused before
    // memory is reserved for it.
    static constexpr uint32_t kMaxCapturedLength = 262144;

    SimplePcapReader() = default;
    ~SimplePcapReader();
    SimplePcapReader(const SimplePcapReader&) = delete;
    SimplePcapReader& operator=(const SimplePcapReader&) = delete;

    // Opens the file and checks its global header; false (with an error line) when either fails.
    bool open(const std::string& path);
    // Every datagram from the current position on, in file order.
    std::vector<PcapPacket> readAllPackets();
    void close();

    // The same for a capture held in memory (fuzzing, tests): true when the header is accepted.
    static bool parseCapture(std::span<const uint8_t> capture, std::vector<PcapPacket>& packets);

private:
    FILE* file_ = nullptr;
    uint64_t fileSize_ = 0;
};

/*
 * Test helpers that assemble a capture in memory and put it on disk. The CaptureBuilder
 * constructor lays down the file header, chained calls append records in call order, and save()
 * writes out the buffer. udp() and arp() only form a frame and leave the record header to raw().
 * Fields of the pcap headers go out in host byte order, whereas multi-byte fields inside a frame
 * are written high byte first by hand.
 */
#pragma once
// Builds pcap captures byte by byte, independently of SimplePcapWriter, and makes temporary directories.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/IPv4.h"

namespace nettest {

// The node address of the recorded and replayed datagrams.
inline constexpr IPv4 kNode = IPv4::fromOctets(10, 0, 0, 5);

class CaptureBuilder {
public:
    // Writes the 24-byte file header, ending in link type 1, Ethernet. Another `magic` changes
    // that field alone; the others keep their byte order and time stamps stay in microseconds.
    explicit CaptureBuilder(uint32_t magic = 0xA1B2C3D4) {
        put32(magic);
        put16(2);
        put16(4);
        put32(0);
        put32(0);
        put32(65535);
        put32(1);
    }
    // A record with an Ethernet/IPv4/UDP frame; `ipHeaderWords` above 5 adds zeroed options, `padTo`
    // pads the frame with zero bytes.
    CaptureBuilder& udp(int64_t micros, IPv4 source, uint16_t sourcePort, IPv4 destination, uint16_t destinationPort,
                        const std::vector<uint8_t>& payload, int ipHeaderWords = 5, size_t padTo = 0) {
        // Both MAC addresses stay zero; the type 0x0800 after them marks IPv4.
        std::vector<uint8_t> frame(12, 0);
        frame.push_back(0x08);
        frame.push_back(0x00);
        // The header length counts 4-byte words: 5 gives 20 bytes, 6 gives 24. It must be 5 to 15,
        // since it shares a byte with the version and the addresses reach up to byte 19.
        const size_t ipLength = size_t(ipHeaderWords) * 4;
        std::vector<uint8_t> ip(ipLength, 0);
        ip[0] = uint8_t(0x40 | ipHeaderWords);
        // A 300-byte payload gives 20 + 8 + 300 = 328, stored as 0x01 0x48. The header checksum is
        // left at 0.
        const size_t total = ipLength + 8 + payload.size();
        ip[2] = uint8_t(total >> 8);
        ip[3] = uint8_t(total);
        ip[8] = 64;
        ip[9] = 17;
        for (int i = 0; i < 4; ++i) {
            ip[12 + i] = source.octet(size_t(i));
            ip[16 + i] = destination.octet(size_t(i));
        }
        frame.insert(frame.end(), ip.begin(), ip.end());
        const uint16_t udpLength = uint16_t(8 + payload.size());
        const uint8_t udpHeader[8] = {uint8_t(sourcePort >> 8), uint8_t(sourcePort), uint8_t(destinationPort >> 8),
                                      uint8_t(destinationPort), uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
        frame.insert(frame.end(), udpHeader, udpHeader + 8);
        frame.insert(frame.end(), payload.begin(), payload.end());
        // Padding comes after the lengths are set, so neither counts it. With a 1-byte payload the
        // frame has 43 bytes, and `padTo` 60 adds 17 zeros that are not payload.
        if (frame.size() < padTo) frame.resize(padTo, 0);
        return raw(micros, frame);
    }
    // A record holding any frame bytes; `claimedLength` overrides the captured length field.
    CaptureBuilder& raw(int64_t micros, const std::vector<uint8_t>& frame, int64_t claimedLength = -1) {
        // Splits the time into seconds and the rest: 10050000 becomes 10 and 50000.
        put32(uint32_t(micros / 1000000));
        put32(uint32_t(micros % 1000000));
        // Only this field takes the claim; the original length and the bytes appended still follow
        // the frame. A claim of 0 is used as given.
        put32(claimedLength >= 0 ? uint32_t(claimedLength) : uint32_t(frame.size()));
        put32(uint32_t(frame.size()));
        bytes_.insert(bytes_.end(), frame.begin(), frame.end());
        return *this;
    }
    CaptureBuilder& arp(int64_t micros) {
        std::vector<uint8_t> frame(42, 0);
        frame[12] = 0x08;
        frame[13] = 0x06;
        return raw(micros, frame);
    }
    // `dropBytes` must not exceed the bytes written so far, because the subtraction is unsigned.
    CaptureBuilder& truncate(size_t dropBytes) {
        bytes_.resize(bytes_.size() - dropBytes);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    void save(const std::string& path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes_.data()), std::streamsize(bytes_.size()));
    }

private:
    void put16(uint16_t v) { append(&v, 2); }
    void put32(uint32_t v) { append(&v, 4); }
    void append(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    std::vector<uint8_t> bytes_;
};

// A fresh directory under the system temporary directory, removed with its contents afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp() replaces the six X characters in place, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "korvnet-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // With an error code, remove_all() reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Only forms the path and creates nothing, so it can also name a file meant to be missing.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace nettest

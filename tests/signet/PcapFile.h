#pragma once
// Writes UDP datagrams into a classic pcap file (raw IPv4 link type) so that outside dissectors such as
// tshark can read what our code puts on the wire.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace signet::test {

class PcapFile {
public:
    static constexpr std::uint32_t LINKTYPE_RAW = 101;

    explicit PcapFile(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
        if (!file_) return;
        put32(0xA1B2C3D4);  // magic, microsecond timestamps, written in our byte order
        put16(2);
        put16(4);
        put32(0);      // time zone
        put32(0);      // accuracy
        put32(65535);  // snap length
        put32(LINKTYPE_RAW);
    }
    ~PcapFile() {
        if (file_) std::fclose(file_);
    }
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    bool ok() const { return file_ != nullptr; }

    // One IPv4/UDP packet from src:srcPort to dst:dstPort (addresses in host order).
    void writeUdp(std::uint32_t src, std::uint16_t srcPort, std::uint32_t dst, std::uint16_t dstPort,
                  const std::vector<std::uint8_t>& payload) {
        std::vector<std::uint8_t> packet;
        const std::size_t udpLength = 8 + payload.size();
        const std::size_t total = 20 + udpLength;
        const auto be16 = [&](std::size_t v) {
            packet.push_back(static_cast<std::uint8_t>(v >> 8));
            packet.push_back(static_cast<std::uint8_t>(v));
        };
        const auto be32 = [&](std::uint32_t v) {
            be16(v >> 16);
            be16(v & 0xFFFF);
        };
        packet.push_back(0x45);
        packet.push_back(0);
        be16(total);
        be16(++ipId_);
        be16(0);
        packet.push_back(64);  // TTL
        packet.push_back(17);  // UDP
        be16(0);               // checksum, filled below
        be32(src);
        be32(dst);
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < 20; i += 2) sum += (packet[i] << 8) | packet[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        packet[10] = static_cast<std::uint8_t>(~sum >> 8);
        packet[11] = static_cast<std::uint8_t>(~sum);
        be16(srcPort);
        be16(dstPort);
        be16(udpLength);
        be16(0);  // no UDP checksum
        packet.insert(packet.end(), payload.begin(), payload.end());

        ++seconds_;
        put32(seconds_);
        put32(0);
        put32(static_cast<std::uint32_t>(packet.size()));
        put32(static_cast<std::uint32_t>(packet.size()));
        std::fwrite(packet.data(), 1, packet.size(), file_);
    }

private:
    void put16(std::uint16_t v) { std::fwrite(&v, sizeof v, 1, file_); }
    void put32(std::uint32_t v) { std::fwrite(&v, sizeof v, 1, file_); }

    std::FILE* file_;
    std::uint16_t ipId_ = 0;
    std::uint32_t seconds_ = 1700000000;
};

}  // namespace signet::test

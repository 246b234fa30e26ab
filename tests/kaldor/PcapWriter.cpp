/*
 * Writes a capture file holding one made-up TCP conversation over loopback: handshake, client
 * bytes, server bytes, then the close. Each packet is built in memory in network byte order and
 * appended behind a little-endian record header. The sequence numbers are tracked by the caller of
 * Writer::packet, so the packets must be written in conversation order.
 */
#include "PcapWriter.h"

#include <fstream>
#include <vector>

namespace kaldor_test {

namespace {

constexpr std::uint16_t kClientPort = 40000;
// A 1500-byte Ethernet payload less 20 bytes of IP header and 20 of TCP header.
constexpr std::size_t kSegmentBytes = 1460;

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}
// File and record headers are little-endian whatever the host, unlike the packet fields from put16
// and put32.
void putLe32(std::ofstream& out, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
    out.write(bytes, 4);
}
void putLe16(std::ofstream& out, std::uint16_t v) {
    const char bytes[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    out.write(bytes, 2);
}

struct Writer {
    std::ofstream out;
    std::uint32_t time = 0;

    void packet(bool fromClient, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, const std::string& payload,
                std::uint16_t serverPort) {
        std::vector<std::uint8_t> frame;
        for (int i = 0; i < 12; ++i) // destination and source MAC: zero
            frame.push_back(0);
        put16(frame, 0x0800);
        // IP and TCP headers without options, 20 bytes each; the 0x45 and 0x50 below state the
        // same lengths as five 32-bit words.
        const std::size_t ipLength = 20 + 20 + payload.size();
        frame.push_back(0x45);
        frame.push_back(0);
        put16(frame, static_cast<std::uint16_t>(ipLength));
        put16(frame, 0);
        put16(frame, 0x4000); // don't fragment
        frame.push_back(64);
        frame.push_back(6); // TCP
        put16(frame, 0);
        put32(frame, 0x7F000001);
        put32(frame, 0x7F000001);
        // Both ends have the same IP address, so only the ports show the direction.
        put16(frame, fromClient ? kClientPort : serverPort);
        put16(frame, fromClient ? serverPort : kClientPort);
        put32(frame, seq);
        put32(frame, ack);
        frame.push_back(0x50);
        frame.push_back(flags);
        put16(frame, 65535);
        put16(frame, 0);
        put16(frame, 0);
        frame.insert(frame.end(), payload.begin(), payload.end());
        // Timestamps are whole seconds, one more for each packet, which keeps the packets in
        // order.
        ++time;
        putLe32(out, time);
        putLe32(out, 0);
        // Captured and original length are equal: no packet is cut short.
        putLe32(out, static_cast<std::uint32_t>(frame.size()));
        putLe32(out, static_cast<std::uint32_t>(frame.size()));
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
};

} // namespace

bool writeTcpConversationPcap(const std::string& path, std::uint16_t serverPort, const std::string& clientBytes,
                              const std::string& serverBytes) {
    Writer w;
    w.out.open(path, std::ios::binary | std::ios::trunc);
    if (!w.out)
        return false;
    putLe32(w.out, 0xA1B2C3D4);
    putLe16(w.out, 2);
    putLe16(w.out, 4);
    putLe32(w.out, 0);
    putLe32(w.out, 0);
    putLe32(w.out, 262144);
    putLe32(w.out, 1); // Ethernet

    constexpr std::uint8_t SYN = 0x02, ACK = 0x10, PSH = 0x08, FIN = 0x01;
    std::uint32_t c = 1000, s = 5000;
    w.packet(true, c, 0, SYN, "", serverPort);
    w.packet(false, s, c + 1, SYN | ACK, "", serverPort);
    // A SYN uses up one sequence number, so data starts at 1001 and 5001.
    ++c;
    ++s;
    w.packet(true, c, s, ACK, "", serverPort);
    // 3000 client bytes become pieces of 1460, 1460 and 80, and c goes from 1001 to 4001. Empty
    // input skips the loop, leaving only the handshake, the acknowledgement and the close.
    for (std::size_t off = 0; off < clientBytes.size(); off += kSegmentBytes) {
        const std::string piece = clientBytes.substr(off, kSegmentBytes);
        w.packet(true, c, s, ACK | PSH, piece, serverPort);
        c += static_cast<std::uint32_t>(piece.size());
    }
    w.packet(false, s, c, ACK, "", serverPort);
    for (std::size_t off = 0; off < serverBytes.size(); off += kSegmentBytes) {
        const std::string piece = serverBytes.substr(off, kSegmentBytes);
        w.packet(false, s, c, ACK | PSH, piece, serverPort);
        s += static_cast<std::uint32_t>(piece.size());
    }
    w.packet(false, s, c, FIN | ACK, "", serverPort);
    // A FIN also uses up one sequence number, hence s + 1 here and c + 1 in the last
    // acknowledgement.
    w.packet(true, c, s + 1, FIN | ACK, "", serverPort);
    w.packet(false, s + 1, c + 1, ACK, "", serverPort);
    return static_cast<bool>(w.out);
}

} // namespace kaldor_test

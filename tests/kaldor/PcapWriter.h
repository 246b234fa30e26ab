#pragma once
// Writes one TCP conversation on loopback into a pcap file (Ethernet link type), with a handshake,
// the client's bytes, the server's bytes and the closing segments, so that tshark can dissect what our
// client sent. Checksums are left zero (tshark does not check them by default).
#include <cstdint>
#include <string>

namespace kaldor_test {

bool writeTcpConversationPcap(const std::string& path, std::uint16_t serverPort, const std::string& clientBytes,
                              const std::string& serverBytes);

} // namespace kaldor_test

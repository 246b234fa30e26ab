// libFuzzer target: capture files as the replay reads them (global header, records, Ethernet/IPv4/UDP
// frames). Nothing may crash, hang or reserve memory a record merely claims.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/SimplePcapReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<PcapPacket> packets;
    SimplePcapReader::parseCapture(std::span<const uint8_t>(data, size), packets);
    for (const PcapPacket& packet : packets) {
        volatile size_t touched = packet.payload.size() + packet.sourcePort + packet.destinationPort;
        (void)touched;
    }
    return 0;
}

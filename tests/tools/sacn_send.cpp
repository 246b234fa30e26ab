// sacn-send: sends crafted E1.31 packets from one local address, for tests against the sACN receiver.
//
//   sacn-send --bind IP [--dest IP] [--universe U | --universes A-B] [--cid HEX32] [--name TEXT]
//             [--priority P] [--sequence S] [--sync-address A] [--options N] [--values v,v,…] [--slots N]
//             [--frames N] [--interval-ms M] [--send-sync] [--sync-only] [--terminate]
//
// Each frame sends one data packet per universe (multicast 239.255.hi.lo unless --dest), then, with
// --send-sync, one sync packet to the sync address's group. --sync-only sends only the sync packets.
// --terminate ends with three Stream_Terminated packets per universe. Sequence numbers run per universe
// from --sequence; the first slot value of each frame is --values' first value (the other values stay),
// unless --count-first is given, which puts the frame number there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dmx/SacnPacket.h"
#include "foundation/IPv4.h"

namespace {

int usage(const std::string& message) {
    std::cerr << "sacn-send: " << message << '\n';
    return 1;
}

bool parseCid(const std::string& text, AcnCid& cid) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex.push_back(c);
    if (hex.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        char* end = nullptr;
        const std::string pair = hex.substr(2 * i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        cid.bytes[i] = uint8_t(value);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bind, dest;
    uint16_t first = 1, last = 1, syncAddress = 0;
    AcnCid cid;
    parseCid("6b6f7276-7365-7420-7361-636e2d73656e", cid);
    std::string name = "sacn-send";
    int priority = 100, sequence = 0, options = 0, slotCount = 0, frames = 1;
    double intervalMs = 25;
    bool sendSync = false, syncOnly = false, terminate = false, countFirst = false;
    std::vector<uint8_t> values;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (arg == "--send-sync") sendSync = true;
        else if (arg == "--sync-only") syncOnly = true;
        else if (arg == "--terminate") terminate = true;
        else if (arg == "--count-first") countFirst = true;
        else if (arg == "--bind") bind = next();
        else if (arg == "--dest") dest = next();
        else if (arg == "--universe") first = last = uint16_t(std::atoi(next().c_str()));
        else if (arg == "--universes") {
            const std::string range = next();
            if (std::sscanf(range.c_str(), "%hu-%hu", &first, &last) != 2) return usage("bad range " + range);
        } else if (arg == "--cid") {
            if (!parseCid(next(), cid)) return usage("bad cid");
        } else if (arg == "--name") name = next();
        else if (arg == "--priority") priority = std::atoi(next().c_str());
        else if (arg == "--sequence") sequence = std::atoi(next().c_str());
        else if (arg == "--sync-address") syncAddress = uint16_t(std::atoi(next().c_str()));
        else if (arg == "--options") options = int(std::strtol(next().c_str(), nullptr, 0));
        else if (arg == "--slots") slotCount = std::atoi(next().c_str());
        else if (arg == "--frames") frames = std::atoi(next().c_str());
        else if (arg == "--interval-ms") intervalMs = std::atof(next().c_str());
        else if (arg == "--values") {
            std::stringstream list(next());
            std::string item;
            while (std::getline(list, item, ',')) values.push_back(uint8_t(std::atoi(item.c_str())));
        } else return usage("unknown option " + arg);
    }
    const auto bindIp = IPv4::tryParse(bind);
    if (!bindIp) return usage("--bind IP is required");
    if (first < 1 || last < first) return usage("bad universes");
    if (slotCount == 0) slotCount = std::max<int>(int(values.size()), 6);
    values.resize(size_t(slotCount), 0);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(bindIp->value);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("sacn-send: bind");
        return 2;
    }
    in_addr interfaceAddress{htonl(bindIp->value)};
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress);
    const unsigned char ttl = 1, loop = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

    auto sendTo = [&](uint32_t address, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(NX::ACN::kSacnPort);
        to.sin_addr.s_addr = htonl(address);
        if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            std::perror("sacn-send: sendto");
    };
    const auto destFor = [&](uint16_t universe) {
        if (!dest.empty())
            if (auto ip = IPv4::tryParse(dest)) return ip->value;
        return NX::ACN::multicastGroupOf(universe);
    };
    std::map<uint16_t, uint8_t> sequences;
    uint8_t syncSequence = uint8_t(sequence);
    auto dataPacket = [&](uint16_t universe, uint8_t packetOptions) {
        NX::ACN::DataPacketFields fields;
        fields.cid = cid;
        fields.sourceName = name;
        fields.priority = uint8_t(priority);
        fields.syncAddress = syncAddress;
        auto [it, inserted] = sequences.try_emplace(universe, uint8_t(sequence));
        fields.sequence = it->second++;
        fields.options = packetOptions;
        fields.universe = universe;
        fields.slots = values;
        return NX::ACN::buildDataPacket(fields);
    };

    auto due = std::chrono::steady_clock::now();
    for (int frame = 0; frame < frames; ++frame) {
        if (countFirst) values[0] = uint8_t(frame);
        if (!syncOnly)
            for (uint32_t universe = first; universe <= last; ++universe)
                sendTo(destFor(uint16_t(universe)), dataPacket(uint16_t(universe), uint8_t(options)));
        if ((sendSync || syncOnly) && syncAddress != 0)
            sendTo(dest.empty() ? NX::ACN::multicastGroupOf(syncAddress) : destFor(syncAddress),
                   NX::ACN::buildSyncPacket(cid, syncSequence++, syncAddress));
        due += std::chrono::microseconds(int64_t(intervalMs * 1000));
        std::this_thread::sleep_until(due);
    }
    if (terminate)
        for (int repeat = 0; repeat < 3; ++repeat)
            for (uint32_t universe = first; universe <= last; ++universe)
                sendTo(destFor(uint16_t(universe)),
                       dataPacket(uint16_t(universe), uint8_t(options | NX::ACN::kOptionStreamTerminated)));
    ::close(fd);
    return 0;
}

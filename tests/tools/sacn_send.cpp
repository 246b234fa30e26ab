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
//
// --next ends a phase: the options after it describe the next one, sent by the same process straight
// after (no gap in which a receiver could time the source out). A phase keeps the earlier phases'
// settings except --send-sync, --sync-only, --terminate, --count-first and --options, which start off
// again; sequence numbers go on from the phase before unless --sequence is given.
//
// Output (stdout, one JSON line each): {"phase":i,"startMs":t} when phase i (from 0) starts, and at the end
// {"lastSendMs":t}: when its last packet left. Times are on the system's monotonic clock in milliseconds,
// comparable with sacn-watch's stamps and a test's steady clock.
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
#include <optional>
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

// What one phase sends.
struct Phase {
    uint16_t first = 1, last = 1, syncAddress = 0;
    AcnCid cid;
    std::string name = "sacn-send";
    int priority = 100, options = 0, slotCount = 0, frames = 1;
    std::optional<int> sequence;  // restart the sequence numbers here
    double intervalMs = 25;
    bool sendSync = false, syncOnly = false, terminate = false, countFirst = false;
    std::vector<uint8_t> values;

    // The phase after this one, before its own options.
    Phase next() const {
        Phase following = *this;
        following.sequence.reset();
        following.options = 0;
        following.sendSync = following.syncOnly = following.terminate = following.countFirst = false;
        return following;
    }
};

int64_t monotonicMs(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::string bind, dest;
    std::vector<Phase> phases(1);
    parseCid("6b6f7276-7365-7420-7361-636e2d73656e", phases[0].cid);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        Phase& p = phases.back();
        if (arg == "--next") phases.push_back(p.next());
        else if (arg == "--send-sync") p.sendSync = true;
        else if (arg == "--sync-only") p.syncOnly = true;
        else if (arg == "--terminate") p.terminate = true;
        else if (arg == "--count-first") p.countFirst = true;
        else if (arg == "--bind") bind = next();
        else if (arg == "--dest") dest = next();
        else if (arg == "--universe") p.first = p.last = uint16_t(std::atoi(next().c_str()));
        else if (arg == "--universes") {
            const std::string range = next();
            if (std::sscanf(range.c_str(), "%hu-%hu", &p.first, &p.last) != 2) return usage("bad range " + range);
        } else if (arg == "--cid") {
            if (!parseCid(next(), p.cid)) return usage("bad cid");
        } else if (arg == "--name") p.name = next();
        else if (arg == "--priority") p.priority = std::atoi(next().c_str());
        else if (arg == "--sequence") p.sequence = std::atoi(next().c_str());
        else if (arg == "--sync-address") p.syncAddress = uint16_t(std::atoi(next().c_str()));
        else if (arg == "--options") p.options = int(std::strtol(next().c_str(), nullptr, 0));
        else if (arg == "--slots") p.slotCount = std::atoi(next().c_str());
        else if (arg == "--frames") p.frames = std::atoi(next().c_str());
        else if (arg == "--interval-ms") p.intervalMs = std::atof(next().c_str());
        else if (arg == "--values") {
            p.values.clear();
            std::stringstream list(next());
            std::string item;
            while (std::getline(list, item, ',')) p.values.push_back(uint8_t(std::atoi(item.c_str())));
        } else return usage("unknown option " + arg);
    }
    const auto bindIp = IPv4::tryParse(bind);
    if (!bindIp) return usage("--bind IP is required");
    for (Phase& p : phases) {
        if (p.first < 1 || p.last < p.first) return usage("bad universes");
        if (p.slotCount == 0) p.slotCount = std::max<int>(int(p.values.size()), 6);
        p.values.resize(size_t(p.slotCount), 0);
    }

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

    std::chrono::steady_clock::time_point lastSend{};
    auto sendTo = [&](uint32_t address, const std::vector<uint8_t>& bytes) {
        lastSend = std::chrono::steady_clock::now();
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
    uint8_t syncSequence = 0;
    auto due = std::chrono::steady_clock::now();
    for (size_t index = 0; index < phases.size(); ++index) {
        Phase& p = phases[index];
        if (index == 0 || p.sequence) {
            sequences.clear();
            syncSequence = uint8_t(p.sequence.value_or(0));
        }
        auto dataPacket = [&](uint16_t universe, uint8_t packetOptions) {
            NX::ACN::DataPacketFields fields;
            fields.cid = p.cid;
            fields.sourceName = p.name;
            fields.priority = uint8_t(p.priority);
            fields.syncAddress = p.syncAddress;
            auto [it, inserted] = sequences.try_emplace(universe, uint8_t(p.sequence.value_or(0)));
            fields.sequence = it->second++;
            fields.options = packetOptions;
            fields.universe = universe;
            fields.slots = p.values;
            return NX::ACN::buildDataPacket(fields);
        };
        std::cout << "{\"phase\":" << index << ",\"startMs\":" << monotonicMs(std::chrono::steady_clock::now())
                  << "}" << std::endl;
        for (int frame = 0; frame < p.frames; ++frame) {
            if (p.countFirst) p.values[0] = uint8_t(frame);
            if (!p.syncOnly)
                for (uint32_t universe = p.first; universe <= p.last; ++universe)
                    sendTo(destFor(uint16_t(universe)), dataPacket(uint16_t(universe), uint8_t(p.options)));
            if ((p.sendSync || p.syncOnly) && p.syncAddress != 0)
                sendTo(dest.empty() ? NX::ACN::multicastGroupOf(p.syncAddress) : destFor(p.syncAddress),
                       NX::ACN::buildSyncPacket(p.cid, syncSequence++, p.syncAddress));
            due += std::chrono::microseconds(int64_t(p.intervalMs * 1000));
            std::this_thread::sleep_until(due);
        }
        if (p.terminate)
            for (int repeat = 0; repeat < 3; ++repeat)
                for (uint32_t universe = p.first; universe <= p.last; ++universe)
                    sendTo(destFor(uint16_t(universe)),
                           dataPacket(uint16_t(universe), uint8_t(p.options | NX::ACN::kOptionStreamTerminated)));
    }
    ::close(fd);
    std::cout << "{\"lastSendMs\":" << monotonicMs(lastSend) << "}" << std::endl;
    return 0;
}

#pragma once
// Builders of the datagrams nodes send to a controller (ArtPollReply pages, ArtTodData blocks of any
// size, ArtIpProgReply) and a configuration guard, for the controller-side tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "artnet/ArtNetPackets.h"
#include "artnet/ArtNetTypes.h"
#include "foundation/IPv4.h"
#include "foundation/MacAddress.h"
#include "foundation/NXConfig.h"
#include "foundation/RdmUid.h"
#include "support/Addresses.h"

namespace artnetctl {

using korvtest::ip;

// Replaces the configuration for one test and empties it again afterwards.
struct ConfigGuard {
    explicit ConfigGuard(const std::string& json) {
        std::ostringstream report;
        EXPECT_TRUE(NXConfig::instance()->loadFromString(json, "test", report)) << report.str();
    }
    ~ConfigGuard() {
        std::ostringstream report;
        NXConfig::instance()->loadFromString("{}", "test", report);
    }
};

struct PageSpec {
    const char* ip = "10.0.0.20";
    uint8_t bindIndex = 1;
    uint8_t net = 0;
    uint8_t subNet = 0;
    std::vector<uint8_t> swOut{1};       // one output port per entry (low nibble)
    uint16_t numPorts = 0xFFFF;          // 0xFFFF: swOut.size()
    bool rdm = true;                     // Status1 bit 1
    RdmUid defaultResponder{};
    MacAddress mac{};                    // zero: 02:00:00:00:<last two octets of ip>
    const char* shortName = "Node";
    const char* longName = "Node long name";
    std::vector<uint8_t> goodOutputA{};  // per port, default 0
    std::vector<uint8_t> portTypes{};    // per port, default 0x80 (output)
    bool zeroMac = false;                // report no MAC address at all
    uint16_t estaManufacturer = 0x7A70;
    std::vector<uint8_t> swIn{};         // per port, default 0 (the input's low nibble)
};

inline ArtPollReplyMembers pollReply(const PageSpec& spec) {
    ArtPollReplyMembers reply;
    reply.setIpAddress(ip(spec.ip));
    reply.setBindIp(ip(spec.ip));
    reply.setNetSwitch(spec.net);
    reply.setSubSwitch(spec.subNet);
    reply.setStatus1(uint8_t(0xC0 | (spec.rdm ? 0x02 : 0x00)));
    reply.setEstaManufacturer(spec.estaManufacturer);
    char shortName[18] = {};
    char longName[64] = {};
    std::snprintf(shortName, sizeof shortName, "%s", spec.shortName);
    std::snprintf(longName, sizeof longName, "%s", spec.longName);
    reply.setShortName(shortName);
    reply.setLongName(longName);
    reply.setNumPorts(spec.numPorts == 0xFFFF ? uint16_t(spec.swOut.size()) : spec.numPorts);
    for (size_t i = 0; i < spec.swOut.size() && i < 4; ++i) {
        reply.setPortType(i, i < spec.portTypes.size() ? spec.portTypes[i] : 0x80);
        reply.setSwOut(i, spec.swOut[i]);
        if (i < spec.goodOutputA.size()) reply.setGoodOutputA(i, spec.goodOutputA[i]);
        if (i < spec.swIn.size()) reply.setSwIn(i, spec.swIn[i]);
    }
    reply.setStyle(0);
    const IPv4 address = ip(spec.ip);
    if (!spec.zeroMac)
        reply.setMacAddress(spec.mac.isZero() ? MacAddress(0x02, 0, 0, 0, address.octet(2), address.octet(3)) : spec.mac);
    reply.setBindIndex(spec.bindIndex);
    reply.setDefaultResponderUid(spec.defaultResponder);
    return reply;
}

inline std::vector<uint8_t> bytesOf(const ArtPollReplyMembers& reply) {
    return std::vector<uint8_t>(reply.bytes.begin(), reply.bytes.end());
}

// The node at `address` answers ArtPoll (one page, RDM-capable): ArtTodData from it is taken from now on.
// `Remote` is the remote device manager (a template, so that this header needs none of it).
template <class Remote>
void answerPoll(Remote& remote, IPv4 address, PageSpec spec = {}) {
    const std::string text = address.toString();
    spec.ip = text.c_str();
    const ArtPollReplyMembers reply = pollReply(spec);
    ArtNetConnectionInfo connection;
    connection.sourceIp = address;
    remote.handleArtPollReply(&reply, connection);
}

struct TodSpec {
    uint8_t bindIndex = 1;
    uint8_t port = 1;
    uint8_t net = 0;
    uint8_t address = 1;
    uint16_t uidTotal = 0;
    uint8_t blockCount = 0;
    uint8_t commandResponse = 0;
    std::vector<RdmUid> uids{};
    size_t trailingBytes = 0;  // extra bytes after the UIDs (OLA's last block is longer than needed)
};

// One ArtTodData datagram with any number of UIDs (up to 255 in UidCount).
inline std::vector<uint8_t> todData(const TodSpec& spec) {
    std::vector<uint8_t> bytes(28 + spec.uids.size() * 6 + spec.trailingBytes, 0);
    artnet::writeHeader(bytes.data(), artnet::OpTodData);
    bytes[12] = 1;  // RdmVer
    bytes[13] = spec.port;
    bytes[20] = spec.bindIndex;
    bytes[21] = spec.net;
    bytes[22] = spec.commandResponse;
    bytes[23] = spec.address;
    artnet::writeBe16(&bytes[24], spec.uidTotal);
    bytes[26] = spec.blockCount;
    bytes[27] = uint8_t(spec.uids.size());
    for (size_t i = 0; i < spec.uids.size(); ++i) {
        const auto wire = spec.uids[i].toWire();
        std::copy(wire.begin(), wire.end(), bytes.begin() + 28 + 6 * i);
    }
    return bytes;
}

inline std::vector<RdmUid> uidRange(uint16_t manufacturer, uint32_t first, size_t count) {
    std::vector<RdmUid> uids{};
    for (size_t i = 0; i < count; ++i) uids.emplace_back(manufacturer, uint32_t(first + i));
    return uids;
}

// ArtIpProgReply of `length` bytes (at most 34) with the given settings.
inline std::vector<uint8_t> ipProgReply(const char* programmed, const char* mask, const char* gateway, bool dhcp,
                                        size_t length = 34) {
    std::vector<uint8_t> bytes(34, 0);
    artnet::writeHeader(bytes.data(), artnet::OpIpProgReply);
    artnet::writeBe32(&bytes[16], ip(programmed).value);
    artnet::writeBe32(&bytes[20], ip(mask).value);
    artnet::writeBe16(&bytes[24], artnet::kPort);
    bytes[26] = dhcp ? 0x40 : 0x00;
    artnet::writeBe32(&bytes[28], ip(gateway).value);
    bytes.resize(length);
    return bytes;
}

inline size_t countLines(const std::vector<std::string>& lines, const std::string& needle) {
    size_t count = 0;
    for (const std::string& line : lines)
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

}  // namespace artnetctl

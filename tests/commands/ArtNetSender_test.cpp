// The Art-Net senders: every packet built from zero as the table of operations says, decoded by
// Wireshark's artnet dissector from a pcap; names cut on character boundaries; out-of-range Port-Address
// and port slot refused before anything is sent; gateway errors passed on with one log event.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "artnet/ArtNetPackets.h"
#include "commands/ArtNetPacketSender.h"
#include "commands/ArtNetSender.h"
#include "controller/IArtNetGateway.h"
#include "foundation/CapturedLog.h"
#include "net/SimplePcapWriter.h"
#include "support/Peers.h"

namespace {

// Owns a copy of the packet bytes, so the tests can inspect them after the sender's own packet
// object is gone.
struct SentPacket {
    IPv4 target;
    std::vector<uint8_t> bytes;
    std::string requestId;
};

// Stands in for the network: both packet types go through record, which keeps them in one list in
// the order sent. While fail is set, every send returns that error.
struct FakeGateway : IArtNetGateway {
    std::vector<SentPacket> sent;
    std::optional<CommandError> fail;
    SendResult sendArtAddressPacket(const IPv4& node, ArtAddressMembers& packet, const std::string& requestId) override {
        return record(node, packet.bytes, requestId);
    }
    SendResult sendArtIpProgPacket(const IPv4& node, ArtIpProgMembers& packet, const std::string& requestId) override {
        return record(node, packet.bytes, requestId);
    }
    // The two packet types hold arrays of different length, so N is deduced and the bytes are
    // copied into a vector that fits either.
    template <size_t N>
    SendResult record(const IPv4& node, const std::array<uint8_t, N>& bytes, const std::string& requestId) {
        // Checked before the push, so a failed send leaves no entry in sent.
        if (fail) return std::unexpected(*fail);
        sent.push_back({node, std::vector<uint8_t>(bytes.begin(), bytes.end()), requestId});
        return {};
    }
};

// Members are initialised in declaration order, and each sender is constructed from the object
// above it, so the order gateway, packetSender, sender must stay.
struct SenderFixture {
    FakeGateway gateway;
    ArtNetPacketSender packetSender{gateway};
    ArtNetSender sender{packetSender};
    const IPv4 node = IPv4::fromOctets(10, 0, 0, 9);
};

// Returns what the command wrote to standard output. The exit status is not reported: an empty
// string can mean that popen failed or that the command printed nothing.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    // fgets takes at most 4095 characters at a time and keeps the newline, so a longer line is
    // joined again by appending.
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    pclose(pipe);
    return output;
}

// Newlines are removed and a final one adds no extra entry: "a\nb\n" gives two lines. Empty lines
// in between are kept, so the row count can be compared with the packet count.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// Bytes after ProtVerLo that every ArtAddress leaves alone unless told: NetSwitch (12), SwIn/SwOut
// (96-103) and SubSwitch (104) 0x7F and AcnPriority (105) 255, each "no change" (0x00 would reset a
// switch byte to the node's physical switch); names empty (no change); the rest zero.
void expectUntouchedExcept(const std::vector<uint8_t>& b, std::initializer_list<size_t> changed) {
    // Starts after the ID, OpCode and version, so those bytes are not covered here. BindIndex (13)
    // and Command (106) must be zero unless the caller lists them.
    for (size_t i = 12; i < ArtAddressMembers::kSize; ++i) {
        // A listed byte is skipped, not checked, so the caller has to assert its value separately.
        if (std::find(changed.begin(), changed.end(), i) != changed.end()) continue;
        const int untouched = i == 105 ? 0xFF : (i == 12 || (i >= 96 && i <= 104)) ? 0x7F : 0x00;
        EXPECT_EQ(b[i], untouched) << "byte " << i;
    }
}

}  // namespace

TEST(ArtNetSender, PacketsBuiltFromTheTableOfOperations) {
    SenderFixture f;
    // The fourth value is the identify state and the fifth the BindIndex: here 0 and 2, in the
    // next call 7 and 0.
    ASSERT_TRUE(f.sender.sendIdentify({"dev", f.node, 0, 0, 2, "r1"}));
    ASSERT_TRUE(f.sender.sendIdentify({"dev", f.node, 0, 7, 0, "r2"}));
    // Slot 2 on page 1, with only the universe given. Name and protocol are nullopt and must leave
    // their bytes untouched.
    ArtNetPortUpdateParams port{"dev", f.node, 2, 1, std::nullopt, uint16_t(0x1234), std::nullopt, "r3"};
    ASSERT_TRUE(f.sender.sendSetPort(port));
    ArtNetPortUpdateParams sacn{"dev", f.node, 3, 0, std::nullopt, std::nullopt, true, "r4"};
    ASSERT_TRUE(f.sender.sendSetPort(sacn));
    // 0x7FFF is the highest 15-bit Port-Address, so all three switch parts are at their maximum.
    ASSERT_TRUE(f.sender.sendSetDmxUniverse({"dev", f.node, 0x7FFF, 0, "r5"}));
    ASSERT_TRUE(f.sender.sendSetPortProtocol({"dev", f.node, 1, false, 0, "r6"}));
    // An input port's universe: 900 (Net 3, Sub-Net 8, 4) to SwIn[0] of page 5; SwOut stays "no change".
    ArtNetPortUpdateParams input{"dev", f.node, 0, 5, std::nullopt, uint16_t(900), std::nullopt, "r7", true};
    ASSERT_TRUE(f.sender.sendSetPort(input));
    // An ASSERT, because the checks below index sent up to 6.
    ASSERT_EQ(f.gateway.sent.size(), 7u);

    const auto& locate = f.gateway.sent[0].bytes;
    EXPECT_EQ(f.gateway.sent[0].target.value, f.node.value);
    EXPECT_EQ(f.gateway.sent[0].requestId, "r1");
    // The explicit length of 8 keeps the terminating zero, which is part of the packet ID.
    EXPECT_EQ(std::string(locate.begin(), locate.begin() + 8), std::string("Art-Net\0", 8));
    EXPECT_EQ(locate[8], 0x00);  // OpAddress 0x6000, low byte first
    EXPECT_EQ(locate[9], 0x60);
    // The protocol version, 14, goes high byte first, the opposite of the OpCode before it.
    EXPECT_EQ(locate[10], 0);
    EXPECT_EQ(locate[11], 14);
    EXPECT_EQ(locate[13], 2);     // BindIndex
    EXPECT_EQ(locate[106], 0x02);  // identify 0: AcLedNormal
    expectUntouchedExcept(locate, {13, 106});
    EXPECT_EQ(f.gateway.sent[1].bytes[106], 0x04);  // any non-zero: AcLedLocate

    const auto& p = f.gateway.sent[2].bytes;
    // Each switch byte carries its value with bit 7 set as the write bit. 0x1234 splits into Net
    // 0x12, Sub-Net 3 and universe 4, giving 0x92, 0x83 and 0x84.
    EXPECT_EQ(p[12], 0x92);   // NetSwitch
    EXPECT_EQ(p[104], 0x83);  // SubSwitch
    EXPECT_EQ(p[102], 0x84);  // SwOut[2]
    // Byte 106 is not listed, so this also proves that a change of universe alone sends no
    // command.
    expectUntouchedExcept(p, {12, 13, 102, 104});
    const auto& s = f.gateway.sent[3].bytes;
    // The sACN commands start at 0x70 and add the slot: slot 3 gives 0x73. The Art-Net ones start
    // at 0x60, so slot 1 gives 0x61 further down.
    EXPECT_EQ(s[106], 0x73);
    expectUntouchedExcept(s, {106});
    const auto& u = f.gateway.sent[4].bytes;
    EXPECT_EQ(u[12], 0xFF);
    EXPECT_EQ(u[104], 0x8F);
    EXPECT_EQ(u[100], 0x8F);  // always SwOut[0]
    EXPECT_EQ(f.gateway.sent[5].bytes[106], 0x61);
    const auto& in = f.gateway.sent[6].bytes;
    EXPECT_EQ(in[13], 5);
    // 900 is 0x384, so Net 3, Sub-Net 8 and universe 4 become 0x83, 0x88 and 0x84 with the write
    // bit.
    EXPECT_EQ(in[12], 0x83);   // NetSwitch
    EXPECT_EQ(in[104], 0x88);  // SubSwitch
    EXPECT_EQ(in[96], 0x84);   // SwIn[0]
    expectUntouchedExcept(in, {12, 13, 96, 104});
}

TEST(ArtNetSender, IpProgrammingPackets) {
    SenderFixture f;
    const IPv4 ip = IPv4::fromOctets(192, 168, 1, 20), mask = IPv4::fromOctets(255, 255, 255, 0);
    ASSERT_TRUE(f.sender.sendSetIpAndSubnet({"dev", f.node, ip, mask, {}, {}, std::nullopt, "r"}));
    ASSERT_TRUE(f.sender.sendSetIpAndSubnet({"dev", f.node, ip, mask, {}, {}, IPv4::fromOctets(192, 168, 1, 1), "r"}));
    ASSERT_TRUE(f.sender.sendEnableDhcp({"dev", f.node, "r"}));
    const auto& a = f.gateway.sent[0].bytes;
    ASSERT_EQ(a.size(), ArtIpProgMembers::kSize);
    EXPECT_EQ(a[8], 0x00);
    EXPECT_EQ(a[9], 0xF8);
    // The command byte is a set of bits: 0x80 enables programming, 0x04 programs the address and
    // 0x02 the mask. A gateway adds 0x10, giving 0x96, and DHCP is 0x80 | 0x40 = 0xC0.
    EXPECT_EQ(a[14], 0x86);
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 16, a.begin() + 24),
              (std::vector<uint8_t>{192, 168, 1, 20, 255, 255, 255, 0}));
    EXPECT_EQ(std::vector<uint8_t>(a.begin() + 24, a.end()), std::vector<uint8_t>(10, 0));  // port, gateway, spare
    const auto& g = f.gateway.sent[1].bytes;
    EXPECT_EQ(g[14], 0x96);
    // The gateway starts at 26 because the two port bytes at 24 and 25 lie between it and the
    // mask.
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + 26, g.begin() + 30), (std::vector<uint8_t>{0xC0, 0xA8, 0x01, 0x01}));
    const auto& d = f.gateway.sent[2].bytes;
    EXPECT_EQ(d[14], 0xC0);
    // The DHCP request carries no addresses: all 19 bytes after the command are zero.
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 15, d.end()), std::vector<uint8_t>(19, 0));
}

TEST(ArtNetSender, NamesAreCutOnACharacterBoundary) {
    struct Case {
        std::string name;
        bool longName;
        std::string sent;
    };
    const std::string e = "\xC3\xA9";  // é, two bytes
    const std::string euro = "\xE2\x82\xAC";  // €, three bytes
    // The fields are 64 and 18 bytes wide with the last byte kept for the terminator, which leaves
    // 63 and 17 for text. Six euro signs take 18 bytes, so five (15 bytes) are sent; fifteen S and
    // é fill exactly 17 and stay whole.
    const std::vector<Case> cases = {
        {std::string(63, 'L'), true, std::string(63, 'L')},
        {std::string(64, 'L'), true, std::string(63, 'L')},
        {"", true, ""},
        {std::string(62, 'L') + e, true, std::string(62, 'L')},  // é would straddle byte 63
        {std::string(17, 'S'), false, std::string(17, 'S')},
        {std::string(18, 'S'), false, std::string(17, 'S')},
        {std::string(16, 'S') + e, false, std::string(16, 'S')},
        {std::string(15, 'S') + e + "x", false, std::string(15, 'S') + e},
        {std::string(15, 'S') + euro, false, std::string(15, 'S')},
        {euro + euro + euro + euro + euro + euro, false, euro + euro + euro + euro + euro},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since all cases share the same assertions.
        SCOPED_TRACE(c.name);
        SenderFixture f;
        if (c.longName)
            ASSERT_TRUE(f.sender.sendSetLongName({"dev", f.node, c.name, "", 0, "r"}));
        else
            ASSERT_TRUE(f.sender.sendSetShortName({"dev", f.node, c.name, "", 0, "r"}));
        const auto& b = f.gateway.sent.at(0).bytes;
        // The short name occupies bytes 14 to 31 and the long name bytes 32 to 95.
        const size_t offset = c.longName ? 32 : 14, width = c.longName ? 64 : 18;
        std::string field(b.begin() + offset, b.begin() + offset + width);
        // Compares the full width, so the padding after the text must be zero as well.
        EXPECT_EQ(field, c.sent + std::string(width - c.sent.size(), '\0'));
    }
}

TEST(ArtNetSender, OutOfRangeRefusedBeforeSending) {
    SenderFixture f;
    const CommandError invalid = DeviceError{DeviceError::InvalidParameter};
    // 0x8001 needs 16 bits. Masked to 15 it would turn into universe 1, so it must be refused
    // rather than wrapped.
    EXPECT_EQ(f.sender.sendSetDmxUniverse({"dev", f.node, 0x8001, 0, "r"}).error(), invalid);
    EXPECT_EQ(f.sender.sendSetPort({"dev", f.node, 0, 0, std::nullopt, uint16_t(0x8001), std::nullopt, "r"}).error(),
              invalid);
    // Slots run from 0 to 3. Both ends are tried, and the -1 case shows that a change of name
    // alone is also checked.
    EXPECT_EQ(f.sender.sendSetPort({"dev", f.node, 4, 0, std::nullopt, std::nullopt, true, "r"}).error(), invalid);
    EXPECT_EQ(f.sender.sendSetPort({"dev", f.node, -1, 0, "x", std::nullopt, std::nullopt, "r"}).error(), invalid);
    EXPECT_EQ(f.sender.sendSetPortProtocol({"dev", f.node, 4, true, 0, "r"}).error(), invalid);
    // The errors alone would not show when the refusal happened; the empty list proves that no
    // packet reached the gateway.
    EXPECT_TRUE(f.gateway.sent.empty());
}

TEST(ArtNetSender, GatewayErrorPassedOnWithOneLogEvent) {
    CapturedLog log;
    SenderFixture f;
    f.gateway.fail = DeviceError{DeviceError::ScheduleFailed};
    auto result = f.sender.sendSetLongName({"dev-7", f.node, "Stage left", "", 0, "req-9"});
    EXPECT_EQ(result.error(), CommandError(DeviceError{DeviceError::ScheduleFailed}));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Failed to send Art-Net set long name packet"), std::string::npos);
    EXPECT_NE(lines[0].find("\"longName\":\"Stage left\""), std::string::npos);
    EXPECT_NE(lines[0].find("req-9"), std::string::npos);
    EXPECT_NE(lines[0].find("dev-7"), std::string::npos);
    // Clears the error so that the next send succeeds. The log is not cleared, so the count of 1
    // below still refers to the earlier failure.
    f.gateway.fail.reset();
    ASSERT_TRUE(f.sender.sendIdentify({"dev", f.node, 0, 1, 0, "r"}));
    EXPECT_EQ(log.lines().size(), 1u);  // a success logs nothing
}

// Decoded by tshark: every field as intended and no malformed frame.
TEST(ArtNetSender, GoldenPacketsDecodeInTshark) {
    // The shell prints a path only if it finds the program, so empty output means that tshark is
    // not installed.
    if (run("command -v tshark").empty()) KORV_NEEDS_PEER("tshark is not installed");
    SenderFixture f;
    // Name, universe and protocol are set together to show that a single ArtAddress packet carries
    // all three.
    ASSERT_TRUE(f.sender.sendSetPort({"dev", f.node, 2, 3, "Pipe \xC3\xA9", uint16_t(0x1234), true, "r"}));
    // 60 + 3 + 3 = 66 bytes exceed the limit of 63. The first euro sign ends exactly at 63 and
    // stays, the second is dropped whole.
    ASSERT_TRUE(f.sender.sendSetLongName({"dev", f.node, std::string(60, 'x') + "\xE2\x82\xAC\xE2\x82\xAC", "", 0, "r"}));
    ASSERT_TRUE(f.sender.sendSetIpAndSubnet({"dev", f.node, IPv4::fromOctets(10, 1, 2, 3),
                                             IPv4::fromOctets(255, 0, 0, 0), {}, {}, IPv4::fromOctets(10, 0, 0, 1), "r"}));
    ASSERT_TRUE(f.sender.sendEnableDhcp({"dev", f.node, "r"}));

    // mkdtemp replaces the X characters in place, so this has to be a writable array, and the path
    // is read from it only after the call.
    char pattern[] = "/tmp/commands-tshark-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, path = dir + "/senders.pcap";
    {
        SimplePcapWriter writer;
        ASSERT_TRUE(writer.open(path));
        // Both ports are 6454, the Art-Net UDP port, by which tshark chooses its dissector.
        for (const auto& packet : f.gateway.sent)
            writer.writeUdpPacket(IPv4::fromOctets(10, 0, 0, 1), packet.target, 6454, 6454, packet.bytes, 64,
                                  std::chrono::microseconds(1'000'000));
        // The file must be complete before tshark is started on it.
        writer.close();
    }
    // The order of the fields sets the columns of every expected row: nine for ArtAddress, three
    // for ArtIpProg and last the malformed marker, which has to be empty.
    const std::string fields =
        " -e artnet.address.command -e artnet.address.netswitch_net -e artnet.address.subswitch_sub"
        " -e artnet.address.swout_1 -e artnet.address.swout_2 -e artnet.address.swout_3 -e artnet.address.swout_4"
        " -e artnet.address.short_name -e artnet.address.long_name"
        " -e artnet.ip_prog.command -e artnet.ip_prog.ip -e artnet.ip_prog.sm -e _ws.malformed";
    const auto rows = splitLines(run("tshark -r " + path + " -T fields -E separator='|'" + fields + " 2>/dev/null"));
    // One row is expected for each packet. If the count is wrong, tshark runs again with its error
    // output included, to explain the failure.
    ASSERT_EQ(rows.size(), 4u) << run("tshark -r " + path + " 2>&1");
    // The dissector reads names as ASCII: each byte of a multibyte character shows as U+FFFD, so their
    // count shows that whole characters went out (é: 2 bytes, €: 3).
    const std::string fffd = "\xEF\xBF\xBD";
    // Every switch byte not programmed goes as 0x7F, "no change" (NetSwitch and SubSwitch show only
    // when programmed).
    EXPECT_EQ(rows[0], "0x72|18|3|0x7f|0x7f|0x84|0x7f|Pipe " + fffd + fffd + "|||||");
    // The command is 0x00 because a name needs none, and the three U+FFFD are the bytes of the one
    // euro sign that fitted.
    EXPECT_EQ(rows[1], "0x00|||0x7f|0x7f|0x7f|0x7f||" + std::string(60, 'x') + fffd + fffd + fffd + "||||");
    // The nine ArtAddress columns are empty for an ArtIpProg packet, so its command comes after
    // nine separators.
    EXPECT_EQ(rows[2], "|||||||||0x96|10.1.2.3|255.0.0.0|");
    EXPECT_EQ(rows[3], "|||||||||0xc0|0.0.0.0|0.0.0.0|");
    EXPECT_EQ(f.gateway.sent[0].bytes[12], 0x92);  // NetSwitch 0x12 with its write bit
    // No dissector field for BindIndex and ProgDg: by offset.
    EXPECT_EQ(f.gateway.sent[0].bytes[13], 3);
    EXPECT_EQ(std::vector<uint8_t>(f.gateway.sent[2].bytes.begin() + 26, f.gateway.sent[2].bytes.begin() + 30),
              (std::vector<uint8_t>{10, 0, 0, 1}));
    std::filesystem::remove_all(dir);
}

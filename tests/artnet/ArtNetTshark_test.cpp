// Every packet the Art-Net code builds, written to a pcap and decoded by Wireshark's artnet dissector:
// no malformed frame, and the byte-order traps (OpCode little-endian, ProtVer and ArtDmx Length
// big-endian, ArtPollReply EstaMan low byte first, Port 0x1936) read back as intended.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetPackets.h"
#include "net/SimplePcapWriter.h"
#include "rdm/RdmPacket.h"
#include "support/Peers.h"

using namespace artnettest;

namespace {

// Returns what the command prints. A failed start gives an empty string, like a command that
// prints nothing, so callers notice trouble by the number of rows. Lines longer than the chunk
// arrive in pieces and are joined by the appending.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
    pclose(pipe);
    return output;
}

std::vector<std::string> artNetTsharkLines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

// getline yields no part after a final separator, so "a|b|" would give two parts. The extra empty
// part keeps the columns in step with the requested fields when the last one is absent from a
// frame.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// Collects packets in one capture under a name each, then has tshark decode them all in one run.
// Row i belongs to names[i]. All packets must be added before fields is called, because it closes
// the capture.
class ArtNetTshark : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is created. gtest runs TearDown even when SetUp ends early,
        // hence the test for an empty dir there; removing files must not start from an unset path.
        if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/artnet-tshark-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/artnet.pcap";
        ASSERT_TRUE(writer.open(path));
    }
    void TearDown() override {
        // In a normal run fields has closed the capture already, so closing must be harmless a
        // second time.
        writer.close();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    template <class T>
    void add(const std::string& name, const T& record) {
        addBytes(name, wire(record));
    }
    void addBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
        // Stored before the timestamp is computed from the size, so the first frame gets 1'001'000
        // microseconds and each later one follows a millisecond after.
        names.push_back(name);
        writer.writeUdpPacket(ip("10.0.0.1"), ip("10.0.0.2"), artnet::kPort, artnet::kPort, bytes, 64,
                              std::chrono::microseconds(1'000'000 + 1000 * int64_t(names.size())));
    }
    // One line per frame: the requested fields, separated by '|'.
    std::vector<std::vector<std::string>> fields(const std::vector<std::string>& names) {
        // The capture must be complete on disk before tshark opens it.
        writer.close();
        // The port is bound to the artnet dissector explicitly, and only the first occurrence of a
        // field is printed, so that repeated fields don't change a column's content. A field that
        // a frame lacks leaves its column empty.
        std::string command = "tshark -r " + path + " -d udp.port==6454,artnet -T fields -E separator='|' -E occurrence=f";
        for (const auto& name : names) command += " -e " + name;
        command += " 2>/dev/null";
        std::vector<std::vector<std::string>> rows;
        for (const auto& line : artNetTsharkLines(run(command))) rows.push_back(split(line, '|'));
        return rows;
    }

    std::string dir;
    std::string path;
    SimplePcapWriter writer;
    std::vector<std::string> names;
};

TEST_F(ArtNetTshark, EveryBuiltPacketDecodesWithTheRightFields) {
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = ip("10.0.0.1");
    info.networkMask = ip("255.255.255.0");
    info.macAddress = MacAddress(0x02, 0x11, 0x22, 0x33, 0x44, 0x55);
    info.firmwareVersion = 0x0102;
    info.defaultResponderUid = RdmUid(0x7FF7, 0x00000001);
    info.setShortNameText("KorvSet Node");
    info.setLongNameText("KorvSet golden packet");
    info.addPort(ArtNetPort::makeOutput(0x0123), 1);
    ArtNetDeviceInfoManager manager(info);
    // One slot, since the single port puts everything on one page.
    std::array<ArtPollReplyMembers, 1> replies;
    ASSERT_EQ(manager.createPollReplies(replies), 1u);

    std::array<uint8_t, rdm::kMaxMessageSize> rdmBuffer{};
    const auto request = rdm::writeRequest(rdmBuffer, {RdmUid(0x7FF7, 5), RdmUid(0x7FF7, 1), 3, 0,
                                                       rdm::RDMCommandClass::GET_COMMAND,
                                                       rdm::RDMParameterID::DEVICE_LABEL, {}});
    // Stops here on an empty request, because the subspan(1) below requires at least one byte.
    ASSERT_FALSE(request.empty());

    ArtAddressMembers address;
    address.setBindIndex(1);
    address.setPortName("New short");
    address.setLongName("New long name");
    address.setSwOutByteChangeRequested(0, true);
    address.setSwOutByte(0, 5);
    address.setCommand(0x02);
    ArtIpProgMembers program;
    program.setCommand(ArtIpProgMembers::kCommandProgram | ArtIpProgMembers::kCommandIp);
    program.setProgIp(ip("10.0.0.77"));
    ArtTodDataMembers tod(1, 1, 0x23, 85);
    for (size_t i = 0; i < 85; ++i) tod.setUid(i, RdmUid(0x7FF7, uint32_t(i + 1)));
    tod.setUidCount(85);
    std::vector<uint8_t> dmxData(512);
    for (size_t i = 0; i < dmxData.size(); ++i) dmxData[i] = uint8_t(i);
    const uint8_t inputs[4] = {0, 1, 0, 0};

    add("poll", ArtPollMembers(0x06, artnet::kDiagPriorityVolatile, (uint32_t(0x00FF) << 16) | 0x7FF7));
    add("pollreply", replies[0]);
    add("address", address);
    add("ipprog", program);
    add("ipprogreply", ArtIpProgReplyMembers(manager));
    // An ArtRdm payload carries the RDM message without its start code, so the first byte is
    // skipped.
    add("rdm", ArtRdmMembers(artnet::makeUniverseAddress(1, 0x23), std::span<const uint8_t>(request).subspan(1)));
    add("todrequest", ArtTodRequestMembers(1, std::vector<uint8_t>{0x23, 0x24}));
    add("todcontrol", ArtTodControlMembers(1, ArtTodControlCommand::AtcFlush, 0x23));
    add("toddata", tod);
    add("toddata-empty", ArtTodDataMembers(2, 0, 0x02, 0));
    add("diag", ArtDiagDataMembers(0x10, 0, "Nothing to report."));
    add("dmx", ArtDmxMembers(9, 0, 0x0123, dmxData));
    // Covers the other end of the range: a short frame on 0x7FFF, the highest 15-bit port address.
    add("dmx-short", ArtDmxMembers(10, 0, 0x7FFF, std::vector<uint8_t>(24, 0xAA)));
    add("sync", ArtSyncMembers());
    add("input", ArtInputMembers(1, inputs));
    // A control: a truncated ArtPollReply must show up as malformed, or the check below proves nothing.
    addBytes("control", datagram(artnet::OpPollReply, 60));

    const auto rows = fields({"artnet.header.opcode", "artnet.header.protver", "_ws.malformed", "_ws.expert.severity"});
    // One row per frame is what ties rows[i] to names[i]. If tshark fails or prints nothing, the
    // test ends here.
    ASSERT_EQ(rows.size(), names.size());
    const std::map<std::string, std::string> opCodes = {
        {"poll", "0x2000"},      {"pollreply", "0x2100"},  {"address", "0x6000"},      {"ipprog", "0xf800"},
        {"ipprogreply", "0xf900"}, {"rdm", "0x8300"},      {"todrequest", "0x8000"},   {"todcontrol", "0x8200"},
        {"toddata", "0x8100"},   {"toddata-empty", "0x8100"}, {"diag", "0x2300"},      {"dmx", "0x5000"},
        {"dmx-short", "0x5000"}, {"sync", "0x5200"},       {"input", "0x7000"},       {"control", "0x2100"}};
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        ASSERT_GE(row.size(), 3u) << names[i];
        EXPECT_EQ(row[0], opCodes.at(names[i])) << names[i];
        if (names[i] == "control") {
            // An empty column means that the dissector found nothing wrong, which is what the
            // check on the other packets relies on.
            EXPECT_NE(row[2], "") << "the truncated control frame is not reported as malformed";
            continue;
        }
        // An ArtPollReply has no ProtVer field, so there is nothing to compare for it.
        if (names[i] != "pollreply") {
            EXPECT_EQ(row[1], "14") << names[i];
        }
        EXPECT_EQ(row[2], "") << names[i] << " is malformed";
    }
}

TEST_F(ArtNetTshark, ByteOrderTrapsReadBackAsIntended) {
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = ip("192.168.7.9");
    // The values in this test differ between their two bytes, so a swap can't go unnoticed: 0x7FF7
    // would read back as 0xf77f, and 0x00FF as 0xff00.
    info.estaManufacturer = 0x7FF7;
    info.oemCode = 0x00FF;
    info.macAddress = MacAddress(0x02, 0x11, 0x22, 0x33, 0x44, 0x55);
    info.setLongNameText("Byte order");
    // The 15-bit address 0x0235 is spread over three reply fields: net 0x02, sub-net 0x3 and
    // universe 0x5. The second argument is the bind index.
    info.addPort(ArtNetPort::makeOutput(0x0235), 3);
    ArtNetDeviceInfoManager manager(info);
    std::array<ArtPollReplyMembers, 1> replies;
    ASSERT_EQ(manager.createPollReplies(replies), 1u);
    add("pollreply", replies[0]);
    add("dmx", ArtDmxMembers(1, 0, 0x0123, std::vector<uint8_t>(300, 1)));

    // Both frames are asked for the same 14 columns. The reply fills the first eleven; the DMX
    // frame fills the opcode and the last three.
    const auto rows = fields({"artnet.header.opcode", "artnet.poll_reply.esta_man", "artnet.poll_reply.port_nr",
                              "artnet.poll_reply.oem", "artnet.poll_reply.ip_address", "artnet.poll_reply.netswitch",
                              "artnet.poll_reply.subswitch", "artnet.poll_reply.swout_1", "artnet.poll_reply.bind_index",
                              "artnet.poll_reply.num_ports", "artnet.poll_reply.mac", "artnet.output.length",
                              "artnet.output.universe", "artnet.header.protver"});
    ASSERT_EQ(rows.size(), 2u);
    const auto& reply = rows[0];
    ASSERT_GE(reply.size(), 11u);
    EXPECT_EQ(reply[0], "0x2100");
    EXPECT_EQ(reply[1], "0x7ff7");
    EXPECT_EQ(reply[2], "6454");
    EXPECT_EQ(reply[3], "0x00ff");
    EXPECT_EQ(reply[4], "192.168.7.9");
    EXPECT_EQ(reply[5], "0x02");
    EXPECT_EQ(reply[6], "0x03");
    EXPECT_EQ(reply[7], "0x05");
    EXPECT_EQ(reply[8], "0x03");
    EXPECT_EQ(reply[9], "1");
    EXPECT_EQ(reply[10], "02:11:22:33:44:55");
    const auto& dmx = rows[1];
    ASSERT_GE(dmx.size(), 14u);
    EXPECT_EQ(dmx[0], "0x5000");
    // 300 is 0x012C, high byte first on the wire; read the wrong way round it would be 11265.
    EXPECT_EQ(dmx[11], "300");
    // 291 is 0x0123. This field is sent low byte first, unlike the length beside it; swapped it
    // would be 8961.
    EXPECT_EQ(dmx[12], "291");
    EXPECT_EQ(dmx[13], "14");
}

// Each page of a node carries its own ShortName: a PortName for bind index 2 reaches that reply only.
TEST_F(ArtNetTshark, APortNameIsCarriedByItsOwnPage) {
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = ip("192.168.7.10");
    info.setShortNameText("Node");
    info.addPort(ArtNetPort::makeOutput(1), 1);
    info.addPort(ArtNetPort::makeOutput(2), 2);
    ArtNetDeviceInfoManager manager(info);
    const std::string name = "SE p1";
    // Addresses the page by its bind index. The span covers the characters without a terminating
    // zero, so the length has to come from the span.
    manager.notifyPortNameChanged(2, std::span<const char>(name.data(), name.size()));
    std::array<ArtPollReplyMembers, 2> replies;
    ASSERT_EQ(manager.createPollReplies(replies), 2u);
    add("page 1", replies[0]);
    add("page 2", replies[1]);

    const auto rows = fields({"artnet.poll_reply.bind_index", "artnet.poll_reply.short_name"});
    ASSERT_EQ(rows.size(), 2u);
    // The first page keeps the node's ShortName, which shows that the new name did not overwrite
    // the shared one.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"0x01", "Node"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"0x02", "SE p1"}));
}

}  // namespace

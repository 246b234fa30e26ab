// The wire records: offsets, byte order and the builders' limits.
#include <gtest/gtest.h>

#include <numeric>

#include "ArtNetTestSupport.h"
#include "artnet/ArtNetDeviceInfoManager.h"
#include "artnet/ArtNetPackets.h"

using namespace artnettest;

namespace {

// Raw offsets are compared instead of accessors alone, because a setter and getter that both
// swapped the bytes would still agree with each other.
TEST(ArtNetPackets, HeaderAndByteOrderOfEveryBuilder) {
    // The last argument packs two fields: OEM 0x00FF in the high 16 bits, ESTA 0x7FF7 in the low
    // 16. On the wire the ESTA code comes first, at 18-19, and the OEM code follows at 20-21.
    const ArtPollMembers poll(0x06, 0x10, (uint32_t(0x00FF) << 16) | 0x7FF7);
    const auto bytes = wire(poll);
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data())), "Art-Net");
    EXPECT_EQ(bytes[8], 0x00);  // OpCode 0x2000, low byte first
    EXPECT_EQ(bytes[9], 0x20);
    EXPECT_EQ(bytes[10], 0);  // ProtVer 14, high byte first
    EXPECT_EQ(bytes[11], 14);
    EXPECT_EQ(bytes[12], 0x06);
    EXPECT_EQ(bytes[13], 0x10);
    EXPECT_EQ(bytes[18], 0x7F);  // EstaMan big-endian in ArtPoll
    EXPECT_EQ(bytes[19], 0xF7);
    EXPECT_EQ(bytes[20], 0x00);
    EXPECT_EQ(bytes[21], 0xFF);
    EXPECT_EQ(poll.estaManufacturer(), 0x7FF7);
    EXPECT_EQ(poll.oemCode(), 0x00FF);

    ArtPollReplyMembers reply;
    reply.setEstaManufacturer(0x7FF7);
    EXPECT_EQ(reply.bytes[8], 0x00);
    EXPECT_EQ(reply.bytes[9], 0x21);
    EXPECT_EQ(reply.bytes[14], 0x36);  // Port 0x1936, low byte first
    EXPECT_EQ(reply.bytes[15], 0x19);
    EXPECT_EQ(reply.bytes[24], 0xF7);  // EstaMan low byte first in ArtPollReply
    EXPECT_EQ(reply.bytes[25], 0x7F);
    EXPECT_EQ(reply.wireLength(), 239);

    const std::vector<uint8_t> data{1, 2, 3};
    // The address 0x0123 splits into SubUni 0x23 and Net 0x01. The length is the 18-byte header
    // plus 3 slots, 21: an odd slot count gets no padding byte.
    const ArtDmxMembers dmx(7, 1, 0x0123, data);
    EXPECT_EQ(dmx.bytes[14], 0x23);  // SubUni then Net
    EXPECT_EQ(dmx.bytes[15], 0x01);
    EXPECT_EQ(dmx.bytes[16], 0x00);  // Length big-endian
    EXPECT_EQ(dmx.bytes[17], 0x03);
    EXPECT_EQ(dmx.wireLength(), 21);
}

TEST(ArtNetPackets, PollReplyOfANodeWithoutPortsHasNoPortData) {
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = ip("10.1.2.3");
    const ArtPollReplyMembers reply(info, 1, std::array<ArtNetPort, 4>{});
    EXPECT_EQ(reply.numPorts(), 0);
    // Offsets 174 to 193 are five groups of four per-port bytes, from PortTypes to SwOut; 213 to
    // 216 is the later GoodOutputB group. Stale values here would make a controller show ports
    // that do not exist.
    for (size_t offset = 174; offset < 194; ++offset) EXPECT_EQ(reply.bytes[offset], 0) << offset;
    for (size_t offset = 213; offset < 217; ++offset) EXPECT_EQ(reply.bytes[offset], 0) << offset;
    EXPECT_EQ(reply.ipAddress(), ip("10.1.2.3"));
    EXPECT_EQ(reply.bindIp(), ip("10.1.2.3"));
    EXPECT_EQ(reply.bytes[224], 0x12);
    EXPECT_EQ(reply.bytes[225], 0x67);
}

TEST(ArtNetPackets, DefaultResponderUidIsBigEndian) {
    ArtNetDeviceInfo info;
    const ArtPollReplyMembers empty(info, 1, std::array<ArtNetPort, 4>{});
    // An unset UID goes out as six zero bytes.
    for (size_t offset = 218; offset < 224; ++offset) EXPECT_EQ(empty.bytes[offset], 0);

    info.defaultResponderUid = RdmUid(0x1234, 0x56789ABC);
    const ArtPollReplyMembers reply(info, 1, std::array<ArtNetPort, 4>{});
    const std::vector<uint8_t> expected{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    // Manufacturer 0x1234 comes first, then device 0x56789ABC, both high byte first, unlike the
    // low-byte-first EstaMan in the same packet.
    EXPECT_EQ(std::vector<uint8_t>(reply.bytes.begin() + 218, reply.bytes.begin() + 224), expected);
    EXPECT_EQ(reply.defaultResponderUid(), info.defaultResponderUid);
}

TEST(ArtNetPackets, IpProgReplyFromTheLocalNode) {
    ArtNetDeviceInfo info = ArtNetDeviceInfo::makeLocal();
    info.networkIp = ip("192.168.1.10");
    info.networkMask = ip("255.255.0.0");
    info.gatewayIpAddress = ip("192.168.1.1");
    info.dhcpEnabled = true;
    ArtNetDeviceInfoManager manager(info);
    const ArtIpProgReplyMembers reply(manager);
    EXPECT_EQ(reply.wireLength(), 34);
    // The port 0x1936 is high byte first here, the reverse of ArtPollReply.
    EXPECT_EQ(reply.bytes[24], 0x19);
    EXPECT_EQ(reply.bytes[25], 0x36);
    EXPECT_EQ(reply.progIp(), ip("192.168.1.10"));
    EXPECT_EQ(reply.bytes[16], 192);
    EXPECT_EQ(reply.progSm(), ip("255.255.0.0"));
    EXPECT_EQ(reply.progDg(), ip("192.168.1.1"));
    // 0x40 is the DHCP bit, set because dhcpEnabled is true above.
    EXPECT_EQ(reply.status(), 0x40);
}

TEST(ArtNetPackets, TodRequestKeepsAtMost32AddressesAndIsAlways56Bytes) {
    std::vector<uint8_t> addresses(40);
    // The values run from 1 to 40, so byte 55 holding 32 shows that the first 32 are kept in order
    // and 33 to 40 are dropped.
    std::iota(addresses.begin(), addresses.end(), 1);
    const ArtTodRequestMembers request(3, addresses);
    EXPECT_EQ(request.wireLength(), 56);
    EXPECT_EQ(request.adCount(), 32);
    EXPECT_EQ(request.net(), 3);
    EXPECT_EQ(request.bytes[24], 1);
    EXPECT_EQ(request.bytes[55], 32);

    const ArtTodRequestMembers small(0, std::vector<uint8_t>{7});
    EXPECT_EQ(small.adCount(), 1);
    // Address slots past AdCount stay zero, since the packet has its full 56 bytes even for one
    // address.
    EXPECT_EQ(small.bytes[25], 0);
}

TEST(ArtNetPackets, DiagDataLengthCountsTheTerminatingZero) {
    const ArtDiagDataMembers diag(0x10, 0x1234, "Nothing to report.");
    EXPECT_EQ(diag.wireLength(), 530);
    // 18 characters plus the zero make 19, while the packet keeps its fixed size of 18 + 512 = 530
    // bytes.
    EXPECT_EQ(diag.length(), 19);
    EXPECT_EQ(diag.logicalPort(), 0x34);
    EXPECT_EQ(diag.text(), "Nothing to report.");

    // 600 characters are cut to 511, so that the terminating zero still fits into the last byte,
    // offset 529.
    const ArtDiagDataMembers longText(0, 0, std::string(600, 'x'));
    EXPECT_EQ(longText.length(), 512);
    EXPECT_EQ(longText.text().size(), 511u);
    EXPECT_EQ(longText.bytes[529], 0);
}

TEST(ArtNetPackets, ArtAddressAccessorsRefuseOutOfRange) {
    CapturedLog log;
    ArtAddressMembers address;
    // The change flag is set before the value on purpose: writing the value must leave the flag
    // alone. 0x1F is masked to 0x0F.
    address.setSwOutByteChangeRequested(2, true);
    address.setSwOutByte(2, 0x1F);
    EXPECT_EQ(address.getSwOutByte(2), 0x0F);
    EXPECT_TRUE(address.isSwOutByteChangeRequested(2));
    EXPECT_EQ(countContaining(log.lines(), "setSwOutByte 2 called with value >15, only the lower 4 bits will be set"), 1u);

    // Ports are indexed 0 to 3. A setter outside that range changes nothing visible and logs; a
    // getter logs and returns 0 or false.
    address.setSwOutByte(4, 1);
    EXPECT_EQ(countContaining(log.lines(), "setSwOutByte called for index 4"), 1u);
    EXPECT_EQ(address.getSwInByte(7), 0);
    EXPECT_FALSE(address.isSwInByteChangeRequested(9));
    EXPECT_EQ(countContaining(log.lines(), "getSwInByte called for index 7"), 1u);

    address.setNetSwitchChangeRequested(true);
    address.setNetSwitchValue(200);
    // 200 is 0xC8; its lower seven bits are 0x48, and the change flag 0x80 on top gives 0xC8.
    EXPECT_EQ(address.netSwitch(), 0x80 | (200 & 0x7F));
    address.setSubSwitchValue(0x13);
    EXPECT_EQ(address.subSwitch() & 0x0F, 0x03);
    EXPECT_EQ(countContaining(log.lines(), "setNetSwitchValue called with value >127"), 1u);
    EXPECT_EQ(countContaining(log.lines(), "setSubSwitchValue called with value >15"), 1u);
    EXPECT_EQ(address.acnPriority(), 255);
}

TEST(ArtNetPackets, ArtRdmRefusesWhatIsNotAWholeRdmMessage) {
    CapturedLog log;
    std::vector<uint8_t> rdm(25, 0);
    rdm[0] = 0x01;
    // The RDM message length counts the start code but not the two checksum bytes: 24 + 2 - 1
    // gives the 25 bytes passed in. Behind the 24-byte ArtRdm header that makes 49.
    rdm[1] = 24;  // message length: 24 + 1 bytes without the start code
    const ArtRdmMembers good(2, 0x13, rdm);
    EXPECT_TRUE(good.isValid());
    EXPECT_EQ(good.wireLength(), 49);
    EXPECT_EQ(good.bytes[12], 1);  // RdmVer
    EXPECT_EQ(good.universeAddress(), artnet::makeUniverseAddress(2, 0x13));

    // The length byte ends at 255, so a message without its start code has at most 256 bytes; 257
    // cannot be a whole one.
    const ArtRdmMembers tooLarge(0, 0, std::vector<uint8_t>(257, 1));
    EXPECT_FALSE(tooLarge.isValid());
    EXPECT_EQ(countContaining(log.lines(), "ArtRdmMembers constructor received too large RDM data. Ignored."), 1u);

    rdm[1] = 40;  // claims more than given
    EXPECT_FALSE(ArtRdmMembers(0, 0, rdm).isValid());
    EXPECT_FALSE(ArtRdmMembers(0, 0, std::vector<uint8_t>{}).isValid());
}

TEST(ArtNetPackets, TodDataViewReadsOnlyUidCountUids) {
    struct Case {
        size_t length;
        uint8_t uidCount;
        std::optional<ArtTodDataView::Error> expected;
    };
    // The required size is 28 + 6 * UidCount: ten UIDs need 88 bytes, so 87 is truncated. Longer
    // datagrams pass.
    const Case cases[] = {
        {27, 0, ArtTodDataView::Error::TooShort},
        {28, 0, std::nullopt},
        {28 + 6 * 85, 85, std::nullopt},
        {28 + 6 * 86, 86, std::nullopt},           // Art-Net allows up to 200
        {28 + 6 * 200, 200, std::nullopt},
        {28 + 6 * 201, 201, ArtTodDataView::Error::TooManyUids},
        {28 + 6 * 10 - 1, 10, ArtTodDataView::Error::Truncated},
        {1534, 51, std::nullopt},                  // OLA's last block: trailing bytes ignored
    };
    for (const Case& c : cases) {
        auto bytes = datagram(artnet::OpTodData, c.length);
        // A 27-byte datagram ends at offset 26 and has no UidCount byte to write.
        if (c.length > 27) bytes[27] = c.uidCount;
        EXPECT_EQ(ArtTodDataView::check(bytes), c.expected) << c.length;
    }

    // The 0xEE fill makes a read past UidCount visible: uid(2) would return 0xEE bytes instead of
    // the null UID.
    auto bytes = datagram(artnet::OpTodData, 1534, 0xEE);
    bytes[27] = 2;
    for (size_t i = 0; i < 12; ++i) bytes[28 + i] = uint8_t(i);
    const ArtTodDataView view(bytes);
    EXPECT_EQ(view.uid(0), RdmUid(0x0001, 0x02030405));
    EXPECT_EQ(view.uid(1), RdmUid(0x0607, 0x08090A0B));
    EXPECT_EQ(view.uid(2), RdmUid());  // beyond UidCount
}

TEST(ArtNetPackets, DmxViewLengthIsBoundedByFieldBytesAndUniverse) {
    struct Case {
        uint16_t lengthField;
        size_t dataPresent;
        uint16_t expected;
    };
    // The expected value is the smallest of the Length field, the bytes after the 18-byte header
    // and 512. A field of 512 with 100 bytes present gives 100; a field of 600 with 600 present
    // gives 512.
    const Case cases[] = {{512, 512, 512}, {600, 600, 512}, {512, 100, 100}, {24, 512, 24}, {0, 10, 0}, {10, 0, 0}};
    for (const Case& c : cases) {
        auto bytes = datagram(artnet::OpDmx, 18 + c.dataPresent);
        artnet::writeBe16(&bytes[16], c.lengthField);
        EXPECT_EQ(ArtDmxView(bytes).dataLength(), c.expected) << c.lengthField << " " << c.dataPresent;
    }
}

}  // namespace

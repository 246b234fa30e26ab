/*
 * Checks the device id as a value: comparison goes by the UUID alone, while IP, RDM UID and CID
 * are mere attributes of it. An id that carries an address without a UUID counts as invalid, yet
 * it is reported in the log and still keeps what it was given. The captured log is therefore part
 * of the expected result in these tests.
 */
#include "devicemodel/UnifiedDeviceId.h"

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "FakeRecords.h"
#include "foundation/CapturedLog.h"

namespace {

using devicemodel_test::testCid;
using devicemodel_test::testUuid;

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    for (const auto& line : lines)
        count += line.find(text) != std::string::npos;
    return count;
}

TEST(UnifiedDeviceId, EqualityAndOrderUseOnlyTheUuid) {
    CapturedLog log;
    // a and b share the UUID and differ in everything else, so they must be equal and neither may
    // sort before the other.
    const UnifiedDeviceId a(testUuid(0x01), IPv4::fromOctets(10, 0, 0, 1), RdmUid(1, 2), testCid(3));
    const UnifiedDeviceId b(testUuid(0x01), IPv4::fromOctets(10, 0, 0, 2), RdmUid(4, 5), AcnCid());
    const UnifiedDeviceId c(testUuid(0x02), IPv4(), RdmUid(), AcnCid());
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);
    // Unsigned byte order: 0x80 sorts after 0x7f.
    EXPECT_TRUE(UnifiedDeviceId(testUuid(0x7f), {}, {}, {}) < UnifiedDeviceId(testUuid(0x80), {}, {}, {}));
    // Two ids without UUID are equal whatever their addresses.
    EXPECT_EQ(UnifiedDeviceId(), UnifiedDeviceId(UUIDv4{}, IPv4::fromOctets(1, 2, 3, 4), {}, {}));
}

TEST(UnifiedDeviceId, TextFormShowsOnlyValidFields) {
    CapturedLog log;
    struct Case {
        UnifiedDeviceId id;
        std::string text;
    };
    // The text form shortens the UUID to its first four bytes, here deadbeef, but writes the CID
    // in full.
    const UUIDv4 uuid = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::array<uint8_t, 16> cidBytes{};
    for (size_t i = 0; i < cidBytes.size(); ++i)
        cidBytes[i] = uint8_t(i);
    const Case cases[] = {
        {UnifiedDeviceId(), "UnifiedDeviceId{}"},
        {UnifiedDeviceId(UUIDv4{}, IPv4::fromOctets(10, 0, 0, 5), {}, {}), "UnifiedDeviceId{ip=10.0.0.5}"},
        {UnifiedDeviceId(UUIDv4{}, {}, RdmUid(1, 2), {}), "UnifiedDeviceId{rdmUid=1:2}"},
        {UnifiedDeviceId(uuid, IPv4::fromOctets(192, 168, 1, 20), RdmUid(0x7ff7, 0xab), AcnCid(cidBytes)),
         "UnifiedDeviceId{uuid=deadbeef, ip=192.168.1.20, rdmUid=7ff7:ab, "
         "cid=CID{00010203-0405-0607-0809-0a0b0c0d0e0f}}"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        out << c.id;
        EXPECT_EQ(out.str(), c.text);
    }
    // Numbers after an id with a CID still come out in decimal.
    std::ostringstream out;
    // The UID and CID are written in hex; a stream left in hex mode would print 42 as 2a.
    out << UnifiedDeviceId(uuid, {}, {}, AcnCid(cidBytes)) << ' ' << 42;
    EXPECT_EQ(out.str().substr(out.str().size() - 3), " 42");
}

TEST(UnifiedDeviceId, AddressesWithoutUuidAreReported) {
    CapturedLog log;
    // Having no UUID is no error as long as there is no address either.
    UnifiedDeviceId empty;  // logs nothing
    UnifiedDeviceId emptyToo(UUIDv4{}, IPv4(), RdmUid(), AcnCid());
    EXPECT_TRUE(log.lines().empty());

    UnifiedDeviceId ipOnly(UUIDv4{}, IPv4::fromOctets(10, 0, 0, 5), {}, {});
    EXPECT_EQ(countContaining(log.lines(), "Invalid UnifiedDeviceId: created without UUID: UnifiedDeviceId{ip=10.0.0.5}"), 1u);

    // Unlike the constructor, the setters report a missing UUID whatever the new value is.
    empty.setRdmUid(RdmUid());  // reported and stored even when the new UID is zero
    EXPECT_EQ(countContaining(log.lines(), "Invalid UnifiedDeviceId: Setting RdmUid on UnifiedDeviceId{}: new RdmUid=0:0"), 1u);
    // The report already shows the new address inside the id, so the value is stored before the
    // line is written.
    empty.setIp(IPv4::fromOctets(1, 2, 3, 4));
    EXPECT_EQ(countContaining(log.lines(), "Setting IP on UnifiedDeviceId{ip=1.2.3.4}: new IP=1.2.3.4"), 1u);
    empty.setCid(testCid(0xaa));
    EXPECT_EQ(countContaining(log.lines(), "Invalid UnifiedDeviceId: Setting CID on"), 1u);
    EXPECT_EQ(empty.getCid(), testCid(0xaa));

    // With a UUID the same setters stay silent, and setting an empty IP simply clears the field.
    const size_t before = log.lines().size();
    UnifiedDeviceId withUuid(testUuid(1), IPv4::fromOctets(1, 1, 1, 1), RdmUid(1, 1), testCid(1));
    withUuid.setIp(IPv4());
    withUuid.setRdmUid(RdmUid(2, 2));
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_FALSE(withUuid.hasValidIp());
    EXPECT_TRUE(withUuid.hasValidRdmUid());
}

TEST(UnifiedDeviceId, RandomUuidsAreVersion4AndDistinct) {
    std::set<UUIDv4> seen;
    for (int i = 0; i < 1000; ++i) {
        const UUIDv4 uuid = randomUuid();
        // The top four bits of byte 6 hold the version, 4, and the top two bits of byte 8 the
        // variant, binary 10, so byte 8 lies between 0x80 and 0xbf.
        EXPECT_EQ(uuid[6] >> 4, 4);
        EXPECT_EQ(uuid[8] >> 6, 2);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(uuidText(UUIDv4{}), "00000000-0000-0000-0000-000000000000");
}

}  // namespace

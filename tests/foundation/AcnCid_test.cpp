/*
 * Pins down how an AcnCid compares, prints and appears in a log line, using one sample whose bytes
 * include leading zeros, 0x00 and 0xff.
 */
#include "foundation/AcnCid.h"

#include <iomanip>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/NXLogging.h"

namespace {

AcnCid sampleCid() {
    return AcnCid({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x0f, 0xf0, 0x10, 0x02, 0x03, 0x04, 0xff});
}

TEST(AcnCid, InvalidIsAllZero) {
    EXPECT_EQ(AcnCid::invalid(), AcnCid());
    EXPECT_EQ(&AcnCid::invalid(), &AcnCid::invalid());
    EXPECT_FALSE(AcnCid().isValid());
    EXPECT_TRUE(sampleCid().isValid());
}

TEST(AcnCid, OrderedByteByByteUnsigned) {
    AcnCid low, high;
    // Read as a signed char, 0x80 would be -128 and sort before 0x7f, so this pair fails unless
    // bytes compare as unsigned.
    low.bytes[0] = 0x7f;
    high.bytes[0] = 0x80;
    EXPECT_LT(low, high);
    AcnCid lastByte;
    lastByte.bytes[15] = 1;
    EXPECT_LT(AcnCid(), lastByte);
    EXPECT_LT(lastByte, low);
}

TEST(AcnCid, StreamTextHasTwoDigitsPerByteAndKeepsTheStreamFlags) {
    EXPECT_EQ(sampleCid().toString(), "CID{01234567-89ab-cdef-000f-f010020304ff}");
    EXPECT_EQ(AcnCid().toString(), "CID{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(toLogString(sampleCid()), sampleCid().toString());

    std::ostringstream out;
    // Printing an id must neither use nor change the stream's flags: uppercase leaves the id in
    // lower case, the first 255 stays decimal, and the hex set before the second id still turns
    // the last 255 into FF.
    out << std::uppercase << sampleCid() << ' ' << 255 << ' ' << std::hex << AcnCid() << ' ' << 255;
    EXPECT_EQ(out.str(), "CID{01234567-89ab-cdef-000f-f010020304ff} 255 CID{00000000-0000-0000-0000-000000000000} FF");

    std::ostringstream flags;
    flags << std::setfill('*');
    const auto before = flags.flags();
    flags << sampleCid();
    EXPECT_EQ(flags.flags(), before);
    EXPECT_EQ(flags.fill(), '*');
    flags << 12;
    // The id takes 41 characters: 4 for "CID{", 36 for digits and dashes, 1 for "}".
    EXPECT_EQ(flags.str().substr(41), "12");
}

TEST(AcnCid, IsALogField) {
    const std::string line = NXLogging::LogBuilder(__FILE__, __func__, __LINE__).kv("cid", sampleCid()).buildLine("");
    EXPECT_THAT(line, testing::HasSubstr(R"("cid":"CID{01234567-89ab-cdef-000f-f010020304ff}")"));
}

}  // namespace

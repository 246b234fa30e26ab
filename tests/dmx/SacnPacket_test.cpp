// E1.31 packets: parsing with every length checked, the fixed fields, the builders, and tshark's reading of
// the packets we build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "DmxTestSupport.h"
#include "dmx/SacnPacket.h"
#include "net/SimplePcapWriter.h"
#include "support/Peers.h"

namespace {

using namespace NX::ACN;
using dmxtest::cid;

// The baseline packet the other tests damage. Seven slots make it 133 bytes: 126 bytes up to and
// including the start code, then the slots. Universe 258 is 0x0102 and sync address 7962 is
// 0x1F1A, so swapping their two bytes would change the value and show up in the round trip.
std::vector<uint8_t> sampleData() {
    DataPacketFields fields;
    fields.cid = cid(1);
    fields.sourceName = "Console A";
    fields.priority = 150;
    fields.syncAddress = 7962;
    fields.sequence = 200;
    fields.options = kOptionForceSynchronization;
    fields.universe = 258;
    fields.slots = {10, 20, 30, 40, 50, 60, 70};
    return buildDataPacket(fields);
}

// Runs both parsing stages and passes on whichever error comes first. The stages share one error
// type, so a test can tell from the value alone which layer refused the packet.
std::expected<DmpLayer, SacnPacketError> parseData(std::span<const uint8_t> bytes) {
    auto framing = parseFramingLayer(bytes);
    if (!framing) return std::unexpected(framing.error());
    return parseDataPacket(*framing);
}

// Writes big-endian, the byte order of the packet's fields: 0x7076 becomes 0x70, 0x76. The offset
// is not checked, so offset + 1 must lie inside the vector.
void putU16(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
    bytes[offset] = uint8_t(value >> 8);
    bytes[offset + 1] = uint8_t(value);
}

TEST(SacnPacket, DataPacketRoundTrip) {
    const auto bytes = sampleData();
    ASSERT_EQ(bytes.size(), 126u + 7u);
    const auto packet = parseData(bytes);
    ASSERT_TRUE(packet) << errorText(packet.error());
    EXPECT_EQ(packet->cid, cid(1));
    EXPECT_EQ(packet->sourceName, "Console A");
    EXPECT_EQ(packet->priority, 150);
    EXPECT_EQ(packet->syncAddress, 7962);
    EXPECT_EQ(packet->sequence, 200);
    EXPECT_TRUE(packet->isForceSynchronization());
    EXPECT_FALSE(packet->isStreamTerminated());
    EXPECT_EQ(packet->universe, 258);
    // The count includes the start code: one byte for it plus the seven slots. The slots compared
    // below leave the start code out.
    EXPECT_EQ(packet->propertyValueCount, 8);
    EXPECT_EQ(packet->startCode, 0);
    EXPECT_EQ(std::vector<uint8_t>(packet->slots.begin(), packet->slots.end()),
              (std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 70}));
    const auto framing = parseFramingLayer(bytes);
    // The key joins both vectors: root vector 4 in the upper 16 bits, framing vector 2 in the
    // lower 16. A sync packet has 8 and 1, a discovery packet 8 and 2.
    EXPECT_EQ(framing->dispatchKey(), 0x40002u);
}

TEST(SacnPacket, SyncAndDiscoveryRoundTrip) {
    const auto sync = buildSyncPacket(cid(2), 17, 7962);
    ASSERT_EQ(sync.size(), 49u);
    auto framing = parseFramingLayer(sync);
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->dispatchKey(), 0x80001u);
    const auto parsedSync = parseSyncPacket(*framing);
    ASSERT_TRUE(parsedSync);
    EXPECT_EQ(parsedSync->syncAddress, 7962);
    EXPECT_EQ(parsedSync->sequence, 17);
    EXPECT_EQ(parsedSync->cid, cid(2));
    // A valid framing layer is not enough for the data parser: it has to refuse a packet of
    // another kind.
    EXPECT_FALSE(parseDataPacket(*framing));

    const std::vector<uint16_t> universes{1, 2, 258, 63999};
    const auto discovery = buildDiscoveryPacket(cid(3), "Node", 0, 0, universes);
    framing = parseFramingLayer(discovery);
    ASSERT_TRUE(framing);
    EXPECT_EQ(framing->dispatchKey(), 0x80002u);
    const auto parsedDiscovery = parseDiscoveryPacket(*framing);
    ASSERT_TRUE(parsedDiscovery) << errorText(parsedDiscovery.error());
    EXPECT_EQ(parsedDiscovery->universes, universes);
    EXPECT_EQ(parsedDiscovery->sourceName, "Node");
}

// Each case changes one field of an otherwise valid packet, so the expected error can come from
// that field only.
TEST(SacnPacket, FixedFieldsThatDifferAreRefused) {
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
        SacnPacketError expected;
    };
    // Offsets count from the start of the UDP payload. The two flags rows alter only the upper
    // nibble and keep the length bits: the root field 0x7075 becomes 0x5075, so its length still
    // fits and the flags are what is refused.
    std::vector<Case> cases = {
        {"preamble", 1, 0x11, SacnPacketError::notAcn},
        {"post-amble", 3, 0x01, SacnPacketError::notAcn},
        {"root flags", 16, 0x50, SacnPacketError::badRootFlags},
        {"root vector", 21, 0x03, SacnPacketError::unknownVector},
        {"framing vector", 43, 0x03, SacnPacketError::unknownVector},
        {"DMP flags", 115, 0x60, SacnPacketError::badDmpFields},
        {"DMP vector", 117, 0x01, SacnPacketError::badDmpFields},
        {"address and data type", 118, 0xA2, SacnPacketError::badDmpFields},
        {"first property address", 120, 0x01, SacnPacketError::badDmpFields},
        {"address increment", 122, 0x02, SacnPacketError::badDmpFields},
        {"property value count 0", 124, 0x00, SacnPacketError::propertyCountInvalid},
    };
    // Bytes 4 to 15 hold the ACN packet identifier. 0x58 occurs nowhere in it, so each of the
    // twelve cases is a real change, and a comparison that stopped early would miss the later
    // ones.
    for (size_t i = 0; i < 12; ++i) cases.push_back({"packet identifier", 4 + i, 0x58, SacnPacketError::notAcn});
    for (const Case& c : cases) {
        auto bytes = sampleData();
        // The count is the 16-bit field at 123 and 124; both bytes have to be 0 for the case to
        // mean a count of 0.
        if (c.offset == 124) bytes[123] = 0;
        bytes[c.offset] = c.value;
        const auto packet = parseData(bytes);
        // Has to be an ASSERT: calling error() on a result that holds a value is undefined.
        ASSERT_FALSE(packet) << c.what << " at " << c.offset;
        EXPECT_EQ(packet.error(), c.expected) << c.what << " at " << c.offset;
    }
}

TEST(SacnPacket, EveryTruncatedPrefixIsRefused) {
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> packets = {
        {"data", sampleData()},
        {"sync", buildSyncPacket(cid(2), 1, 7962)},
        {"discovery", buildDiscoveryPacket(cid(3), "Node", 0, 0, std::vector<uint16_t>{1, 2, 3})},
    };
    for (const auto& [name, bytes] : packets) {
        for (size_t size = 0; size < bytes.size(); ++size) {
            // A copy of exactly `size` bytes, so a read past it would be caught by the sanitizers.
            const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + std::ptrdiff_t(size));
            // The first stage alone must refuse every prefix, because the root length still
            // announces the full size. The 132-byte prefix of the data packet claims 16 + 117 =
            // 133 bytes.
            const auto framing = parseFramingLayer(prefix);
            if (!framing) {
                // Very short prefixes must give a length error too, not notAcn, so the size has to
                // be checked before the identifier is compared.
                EXPECT_TRUE(isLengthError(framing.error())) << name << " " << size;
                continue;
            }
            ADD_FAILURE() << name << " prefix of " << size << " bytes passed the root layer";
        }
    }
}

TEST(SacnPacket, LengthFieldsThatDoNotFitAreRefused) {
    // flagsAndLength is written as a plain 16-bit value; the two rows at offset 123 use it for the
    // property value count, which has no flags.
    struct Case {
        const char* what;
        size_t offset;
        uint16_t flagsAndLength;
        SacnPacketError expected;
    };
    const size_t size = sampleData().size();  // 133
    // The "longer" rows exceed the room by one byte. From offset 16 there are 117 bytes and the
    // row claims 118; from 38 it is 96 against 95, from 115 it is 19 against 18. The DMP header
    // takes 10 bytes, so 9 is one too few, and a count of 9 exceeds the 8 bytes left for start
    // code and slots.
    const std::vector<Case> cases = {
        {"root longer than the datagram", 16, uint16_t(0x7000 | (size - 16 + 1)), SacnPacketError::rootLengthInvalid},
        {"root shorter than its headers", 16, 0x7000 | 27, SacnPacketError::rootLengthInvalid},
        {"framing longer than the root", 38, uint16_t(0x7000 | (size - 38 + 1)), SacnPacketError::framingLengthInvalid},
        {"framing shorter than its header", 38, 0x7000 | 80, SacnPacketError::framingLengthInvalid},
        {"DMP longer than the framing", 115, uint16_t(0x7000 | (size - 115 + 1)), SacnPacketError::dmpLengthInvalid},
        {"DMP shorter than its header", 115, 0x7000 | 9, SacnPacketError::dmpLengthInvalid},
        {"count beyond the DMP layer", 123, 9, SacnPacketError::propertyCountInvalid},
        {"count far beyond", 123, 0xFFFF, SacnPacketError::propertyCountInvalid},
    };
    for (const Case& c : cases) {
        auto bytes = sampleData();
        putU16(bytes, c.offset, c.flagsAndLength);
        const auto packet = parseData(bytes);
        ASSERT_FALSE(packet) << c.what;
        EXPECT_EQ(packet.error(), c.expected) << c.what;
        EXPECT_TRUE(isLengthError(packet.error())) << c.what;
    }

    // A count shorter than the layer, and bytes after the root PDU, are read as far as the fields say.
    auto bytes = sampleData();
    // A count of 3 is the start code and two slots, so the remaining five slots are ignored. The
    // byte added next lies beyond the root length and must not matter either.
    putU16(bytes, 123, 3);
    bytes.push_back(0xEE);
    const auto packet = parseData(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->slots.size(), 2u);
}

TEST(SacnPacket, MoreThan512SlotsAreParsedAsSent) {
    // The parser reports what arrived; the input port stores at most 512 bytes.
    std::vector<uint8_t> slots(512, 1);
    DataPacketFields fields;
    fields.cid = cid(1);
    fields.slots = slots;
    auto bytes = buildDataPacket(fields);
    // Growing the packet by hand from 638 to 726 bytes gives 600 slots. The three lengths (710,
    // 688 and 611) and the count must all be rewritten to agree, or the parser would stop at the
    // old end or report a length error.
    bytes.resize(bytes.size() + 88, 2);
    putU16(bytes, 16, uint16_t(0x7000 | (bytes.size() - 16)));
    putU16(bytes, 38, uint16_t(0x7000 | (bytes.size() - 38)));
    putU16(bytes, 115, uint16_t(0x7000 | (bytes.size() - 115)));
    putU16(bytes, 123, 601);
    const auto packet = parseData(bytes);
    ASSERT_TRUE(packet) << errorText(packet.error());
    EXPECT_EQ(packet->slots.size(), 600u);
}

// --- tshark -------------------------------------------------------------------------------------------

std::string run(const std::string& command) {
    // Returns what the command wrote to standard output. A pipe that cannot be opened also gives
    // an empty string, and the exit status is not passed on.
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// "001-020:  1  2 …" rows of tshark's data field, as numbers.
std::vector<int> slotValues(const std::string& field) {
    std::vector<int> values;
    std::stringstream rows(field);
    std::string row;
    // tshark joins several occurrences of a field with commas, so each piece is one row.
    while (std::getline(rows, row, ',')) {
        const auto colon = row.find(':');
        // Keeps only rows with a range before the colon. Without any '-', find returns npos, which
        // is greater than the colon's position, so that row is skipped as well.
        if (colon == std::string::npos || row.find('-') > colon) continue;
        std::string cells = row.substr(colon + 1);
        // Reading an int would stop at a '|', so the column dividers become spaces: "001-003: 1 2
        // | 3" yields 1, 2, 3.
        std::replace(cells.begin(), cells.end(), '|', ' ');
        std::stringstream numbers(cells);
        int value;
        while (numbers >> value) values.push_back(value);
    }
    return values;
}

TEST(SacnPacketTshark, WiresharkDecodesOurDataPackets) {
    if (const std::string reason = korvtest::missingProgram({"tshark"}); !reason.empty()) KORV_NEEDS_PEER(reason);
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/dmx-tshark-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string path = dir + "/sacn.pcap";

    struct Expected {
        uint16_t universe;
        uint8_t priority;
        uint8_t sequence;
        uint8_t options;
        std::string name;
        std::vector<uint8_t> slots;
    };
    std::vector<Expected> expected = {
        {1, 100, 0, 0, "Console A", {1, 2, 3, 4, 5, 6}},
        {258, 150, 255, kOptionForceSynchronization, "Console B", {255, 0, 128, 64, 32, 16, 8, 4}},
        {63999, 200, 7, kOptionStreamTerminated, "Backup", std::vector<uint8_t>(512, 77)},
    };
    // A last slot unlike its neighbours reveals a full 512-slot packet that is cut short or
    // shifted by one.
    expected[2].slots[511] = 99;
    {
        // The inner block ends the writer's life before tshark opens the file.
        SimplePcapWriter writer;
        ASSERT_TRUE(writer.open(path));
        uint8_t seed = 1;
        for (const Expected& e : expected) {
            DataPacketFields fields;
            // The increment happens here, so the packets get cid(1) to cid(3), while the
            // timestamps below use the raised value: 2, 3 and 4 seconds.
            fields.cid = cid(seed++);
            fields.sourceName = e.name;
            fields.priority = e.priority;
            fields.sequence = e.sequence;
            fields.options = e.options;
            fields.universe = e.universe;
            fields.slots = e.slots;
            const auto bytes = buildDataPacket(fields);
            writer.writeUdpPacket(dmxtest::ip("10.0.0.1"), IPv4{multicastGroupOf(e.universe)}, 5568, 5568, bytes, 64,
                                  std::chrono::microseconds(1'000'000 * seed));
        }
    }
    // The order of the -e options fixes the indices into parts below. Tabs separate the columns
    // because names contain spaces and the data contains commas. Values must be decimal with zeros
    // shown, or slotValues would misread the rows or lose slots.
    const std::string fields = run(
        "tshark -r '" + path +
        "' --enable-heuristic acn -o acn.dmx_enable:TRUE -o acn.dmx_display_view:Decimal "
        "-o acn.dmx_display_zeros:TRUE -T fields -E separator=/t -E occurrence=a "
        "-e acn.dmx.universe -e acn.dmx.priority -e acn.dmx.seq_number -e acn.dmx.options -e acn.dmx.source_name "
        "-e acn.dmx.count -e acn.dmx.start_code2 -e acn.cid -e _ws.malformed -e acn.dmx.data 2>/dev/null");
    std::stringstream lines(fields);
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
        // Guards expected[index] below against more output lines than packets written.
        ASSERT_LT(index, expected.size()) << line;
        std::vector<std::string> parts;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) parts.push_back(cell);
        ASSERT_GE(parts.size(), 10u) << line;
        const Expected& e = expected[index];
        EXPECT_EQ(parts[0], std::to_string(e.universe));
        EXPECT_EQ(parts[1], std::to_string(e.priority));
        EXPECT_EQ(parts[2], std::to_string(e.sequence));
        EXPECT_EQ(parts[3], std::to_string(e.options));
        EXPECT_EQ(parts[4], e.name);
        // The decoded count includes the start code, so the first packet's six slots read as 7.
        EXPECT_EQ(parts[5], std::to_string(e.slots.size() + 1));
        EXPECT_EQ(parts[6], "0");
        // Takes the 36 characters of the UUID text after a four-character prefix, the form tshark
        // prints. Packet index 0 was built with cid(1).
        EXPECT_EQ(parts[7], cid(uint8_t(index + 1)).toString().substr(4, 36));
        EXPECT_EQ(parts[8], "") << "malformed frame " << index;
        EXPECT_EQ(slotValues(parts[9]), std::vector<int>(e.slots.begin(), e.slots.end())) << parts[9];
        ++index;
    }
    // Without this check, no output at all would pass, since the loop would never run.
    EXPECT_EQ(index, expected.size()) << fields;
    // A second pass prints the numbers of frames marked malformed or carrying an expert warning or
    // worse, so an empty result means none was listed.
    const std::string problems = run("tshark -r '" + path +
                                     "' --enable-heuristic acn -o acn.dmx_enable:TRUE -Y '_ws.malformed || "
                                     "_ws.expert.severity >= warning' -T fields -e frame.number 2>/dev/null");
    EXPECT_EQ(problems, "");
    // A failed ASSERT returns earlier and leaves the capture in place; failed EXPECTs still reach
    // this line.
    std::filesystem::remove_all(dir);
}

}  // namespace

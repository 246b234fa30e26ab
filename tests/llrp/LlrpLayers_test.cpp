// The LLRP datagrams as this system builds and reads them: sizes, lengths, fields, and the refusal of
// inner lengths and vectors that do not fit.
#include <gtest/gtest.h>

#include "LlrpTestSupport.h"
#include "llrp/layers/ProbeReplyLayer.h"
#include "llrp/layers/ProbeRequestLayer.h"
#include "llrp/layers/RdmCommandLayer.h"
#include "rdm/RdmPacket.h"

using namespace NX::LLRP;
using namespace llrp_test;

namespace {

// Dereferences without a check, so the bytes must hold at least the 66 of the common header.
// Damaged datagrams below keep that size, so that the parsers, not this view, refuse them.
LlrpLayer layerOf(const Bytes& bytes) { return *LlrpLayer::over(bytes); }

uint32_t u32(const Bytes& bytes, size_t offset) { return readU32(bytes.data() + offset); }

// Checks bytes 0 to 65, which all LLRP datagrams share, and the flags of the inner PDU at 66. Its
// length and content differ by kind and are left to the caller.
void expectCommonHeader(const Bytes& d, uint32_t vector, const AcnCid& sender, const AcnCid& destination,
                        uint32_t transaction) {
    EXPECT_EQ(d[0], 0x00);
    EXPECT_EQ(d[1], 0x10);
    EXPECT_EQ(d[2], 0x00);
    EXPECT_EQ(d[3], 0x00);
    // The identifier has 9 characters in a field of 12 bytes, so the three bytes after it must be
    // zero.
    EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 13), "ASC-E1.17");
    EXPECT_EQ(d[13], 0);
    EXPECT_EQ(d[14], 0);
    EXPECT_EQ(d[15], 0);
    // The high four bits are flags, the low four the top of a 20-bit length. Comparing the whole
    // byte with 0xF0 thus also requires a length below 65536.
    EXPECT_EQ(d[16], 0xF0);
    // A PDU length counts from its own flags byte, and this PDU runs to the end of the datagram:
    // 84 bytes give 84 - 16 = 68.
    EXPECT_EQ(pduLength(d, 16), d.size() - 16);
    EXPECT_EQ(u32(d, 19), 0x0000000Au);
    EXPECT_EQ(Bytes(d.begin() + 23, d.begin() + 39), Bytes(sender.bytes.begin(), sender.bytes.end()));
    EXPECT_EQ(d[39], 0xF0);
    // The LLRP PDU follows the sender CID in bytes 23 to 38 and also runs to the end: 84 - 39 =
    // 45.
    EXPECT_EQ(pduLength(d, 39), d.size() - 39);
    EXPECT_EQ(u32(d, 42), vector);
    EXPECT_EQ(Bytes(d.begin() + 46, d.begin() + 62), Bytes(destination.bytes.begin(), destination.bytes.end()));
    EXPECT_EQ(u32(d, 62), transaction);
    EXPECT_EQ(d[66], 0xF0);
}

// Builds a GET without data, or a SET when dataBytes is not zero. A message takes 26 bytes plus
// its data, so two data bytes give 28.
Bytes getDeviceLabel(uint8_t dataBytes = 0) {
    Bytes message(rdm::kMaxMessageSize);
    std::vector<uint8_t> data(dataBytes, 0x41);
    rdm::RequestFields fields;
    fields.destination = RdmUid(0x1234, 5);
    fields.source = RdmUid(0x7FF7, 1);
    fields.pid = rdm::RDMParameterID::DEVICE_LABEL;
    fields.commandClass = dataBytes ? rdm::RDMCommandClass::SET_COMMAND : rdm::RDMCommandClass::GET_COMMAND;
    fields.data = data;
    // The buffer starts at the maximum size because the writer needs the room, then shrinks to
    // what was written.
    message.resize(rdm::writeRequest(message, fields).size());
    return message;
}

TEST(LlrpLayers, ProbeRequestIs84BytesWithTheLengthsAndFieldsOfE133) {
    const AcnCid sender = cid(1);
    const Bytes d = toBytes(buildProbeRequest(sender, 0x01020304, RdmUid(0x0001, 2), RdmUid(0x7FFF, 0xFFFFFFF0),
                                              kFilterClientTcpInactive)
                                .span());
    ASSERT_EQ(d.size(), 84u);
    expectCommonHeader(d, 1, sender, llrpBroadcastCid(), 0x01020304);
    EXPECT_EQ(pduLength(d, 16), 68u);
    EXPECT_EQ(pduLength(d, 39), 45u);
    // 3 bytes of flags and length, 1 of vector, two UIDs of 6 and a filter of 2 make 18.
    EXPECT_EQ(pduLength(d, 66), 18u);
    EXPECT_EQ(d[69], 0x01);
    // A UID is written as two manufacturer bytes and four device bytes, high byte first.
    EXPECT_EQ(Bytes(d.begin() + 70, d.begin() + 76), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x02}));
    EXPECT_EQ(Bytes(d.begin() + 76, d.begin() + 82), (Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}));
    EXPECT_EQ(d[82], 0x00);
    EXPECT_EQ(d[83], 0x01);

    const auto parsed = parseProbeRequest(layerOf(d));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->lowerBound, RdmUid(0x0001, 2));
    EXPECT_EQ(parsed->upperBound, RdmUid(0x7FFF, 0xFFFFFFF0));
    EXPECT_EQ(parsed->filter, kFilterClientTcpInactive);
    // The fixed fields use up all 18 bytes of the PDU, so nothing is left for known UIDs.
    EXPECT_EQ(parsed->knownUidCount(), 0u);
}

TEST(LlrpLayers, ProbeReplyIs83BytesAndReadsBack) {
    const AcnCid sender = cid(2), requester = cid(3);
    const ProbeReply reply{RdmUid(0x1234, 0xABCDEF01), MacAddress(0x02, 0x11, 0x22, 0x33, 0x44, 0x55), 0xFF};
    const Bytes d = toBytes(buildProbeReply(sender, requester, 77, reply).span());
    ASSERT_EQ(d.size(), 83u);
    expectCommonHeader(d, 2, sender, requester, 77);
    EXPECT_EQ(pduLength(d, 16), 67u);
    EXPECT_EQ(pduLength(d, 39), 44u);
    // 3 bytes of flags and length, 1 of vector, 6 of UID, 6 of hardware address and 1 of component
    // type make 17.
    EXPECT_EQ(pduLength(d, 66), 17u);
    EXPECT_EQ(d[69], 0x01);
    EXPECT_EQ(Bytes(d.begin() + 70, d.begin() + 76), (Bytes{0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x01}));
    EXPECT_EQ(Bytes(d.begin() + 76, d.begin() + 82), (Bytes{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(d[82], 0xFF);

    const auto parsed = parseProbeReply(layerOf(d));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uid, reply.uid);
    EXPECT_EQ(parsed->hardwareAddress, reply.hardwareAddress);
    EXPECT_EQ(parsed->componentType, 0xFF);
}

TEST(LlrpLayers, RdmCommandCarriesTheMessageWithoutItsStartCode) {
    const Bytes message = getDeviceLabel();
    ASSERT_EQ(message.size(), 26u);
    // The start code is cut off because the PDU's vector byte at 69 already carries it as 0xCC.
    // Passing the whole message would send it twice.
    const Bytes d = toBytes(buildRdmCommand(cid(4), cid(5), 9, std::span(message).subspan(1)).span());
    ASSERT_EQ(d.size(), 95u);  // 70 + 25
    expectCommonHeader(d, 3, cid(4), cid(5), 9);
    EXPECT_EQ(pduLength(d, 16), 79u);  // n + 54
    EXPECT_EQ(pduLength(d, 39), 56u);  // n + 31
    EXPECT_EQ(pduLength(d, 66), 29u);  // n + 4
    EXPECT_EQ(d[69], 0xCC);
    EXPECT_EQ(Bytes(d.begin() + 70, d.end()), Bytes(message.begin() + 1, message.end()));

    RdmMessageBuffer read;
    ASSERT_TRUE(readRdmCommand(layerOf(d), read));
    // Reading puts the start code back in front, so the 25 bytes carried become the original 26
    // again.
    EXPECT_EQ(toBytes(read.span()), message);
}

TEST(LlrpLayers, ResponseIsWrappedForTheRequesterWithItsTransactionNumber) {
    const Bytes label = getDeviceLabel();
    const Bytes request = toBytes(buildRdmCommand(cid(6), cid(7), 0xA1B2C3D4, std::span(label).subspan(1)).span());
    Bytes response = getDeviceLabel(2);  // message length L = 26
    // The length byte leaves out the two checksum bytes, so the whole message is 28 bytes long.
    ASSERT_EQ(response[2], 26);
    const Bytes d = toBytes(wrapRdmResponse(layerOf(request), cid(7), response).span());
    // 28 bytes without the start code are 27, and 70 + 27 = 97.
    ASSERT_EQ(d.size(), 97u);  // L + 71
    // The CIDs are swapped against the request: its sender cid(6) becomes the destination, and the
    // transaction number is carried over so the requester can match the answer.
    expectCommonHeader(d, 3, cid(7), cid(6), 0xA1B2C3D4);
    EXPECT_EQ(pduLength(d, 16), 81u);
    EXPECT_EQ(pduLength(d, 39), 58u);
    EXPECT_EQ(pduLength(d, 66), 31u);
    EXPECT_EQ(Bytes(d.begin() + 70, d.end()), Bytes(response.begin() + 1, response.end()));
    // A message shorter than its own length field says is not wrapped.
    response.resize(20);
    // The length byte still says 26, which needs 28 bytes, but only 20 are there. A size of 0 is
    // how the builders report a refusal.
    EXPECT_EQ(wrapRdmResponse(layerOf(request), cid(7), response).size, 0u);
}

TEST(LlrpLayers, RdmDataOverTheLimitIsNotBuilt) {
    const Bytes tooLong(257, 0);
    EXPECT_EQ(buildRdmCommand(cid(1), cid(2), 0, tooLong).size, 0u);
    // The limit of 256 counts the data without the start code, and 70 + 256 = 326.
    EXPECT_EQ(buildRdmCommand(cid(1), cid(2), 0, std::span(tooLong).first(256)).size, 326u);
}

TEST(LlrpLayers, LengthsAreReadWithTwentyBits) {
    const uint8_t field[3] = {0xF1, 0x02, 0x03};
    // The high half of 0xF1 holds flags and is masked off; the remaining 1 is the top of the
    // length, giving 0x1, 0x02, 0x03 in a row.
    EXPECT_EQ(readPduLength(field), 0x10203u);
}

// --- Probe request known UIDs

Bytes probeWithKnownUids(size_t count) {
    // The UIDs run from 0x4000:1 to 0x4000:count without repeats, so count + 1 is certain to be
    // absent. This builder also writes lists longer than buildProbeRequest accepts, which the 201
    // case needs.
    std::vector<RdmUid> known;
    for (size_t i = 0; i < count; ++i) known.push_back(RdmUid(0x4000, uint32_t(i + 1)));
    return buildProbeRequestBytes(cid(8), 1, RdmUid(0, 0), RdmUid(0xFFFF, 0xFFFFFFFF), 0, known);
}

TEST(LlrpLayers, KnownUidListsUpToTwoHundredAreRead) {
    for (size_t count : {0u, 1u, 24u, 200u}) {
        const Bytes d = probeWithKnownUids(count);
        // Each known UID adds 6 bytes: 24 of them give 84 + 144 = 228.
        ASSERT_EQ(d.size(), 84 + 6 * count);
        const auto parsed = parseProbeRequest(layerOf(d));
        ASSERT_TRUE(parsed) << count;
        EXPECT_EQ(parsed->knownUidCount(), count);
        if (count) {
            // Looks for the last entry, so a reader that stops one short fails.
            EXPECT_TRUE(parsed->listsKnownUid(RdmUid(0x4000, uint32_t(count))));
            EXPECT_FALSE(parsed->listsKnownUid(RdmUid(0x4000, uint32_t(count + 1))));
        }
    }
    // The builder for sending never writes more than fit its datagram.
    std::vector<RdmUid> many(60, RdmUid(1, 1));
    // The list is cut to its first 40 entries: 84 + 240 = 324 bytes. The 60 equal UIDs are not
    // merged, or the size would be 90.
    EXPECT_EQ(buildProbeRequest(cid(8), 1, {}, {}, 0, many).size, 84u + 6 * 40);
}

// One way to spoil a valid datagram, with the error the parser must report for it.
struct Refusal {
    const char* what;
    std::function<void(Bytes&)> damage;
    PduError error;
};

TEST(LlrpLayers, ProbeRequestsThatDoNotFitAreRefused) {
    const std::vector<Refusal> cases = {
        {"201 known UIDs", [](Bytes& d) { d = probeWithKnownUids(201); }, PduError::TooManyKnownUids},
        {"known UID list runs past the datagram",
         [](Bytes& d) {
             d = probeWithKnownUids(24);
             // Claims 25 UIDs where 24 are present: 168 bytes promised, but only 228 - 66 = 162
             // left.
             setPduLength(d, 66, 18 + 6 * 25);
         },
         PduError::InnerLengthBeyondPdu},
        {"ragged known UID bytes",
         [](Bytes& d) {
             d = probeWithKnownUids(2);
             d.resize(d.size() - 1);
             // All three lengths are set to the shortened size, so the only thing left to refuse
             // is the list itself: 29 - 18 = 11 bytes, not a multiple of 6.
             setPduLength(d, 16, uint32_t(d.size() - 16));
             setPduLength(d, 39, uint32_t(d.size() - 39));
             setPduLength(d, 66, uint32_t(d.size() - 66));
         },
         PduError::KnownUidListRagged},
        {"LLRP PDU past the datagram", [](Bytes& d) { setPduLength(d, 39, 46); }, PduError::LlrpLengthInvalid},
        {"LLRP PDU shorter than its header", [](Bytes& d) { setPduLength(d, 39, 26); }, PduError::LlrpLengthInvalid},
        {"probe PDU shorter than 18", [](Bytes& d) { setPduLength(d, 66, 17); }, PduError::InnerLengthInvalid},
        {"probe PDU without the length flag", [](Bytes& d) { d[66] = 0x70; }, PduError::InnerFlagsInvalid},
        {"bad data vector", [](Bytes& d) { d[69] = 0x02; }, PduError::BadVector},
        {"LLRP PDU ends before the probe PDU header",
         [](Bytes& d) {
             // The LLRP header alone takes 27 bytes, so 28 passes that check but leaves one byte
             // for the inner PDU, too few for its flags and length.
             setPduLength(d, 39, 28);
         },
         PduError::InnerLengthBeyondPdu},
    };
    for (const Refusal& c : cases) {
        // Built anew for each case, so damage does not add up from one to the next.
        Bytes d = toBytes(buildProbeRequest(cid(9), 1, {}, RdmUid(0xFFFF, 0xFFFFFFFF), 0).span());
        c.damage(d);
        const auto parsed = parseProbeRequest(layerOf(d));
        // Must stop the test when parsing succeeds, since a successful result has no error to read
        // below.
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
}

TEST(LlrpLayers, ProbeRepliesAndRdmCommandsThatDoNotFitAreRefused) {
    const Bytes reply = toBytes(buildProbeReply(cid(1), cid(2), 3, ProbeReply{RdmUid(1, 2), {}, 0}).span());
    const std::vector<Refusal> replyCases = {
        {"reply PDU shorter than 17", [](Bytes& d) { setPduLength(d, 66, 16); }, PduError::InnerLengthInvalid},
        {"reply PDU past the datagram", [](Bytes& d) { setPduLength(d, 66, 18); }, PduError::InnerLengthBeyondPdu},
        {"bad reply vector", [](Bytes& d) { d[69] = 0xCC; }, PduError::BadVector},
    };
    for (const Refusal& c : replyCases) {
        Bytes d = reply;
        c.damage(d);
        const auto parsed = parseProbeReply(layerOf(d));
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error(), c.error) << c.what;
    }

    const Bytes label = getDeviceLabel();
    const Bytes command = toBytes(buildRdmCommand(cid(1), cid(2), 3, std::span(label).subspan(1)).span());
    const std::vector<Refusal> commandCases = {
        {"RDM PDU past the datagram", [](Bytes& d) { setPduLength(d, 66, 30); }, PduError::InnerLengthBeyondPdu},
        {"bad RDM vector", [](Bytes& d) { d[69] = 0x01; }, PduError::BadVector},
        {"RDM PDU without the length flag", [](Bytes& d) { d[66] = 0x30; }, PduError::InnerFlagsInvalid},
        {"257 RDM bytes",
         [](Bytes& d) {
             // Grows the command to 327 bytes and then makes every length agree with it, so that
             // only the data limit can refuse it.
             d.resize(70 + 257, 0);
             setPduLength(d, 16, uint32_t(d.size() - 16));
             setPduLength(d, 39, uint32_t(d.size() - 39));
             setPduLength(d, 66, 4 + 257);
         },
         PduError::RdmDataTooLong},
    };
    for (const Refusal& c : commandCases) {
        Bytes d = command;
        c.damage(d);
        RdmMessageBuffer read;
        const auto result = readRdmCommand(layerOf(d), read);
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), c.error) << c.what;
        // A refusal must leave no partial message behind in the buffer.
        EXPECT_EQ(read.size, 0u) << c.what;
    }

    // A PDU of 3 bytes holds no RDM data: read as empty for the handler to report.
    Bytes empty = command;
    // Length 3 covers the flags and length only, so even the vector byte lies outside the PDU. The
    // outer lengths stay as they were.
    setPduLength(empty, 66, 3);
    RdmMessageBuffer read;
    ASSERT_TRUE(readRdmCommand(layerOf(empty), read));
    EXPECT_EQ(read.size, 0u);
}

TEST(LlrpLayers, ViewNeedsTheWholeCommonHeader) {
    EXPECT_FALSE(LlrpLayer::over(Bytes(65, 0)));
    // Only the size is checked here: zeros have no valid preamble or vector, and the view is still
    // granted.
    EXPECT_TRUE(LlrpLayer::over(Bytes(66, 0)));
}

}  // namespace

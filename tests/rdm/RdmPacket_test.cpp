#include <gtest/gtest.h>

#include "foundation/CapturedLog.h"
#include "foundation/NXLogging.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"
#include "rdm/RdmTypes.h"
#include "RdmTestSupport.h"

using namespace rdm_test;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

TEST(RdmPacket, CheckMessageRefusesWhatDoesNotFrame) {
    const Frame good = makeRequest(RDMCommandClass::GET_COMMAND, 0x1000);
    ASSERT_EQ(good.size(), 26u);
    EXPECT_EQ(rdm::checkMessage(good), rdm::kValid);

    struct Case {
        const char* name;
        Frame frame;
        rdm::MessageError expected;
    };
    Frame shortLength = good;
    shortLength[2] = 23;  // L below 24
    Frame longLength = good;
    longLength[2] = 30;  // claims more than arrived
    Frame pdlMismatch = makeRequest(RDMCommandClass::SET_COMMAND, 0x1000, bytes({1}));
    pdlMismatch[23] = 0;  // PDL says 0, L says 1
    Frame badSum = good;
    badSum[25] ^= 1;
    Frame trailing = good;
    trailing.push_back(0xEE);  // bytes beyond L + 2 are ignored
    const Case cases[] = {
        {"25 bytes", Frame(good.begin(), good.begin() + 25), rdm::kMalformed},
        {"empty", Frame{}, rdm::kMalformed},
        {"length 23", shortLength, rdm::kMalformed},
        {"length beyond data", longLength, rdm::kMalformed},
        {"PDL != L - 24", pdlMismatch, rdm::kMalformed},
        {"bad checksum", badSum, rdm::kChecksumMismatch},
        {"trailing byte", trailing, rdm::kValid},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rdm::checkMessage(c.frame), c.expected) << c.name;
}

TEST(RdmPacket, WriteRequestLimitsAndLayout) {
    std::array<uint8_t, 300> buffer{};
    std::vector<uint8_t> data(231, 0x5A);
    rdm::RequestFields fields;
    fields.destination = kDeviceUid;
    fields.source = kControllerUid;
    fields.transactionNumber = 7;
    fields.subDevice = 0x0102;
    fields.commandClass = RDMCommandClass::SET_COMMAND;
    fields.pid = RDMParameterID::DEVICE_LABEL;
    fields.data = data;
    auto written = rdm::writeRequest(buffer, fields);
    ASSERT_EQ(written.size(), 257u);
    EXPECT_EQ(buffer[2], 255);
    EXPECT_EQ(rdm::checkMessage(written), rdm::kValid);
    const auto& message = *RdmPacketMembers::over(buffer.data());
    EXPECT_EQ(message.getSource(), kControllerUid);
    EXPECT_EQ(message.getDestination(), kDeviceUid);
    EXPECT_EQ(message.transactionNumber, 7);
    EXPECT_EQ(message.portIdOrResponseType, 1);
    EXPECT_EQ(message.messageCount, 0);
    EXPECT_EQ(message.getSubDevice(), 0x0102);

    data.push_back(0);
    fields.data = data;
    written = rdm::writeRequest(buffer, fields);
    EXPECT_EQ(written.data(), nullptr);
    EXPECT_TRUE(written.empty());

    fields.data = std::span<const uint8_t>(data.data(), 10);
    EXPECT_EQ(rdm::writeRequest(std::span(buffer).first(36), fields).size(), 36u);
    EXPECT_TRUE(rdm::writeRequest(std::span(buffer).first(35), fields).empty());
}

TEST(RdmPacket, NackAndAckRepliesSwapUidsAndKeepTheRequestHeader) {
    const Frame request = makeFrame(kControllerUid, kDeviceUid, RDMCommandClass::GET_COMMAND, 0x0082, {}, 0, 42);
    std::array<uint8_t, 257> out{};
    auto& nack = rdm::writeNackReply(*RdmPacketMembers::over(request.data()), out.data(),
                                     rdm::ResponseNACKReasonCode::DATA_OUT_OF_RANGE);
    nack.appendChecksum();
    EXPECT_EQ(nack.size(), 28u);
    EXPECT_EQ(nack.getSource(), kDeviceUid);
    EXPECT_EQ(nack.getDestination(), kControllerUid);
    EXPECT_EQ(nack.commandClass, 0x21);
    EXPECT_EQ(nack.portIdOrResponseType, 2);
    EXPECT_EQ(nack.transactionNumber, 42);
    EXPECT_EQ(nack.parameterData[0], 0x00);
    EXPECT_EQ(nack.parameterData[1], 0x06);
    EXPECT_EQ(rdm::checkMessage({out.data(), 28}), rdm::kValid);

    // A SET ACK carries no data; the reply may be written over the request itself.
    Frame set = makeRequest(RDMCommandClass::SET_COMMAND, 0x0082, bytes({'a', 'b'}));
    set.resize(257);
    auto& ack = rdm::writeAckHeader(*RdmPacketMembers::over(set.data()), set.data());
    EXPECT_EQ(ack.messageLength, 24);
    EXPECT_EQ(ack.parameterDataLength, 0);
    EXPECT_EQ(ack.commandClass, 0x31);
    EXPECT_EQ(ack.getSource(), kDeviceUid);
    EXPECT_EQ(ack.getDestination(), kControllerUid);
}

TEST(RdmTypes, ParameterNames) {
    EXPECT_EQ(rdm::rdmParameterIdNameCount(), 115u);
    EXPECT_EQ(rdm::getRdmParameterIdName(RDMParameterID::DEVICE_LABEL), "DEVICE_LABEL");
    EXPECT_EQ(rdm::getRdmParameterIdName(RDMParameterID::SUB_DEVICE_STATUS_REPORT_THRESHOLD),
              "SUB_DEVICE_STATUS_REPORT_THRESHOLD");
    EXPECT_EQ(rdm::getRdmParameterIdName(static_cast<RDMParameterID>(0x0800)), "IDENTIFY_TIMEOUT");
    EXPECT_EQ(rdm::getRdmParameterIdName(static_cast<RDMParameterID>(0x0815)), "METADATA_JSON_URL");
    EXPECT_EQ(rdm::getRdmParameterIdName(RDMParameterID::FTC_TRANSFER_DOWNLOAD), "FTC_TRANSFER_DOWNLOAD");
    EXPECT_EQ(rdm::getRdmParameterIdName(RDMParameterID::MANUFACTURER_CALIBRATION), "UNKNOWN_PARAMETER_ID");
    EXPECT_EQ(rdm::getRdmParameterIdName(static_cast<RDMParameterID>(0x0004)), "UNKNOWN_PARAMETER_ID");

    // A PID is a log field by its name.
    const std::string line = NXLogging::LogBuilder("f", "fn", 1).kv("pid", RDMParameterID::LAMP_HOURS).buildLine("x");
    EXPECT_NE(line.find("LAMP_HOURS"), std::string::npos) << line;
}

TEST(RdmResponseDetails, NackReasonString) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0, "Unknown PID"},      {1, "Format Error"},          {2, "Hardware Fault"},
        {3, "Proxy Reject"},     {4, "Write Protect"},         {5, "Unsupported Command Class"},
        {6, "Data Out of Range"}, {7, "Buffer Full"},          {8, "Packet Size Unsupported"},
        {9, "Sub Device Out of Range"}, {10, "Proxy Buffer Full"}, {11, "Action Not Supported"},
        {12, "Unknown NACK Reason"}, {0xFFFF, "Unknown NACK Reason"},
    };
    for (auto [reason, name] : cases) {
        const Frame nack = makeFrame(kDeviceUid, kControllerUid, RDMCommandClass::GET_COMMAND_RESPONSE, 0x0082,
                                     bytes({reason >> 8, reason & 0xFF}), 2);
        RdmResponseDetails details;
        details.packet = RdmPacketMembers::over(nack.data());
        details.nackReason = reason;
        EXPECT_EQ(details.getNackReasonString(), name);
    }
    RdmResponseDetails none;
    EXPECT_EQ(none.getNackReasonString(), "");
    const Frame ack = makeGetResponse(0x0082, bytes({'x'}));
    none.packet = RdmPacketMembers::over(ack.data());
    EXPECT_EQ(none.getNackReasonString(), "");
}

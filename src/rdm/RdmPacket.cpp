#include "rdm/RdmPacket.h"

#include <algorithm>
#include <cstring>

void RdmHeader::setSource(const RdmUid& uid) {
    const auto wire = uid.toWire();
    std::memcpy(source, wire.data(), wire.size());
}

void RdmHeader::setDestination(const RdmUid& uid) {
    const auto wire = uid.toWire();
    std::memcpy(destination, wire.data(), wire.size());
}

namespace rdm {

uint16_t checksum(const uint8_t* bytes, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<uint16_t>(sum);
}

MessageError checkMessage(std::span<const uint8_t> bytes) {
    if (bytes.size() < kMinMessageSize)
        return kMalformed;
    const size_t length = bytes[2];
    if (length < kHeaderSize || bytes.size() < length + kChecksumSize)
        return kMalformed;
    if (bytes[23] != length - kHeaderSize)
        return kMalformed;
    if (checksum(bytes.data(), length) != readU16(bytes.data() + length))
        return kChecksumMismatch;
    return kValid;
}

RdmPacketMembers& writeAckHeader(const RdmPacketMembers& request, uint8_t* out) {
    RdmHeader header;
    std::memcpy(&header, &request, sizeof header);
    auto& reply = *RdmPacketMembers::over(out);
    std::memcpy(&reply, &header, sizeof header);
    std::memcpy(reply.destination, header.source, sizeof header.source);
    std::memcpy(reply.source, header.destination, sizeof header.destination);
    reply.portIdOrResponseType = static_cast<uint8_t>(ResponseType::ACK);
    reply.commandClass = static_cast<uint8_t>(header.commandClass + 1);
    if (header.commandClass == static_cast<uint8_t>(RDMCommandClass::SET_COMMAND)) {
        reply.messageLength = kHeaderSize;
        reply.parameterDataLength = 0;
    }
    return reply;
}

void setReplyData(RdmPacketMembers& reply, std::span<const uint8_t> data) {
    const size_t length = std::min(data.size(), kMaxParameterDataLength);
    if (length)
        std::memmove(reply.parameterData, data.data(), length);
    reply.parameterDataLength = static_cast<uint8_t>(length);
    reply.messageLength = static_cast<uint8_t>(kHeaderSize + length);
}

RdmPacketMembers& writeNackReply(const RdmPacketMembers& request, uint8_t* out, ResponseNACKReasonCode reason) {
    auto& reply = writeAckHeader(request, out);
    reply.portIdOrResponseType = static_cast<uint8_t>(ResponseType::NACK_REASON);
    reply.parameterDataLength = 2;
    reply.messageLength = kHeaderSize + 2;
    writeU16(reply.parameterData, static_cast<uint16_t>(reason));
    return reply;
}

std::span<uint8_t> writeRequest(std::span<uint8_t> buffer, const RequestFields& fields) {
    if (fields.data.size() > kMaxParameterDataLength)
        return {};
    const size_t total = fields.data.size() + kMinMessageSize;
    if (buffer.data() == nullptr || buffer.size() < total)
        return {};
    uint8_t* out = buffer.data();
    auto& message = *RdmPacketMembers::over(out);
    message.startCode = kStartCode;
    message.subStartCode = kSubStartCode;
    message.messageLength = static_cast<uint8_t>(kHeaderSize + fields.data.size());
    message.setDestination(fields.destination);
    message.setSource(fields.source);
    message.transactionNumber = fields.transactionNumber;
    message.portIdOrResponseType = kRequestPortId;
    message.messageCount = 0;
    message.setSubDevice(fields.subDevice);
    message.commandClass = static_cast<uint8_t>(fields.commandClass);
    message.setPid(fields.pid);
    message.parameterDataLength = static_cast<uint8_t>(fields.data.size());
    if (!fields.data.empty())
        std::memmove(out + kHeaderSize, fields.data.data(), fields.data.size());
    writeU16(out + message.messageLength, checksum(out, message.messageLength));
    return buffer.first(total);
}

}  // namespace rdm

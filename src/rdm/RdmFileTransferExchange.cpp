/*
 * Turns received RDM messages into answers for the file-transfer client, and lets that client work
 * with a responder in the same process, with no network between them. The exchange function builds
 * a request, hands it to the responder and puts the reply through decodeClientResponse. An empty
 * optional stands for "no usable answer" at each step.
 */
#include "rdm/RdmFileTransferExchange.h"

#include <array>
#include <memory>

#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

namespace E137_4 {

std::optional<ClientResponse> decodeClientResponse(std::span<const uint8_t> message, rdm::RDMParameterID pid,
                                                   std::optional<uint8_t> transactionNumber) {
    // Must come first: the packet view below is laid straight over the raw bytes, and its fields
    // mean something only once the message has passed this check.
    if (rdm::checkMessage(message) != rdm::kValid)
        return std::nullopt;
    const RdmPacketMembers& reply = *RdmPacketMembers::over(message.data());
    const auto commandClass = reply.getCommandClass();
    if (commandClass != rdm::RDMCommandClass::GET_COMMAND_RESPONSE &&
        commandClass != rdm::RDMCommandClass::SET_COMMAND_RESPONSE)
        return std::nullopt;
    // This byte is the port id in a request and the response type in a response, so it is read as
    // a type only after the command class test.
    if (reply.getPid() != pid || reply.portIdOrResponseType > static_cast<uint8_t>(rdm::ResponseType::ACK_OVERFLOW))
        return std::nullopt;
    if (transactionNumber && reply.transactionNumber != *transactionNumber)
        return std::nullopt;
    ClientResponse response;
    response.responseType = reply.portIdOrResponseType;
    const auto data = reply.data();
    // A copy, because the answer outlives the message: responderExchange decodes out of a local
    // array.
    response.data.assign(data.begin(), data.end());
    if (response.responseType == static_cast<uint8_t>(rdm::ResponseType::NACK_REASON) && data.size() >= 2)
        response.nackReason = static_cast<rdm::ResponseNACKReasonCode>(rdm::readU16(data.data()));
    return response;
}

Client::Exchange responderExchange(RdmResponder responder, const RdmUid& controller, const RdmUid& device) {
    // Shared so that copies of the returned function continue one count; it wraps from 255 to 0.
    auto transaction = std::make_shared<uint8_t>(0);
    return [responder, controller, device, transaction](rdm::RDMCommandClass commandClass, rdm::RDMParameterID pid,
                                                        std::span<const uint8_t> data) mutable
           -> std::optional<ClientResponse> {
        std::array<uint8_t, rdm::kMaxMessageSize> request{};
        rdm::RequestFields fields;
        fields.destination = device;
        fields.source = controller;
        fields.transactionNumber = (*transaction)++;
        fields.commandClass = commandClass;
        fields.pid = pid;
        fields.data = data;
        const auto written = rdm::writeRequest(request, fields);
        if (written.empty())
            return std::nullopt;
        std::array<uint8_t, rdm::kMaxMessageSize> replyBuffer{};
        RdmResponse response;
        response.buffer = replyBuffer.data();
        response.bufferSize = replyBuffer.size();
        if (!responder.handleRequest(written, response, RdmTransport::ArtNet))
            return std::nullopt;
        const auto& reply = *RdmPacketMembers::over(replyBuffer.data());
        return decodeClientResponse({replyBuffer.data(), reply.size()}, pid, fields.transactionNumber);
    };
}

}  // namespace E137_4

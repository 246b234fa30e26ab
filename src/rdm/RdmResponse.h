#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "rdm/RdmPacket.h"
#include "rdm/RdmTypes.h"

// The output of handling one RDM message, filled by the dispatcher, the responder and the handlers.
struct RdmResponse {
    // A reply was written into `buffer` and is to be sent back (messageLength + 2 bytes) on the
    // transport the message came from.
    bool answered = false;
    // Where a reply is written; owned by the caller, who provides room for 257 bytes
    // (rdm::kMaxMessageSize). Requests are not answered into a smaller or missing buffer.
    uint8_t* buffer = nullptr;
    size_t bufferSize = 0;
    // rdm::MessageError: 0 valid, 1 checksum mismatch, 2 malformed, 3 unknown PID (dispatcher only).
    int error = rdm::kValid;

    bool hasRoomForReply() const { return buffer != nullptr && bufferSize >= rdm::kMaxMessageSize; }
    RdmPacketMembers& reply() { return *RdmPacketMembers::over(buffer); }
};

// What every response callback receives; the pointers are valid only during the call.
struct RdmResponseDetails {
    const RdmPacketMembers* packet = nullptr;  // the received message (messageLength + 2 bytes readable)
    RdmResponse* response = nullptr;           // the outcome of its handling
    // The reason of a NACK_REASON response with at least 2 bytes of parameter data; otherwise 0.
    uint16_t nackReason = 0;
    RdmTransport transport = RdmTransport::ArtNet;

    // For a NACK_REASON message the display name of its reason ("Data Out of Range"); for any other
    // message, or without one, the empty string.
    std::string getNackReasonString() const;
};

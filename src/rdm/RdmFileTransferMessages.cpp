#include "rdm/RdmFileTransferMessages.h"

#include <array>

#include "foundation/NXConfig.h"
#include "rdm/RdmHandler.h"
#include "rdm/RdmPacket.h"
#include "rdm/RdmResponse.h"

namespace E137_4 {

namespace {

// The CRC register after each possible byte, for the reflected polynomial 0xA001.
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = makeCrcTable();

}  // namespace

std::string statusMessage(ResponseStatus status) {
    switch (status) {
        case ResponseStatus::REQUEST_COMPLETED: return "FTC request completed";
        case ResponseStatus::UPLOAD_INITIALIZED: return "FTC upload initialized";
        case ResponseStatus::DOWNLOAD_INITIALIZED: return "FTC download initialized";
        case ResponseStatus::IN_PROGRESS: return "FTC operation is still in progress";
        case ResponseStatus::TRANSFER_COMPLETE: return "FTC transfer complete";
        case ResponseStatus::BUSY: return "FTC responder is busy with another file transfer";
        case ResponseStatus::BOOTLOADER_REQUIRED: return "FTC responder needs to switch to bootloader mode";
        case ResponseStatus::SESSION_ID_MISMATCH: return "FTC session ID mismatch";
        case ResponseStatus::FILE_ID_NOT_SUPPORTED: return "FTC file ID is not supported by the device";
        case ResponseStatus::FILE_NOT_COMPATIBLE: return "FTC file is not compatible with the device";
        case ResponseStatus::FILE_NOT_AVAILABLE: return "FTC file is not available on the device";
        case ResponseStatus::PACKET_CRC_FAILED: return "FTC packet CRC check failed";
        case ResponseStatus::FILE_CRC_FAILED: return "FTC file CRC check failed";
        case ResponseStatus::VALIDATION_FAILED: return "FTC file validation failed";
        case ResponseStatus::BLOCKED_BY_E137_LOCK: return "FTC blocked by an active E1.37 lock";
        case ResponseStatus::BLOCKED_BY_OTHER_LOCK: return "FTC blocked by another active lock";
        case ResponseStatus::WRITE_PROTECTED: return "FTC file is write protected";
        case ResponseStatus::DIRECTION_INVALID: return "FTC transfer direction is invalid for this file";
        case ResponseStatus::OFFSET_REJECTED: return "FTC transfer offset was rejected";
        case ResponseStatus::SIZE_REJECTED: return "FTC file size was rejected";
        case ResponseStatus::VERSION_NOT_SUPPORTED: return "FTC protocol version is not supported by the device";
        case ResponseStatus::FILE_CRC_NOT_SUPPORTED: return "FTC file CRC request is not supported by the device";
        case ResponseStatus::DOWNLOAD_KEY_REQUIRED: return "FTC download requires a valid key";
        case ResponseStatus::FILE_CRC_AVAILABLE: return "FTC download file CRC is available";
        case ResponseStatus::DOWNLOAD_REJECTED: return "FTC download command was rejected by the device";
        case ResponseStatus::UNRESOLVED_ERROR: return "FTC responder reported an unresolved error";
    }
    return "Unknown FTC response status " + std::to_string(static_cast<unsigned>(status));
}

uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ byte) & 0xFF]);
    return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

bool isFtcPid(rdm::RDMParameterID pid) {
    const auto value = static_cast<uint16_t>(pid);
    return value >= static_cast<uint16_t>(rdm::RDMParameterID::FTC_INITIATE) &&
           value <= static_cast<uint16_t>(rdm::RDMParameterID::FTC_TRANSFER_DOWNLOAD);
}

void append32(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 24));
    out.push_back(static_cast<uint8_t>(value >> 16));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void append16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void writeInitiateResponse(const RdmPacketMembers* request, RdmResponse& response, ResponseStatus status,
                           uint32_t value, uint8_t sessionId, uint8_t fileId, uint32_t size, uint32_t capabilities,
                           uint32_t offset, uint8_t blockSize, const TransferTiming& timing) {
    uint8_t data[kInitiateResponseSize];
    data[0] = static_cast<uint8_t>(status);
    rdm::writeU32(data + 1, value);
    data[5] = sessionId;
    data[6] = fileId;
    rdm::writeU16(data + 7, kProtocolVersion);
    rdm::writeU32(data + 9, size);
    rdm::writeU32(data + 13, capabilities);
    rdm::writeU32(data + 17, offset);
    data[21] = blockSize;
    rdm::writeU32(data + 22, timing.initialDelayMs);
    rdm::writeU16(data + 26, timing.interPacketDelayMs);
    rdm::writeU32(data + 28, timing.accumulatedByteCount);
    rdm::writeU16(data + 32, timing.accumulatedByteDelayMs);
    rdm::writeU16(data + 34, timing.validationDelayMs);
    rdm::writeU16(data + 36, timing.maxInterPacketDelayMs);
    RdmHandler::createGetResponse(request, response, data);
}

uint32_t configuredMaxUploadBytes() {
    const int value = NXConfig::instance()->ivalue("protocols.rdm.ftc.max_upload_bytes", kDefaultMaxUploadBytes);
    return static_cast<uint32_t>(value > 0 ? value : kDefaultMaxUploadBytes);
}

}  // namespace E137_4

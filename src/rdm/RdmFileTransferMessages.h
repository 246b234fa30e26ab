#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rdm/RdmFileTransferTypes.h"
#include "rdm/RdmTypes.h"

class RdmHandler;
struct RdmPacketMembers;
struct RdmResponse;

// The ANSI E1.37-4 file-transfer (FTC) messages carried in RDM parameter data (PIDs 0x1200-0x1205):
// status codes, the CRC, sizes and offsets shared by the client (RdmFileTransferClient.h) and the
// device-side handlers (RdmFileTransferHandlers.h), and the limits both sides apply. All multi-byte
// fields are big-endian; offsets are within the parameter data.
//
//   FTC_INITIATE SET (30): session, file id, version 0x0100 (2), mode (2; bit 1 = download), size (4),
//                          key / first 16 file bytes (16), file CRC (2), packet CRC over 0..27 (2)
//   FTC_INITIATE GET (6):  session, file id, version (2), mode (2)
//   FTC_INITIATE answer (38): status, value (4), session, file id, version (2), size (4),
//                          capabilities (4), offset (4), block size, initial delay ms (4), inter-packet
//                          delay ms (2), accumulated byte count (4), accumulated byte delay ms (2),
//                          validation delay ms (2), maximum inter-packet delay ms (2)
//   FTC_TRANSFER_UPLOAD SET: session, offset (4), payload (PDL - 7), packet CRC (2); GET: session;
//                          answer (9): status, value (4), next expected offset (4)
//   FTC_COMMIT SET/GET (3): session, flags high, flags low; answer (15): status, value (4), the two flag
//                          bytes, file CRC (2), the device's UID after the commit (6)
//   FTC_CANCEL SET (1):    session (255 = any); answer (5): status, value (4)
//   FTC_FILELIST GET (0):  answer: 43-byte records (file id, capabilities (4), description (32),
//                          suffix (6)), at most 5, ACK_OVERFLOW while more follow
//   FTC_TRANSFER_DOWNLOAD GET (6): session, command (1 next, 2 again, 3 file CRC), 4 zeros;
//                          answer (8 + n): status, value (4), session, payload (n), packet CRC (2)

namespace E137_4 {

inline constexpr uint16_t kProtocolVersion = 0x0100;
inline constexpr uint16_t kModeDownload = 0x0002;  // mode bit 1; bit 0 means "commit without the hook"
inline constexpr uint8_t kAnySession = 255;        // FTC_CANCEL: whatever session is active
inline constexpr uint8_t kMultipleFiles = 0xFF;    // file id answered for file id 0 on a device of many files

inline constexpr size_t kInitiateRequestSize = 30;
inline constexpr size_t kInitiateQuerySize = 6;
inline constexpr size_t kInitiateResponseSize = 38;
inline constexpr size_t kKeySize = 16;
inline constexpr size_t kUploadRequestOverhead = 7;  // session, offset, packet CRC
inline constexpr size_t kUploadResponseSize = 9;
inline constexpr size_t kCommitRequestSize = 3;
inline constexpr size_t kCommitResponseSize = 15;
inline constexpr size_t kCancelResponseSize = 5;
inline constexpr size_t kStatusSize = 5;  // status, value
inline constexpr size_t kFileRecordSize = 43;
inline constexpr size_t kFileRecordsPerResponse = 5;
inline constexpr size_t kDownloadRequestSize = 6;
inline constexpr size_t kDownloadResponseOverhead = 8;  // status, value, session, packet CRC
// The largest payloads one RDM message carries in each direction (231 bytes of parameter data).
inline constexpr uint8_t kMaxUploadBlockSize = 224;
inline constexpr uint8_t kMaxDownloadBlockSize = 223;

enum class DownloadCommand : uint8_t { Next = 1, Again = 2, FileCrc = 3 };

enum class ResponseStatus : uint8_t {
    REQUEST_COMPLETED = 0,
    UPLOAD_INITIALIZED = 1,
    DOWNLOAD_INITIALIZED = 2,
    IN_PROGRESS = 3,
    TRANSFER_COMPLETE = 4,
    BUSY = 5,
    BOOTLOADER_REQUIRED = 6,
    SESSION_ID_MISMATCH = 7,
    FILE_ID_NOT_SUPPORTED = 8,
    FILE_NOT_COMPATIBLE = 9,
    FILE_NOT_AVAILABLE = 10,
    PACKET_CRC_FAILED = 11,
    FILE_CRC_FAILED = 12,
    VALIDATION_FAILED = 13,
    BLOCKED_BY_E137_LOCK = 16,
    BLOCKED_BY_OTHER_LOCK = 17,
    WRITE_PROTECTED = 18,
    DIRECTION_INVALID = 19,
    OFFSET_REJECTED = 20,
    SIZE_REJECTED = 21,
    VERSION_NOT_SUPPORTED = 22,
    FILE_CRC_NOT_SUPPORTED = 23,
    DOWNLOAD_KEY_REQUIRED = 24,
    FILE_CRC_AVAILABLE = 25,
    DOWNLOAD_REJECTED = 26,
    UNRESOLVED_ERROR = 127,
};

// "FTC request completed" … ; "Unknown FTC response status <n>" for values not listed.
std::string statusMessage(ResponseStatus status);

// CRC-16/MODBUS (reflected polynomial 0xA001, initial 0xFFFF, no final XOR) with its two bytes
// swapped: written big-endian, the register's low byte goes first. "123456789" gives 0x374B (the
// register 0x4B37, on the wire 37 4B); no bytes give 0xFFFF.
uint16_t crc16(std::span<const uint8_t> bytes);

// True for exactly the six FTC PIDs.
bool isFtcPid(rdm::RDMParameterID pid);

// Appends `value` most significant byte first.
void append32(std::vector<uint8_t>& out, uint32_t value);
void append16(std::vector<uint8_t>& out, uint16_t value);

// Writes into the response buffer the 38-byte ACK of an FTC_INITIATE request (protocol version
// 0x0100) and marks it answered.
void writeInitiateResponse(const RdmPacketMembers* request, RdmResponse& response, ResponseStatus status,
                           uint32_t value, uint8_t sessionId, uint8_t fileId, uint32_t size, uint32_t capabilities,
                           uint32_t offset, uint8_t blockSize, const TransferTiming& timing);

// --- Limits. Settings under protocols.rdm.ftc; a value of 0 or below gives the default.

// Longest wait the client accepts from a device for one IN_PROGRESS, initial delay, inter-packet or
// validation delay or ACK_TIMER: protocols.rdm.ftc.max_wait_ms.
inline constexpr int kDefaultMaxWaitMs = 5000;
// The client sleeps in slices of at most this, checking its cancel predicate and deadline in between.
inline constexpr int kWaitSliceMs = 100;
// Overall time one client operation (list, download, upload, cancel) may take:
// protocols.rdm.ftc.transfer_deadline_ms.
inline constexpr int kDefaultTransferDeadlineMs = 10 * 60 * 1000;
// Most bytes one download may bring: protocols.rdm.ftc.max_transfer_bytes.
inline constexpr int kDefaultMaxTransferBytes = 64 * 1024 * 1024;
// Most requests one client operation may send (retries and status polls included):
// protocols.rdm.ftc.max_packets. Enough for 64 MiB in 64-byte blocks.
inline constexpr int kDefaultMaxPackets = 1024 * 1024;
// Largest upload the device side reserves room for; larger ones are refused SIZE_REJECTED:
// protocols.rdm.ftc.max_upload_bytes.
inline constexpr int kDefaultMaxUploadBytes = 64 * 1024 * 1024;

// The device side's upload limit from the configuration.
uint32_t configuredMaxUploadBytes();

}  // namespace E137_4

#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "foundation/RdmUid.h"

// The device side of the ANSI E1.37-4 file transfer as one RDM device record holds it: the files it
// offers, the timing it announces, the one transfer in progress and the hooks through which the device
// reads, checks and stores files. The handlers that move this state are in RdmFileTransferHandlers.h;
// the messages and the client in RdmFileTransferMessages.h and RdmFileTransferClient.h.

namespace E137_4 {

// Capability bits of a file (FTC_FILELIST, FTC_INITIATE answers). Other bits pass through unchanged.
inline constexpr uint32_t kCapUpload = 0x01;             // uploads allowed
inline constexpr uint32_t kCapDownload = 0x02;           // downloads allowed
inline constexpr uint32_t kCapUploadFileCrc = 0x04;      // an upload's file CRC is checked
inline constexpr uint32_t kCapRequestPacketCrc = 0x08;   // FTC_INITIATE SET / upload packet CRCs are checked
inline constexpr uint32_t kCapDownloadFileCrc = 0x10;    // a download's file CRC can be asked for
inline constexpr uint32_t kCapDownloadPacketCrc = 0x20;  // download blocks carry a packet CRC
inline constexpr uint32_t kCapDownloadKey = 0x40;        // a download needs the download key

using FileDescription = std::array<char, 32>;  // zero-padded
using FileSuffix = std::array<char, 6>;        // zero-padded, e.g. "bin"

struct FileDescriptor {
    uint8_t fileId = 0;
    uint32_t capabilities = 0;
    FileDescription description{};
    FileSuffix suffix{};
    uint32_t size = 0;  // size announced for downloads
    bool downloadAvailable = false;
    bool uploadCompatible = false;
    bool validationAccept = false;  // a received upload passes validation
    bool commitAccept = false;      // a validated upload may be committed
    bool writeProtected = false;
    std::array<uint8_t, 16> downloadKey{};
    uint8_t downloadKeyLength = 0;  // bytes of downloadKey in use, 0..16
    // Test aid of the simulator: the first block of each download goes out once with a wrong packet CRC.
    bool corruptFirstDownloadPacket = false;

    // The file every new record offers: id 1, "Software update" / "bin", capabilities 0x0080003F, all
    // accepting, nothing to download yet.
    static FileDescriptor softwareUpdate();
};

// What FTC_INITIATE answers announce. The responder itself never delays.
struct TransferTiming {
    uint8_t uploadBlockSize = 224;    // 231 bytes of upload request less its 7 framing bytes
    uint8_t downloadBlockSize = 223;  // 231 bytes of download answer less its 8 framing bytes
    uint32_t initialDelayMs = 0;
    uint16_t interPacketDelayMs = 0;
    uint32_t accumulatedByteCount = 0;
    uint16_t accumulatedByteDelayMs = 0;
    uint16_t validationDelayMs = 0;  // also the wait an in-progress commit reports
    uint16_t maxInterPacketDelayMs = 0;
};

// States of FtcState::state.
enum class TransferState : uint8_t {
    Idle = 0,
    UploadInitiated = 1,
    Uploading = 2,
    UploadReceived = 3,   // complete, not (yet) validated
    UploadValidated = 4,
    DownloadInitiated = 5,
    Downloading = 6,
};

// The one transfer of a device. reset() puts every field back to zero / empty.
struct FtcState {
    uint8_t state = 0;  // a TransferState
    uint8_t sessionId = 0;
    uint8_t fileId = 0;
    uint8_t download = 0;  // 1 download, 0 upload
    uint16_t mode = 0;     // FTC_INITIATE bytes 4..5
    uint32_t fileSize = 0;  // bytes to upload, or the download's size
    uint32_t offset = 0;    // upload: bytes received; download: next byte to send
    uint32_t lastBlockOffset = 0;
    uint16_t expectedFileCrc = 0;  // the initiate request's file CRC field
    uint16_t computedFileCrc = 0;  // crc16 of the received upload; 0 until computed
    uint16_t receivedPacketCrc = 0;
    uint16_t computedPacketCrc = 0;
    bool corruptionSent = false;
    uint8_t lastStatus = 0;
    uint32_t lastValue = 0;
    std::vector<uint8_t> uploadData;
    std::vector<uint8_t> downloadData;
    std::vector<uint8_t> lastBlock;
    // Monotonic time (process time source) of the last request that touched the transfer; 0 = never.
    std::chrono::microseconds lastActivity{0};

    void reset() { *this = FtcState{}; }
    bool uploadActive() const { return state >= 1 && state <= 4 && download == 0; }
    bool downloadActive() const { return (state == 5 || state == 6) && download == 1; }
};

struct CommitResult {
    bool success = false;
    bool validationFailed = false;  // meaningful when not successful
    uint32_t detail = 0;            // status value of a successful commit
    RdmUid newUid;                  // empty when the device keeps its UID
};

// The device's hooks; each may be empty. They run on the thread that answers the device's RDM
// requests, inside the handling of one request: they must not block for long.
struct Callbacks {
    // SET FTC_INITIATE of an upload: may the file take it? (file id, size, mode, the 16-byte key field,
    // i.e. the file's first bytes)
    std::function<bool(uint8_t, uint32_t, uint16_t, std::span<const uint8_t>)> acceptUpload;
    // The upload is complete: is the file valid?
    std::function<bool(uint8_t, std::span<const uint8_t>)> validateUpload;
    // SET FTC_COMMIT: store or apply the file (file id, data, commit flags).
    std::function<CommitResult(uint8_t, std::span<const uint8_t>, uint16_t)> commitUpload;
    // SET FTC_INITIATE of a download: fill `out` with the file; false = not available.
    std::function<bool(uint8_t, std::vector<uint8_t>&)> readDownload;
    // SET FTC_CANCEL was received for this session (255 = any); the result is not used.
    std::function<bool(uint8_t)> cancelled;
};

}  // namespace E137_4

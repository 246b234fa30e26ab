#pragma once
#include "rdm/RdmFileTransferMessages.h"
#include "rdm/RdmHandler.h"

// The device side of the ANSI E1.37-4 file transfer: six handlers that answer FTC requests from the
// local record's E137_4ModuleData (files, timing, the one transfer, hooks). Each class has one
// process-wide instance (instance()), which the handler table lists; they have no controller side
// (answers are read by E137_4::Client).
//
// Only a wrong PDL (FORMAT_ERROR) and a command class the handler does not serve
// (UNSUPPORTED_COMMAND_CLASS) are NACKed; every other outcome is an ACK carrying an FTC status and
// status value (RdmFileTransferMessages.h). A refusal leaves the transfer as it was, except that an
// upload completed but not validated stays in state 3.
//
// Transfer states: 0 idle, 1 upload initiated, 2 uploading, 3 upload received, 4 upload validated,
// 5 download initiated, 6 downloading. A new SET FTC_INITIATE replaces whatever ran (never BUSY);
// FTC_CANCEL (matching session or 255) and a completed commit return to idle; a transfer whose last
// request is more than 10 minutes old is dropped by the next FTC request.
//
// Uploads larger than the configured maximum (protocols.rdm.ftc.max_upload_bytes, default 64 MiB) are
// refused SIZE_REJECTED with value 1 before anything is reserved. File id 0 stands for the device's
// only file and is resolved to it before every check of the initiate request.
//
// Threads: the thread that answers the device's RDM requests; the hooks run on it, inside the request.
// Time: the process time source (monotonic) for the idle expiry.

namespace E137_4 {
// Idle time after which a transfer is dropped.
inline constexpr int64_t kTransferIdleTimeoutUs = 600LL * 1000 * 1000;
}  // namespace E137_4

// FTC_INITIATE (0x1200): GET (PDL 6) queries a file, SET (PDL 30) starts a transfer.
class RdmFtcInitiateHandler : public RdmHandler {
public:
    RdmFtcInitiateHandler();
    static const RdmFtcInitiateHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// FTC_TRANSFER_UPLOAD (0x1201): SET (PDL 7..231) takes one block, GET (PDL 1) reports the status.
class RdmFtcTransferUploadHandler : public RdmHandler {
public:
    RdmFtcTransferUploadHandler();
    static const RdmFtcTransferUploadHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// FTC_COMMIT (0x1202), PDL 3: SET commits a validated upload (through the commitUpload hook unless
// flag bit 0 is set); GET reports what a SET would answer and changes nothing.
class RdmFtcCommitHandler : public RdmHandler {
public:
    RdmFtcCommitHandler();
    static const RdmFtcCommitHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// FTC_CANCEL (0x1203), SET (PDL 1).
class RdmFtcCancelHandler : public RdmHandler {
public:
    RdmFtcCancelHandler();
    static const RdmFtcCancelHandler& instance();
    void handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// FTC_FILELIST (0x1204), GET (PDL 0): up to 5 file records per answer, ACK_OVERFLOW while more follow.
class RdmFtcFilelistHandler : public RdmHandler {
public:
    RdmFtcFilelistHandler();
    static const RdmFtcFilelistHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

// FTC_TRANSFER_DOWNLOAD (0x1205), GET (PDL 6): the next block, the last block again, or the file CRC.
class RdmFtcTransferDownloadHandler : public RdmHandler {
public:
    RdmFtcTransferDownloadHandler();
    static const RdmFtcTransferDownloadHandler& instance();
    void handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response) const override;
};

/*
 * Answers the device side of the RDM file-transfer requests. The handlers hold no transfer data
 * themselves: the local device's FtcState holds the one transfer that can run at a time, and a
 * successful SET initiate replaces it. An upload goes through initiate, blocks in strict offset
 * order, validation once the last byte is in, and commit; a download goes through initiate and
 * then block requests served from bytes read at the start. Wrong lengths get a NACK, while other
 * refusals are ordinary answers carrying a status. There is no expiry timer: an idle transfer is
 * dropped when a later transfer request looks at it.
 */
#include "rdm/RdmFileTransferHandlers.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmLog.h"

using rdm::RDMParameterID;
using rdm::ResponseNACKReasonCode;

namespace {

using E137_4::FileDescriptor;
using E137_4::FtcState;
using Status = E137_4::ResponseStatus;

// Keeps one object per handler type, built at the first call; C++ guarantees a single construction
// even when threads race for it.
template <class Handler>
const Handler& single() {
    static const Handler handler;
    return handler;
}

// The time source is looked up at each call, so a replaced source takes effect at once. Monotonic
// time keeps wall clock changes from expiring a transfer early or late.
std::chrono::microseconds now() { return NXSystemTimeInterface::current().getMonotonicTime(); }

E137_4ModuleData& module(RdmDeviceInfoManager& store) { return store.getLocalDevice(); }

// Drops a transfer nobody asked about for more than 10 minutes.
void expireIdleTransfer(FtcState& ftc) {
    // A zero lastActivity means that no time was recorded, so there is nothing to measure from.
    if (ftc.state == 0 || ftc.lastActivity.count() == 0)
        return;
    // Both times are in microseconds and the test is strict: a transfer idle for exactly
    // 600,000,000 us stays, and one microsecond more drops it.
    if ((now() - ftc.lastActivity).count() > E137_4::kTransferIdleTimeoutUs) {
        RDM_LOG_INFO("FTC transfer of session " + std::to_string(ftc.sessionId) + " dropped after " +
                     std::to_string(E137_4::kTransferIdleTimeoutUs / 60'000'000) + " minutes without a request");
        ftc.reset();
    }
}

// The file table: `files`, or `defaultFile` alone when there are none.
std::span<const FileDescriptor> fileTable(const E137_4ModuleData& m) {
    // The result has at least one entry, which is why the initiate handlers can call front()
    // without a test. It is a view into the device data and is no longer valid once `files` is
    // changed.
    if (m.files.empty())
        return {&m.defaultFile, 1};
    return m.files;
}

// With duplicate ids the first entry wins. While `files` is empty, only the id of defaultFile can
// match.
const FileDescriptor* findFile(const E137_4ModuleData& m, uint8_t fileId) {
    for (const FileDescriptor& file : fileTable(m))
        if (file.fileId == fileId)
            return &file;
    return nullptr;
}

// The block size a direction really uses: what the timing announces, at least 1 and at most what one
// RDM message carries.
uint8_t effectiveBlockSize(const E137_4::TransferTiming& timing, bool download) {
    const uint8_t wanted = download ? timing.downloadBlockSize : timing.uploadBlockSize;
    const uint8_t limit = download ? E137_4::kMaxDownloadBlockSize : E137_4::kMaxUploadBlockSize;
    // The lower bound keeps a download moving: with a block size of 0 each block would be empty
    // and the offset would never grow.
    return std::clamp<uint8_t>(wanted, 1, limit);
}

// Packs two ids into one status value, one in each 16-bit half: 7 and 9 give 0x00070009.
uint32_t mismatchValue(uint8_t requested, uint8_t current) { return (uint32_t(requested) << 16) | current; }

void formatError(const RdmPacketMembers* request, RdmResponse& response) {
    RdmHandler::createNackResponse(request, response, ResponseNACKReasonCode::FORMAT_ERROR);
}

// Runs a device hook; an exception it throws is logged and counts as `failed`.
template <class Result, class Call>
Result callHook(const char* name, Result failed, Call&& call) {
    try {
        return call();
    } catch (const std::exception& e) {
        RDM_LOG_ERROR(std::string("RDM FTC hook ") + name + " failed: " + e.what());
    } catch (...) {
        RDM_LOG_ERROR(std::string("RDM FTC hook ") + name + " failed");
    }
    // Reached only after a throw. The caller gets a normal result, so the request is still
    // answered instead of the exception unwinding through the handler.
    return failed;
}

// The key field of a request has a fixed size, so a shorter stored key is compared as if padded
// with zeros. With a stored length of 4, bytes 0 to 3 must match and the rest must be 0.
bool downloadKeyAccepted(const FileDescriptor& file, const uint8_t* key) {
    if ((file.capabilities & E137_4::kCapDownloadKey) == 0)
        return true;
    const size_t used = std::min<size_t>(file.downloadKeyLength, E137_4::kKeySize);
    // A file that demands a key but has none stored refuses whatever key is sent.
    if (used == 0)
        return false;
    for (size_t i = 0; i < E137_4::kKeySize; ++i)
        if (key[i] != (i < used ? file.downloadKey[i] : 0))
            return false;
    return true;
}

// The checks of a complete upload (state 3). Passing moves the transfer to state 4.
std::pair<Status, uint32_t> validateUpload(E137_4ModuleData& m) {
    FtcState& ftc = m.ftc;
    if (const FileDescriptor* file = findFile(m, ftc.fileId)) {
        // The value shows both CRCs, the expected one in the high half: expected 0x1234 and
        // computed 0xABCD give 0x1234ABCD.
        if ((file->capabilities & E137_4::kCapUploadFileCrc) && ftc.computedFileCrc != ftc.expectedFileCrc)
            return {Status::FILE_CRC_FAILED, (uint32_t(ftc.expectedFileCrc) << 16) | ftc.computedFileCrc};
        if (!file->validationAccept)
            return {Status::VALIDATION_FAILED, 0};
    }
    // The hook runs after the built-in checks and can only add a refusal. Each failure in this
    // function returns before the state changes, so the transfer stays in UploadReceived and can
    // be validated again.
    if (m.callbacks.validateUpload) {
        const bool valid = callHook("validateUpload", false,
                                    [&] { return m.callbacks.validateUpload(ftc.fileId, ftc.uploadData); });
        if (!valid)
            return {Status::VALIDATION_FAILED, 0};
    }
    ftc.state = static_cast<uint8_t>(E137_4::TransferState::UploadValidated);
    return {Status::TRANSFER_COMPLETE, 0};
}

// status (1), value (4), then `rest`.
void answerStatus(const RdmPacketMembers* request, RdmResponse& response, Status status, uint32_t value,
                  std::span<const uint8_t> rest = {}) {
    uint8_t data[rdm::kMaxParameterDataLength];
    data[0] = static_cast<uint8_t>(status);
    rdm::writeU32(data + 1, value);
    // Extra bytes that do not fit the parameter data are cut instead of written past the array.
    // The callers here pass at most 10.
    const size_t restSize = std::min(rest.size(), sizeof data - E137_4::kStatusSize);
    std::copy_n(rest.begin(), restSize, data + E137_4::kStatusSize);
    RdmHandler::createGetResponse(request, response, std::span<const uint8_t>(data, E137_4::kStatusSize + restSize));
}

}  // namespace

// --- FTC_INITIATE

RdmFtcInitiateHandler::RdmFtcInitiateHandler() : RdmHandler(RDMParameterID::FTC_INITIATE, 6, 30) {}
const RdmFtcInitiateHandler& RdmFtcInitiateHandler::instance() { return single<RdmFtcInitiateHandler>(); }

// Tells a controller what it can expect of a file without starting a transfer. Byte 0 of the
// request is not read; the answer carries the session id held in the transfer state.
void RdmFtcInitiateHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    // GET and SET of this parameter have different lengths, so each method tests its own exact
    // length before it reads the fixed offsets below.
    if (request->parameterDataLength != E137_4::kInitiateQuerySize)
        return formatError(request, response);
    E137_4ModuleData& m = module(store);
    expireIdleTransfer(m.ftc);
    const uint8_t* d = request->parameterData;
    const uint8_t fileId = d[1];
    const bool download = (rdm::readU16(d + 4) & E137_4::kModeDownload) != 0;
    const uint8_t blockSize = effectiveBlockSize(m.timing, download);
    // While a transfer runs, the query shows how far it has come.
    const uint32_t offset = m.ftc.state != 0 ? m.ftc.offset : 0;
    const auto answer = [&](Status status, uint32_t value, uint8_t id, uint32_t size, uint32_t capabilities) {
        E137_4::writeInitiateResponse(request, response, status, value, m.ftc.sessionId, id, size, capabilities,
                                      offset, blockSize, m.timing);
    };

    const auto table = fileTable(m);
    const FileDescriptor& first = table.front();
    if (rdm::readU16(d + 2) != E137_4::kProtocolVersion)
        return answer(Status::VERSION_NOT_SUPPORTED, E137_4::kProtocolVersion, first.fileId, 0, first.capabilities);
    // File id 0 means "the only file". With several files that is ambiguous, so the answer names
    // kMultipleFiles with size and capabilities 0, yet still as REQUEST_COMPLETED.
    if (fileId == 0 && table.size() > 1)
        return answer(Status::REQUEST_COMPLETED, 0, E137_4::kMultipleFiles, 0, 0);
    const FileDescriptor* file = fileId == 0 ? &first : findFile(m, fileId);
    if (file == nullptr)
        return answer(Status::FILE_ID_NOT_SUPPORTED, mismatchValue(first.fileId, fileId), first.fileId, 0,
                      first.capabilities);
    // Only the direction is tested here. Key, write protection, availability and the hooks are
    // left to SET, so a completed query does not promise that the initiate will succeed.
    if (download)
        answer((file->capabilities & E137_4::kCapDownload) ? Status::REQUEST_COMPLETED : Status::DIRECTION_INVALID, 0,
               file->fileId, file->size, file->capabilities);
    else
        answer((file->capabilities & E137_4::kCapUpload) ? Status::REQUEST_COMPLETED : Status::DIRECTION_INVALID, 0,
               file->fileId, 0, file->capabilities);
}

// Starts a transfer once all checks and hooks have passed. They go from the request as a whole
// (session, version, file id, packet CRC) to the rules of the chosen direction, and the first
// failure picks the status. Until the reset() near the end a refusal leaves the transfer already
// running as it was.
void RdmFtcInitiateHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    if (request->parameterDataLength != E137_4::kInitiateRequestSize)
        return formatError(request, response);
    E137_4ModuleData& m = module(store);
    FtcState& ftc = m.ftc;
    expireIdleTransfer(ftc);
    const uint8_t* d = request->parameterData;
    const uint8_t sessionId = d[0];
    const uint8_t fileId = d[1];
    const uint16_t mode = rdm::readU16(d + 4);
    const bool download = (mode & E137_4::kModeDownload) != 0;
    const uint32_t size = rdm::readU32(d + 6);
    const std::span<const uint8_t> key(d + 10, E137_4::kKeySize);
    const uint16_t fileCrc = rdm::readU16(d + 26);
    const uint16_t packetCrc = rdm::readU16(d + 28);
    const uint8_t blockSize = effectiveBlockSize(m.timing, download);
    const auto answer = [&](Status status, uint32_t value, uint8_t id, uint32_t answeredSize, uint32_t capabilities) {
        E137_4::writeInitiateResponse(request, response, status, value, sessionId, id, answeredSize, capabilities, 0,
                                      blockSize, m.timing);
    };

    const auto table = fileTable(m);
    const FileDescriptor first = table.front();
    const FileDescriptor* named = fileId == 0 ? nullptr : findFile(m, fileId);
    const FileDescriptor& reported = named ? *named : first;
    // Neither 0 nor kAnySession can name a real session; FTC_CANCEL takes kAnySession as a
    // wildcard. The value pairs the refused id with the one now held.
    if (sessionId == 0 || sessionId == E137_4::kAnySession)
        return answer(Status::SESSION_ID_MISMATCH, mismatchValue(sessionId, ftc.sessionId), reported.fileId, 0,
                      reported.capabilities);
    if (rdm::readU16(d + 2) != E137_4::kProtocolVersion)
        return answer(Status::VERSION_NOT_SUPPORTED, E137_4::kProtocolVersion, reported.fileId, 0,
                      reported.capabilities);
    if (fileId == 0 && table.size() > 1)
        return answer(Status::REQUEST_COMPLETED, 0, E137_4::kMultipleFiles, 0, 0);
    // File id 0 names the only file: from here on it is that file, checked like any other.
    if (fileId != 0 && named == nullptr)
        return answer(Status::FILE_ID_NOT_SUPPORTED, mismatchValue(first.fileId, fileId), first.fileId, 0,
                      first.capabilities);
    const FileDescriptor file = named ? *named : first;  // a copy: the hooks may change the table
    // Covers bytes 0 to 27, that is, everything ahead of the packet CRC at offset 28, including
    // the file CRC at offset 26. It is computed in any case and stored below, but compared only if
    // the file has the capability.
    const uint16_t computedPacketCrc = E137_4::crc16({d, 28});
    if ((file.capabilities & E137_4::kCapRequestPacketCrc) && packetCrc != computedPacketCrc)
        return answer(Status::PACKET_CRC_FAILED, (uint32_t(packetCrc) << 16) | computedPacketCrc, file.fileId, 0,
                      file.capabilities);

    // Filled outside the transfer state, so that a failed read does not disturb a running
    // transfer. Without a readDownload hook it stays empty and the download has 0 bytes.
    std::vector<uint8_t> downloadData;
    if (!download) {
        const auto refuse = [&](Status status, uint32_t value = 0) {
            answer(status, value, file.fileId, size, file.capabilities);
        };
        if ((file.capabilities & E137_4::kCapUpload) == 0)
            return refuse(Status::DIRECTION_INVALID);
        if (file.writeProtected)
            return refuse(Status::WRITE_PROTECTED);
        if (!file.uploadCompatible)
            return refuse(Status::FILE_NOT_COMPATIBLE);
        // Refusing 0 here means that a started upload has at least one byte to wait for.
        if (size == 0)
            return refuse(Status::SIZE_REJECTED, 1);
        // The size comes from the request and is reserved in memory further down, so the limit
        // must be applied before that.
        if (const uint32_t limit = E137_4::configuredMaxUploadBytes(); size > limit) {
            RDM_LOG_WARNING("FTC upload of " + std::to_string(size) + " bytes refused: more than " +
                            std::to_string(limit));
            return refuse(Status::SIZE_REJECTED, 1);
        }
        // No hook means acceptance; false or an exception means refusal. The hook is asked only
        // about uploads that passed the tests above.
        if (m.callbacks.acceptUpload &&
            !callHook("acceptUpload", false, [&] { return m.callbacks.acceptUpload(file.fileId, size, mode, key); }))
            return refuse(Status::FILE_NOT_COMPATIBLE);
    } else {
        const auto refuse = [&](Status status) { answer(status, 0, file.fileId, file.size, file.capabilities); };
        if ((file.capabilities & E137_4::kCapDownload) == 0)
            return refuse(Status::DIRECTION_INVALID);
        // Tested ahead of availability, so a wrong key gets DOWNLOAD_KEY_REQUIRED even when the
        // file is not available.
        if (!downloadKeyAccepted(file, key.data()))
            return refuse(Status::DOWNLOAD_KEY_REQUIRED);
        if (!file.downloadAvailable)
            return refuse(Status::FILE_NOT_AVAILABLE);
        // The bytes are read once for the whole transfer. A file that changes later does not alter
        // the blocks or the CRC of a download under way.
        if (m.callbacks.readDownload &&
            !callHook("readDownload", false, [&] { return m.callbacks.readDownload(file.fileId, downloadData); }))
            return refuse(Status::FILE_NOT_AVAILABLE);
        if (downloadData.size() > std::numeric_limits<uint32_t>::max())  // the size field has 32 bits
            return refuse(Status::FILE_NOT_AVAILABLE);
    }

    // From here on nothing can refuse the request. The reset must precede the assignments below,
    // or it would wipe them.
    ftc.reset();  // a new initiate replaces whatever ran
    ftc.state = static_cast<uint8_t>(download ? E137_4::TransferState::DownloadInitiated
                                              : E137_4::TransferState::UploadInitiated);
    ftc.sessionId = sessionId;
    ftc.fileId = file.fileId;
    ftc.download = download ? 1 : 0;
    ftc.mode = mode;
    // For a download this is the number of bytes really read, which may differ from the descriptor
    // size that the query reports. For an upload it is the announced size, which no block may
    // exceed.
    ftc.fileSize = download ? static_cast<uint32_t>(downloadData.size()) : size;
    ftc.expectedFileCrc = fileCrc;
    ftc.receivedPacketCrc = packetCrc;
    ftc.computedPacketCrc = computedPacketCrc;
    if (download)
        ftc.downloadData = std::move(downloadData);
    else
        ftc.uploadData.reserve(size);
    // Starts the idle time; without it the expiry would have no time to measure from.
    ftc.lastActivity = now();
    RDM_LOG_INFO(std::string(download ? "FTC download" : "FTC upload") + " of file " + std::to_string(file.fileId) +
                 " (" + std::to_string(ftc.fileSize) + " bytes) started, session " + std::to_string(sessionId));
    answer(download ? Status::DOWNLOAD_INITIALIZED : Status::UPLOAD_INITIALIZED, 0, file.fileId, ftc.fileSize,
           file.capabilities);
}

// --- FTC_TRANSFER_UPLOAD

RdmFtcTransferUploadHandler::RdmFtcTransferUploadHandler()
    : RdmHandler(RDMParameterID::FTC_TRANSFER_UPLOAD, 1, 231) {}
const RdmFtcTransferUploadHandler& RdmFtcTransferUploadHandler::instance() {
    return single<RdmFtcTransferUploadHandler>();
}

// Takes one block of an upload. A refused block changes neither the data nor the offset, and the
// answer ends with the offset expected next, so the sender knows where to continue.
void RdmFtcTransferUploadHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                            RdmResponse& response) const {
    const size_t length = request->parameterDataLength;
    if (length < E137_4::kUploadRequestOverhead)
        return formatError(request, response);
    E137_4ModuleData& m = module(store);
    FtcState& ftc = m.ftc;
    expireIdleTransfer(ftc);
    const uint8_t* d = request->parameterData;
    const uint8_t sessionId = d[0];
    const uint32_t offset = rdm::readU32(d + 1);
    // The request is session id (1), offset (4), payload (n) and CRC (2), and the length test
    // above keeps this subtraction from wrapping. A length of 107 gives n = 100, with the CRC at
    // byte 105 computed over bytes 0 to 104.
    const size_t n = length - E137_4::kUploadRequestOverhead;
    const uint8_t* payload = d + 5;
    const uint16_t packetCrc = rdm::readU16(payload + n);
    const uint16_t computedCrc = E137_4::crc16({d, 5 + n});

    Status status = Status::REQUEST_COMPLETED;
    uint32_t value = 0;
    const FileDescriptor* file = findFile(m, ftc.fileId);
    if (!ftc.uploadActive()) {
        status = Status::BUSY;
    } else if (sessionId != ftc.sessionId) {
        status = Status::SESSION_ID_MISMATCH;
        value = mismatchValue(sessionId, ftc.sessionId);
    } else if (offset != ftc.offset) {
        // Blocks must arrive without gaps or repeats. If the first 200 bytes were stored and their
        // answer got lost, repeating offset 0 is refused with value 200, and the sender can go on
        // from there.
        status = Status::OFFSET_REJECTED;
        value = ftc.offset;
    } else if (file && (file->capabilities & E137_4::kCapRequestPacketCrc) && packetCrc != computedCrc) {
        status = Status::PACKET_CRC_FAILED;
        value = (uint32_t(packetCrc) << 16) | computedCrc;
    } else if (uint64_t(offset) + n > ftc.fileSize) {
        // The sum is formed in 64 bits because it could wrap in 32. With a file size of 500 and
        // offset 400, a block of 100 bytes fits and one of 101 ends here.
        status = Status::SIZE_REJECTED;
        value = ftc.fileSize;
    } else {
        ftc.uploadData.insert(ftc.uploadData.end(), payload, payload + n);
        // Taken from the stored bytes, so the offset and uploadData.size() stay equal; the offset
        // test relies on that to append in the right place.
        ftc.offset = static_cast<uint32_t>(ftc.uploadData.size());
        ftc.state = static_cast<uint8_t>(E137_4::TransferState::Uploading);
        if (ftc.offset >= ftc.fileSize) {
            // Set before validation, because a failed validation leaves the transfer in this state
            // with its data kept. The answer to the last block thus already carries the validation
            // result.
            ftc.state = static_cast<uint8_t>(E137_4::TransferState::UploadReceived);
            ftc.computedFileCrc = E137_4::crc16(ftc.uploadData);
            std::tie(status, value) = validateUpload(m);
        }
    }
    // Kept for the GET below, which starts from the stored outcome.
    ftc.lastStatus = static_cast<uint8_t>(status);
    ftc.lastValue = value;
    ftc.receivedPacketCrc = packetCrc;
    ftc.computedPacketCrc = computedCrc;
    // Refreshed whatever the status, so a refused block also restarts the idle time.
    ftc.lastActivity = now();
    uint8_t offsetBytes[4];
    rdm::writeU32(offsetBytes, ftc.offset);
    answerStatus(request, response, status, value, offsetBytes);
}

// Reports how the upload stands without taking data. For a complete upload that has not passed
// validation it runs the checks again, so a hook that refused at first can accept on a later poll
// and open the way to the commit.
void RdmFtcTransferUploadHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                            RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return formatError(request, response);
    E137_4ModuleData& m = module(store);
    FtcState& ftc = m.ftc;
    expireIdleTransfer(ftc);
    const uint8_t sessionId = request->parameterData[0];
    Status status = static_cast<Status>(ftc.lastStatus);
    uint32_t value = ftc.lastValue;
    if (!ftc.uploadActive()) {
        status = Status::BUSY;
        value = 0;
    } else if (sessionId != ftc.sessionId) {
        status = Status::SESSION_ID_MISMATCH;
        value = mismatchValue(sessionId, ftc.sessionId);
    } else if (ftc.state == static_cast<uint8_t>(E137_4::TransferState::UploadReceived)) {
        // 0 doubles as "not computed yet". Data whose CRC really is 0 is merely computed again,
        // with the same result.
        if (ftc.computedFileCrc == 0)
            ftc.computedFileCrc = E137_4::crc16(ftc.uploadData);
        std::tie(status, value) = validateUpload(m);
    }
    ftc.lastStatus = static_cast<uint8_t>(status);
    ftc.lastValue = value;
    ftc.lastActivity = now();
    uint8_t offsetBytes[4];
    rdm::writeU32(offsetBytes, ftc.offset);
    answerStatus(request, response, status, value, offsetBytes);
}

// --- FTC_COMMIT

namespace {

// GET and SET share the checks, but only SET calls the commit hook and ends the session, so GET
// asks whether a commit would be accepted as things stand.
void handleCommit(const RdmPacketMembers* request, RdmDeviceInfoManager& store, RdmResponse& response, bool isSet) {
    if (request->parameterDataLength != E137_4::kCommitRequestSize)
        return formatError(request, response);
    E137_4ModuleData& m = module(store);
    FtcState& ftc = m.ftc;
    expireIdleTransfer(ftc);
    const uint8_t* d = request->parameterData;
    const uint8_t sessionId = d[0];
    RdmUid uid = store.getLocalDevice().uid;

    Status status = Status::REQUEST_COMPLETED;
    uint32_t value = 0;
    if (!ftc.uploadActive()) {
        status = Status::BUSY;
    } else if (sessionId != ftc.sessionId) {
        status = Status::SESSION_ID_MISMATCH;
        value = mismatchValue(sessionId, ftc.sessionId);
    } else if ((d[2] & 0x03) != (ftc.mode & 0x03)) {
        // The low two bits of the commit's second flag byte must repeat those of the mode given in
        // the initiate.
        status = Status::BUSY;
    } else if (ftc.state == static_cast<uint8_t>(E137_4::TransferState::UploadReceived)) {
        // All bytes are in, but validation has not passed. The commit does not validate by itself:
        // it names a delay, and a GET of FTC_TRANSFER_UPLOAD is what runs the checks again.
        status = Status::IN_PROGRESS;
        value = m.timing.validationDelayMs;
    } else if (ftc.state != static_cast<uint8_t>(E137_4::TransferState::UploadValidated)) {
        status = Status::BUSY;
    } else {
        const FileDescriptor* file = findFile(m, ftc.fileId);
        // Tested once more because the descriptor is looked up afresh and its capabilities may
        // have changed since validation.
        if (file && (file->capabilities & E137_4::kCapUploadFileCrc) && ftc.computedFileCrc != ftc.expectedFileCrc) {
            status = Status::FILE_CRC_FAILED;
            value = (uint32_t(ftc.expectedFileCrc) << 16) | ftc.computedFileCrc;
        } else if (file && !file->commitAccept) {
            status = Status::VALIDATION_FAILED;
        } else if (isSet && (d[2] & 0x01) == 0 && m.callbacks.commitUpload) {
            // The first flag byte is the high one: 0x12 and 0x02 give 0x1202. With bit 0x01 of the
            // second byte set the hook is not called, yet the commit completes and ends the
            // session.
            const uint16_t flags = static_cast<uint16_t>((d[1] << 8) | d[2]);
            const E137_4::CommitResult result = callHook("commitUpload", E137_4::CommitResult{}, [&] {
                return m.callbacks.commitUpload(ftc.fileId, ftc.uploadData, flags);
            });
            if (result.success) {
                // On success the hook supplies the value of the answer. It may also give a new
                // UID; an empty one leaves the device's present UID in the answer.
                value = result.detail;
                if (!result.newUid.isEmpty())
                    uid = result.newUid;
            } else {
                // Either failure keeps the session and its data, so the controller can send the
                // commit again.
                status = result.validationFailed ? Status::VALIDATION_FAILED : Status::UNRESOLVED_ERROR;
            }
        }
    }

    // Follows the status and value: the two flag bytes echoed, the file CRC and the UID in wire
    // form. It must be filled before the reset below, which discards the transfer the CRC belongs
    // to.
    uint8_t rest[10];
    rest[0] = d[1];
    rest[1] = d[2];
    rdm::writeU16(rest + 2, ftc.computedFileCrc);
    const auto wire = uid.toWire();
    std::copy(wire.begin(), wire.end(), rest + 4);
    // Only a completed SET gives up the uploaded data; a GET or a refused SET leaves it for
    // another attempt.
    if (isSet && status == Status::REQUEST_COMPLETED) {
        RDM_LOG_INFO("FTC upload of file " + std::to_string(ftc.fileId) + " committed, session " +
                     std::to_string(ftc.sessionId));
        ftc.reset();
    }
    answerStatus(request, response, status, value, rest);
}

}  // namespace

RdmFtcCommitHandler::RdmFtcCommitHandler() : RdmHandler(RDMParameterID::FTC_COMMIT, 3, 3) {}
const RdmFtcCommitHandler& RdmFtcCommitHandler::instance() { return single<RdmFtcCommitHandler>(); }

void RdmFtcCommitHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                    RdmResponse& response) const {
    handleCommit(request, store, response, false);
}

void RdmFtcCommitHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                    RdmResponse& response) const {
    handleCommit(request, store, response, true);
}

// --- FTC_CANCEL

RdmFtcCancelHandler::RdmFtcCancelHandler() : RdmHandler(RDMParameterID::FTC_CANCEL, 1, 1) {}
const RdmFtcCancelHandler& RdmFtcCancelHandler::instance() { return single<RdmFtcCancelHandler>(); }

// Cancelling when nothing runs also completes, so a controller that missed the answer can simply
// repeat the request.
void RdmFtcCancelHandler::handleSet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                    RdmResponse& response) const {
    if (request->parameterDataLength != 1)
        return formatError(request, response);
    E137_4ModuleData& m = module(store);
    FtcState& ftc = m.ftc;
    expireIdleTransfer(ftc);
    const uint8_t sessionId = request->parameterData[0];
    // The id matters only while a transfer exists. With session 5 running, 5 and kAnySession
    // cancel it and 6 is refused; with none running, no id is refused.
    if (sessionId != E137_4::kAnySession && ftc.state != 0 && sessionId != ftc.sessionId)
        return answerStatus(request, response, Status::SESSION_ID_MISMATCH, mismatchValue(sessionId, ftc.sessionId));
    // Runs before the reset, while the transfer data still exists. The hook gets the id from the
    // request, which can be kAnySession instead of the running session's id, and its failure does
    // not stop the cancel.
    if (m.callbacks.cancelled)
        callHook("cancelled", false, [&] { return m.callbacks.cancelled(sessionId); });
    if (ftc.state != 0)
        RDM_LOG_INFO("FTC transfer of session " + std::to_string(ftc.sessionId) + " cancelled");
    ftc.reset();
    answerStatus(request, response, Status::REQUEST_COMPLETED, 0);
}

// --- FTC_FILELIST

RdmFtcFilelistHandler::RdmFtcFilelistHandler() : RdmHandler(RDMParameterID::FTC_FILELIST, 0, 0) {}
const RdmFtcFilelistHandler& RdmFtcFilelistHandler::instance() { return single<RdmFtcFilelistHandler>(); }

// Pages through the file table with one cursor kept in the device data. Each GET continues where
// the one before stopped, so the answer depends on earlier requests, and the cursor returns to 0
// after the last page.
void RdmFtcFilelistHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                      RdmResponse& response) const {
    E137_4ModuleData& m = module(store);
    if (request->parameterDataLength != 0) {
        // A malformed request also makes the next listing start at the first file.
        m.fileListCursor = 0;
        return formatError(request, response);
    }
    const auto table = fileTable(m);
    // The table may have shrunk between two pages. Starting over keeps the subtraction below from
    // wrapping.
    if (m.fileListCursor >= table.size())
        m.fileListCursor = 0;
    const size_t count = std::min(E137_4::kFileRecordsPerResponse, table.size() - m.fileListCursor);
    uint8_t data[E137_4::kFileRecordsPerResponse * E137_4::kFileRecordSize];
    uint8_t* out = data;
    // A record holds the id at 0, the capabilities at 1 to 4, the description from 5 and the
    // suffix from 37, which leaves 32 bytes for the description.
    for (size_t i = 0; i < count; ++i, out += E137_4::kFileRecordSize) {
        const FileDescriptor& file = table[m.fileListCursor + i];
        out[0] = file.fileId;
        rdm::writeU32(out + 1, file.capabilities);
        std::copy(file.description.begin(), file.description.end(), out + 5);
        std::copy(file.suffix.begin(), file.suffix.end(), out + 37);
    }
    createGetResponse(request, response, std::span<const uint8_t>(data, count * E137_4::kFileRecordSize));
    if (m.fileListCursor + count < table.size()) {
        // Marks the reply already built as having more to follow. If a page held 5 records, 12
        // files would go out as 5, 5 and 2, with only the first two pages marked.
        response.reply().portIdOrResponseType = static_cast<uint8_t>(rdm::ResponseType::ACK_OVERFLOW);
        m.fileListCursor += count;
    } else {
        m.fileListCursor = 0;
    }
}

// --- FTC_TRANSFER_DOWNLOAD

RdmFtcTransferDownloadHandler::RdmFtcTransferDownloadHandler()
    : RdmHandler(RDMParameterID::FTC_TRANSFER_DOWNLOAD, 6, 6) {}
const RdmFtcTransferDownloadHandler& RdmFtcTransferDownloadHandler::instance() {
    return single<RdmFtcTransferDownloadHandler>();
}

// Serves a download from the bytes kept in the transfer state. Next moves forward, Again repeats
// the last block and FileCrc moves nothing, so a controller that lost or rejected a block must ask
// with Again; another Next would skip it.
void RdmFtcTransferDownloadHandler::handleGet(const RdmPacketMembers* request, RdmDeviceInfoManager& store,
                                              RdmResponse& response) const {
    if (request->parameterDataLength != E137_4::kDownloadRequestSize)
        return formatError(request, response);
    E137_4ModuleData& m = module(store);
    FtcState& ftc = m.ftc;
    expireIdleTransfer(ftc);
    const uint8_t sessionId = request->parameterData[0];
    const uint8_t command = request->parameterData[1];

    Status status = Status::REQUEST_COMPLETED;
    uint32_t value = 0;
    std::span<const uint8_t> payload;
    bool blockAnswer = false;  // commands 1 and 2 carry a packet CRC when the file wants one
    bool corrupt = false;
    const FileDescriptor* file = findFile(m, ftc.fileId);
    if (!ftc.downloadActive()) {
        status = Status::BUSY;
    } else if (sessionId != ftc.sessionId) {
        status = Status::SESSION_ID_MISMATCH;
        value = mismatchValue(sessionId, ftc.sessionId);
    } else if (command == static_cast<uint8_t>(E137_4::DownloadCommand::FileCrc)) {
        // The CRC covers the whole file and does not depend on the offset, so it can be asked for
        // at any point of the download.
        if (file && (file->capabilities & E137_4::kCapDownloadFileCrc)) {
            status = Status::FILE_CRC_AVAILABLE;
            value = E137_4::crc16(ftc.downloadData);
        } else {
            status = Status::FILE_CRC_NOT_SUPPORTED;
        }
    } else if (command == static_cast<uint8_t>(E137_4::DownloadCommand::Next)) {
        ftc.lastBlockOffset = ftc.offset;
        // The offset never passes the data size, so this cannot wrap. With 500 bytes and blocks of
        // 200, the blocks start at 0, 200 and 400, and the last has 100 bytes.
        const size_t left = ftc.downloadData.size() - ftc.offset;
        const size_t n = std::min<size_t>(effectiveBlockSize(m.timing, true), left);
        const auto begin = ftc.downloadData.begin() + ftc.offset;
        // A copy of the block is kept because the offset moves on at once, and Again needs the
        // same bytes.
        ftc.lastBlock.assign(begin, begin + static_cast<std::ptrdiff_t>(n));
        ftc.offset += static_cast<uint32_t>(n);
        ftc.state = static_cast<uint8_t>(E137_4::TransferState::Downloading);
        // The end is reported with the block that reaches it. A further Next yields an empty block
        // with TRANSFER_COMPLETE again.
        status = ftc.offset < ftc.downloadData.size() ? Status::REQUEST_COMPLETED : Status::TRANSFER_COMPLETE;
        ftc.lastStatus = static_cast<uint8_t>(status);
        ftc.lastValue = 0;
        payload = ftc.lastBlock;
        blockAnswer = true;
        // Simulates a transmission fault to exercise a controller's retry. corruptionSent limits
        // it to one block, and Again leaves `corrupt` false, so the repeated block carries the
        // right CRC.
        if (file && file->corruptFirstDownloadPacket && !ftc.corruptionSent) {
            corrupt = true;
            ftc.corruptionSent = true;
        }
    } else if (command == static_cast<uint8_t>(E137_4::DownloadCommand::Again)) {
        status = static_cast<Status>(ftc.lastStatus);
        value = ftc.lastValue;
        payload = ftc.lastBlock;
        blockAnswer = true;
    } else {
        // The value returns the unknown command byte to the controller.
        status = Status::DOWNLOAD_REJECTED;
        value = command;
    }

    uint8_t data[rdm::kMaxParameterDataLength];
    data[0] = static_cast<uint8_t>(status);
    rdm::writeU32(data + 1, value);
    data[5] = sessionId;
    const size_t n = std::min(payload.size(), size_t(E137_4::kMaxDownloadBlockSize));
    std::copy_n(payload.begin(), n, data + 6);
    uint16_t crc = 0;
    // The CRC field is sent in each answer and is 0 unless a block of a file with this capability
    // is carried. It covers status, value, session id and payload, so it has to be computed after
    // all of them are written.
    if (blockAnswer && file && (file->capabilities & E137_4::kCapDownloadPacketCrc)) {
        crc = E137_4::crc16({data, 6 + n});
        // Inverting all bits makes sure that the value sent differs from the right one.
        if (corrupt)
            crc = static_cast<uint16_t>(~crc);
    }
    rdm::writeU16(data + 6 + n, crc);
    ftc.lastActivity = now();
    createGetResponse(request, response, std::span<const uint8_t>(data, E137_4::kDownloadResponseOverhead + n));
}

#include "rdm/RdmFileTransferClient.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <thread>

#include "foundation/NXConfig.h"
#include "foundation/NXSystemTimeInterface.h"
#include "rdm/RdmLog.h"
#include "rdm/RdmPacket.h"

namespace E137_4 {

namespace {

using Status = ResponseStatus;
using rdm::RDMCommandClass;
using rdm::RDMParameterID;

constexpr int kRetriedAttempts = 4;      // GETs that only read status are asked up to 4 times
constexpr int kMaxInProgress = 1024;     // IN_PROGRESS answers accepted for one step
constexpr int kMaxCancelRounds = 1025;   // FTC_CANCEL requests while the device stays in progress
constexpr int kMaxFileListPages = 64;    // FTC_FILELIST answers per list
constexpr int kUploadPacketTries = 4;
constexpr int kDownloadPacketTries = 4;

std::runtime_error failure(const std::string& text) { return std::runtime_error(text); }

Status statusOf(const ClientResponse& response) { return static_cast<Status>(response.data[0]); }
// Needs at least 5 data bytes.
uint32_t valueOf(const ClientResponse& response) { return rdm::readU32(response.data.data() + 1); }

int settingOr(const char* key, int defaultValue) {
    const int value = NXConfig::instance()->ivalue(key, defaultValue);
    return value > 0 ? value : defaultValue;
}

std::string textUpToZero(const uint8_t* bytes, size_t size) {
    const uint8_t* end = std::find(bytes, bytes + size, uint8_t(0));
    return std::string(bytes, end);
}

std::vector<uint8_t> initiateRequest(uint8_t sessionId, uint8_t fileId, uint16_t mode, uint32_t size,
                                     std::span<const uint8_t> key, uint16_t fileCrc) {
    std::vector<uint8_t> data;
    data.reserve(kInitiateRequestSize);
    data.push_back(sessionId);
    data.push_back(fileId);
    append16(data, kProtocolVersion);
    append16(data, mode);
    append32(data, size);
    for (size_t i = 0; i < kKeySize; ++i)
        data.push_back(i < key.size() ? key[i] : 0);
    append16(data, fileCrc);
    append16(data, crc16(data));
    return data;
}

}  // namespace

// The state of one client call (list, download, upload, cancel): its deadline and packet count, and
// for a transfer what waits report and what the cancel check needs.
struct ClientOperation {
    const Client& client;
    int64_t deadlineUs;
    uint64_t packets = 0;

    uint8_t session = 0;
    const Client::CancelPredicate* cancel = nullptr;
    const Client::ProgressCallback* progress = nullptr;
    bool cancelling = false;  // no cancel check while FTC_CANCEL is under way
    uint8_t fileId = 0;
    uint32_t transferred = 0;
    uint32_t total = 0;
    ProgressTiming timing;

    explicit ClientOperation(const Client& owner)
        : client(owner), deadlineUs(now() + int64_t(owner.limits_.transferDeadlineMs) * 1000) {}

    int64_t now() const {
        const NXSystemTimeInterface& time =
            client.timeSource_ ? *client.timeSource_ : NXSystemTimeInterface::current();
        return time.getMonotonicTimeInMicroseconds();
    }

    void checkDeadline() const {
        if (now() >= deadlineUs)
            throw TransferLimitExceeded("FTC transfer deadline exceeded");
    }

    // One request through the exchange function. Counts toward the packet limit; an ACK_TIMER answer
    // is waited out and the same request sent again.
    std::optional<ClientResponse> send(RDMCommandClass commandClass, RDMParameterID pid, std::span<const uint8_t> data) {
        for (;;) {
            checkDeadline();
            if (packets >= client.limits_.maxPackets)
                throw TransferLimitExceeded("FTC transfer exceeds the packet limit");
            ++packets;
            std::optional<ClientResponse> answer = client.exchange_(commandClass, pid, data);
            if (!answer || answer->responseType != static_cast<uint8_t>(rdm::ResponseType::ACK_TIMER))
                return answer;
            // E1.20: the estimated response time in tenths of a second.
            const uint32_t waitMs = answer->data.size() >= 2 ? uint32_t(rdm::readU16(answer->data.data())) * 100 : 0;
            wait("status-in-progress", waitMs);
        }
    }

    static void throwIfNack(RDMParameterID pid, const ClientResponse& response) {
        if (response.responseType == static_cast<uint8_t>(rdm::ResponseType::NACK_REASON))
            throw DeviceRefusedRequest("FTC request NACK from device for " + rdm::getRdmParameterIdName(pid) + ": " +
                                       rdm::getNackReasonName(static_cast<uint16_t>(response.nackReason)));
    }

    // A request with the retries its kind allows and the NACK check.
    ClientResponse request(RDMCommandClass commandClass, RDMParameterID pid, std::span<const uint8_t> data) {
        int attempts = 1;
        if (commandClass == RDMCommandClass::GET_COMMAND) {
            if (pid == RDMParameterID::FTC_INITIATE || pid == RDMParameterID::FTC_TRANSFER_UPLOAD ||
                pid == RDMParameterID::FTC_COMMIT)
                attempts = kRetriedAttempts;
            if (pid == RDMParameterID::FTC_TRANSFER_DOWNLOAD && data.size() >= 2 &&
                data[1] == static_cast<uint8_t>(DownloadCommand::FileCrc))
                attempts = kRetriedAttempts;
        }
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (std::optional<ClientResponse> answer = send(commandClass, pid, data)) {
                throwIfNack(pid, *answer);
                return std::move(*answer);
            }
            // The exchange gives up on an answer the device still owes (a queued one) once the transfer
            // is cancelled: that is a cancel, not a timeout.
            throwIfCancelled();
        }
        throw failure("FTC request timed out");
    }

    uint32_t estimate(const std::string& phase, uint32_t waitMs) const {
        if (phase == "commit-in-progress" || phase == "validation-delay")
            return waitMs;
        const uint64_t remaining = total > transferred ? total - transferred : 0;
        const uint64_t packetsLeft = timing.blockSize ? (remaining + timing.blockSize - 1) / timing.blockSize : 0;
        uint64_t result = (packetsLeft > 0 ? packetsLeft - 1 : 0) * timing.interPacketDelayMs + waitMs +
                          timing.validationDelayMs;
        if (timing.accumulatedByteCount != 0)
            result += uint64_t(timing.accumulatedByteDelayMs) * (remaining / timing.accumulatedByteCount);
        return static_cast<uint32_t>(std::min<uint64_t>(result, std::numeric_limits<uint32_t>::max()));
    }

    void report(const std::string& phase, uint32_t waitMs) const {
        if (progress == nullptr || !*progress)
            return;
        TransferProgress update;
        update.fileId = fileId;
        update.transferred = transferred;
        update.total = total;
        update.phase = phase;
        update.waitMs = waitMs;
        update.timing = timing;
        update.estimatedRemainingMs = estimate(phase, waitMs);
        (*progress)(update);
    }

    void reportTransfer() const { report("transfer", 0); }

    // A wait the device asked for: cut to the maximum, reported, slept in slices with the deadline and
    // the cancel check after each.
    void wait(const std::string& phase, uint32_t requestedMs) {
        const uint32_t waitMs = std::min(requestedMs, client.limits_.maxWaitMs);
        if (waitMs < requestedMs)
            RDM_LOG_DEBUG("FTC " + phase + " of " + std::to_string(requestedMs) + " ms cut to " +
                          std::to_string(waitMs) + " ms");
        if (waitMs != 0)
            report(phase, waitMs);
        uint32_t left = waitMs;
        do {
            const uint32_t slice = std::min<uint32_t>(left, kWaitSliceMs);
            if (slice > 0) {
                checkDeadline();
                client.sleeper_(std::chrono::milliseconds(slice));
                left -= slice;
            }
            throwIfCancelled();
        } while (left > 0);
    }

    void throwIfCancelled() {
        if (cancelling || cancel == nullptr || !*cancel || !(*cancel)(session))
            return;
        cancelSession(session);
        throw TransferCancelled();
    }

    void cancelSession(uint8_t sessionId) {
        const bool wasCancelling = cancelling;
        cancelling = true;
        struct Restore {
            bool& flag;
            bool value;
            ~Restore() { flag = value; }
        } restore{cancelling, wasCancelling};
        const uint8_t data[1] = {sessionId};
        for (int round = 0; round < kMaxCancelRounds; ++round) {
            const ClientResponse answer = request(RDMCommandClass::SET_COMMAND, RDMParameterID::FTC_CANCEL, data);
            if (answer.data.size() != kCancelResponseSize)
                throw failure("Malformed FTC cancel response");
            const Status status = statusOf(answer);
            if (status == Status::IN_PROGRESS) {
                wait("status-in-progress", valueOf(answer));
                continue;
            }
            if (status == Status::REQUEST_COMPLETED)
                return;
            throw DeviceReportedError(status);
        }
        throw failure("FTC cancel remained in progress");
    }

    [[noreturn]] void busyInTransfer() {
        try {
            cancelSession(session);
        } catch (const std::exception& e) {
            throw failure(std::string("FTC responder is busy with another file transfer; FTC_CANCEL failed: ") +
                          e.what());
        }
        throw failure("FTC responder is busy with another file transfer; sent FTC_CANCEL for the active transfer "
                      "session");
    }

    ClientResponse initiateWithRecovery(std::span<const uint8_t> data) {
        ClientResponse answer = request(RDMCommandClass::SET_COMMAND, RDMParameterID::FTC_INITIATE, data);
        if (!answer.data.empty() && statusOf(answer) == Status::BUSY) {
            cancelSession(kAnySession);
            answer = request(RDMCommandClass::SET_COMMAND, RDMParameterID::FTC_INITIATE, data);
        }
        return answer;
    }

    // The initiate answer must announce the transfer; BUSY after the recovery and any other status end it.
    static void expectInitialized(const ClientResponse& answer, Status wanted) {
        const Status status = statusOf(answer);
        if (status == wanted)
            return;
        if (status == Status::BUSY)
            throw failure("FTC responder is busy with another file transfer; FTC_CANCEL for all responder FTC "
                          "sessions did not clear it");
        throw DeviceReportedError(status);
    }

    // Best effort: frees the device's session before the client gives up on a transfer by itself.
    void abandonSession() noexcept {
        try {
            cancelSession(session);
        } catch (const std::exception& e) {
            RDM_LOG_DEBUG(std::string("FTC_CANCEL of an abandoned transfer failed: ") + e.what());
        }
    }
};

// --- Client

ClientLimits ClientLimits::fromConfig() {
    ClientLimits limits;
    limits.maxWaitMs = static_cast<uint32_t>(settingOr("protocols.rdm.ftc.max_wait_ms", kDefaultMaxWaitMs));
    limits.transferDeadlineMs =
        static_cast<uint32_t>(settingOr("protocols.rdm.ftc.transfer_deadline_ms", kDefaultTransferDeadlineMs));
    limits.maxTransferBytes =
        static_cast<uint64_t>(settingOr("protocols.rdm.ftc.max_transfer_bytes", kDefaultMaxTransferBytes));
    limits.maxPackets = static_cast<uint64_t>(settingOr("protocols.rdm.ftc.max_packets", kDefaultMaxPackets));
    return limits;
}

Client::Client(Exchange exchange) : Client(std::move(exchange), &Client::defaultSleep) {}

Client::Client(Exchange exchange, Sleeper sleeper)
    : Client(std::move(exchange), std::move(sleeper), ClientLimits::fromConfig()) {}

Client::Client(Exchange exchange, Sleeper sleeper, ClientLimits limits, const NXSystemTimeInterface* timeSource)
    : exchange_(std::move(exchange)), sleeper_(std::move(sleeper)), limits_(limits), timeSource_(timeSource) {
    if (!exchange_)
        throw std::invalid_argument("FTC client exchange callback is required");
    if (!sleeper_)
        throw std::invalid_argument("FTC client sleeper callback is required");
}

void Client::defaultSleep(std::chrono::milliseconds duration) {
    if (duration.count() > 0)
        std::this_thread::sleep_for(duration);
}

uint8_t Client::nextSessionId() {
    static std::atomic<uint8_t> next{1};
    uint8_t current = next.load();
    uint8_t following;
    do {
        if (current == 0 || current == kAnySession)
            current = 1;
        following = current >= 254 ? 1 : static_cast<uint8_t>(current + 1);
    } while (!next.compare_exchange_weak(current, following));
    return current;
}

void Client::cancelTransfer(uint8_t sessionId) {
    ClientOperation op(*this);
    op.cancelSession(sessionId);
}

ClientFileList Client::listFiles() {
    ClientOperation op(*this);
    ClientFileList list;
    for (int page = 0; page < kMaxFileListPages; ++page) {
        const ClientResponse answer = op.request(RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_FILELIST, {});
        if (answer.data.empty() || answer.data.size() % kFileRecordSize != 0)
            throw failure("Malformed FTC file list response");
        for (size_t offset = 0; offset < answer.data.size(); offset += kFileRecordSize) {
            const uint8_t* record = answer.data.data() + offset;
            ClientFileInfo file;
            file.fileId = record[0];
            file.capabilities = rdm::readU32(record + 1);
            file.description = textUpToZero(record + 5, 32);
            file.suffix = textUpToZero(record + 37, 6);
            file.writable = (file.capabilities & kCapUpload) != 0;
            file.downloadable = (file.capabilities & kCapDownload) != 0;
            list.files.push_back(std::move(file));
        }
        if (answer.responseType == static_cast<uint8_t>(rdm::ResponseType::ACK_OVERFLOW))
            continue;
        // Complete: ask each file for its download size, without retries or NACK check.
        for (ClientFileInfo& file : list.files) {
            std::vector<uint8_t> query = {0, file.fileId};
            append16(query, kProtocolVersion);
            append16(query, kModeDownload);
            const auto info = op.send(RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_INITIATE, query);
            if (!info || info->data.size() != kInitiateResponseSize)
                continue;
            const Status status = statusOf(*info);
            if (status != Status::REQUEST_COMPLETED && status != Status::DOWNLOAD_INITIALIZED)
                continue;
            file.downloadSize = rdm::readU32(info->data.data() + 9);
            file.downloadBlockSize = info->data[21];
        }
        return list;
    }
    list.truncated = true;
    return list;
}

std::vector<uint8_t> Client::download(uint8_t fileId, std::span<const uint8_t> key, const ProgressCallback& progress,
                                      const CancelPredicate& cancel) {
    ClientOperation op(*this);
    op.session = nextSessionId();
    op.fileId = fileId;
    op.progress = &progress;
    op.cancel = &cancel;

    const ClientResponse initiated = op.initiateWithRecovery(
        initiateRequest(op.session, fileId, kModeDownload, 0, key.first(std::min(key.size(), kKeySize)), 0));
    if (initiated.data.size() != kInitiateResponseSize)
        throw failure("Malformed FTC download initiate response");
    op.throwIfCancelled();
    ClientOperation::expectInitialized(initiated, Status::DOWNLOAD_INITIALIZED);

    const uint8_t* d = initiated.data.data();
    const uint32_t size = rdm::readU32(d + 9);
    const uint8_t capabilities = d[16];
    const bool packetCrc = (capabilities & kCapDownloadPacketCrc) != 0;
    const bool fileCrc = (capabilities & kCapDownloadFileCrc) != 0;
    op.timing.blockSize = d[21] ? d[21] : 1;
    op.timing.initialDelayMs = rdm::readU32(d + 22);
    op.timing.interPacketDelayMs = rdm::readU16(d + 26);
    op.timing.validationDelayMs = fileCrc ? rdm::readU16(d + 34) : 0;
    op.total = size;
    if (size > limits_.maxTransferBytes) {
        op.abandonSession();
        throw TransferLimitExceeded("FTC download exceeds the size limit");
    }
    const uint64_t budget = size != 0 ? size / op.timing.blockSize + 4 : 0;  // 0: until TRANSFER_COMPLETE

    std::vector<uint8_t> result;
    result.reserve(std::min<uint32_t>(size, 1024 * 1024));  // a device's size is not trusted with memory
    op.reportTransfer();
    op.wait("initial-delay", op.timing.initialDelayMs);

    for (uint64_t taken = 0; size == 0 || taken < budget; ++taken) {
        uint8_t request[kDownloadRequestSize] = {op.session, static_cast<uint8_t>(DownloadCommand::Next), 0, 0, 0, 0};
        std::optional<ClientResponse> answer;
        bool lastFailureWasCrc = false;
        int tries = 0;
        int inProgress = 0;
        for (;;) {
            if (tries == kDownloadPacketTries)
                throw failure(lastFailureWasCrc ? "FTC download packet CRC mismatch"
                                                : "FTC download packet request timed out");
            op.throwIfCancelled();
            answer = op.send(RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_TRANSFER_DOWNLOAD, request);
            if (!answer) {
                request[1] = static_cast<uint8_t>(DownloadCommand::Again);
                lastFailureWasCrc = false;
                ++tries;
                continue;
            }
            ClientOperation::throwIfNack(RDMParameterID::FTC_TRANSFER_DOWNLOAD, *answer);
            if (answer->data.size() < kDownloadResponseOverhead)
                throw failure("Malformed FTC download transfer response");
            const Status status = statusOf(*answer);
            if (status == Status::IN_PROGRESS) {
                if (++inProgress > kMaxInProgress)
                    throw failure("FTC download remained in progress");
                op.wait("status-in-progress", valueOf(*answer));
                continue;  // the same request again, without using up a try
            }
            if (status == Status::BUSY)
                op.busyInTransfer();
            if (status != Status::REQUEST_COMPLETED && status != Status::TRANSFER_COMPLETE)
                throw DeviceReportedError(status);
            if (packetCrc) {
                const size_t crcAt = answer->data.size() - 2;
                if (rdm::readU16(answer->data.data() + crcAt) != crc16({answer->data.data(), crcAt})) {
                    request[1] = static_cast<uint8_t>(DownloadCommand::Again);
                    lastFailureWasCrc = true;
                    ++tries;
                    continue;
                }
            }
            break;
        }
        const auto payloadBegin = answer->data.begin() + 6;
        const auto payloadEnd = answer->data.end() - 2;
        const size_t payloadSize = static_cast<size_t>(payloadEnd - payloadBegin);
        if (result.size() + payloadSize > limits_.maxTransferBytes) {
            op.abandonSession();
            throw TransferLimitExceeded("FTC download exceeds the size limit");
        }
        result.insert(result.end(), payloadBegin, payloadEnd);
        op.transferred = static_cast<uint32_t>(std::min<size_t>(result.size(), std::numeric_limits<uint32_t>::max()));
        op.reportTransfer();
        if (statusOf(*answer) == Status::TRANSFER_COMPLETE)
            break;
        op.wait("inter-packet-delay", op.timing.interPacketDelayMs);
    }

    if (size != 0 && result.size() != size)
        throw failure("FTC download ended before the advertised file size");

    if (fileCrc) {
        op.wait("validation-delay", op.timing.validationDelayMs);
        const uint8_t request[kDownloadRequestSize] = {op.session, static_cast<uint8_t>(DownloadCommand::FileCrc),
                                                       0, 0, 0, 0};
        const ClientResponse answer =
            op.request(RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_TRANSFER_DOWNLOAD, request);
        if (answer.data.size() != kDownloadResponseOverhead)
            throw failure("Malformed FTC download file CRC response");
        const Status status = statusOf(answer);
        if (status == Status::BUSY)
            op.busyInTransfer();
        if (status != Status::REQUEST_COMPLETED && status != Status::FILE_CRC_AVAILABLE)
            throw DeviceReportedError(status);
        if (rdm::readU16(answer.data.data() + 3) != crc16(result))
            throw failure("FTC download file CRC mismatch");
    }
    return result;
}

UploadResult Client::upload(uint8_t fileId, std::span<const uint8_t> data, const ProgressCallback& progress,
                            const CancelPredicate& cancel) {
    if (data.empty())
        throw std::invalid_argument("Upload file is empty");
    if (data.size() > std::numeric_limits<uint32_t>::max())
        throw std::invalid_argument("Upload file is too large");
    const auto size = static_cast<uint32_t>(data.size());

    ClientOperation op(*this);
    op.session = nextSessionId();
    op.fileId = fileId;
    op.progress = &progress;
    op.cancel = &cancel;

    const uint16_t fileCrc = crc16(data);
    const ClientResponse initiated = op.initiateWithRecovery(
        initiateRequest(op.session, fileId, 0, size, data.first(std::min(data.size(), kKeySize)), fileCrc));
    if (initiated.data.size() != kInitiateResponseSize)
        throw failure("Malformed FTC upload initiate response");
    op.throwIfCancelled();
    ClientOperation::expectInitialized(initiated, Status::UPLOAD_INITIALIZED);

    const uint8_t* d = initiated.data.data();
    UploadResult result{d[6], size, fileCrc};
    // 0 is read as 1; more than one request carries is cut to what it carries.
    op.timing.blockSize = std::min<uint8_t>(d[21] ? d[21] : 1, kMaxUploadBlockSize);
    op.timing.initialDelayMs = rdm::readU32(d + 22);
    op.timing.interPacketDelayMs = rdm::readU16(d + 26);
    op.timing.accumulatedByteCount = rdm::readU32(d + 28);
    op.timing.accumulatedByteDelayMs = rdm::readU16(d + 32);
    op.timing.validationDelayMs = rdm::readU16(d + 34);
    op.total = size;
    op.reportTransfer();
    op.wait("initial-delay", op.timing.initialDelayMs);

    uint32_t offset = 0;
    uint64_t accumulated = 0;
    std::vector<uint8_t> packet;
    packet.reserve(rdm::kMaxParameterDataLength);
    while (offset < size) {
        op.throwIfCancelled();
        const uint32_t n = std::min<uint32_t>(op.timing.blockSize, size - offset);
        packet.clear();
        packet.push_back(op.session);
        append32(packet, offset);
        packet.insert(packet.end(), data.begin() + offset, data.begin() + offset + n);
        append16(packet, crc16(packet));

        ClientResponse answer;
        for (int tries = 0;; ++tries) {
            if (tries == kUploadPacketTries)
                throw failure("FTC request timed out");
            op.throwIfCancelled();
            std::optional<ClientResponse> reply =
                op.send(RDMCommandClass::SET_COMMAND, RDMParameterID::FTC_TRANSFER_UPLOAD, packet);
            if (!reply)
                continue;
            ClientOperation::throwIfNack(RDMParameterID::FTC_TRANSFER_UPLOAD, *reply);
            if (reply->data.size() != kUploadResponseSize)
                throw failure("Malformed FTC upload transfer response");
            answer = std::move(*reply);
            if (statusOf(answer) == Status::PACKET_CRC_FAILED && tries + 1 < kUploadPacketTries)
                continue;
            break;
        }

        for (int inProgress = 0; statusOf(answer) == Status::IN_PROGRESS;) {
            if (++inProgress > kMaxInProgress)
                throw failure("FTC upload remained in progress");
            op.wait("status-in-progress", valueOf(answer));
            const uint8_t query[1] = {op.session};
            answer = op.request(RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_TRANSFER_UPLOAD, query);
            if (answer.data.size() != kUploadResponseSize)
                throw failure("Malformed FTC upload status response");
        }

        Status status = statusOf(answer);
        uint32_t confirmed = 0;
        if (status == Status::OFFSET_REJECTED) {
            // The device already has this block (an earlier answer was lost): it expects the next one.
            if (valueOf(answer) != offset + n)
                throw DeviceReportedError(Status::OFFSET_REJECTED);
            confirmed = offset + n;
            status = confirmed == size ? Status::TRANSFER_COMPLETE : Status::REQUEST_COMPLETED;
        } else if (status == Status::BUSY) {
            op.busyInTransfer();
        } else {
            confirmed = rdm::readU32(answer.data.data() + 5);
        }
        if (status != Status::REQUEST_COMPLETED && status != Status::TRANSFER_COMPLETE)
            throw DeviceReportedError(status);

        op.transferred = std::min(confirmed, size);
        op.reportTransfer();
        if (status != Status::TRANSFER_COMPLETE) {
            op.wait("inter-packet-delay", op.timing.interPacketDelayMs);
            accumulated += confirmed > offset ? confirmed - offset : 0;
            if (op.timing.accumulatedByteCount != 0 && op.timing.accumulatedByteDelayMs != 0 &&
                accumulated >= op.timing.accumulatedByteCount) {
                op.wait("accumulated-byte-delay", op.timing.accumulatedByteDelayMs);
                accumulated = 0;
            }
        }
        offset = confirmed;  // the device may move it back
        if (status == Status::TRANSFER_COMPLETE)
            break;
    }
    if (offset != size)
        throw failure("FTC upload ended before all bytes were accepted");

    op.wait("validation-delay", op.timing.validationDelayMs);
    const uint8_t commit[kCommitRequestSize] = {op.session, 0, 0};
    ClientResponse answer = op.request(RDMCommandClass::SET_COMMAND, RDMParameterID::FTC_COMMIT, commit);
    if (answer.data.size() != kCommitResponseSize)
        throw failure("Malformed FTC commit response");
    for (int inProgress = 0;;) {
        const Status status = statusOf(answer);
        if (status == Status::REQUEST_COMPLETED)
            return result;
        if (status == Status::BUSY)
            op.busyInTransfer();
        if (status != Status::IN_PROGRESS)
            throw DeviceReportedError(status);
        if (++inProgress > kMaxInProgress)
            throw failure("FTC commit remained in progress");
        op.wait("commit-in-progress", valueOf(answer));
        answer = op.request(RDMCommandClass::GET_COMMAND, RDMParameterID::FTC_COMMIT, commit);
        if (answer.data.size() != kCommitResponseSize)
            throw failure("Malformed FTC commit status response");
    }
}

}  // namespace E137_4

#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "rdm/RdmFileTransferMessages.h"
#include "rdm/RdmTypes.h"

class NXSystemTimeInterface;

// E137_4::Client lists, downloads and uploads the files of one RDM device over the ANSI E1.37-4
// file-transfer parameters. It knows nothing of transports: it is given an exchange function that sends
// one RDM request to the device and returns the answer (empty when none came), and a sleeper.
//
// Failures are exceptions (std::invalid_argument for bad construction and uploads that are empty or
// of 2^32 bytes or more; TransferCancelled; DeviceReportedError for a status the device reported;
// TransferLimitExceeded for the limits below; DeviceRefusedRequest for a NACK; std::runtime_error with a
// fixed text for malformed answers, timeouts, exhausted in-progress budgets, busy devices and CRC mismatches). A transfer
// that throws leaves the device's session as it was unless the text says FTC_CANCEL was sent; the
// device drops an abandoned session after its idle time.
//
// Limits (ClientLimits, from protocols.rdm.ftc by default) keep a hostile or broken device from
// holding the client: every wait the device asks for (IN_PROGRESS, the announced delays, ACK_TIMER) is
// cut to maxWaitMs; the client sleeps in slices of at most 100 ms and checks the cancel predicate and
// the deadline after each; each call (listFiles, download, upload, cancelTransfer) must end within
// transferDeadlineMs of the process time source (monotonic) and send at most maxPackets requests; a
// download may bring at most maxTransferBytes.
//
// ACK_TIMER: when the device queues a request, the client waits the announced time (cut as above) and
// sends the same request again.
//
// A client is used by one thread at a time; every call blocks the caller until done. The exchange
// function, the sleeper, the progress callback and the cancel predicate run on the calling thread.

namespace E137_4 {

struct ClientOperation;

// One answer of the device, as the exchange function reports it.
struct ClientResponse {
    uint8_t responseType = 0;  // rdm::ResponseType: 0 ACK, 1 ACK_TIMER, 2 NACK_REASON, 3 ACK_OVERFLOW
    rdm::ResponseNACKReasonCode nackReason = rdm::ResponseNACKReasonCode::UNKNOWN_PID;  // valid for NACK
    std::vector<uint8_t> data;  // the parameter data
};

struct ClientFileInfo {
    uint8_t fileId = 0;
    uint32_t capabilities = 0;
    std::string description;  // up to 32 characters
    std::string suffix;       // up to 6 characters
    bool writable = false;      // capability bit 0
    bool downloadable = false;  // capability bit 1
    // From the per-file query after the list; 0 when it did not answer.
    uint32_t downloadSize = 0;
    uint8_t downloadBlockSize = 0;
};

struct ClientFileList {
    std::vector<ClientFileInfo> files;  // in the order received
    bool truncated = false;             // 64 pages all said more follows
};

struct ProgressTiming {
    uint8_t blockSize = 0;
    uint32_t initialDelayMs = 0;
    uint16_t interPacketDelayMs = 0;
    uint32_t accumulatedByteCount = 0;
    uint16_t accumulatedByteDelayMs = 0;
    uint16_t validationDelayMs = 0;
};

struct TransferProgress {
    uint8_t fileId = 0;
    uint32_t transferred = 0;
    uint32_t total = 0;
    // "transfer", or the wait under way: "initial-delay", "status-in-progress", "inter-packet-delay",
    // "accumulated-byte-delay", "validation-delay", "commit-in-progress".
    std::string phase;
    uint32_t waitMs = 0;
    ProgressTiming timing;
    uint32_t estimatedRemainingMs = 0;
};

struct UploadResult {
    uint8_t fileId = 0;  // as the device reported it in the initiate answer
    uint32_t size = 0;
    uint16_t crc16 = 0;  // the file CRC sent in the initiate request
};

// The cancel predicate asked for it; FTC_CANCEL was sent first. Text "FTC transfer cancelled".
class TransferCancelled : public std::runtime_error {
public:
    TransferCancelled() : std::runtime_error("FTC transfer cancelled") {}
};

// The device answered a status that ends the operation; the text is statusMessage(status).
class DeviceReportedError : public std::runtime_error {
public:
    explicit DeviceReportedError(ResponseStatus status) : std::runtime_error(statusMessage(status)), status_(status) {}
    ResponseStatus status() const { return status_; }

private:
    ResponseStatus status_;
};

// The device answered a request with a NACK: "FTC request NACK from device for <PID>: <reason>" (for
// FTC_INITIATE with "Unknown PID": the device does no file transfer). The device's refusal, not a fault of
// the transfer.
class DeviceRefusedRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A limit of ClientLimits was reached: "FTC transfer deadline exceeded", "FTC download exceeds the size
// limit" or "FTC transfer exceeds the packet limit".
class TransferLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ClientLimits {
    uint32_t maxWaitMs = kDefaultMaxWaitMs;
    uint32_t transferDeadlineMs = kDefaultTransferDeadlineMs;
    uint64_t maxTransferBytes = kDefaultMaxTransferBytes;
    uint64_t maxPackets = kDefaultMaxPackets;

    // protocols.rdm.ftc.max_wait_ms, .transfer_deadline_ms, .max_transfer_bytes, .max_packets; a value of
    // 0 or below (or missing) gives the default.
    static ClientLimits fromConfig();
};

class Client {
public:
    // (command class, PID, parameter data) -> the device's answer, or empty when it did not answer.
    using Exchange = std::function<std::optional<ClientResponse>(rdm::RDMCommandClass, rdm::RDMParameterID,
                                                                 std::span<const uint8_t>)>;
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    using ProgressCallback = std::function<void(const TransferProgress&)>;
    // Takes the session id; true cancels the transfer.
    using CancelPredicate = std::function<bool(uint8_t)>;

    // Sleeps with defaultSleep, limits from the configuration, the process time source.
    explicit Client(Exchange exchange);
    // Throws std::invalid_argument "FTC client exchange callback is required" /
    // "FTC client sleeper callback is required" for an empty callable.
    Client(Exchange exchange, Sleeper sleeper);
    // `timeSource` (null: the process time source, read at each use) measures the deadline; it must
    // outlive the client.
    Client(Exchange exchange, Sleeper sleeper, ClientLimits limits, const NXSystemTimeInterface* timeSource = nullptr);

    ClientFileList listFiles();
    // The file's bytes. `key` is cut or zero-padded to 16 bytes.
    std::vector<uint8_t> download(uint8_t fileId, std::span<const uint8_t> key, const ProgressCallback& progress = {},
                                  const CancelPredicate& cancel = {});
    UploadResult upload(uint8_t fileId, std::span<const uint8_t> data, const ProgressCallback& progress = {},
                        const CancelPredicate& cancel = {});
    // Cancels a session on the device (255 = any).
    void cancelTransfer(uint8_t sessionId);

    // Sleeps the calling thread; returns at once for 0 or less.
    static void defaultSleep(std::chrono::milliseconds duration);
    // Process-wide: 1, 2, ..., 254, 1, ... (never 0 or 255); safe from any thread.
    static uint8_t nextSessionId();

    const ClientLimits& limits() const { return limits_; }

private:
    friend struct ClientOperation;

    Exchange exchange_;
    Sleeper sleeper_;
    ClientLimits limits_;
    const NXSystemTimeInterface* timeSource_;
};

}  // namespace E137_4

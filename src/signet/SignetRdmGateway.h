#pragma once
// The node-side RDM gateway: between a Sig-Net node (which hands it each RDM command frame received for
// its RDM endpoint) and the device's own RDM responder (reached through `forward`). Checks each frame,
// refuses network-configuration SETs with NACK WRITE_PROTECT, forwards everything else and returns the
// responder's answer. When the answer is ACK_TIMER or ACK_OVERFLOW it keeps asking the responder on its
// own (GET QUEUED_MESSAGE, or the same GET again) and pushes the later responses to the manager as
// proactive responses. While such a continuation runs the gateway is busy: it answers no new command and
// tells its owner, so that the node can report RDM flow control.
//
// RDM frames are complete ANSI E1.20 messages from the start code to the checksum.
//
// Threads: no lock. The owner calls handleCommand, tick and finish from one thread or under one lock;
// callbacks run on the caller's thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/RdmUid.h"
#include "signet/Types.h"

class NXSystemTimeInterface;
class RdmControllerManager;

namespace signet {

class SignetRdmGateway {
public:
    struct Config {
        std::int64_t transactionTimeoutMs = 2000;  // a continuation ends this long after its next attempt
        std::int64_t retryIntervalMs = 100;        // retry delay; also the ACK_TIMER delay without one
        std::uint16_t maxOverflowChunks = 255;     // ACK_OVERFLOW responses in one transaction
    };

    struct PendingTransaction {
        bool repeatOriginal = false;  // true after ACK_OVERFLOW (repeat the GET), false after ACK_TIMER
        std::vector<std::uint8_t> storedRequest;
        RdmUid controllerUid;
        RdmUid responderUid;
        std::uint16_t subDevice = 0;
        std::uint64_t nextAttemptUs = 0;  // monotonic microseconds
        std::uint64_t deadlineUs = 0;
        std::uint16_t overflowCount = 0;
    };

    // The responder: an RDM request in, its response frame (or nothing) out.
    using Forward = std::function<std::optional<std::vector<std::uint8_t>>(Bytes frame)>;

    static constexpr std::uint8_t RESPONSE_ACK = 0, RESPONSE_ACK_TIMER = 1, RESPONSE_NACK_REASON = 2,
                                  RESPONSE_ACK_OVERFLOW = 3;

    // The manager supplies transaction numbers and the GET QUEUED_MESSAGE builder; it and the time
    // source must outlive the gateway.
    SignetRdmGateway(RdmControllerManager& manager, const NXSystemTimeInterface& time, Forward forward);
    SignetRdmGateway(RdmControllerManager& manager, const NXSystemTimeInterface& time, Forward forward, Config config);

    // An empty callable disables the callback.
    void setProactiveResponse(std::function<bool(Bytes response)> callback) { proactiveResponse_ = std::move(callback); }
    void setBusyChanged(std::function<void(bool busy)> callback) { busyChanged_ = std::move(callback); }
    void setFlowControlUpdate(std::function<void()> callback) { flowControlUpdate_ = std::move(callback); }

    // The response to one RDM command; nothing while busy, for a bad frame, or when the responder gives
    // no valid answer.
    std::optional<std::vector<std::uint8_t>> handleCommand(Bytes frame);
    // Drives a running continuation; call periodically.
    void tick();
    // When tick() next acts (monotonic microseconds): the continuation's next attempt or its deadline,
    // whichever comes first; empty when none runs.
    std::optional<std::uint64_t> nextTickDue() const;
    // Abandons any transaction (not busy, busyChanged(false), flowControlUpdate when asked).
    void finish(bool notifyFlowControl);
    bool busy() const { return busy_; }
    // Only calls busyChanged with the value; the state does not change.
    void setBusy(bool busy);
    const PendingTransaction& pending() const { return pending_; }

    // For an ACK_TIMER response with PDL 2: the big-endian value times 100 ms.
    static std::optional<std::int64_t> ackTimerDelay(Bytes response);
    // At least 26 bytes, byte 2 + 2 equal to the length, checksum correct (start codes not checked).
    static bool validPacket(Bytes frame);
    // SET of PID 0x0700..0x070D or 0x0800..0x0803 (the responder's network configuration).
    static bool isProtectedNetworkSet(Bytes frame);
    // The 28-byte NACK WRITE_PROTECT answer to a command.
    static std::vector<std::uint8_t> writeProtectResponse(Bytes command);

private:
    std::uint64_t nowUs() const;
    std::uint64_t later(std::uint64_t base, std::int64_t delayMs) const;
    void startContinuation(Bytes command, Bytes response);
    std::optional<std::vector<std::uint8_t>> continuationRequest();
    void abandon();

    RdmControllerManager& manager_;
    const NXSystemTimeInterface& time_;
    Forward forward_;
    Config config_;
    std::function<bool(Bytes)> proactiveResponse_;
    std::function<void(bool)> busyChanged_;
    std::function<void()> flowControlUpdate_;
    PendingTransaction pending_;
    bool busy_ = false;
};

}  // namespace signet

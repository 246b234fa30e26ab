#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/RdmUid.h"
#include "rdm/RdmTypes.h"
#include "simulator/ResponderConfig.h"

class RdmControllerManager;
struct RdmResponse;

// Makes the RDM responders of a simulated device answer chosen PIDs late, the E1.20 way: the answer is
// computed at once (a SET takes effect now), held back for the rule's delay, the controller gets
// ACK_TIMER, and QUEUED_MESSAGE later serves the held answers in order, with the QUEUED_MESSAGE request's
// own transaction number. Requests for a disabled PID get NACK UNKNOWN_PID.
//
// Held answers are bounded: at most kMaxPerPair per controller/responder pair and kMaxTotal in all (the
// oldest goes first), and an answer nobody collected kExpiryUs after it became ready is dropped.
//
// Threads: no lock of its own; the device serialises every call (received datagrams are handled one at a
// time, the Art-Net path under the fixture mutex).
class RdmQueuedResponseSimulator {
public:
    static constexpr size_t kMaxPerPair = 64;
    static constexpr size_t kMaxTotal = 1024;
    static constexpr uint64_t kExpiryUs = 60'000'000;

    struct QueuedResponse {
        RdmUid controllerUid;
        RdmUid responderUid;
        uint64_t readyAtUs = 0;
        std::array<uint8_t, 257> response{};
    };

    explicit RdmQueuedResponseSimulator(std::vector<ResponderConfig::RdmQueuedMessageRule> rules = {})
        : rules_(std::move(rules)) {}

    bool enabled() const { return !rules_.empty(); }

    bool handleRequest(RdmControllerManager& controller, std::span<const uint8_t> request, RdmResponse& response,
                       uint64_t nowUs, RdmTransport transport);
    bool handleQueuedMessageRequest(std::span<const uint8_t> request, RdmResponse& response, uint64_t nowUs);

    static void createAckTimerResponse(std::span<const uint8_t> request, RdmResponse& response, uint32_t delayMs,
                                       uint8_t messageCount);
    static void createNackResponse(std::span<const uint8_t> request, RdmResponse& response, uint16_t reason);
    static void copyResponseToCaller(std::span<const uint8_t> message, RdmResponse& response);

    std::optional<uint32_t> delayMsFor(uint16_t pid) const;
    static bool matches(const QueuedResponse& queued, std::span<const uint8_t> request);
    uint8_t readyCount(std::span<const uint8_t> request, uint64_t nowUs) const;
    std::optional<uint64_t> nextReadyAtUs(std::span<const uint8_t> request) const;

    size_t heldCount() const { return queue_.size(); }
    // Answers dropped by the caps or the expiry since construction.
    uint64_t droppedCount() const { return dropped_; }

private:
    void expire(uint64_t nowUs);
    void hold(QueuedResponse queued);

    std::vector<ResponderConfig::RdmQueuedMessageRule> rules_;
    std::vector<QueuedResponse> queue_;
    uint64_t dropped_ = 0;
};

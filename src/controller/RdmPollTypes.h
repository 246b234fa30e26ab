#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "controller/ControllerClock.h"
#include "rdm/RdmTypes.h"

// The records of background RDM polling shared by NXRdmFieldPoller, NXPollManager and the controller's
// poll pass.

// Static fields describe the device and are read until one answer arrives; dynamic fields are read
// again and again at their interval.
enum class FieldType : uint8_t {
    Static = 0,
    Dynamic = 1,
};

// Due Discovery fields are served before due Normal fields.
enum class FieldPriority : uint8_t {
    Discovery = 0,
    Normal = 1,
};

// The outcome of a field's reads.
enum class FieldStatus : uint8_t {
    Idle = 0,      // never requested, or reset
    Pending = 1,   // a request is out, or the device asked to wait (ACK_TIMER)
    Received = 2,  // a dynamic field was answered; read again at its interval
    TimedOut = 3,  // the last request got no answer
    Final = 4,     // no further reads: static field answered, NACK, or an indexed field gave up
};

// The kind of an RDM answer handed to the poller. The controller maps the wire response type: ACK →
// Ack, ACK_TIMER → AckTimer, ACK_OVERFLOW → AckOverflow, NACK_REASON → Nack, anything else → Ack.
enum class ResponseType : uint8_t {
    Ack = 0,
    AckTimer = 1,
    AckOverflow = 2,
    Nack = 3,
};

// The poller's kind of an answer from the response type byte of an RDM response.
ResponseType responseTypeFromWire(uint8_t responseType);

// The state of a responder's Art-Net path.
enum class TransportHealth : uint8_t {
    Normal = 0,        // Art-Net RDM preferred
    LlrpFallback = 1,  // LLRP preferred after Art-Net timeouts
    Degraded = 2,      // LLRP failing too: intervals tripled
};

// The identity of a field: a parameter and, for per-personality, sensor, interface or slot
// parameters, an index.
struct IndexedPidKey {
    rdm::RDMParameterID pid{};
    std::optional<uint32_t> index;

    friend bool operator==(const IndexedPidKey&, const IndexedPidKey&) = default;
};

struct IndexedPidKeyHash {
    size_t operator()(const IndexedPidKey& key) const noexcept {
        return size_t(uint64_t(key.pid) ^ (key.index ? uint64_t(*key.index) << 1 : 0));
    }
};

// How a field is polled.
struct RdmFieldConfig {
    // Dynamic: time between reads. Static: time after a request at which the field is due again if
    // nothing else reschedules it.
    std::chrono::seconds interval{0};
    FieldType type = FieldType::Static;
    FieldPriority priority = FieldPriority::Normal;
    std::optional<uint32_t> index;
};

// What happened to a field so far; a new state is all zero.
struct RdmFieldPollState {
    FieldStatus status = FieldStatus::Idle;
    uint16_t attempts = 0;            // requests since the last answer (ACK and ACK_TIMER reset it)
    uint8_t consecutiveTimeouts = 0;  // dynamic field: timeouts since its last ACK
    bool stopped = false;             // not read again (with status Final)
    bool timedOutOnArtNet = false;    // static field: timed out there since its last back-off
    bool timedOutOnLlrp = false;
    bool timedOutOnSignet = false;
    ControllerClock::time_point lastRequestAt{};
    ControllerClock::time_point lastResponseAt{};  // epoch: never answered
    ControllerClock::time_point nextPollAt{};      // due when now is at or after it
};

// One field to read now.
struct PollRequest {
    RdmTransport transport = RdmTransport::ArtNet;
    rdm::RDMParameterID pid{};
    std::optional<uint32_t> index;

    friend bool operator==(const PollRequest&, const PollRequest&) = default;
};

// "Art-RDM", "LLRP", "Sig-Net", else "Unknown".
const char* transportName(RdmTransport transport);
const char* fieldTypeName(FieldType type);
const char* fieldPriorityName(FieldPriority priority);

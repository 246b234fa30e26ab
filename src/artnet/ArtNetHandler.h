#pragma once
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "artnet/ArtNetTypes.h"

class ArtNetDeviceInfoManager;
class ArtNetScheduler;
class IStatisticsReporter;

// The base of every opcode handler. The dispatcher hands a handler each datagram with its opcode after
// the length checks: its own minimum and maximum (acceptsPacketLength) for most opcodes, the
// dispatcher's fixed rules for ArtRdm, ArtPollReply and ArtPoll (see ArtNetDispatcher). A handler never
// reads past the span it is given.
//
// Threads: handle runs on the thread that delivers received datagrams, under the owning manager's
// receive lock; the counters may be read from any thread.
class ArtNetHandler {
public:
    // `maxLength` 0: no maximum.
    explicit ArtNetHandler(uint16_t opCode, uint16_t minLength = 0, uint16_t maxLength = 0)
        : opCode_(opCode), minLength_(minLength), maxLength_(maxLength) {}
    ArtNetHandler(const ArtNetHandler&) = delete;
    ArtNetHandler& operator=(const ArtNetHandler&) = delete;
    virtual ~ArtNetHandler() = default;

    // One packet; `packet` is valid only during the call.
    virtual void handle(std::span<const uint8_t> packet, ArtNetDeviceInfoManager& deviceInfo,
                        const ArtNetConnectionInfo& info, ArtNetScheduler& scheduler) = 0;
    // True when the length lies within [minimum, maximum] (no maximum when it is 0).
    virtual bool acceptsPacketLength(std::span<const uint8_t> packet, const ArtNetConnectionInfo& info) const;
    // Writes the handler's name (the opcode in lowercase hexadecimal unless a handler names itself).
    virtual void getName(std::span<char> out) const;
    std::string name() const;

    uint16_t opCode() const { return opCode_; }
    uint16_t minLength() const { return minLength_; }
    uint16_t maxLength() const { return maxLength_; }

    // Installed by the controller core; null elsewhere. Not owned.
    IStatisticsReporter* statisticsReporter = nullptr;
    // Incremented together by the dispatcher for every packet it hands to the handler (before the
    // handler's own checks).
    std::atomic<uint32_t> packetCount{0};
    std::atomic<uint32_t> packetCountSinceReset{0};

protected:
    void writeName(std::span<char> out, const char* name) const;

private:
    uint16_t opCode_;
    uint16_t minLength_;
    uint16_t maxLength_;
};

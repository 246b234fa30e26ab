#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "artnet/ArtNetTypes.h"
#include "devicemodel/StaticContainers.h"

class ArtNetDeviceInfoManager;
class ArtNetHandler;
class ArtNetScheduler;

// The opcode table of one role: (opcode, handler) pairs, sorted once and searched by bisection.
using ArtNetHandlerMap = StaticMap<ArtNetHandler*>;

// Routes received datagrams to the handler of their opcode. Rules, in order:
// - fewer than 10 bytes: dropped silently (the 8-byte ID is not compared);
// - an opcode without handler: a warning ("ArtNetDispatcher::handle: OpCode not found for …"), except
//   for ArtPollReply and ArtDiagData, which a node ignores silently;
// - ArtRdm: at least 26 bytes and at least 25 + its message length, else a warning and dropped; the
//   handler gets a copy in a 280-byte buffer;
// - ArtPollReply: shorter than 239 bytes logs a warning and is handled zero-padded to 239 bytes;
// - ArtPoll: shorter than 22 bytes is handled zero-padded to 22 bytes (Art-Net 3 controllers, OLA among
//   them, send 14-byte polls);
// - every other opcode: the handler's acceptsPacketLength decides, and the handler reads the datagram
//   in place.
//
// Threads: no lock; runs on the thread that delivers datagrams. The table is read-only once built.
class ArtNetDispatcherBase {
public:
    ArtNetDispatcherBase(ArtNetHandlerMap table, ArtNetDeviceInfoManager& deviceInfo, ArtNetScheduler& scheduler)
        : table_(table), deviceInfo_(deviceInfo), scheduler_(scheduler) {}
    ArtNetDispatcherBase(const ArtNetDispatcherBase&) = delete;
    ArtNetDispatcherBase& operator=(const ArtNetDispatcherBase&) = delete;

    void handleBuffer(std::span<const uint8_t> datagram, const ArtNetConnectionInfo& info);

    // The handler of an opcode, or null.
    ArtNetHandler* findHandler(uint16_t opCode) const;
    const ArtNetHandlerMap& table() const { return table_; }

private:
    ArtNetHandlerMap table_;
    ArtNetDeviceInfoManager& deviceInfo_;
    ArtNetScheduler& scheduler_;
};

// The dispatcher of a table of N handlers. One instance per N may be registered process-wide (the
// replay and fuzzing tools feed it datagrams); the last one registered wins.
template <size_t N>
class ArtNetDispatcher : public ArtNetDispatcherBase {
public:
    static constexpr size_t kHandlerCount = N;
    using ArtNetDispatcherBase::ArtNetDispatcherBase;

    ~ArtNetDispatcher() { unregisterInstance(); }

    static ArtNetDispatcher* instance() { return instance_.load(std::memory_order_acquire); }
    void registerInstance() { instance_.store(this, std::memory_order_release); }
    // Clears the registration only when it is this dispatcher's.
    void unregisterInstance() {
        ArtNetDispatcher* self = this;
        instance_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    }

private:
    static inline std::atomic<ArtNetDispatcher*> instance_{nullptr};
};

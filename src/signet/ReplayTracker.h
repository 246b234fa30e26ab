#pragma once
// Replay protection: per device (TUID) the highest session id accepted, per sender (TUID + endpoint) the
// session and sequence of its last accepted packet. A receiver consults it after the HMAC has been
// verified. No lock: the owner serialises calls.
#include <chrono>
#include <cstdint>
#include <vector>

#include "signet/Datagram.h"
#include "signet/Types.h"

class NXSystemTimeInterface;

namespace signet {

enum class ReplayVerdict : std::uint8_t {
    Accepted = 0,          // new; the tracker was updated
    StaleSession = 1,      // session lower than the device's highest accepted session
    ReplayedSequence = 2,  // same session and a sequence not above this sender's last one
    TrackerFull = 3,       // unknown sender, a limit reached and nobody who could give way idle for an hour
};

const char* to_string(ReplayVerdict verdict);

class ReplayTracker {
public:
    // Monotonic time of the process time source.
    using TimePoint = std::chrono::nanoseconds;

    static constexpr std::size_t MAX_SENDERS = 256;
    // A full table makes room only by forgetting a sender idle at least this long.
    static constexpr std::chrono::seconds EVICTION_IDLE_TIME{3600};

    // A receiver that hears many devices with several endpoints each (a manager) sizes the table to its
    // own device table, so that every device it may hold also finds its place here.
    struct Limits {
        std::size_t maxSenders = MAX_SENDERS;
        std::size_t maxDevices = MAX_SENDERS;
        // One device cannot take the places of the others.
        std::size_t maxSendersPerDevice = MAX_SENDERS;
    };

    struct DeviceRecord {
        Tuid tuid{};
        std::uint32_t sessionId = 0;
    };
    struct SenderRecord {
        Tuid tuid{};
        SenderId senderId{};
        std::uint32_t sessionId = 0;
        std::uint32_t sequence = 0;
        TimePoint lastSeen{};
    };

    // `timeSource` is read by evaluate(security); null means the process time source. Not owned.
    explicit ReplayTracker(const NXSystemTimeInterface* timeSource = nullptr) : timeSource_(timeSource) {}
    ReplayTracker(const NXSystemTimeInterface* timeSource, Limits limits) : timeSource_(timeSource), limits_(limits) {}
    ReplayTracker(ReplayTracker&& other) noexcept;
    ReplayTracker& operator=(ReplayTracker&& other) noexcept;
    ReplayTracker(const ReplayTracker&) = delete;
    ReplayTracker& operator=(const ReplayTracker&) = delete;

    ReplayVerdict evaluate(const SecurityOptions& security);
    // Only Accepted changes the tracker.
    ReplayVerdict evaluate(const SecurityOptions& security, TimePoint now);

    const std::vector<DeviceRecord>& devices() const { return devices_; }
    const std::vector<SenderRecord>& senders() const { return senders_; }
    const Limits& limits() const { return limits_; }

private:
    std::size_t findSender(std::uint64_t key) const;
    std::size_t findDevice(std::uint64_t key) const;
    void removeSender(std::size_t index);
    // Makes room for a new sender of `deviceKey` (known device or not); false when a limit is reached
    // and nobody who could give way has been idle long enough.
    bool makeRoom(std::uint64_t deviceKey, bool knownDevice, TimePoint now);
    // The least recently seen sender among those `select` picks; senders_.size() when none.
    template <typename Select>
    std::size_t oldestSender(Select select) const;
    void forgetDeviceIfUnused(std::uint64_t deviceKey);

    const NXSystemTimeInterface* timeSource_ = nullptr;
    Limits limits_{};
    std::vector<DeviceRecord> devices_;
    std::vector<SenderRecord> senders_;
    // The sender ids and TUIDs packed into integers, index for index with the records: the searches
    // run over these compact arrays.
    std::vector<std::uint64_t> deviceKeys_;
    std::vector<std::uint64_t> senderKeys_;
};

}  // namespace signet
